#include "parser/url_parser.hpp"

#include <algorithm>

#include <boost/algorithm/string/replace.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "parser/broadcaster_extractor.hpp"
#include "parser/dailymotion_extractor.hpp"
#include "parser/extractor_support.hpp"
#include "parser/facebook_extractor.hpp"
#include "parser/metacafe_extractor.hpp"
#include "parser/service_hosts.hpp"
#include "parser/vimeo_extractor.hpp"
#include "parser/youtube_extractor.hpp"
#include "parser/youtube_playlist.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

namespace {

// The extractor of each supported site. A site whose entry is empty behaves
// like a site without an extractor: its parse finds nothing.
struct site_extractor {
    site_kind site;
    single_video_extractor extract;
};

const site_extractor single_video_extractors[] = {
    {site_youtube, &parse_youtube},
    {site_vimeo, parse_vimeo},
    {site_dailymotion, parse_dailymotion},
    {site_facebook, parse_facebook},
    {site_metacafe, parse_metacafe},
    {site_rai, [](const std::string& url) {
         boost::shared_ptr<media_download_list> entry;
         parse_broadcaster(entry, url);
         return entry;
     }},
};

// The extractor of YouTube playlist pages.
const playlist_extractor youtube_playlist_extractor(&parse_youtube_playlist);

single_video_extractor find_single_video_extractor(site_kind site)
{
    for (const site_extractor& entry : single_video_extractors) {
        if (entry.site == site)
            return entry.extract;
    }
    return single_video_extractor();
}

// Puts the ASCII letters of text[from, to) in lower case; the bytes of a
// multi-byte character stay as they are.
void lower_ascii(std::string& text, std::string::size_type from, std::string::size_type to)
{
    for (std::string::size_type i = from; i < to; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z')
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
}

// The address that site detection reads in a text: the leftmost match.
// Schemes are case-insensitive.
const boost::regex& address_pattern()
{
    static const boost::regex pattern(
        "(?i:https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]*[-A-Za-z0-9+&@#/%=~_|]");
    return pattern;
}

// A page address as the analysis reads it. A text that names no web scheme
// is read as an HTTP address. Schemes and host names are case-insensitive,
// and the services' hosts are compared in lower case: the scheme and host
// of the address in the text are put in lower case, while its user info,
// path, query and fragment (the video ids among them) stay as written, as
// does the rest of the text.
std::string normalised_address(const std::string& text)
{
    std::string lower = text;
    lower_ascii(lower, 0, lower.size());
    std::string address = contains(lower, "http://") || contains(lower, "https://") ? text : "http://" + text;

    boost::smatch match;
    if (!boost::regex_search(address, match, address_pattern()))
        return address;
    const std::string::size_type start = match[0].first - address.cbegin();
    const std::string::size_type end = match[0].second - address.cbegin();
    const std::string::size_type authority = address.find("://", start) + 3;
    const std::string::size_type host_end = std::min(address.find_first_of("/?#", authority), end);
    const std::string::size_type at = address.find('@', authority);
    const std::string::size_type host = at < host_end ? at + 1 : authority;
    lower_ascii(address, start, authority);
    lower_ascii(address, host, host_end);
    return address;
}

// Why a single video's result offers nothing, when its streams could not
// be reached: its entry's probe fault while it has no format. A playlist's
// entries are not probed.
std::string unreached_streams_fault(const url_parser_result& result)
{
    if (result.size() != 1)
        return std::string();
    const boost::shared_ptr<media_download_list> entry = result.get(0);
    if (!entry || !entry->impl || !entry->impl->formats.empty())
        return std::string();
    return entry->impl->probe_fault;
}

} // namespace

url_parser::exception::exception(const std::string& fault) : fault_(fault)
{
}

const char* url_parser::exception::what() const noexcept
{
    return "the page could not be analysed";
}

site_kind url_parser::detect_site(const std::string& text)
{
    const std::string candidate = normalised_address(text);
    boost::smatch match;
    if (!boost::regex_search(candidate, match, address_pattern()))
        return site_none;

    const std::string host = urdl::url_parts::parse(match.str(0)).host_name();

    // The first test that succeeds decides, so a host holding two service
    // names goes to the earlier one.
    if (contains(host, service_hosts::get(service_hosts::youtube))
        || contains(host, service_hosts::get(service_hosts::youtube_short_link)))
        return site_youtube;
    if (contains(host, service_hosts::get(service_hosts::rai)))
        return site_rai;
    if (contains(host, service_hosts::get(service_hosts::vimeo)))
        return site_vimeo;
    if (contains(host, service_hosts::get(service_hosts::dailymotion)))
        return site_dailymotion;
    if (contains(host, service_hosts::get(service_hosts::facebook)))
        return site_facebook;
    if (contains(host, service_hosts::get(service_hosts::metacafe)))
        return site_metacafe;
    return site_unknown;
}

boost::shared_ptr<boost::thread> url_parser::parse_async(const std::string& url,
                                                         const parse_callback& callback,
                                                         const boost::shared_ptr<cancellation>& work)
{
    return boost::make_shared<boost::thread>(
        boost::bind(&url_parser::parse_thread, url, single_video, callback, work));
}

void url_parser::parse_thread(const std::string& url, ParseMode mode, const parse_callback& callback,
                              const boost::shared_ptr<cancellation>& work)
{
    // Every request of the analysis, however deep in the extractor, finds
    // the cancellation through this thread.
    const cancellation::scope cancellable(work);

    // Every analysis runs over plain HTTP.
    std::string normalised = normalised_address(url);
    url_https_to_http(normalised);

    boost::shared_ptr<url_parser_result> result;
    ErrorCode code = no_error;
    std::string fault;
    try {
        result = parse(normalised, mode);
        if (!result || result->size() == 0)
            code = nothing_found;
        else
            fault = unreached_streams_fault(*result);
    } catch (const exception& e) {
        // A page that could not be fetched says why; one that came but
        // could not be read has no more to say than that it failed.
        result.reset();
        code = parse_error;
        fault = e.fault();
    } catch (...) {
        // Whatever else ended the analysis (the HTTP or URL layers, a
        // conversion), the caller only learns that it failed.
        result.reset();
        code = parse_error;
    }

    if (callback)
        callback(result, code, fault);
}

boost::shared_ptr<url_parser_result> url_parser::parse(const std::string& url, ParseMode mode)
{
    const site_kind site = detect_site(url);
    if (site == site_none || site == site_unknown)
        return boost::shared_ptr<url_parser_result>();

    if (site == site_youtube && mode == playlist) {
        if (!youtube_playlist_extractor)
            return boost::shared_ptr<url_parser_result>();
        return boost::make_shared<url_parser_result>(youtube_playlist_extractor(url));
    }
    if (site == site_youtube && mode != single_video)
        return boost::shared_ptr<url_parser_result>();

    const single_video_extractor extract = find_single_video_extractor(site);
    if (!extract)
        return boost::shared_ptr<url_parser_result>();
    const boost::shared_ptr<media_download_list> entry = extract(url);
    if (!entry)
        return boost::shared_ptr<url_parser_result>();
    return boost::make_shared<url_parser_result>(entry);
}

void url_https_to_http(std::string& url)
{
    boost::algorithm::replace_all(url, "https://", "http://");
}

bool url_contains_https(const std::string& url)
{
    return contains(url, "https://");
}

} // namespace downloader
} // namespace kestrel
