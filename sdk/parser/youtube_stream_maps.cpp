#include "parser/youtube_stream_maps.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "http/text_decoding.hpp"
#include "media/media_download_list.hpp"
#include "media/stream_probe.hpp"
#include "parser/youtube_itags.hpp"

namespace kestrel {
namespace downloader {

namespace {

// Splits at every comma; adjacent commas give empty records.
std::vector<std::string> split_records(const std::string& map)
{
    std::vector<std::string> records;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = map.find(',', start);
        if (comma == std::string::npos) {
            records.push_back(map.substr(start));
            return records;
        }
        records.push_back(map.substr(start, comma - start));
        start = comma + 1;
    }
}

// An itag as the service writes it; a number beyond 32 bits throws
// boost::bad_lexical_cast.
int read_itag(const std::string& digits)
{
    return boost::lexical_cast<std::int32_t>(digits);
}

// The first match of "url=([^&]+)&.+?itag=([\d]+)" in a record, found
// without the regular expression: for every "url=" it meets, that pattern
// scans the rest of the record for "itag=", so a long record of "url="
// values without an itag costs time in the square of its length. The
// leftmost "url=" whose value is followed by "&" decides: the first
// "itag=" with a digit at least one character after that "&" is the itag,
// or no later "url=" can find one either.
bool find_url_then_itag(const std::string& record, std::string& url, std::string& itag)
{
    std::string::size_type start = record.find("url=");
    while (start != std::string::npos) {
        const std::string::size_type value = start + 4;
        const std::string::size_type amp = record.find('&', value);
        if (amp == std::string::npos)
            return false;
        if (amp > value) {
            std::string::size_type key = record.find("itag=", amp + 2);
            while (key != std::string::npos) {
                const std::string::size_type digits = key + 5;
                std::string::size_type end = digits;
                while (end < record.size() && record[end] >= '0' && record[end] <= '9')
                    ++end;
                if (end > digits) {
                    url = record.substr(value, amp - value);
                    itag = record.substr(digits, end - digits);
                    return true;
                }
                key = record.find("itag=", key + 1);
            }
            return false;
        }
        start = record.find("url=", value);
    }
    return false;
}

} // namespace

void split_youtube_video_info(const std::string& answer, std::vector<std::string>& urls,
                              std::vector<int>& itags)
{
    const std::string map =
        url_decode(regex_first_group("url_encoded_fmt_stream_map=([^&]+)[&]", answer));
    if (!map.empty())
        parse_url_encoded_fmt_stream_map(map, urls, itags);
    if (urls.empty())
        parse_fmt_stream_map_fallback(map, urls, itags);
}

void parse_url_encoded_fmt_stream_map(const std::string& map, std::vector<std::string>& urls,
                                      std::vector<int>& itags)
{
    std::vector<std::string> found_urls;
    std::vector<int> found_itags;
    for (const std::string& record : split_records(map)) {
        std::string url;
        int itag = -1;
        const std::string encoded = regex_first_group("url=([^&]+)&", record);
        if (!encoded.empty())
            url = url_decode(encoded) + "&signature=" + get_stream_signature(record);
        const std::string digits = regex_first_group("itag=([\\d]+)", record);
        if (!digits.empty())
            itag = read_itag(digits);
        if (!url.empty() && itag >= 0) {
            found_urls.push_back(url);
            found_itags.push_back(itag);
        }
    }
    urls.swap(found_urls);
    itags.swap(found_itags);
}

void parse_fmt_stream_map_fallback(const std::string& map, std::vector<std::string>& urls,
                                   std::vector<int>& itags)
{
    std::vector<std::string> found_urls;
    std::vector<int> found_itags;
    for (const std::string& record : split_records(map)) {
        std::string url;
        std::string itag;
        if (!find_url_then_itag(record, url, itag))
            continue;
        found_urls.push_back(url_decode(url));
        found_itags.push_back(read_itag(itag));
    }
    urls.swap(found_urls);
    itags.swap(found_itags);
}

std::string get_stream_signature(const std::string& record)
{
    static const char* const patterns[] = {
        "signature=([0-9A-Za-z]+\\.[0-9A-Za-z]+)",
        "sig=([0-9A-Za-z]+\\.[0-9A-Za-z]+)",
        "sig%3D([0-9A-Za-z]+\\.[0-9A-Za-z]+)",
    };
    for (const char* pattern : patterns) {
        const std::string signature = regex_first_group(pattern, record);
        if (!signature.empty())
            return signature;
    }
    return std::string();
}

void split_fmt_url_map(const std::string& answer, std::vector<std::string>& urls,
                       std::vector<int>& itags)
{
    const std::string map = url_decode(regex_first_group("fmt_url_map=([^&]+)[&]", answer));
    if (!map.empty())
        parse_fmt_url_map(map, urls, itags);
}

void parse_fmt_url_map(const std::string& map, std::vector<std::string>& urls,
                       std::vector<int>& itags)
{
    // The URL is captured by a look-ahead, so the next pair's itag stays
    // available to the next match; it runs up to the next "|" and so ends
    // with ",<next itag>", which strip_trailing_number removes.
    const boost::regex pair("([\\d]+)[\\|](?=(http://[^/]+/videoplayback[^\\|]*))");
    std::vector<std::string> found_urls;
    std::vector<int> found_itags;
    boost::sregex_iterator it(map.begin(), map.end(), pair);
    const boost::sregex_iterator end;
    for (; it != end; ++it) {
        found_itags.push_back(read_itag(it->str(1)));
        found_urls.push_back(strip_trailing_number(it->str(2)));
    }
    urls.swap(found_urls);
    itags.swap(found_itags);
}

std::string strip_trailing_number(const std::string& text)
{
    const std::string before = regex_first_group("([^,]*)[,][\\d]+\\z", text);
    return before.empty() ? text : before;
}

void build_youtube_formats(const std::vector<std::string>& urls, const std::vector<int>& itags,
                           const std::string& cookies, std::int32_t duration_ms,
                           std::vector<media_format>& formats, probe_faults* faults)
{
    // Two streams of equal byte length are taken for the same stream under
    // two itags; the first in list order stays.
    std::set<std::uint64_t> seen_lengths;
    // The lists come in pairs; should one be longer, its extra entries have
    // no partner and are not probed.
    const std::size_t count = std::min(urls.size(), itags.size());
    for (std::size_t i = 0; i < count; ++i) {
        stream_candidate candidate;
        // One more decoding pass over the whole address, signature included.
        candidate.url = url_decode(urls[i]);

        std::vector<media_format> probed;
        if (!probe_stream(candidate, cookies, std::string(), std::string(), duration_ms, probed, faults))
            continue;
        const boost::shared_ptr<media_url_handle>& stream = probed.front().first;
        if (!seen_lengths.insert(stream->content_length()).second)
            continue;

        // The container comes from the reply's content type; the table's
        // own container is not used.
        int quality = 0, table_container = 0, video_codec = 0, audio_codec = 0;
        itag_properties(itags[i], quality, table_container, video_codec, audio_codec);
        formats.emplace_back(stream, boost::make_shared<media_info_handle>(
                                         0, quality, probed.front().second->container(),
                                         video_codec, audio_codec,
                                         static_cast<std::int64_t>(duration_ms)));
    }
    sort_formats_by_quality(formats);
}

} // namespace downloader
} // namespace kestrel
