// How many ranges the ranged transfer asks for ahead, from measurements
// given here with a clock of the test's own: one until a long download is
// known, then enough to hold a fast link's round trip, then what the
// measured link holds when that is clearly more, up to a bound, never less.

#include <chrono>
#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "http/range_depth.hpp"

namespace {

using kestrel::downloader::range_depth;
using std::chrono::milliseconds;

const std::uint64_t many_ranges = 1000;

// A transfer's measurements, on a clock of the test's own.
class measured_link {
public:
    // A second of `rate` bytes per second, then `ranges` read to their
    // end, each answer `latency` after its request.
    void measure(double rate, milliseconds latency, unsigned ranges = range_depth::ranges_measured)
    {
        for (int i = 0; i < 20; ++i) {
            at_ += milliseconds(50);
            total_ += static_cast<std::uint64_t>(rate / 20);
            depth.note_written(total_, at_);
        }
        for (unsigned i = 0; i < ranges; ++i) {
            depth.note_answer(latency);
            depth.note_range_read();
        }
    }

    range_depth depth;

private:
    range_depth::clock::time_point at_;
    std::uint64_t total_ = 0;
};

TEST(RangeDepth, OneAheadUntilTheDownloadIsKnownToBeLong)
{
    measured_link link;
    EXPECT_EQ(1u, link.depth.ranges_ahead(1000000, 1));
    EXPECT_EQ(1u, link.depth.ranges_ahead(1000000, range_depth::long_download_ranges - 1));
    // On this machine's link a range ahead holds far more than a round trip.
    link.measure(500e6, milliseconds(1));
    EXPECT_EQ(1u, link.depth.ranges_ahead(1000000, 3));
}

struct start_case {
    const char* name;
    std::uint64_t range_length;
    std::size_t ahead;
};

void PrintTo(const start_case& c, std::ostream* os)
{
    *os << c.name;
}

class LongDownload : public ::testing::TestWithParam<start_case> {};

TEST_P(LongDownload, StartsWithRangesThatHoldAFastLinksRoundTrip)
{
    range_depth depth;
    EXPECT_EQ(GetParam().ahead, depth.ranges_ahead(GetParam().range_length, many_ranges));
}

INSTANTIATE_TEST_SUITE_P(Ranges, LongDownload,
                         ::testing::Values(start_case{"Small", 100000, range_depth::first_ahead_max},
                                           start_case{"Audio", 560000, range_depth::first_ahead_max},
                                           start_case{"Megabyte", 1000000, 3},
                                           start_case{"Default", 21875000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeDepth, GrowsOnlyWhenTheMeasuredLinkClearlyHoldsMore)
{
    // 1 Gbit/s and 10 ms hold 1.25 MB (times 1.5 for slow start): the three
    // megabyte ranges it started with are enough.
    measured_link fast;
    fast.measure(125e6, milliseconds(10));
    EXPECT_EQ(3u, fast.depth.ranges_ahead(1000000, many_ranges));

    // 100 Mbit/s and 200 ms hold 2.5 MB (3.75 with the margin): not more
    // than a range past the three.
    measured_link close_call;
    close_call.measure(12.5e6, milliseconds(200));
    EXPECT_EQ(3u, close_call.depth.ranges_ahead(1000000, many_ranges));

    // 640 Mbit/s and 40 ms hold 3.2 MB (4.8 with the margin).
    measured_link middle;
    middle.measure(80e6, milliseconds(40));
    EXPECT_EQ(5u, middle.depth.ranges_ahead(1000000, many_ranges));

    // 1 Gbit/s and 40 ms hold 5 MB (7.5 with the margin).
    measured_link far;
    far.measure(125e6, milliseconds(40));
    EXPECT_EQ(range_depth::max_ahead, far.depth.ranges_ahead(1000000, many_ranges));

    // Not before enough ranges were read to measure by.
    measured_link early;
    early.measure(125e6, milliseconds(40), range_depth::ranges_measured - 1);
    EXPECT_EQ(3u, early.depth.ranges_ahead(1000000, many_ranges));
}

TEST(RangeDepth, TakesTheShortestLatencyAndNeverGoesDown)
{
    measured_link link;
    link.measure(125e6, milliseconds(40));
    // Later answers that waited in a queue say nothing of the path.
    link.depth.note_answer(milliseconds(200));
    EXPECT_EQ(range_depth::max_ahead, link.depth.ranges_ahead(1000000, many_ranges));
    // A link that slows down keeps what it has.
    link.measure(1e6, milliseconds(40));
    EXPECT_EQ(range_depth::max_ahead, link.depth.ranges_ahead(1000000, many_ranges));

    measured_link shorter;
    shorter.measure(125e6, milliseconds(40), 2);
    shorter.measure(125e6, milliseconds(10), 2);
    EXPECT_EQ(3u, shorter.depth.ranges_ahead(1000000, many_ranges));
}

TEST(RangeDepth, IsBoundedForTheSmallestRanges)
{
    measured_link link;
    link.measure(125e6, milliseconds(50));
    EXPECT_EQ(range_depth::max_ahead, link.depth.ranges_ahead(65536, many_ranges));
    EXPECT_EQ(range_depth::max_ahead, link.depth.ranges_ahead(1, many_ranges));
}

} // namespace
