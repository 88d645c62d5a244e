#pragma once

#include <cstdint>
#include <string>

namespace kestrel {
namespace downloader {

// One downloadable stream as its probe found it. Built once, never changed,
// shared by boost::shared_ptr between the parse result, the format menus
// and the media downloader.
class media_url_handle {
public:
    // content_length is all ones when the probe reply carried none.
    media_url_handle(const std::string& url,
                     const std::string& content_type,
                     std::uint64_t content_length,
                     const std::string& cookies,
                     const std::string& extra);

    // The address exactly as it was probed; the download requests it.
    std::string url() const { return url_; }
    // The Content-Type of the probe reply.
    std::string content_type() const { return content_type_; }
    std::uint64_t content_length() const { return content_length_; }
    // The Cookie header to send with the download; empty for none.
    std::string cookies() const { return cookies_; }
    // A further request text; nothing reads it.
    std::string extra() const { return extra_; }

private:
    std::string url_;
    std::string content_type_;
    std::uint64_t content_length_;
    std::string cookies_;
    std::string extra_;
};

} // namespace downloader
} // namespace kestrel
