#pragma once
// The codes that describe a stream, the pair of handles that forms one
// offered format, and the two helpers every extractor uses with them.

#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "media/media_info_handle.hpp"
#include "media/media_url_handle.hpp"

namespace kestrel {
namespace downloader {

// Container of a stream, taken from its MIME type.
enum media_container {
    container_unknown = 1,
    container_flv = 2,
    container_mp4 = 3,
    container_3gp = 4,
    container_webm = 5
};

// Quality of a stream: smaller is better, except that quality_unknown marks
// a stream of unrecognised quality and sorts before every other. Where two
// codes share a resolution the lower one sorts first.
enum media_quality {
    quality_unknown = 1,
    quality_4k = 2,
    quality_1080p = 3,
    quality_720p = 4,
    quality_720p_alt = 5,
    quality_480p = 6,
    quality_360p = 7,
    quality_360p_alt = 8,
    quality_240p = 9,
    quality_240p_alt = 10,
    quality_qcif = 11
};

enum media_video_codec {
    video_codec_unknown = 1,
    video_codec_h264 = 2,
    video_codec_sorenson_h263 = 3,
    video_codec_mpeg4_visual = 4,
    video_codec_vp8 = 5
};

enum media_audio_codec {
    audio_codec_unknown = 1,
    audio_codec_aac = 2,
    audio_codec_mp3 = 3,
    audio_codec_vorbis = 5
};

// One offered format: the stream and its description.
typedef std::pair<boost::shared_ptr<media_url_handle>, boost::shared_ptr<media_info_handle>>
    media_format;

// The container code of a MIME type; the whole text must match exactly
// (case and parameters included), anything else is container_unknown.
int media_type_from_mime(const std::string& mime);

// Ordering of format lists: true when a's quality code is smaller than b's.
bool compare_format_quality(const media_format& a, const media_format& b);

} // namespace downloader
} // namespace kestrel
