#include "http/http_headers.hpp"

#include "urdl/http_wire_format.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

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

using urdl::detail::list_elements;

} // namespace

http_header_list split_http_headers(const std::string& raw)
{
    http_header_list headers;
    // Whether the line before was a header (or went on with one): only
    // then can a folded line go on with its value.
    bool in_header = false;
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

        if (!line.empty() && is_header_blank(line[0])) {
            // A folded line: the value goes on after one blank.
            const std::string more = trimmed(line);
            if (in_header && !more.empty()) {
                std::string& value = headers.back().second;
                if (!value.empty())
                    value += ' ';
                value += more;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        in_header = colon != std::string::npos && colon != 0;
        if (!in_header)
            continue;
        headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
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
    bool seen = false;
    bool agreed = true;
    for (const auto& header : headers) {
        if (header.first == "Content-Type" && content_type_is_video(header.second)) {
            content_type = header.second;
        } else if (header.first == "Content-Length") {
            // Read as a transfer reads it; what does not read so is read as
            // it always was, which takes a sign and throws on the rest.
            std::uint64_t value = 0;
            if (!urdl::detail::read_length_list({header.second}, value))
                value = boost::lexical_cast<std::uint64_t>(header.second);
            agreed = agreed && (!seen || value == length);
            seen = true;
            length = value;
        }
    }
    // Headers that disagree leave no length to trust: the stream is still
    // offered, and its download says what is wrong with the answer.
    if (!agreed)
        length = ~std::uint64_t(0);
    return !content_type.empty();
}

reply_length_header find_reply_length(const http_header_list& headers, std::uint64_t& length)
{
    // A body sent with a transfer coding ends where its framing says: a
    // Content-Length beside it does not count (and may be the framed size).
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Transfer-Encoding"))
            return reply_length_header::absent;
    }
    std::vector<std::string> values;
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Content-Length"))
            values.push_back(header.second);
    }
    if (values.empty())
        return reply_length_header::absent;
    return urdl::detail::read_length_list(values, length) ? reply_length_header::readable
                                                           : reply_length_header::unreadable;
}

bool find_content_length(const http_header_list& headers, std::uint64_t& length)
{
    return find_reply_length(headers, length) == reply_length_header::readable;
}

namespace {

// The first coding of a comma-separated list that changes the bytes (not
// "identity").
bool first_coding_except_identity(const std::string& list, std::string& coding)
{
    for (const std::string& item : list_elements(list)) {
        if (!boost::algorithm::iequals(item, "identity")) {
            coding = item;
            return true;
        }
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

namespace {

// The transfer codings that stay on a reply's body: those of all its
// "Transfer-Encoding" headers (one list, in order), but for the last when it
// is "chunked": the HTTP layer takes that framing off (urdl's
// is_chunked_framing reads the list alike). A "chunked" before it would be
// framing left inside the body.
std::vector<std::string> transfer_codings_left(const http_header_list& headers)
{
    std::vector<std::string> codings;
    for (const auto& header : headers) {
        if (!boost::algorithm::iequals(header.first, "Transfer-Encoding"))
            continue;
        // "identity" leaves the bytes as they are, wherever it stands.
        for (std::string& coding : list_elements(header.second))
            if (!boost::algorithm::iequals(coding, "identity"))
                codings.push_back(std::move(coding));
    }
    if (!codings.empty() && boost::algorithm::iequals(codings.back(), "chunked"))
        codings.pop_back();
    return codings;
}

} // namespace

bool find_body_encoding(const http_header_list& headers, std::string& coding)
{
    const std::vector<std::string> transfer_left = transfer_codings_left(headers);
    for (const auto& header : headers) {
        if (boost::algorithm::iequals(header.first, "Content-Encoding")) {
            if (first_coding_except_identity(header.second, coding))
                return true;
        } else if (boost::algorithm::iequals(header.first, "Transfer-Encoding") && !transfer_left.empty()) {
            // A compression names the trouble better than a framing left
            // inside it.
            coding = transfer_left.front();
            for (const std::string& left : transfer_left) {
                if (!boost::algorithm::iequals(left, "chunked")) {
                    coding = left;
                    break;
                }
            }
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
