/*
 * Defines the constructor of the immutable stream description: every argument is stored as passed
 * except the first, which is dropped, so reserved() always reads 0 whatever the extractor gives.
 */
#include "media/media_info_handle.hpp"

namespace kestrel {
namespace downloader {

media_info_handle::media_info_handle(std::int64_t /*reserved*/,
                                     std::int32_t quality,
                                     std::int32_t container,
                                     std::int32_t video_codec,
                                     std::int32_t audio_codec,
                                     std::int64_t duration_ms)
    : reserved_(0)
    , quality_(quality)
    , container_(container)
    , video_codec_(video_codec)
    , audio_codec_(audio_codec)
    , duration_ms_(duration_ms)
{
}

} // namespace downloader
} // namespace kestrel
