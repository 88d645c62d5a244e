#pragma once

#include <string>

namespace kestrel {
namespace downloader {

// One timed caption line: start and duration as the answer gives them
// (seconds), and the element's text.
struct subtitle_cue {
    double start = 0;
    double dur = 0;
    std::string text;
};

} // namespace downloader
} // namespace kestrel
