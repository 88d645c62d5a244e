#pragma once
// Pieces that several site extractors share: the page fetch with its
// cookies, the thumbnail fetch, the duration rule, the readers of quoted
// members in page scripts, and a linear-time form of the "key .*? value"
// searches with which the pages are read.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace kestrel {
namespace downloader {

// A fetched video page: its body and the Cookie text made of the cookies
// its reply set (collect_cookies), to be sent with the stream probes.
struct service_page {
    std::string body;
    std::string cookies;
};

// GETs the page with no cookies and the given Connection value (none when
// empty). Throws url_parser::exception when the page cannot be fetched;
// an address that is not a URL or a failed body read throws what the HTTP
// layer throws.
service_page fetch_service_page(const std::string& url, const std::string& connection);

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
