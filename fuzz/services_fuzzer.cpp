// Feeds arbitrary bytes to the page readers of the five services (Vimeo,
// Dailymotion, Facebook, Metacafe, the RAI broadcaster). The first byte
// picks the service whose extractor runs, the second how the stream probes
// are answered; the rest is the video page, served by the in-process page
// stand-in (which refuses addresses the way the HTTP layer does).
//
// Checked besides memory safety: on pages of up to 256 bytes every page
// reader gives what its pattern gives; an extractor ends with a video or
// an exception derived from std::exception; it offers no more formats than
// it probed, and asks no more requests than its page allows.

#include "fuzz_support.hpp"
#include "page_source.hpp"

#include "http/text_decoding.hpp"
#include "parser/broadcaster_extractor.hpp"
#include "parser/dailymotion_extractor.hpp"
#include "parser/extractor_support.hpp"
#include "parser/facebook_extractor.hpp"
#include "parser/metacafe_extractor.hpp"
#include "parser/vimeo_extractor.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

using namespace kestrel::downloader;
using fuzz::require;
using fuzz::require_pattern;

namespace {

const char page_url[] = "http://www.service.invalid/video/1234";

std::string meta_pattern(const std::string& attribute)
{
    return "<meta.*?" + attribute + ".*?content=\"([^\"]*?)\"";
}

void check_broadcaster_readers(const std::string& page)
{
    require_pattern(broadcaster_get_thumbnail(page), meta_pattern("property=\"og:image\""), page);
    std::string title;
    if (page.size() <= fuzz::pattern_limit && fuzz::pattern_first_group(meta_pattern("name=\"title\""), page, title))
    {
        decode_html_entities(title);
        require(broadcaster_get_title(page) == title);
    }
    std::string url;
    if (page.size() <= fuzz::pattern_limit && fuzz::pattern_first_group(meta_pattern("name=\"videourl_mp4\""), page, url) &&
        (!url.empty() || fuzz::pattern_first_group("var\\s*videoURL\\s*=\\s*\"([^\"]*?)\"", page, url)))
        require(broadcaster_get_video_url(page) == url);
}

void check_vimeo_readers(const std::string& page)
{
    require_pattern(vimeo_clip_id_from_url(page), "[^\\d]+([\\d]+)", page);
    require_pattern(vimeo_get_canonical_clip_id(page), "<link.*?rel=.*?\"canonical\".*?href=\"\\/(\\d+)\"", page);
    require_pattern(vimeo_get_signature(page), "\"signature\".*?:.*?\"([^\"]+)\"", page);
    require_pattern(vimeo_get_timestamp(page), "\"timestamp\".*?:.*?([\\d]+)", page);
    require_pattern(vimeo_get_duration(page), "\"duration\".*?:.*?([\\d]+)", page);
    require_pattern(vimeo_get_title(page), "\"title\"[^:]*:[^\"]*\"([^\"]+)\"", page);
    std::string thumbnail;
    if (page.size() <= fuzz::pattern_limit &&
        fuzz::pattern_first_group("\"thumbnail\".*?:.*?\"([^\"]+)\"", page, thumbnail))
    {
        unescape_json_slashes(thumbnail);
        require(vimeo_get_thumbnail(page) == thumbnail);
    }
    std::string list;
    if (page.size() <= fuzz::pattern_limit && fuzz::pattern_first_group("\"qualities\".*?:.*?\\[([^\\]]+)\\]", page, list))
    {
        const std::vector<std::string> names = vimeo_get_qualities(page);
        require(!names.empty() && names.size() <= max_vimeo_qualities);
        // Every name is one comma-separated piece of the list.
        for (const std::string& name : names)
            require(name.find(',') == std::string::npos && list.find(name) != std::string::npos);
    }
}

void check_other_readers(const std::string& page)
{
    require_pattern(dailymotion_get_swfobject_path(page), "SWFObject\\s*\\(\\s*\"([^\"]+)\"", page);
    require_pattern(dailymotion_get_sequence(page), "\"sequence\"\\s*,\\s*\"([^\"]+)\"", page);
    for (const char* key : {"videoTitle", "sdURL", "mediaData", "duration"})
        require_pattern(json_string_value(page, key), std::string("\"") + key + "\"\\s*:\\s*\"([^\"]*)\"", page);
    require_pattern(json_number_value(page, "videoDuration"), "\"videoDuration\"\\s*:\\s*([\\d]+)", page);
    for (const char* key : {"video_title", "video_length", "thumb_url", "lowqual_src", "highqual_src"})
        require_pattern(js_pair_value(page, key), std::string("\"") + key + "\"\\s*,\\s*\"([^\"]*)\"", page);

    // "Unknown" stands in for a title tag that is missing, not for an empty one.
    if (page.size() <= fuzz::pattern_limit)
    {
        const std::string title = metacafe_get_title(page);
        boost::smatch match;
        const boost::regex tag("<meta[\\s]+name[\\s]*=[\\s]*\"title\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\"");
        require(title == (boost::regex_search(page, match, tag) ? match.str(1) : std::string("Unknown")));
    }
    require_pattern(metacafe_get_thumbnail(page),
                    "<link[\\s]+rel[\\s]*=[\\s]*\"image_src\"[\\s]+href[\\s]*=[\\s]*\"([^\"]*)\"", page);
    metacafe_read_media_data(page);
}

// How the stream probes are answered.
bool answer_probe(std::uint8_t mode, std::string& headers)
{
    switch (mode % 4)
    {
    case 0: // a video, each of its own length
        headers = "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(page_source::requests().size()) + "\r\n";
        return true;
    case 1: // a page instead of a video
        headers = "Content-Type: text/html\r\n";
        return true;
    case 2: // a length that is no number
        headers = "Content-Type: video/x-flv\r\nContent-Length: many\r\n";
        return true;
    default: // no answer
        return false;
    }
}

boost::shared_ptr<media_download_list> run_extractor(std::uint8_t service)
{
    switch (service % 5)
    {
    case 0:
        return parse_vimeo(page_url);
    case 1:
        return parse_dailymotion(page_url);
    case 2:
        return parse_facebook(page_url);
    case 3:
        return parse_metacafe(page_url);
    default: {
        boost::shared_ptr<media_download_list> entry;
        parse_broadcaster(entry, page_url);
        return entry;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t service = data[0], probes = data[1];
    const std::string page(reinterpret_cast<const char*>(data) + 2, size - 2);

    try
    {
        check_broadcaster_readers(page);
        check_vimeo_readers(page);
        check_other_readers(page);
    }
    catch (const boost::regex_error&)
    {
        // The complexity limit on a hostile page: a clean failure.
    }

    std::size_t probed = 0;
    page_source::serve([&](const page_source::request& request, std::string& headers, std::string& body) {
        if (request.method == "HEAD")
        {
            ++probed;
            return answer_probe(probes, headers);
        }
        headers = "Content-Type: text/html\r\nSet-Cookie: session=1; path=/\r\n";
        // The page itself, or a small picture for any other address.
        body = request.url == page_url ? page : std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);
        return true;
    });

    try
    {
        const boost::shared_ptr<media_download_list> entry = run_extractor(service);
        require(entry && entry->impl);
        require(entry->impl->formats.size() <= probed);
    }
    catch (const std::exception&)
    {
        // A failed analysis, reported as such.
    }
    // Vimeo asks the most: twice the page and its picture, and a probe per
    // listed quality.
    require(page_source::requests().size() <= 2 * (2 + max_vimeo_qualities));
    return 0;
}
