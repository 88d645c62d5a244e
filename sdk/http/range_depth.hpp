#pragma once
// How many ranges a ranged transfer asks for ahead of the one it reads, and
// how many ranges each of those requests holds.
//
// A range asked for ahead starts to arrive one answer's latency after its
// request left (a round trip on a kept connection, two on a new one, and
// whatever the server takes); the link then carries only what was asked
// before. So the ranges ahead must hold at least what the link carries in
// that time, its bandwidth-delay product: on this machine or a local
// network less than one range, on a path of 10 ms at 1 Gbit/s more than a
// megabyte, from a server that takes seconds to begin each answer (a CDN
// fetching from its origin, a busy disk) many megabytes.
//
// A long download starts with ranges ahead that hold what a fast access
// link carries in a round trip of 20 ms (at least two ranges, at most
// four): its first ranges are over before anything is measured, and
// connections that start together get through slow start together. Then
// the measurements (the shortest time from a request to its answer's head,
// the bytes written per interval while the chain was reading) may ask for
// more, never for fewer: each range added later goes on a new connection,
// still in slow start when the chain comes to its range, and holds the
// chain up for a few round trips; one dropped would leave a kept connection
// idle, to be made anew later. So the depth grows only when the link
// clearly holds more than the ranges ahead (by half as much again, and by
// more than a range). Each time the chain had to wait for an answer it had
// come to, the ranges ahead plainly held too little, whatever the
// measurements said (answers that take a varying time to begin): one more
// range goes ahead from then on.
//
// The connections are bounded (max_ahead); when even that many ranges hold
// too little, each request asks for several ranges at once (its span), up
// to a request of max_request_bytes, so that a range size chosen for a
// fast link still keeps a slow-answering server busy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kestrel {
namespace downloader {

class range_depth {
public:
    typedef std::chrono::steady_clock clock;

    // The most ranges asked for ahead: each is a connection to the server.
    static constexpr std::size_t max_ahead = 7;
    // A download of this many ranges or more starts with the ranges ahead
    // that hold first_bytes_ahead, at least two and at most first_ahead_max.
    static constexpr std::uint64_t long_download_ranges = 8;
    static constexpr std::uint64_t first_bytes_ahead = 2500000;
    static constexpr std::size_t first_ahead_max = 4;
    // Ranges read to their end before the measurements count: the first
    // ones arrive while the connections are still in slow start.
    static constexpr unsigned ranges_measured = 4;
    // The most bytes a request asks for when it holds several ranges: what
    // a fast access link carries in about a second, and less than a server
    // that slows a request down after its first megabytes (as video hosts
    // do) sends at full speed.
    static constexpr std::uint64_t max_request_bytes = 16 * 1024 * 1024;

    // An answer's head came `latency` after its request left.
    void note_answer(clock::duration latency)
    {
        // The shortest is the path's own delay; a longer one waited behind
        // the ranges ahead in a queue, which is no time the link was idle.
        const double seconds = std::chrono::duration<double>(latency).count();
        if (latency_ <= 0 || seconds < latency_)
            latency_ = seconds;
        recent_[recent_next_] = latency;
        recent_next_ = (recent_next_ + 1) % recent_kept;
        recent_count_ = std::min(recent_count_ + 1, recent_kept);
    }

    // `total` bytes were written by `now`.
    void note_written(std::uint64_t total, clock::time_point now)
    {
        if (!marked_) {
            marked_ = true;
            mark_at_ = now;
            mark_total_ = total;
            return;
        }
        const double seconds = std::chrono::duration<double>(now - mark_at_).count();
        if (seconds < rate_interval_s)
            return;
        const double rate = static_cast<double>(total - mark_total_) / seconds;
        // Smoothed: a range that was whole in its socket's buffer is read
        // far faster than the link brought it.
        rate_ = rate_ > 0 ? rate_ + (rate - rate_) / 4 : rate;
        mark_at_ = now;
        mark_total_ = total;
    }

    // A range was read to its end.
    void note_range_read() { ++ranges_read_; }

    // The chain waited `waited` for an answer it had come to: the ranges
    // ahead held less than the server takes to begin an answer, by about
    // what the link carries in that time. That much more goes ahead from
    // now on (at least one range of `range_length` bytes): more ranges up
    // to max_ahead, then requests of more ranges each.
    void note_stall(std::uint64_t range_length, clock::duration waited)
    {
        const double seconds = std::chrono::duration<double>(waited).count();
        const double lacking = margin * rate_ * seconds / static_cast<double>(range_length);
        const std::uint64_t more = lacking >= 1 ? static_cast<std::uint64_t>(std::ceil(std::min(lacking, 1e6))) : 1;
        const std::uint64_t held = ahead_ * span_ + more;
        if (held <= max_ahead) {
            ahead_ = static_cast<std::size_t>(held);
            return;
        }
        ahead_ = max_ahead;
        const std::uint64_t spans = (held + max_ahead - 1) / max_ahead;
        span_ = std::max(span_, std::min(max_span(range_length), spans));
    }

    // The ranges to have asked for ahead, for ranges of `range_length`
    // bytes of a resource that has `ranges` of them: at least one, at most
    // max_ahead, never fewer than before.
    std::size_t ranges_ahead(std::uint64_t range_length, std::uint64_t ranges)
    {
        if (range_length == 0)
            return ahead_;
        if (ranges >= long_download_ranges && ahead_ < first_ahead_max) {
            const std::uint64_t first = (first_bytes_ahead + range_length - 1) / range_length;
            const std::uint64_t bounded = std::min<std::uint64_t>(std::max<std::uint64_t>(first, 2), first_ahead_max);
            ahead_ = std::max(ahead_, static_cast<std::size_t>(bounded));
        }
        if (ranges_read_ < ranges_measured || latency_ <= 0 || rate_ <= 0)
            return ahead_;
        const double held = margin * rate_ * latency_ / static_cast<double>(range_length);
        if (held <= static_cast<double>(ahead_ * span_ + 1))
            return ahead_;
        if (held <= static_cast<double>(max_ahead)) {
            ahead_ = std::max(ahead_, static_cast<std::size_t>(std::ceil(held)));
            return ahead_;
        }
        ahead_ = max_ahead;
        const double spans = std::ceil(held / static_cast<double>(max_ahead));
        const std::uint64_t most = max_span(range_length);
        span_ = std::max(span_, spans >= static_cast<double>(most) ? most : static_cast<std::uint64_t>(spans));
        return ahead_;
    }

    // How many ranges each request asked for ahead holds, as ranges_ahead
    // last found (at least one).
    std::uint64_t span() const { return span_; }

    // The shortest time an answer has taken to begin, once one has.
    bool latency(clock::duration& shortest) const
    {
        if (latency_ <= 0)
            return false;
        shortest = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(latency_));
        return true;
    }

    // The longest time one of the last answers took to begin, once one has:
    // how long a range asked for ahead may be expected to take.
    bool longest_recent_latency(clock::duration& longest) const
    {
        if (recent_count_ == 0)
            return false;
        longest = *std::max_element(recent_, recent_ + recent_count_);
        return true;
    }

private:
    // The shortest interval a throughput is measured over: long enough to
    // take in more than one read, short enough to follow a link that speeds
    // up in slow start.
    static constexpr double rate_interval_s = 0.02;
    // Room for the connections that are still in slow start.
    static constexpr double margin = 1.5;

    static std::uint64_t max_span(std::uint64_t range_length)
    {
        return range_length >= max_request_bytes ? 1 : max_request_bytes / range_length;
    }

    // The latencies of the last answers.
    static constexpr std::size_t recent_kept = 8;

    double latency_ = 0; // seconds, the shortest seen
    clock::duration recent_[recent_kept] = {};
    std::size_t recent_next_ = 0;
    std::size_t recent_count_ = 0;
    double rate_ = 0;    // bytes per second, smoothed
    bool marked_ = false;
    clock::time_point mark_at_;
    std::uint64_t mark_total_ = 0;
    unsigned ranges_read_ = 0;
    std::size_t ahead_ = 1;
    std::uint64_t span_ = 1;
};

} // namespace downloader
} // namespace kestrel
