#include "parser/broadcaster_extractor.hpp"

#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/string_conv.hpp"
#include "http/text_decoding.hpp"
#include "media/stream_probe.hpp"
#include "parser/extractor_support.hpp"

namespace kestrel {
namespace downloader {

namespace {

// The search  <meta.*?ATTRIBUTE.*?content="([^"]*?)"  over the page: from
// the first meta tag, the first such attribute and the first content value
// after it, which need not lie in the same tag.
std::string meta_content_after(const std::string& body, const std::string& attribute)
{
    return chained_first_group(body, {"<meta", attribute}, "content=\"([^\"]*?)\"");
}

} // namespace

std::string broadcaster_get_thumbnail(const std::string& body)
{
    return meta_content_after(body, "property=\"og:image\"");
}

std::string broadcaster_get_title(const std::string& body)
{
    std::string title = meta_content_after(body, "name=\"title\"");
    decode_html_entities(title);
    return title;
}

std::string broadcaster_get_video_url(const std::string& body)
{
    const std::string url = meta_content_after(body, "name=\"videourl_mp4\"");
    if (!url.empty())
        return url;
    return regex_first_group("var\\s*videoURL\\s*=\\s*\"([^\"]*?)\"", body);
}

std::pair<bool, media_format> broadcaster_probe_format(const std::string& video_url, const std::string& cookies,
                                                       probe_faults* faults)
{
    std::vector<media_format> formats;
    // A page that names no file has nothing to probe; the request layer
    // would refuse the empty address.
    stream_candidate candidate;
    candidate.url = video_url;
    candidate.quality = quality_360p_alt;
    if (video_url.empty() || !probe_stream(candidate, cookies, std::string(), std::string(), 0, formats, faults))
        return std::make_pair(false, media_format());
    return std::make_pair(true, formats.front());
}

void parse_broadcaster(boost::shared_ptr<media_download_list>& entry, const std::string& page_url)
{
    const service_page page = fetch_service_page(page_url, std::string());
    const std::string thumbnail_url = broadcaster_get_thumbnail(page.body);
    const std::string title = broadcaster_get_title(page.body);
    // A title that is not UTF-8 ends the analysis before anything more is
    // asked of the site.
    utf8_to_wide(title);
    const boost::shared_ptr<std::vector<unsigned char>> thumbnail = fetch_thumbnail(thumbnail_url);

    std::vector<media_format> formats;
    probe_faults probes;
    const std::pair<bool, media_format> probed =
        broadcaster_probe_format(broadcaster_get_video_url(page.body), page.cookies, &probes);
    if (probed.first)
        formats.push_back(probed.second);

    entry = finish_probed_entry(std::move(formats), title, thumbnail, 0, page_url, probes);
}

} // namespace downloader
} // namespace kestrel
