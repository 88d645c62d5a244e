/*
 * Drives YouTube extraction for one address. parse_youtube wraps the entry that parse_url_get_impl
 * returns, and parse_url_get_impl either runs the embed flow directly or walks the three attempts,
 * recording each failure in attempt_faults. Each flow fetches pages through fetch_page_or_throw,
 * reads fields with the youtube_page_fields readers, takes the stream list from the video
 * information answer through read_stream_maps, probes it with build_youtube_formats and packs the
 * result with make_entry. One std::ostream is threaded through every flow, and the flows write
 * their page log to it unconditionally.
 */
#include "parser/youtube_extractor.hpp"

#include <boost/make_shared.hpp>

#include "base/string_conv.hpp"
#include "http/http_headers.hpp"
#include "http/text_decoding.hpp"
#include "parser/extractor_support.hpp"
#include "parser/page_log.hpp"
#include "parser/service_hosts.hpp"
#include "parser/url_parser.hpp"
#include "parser/youtube_page_fields.hpp"
#include "parser/youtube_stream_maps.hpp"
#include "subtitles/subtitles_youtube.hpp"

namespace kestrel {
namespace downloader {

namespace {

// GET without a Connection header; a page the flow cannot do without ends
// the flow.
void fetch_page_or_throw(const std::string& url, std::string& headers, std::string& body,
                         const std::string& cookies = std::string())
{
    fetch_page(url, cookies, std::string(), headers, body);
}

std::string cookies_of(const std::string& raw_headers)
{
    // The raw header block is split into headers before the cookies are collected from it.
    return collect_cookies(split_http_headers(raw_headers));
}

// The stream list of an information answer: the newer map first, the older
// one only when the newer gave no stream.
void read_stream_maps(const std::string& answer, std::vector<std::string>& urls, std::vector<int>& itags)
{
    // Only itags decides the fallback: a newer map that yields no itag hands the same two vectors
    // to the older map's reader.
    split_youtube_video_info(answer, urls, itags);
    if (itags.empty())
        split_fmt_url_map(answer, urls, itags);
}

void log_streams(std::ostream& log, const std::vector<std::string>& urls, const std::vector<int>& itags)
{
    log << "\nSPLIT_YOUTUBE_VIDEO_INFO:" << std::endl;
    // Bounded by both sizes, so lists of unequal length are logged only up to the shorter one.
    for (std::size_t i = 0; i < urls.size() && i < itags.size(); ++i)
        log << urls[i] << "; " << itags[i] << std::endl;
}

youtube_entry_ptr make_entry(const std::wstring& title, const std::string& title_utf8,
                             const boost::shared_ptr<std::vector<unsigned char>>& thumbnail,
                             std::int32_t duration_ms, const std::string& page_url,
                             const boost::shared_ptr<subtitles_youtube>& captions,
                             std::vector<media_format> formats, const probe_faults& probes)
{
    youtube_entry_ptr entry = boost::make_shared<media_download_list::Impl>(
        title, title_utf8, thumbnail, duration_ms, page_url, captions);
    // formats arrives by value and is swapped in, so a caller that passes std::move hands its list
    // over without copying each format.
    entry->formats.swap(formats);
    // The entry's probe_fault flag takes probes.all_failed() over every probe that
    // build_youtube_formats recorded for this attempt.
    entry->probe_fault = probes.all_failed();
    return entry;
}

bool has_formats(const youtube_entry_ptr& entry)
{
    // A null entry counts as having no formats, like an empty list.
    return entry && !entry->formats.empty();
}

// Closes the analysis's log however the attempts end.
class log_closer {
public:
    explicit log_closer(page_log& log) : log_(log) {}
    // Runs on every exit from parse_url_get_impl after the log is opened, including an exception
    // thrown by rethrow_last or one that passes through the third attempt.
    ~log_closer() { log_.debug_log_close(); }

private:
    page_log& log_;
};

} // namespace

std::string youtube_site_url(const std::string& path_and_query)
{
    return "http://" + service_hosts::get(service_hosts::youtube_site) + path_and_query;
}

std::int32_t youtube_duration_ms(std::int64_t seconds)
{
    // Example: 90 seconds gives 90000. For 3,000,000 seconds the wide product is 3,000,000,000,
    // above the 32-bit signed limit, so the low 32 bits read as signed give -1,294,967,296.
    const std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
    const std::int64_t wide = static_cast<std::int64_t>(low) * 1000;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

bool is_embedded_url(const std::string& url)
{
    return contains(url, "/embed/") && !contains(url, "player_embedded");
}

boost::shared_ptr<std::vector<unsigned char>> download_to_bytes(const std::string& url)
{
    return fetch_thumbnail(url);
}

boost::shared_ptr<std::vector<unsigned char>> download_image_bytes(const std::string& page)
{
    // When the page has neither an og:image meta tag nor an iurl member, an empty address is
    // passed on.
    return download_to_bytes(get_thumbnail_url(page));
}

youtube_entry_ptr parse_url_impl1(const std::string& url, std::ostream& log)
{
    std::string headers1;
    std::string page1;
    // The first fetch carries no cookies.
    fetch_page_or_throw(url, headers1, page1);
    log << page_log_rule << "DOWNLOAD_PAGE1 (" << url << "):\n"
        << "HEADERS:\n" << headers1 << std::endl
        << page_log_short_rule << "CONTENT:\n" << page1 << std::endl;

    // An id in the address needs no token; a short link names neither, so
    // both come from the page.
    std::string id;
    std::string token;
    // Run on the address: "…watch?v=abc&x=1" gives id "abc", since the match stops at '&', quote,
    // whitespace or backslash; the token is then left empty, so the query ends in "&t=".
    if (!get_youtube_video_id(url, id)) {
        id = get_video_id_from_page(page1);
        token = get_youtube_token(page1);
    }
    log << "\nVIDEO_ID:" << id << std::endl << "\nTOKEN:" << token << std::endl;

    const std::string info_url =
        youtube_site_url("/get_video_info?video_id=" + url_encode(id) + "&el=$el" + "&t=" + url_encode(token));
    log << page_log_rule << "DOWNLOAD_PAGE2 (" << info_url << "):\n";
    std::string info_headers;
    std::string info;
    fetch_page_or_throw(info_url, info_headers, info);
    log << "HEADERS:\n" << info_headers << std::endl << "CONTENT:\n" << info << std::endl;
    // The decoded copies serve only the log; a log that is not being
    // written does not need them.
    if (log) {
        const std::string decoded = url_decode(info);
        log << page_log_decode_rule << "CONTENT DECODED:\n" << decoded << std::endl
            << page_log_decode_rule << "CONTENT DECODED DECODED:\n" << url_decode(decoded) << std::endl
            << page_log_decode_rule;
    }

    // These cookies come from the information answer and are sent with the second fetch of the
    // watch page.
    std::string cookies = cookies_of(info_headers);
    log << "\nCOOKIES:" << cookies << std::endl;

    // Stays "Unknown" when extract_youtube_title finds no candidate, because that function then
    // leaves title untouched.
    std::string title = "Unknown";

    std::string headers3;
    std::string page3;
    fetch_page_or_throw(url, headers3, page3, cookies);
    log << page_log_rule_with_gap << "DOWNLOAD_PAGE3 (" << url << "):\n"
        << "HEADERS:\n" << headers3 << std::endl << "CONTENT:\n" << page3 << std::endl;

    const std::string page_cookies = cookies_of(headers3);
    // Joined with "; " only when the page set cookies of its own.
    if (!page_cookies.empty())
        cookies += "; " + page_cookies;
    log << "\nCOOKIES:" << cookies << std::endl;

    extract_youtube_title(page3, title);
    // A title that is not valid UTF-8 ends this attempt here; extract_youtube_title already turns
    // numeric references above 127 into UTF-8 so that they do not.
    const std::wstring wide_title = utf8_to_wide(title);
    log << "\nEXTRACT_YOUTUBE_TITLE:" << title << std::endl;

    // get_length_seconds gives 0 for a missing or unreadable length, so the duration is then 0.
    const std::int32_t duration_ms = youtube_duration_ms(get_length_seconds(page3));
    const boost::shared_ptr<std::vector<unsigned char>> thumbnail = download_image_bytes(page3);
    log << "\nDURATION:" << duration_ms << std::endl;

    const boost::shared_ptr<subtitles_youtube> captions =
        create_subtitles_youtube(id, get_asr_caption_url(page3));

    std::vector<std::string> urls;
    std::vector<int> itags;
    // Streams come from the information answer, not from the watch page fetched afterwards.
    read_stream_maps(info, urls, itags);
    log_streams(log, urls, itags);

    std::vector<media_format> formats;
    probe_faults probes;
    build_youtube_formats(urls, itags, cookies, duration_ms, formats, &probes);
    // The given address, not a rebuilt one, is recorded as the entry's page address.
    return make_entry(wide_title, title, thumbnail, duration_ms, url, captions, std::move(formats), probes);
}

youtube_entry_ptr parse_url_impl2(const std::string& url, std::ostream& log)
{
    std::string headers;
    std::string page;
    fetch_page_or_throw(url, headers, page);
    log << page_log_rule << "DOWNLOAD_PAGE (" << url << "):\n"
        << "HEADERS:\n" << headers << std::endl << "CONTENT:\n" << page << std::endl;

    std::string id;
    // Searched in the page body: the first "watch?v=" link found in the page, else its "video_id"
    // string member.
    if (!get_youtube_video_id(page, id))
        throw url_parser::exception();

    const std::string watch_url = youtube_site_url("/watch?v=" + id);
    log << page_log_tilde_rule << "PARSE_URL_IMPL1 (" << watch_url << ")\n";
    // The same log stream is passed on; the watch-page flow fetches watch_url twice, once without
    // and once with cookies.
    return parse_url_impl1(watch_url, log);
}

youtube_entry_ptr parse_url_impl3(const std::string& url, std::ostream& log)
{
    std::string headers;
    std::string page;
    fetch_page_or_throw(url, headers, page);
    log << page_log_rule << "DOWNLOAD_PAGE (" << url << "):\n"
        << "HEADERS:\n" << headers << std::endl << "CONTENT:\n" << page << std::endl
        << "KEEPALIVEPARAM:\n" << std::endl;

    std::string id;
    if (!get_youtube_video_id(page, id))
        throw url_parser::exception();

    const std::string embed_url = youtube_site_url("/embed/" + id);
    log << page_log_rule_with_gap << "PARSE_URL_EMBEDDED (" << embed_url << "):\n";
    return parse_url_embedded(embed_url, log);
}

youtube_entry_ptr parse_url_embedded(const std::string& url, std::ostream& log)
{
    std::string headers;
    std::string page;
    fetch_page_or_throw(url, headers, page);
    log << page_log_rule << "DOWNLOAD_PAGE 1 (" << url << "):\n"
        << "INFO_HEADERS:\n" << headers << std::endl << "INFO_CONTENT:\n" << page << std::endl;

    // The embed page's cookies are the only ones sent with the information request.
    const std::string cookies = cookies_of(headers);
    log << "COOKIES:\nn" << cookies << std::endl;

    // The embed page's title is used as it stands, without decoding.
    std::string title = "Unknown";
    std::string found;
    // Both readers report an empty value as not found, so an empty title falls through to the next
    // reader and then to "Unknown".
    if (player_config_string(page, "title", found) || json_string_field(page, "title", found))
        title = found;
    const std::wstring wide_title = utf8_to_wide(title);
    log << "TITLE:" << title << std::endl;

    const std::int32_t duration_ms = youtube_duration_ms(get_length_seconds(page));
    log << "DURATION:" << duration_ms << std::endl;

    const boost::shared_ptr<std::vector<unsigned char>> thumbnail = download_image_bytes(page);

    // Unlike the watch flow, the id is always read from the page, never from the address.
    const std::string id = get_video_id_from_page(page);
    log << "VIDEO_ID:" << id << std::endl;

    const boost::shared_ptr<subtitles_youtube> captions =
        create_subtitles_youtube(id, get_asr_caption_url(page));

    // No token is sent here; the request is marked embedded instead.
    const std::string info_url = youtube_site_url("/get_video_info?video_id=" + url_encode(id) + "&hl=en_US"
                                                  + "&eurl=unknown" + "&el=embedded");
    std::string info_headers;
    std::string info;
    fetch_page_or_throw(info_url, info_headers, info, cookies);
    log << page_log_rule << "DOWNLOAD_PAGE 2 (" << info_url << "):\n"
        << "INFO_HEADERS:\n" << info_headers << std::endl << "INFO_CONTENT:\n" << info << std::endl
        << "COOKIES:\n" << cookies << std::endl;

    std::vector<std::string> urls;
    std::vector<int> itags;
    read_stream_maps(info, urls, itags);
    log_streams(log, urls, itags);

    std::vector<media_format> formats;
    probe_faults probes;
    build_youtube_formats(urls, itags, cookies, duration_ms, formats, &probes);
    return make_entry(wide_title, title, thumbnail, duration_ms, url, captions, std::move(formats), probes);
}

youtube_entry_ptr parse_url_get_impl(const std::string& url)
{
    page_log log;
    // No log_closer is made on this path, which matches a log that was never opened.
    if (is_embedded_url(url)) {
        // An embed address is not logged: its entries go to a log that was
        // never opened and are dropped.
        return parse_url_embedded(url, log.stream());
    }

    log.debug_log_open();
    // Created immediately after opening, so no exit path can skip the close.
    log_closer closer(log);
    std::ostream& out = log.stream();
    out << page_log_banner << "PARSE_URL_GET_IMPL: " << url << std::endl << page_log_banner;

    // The first two attempts fail quietly into the next one, whatever
    // ended them; only the last attempt's failure reaches the caller, with
    // the cause of the latest request that failed.
    attempt_faults faults;
    out << page_log_attempt_banner << "PARSE_URL_IMPL1: " << url << std::endl;
    try {
        youtube_entry_ptr entry = parse_url_impl1(url, out);
        if (has_formats(entry))
            return entry;
        // A result without formats is recorded as a fault and the next attempt runs; entry.get()
        // may be null here.
        faults.came_to_nothing(entry.get());
    } catch (const url_parser::exception& e) {
        faults.failed(e);
    } catch (...) {
    }

    out << page_log_attempt_banner << "PARSE_URL_IMPL2: " << url << std::endl;
    try {
        youtube_entry_ptr entry = parse_url_impl2(url, out);
        if (has_formats(entry))
            return entry;
        faults.came_to_nothing(entry.get());
    } catch (const url_parser::exception& e) {
        faults.failed(e);
    } catch (...) {
    }

    out << page_log_attempt_banner << "PARSE_URL_IMPL3: " << url << std::endl;
    try {
        // Returned even with an empty format list; only url_parser::exception goes through
        // attempt_faults, and any other exception reaches the caller unchanged.
        return parse_url_impl3(url, out);
    } catch (const url_parser::exception& e) {
        faults.rethrow_last(e);
    }
}

boost::shared_ptr<media_download_list> parse_youtube(const std::string& url)
{
    // The second argument is the flag that marks the list as parsed.
    return boost::make_shared<media_download_list>(parse_url_get_impl(url), true);
}

} // namespace downloader
} // namespace kestrel
