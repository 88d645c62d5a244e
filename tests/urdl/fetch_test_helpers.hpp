#pragma once
// Helpers of the urdl network tests: running a fetch stream's io_service
// until an operation completes, and a loopback server that records every
// request (head and body) before replying.

#include "support/loopback_server.hpp"
#include "urdl/fetch_stream.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace urdl_test {

using tidemark::testing::loopback_connection;
using tidemark::testing::loopback_server;
using boost::system::error_code;

// Longest any single operation of a test may take.
const std::chrono::seconds operation_limit(5);

// A value that no real completion reports, to tell "handler never ran".
inline error_code not_completed()
{
    return boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
}

inline error_code open(urdl::fetch_stream& stream, boost::asio::io_service& io, const std::string& url)
{
    error_code result = not_completed();
    stream.start_open(urdl::url_parts(url), [&result](const error_code& ec) { result = ec; });
    io.restart();
    io.run_for(operation_limit);
    return result;
}

struct read_result
{
    error_code ec;
    std::size_t bytes;
};

inline read_result read_some(urdl::fetch_stream& stream, boost::asio::io_service& io, char* data,
                             std::size_t size)
{
    read_result result{not_completed(), 0};
    stream.start_read(boost::asio::buffer(data, size), [&result](const error_code& ec, std::size_t n) {
        result.ec = ec;
        result.bytes = n;
    });
    io.restart();
    io.run_for(operation_limit);
    return result;
}

// Reads until an error (eof at the end of a body); returns that error and
// appends the bytes to body. At most 100000 reads.
inline error_code read_to_end(urdl::fetch_stream& stream, boost::asio::io_service& io, std::string& body,
                              std::size_t chunk = 4096)
{
    std::vector<char> buffer(chunk);
    for (int i = 0; i < 100000; ++i)
    {
        read_result r = read_some(stream, io, buffer.data(), buffer.size());
        if (r.ec)
            return r.ec;
        body.append(buffer.data(), r.bytes);
    }
    return not_completed();
}

// A loopback server whose connections each read one request (head, then
// as many body bytes as its Content-Length says), record it and hand it to
// the responder together with its number (0 for the first request).
class recording_server
{
public:
    typedef std::function<void(loopback_connection&, std::size_t index, const std::string& request)> responder;

    explicit recording_server(responder respond, bool ipv6 = false)
        : respond_(respond), server_([this](loopback_connection& c) { serve(c); }, ipv6)
    {
    }

    // On another address of this machine (127.0.0.2, say), at `port`.
    recording_server(responder respond, const std::string& address, unsigned short port)
        : respond_(respond), server_([this](loopback_connection& c) { serve(c); }, address, port)
    {
    }

    std::string url(const std::string& path_and_query = "/") const { return server_.url(path_and_query); }
    std::string authority() const { return server_.authority(); }
    unsigned short port() const { return server_.port(); }

    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve(loopback_connection& c)
    {
        std::string request = c.read_request_head();
        if (request.empty())
            return;
        const auto head = tidemark::testing::parse_request_head(request);
        if (head.has_header("Content-Length"))
            request += c.read_exactly(std::strtoul(head.header("Content-Length").c_str(), nullptr, 10));
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
        }
        respond_(c, index, request);
    }

    responder respond_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    loopback_server server_;
};

// A responder that sends the same bytes to every request.
inline recording_server::responder always(const std::string& reply)
{
    return [reply](loopback_connection& c, std::size_t, const std::string&) { c.send(reply); };
}

} // namespace urdl_test
