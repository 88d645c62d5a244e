// The ranged transfer checks every answer against what it asked for before
// it writes a byte of it: a first range the server refuses, a web page or
// an encoded body in place of the video, a range from elsewhere, a total
// that changes, another version of the video, a body running past its
// announced length; each failure says why. And a connection that did not
// outlast a pause is continued from the bytes written.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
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

// The size of the resource the test servers hold, and the range size the
// transfers ask with: ranges 0-3500, 3501-7001, 7002-10502.
const std::size_t resource_size = 8000;
const unsigned int chunk = 3500;

const std::string& resource()
{
    static const std::string bytes = random_bytes(resource_size, 61);
    return bytes;
}

std::string bytes_range(std::size_t first, std::size_t last, std::size_t total)
{
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// The right answer to a range of resource(), with `extra` headers.
std::string right_answer(const range_request& r, const header_pairs& extra = header_pairs())
{
    return range_reply(resource(), r, extra);
}

// A 206 that says only its length, not where its bytes lie, followed by
// `extra` bytes it did not announce; 416 without a word past the end.
std::string unplaced_answer(const range_request& r, const std::string& extra = std::string())
{
    const std::string& content = resource();
    if (r.first >= content.size())
        return http_reply(416, "Range Not Satisfiable", {{"Content-Length", "0"}});
    const std::size_t last = std::min(r.last, content.size() - 1);
    return http_reply(206, "Partial Content",
                      {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(last - r.first + 1)}},
                      content.substr(r.first, last - r.first + 1) + extra);
}

using answer = range_answer_server::answer;

struct answer_case {
    const char* name;
    answer reply;
    int end;                    // the last state reported
    std::string fault;          // reply_fault() at the end
    long file;                  // bytes of resource() the file holds; -1: no file
    std::vector<std::string> ranges;
    long long announced;        // announced_size() at the end; -1: none
};

void PrintTo(const answer_case& c, std::ostream* os)
{
    *os << c.name;
}

// Answers the first `n` requests right and the others with `other`.
answer right_until(std::size_t n, answer other)
{
    return [n, other](const range_request& a) { return a.n < n ? right_answer(a) : other(a); };
}

// Answers request `n` with `other` and all others right.
answer right_but(std::size_t n, answer other)
{
    return [n, other](const range_request& a) { return a.n == n ? other(a) : right_answer(a); };
}

answer always(std::string bytes)
{
    return [bytes](const range_request&) { return bytes; };
}

const std::string first_range = "bytes=0-3500";
const std::string second_range = "bytes=3501-7001";
const std::string third_range = "bytes=7002-10502";
const std::string after_last = "bytes=8000-11500";

const std::string not_found = "The server answered 404 Not Found";
const std::string unsatisfiable = "The server answered 416 Range Not Satisfiable";
const std::string changed = kestrel::downloader::changed_resource_fault();

// The right answer with these validators.
answer versioned(const header_pairs& validators)
{
    return [validators](const range_request& a) { return right_answer(a, validators); };
}

// Answers the first request with `first` validators, the others with
// `later` ones.
answer versions(const header_pairs& first, const header_pairs& later)
{
    return [first, later](const range_request& a) { return right_answer(a, a.n == 0 ? first : later); };
}

const header_pairs etag_a = {{"ETag", "\"a\""}};
const header_pairs etag_b = {{"ETag", "\"b\""}};
const header_pairs monday = {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
const header_pairs tuesday = {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}};

header_pairs both(header_pairs a, const header_pairs& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const answer_case answer_cases[] = {
    // A refused first range is a failure, as a refused single request is:
    // no empty file is called a finished download.
    {"FirstRangeNotFoundIsAnError", always(http_reply(404, "Not Found", {{"Content-Length", "0"}})),
     http_downloader::stateError, not_found, -1, {first_range}, -1},
    {"FirstRangeUnsatisfiableOfAResourceIsAnError",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */5242883"}})),
     http_downloader::stateError, unsatisfiable, -1, {first_range}, -1},
    {"FirstRangeUnsatisfiableWithoutContentRangeIsAnError",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Length", "0"}})), http_downloader::stateError,
     unsatisfiable, -1, {first_range}, -1},
    // An empty resource is never the video a person asked for.
    {"FirstRangeUnsatisfiableOfAnEmptyResourceIsAnEmptyFile",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */0"}})), http_downloader::stateError,
     kestrel::downloader::empty_file_fault(), -1, {first_range}, 0},
    {"WholeEmptyResourceIsAnEmptyFile",
     always(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "0"}})),
     http_downloader::stateError, kestrel::downloader::empty_file_fault(), 0, {first_range}, 0},
    // A later 416 or 404 past the last byte ends the chain; before it, the
    // file is truncated.
    {"LaterNotFoundAfterTheLastByteCompletes", [](const range_request& a) {
         if (a.first >= resource_size)
             return http_reply(404, "Not Found", {{"Content-Length", "0"}});
         return unplaced_answer(a);
     },
     http_downloader::stateCompleted, "", resource_size, {first_range, second_range, third_range, after_last}, -1},
    {"LaterUnsatisfiableBeforeTheAnnouncedSizeIsAnError",
     right_until(1, always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */8000"}}))),
     http_downloader::stateError, unsatisfiable, 3501, {first_range, second_range}, 8000},
    // The size a 416 names is the size the file must have.
    {"LaterUnsatisfiableNamingAnotherSizeIsAnError", [](const range_request& a) {
         if (a.first >= resource_size)
             return http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */9000"}});
         return unplaced_answer(a);
     },
     http_downloader::stateError, unsatisfiable, resource_size, {first_range, second_range, third_range, after_last},
     9000},
    // A web page (a network's sign-in page, a server's error page) is not
    // the video, whatever its status and however its type is written.
    {"WebPageOfStatus200IsAnErrorWithoutFile",
     always(http_reply(200, "OK", {{"Content-Type", "text/html; charset=UTF-8"}, {"Content-Length", "29"}},
                       "<html>Sign in, please.</html>")),
     http_downloader::stateError, kestrel::downloader::web_page_fault(), -1, {first_range}, -1},
    {"WebPageOfStatus206IsAnErrorWithoutFile",
     always(http_reply(206, "Partial Content", {{"Content-Type", "TEXT/HTML"}, {"Content-Range", "bytes 0-28/29"}},
                       "<html>Sign in, please.</html>")),
     http_downloader::stateError, kestrel::downloader::web_page_fault(), -1, {first_range}, -1},
    {"WebPageForALaterRangeKeepsTheBytesBefore",
     right_until(1, always(http_reply(200, "OK", {{"Content-Type", "text/html"}}, "<html>Error</html>"))),
     http_downloader::stateError, kestrel::downloader::web_page_fault(), 3501, {first_range, second_range}, 8000},
    // A compressed body is not the video's bytes.
    {"GzipEncodedRangeIsAnErrorNamingTheEncoding",
     [](const range_request& a) { return right_answer(a, {{"Content-Encoding", "gzip"}}); }, http_downloader::stateError,
     kestrel::downloader::encoding_fault("gzip"), -1, {first_range}, -1},
    // The second range asked from 3501 comes from byte 0: appended, the
    // file would hold the start twice.
    {"RangeFromAnotherStartIsAnError", right_but(1, [](const range_request&) {
         return http_reply(206, "Partial Content",
                           {{"Content-Type", "video/mp4"}, {"Content-Range", bytes_range(0, 3500, 8000)}},
                           resource().substr(0, 3501));
     }),
     http_downloader::stateError, kestrel::downloader::unasked_range_fault(), 3501, {first_range, second_range},
     8000},
    // Another total: another resource, whose bytes do not continue these.
    {"TotalThatChangesIsAnError", right_but(1, [](const range_request& a) {
         return http_reply(206, "Partial Content",
                           {{"Content-Type", "video/mp4"}, {"Content-Range", bytes_range(a.first, a.last, 9000)}},
                           random_bytes(a.last - a.first + 1, 62));
     }),
     http_downloader::stateError, changed, 3501, {first_range, second_range}, 8000},
    {"WholeResourceOfAnotherLengthIsAnError", right_but(1, [](const range_request&) {
         return http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "9000"}},
                           random_bytes(9000, 63));
     }),
     http_downloader::stateError, changed, 3501, {first_range, second_range}, 8000},
    {"ContentRangeThatDoesNotReadIsAnError", right_but(1, [](const range_request& a) {
         return http_reply(206, "Partial Content",
                           {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 3501-7001/zz"}},
                           resource().substr(a.first, 3501));
     }),
     http_downloader::stateError, "The server's answer could not be read", 3501, {first_range, second_range}, 8000},
    // The answers of one download agree with the first on the validators
    // both carry (a strong ETag first, else Last-Modified): the same length
    // with other bytes is another version of the video, and nothing of it
    // is written.
    {"LaterRangeWithAnotherETagIsAnError", versions(etag_a, etag_b), http_downloader::stateError, changed, 3501,
     {first_range, second_range}, 8000},
    {"LaterRangeWithAnotherDateIsAnError", versions(monday, tuesday), http_downloader::stateError, changed, 3501,
     {first_range, second_range}, 8000},
    {"TheETagDecidesOverTheDate", versions(both(etag_a, monday), both(etag_a, tuesday)),
     http_downloader::stateCompleted, "", resource_size, {first_range, second_range, third_range}, 8000},
    {"WeakETagsPromiseNothingTheDateDecides",
     versions(both({{"ETag", "W/\"a\""}}, monday), both({{"ETag", "W/\"b\""}}, tuesday)),
     http_downloader::stateError, changed, 3501, {first_range, second_range}, 8000},
    {"WeakETagsThatDifferWithTheSameDateAreTaken",
     versions(both({{"ETag", "W/\"a\""}}, monday), both({{"ETag", "W/\"b\""}}, monday)),
     http_downloader::stateCompleted, "", resource_size, {first_range, second_range, third_range}, 8000},
    {"AnswersWithoutValidatorsInCommonAreTaken", versions(etag_a, monday), http_downloader::stateCompleted, "",
     resource_size, {first_range, second_range, third_range}, 8000},
    {"TheSameVersionThroughoutCompletes", versioned(both(etag_a, monday)), http_downloader::stateCompleted, "",
     resource_size, {first_range, second_range, third_range}, 8000},
    // The end a 416 tells is that of its own version.
    {"UnsatisfiableAtTheEndOfAnotherVersionIsAnError", [](const range_request& a) {
         if (a.first >= resource_size)
             return http_reply(416, "Range Not Satisfiable", etag_b);
         const std::size_t last = std::min(a.last, resource_size - 1);
         return http_reply(206, "Partial Content",
                           both({{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(last - a.first + 1)}},
                                etag_a),
                           resource().substr(a.first, last - a.first + 1));
     },
     http_downloader::stateError, changed, resource_size, {first_range, second_range, third_range, after_last}, -1},
    // 4 KB more than each answer announced: the rest is ignored, so the
    // next range starts at the right byte and the file is the resource.
    {"BytesPastTheContentRangeAreIgnored", [](const range_request& a) {
         const std::size_t last = std::min(a.last, resource_size - 1);
         return http_reply(206, "Partial Content",
                           {{"Content-Type", "video/mp4"}, {"Content-Range", bytes_range(a.first, last, 8000)}},
                           resource().substr(a.first, last - a.first + 1) + random_bytes(4096, 64));
     },
     http_downloader::stateCompleted, "", resource_size, {first_range, second_range, third_range}, 8000},
    {"BytesPastTheContentLengthAreIgnored", [](const range_request& a) { return unplaced_answer(a, random_bytes(4096, 65)); },
     http_downloader::stateCompleted, "", resource_size, {first_range, second_range, third_range, after_last}, -1},
    {"WholeResourcePastItsContentLengthIsCutThere", always(http_reply(
         200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "8000"}}, resource() + random_bytes(4096, 66))),
     http_downloader::stateCompleted, "", resource_size, {first_range}, 8000},
};

class RangedAnswer : public ::testing::TestWithParam<answer_case> {};

TEST_P(RangedAnswer, IsCheckedBeforeItIsWritten)
{
    const answer_case& c = GetParam();
    range_answer_server server(c.reply);
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, chunk, log);
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.fault, transfer->reply_fault());
    std::uint64_t announced = 0;
    EXPECT_EQ(c.announced >= 0, transfer->announced_size(announced));
    if (c.announced >= 0) {
        EXPECT_EQ(static_cast<std::uint64_t>(c.announced), announced);
    }
    transfer.reset();

    EXPECT_EQ(c.end, log.states().back());
    EXPECT_EQ(1u, log.count(c.end));
    EXPECT_EQ(c.ranges, server.ranges());
    if (c.file < 0) {
        EXPECT_FALSE(file_exists(path));
    } else {
        EXPECT_EQ(resource().substr(0, static_cast<std::size_t>(c.file)), read_file(path));
        EXPECT_EQ(static_cast<unsigned long long>(c.file), log.progress());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RangedAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Servers close or reset a connection that nobody reads for a while. One
// that does so while the transfer is paused must not fail the resume: the
// transfer asks for the next range from the bytes it has written.
enum class drop { reset, close };

void PrintTo(drop d, std::ostream* os)
{
    *os << (d == drop::reset ? "Reset" : "Close");
}

class IdleConnection : public ::testing::TestWithParam<drop> {
protected:
    reconnect_delay short_pause;
};

TEST_P(IdleConnection, DroppedWhilePausedIsContinuedAtResume)
{
    latch pause_asked;
    latch paused;
    latch dropped;
    std::atomic<std::size_t> requests(0);
    loopback_server server([&](loopback_connection& c) {
        const range_request a = read_range_request(c, requests++);
        const std::string reply = right_answer(a);
        if (a.n > 0) {
            c.send(reply);
            return;
        }
        // The head, and once the pause is asked for, the bytes that take
        // it; then the connection is dropped while the transfer is paused.
        const std::size_t head = reply.find("\r\n\r\n") + 4;
        c.send(reply.substr(0, head));
        if (!pause_asked.wait())
            return;
        c.send(reply.substr(head, 1000));
        if (!paused.wait())
            return;
        if (GetParam() == drop::reset)
            c.reset();
        else
            c.close();
        dropped.open();
    });
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    state_log log;
    auto transfer = start_multi(server.url("/videoplayback"), path, chunk, log);
    ASSERT_TRUE(log.wait_for(http_downloader::stateDownloading));
    transfer->pause();
    pause_asked.open();
    ASSERT_TRUE(log.wait_for(http_downloader::statePaused));
    paused.open();
    ASSERT_TRUE(dropped.wait());

    transfer->resume();
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();

    const std::vector<int> states = log.states();
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ((std::vector<int>{http_downloader::stateDownloading, http_downloader::statePaused,
                                http_downloader::stateResumed, http_downloader::stateDownloading}),
              std::vector<int>(states.begin(), states.begin() + 4));
    EXPECT_EQ(http_downloader::stateCompleted, states.back());
    EXPECT_EQ(0u, log.count(http_downloader::stateError));
    EXPECT_EQ(resource(), read_file(path));
    EXPECT_EQ(resource_size, log.progress());
    EXPECT_FALSE(log.progress_went_back());
}

INSTANTIATE_TEST_SUITE_P(Drops, IdleConnection, ::testing::Values(drop::reset, drop::close),
                         [](const ::testing::TestParamInfo<drop>& info) {
                             return std::string(info.param == drop::reset ? "Reset" : "Close");
                         });

} // namespace
