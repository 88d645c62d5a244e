// Several ranges in flight, on connections kept from one range to the next:
// what the server sees (kept connections reused, a connection per request
// to a server that closes them, the ranges in flight bounded, a host that
// takes fewer connections still served) and what the file holds (every
// byte in its place, nothing asked past the total). And a range asked for
// ahead that is never answered: dropped and asked for again alone.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/range_depth.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::range_depth;

// Every range of a resource of `size` bytes in ranges of chunk + 1, as the
// chain asks for them.
std::vector<std::string> every_range(std::size_t size, unsigned int chunk)
{
    std::vector<std::string> ranges;
    for (std::size_t start = 0; start < size; start += chunk + 1)
        ranges.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(start + chunk));
    return ranges;
}

unsigned long long asked_start(const std::string& range)
{
    return std::strtoull(range.c_str() + range.find('=') + 1, nullptr, 10);
}

std::vector<std::string> sorted_by_start(std::vector<std::string> ranges)
{
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const std::string& a, const std::string& b) { return asked_start(a) < asked_start(b); });
    return ranges;
}

unsigned long long asked_end(const std::string& range)
{
    return std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 10);
}

// Whether the requests, each asked once, cover a resource of `size` bytes
// from its first byte to its last, each starting where the one before it
// ended, in whole ranges of chunk + 1 bytes (the last one may reach past
// the end).
bool tile_the_resource(const std::vector<std::string>& requests, std::size_t size, unsigned int chunk)
{
    unsigned long long next = 0;
    for (const std::string& range : sorted_by_start(requests)) {
        const unsigned long long start = asked_start(range);
        const unsigned long long end = asked_end(range);
        if (start != next || end < start || (end - start + 1) % (chunk + 1) != 0)
            return false;
        next = end + 1;
    }
    return next >= size;
}

// A download of `url` by ranges of chunk + 1 bytes into a scratch file,
// run to its end (or a bound of 20 s) and ended.
struct ranged_download {
    ranged_download(const std::string& url, unsigned int chunk)
    {
        auto transfer = start_multi(url, folder.file("out"), chunk, log);
        ended = log.wait_for_end(milliseconds(20000));
        fault = transfer->reply_fault();
        transfer.reset();
    }

    bool completed() const { return ended && log.states().back() == http_downloader::stateCompleted; }
    std::string file() const { return read_file(folder.file("out")); }

    scratch_folder folder;
    state_log log;
    bool ended = false;
    std::string fault;
};

file_server_options keeping(std::size_t requests_per_connection = 0)
{
    file_server_options options;
    options.keep_alive = true;
    options.keep_requests = requests_per_connection;
    return options;
}

// A long download (21 ranges: several go ahead at once) from a file server
// that keeps connections as the case says.
struct keep_case {
    const char* name;
    file_server_options options;
    // Connections per request: fewer than one, or exactly one.
    bool reused;
};

void PrintTo(const keep_case& c, std::ostream* os)
{
    *os << c.name;
}

class KeptConnections : public ::testing::TestWithParam<keep_case> {};

TEST_P(KeptConnections, CarryTheChainWhereTheServerKeepsThem)
{
    const keep_case& c = GetParam();
    const unsigned int chunk = 99999;
    loopback_file_server server(random_bytes(2100000 - 7, 51), c.options);
    const ranged_download download(server.url(), chunk);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(server.content(), download.file());
    // Each range once, nothing past the total.
    const std::vector<std::string> ranges = range_values(server);
    EXPECT_EQ(every_range(server.content().size(), chunk), sorted_by_start(ranges));
    if (c.reused)
        EXPECT_LT(server.connection_count(), ranges.size());
    else
        EXPECT_EQ(server.connection_count(), ranges.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptConnections,
                         ::testing::Values(keep_case{"KeptForEveryRequest", keeping(), true},
                                           // The second answer says "Connection: close".
                                           keep_case{"ClosedAfterTwoAnswers", keeping(2), true},
                                           // HTTP/1.0 without keep-alive: each answer ends with the close.
                                           keep_case{"Http10WithoutKeepAlive", file_server_options(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Servers that say they keep the connection and then do not: closed after
// each answer, or closed (or reset) when the next request comes on it. The
// chain asks again on a new connection at once; no attempt is counted (the
// pause before a counted one is a minute here), and every range arrives.
enum class broken_promise { closed_after_the_answer, closed_at_the_next_request, reset_at_the_next_request };

struct promise_case {
    const char* name;
    broken_promise how;
};

void PrintTo(const promise_case& c, std::ostream* os)
{
    *os << c.name;
}

class UnkeptConnections : public ::testing::TestWithParam<promise_case> {
protected:
    reconnect_delay long_pause{60000};
};

TEST_P(UnkeptConnections, AreMadeAnewWithoutAPause)
{
    const broken_promise how = GetParam().how;
    const unsigned int chunk = 99999;
    const std::string content = random_bytes(1500000, 52);
    loopback_server server([&](loopback_connection& c) {
        const range_request r = read_range_request(c, 0);
        std::string answer = range_reply(content, r);
        // As HTTP/1.1 says it: the connection stays.
        answer.replace(0, 8, "HTTP/1.1");
        if (!c.send(answer) || how == broken_promise::closed_after_the_answer)
            return;
        if (c.read_request_head(milliseconds(10000)).empty())
            return;
        if (how == broken_promise::reset_at_the_next_request)
            c.reset();
    });
    const ranged_download download(server.url("/v"), chunk);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(content, download.file());
    // A request the server read and dropped was asked again.
    std::vector<std::string> ranges = sorted_by_start(request_ranges(server));
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    EXPECT_EQ(every_range(content.size(), chunk), ranges);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnkeptConnections,
    ::testing::Values(promise_case{"ClosedAfterTheAnswer", broken_promise::closed_after_the_answer},
                      promise_case{"ClosedAtTheNextRequest", broken_promise::closed_at_the_next_request},
                      promise_case{"ResetAtTheNextRequest", broken_promise::reset_at_the_next_request}),
    [](const auto& info) { return std::string(info.param.name); });

// Many small ranges, several of them in flight at once on kept
// connections: every byte in its place, each range asked once, nothing
// past the total, and never more connections than the chain's bound.
TEST(RangesInFlight, ArriveByteExactWithSeveralAtOnce)
{
    const unsigned int chunk = 65535;
    loopback_file_server server(random_bytes(4 * 1024 * 1024 + 17, 53), keeping());
    const ranged_download download(server.url(), chunk);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(server.content(), download.file());
    EXPECT_FALSE(download.log.progress_went_back());
    const std::vector<std::string> expected = every_range(server.content().size(), chunk);
    EXPECT_EQ(expected, sorted_by_start(range_values(server)));
    EXPECT_EQ(expected.size(), download.log.count(http_downloader::stateDownloading));
    // A long download starts with several ranges ahead.
    EXPECT_GE(server.most_connections_at_once(), 3u);
    EXPECT_LE(server.most_connections_at_once(), 1 + range_depth::max_ahead);
}

// The connections of one download go where the first went: the host's
// name is looked up once, however many ranges go ahead.
TEST(RangesInFlight, GoWhereTheFirstWent)
{
    slow_name_lookup lookups;
    lookups.open();
    const std::size_t answered_before = slow_name_lookup::answered();
    loopback_file_server server(random_bytes(2000000, 57), keeping());
    const ranged_download download(with_host(server.url(), slow_name_lookup::held_host()), 99999);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(server.content(), download.file());
    EXPECT_GE(server.most_connections_at_once(), 3u);
    EXPECT_EQ(answered_before + 1, slow_name_lookup::answered());
}

// A server that takes its time to answer: the measured link holds many
// ranges, and the chain asks for more of them at once, up to its bound of
// connections; past it, each request holds several ranges. Every byte is
// asked for once.
TEST(RangesInFlight, AreBoundedWhateverTheLinkHolds)
{
    const unsigned int chunk = 65535;
    file_server_options options = keeping();
    options.answer_delay = milliseconds(20);
    loopback_file_server server(random_bytes(120 * 65536, 54), options);
    const ranged_download download(server.url(), chunk);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(server.content(), download.file());
    const std::vector<std::string> requests = range_values(server);
    EXPECT_TRUE(tile_the_resource(requests, server.content().size(), chunk)) << ::testing::PrintToString(requests);
    EXPECT_LT(requests.size(), every_range(server.content().size(), chunk).size());
    EXPECT_GT(server.most_connections_at_once(), 5u);
    EXPECT_LE(server.most_connections_at_once(), 1 + range_depth::max_ahead);
}

// A host that allows a client only so many connections at once answers 503
// to the ranges asked for ahead past that: the chain asks for fewer at once
// (one at a time where it took only one), on the connections it allows,
// and gets every byte, each range served once. Ranges ahead are turned
// away now and then as the chain tries more again.
class HostThatLimitsConnections : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostThatLimitsConnections, IsStillServed)
{
    const unsigned int chunk = 99999;
    file_server_options options = keeping();
    options.max_connections = GetParam();
    loopback_file_server server(random_bytes(2000000, 55), options);
    const ranged_download download(server.url(), chunk);
    ASSERT_TRUE(download.completed());
    EXPECT_EQ(0u, download.log.count(http_downloader::stateError));
    EXPECT_EQ(server.content(), download.file());
    const std::vector<std::string> expected = every_range(server.content().size(), chunk);
    const std::vector<std::string> ranges = range_values(server);
    EXPECT_LE(ranges.size(), expected.size() + 2 * range_depth::first_ahead_max);
    std::vector<std::string> asked = sorted_by_start(ranges);
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(expected, asked);
    // A range whose answer had come when another was turned away is kept,
    // not asked for and sent again.
    std::vector<std::string> served = sorted_by_start(server.served_ranges());
    EXPECT_TRUE(std::adjacent_find(served.begin(), served.end()) == served.end())
        << ::testing::PrintToString(served);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostThatLimitsConnections, ::testing::Values(std::size_t(1), std::size_t(2)),
                         [](const auto& info) { return std::to_string(info.param) + "AtOnce"; });

// A server that accepts the request for the range asked for ahead and never
// answers it: once the chain has come to that range and waited a little,
// it drops that connection and asks for the range again alone, on a new
// connection, and the download completes. The unanswered request came on a
// connection of its own, or on one kept from an earlier range.
enum class unanswered { new_connection, kept_connection };

struct unanswered_case {
    const char* name;
    unanswered where;
    std::vector<std::string> ranges;
};

void PrintTo(const unanswered_case& c, std::ostream* os)
{
    *os << c.name;
}

class AheadNeverAnswered : public ::testing::TestWithParam<unanswered_case> {
protected:
    ahead_answer_limit_for_test short_wait{200};
};

TEST_P(AheadNeverAnswered, IsAskedForAgainAlone)
{
    const unanswered_case& c = GetParam();
    const std::string content = random_bytes(300000, 56);
    std::atomic<std::size_t> connections(0);
    std::atomic<bool> unanswered_closed(false);
    loopback_server server([&](loopback_connection& conn) {
        const std::size_t n = connections++;
        if (c.where == unanswered::new_connection) {
            const range_request r = read_range_request(conn, 0);
            if (n == 1) {
                unanswered_closed = conn.stall(milliseconds(10000));
                return;
            }
            conn.send(range_reply(content, r));
            return;
        }
        // Kept connections, whose second request is never answered.
        std::string answer = range_reply(content, read_range_request(conn, 0));
        answer.replace(0, 8, "HTTP/1.1");
        if (!conn.send(answer) || conn.read_request_head(milliseconds(10000)).empty())
            return;
        unanswered_closed = conn.stall(milliseconds(10000));
    });
    const ranged_download download(server.url("/v"), 99999);
    ASSERT_TRUE(download.completed()) << download.fault;
    EXPECT_EQ(content, download.file());
    EXPECT_EQ(c.ranges, request_ranges(server));
    EXPECT_TRUE(unanswered_closed.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AheadNeverAnswered,
    ::testing::Values(unanswered_case{"OnAConnectionOfItsOwn", unanswered::new_connection,
                                      {"bytes=0-99999", "bytes=100000-199999", "bytes=100000-199999",
                                       "bytes=200000-299999"}},
                      // The third range goes ahead on the first range's kept
                      // connection, which the server leaves unanswered.
                      unanswered_case{"OnAKeptConnection", unanswered::kept_connection,
                                      {"bytes=0-99999", "bytes=100000-199999", "bytes=200000-299999",
                                       "bytes=200000-299999"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
