#include "http/retry_after.hpp"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>


namespace kestrel {
namespace downloader {

namespace {

typedef std::chrono::milliseconds milliseconds;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "120": the delay in seconds. A run of digits too long for any counter
// saturates rather than wraps: it still means "much later".
bool read_delay_seconds(const std::string& text, milliseconds& wait)
{
    if (text.empty())
        return false;
    const std::int64_t most_seconds = std::numeric_limits<std::int64_t>::max() / 1000;
    std::int64_t seconds = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        if (seconds <= most_seconds)
            seconds = seconds * 10 + (c - '0');
    }
    wait = milliseconds(seconds > most_seconds ? most_seconds * 1000 : seconds * 1000);
    return true;
}

// Reads `count` digits at `at` into `value`; moves `at` past them.
bool read_number(const std::string& text, std::size_t& at, std::size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(text[at + i]))
            return false;
        value = value * 10 + (text[at + i] - '0');
    }
    at += count;
    return true;
}

bool read_literal(const std::string& text, std::size_t& at, const char* literal)
{
    const std::string expected(literal);
    if (text.compare(at, expected.size(), expected) != 0)
        return false;
    at += expected.size();
    return true;
}

// "Nov" as 0..11.
bool read_month(const std::string& text, std::size_t& at, int& month)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (text.compare(at, 3, names[i]) == 0) {
            month = i;
            at += 3;
            return true;
        }
    }
    return false;
}

// "08:49:37"
bool read_clock(const std::string& text, std::size_t& at, std::tm& when)
{
    return read_number(text, at, 2, when.tm_hour) && read_literal(text, at, ":")
        && read_number(text, at, 2, when.tm_min) && read_literal(text, at, ":")
        && read_number(text, at, 2, when.tm_sec);
}

// Skips the day's name up to `separator` (a comma, or a blank for the C
// library's form); the date itself says which day it is.
bool skip_day_name(const std::string& text, std::size_t& at, char separator)
{
    const std::size_t end = text.find(separator);
    if (end == std::string::npos || end == 0 || end > 9)
        return false;
    at = end + 1;
    return true;
}

// The three forms a date in HTTP may take: "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and the C library's
// "Sun Nov  6 08:49:37 1994". A date that names no real moment does not read.
bool read_http_date(const std::string& text, std::tm& when)
{
    when = std::tm();
    std::size_t at = 0;
    if (text.find(',') != std::string::npos) {
        if (!skip_day_name(text, at, ',') || !read_literal(text, at, " ") || !read_number(text, at, 2, when.tm_mday))
            return false;
        if (read_literal(text, at, " ")) {
            int year = 0;
            if (!read_month(text, at, when.tm_mon) || !read_literal(text, at, " ")
                || !read_number(text, at, 4, year))
                return false;
            when.tm_year = year - 1900;
        } else {
            int year = 0;
            if (!read_literal(text, at, "-") || !read_month(text, at, when.tm_mon) || !read_literal(text, at, "-")
                || !read_number(text, at, 2, year))
                return false;
            // Two-digit years: those that look more than 50 years ahead are
            // of the past century.
            when.tm_year = year < 70 ? year + 100 : year;
        }
        if (!read_literal(text, at, " ") || !read_clock(text, at, when) || !read_literal(text, at, " GMT"))
            return false;
    } else {
        int year = 0;
        if (!skip_day_name(text, at, ' ') || !read_month(text, at, when.tm_mon) || !read_literal(text, at, " "))
            return false;
        if (read_literal(text, at, " ")) {
            if (!read_number(text, at, 1, when.tm_mday))
                return false;
        } else if (!read_number(text, at, 2, when.tm_mday)) {
            return false;
        }
        if (!read_literal(text, at, " ") || !read_clock(text, at, when) || !read_literal(text, at, " ")
            || !read_number(text, at, 4, year))
            return false;
        when.tm_year = year - 1900;
    }
    if (at != text.size())
        return false;
    return when.tm_mday >= 1 && when.tm_mday <= 31 && when.tm_hour <= 23 && when.tm_min <= 59
        && when.tm_sec <= 60;
}

} // namespace

bool read_retry_after(const http_header_list& headers, std::chrono::system_clock::time_point now,
                      milliseconds& wait)
{
    for (const auto& header : headers) {
        if (!boost::algorithm::iequals(header.first, "Retry-After"))
            continue;
        const std::string value = boost::algorithm::trim_copy(header.second);
        if (read_delay_seconds(value, wait))
            return true;
        std::tm when;
        if (!read_http_date(value, when))
            return false;
        const std::time_t at = ::timegm(&when);
        if (at == static_cast<std::time_t>(-1))
            return false;
        const std::chrono::system_clock::time_point then = std::chrono::system_clock::from_time_t(at);
        wait = then > now ? std::chrono::duration_cast<milliseconds>(then - now) : milliseconds(0);
        return true;
    }
    return false;
}

} // namespace downloader
} // namespace kestrel
