// The single-connection transfer when its connection ends before the body
// does, with no pause before it (a laptop that slept, a Wi-Fi that went, a
// server that cuts its answers short): it asks for the rest from the bytes
// written, paced and bounded, and appends only the rest of the same video;
// otherwise it fails saying why, with the bytes written kept.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::http_downloader_instance;

typedef std::vector<int> states;
typedef std::chrono::steady_clock steady;

const std::size_t content_size = 512 * 1024;
const std::size_t first_part = 64 * 1024;

std::unique_ptr<http_downloader_instance> start_single(const std::string& url, const std::string& path,
                                                       state_log& log)
{
    return start_transfer(transfer_kind::single, url, path, log);
}

// A server whose first answer is 200 with the first part of the content,
// after which `drop` ends its connection (a return closes it); every later
// request is handed to `later`. Every request head is kept, and when its
// connection came.
class dropping_server : public scripted_range_server {
public:
    typedef std::function<void(loopback_connection&)> ending;
    typedef std::function<void(loopback_connection&, const range_request&)> script;

    dropping_server(const std::string& content, const header_pairs& first_headers, ending drop, script later)
        : scripted_range_server([=](const range_request& request, loopback_connection& conn) {
              if (request.n > 0) {
                  later(conn, request);
                  return;
              }
              header_pairs headers = {{"Content-Type", "video/mp4"}};
              headers.insert(headers.end(), first_headers.begin(), first_headers.end());
              conn.send(http_reply(200, "OK", headers, content.substr(0, first_part)));
              drop(conn);
          })
    {
    }

    std::string url() const { return scripted_range_server::url("/v"); }
};

// The first answer's connection closes, or is reset.
dropping_server::ending closing(bool reset)
{
    return [reset](loopback_connection& conn) {
        if (reset)
            conn.reset();
    };
}

// Later requests get what `reply` returns for them.
dropping_server::script answering(std::function<std::string(const range_request&)> reply)
{
    return [reply](loopback_connection& conn, const range_request& request) { conn.send(reply(request)); };
}

header_pairs with_length(const std::string& content, header_pairs more = header_pairs())
{
    more.insert(more.begin(), {"Content-Length", std::to_string(content.size())});
    return more;
}

// How the continuation after the drop is answered.
enum class later_answer {
    rest,              // 206 from the byte asked, with `later_headers`
    whole,             // 200 with the whole content: the server ignores Range
    from_elsewhere,    // 206 from 1000 bytes before the byte asked
    another_total,     // 206 of a longer resource
    another_length,    // 200 with a longer resource
    part_of_another,   // 206 of a part of a longer resource
    past_another_end,  // 416 of a resource shorter than the bytes written
    not_found,         // 404
};

struct drop_case {
    const char* name;
    bool reset;                  // the drop is a reset rather than a close
    bool length;                 // the first answer announces its length
    header_pairs first_headers;  // validators of the first answer
    later_answer later;
    header_pairs later_headers;  // validators of the continuation
    const char* fault;           // null: the download completes whole
};

void PrintTo(const drop_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string answer_later(const drop_case& c, const std::string& content, const range_request& request)
{
    switch (c.later) {
    case later_answer::rest:
        return range_reply(content, request, c.later_headers);
    case later_answer::whole:
        return http_reply(200, "OK", with_length(content, {{"Content-Type", "video/mp4"}}), content);
    case later_answer::from_elsewhere: {
        range_request earlier = request;
        earlier.first -= 1000;
        return range_reply(content, earlier);
    }
    case later_answer::another_total:
        return range_reply(content + std::string(1000, 'z'), request);
    case later_answer::another_length: {
        const std::string longer = content + std::string(1000, 'z');
        return http_reply(200, "OK", with_length(longer, {{"Content-Type", "video/mp4"}}), longer);
    }
    case later_answer::part_of_another: {
        range_request part = request;
        part.last = request.first + 9999;
        return range_reply(content + std::string(1000, 'z'), part);
    }
    case later_answer::past_another_end:
        return http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}});
    case later_answer::not_found:
        return http_reply(404, "Not Found", {{"Content-Length", "0"}});
    }
    return std::string();
}

class SimpleTransferDrop : public reconnect_delay, public ::testing::TestWithParam<drop_case> {};

TEST_P(SimpleTransferDrop, AsksForTheRestOfTheSameVideo)
{
    const drop_case& c = GetParam();
    const std::string content = random_bytes(content_size, 61);
    dropping_server server(content, c.length ? with_length(content, c.first_headers) : c.first_headers,
                           closing(c.reset), answering([&](const range_request& r) {
                               return answer_later(c, content, r);
                           }));
    scratch_folder folder;
    const std::string path = folder.file("dropped.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_end());
    const std::string fault = transfer->reply_fault();
    transfer.reset();

    // One request for the rest, from the end of what was written.
    EXPECT_EQ((std::vector<std::string>{"", "bytes=" + std::to_string(first_part) + "-"}), server.ranges());
    EXPECT_FALSE(log.progress_went_back());
    const std::string written = read_file(path);
    if (!c.fault) {
        EXPECT_EQ((states{2, 9, 4}), log.states());
        EXPECT_EQ("", fault);
        EXPECT_TRUE(written == content) << "the file is not the content";
    } else {
        // Nothing of the refused answer is written.
        EXPECT_EQ((states{2, 8}), log.states());
        EXPECT_EQ(c.fault, fault);
        EXPECT_TRUE(written == content.substr(0, first_part)) << "the file is not the first part";
    }
}

const char* const cut_short = "The server stopped sending after 65536 of 524288 bytes";
const char* const changed = "The video changed on the server during the download";

INSTANTIATE_TEST_SUITE_P(
    Continuations, SimpleTransferDrop,
    ::testing::Values(
        drop_case{"ClosedInMidBody", false, true, {{"ETag", "\"v1\""}}, later_answer::rest, {{"ETag", "\"v1\""}},
                  nullptr},
        drop_case{"ResetInMidBody", true, true, {}, later_answer::rest, {}, nullptr},
        // Without a length only a reset tells a drop from the end; the
        // continuation's total says where the body ends.
        drop_case{"ResetInABodyWithoutLength", true, false, {}, later_answer::rest, {}, nullptr},
        // The strong ETag decides when both carry one; a weak one promises
        // nothing, and the date decides.
        drop_case{"SameETagAnotherDate", false, true,
                  {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jun 2026 10:00:00 GMT"}}, later_answer::rest,
                  {{"ETag", "\"v1\""}, {"Last-Modified", "Tue, 02 Jun 2026 10:00:00 GMT"}}, nullptr},
        drop_case{"AnotherWeakETagSameDate", false, true,
                  {{"ETag", "W/\"a\""}, {"Last-Modified", "Mon, 01 Jun 2026 10:00:00 GMT"}}, later_answer::rest,
                  {{"ETag", "W/\"b\""}, {"Last-Modified", "Mon, 01 Jun 2026 10:00:00 GMT"}}, nullptr},
        drop_case{"AnotherETag", false, true, {{"ETag", "\"v1\""}}, later_answer::rest, {{"ETag", "\"v2\""}},
                  changed},
        drop_case{"AnotherDate", true, true, {{"Last-Modified", "Mon, 01 Jun 2026 10:00:00 GMT"}},
                  later_answer::rest, {{"Last-Modified", "Tue, 02 Jun 2026 10:00:00 GMT"}}, changed},
        drop_case{"AnotherTotal", false, true, {}, later_answer::another_total, {}, changed},
        drop_case{"WholeOfAnotherLength", false, true, {}, later_answer::another_length, {}, changed},
        drop_case{"PartOfAnotherTotal", false, true, {}, later_answer::part_of_another, {}, changed},
        drop_case{"NothingPastAnotherEnd", false, true, {}, later_answer::past_another_end, {}, changed},
        // A server that cannot continue: the reason is the drop's.
        drop_case{"WholeResourceAgain", false, true, {}, later_answer::whole, {}, cut_short},
        drop_case{"RangeFromElsewhere", false, true, {}, later_answer::from_elsewhere, {}, cut_short},
        drop_case{"NotFound", false, true, {}, later_answer::not_found, {}, "The server answered 404 Not Found"}),
    [](const ::testing::TestParamInfo<drop_case>& info) { return std::string(info.param.name); });

// Attempts that bring no byte are paced, each pause twice the one before,
// and a few of them in a row end the download with the last one's reason.
struct fruitless_case {
    const char* name;
    void (*answer)(loopback_connection& conn, const std::string& content, const range_request& request);
    const char* fault;
};

void PrintTo(const fruitless_case& c, std::ostream* out)
{
    *out << c.name;
}

class SimpleTransferFruitless : public reconnect_delay, public ::testing::TestWithParam<fruitless_case> {
protected:
    SimpleTransferFruitless() : reconnect_delay(delay_ms) {}
    static const long delay_ms = 100;
};

TEST_P(SimpleTransferFruitless, AttemptsArePacedAndBounded)
{
    const fruitless_case& c = GetParam();
    const std::string content = random_bytes(content_size, 62);
    dropping_server server(content, with_length(content), closing(false),
                           [&](loopback_connection& conn, const range_request& request) {
                               c.answer(conn, content, request);
                           });
    scratch_folder folder;
    const std::string path = folder.file("fruitless.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_end(std::chrono::milliseconds(20000)));
    EXPECT_EQ(c.fault, transfer->reply_fault());
    transfer.reset();

    EXPECT_EQ((states{2, 8}), log.states());
    EXPECT_TRUE(read_file(path) == content.substr(0, first_part));
    // The first request and three attempts, not one more.
    const std::vector<steady::time_point> times = server.times();
    ASSERT_EQ(4u, times.size());
    // A timer never ends early: each attempt came at least its pause after
    // the request before.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(delay_ms << (i - 1))) << "attempt " << i;
}

// The head of the rest, then nothing.
void head_only(loopback_connection& conn, const std::string& content, const range_request& request)
{
    const std::string reply = range_reply(content, request);
    conn.send(reply.substr(0, reply.find("\r\n\r\n") + 4));
}

// The request is read and the connection reset without an answer.
void reset_at_once(loopback_connection& conn, const std::string&, const range_request&)
{
    conn.reset();
}

// A busy server that says nothing of when to come back.
void busy_unavailable(loopback_connection& conn, const std::string&, const range_request&)
{
    conn.send(http_reply(503, "Service Unavailable", {{"Content-Length", "0"}}));
}

void busy_too_many(loopback_connection& conn, const std::string&, const range_request&)
{
    conn.send(http_reply(429, "Too Many Requests", {{"Content-Length", "0"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SimpleTransferFruitless,
    ::testing::Values(fruitless_case{"CutShortBeforeAnyByte", head_only, cut_short},
                      fruitless_case{"ResetBeforeAnswering", reset_at_once, "Connection reset by peer"},
                      // Asked again later, and still refused: its status
                      // is the reason.
                      fruitless_case{"AlwaysUnavailable", busy_unavailable,
                                     "The server answered 503 Service Unavailable"},
                      fruitless_case{"AlwaysTooManyRequests", busy_too_many,
                                     "The server answered 429 Too Many Requests"}),
    [](const ::testing::TestParamInfo<fruitless_case>& info) { return std::string(info.param.name); });

// A busy server asks the continuation to come back later, once: it is
// asked again after the wait its Retry-After asks for (bounded by the
// transfers' limit), or without one after the pause of a second attempt,
// and the download completes.
struct busy_once_case {
    const char* name;
    std::string refusal;
    // The least time between the refusal and the next request.
    long wait_ms;
};

void PrintTo(const busy_once_case& c, std::ostream* out)
{
    *out << c.name;
}

class SimpleTransferBusyOnce : public ::testing::TestWithParam<busy_once_case> {};

TEST_P(SimpleTransferBusyOnce, AsksAgainWhenTheServerSays)
{
    reconnect_delay pacing(100);
    retry_after_limit limit(1000);
    const std::string content = random_bytes(content_size, 67);
    dropping_server server(content, with_length(content), closing(true),
                           [&](loopback_connection& conn, const range_request& request) {
                               conn.send(request.n == 1 ? GetParam().refusal : range_reply(content, request));
                           });
    scratch_folder folder;
    const std::string path = folder.file("busy.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_end(std::chrono::milliseconds(20000)));
    transfer.reset();
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_TRUE(read_file(path) == content);
    const std::vector<steady::time_point> times = server.times();
    ASSERT_EQ(3u, times.size());
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(GetParam().wait_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SimpleTransferBusyOnce,
    ::testing::Values(
        // Seconds, and a date far ahead: both bounded by the limit, and far
        // longer than the pause of a second attempt.
        busy_once_case{"UnavailableForSeconds",
                       http_reply(503, "Service Unavailable", {{"Retry-After", "2"}, {"Content-Length", "0"}}), 1000},
        busy_once_case{"TooManyRequestsUntilADate",
                       http_reply(429, "Too Many Requests",
                                  {{"Retry-After", "Fri, 31 Dec 2099 23:59:59 GMT"}, {"Content-Length", "0"}}),
                       1000},
        busy_once_case{"TooManyRequestsNow",
                       http_reply(429, "Too Many Requests", {{"Retry-After", "0"}, {"Content-Length", "0"}}), 0},
        // The server gave up waiting for the request: asked again, paced.
        busy_once_case{"RequestTimeout", http_reply(408, "Request Timeout", {{"Content-Length", "0"}}), 200}),
    [](const ::testing::TestParamInfo<busy_once_case>& info) { return std::string(info.param.name); });

// A server that cuts every answer short after a little of the body: every
// attempt brings bytes, so none is fruitless, and the download completes,
// one paced attempt per piece.
TEST(SimpleTransferReconnect, AttemptsThatBringBytesDoNotCountAgainstIt)
{
    reconnect_delay pacing;
    const std::string content = random_bytes(10 * 4096, 63);
    range_answer_server server([&](const range_request& request) {
        const std::string reply = request.n == 0 ? http_reply(200, "OK", with_length(content), content)
                                                 : range_reply(content, request);
        const std::size_t head = reply.find("\r\n\r\n") + 4;
        return reply.substr(0, head + 4096);
    });
    scratch_folder folder;
    const std::string path = folder.file("pieces.bin");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), path, log);
    ASSERT_TRUE(log.wait_for_end(std::chrono::milliseconds(20000)));
    transfer.reset();
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_TRUE(read_file(path) == content);
    EXPECT_EQ(10u, server.ranges().size());
}

// A server that keeps the connection and sends nothing is not asked again:
// it would only be waited for as long once more.
TEST(SimpleTransferReconnect, AStallIsNotRetried)
{
    reconnect_delay pacing;
    http_downloader::set_stall_limit(1000);
    file_server_options options;
    options.stall_after_bytes = first_part;
    loopback_file_server server(random_bytes(content_size, 64), options);
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), folder.file("s"), log);
    const bool ended = log.wait_for_end(std::chrono::milliseconds(15000));
    http_downloader::set_stall_limit(http_downloader::default_stall_limit_ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ("The server sent nothing for 1 s", transfer->reply_fault());
    transfer.reset();
    EXPECT_EQ((states{2, 8}), log.states());
    EXPECT_EQ(1u, server.requests().size());
}

// The wait before an attempt is the transfer's own: a Stop ends it at once,
// a Pause holds the attempt until Resume.
TEST(SimpleTransferReconnect, ACancelDuringTheWaitEndsItAtOnce)
{
    reconnect_delay pacing(60000);
    const std::string content = random_bytes(content_size, 65);
    dropping_server server(content, with_length(content), closing(false),
                           answering([&](const range_request& r) { return range_reply(content, r); }));
    scratch_folder folder;
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), folder.file("c"), log);
    ASSERT_TRUE(log.wait_for_progress(first_part));
    // Time for the close to be read: the transfer then waits a minute. (A
    // cancel that came first would end the read as cancelled all the same.)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transfer->cancel();
    ASSERT_TRUE(log.wait_for_end());
    must_finish_within([&] { transfer.reset(); }, std::chrono::milliseconds(5000));
    EXPECT_EQ((states{2, 3}), log.states());
    EXPECT_EQ(1u, server.ranges().size());
}

TEST(SimpleTransferReconnect, APauseDuringTheWaitHoldsTheAttemptUntilResume)
{
    reconnect_delay pacing(100);
    const std::string content = random_bytes(content_size, 66);
    latch drop;
    dropping_server server(content, with_length(content), [&](loopback_connection&) { drop.wait(); },
                           answering([&](const range_request& r) { return range_reply(content, r); }));
    scratch_folder folder;
    const std::string path = folder.file("p");
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_single(server.url(), path, log);
    // Every byte of the first answer is read: the pause can only be taken
    // once the drop has come and the attempt is due.
    ASSERT_TRUE(log.wait_for_progress(first_part));
    transfer->pause();
    drop.open();
    ASSERT_TRUE(log.wait_for(http_downloader::statePaused));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, server.times().size()) << "asked again while paused";
    transfer->resume();
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), log.states());
    EXPECT_TRUE(read_file(path) == content);
    EXPECT_EQ(2u, server.ranges().size());
}

} // namespace
