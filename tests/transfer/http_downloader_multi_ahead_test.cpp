// The ranged transfer asks for the next range while the current body still
// arrives. The answer got ahead waits until the current range is complete
// and is then checked as if it had been asked for only then; a range cut
// short is continued to its end and the answer got ahead is kept; a range
// the server turns away is asked for again on its own; an answer dropped
// while it waited is continued; a cancel or pause with an ahead request
// under way ends cleanly.

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

// Ranges 0-99999, 100000-199999, 200000-299999 (the last), then the one
// after the last.
const std::size_t resource_size = 300000;
const unsigned int chunk = 99999;
const std::size_t range_size = chunk + 1;

const std::string& resource()
{
    static const std::string bytes = random_bytes(resource_size, 71);
    return bytes;
}

const char version_tag[] = "\"v1\"";

// With the version's ETag.
std::string right_answer(const range_request& r)
{
    return range_reply(resource(), r, {{"ETag", version_tag}});
}

// A server whose first answer sends its head and half its body, and then
// holds the rest until the second request has arrived: a chain that asks
// for one range after the other never gets it, and after a few seconds
// the connection is closed with the range cut short. Every later request
// gets later(request).
enum class first_range {
    whole,
    // Sent whole; the second answer waits until it is.
    whole_before_second,
    // Closed after half its body.
    cut
};

class holding_server {
public:
    using answer = std::function<std::string(const range_request&)>;

    explicit holding_server(answer later, first_range first = first_range::whole)
        : later_(later)
        , first_(first)
        , server_([this](loopback_connection& c) { serve(c); })
    {
    }

    std::string url() const { return server_.url("/videoplayback"); }
    std::vector<std::string> ranges() const { return request_ranges(server_); }

    // Set when the second request came while the first body was held.
    bool second_came_early() const { return second_early_; }

private:
    void serve(loopback_connection& c)
    {
        const range_request r = read_range_request(c, requests_++);
        if (r.n == 1)
            second_request.open();
        if (r.n != 0) {
            if (r.n == 1 && first_ == first_range::whole_before_second)
                first_sent.wait(milliseconds(5000));
            c.send(later_(r));
            return;
        }
        const std::string reply = right_answer(r);
        const std::size_t half = reply.find("\r\n\r\n") + 4 + range_size / 2;
        c.send(reply.substr(0, half));
        if (!second_request.wait(milliseconds(3000)))
            return; // closed: the first range ends cut short
        second_early_ = true;
        if (first_ != first_range::cut)
            c.send(reply.substr(half));
        first_sent.open();
    }

    latch second_request;
    latch first_sent;
    answer later_;
    first_range first_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> second_early_{false};
    // Last, so its threads are joined before the rest goes.
    loopback_server server_;
};

TEST(RangeAhead, NextRangeIsAskedForBeforeTheCurrentBodyEnds)
{
    // The second answer comes only once the first body is all sent, so the
    // chain also waits for an open that is still under way.
    holding_server server(right_answer, first_range::whole_before_second);
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(10000)));
    transfer.reset();

    EXPECT_TRUE(server.second_came_early());
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateError));
    EXPECT_EQ(3u, log.count(http_downloader::stateDownloading));
    EXPECT_EQ(resource(), read_file(path));
    EXPECT_FALSE(log.progress_went_back());
    EXPECT_EQ((std::vector<std::string>{"bytes=0-99999", "bytes=100000-199999", "bytes=200000-299999"}),
              server.ranges());
}

// A wrong answer to the request sent ahead fails the chain as it would
// have when asked for after the first range: that range is written whole,
// nothing of the wrong answer is.
struct wrong_case {
    const char* name;
    std::string reply;
    std::string fault;
};

void PrintTo(const wrong_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string partial(std::size_t first, std::size_t last, std::size_t total, const std::string& body)
{
    return http_reply(206, "Partial Content",
                      {{"Content-Type", "video/mp4"},
                       {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/"
                                             + std::to_string(total)}},
                      body);
}

const wrong_case wrong_cases[] = {
    {"StartsElsewhere", partial(0, chunk, resource_size, resource().substr(0, range_size)),
     kestrel::downloader::unasked_range_fault()},
    {"OtherTotal", partial(range_size, 2 * range_size - 1, 400000, random_bytes(range_size, 72)),
     kestrel::downloader::changed_resource_fault()},
    {"WebPage",
     http_reply(200, "OK", {{"Content-Type", "text/html"}, {"Content-Length", "18"}}, "<html>Error</html>"),
     kestrel::downloader::web_page_fault()},
    {"NotFoundBeforeTheEnd", http_reply(404, "Not Found", {{"Content-Length", "0"}}),
     "The server answered 404 Not Found"},
    {"UnsatisfiableBeforeTheEnd",
     http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */300000"}}),
     "The server answered 416 Range Not Satisfiable"},
    {"AnotherVersion",
     http_reply(206, "Partial Content",
                {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 100000-199999/300000"}, {"ETag", "\"v2\""}},
                random_bytes(range_size, 73)),
     kestrel::downloader::changed_resource_fault()},
};

class WrongAheadAnswer : public ::testing::TestWithParam<wrong_case> {};

TEST_P(WrongAheadAnswer, FailsTheChainAfterTheCurrentRange)
{
    const wrong_case& c = GetParam();
    const std::string reply = c.reply;
    holding_server server([reply](const range_request& r) { return r.n == 1 ? reply : right_answer(r); });
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(10000)));
    EXPECT_EQ(c.fault, transfer->reply_fault());
    transfer.reset();

    EXPECT_TRUE(server.second_came_early());
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(1u, log.count(http_downloader::stateError));
    EXPECT_EQ(1u, log.count(http_downloader::stateDownloading));
    EXPECT_EQ(resource().substr(0, range_size), read_file(path));
    EXPECT_EQ(range_size, log.progress());
    // The range after the wrong one may have been asked for too, when the
    // first range ended before the wrong answer came: nothing else.
    std::vector<std::string> ranges = server.ranges();
    if (ranges.size() == 3u) {
        EXPECT_EQ("bytes=200000-299999", ranges.back());
    }
    ranges.resize(std::min<std::size_t>(ranges.size(), 2u));
    EXPECT_EQ((std::vector<std::string>{"bytes=0-99999", "bytes=100000-199999"}), ranges);
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongAheadAnswer, ::testing::ValuesIn(wrong_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that allows a client one connection at a time turns the range
// asked for ahead away while the first is still being sent: at once, or
// only once the first range is complete (the chain is then waiting for
// that answer, and must not have asked for the range after it meanwhile:
// the host would refuse the range asked for again). The chain asks for
// that range again on its own and goes on one range after the other.
enum class turned { at_once, after_the_current_range };

struct busy_case {
    const char* name;
    // Empty: the connection is reset.
    std::string refusal;
    turned when;
};

void PrintTo(const busy_case& c, std::ostream* os)
{
    *os << c.name;
}

class one_connection_server {
public:
    explicit one_connection_server(const busy_case& c)
        : case_(c)
        , server_([this](loopback_connection& conn) { serve(conn); })
    {
    }

    std::string url() const { return server_.url("/videoplayback"); }
    std::vector<std::string> ranges() const { return request_ranges(server_); }

private:
    void serve(loopback_connection& c)
    {
        const range_request r = read_range_request(c, requests_++);
        if (r.n == 1) {
            second_request.open();
            if (case_.when == turned::after_the_current_range) {
                if (!first_sent.wait())
                    return;
                // Time for the chain to read the first range to its end.
                std::this_thread::sleep_for(milliseconds(100));
            }
            if (case_.refusal.empty())
                c.reset();
            else
                c.send(case_.refusal);
            return;
        }
        const std::string reply = right_answer(r);
        if (r.n != 0) {
            c.send(reply);
            return;
        }
        // The first answer is still going out when the second request comes.
        const std::size_t half = reply.find("\r\n\r\n") + 4 + range_size / 2;
        c.send(reply.substr(0, half));
        if (!second_request.wait())
            return;
        c.send(reply.substr(half));
        first_sent.open();
    }

    busy_case case_;
    latch second_request;
    latch first_sent;
    std::atomic<std::size_t> requests_{0};
    // Last, so its threads are joined before the rest goes.
    loopback_server server_;
};

const busy_case busy_cases[] = {
    {"ServiceUnavailable", http_reply(503, "Service Unavailable", {{"Content-Length", "0"}, {"Retry-After", "1"}}),
     turned::at_once},
    {"TooManyRequests", http_reply(429, "Too Many Requests", {{"Content-Length", "0"}}), turned::at_once},
    {"Reset", "", turned::at_once},
    {"ServiceUnavailableOnceTheRangeIsComplete", http_reply(503, "Service Unavailable", {{"Content-Length", "0"}}),
     turned::after_the_current_range},
};

class BusyServer : public ::testing::TestWithParam<busy_case> {};

TEST_P(BusyServer, TheRangeTurnedAwayIsAskedForAgainAlone)
{
    one_connection_server server(GetParam());
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(10000)));
    transfer.reset();

    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateError));
    EXPECT_EQ(resource(), read_file(path));
    EXPECT_FALSE(log.progress_went_back());
    // After the refusal, one after the other.
    EXPECT_EQ((std::vector<std::string>{"bytes=0-99999", "bytes=100000-199999", "bytes=100000-199999",
                                        "bytes=200000-299999"}),
              server.ranges());
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyServer, ::testing::ValuesIn(busy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server drops the answer got ahead while it sits unread (an idle or
// send time-out) and the first range still arrives: the range taken over
// is continued at the bytes written, as a connection dropped during a
// pause is.
class IdleAheadAnswer : public ::testing::TestWithParam<bool> {
protected:
    reconnect_delay short_pause;
};

TEST_P(IdleAheadAnswer, DroppedBeforeItIsReadIsContinued)
{
    const bool reset = GetParam();
    latch ahead_dropped;
    std::atomic<std::size_t> requests(0);
    loopback_server server([&](loopback_connection& c) {
        const range_request r = read_range_request(c, requests++);
        const std::string reply = right_answer(r);
        const std::size_t head = reply.find("\r\n\r\n") + 4;
        if (r.n == 0) {
            c.send(reply.substr(0, head + range_size / 2));
            if (!ahead_dropped.wait())
                return;
            c.send(reply.substr(head + range_size / 2));
            return;
        }
        if (r.n == 1) {
            c.send(reply.substr(0, head + 1000));
            // Time for the head to be read, so the answer waits opened.
            std::this_thread::sleep_for(milliseconds(200));
            if (reset)
                c.reset();
            else
                c.close();
            ahead_dropped.open();
            return;
        }
        c.send(reply);
    });
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url("/videoplayback"), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(10000)));
    transfer.reset();

    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateError));
    EXPECT_EQ(resource(), read_file(path));
    EXPECT_FALSE(log.progress_went_back());
}

INSTANTIATE_TEST_SUITE_P(Drops, IdleAheadAnswer, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "reset" : "close"); });

// The first range closes after half its body, once the request ahead has
// gone out: its rest is asked for (up to where the range was to end), and
// the answer ahead is kept and taken after it: a range cut short costs only
// itself.
TEST(RangeAhead, CurrentRangeCutShortIsContinuedAndTheAheadAnswerKept)
{
    reconnect_delay short_pause;
    holding_server server(right_answer, first_range::cut);
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(10000)));
    transfer.reset();

    EXPECT_TRUE(server.second_came_early());
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateError));
    EXPECT_EQ(resource(), read_file(path));
    EXPECT_EQ(resource_size, log.progress());
    EXPECT_FALSE(log.progress_went_back());
    EXPECT_EQ((std::vector<std::string>{"bytes=0-99999", "bytes=100000-199999", "bytes=50000-99999",
                                        "bytes=200000-299999"}),
              server.ranges());
}

// The request ahead is never answered; the first range is held after half
// its body, or sent whole (the chain then waits for the answer ahead).
// Cancelling, or pausing first, ends with one final state and returns.
enum class ending { cancel, pause_then_cancel, pause_resume_cancel, cancel_awaiting_ahead };

struct ending_case {
    const char* name;
    ending how;
};

void PrintTo(const ending_case& c, std::ostream* os)
{
    *os << c.name;
}

class AheadOpenUnderWay : public ::testing::TestWithParam<ending_case> {};

TEST_P(AheadOpenUnderWay, EndsCleanly)
{
    const ending how = GetParam().how;
    latch ahead_seen;
    latch pause_asked;
    latch done;
    std::atomic<std::size_t> requests(0);
    loopback_server server([&](loopback_connection& c) {
        const range_request r = read_range_request(c, requests++);
        if (r.n != 0) {
            ahead_seen.open();
            c.stall(milliseconds(10000));
            return;
        }
        const std::string reply = right_answer(r);
        const std::size_t head = reply.find("\r\n\r\n") + 4;
        const std::size_t first_part = how == ending::cancel_awaiting_ahead ? reply.size() - head : 1000;
        c.send(reply.substr(0, head + first_part));
        if (how == ending::cancel_awaiting_ahead)
            return;
        if (!ahead_seen.wait())
            return;
        if (how != ending::cancel) {
            // Bytes to take the pause with.
            if (!pause_asked.wait())
                return;
            c.send(reply.substr(head + first_part, 1000));
        }
        done.wait(milliseconds(10000));
    });
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url("/videoplayback"), path, chunk, log);
    ASSERT_TRUE(ahead_seen.wait());

    std::vector<int> expected{http_downloader::stateDownloading};
    switch (how) {
    case ending::cancel:
        break;
    case ending::cancel_awaiting_ahead:
        ASSERT_TRUE(log.wait_for_progress(range_size));
        break;
    case ending::pause_then_cancel:
    case ending::pause_resume_cancel:
        transfer->pause();
        pause_asked.open();
        ASSERT_TRUE(log.wait_for(http_downloader::statePaused));
        expected.push_back(http_downloader::statePaused);
        if (how == ending::pause_resume_cancel) {
            transfer->resume();
            ASSERT_TRUE(log.wait_for(http_downloader::stateResumed));
            expected.push_back(http_downloader::stateResumed);
        }
        break;
    }
    must_finish_within([&] { transfer.reset(); }, milliseconds(3000));
    done.open();
    expected.push_back(http_downloader::stateCancelled);
    EXPECT_EQ(expected, log.states());
    const std::string written = read_file(path);
    EXPECT_EQ(log.progress(), written.size());
    EXPECT_EQ(resource().substr(0, written.size()), written);
}

INSTANTIATE_TEST_SUITE_P(Cases, AheadOpenUnderWay,
                         ::testing::Values(ending_case{"Cancel", ending::cancel},
                                           ending_case{"PauseThenCancel", ending::pause_then_cancel},
                                           ending_case{"PauseResumeThenCancel", ending::pause_resume_cancel},
                                           ending_case{"CancelWhileAwaitingTheAheadAnswer",
                                                       ending::cancel_awaiting_ahead}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
