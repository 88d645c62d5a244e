#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/media_types.hpp"
#include "subtitles/subtitles_youtube_fwd.hpp"

namespace kestrel {
namespace downloader {

// One video of a parse result. Copies share one record (Impl). Built on the
// parse thread and not changed once it has been handed out, so it is read
// from other threads without locks.
class media_download_list {
public:
    class Impl {
    public:
        Impl(const std::wstring& title,
             const std::string& title_utf8,
             const boost::shared_ptr<std::vector<unsigned char>>& thumbnail,
             std::int32_t duration_ms,
             const std::string& page_url,
             const boost::shared_ptr<subtitles_youtube>& subtitles);

        // The title as wide text.
        std::wstring title() const { return title_; }

        // The offered formats in quality order; empty when no stream was
        // accepted.
        std::vector<media_format> formats;
        std::string title_utf8;
        // The thumbnail image as fetched; empty when there is none.
        boost::shared_ptr<std::vector<unsigned char>> thumbnail;
        // 0 when the page gave no duration.
        std::int32_t duration_ms;
        // The page the entry was read from.
        std::string page_url;
        // The caption reader; YouTube only.
        boost::shared_ptr<subtitles_youtube> subtitles;
        // Why no format was accepted when every stream's probe failed as a
        // request (probe_faults::all_failed); empty otherwise.
        std::string probe_fault;

    private:
        std::wstring title_;
    };

    // parsed is true for an entry whose formats were read, false for a
    // playlist entry that carries only its titles and page address.
    media_download_list(const boost::shared_ptr<Impl>& impl, bool parsed);

    // The wide title; empty for an entry without a record.
    std::wstring title() const;

    boost::shared_ptr<Impl> impl;
    bool parsed;
};

// Sorts a video's formats by ascending quality code; formats of equal code
// keep the order in which they were appended.
void sort_formats_by_quality(std::vector<media_format>& formats);

// Builds the finished entry of one video once all its streams are probed:
// the formats sorted by quality, the title as wide text (utf8_to_wide of
// title_utf8, which throws std::logic_error for malformed UTF-8) and as
// UTF-8, and parsed set. An entry without formats is an ordinary entry.
boost::shared_ptr<media_download_list>
finish_video_entry(std::vector<media_format> formats,
                   const std::string& title_utf8,
                   const boost::shared_ptr<std::vector<unsigned char>>& thumbnail,
                   std::int32_t duration_ms,
                   const std::string& page_url,
                   const boost::shared_ptr<subtitles_youtube>& subtitles);

} // namespace downloader
} // namespace kestrel
