#pragma once
// Downloads one chosen format of a parse result into a file, and passes the
// transfer's states and byte counts on to the caller unchanged, but for one:
// a body without a length of its own (the transfer learnt no size from its
// answers) that ends short of the size the stream's check announced is a
// broken stream, reported as stateError rather than stateCompleted (with
// how far it came as its reason), its partial file kept.
//
// YouTube and Dailymotion streams of known duration are fetched as a chain
// of ranges of about 35 (YouTube) or 23 (Dailymotion) seconds of the stream;
// every other stream in a single request.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "http/http_downloader.hpp"

namespace kestrel {
namespace downloader {

class media_url_handle;
class media_info_handle;

class media_downloader {
public:
    // The numbers of http_downloader::download_state_t, passed on as they are.
    enum download_state_t {
        stateDownloading = http_downloader::stateDownloading,
        stateCancelled = http_downloader::stateCancelled,
        stateCompleted = http_downloader::stateCompleted,
        statePaused = http_downloader::statePaused,
        stateResumed = http_downloader::stateResumed,
        stateError = http_downloader::stateError,
        stateWriting = http_downloader::stateWriting,
    };

    typedef boost::function<void(download_state_t)> state_callback;
    typedef boost::function<void(unsigned long long)> progress_callback;

    class Impl {
    public:
        virtual int pause() = 0;
        virtual int resume() = 0;
        virtual int cancel() = 0;
        virtual ~Impl() = default;
        virtual boost::system::error_code file_error() const { return boost::system::error_code(); }
        virtual std::string reply_fault() const { return std::string(); }
        virtual bool announced_size(std::uint64_t& size) const
        {
            (void)size;
            return false;
        }
    };

    // Queues the transfer; when a slot is free it has started when this
    // returns. The callbacks run on the transfer's I/O thread.
    media_downloader(const std::wstring& path, boost::shared_ptr<media_url_handle> url,
                     boost::shared_ptr<media_info_handle> info, state_callback on_state,
                     progress_callback on_progress);

    // Stops the transfer and waits for it (a cancel is still reported to the
    // state callback before this returns), or withdraws it from the queue.
    // Must not be called from one of the callbacks.
    ~media_downloader();

    media_downloader(const media_downloader&) = delete;
    media_downloader& operator=(const media_downloader&) = delete;

    // Each returns 1. While the transfer still waits in the queue they do
    // nothing and are not remembered.
    int pause();
    int resume();
    int cancel();

    // Why the output file could not be opened or written, once the transfer
    // has reported stateError because of it; clear for every other failure
    // (a network one, say) and while the transfer waits in the queue.
    boost::system::error_code file_error() const;

    // Why the download failed, other than by its file, as a sentence for
    // the user (an HTTP status, a connection error, an answer refused, a
    // body cut short), once it has reported stateError; empty otherwise.
    std::string reply_fault() const;

    // The stream's size as the transfer's own answers announced it; false
    // while they have not (or the transfer still waits in the queue).
    bool announced_size(std::uint64_t& size) const;

private:
    std::unique_ptr<Impl> impl;
};

// Chooses the transfer for the stream and builds the Impl that runs it.
std::unique_ptr<media_downloader::Impl> create_media_downloader_impl(
    boost::shared_ptr<media_url_handle> url, boost::shared_ptr<media_info_handle> info,
    const std::wstring& path, media_downloader::state_callback on_state,
    media_downloader::progress_callback on_progress);

// The range size for a stream of content_length bytes lasting duration_ms
// milliseconds (greater than 0): `factor` seconds of the stream at its
// average byte rate. The arithmetic keeps the established wrap-arounds: the
// rate is cut to 32 bits and the product wraps modulo 2^32. A length
// unknown to the probe (all bits set) gives 0, one open-ended range: no
// rate can be derived from it.
std::uint32_t media_chunk_size(std::uint64_t content_length, std::int64_t duration_ms, std::uint32_t factor);

// The content length of a stream whose probe reply carried none.
const std::uint64_t unknown_content_length = ~std::uint64_t(0);

} // namespace downloader
} // namespace kestrel
