#include "http/text_decoding.hpp"

#include <cstdint>
#include <cstdlib>

#include <boost/algorithm/string/replace.hpp>

#include "base/string_conv.hpp"

namespace {

bool is_unreserved(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_':
        return true;
    default:
        return false;
    }
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Shared body of the two escape formatters. Reads at most max_digits leading
// hex digits of group 1, takes offset off the value and writes its low 16
// bits as one UTF-16 code unit in UTF-8, followed by the unread rest of the
// group. Without a leading hex digit the whole escape stays as written.
//
// The digits are capped so that a letter or digit that merely follows an
// escape ("\u00e9t") is not swallowed into it: JSON escapes carry exactly
// four digits, the percent escapes six.
std::string format_escape(const boost::smatch& match, std::size_t max_digits, std::uint32_t offset)
{
    try {
        const std::string group = match.str(1);
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < group.size() && digits < max_digits) {
            const int d = hex_digit_value(group[digits]);
            if (d < 0)
                break;
            value = value * 16 + static_cast<std::uint32_t>(d);
            ++digits;
        }
        if (digits == 0)
            return match.str(0);
        value -= offset;
        const std::wstring unit(1, static_cast<wchar_t>(value & 0xFFFFu));
        return wide_to_utf8(unit) + group.substr(digits);
    } catch (...) {
        return "X";
    }
}

} // namespace

std::string url_encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string url_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            // Only the two characters after "%" take part, whatever they are.
            const char pair[3] = {text[i + 1], text[i + 2], '\0'};
            const long value = std::strtol(pair, nullptr, 16);
            out += static_cast<char>(static_cast<unsigned long>(value) & 0xFFu);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void decode_html_entities(std::string& text)
{
    boost::algorithm::replace_all(text, "&amp;", "&");
    boost::algorithm::replace_all(text, "&lt;", "<");
    boost::algorithm::replace_all(text, "&gt;", ">");
    boost::algorithm::replace_all(text, "&apos;", "'");
    boost::algorithm::replace_all(text, "&quot;", "\"");
}

std::string unicode_escape_formatter::operator()(const boost::smatch& match) const
{
    return format_escape(match, 4, 0);
}

std::string escaped_percent_formatter::operator()(const boost::smatch& match) const
{
    return format_escape(match, 6, 0x2500u);
}

std::string decode_unicode_escapes(const std::string& text)
{
    static const boost::regex escape("\\\\u([0-9a-zA-Z]+)");
    return boost::regex_replace(text, escape, unicode_escape_formatter());
}

std::string decode_unicode_escapes4(const std::string& text)
{
    static const boost::regex escape("\\\\u([0-9a-zA-Z]{4})");
    return boost::regex_replace(text, escape, unicode_escape_formatter());
}

std::string decode_escaped_percent_sequences(const std::string& text)
{
    static const boost::regex escape("\\\\u([0-9a-zA-Z]{6})");
    return boost::regex_replace(text, escape, escaped_percent_formatter());
}

std::string regex_first_group(const std::string& pattern,
                              std::string::const_iterator begin,
                              std::string::const_iterator end)
{
    const boost::regex expression(pattern);
    boost::smatch match;
    if (!boost::regex_search(begin, end, match, expression))
        return std::string();
    return match[1].matched ? match.str(1) : std::string();
}

std::string regex_first_group(const std::string& pattern, const std::string& text)
{
    return regex_first_group(pattern, text.begin(), text.end());
}

void unescape_json_slashes(std::string& text)
{
    boost::algorithm::replace_all(text, "\\/", "/");
}
