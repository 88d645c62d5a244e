#pragma once
// A loopback server whose pages trickle, for the tests of giving a request
// up: a request whose target begins with the trickled prefix gets a reply
// head of 200 without a length and then one body byte per gap (or, asked
// so, a reply head that itself trickles and never ends), for as long as the
// peer keeps the connection open (at most a minute); any other request gets
// its quick reply at once (404 unless the test gives one). The server
// records every request it read and whether the peer closed each trickling
// connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/loopback_server.hpp"

namespace tidemark {
namespace testing {

class trickling_server {
public:
    // The whole reply to a request that does not trickle.
    using quick_reply = std::function<std::string(const request_head&)>;

    // Where the bytes trickle.
    enum part { body, head };

    explicit trickling_server(const std::string& trickled_prefix = "/", milliseconds gap = milliseconds(200),
                              quick_reply other = quick_reply(), part trickled = body);
    ~trickling_server();

    trickling_server(const trickling_server&) = delete;
    trickling_server& operator=(const trickling_server&) = delete;

    // "127.0.0.1:PORT".
    std::string authority() const;
    // "http://" + authority() + path_and_query.
    std::string url(const std::string& path_and_query) const;

    // Connections accepted, and request heads read, so far.
    std::size_t connection_count() const;
    std::size_t request_count() const;

    // Waits until a trickling reply has sent its first body byte.
    bool wait_for_trickle(milliseconds limit = milliseconds(10000)) const;
    // Waits until the peer has closed every trickling connection (and at
    // least one has begun).
    bool wait_for_close(milliseconds limit = milliseconds(5000)) const;

private:
    struct state;
    std::shared_ptr<state> state_;
    std::unique_ptr<loopback_server> server_;
};

} // namespace testing
} // namespace tidemark
