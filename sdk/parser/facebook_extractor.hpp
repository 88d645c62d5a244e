#pragma once
// The Facebook extractor: every value comes from a pair of adjacent string
// literals in the page's scripts ("key", "value"); a lower and a higher
// quality stream are probed and offered when they answer with a video.

#include <string>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// The site's extractor. Throws url_parser::exception when the page cannot
// be fetched.
boost::shared_ptr<media_download_list> parse_facebook(const std::string& page_url);

// The value of the first pair "key", "value" in text (blanks allowed
// around the comma); empty when there is none. The value ends at the first
// double quote, escaped or not. key is put into the pattern as it is.
std::string js_pair_value(const std::string& text, const std::string& key);

// Replaces every "+" by a blank, in place.
void plus_to_space(std::string& text);

} // namespace downloader
} // namespace kestrel
