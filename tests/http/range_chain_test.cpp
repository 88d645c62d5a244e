// The ranged transfer's bookkeeping, without sockets, on a clock of the
// test's own: which ranges go ahead, what a range turned away, given up or
// failed costs (only itself), when it is asked for again, how long an
// answer ahead may take to begin, and how the ranges at once come back.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/range_chain.hpp"

namespace {

using kestrel::downloader::range_chain;
using kestrel::downloader::range_depth;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::uint32_t chunk = 999999; // ranges of a megabyte
const std::uint64_t range_length = chunk + 1;
const std::uint64_t size = 40 * range_length;

range_chain::settings chain_settings()
{
    range_chain::settings s;
    s.chunk = chunk;
    s.answer_floor = seconds(3);
    s.first_pause = seconds(1);
    s.retry_after_limit = seconds(120);
    return s;
}

// A chain and the transfer around it, as far as the chain can tell: a
// clock, the requests sent, and bodies read to their ends.
class chain_run {
public:
    chain_run() : chain(chain_settings()), now_(range_chain::clock::time_point() + seconds(1000)) {}

    void pass(range_chain::clock::duration d) { now_ += d; }
    range_chain::time_point now() const { return now_; }

    // The first request, answered after `latency` with a 206 that holds all
    // it asked for; then its body read whole.
    void start(range_chain::clock::duration latency = milliseconds(20))
    {
        const range_chain::request first = chain.first(now_);
        ASSERT_EQ("bytes=0-999999", first.range_value());
        pass(latency);
        chain.accepted(now_, true, true, true, size);
    }

    // Every request the chain wants ahead now.
    std::vector<range_chain::request> ask_ahead()
    {
        std::vector<range_chain::request> asked;
        range_chain::request r;
        while (chain.ask_ahead(now_, r))
            asked.push_back(r);
        return asked;
    }

    // The current range's body arrives whole.
    void read_current()
    {
        const range_chain::request& c = chain.current();
        chain.written(c.end + 1 < size ? c.end + 1 : size, now_);
    }

    range_chain chain;

private:
    range_chain::time_point now_;
};

std::vector<std::string> values(const std::vector<range_chain::request>& requests)
{
    std::vector<std::string> v;
    for (const range_chain::request& r : requests)
        v.push_back(r.range_value());
    return v;
}

TEST(RangeChain, SmallRangesGoOneAfterTheOther)
{
    range_chain::settings s = chain_settings();
    s.chunk = 99;
    range_chain chain(s);
    const range_chain::time_point at;
    EXPECT_EQ("bytes=0-99", chain.first(at).range_value());
    chain.accepted(at, true, true, true, 250);
    range_chain::request r;
    EXPECT_FALSE(chain.ask_ahead(at + seconds(10), r));
    chain.written(100, at);
    range_chain::step step = chain.next(at);
    ASSERT_EQ(range_chain::step::ask, step.kind);
    EXPECT_EQ("bytes=100-199", step.next.range_value());
    // Cut short at 150: the next request starts at the bytes written.
    chain.accepted(at, true, true, true, 250);
    chain.written(150, at);
    step = chain.next(at);
    EXPECT_EQ("bytes=150-249", step.next.range_value());
    chain.accepted(at, true, false, true, 250);
    chain.written(250, at);
    EXPECT_EQ(range_chain::step::complete, chain.next(at).kind);
}

TEST(RangeChain, RangesAheadFollowOnAndAreTakenInOrder)
{
    chain_run run;
    run.start();
    // A long download starts with ranges that hold a fast link's 20 ms.
    const std::vector<range_chain::request> asked = run.ask_ahead();
    EXPECT_EQ((std::vector<std::string>{"bytes=1000000-1999999", "bytes=2000000-2999999", "bytes=3000000-3999999"}),
              values(asked));
    run.chain.ahead_answered(asked[0].ticket, range_chain::answered, run.now());
    run.read_current();
    const range_chain::step step = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::take, step.kind);
    EXPECT_EQ(asked[0].ticket, step.next.ticket);
    // The next one has no answer yet: the chain waits for it.
    run.chain.accepted(run.now(), true, true, true, size);
    run.read_current();
    const range_chain::step wait = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::await, wait.kind);
    EXPECT_EQ(asked[1].ticket, wait.next.ticket);
}

// What a request ahead that goes wrong costs, and when it is asked for
// again: the range after it, whose answer has come, is kept whatever
// happens to it.
enum class trouble {
    busy_with_retry_after, // 429/503 with Retry-After: 7
    busy,                  // 429/503 without it
    refused,               // the connection refused or reset
    given_up,              // no answer when due
};

struct trouble_case {
    const char* name;
    trouble what;
    // After the trouble, when the range is asked for again (from the moment
    // the chain came to it), and whether on a new connection.
    milliseconds asked_again_after;
    bool new_connection;
};

void PrintTo(const trouble_case& c, std::ostream* os)
{
    *os << c.name;
}

class TroubleAhead : public ::testing::TestWithParam<trouble_case> {};

TEST_P(TroubleAhead, CostsOnlyTheRangeItself)
{
    const trouble_case& c = GetParam();
    chain_run run;
    run.start();
    const std::vector<range_chain::request> asked = run.ask_ahead();
    ASSERT_EQ(3u, asked.size());
    // The range after the troubled one has its answer.
    run.chain.ahead_answered(asked[1].ticket, range_chain::answered, run.now());
    run.read_current();
    switch (c.what) {
    case trouble::busy_with_retry_after:
        run.chain.ahead_answered(asked[0].ticket, range_chain::busy, run.now(), seconds(7));
        break;
    case trouble::busy:
        run.chain.ahead_answered(asked[0].ticket, range_chain::busy, run.now());
        break;
    case trouble::refused:
        run.chain.ahead_answered(asked[0].ticket, range_chain::not_allowed, run.now());
        break;
    case trouble::given_up: {
        const range_chain::step wait = run.chain.next(run.now());
        ASSERT_EQ(range_chain::step::await, wait.kind);
        EXPECT_EQ(run.now() + seconds(3), wait.until);
        run.pass(seconds(3));
        EXPECT_EQ(asked[0].ticket, run.chain.give_up_awaited(run.now()));
        break;
    }
    }
    // Its connection goes, and only its; the host, which turned away the
    // second range in flight, gets one at a time for a while.
    EXPECT_EQ(std::vector<unsigned>{asked[0].ticket}, run.chain.take_dropped());
    EXPECT_EQ(1u, run.chain.in_flight_cap());

    range_chain::step step = run.chain.next(run.now());
    if (c.asked_again_after > milliseconds(0)) {
        ASSERT_EQ(range_chain::step::wait, step.kind);
        EXPECT_EQ(run.now() + c.asked_again_after, step.until);
        run.pass(c.asked_again_after);
        step = run.chain.next(run.now());
    }
    ASSERT_EQ(range_chain::step::ask, step.kind);
    EXPECT_EQ("bytes=1000000-1999999", step.next.range_value());
    EXPECT_EQ(c.new_connection, step.next.new_connection);

    // Then the answer that had come is taken, not asked for again.
    run.chain.accepted(run.now(), true, true, true, size);
    run.read_current();
    const range_chain::step taken = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::take, taken.kind);
    EXPECT_EQ(asked[1].ticket, taken.next.ticket);
    EXPECT_TRUE(run.chain.take_dropped().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TroubleAhead,
                         ::testing::Values(trouble_case{"BusyWithRetryAfter", trouble::busy_with_retry_after,
                                                        seconds(7), false},
                                           trouble_case{"BusyWithoutAWord", trouble::busy, seconds(1), false},
                                           trouble_case{"ConnectionRefused", trouble::refused, milliseconds(0), false},
                                           trouble_case{"GivenUp", trouble::given_up, milliseconds(0), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How long the chain waits for an answer ahead it has come to: never less
// than the floor after it came to it, and twice the longest time this
// server's recent answers took to begin, counted from the request.
struct due_case {
    const char* name;
    milliseconds first_latency;
    // How long before the chain came to it the request was sent.
    milliseconds asked_before;
    milliseconds due_after_coming;
};

void PrintTo(const due_case& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerDue : public ::testing::TestWithParam<due_case> {};

TEST_P(AnswerDue, FollowsWhatTheServerTakes)
{
    const due_case& c = GetParam();
    chain_run run;
    run.start(c.first_latency);
    const std::vector<range_chain::request> asked = run.ask_ahead();
    ASSERT_FALSE(asked.empty());
    run.pass(c.asked_before);
    run.read_current();
    const range_chain::step step = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::await, step.kind);
    EXPECT_EQ(run.now() + c.due_after_coming, step.until);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerDue,
                         ::testing::Values(due_case{"QuickServer", milliseconds(20), milliseconds(500), seconds(3)},
                                           due_case{"SlowServer", seconds(4), milliseconds(500), milliseconds(7500)},
                                           due_case{"SlowServerAskedLongAgo", seconds(4), seconds(7), seconds(3)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once under way, a failed current range (a drop, or a busy answer) is
// asked for again after the wait the server asked for or a growing pause,
// from the bytes written to where it was to end; three attempts in a row
// that bring nothing end the download, and bytes start the count again.
TEST(RangeChain, AFailedRangeIsAskedAgainPacedAndBounded)
{
    chain_run run;
    run.start();
    const std::vector<range_chain::request> asked = run.ask_ahead();
    run.chain.written(300000, run.now());

    range_chain::retry retry = run.chain.failed(run.now(), true, seconds(5));
    ASSERT_FALSE(retry.give_up);
    EXPECT_EQ(run.now() + seconds(5), retry.at);
    // A Retry-After past the limit gets the limit.
    retry = run.chain.failed(run.now(), true, seconds(1000));
    EXPECT_EQ(run.now() + seconds(120), retry.at);
    retry = run.chain.failed(run.now());
    EXPECT_EQ(run.now() + seconds(4), retry.at);
    EXPECT_TRUE(run.chain.failed(run.now()).give_up);

    // Bytes came meanwhile: the count starts again.
    run.chain.written(400000, run.now());
    retry = run.chain.failed(run.now());
    ASSERT_FALSE(retry.give_up);
    EXPECT_EQ(run.now() + seconds(1), retry.at);
    run.pass(seconds(1));
    const range_chain::step step = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::ask, step.kind);
    EXPECT_EQ("bytes=400000-999999", step.next.range_value());
    // The ranges ahead stay.
    EXPECT_TRUE(run.chain.take_dropped().empty());
    EXPECT_FALSE(asked.empty());
}

// After a host turned a range away, it gets one range at once more only
// after answers come back: two, then twice as many after each refusal.
TEST(RangeChain, TheRangesAtOnceComeBackWithTheAnswers)
{
    chain_run run;
    run.start();
    std::vector<range_chain::request> asked = run.ask_ahead();
    ASSERT_EQ(3u, asked.size());
    const std::size_t full = run.chain.in_flight_cap();
    // The third ahead (four in flight) is turned away: three at once.
    run.chain.ahead_answered(asked[2].ticket, range_chain::not_allowed, run.now());
    EXPECT_EQ(3u, run.chain.in_flight_cap());
    std::vector<std::size_t> caps;
    for (int i = 0; i < 2; ++i) {
        run.chain.ahead_answered(asked[static_cast<std::size_t>(i)].ticket, range_chain::answered, run.now());
        run.read_current();
        ASSERT_EQ(range_chain::step::take, run.chain.next(run.now()).kind);
        run.chain.accepted(run.now(), true, true, true, size);
        caps.push_back(run.chain.in_flight_cap());
    }
    EXPECT_EQ((std::vector<std::size_t>{3, 4}), caps);
    EXPECT_LE(run.chain.in_flight_cap(), full);
}

// A first answer slow to begin: the ranges after it go ahead before its
// size is known, as many as the connections allow, in requests as long as
// may be; those past the size the answer then announces are dropped.
TEST(RangeChain, ASlowFirstAnswerHasTheRangesAfterItAskedForMeanwhile)
{
    chain_run run;
    run.chain.first(run.now());
    range_chain::request r;
    EXPECT_FALSE(run.chain.ask_ahead(run.now() + milliseconds(499), r));
    run.pass(milliseconds(500));
    const std::vector<range_chain::request> asked = run.ask_ahead();
    ASSERT_EQ(range_depth::max_ahead, asked.size());
    EXPECT_EQ("bytes=1000000-16999999", asked[0].range_value());
    EXPECT_EQ("bytes=97000000-112999999", asked.back().range_value());

    run.pass(seconds(4));
    run.chain.accepted(run.now(), true, true, true, 40000000);
    std::vector<unsigned> past;
    for (std::size_t i = 3; i < asked.size(); ++i)
        past.push_back(asked[i].ticket);
    std::vector<unsigned> dropped = run.chain.take_dropped();
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(past, dropped);
}

// The first request turned away while requests went ahead of it: a host
// that allows one connection may have taken one of those for it. They are
// dropped and the first is asked for again alone; once.
TEST(RangeChain, AFirstRangeTurnedAwayInCompanyIsAskedForAgainAlone)
{
    chain_run run;
    EXPECT_EQ("bytes=0-999999", run.chain.first(run.now()).range_value());
    EXPECT_FALSE(run.chain.first_turned_away_in_company());
    run.pass(milliseconds(600));
    EXPECT_FALSE(run.ask_ahead().empty());
    EXPECT_TRUE(run.chain.first_turned_away_in_company());
    EXPECT_EQ(range_depth::max_ahead, run.chain.take_dropped().size());
    EXPECT_EQ(1u, run.chain.in_flight_cap());
    const range_chain::step step = run.chain.next(run.now());
    ASSERT_EQ(range_chain::step::ask, step.kind);
    EXPECT_EQ("bytes=0-999999", step.next.range_value());
    EXPECT_TRUE(run.ask_ahead().empty());
    EXPECT_FALSE(run.chain.first_turned_away_in_company());
}

// A long wait for an answer the chain had come to says the ranges ahead
// held less than the server takes to answer: what the link carries in that
// time goes ahead from then on (with room for slow start), in more ranges
// up to the bound of connections, then in requests of more ranges each.
// A wait of a moment, as on this machine, adds one range.
TEST(RangeChain, LongWaitsPutWhatTheLinkCarriesMeanwhileAhead)
{
    chain_run run;
    run.start();
    ASSERT_EQ(3u, run.ask_ahead().size());
    // Each range takes 400 ms to arrive: 2.5 MB/s.
    auto read_slowly = [&run] {
        const std::uint64_t from = run.chain.written();
        for (int i = 1; i <= 8; ++i) {
            run.pass(milliseconds(50));
            run.chain.written(from + range_length * static_cast<std::uint64_t>(i) / 8, run.now());
        }
    };
    // Comes to the next range, waits `wait` for its answer and takes it;
    // then what goes ahead.
    auto wait_for_next = [&run](milliseconds wait) {
        range_chain::step step = run.chain.next(run.now());
        EXPECT_EQ(range_chain::step::await, step.kind);
        run.pass(wait);
        run.chain.ahead_answered(step.next.ticket, range_chain::answered, run.now());
        step = run.chain.next(run.now());
        EXPECT_EQ(range_chain::step::take, step.kind);
        run.chain.accepted(run.now(), true, true, true, size);
        return run.ask_ahead();
    };
    read_slowly();
    // A moment: one more range ahead (the one taken and one more).
    EXPECT_EQ(2u, wait_for_next(milliseconds(60)).size());
    read_slowly();
    // Two seconds: 7.5 ranges more, held by all the connections in
    // requests of two ranges.
    std::vector<range_chain::request> asked = wait_for_next(seconds(2));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(2 * range_length, asked.back().end - asked.back().start + 1);
    read_slowly();
    asked = wait_for_next(seconds(2));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(4 * range_length, asked.back().end - asked.back().start + 1);
    EXPECT_LE(asked.size(), range_depth::max_ahead);
}

} // namespace
