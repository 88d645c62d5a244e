#pragma once
// The factories through which the download queue creates and starts a
// transfer once a slot is free. Each returns a transfer that is already
// running and reports to on_state from its own I/O thread.

#include <memory>
#include <string>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"

namespace kestrel {
namespace downloader {

// One GET, written to `path` (UTF-8) as it arrives.
std::unique_ptr<http_downloader_instance> create_http_downloader_simple(
    const std::string& url, const std::string& cookies, const std::string& path,
    http_downloader::state_callback on_state, http_downloader::progress_callback on_progress);

// A chain of range requests of chunk + 1 bytes each on the shared I/O thread.
std::unique_ptr<http_downloader_instance> create_http_downloader_multi(
    const std::string& url, const std::string& cookies, const std::string& path,
    http_downloader::state_callback on_state, http_downloader::progress_callback on_progress,
    unsigned int chunk);

} // namespace downloader
} // namespace kestrel
