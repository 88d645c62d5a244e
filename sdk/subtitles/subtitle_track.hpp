#pragma once

#include <string>

namespace kestrel {
namespace downloader {

// One caption track a video offers. The texts are bytes exactly as the
// XML reader delivered them.
struct subtitle_track {
    std::string id;
    std::string name;
    std::string lang_code;
    std::string lang_original;
    std::string lang_translated;
    bool lang_default = false;
    // The request address of the track's caption text.
    std::string url;
};

} // namespace downloader
} // namespace kestrel
