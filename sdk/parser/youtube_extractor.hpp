#pragma once
// The YouTube extractor for one video: fetches the watch page and the
// service's video information answer, reads title, duration, thumbnail,
// id and caption address from the page and the streams from the answer,
// probes every stream and returns the video's entry with its formats in
// quality order.
//
// Three attempts are tried in turn until one yields a format: the watch
// page at the given address, the watch page at the canonical address of
// the id found in the first page, and the embed page of that id. An embed
// address goes straight to the embed-page flow. Everything runs
// synchronously on the calling (parse) thread. Each analysis except that of
// an embed address writes its own page log.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

typedef boost::shared_ptr<media_download_list::Impl> youtube_entry_ptr;

// The single-video extractor of YouTube pages (parsed flag set). Throws
// url_parser::exception when the last attempt's page cannot be fetched or
// holds no video id, carrying the latest attempt's failed request, if any
// (attempt_faults); lets the errors of the layers below pass.
boost::shared_ptr<media_download_list> parse_youtube(const std::string& url);

// The attempt order, with the page log around it.
youtube_entry_ptr parse_url_get_impl(const std::string& url);

// Watch-page flow on page address url.
youtube_entry_ptr parse_url_impl1(const std::string& url, std::ostream& log);

// Fetches url, finds a video id in it and runs the watch-page flow on the
// canonical watch address of that id.
youtube_entry_ptr parse_url_impl2(const std::string& url, std::ostream& log);

// Fetches url, finds a video id in it and runs the embed-page flow on the
// embed address of that id.
youtube_entry_ptr parse_url_impl3(const std::string& url, std::ostream& log);

// Embed-page flow on embed address url.
youtube_entry_ptr parse_url_embedded(const std::string& url, std::ostream& log);

// "http://" + the configured YouTube site host + path_and_query: every
// address the extractor builds itself goes to that one site.
std::string youtube_site_url(const std::string& path_and_query);

// True for an embed address: it holds "/embed/" but not "player_embedded".
bool is_embedded_url(const std::string& url);

// The picture at url, as fetch_thumbnail fetches every service's picture.
boost::shared_ptr<std::vector<unsigned char>> download_to_bytes(const std::string& url);

// The page's thumbnail image, as download_to_bytes.
boost::shared_ptr<std::vector<unsigned char>> download_image_bytes(const std::string& page);

// A duration in seconds as the entry keeps it: the low 32 bits of the
// seconds times 1000, wrapped to a signed 32-bit number the way 32-bit
// two's-complement arithmetic wraps it. A length past about 24 days so
// comes out wrapped, but it is computed wide, without overflow.
std::int32_t youtube_duration_ms(std::int64_t seconds);

} // namespace downloader
} // namespace kestrel
