// The single-connection transfer against real loopback servers.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/string_conv.hpp"
#include "http/http_downloader_simple.hpp"
#include "http/transfer_factories.hpp"
#include "support/full_listener.hpp"
#include "support/loopback_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::create_http_downloader_simple;
using kestrel::downloader::http_downloader_instance;
using tidemark::testing::file_server_options;
using tidemark::testing::latch;
using tidemark::testing::loopback_connection;
using tidemark::testing::loopback_file_server;
using tidemark::testing::loopback_server;
using tidemark::testing::parse_request_head;
using tidemark::testing::random_bytes;
using tidemark::testing::request_head;
using tidemark::testing::read_file;
using tidemark::testing::scratch_folder;
using tidemark::testing::state_log;

typedef std::vector<int> states;
const std::chrono::milliseconds bound(5000);

std::unique_ptr<http_downloader_instance> start(const std::string& url, const std::string& path, state_log& log,
                                                const std::string& cookies = std::string())
{
    return create_http_downloader_simple(url, cookies, path, log.state_callback(), log.progress_callback());
}

// Destroys the transfer on another thread and waits a bounded time for the
// destructor to return; true when it did.
bool destroy_within(std::unique_ptr<http_downloader_instance>& transfer, std::chrono::milliseconds limit)
{
    latch done;
    std::thread killer([&] {
        transfer.reset();
        done.open();
    });
    const bool ended = done.wait(limit);
    if (ended)
        killer.join();
    else
        killer.detach(); // the test fails; do not hang the whole suite
    return ended;
}

TEST(SimpleTransfer, WritesTheBodyByteForByte)
{
    loopback_file_server server(random_bytes(5 * 1024 * 1024 + 123, 7));
    scratch_folder folder;
    const std::string path = folder.file("video.mp4");
    state_log log;

    std::unique_ptr<http_downloader_instance> transfer = start(server.url(), path, log, "a=1; b=2");
    ASSERT_TRUE(log.wait_for_end(bound));
    transfer.reset();

    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_EQ(server.content().size(), log.progress());
    EXPECT_FALSE(log.progress_went_back());
    EXPECT_TRUE(read_file(path) == server.content()) << "the output file differs from the served bytes";

    // One GET, with the program's User-Agent and the cookies, and no Range.
    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/video.mp4", requests[0].target);
    EXPECT_EQ("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", requests[0].header("User-Agent"));
    EXPECT_EQ("a=1; b=2", requests[0].header("Cookie"));
    EXPECT_FALSE(requests[0].has_header("Range"));
}

TEST(SimpleTransfer, NoCookieHeaderWithoutCookies)
{
    loopback_file_server server("0123456789");
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start(server.url(), folder.file("x"), log);
    ASSERT_TRUE(log.wait_for_end(bound));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_FALSE(server.requests()[0].has_header("Cookie"));
}

TEST(SimpleTransfer, OverwritesAnExistingFile)
{
    loopback_file_server server("new");
    scratch_folder folder;
    const std::string path = folder.file("x");
    { std::ofstream(path) << "an older and longer content"; }
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_end(bound));
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_EQ("new", read_file(path));
}

// How single replies end, from the server's first byte to its close.
struct reply_case {
    const char* name;
    std::string reply;      // sent after the request head, then the server closes
    bool reset;             // end with a reset instead of a close
    states expected;
    bool file_created;
    std::string file_content;
    std::string fault = std::string();  // the transfer's reply_fault() at the end
    long long announced = -1;           // its announced_size(), -1 for none
};

void PrintTo(const reply_case& c, std::ostream* out)
{
    *out << c.name;
}

// A reply that breaks off is asked for again at once.
class SimpleTransferReplies : public ::testing::TestWithParam<reply_case> {
protected:
    tidemark::testing::reconnect_delay pacing{1};
};

TEST_P(SimpleTransferReplies, EndAsExpected)
{
    const reply_case& c = GetParam();
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(c.reply);
        if (c.reset)
            conn.reset();
    });
    scratch_folder folder;
    const std::string path = folder.file("out.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start(server.url("/v"), path, log);
    ASSERT_TRUE(log.wait_for_end(bound));
    EXPECT_EQ(c.fault, transfer->reply_fault());
    std::uint64_t size = 0;
    EXPECT_EQ(c.announced, transfer->announced_size(size) ? static_cast<long long>(size) : -1);
    transfer.reset();

    EXPECT_EQ(c.expected, log.states());
    EXPECT_EQ(c.file_created, tidemark::testing::file_exists(path));
    if (c.file_created) {
        EXPECT_EQ(c.file_content, read_file(path));
    }
    if (c.file_content.empty()) {
        EXPECT_EQ(0, log.progress_calls());
    }
}

using tidemark::testing::http_reply;

INSTANTIATE_TEST_SUITE_P(
    Replies, SimpleTransferReplies,
    ::testing::Values(
        // An empty file is never the video a person asked for.
        reply_case{"EmptyBodyIsAnError", http_reply(200, "OK", {{"Content-Length", "0"}}), false, {2, 8}, true, "",
                   "The server sent an empty file", 0},
        reply_case{"EmptyBodyWithoutLengthIsAnError", http_reply(200, "OK", {}), false, {2, 8}, true, "",
                   "The server sent an empty file"},
        reply_case{"BodyWithoutLengthEndsAtClose", http_reply(200, "OK", {}, "abcdef"), false, {2, 9, 4}, true,
                   "abcdef"},
        // The status with its standard reason phrase, whatever the server's.
        reply_case{"NotFoundCreatesNoFile", http_reply(404, "Not Found", {}, "gone"), false, {8}, false, "",
                   "The server answered 404 Not Found"},
        reply_case{"ServerErrorCreatesNoFile", http_reply(500, "Oops", {}), false, {8}, false, "",
                   "The server answered 500 Internal Server Error"},
        reply_case{"BodyOfTheAnnouncedLengthCompletes",
                   http_reply(200, "OK", {{"content-length", "6"}}, "abcdef"), false, {2, 9, 4}, true, "abcdef", "", 6},
        // What comes past the announced length is not the resource's.
        reply_case{"BodyLongerThanAnnouncedIsCutAtItsLength",
                   http_reply(200, "OK", {{"Content-Length", "6"}}, "abcdef" + std::string(4096, 'x')), false,
                   {2, 9, 4}, true, "abcdef", "", 6},
        // A network's sign-in page or a server's error page in place of
        // the video: refused before anything of it is written.
        reply_case{"WebPageIsRefused",
                   http_reply(200, "OK", {{"Content-Type", "Text/HTML; charset=utf-8"}, {"Content-Length", "21"}},
                              "<html>sign in</html>\n"),
                   false, {8}, false, "", "The server sent a web page instead of the video"},
        reply_case{"EncodedBodyIsRefused",
                   http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Encoding", "gzip"}},
                              std::string("\x1f\x8b\x08\x00", 4)),
                   false, {8}, false, "", "The server sent the video encoded as \"gzip\""},
        // An HTTP/1.1 reply to our HTTP/1.0 request.
        reply_case{"ChunkedBodyIsSavedWithoutItsFraming",
                   http_reply(200, "OK", {{"Transfer-Encoding", "chunked"}}, "6\r\nabcdef\r\n3;x=y\r\nghi\r\n0\r\n\r\n",
                              "HTTP/1.1"),
                   false, {2, 9, 4}, true, "abcdefghi"},
        // Each of these is asked for again from the bytes written, and the
        // server, which answers every request the same way, cannot go on:
        // the reason is why the body broke off.
        reply_case{"BrokenChunkedFramingIsAnError",
                   http_reply(200, "OK", {{"Transfer-Encoding", "chunked"}}, "6\r\nabcdef\r\nzz\r\nghi\r\n0\r\n\r\n",
                              "HTTP/1.1"),
                   false, {2, 8}, true, "abcdef", "The server's answer broke off in garbled pieces"},
        reply_case{"BodyShorterThanAnnouncedIsAnError",
                   http_reply(200, "OK", {{"Content-Length", "100000"}}, "partial"), false, {2, 8}, true, "partial",
                   "The server stopped sending after 7 of 100000 bytes", 100000},
        reply_case{"ResetInMidBodyIsAnError", http_reply(200, "OK", {{"Content-Length", "100000"}}, "partial"),
                   true, {2, 8}, true, "partial", "Connection reset by peer", 100000}),
    [](const ::testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

TEST(SimpleTransfer, FailuresBeforeAnyByte)
{
    scratch_folder folder;
    {
        // A URL that does not parse fails in the constructor.
        state_log log;
        EXPECT_THROW(start("no url at all", folder.file("a"), log), boost::system::system_error);
    }
    {
        // An unsupported scheme fails the open.
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start("https://127.0.0.1:1/x", folder.file("b"), log);
        ASSERT_TRUE(log.wait_for_end(bound));
        EXPECT_EQ((states{8}), log.states());
        EXPECT_EQ("The server sent the video to a secure (https) address", t->reply_fault());
        EXPECT_FALSE(tidemark::testing::file_exists(folder.file("b")));
    }
    {
        // An output file that cannot be created.
        loopback_file_server server("abc");
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(server.url(), folder.file("missing/dir/c"), log);
        ASSERT_TRUE(log.wait_for_end(bound));
        EXPECT_EQ((states{8}), log.states());
    }
}

TEST(SimpleTransfer, NonAsciiOutputPath)
{
    loopback_file_server server("\x01\x02\x03");
    scratch_folder folder;
    const std::wstring wide = folder.wfile(L"v\u00eddeo \u65e5\u672c.mp4");
    state_log log;
    std::unique_ptr<http_downloader_instance> t = start(server.url(), wide_to_utf8(wide), log);
    ASSERT_TRUE(log.wait_for_end(bound));
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_EQ(std::string("\x01\x02\x03"), read_file(wide_to_utf8(wide)));
}

// A full disk must not end as completed, whether the failure shows at a
// write or only when the last buffered bytes are flushed at the close.
TEST(SimpleTransfer, WriteFailuresEndAsError)
{
    for (std::size_t size : {std::size_t(100), std::size_t(1024 * 1024)}) {
        SCOPED_TRACE(size);
        loopback_file_server server(random_bytes(size, 3));
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(server.url(), "/dev/full", log);
        ASSERT_TRUE(log.wait_for_end(bound));
        t.reset();
        EXPECT_EQ((states{2, 8}), log.states());
    }
}

// A server that holds its body lets a test give commands before the first
// byte arrives, so every command is taken at a known read.
struct held_transfer {
    explicit held_transfer(std::size_t size = 2 * 1024 * 1024, file_server_options options = file_server_options())
        : server(random_bytes(size, 11), options), path(folder.file("held.bin"))
    {
        server.hold();
        transfer = start(server.url(), path, log);
        EXPECT_TRUE(log.wait_for(2, 1, bound));
    }
    ~held_transfer() { server.release(); }

    loopback_file_server server;
    scratch_folder folder;
    std::string path;
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer;
};

TEST(SimpleTransferCommands, PauseThenResumeContinuesWhereItStopped)
{
    held_transfer h;
    EXPECT_EQ(1, h.transfer->resume()); // active: no effect
    EXPECT_EQ(1, h.transfer->pause());
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    const unsigned long long at_pause = h.log.progress();
    EXPECT_GT(at_pause, 0u);
    EXPECT_LT(at_pause, h.server.content().size());

    EXPECT_EQ(1, h.transfer->resume());
    ASSERT_TRUE(h.log.wait_for_end(bound));
    h.transfer.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), h.log.states());
    EXPECT_FALSE(h.log.progress_went_back());
    EXPECT_TRUE(read_file(h.path) == h.server.content());
}

// The read that brings the last byte of the announced length takes a
// pause like any other: the transfer completes only after the resume.
TEST(SimpleTransferCommands, APauseAtTheLastByteIsTakenBeforeTheEnd)
{
    held_transfer h(1000);
    h.transfer->pause();
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    EXPECT_EQ(1000u, h.log.progress());
    EXPECT_FALSE(h.log.ended());
    h.transfer->resume();
    ASSERT_TRUE(h.log.wait_for_end(bound));
    h.transfer.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), h.log.states());
    EXPECT_TRUE(read_file(h.path) == h.server.content());
}

TEST(SimpleTransferCommands, PauseThenCancelKeepsWhatWasWritten)
{
    held_transfer h;
    h.transfer->pause();
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    EXPECT_EQ(1, h.transfer->cancel());
    ASSERT_TRUE(h.log.wait_for(3, 1, bound));
    EXPECT_EQ((states{2, 6, 3}), h.log.states());
    const std::string written = read_file(h.path);
    EXPECT_EQ(h.log.progress(), written.size());
    EXPECT_TRUE(written == h.server.content().substr(0, written.size()));
    EXPECT_TRUE(destroy_within(h.transfer, bound));
}

// Commands given before the first byte and while paused that must end in
// exactly one pause, one resume and a complete file.
enum class command { pause, resume, cancel };

struct command_case {
    const char* name;
    std::vector<command> before_data; // taken by the first read that delivers data
    std::vector<command> while_paused;
};

void PrintTo(const command_case& c, std::ostream* out)
{
    *out << c.name;
}

void give(http_downloader_instance& transfer, const std::vector<command>& commands)
{
    for (command c : commands) {
        switch (c) {
        case command::pause: transfer.pause(); break;
        case command::resume: transfer.resume(); break;
        case command::cancel: transfer.cancel(); break;
        }
    }
}

class SimpleTransferPausedOnce : public ::testing::TestWithParam<command_case> {};

TEST_P(SimpleTransferPausedOnce, ThenCompletes)
{
    const command_case& c = GetParam();
    held_transfer h;
    give(*h.transfer, c.before_data);
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    give(*h.transfer, c.while_paused);
    ASSERT_TRUE(h.log.wait_for_end(bound));
    h.transfer.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), h.log.states());
    EXPECT_TRUE(read_file(h.path) == h.server.content());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimpleTransferPausedOnce,
    ::testing::Values(
        // A second pause before the first is taken, and one while paused, change nothing.
        command_case{"DoublePauseAndPauseWhilePaused", {command::pause, command::pause}, {command::pause, command::resume}},
        // The resume took the first pause back; the second one stands.
        command_case{"PauseResumePause", {command::pause, command::resume, command::pause}, {command::resume}},
        command_case{"PauseOverwritesAPendingCancel", {command::cancel, command::pause}, {command::resume}}),
    [](const ::testing::TestParamInfo<command_case>& info) { return std::string(info.param.name); });

// Pause, then Resume, before any data came (a slow answer): the last
// command wins, and the download never pauses.
TEST(SimpleTransferCommands, AResumeTakesBackAPauseNotYetTaken)
{
    held_transfer h;
    h.transfer->pause();
    h.transfer->resume();
    h.server.release();
    ASSERT_TRUE(h.log.wait_for_end(bound));
    h.transfer.reset();
    EXPECT_EQ((states{2, 9, 4}), h.log.states());
    EXPECT_TRUE(read_file(h.path) == h.server.content());
}

// Resume, then Pause, while the transfer is paused and between two looks
// at its commands (held there by the test): it stays paused, and nothing
// is reported for the pair.
TEST(SimpleTransferCommands, APauseTakesBackAResumeNotYetTaken)
{
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
    bool go = false;
    // Put back, whatever the end of the test, after the transfer is gone.
    struct pause_wait_guard {
        ~pause_wait_guard() { kestrel::downloader::http_downloader_simple_testing::set_pause_wait(nullptr); }
    } guard;
    kestrel::downloader::http_downloader_simple_testing::set_pause_wait([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++looks;
        changed.notify_all();
        changed.wait_for(lock, bound, [&] { return go; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto looked = [&](int times) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return looks >= times; });
    };
    held_transfer h;
    h.transfer->pause();
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    ASSERT_TRUE(looked(1));
    h.transfer->resume();
    h.transfer->pause();
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        changed.notify_all();
    }
    // The transfer has looked at its commands twice more and waits on.
    ASSERT_TRUE(looked(3));
    EXPECT_EQ((states{2, 6}), h.log.states());
    h.transfer->resume();
    ASSERT_TRUE(h.log.wait_for_end(bound));
    h.transfer.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), h.log.states());
    EXPECT_TRUE(read_file(h.path) == h.server.content());
}

TEST(SimpleTransferCommands, ResumeBeforeTheOpenHasNoEffect)
{
    latch reply;
    const std::string body = random_bytes(300000, 5);
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        reply.wait();
        conn.send(tidemark::testing::http_reply(200, "OK", {{"Content-Length", std::to_string(body.size())}}, body));
    });
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> t = start(server.url(), folder.file("r"), log);
    EXPECT_EQ(1, t->resume());
    ASSERT_TRUE(server.wait_for_connections(1));
    reply.open();
    ASSERT_TRUE(log.wait_for_end(bound));
    t.reset();
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_TRUE(read_file(folder.file("r")) == body);
}

TEST(SimpleTransferCommands, DestroyingAPausedTransferReportsCancelBeforeReturning)
{
    held_transfer h;
    h.transfer->pause();
    h.server.release();
    ASSERT_TRUE(h.log.wait_for(6, 1, bound));
    ASSERT_TRUE(destroy_within(h.transfer, bound));
    EXPECT_EQ((states{2, 6, 3}), h.log.states());
}

TEST(SimpleTransferCommands, DestroyingAFinishedTransferReturnsAtOnce)
{
    loopback_file_server server("abc");
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> t = start(server.url(), folder.file("f"), log);
    ASSERT_TRUE(log.wait_for_end(bound));
    t->cancel(); // after the end: nothing more is reported
    ASSERT_TRUE(destroy_within(t, bound));
    EXPECT_EQ((states{2, 9, 4}), log.states());
}

// Servers close or reset a connection nobody reads for a while. A paused
// download finds it gone at Resume and asks for the rest from the bytes it
// has written; only the rest of the same resource, from that very byte,
// is appended to them.
struct resume_case {
    const char* name;
    bool reset;  // the server resets the idle connection instead of closing it
    // The answer to the second request, from the content and the byte asked from.
    std::string (*answer)(const std::string& content, std::size_t from);
    bool completes;
};

void PrintTo(const resume_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string rest_of_it(const std::string& content, std::size_t from)
{
    const std::size_t size = content.size();
    return http_reply(206, "Partial Content",
                      {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                             std::to_string(size)},
                       {"Content-Length", std::to_string(size - from)}},
                      content.substr(from));
}

std::string whole_resource(const std::string& content, std::size_t)
{
    return http_reply(200, "OK", {{"Content-Length", std::to_string(content.size())}}, content);
}

std::string range_from_elsewhere(const std::string& content, std::size_t from)
{
    return rest_of_it(content, from - 1000);
}

std::string range_of_another_resource(const std::string& content, std::size_t from)
{
    return rest_of_it(content + std::string(1000, 'z'), from);
}

std::string not_found(const std::string&, std::size_t)
{
    return http_reply(404, "Not Found", {});
}

class SimpleTransferResume : public ::testing::TestWithParam<resume_case> {};

TEST_P(SimpleTransferResume, GoesOnFromTheBytesWritten)
{
    const resume_case& c = GetParam();
    const std::string content = random_bytes(512 * 1024, 41);
    const std::size_t first_part = 64 * 1024;
    latch go, paused, dropped;
    std::mutex mutex;
    std::vector<std::string> ranges;
    loopback_server server([&](loopback_connection& conn) {
        const request_head head = parse_request_head(conn.read_request_head());
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            index = ranges.size();
            ranges.push_back(head.header("Range"));
        }
        if (index == 0) {
            conn.send(http_reply(200, "OK", {{"Content-Length", std::to_string(content.size())}}));
            go.wait();
            conn.send(content.substr(0, first_part));
            // Nobody reads: the server gives up on the connection.
            paused.wait();
            if (c.reset)
                conn.reset();
            else
                conn.close();
            dropped.open();
            return;
        }
        const std::string range = head.header("Range");
        const std::string prefix = "bytes=";
        if (range.compare(0, prefix.size(), prefix) != 0 || range.back() != '-')
            return;
        conn.send(c.answer(content, std::stoul(range.substr(prefix.size()))));
    });
    scratch_folder folder;
    const std::string path = folder.file("resumed.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start(server.url("/v"), path, log);
    ASSERT_TRUE(log.wait_for(2, 1, bound));
    transfer->pause();
    go.open();
    ASSERT_TRUE(log.wait_for(6, 1, bound));
    paused.open();
    ASSERT_TRUE(dropped.wait(bound));
    transfer->resume();
    ASSERT_TRUE(log.wait_for_end(bound));
    std::uint64_t size = 0;
    EXPECT_TRUE(transfer->announced_size(size));
    EXPECT_EQ(content.size(), size);
    transfer.reset();

    // One new request, for the bytes from the end of what was written.
    std::vector<std::string> asked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked = ranges;
    }
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("", asked[0]);
    const std::size_t from = std::strtoul(asked[1].c_str() + std::string("bytes=").size(), nullptr, 10);
    EXPECT_EQ("bytes=" + std::to_string(from) + "-", asked[1]);
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, first_part);
    EXPECT_FALSE(log.progress_went_back());
    const std::string written = read_file(path);
    if (c.completes) {
        // The server sent the bytes from the one asked for: the file is
        // whole only if that was where the written bytes ended.
        EXPECT_EQ((states{2, 6, 7, 9, 4}), log.states());
        EXPECT_TRUE(written == content) << "the resumed file differs from the served bytes";
        EXPECT_EQ(content.size(), log.progress());
    } else {
        // The download error as before, with the bytes written kept as
        // they were: nothing doubled, nothing dropped.
        EXPECT_EQ((states{2, 6, 7, 8}), log.states());
        EXPECT_EQ(from, written.size());
        EXPECT_TRUE(written == content.substr(0, written.size()));
        EXPECT_EQ(written.size(), log.progress());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SimpleTransferResume,
    ::testing::Values(resume_case{"AfterAClose", false, rest_of_it, true},
                      resume_case{"AfterAReset", true, rest_of_it, true},
                      resume_case{"WholeResourceIsAnError", false, whole_resource, false},
                      resume_case{"RangeFromElsewhereIsAnError", false, range_from_elsewhere, false},
                      resume_case{"RangeOfAnotherResourceIsAnError", true, range_of_another_resource, false},
                      resume_case{"NotFoundIsAnError", false, not_found, false}),
    [](const ::testing::TestParamInfo<resume_case>& info) { return std::string(info.param.name); });

// A connection that breaks without a pause before it is asked again just
// the same; a server that answers the continuation with the whole resource
// cannot go on, and the reason is the break's.
TEST(SimpleTransferResume, ABreakWithoutAPauseIsAskedAgainToo)
{
    tidemark::testing::reconnect_delay pacing(1);
    const std::string content = random_bytes(256 * 1024, 42);
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(200, "OK", {{"Content-Length", std::to_string(content.size())}},
                             content.substr(0, 1000)));
        conn.reset();
    });
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start(server.url("/v"), folder.file("broken"), log);
    ASSERT_TRUE(log.wait_for_end(bound));
    EXPECT_EQ("Connection reset by peer", transfer->reply_fault());
    transfer.reset();
    EXPECT_EQ((states{2, 8}), log.states());
    EXPECT_EQ(2u, server.connection_count());
    EXPECT_TRUE(read_file(folder.file("broken")) == content.substr(0, 1000));
}

// A server that stalls without closing must not hold a cancel, nor the
// destructor, for ever.
TEST(SimpleTransferStall, CancelEndsAStalledRead)
{
    file_server_options options;
    options.stall_after_bytes = 100000;
    loopback_file_server server(random_bytes(1024 * 1024, 9), options);
    scratch_folder folder;
    const std::string path = folder.file("stalled");
    state_log log;
    std::unique_ptr<http_downloader_instance> t = start(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_progress(100000, bound));
    t->cancel();
    ASSERT_TRUE(log.wait_for(3, 1, bound)) << "the cancel did not end the stalled transfer";
    EXPECT_TRUE(destroy_within(t, bound));
    EXPECT_EQ((states{2, 3}), log.states());
    EXPECT_TRUE(read_file(path) == server.content().substr(0, 100000));
}

// A name server that does not answer: the cancel, and the destructor, end
// the transfer anyway, with its one final report.
TEST(SimpleTransferStall, CancelEndsAHeldNameLookup)
{
    tidemark::testing::slow_name_lookup lookups;
    loopback_file_server server("abc");
    scratch_folder folder;
    const std::string url = tidemark::testing::with_host(server.url(), lookups.held_host());
    {
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(url, folder.file("c"), log);
        ASSERT_TRUE(lookups.wait_for_held(1));
        t->cancel();
        ASSERT_TRUE(log.wait_for(3, 1, bound)) << "the cancel did not end the name lookup";
        EXPECT_TRUE(destroy_within(t, bound));
        EXPECT_EQ((states{3}), log.states());
    }
    {
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(url, folder.file("d"), log);
        ASSERT_TRUE(lookups.wait_for_held(2));
        EXPECT_TRUE(destroy_within(t, bound));
        EXPECT_EQ((states{3}), log.states());
    }
    EXPECT_FALSE(tidemark::testing::file_exists(folder.file("c")));
    EXPECT_TRUE(server.requests().empty());
}

// A server whose accept queue is full: the connect hangs until cancelled.
TEST(SimpleTransferStall, CancelEndsAHangingConnect)
{
    tidemark::testing::full_listener listener;
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> t = start(listener.url("/v"), folder.file("c"), log);
    t->cancel();
    ASSERT_TRUE(log.wait_for(3, 1, bound)) << "the cancel did not end the connect";
    EXPECT_TRUE(destroy_within(t, bound));
    EXPECT_EQ((states{3}), log.states());
    EXPECT_FALSE(tidemark::testing::file_exists(folder.file("c")));
}

TEST(SimpleTransfer, HostNamesAreLookedUp)
{
    tidemark::testing::slow_name_lookup lookups;
    loopback_file_server server("abc");
    scratch_folder folder;
    {
        state_log log;
        std::unique_ptr<http_downloader_instance> t =
            start(tidemark::testing::with_host(server.url(), lookups.quick_host()), folder.file("q"), log);
        ASSERT_TRUE(log.wait_for_end(bound));
        EXPECT_EQ((states{2, 9, 4}), log.states());
        EXPECT_EQ("abc", read_file(folder.file("q")));
    }
    {
        // A name that does not exist fails the open.
        state_log log;
        std::unique_ptr<http_downloader_instance> t =
            start(tidemark::testing::with_host(server.url(), lookups.missing_host()), folder.file("m"), log);
        ASSERT_TRUE(log.wait_for_end(bound));
        EXPECT_EQ((states{8}), log.states());
        EXPECT_EQ("The name \"none.slow-lookup.test\" could not be found", t->reply_fault());
    }
}

TEST(SimpleTransferStall, DestructorEndsAStalledReadAndAStalledOpen)
{
    {
        file_server_options options;
        options.stall_after_bytes = 50000;
        loopback_file_server server(random_bytes(1024 * 1024, 9), options);
        scratch_folder folder;
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(server.url(), folder.file("s"), log);
        ASSERT_TRUE(log.wait_for_progress(50000, bound));
        EXPECT_TRUE(destroy_within(t, bound));
        EXPECT_EQ((states{2, 3}), log.states());
    }
    {
        // The server reads the request and never answers.
        loopback_server server([](loopback_connection& conn) {
            conn.read_request_head();
            conn.stall(std::chrono::milliseconds(10000));
        });
        scratch_folder folder;
        state_log log;
        std::unique_ptr<http_downloader_instance> t = start(server.url(), folder.file("o"), log);
        ASSERT_TRUE(server.wait_for_connections(1));
        EXPECT_TRUE(destroy_within(t, bound));
        EXPECT_EQ((states{3}), log.states());
        EXPECT_FALSE(tidemark::testing::file_exists(folder.file("o")));
    }
}

} // namespace
