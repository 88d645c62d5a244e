#pragma once
// Pieces that several site extractors share: the page fetch with its
// cookies, the thumbnail fetch, the duration rule, the readers of quoted
// members in page scripts, and a linear-time form of the "key .*? value"
// searches with which the pages are read.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"
#include "media/stream_probe.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

// A fetched video page: its body and the Cookie text made of the cookies
// its reply set (collect_cookies), to be sent with the stream probes.
struct service_page {
    std::string body;
    std::string cookies;
};

// Why the attempts of an extractor that tries again came to nothing, as
// far as a failed request says: the latest attempt's page that could not
// be fetched, or its streams that could not be reached.
class attempt_faults {
public:
    // An attempt ended by this exception.
    void failed(const url_parser::exception& e);
    // An attempt that came back with this entry (none when null) and no
    // format.
    void came_to_nothing(const media_download_list::Impl* entry);

    // Throws the last attempt's exception e, carrying the latest earlier
    // cause when e has none of its own: a last attempt that fails only for
    // what a page lacks (no video id) hides no reason of its own.
    [[noreturn]] void rethrow_last(const url_parser::exception& e) const;

private:
    void note(const std::string& fault);

    std::string latest_;
};

// GETs a page the analysis cannot do without, with the cookie text and the
// Connection value given (none when empty), into headers and body. Throws
// url_parser::exception when the page cannot be fetched, carrying the
// failed request's cause (a body that broke off included); an address that
// is not a URL, a page over the size limit or a cancel throws what the
// HTTP layer throws.
void fetch_page(const std::string& url, const std::string& cookies, const std::string& connection,
                std::string& headers, std::string& body);

// GETs the page with no cookies and the given Connection value (none when
// empty), as fetch_page.
service_page fetch_service_page(const std::string& url, const std::string& connection);

// The finished entry (finish_video_entry) of a video without captions,
// with the probes' cause when none of its streams could be reached.
boost::shared_ptr<media_download_list>
finish_probed_entry(std::vector<media_format> formats, const std::string& title_utf8,
                    const boost::shared_ptr<std::vector<unsigned char>>& thumbnail, std::int32_t duration_ms,
                    const std::string& page_url, const probe_faults& probes);

// The bytes of the picture at url, fetched with no cookies and no
// Connection header; an empty pointer when the URL is not a web address
// (an empty or a "file://" one included) or the fetch fails in any way (a
// thumbnail is never worth failing a parse). A reply with an empty body gives an empty vector, not an empty pointer.
boost::shared_ptr<std::vector<unsigned char>> fetch_thumbnail(const std::string& url);

// Whether part occurs in text (case-sensitive).
bool contains(const std::string& text, const std::string& part);

// A duration in whole seconds, as a page writes it (decimal digits with an
// optional sign), in milliseconds. 0 when the text is not such a number,
// is negative, or its milliseconds do not fit a signed 32-bit value (about
// 24.8 days): an impossible duration is treated as an unknown one, so the
// user is shown none and the download is not cut into ranges sized from it.
std::int32_t duration_ms_from_seconds(const std::string& seconds);

// The pattern of a quoted string member "key": "value" (white space
// allowed around the colon); group 1 is the value.
std::string json_string_member_pattern(const std::string& key);

// The quoted string value of the member "key": "value" (blanks allowed
// around the colon) that comes first in text; empty when there is none.
// The value ends at the first double quote, escaped or not. key is put
// into the pattern as it is, so it must be a plain word.
std::string json_string_value(const std::string& text, const std::string& key);

// The digits of the member "key": 123 that comes first in text; empty when
// there is none.
std::string json_number_value(const std::string& text, const std::string& key);

// Capture group 1 of the leftmost match of the pattern
//     literals[0] .*? literals[1] .*? ... .*? tail
// ("." matching every character, line breaks included), as
// regex_first_group would give it; empty when there is no match.
//
// Asked of Boost.Regex directly, such a pattern backtracks over the rest
// of the page from every place where its first words occur, so a hostile
// page full of them would hold the analysis for minutes. The answer is the
// same when each literal is looked up after the previous one, from the
// first occurrence on (an earlier occurrence can always stand in for a
// later one, since ".*?" takes whatever lies between), and only the tail,
// a short pattern that cannot backtrack far, is left to the regular
// expression.
std::string chained_first_group(const std::string& text, const std::vector<std::string>& literals,
                                const std::string& tail);

} // namespace downloader
} // namespace kestrel
