#include "http/http_headers.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <stdexcept>

http_header_list split_http_headers(const std::string& raw)
{
    http_header_list headers;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t eol = raw.find_first_of("\r\n\f", pos);
        if (eol == std::string::npos)
            eol = raw.size();
        const std::string line = raw.substr(pos, eol - pos);

        // A CR LF pair ends one line, not two.
        pos = eol + 1;
        if (eol < raw.size() && raw[eol] == '\r' && pos < raw.size() && raw[pos] == '\n')
            ++pos;

        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        std::size_t value_start = colon + 1;
        while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t'))
            ++value_start;
        headers.emplace_back(line.substr(0, colon), line.substr(value_start));
    }
    return headers;
}

bool content_type_is_video(const std::string& value)
{
    return value.find("video") != std::string::npos;
}

bool get_content_type_and_length(const http_header_list& headers,
                                 std::string& content_type,
                                 std::uint64_t& length)
{
    content_type.clear();
    length = ~std::uint64_t(0);
    for (const auto& header : headers) {
        if (header.first == "Content-Type" && content_type_is_video(header.second))
            content_type = header.second;
        else if (header.first == "Content-Length")
            length = boost::lexical_cast<std::uint64_t>(header.second);
    }
    return !content_type.empty();
}

bool find_content_length(const http_header_list& headers, std::uint64_t& length)
{
    // A body sent with a transfer coding ends where its framing says: a
    // Content-Length beside it does not count (and may be the framed size).
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Transfer-Encoding"))
            return false;
    }
    for (const auto& header : headers) {
        if (!boost::algorithm::iequals(header.first, "Content-Length"))
            continue;
        const std::string& value = header.second;
        const std::size_t end = value.find_last_not_of(" \t");
        if (end == std::string::npos || value.find_first_not_of("0123456789") <= end)
            return false;
        try {
            length = boost::lexical_cast<std::uint64_t>(value.substr(0, end + 1));
            return true;
        } catch (const boost::bad_lexical_cast&) {
            return false;  // more digits than 64 bits hold
        }
    }
    return false;
}

namespace {

bool is_header_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The value without the blanks at its ends.
std::string trimmed(const std::string& value)
{
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && is_header_blank(value[first]))
        ++first;
    while (last > first && is_header_blank(value[last - 1]))
        --last;
    return value.substr(first, last - first);
}

// The first coding of a comma-separated list that is not one of `plain`.
bool first_coding_except(const std::string& list, const char* const* plain, std::string& coding)
{
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string item = trimmed(list.substr(start, comma - start));
        bool is_plain = item.empty();
        for (const char* const* name = plain; *name && !is_plain; ++name)
            is_plain = boost::algorithm::iequals(item, *name);
        if (!is_plain) {
            coding = item;
            return true;
        }
        start = comma + 1;
    }
    return false;
}

} // namespace

bool content_type_is_web_page(const std::string& value)
{
    const std::string type = trimmed(value.substr(0, value.find(';')));
    return boost::algorithm::iequals(type, "text/html");
}

bool reply_is_web_page(const http_header_list& headers)
{
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Content-Type"))
            return content_type_is_web_page(header.second);
    }
    return false;
}

bool find_body_encoding(const http_header_list& headers, std::string& coding)
{
    static const char* const content_plain[] = {"identity", nullptr};
    static const char* const transfer_plain[] = {"identity", "chunked", nullptr};
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Content-Encoding")) {
            if (first_coding_except(header.second, content_plain, coding))
                return true;
        } else if (boost::algorithm::iequals(header.first, "Transfer-Encoding")) {
            if (first_coding_except(header.second, transfer_plain, coding))
                return true;
        }
    }
    return false;
}

namespace {

// The blanks a cookie pair may have around its name and value.
bool is_cookie_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string parse_set_cookie(const std::string& value)
{
    // A pair is a name without "=" or ";", then "=" and the value up to
    // the first ";" or the end. The first place where such a pair starts
    // wins; a bare word before a ";" (an attribute such as "HttpOnly") is
    // no pair. One pass over the value, because a server chooses these
    // bytes: a backtracking pattern here took time cubic in the length and
    // gave up with an exception on a few hundred blanks.
    std::size_t start = 0;
    std::size_t stop = 0;
    for (;;) {
        stop = value.find_first_of("=;", start);
        if (stop == std::string::npos)
            return std::string();
        if (value[stop] == '=' && stop > start)
            break;
        start = stop + 1;
    }

    // Blanks before the name are dropped, unless nothing but blanks stands
    // before the "="; then the last blank is the name.
    std::size_t name_start = start;
    while (name_start < stop && is_cookie_blank(value[name_start]))
        ++name_start;
    if (name_start == stop)
        --name_start;

    std::size_t value_start = stop + 1;
    while (value_start < value.size() && is_cookie_blank(value[value_start]))
        ++value_start;
    std::size_t value_end = value.find(';', value_start);
    if (value_end == std::string::npos)
        value_end = value.size();

    std::string cookie = value.substr(name_start, stop - name_start);
    cookie += '=';
    cookie.append(value, value_start, value_end - value_start);
    return cookie;
}

std::string collect_cookies(const http_header_list& headers)
{
    std::string cookies;
    for (const auto& header : headers) {
        if (header.first != "Set-Cookie")
            continue;
        const std::string cookie = parse_set_cookie(header.second);
        if (cookie.empty())
            continue;
        if (!cookies.empty())
            cookies += "; ";
        cookies += cookie;
    }
    return cookies;
}

bool parse_content_range(std::string value, content_range& range)
{
    static const boost::regex form("\\s*bytes\\s*([\\d]+)-([\\d]+)/([\\d]+)");
    boost::smatch match;
    try {
        if (!boost::regex_search(value, match, form))
            return false;
    } catch (const std::runtime_error&) {
        // The matcher gave up on a value too tangled to search; a server's
        // bytes must not fail the transfer that reads them.
        return false;
    }
    try {
        content_range parsed;
        parsed.start = boost::lexical_cast<std::int32_t>(match.str(1));
        parsed.end = boost::lexical_cast<std::int32_t>(match.str(2));
        parsed.total = boost::lexical_cast<std::int32_t>(match.str(3));
        range = parsed;
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

bool find_content_range(const http_header_list& headers, content_range& range)
{
    for (const auto& header : headers) {
        if (header.first == "Content-Range")
            return parse_content_range(header.second, range);
    }
    return false;
}

namespace {

// Reads a decimal number below 2^63 at `pos`, leaving `pos` after it: the
// transfer adds and subtracts these without care for overflow.
bool read_range_number(const std::string& value, std::size_t& pos, std::uint64_t& number)
{
    const std::uint64_t limit = std::uint64_t(1) << 63;
    const std::size_t first = pos;
    number = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
        const unsigned digit = static_cast<unsigned>(value[pos] - '0');
        if (number > (limit - 1 - digit) / 10)
            return false;
        number = number * 10 + digit;
        ++pos;
    }
    return pos > first;
}

void skip_header_blanks(const std::string& value, std::size_t& pos)
{
    while (pos < value.size() && is_header_blank(value[pos]))
        ++pos;
}

// Takes `c` at `pos` (after blanks).
bool take(const std::string& value, std::size_t& pos, char c)
{
    skip_header_blanks(value, pos);
    if (pos >= value.size() || value[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

bool parse_reply_range(const std::string& value, reply_range& range)
{
    static const std::string unit = "bytes";
    std::size_t pos = 0;
    skip_header_blanks(value, pos);
    if (value.size() - pos < unit.size()
        || !boost::algorithm::iequals(value.substr(pos, unit.size()), unit))
        return false;
    pos += unit.size();

    reply_range read;
    skip_header_blanks(value, pos);
    if (take(value, pos, '*')) {
        read.satisfied = false;
    } else {
        read.satisfied = true;
        skip_header_blanks(value, pos);
        if (!read_range_number(value, pos, read.start) || !take(value, pos, '-'))
            return false;
        skip_header_blanks(value, pos);
        if (!read_range_number(value, pos, read.end) || read.end < read.start)
            return false;
    }
    if (!take(value, pos, '/'))
        return false;
    if (take(value, pos, '*')) {
        // Only a range of bytes may leave the total open.
        if (!read.satisfied)
            return false;
    } else {
        skip_header_blanks(value, pos);
        if (!read_range_number(value, pos, read.total))
            return false;
        read.total_known = true;
        if (read.satisfied && read.end >= read.total)
            return false;
    }
    skip_header_blanks(value, pos);
    if (pos != value.size())
        return false;
    range = read;
    return true;
}

reply_range_header find_reply_range(const http_header_list& headers, reply_range& range)
{
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Content-Range"))
            return parse_reply_range(header.second, range) ? reply_range_header::readable
                                                           : reply_range_header::unreadable;
    }
    return reply_range_header::absent;
}
