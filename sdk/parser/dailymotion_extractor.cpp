/*
 * Reads title, picture, duration and stream addresses out of the page's URL-decoded player
 * settings with the shared member readers, fetches the picture, then probes the two stream
 * candidates in table order into one format list. The Referer is built from the site host and the
 * player path found in the page. All probes share one probe_faults, so the entry records a cause
 * only when every probe made failed as a request.
 */
#include "parser/dailymotion_extractor.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "media/stream_probe.hpp"
#include "parser/extractor_support.hpp"
#include "parser/service_hosts.hpp"

namespace kestrel {
namespace downloader {

namespace {

// One stream member of the sequence and the quality code its stream is offered with.
struct dailymotion_candidate {
    const char* key;
    std::int32_t quality;
};

// Probed in this order; the better stream is offered first after sorting.
const dailymotion_candidate dailymotion_candidates[] = {
    {"sdURL", quality_360p_alt},
    {"hqURL", quality_480p},
};

std::string sequence_url(const std::string& sequence, const std::string& key)
{
    // An absent key gives an empty address, which the loop below skips without probing.
    std::string url = json_string_value(sequence, key);
    unescape_json_slashes(url);
    return url;
}

} // namespace

std::string dailymotion_get_swfobject_path(const std::string& body)
{
    return regex_first_group("SWFObject\\s*\\(\\s*\"([^\"]+)\"", body);
}

std::string dailymotion_get_sequence(const std::string& body)
{
    return regex_first_group("\"sequence\"\\s*,\\s*\"([^\"]+)\"", body);
}

boost::shared_ptr<media_download_list> parse_dailymotion(const std::string& page_url)
{
    const service_page page = fetch_service_page(page_url, "Keep-Alive");
    // The stream hosts check that a probe comes from the site's own player.
    const std::string referer = "http://" + service_hosts::get(service_hosts::dailymotion_site)
                                + dailymotion_get_swfobject_path(page.body);
    // Decoded once here, so every reader below works on plain text.
    const std::string sequence = url_decode(dailymotion_get_sequence(page.body));

    // The conversion there and back leaves the UTF-8 title exactly as the
    // wide title will be shown.
    const std::string title =
        wide_to_utf8(utf8_to_wide(decode_unicode_escapes(json_string_value(sequence, "videoTitle"))));
    const std::string thumbnail_url = sequence_url(sequence, "videoPreviewURL");
    const std::string duration = json_number_value(sequence, "videoDuration");

    const boost::shared_ptr<std::vector<unsigned char>> thumbnail = fetch_thumbnail(thumbnail_url);
    // A missing or non-numeric duration gives 0, and that 0 is passed to every probe and to the
    // entry.
    const std::int32_t duration_ms = duration_ms_from_seconds(duration);

    std::vector<media_format> formats;
    probe_faults probes;
    for (const dailymotion_candidate& c : dailymotion_candidates) {
        stream_candidate candidate;
        candidate.url = sequence_url(sequence, c.key);
        // A skipped candidate adds no outcome to probes; with both keys absent the entry has no
        // formats and no cause.
        if (candidate.url.empty())
            continue;
        candidate.quality = c.quality;
        // The result is ignored: a dropped candidate simply adds nothing to formats.
        probe_stream(candidate, page.cookies, referer, "keep-alive", duration_ms, formats, &probes);
    }

    return finish_probed_entry(std::move(formats), title, thumbnail, duration_ms, page_url, probes);
}

} // namespace downloader
} // namespace kestrel
