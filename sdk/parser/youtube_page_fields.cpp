#include "parser/youtube_page_fields.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "parser/extractor_support.hpp"

namespace kestrel {
namespace downloader {

namespace {

// The opening of the page's player configuration object.
const char player_config_marker[] = "'PLAYER_CONFIG'\\s*:\\s*[\\{]";

// The value of a member searched "after the PLAYER_CONFIG marker" is that
// of the last member after the marker's brace, as a greedy ".*" between the
// two would give. Searching from the end for the key and trying the member
// pattern there keeps the work linear in the page, where one combined
// pattern backtracks over the rest of the page for every marker it meets.
//
// literal is the text every member match starts with; member is the member
// pattern (starting with that literal), whose group 1 is returned.
std::string last_member_after_marker(const std::string& text, const std::string& literal,
                                     const std::string& member)
{
    const boost::regex marker(player_config_marker);
    boost::smatch found;
    if (!boost::regex_search(text, found, marker))
        return std::string();
    const std::string::size_type from =
        static_cast<std::string::size_type>(found[0].second - text.begin());

    const boost::regex expression(member);
    std::string::size_type at = text.rfind(literal);
    while (at != std::string::npos && at >= from) {
        boost::smatch match;
        if (boost::regex_search(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), match,
                                expression, boost::match_continuous))
            return match[1].matched ? match.str(1) : std::string();
        if (at == 0)
            break;
        at = text.rfind(literal, at - 1);
    }
    return std::string();
}

std::string quoted_key(const std::string& key)
{
    return "\"" + key + "\"";
}

std::string number_member_pattern(const std::string& key)
{
    return quoted_key(key) + "\\s*:\\s*([\\d]*)";
}

// The meta and heading readers leave out untouched when they find nothing.
bool assign_if_found(const std::string& value, std::string& out)
{
    if (value.empty())
        return false;
    out = value;
    return true;
}

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One "&#N;" reference. Up to 127 the number is the byte itself. Above
// that a single byte would not be UTF-8, and the title would then fail its
// conversion to wide text, taking the whole attempt with it; the code point
// is written as UTF-8 instead, and a number that names no character
// (a surrogate, or beyond U+10FFFF) becomes the replacement character.
struct html_numeric_entity_formatter {
    std::string operator()(const boost::smatch& match) const
    {
        // Throws boost::bad_lexical_cast for a number beyond 32 bits.
        const std::int32_t n = boost::lexical_cast<std::int32_t>(match.str(1));
        const std::uint32_t cp = static_cast<std::uint32_t>(n);
        std::string out;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            append_utf8(out, 0xFFFD);
        else
            append_utf8(out, cp);
        return out;
    }
};

} // namespace

bool player_config_string(const std::string& text, const std::string& key, std::string& out)
{
    out = last_member_after_marker(text, quoted_key(key), json_string_member_pattern(key));
    return !out.empty();
}

bool json_string_field(const std::string& text, const std::string& key, std::string& out)
{
    out = json_string_value(text, key);
    return !out.empty();
}

bool player_config_length_seconds(const std::string& text, std::string& out)
{
    out = last_member_after_marker(text, quoted_key("length_seconds"),
                                   number_member_pattern("length_seconds"));
    return !out.empty();
}

bool json_length_seconds(const std::string& text, std::string& out)
{
    out = regex_first_group(number_member_pattern("length_seconds"), text);
    return !out.empty();
}

bool meta_title(const std::string& text, std::string& out)
{
    return assign_if_found(
        regex_first_group("<meta[\\s]+name[\\s]*=[\\s]*\"title\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\"",
                          text),
        out);
}

bool h1_title(const std::string& text, std::string& out)
{
    return assign_if_found(regex_first_group("<h1 id=\"vt\" dir=\"ltr\">([^<]*)</h1>", text), out);
}

bool meta_og_image(const std::string& text, std::string& out)
{
    return assign_if_found(
        regex_first_group(
            "<meta[\\s]+property[\\s]*=[\\s]*\"og:image\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\"", text),
        out);
}

bool json_video_id(const std::string& text, std::string& out)
{
    std::string value;
    json_string_field(text, "video_id", value);
    return assign_if_found(value, out);
}

bool get_youtube_video_id(const std::string& text, std::string& out)
{
    out = regex_first_group("watch\\?v=([^\"&\\s\\\\]+)", text);
    if (!out.empty())
        return true;
    return json_video_id(text, out);
}

namespace {

// A string member: PLAYER_CONFIG first, then anywhere in the page.
std::string page_string_member(const std::string& page, const std::string& key)
{
    std::string value;
    if (player_config_string(page, key, value))
        return value;
    json_string_field(page, key, value);
    return value;
}

} // namespace

std::string get_video_id_from_page(const std::string& page)
{
    return page_string_member(page, "video_id");
}

std::string get_youtube_token(const std::string& page)
{
    return page_string_member(page, "t");
}

std::int64_t get_length_seconds(const std::string& page)
{
    std::string seconds;
    if (!player_config_length_seconds(page, seconds))
        json_length_seconds(page, seconds);
    try {
        return boost::lexical_cast<std::int64_t>(seconds);
    } catch (...) {
        // A missing, quoted or oversized value: the duration is optional.
        return 0;
    }
}

std::string decode_html_numeric_entities(const std::string& text)
{
    static const boost::regex reference("&#([\\d]+);");
    return boost::regex_replace(text, reference, html_numeric_entity_formatter());
}

void extract_youtube_title(const std::string& page, std::string& title)
{
    std::string candidate;
    if (!meta_title(page, candidate) && !player_config_string(page, "title", candidate)
        && !json_string_field(page, "title", candidate) && !h1_title(page, candidate))
        return;
    std::string decoded = decode_html_numeric_entities(candidate);
    decode_html_entities(decoded);
    title = decode_unicode_escapes(decoded);
}

bool get_iurl(const std::string& page, std::string& out)
{
    std::string value = page_string_member(page, "iurl");
    if (value.empty())
        return false;
    unescape_json_slashes(value);
    out = value;
    return true;
}

std::string get_thumbnail_url(const std::string& page)
{
    std::string url;
    if (meta_og_image(page, url) || get_iurl(page, url))
        return url;
    return std::string();
}

namespace {

struct hl_formatter {
    std::string operator()(const boost::smatch&) const { return "hl=en-US"; }
};

} // namespace

std::string force_english_hl(const std::string& url)
{
    if (url.find("hl=") == std::string::npos)
        return url + "&hl=en-US";
    static const boost::regex language("hl=[^&]+");
    return boost::regex_replace(url, language, hl_formatter());
}

std::string get_asr_caption_url(const std::string& page)
{
    std::string url = page_string_member(page, "ttsurl");
    unescape_json_slashes(url);
    url = decode_unicode_escapes4(url);
    return force_english_hl(url) + "&type=track&lang=en&name&kind=asr&fmt=1";
}

} // namespace downloader
} // namespace kestrel
