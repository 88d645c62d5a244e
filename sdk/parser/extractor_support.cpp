/*
 * Shared steps of the site extractors: page fetches that turn a failed exchange into
 * url_parser::exception, a thumbnail fetch that swallows every failure, the finishing of an entry
 * with its probe cause, small number and member readers, and a literal-first search.
 * attempt_faults keeps the latest non-empty cause from failed attempts or from entries'
 * probe_fault, and rethrow_last uses it only when the final exception carries none.
 */
#include "parser/extractor_support.hpp"

#include <limits>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "http/http_headers.hpp"
#include "http/http_utils.hpp"
#include "http/text_decoding.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

void attempt_faults::failed(const url_parser::exception& e)
{
    note(e.fault());
}

// probe_fault is empty unless every probe of that entry failed, so such an entry leaves latest_ as
// it was.
void attempt_faults::came_to_nothing(const media_download_list::Impl* entry)
{
    if (entry)
        note(entry->probe_fault);
}

void attempt_faults::rethrow_last(const url_parser::exception& e) const
{
    // An exception with its own cause wins; after causes "X" then "Y", a final exception without a
    // cause is replaced by a new one carrying "Y".
    if (!e.fault().empty() || latest_.empty())
        throw e;
    throw url_parser::exception(latest_);
}

void attempt_faults::note(const std::string& fault)
{
    // Empty causes are ignored, so a later attempt without a cause cannot erase an earlier one.
    if (!fault.empty())
        latest_ = fault;
}

void fetch_page(const std::string& url, const std::string& cookies, const std::string& connection,
                std::string& headers, std::string& body)
{
    std::string fault;
    try {
        if (download_page(url, headers, body, cookies, connection, max_page_body_size, &fault))
            return;
    } catch (const boost::system::system_error&) {
        // Only a read error names a cause; everything else is no failed
        // exchange and passes as it is.
        if (fault.empty())
            throw;
    }
    // Reached both on a false return and on a system_error that named a cause.
    throw url_parser::exception(fault);
}

service_page fetch_service_page(const std::string& url, const std::string& connection)
{
    std::string headers;
    service_page page;
    fetch_page(url, std::string(), connection, headers, page.body);
    // The cookies come only from this one reply's headers; the request itself sent none.
    page.cookies = collect_cookies(split_http_headers(headers));
    return page;
}

boost::shared_ptr<media_download_list>
finish_probed_entry(std::vector<media_format> formats, const std::string& title_utf8,
                    const boost::shared_ptr<std::vector<unsigned char>>& thumbnail, std::int32_t duration_ms,
                    const std::string& page_url, const probe_faults& probes)
{
    const boost::shared_ptr<media_download_list> entry = finish_video_entry(
        std::move(formats), title_utf8, thumbnail, duration_ms, page_url, boost::shared_ptr<subtitles_youtube>());
    // Set after finish_video_entry, replacing whatever it left there; all_failed() is empty unless
    // at least one probe failed and none was answered.
    entry->impl->probe_fault = probes.all_failed();
    return entry;
}

boost::shared_ptr<std::vector<unsigned char>> fetch_thumbnail(const std::string& url)
{
    try {
        std::string headers;
        std::string body;
        if (!download_page(url, headers, body, std::string(), std::string()))
            return boost::shared_ptr<std::vector<unsigned char>>();
        return boost::make_shared<std::vector<unsigned char>>(body.begin(), body.end());
    } catch (...) {
        return boost::shared_ptr<std::vector<unsigned char>>();
    }
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::int32_t duration_ms_from_seconds(const std::string& seconds)
{
    int value = 0;
    // Text that is not a whole int, such as "12.5" or "", fails the conversion and gives 0.
    if (!boost::conversion::try_lexical_convert(seconds, value))
        return 0;
    // The bound is checked before multiplying, so value * 1000 cannot overflow: 2147483 seconds
    // gives 2147483000, while 2147484 gives 0.
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max() / 1000)
        return 0;
    return static_cast<std::int32_t>(value * 1000);
}

std::string json_string_member_pattern(const std::string& key)
{
    // For key videoTitle this yields "videoTitle"\s*:\s*"([^"]*)", so "videoTitle" : "Clip" gives
    // Clip.
    return "\"" + key + "\"\\s*:\\s*\"([^\"]*)\"";
}

std::string json_string_value(const std::string& text, const std::string& key)
{
    return regex_first_group(json_string_member_pattern(key), text);
}

std::string json_number_value(const std::string& text, const std::string& key)
{
    // Only unsigned digits are captured: "x": -5 gives empty, and "x": 12.5 gives "12".
    return regex_first_group("\"" + key + "\"\\s*:\\s*([\\d]+)", text);
}

std::string chained_first_group(const std::string& text, const std::vector<std::string>& literals,
                                const std::string& tail)
{
    std::string::size_type position = 0;
    for (const std::string& literal : literals) {
        // Each literal is searched from just past the previous one's first occurrence; for "<meta"
        // then "name" in "<meta a><meta name", "<meta" is found at 0, "name" at 14, and the tail
        // is matched from 18.
        const std::string::size_type found = text.find(literal, position);
        // A missing literal means the whole pattern cannot match, so empty is returned without
        // running the regex.
        if (found == std::string::npos)
            return std::string();
        position = found + literal.size();
    }
    // With no literals, position stays 0 and the tail runs over the whole text.
    return regex_first_group(tail, text.begin() + static_cast<std::ptrdiff_t>(position), text.end());
}

} // namespace downloader
} // namespace kestrel
