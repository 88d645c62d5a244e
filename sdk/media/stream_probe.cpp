/*
 * Turns one candidate address into an offered format: probe_stream fetches the reply headers,
 * reports the request's outcome to probe_faults, and keeps the candidate only when the headers
 * yield a content type and length, building both handles of the format from them. probe_faults
 * keeps the first non-empty cause until any empty outcome shows that not every probe failed.
 */
#include "media/stream_probe.hpp"

#include <boost/make_shared.hpp>

#include "http/http_headers.hpp"
#include "http/http_utils.hpp"

namespace kestrel {
namespace downloader {

void probe_faults::add(const std::string& fault)
{
    // An empty outcome clears the all-failed state for good; outcomes "A", "", "B" leave first_ as
    // "A", yet all_failed() returns empty.
    if (fault.empty())
        not_all_failed_ = true;
    else if (first_.empty())
        first_ = fault;
}

std::string probe_faults::all_failed() const
{
    return not_all_failed_ ? std::string() : first_;
}

bool probe_stream(const stream_candidate& candidate, const std::string& cookies,
                  const std::string& referer, const std::string& connection,
                  std::int32_t duration_ms, std::vector<media_format>& formats, probe_faults* faults)
{
    std::string raw_headers;
    std::string fault;
    const bool answered =
        download_headers_with_referer(candidate.url, raw_headers, cookies, referer, connection, &fault);
    // The outcome is reported before the answered check, so a failed request still counts toward
    // the faults.
    if (faults)
        faults->add(fault);
    if (!answered)
        return false;

    std::string content_type;
    std::uint64_t content_length = 0;
    // A false here drops the candidate, but its outcome was already reported as answered, so it
    // still clears the all-failed state.
    if (!get_content_type_and_length(split_http_headers(raw_headers), content_type, content_length))
        return false;

    formats.emplace_back(
        boost::make_shared<media_url_handle>(candidate.url, content_type, content_length, cookies,
                                             std::string()),
        boost::make_shared<media_info_handle>(0, candidate.quality, media_type_from_mime(content_type),
                                              candidate.video_codec, candidate.audio_codec,
                                              static_cast<std::int64_t>(duration_ms)));
    return true;
}

} // namespace downloader
} // namespace kestrel
