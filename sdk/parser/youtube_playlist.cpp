#include "parser/youtube_playlist.hpp"

#include <iostream>
#include <sstream>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "http/http_utils.hpp"
#include "http/text_decoding.hpp"
#include "parser/extractor_support.hpp"
#include "parser/url_parser.hpp"
#include "parser/youtube_extractor.hpp"
#include "subtitles/subtitles_youtube.hpp"
#include "urdl/http_options.hpp"
#include "urdl/istream.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

bool receive_youtube_info(const std::string& url, const std::string& connection,
                          const std::string& content_type, const std::string& content,
                          std::string& answer)
{
    urdl::istream stream;
    const request_cancel_guard guard(stream);
    stream.put_option(urdl::http::request_method("POST"));
    stream.put_option(urdl::http::connection_type(connection));
    stream.put_option(urdl::http::request_content_type(content_type));
    stream.put_option(urdl::http::user_agent(default_user_agent));
    stream.put_option(urdl::http::request_content(content));

    stream.open_url(urdl::url_parts::parse(url));
    if (!stream) {
        std::cerr << "[kestrel::downloader::receive_youtube_info] unable to open URL: "
                  << stream.stored_error().message() << std::endl;
        return false;
    }
    // Bounded like every page the analysis reads: a server that never stops
    // sending ends the read with an error instead of exhausting memory.
    // A cut-off answer counts as no answer, like a cut-off page.
    return read_page_body(stream, stream.reply_headers(), answer);
}

bool request_youtube_video_info(const std::vector<std::string>& ids, std::string& answer)
{
    const std::string body = "video_ids=" + boost::algorithm::join(ids, "%2C");
    // The service takes the key without a value; the ids in the body say
    // how many records are wanted.
    const std::string url = youtube_site_url("/video_info_ajax?action_get_videos_data=1&count=");
    return receive_youtube_info(url, "", "application/x-www-form-urlencoded", body, answer);
}

bool receive_youtube_video_infos(const std::vector<std::string>& ids,
                                 std::vector<youtube_video_info>& records)
{
    std::string answer;
    if (!request_youtube_video_info(ids, answer))
        return false;
    // The JSON reader keeps "\u" escapes as they are; the titles must come
    // out as UTF-8.
    answer = decode_unicode_escapes(answer);

    try {
        boost::property_tree::ptree tree;
        std::istringstream input(answer);
        boost::property_tree::read_json(input, tree);

        std::vector<youtube_video_info> found;
        for (const auto& member : tree) {
            if (member.first != "data")
                continue;
            for (const auto& child : member.second) {
                youtube_video_info info;
                info.username = child.second.get<std::string>("username", "");
                info.encrypted_id = child.second.get<std::string>("encrypted_id", "");
                info.title = child.second.get<std::string>("title", "");
                info.title_wide = utf8_to_wide(info.title);
                found.push_back(info);
            }
        }
        records.swap(found);
        return true;
    } catch (...) {
        // Malformed JSON, a title that is not UTF-8: no records at all
        // rather than a part of them.
        return false;
    }
}

namespace {

// The ids attribute of the page's playlist bar, as the pattern
//     <div[\s]+id[\s]*=[\s]*"playlist-bar".*?data-video-ids[\s]*=[\s]*"([^"]+)"
// ("." matching line breaks too) finds it in its first match; empty when
// there is none.
//
// Asked of Boost.Regex as one pattern, the ".*?" tries the rest of the page
// from every playlist-bar opening, which on a hostile page full of them
// takes minutes. The same answer comes in one pass: the first opening is
// the one the leftmost match starts at (any later opening ends later, so
// what follows it is a part of what follows the first), and the ".*?"
// takes the first attribute after it that is complete.
std::string playlist_bar_ids(const std::string& page)
{
    static const boost::regex bar("<div[\\s]+id[\\s]*=[\\s]*\"playlist-bar\"");
    static const boost::regex attribute_start("data-video-ids[\\s]*=[\\s]*\"");
    static const std::string attribute_name = "data-video-ids";

    boost::smatch found;
    if (!boost::regex_search(page, found, bar))
        return std::string();
    const std::string::size_type bar_end = static_cast<std::string::size_type>(found[0].second - page.begin());
    for (std::string::size_type at = page.find(attribute_name, bar_end); at != std::string::npos;
         at = page.find(attribute_name, at + 1)) {
        boost::smatch start;
        if (!boost::regex_search(page.begin() + static_cast<std::ptrdiff_t>(at), page.end(), start, attribute_start,
                                 boost::match_continuous))
            continue;
        const std::string::size_type value = static_cast<std::string::size_type>(start[0].second - page.begin());
        const std::string::size_type close = page.find('"', value);
        // Without a closing quote no later attribute has one either.
        if (close == std::string::npos)
            return std::string();
        if (close > value)
            return page.substr(value, close - value);
    }
    return std::string();
}

} // namespace

bool get_playlist_video_ids(const std::string& page, std::vector<std::string>& ids)
{
    const std::string group = playlist_bar_ids(page);
    if (group.empty())
        return false;
    std::vector<std::string> parts;
    boost::algorithm::split(parts, group, [](char c) { return c == ','; });
    ids.swap(parts);
    return true;
}

bool get_youtube_playlist(const std::string& url,
                          std::vector<boost::shared_ptr<media_download_list>>& result)
{
    result.clear();

    std::string headers;
    std::string body;
    fetch_page(url, std::string(), std::string(), headers, body);

    std::vector<std::string> ids;
    if (!get_playlist_video_ids(body, ids))
        return false;

    std::vector<youtube_video_info> records;
    if (!receive_youtube_video_infos(ids, records))
        return true;

    for (const youtube_video_info& info : records) {
        // A playlist entry has no page of its own read, so no caption
        // address: only the video's track list is fetched.
        const boost::shared_ptr<subtitles_youtube> captions =
            create_subtitles_youtube(info.encrypted_id, std::string());
        const std::string page_url = youtube_site_url("/watch?v=" + info.encrypted_id);
        const boost::shared_ptr<media_download_list::Impl> impl = boost::make_shared<media_download_list::Impl>(
            info.title_wide, info.title, boost::shared_ptr<std::vector<unsigned char>>(), 0, page_url,
            captions);
        result.push_back(boost::make_shared<media_download_list>(impl, false));
    }
    return true;
}

std::vector<boost::shared_ptr<media_download_list>> parse_youtube_playlist(const std::string& url)
{
    std::vector<boost::shared_ptr<media_download_list>> result;
    get_youtube_playlist(url, result);
    return result;
}

} // namespace downloader
} // namespace kestrel
