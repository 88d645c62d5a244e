/*
 * Splits an absolute URL into protocol, user info, host, port, path, query and fragment, and joins
 * them back in compose. parse moves one pointer left to right, measuring each part with strcspn up
 * to its next delimiter. The error-code form gives invalid_argument with an empty result, and the
 * other forms throw it. The path is kept as written, but it must percent-decode cleanly.
 */
#include "urdl/url_parts.hpp"

#include "base/hex_digit.hpp"
#include "urdl/http_wire_format.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <cstring>

namespace urdl {

namespace {

// Length of the span of text starting at p that holds none of the
// characters in stops (like strcspn).
std::size_t span_to(const char* p, const char* stops)
{
    return std::strcspn(p, stops);
}

url_parts fail(boost::system::error_code& ec)
{
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return url_parts();
}

// The port that digits name, 0 when they name none of 1 to 65535: a
// number read into 16 bits would wrap (65616 would dial 80), and port 0
// reaches no server. Leading zeros count for nothing.
std::uint16_t read_port(const std::string& digits)
{
    unsigned long value = 0;
    for (const char c : digits)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
        // Checked after each digit, so value cannot overflow: "99999" gives 0 at its fifth digit,
        // "00080" gives 80, and empty text gives 0.
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535)
            return 0;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

url_parts::url_parts()
    : ipv6_host(false)
{
}

url_parts::url_parts(const std::string& text)
    : url_parts(parse(text))
{
}

url_parts url_parts::parse(const char* text, boost::system::error_code& ec)
{
    url_parts result;
    const char* p = text;

    // Protocol, lower-cased, then "://".
    std::size_t n = span_to(p, ":");
    result.protocol.assign(p, n);
    for (char& c : result.protocol)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p += n;
    if (std::strncmp(p, "://", 3) != 0)
        return fail(ec);
    p += 3;

    // User info: text before an '@' that comes ahead of the host's end.
    n = span_to(p, "@:[/?#");
    if (p[n] == '@')
    {
        result.user_info.assign(p, n);
        p += n + 1;
    }
    else if (p[n] == ':')
    {
        // A ':' starts either a password or a port: only an '@' before the next '/', '?' or '#'
        // makes it user info, so "u:p@h" takes "u:p" while "h:8080/x" leaves p at the host.
        std::size_t m = n + span_to(p + n, "@/?#");
        if (p[m] == '@')
        {
            result.user_info.assign(p, m);
            p += m + 1;
        }
    }

    // Host.
    if (*p == '[')
    {
        const char* end = std::strchr(p + 1, ']');
        if (!end)
            return fail(ec);
        result.host.assign(p + 1, end);
        result.ipv6_host = true;
        p = end + 1;
        // After ']' only a port, path, query, fragment or the end may follow; "[::1]x" fails.
        if (*p != '\0' && *p != ':' && *p != '/' && *p != '?' && *p != '#')
            return fail(ec);
    }
    else
    {
        n = span_to(p, ":/?#");
        result.host.assign(p, n);
        p += n;
    }

    // Port.
    if (*p == ':')
    {
        ++p;
        n = span_to(p, "/?#");
        // A ':' with no digits after it, as in "h:/", fails instead of falling back to the default
        // port.
        if (n == 0)
            return fail(ec);
        result.port.assign(p, n);
        // The text is stored as written, leading zeros included; read_port only validates it here.
        if (read_port(result.port) == 0)
            return fail(ec);
        p += n;
    }

    // Path.
    if (*p == '/')
    {
        n = span_to(p, "?#");
        result.path.assign(p, n);
        std::string decoded;
        // Decoding here only validates the path; the decoded text is dropped.
        if (!decode_path(result.path, decoded))
            return fail(ec);
        p += n;
    }
    else
    {
        result.path = "/";
    }

    // Query.
    if (*p == '?')
    {
        ++p;
        n = span_to(p, "#");
        result.query.assign(p, n);
        p += n;
    }

    // Fragment.
    if (*p == '#')
    {
        ++p;
        // The fragment takes all the rest of the text, '#' and '?' included.
        result.fragment.assign(p);
    }

    ec = boost::system::error_code();
    return result;
}

url_parts url_parts::parse(const char* text)
{
    boost::system::error_code ec;
    url_parts result = parse(text, ec);
    if (ec)
        throw boost::system::system_error(ec, "");
    return result;
}

url_parts url_parts::parse(const std::string& text)
{
    return parse(text.c_str());
}

std::uint16_t url_parts::port_number() const
{
    if (!port.empty())
        return read_port(port);
    if (protocol == "http")
        return 80;
    if (protocol == "https")
        return 443;
    if (protocol == "ftp")
        return 21;
    return 0;
}

std::string url_parts::decoded_path() const
{
    std::string decoded;
    // The result of the check is ignored: an invalid path gives the text decoded up to its first
    // bad byte.
    decode_path(path, decoded);
    return decoded;
}

std::string url_parts::compose(int components) const
{
    std::string s;
    if ((components & protocol_component) && !protocol.empty())
    {
        s += protocol;
        s += "://";
    }
    if ((components & user_info_component) && !user_info.empty())
    {
        s += user_info;
        s += "@";
    }
    // The host is written even when empty; the brackets restore an IPv6 literal as parse found it.
    if (components & host_component)
    {
        if (ipv6_host)
            s += "[";
        s += host;
        if (ipv6_host)
            s += "]";
    }
    if ((components & port_component) && !port.empty())
    {
        s += ":";
        s += port;
    }
    if ((components & path_component) && !path.empty())
        s += path;
    if ((components & query_component) && !query.empty())
    {
        s += "?";
        s += query;
    }
    if ((components & fragment_component) && !fragment.empty())
    {
        s += "#";
        s += fragment;
    }
    return s;
}

bool url_parts::decode_path(const std::string& in, std::string& out)
{
    // '%' is not in the list, so each one takes the escape branch; the NUL test keeps strchr from
    // matching the list's terminator.
    static const char allowed[] = "!$&'()*+,-./:;=@_~";
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const char c = in[i];
        // Bytes above 0x7F are classified by the locale; only a byte the
        // locale calls alphanumeric passes.
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            (c != '\0' && std::strchr(allowed, c)))
        {
            out += c;
        }
        else if (c == '%')
        {
            // The '%' and two more bytes must remain: in "a%4", i=1 with size 3 leaves 2, so it
            // fails.
            if (in.size() - i < 3)
                return false;
            const int hi = hex_digit_value(in[i + 1]);
            const int lo = hex_digit_value(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            // "%2F" gives 2*16+15 = 47, a '/' byte, so a decoded path may hold separators that the
            // raw path did not.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        else
        {
            return false;
        }
    }
    return true;
}

bool same_host(const url_parts& a, const url_parts& b)
{
    // Host names, like header names, are compared without case.
    return a.port_number() == b.port_number() && detail::same_header_name(a.host, b.host);
}

} // namespace urdl
