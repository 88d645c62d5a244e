#pragma once
// The Vimeo extractor: a clip id, a signature and a timestamp read from the
// video page make one player request per quality the page lists; each is
// probed and offered when it answers with a video.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// The site's extractor. A first pass takes the clip id from the page
// address; when that pass fails or offers nothing, a second pass takes it
// from the page's canonical link and its outcome, exceptions included, is
// the result; a second pass that fails for what the page lacks carries the
// first pass's failed request, if any (attempt_faults).
boost::shared_ptr<media_download_list> parse_vimeo(const std::string& page_url);

// One pass. With id_from_url the clip id is the first number in the page
// address, else the page's canonical link. Throws url_parser::exception
// when the page cannot be fetched or lacks the clip id, the signature or
// the timestamp.
boost::shared_ptr<media_download_list> parse_vimeo_page(const std::string& page_url, bool id_from_url);

// Page readers; each gives the empty text when the page holds no value.
std::string vimeo_clip_id_from_url(const std::string& url);
std::string vimeo_get_canonical_clip_id(const std::string& body);
std::string vimeo_get_signature(const std::string& body);
std::string vimeo_get_timestamp(const std::string& body);
// The names of the "qualities" array, quotes at their ends removed; one
// empty name when there is no array. At most max_vimeo_qualities names.
std::vector<std::string> vimeo_get_qualities(const std::string& body);
// The thumbnail address with its "\/" escapes undone.
std::string vimeo_get_thumbnail(const std::string& body);
// The duration as decimal digits (whole seconds).
std::string vimeo_get_duration(const std::string& body);
std::string vimeo_get_title(const std::string& body);

// Every listed quality costs one request to the player; a page that lists
// thousands (it only ever needs three) must not turn into thousands of
// probes, so names past this many are ignored.
extern const std::size_t max_vimeo_qualities;

} // namespace downloader
} // namespace kestrel
