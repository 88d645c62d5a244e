#pragma once
// The Dailymotion extractor: the page embeds its player's settings as one
// URL-encoded text (the "sequence"); title, picture, duration and two
// stream addresses are read out of it, and each stream is probed with the
// page's cookies and a Referer made from the page's player path.

#include <string>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// The site's extractor. Throws url_parser::exception when the page cannot
// be fetched; a page without player settings gives a video without
// formats.
boost::shared_ptr<media_download_list> parse_dailymotion(const std::string& page_url);

// Page readers; empty when the page holds no value.
std::string dailymotion_get_swfobject_path(const std::string& body);
// The sequence as the page writes it, still URL-encoded.
std::string dailymotion_get_sequence(const std::string& body);

} // namespace downloader
} // namespace kestrel
