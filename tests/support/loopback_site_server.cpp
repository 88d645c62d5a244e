/*
 * Serves HTTP requests on a loopback_server by finding a handler for each method and path, and
 * records every request it reads. serve runs on the server's threads for each connection. It reads
 * the head, splits the target into path and query, and reads a body no longer than
 * max_request_body. Under one mutex it records the request and picks the handler, then calls the
 * handler outside the lock and sends its reply with a computed Content-Length. route, page, stream
 * and stream_bytes only fill the route table, which the test's thread may change while requests
 * arrive.
 */
#include "support/loopback_site_server.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tidemark {
namespace testing {

namespace {

// Bodies of POST requests in the tests are small; a bigger announcement is
// read only up to this many bytes.
const std::size_t max_request_body = 1 << 20;

// The answer for a method and path with no route; reply_bytes adds its Content-Length from the
// body's size.
site_reply not_found()
{
    site_reply r;
    r.status = 404;
    r.reason = "Not Found";
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<html><body>not found</body></html>";
    return r;
}

// A non-negative content_length wins over the body's size, so a stream's HEAD of 5000 bytes with
// an empty body still announces 5000. For HEAD the body is dropped, but the header keeps the full
// length.
std::string reply_bytes(const site_reply& reply, bool head_only)
{
    header_pairs headers = reply.headers;
    if (!reply.omit_content_length) {
        const std::uint64_t length = reply.content_length >= 0
                                         ? static_cast<std::uint64_t>(reply.content_length)
                                         : reply.body.size();
        headers.emplace_back("Content-Length", std::to_string(length));
    }
    return http_reply(reply.status, reply.reason, headers, head_only ? std::string() : reply.body);
}

} // namespace

// Walks the '&'-separated pairs and returns the value of the first pair whose key equals name. For
// "a=1&b&a=2", "a" gives "1" and "b" gives empty, because a pair without '=' is compared on its
// whole text. The <= bound makes the last pair, and an empty query, get checked once.
std::string site_request::query_value(const std::string& name) const
{
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        start = end + 1;
    }
    return std::string();
}

// State shared between the test's thread, which sets routes and reads requests, and the server's
// threads, which run serve; mutex guards routes and requests.
struct loopback_site_server::impl {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, site_handler> routes;
    std::vector<site_request> requests;

    // Last, so it is destroyed (and its threads joined) first.
    std::unique_ptr<loopback_server> server;

    void serve(loopback_connection& c);
};

void loopback_site_server::impl::serve(loopback_connection& c)
{
    // When no head was read, nothing is recorded and nothing is sent.
    const std::string raw = c.read_request_head();
    if (raw.empty())
        return;
    site_request request;
    request.head = parse_request_head(raw);
    const std::string& target = request.head.target;
    const std::size_t question = target.find('?');
    // substr with npos keeps the whole target as the path when there is no '?', and query stays
    // empty.
    request.path = target.substr(0, question);
    if (question != std::string::npos)
        request.query = target.substr(question + 1);
    const std::string length = request.head.header("Content-Length");
    if (!length.empty()) {
        // strtoull gives 0 for text that is not a number, so nothing is read. A larger length is
        // cut to max_request_body (1048576 bytes).
        const unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
        request.body = c.read_exactly(static_cast<std::size_t>(std::min<unsigned long long>(n, max_request_body)));
    }

    // The handler is copied out under the lock, so it runs without the mutex held, and a
    // concurrent route call does not touch the copy in use.
    site_handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before routing, so requests answered 404 also appear in requests().
        requests.push_back(request);
        auto found = routes.find({request.head.method, request.path});
        if (found != routes.end())
            handler = found->second;
    }
    // An empty std::function means no route matched.
    const site_reply reply = handler ? handler(request) : not_found();
    c.send(reply_bytes(reply, request.head.method == "HEAD"));
}

loopback_site_server::loopback_site_server()
    : impl_(new impl)
{
    // The lambda holds the impl pointer, which stays valid as long as the server it is given to,
    // because impl owns that server.
    impl* self = impl_.get();
    impl_->server.reset(new loopback_server([self](loopback_connection& c) { self->serve(c); }));
}

loopback_site_server::~loopback_site_server()
{
    // The server goes first, while mutex, routes and requests are still alive for any serve still
    // running.
    impl_->server.reset();
}

void loopback_site_server::route(const std::string& method, const std::string& path, site_handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // operator[] inserts or overwrites, so the later route for the same method and path wins.
    impl_->routes[{method, path}] = std::move(handler);
}

void loopback_site_server::page(const std::string& path, const std::string& body,
                                const std::string& content_type, const header_pairs& extra_headers)
{
    site_reply reply;
    reply.headers = {{"Content-Type", content_type}};
    reply.headers.insert(reply.headers.end(), extra_headers.begin(), extra_headers.end());
    reply.body = body;
    // The reply is captured by value, so each GET returns the same status, headers and body.
    route("GET", path, [reply](const site_request&) { return reply; });
}

void loopback_site_server::stream(const std::string& path, const std::string& content_type,
                                  std::uint64_t length)
{
    site_reply head;
    head.headers = {{"Content-Type", content_type}};
    // The HEAD reply has no body, but it announces length through content_length, which
    // reply_bytes prefers.
    head.content_length = static_cast<std::int64_t>(length);
    route("HEAD", path, [head](const site_request&) { return head; });

    // The bytes are made once and captured, so every GET of the path answers the same content and
    // its ranges agree.
    const std::string bytes = random_bytes(static_cast<std::size_t>(length));
    route("GET", path, [content_type, bytes](const site_request& r) { return stream_reply(r, content_type, bytes); });
}

void loopback_site_server::stream_bytes(const std::string& path, const std::string& content_type,
                                        const std::string& bytes)
{
    site_reply head;
    head.headers = {{"Content-Type", content_type}};
    head.content_length = static_cast<std::int64_t>(bytes.size());
    route("HEAD", path, [head](const site_request&) { return head; });
    route("GET", path, [content_type, bytes](const site_request& r) { return stream_reply(r, content_type, bytes); });
}

site_reply stream_reply(const site_request& request, const std::string& content_type, const std::string& bytes)
{
    site_reply reply;
    reply.headers = {{"Content-Type", content_type}};
    const std::string range = request.head.header("Range");
    const std::string prefix = "bytes=";
    const std::size_t dash = range.find('-');
    if (range.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos) {
        reply.body = bytes;
        return reply;
    }
    const std::string first_text = range.substr(prefix.size(), dash - prefix.size());
    const std::string last_text = range.substr(dash + 1);
    const unsigned long long first = std::strtoull(first_text.c_str(), nullptr, 10);
    // For an empty body this value is never used, because the next check answers 416 first.
    unsigned long long last = last_text.empty() ? bytes.size() - 1 : std::strtoull(last_text.c_str(), nullptr, 10);
    if (bytes.empty() || first >= bytes.size()) {
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes.size())});
        return reply;
    }
    if (last >= bytes.size())
        last = bytes.size() - 1;
    reply.status = 206;
    reply.reason = "Partial Content";
    reply.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size())});
    // For 10 bytes, "bytes=3-99" is cut to 3-9 and sends 7 bytes with "bytes 3-9/10"; both ends
    // are inclusive, hence the + 1.
    reply.body = bytes.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    return reply;
}

void loopback_site_server::clear_routes()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes.clear();
}

unsigned short loopback_site_server::port() const
{
    return impl_->server->port();
}

std::string loopback_site_server::authority() const
{
    return impl_->server->authority();
}

std::string loopback_site_server::url(const std::string& path_and_query) const
{
    return impl_->server->url(path_and_query);
}

// A copy taken under the lock, so the caller can read it while serve keeps appending.
std::vector<site_request> loopback_site_server::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

void loopback_site_server::clear_requests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

} // namespace testing
} // namespace tidemark
