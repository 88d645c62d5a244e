/*
 * Writes the request this client sends and checks and parses the status line and header block of a
 * reply, using only byte-level tests and no other state. format_request builds the whole request
 * head and body from the options. fits_request_head is the check for control bytes that would let
 * URL parts or extra headers start lines of their own. read_status_line and read_header_block
 * check the reply head byte by byte. The framing helpers (is_chunked_framing, read_length_list,
 * has_connection_option) then read the fields collected into framing_fields.
 */
#include "urdl/http_wire_format.hpp"

#include "urdl/http_options.hpp"
#include "urdl/option_set.hpp"
#include "urdl/url_parts.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace urdl {
namespace detail {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// TAB, CR, LF and NUL all count, so any byte that could end or split a header line is caught.
bool is_control(unsigned char c)
{
    return c <= 0x1F || c == 0x7F;
}

// A name byte is printable ASCII other than a separator; blanks, colons and bytes above 0x7E end
// or break a name.
bool is_token_char(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && !is_separator_char(c);
}

// A byte of a header value: visible, a blank or a TAB, or above 0x7F.
bool is_value_char(char c)
{
    return c == '\t' || !is_control(static_cast<unsigned char>(c));
}

// Calls `each` with every element of a comma-separated list, without the
// blanks around it; the empty elements a list may hold are left out.
template <typename Function>
void for_each_list_element(const std::string& list, Function each)
{
    // The test is <= so that the element after the last comma is read too. An empty list ends
    // after one pass with nothing delivered. For "a, ,b" the calls are "a" then "b".
    std::size_t start = 0;
    while (start <= list.size())
    {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        const std::size_t first = list.find_first_not_of(" \t", start);
        // The first non-blank byte is the comma itself, or lies past it, when the element holds
        // only blanks; such an element is skipped.
        if (first < comma)
        {
            // The search backwards stops no earlier than first, because list[first] is not a
            // blank, so end - first + 1 is at least 1.
            const std::size_t end = list.find_last_not_of(" \t", comma - 1);
            each(list.substr(first, end - first + 1));
        }
        start = comma + 1;
    }
}

// Appends one more value of a repeated header to the list of its values.
void join_value(std::string& list, const std::string& value)
{
    // Joining "gzip" then "chunked" gives "gzip, chunked", as if both had come in one header.
    if (!list.empty())
        list += ", ";
    list += value;
}

bool has_control_byte(const std::string& text)
{
    for (const char c : text)
        if (is_control(static_cast<unsigned char>(c)))
            return true;
    return false;
}

} // namespace

bool fits_request_head(const url_parts& url)
{
    // A TAB in the host, path or query also makes this false.
    return !has_control_byte(url.host) && !has_control_byte(url.path) && !has_control_byte(url.query);
}

bool fits_request_head(const url_parts& url, const option_set& options)
{
    if (!fits_request_head(url))
        return false;
    // Both the name and the value of each extra header are checked, since either is written raw
    // into the request.
    for (const auto& header : options.lookup<http::additional_headers>())
        if (has_control_byte(header.first) || has_control_byte(header.second))
            return false;
    return true;
}

std::string format_request(const url_parts& url, const option_set& options, bool send_cookies)
{
    const std::string method = options.lookup<http::request_method>();
    const std::string content = options.lookup<http::request_content>();
    const std::string content_type = options.lookup<http::request_content_type>();
    const std::string agent = options.lookup<http::user_agent>();
    const std::string connection = options.lookup<http::connection_type>();

    std::string r;
    r += method;
    r += ' ';
    // The request target is the path and query only, so the origin-form line reads like "GET /a?b
    // HTTP/1.0".
    r += url.compose(url_parts::path_component | url_parts::query_component);
    // A connection kept for more requests is HTTP/1.1's default; an
    // HTTP/1.0 request would have to ask for it, which not every server
    // honours.
    r += options.lookup<http::keep_connection>() ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    r += "Host: ";
    r += url.compose(url_parts::host_component | url_parts::port_component);
    r += "\r\n";
    r += "Accept: */*\r\n";
    // Content-Length is the byte count of the body string. Content-Type is written only inside
    // this branch, so a type without a body is never sent.
    if (!content.empty())
    {
        r += "Content-Length: ";
        r += std::to_string(content.size());
        r += "\r\n";
        if (!content_type.empty())
        {
            r += "Content-Type: ";
            r += content_type;
            r += "\r\n";
        }
    }
    if (!agent.empty())
    {
        r += "User-Agent: ";
        r += agent;
        r += "\r\n";
    }
    http_header_list extra = options.lookup<http::additional_headers>();
    // The Cookie match ignores case; the erase works on a copy, so the options keep their Cookie
    // lines for later requests.
    const auto is_cookie = [](const http_header_list::value_type& h) { return same_header_name(h.first, "Cookie"); };
    if (!send_cookies)
        extra.erase(std::remove_if(extra.begin(), extra.end(), is_cookie), extra.end());
    r += write_extra_headers(extra);
    // Each branch ends the head: with a Connection line the blank line follows it, and without one
    // only the blank line is written.
    if (!connection.empty())
    {
        r += "Connection: ";
        r += connection;
        r += "\r\n\r\n";
    }
    else
    {
        r += "\r\n";
    }
    // The body follows the blank line unchanged; when empty the request ends with the head.
    r += content;
    return r;
}

std::string write_extra_headers(const http_header_list& headers)
{
    std::string text;
    for (const auto& h : headers)
    {
        text += h.first;
        text += ": ";
        text += h.second;
        text += "  \r\n";
    }
    return text;
}

bool read_status_line(const char* text, std::size_t size, int& status, std::size_t& length)
{
    http_version ignored;
    // The version is read into a local and dropped.
    return read_status_line(text, size, status, length, ignored);
}

bool read_status_line(const char* text, std::size_t size, int& status, std::size_t& length, http_version& version)
{
    std::size_t i = 0;
    // Past the end, at gives '\0', so a line cut short fails its next comparison instead of
    // reading beyond size.
    auto at = [&](std::size_t k) { return k < size ? text[k] : '\0'; };
    auto digits = [&]() {
        const std::size_t start = i;
        while (i < size && is_digit(text[i]))
            ++i;
        return i > start;
    };

    // Only runs over bytes digits() has already accepted, so each text[k] - '0' is 0 to 9.
    auto number = [&](std::size_t from, std::size_t to) {
        int value = 0;
        for (std::size_t k = from; k < to; ++k)
            if (value < 100000)
                value = value * 10 + (text[k] - '0');
        return value;
    };

    if (size < 5 || std::memcmp(text, "HTTP/", 5) != 0)
        return false;
    i = 5;
    if (!digits() || at(i) != '.')
        return false;
    const int major = number(5, i);
    ++i;
    const std::size_t minor_start = i;
    if (!digits() || at(i) != ' ')
        return false;
    const int minor = number(minor_start, i);
    ++i;
    const std::size_t code_start = i;
    if (!digits() || at(i) != ' ')
        return false;
    // A status code has three digits; an absurdly long one stays out of
    // range below.
    const int code = number(code_start, i);
    // Outside 100 to 599 a number is no HTTP status, and as an error code
    // 0 would read as success and 1 to 3 as this library's own errors.
    if (code < 100 || code > 599)
        return false;
    ++i;
    // The reason phrase may be empty and runs over printable bytes and bytes above 0x7F; a TAB or
    // other control byte stops it and must then be the CR.
    while (i < size)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!((c >= 0x20 && c <= 0x7E) || c >= 0x80))
            break;
        ++i;
    }
    if (at(i) != '\r' || i >= size)
        return false;
    ++i;
    if (i >= size || text[i] != '\n')
        return false;
    // For "HTTP/1.1 200 OK\r\n" the LF is at index 16, so status is 200, length is 17, and version
    // is 1.1.
    status = code;
    length = i + 1;
    version.major = major;
    version.minor = minor;
    return true;
}

bool is_chunked_framing(const std::string& transfer_codings)
{
    // The last coding that changes the bytes: a list may hold empty
    // elements, and "identity" leaves the bytes as they are, wherever it
    // stands ("chunked, identity" is still a chunked body).
    std::string last;
    // "gzip, chunked" and "chunked, identity" give true; "chunked, gzip" and an empty list give
    // false.
    for_each_list_element(transfer_codings, [&](const std::string& coding) {
        if (!same_header_name(coding, "identity"))
            last = coding;
    });
    return same_header_name(last, "chunked");
}

bool read_length_list(const std::vector<std::string>& values, std::uint64_t& length)
{
    // readable starts false for an empty list, so a reply with no Content-Length header is
    // reported as having no length.
    bool readable = !values.empty();
    bool seen = false;
    bool in_header = false;
    std::uint64_t agreed = 0;
    const auto read_number = [&](const std::string& item) {
        in_header = true;
        std::uint64_t number = 0;
        for (const char c : item)
        {
            const unsigned digit = static_cast<unsigned>(c - '0');
            // The bound keeps number * 10 + digit within 64 bits; the digit is only used once
            // is_digit has passed, which the || guarantees.
            if (!is_digit(c) || number > (~std::uint64_t(0) - digit) / 10)
            {
                readable = false;
                return;
            }
            number = number * 10 + digit;
        }
        // Every number after the first must equal the one before: "42, 42" gives 42, and "42, 43"
        // gives false.
        readable = readable && (!seen || number == agreed);
        seen = true;
        agreed = number;
    };
    for (const std::string& value : values)
    {
        // A header without a number is no length to go by.
        in_header = false;
        for_each_list_element(value, read_number);
        // A value holding only blanks or commas delivers no element, leaves in_header false, and
        // so makes the list unreadable.
        readable = readable && in_header;
    }
    if (!readable)
        return false;
    length = agreed;
    return true;
}

std::vector<std::string> list_elements(const std::string& list)
{
    std::vector<std::string> elements;
    for_each_list_element(list, [&](const std::string& element) { elements.push_back(element); });
    return elements;
}

bool has_connection_option(const std::string& values, const std::string& option)
{
    bool found = false;
    // For the values "keep-alive, Close" and the option "close" this gives true, because case is
    // ignored.
    for_each_list_element(values, [&](const std::string& item) { found = found || same_header_name(item, option); });
    return found;
}

bool read_header_block(const std::string& block, std::string& location, std::string& transfer_codings)
{
    framing_fields fields;
    const bool read = read_header_block(block, location, fields);
    transfer_codings = fields.transfer_codings;
    return read;
}

bool read_header_block(const std::string& block, std::string& location, framing_fields& fields)
{
    // fields starts empty each call, while location is written only when a Location header is
    // read, so without one it keeps what the caller passed in; a repeated Location leaves the last
    // one.
    fields = framing_fields();
    enum state_t
    {
        first_line_start,
        in_name,
        after_colon,
        in_value,
        expect_line_lf,
        next_line_start,
        continuation,
        expect_final_lf
    };

    state_t state = first_line_start;
    std::string name;
    std::string value;
    auto deliver = [&]() {
        // Blanks after the value are not part of it.
        value.erase(value.find_last_not_of(" \t") + 1);
        if (same_header_name(name, "Location"))
            location = value;
        else if (same_header_name(name, "Transfer-Encoding"))
            join_value(fields.transfer_codings, value);
        else if (same_header_name(name, "Connection"))
            join_value(fields.connection, value);
        else if (same_header_name(name, "Content-Length"))
            fields.content_lengths.push_back(value);
        name.clear();
        value.clear();
    };

    // Each byte moves the state; any byte not allowed where it stands makes the whole block fail.
    for (const char c : block)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (state)
        {
        case first_line_start:
            if (c == '\r')
                state = expect_final_lf;
            else if (is_token_char(c))
            {
                name.assign(1, c);
                state = in_name;
            }
            else
                return false;
            break;
        case in_name:
            if (c == ':')
                state = after_colon;
            else if (is_token_char(c))
                name += c;
            else
                return false;
            break;
        case after_colon:
            // Blanks before the value are optional, and so is the value.
            if (c == ' ' || c == '\t')
                ;
            else if (c == '\r')
                state = expect_line_lf;
            else if (!is_control(u))
            {
                value += c;
                state = in_value;
            }
            else
                return false;
            break;
        case in_value:
            if (c == '\r')
                state = expect_line_lf;
            else if (is_value_char(c))
                value += c;
            else
                return false;
            break;
        case expect_line_lf:
            if (c == '\n')
                state = next_line_start;
            else
                return false;
            break;
        // A header is delivered only when the next line's first byte shows it is not folded, so
        // continuation lines join the value before it is stored.
        case next_line_start:
            if (c == ' ' || c == '\t')
                state = continuation;
            else if (c == '\r')
            {
                deliver();
                state = expect_final_lf;
            }
            else if (is_token_char(c))
            {
                deliver();
                name.assign(1, c);
                state = in_name;
            }
            else
                return false;
            break;
        case continuation:
            if (c == ' ' || c == '\t')
                ;
            else if (c == '\r')
                state = expect_line_lf;
            else if (!is_control(u))
            {
                // A folded line goes on with the value after one blank,
                // as if it had been written on the same line (the blanks
                // that ended the line before are not part of the value).
                value.erase(value.find_last_not_of(" \t") + 1);
                if (!value.empty())
                    value += ' ';
                value += c;
                state = in_value;
            }
            else
                return false;
            break;
        case expect_final_lf:
            // The result is decided at the byte after the final CR; bytes after that LF are not
            // looked at.
            return c == '\n';
        }
    }
    // Reached when the block ends before its empty line, as with a head cut short.
    return false;
}

bool is_separator_char(char c)
{
    switch (c)
    {
    case '\t': case ' ': case '(': case ')': case '<': case '>': case '@':
    case ',': case ';': case ':': case '\\': case '"': case '/': case '[':
    case ']': case '?': case '=': case '{': case '}':
        return true;
    default:
        return false;
    }
}

bool same_header_name(const std::string& a, const std::string& b)
{
    // "Content-Length" and "content-length" are equal here; names of different lengths never are.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace detail
} // namespace urdl
