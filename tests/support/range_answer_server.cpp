/*
 * Turns each request a loopback test server reads into a range_request and builds the matching 206
 * or 416 reply for a blob. A range_request holds the request's index on its server and the byte
 * span from its Range header, or the whole blob when there is none. range_answer_server passes
 * each range_request to the test's answer function and sends back whatever text that function
 * returns. scripted_range_server instead gives the test the connection itself, and records when
 * each request arrived, under its mutex. Both report the Range header of every request their
 * loopback_server recorded, through request_ranges.
 */
#include "support/range_answer_server.hpp"

#include <algorithm>
#include <thread>

namespace tidemark {
namespace testing {

range_request read_range_request(loopback_connection& connection, std::size_t n)
{
    const request_head head = parse_request_head(connection.read_request_head());
    range_request request;
    request.n = n;
    // When parse_range returns false, the request falls back to covering the whole content: first
    // 0 and an open end.
    if (!parse_range(head.header("Range"), request.first, request.last)) {
        request.first = 0;
        request.last = std::string::npos;
    }
    return request;
}

std::string range_reply(const std::string& content, const range_request& request, const header_pairs& extra)
{
    // A first byte at or past the end gets 416. This includes every request to empty content, so
    // content.size() - 1 below is never taken on an empty string.
    if (request.first >= content.size())
        return http_reply(416, "Range Not Satisfiable",
                          {{"Content-Range", "bytes */" + std::to_string(content.size())}, {"Content-Length", "0"}});
    // Clamps an open or overlong end to the last byte: for 1000 bytes and bytes=990-5000, last is
    // 999 and Content-Length is 10.
    const std::size_t last = std::min(request.last, content.size() - 1);
    header_pairs headers = {{"Content-Type", "video/mp4"},
                            {"Content-Length", std::to_string(last - request.first + 1)},
                            {"Content-Range", "bytes " + std::to_string(request.first) + "-" + std::to_string(last)
                                                  + "/" + std::to_string(content.size())}};
    // The extra headers follow the three standard ones, in the order given.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http_reply(206, "Partial Content", headers, content.substr(request.first, last - request.first + 1));
}

// The index is taken before the head is read, so it counts connections as handlers start. Because
// the counter is atomic, concurrent handlers still get distinct indexes starting at 0.
range_answer_server::range_answer_server(answer reply)
    : server_([this, reply](loopback_connection& c) { c.send(reply(read_range_request(c, requests_++))); })
{
}

std::string range_answer_server::url(const std::string& path) const
{
    return server_.url(path);
}

std::vector<std::string> request_ranges(const loopback_server& server)
{
    std::vector<std::string> values;
    for (const std::string& raw : server.request_heads())
        values.push_back(parse_request_head(raw).header("Range"));
    return values;
}

std::vector<std::string> range_answer_server::ranges() const
{
    return request_ranges(server_);
}

void send_cut(loopback_connection& c, const std::string& answer, std::size_t body_bytes, answer_end how)
{
    // The body starts just after the first blank line, so body_bytes counts from there and the
    // head is always sent whole.
    const std::size_t head = answer.find("\r\n\r\n") + 4;
    c.send(answer.substr(0, head + body_bytes));
    // A close is an ordinary end of stream, so the client sees the short body followed by end of
    // file rather than an error.
    if (how == answer_end::close) {
        c.close();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.reset();
}

// arrived() runs before the head is read, so each time marks when the handler started rather than
// when the request finished arriving.
scripted_range_server::scripted_range_server(script reply)
    : server_([this, reply](loopback_connection& c) { reply(read_range_request(c, arrived()), c); })
{
}

std::size_t scripted_range_server::arrived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(std::chrono::steady_clock::now());
    // The index is the position of the new time in times_, so the index of a request and its time
    // line up.
    return times_.size() - 1;
}

std::string scripted_range_server::url(const std::string& path) const
{
    return server_.url(path);
}

std::vector<std::string> scripted_range_server::ranges() const
{
    return request_ranges(server_);
}

std::vector<std::chrono::steady_clock::time_point> scripted_range_server::times() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
}

} // namespace testing
} // namespace tidemark
