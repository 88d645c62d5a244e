// The ranged transfer and a server slow to begin its answers (a CDN that
// fetches from its origin, a busy disk): the ranges after a slow first
// answer are asked for while it is awaited; an answer ahead is waited for
// as long as this server's answers take, and never asked for twice; a range
// given up costs only itself, and the connections kept from one range to
// the next come back.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

const unsigned int chunk = 99999;

bool asked_once(std::vector<std::string> ranges)
{
    std::sort(ranges.begin(), ranges.end());
    return std::adjacent_find(ranges.begin(), ranges.end()) == ranges.end();
}

// A download by ranges of chunk + 1 bytes, run to its end (or 20 s).
struct slow_download {
    explicit slow_download(const std::string& url)
    {
        auto transfer = start_multi(url, folder.file("slow.mp4"), chunk, log);
        ended = log.wait_for_end(milliseconds(20000));
        fault = transfer->reply_fault();
        transfer.reset();
    }

    bool completed() const { return ended && log.states().back() == http_downloader::stateCompleted; }
    std::string file() const { return read_file(folder.file("slow.mp4")); }

    scratch_folder folder;
    state_log log;
    bool ended = false;
    std::string fault;
};

// The first answer begins only once the second request has come (or after
// 5 s): a chain that asks for the ranges after it only when its answer is
// in would wait those seconds, one that asks meanwhile gets it at once.
TEST(SlowFirstAnswer, HasTheRangesAfterItAskedForMeanwhile)
{
    const std::string content = random_bytes(1500000, 91);
    latch second_request;
    std::atomic<bool> second_came_first(false);
    scripted_range_server server([&](const range_request& r, loopback_connection& conn) {
        if (r.n == 1)
            second_request.open();
        if (r.n == 0)
            second_came_first = second_request.wait(milliseconds(5000));
        conn.send(range_reply(content, r));
    });
    const slow_download download(server.url());
    ASSERT_TRUE(download.completed()) << download.fault;
    EXPECT_TRUE(download.file() == content) << "the file is not the content";
    EXPECT_TRUE(second_came_first.load());
    EXPECT_TRUE(asked_once(server.ranges())) << ::testing::PrintToString(server.ranges());
}

// A name slow to look up (or a connect slow to be made) is no slow answer:
// the ranges ahead wait for the first connection, and go where it went,
// without a lookup of their own.
TEST(SlowFirstAnswer, IsNotASlowNameLookup)
{
    slow_name_lookup lookups;
    const std::size_t answered_before = slow_name_lookup::answered();
    loopback_file_server server(random_bytes(1000000, 94));
    scratch_folder folder;
    state_log log;
    auto transfer = start_multi(with_host(server.url(), slow_name_lookup::held_host()), folder.file("out"), chunk, log);
    ASSERT_TRUE(lookups.wait_for_held(1));
    std::this_thread::sleep_for(milliseconds(1200));
    lookups.open();
    ASSERT_TRUE(log.wait_for_end(milliseconds(20000)));
    transfer.reset();
    EXPECT_EQ(http_downloader::stateCompleted, log.states().back());
    EXPECT_TRUE(read_file(folder.file("out")) == server.content()) << "the file is not the content";
    EXPECT_EQ(answered_before + 1, slow_name_lookup::answered());
}

// Every answer begins 400 ms after its request, far past the least wait
// for an answer ahead (shortened to 100 ms here): the chain has learnt
// from the first answer how long this server takes, and waits for each
// answer ahead instead of asking for its range again.
TEST(SlowAnswers, AreWaitedForAsLongAsTheServerTakes)
{
    ahead_answer_limit_for_test short_floor(100);
    const std::string content = random_bytes(1000000, 92);
    scripted_range_server server([&](const range_request& r, loopback_connection& conn) {
        std::this_thread::sleep_for(milliseconds(400));
        conn.send(range_reply(content, r));
    });
    const slow_download download(server.url());
    ASSERT_TRUE(download.completed()) << download.fault;
    EXPECT_TRUE(download.file() == content) << "the file is not the content";
    EXPECT_TRUE(asked_once(server.ranges())) << ::testing::PrintToString(server.ranges());
}

// A server that keeps its connections, and leaves the second request on
// the first connection unanswered: that range is given up and asked for
// again on a new connection; the other ranges are asked for once, and
// those after it still go on connections kept from one range to the next.
struct arrival {
    std::string range;
    // Requests answered on its connection before it.
    std::size_t on_connection;
};

TEST(GivenUpRange, CostsOnlyItselfAndTheKeptConnectionsComeBack)
{
    ahead_answer_limit_for_test short_floor(200);
    const std::string content = random_bytes(2000000, 93);
    std::atomic<std::size_t> connections(0);
    std::mutex mutex;
    std::vector<arrival> arrivals;
    std::string unanswered;
    loopback_server server([&](loopback_connection& conn) {
        const std::size_t n = connections++;
        conn.send_without_delay();
        for (std::size_t answered = 0;; ++answered) {
            const std::string head = conn.read_request_head(milliseconds(10000));
            if (head.empty())
                return;
            const std::string range = parse_request_head(head).header("Range");
            {
                std::lock_guard<std::mutex> lock(mutex);
                arrivals.push_back({range, answered});
                if (n == 0 && answered == 1)
                    unanswered = range;
            }
            if (n == 0 && answered == 1) {
                conn.stall(milliseconds(10000));
                return;
            }
            range_request r;
            if (!parse_range(range, r.first, r.last))
                return;
            std::string answer = range_reply(content, r);
            answer.replace(0, 8, "HTTP/1.1");
            if (!conn.send(answer))
                return;
        }
    });
    const slow_download download(server.url("/v"));
    ASSERT_TRUE(download.completed()) << download.fault;
    EXPECT_TRUE(download.file() == content) << "the file is not the content";

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(unanswered.empty());
    std::vector<std::string> ranges;
    for (const arrival& a : arrivals)
        ranges.push_back(a.range);
    const auto first_ask = std::find(ranges.begin(), ranges.end(), unanswered);
    const auto asked_again = std::find(first_ask + 1, ranges.end(), unanswered);
    // The range given up was asked for twice; every other one once.
    EXPECT_EQ(2, std::count(ranges.begin(), ranges.end(), unanswered));
    std::vector<std::string> others;
    std::copy_if(ranges.begin(), ranges.end(), std::back_inserter(others),
                 [&](const std::string& r) { return r != unanswered; });
    EXPECT_TRUE(asked_once(others)) << ::testing::PrintToString(ranges);
    // After it was asked for again, ranges still came on kept connections.
    ASSERT_TRUE(asked_again != ranges.end());
    EXPECT_TRUE(std::any_of(arrivals.begin() + (asked_again - ranges.begin()) + 1, arrivals.end(),
                            [](const arrival& a) { return a.on_connection > 0; }));
}

} // namespace
