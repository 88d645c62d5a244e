#pragma once
// Loopback HTTP servers that the network tests start for themselves.
//
// loopback_server accepts TCP connections on 127.0.0.1 (or ::1) at a free
// port and hands each one to a test's script, on a thread of its own, so a
// test decides every byte of the reply: exact status lines and headers,
// stalls, early closes, resets, endless header blocks.
//
// loopback_file_server serves one blob of bytes for file transfers, with
// Range support and knobs for the faults transfers must survive.
//
// Every wait here is bounded in time; destroying a server closes every
// connection it still has open and joins every thread it started.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tidemark {
namespace testing {

using header_pairs = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// One accepted connection. Methods are for the script's thread only.
class loopback_connection {
public:
    virtual ~loopback_connection() = default;

    // Reads until a blank line (CR LF CR LF) ends a request head and returns
    // the head including that blank line. Bytes that arrived after it are
    // kept for the next read. The head is also recorded by the server
    // (loopback_server::request_heads). Empty when the peer closed or the
    // time ran out before a whole head arrived.
    virtual std::string read_request_head(milliseconds limit = milliseconds(5000)) = 0;

    // Reads exactly n bytes; fewer when the peer closes or time runs out.
    virtual std::string read_exactly(std::size_t n, milliseconds limit = milliseconds(5000)) = 0;

    // Reads until the peer closes its side (or time runs out); returns what came.
    virtual std::string read_until_closed(milliseconds limit = milliseconds(5000)) = 0;

    // Sends all bytes. False when the peer has gone or the server is stopping.
    virtual bool send(const std::string& bytes) = 0;

    // Sends the bytes in pieces of `piece` bytes with `gap` between pieces.
    virtual bool send_slowly(const std::string& bytes, std::size_t piece, milliseconds gap) = 0;

    // Ends the sending side (FIN); the connection can still be read.
    virtual void shutdown_send() = 0;

    // Sends every write at once (TCP_NODELAY), as servers do on the
    // connections they keep for more requests: otherwise the last small
    // piece of an answer waits for the client's delayed acknowledgement.
    virtual void send_without_delay() = 0;

    // Closes the connection in the ordinary way.
    virtual void close() = 0;

    // Closes the connection with a reset (RST) instead of a FIN.
    virtual void reset() = 0;

    // Keeps the connection open without sending, until the peer closes it,
    // the server stops or the time runs out. True when the peer closed it.
    virtual bool stall(milliseconds limit = milliseconds(10000)) = 0;
};

class loopback_server {
public:
    using script = std::function<void(loopback_connection&)>;

    // Starts listening at once on 127.0.0.1 (ipv6: on ::1) at a free port.
    // Every accepted connection runs `on_connection` on its own thread; the
    // connection is closed when the script returns (unless it closed or
    // reset it itself).
    explicit loopback_server(script on_connection, bool ipv6 = false);
    // Listens on `address` instead, an address of this machine such as
    // 127.0.0.2 (IPv4 or IPv6), at `port` (0: a free one): a host with two
    // addresses is two servers at one port.
    loopback_server(script on_connection, const std::string& address, unsigned short port);
    ~loopback_server();

    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    unsigned short port() const;

    // "127.0.0.1:PORT" or "[::1]:PORT" (the address listened on).
    std::string authority() const;

    // "http://" + authority() + path_and_query.
    std::string url(const std::string& path_and_query = "/") const;

    // Every request head that a script read, in the order they were read.
    std::vector<std::string> request_heads() const;

    // Connections accepted so far.
    std::size_t connection_count() const;

    // Waits until at least n connections were accepted; false on time-out.
    bool wait_for_connections(std::size_t n, milliseconds limit = milliseconds(5000)) const;

    // True when this machine can listen on ::1.
    static bool ipv6_available();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The bytes of a whole reply: "HTTP/1.0 <status> <reason>\r\n" (version as
// given), each header as "Name: value\r\n", an empty line, then the body.
std::string http_reply(int status, const std::string& reason, const header_pairs& headers,
                       const std::string& body = std::string(),
                       const std::string& version = "HTTP/1.0");

// `body` in chunked framing: chunks of `piece` bytes (each size line ends
// with `extension`, such as ";name"), the last chunk, then `trailers`
// (header lines, each ended by CR LF) and the empty line.
std::string chunked_framing(const std::string& body, std::size_t piece, const std::string& extension = std::string(),
                            const std::string& trailers = std::string());

// A request head taken apart. Header names are kept as sent.
struct request_head {
    std::string method;
    std::string target;
    std::string version;
    header_pairs headers;

    // The value of the first header of that name (compared without case);
    // empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};
request_head parse_request_head(const std::string& raw);

// The bounds of a "Range" request value "bytes=a-b" or "bytes=a-" (last =
// npos for the open end). False for anything else, suffix ranges and range
// lists included: loopback_file_server then serves the whole body, as a
// server without support for that form would.
bool parse_range(const std::string& value, std::size_t& first, std::size_t& last);

// Deterministic pseudo-random bytes, for file contents that show any gap,
// overlap or reordering.
std::string random_bytes(std::size_t size, unsigned seed = 1);

struct file_server_options {
    // Honour "Range: bytes=a-b" and "bytes=a-" with 206 and Content-Range;
    // when false, ranged requests get 200 with the whole body.
    bool honour_range = true;
    // Send "Content-Range: bytes a-b/total" with 206 replies.
    bool send_content_range = true;
    // Send Content-Length with every reply.
    bool send_content_length = true;
    // Status for a range that starts at or past the end (416 or 404, say);
    // the reply has no body.
    int status_past_end = 416;
    std::string content_type = "video/mp4";
    // Close each reply's connection after this many body bytes (an early
    // close in mid-body); 0 means never.
    std::size_t close_after_bytes = 0;
    // Only for the first reply whose body reaches the end of the content (a
    // 206 for the last range, or a 200): close it after this many body
    // bytes; 0 means never.
    std::size_t close_end_after_bytes = 0;
    // Only for the first reply that reaches it: stop sending after this many
    // body bytes and keep the connection open until the peer closes it or
    // the server stops; 0 means never.
    std::size_t stall_after_bytes = 0;
    // Send at most this many body bytes per second; 0 means unthrottled.
    std::size_t bytes_per_second = 0;
    // Answer as HTTP/1.1 with a Content-Length, and keep each connection
    // for more requests until the peer closes it (or keep_requests of them
    // are answered: the last says "Connection: close"; 0: no limit).
    bool keep_alive = false;
    std::size_t keep_requests = 0;
    // Wait this long before each answer (the server's time to answer).
    milliseconds answer_delay = milliseconds(0);
    // A request that comes while this many connections are open already is
    // answered 503 and its connection closed (a host that allows a client
    // only so many at once); 0: no limit.
    std::size_t max_connections = 0;
    // A limit of how often a client may ask, as a rate limiter without a
    // burst has it: a request that comes sooner than this after the last
    // one let through is answered `busy_status`, with `busy_retry_after`
    // as its Retry-After when that is not empty (a kept connection stays
    // kept); 0: no limit.
    milliseconds min_request_interval = milliseconds(0);
    int busy_status = 503;
    std::string busy_retry_after;
};

// Serves one blob at every path, for GET and HEAD, one request per
// connection (HTTP/1.0 style: the reply ends with the close), or several
// (keep_alive).
class loopback_file_server {
public:
    explicit loopback_file_server(std::string content, file_server_options options = file_server_options(),
                                  bool ipv6 = false);
    ~loopback_file_server();

    loopback_file_server(const loopback_file_server&) = delete;
    loopback_file_server& operator=(const loopback_file_server&) = delete;

    std::string url(const std::string& path = "/video.mp4") const;
    const std::string& content() const;

    // Replaces the options for requests that arrive from now on.
    void set_options(const file_server_options& options);

    // While held, no body bytes are sent (connections stay open);
    // release() lets every held reply go on.
    void hold();
    void release();

    // Body bytes sent so far, over all replies.
    std::size_t bytes_sent() const;

    // Connections accepted so far, and the most that were open at once.
    std::size_t connection_count() const;
    std::size_t most_connections_at_once() const;

    // Every request head received, parsed, in arrival order.
    std::vector<request_head> requests() const;

    // The Range value of every request answered with (the head of) a body,
    // in the order of the answers: a range served twice shows twice.
    std::vector<std::string> served_ranges() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace testing
} // namespace tidemark
