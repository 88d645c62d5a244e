#pragma once
// How an extractor turns one candidate stream address into an offered
// format: a HEAD request, accepted only when the reply names a video
// content type.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_types.hpp"

namespace kestrel {
namespace downloader {

// What the extractor knows of a candidate before probing it.
struct stream_candidate {
    std::string url;
    std::int32_t quality = quality_unknown;
    std::int32_t video_codec = video_codec_h264;
    std::int32_t audio_codec = audio_codec_aac;
};

// Why a video's streams could not be offered because none could be
// reached: the cause of its first probe while every probe made failed as a
// request (a refused connection, a name not found, an HTTP status). One
// probe that was answered, or whose address could not be asked, means the
// streams were reached or read, and so clears it.
class probe_faults {
public:
    // One probe's outcome: the cause of its failed request, or empty.
    void add(const std::string& fault);

    // The first probe's cause while every probe failed; empty otherwise,
    // and before any probe.
    std::string all_failed() const;

private:
    std::string first_;
    bool not_all_failed_ = false;
};

// Sends a HEAD request for the candidate with the page's cookie text, the
// referer (none when empty) and the connection value. When the reply has a
// Content-Type containing "video", appends the format (content length all
// ones when the reply gave none; container from the content type) to
// formats and returns true. A failed request or a reply without a video
// type drops the candidate silently and returns false; faults, when given,
// takes the outcome. Exceptions of the layers below (an invalid address, a
// Content-Length that is not a number) pass to the caller.
bool probe_stream(const stream_candidate& candidate, const std::string& cookies,
                  const std::string& referer, const std::string& connection,
                  std::int32_t duration_ms, std::vector<media_format>& formats,
                  probe_faults* faults = nullptr);

} // namespace downloader
} // namespace kestrel
