// Pause, resume and cancel of the ranged transfer (the last command given
// wins), cancels that must not hang on a stalled server, a host that moves
// during the chain, and output files that cannot take the bytes.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "support/full_listener.hpp"
#include "base/io_service_provider.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"
#include "urdl/connect.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using clock_type = std::chrono::steady_clock;


// Holds the server's body bytes until the transfer has opened its first
// range and been asked to pause, so the pause is taken by the very first
// read that delivers data.
struct paused_transfer {
    explicit paused_transfer(loopback_file_server& server, const std::string& path, unsigned int chunk)
    {
        server.hold();
        transfer = start_multi(server.url(), path, chunk, log);
        opened = log.wait_for(http_downloader::stateDownloading);
        transfer->pause();
    }

    state_log log;
    std::unique_ptr<kestrel::downloader::http_downloader_instance> transfer;
    bool opened = false;
};

TEST(RangedTransferControl, PauseThenResumeGoesOnReadingTheSameConnection)
{
    loopback_file_server server(random_bytes(1000000, 21));
    scratch_folder folder;
    paused_transfer t(server, folder.file("out"), 599999);
    ASSERT_TRUE(t.opened);
    EXPECT_EQ(1, t.transfer->pause()); // a second pause before it is taken changes nothing
    server.release();

    ASSERT_TRUE(t.log.wait_for(http_downloader::statePaused));
    const unsigned long long at_pause = t.log.progress();
    EXPECT_GT(at_pause, 0u);
    EXPECT_EQ(1, t.transfer->pause()); // while paused: no effect
    // The first range, and at most the next one asked for ahead of it.
    EXPECT_LE(server.requests().size(), 2u);

    EXPECT_EQ(1, t.transfer->resume());
    ASSERT_TRUE(t.log.wait_for(http_downloader::stateResumed));
    ASSERT_TRUE(t.log.wait_for_end());
    t.transfer.reset();

    const std::vector<int> expected = {http_downloader::stateDownloading, http_downloader::statePaused,
                                       http_downloader::stateResumed, http_downloader::stateDownloading,
                                       http_downloader::stateWriting, http_downloader::stateCompleted};
    EXPECT_EQ(expected, t.log.states());
    // The first range was read on to its end, not asked for again. (A next
    // range opened ahead before the pause is dropped at the resume, which
    // asks for it anew: whether the server saw that first request depends
    // on how far it got.)
    const std::vector<std::string> ranges = range_values(server);
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ("bytes=0-599999", ranges.front());
    EXPECT_EQ(1, std::count(ranges.begin(), ranges.end(), "bytes=0-599999"));
    EXPECT_EQ("bytes=600000-1199999", ranges.back());
    EXPECT_EQ(server.content(), read_file(folder.file("out")));
}

// Pause and Resume, given while no data arrives (the answer's body is
// held), are acted on when data comes: by then the last command given is
// the one that holds, and the commands that cancelled out are not reported.
enum command { pause_command, resume_command };

struct commands_case {
    const char* name;
    std::vector<command> given;
    bool pauses;
};

void PrintTo(const commands_case& c, std::ostream* os)
{
    *os << c.name;
}

void give(kestrel::downloader::http_downloader_instance& transfer, const std::vector<command>& commands)
{
    for (command c : commands)
        EXPECT_EQ(1, c == pause_command ? transfer.pause() : transfer.resume());
}

class CommandsBeforeData : public ::testing::TestWithParam<commands_case> {};

TEST_P(CommandsBeforeData, TheLastOneWins)
{
    const commands_case& c = GetParam();
    loopback_file_server server(random_bytes(300000, 28));
    server.hold();
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url(), folder.file("out"), 99999, log);
    ASSERT_TRUE(log.wait_for(http_downloader::stateDownloading));
    give(*transfer, c.given);
    server.release();

    std::vector<int> expected = {http_downloader::stateDownloading};
    if (c.pauses) {
        ASSERT_TRUE(log.wait_for(http_downloader::statePaused));
        transfer->resume();
        expected.insert(expected.end(), {http_downloader::statePaused, http_downloader::stateResumed});
    }
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    expected.insert(expected.end(), {http_downloader::stateDownloading, http_downloader::stateDownloading,
                                     http_downloader::stateWriting, http_downloader::stateCompleted});
    EXPECT_EQ(expected, log.states());
    EXPECT_EQ(server.content(), read_file(folder.file("out")));
}

INSTANTIATE_TEST_SUITE_P(
    RangedTransferControl, CommandsBeforeData,
    ::testing::Values(commands_case{"Pause", {pause_command}, true},
                      commands_case{"PauseThenResume", {pause_command, resume_command}, false},
                      commands_case{"PauseResumePause", {pause_command, resume_command, pause_command}, true},
                      commands_case{"ResumeAlone", {resume_command}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs nothing else on the shared I/O thread while it lives: a paused
// transfer's poll cannot look at its command meanwhile.
class io_thread_held {
public:
    io_thread_held() : latches_(std::make_shared<std::pair<latch, latch>>())
    {
        const std::shared_ptr<std::pair<latch, latch>> latches = latches_;
        kestrel::downloader::io_service_provider::instance().get_io_service()->post([latches] {
            latches->first.open();
            latches->second.wait(milliseconds(10000));
        });
    }
    ~io_thread_held() { latches_->second.open(); }
    bool holding() { return latches_->first.wait(); }

private:
    // Holding, released.
    std::shared_ptr<std::pair<latch, latch>> latches_;
};

// Commands given to a paused transfer before its poll has seen them: the
// last one given holds, and a resume withdrawn by a pause is not reported.
class CommandsWhilePaused : public ::testing::TestWithParam<commands_case> {};

TEST_P(CommandsWhilePaused, TheLastOneWins)
{
    const commands_case& c = GetParam();
    loopback_file_server server(random_bytes(1000000, 29));
    scratch_folder folder;
    paused_transfer t(server, folder.file("out"), 0);
    ASSERT_TRUE(t.opened);
    server.release();
    ASSERT_TRUE(t.log.wait_for(http_downloader::statePaused));
    {
        io_thread_held held;
        ASSERT_TRUE(held.holding());
        give(*t.transfer, c.given);
    }

    if (c.pauses) {
        // The poll has seen the commands many times over before this ends.
        EXPECT_FALSE(t.log.wait_for(http_downloader::stateResumed, 1, milliseconds(300)));
        t.transfer->resume();
    }
    ASSERT_TRUE(t.log.wait_for_end());
    t.transfer.reset();
    EXPECT_EQ((std::vector<int>{http_downloader::stateDownloading, http_downloader::statePaused,
                                http_downloader::stateResumed, http_downloader::stateWriting,
                                http_downloader::stateCompleted}),
              t.log.states());
    EXPECT_EQ(server.content(), read_file(folder.file("out")));
}

INSTANTIATE_TEST_SUITE_P(
    RangedTransferControl, CommandsWhilePaused,
    ::testing::Values(commands_case{"Resume", {resume_command}, false},
                      commands_case{"ResumeThenPause", {resume_command, pause_command}, true},
                      commands_case{"ResumePauseResume", {resume_command, pause_command, resume_command}, false},
                      commands_case{"PauseAlone", {pause_command}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangedTransferControl, PauseThenCancelKeepsWhatWasWritten)
{
    loopback_file_server server(random_bytes(1000000, 22));
    scratch_folder folder;
    paused_transfer t(server, folder.file("out"), 0);
    ASSERT_TRUE(t.opened);
    server.release();
    ASSERT_TRUE(t.log.wait_for(http_downloader::statePaused));

    must_finish_within([&] { EXPECT_EQ(1, t.transfer->cancel()); }, milliseconds(3000));
    // cancel returned, so the transfer has ended and reported it.
    const std::vector<int> expected = {http_downloader::stateDownloading, http_downloader::statePaused,
                                       http_downloader::stateCancelled};
    EXPECT_EQ(expected, t.log.states());
    const std::string written = read_file(folder.file("out"));
    EXPECT_EQ(t.log.progress(), written.size());
    EXPECT_EQ(server.content().substr(0, written.size()), written);

    must_finish_within([&] { t.transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(expected, t.log.states());
}

TEST(RangedTransferControl, CancelAfterTheEndReturnsAtOnceAndReportsNothing)
{
    loopback_file_server server(random_bytes(250, 23));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url(), folder.file("out"), 99, log);
    ASSERT_TRUE(log.wait_for_end());
    const std::vector<int> states = log.states();

    const auto before = clock_type::now();
    EXPECT_EQ(1, transfer->cancel());
    // Nothing is left to wait for, however soon after the last report.
    EXPECT_LT(clock_type::now() - before, milliseconds(100));
    transfer.reset();
    EXPECT_EQ(states, log.states());
    EXPECT_EQ(http_downloader::stateCompleted, states.back());
}

// Destroying a transfer whose server sends nothing more must not wait for
// a read that never completes.
TEST(RangedTransferControl, DestroyDuringAStalledBodyEndsAsCancelled)
{
    file_server_options options;
    options.stall_after_bytes = 100000;
    loopback_file_server server(random_bytes(1000000, 24), options);
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url(), folder.file("out"), 0, log);
    ASSERT_TRUE(log.wait_for_progress(100000));

    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(http_downloader::stateCancelled, log.states().back());
    EXPECT_EQ(1u, log.count(http_downloader::stateCancelled));
    EXPECT_EQ(server.content().substr(0, 100000), read_file(folder.file("out")));
}

TEST(RangedTransferControl, DestroyWhileTheReplyHeadIsAwaitedEndsAsCancelled)
{
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        c.stall(milliseconds(10000));
    });
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url("/v"), folder.file("out"), 99, log);
    ASSERT_TRUE(server.wait_for_connections(1));

    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(std::vector<int>{http_downloader::stateCancelled}, log.states());
    EXPECT_FALSE(file_exists(folder.file("out")));
}

// A name server that does not answer must not hold the cancel either.
TEST(RangedTransferControl, DestroyDuringTheNameLookupEndsAsCancelled)
{
    slow_name_lookup lookups;
    loopback_file_server server(random_bytes(250, 4));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(with_host(server.url(), slow_name_lookup::held_host()), folder.file("out"), 99, log);
    ASSERT_TRUE(lookups.wait_for_held(1));

    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(std::vector<int>{http_downloader::stateCancelled}, log.states());
    EXPECT_FALSE(file_exists(folder.file("out")));
    EXPECT_TRUE(server.requests().empty());
}

// A server whose accept queue is full: the connect hangs until cancelled.
TEST(RangedTransferControl, DestroyDuringAHangingConnectEndsAsCancelled)
{
    full_listener listener;
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(listener.url("/v"), folder.file("out"), 99, log);
    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(std::vector<int>{http_downloader::stateCancelled}, log.states());
    EXPECT_FALSE(file_exists(folder.file("out")));
}

// A host name that takes its time to answer is then used like any other,
// and its answer serves every range of the transfer.
TEST(RangedTransferControl, HostNamesAreLookedUpOncePerTransfer)
{
    slow_name_lookup lookups;
    const std::size_t answered_before = slow_name_lookup::answered();
    loopback_file_server server(random_bytes(250, 4));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(with_host(server.url(), slow_name_lookup::held_host()), folder.file("out"), 99, log);
    ASSERT_TRUE(lookups.wait_for_held(1));
    lookups.open();
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(server.content(), read_file(folder.file("out")));
    EXPECT_EQ(3u, server.requests().size());
    EXPECT_EQ(answered_before + 1, slow_name_lookup::answered());
}

// When the address that served the first range stops accepting (the host
// has moved), the host is looked up again and the transfer goes on at the
// new address: whether the old address refuses, or stays silent (nothing
// accepts there any more, a full accept queue) past the connect limit of a
// remembered address. A server there that holds another version of the
// video (other bytes of the same length, another ETag: a CDN that failed
// over) must not add its bytes to the first server's.
struct move_case {
    const char* name;
    bool old_address_stays_silent;
    bool new_version;
};

void PrintTo(const move_case& c, std::ostream* os)
{
    *os << c.name;
}

// Serves ranges of `content` with this ETag.
loopback_server::script serve_version(const std::string& content, const std::string& etag)
{
    return [content, etag](loopback_connection& c) {
        c.send(range_reply(content, read_range_request(c, 0), {{"ETag", etag}}));
    };
}

class AHostThatMoves : public ::testing::TestWithParam<move_case> {
protected:
    void TearDown() override
    {
        urdl::detail::known_addresses::set_connect_limit(urdl::detail::known_addresses::default_connect_limit_ms);
    }
};

TEST_P(AHostThatMoves, IsLookedUpAgain)
{
    const move_case& c = GetParam();
    urdl::detail::known_addresses::set_connect_limit(300);
    slow_name_lookup lookups;
    lookups.open();
    const std::size_t answered_before = slow_name_lookup::answered();
    const std::string content = random_bytes(250, 27);
    const std::string other_content = c.new_version ? random_bytes(250, 28) : content;
    std::unique_ptr<loopback_server> old_server(new loopback_server(serve_version(content, "\"1\"")));
    const unsigned short old_port = old_server->port();
    loopback_server new_server(serve_version(other_content, c.new_version ? "\"2\"" : "\"1\""));

    // The host moves once the first range is written.
    state_log log;
    held_at_progress first_range(log, 100);
    scratch_folder folder;
    auto transfer = kestrel::downloader::create_http_downloader_multi(
        with_host(old_server->url("/video.mp4"), slow_name_lookup::held_host()), std::string(), folder.file("out"),
        log.state_callback(), first_range.callback(), 99);
    ASSERT_TRUE(first_range.reached());
    old_server.reset();
    std::unique_ptr<full_listener> silent;
    if (c.old_address_stays_silent)
        silent.reset(new full_listener(old_port));
    lookups.answer_port(new_server.port());
    first_range.go_on();

    ASSERT_TRUE(log.wait_for_end());
    const std::string fault = transfer->reply_fault();
    transfer.reset();
    EXPECT_EQ(answered_before + 2, slow_name_lookup::answered());
    if (c.new_version) {
        EXPECT_EQ(http_downloader::stateError, log.states().back());
        EXPECT_EQ(kestrel::downloader::changed_resource_fault(), fault);
        EXPECT_EQ(content.substr(0, 100), read_file(folder.file("out")));
        EXPECT_EQ(std::vector<std::string>{"bytes=100-199"}, request_ranges(new_server));
        return;
    }
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(content, read_file(folder.file("out")));
    EXPECT_EQ((std::vector<std::string>{"bytes=100-199", "bytes=200-299"}), request_ranges(new_server));
}

INSTANTIATE_TEST_SUITE_P(RangedTransferControl, AHostThatMoves,
                         ::testing::Values(move_case{"OldAddressRefuses", false, false},
                                           move_case{"OldAddressStaysSilent", true, false},
                                           move_case{"NewAddressServesAnotherVersion", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangedTransferControl, DestroyWhileDataFlowsEndsAsCancelledWithAPrefix)
{
    file_server_options options;
    options.bytes_per_second = 400000;
    loopback_file_server server(random_bytes(1000000, 25), options);
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url(), folder.file("out"), 199999, log);
    ASSERT_TRUE(log.wait_for_progress(1));

    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(http_downloader::stateCancelled, log.states().back());
    const std::string written = read_file(folder.file("out"));
    EXPECT_EQ(log.progress(), written.size());
    EXPECT_EQ(server.content().substr(0, written.size()), written);
}

// A file that cannot take the bytes must never be reported as complete:
// small data fails when the file is flushed at the end, large data at the
// write itself.
class WriteFailure : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WriteFailure, IsReportedAsAnError)
{
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    loopback_file_server server(random_bytes(GetParam(), 26));
    state_log log;
    auto transfer = start_multi(server.url(), "/dev/full", 99999, log);
    ASSERT_TRUE(log.wait_for_end());
    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateCompleted));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteFailure, ::testing::Values(std::size_t(250), std::size_t(1000000)));

} // namespace
