/*
 * Exercises loopback_server and the HTTP text helpers it relies on. Its cases cover a script that
 * reads a head and body and replies, a reset, a stall, a send to a client that has gone,
 * destruction while scripts are blocked, and a connection wait that times out. The first test runs
 * once per address family through a parameterised fixture, which skips IPv6 when ::1 is not
 * available. The HttpText tests pin the exact bytes of http_reply, case-insensitive header lookup
 * in parse_request_head, and random_bytes repeating per seed.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "test_client.hpp"

namespace {

using namespace tidemark::testing;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

class ScriptedServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam() && !loopback_server::ipv6_available())
            GTEST_SKIP() << "no ::1 on this machine";
    }
};

TEST_P(ScriptedServer, ScriptReadsHeadAndBodyThenReplies)
{
    const bool ipv6 = GetParam();
    // The Content-Length line announces the 5-byte body, which the script reads with read_exactly
    // after the head.
    const std::string head = get_request("/a?b=1", "Content-Length: 5", "POST");
    const std::string reply = http_reply(200, "OK", {{"Content-Length", "2"}}, "hi");
    // Carries the body read on the server's side back to the test.
    std::promise<std::string> body;
    loopback_server server(
        [&](loopback_connection& c) {
            EXPECT_EQ(head, c.read_request_head());
            body.set_value(c.read_exactly(5));
            c.send(reply);
        },
        ipv6);

    EXPECT_EQ(ipv6 ? "[::1]:" + std::to_string(server.port()) : "127.0.0.1:" + std::to_string(server.port()),
              server.authority());
    EXPECT_EQ("http://" + server.authority() + "/x", server.url("/x"));

    test_client client(server.port(), ipv6);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head + "hello"));  // body arrives with the head
    EXPECT_EQ(reply, client.read_all());
    EXPECT_EQ("hello", body.get_future().get());
    EXPECT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(1u, server.connection_count());
    // Only the head is recorded; the body sent with it is not part of it.
    EXPECT_EQ(std::vector<std::string>{head}, server.request_heads());
}

INSTANTIATE_TEST_SUITE_P(Families, ScriptedServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

TEST(LoopbackServer, ResetReachesTheClientAsConnectionReset)
{
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        // Only a status line is sent before the reset, so the client ends with ECONNRESET rather
        // than a clean end of stream.
        c.send("HTTP/1.0 200 OK\r\n");
        c.reset();
    });
    test_client client(server.port());
    ASSERT_TRUE(client.send(get_request("/")));
    int error = 0;
    client.read_all(25, &error);
    EXPECT_EQ(ECONNRESET, error);
}

TEST(LoopbackServer, StallKeepsQuietUntilThePeerCloses)
{
    std::promise<bool> stalled;
    loopback_server server([&](loopback_connection& c) {
        c.read_request_head();
        // The test expects stall to return true once the client has closed, well before the 5 s
        // limit.
        stalled.set_value(c.stall(milliseconds(5000)));
    });
    test_client client(server.port());
    ASSERT_TRUE(client.send(get_request("/")));
    int error = 0;
    EXPECT_EQ("", client.read_all(2, &error));  // nothing for 400 ms
    EXPECT_EQ(ETIMEDOUT, error);
    client.close();
    EXPECT_TRUE(stalled.get_future().get());
}

TEST(LoopbackServer, SendToAGoneClientFailsWithoutSignal)
{
    std::promise<bool> sent;
    loopback_server server([&](loopback_connection& c) {
        c.stall(milliseconds(5000));
        const std::string big(4 << 20, 'x');
        // The client is gone by the time the stall ends. Because the two sends are joined with &&,
        // the test asks only that at least one of them fails, and that the process is not killed
        // by a signal on the way.
        sent.set_value(c.send(big) && c.send(big));
    });
    {
        test_client client(server.port());
        ASSERT_TRUE(client.connected());
    }
    EXPECT_FALSE(sent.get_future().get());
}

TEST(LoopbackServer, DestructionWakesBlockedScriptsPromptly)
{
    std::atomic<int> finished{0};
    auto server = std::make_unique<loopback_server>([&](loopback_connection& c) {
        // The first client never sends anything, so its script waits on the head with a 60 s limit
        // and gets an empty result when woken.
        if (c.read_request_head(milliseconds(60000)).empty()) {  // first client never sends
            ++finished;
            return;
        }
        c.stall(milliseconds(60000));
        ++finished;
    });
    test_client quiet(server->port());
    test_client stalled(server->port());
    ASSERT_TRUE(stalled.send(get_request("/")));
    ASSERT_TRUE(server->wait_for_connections(2));

    const auto start = clock_type::now();
    // Both scripts are blocked for up to 60 s, yet destruction must finish in under 3 s, with both
    // scripts having run to their end.
    server.reset();
    EXPECT_LT(clock_type::now() - start, milliseconds(3000));
    EXPECT_EQ(2, finished.load());
}

TEST(LoopbackServer, WaitForConnectionsTimesOut)
{
    loopback_server server([](loopback_connection&) {});
    // No client connects, so waiting 50 ms for one connection returns false.
    EXPECT_FALSE(server.wait_for_connections(1, milliseconds(50)));
}

TEST(HttpText, ReplyBytesAreExact)
{
    // Headers come out in the order given as "Name: value", followed by a blank line and the body;
    // without a version argument the status line uses HTTP/1.0.
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nA: 1\r\nB: x y\r\n\r\nbody",
              http_reply(404, "Not Found", {{"A", "1"}, {"B", "x y"}}, "body", "HTTP/1.1"));
    EXPECT_EQ("HTTP/1.0 204 No Content\r\n\r\n", http_reply(204, "No Content", {}));
}

TEST(HttpText, ParsedHeadFindsHeadersWithoutCase)
{
    // The Range value is trimmed of its surrounding spaces, header names keep their own case, and
    // a duplicate name is looked up as its first value.
    const request_head h = parse_request_head(
        "GET /v.mp4?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange:  bytes=5-  \r\nX-Dup: one\r\nx-dup: two\r\n\r\n");
    EXPECT_EQ("GET", h.method);
    EXPECT_EQ("/v.mp4?x=1", h.target);
    EXPECT_EQ("HTTP/1.1", h.version);
    ASSERT_EQ(4u, h.headers.size());
    EXPECT_EQ("Range", h.headers[1].first);

    const struct {
        const char* name;
        bool present;
        const char* value;
    } cases[] = {
        {"range", true, "bytes=5-"},
        {"HOST", true, "127.0.0.1"},
        {"X-DUP", true, "one"},
        {"Cookie", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.present, h.has_header(c.name)) << c.name;
        EXPECT_EQ(c.value, h.header(c.name)) << c.name;
    }
}

TEST(HttpText, RandomBytesAreRepeatablePerSeed)
{
    EXPECT_EQ(1000u, random_bytes(1000).size());
    EXPECT_EQ(random_bytes(1000, 7), random_bytes(1000, 7));
    EXPECT_NE(random_bytes(1000, 7), random_bytes(1000, 8));
    // The bytes for a seed do not depend on the length asked for: 13 bytes are the prefix of 1000
    // bytes with the same seed.
    EXPECT_EQ(random_bytes(1000, 7).substr(0, 13), random_bytes(13, 7));
}

} // namespace
