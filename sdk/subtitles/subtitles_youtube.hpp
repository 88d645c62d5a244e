#pragma once
// The caption reader a YouTube video's record holds.

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "subtitles/subtitles.hpp"
#include "subtitles/subtitles_youtube_fwd.hpp"

namespace kestrel {
namespace downloader {

class subtitles_youtube {
public:
    // Takes ownership of impl (may be empty).
    explicit subtitles_youtube(std::unique_ptr<subtitles::Impl> impl);

    subtitles_youtube(const subtitles_youtube&) = delete;
    subtitles_youtube& operator=(const subtitles_youtube&) = delete;

    // No tracks without an Impl.
    const std::vector<subtitle_track>& tracks() const;
    // Empties cues and fills them from the track at index (see
    // subtitles::Impl::load).
    void load(unsigned index, std::vector<subtitle_cue>& cues) const;

private:
    std::unique_ptr<subtitles::Impl> impl_;
};

// Reads the caption tracks of a video at once, on the calling thread (one
// or two requests to the captions host and the automatic-caption address).
// Never fails because of the captions: a failure leaves fewer tracks.
boost::shared_ptr<subtitles_youtube> create_subtitles_youtube(const std::string& video_id,
                                                              const std::string& asr_url);

} // namespace downloader
} // namespace kestrel
