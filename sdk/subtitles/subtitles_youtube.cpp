/*
 * Forwards track listing and cue loading to an optional subtitles::Impl, answering with no tracks
 * and empty cues when there is none; the factory builds the YouTube implementation, which fetches
 * its tracks while it is constructed.
 */
#include "subtitles/subtitles_youtube.hpp"

#include "subtitles/subtitles_youtube_impl.hpp"

namespace kestrel {
namespace downloader {

subtitles_youtube::subtitles_youtube(std::unique_ptr<subtitles::Impl> impl)
    : impl_(std::move(impl))
{
}

const std::vector<subtitle_track>& subtitles_youtube::tracks() const
{
    // Static, so the returned reference stays valid after the call when there is no Impl.
    static const std::vector<subtitle_track> none;
    return impl_ ? impl_->tracks() : none;
}

void subtitles_youtube::load(unsigned index, std::vector<subtitle_cue>& cues) const
{
    // Without an Impl the cues are still cleared, so callers always get a replaced vector.
    if (impl_)
        impl_->load(index, cues);
    else
        cues.clear();
}

boost::shared_ptr<subtitles_youtube> create_subtitles_youtube(const std::string& video_id,
                                                              const std::string& asr_url)
{
    std::unique_ptr<subtitles::Impl> impl(new subtitles_youtube_impl(video_id, asr_url));
    return boost::shared_ptr<subtitles_youtube>(new subtitles_youtube(std::move(impl)));
}

} // namespace downloader
} // namespace kestrel
