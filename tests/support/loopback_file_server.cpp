/*
 * Serves one in-memory string over HTTP on loopback, with faults chosen by file_server_options.
 * The constructor hands each connection to serve, which checks it against max_connections and then
 * answers requests with serve_one until one reports the connection done. serve_one copies the
 * options under the mutex for each request, so set_options affects later requests and not a reply
 * in progress. Shared state sits under one mutex, while stopping and bytes_sent are atomics. The
 * destructor sets stopping first, so every wait and sleep gives up.
 */
#include "support/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tidemark {
namespace testing {

namespace {

using clock_type = std::chrono::steady_clock;

// The largest body piece that one send call carries when the reply is not throttled.
const std::size_t body_piece = 64 * 1024;
// Waits and sleeps check stopping at this interval, so a stopping server is noticed within about
// 10 ms.
const milliseconds wait_slice(10);

std::string reason_for(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Accepts only one "bytes=FIRST-" or "bytes=FIRST-LAST" range. Suffix ranges such as "bytes=-500",
// lists, spaces and numbers of 19 or more digits are rejected. An open end sets last to npos,
// which serve_one clamps later. For example, "bytes=100-199" gives 100 and 199, "bytes=100-" gives
// 100 and npos, and "bytes=200-100" returns false.
bool parse_range(const std::string& value, std::size_t& first, std::size_t& last)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string bounds = value.substr(prefix.size());
    const auto dash = bounds.find('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    const std::string a = bounds.substr(0, dash);
    const std::string b = bounds.substr(dash + 1);
    const auto digits = [](const std::string& s) {
        // Fewer than 19 digits keeps every value below what strtoull can return without
        // overflowing.
        return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(a) || (!b.empty() && !digits(b)))
        return false;
    first = std::strtoull(a.c_str(), nullptr, 10);
    last = b.empty() ? std::string::npos : std::strtoull(b.c_str(), nullptr, 10);
    return last >= first;
}

struct loopback_file_server::impl {
    std::string content;

    mutable std::mutex mutex;
    std::condition_variable released;
    file_server_options options;
    // Set by hold(); body pieces are not sent while it is true.
    bool held = false;
    // Each one-shot fault (the stall and the early close at the end) goes to the first reply that
    // claims it, and never again.
    bool stall_used = false;
    bool end_close_used = false;
    // Every request head read, in arrival order, including those turned away.
    std::vector<request_head> requests;
    // The Range header value of every GET whose reply head was sent.
    std::vector<std::string> served;
    // When the rate limiter last let a request through.
    bool let_through = false;
    clock_type::time_point last_let_through;

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> bytes_sent{0};
    std::size_t open_connections = 0; // under mutex
    std::size_t most_open = 0;        // under mutex

    // Last, so it is destroyed (and its threads joined) first.
    std::unique_ptr<loopback_server> server;

    void serve(loopback_connection& c);
    // Answers one request; false when the connection is done with.
    bool serve_one(loopback_connection& c, std::size_t answered);
    bool wait_while_held();
    bool sleep_for(clock_type::duration d);
    bool claim_stall();
    bool claim_end_close();
    // Whether the rate limiter turns a request that comes now away.
    bool too_soon(const file_server_options& opts);
};

// Lets at most one request through per min_request_interval, across all connections; the first
// always passes. A request that is turned away does not move last_let_through. With a 100 ms
// interval and requests every 40 ms, those at 0, 120 and 240 ms pass.
bool loopback_file_server::impl::too_soon(const file_server_options& opts)
{
    if (opts.min_request_interval.count() == 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    const clock_type::time_point now = clock_type::now();
    if (let_through && now - last_let_through < opts.min_request_interval)
        return true;
    let_through = true;
    last_let_through = now;
    return false;
}

// Returns false only when the server is stopping; the timed wait rechecks stopping every
// wait_slice even if no notify comes.
bool loopback_file_server::impl::wait_while_held()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (held && !stopping.load())
        released.wait_for(lock, wait_slice);
    return !stopping.load();
}

// Sleeps in slices of at most wait_slice; returns false when stopping cut the sleep short.
bool loopback_file_server::impl::sleep_for(clock_type::duration d)
{
    const auto until = clock_type::now() + d;
    while (!stopping.load()) {
        const auto now = clock_type::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<clock_type::duration>(until - now, wait_slice));
    }
    return false;
}

bool loopback_file_server::impl::claim_stall()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stall_used)
        return false;
    stall_used = true;
    return true;
}

bool loopback_file_server::impl::claim_end_close()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (end_close_used)
        return false;
    end_close_used = true;
    return true;
}

void loopback_file_server::impl::serve(loopback_connection& c)
{
    bool refused;
    bool keep_alive;
    {
        std::lock_guard<std::mutex> lock(mutex);
        keep_alive = options.keep_alive;
        // A refused connection still has its head read and logged, then gets an empty 503 and
        // closes; it never counts in open_connections or most_open.
        refused = options.max_connections > 0 && open_connections >= options.max_connections;
        if (!refused) {
            ++open_connections;
            most_open = std::max(most_open, open_connections);
        }
    }
    if (refused) {
        const std::string raw = c.read_request_head();
        if (!raw.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(parse_request_head(raw));
        }
        c.send(http_reply(503, reason_for(503), {{"Content-Length", "0"}}));
        return;
    }
    if (keep_alive)
        c.send_without_delay();
    std::size_t answered = 0;
    while (serve_one(c, answered))
        ++answered;
    // The connection closes when this returns.
    std::lock_guard<std::mutex> lock(mutex);
    --open_connections;
}

bool loopback_file_server::impl::serve_one(loopback_connection& c, std::size_t answered)
{
    // The first request on a connection has 5 s to arrive and later ones 30 s; an empty head ends
    // the connection.
    const std::string raw = c.read_request_head(answered == 0 ? milliseconds(5000) : milliseconds(30000));
    if (raw.empty())
        return false;
    const request_head request = parse_request_head(raw);
    file_server_options opts;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        opts = options;
    }
    // answer_delay comes before any reply, refusals included; stopping during it drops the
    // connection unanswered.
    if (opts.answer_delay.count() > 0 && !sleep_for(opts.answer_delay))
        return false;

    const std::size_t total = content.size();
    header_pairs headers{{"Content-Type", opts.content_type}};
    // Kept for the next request unless this is the last the connection
    // takes; an HTTP/1.1 answer says so, or the connection is kept.
    const bool keep = opts.keep_alive && (opts.keep_requests == 0 || answered + 1 < opts.keep_requests);
    const std::string version = opts.keep_alive ? "HTTP/1.1" : "HTTP/1.0";
    if (opts.keep_alive && !keep)
        headers.emplace_back("Connection", "close");

    // The rate limit is checked after logging, so turned-away requests still appear in requests().
    if (too_soon(opts)) {
        header_pairs busy{{"Content-Length", "0"}};
        if (!opts.busy_retry_after.empty())
            busy.emplace_back("Retry-After", opts.busy_retry_after);
        if (opts.keep_alive && !keep)
            busy.emplace_back("Connection", "close");
        return c.send(http_reply(opts.busy_status, reason_for(opts.busy_status), busy, std::string(), version)) && keep;
    }

    if (request.method != "GET" && request.method != "HEAD") {
        header_pairs refusal{{"Allow", "GET, HEAD"}};
        if (opts.send_content_length || opts.keep_alive)
            refusal.emplace_back("Content-Length", "0");
        c.send(http_reply(405, reason_for(405), refusal, std::string(), version));
        return keep;
    }

    int status = 200;
    std::size_t first = 0;
    // Without a usable Range the whole content goes out; for empty content length is 0, so no body
    // is sent.
    std::size_t last = total == 0 ? 0 : total - 1;
    std::size_t length = total;
    std::size_t range_first = 0;
    std::size_t range_last = 0;
    if (opts.honour_range && request.has_header("Range")
        && parse_range(request.header("Range"), range_first, range_last)) {
        if (range_first >= total) {
            header_pairs past_end;
            if (opts.send_content_length || opts.keep_alive)
                past_end.emplace_back("Content-Length", "0");
            if (opts.status_past_end == 416 && opts.send_content_range)
                past_end.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            if (opts.keep_alive && !keep)
                past_end.emplace_back("Connection", "close");
            return c.send(http_reply(opts.status_past_end, reason_for(opts.status_past_end), past_end, std::string(),
                                     version))
                && keep;
        }
        status = 206;
        first = range_first;
        // An open or overlong end is clamped to the last byte: with 1000 bytes, "bytes=900-" gives
        // 900-999, length 100.
        last = std::min(range_last, total - 1);
        length = last - first + 1;
    }

    // A kept-alive connection always gets Content-Length, since without it the end of the body
    // could only be shown by closing.
    if (opts.send_content_length || opts.keep_alive)
        headers.emplace_back("Content-Length", std::to_string(length));
    if (status == 206 && opts.send_content_range)
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/"
                                                  + std::to_string(total));
    if (!c.send(http_reply(status, reason_for(status), headers, std::string(), version)))
        return false;
    // HEAD gets the same head as GET but no body, and is not logged in served.
    if (request.method == "HEAD")
        return keep;
    {
        std::lock_guard<std::mutex> lock(mutex);
        served.push_back(request.header("Range"));
    }

    // Body bytes to send before closing early (close_after_bytes) or
    // stalling (stall_after_bytes, claimed by the first reply that gets there
    // with bytes still to go).
    std::size_t stop_at = length;
    bool close_early = false;
    if (opts.close_after_bytes > 0 && opts.close_after_bytes < stop_at) {
        stop_at = opts.close_after_bytes;
        close_early = true;
    }
    // The end close applies only to a reply that reaches the content's last byte, and only once
    // per server.
    if (opts.close_end_after_bytes > 0 && opts.close_end_after_bytes < stop_at && total > 0 && last == total - 1
        && claim_end_close()) {
        stop_at = opts.close_end_after_bytes;
        close_early = true;
    }
    // A stall applies only where it would come before stop_at.
    const bool may_stall = opts.stall_after_bytes > 0 && opts.stall_after_bytes < stop_at;
    // Throttled replies go out in pieces of about 10 ms worth of bytes.
    const std::size_t piece_limit = opts.bytes_per_second == 0
        ? body_piece
        : std::max<std::size_t>(1, std::min(body_piece, opts.bytes_per_second / 100));

    std::size_t sent = 0;
    while (sent < stop_at) {
        // Pieces before the stall point are cut to end exactly on it, so sent lands on it. A later
        // reply that reaches it after the claim just sends on. A stalled connection is reported
        // done.
        if (may_stall && sent == opts.stall_after_bytes && claim_stall()) {
            c.stall(milliseconds(60000));
            return false;
        }
        std::size_t piece = std::min(piece_limit, stop_at - sent);
        if (may_stall && sent < opts.stall_after_bytes)
            piece = std::min(piece, opts.stall_after_bytes - sent);
        // Holding pauses between pieces, so part of a body may already be out when hold() is
        // called.
        if (!wait_while_held())
            return false;
        if (!c.send(content.substr(first + sent, piece)))
            return false;
        sent += piece;
        // Counts body bytes only, summed over all connections.
        bytes_sent += piece;
        if (opts.bytes_per_second > 0
            && !sleep_for(std::chrono::duration_cast<clock_type::duration>(
                std::chrono::duration<double>(static_cast<double>(piece) / opts.bytes_per_second))))
            return false;
    }
    // An early close never keeps the connection, whatever keep says.
    if (close_early) {
        c.close();
        return false;
    }
    return keep;
}

loopback_file_server::loopback_file_server(std::string content, file_server_options options, bool ipv6)
    : impl_(new impl)
{
    impl_->content = std::move(content);
    impl_->options = std::move(options);
    impl* self = impl_.get();
    // The server is created last, so serve never runs before content and options are set.
    impl_->server.reset(new loopback_server([self](loopback_connection& c) { self->serve(c); }, ipv6));
}

loopback_file_server::~loopback_file_server()
{
    // Stopping is set and waiters woken before the server is reset, so handlers in waits or sleeps
    // return instead of holding up the teardown.
    impl_->stopping.store(true);
    impl_->released.notify_all();
    impl_->server.reset();
}

std::string loopback_file_server::url(const std::string& path) const
{
    return impl_->server->url(path);
}

const std::string& loopback_file_server::content() const
{
    return impl_->content;
}

void loopback_file_server::set_options(const file_server_options& options)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Takes effect at each connection's next request; a reply being sent keeps the options it
    // copied.
    impl_->options = options;
}

void loopback_file_server::hold()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->held = true;
}

void loopback_file_server::release()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->held = false;
    }
    // Waiters also recheck every wait_slice, so a wakeup that arrives early only delays them.
    impl_->released.notify_all();
}

std::size_t loopback_file_server::bytes_sent() const
{
    return impl_->bytes_sent.load();
}

std::size_t loopback_file_server::connection_count() const
{
    // Comes from the underlying server, not from open_connections.
    return impl_->server->connection_count();
}

std::size_t loopback_file_server::most_connections_at_once() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->most_open;
}

std::vector<request_head> loopback_file_server::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy taken under the lock, so connections can keep adding while the caller reads
    // it.
    return impl_->requests;
}

std::vector<std::string> loopback_file_server::served_ranges() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->served;
}

} // namespace testing
} // namespace tidemark
