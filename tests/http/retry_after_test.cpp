// How long a busy server asks a client to wait: a delay in seconds or a
// date, in any of the three forms HTTP dates take; anything else reads as
// no word at all, and no number overflows.

#include <chrono>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "http/busy_answer.hpp"
#include "http/retry_after.hpp"
#include "urdl/http_error.hpp"

namespace {

using kestrel::downloader::read_retry_after;
using std::chrono::milliseconds;

// 1994-11-06 08:49:27 UTC: ten seconds before the dates below.
std::chrono::system_clock::time_point reference_now()
{
    // std::tm() sets every field to zero. tm_year counts from 1900 and tm_mon from zero, so 94 and
    // 10 mean November 1994. timegm reads the fields as UTC, so the reference instant does not
    // depend on the machine's time zone.
    std::tm when = std::tm();
    when.tm_year = 94;
    when.tm_mon = 10;
    when.tm_mday = 6;
    when.tm_hour = 8;
    when.tm_min = 49;
    when.tm_sec = 27;
    return std::chrono::system_clock::from_time_t(::timegm(&when));
}

struct retry_case {
    const char* name;
    std::string value;
    bool reads;
    long long wait_ms;
};

void PrintTo(const retry_case& c, std::ostream* os)
{
    *os << c.name;
}

class RetryAfter : public ::testing::TestWithParam<retry_case> {};

TEST_P(RetryAfter, ReadsAsTheServerMeantIt)
{
    const retry_case& c = GetParam();
    // The wait starts at -7, so a call that reports success but never sets the wait fails the
    // check, even where the expected wait is zero.
    milliseconds wait(-7);
    // The name is given in lower case and after an unrelated header, so the lookup must ignore
    // case and pass over other headers.
    EXPECT_EQ(c.reads, read_retry_after({{"Content-Length", "0"}, {"retry-after", c.value}}, reference_now(), wait));
    if (c.reads) {
        EXPECT_EQ(c.wait_ms, wait.count());
    }
}

// The largest count of whole seconds whose milliseconds still fit in int64_t, given in
// milliseconds. An overlong run of digits is clamped to this instead of wrapping around.
const long long most = std::numeric_limits<std::int64_t>::max() / 1000 * 1000;

// Each date is ten seconds after reference_now, so every readable form gives 10000 ms. A past date
// gives zero, never a negative wait. When a case does not read, its wait_ms is never compared.
INSTANTIATE_TEST_SUITE_P(
    Values, RetryAfter,
    ::testing::Values(retry_case{"Seconds", "120", true, 120000}, retry_case{"Blanks", " \t5 ", true, 5000},
                      retry_case{"Zero", "0", true, 0},
                      retry_case{"TooManyDigits", "99999999999999999999999999999999", true, most},
                      retry_case{"ImfDate", "Sun, 06 Nov 1994 08:49:37 GMT", true, 10000},
                      retry_case{"ObsoleteDate", "Sunday, 06-Nov-94 08:49:37 GMT", true, 10000},
                      retry_case{"CLibraryDate", "Sun Nov  6 08:49:37 1994", true, 10000},
                      retry_case{"DatePast", "Sat, 05 Nov 1994 08:49:37 GMT", true, 0},
                      retry_case{"Negative", "-1", false, 0}, retry_case{"Fraction", "1.5", false, 0},
                      retry_case{"Empty", "", false, 0}, retry_case{"Words", "later", false, 0},
                      retry_case{"UnknownMonth", "Sun, 06 Nox 1994 08:49:37 GMT", false, 0},
                      retry_case{"HourPastTheDay", "Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
                      retry_case{"LocalTime", "Sun, 06 Nov 1994 08:49:37 CET", false, 0},
                      retry_case{"TrailingBytes", "Sun, 06 Nov 1994 08:49:37 GMTx", false, 0},
                      retry_case{"NotText", std::string("\xff\xfe\x00\x31", 4), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With two Retry-After headers only the first counts, so the wait is 3 seconds and not 9. With no
// such header the result is false.
TEST(RetryAfterHeader, OnlyTheFirstCountsAndNoneIsNoWord)
{
    milliseconds wait(0);
    EXPECT_FALSE(read_retry_after({{"Content-Length", "0"}}, reference_now(), wait));
    EXPECT_TRUE(read_retry_after({{"Retry-After", "3"}, {"Retry-After", "9"}}, reference_now(), wait));
    EXPECT_EQ(3000, wait.count());
}

TEST(ComeBackLater, IsWhatBusyStatusesSay)
{
    using kestrel::downloader::asks_to_come_back_later;
    // 429, 503 and 408 each ask the client to come back. Other HTTP statuses, and an error that is
    // not an HTTP status at all, do not.
    for (int status : {429, 503, 408})
        EXPECT_TRUE(asks_to_come_back_later(urdl::http::to_error_code(status))) << status;
    for (int status : {200, 206, 404, 416, 500, 502})
        EXPECT_FALSE(asks_to_come_back_later(urdl::http::to_error_code(status))) << status;
    EXPECT_FALSE(asks_to_come_back_later(boost::system::errc::make_error_code(boost::system::errc::timed_out)));
}

} // namespace
