/*
 * Maps YouTube format codes to quality, container and codec codes by scanning a fixed table.
 * itag_properties walks the rows in order and copies the four codes of the first row whose itag
 * matches into its out parameters. When no row matches, the parameters keep the default of 1 that
 * the function sets first, and the code is printed to the standard output.
 */
#include "parser/youtube_itags.hpp"

#include <iostream>

#include "media/media_types.hpp"

namespace kestrel {
namespace downloader {

namespace {

// One row: the itag and the four codes that itag_properties copies to its out parameters.
struct itag_entry {
    int itag;
    int quality;
    int container;
    int video_codec;
    int audio_codec;
};

// Each of the 17 itags appears once, so row order does not affect any lookup.
const itag_entry itag_table[] = {
    {5, quality_240p_alt, container_flv, video_codec_sorenson_h263, audio_codec_mp3},
    {17, quality_qcif, container_3gp, video_codec_mpeg4_visual, audio_codec_aac},
    {18, quality_240p_alt, container_mp4, video_codec_h264, audio_codec_aac},
    {22, quality_720p_alt, container_mp4, video_codec_h264, audio_codec_aac},
    {34, quality_360p_alt, container_flv, video_codec_h264, audio_codec_aac},
    {35, quality_480p, container_flv, video_codec_h264, audio_codec_aac},
    {36, quality_240p_alt, container_3gp, video_codec_mpeg4_visual, audio_codec_aac},
    {37, quality_1080p, container_mp4, video_codec_h264, audio_codec_aac},
    {38, quality_4k, container_mp4, video_codec_h264, audio_codec_aac},
    {43, quality_360p_alt, container_webm, video_codec_vp8, audio_codec_vorbis},
    {44, quality_480p, container_webm, video_codec_vp8, audio_codec_vorbis},
    {45, quality_720p_alt, container_webm, video_codec_vp8, audio_codec_vorbis},
    {46, quality_1080p, container_webm, video_codec_vp8, audio_codec_vorbis},
    {82, quality_360p_alt, container_mp4, video_codec_h264, audio_codec_aac},
    {84, quality_720p, container_mp4, video_codec_h264, audio_codec_aac},
    {100, quality_360p, container_webm, video_codec_vp8, audio_codec_vorbis},
    {102, quality_720p, container_webm, video_codec_vp8, audio_codec_vorbis},
};

} // namespace

void itag_properties(int itag, int& quality, int& container, int& video_codec, int& audio_codec)
{
    // Set before the search, so a miss leaves 1 in all four outputs whatever the caller passed in.
    quality = container = video_codec = audio_codec = 1;
    for (const itag_entry& entry : itag_table) {
        if (entry.itag == itag) {
            quality = entry.quality;
            container = entry.container;
            video_codec = entry.video_codec;
            audio_codec = entry.audio_codec;
            // Returning on a match keeps the console line for misses only.
            return;
        }
    }
    // A new format code of the service: worth noticing on the console.
    std::cout << "Unk : " << itag << "\n";
}

} // namespace downloader
} // namespace kestrel
