#include "parser/vimeo_extractor.hpp"

#include <cstdint>
#include <utility>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "media/stream_probe.hpp"
#include "parser/extractor_support.hpp"
#include "parser/service_hosts.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

const std::size_t max_vimeo_qualities = 16;

namespace {

// The quality code of a listed quality name; 0 for a name the player
// knows but this program does not offer.
std::int32_t vimeo_quality_code(const std::string& name)
{
    if (name == "hd")
        return quality_720p_alt;
    if (name == "sd")
        return quality_360p_alt;
    if (name == "mobile")
        return quality_240p_alt;
    return 0;
}

// The values are inserted as the page wrote them: the player expects them
// unencoded.
std::string vimeo_player_url(const std::string& clip_id, const std::string& signature,
                             const std::string& timestamp, const std::string& quality)
{
    return "http://" + service_hosts::get(service_hosts::vimeo_player) + "/play_redirect?clip_id=" + clip_id
           + "&sig=" + signature + "&time=" + timestamp + "&quality=" + quality;
}

void strip_quotes(std::string& name)
{
    const std::string::size_type first = name.find_first_not_of('"');
    if (first == std::string::npos) {
        name.clear();
        return;
    }
    name.erase(0, first);
    name.erase(name.find_last_not_of('"') + 1);
}

} // namespace

std::string vimeo_clip_id_from_url(const std::string& url)
{
    return regex_first_group("[^\\d]+([\\d]+)", url);
}

// Each reader below is the search  "key".*?:.*?VALUE  (or the canonical
// link's  <link.*?rel=.*?"canonical".*?href="\/(\d+)"), run in linear time.
std::string vimeo_get_canonical_clip_id(const std::string& body)
{
    return chained_first_group(body, {"<link", "rel=", "\"canonical\""}, "href=\"\\/(\\d+)\"");
}

std::string vimeo_get_signature(const std::string& body)
{
    return chained_first_group(body, {"\"signature\"", ":"}, "\"([^\"]+)\"");
}

std::string vimeo_get_timestamp(const std::string& body)
{
    return chained_first_group(body, {"\"timestamp\"", ":"}, "([\\d]+)");
}

std::vector<std::string> vimeo_get_qualities(const std::string& body)
{
    static const std::string key = "\"qualities\"";
    std::string list;
    // Without a "]" after the key's colon no array can follow it; asking
    // the regular expression anyway would scan to the end from every "[".
    const std::string::size_type found = body.find(key);
    const std::string::size_type colon = found == std::string::npos ? found : body.find(':', found + key.size());
    if (colon != std::string::npos && body.find(']', colon) != std::string::npos)
        list = chained_first_group(body, {key, ":"}, "\\[([^\\]]+)\\]");

    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (names.size() < max_vimeo_qualities) {
        const std::string::size_type comma = list.find(',', start);
        names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        strip_quotes(names.back());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

std::string vimeo_get_thumbnail(const std::string& body)
{
    std::string url = chained_first_group(body, {"\"thumbnail\"", ":"}, "\"([^\"]+)\"");
    unescape_json_slashes(url);
    return url;
}

std::string vimeo_get_duration(const std::string& body)
{
    return chained_first_group(body, {"\"duration\"", ":"}, "([\\d]+)");
}

// The search  "title"[^:]*:[^"]*"([^"]+)"  in linear time. From a "title"
// key the match is fixed: the first colon after it, the first quote after
// that, and a non-empty run up to the next quote. Every key before the
// same colon shares that outcome, so after a failure the search goes on
// behind the colon instead of retrying each of them.
std::string vimeo_get_title(const std::string& body)
{
    static const std::string key = "\"title\"";
    std::string::size_type position = 0;
    for (;;) {
        const std::string::size_type found = body.find(key, position);
        if (found == std::string::npos)
            return std::string();
        const std::string::size_type colon = body.find(':', found + key.size());
        if (colon == std::string::npos)
            return std::string();
        const std::string::size_type open = body.find('"', colon + 1);
        if (open == std::string::npos)
            return std::string();
        const std::string::size_type close = body.find('"', open + 1);
        if (close == std::string::npos)
            return std::string();
        if (close > open + 1)
            return body.substr(open + 1, close - open - 1);
        position = colon + 1;
    }
}

boost::shared_ptr<media_download_list> parse_vimeo_page(const std::string& page_url, bool id_from_url)
{
    std::string clip_id = id_from_url ? vimeo_clip_id_from_url(page_url) : std::string();

    const service_page page = fetch_service_page(page_url, "Keep-Alive");
    if (clip_id.empty())
        clip_id = vimeo_get_canonical_clip_id(page.body);

    const std::string signature = vimeo_get_signature(page.body);
    const std::string timestamp = vimeo_get_timestamp(page.body);
    const std::vector<std::string> qualities = vimeo_get_qualities(page.body);
    const std::string thumbnail_url = vimeo_get_thumbnail(page.body);
    const std::string duration = vimeo_get_duration(page.body);
    const std::string title = vimeo_get_title(page.body);
    // A title that is not UTF-8 ends the pass before anything more is asked
    // of the service.
    utf8_to_wide(title);

    const boost::shared_ptr<std::vector<unsigned char>> thumbnail = fetch_thumbnail(thumbnail_url);

    if (clip_id.empty() || signature.empty() || timestamp.empty())
        throw url_parser::exception();

    const std::int32_t duration_ms = duration_ms_from_seconds(duration);

    std::vector<media_format> formats;
    probe_faults probes;
    for (const std::string& quality : qualities) {
        stream_candidate candidate;
        candidate.url = vimeo_player_url(clip_id, signature, timestamp, quality);
        candidate.quality = vimeo_quality_code(quality);
        std::vector<media_format> probed;
        // The player is asked even for a name this program does not offer;
        // only an accepted answer of a known quality becomes a format.
        if (probe_stream(candidate, page.cookies, std::string(), std::string(), duration_ms, probed, &probes)
            && candidate.quality != 0)
            formats.push_back(probed.front());
    }

    return finish_probed_entry(std::move(formats), title, thumbnail, duration_ms, page_url, probes);
}

boost::shared_ptr<media_download_list> parse_vimeo(const std::string& page_url)
{
    attempt_faults faults;
    try {
        const boost::shared_ptr<media_download_list> first = parse_vimeo_page(page_url, true);
        if (first && first->impl && !first->impl->formats.empty())
            return first;
        faults.came_to_nothing(first ? first->impl.get() : nullptr);
    } catch (const url_parser::exception& e) {
        faults.failed(e);
    } catch (...) {
        // The address's first number may not be the clip id; the canonical
        // link decides in the second pass.
    }
    try {
        return parse_vimeo_page(page_url, false);
    } catch (const url_parser::exception& e) {
        faults.rethrow_last(e);
    }
}

} // namespace downloader
} // namespace kestrel
