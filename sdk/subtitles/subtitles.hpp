#pragma once
// The interface behind every caption reader.

#include <vector>

#include "subtitles/subtitle_cue.hpp"
#include "subtitles/subtitle_track.hpp"

namespace kestrel {
namespace downloader {

class subtitles {
public:
    class Impl {
    public:
        Impl() = default;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        virtual ~Impl() {}

        // The tracks the video offers, in the order they were found.
        virtual const std::vector<subtitle_track>& tracks() const = 0;

        // Replaces the content of cues with the cues of the track at index;
        // leaves it empty when the index is out of range or the track's
        // text cannot be fetched or read. Never throws.
        virtual void load(unsigned index, std::vector<subtitle_cue>& cues) const = 0;
    };
};

} // namespace downloader
} // namespace kestrel
