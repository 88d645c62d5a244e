#pragma once
// The YouTube caption reader: the track list the captions host offers for
// a video, and the automatic English captions when they hold a cue.

#include <cstddef>
#include <string>
#include <vector>

#include "subtitles/subtitles.hpp"

namespace kestrel {
namespace downloader {

class subtitles_youtube_impl : public subtitles::Impl {
public:
    // Reads the track list of the video from the captions host and then,
    // when that worked, the automatic captions at asr_url; if they hold at
    // least one cue an English "transcribed" track for them is added last.
    // Blocks for these requests. Every failure is absorbed: a failed or
    // unreadable list leaves no tracks and skips the automatic captions.
    subtitles_youtube_impl(const std::string& video_id, const std::string& asr_url);

    const std::vector<subtitle_track>& tracks() const override;
    void load(unsigned index, std::vector<subtitle_cue>& cues) const override;

private:
    std::vector<subtitle_track> tracks_;
};

namespace youtube {

// The longest caption answer (track list or caption text) that is read; a
// longer one fails like an answer that is not XML.
extern const std::size_t max_caption_answer_size;

// Fetches and reads the track list of a video ("/timedtext?type=list" on
// the captions host). Throws when the request fails or the answer is not
// readable XML.
std::vector<subtitle_track> load_subtitle_tracks(const std::string& video_id);

// Fetches the caption text at url and appends its cues to cues (nothing
// is cleared). An element whose start or duration is missing or not a
// number is skipped. Throws when the request fails or the answer is not
// readable XML; cues appended until then stay.
void load_subtitle_cues(const std::string& url, std::vector<subtitle_cue>& cues);

} // namespace youtube

} // namespace downloader
} // namespace kestrel
