#include "http/text_decoding.hpp"

#include <cstdint>
#include <cstdlib>

#include <boost/algorithm/string/replace.hpp>

#include "base/hex_digit.hpp"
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

// The byte value an escape of a percent-encoded byte ("\u0025XX") stands
// for; -1 for any other escape.
int escaped_byte(const boost::smatch& match)
{
    const std::string group = match.str(1);
    if (group.size() != 6 || group.compare(0, 4, "0025") != 0)
        return -1;
    const int high = hex_digit_value(group[4]);
    const int low = hex_digit_value(group[5]);
    if (high < 0 || low < 0)
        return -1;
    return high * 16 + low;
}

bool in_range(char c, unsigned char low, unsigned char high)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= low && u <= high;
}

// The lead bytes of well-formed UTF-8 sequences of two to four bytes, with
// the range their second byte must lie in (the later ones: 0x80 to 0xBF).
// The narrowed ranges leave out overlong forms, surrogates and values
// beyond U+10FFFF.
struct utf8_lead {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};
const utf8_lead utf8_leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the well-formed UTF-8 sequence at bytes[i], 0 when none
// starts there (a cut-off sequence included).
std::size_t utf8_sequence_length(const std::string& bytes, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80)
        return 1;
    for (const utf8_lead& l : utf8_leads) {
        if (lead < l.first || lead > l.last)
            continue;
        if (bytes.size() - i < l.length || !in_range(bytes[i + 1], l.second_low, l.second_high))
            return 0;
        for (std::size_t k = 2; k < l.length; ++k)
            if (!in_range(bytes[i + k], 0x80, 0xBF))
                return 0;
        return l.length;
    }
    return 0;
}

bool is_well_formed_utf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Appends the bytes of a run of escaped bytes: as they are when they form
// UTF-8 (the page percent-encoded a UTF-8 text), else each byte as the
// character of its value, so that a Latin-1 byte still gives its letter.
void append_escaped_bytes(std::string& out, const std::string& run)
{
    if (is_well_formed_utf8(run)) {
        out += run;
        return;
    }
    for (const char c : run)
        out += wide_to_utf8(std::wstring(1, static_cast<wchar_t>(static_cast<unsigned char>(c))));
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
    std::string out;
    // The bytes of the escapes met so far one right after the other.
    std::string run;
    const auto end_run = [&out, &run] {
        append_escaped_bytes(out, run);
        run.clear();
    };
    std::string::const_iterator copied = text.begin();
    for (boost::sregex_iterator it(text.begin(), text.end(), escape), end; it != end; ++it) {
        const boost::smatch& match = *it;
        if (match[0].first != copied) {
            end_run();
            out.append(copied, match[0].first);
        }
        const int byte = escaped_byte(match);
        if (byte >= 0) {
            run += static_cast<char>(byte);
        } else {
            end_run();
            out += escaped_percent_formatter()(match);
        }
        copied = match[0].second;
    }
    end_run();
    out.append(copied, text.end());
    return out;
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
