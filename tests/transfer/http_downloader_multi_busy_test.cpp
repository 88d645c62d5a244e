// The ranged transfer and a server that limits how often a client may ask
// (a rate limiter in front of it, a CDN under load): once the download is
// under way, a "busy" answer (429, 503) to any range, asked for ahead or
// on its own, means "later": the range is asked for again after the wait
// the server asks for, or a pause, and the download completes with every
// range served once. A server that keeps refusing still ends it, with its
// status as the reason, after a few requests.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/range_depth.hpp"
#include "support/loopback_server.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::range_depth;

struct busy_case {
    const char* name;
    unsigned int chunk;
    int status;
    std::string retry_after;
};

void PrintTo(const busy_case& c, std::ostream* os)
{
    *os << c.name;
}

file_server_options limited(const busy_case& c, milliseconds interval)
{
    file_server_options options;
    options.keep_alive = true;
    options.min_request_interval = interval;
    options.busy_status = c.status;
    options.busy_retry_after = c.retry_after;
    return options;
}

bool served_once(std::vector<std::string> ranges)
{
    std::sort(ranges.begin(), ranges.end());
    return std::adjacent_find(ranges.begin(), ranges.end()) == ranges.end();
}

class RateLimitedServer : public ::testing::TestWithParam<busy_case> {
protected:
    reconnect_delay short_pause{20};
    retry_after_limit short_retry_after{50};
};

// A limit of a request every 10 ms: the chain asks faster than that (ranges
// ahead, and small ranges one after the other), and many of its requests
// are turned away.
TEST_P(RateLimitedServer, IsAskedAgainLaterAndServesEveryRangeOnce)
{
    const busy_case& c = GetParam();
    loopback_file_server server(random_bytes(1000000, 81), limited(c, milliseconds(10)));
    scratch_folder folder;
    const std::string path = folder.file("busy.mp4");
    state_log log;
    auto transfer = start_multi(server.url(), path, c.chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(20000)));
    const std::string fault = transfer->reply_fault();
    transfer.reset();

    EXPECT_EQ(http_downloader::stateCompleted, log.states().back()) << fault;
    EXPECT_TRUE(server.content() == read_file(path)) << "the file is not the content";
    EXPECT_FALSE(log.progress_went_back());
    EXPECT_TRUE(served_once(server.served_ranges())) << ::testing::PrintToString(server.served_ranges());
}

// Only the first request gets through: the ranges after it are asked for
// again later, a few times, and the download ends with the server's status.
TEST_P(RateLimitedServer, ThatKeepsRefusingEndsTheDownloadWithItsStatus)
{
    const busy_case& c = GetParam();
    loopback_file_server server(random_bytes(1000000, 82), limited(c, milliseconds(3600000)));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(server.url(), folder.file("refused.mp4"), c.chunk, log);
    ASSERT_TRUE(log.wait_for_end(milliseconds(20000)));
    const std::string fault = transfer->reply_fault();
    transfer.reset();

    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(c.status == 429 ? "The server answered 429 Too Many Requests"
                              : "The server answered 503 Service Unavailable",
              fault);
    EXPECT_EQ(c.chunk + 1, log.progress());
    // The first, those asked for ahead, and four for the range after it.
    EXPECT_LE(server.requests().size(), 1 + range_depth::max_ahead + 4);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RateLimitedServer,
    ::testing::Values(busy_case{"SmallRangesUnavailable", 32767, 503, ""},
                      busy_case{"SmallRangesTooManyWithRetryAfter", 32767, 429, "1"},
                      busy_case{"RangesAheadUnavailable", 99999, 503, ""},
                      busy_case{"RangesAheadTooManyWithRetryAfter", 99999, 429, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
