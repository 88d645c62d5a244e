#pragma once
// The sentences a transfer gives when it refuses a server's answer to a
// stream request, shown under the download error. The server chooses the
// bytes of a coding's name: they are shown only as printable ASCII, cut
// short, without quotes of their own.

#include <string>

#include "http/http_headers.hpp"

namespace kestrel {
namespace downloader {

// "The server sent a web page instead of the video"
std::string web_page_fault();

// "The server sent the video encoded as "CODING"", CODING made safe to show.
std::string encoding_fault(const std::string& coding);

// Why an answer to a stream request is not the video, by its headers: a
// web page, or a body that would need undoing first. Empty when it may be.
std::string answer_fault(const http_header_list& headers);

} // namespace downloader
} // namespace kestrel
