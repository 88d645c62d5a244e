// A server that stops sending without closing: both transfers give up after
// the stall limit and fail as if the connection had broken, keeping what
// they wrote; a pause, however long, is no stall.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "support/loopback_server.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

// Each stall case runs against both transfer kinds: a body server falls silent after a set number
// of bytes, or a second server reads the request head and never answers. The transfer's state log
// must match the case's expected states, and the file must hold exactly what came. StallTest
// shortens the limit to this value for every test that derives from it.
const long limit_ms = 1000;

// Shortens the stall limit for one test.
class StallTest {
protected:
    // StallTest is the first base, so the limit is set before the test body runs, and the
    // destructor restores the default even when an assertion ends the test early.
    StallTest() { http_downloader::set_stall_limit(limit_ms); }
    ~StallTest() { http_downloader::set_stall_limit(http_downloader::default_stall_limit_ms); }
};

struct stall_case {
    const char* name;
    // Body bytes the server sends before it falls silent; -1: it reads the
    // request and never answers.
    long sent_before_silence;
    // The full sequence of states the log must record, in order.
    std::vector<int> expected;
};

// GoogleTest prints a failing parameter through this, so the case shows by its name.
void PrintTo(const stall_case& c, std::ostream* out)
{
    *out << c.name;
}

class StalledServer : public StallTest,
                      public ::testing::TestWithParam<std::tuple<transfer_kind, stall_case>> {};

TEST_P(StalledServer, FailsTheTransferAfterTheLimitAndKeepsWhatCame)
{
    const transfer_kind kind = std::get<0>(GetParam());
    const stall_case& c = std::get<1>(GetParam());
    const std::string content = random_bytes(1024 * 1024, 41);
    file_server_options options;
    // Both -1 and 0 give the body server no stall, but for -1 the silent server's URL is used, so
    // the body server takes no request.
    options.stall_after_bytes = c.sent_before_silence > 0 ? static_cast<std::size_t>(c.sent_before_silence) : 0;
    loopback_file_server body_server(content, options);
    loopback_server silent_server([](loopback_connection& conn) {
        conn.read_request_head();
        // Thirty seconds is far beyond the one-second limit, so only the transfer's own stall
        // limit can end this wait.
        conn.stall(milliseconds(30000));
    });
    const std::string url = c.sent_before_silence < 0 ? silent_server.url("/v") : body_server.url();

    scratch_folder folder;
    const std::string path = folder.file("out");
    state_log log;
    auto transfer = start_transfer(kind, url, path, log);
    // The limit plus ten seconds, 11000 ms, leaves room for the transfer to notice the stall and
    // report it.
    ASSERT_TRUE(log.wait_for_end(milliseconds(limit_ms + 10000))) << "the stalled transfer did not end";
    transfer.reset();

    EXPECT_EQ(c.expected, log.states());
    if (c.sent_before_silence < 0) {
        // No body byte ever came, so no file may be left behind.
        EXPECT_FALSE(file_exists(path));
    } else {
        // With 64 * 1024 sent, the file must hold exactly the first 65536 bytes of the 1 MiB
        // content.
        EXPECT_EQ(content.substr(0, options.stall_after_bytes), read_file(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, StalledServer,
    ::testing::Combine(::testing::Values(transfer_kind::single, transfer_kind::ranged),
                       ::testing::Values(stall_case{"BodyFallsSilent", 64 * 1024,
                                                    {http_downloader::stateDownloading, http_downloader::stateError}},
                                         stall_case{"ReplyNeverComes", -1, {http_downloader::stateError}})),
    [](const ::testing::TestParamInfo<std::tuple<transfer_kind, stall_case>>& info) {
        // The test name joins the kind's name with the case's name.
        return std::string(kind_name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

class PausedTransfer : public StallTest, public ::testing::TestWithParam<transfer_kind> {};

// Paused for three times the limit, then resumed: the transfer completes.
TEST_P(PausedTransfer, IsNotStalled)
{
    loopback_file_server server(random_bytes(1024 * 1024, 42));
    // The server sends nothing until it is released, so the pause is asked before the body has
    // come.
    server.hold();
    scratch_folder folder;
    const std::string path = folder.file("out");
    state_log log;
    auto transfer = start_transfer(GetParam(), server.url(), path, log);
    ASSERT_TRUE(log.wait_for(http_downloader::stateDownloading));
    transfer->pause();
    server.release();
    ASSERT_TRUE(log.wait_for(http_downloader::statePaused));

    // 3000 ms without a byte taken: if the pause counted as a stall, the log would already have
    // ended.
    std::this_thread::sleep_for(milliseconds(3 * limit_ms));
    EXPECT_FALSE(log.ended()) << "the pause was taken for a stall";
    transfer->resume();
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(server.content(), read_file(path));
}

INSTANTIATE_TEST_SUITE_P(Transfers, PausedTransfer, ::testing::Values(transfer_kind::single, transfer_kind::ranged),
                         [](const ::testing::TestParamInfo<transfer_kind>& info) {
                             return std::string(kind_name(info.param));
                         });

} // namespace
