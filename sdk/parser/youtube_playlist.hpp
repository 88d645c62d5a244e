#pragma once
// YouTube playlists: the video ids of a playlist page, the titles of all of
// them in one POST to the service, and one entry per video carrying its
// titles, watch-page address and captions, but no formats.

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// One video of the batch answer.
struct youtube_video_info {
    std::string username;      // the uploader
    std::string encrypted_id;  // the id used in watch-page addresses
    std::string title;         // UTF-8
    std::wstring title_wide;
};

// The playlist extractor: one entry (parsed flag false) per video, in the
// answer's order. Throws url_parser::exception when the page cannot be
// fetched; a read error of the batch answer passes as
// boost::system::system_error.
std::vector<boost::shared_ptr<media_download_list>> parse_youtube_playlist(const std::string& url);

// Fills result (emptied first). False when the page names no video ids;
// true otherwise, even when the batch request gave nothing.
bool get_youtube_playlist(const std::string& url,
                          std::vector<boost::shared_ptr<media_download_list>>& result);

// The ids of the page's "playlist-bar" element, split at every comma (empty
// parts kept). False, with ids untouched, when there are none.
bool get_playlist_video_ids(const std::string& page, std::vector<std::string>& ids);

// The records of the batch answer for these ids. False, with records
// untouched, when the request could not be opened or its answer could not
// be read as JSON records.
bool receive_youtube_video_infos(const std::vector<std::string>& ids,
                                 std::vector<youtube_video_info>& records);

// POSTs the ids to the batch endpoint of the YouTube site host.
bool request_youtube_video_info(const std::vector<std::string>& ids, std::string& answer);

// POSTs content (of the given type) to url and reads the whole answer. An
// open that fails writes a line on the standard error stream and gives
// false; a read error after the open throws boost::system::system_error.
bool receive_youtube_info(const std::string& url, const std::string& connection,
                          const std::string& content_type, const std::string& content,
                          std::string& answer);

} // namespace downloader
} // namespace kestrel
