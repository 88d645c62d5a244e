#pragma once
// The SDK's entry to file transfers: one http_downloader downloads one URL
// into one file, through the process-wide queue that runs at most three
// transfers at once.

#include <memory>
#include <string>

#include <boost/function.hpp>

namespace kestrel {
namespace downloader {

class http_downloader_instance;

class http_downloader {
public:
    // The states a transfer reports; 0, 1 and 5 are never reported.
    enum download_state_t {
        stateDownloading = 2,
        stateCancelled = 3,
        stateCompleted = 4,
        statePaused = 6,
        stateResumed = 7,
        stateError = 8,
        // The body is complete and the file is being written to its drive
        // (a slow stick or network drive can take many seconds); 4 or 8
        // follows, or 3 for a cancel meanwhile, which is taken at once.
        stateWriting = 9,
    };

    typedef boost::function<void(download_state_t)> state_callback;
    // Receives the bytes written so far (cumulative over all ranges).
    typedef boost::function<void(unsigned long long)> progress_callback;

    // A transfer that receives no byte for this long while it is not paused
    // (a server that stops sending without closing, or never answers) fails
    // like a connection that broke: the blocking stream's own read limit.
    static const long default_stall_limit_ms = 300000;
    // The limit of the transfers started from now on, in milliseconds
    // (tests shorten it); the process-wide setting.
    static void set_stall_limit(long milliseconds);
    static long stall_limit();

    // The pause before a transfer asks again for the rest of a body whose
    // connection dropped; later attempts wait longer (reconnect_pacing.hpp).
    // The process-wide setting, read when a transfer starts (tests shorten
    // it).
    static const long default_reconnect_delay_ms = 1000;
    static void set_reconnect_delay(long milliseconds);
    static long reconnect_delay();

    // The longest a transfer waits when a busy server (429, 503) asks it
    // with Retry-After to come back later; a server that asks for more gets
    // this, and is asked again then. The process-wide setting, read when a
    // transfer decides to wait (tests shorten it).
    static const long default_retry_after_limit_ms = 120000;
    static void set_retry_after_limit(long milliseconds);
    static long retry_after_limit();

    // A transfer that cannot be created (a URL that does not parse, say)
    // does not make a constructor throw: it reports stateError, from
    // another thread, like a transfer that failed.

    // A single-connection transfer.
    http_downloader(const std::string& url, const std::string& cookies, const std::wstring& path,
                    state_callback on_state, progress_callback on_progress);

    // A ranged transfer whose requests ask for chunk + 1 bytes each.
    http_downloader(const std::string& url, const std::string& cookies, const std::wstring& path,
                    unsigned int chunk, state_callback on_state, progress_callback on_progress);

    ~http_downloader();

    http_downloader(const http_downloader&) = delete;
    http_downloader& operator=(const http_downloader&) = delete;

    class Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace downloader
} // namespace kestrel
