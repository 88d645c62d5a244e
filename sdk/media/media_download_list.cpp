/*
 * Builds the shared records behind parse-result entries. finish_video_entry sorts a video's probed
 * formats by quality, makes one Impl with the title in wide and UTF-8 form, the thumbnail,
 * duration, page and caption reader, moves the formats into it and wraps it in an entry marked
 * parsed.
 */
#include "media/media_download_list.hpp"

#include <algorithm>
#include <utility>

#include <boost/make_shared.hpp>

#include "base/string_conv.hpp"

namespace kestrel {
namespace downloader {

media_download_list::Impl::Impl(const std::wstring& title,
                                const std::string& title_utf8,
                                const boost::shared_ptr<std::vector<unsigned char>>& thumbnail,
                                std::int32_t duration_ms,
                                const std::string& page_url,
                                const boost::shared_ptr<subtitles_youtube>& subtitles)
    : title_utf8(title_utf8)
    , thumbnail(thumbnail)
    , duration_ms(duration_ms)
    , page_url(page_url)
    , subtitles(subtitles)
    , title_(title)
{
}

media_download_list::media_download_list(const boost::shared_ptr<Impl>& impl, bool parsed)
    : impl(impl)
    , parsed(parsed)
{
}

std::wstring media_download_list::title() const
{
    // An entry without a record gives an empty title rather than dereferencing null.
    return impl ? impl->title() : std::wstring();
}

void sort_formats_by_quality(std::vector<media_format>& formats)
{
    // A stable sort keeps formats of equal quality code in the order they were appended.
    std::stable_sort(formats.begin(), formats.end(), compare_format_quality);
}

boost::shared_ptr<media_download_list>
finish_video_entry(std::vector<media_format> formats,
                   const std::string& title_utf8,
                   const boost::shared_ptr<std::vector<unsigned char>>& thumbnail,
                   std::int32_t duration_ms,
                   const std::string& page_url,
                   const boost::shared_ptr<subtitles_youtube>& subtitles)
{
    sort_formats_by_quality(formats);
    // utf8_to_wide throws std::logic_error on malformed UTF-8, so then no entry is built.
    boost::shared_ptr<media_download_list::Impl> impl = boost::make_shared<media_download_list::Impl>(
        utf8_to_wide(title_utf8), title_utf8, thumbnail, duration_ms, page_url, subtitles);
    // The by-value copy is already sorted, so moving it stores the formats in quality order.
    impl->formats = std::move(formats);
    return boost::make_shared<media_download_list>(impl, true);
}

} // namespace downloader
} // namespace kestrel
