// Feeds arbitrary bytes to the YouTube readers: as a watch page to the
// field readers, and as a video information answer (and as a decoded
// stream map) to the stream-map readers, whose streams are then probed
// through the in-process page stand-in.
//
// Checked besides memory safety: on texts of up to 256 bytes every reader
// gives what its pattern gives (the key searches, the meta and heading
// readers, the video id, the per-record map readers, the signature and the
// trailing-number rule); the readers let out only the exceptions they
// document; the map readers fill their two lists in pairs; the caption
// address asks for English unless the page's own hl parameter is empty.

#include "fuzz_support.hpp"
#include "page_source.hpp"

#include "http/text_decoding.hpp"
#include "parser/youtube_itags.hpp"
#include "parser/youtube_page_fields.hpp"
#include "parser/youtube_stream_maps.hpp"

#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel::downloader;
using fuzz::require;
using fuzz::require_pattern;

namespace {

const char* const string_keys[] = {"video_id", "t", "title", "iurl", "ttsurl"};

void check_fields(const std::string& page)
{
    for (const char* key : string_keys)
    {
        const std::string quoted = std::string("\"") + key + "\"";
        std::string value = "preset";
        require(player_config_string(page, key, value) == !value.empty());
        require_pattern(value, "'PLAYER_CONFIG'\\s*:\\s*[\\{].*" + quoted + "\\s*:\\s*\"([^\"]*)\"", page);
        value = "preset";
        require(json_string_field(page, key, value) == !value.empty());
        require_pattern(value, quoted + "\\s*:\\s*\"([^\"]*)\"", page);
    }
    std::string seconds = "preset";
    player_config_length_seconds(page, seconds);
    require_pattern(seconds, "'PLAYER_CONFIG'\\s*:\\s*[\\{].*\"length_seconds\"\\s*:\\s*([\\d]*)", page);
    json_length_seconds(page, seconds);
    require_pattern(seconds, "\"length_seconds\"\\s*:\\s*([\\d]*)", page);

    // These three leave their out value alone when they find nothing.
    struct
    {
        bool (*reader)(const std::string&, std::string&);
        const char* pattern;
    } const tags[] = {
        {meta_title, "<meta[\\s]+name[\\s]*=[\\s]*\"title\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\""},
        {h1_title, "<h1 id=\"vt\" dir=\"ltr\">([^<]*)</h1>"},
        {meta_og_image, "<meta[\\s]+property[\\s]*=[\\s]*\"og:image\"[\\s]+content[\\s]*=[\\s]*\"([^\"]*)\""},
    };
    for (const auto& tag : tags)
    {
        std::string value = "preset";
        const bool found = tag.reader(page, value);
        require(found ? !value.empty() : value == "preset");
        require_pattern(found ? value : std::string(), tag.pattern, page);
    }

    std::string id;
    if (get_youtube_video_id(page, id))
        require(!id.empty());
    std::string first_id;
    if (page.size() <= fuzz::pattern_limit && fuzz::pattern_first_group("watch\\?v=([^\"&\\s\\\\]+)", page, first_id) &&
        !first_id.empty())
        require(id == first_id);

    get_video_id_from_page(page);
    get_youtube_token(page);
    get_length_seconds(page);
    get_thumbnail_url(page);
    const std::string captions = get_asr_caption_url(page);
    // A page's "hl=" with no value stays as it is; any other asks for English.
    const std::string suffix = "&type=track&lang=en&name&kind=asr&fmt=1";
    require(captions.size() >= suffix.size() && captions.compare(captions.size() - suffix.size(), suffix.size(), suffix) == 0);
    require(captions.find("hl=en-US") != std::string::npos || captions.find("hl=&") != std::string::npos ||
            captions.find("hl=" + suffix) != std::string::npos);

    std::string title = "Unknown";
    try
    {
        extract_youtube_title(page, title);
    }
    catch (const boost::bad_lexical_cast&)
    {
        // a numeric reference beyond 32 bits
    }
}

void check_pairs(const std::vector<std::string>& urls, const std::vector<int>& itags)
{
    require(urls.size() == itags.size());
    for (std::size_t i = 0; i < urls.size(); ++i)
        require(!urls[i].empty() && itags[i] >= 0);
}

// Splits at every comma, as the map readers do.
std::vector<std::string> records_of(const std::string& map)
{
    std::vector<std::string> records;
    std::string::size_type start = 0;
    for (std::string::size_type comma; (comma = map.find(',', start)) != std::string::npos; start = comma + 1)
        records.push_back(map.substr(start, comma - start));
    records.push_back(map.substr(start));
    return records;
}

void check_maps(const std::string& text)
{
    std::vector<std::string> urls{"stale"};
    std::vector<int> itags;
    try
    {
        parse_url_encoded_fmt_stream_map(text, urls, itags);
        check_pairs(urls, itags);
    }
    catch (const boost::bad_lexical_cast&)
    {
    }

    try
    {
        parse_fmt_stream_map_fallback(text, urls, itags);
        check_pairs(urls, itags);
        // One stream per record that the pattern matches, in order.
        std::size_t next = 0;
        for (const std::string& record : records_of(text))
        {
            if (record.size() > fuzz::pattern_limit)
                return;
            std::string url;
            if (!fuzz::pattern_first_group("url=([^&]+)&.+?itag=([\\d]+)", record, url))
                return;
            if (url.empty())
                continue;
            require(next < urls.size() && urls[next] == url_decode(url));
            ++next;
        }
        require(next == urls.size());
    }
    catch (const boost::bad_lexical_cast&)
    {
    }

    for (const std::string& record : records_of(text))
    {
        const std::string signature = get_stream_signature(record);
        std::string expected;
        const char* const patterns[] = {"signature=([0-9A-Za-z]+\\.[0-9A-Za-z]+)", "sig=([0-9A-Za-z]+\\.[0-9A-Za-z]+)",
                                        "sig%3D([0-9A-Za-z]+\\.[0-9A-Za-z]+)"};
        for (const char* pattern : patterns)
            if (expected.empty() && record.size() <= fuzz::pattern_limit)
                fuzz::pattern_first_group(pattern, record, expected);
        if (record.size() <= fuzz::pattern_limit)
            require(signature == expected);
    }

    const std::string stripped = strip_trailing_number(text);
    std::string before;
    if (text.size() <= fuzz::pattern_limit && fuzz::pattern_first_group("([^,]*)[,][\\d]+\\z", text, before))
        require(stripped == (before.empty() ? text : before));

    try
    {
        parse_fmt_url_map(text, urls, itags);
        require(urls.size() == itags.size());
    }
    catch (const boost::bad_lexical_cast&)
    {
    }
}

void check_answer(const std::string& answer)
{
    std::vector<std::string> urls;
    std::vector<int> itags;
    try
    {
        split_youtube_video_info(answer, urls, itags);
        if (itags.empty())
            split_fmt_url_map(answer, urls, itags);
    }
    catch (const boost::bad_lexical_cast&)
    {
        return;
    }
    require(urls.size() == itags.size());
    for (const int itag : itags)
    {
        int quality = 0, container = 0, video = 0, audio = 0;
        itag_properties(itag, quality, container, video, audio);
        require(quality >= 1 && container >= 1 && video >= 1 && audio >= 1);
    }

    // Every probe answers with a video whose length is the request's
    // number, so streams differ and all are offered.
    page_source::serve([](const page_source::request& request, std::string& headers, std::string&) {
        require(request.method == "HEAD");
        headers = "Content-Type: video/mp4\r\nContent-Length: " +
                  std::to_string(page_source::requests().size()) + "\r\n";
        return true;
    });
    std::vector<media_format> formats;
    try
    {
        build_youtube_formats(urls, itags, "a=b", 1000, formats);
    }
    catch (const std::exception&)
    {
        // an address the HTTP layer cannot parse
        return;
    }
    require(formats.size() == page_source::requests().size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The itag table names unknown itags on the standard output.
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    try
    {
        check_fields(input);
        check_maps(input);
        check_answer(input);
    }
    catch (const std::runtime_error& e)
    {
        // Boost.Regex's complexity limit is the one other way out.
        require(dynamic_cast<const boost::regex_error*>(&e) != nullptr);
    }
    return 0;
}
