#include "parser/facebook_extractor.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "media/stream_probe.hpp"
#include "parser/extractor_support.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

namespace {

struct facebook_candidate {
    const char* key;
    std::int32_t quality;
};

// Probed in this order; the better stream is offered first after sorting.
const facebook_candidate facebook_candidates[] = {
    {"lowqual_src", quality_360p_alt},
    {"highqual_src", quality_480p},
};

// The page writes a percent-encoded byte as a JSON escape of the percent
// sign and its two digits.
std::string pair_value_decoded(const std::string& body, const std::string& key)
{
    return decode_escaped_percent_sequences(js_pair_value(body, key));
}

} // namespace

std::string js_pair_value(const std::string& text, const std::string& key)
{
    return regex_first_group("\"" + key + "\"\\s*,\\s*\"([^\"]*)\"", text);
}

void plus_to_space(std::string& text)
{
    std::replace(text.begin(), text.end(), '+', ' ');
}

boost::shared_ptr<media_download_list> parse_facebook(const std::string& page_url)
{
    // Only the page itself is fetched over plain HTTP; the record keeps the
    // address it was given.
    std::string plain_url = page_url;
    url_https_to_http(plain_url);
    const service_page page = fetch_service_page(plain_url, std::string());

    std::string title = pair_value_decoded(page.body, "video_title");
    plus_to_space(title);
    // The conversion there and back leaves the UTF-8 title exactly as the
    // wide title will be shown; a title that is not UTF-8 ends the analysis.
    title = wide_to_utf8(utf8_to_wide(title));

    // The page gives the length in whole seconds.
    const std::int32_t duration_ms = duration_ms_from_seconds(js_pair_value(page.body, "video_length"));
    const boost::shared_ptr<std::vector<unsigned char>> thumbnail =
        fetch_thumbnail(pair_value_decoded(page.body, "thumb_url"));

    std::vector<media_format> formats;
    probe_faults probes;
    for (const facebook_candidate& c : facebook_candidates) {
        stream_candidate candidate;
        candidate.url = pair_value_decoded(page.body, c.key);
        if (candidate.url.empty())
            continue;
        candidate.quality = c.quality;
        probe_stream(candidate, page.cookies, std::string(), "keep-alive", duration_ms, formats, &probes);
    }

    return finish_probed_entry(std::move(formats), title, thumbnail, duration_ms, page_url, probes);
}

} // namespace downloader
} // namespace kestrel
