#pragma once

#include <cstdint>

namespace kestrel {
namespace downloader {

// The description of one stream: its quality, container and codec codes
// (media_types.hpp) and the video's duration. Built once by an extractor.
class media_info_handle {
public:
    // reserved is not kept: the field always reads 0.
    media_info_handle(std::int64_t reserved,
                      std::int32_t quality,
                      std::int32_t container,
                      std::int32_t video_codec,
                      std::int32_t audio_codec,
                      std::int64_t duration_ms);

    std::int64_t reserved() const { return reserved_; }
    std::int32_t quality() const { return quality_; }
    std::int32_t container() const { return container_; }
    std::int32_t video_codec() const { return video_codec_; }
    std::int32_t audio_codec() const { return audio_codec_; }
    // 0 when the page gave no duration.
    std::int64_t duration_ms() const { return duration_ms_; }

private:
    std::int64_t reserved_;
    std::int32_t quality_;
    std::int32_t container_;
    std::int32_t video_codec_;
    std::int32_t audio_codec_;
    std::int64_t duration_ms_;
};

} // namespace downloader
} // namespace kestrel
