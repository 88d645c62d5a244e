#pragma once
// A loopback stand-in of a web site: pages, information answers, stream
// files and pictures served by path, every request recorded. The service
// tests start one, point the configured service hosts at it and hold the
// request sequence it saw against what the analysis must send.
//
// One request per connection, HTTP/1.0 style: every reply ends with the
// close. A request whose path has no route is answered 404.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace tidemark {
namespace testing {

// One request as the site saw it.
struct site_request {
    request_head head;
    std::string path;   // the request target up to "?"
    std::string query;  // after "?", without it; empty when absent
    std::string body;   // the body announced by Content-Length (POST)

    // The value of a query parameter as sent (not decoded); empty when absent.
    std::string query_value(const std::string& name) const;
};

struct site_reply {
    int status = 200;
    std::string reason = "OK";
    header_pairs headers;
    std::string body;
    // Announce this Content-Length instead of the body's size; for HEAD
    // answers of stream files whose bytes are never sent. Negative: the
    // body's size; no header at all when omit_content_length is set.
    std::int64_t content_length = -1;
    bool omit_content_length = false;
};

using site_handler = std::function<site_reply(const site_request&)>;

// The GET answer of a stream file of these bytes, as the video services
// answer the downloads that fetch a stream in ranges: "Range: bytes=a-b" or
// "bytes=a-" gives 206 with that part and Content-Range; no Range, the
// whole body; a range starting past the end, 416.
site_reply stream_reply(const site_request& request, const std::string& content_type, const std::string& bytes);

class loopback_site_server {
public:
    loopback_site_server();
    ~loopback_site_server();

    loopback_site_server(const loopback_site_server&) = delete;
    loopback_site_server& operator=(const loopback_site_server&) = delete;

    // Answers requests of `method` ("GET", "HEAD", "POST") for `path` (the
    // target without its query). A later route for the same method and path
    // replaces the earlier one. Handlers run on the server's threads.
    void route(const std::string& method, const std::string& path, site_handler handler);

    // A GET route with a fixed 200 body of the given type.
    void page(const std::string& path, const std::string& body,
              const std::string& content_type = "text/html; charset=utf-8",
              const header_pairs& extra_headers = header_pairs());

    // A stream file: HEAD answers 200 with the type and the announced
    // length; GET answers the type and `length` deterministic bytes (keep
    // it small when a test downloads it), honouring a Range as stream_reply.
    void stream(const std::string& path, const std::string& content_type, std::uint64_t length);
    // The same with the given bytes (a real clip).
    void stream_bytes(const std::string& path, const std::string& content_type, const std::string& bytes);

    // Drops every route.
    void clear_routes();

    unsigned short port() const;
    // "127.0.0.1:PORT".
    std::string authority() const;
    // "http://" + authority() + path_and_query.
    std::string url(const std::string& path_and_query = "/") const;

    // Every request, in arrival order.
    std::vector<site_request> requests() const;
    void clear_requests();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace testing
} // namespace tidemark
