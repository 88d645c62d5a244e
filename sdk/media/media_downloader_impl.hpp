#pragma once
// The one implementation of media_downloader::Impl: owns the transfer
// facade and relays its reports to the caller's callbacks.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "http/http_downloader.hpp"
#include "media/media_downloader.hpp"

namespace kestrel {
namespace downloader {

class media_downloader_Impl : public media_downloader::Impl {
public:
    // A ranged transfer whose requests ask for chunk + 1 bytes each.
    media_downloader_Impl(const std::wstring& path, std::uint32_t chunk, boost::shared_ptr<media_url_handle> url,
                          media_downloader::state_callback on_state,
                          media_downloader::progress_callback on_progress);
    // A single-connection transfer.
    media_downloader_Impl(const std::wstring& path, boost::shared_ptr<media_url_handle> url,
                          media_downloader::state_callback on_state,
                          media_downloader::progress_callback on_progress);

    int pause() override;
    int resume() override;
    int cancel() override;
    boost::system::error_code file_error() const override;
    std::string reply_fault() const override;
    bool announced_size(std::uint64_t& size) const override;

    ~media_downloader_Impl() override;

private:
    // Makes the transfer facade; `chunk` null for a single-connection one.
    void start(const std::wstring& path, const std::uint32_t* chunk, const media_url_handle& url);
    void on_state(http_downloader::download_state_t state);
    void on_progress(unsigned long long bytes);
    // A completion whose body had no length of its own and ended short of
    // the size the check announced.
    bool ended_short();

    media_downloader::state_callback on_state_cb;
    media_downloader::progress_callback on_progress_cb;
    // The size the stream's check announced (unknown_content_length when
    // it gave none), and the bytes written so far (transfer's thread only).
    std::uint64_t checked_size;
    std::uint64_t received;
    // Guards `transfer` between the thread that makes and destroys it and
    // the transfer's thread, which may report its end before the facade
    // has been stored; and `short_fault`.
    mutable boost::mutex transfer_mutex;
    boost::shared_ptr<http_downloader> transfer;
    // Why a completion was turned into a failure (ended_short), for the
    // user; empty otherwise.
    std::string short_fault;
};

} // namespace downloader
} // namespace kestrel
