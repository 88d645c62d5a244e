/*
 * Builds the immutable stream record that probe_stream creates; every argument is copied into its
 * member unchanged, so an all-ones length and an empty cookie text stay as given.
 */
#include "media/media_url_handle.hpp"

namespace kestrel {
namespace downloader {

media_url_handle::media_url_handle(const std::string& url,
                                   const std::string& content_type,
                                   std::uint64_t content_length,
                                   const std::string& cookies,
                                   const std::string& extra)
    : url_(url)
    , content_type_(content_type)
    , content_length_(content_length)
    , cookies_(cookies)
    , extra_(extra)
{
}

} // namespace downloader
} // namespace kestrel
