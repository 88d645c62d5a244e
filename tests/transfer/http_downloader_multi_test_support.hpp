#pragma once
// What the ranged transfer's tests share beyond transfer_test_support.hpp:
// a short wait for the answer to a range asked for ahead, and a transfer
// held between two ranges while the test changes the world around it.

#include "http/http_downloader.hpp"
#include "http/http_downloader_multi.hpp"
#include "transfer/transfer_test_support.hpp"

namespace tidemark {
namespace testing {

// Sets how long the chain waits for the answer to a range asked for ahead
// once it has come to it, for the transfers started while it lives.
class ahead_answer_limit_for_test {
public:
    explicit ahead_answer_limit_for_test(long limit_ms)
    {
        kestrel::downloader::http_downloader_multi::set_ahead_answer_limit(limit_ms);
    }
    ~ahead_answer_limit_for_test()
    {
        kestrel::downloader::http_downloader_multi::set_ahead_answer_limit(
            kestrel::downloader::http_downloader_multi::default_ahead_answer_limit_ms);
    }
    ahead_answer_limit_for_test(const ahead_answer_limit_for_test&) = delete;
    ahead_answer_limit_for_test& operator=(const ahead_answer_limit_for_test&) = delete;
};

// A progress callback that reports to `log` and, once `at` bytes are
// written, holds the transfer on its I/O thread until go_on(): meanwhile a
// server can go away, or a host move, before the next range is asked for.
class held_at_progress {
public:
    held_at_progress(state_log& log, unsigned long long at) : log_(log), at_(at) {}

    kestrel::downloader::http_downloader::progress_callback callback()
    {
        return [this](unsigned long long bytes) {
            log_.on_progress(bytes);
            if (bytes == at_) {
                reached_.open();
                go_on_.wait();
            }
        };
    }

    // Waits (bounded) until the transfer is held.
    bool reached() { return reached_.wait(); }
    void go_on() { go_on_.open(); }

private:
    state_log& log_;
    unsigned long long at_;
    latch reached_;
    latch go_on_;
};

} // namespace testing
} // namespace tidemark
