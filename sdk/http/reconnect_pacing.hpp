#pragma once
// How often, and how soon, a transfer asks again for the rest of a body
// whose connection dropped (a laptop that slept, a Wi-Fi that went, a
// server that cuts its answers short). The first attempt waits a moment,
// each later one twice as long as the one before; an attempt that brings a
// byte starts the count again, and after a few attempts in a row that bring
// nothing the transfer gives up. Tests shorten the first pause through
// http_downloader::set_reconnect_delay.

namespace kestrel {
namespace downloader {

class reconnect_pacing {
public:
    // Attempts in a row that bring no byte before a transfer gives up.
    static const unsigned max_fruitless_attempts = 3;

    explicit reconnect_pacing(long first_delay_ms) : first_delay_ms_(first_delay_ms) {}

    // Bytes have arrived since the last attempt.
    void note_progress() { fruitless_ = 0; }

    // Whether another attempt may be made.
    bool may_try_again() const { return fruitless_ < max_fruitless_attempts; }

    // Counts an attempt (taken as fruitless until note_progress says
    // otherwise) and returns the pause before it, in milliseconds.
    long next_attempt()
    {
        const long delay = first_delay_ms_ << fruitless_;
        ++fruitless_;
        return delay;
    }

    // Attempts in a row that have brought nothing so far.
    unsigned fruitless_attempts() const { return fruitless_; }

private:
    long first_delay_ms_;
    unsigned fruitless_ = 0;
};

} // namespace downloader
} // namespace kestrel
