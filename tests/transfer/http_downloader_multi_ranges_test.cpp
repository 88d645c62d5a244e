// The ranged transfer against real loopback servers: the chain of range
// requests, where it ends, and what the output file holds.

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

// The first byte a request head, or a Range value, asks for. The next range
// is asked for while the current one is read, so two requests can reach
// the server in either order: lists of them are compared by their starts.
unsigned long long asked_start(const std::string& text)
{
    const std::size_t at = text.find("bytes=");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 6, nullptr, 10);
}

void sort_by_start(std::vector<std::string>& texts)
{
    std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return asked_start(a) < asked_start(b);
    });
}

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

struct chain_case {
    const char* name;
    std::size_t size;
    unsigned int chunk;
    file_server_options options;
    std::vector<std::string> ranges;
    std::size_t downloading; // stateDownloading reports
    int end;
    bool file_expected;
    std::string fault = std::string(); // reply_fault() at the end
};

void PrintTo(const chain_case& c, std::ostream* os)
{
    *os << c.name;
}

file_server_options with(void (*change)(file_server_options&))
{
    file_server_options o;
    change(o);
    return o;
}

class RangeChain : public ::testing::TestWithParam<chain_case> {
protected:
    reconnect_delay short_pause;
};

TEST_P(RangeChain, RequestsRangesAndEndsAsExpected)
{
    const chain_case& c = GetParam();
    loopback_file_server server(random_bytes(c.size, 7), c.options);
    scratch_folder folder;
    const std::string path = folder.file("out.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, c.chunk, log);
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.fault, transfer->reply_fault());
    transfer.reset();

    EXPECT_EQ(c.ranges, range_values(server));
    EXPECT_EQ(c.downloading, log.count(http_downloader::stateDownloading));
    EXPECT_EQ(c.end, log.states().back());
    EXPECT_EQ(1u, log.count(c.end));
    EXPECT_EQ(c.file_expected, file_exists(path));
    if (c.end == http_downloader::stateCompleted && c.file_expected) {
        EXPECT_EQ(server.content(), read_file(path));
        EXPECT_EQ(c.size, log.progress());
    }
}

// The chain ends when the bytes written reach the size its answers
// announced: nothing is asked for past it, whatever the server would have
// answered there.
const chain_case chain_cases[] = {
    {"RangesOfChunkPlusOneUntilTheAnnouncedSize", 250, 99, file_server_options(),
     {"bytes=0-99", "bytes=100-199", "bytes=200-299"}, 3, http_downloader::stateCompleted, true},
    {"NothingIsAskedPastTheAnnouncedSize", 250, 99, with([](file_server_options& o) { o.status_past_end = 500; }),
     {"bytes=0-99", "bytes=100-199", "bytes=200-299"}, 3, http_downloader::stateCompleted, true},
    {"ChunkZeroAsksForAnOpenRange", 250, 0, file_server_options(), {"bytes=0-"}, 1, http_downloader::stateCompleted,
     true},
    {"ResourceOfExactlyOneRangeTakesOneRequest", 100, 99, file_server_options(), {"bytes=0-99"}, 1,
     http_downloader::stateCompleted, true},
    // An empty file is never the video a person asked for.
    {"FirstRange416OfAnEmptyResourceIsAnErrorWithoutFile", 0, 99, file_server_options(), {"bytes=0-99"}, 0,
     http_downloader::stateError, false, kestrel::downloader::empty_file_fault()},
    // A first range not found is a failure, as a single request's is.
    {"FirstRange404IsAnErrorWithoutFile", 0, 99, with([](file_server_options& o) { o.status_past_end = 404; }),
     {"bytes=0-99"}, 0, http_downloader::stateError, false, "The server answered 404 Not Found"},
    {"FirstRangeOtherStatusIsAnErrorWithoutFile", 0, 99,
     with([](file_server_options& o) { o.status_past_end = 500; }), {"bytes=0-99"}, 0, http_downloader::stateError,
     false, "The server answered 500 Internal Server Error"},
    // Without Content-Range the end shows only as 416 (or 404) ...
    {"WithoutContentRangeTheChainEndsAt416", 250, 99,
     with([](file_server_options& o) { o.send_content_range = false; }),
     {"bytes=0-99", "bytes=100-199", "bytes=200-299", "bytes=250-349"}, 3, http_downloader::stateCompleted, true},
    // ... so any other answer past the end is an error.
    {"WithoutContentRangeOtherStatusPastTheEndIsAnError", 250, 99, with([](file_server_options& o) {
         o.send_content_range = false;
         o.status_past_end = 500;
     }),
     {"bytes=0-99", "bytes=100-199", "bytes=200-299", "bytes=250-349"}, 3, http_downloader::stateError, true,
     "The server answered 500 Internal Server Error"},
    // Each reply closes after 70 bytes: the next range starts at the bytes
    // written, so nothing is missing or doubled.
    {"EarlyCloseContinuesWhereTheBytesEnd", 250, 99, with([](file_server_options& o) { o.close_after_bytes = 70; }),
     {"bytes=0-99", "bytes=70-169", "bytes=140-239", "bytes=210-309"}, 4, http_downloader::stateCompleted, true},
    // A server that ignores Range: its 200 carries the whole resource, and
    // the transfer ends with that body instead of asking again.
    {"WholeResourceFor200EndsTheTransfer", 250, 99, with([](file_server_options& o) { o.honour_range = false; }),
     {"bytes=0-99"}, 1, http_downloader::stateCompleted, true},
    // The range that reaches the end closes after 10 of its 50 bytes: the
    // file is not complete yet, so the next request continues it.
    {"ShortLastRangeIsContinuedFromTheBytesWritten", 250, 99,
     with([](file_server_options& o) { o.close_end_after_bytes = 10; }),
     {"bytes=0-99", "bytes=100-199", "bytes=200-299", "bytes=210-309"}, 4, http_downloader::stateCompleted, true},
    {"ShortLastRangeOfAnOpenRangeIsContinued", 250, 0,
     with([](file_server_options& o) { o.close_end_after_bytes = 100; }), {"bytes=0-", "bytes=100-"}, 2,
     http_downloader::stateCompleted, true},
    // A 200 whose body ends before its Content-Length is asked for again;
    // the server sends the whole resource once more, and what the file
    // holds already is skipped.
    {"WholeResourceCutShortIsAskedForAgain", 250, 99, with([](file_server_options& o) {
         o.honour_range = false;
         o.close_end_after_bytes = 100;
     }),
     {"bytes=0-99", "bytes=100-199"}, 2, http_downloader::stateCompleted, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RangeChain, ::testing::ValuesIn(chain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangedTransfer, SeveralMegabytesArriveByteExactOverManyRanges)
{
    // Three at once on the shared I/O thread, with chunks that do not
    // divide the read size or the file size.
    const unsigned int chunks[] = {199999, 65535, 1048576};
    std::vector<std::unique_ptr<loopback_file_server>> servers;
    std::vector<std::unique_ptr<state_log>> logs;
    std::vector<std::unique_ptr<kestrel::downloader::http_downloader_instance>> transfers;
    scratch_folder folder;
    for (unsigned i = 0; i < 3; ++i) {
        servers.emplace_back(new loopback_file_server(random_bytes(3 * 1024 * 1024 + 17 * i, 11 + i)));
        logs.emplace_back(new state_log);
        transfers.push_back(start_multi(servers[i]->url(), folder.file("out" + std::to_string(i)), chunks[i],
                                        *logs[i], "a=1; b=2"));
    }
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(logs[i]->wait_for_end(milliseconds(20000)));
        transfers[i].reset();
        EXPECT_EQ(http_downloader::stateCompleted, logs[i]->states().back());
        EXPECT_EQ(servers[i]->content(), read_file(folder.file("out" + std::to_string(i))));

        // Every request starts where the previous range ended.
        std::vector<request_head> requests = servers[i]->requests();
        std::stable_sort(requests.begin(), requests.end(), [](const request_head& a, const request_head& b) {
            return asked_start(a.header("Range")) < asked_start(b.header("Range"));
        });
        const std::size_t size = servers[i]->content().size();
        const std::size_t ranges = (size + chunks[i]) / (chunks[i] + 1);
        // Nothing past the last range.
        ASSERT_EQ(ranges, requests.size());
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const unsigned long long start = r * (chunks[i] + 1ull);
            EXPECT_EQ("bytes=" + std::to_string(start) + "-" + std::to_string(start + chunks[i]),
                      boost::algorithm::trim_copy(requests[r].header("Range")));
            EXPECT_EQ("a=1; b=2", boost::algorithm::trim_copy(requests[r].header("Cookie")));
            EXPECT_EQ("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", 
                      boost::algorithm::trim_copy(requests[r].header("User-Agent")));
        }
        EXPECT_EQ(ranges, logs[i]->count(http_downloader::stateDownloading));
    }
}

// What a ranged transfer puts on the wire, recorded: exactly this head per
// request, an HTTP/1.1 one that asks to keep the connection, and one
// connection per request to a server that answers HTTP/1.0 and closes.
// Whatever the transfer does to go faster (the size of its reads, its name
// lookups, its ranges in flight), these bytes stay the same.
struct wire_case {
    const char* name;
    std::size_t size;
    unsigned int chunk;
    std::vector<std::string> ranges;
};

void PrintTo(const wire_case& c, std::ostream* os)
{
    *os << c.name;
}

class RangeWire : public ::testing::TestWithParam<wire_case> {};

// Serves byte ranges of `content` with 206 and a Content-Range, and 416
// past its end.
loopback_server::script serve_ranges(const std::string& content)
{
    return [content](loopback_connection& c) {
        const request_head req = parse_request_head(c.read_request_head());
        const std::string range = boost::algorithm::trim_copy(req.header("Range"));
        const std::size_t dash = range.find('-');
        const std::size_t first = std::stoul(range.substr(6, dash - 6));
        if (first >= content.size()) {
            c.send(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(content.size())}}));
            return;
        }
        const std::size_t last = std::min<std::size_t>(std::stoul(range.substr(dash + 1)), content.size() - 1);
        c.send(http_reply(206, "Partial Content",
                          {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                 std::to_string(content.size())}},
                          content.substr(first, last - first + 1)));
    };
}

TEST_P(RangeWire, RequestHeadsAndConnectionsAreAsRecorded)
{
    const wire_case& c = GetParam();
    const std::string content = random_bytes(c.size, 31);
    loopback_server server(serve_ranges(content));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url("/v/a.mp4?x=1"), folder.file("out"), c.chunk, log, "a=1; b=2");
    ASSERT_TRUE(log.wait_for_end(milliseconds(20000)));
    transfer.reset();
    ASSERT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(content, read_file(folder.file("out")));

    std::vector<std::string> expected;
    for (const std::string& range : c.ranges)
        expected.push_back("GET /v/a.mp4?x=1 HTTP/1.1\r\n"
                           "Host: " + server.authority() + "\r\n"
                           "Accept: */*\r\n"
                           "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)\r\n"
                           "Cookie: a=1; b=2  \r\n"
                           "Range: bytes=" + range + "  \r\n"
                           "Connection: keep-alive\r\n"
                           "\r\n");
    std::vector<std::string> heads = server.request_heads();
    sort_by_start(heads);
    EXPECT_EQ(expected, heads);
    EXPECT_EQ(expected.size(), server.connection_count());
}

const wire_case wire_cases[] = {
    {"SmallChunks", 250, 99, {"0-99", "100-199", "200-299"}},
    // Ranges larger than a read, and a resource that is not a whole
    // number of them.
    {"MegabyteChunks", 2621440, 1048576, {"0-1048576", "1048577-2097153", "2097154-3145730"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RangeWire, ::testing::ValuesIn(wire_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that honours the first range and then starts ignoring Range:
// the whole resource of its 200 must not be appended after the first
// range; what the file already holds is skipped instead.
TEST(RangedTransfer, WholeResourceForALaterRangeIsNotAppendedAgain)
{
    const std::string content = random_bytes(250, 3);
    loopback_server server([&](loopback_connection& c) {
        const request_head req = parse_request_head(c.read_request_head());
        if (boost::algorithm::trim_copy(req.header("Range")) == "bytes=0-99")
            c.send(http_reply(206, "Partial Content", {{"Content-Range", "bytes 0-99/250"}}, content.substr(0, 100)));
        else
            c.send(http_reply(200, "OK", {{"Content-Length", "250"}}, content));
    });
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url("/v"), folder.file("out"), 99, log);
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(content, read_file(folder.file("out")));
    EXPECT_EQ(2u, server.request_heads().size());
}

// Ranges that do add bytes reset the count of attempts that brought
// nothing: a server that sends one empty reply after every full one still
// delivers the whole file.
TEST(RangedTransfer, AnEmptyRangeNowAndThenIsAskedAgain)
{
    reconnect_delay short_pause;
    const std::string content = random_bytes(250, 9);
    int replies = 0;
    loopback_server server([&](loopback_connection& c) {
        const request_head req = parse_request_head(c.read_request_head());
        const std::string range = boost::algorithm::trim_copy(req.header("Range"));
        const std::size_t first = std::stoul(range.substr(6));
        if (first >= content.size()) {
            c.send(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */250"}}));
            return;
        }
        const std::size_t last = std::min<std::size_t>(first + 99, content.size() - 1);
        if (replies++ % 2 == 0) {
            c.send(http_reply(206, "Partial Content",
                              {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/250"}}));
            return;
        }
        c.send(http_reply(206, "Partial Content",
                          {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/250"}},
                          content.substr(first, last - first + 1)));
    });
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url("/v"), folder.file("out"), 99, log);
    ASSERT_TRUE(log.wait_for_end());
    transfer.reset();
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_EQ(content, read_file(folder.file("out")));
}

// A 416 (or 404) while the size a Content-Range announced is not reached
// yet means the file is truncated, not complete.
TEST(RangedTransfer, EndOfResourceBeforeTheAnnouncedSizeIsAnError)
{
    for (int status : {416, 404}) {
        SCOPED_TRACE(status);
        const std::string content = random_bytes(250, 5);
        loopback_server server([&](loopback_connection& c) {
            const request_head req = parse_request_head(c.read_request_head());
            if (boost::algorithm::trim_copy(req.header("Range")) == "bytes=0-99")
                c.send(http_reply(206, "Partial Content", {{"Content-Range", "bytes 0-99/250"}},
                                  content.substr(0, 100)));
            else
                c.send(http_reply(status, "No", {{"Content-Length", "0"}}));
        });
        scratch_folder folder;
        state_log log;
        auto transfer = start_multi(server.url("/v"), folder.file("out"), 99, log);
        ASSERT_TRUE(log.wait_for_end());
        EXPECT_EQ(status == 416 ? "The server answered 416 Range Not Satisfiable" : "The server answered 404 Not Found",
                  transfer->reply_fault());
        transfer.reset();
        EXPECT_EQ(http_downloader::stateError, log.states().back());
        EXPECT_EQ(1u, log.count(http_downloader::stateError));
        EXPECT_EQ(2u, server.request_heads().size());
    }
}

TEST(RangedTransfer, UrlThatDoesNotParseFailsTheConstruction)
{
    state_log log;
    scratch_folder folder;
    EXPECT_THROW(start_multi("http://[::1/x", folder.file("out"), 99, log), boost::system::system_error);
    EXPECT_TRUE(log.states().empty());
}

} // namespace
