/*
 * Checks loopback_file_server by opening a raw test_client, sending a hand-made request and
 * splitting what comes back into status line, headers and body. A table test covers whole, ranged,
 * HEAD and out-of-range requests, each under its own option tweaks. Further tests cover large
 * transfers over IPv4 and IPv6, an early close, a one-off stall, hold and release, throttling,
 * options changed after start, and a prompt destructor while replies are pending. Most tests also
 * check the server's own count of bytes sent and of the requests it saw.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "test_client.hpp"

namespace {

using namespace tidemark::testing;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Takes the digits after the last colon, so the brackets of an IPv6 URL do not get in the way;
// std::stoi stops at the first non-digit, so any path after the port is ignored.
unsigned short port_of(const std::string& url)
{
    const auto colon = url.rfind(':');
    return static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
}

struct reply {
    int status = 0;
    request_head head;  // the status line lands in method/target/version
    std::string body;
    // errno of a failed read, ETIMEDOUT after the idle rounds ran out, or 0 on a clean close.
    int error = 0;
};

reply fetch(test_client& client, const std::string& request, int idle_rounds = 25)
{
    reply r;
    EXPECT_TRUE(client.send(request));
    const std::string raw = client.read_all(idle_rounds, &r.error);
    const auto end = raw.find("\r\n\r\n");
    // A reply with no blank line leaves status 0 and an empty head and body, while error still
    // tells how the read ended.
    if (end == std::string::npos)
        return r;
    r.head = parse_request_head(raw.substr(0, end + 4));
    // The status code is the second word of the status line, which the head parser stores as the
    // target.
    r.status = std::stoi(r.head.target);
    r.body = raw.substr(end + 4);
    return r;
}

// ipv6 picks the client's address family, which must match the one the server listens on.
reply fetch(const loopback_file_server& server, const std::string& request, bool ipv6 = false)
{
    test_client client(port_of(server.url()), ipv6);
    return fetch(client, request);
}

TEST(FileServer, AnswersWholeRangedAndHeadRequests)
{
    const std::string content = random_bytes(1000, 3);
    const struct {
        const char* name;
        std::function<void(file_server_options&)> tweak;
        const char* method;
        const char* range;  // the Range header line, or ""
        int status;
        const char* content_length;  // "" when the header must be absent
        const char* content_range;   // "" when the header must be absent
        std::size_t body_first;
        // body_first and body_size give the slice of content the body must equal. body_size is
        // also the expected bytes_sent, so HEAD and error replies expect 0.
        std::size_t body_size;
    } cases[] = {
        {"whole", nullptr, "GET", "", 200, "1000", "", 0, 1000},
        {"head", nullptr, "HEAD", "", 200, "1000", "", 0, 0},
        {"closed range", nullptr, "GET", "Range: bytes=100-199", 206, "100", "bytes 100-199/1000", 100, 100},
        {"open range", nullptr, "GET", "Range: bytes=900-", 206, "100", "bytes 900-999/1000", 900, 100},
        {"range past end clamped", nullptr, "GET", "Range: bytes=990-5000", 206, "10", "bytes 990-999/1000", 990, 10},
        {"head of range", nullptr, "HEAD", "Range: bytes=10-19", 206, "10", "bytes 10-19/1000", 0, 0},
        {"start at end", nullptr, "GET", "Range: bytes=1000-", 416, "0", "bytes */1000", 0, 0},
        {"past end as 404", [](file_server_options& o) { o.status_past_end = 404; }, "GET", "Range: bytes=2000-2100",
         404, "0", "", 0, 0},
        {"suffix range ignored", nullptr, "GET", "Range: bytes=-100", 200, "1000", "", 0, 1000},
        {"range not honoured", [](file_server_options& o) { o.honour_range = false; }, "GET", "Range: bytes=100-199",
         200, "1000", "", 0, 1000},
        {"no content range", [](file_server_options& o) { o.send_content_range = false; }, "GET",
         "Range: bytes=100-199", 206, "100", "", 100, 100},
        {"no content length", [](file_server_options& o) { o.send_content_length = false; }, "GET", "", 200, "", "",
         0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_server_options options;
        if (c.tweak)
            c.tweak(options);
        loopback_file_server server(content, options);
        const reply r = fetch(server, get_request("/video.mp4", c.range, c.method));
        EXPECT_EQ(c.status, r.status);
        // The reply's version is the first word of the status line, which the parser stores as the
        // method.
        EXPECT_EQ("HTTP/1.0", r.head.method);
        EXPECT_EQ(c.status < 400 ? "video/mp4" : "", r.head.header("Content-Type"));
        // An empty string in the table means the header must be absent: has_header must be false
        // and header() must return "".
        EXPECT_EQ(*c.content_length != 0, r.head.has_header("Content-Length"));
        EXPECT_EQ(c.content_length, r.head.header("Content-Length"));
        EXPECT_EQ(*c.content_range != 0, r.head.has_header("Content-Range"));
        EXPECT_EQ(c.content_range, r.head.header("Content-Range"));
        EXPECT_EQ(content.substr(c.body_first, c.body_size), r.body);
        EXPECT_EQ(0, r.error);
        EXPECT_EQ(c.body_size, server.bytes_sent());
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_EQ(c.method, server.requests()[0].method);
    }
}

TEST(FileServer, ServesLargeFilesOverBothFamilies)
{
    // 20 << 20 is 20,971,520 bytes, seeded so both families get the same content.
    const std::string content = random_bytes(20 << 20, 5);
    for (const bool ipv6 : {false, true}) {
        if (ipv6 && !loopback_server::ipv6_available())
            continue;
        loopback_file_server server(content, file_server_options(), ipv6);
        // 13 and 17 are the lengths of the two prefixes, so only the scheme, host and colon are
        // compared.
        EXPECT_EQ(ipv6 ? "http://[::1]:" : "http://127.0.0.1:", server.url("/f").substr(0, ipv6 ? 13 : 17));
        const reply r = fetch(server, get_request("/f?x=1"), ipv6);
        EXPECT_EQ(200, r.status);
        // EXPECT_TRUE keeps a failure from printing both 20 MiB strings.
        EXPECT_TRUE(r.body == content);
        EXPECT_EQ(content.size(), server.bytes_sent());
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_EQ("/f?x=1", server.requests()[0].target);
    }
}

TEST(FileServer, ClosesEarlyAfterTheGivenBodyBytes)
{
    file_server_options options;
    options.close_after_bytes = 70000;
    loopback_file_server server(random_bytes(200000), options);
    const reply r = fetch(server, get_request("/"));
    // Content-Length still announces all 200000 bytes, but the body stops at 70000 with a clean
    // close, so a client sees a short body rather than a read error.
    EXPECT_EQ("200000", r.head.header("Content-Length"));
    EXPECT_EQ(server.content().substr(0, 70000), r.body);
    EXPECT_EQ(0, r.error);  // an ordinary close
}

TEST(FileServer, StallsOnlyTheFirstReplyThatGetsThere)
{
    file_server_options options;
    options.stall_after_bytes = 100;
    loopback_file_server server(random_bytes(1000), options);

    // A 50-byte range ends before the 100-byte stall point, so this reply is not the one that
    // stalls.
    const reply short_range = fetch(server, get_request("/", "Range: bytes=0-49"));
    EXPECT_EQ(50u, short_range.body.size());  // ends before the stall point

    test_client first(port_of(server.url()));
    // The first full reply stalls after 100 bytes; two idle rounds, about 400 ms, then end in
    // ETIMEDOUT. The client stays open until the end of the test.
    const reply stalled = fetch(first, get_request("/"), 2);
    EXPECT_EQ(ETIMEDOUT, stalled.error);
    EXPECT_EQ(server.content().substr(0, 100), stalled.body);

    const reply second = fetch(server, get_request("/"));
    EXPECT_EQ(server.content(), second.body);
    // 1150 = 50 for the range, 100 before the stall and 1000 for the later full reply, which is
    // not stalled.
    EXPECT_EQ(1150u, server.bytes_sent());
}

TEST(FileServer, HoldKeepsTheBodyBackUntilReleased)
{
    loopback_file_server server(random_bytes(1000));
    server.hold();
    test_client client(port_of(server.url()));
    // The head gets through with status 200, but no body comes within two idle rounds.
    const reply held = fetch(client, get_request("/"), 2);
    EXPECT_EQ(200, held.status);
    EXPECT_EQ("", held.body);
    EXPECT_EQ(0u, server.bytes_sent());

    server.release();
    int error = 0;
    // After release, the same connection carries the whole body and then closes cleanly.
    EXPECT_EQ(server.content(), client.read_all(25, &error));
    EXPECT_EQ(0, error);
}

TEST(FileServer, OptionsChangeForLaterRequests)
{
    loopback_file_server server(random_bytes(1000));
    file_server_options options;
    options.honour_range = false;
    server.set_options(options);
    // Options set after construction govern the next request: with ranges not honoured, a ranged
    // GET gets 200.
    EXPECT_EQ(200, fetch(server, get_request("/", "Range: bytes=10-")).status);
}

TEST(FileServer, ThrottledReplyIsNotInstant)
{
    file_server_options options;
    options.bytes_per_second = 100000;
    loopback_file_server server(random_bytes(30000), options);
    const auto start = clock_type::now();
    const reply r = fetch(server, get_request("/"));
    EXPECT_EQ(server.content(), r.body);
    // 30000 bytes at 100000 bytes per second would take 300 ms; the test asks for only half of
    // that.
    EXPECT_GE(clock_type::now() - start, milliseconds(150));
}

TEST(FileServer, DestructionEndsHeldAndStalledRepliesPromptly)
{
    file_server_options options;
    options.stall_after_bytes = 10;
    auto stalling = std::make_unique<loopback_file_server>(random_bytes(1000), options);
    auto holding = std::make_unique<loopback_file_server>(random_bytes(1000));
    holding->hold();
    test_client a(port_of(stalling->url()));
    test_client b(port_of(holding->url()));
    // One idle round each, about 200 ms, leaves one reply stalled after 10 bytes and the other
    // held before its body; both clients stay connected while the servers are destroyed.
    fetch(a, get_request("/"), 1);
    fetch(b, get_request("/"), 1);

    const auto start = clock_type::now();
    stalling.reset();
    holding.reset();
    EXPECT_LT(clock_type::now() - start, milliseconds(3000));
}

} // namespace
