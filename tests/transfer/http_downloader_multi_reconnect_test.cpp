// The ranged transfer when a connection ends before its answer does (a
// laptop that slept, a Wi-Fi that went, a server that cuts its answers
// short): the chain asks for its next range from the bytes written, after a
// pause that grows with every attempt in a row that brings nothing, and
// gives up after a few of them with the reason of the last. And every
// failure of the chain says why.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using clock_type = std::chrono::steady_clock;

// Ranges 0-3500, 3501-7001, 7002-10502 of a resource of 8000 bytes: asked
// for one after the other (too short to be asked for ahead).
const std::size_t resource_size = 8000;
const unsigned int chunk = 3500;

const std::string& resource()
{
    static const std::string bytes = random_bytes(resource_size, 91);
    return bytes;
}

std::string right_answer(const range_request& r)
{
    return range_reply(resource(), r);
}


// A drop the chain gets past leaves the resource in the file, byte for
// byte. A server that lets it get nowhere ends the download after three
// attempts in a row that bring no byte, each after a pause twice as long
// as the one before, with the reason of the last; what came before stays
// in the file.
struct drop_case {
    const char* name;
    scripted_range_server::script reply;
    // reply_fault() at the end; empty: the download completes.
    std::string fault;
    // The Range values asked for, when the download completes; empty: only
    // the first is checked (a reset may lose bytes in flight, so the
    // continuation's start may vary).
    std::vector<std::string> ranges;
    // When it fails: the bytes of the resource the file holds.
    std::size_t kept = 0;
};

void PrintTo(const drop_case& c, std::ostream* os)
{
    *os << c.name;
}

// Request n is cut after `body_bytes` of its body; the others are right.
scripted_range_server::script cut_once(std::size_t n, std::size_t body_bytes, answer_end how)
{
    return [=](const range_request& r, loopback_connection& c) {
        if (r.n == n)
            send_cut(c, right_answer(r), body_bytes, how);
        else
            c.send(right_answer(r));
    };
}

// The first request gets the right answer; every later one `later`.
scripted_range_server::script right_first(scripted_range_server::script later)
{
    return [later](const range_request& r, loopback_connection& c) {
        if (r.n == 0)
            c.send(right_answer(r));
        else
            later(r, c);
    };
}

const drop_case drop_cases[] = {
    {"ClosedInTheFirstRange", cut_once(0, 1000, answer_end::close), "",
     {"bytes=0-3500", "bytes=1000-4500", "bytes=4501-8001"}},
    {"ResetInTheFirstRange", cut_once(0, 1000, answer_end::reset), "", {}},
    {"ClosedInTheLastRange", cut_once(2, 500, answer_end::close), "",
     {"bytes=0-3500", "bytes=3501-7001", "bytes=7002-10502", "bytes=7502-11002"}},
    {"ResetInTheLastRange", cut_once(2, 500, answer_end::reset), "", {}},
    {"ClosedRightAfterTheHead", cut_once(1, 0, answer_end::close), "",
     {"bytes=0-3500", "bytes=3501-7001", "bytes=3501-7001", "bytes=7002-10502"}},
    // A server that ignores Range: its whole answer cut short is asked for
    // again, and the bytes the file holds are skipped in the next one.
    {"WholeAnswerCutShort",
     [](const range_request& r, loopback_connection& c) {
         const std::string whole = http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "8000"}},
                                              resource());
         if (r.n == 0)
             send_cut(c, whole, 1000, answer_end::close);
         else
             c.send(whole);
     },
     "", {"bytes=0-3500", "bytes=1000-4500"}},
    // Every answer brings bytes before it breaks off: the attempts never
    // run out, and the whole file arrives.
    {"EveryAnswerCutShortAfterSomeBytes",
     [](const range_request& r, loopback_connection& c) { send_cut(c, right_answer(r), 1000, answer_end::close); }, "",
     {"bytes=0-3500", "bytes=1000-4500", "bytes=2000-5500", "bytes=3000-6500", "bytes=4000-7500", "bytes=5000-8500",
      "bytes=6000-9500", "bytes=7000-10500"}},
    {"EveryAnswerCutShortBeforeAByte",
     [](const range_request& r, loopback_connection& c) { send_cut(c, right_answer(r), 0, answer_end::close); },
     "The server stopped sending after 0 of 8000 bytes", {}, 0},
    {"LaterAnswersCutShortBeforeAByte",
     right_first([](const range_request& r, loopback_connection& c) { send_cut(c, right_answer(r), 0, answer_end::close); }),
     "The server stopped sending after 3501 of 8000 bytes", {}, 3501},
    // The connection fails before any answer: no attempt gets a head.
    {"LaterConnectionsReset", right_first([](const range_request&, loopback_connection& c) { c.reset(); }),
     "Connection reset by peer", {}, 3501},
    {"LaterConnectionsClosedBeforeTheHead",
     right_first([](const range_request&, loopback_connection& c) { c.close(); }),
     "The server stopped sending after 3501 of 8000 bytes", {}, 3501},
    // Nothing says how long an answer is to be, and none brings a byte.
    {"EmptyAnswersWithoutALength",
     [](const range_request&, loopback_connection& c) {
         c.send(http_reply(206, "Partial Content", {{"Content-Type", "video/mp4"}}));
     },
     kestrel::downloader::empty_file_fault(), {}, 0},
};

class DroppedConnection : public ::testing::TestWithParam<drop_case> {
protected:
    static const long delay_ms = 50;
    reconnect_delay short_pause{delay_ms};
};

TEST_P(DroppedConnection, IsContinuedFromTheBytesWrittenWhileAttemptsBringBytes)
{
    const drop_case& c = GetParam();
    scripted_range_server server(c.reply);
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.fault, transfer->reply_fault());
    transfer.reset();
    EXPECT_FALSE(log.progress_went_back());

    if (c.fault.empty()) {
        EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
        EXPECT_EQ(0u, log.count(http_downloader::stateError));
        EXPECT_EQ(resource(), read_file(path));
        const std::vector<std::string> ranges = server.ranges();
        if (c.ranges.empty()) {
            ASSERT_FALSE(ranges.empty());
            EXPECT_EQ("bytes=0-3500", ranges.front());
        } else {
            EXPECT_EQ(c.ranges, ranges);
        }
        return;
    }
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(1u, log.count(http_downloader::stateError));
    EXPECT_EQ(resource().substr(0, c.kept), read_file(path));
    // The request that broke off, then three attempts after growing pauses.
    const std::vector<clock_type::time_point> times = server.times();
    const std::size_t attempts = 3;
    ASSERT_EQ(c.kept == 0 ? attempts + 1 : attempts + 2, times.size());
    const std::size_t first_attempt = times.size() - attempts;
    for (std::size_t i = 0; i < attempts; ++i) {
        const auto gap = times[first_attempt + i] - times[first_attempt + i - 1];
        EXPECT_GE(gap, milliseconds(delay_ms << i)) << "before attempt " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedConnection, ::testing::ValuesIn(drop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that goes away in the middle of the download: every attempt is
// refused, and the download ends saying so.
TEST(RangedReconnect, AServerThatWentAwayIsTriedThreeTimes)
{
    reconnect_delay short_pause;
    state_log log;
    held_at_progress first_range(log, 3501);
    std::unique_ptr<range_answer_server> server(new range_answer_server(right_answer));
    scratch_folder folder;
    auto transfer = kestrel::downloader::create_http_downloader_multi(server->url(), std::string(), folder.file("out"),
                                                                      log.state_callback(), first_range.callback(),
                                                                      chunk);
    ASSERT_TRUE(first_range.reached());
    server.reset();
    first_range.go_on();
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ("Connection refused", transfer->reply_fault());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(resource().substr(0, 3501), read_file(folder.file("out")));
}

// The cut answer, then a wait of `delay_ms` before the next attempt.
class waiting_transfer {
public:
    explicit waiting_transfer(long delay_ms)
        : pause_(delay_ms)
        , server_([this](const range_request& r, loopback_connection& c) {
              if (r.n != 0) {
                  c.send(right_answer(r));
                  return;
              }
              const std::string answer = right_answer(r);
              const std::size_t head = answer.find("\r\n\r\n") + 4;
              c.send(answer.substr(0, head + 1000));
              // The bytes are written before the connection ends, so the
              // command a test gives next finds no read to take it at.
              if (!bytes_written_.wait())
                  return;
              c.close();
          })
    {
        transfer = start_multi(server_.url(), folder_.file("clip.mp4"), chunk, log);
    }

    // True once the first 1000 bytes are written and the connection is
    // being closed.
    bool cut()
    {
        if (!log.wait_for_progress(1000))
            return false;
        bytes_written_.open();
        return true;
    }

    std::size_t requests() const { return server_.ranges().size(); }
    std::string file() const { return read_file(folder_.file("clip.mp4")); }

    state_log log;
    std::unique_ptr<kestrel::downloader::http_downloader_instance> transfer;

private:
    reconnect_delay pause_;
    latch bytes_written_;
    scratch_folder folder_;
    scripted_range_server server_;
};

// A cancel while the chain waits to ask again ends the download at once.
TEST(RangedReconnect, CancelDuringTheWaitEndsAtOnce)
{
    waiting_transfer t(10000);
    ASSERT_TRUE(t.cut());
    // Time to find the connection closed; a cancel that comes sooner ends
    // the download as well.
    std::this_thread::sleep_for(milliseconds(100));
    must_finish_within([&] { t.transfer.reset(); }, milliseconds(3000));
    EXPECT_EQ((std::vector<int>{http_downloader::stateDownloading, http_downloader::stateCancelled}), t.log.states());
    EXPECT_EQ(resource().substr(0, 1000), t.file());
    EXPECT_EQ(1u, t.requests());
}

// A pause while the chain waits to ask again holds the attempt until the
// resume.
TEST(RangedReconnect, PauseDuringTheWaitHoldsTheAttemptUntilResume)
{
    waiting_transfer t(200);
    ASSERT_TRUE(t.cut());
    t.transfer->pause();
    ASSERT_TRUE(t.log.wait_for(http_downloader::statePaused));
    EXPECT_EQ(1u, t.requests());
    // However long the pause lasts.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(1u, t.requests());

    t.transfer->resume();
    ASSERT_TRUE(t.log.wait_for_end());
    t.transfer.reset();
    EXPECT_EQ((std::vector<int>{http_downloader::stateDownloading, http_downloader::statePaused,
                                http_downloader::stateResumed, http_downloader::stateDownloading,
                                http_downloader::stateDownloading, http_downloader::stateWriting,
                                http_downloader::stateCompleted}),
              t.log.states());
    EXPECT_EQ(resource(), t.file());
}

// Every other failure of the chain says why, too.
enum class failing { closed_port, unknown_name, https_redirect, unavailable, stalled };

struct reason_case {
    const char* name;
    failing how;
    std::string fault;
};

void PrintTo(const reason_case& c, std::ostream* os)
{
    *os << c.name;
}

class RangedFailureReason : public ::testing::TestWithParam<reason_case> {
protected:
    RangedFailureReason() { http_downloader::set_stall_limit(1000); }
    ~RangedFailureReason() override { http_downloader::set_stall_limit(http_downloader::default_stall_limit_ms); }
};

TEST_P(RangedFailureReason, IsTheDownloadErrorsReason)
{
    const reason_case& c = GetParam();
    std::unique_ptr<loopback_server> gone(new loopback_server([](loopback_connection&) {}));
    const std::string closed_port_url = gone->url("/v");
    gone.reset();
    loopback_server redirecting([](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(302, "Found", {{"Location", "https://127.0.0.1/videoplayback"}}));
    });
    loopback_server unavailable([](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(503, "Busy", {{"Content-Length", "0"}}));
    });
    scripted_range_server stalling([](const range_request& r, loopback_connection& conn) {
        const std::string answer = right_answer(r);
        conn.send(answer.substr(0, answer.find("\r\n\r\n") + 4 + 1000));
        conn.stall(milliseconds(10000));
    });

    std::string url;
    switch (c.how) {
    case failing::closed_port:
        url = closed_port_url;
        break;
    case failing::unknown_name:
        url = "http://" + slow_name_lookup::missing_host() + "/videoplayback";
        break;
    case failing::https_redirect:
        url = redirecting.url("/videoplayback");
        break;
    case failing::unavailable:
        url = unavailable.url("/videoplayback");
        break;
    case failing::stalled:
        url = stalling.url();
        break;
    }
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(url, folder.file("clip.mp4"), chunk, log);
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.fault, transfer->reply_fault());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    // The stall closure is not asked again.
    if (c.how == failing::stalled) {
        EXPECT_EQ(1u, stalling.ranges().size());
        EXPECT_EQ(resource().substr(0, 1000), read_file(folder.file("clip.mp4")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangedFailureReason,
    ::testing::Values(reason_case{"ConnectionRefused", failing::closed_port, "Connection refused"},
                      reason_case{"UnknownName", failing::unknown_name,
                                  "The name \"none.slow-lookup.test\" could not be found"},
                      reason_case{"RedirectToHttps", failing::https_redirect,
                                  "The server sent the video to a secure (https) address"},
                      reason_case{"ServiceUnavailable", failing::unavailable,
                                  "The server answered 503 Service Unavailable"},
                      reason_case{"StallLimit", failing::stalled, "The server sent nothing for 1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
