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

bool is_control(unsigned char c)
{
    return c <= 0x1F || c == 0x7F;
}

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
    return !has_control_byte(url.host) && !has_control_byte(url.path) && !has_control_byte(url.query);
}

bool fits_request_head(const url_parts& url, const option_set& options)
{
    if (!fits_request_head(url))
        return false;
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
    r += url.compose(url_parts::path_component | url_parts::query_component);
    r += " HTTP/1.0\r\n";
    r += "Host: ";
    r += url.compose(url_parts::host_component | url_parts::port_component);
    r += "\r\n";
    r += "Accept: */*\r\n";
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
    const auto is_cookie = [](const http_header_list::value_type& h) { return same_header_name(h.first, "Cookie"); };
    if (!send_cookies)
        extra.erase(std::remove_if(extra.begin(), extra.end(), is_cookie), extra.end());
    r += write_extra_headers(extra);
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
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < size ? text[k] : '\0'; };
    auto digits = [&]() {
        const std::size_t start = i;
        while (i < size && is_digit(text[i]))
            ++i;
        return i > start;
    };

    if (size < 5 || std::memcmp(text, "HTTP/", 5) != 0)
        return false;
    i = 5;
    if (!digits() || at(i) != '.')
        return false;
    ++i;
    if (!digits() || at(i) != ' ')
        return false;
    ++i;
    const std::size_t code_start = i;
    if (!digits() || at(i) != ' ')
        return false;
    int code = 0;
    for (std::size_t k = code_start; k < i; ++k)
    {
        // A status code has three digits; keep an absurdly long one from
        // overflowing (it stays out of range below).
        if (code < 100000)
            code = code * 10 + (text[k] - '0');
    }
    // Outside 100 to 599 a number is no HTTP status, and as an error code
    // 0 would read as success and 1 to 3 as this library's own errors.
    if (code < 100 || code > 599)
        return false;
    ++i;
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
    status = code;
    length = i + 1;
    return true;
}

bool read_header_block(const std::string& block, std::string& location)
{
    std::string ignored;
    return read_header_block(block, location, ignored);
}

bool is_chunked_framing(const std::string& transfer_codings)
{
    // The last coding that changes the bytes: a list may hold empty
    // elements, and "identity" leaves the bytes as they are, wherever it
    // stands ("chunked, identity" is still a chunked body).
    std::string last;
    std::size_t start = 0;
    while (start <= transfer_codings.size())
    {
        std::size_t comma = transfer_codings.find(',', start);
        if (comma == std::string::npos)
            comma = transfer_codings.size();
        const std::size_t first = transfer_codings.find_first_not_of(" \t", start);
        if (first < comma)
        {
            const std::size_t end = transfer_codings.find_last_not_of(" \t", comma - 1);
            const std::string coding = transfer_codings.substr(first, end - first + 1);
            if (!same_header_name(coding, "identity"))
                last = coding;
        }
        start = comma + 1;
    }
    return same_header_name(last, "chunked");
}

bool read_header_block(const std::string& block, std::string& location, std::string& transfer_codings)
{
    transfer_codings.clear();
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
        {
            if (!transfer_codings.empty())
                transfer_codings += ", ";
            transfer_codings += value;
        }
        name.clear();
        value.clear();
    };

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
                // as if it had been written on the same line.
                if (!value.empty())
                    value += ' ';
                value += c;
                state = in_value;
            }
            else
                return false;
            break;
        case expect_final_lf:
            return c == '\n';
        }
    }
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
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace detail
} // namespace urdl
