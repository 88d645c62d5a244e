/*
 * Runs test HTTP servers on loopback sockets. An acceptor thread polls the listening socket, wraps
 * each accepted descriptor in a socket_connection and runs the test's script for it on a new
 * thread. The server and its connections share a server_state: every wait checks its stopping flag
 * at least every poll_slice_ms, and every request head a script reads is recorded in it.
 * Destruction sets stopping, joins the acceptor, shuts down every open connection, then joins
 * every script thread, in that order. Free helpers build reply bytes and chunked bodies, parse
 * request heads and make repeatable byte blobs.
 */
#include "support/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tidemark {
namespace testing {

namespace {

using clock_type = std::chrono::steady_clock;

// Longest single sleep of any wait, so a stopping server is noticed quickly.
const int poll_slice_ms = 20;

// A send that makes no progress for this long gives up (returns false): the
// peer stopped reading and the test would otherwise hang.
const milliseconds send_stuck_limit(10000);

int slice_until(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left + 1, poll_slice_ms));
}

// What a server shares with its connections' scripts.
struct server_state {
    // Set once by the server's destructor and read without locking by every loop of every
    // connection thread.
    std::atomic<bool> stopping{false};
    // Guards heads only; the server's connection lists use impl::mutex instead.
    std::mutex mutex;
    std::vector<std::string> heads;

    void record_head(const std::string& head)
    {
        std::lock_guard<std::mutex> lock(mutex);
        heads.push_back(head);
    }
};

// Wraps one non-blocking accepted descriptor. Received bytes collect in pending_, so bytes beyond
// what one read asked for stay for the next read. Every blocking step is a poll of at most
// poll_slice_ms, so the stopping flag is noticed.
class socket_connection final : public loopback_connection {
public:
    // Takes ownership of fd; the destructor closes it if the script did not.
    socket_connection(int fd, server_state& server) : fd_(fd), server_(server) {}
    ~socket_connection() override { close(); }

    // Called by the stopping server from its own thread: wakes whatever the
    // script is blocked in. The descriptor stays open until the script's
    // thread closes it, so its number cannot be reused under the script.
    void interrupt()
    {
        // Holding fd_mutex_ keeps close() from releasing the descriptor number between the check
        // and the shutdown.
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }

    std::string read_request_head(milliseconds limit) override
    {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            // The buffer is searched from the start on each pass, so a head split over many
            // receives is found once its terminator is complete.
            const auto end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = pending_.substr(0, end + 4);
                pending_.erase(0, end + 4);
                // Recorded before returning, so request_heads() lists heads in the order scripts
                // read them, across all connections.
                server_.record_head(head);
                return head;
            }
            // On time-out or close, a partial head stays in pending_, and a later read_exactly or
            // read_until_closed still returns those bytes.
            if (!receive_some(deadline))
                return std::string();
        }
    }

    std::string read_exactly(std::size_t n, milliseconds limit) override
    {
        const auto deadline = clock_type::now() + limit;
        // A receive can bring more than n bytes; the surplus stays buffered for the next read.
        while (pending_.size() < n) {
            if (!receive_some(deadline))
                break;
        }
        // Returns fewer than n bytes when receiving stopped early, never more.
        return take_pending(n);
    }

    std::string read_until_closed(milliseconds limit) override
    {
        const auto deadline = clock_type::now() + limit;
        // receive_some does the work; the loop ends on close, error, stop or deadline.
        while (receive_some(deadline)) {
        }
        // Returns everything buffered, including bytes left over from earlier reads.
        return take_pending(pending_.size());
    }

    bool send(const std::string& bytes) override
    {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        // The stuck limit counts from the last send that moved bytes, so a long transfer goes on
        // as long as it keeps progressing.
        auto last_progress = clock_type::now();
        while (left > 0) {
            // Checked on every pass, so a stopping server also ends a send that is waiting for the
            // peer to read.
            if (server_.stopping.load() || fd_ < 0)
                return false;
            // MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of
            // raising SIGPIPE; that error returns false below.
            const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n > 0) {
                p += n;
                left -= static_cast<std::size_t>(n);
                last_progress = clock_type::now();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The socket buffer is full: wait up to poll_slice_ms for room, then retry. The poll
            // result is ignored because the next send decides.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (clock_type::now() - last_progress > send_stuck_limit)
                    return false;
                pollfd pfd{fd_, POLLOUT, 0};
                ::poll(&pfd, 1, poll_slice_ms);
                continue;
            }
            // A zero return or any other error ends the send.
            return false;
        }
        return true;
    }

    void send_without_delay() override
    {
        const int one = 1;
        if (fd_ >= 0)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    bool send_slowly(const std::string& bytes, std::size_t piece, milliseconds gap) override
    {
        // A piece of 0 would never advance the loop, so it becomes 1.
        piece = std::max<std::size_t>(piece, 1);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // Gaps come only between pieces: 10 bytes with piece 4 go out as 4, 4 and 2 bytes with
            // two gaps.
            if (at > 0 && !pause(gap))
                return false;
            if (!send(bytes.substr(at, piece)))
                return false;
        }
        return true;
    }

    void shutdown_send() override
    {
        // Only the write side is shut: the peer sees end of stream, while reads and pending_ keep
        // working.
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_WR);
    }

    void close() override
    {
        // Locked against interrupt() from the server's thread; once fd_ is -1, every later call
        // does nothing or returns false.
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void reset() override
    {
        if (fd_ >= 0) {
            // Lingering with a zero time-out makes close() discard unsent data and send a reset
            // rather than a FIN.
            linger hard{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close();
    }

    bool stall(milliseconds limit) override
    {
        const auto deadline = clock_type::now() + limit;
        // Incoming bytes are read into pending_ rather than left in the kernel buffer; nothing is
        // sent.
        while (fd_ >= 0 && !server_.stopping.load()) {
            const int slice = slice_until(deadline);
            if (slice == 0)
                return false;
            pollfd pfd{fd_, POLLIN, 0};
            // Time-outs and poll errors both go back to the top, where the deadline and the stop
            // flag are checked.
            if (::poll(&pfd, 1, slice) <= 0)
                continue;
            // interrupt()'s shutdown also makes the socket readable; checking the flag here makes
            // a stop return false rather than look like the peer closing.
            if (server_.stopping.load())
                return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                pending_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // End of stream or a hard error counts as the peer having closed; EINTR and EAGAIN go
            // round again.
            if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
        // Reached when the descriptor is closed or the server is stopping.
        return false;
    }

private:
    // Waits for and appends more bytes to pending_. False when the peer
    // closed, the connection failed, the server is stopping or time ran out.
    bool receive_some(clock_type::time_point deadline)
    {
        // recv is tried before polling, so data already queued is taken at once; it waits only
        // after a would-block.
        while (fd_ >= 0 && !server_.stopping.load()) {
            char buf[16384];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                pending_.append(buf, static_cast<std::size_t>(n));
                // Returns after one successful recv; callers loop until they have enough.
                return true;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // The deadline is checked only after a would-block, so bytes already queued are still
            // read after it has passed.
            const int slice = slice_until(deadline);
            if (slice == 0)
                return false;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, slice);
        }
        return false;
    }

    std::string take_pending(std::size_t n)
    {
        // A request larger than the buffer is clamped, so substr and erase never throw here.
        n = std::min(n, pending_.size());
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    bool pause(milliseconds gap)
    {
        const auto until = clock_type::now() + gap;
        while (clock_type::now() < until) {
            if (server_.stopping.load())
                return false;
            // Sleeps in slices of at most poll_slice_ms, so the stop flag is checked during long
            // gaps.
            std::this_thread::sleep_for(std::min<clock_type::duration>(until - clock_type::now(),
                                                                       milliseconds(poll_slice_ms)));
        }
        // Even a zero gap returns false once stopping is set.
        return !server_.stopping.load();
    }

    // Written only by the script's thread, under fd_mutex_; read without the
    // lock by that thread alone.
    int fd_;
    std::mutex fd_mutex_;
    // Bytes received but not yet returned, shared by every read method of this connection.
    std::string pending_;
    // Refers to impl::state, which outlives every connection thread because the destructor joins
    // them all.
    server_state& server_;
};

} // namespace

struct loopback_server::impl {
    script on_connection;
    bool ipv6 = false;
    std::string address;
    int listen_fd = -1;
    unsigned short port = 0;
    server_state state;

    // Guards connections, open and threads, and is the mutex that the accepted condition variable
    // waits on.
    mutable std::mutex mutex;
    mutable std::condition_variable accepted;
    // Counts every accepted connection, including those whose script has ended; it never
    // decreases.
    std::size_t connections = 0;
    // Keeps each connection object alive until the server is destroyed, so interrupt() never
    // reaches a freed object, even after its thread closed it.
    std::vector<std::shared_ptr<socket_connection>> open;
    std::vector<std::thread> threads;

    std::thread acceptor;

    void accept_loop();
};

void loopback_server::impl::accept_loop()
{
    while (!state.stopping.load()) {
        pollfd pfd{listen_fd, POLLIN, 0};
        // Time-outs let the loop recheck stopping every poll_slice_ms.
        if (::poll(&pfd, 1, poll_slice_ms) <= 0)
            continue;
        // Accepted sockets are non-blocking, which every wait in socket_connection depends on; a
        // failed accept is skipped.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_shared<socket_connection>(fd, state);
        // The push, the count and the thread start all happen under one lock, so the destructor's
        // swap sees a consistent set.
        std::lock_guard<std::mutex> lock(mutex);
        open.push_back(connection);
        ++connections;
        // The lambda holds its own shared_ptr copy, so the connection lives while the script runs.
        threads.emplace_back([this, connection] {
            // Exceptions are printed and swallowed, because one escaping a std::thread would
            // terminate the test process.
            try {
                on_connection(*connection);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "loopback_server: script threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "loopback_server: script threw\n");
            }
            // Runs after every script; close() does nothing if the script already closed or reset
            // the connection.
            connection->close();
        });
        // Wakes wait_for_connections callers, which recheck the count under the same mutex.
        accepted.notify_all();
    }
}

loopback_server::loopback_server(script on_connection, bool ipv6)
    : loopback_server(std::move(on_connection), ipv6 ? "::1" : "127.0.0.1", 0)
{
}

loopback_server::loopback_server(script on_connection, const std::string& address_text, unsigned short port)
    : impl_(new impl)
{
    impl_->on_connection = std::move(on_connection);
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    // IPv6 is tried first; text that parses as neither form throws before any socket exists.
    if (::inet_pton(AF_INET6, address_text.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        length = sizeof *a6;
        impl_->ipv6 = true;
    } else if (::inet_pton(AF_INET, address_text.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        length = sizeof *a4;
    } else {
        throw std::runtime_error("loopback_server: not an address: " + address_text);
    }
    impl_->address = address_text;

    const int fd = ::socket(impl_->ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("loopback_server: socket() failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname writes the bound address back, which yields the kernel-chosen port when 0 was
    // asked for; on any failure the socket is closed before throwing.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("loopback_server: cannot listen on " + address_text);
    }
    impl_->listen_fd = fd;
    impl_->port = ntohs(impl_->ipv6 ? a6->sin6_port : a4->sin_port);
    // Started last, once listen_fd and port are set, because the thread reads them.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

loopback_server::~loopback_server()
{
    impl_->state.stopping.store(true);
    // Once the acceptor is joined, no connection can be added while the lists below are read.
    impl_->acceptor.join();
    ::close(impl_->listen_fd);

    // The acceptor is gone, so these lists no longer grow.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& connection : impl_->open)
            connection->interrupt();
        // Swapped out, so the joins below run without holding the mutex.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        t.join();
}

unsigned short loopback_server::port() const
{
    return impl_->port;
}

std::string loopback_server::authority() const
{
    const std::string port_text = std::to_string(impl_->port);
    // IPv6 addresses are bracketed to keep the port's colon apart: ::1 at port 8080 gives
    // [::1]:8080.
    return impl_->ipv6 ? "[" + impl_->address + "]:" + port_text : impl_->address + ":" + port_text;
}

std::string loopback_server::url(const std::string& path_and_query) const
{
    return "http://" + authority() + path_and_query;
}

std::vector<std::string> loopback_server::request_heads() const
{
    std::lock_guard<std::mutex> lock(impl_->state.mutex);
    // Returns a copy taken under the lock, so the caller's vector is unaffected by later heads.
    return impl_->state.heads;
}

std::size_t loopback_server::connection_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

bool loopback_server::wait_for_connections(std::size_t n, milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate ignores spurious wakes and returns true at once if enough connections were
    // already accepted.
    return impl_->accepted.wait_for(lock, limit, [&] { return impl_->connections >= n; });
}

bool loopback_server::ipv6_available()
{
    // Binding ::1 at port 0 checks that the loopback address exists, not only that IPv6 sockets
    // can be created.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string http_reply(int status, const std::string& reason, const header_pairs& headers,
                       const std::string& body, const std::string& version)
{
    // No headers are added here; Content-Length and the like appear only if they are in headers.
    std::string out = version + " " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string chunked_framing(const std::string& body, std::size_t piece, const std::string& extension,
                            const std::string& trailers)
{
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string chunk = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        framed += size + extension + "\r\n" + chunk + "\r\n";
    }
    return framed + "0\r\n" + trailers + "\r\n";
}

namespace {

bool same_name(const std::string& a, const std::string& b)
{
    // Equal lengths first, then byte by byte, ignoring case as std::tolower sees it.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string& s)
{
    // Only spaces and tabs are trimmed; a value that is all blanks becomes empty.
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

} // namespace

std::string request_head::header(const std::string& name) const
{
    // The first match wins when a name repeats.
    for (const auto& h : headers) {
        if (same_name(h.first, name))
            return h.second;
    }
    return std::string();
}

bool request_head::has_header(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

request_head parse_request_head(const std::string& raw)
{
    request_head head;
    std::size_t at = 0;
    bool first = true;
    while (at < raw.size()) {
        // Accepts bare LF line ends as well as CR LF; a CR before the LF is dropped below.
        auto end = raw.find('\n', at);
        if (end == std::string::npos)
            end = raw.size();
        std::string line = raw.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            first = false;
            // The request line is split at its first two spaces: "GET /a b HTTP/1.1" gives target
            // "/a" and version "b HTTP/1.1". A line with no space is all method.
            const auto sp1 = line.find(' ');
            head.method = line.substr(0, sp1);
            if (sp1 == std::string::npos)
                continue;
            const auto sp2 = line.find(' ', sp1 + 1);
            head.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
            if (sp2 != std::string::npos)
                head.version = line.substr(sp2 + 1);
            continue;
        }
        // The first empty line ends the head; anything after it is ignored.
        if (line.empty())
            break;
        const auto colon = line.find(':');
        // Lines without a colon are skipped rather than rejected.
        if (colon == std::string::npos)
            continue;
        // The name keeps its case and any blanks before the colon; only the value is trimmed.
        head.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    return head;
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    // splitmix64: tiny, well mixed for any seed (including 0).
    std::uint64_t state = seed;
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // Each pass yields one 64-bit value, emitted low byte first; the last value is cut short
        // when size is not a multiple of 8.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        for (int i = 0; i < 8 && out.size() < size; ++i)
            out.push_back(static_cast<char>((z >> (8 * i)) & 0xFF));
    }
    return out;
}

} // namespace testing
} // namespace tidemark
