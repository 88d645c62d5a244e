#pragma once
// The Metacafe extractor: title and picture from two tags of the page,
// duration and a URL-encoded JSON block of media data from members of its
// scripts; the media data names a standard and a high-definition stream,
// each probed and offered when it answers with a video.

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// The site's extractor. Throws url_parser::exception when the page cannot
// be fetched; media data that cannot be read gives a video without
// formats.
boost::shared_ptr<media_download_list> parse_metacafe(const std::string& page_url);

// The page's title meta tag; "Unknown" when there is none.
std::string metacafe_get_title(const std::string& body);
// The page's image_src link; empty when there is none.
std::string metacafe_get_thumbnail(const std::string& body);

// The two stream addresses named by decoded media data: each "mediaURL",
// followed by "?__gda__=" and its "key" when that is not empty. Both stay
// empty when the media data is not JSON, is nested deeper than
// max_media_data_depth or is longer than max_media_data_size.
struct metacafe_streams {
    std::string standard;
    std::string high_definition;
};
metacafe_streams metacafe_read_media_data(const std::string& media_data);

// The JSON reader descends one call per nesting level and builds a tree
// node of some hundred bytes per member, so media data from a stranger's
// page is read only within these bounds; real media data is a few
// kilobytes and a few levels deep.
extern const std::size_t max_media_data_size;
extern const std::size_t max_media_data_depth;

} // namespace downloader
} // namespace kestrel
