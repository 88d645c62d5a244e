/*
 * Maps a MIME type to its container code and orders two formats by the quality code of their
 * descriptions; both helpers are applied to probed streams.
 */
#include "media/media_types.hpp"

namespace kestrel {
namespace downloader {

int media_type_from_mime(const std::string& mime)
{
    if (mime == "video/flv" || mime == "video/x-flv")
        return container_flv;
    if (mime == "video/mp4")
        return container_mp4;
    if (mime == "video/3gpp")
        return container_3gp;
    if (mime == "video/webm")
        return container_webm;
    return container_unknown;
}

bool compare_format_quality(const media_format& a, const media_format& b)
{
    // Both formats must carry a non-null description; sorting with this puts quality_unknown (1)
    // before 4k (2) and qcif (11) last.
    return a.second->quality() < b.second->quality();
}

} // namespace downloader
} // namespace kestrel
