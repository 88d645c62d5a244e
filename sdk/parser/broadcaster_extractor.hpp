#pragma once
// The extractor of RAI's web-TV site: the page's meta tags name the
// picture, the title and the video file (a script variable stands in for a
// missing file tag); the one file is probed and offered when it answers
// with a video. The site gives no duration.

#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"
#include "media/media_types.hpp"

namespace kestrel {
namespace downloader {

class probe_faults;

// The site's extractor: fills entry with the video, with or without its
// format. Throws url_parser::exception when the page cannot be fetched.
void parse_broadcaster(boost::shared_ptr<media_download_list>& entry, const std::string& page_url);

// Page readers; empty when the page names nothing.
std::string broadcaster_get_thumbnail(const std::string& body);
// The title with its named HTML entities decoded.
std::string broadcaster_get_title(const std::string& body);
std::string broadcaster_get_video_url(const std::string& body);

// Probes the video file with the page's cookies. True and the format when
// the answer names a video type; false and two empty pointers otherwise.
// faults, when given, takes the probe's outcome.
std::pair<bool, media_format> broadcaster_probe_format(const std::string& video_url, const std::string& cookies,
                                                       probe_faults* faults = nullptr);

} // namespace downloader
} // namespace kestrel
