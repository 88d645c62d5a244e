/*
 * Analyses a Metacafe video page: the title and thumbnail address come from two HTML tags, and the
 * duration and a URL-encoded media-data block come from script members. Once its escaped slashes
 * are undone and it passes the size and nesting bounds, the media data is read as JSON to name a
 * standard and a high-definition stream. parse_metacafe fetches the page, reads these values and
 * fetches the thumbnail, then probes each named stream at its quality. Every probe adds to one
 * shared list of formats and one record of faults, which finish_probed_entry turns into the entry.
 */
#include "parser/metacafe_extractor.hpp"

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "media/stream_probe.hpp"
#include "parser/extractor_support.hpp"

namespace kestrel {
namespace downloader {

// 1 << 20 is 1,048,576 bytes, measured on the text after its slashes are unescaped.
const std::size_t max_media_data_size = 1 << 20;
const std::size_t max_media_data_depth = 64;

namespace {

// True when objects and arrays nest deeper than the limit anywhere in the
// text (brackets inside strings do not count).
bool nests_deeper_than(const std::string& json, std::size_t limit)
{
    // One counter serves both kinds of bracket, so only depth is measured, not whether the
    // brackets pair up.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // With limit 64, the 65th unclosed opener makes depth 65 and returns at once, without
            // scanning the rest.
            if (++depth > limit)
                return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string stream_url(const boost::property_tree::ptree& media, const std::string& name)
{
    std::string url = media.get<std::string>(name + ".mediaURL", std::string());
    const std::string key = media.get<std::string>(name + ".key", std::string());
    if (!key.empty())
        url += "?__gda__=" + key;
    return url;
}

} // namespace

std::string metacafe_get_title(const std::string& body)
{
    // Matches only double-quoted attributes with name before content; group 1 runs up to the next
    // double quote.
    static const std::string pattern =
        "<meta[\\s]+name[\\s]*=[\\s]*\"title\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\"";
    const boost::regex expression(pattern);
    boost::smatch match;
    if (!boost::regex_search(body, match, expression))
        return "Unknown";
    return match.str(1);
}

std::string metacafe_get_thumbnail(const std::string& body)
{
    // Same shape as the title pattern, with rel before href.
    return regex_first_group("<link[\\s]+rel[\\s]*=[\\s]*\"image_src\"[\\s]+href[\\s]*=[\\s]*\"([^\"]*)\"", body);
}

metacafe_streams metacafe_read_media_data(const std::string& media_data)
{
    metacafe_streams streams;
    std::string json = media_data;
    unescape_json_slashes(json);
    // Both bounds are checked before read_json, so an oversized or deeply nested block is never
    // handed to the parser.
    if (json.size() > max_media_data_size || nests_deeper_than(json, max_media_data_depth))
        return streams;

    std::istringstream in(json);
    try {
        boost::property_tree::ptree media;
        boost::property_tree::read_json(in, media);
        streams.standard = stream_url(media, "MP4");
        streams.high_definition = stream_url(media, "highDefinitionMP4");
    } catch (const boost::exception&) {
        // Not JSON: no stream can be named, the video is still returned.
        streams = metacafe_streams();
    }
    return streams;
}

boost::shared_ptr<media_download_list> parse_metacafe(const std::string& page_url)
{
    const service_page page = fetch_service_page(page_url, "Keep-Alive");
    const std::string title = metacafe_get_title(page.body);
    // A title that is not UTF-8 ends the analysis before anything more is
    // asked of the service.
    utf8_to_wide(title);
    // URL-decoded here; metacafe_read_media_data then undoes the escaped slashes.
    const std::string media_data = url_decode(json_string_value(page.body, "mediaData"));
    const std::int32_t duration_ms = duration_ms_from_seconds(json_string_value(page.body, "duration"));
    const boost::shared_ptr<std::vector<unsigned char>> thumbnail =
        fetch_thumbnail(metacafe_get_thumbnail(page.body));
    const metacafe_streams streams = metacafe_read_media_data(media_data);

    // The entries refer into streams, which lives until the function returns. The standard stream
    // is probed before the high-definition one.
    const struct {
        const std::string& url;
        std::int32_t quality;
    } candidates[] = {
        {streams.standard, quality_360p_alt},
        {streams.high_definition, quality_720p_alt},
    };
    std::vector<media_format> formats;
    probe_faults probes;
    for (const auto& c : candidates) {
        // Unreadable media data leaves both addresses empty, so both are skipped and the entry has
        // no formats.
        if (c.url.empty())
            continue;
        stream_candidate candidate;
        candidate.url = c.url;
        candidate.quality = c.quality;
        // Each probe gets the page's cookies, an empty string and "keep-alive".
        probe_stream(candidate, page.cookies, std::string(), "keep-alive", duration_ms, formats, &probes);
    }

    return finish_probed_entry(std::move(formats), title, thumbnail, duration_ms, page_url, probes);
}

} // namespace downloader
} // namespace kestrel
