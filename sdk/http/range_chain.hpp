#pragma once
// The bookkeeping of a ranged transfer's chain of requests: which ranges
// are wanted, asked for, answered, turned away and taken, how many go
// ahead at once, how long the chain waits for an answer it has come to, and
// when a failed range is asked for again. It knows nothing of connections
// or files: the transfer tells it what happened and when, and does what it
// answers; so every rule here can be tried with a clock of a test's own.
//
// The chain reads one request's answer at a time, in the order of the
// bytes: the current one. The requests after it go ahead, each on a
// connection of its own, as many as range_depth finds the link needs;
// their answers wait unread until the chain comes to them. Each request
// starts where the one before it ends, so that taking the next never
// leaves a gap or an overlap.
//
// What may go wrong with a request costs only that request:
// - an answer ahead that is "busy" (429, 503) or whose connection the host
//   refused is asked for again later (after what Retry-After asks, or a
//   moment), and the host gets one range fewer at once for a while; the
//   ranges around it keep their answers;
// - an answer ahead that has not begun when it is due (how long depends on
//   how long this server's answers have taken to begin, never less than a
//   floor after the chain came to it) is given up and asked for again on a
//   connection of its own; an answer that has begun is never given up;
// - the current range failing (its connection dropped, its answer cut
//   short, or "busy" once the download is under way) is asked for again
//   from the bytes written to where it was to end, after the wait a busy
//   server asks for or a pause that grows with each attempt in a row that
//   brings nothing; after a few such attempts the chain gives up.
// The number of ranges at once comes back, one at a time, as answers come
// back; the more often a host turned ranges away, the more answers it takes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "http/range_depth.hpp"

namespace kestrel {
namespace downloader {

class range_chain {
public:
    typedef std::chrono::steady_clock clock;
    typedef clock::time_point time_point;

    // Ranges smaller than this go one after the other: such a range is over
    // in about the time its request takes, and a next range asked for ahead
    // would mostly be thrown away whenever a server cuts its answers short.
    static constexpr std::uint64_t min_range_ahead = 64 * 1024;
    // A first answer that has not begun after this long marks a server slow
    // to begin its answers: the ranges after the first are asked for then,
    // before the size is known, so that their slow beginnings overlap the
    // first one's. Every request a later range waits for begins as late as
    // the first, so those asked for now must hold what the link carries in
    // that time, which nothing has measured yet: as many as there are
    // connections, each as long as a request may be
    // (range_depth::max_request_bytes), what a fast access link carries in
    // several seconds.
    static constexpr std::chrono::milliseconds slow_first_answer{500};
    // A wait for an answer the chain has come to that tells the ranges
    // ahead hold too little: far longer than a round trip on this machine
    // or a local network, where an answer ahead may well come a moment
    // after the range before it ends.
    static constexpr std::chrono::milliseconds long_wait{50};
    // Attempts in a row that bring no byte before the chain gives up.
    static constexpr unsigned max_fruitless_attempts = 3;
    // Answers a host must let through after it turned a range away, before
    // it gets one range more at once; doubled with each refusal.
    static constexpr unsigned first_recovery = 2;
    static constexpr unsigned most_recovery = 64;

    struct settings {
        // Each range holds chunk + 1 bytes; 0: one request for everything.
        std::uint32_t chunk = 0;
        // The least time a range asked for ahead may take to begin, counted
        // from when the chain came to it.
        clock::duration answer_floor = std::chrono::seconds(3);
        // The pause before the first attempt after a failure; each later
        // attempt in a row waits twice as long as the one before.
        clock::duration first_pause = std::chrono::seconds(1);
        // The longest wait a server's Retry-After gets.
        clock::duration retry_after_limit = std::chrono::seconds(120);
    };

    // One request: bytes start..end (end included), or from start on.
    struct request {
        // Names the request in later calls; never 0.
        unsigned ticket = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool open_end = false;
        // It asks again for a range whose request went unanswered: not on
        // a connection the server kept (which it may leave unanswered so
        // too), but on a new one.
        bool new_connection = false;

        // The value of the request's Range header.
        std::string range_value() const;
    };

    // What the chain does once the current range is done with.
    struct step {
        enum kind_type {
            complete, // all the bytes the answers announced are written
            take,     // `next`, asked for ahead, has its answer: read it now
            await,    // `next`, asked for ahead, has no answer yet: wait for it until `until`
            ask,      // send `next` now as the current request
            wait,     // nothing to do before `until`; then ask again
        };
        kind_type kind = ask;
        request next;
        time_point until;
    };

    // How an answer to a request asked for ahead came out, as far as the
    // chain is concerned; the transfer checks its content when it takes it.
    enum ahead_outcome {
        answered,    // a head came: kept, unread, until the chain comes to it
        busy,        // 429 or 503: asked for again later
        not_allowed, // the connection was refused or reset before an answer
    };

    // The current request failed: whether to try again, and when.
    struct retry {
        bool give_up = false;
        time_point at;
    };

    explicit range_chain(const settings& s);

    // The first request, sent at `now`.
    request first(time_point now);

    // When to look again for requests to ask ahead of a first answer that
    // is slow to begin (ask_ahead then finds them).
    time_point slow_first_answer_at() const;

    // The current request's answer passed its checks at `now` (its head
    // came then, unless it was asked for ahead). `partial`: a 206; a 200
    // carries the whole resource, and nothing ahead is wanted. `holds_all`:
    // its range says it holds all it was asked for and that more follows;
    // only then is anything asked for ahead. `size`: the total, when known.
    void accepted(time_point now, bool partial, bool holds_all, bool size_known, std::uint64_t size);

    // `total` bytes are written.
    void written(std::uint64_t total, time_point now);

    // The next request to ask for ahead now, if the chain wants one: marked
    // as asked (opening) before it is returned.
    bool ask_ahead(time_point now, request& out);

    // The open of request `ticket`, asked for ahead, completed at `now`.
    // `wait`, for a busy answer, is what its Retry-After asks (negative:
    // none).
    void ahead_answered(unsigned ticket, ahead_outcome outcome, time_point now,
                        clock::duration wait = clock::duration(-1));

    // The current range is read to its end, or failed and its wait is
    // over: what to do next.
    step next(time_point now);

    // The request awaited (step::await) is overdue at `now`: it is given
    // up, to be asked for again. Its ticket, 0 when none was awaited.
    unsigned give_up_awaited(time_point now);

    // The current request failed at `now`: its connection dropped, its
    // answer was cut short, or (`busy`) the server asked the client to come
    // back later, after `wait` when its Retry-After said so (negative:
    // none). Counts as an attempt that brought nothing until bytes come.
    retry failed(time_point now, bool busy = false, clock::duration wait = clock::duration(-1));

    // The first request was turned away (busy, or its connection refused
    // or reset) before any answer was accepted. True when requests were
    // asked for ahead of it meanwhile, which a host that allows a client
    // one connection at a time may have taken for the first: they are
    // dropped, and the first is asked for again alone (next: ask), once.
    // False when it is the server's answer to the first request alone.
    bool first_turned_away_in_company();

    // Drops every request ahead (their answers sat through a pause, or the
    // transfer ends).
    void drop_ahead();

    // The tickets of the requests dropped since the last call: their
    // connections are to be closed.
    std::vector<unsigned> take_dropped();

    const request& current() const { return current_; }
    std::uint64_t written() const { return written_; }
    bool size_known() const { return size_known_; }
    std::uint64_t size() const { return size_; }
    // At most this many requests in flight, the current one included.
    std::size_t in_flight_cap() const { return cap_; }
    // Whether the current request is answered and its body under way.
    bool reading() const { return reading_; }
    // Attempts in a row that have brought nothing.
    unsigned fruitless_attempts() const { return fruitless_; }

private:
    enum entry_state {
        opening, // asked for, no head yet
        ready,   // its head came; the answer waits unread
        refused, // turned away or given up: to be asked for again
    };
    struct entry {
        unsigned ticket = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        entry_state state = opening;
        time_point asked_at;
        // Not asked for again before this.
        time_point not_before;
        // It was given up unanswered.
        bool given_up = false;
        // When the chain came to it, once it has.
        bool come_to = false;
        time_point came_at;
        // Requests in flight, this one included, when it was asked for: a
        // host that turns it away takes one less.
        std::size_t in_flight_when_asked = 0;
    };

    std::uint64_t range_length() const { return std::uint64_t(chunk_) + 1; }
    bool ranges_may_go_ahead() const { return chunk_ != 0 && range_length() >= min_range_ahead; }
    std::size_t in_flight() const;
    entry* find(unsigned ticket);
    // The ranges to have ahead and the ranges each request holds, as the
    // chain stands.
    void plan(std::size_t& ahead, std::uint64_t& span);
    // The current request becomes `r`, asked for at `now`.
    void make_current(const request& r, time_point now);
    request new_request(std::uint64_t start, std::uint64_t end, bool open_end);
    // The host turned away a request that was one of `in_flight_when_asked`.
    void lower_cap(std::size_t in_flight_when_asked);
    // When a request asked for ahead at `asked_at`, which the chain came to
    // at `came_at`, is due.
    time_point due(time_point asked_at, time_point came_at) const;
    void drop(entry& e);
    // Drops the requests that start at or past the size.
    void drop_past_size();

    settings settings_;
    std::uint32_t chunk_;
    range_depth depth_;
    unsigned next_ticket_ = 1;

    request current_;
    time_point current_asked_at_;
    // The current answer's latency is counted already (it was asked for
    // ahead, and counted when its head came).
    bool current_latency_noted_ = false;
    // The current range, read to its end, is counted as read.
    bool current_counted_ = false;
    bool reading_ = false;
    bool first_accepted_ = false;
    bool first_retried_alone_ = false;
    time_point first_asked_at_;
    // An answer has said that ranges after it may be asked for ahead.
    bool ahead_allowed_ = false;

    std::uint64_t written_ = 0;
    bool size_known_ = false;
    std::uint64_t size_ = 0;

    // The requests after the current one, in the order of their bytes.
    std::deque<entry> ahead_;
    unsigned awaited_ = 0;
    std::vector<unsigned> dropped_;

    std::size_t cap_;
    unsigned answers_since_refusal_ = 0;
    unsigned recovery_ = first_recovery;
    unsigned refusals_ = 0;

    unsigned fruitless_ = 0;
};

} // namespace downloader
} // namespace kestrel
