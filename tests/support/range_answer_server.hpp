#pragma once
// A loopback server for ranged transfers whose answers a test writes
// request by request: the n-th range request gets the bytes the test's
// function returns for it, then the connection closes. And the right
// answer to a range of a blob, for the requests a test leaves unspoilt.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace tidemark {
namespace testing {

// One range request as a test server read it.
struct range_request {
    std::size_t n = 0;                     // requests before it on this server
    std::size_t first = 0;                 // 0 when the request has no range
    std::size_t last = std::string::npos;  // npos: an open end
};

// Reads a request head from the connection and its Range.
range_request read_range_request(loopback_connection& connection, std::size_t n);

// 206 (Content-Type video/mp4, Content-Length, Content-Range, then `extra`)
// with the asked bytes of `content`, cut at its end; past its end, 416 with
// "bytes */size".
std::string range_reply(const std::string& content, const range_request& request,
                        const header_pairs& extra = header_pairs());

// The Range value of every request `server` has read, in arrival order.
std::vector<std::string> request_ranges(const loopback_server& server);

class range_answer_server {
public:
    using answer = std::function<std::string(const range_request&)>;

    explicit range_answer_server(answer reply);

    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path = "/videoplayback") const;

    // The Range value of every request, in arrival order.
    std::vector<std::string> ranges() const;

private:
    std::atomic<std::size_t> requests_{0};
    // Last, so its threads are joined before the rest goes.
    loopback_server server_;
};

// How a server ends an answer early.
enum class answer_end { close, reset };

// Sends the head of `answer` and only `body_bytes` of its body, then ends
// the connection; a reset waits until the client has had the bytes, which
// it could otherwise lose with the reset.
void send_cut(loopback_connection& c, const std::string& answer, std::size_t body_bytes, answer_end how);

// A loopback server whose test answers each range request itself, on its
// connection (the request read first), and that keeps when each came.
class scripted_range_server {
public:
    using script = std::function<void(const range_request&, loopback_connection&)>;

    explicit scripted_range_server(script reply);

    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path = "/videoplayback") const;

    // The Range value of every request, in arrival order.
    std::vector<std::string> ranges() const;

    // When each request came, in arrival order.
    std::vector<std::chrono::steady_clock::time_point> times() const;

private:
    std::size_t arrived();

    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    // Last, so its threads are joined before the rest goes.
    loopback_server server_;
};

} // namespace testing
} // namespace tidemark
