// Downloads one URL through the transfer facade and prints how long it took.
//
//   transfer_bench simple URL OUTPUT
//   transfer_bench multi URL OUTPUT CHUNK
//
// Prints "<seconds> <bytes> <MB/s>" on success and exits 0; exits 1 when
// the transfer did not complete.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <boost/bind/bind.hpp>

#include "base/string_conv.hpp"
#include "http/http_downloader.hpp"

namespace {

using kestrel::downloader::http_downloader;

// Collects the downloader's callbacks and lets main block until the transfer ends; one mutex
// guards every field, so the callbacks and main's reads may run on different threads.
class watcher {
public:
    void on_state(http_downloader::download_state_t s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the three end states wake the waiter; any other state is ignored and the wait goes
        // on.
        if (s == http_downloader::stateCompleted || s == http_downloader::stateError ||
            s == http_downloader::stateCancelled) {
            final_ = s;
            ended_ = true;
            changed_.notify_all();
        }
    }

    void on_progress(unsigned long long total)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Overwrites rather than adds, so the byte count printed is the last total reported.
        bytes_ = total;
    }

    http_downloader::download_state_t wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers an end that arrived before wait was called and any spurious wakeup.
        changed_.wait(lock, [&] { return ended_; });
        return final_;
    }

    unsigned long long bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    http_downloader::download_state_t final_ = http_downloader::stateError;
    unsigned long long bytes_ = 0;
};

int usage()
{
    std::fprintf(stderr, "usage: transfer_bench simple URL OUTPUT\n"
                         "       transfer_bench multi URL OUTPUT CHUNK\n");
    // Exit code 2 keeps bad arguments apart from a failed transfer, which exits 1.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string kind = argv[1];
    const bool multi = kind == "multi";
    // Simple needs exactly four arguments (program, kind, URL, OUTPUT) and multi exactly five, so
    // "multi URL OUTPUT" with no CHUNK falls back to usage.
    if ((!multi && kind != "simple") || (multi && argc != 5) || (!multi && argc != 4))
        return usage();
    const std::string url = argv[2];
    const std::wstring path = utf8_to_wide(argv[3]);

    watcher w;
    // Both callbacks hold a pointer to w, which is declared before d and so outlives it.
    http_downloader::state_callback on_state = boost::bind(&watcher::on_state, &w, boost::placeholders::_1);
    http_downloader::progress_callback on_progress = boost::bind(&watcher::on_progress, &w, boost::placeholders::_1);

    // Construction is the only call before waiting, so the timed span covers setting up the
    // downloader as well as the transfer.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<http_downloader> d;
    if (multi) {
        const unsigned long chunk = std::strtoul(argv[4], nullptr, 10);
        d.reset(new http_downloader(url, std::string(), path, static_cast<unsigned int>(chunk), on_state, on_progress));
    } else {
        d.reset(new http_downloader(url, std::string(), path, on_state, on_progress));
    }
    const http_downloader::download_state_t end = w.wait();
    // The clock is read before d.reset, so tearing the downloader down is not timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    d.reset();

    if (end != http_downloader::stateCompleted) {
        std::fprintf(stderr, "transfer ended with state %d\n", static_cast<int>(end));
        return 1;
    }
    const unsigned long long bytes = w.bytes();
    // For example, 50000000 bytes in 2 seconds prints "2.000 50000000 25.0".
    std::printf("%.3f %llu %.1f\n", seconds, bytes, bytes / seconds / 1e6);
    return 0;
}
