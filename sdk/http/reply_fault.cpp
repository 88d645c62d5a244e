#include "http/reply_fault.hpp"

#include <cstddef>

namespace kestrel {
namespace downloader {

namespace {

// Longer names are cut: no real coding comes near it.
const std::size_t max_coding_shown = 40;

} // namespace

std::string web_page_fault()
{
    return "The server sent a web page instead of the video";
}

std::string encoding_fault(const std::string& coding)
{
    std::string shown;
    for (const char c : coding) {
        if (shown.size() == max_coding_shown) {
            shown += "...";
            break;
        }
        // Printable ASCII only, and no quote that would end ours early.
        if (c >= 0x20 && c < 0x7f && c != '"')
            shown += c;
        else
            shown += '?';
    }
    return "The server sent the video encoded as \"" + shown + "\"";
}

std::string answer_fault(const http_header_list& headers)
{
    if (reply_is_web_page(headers))
        return web_page_fault();
    std::string coding;
    if (find_body_encoding(headers, coding))
        return encoding_fault(coding);
    return std::string();
}

} // namespace downloader
} // namespace kestrel
