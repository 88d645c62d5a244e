// Connections kept for the next request (http::keep_connection): which
// answers leave the connection open, where their bodies end, and the next
// open on it: reused while it leads to the same server and is still there,
// asked again on a new connection when the server closed it as the request
// went out, never retried after a close from outside.

#include "fetch_test_helpers.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_options.hpp"
#include "urdl/http_wire_format.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace urdl_test;
using std::chrono::milliseconds;
namespace http = urdl::http;

// A flag another thread waits for, at most a few seconds.
class latch
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A stream that asks to keep its connections, as the ranged transfer does.
void keep(urdl::fetch_stream& stream)
{
    stream.options.put(http::keep_connection(true));
    stream.options.put(http::connection_type("keep-alive"));
}

// The body of the answer just opened, read to its end: eof, which a kept
// connection gives at the body's own end.
std::string whole_body(urdl::fetch_stream& stream, boost::asio::io_service& io)
{
    std::string body;
    EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
    return body;
}

// Answers every request on a connection with `answer`, for as long as the
// client keeps the connection, and counts the requests.
class keeping_server
{
public:
    explicit keeping_server(std::string answer)
        : answer_(answer), server_([this](loopback_connection& c) {
              for (int i = 0; i < 100; ++i)
              {
                  if (c.read_request_head(milliseconds(10000)).empty())
                      return;
                  ++requests_;
                  if (!c.send(answer_))
                      return;
              }
          })
    {
    }

    std::string url(const std::string& path = "/") const { return server_.url(path); }
    std::size_t connections() const { return server_.connection_count(); }
    std::size_t requests() const { return requests_.load(); }
    std::vector<std::string> heads() const { return server_.request_heads(); }

private:
    std::string answer_;
    std::atomic<std::size_t> requests_{0};
    // Last, so its threads are joined before the rest goes.
    loopback_server server_;
};

TEST(kept_connections, carry_the_next_requests_of_the_stream)
{
    keeping_server server("HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello");
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    keep(stream);
    for (const char* path : {"/a", "/b", "/c"})
    {
        ASSERT_EQ(http::to_error_code(206), open(stream, io, server.url(path))) << path;
        // The body ends at its length: the server keeps the connection open.
        EXPECT_EQ("hello", whole_body(stream, io)) << path;
        EXPECT_TRUE(stream.is_kept()) << path;
    }
    EXPECT_EQ(1u, server.connections());
    EXPECT_EQ(3u, server.requests());
    const std::vector<std::string> heads = server.heads();
    ASSERT_EQ(3u, heads.size());
    const std::string authority = server.url("").substr(7);
    EXPECT_EQ("GET /b HTTP/1.1\r\nHost: " + authority + "\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n",
              heads[1]);
}

// Which answers leave their connection for the next request. The server
// keeps every connection open after its answer, unless the case says it
// closes it: a body without an end of its own then ends with the close.
struct framing_case
{
    const char* name;
    std::string answer;
    bool server_closes;
    std::string body;
    bool kept;
};

void PrintTo(const framing_case& c, std::ostream* os)
{
    *os << c.name;
}

const framing_case framing_cases[] = {
    {"http11_with_a_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", true},
    {"http11_closed", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", true, "hello",
     false},
    {"http11_closed_among_other_options",
     "HTTP/1.1 200 OK\r\nConnection: Upgrade, CLOSE\r\nContent-Length: 5\r\n\r\nhello", true, "hello", false},
    {"http10_without_keep_alive", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", false},
    {"http10_with_keep_alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello", false,
     "hello", true},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "hello", true},
    {"equal_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello", false, "hello",
     true},
    {"no_length", "HTTP/1.1 200 OK\r\n\r\nhello", true, "hello", false},
    {"lengths_that_differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", true, "hello",
     false},
    {"a_length_that_is_no_number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", true, "hello", false},
    {"an_empty_length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello", true, "hello", false},
    {"a_coding_other_than_chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
     true, "hello", false},
    {"bytes_past_the_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, "hello", false},
    {"a_status_without_body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, "", true},
    {"interim_answers_first",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     false, "hello", true},
};

class answer_framing : public ::testing::TestWithParam<framing_case>
{
};

TEST_P(answer_framing, decides_whether_the_connection_is_kept)
{
    const framing_case& c = GetParam();
    loopback_server server([&c](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(c.answer);
        if (c.server_closes)
            return;
        conn.stall(milliseconds(10000));
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    keep(stream);
    const error_code opened = open(stream, io, server.url("/"));
    ASSERT_TRUE(!opened || opened.category() == http::error_category()) << opened.message();
    EXPECT_EQ(c.body, whole_body(stream, io));
    EXPECT_EQ(c.kept, stream.is_kept());
}

INSTANTIATE_TEST_SUITE_P(table, answer_framing, ::testing::ValuesIn(framing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the option nothing is kept, and a body still ends with the close.
TEST(kept_connections, only_when_the_options_ask_for_it)
{
    loopback_server server([](loopback_connection& conn) {
        conn.read_request_head();
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        std::this_thread::sleep_for(milliseconds(100));
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
    EXPECT_EQ("hello", whole_body(stream, io));
    EXPECT_FALSE(stream.is_kept());
    EXPECT_EQ(boost::asio::error::already_open, open(stream, io, server.url("/")));
}

// How the server treats the second request of a kept connection.
enum class second_request
{
    closed_while_idle,    // closed before it came
    closed_when_it_came,  // read, then the connection closed unanswered
    reset_when_it_came,   // read, then the connection reset
    unasked_bytes_before, // an answer nobody asked for came before it
    timed_out_when_it_came, // answered 408: the server gave up on the connection as it came
};

struct reuse_case
{
    const char* name;
    second_request what;
};

void PrintTo(const reuse_case& c, std::ostream* os)
{
    *os << c.name;
}

class failed_reuse : public ::testing::TestWithParam<reuse_case>
{
};

// Each goes to a new connection, where it is answered: the server's close
// of a kept connection is no failure of the request.
TEST_P(failed_reuse, asks_again_on_a_new_connection)
{
    const second_request what = GetParam().what;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    std::atomic<int> connections{0};
    latch first_read;
    loopback_server server([&](loopback_connection& c) {
        if (connections++ > 0)
        {
            c.read_request_head();
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
            c.stall(milliseconds(10000));
            return;
        }
        c.read_request_head();
        c.send(answer);
        switch (what)
        {
        case second_request::closed_while_idle:
            first_read.wait();
            c.close();
            return;
        case second_request::unasked_bytes_before:
            first_read.wait();
            c.send("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
            c.stall(milliseconds(10000));
            return;
        case second_request::closed_when_it_came:
            c.read_request_head();
            c.close();
            return;
        case second_request::reset_when_it_came:
            c.read_request_head();
            c.reset();
            return;
        case second_request::timed_out_when_it_came:
            c.read_request_head();
            c.send("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            c.close();
            return;
        }
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    keep(stream);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/first")));
    EXPECT_EQ("hello", whole_body(stream, io));
    ASSERT_TRUE(stream.is_kept());
    first_read.open();
    // What the server does while idle has reached this end.
    std::this_thread::sleep_for(milliseconds(100));

    ASSERT_EQ(error_code(), open(stream, io, server.url("/second")));
    EXPECT_EQ("second", whole_body(stream, io));
    EXPECT_EQ(2, connections.load());
}

INSTANTIATE_TEST_SUITE_P(table, failed_reuse,
                         ::testing::Values(reuse_case{"closed_while_idle", second_request::closed_while_idle},
                                           reuse_case{"closed_when_it_came", second_request::closed_when_it_came},
                                           reuse_case{"reset_when_it_came", second_request::reset_when_it_came},
                                           reuse_case{"unasked_bytes_before", second_request::unasked_bytes_before},
                                           reuse_case{"timed_out_when_it_came",
                                                      second_request::timed_out_when_it_came}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(kept_connections, are_not_taken_to_another_server)
{
    keeping_server first("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    keeping_server second("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld");
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    keep(stream);
    ASSERT_EQ(error_code(), open(stream, io, first.url()));
    EXPECT_EQ("hello", whole_body(stream, io));
    ASSERT_TRUE(stream.is_kept());
    ASSERT_EQ(error_code(), open(stream, io, second.url()));
    EXPECT_EQ("world", whole_body(stream, io));
    EXPECT_EQ(1u, first.requests());
    EXPECT_EQ(1u, second.requests());
}

// A cancel shuts the stream while the answer on a kept connection is
// awaited: the open ends, and no new connection is made for it.
TEST(kept_connections, a_shut_while_the_answer_is_awaited_ends_the_open)
{
    std::atomic<int> connections{0};
    loopback_server server([&](loopback_connection& c) {
        ++connections;
        c.read_request_head();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        c.read_request_head();
        c.stall(milliseconds(10000));
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    keep(stream);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
    EXPECT_EQ("hello", whole_body(stream, io));
    ASSERT_TRUE(stream.is_kept());

    error_code result = not_completed();
    stream.start_open(urdl::url_parts(server.url("/")), [&](const error_code& ec) { result = ec; });
    boost::asio::steady_timer timer(io, milliseconds(200));
    timer.async_wait([&](const error_code&) { stream.shut(); });
    io.restart();
    io.run_for(operation_limit);
    EXPECT_TRUE(result);
    EXPECT_NE(not_completed(), result);
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(1, connections.load());
}

// The readers behind these decisions.
TEST(framing_fields, lengths_and_connection_options)
{
    const struct
    {
        std::vector<std::string> values;
        bool readable;
        std::uint64_t length;
    } lengths[] = {
        {{"42"}, true, 42},
        {{"42, 42", "42"}, true, 42},
        {{"0"}, true, 0},
        {{"18446744073709551615"}, true, 18446744073709551615ull},
        {{"18446744073709551616"}, false, 0},
        {{"42", "43"}, false, 0},
        {{"42, 43"}, false, 0},
        {{"-1"}, false, 0},
        {{"4 2"}, false, 0},
        {{""}, false, 0},
        {{"42", ""}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : lengths)
    {
        std::uint64_t length = 7;
        EXPECT_EQ(c.readable, urdl::detail::read_length_list(c.values, length)) << ::testing::PrintToString(c.values);
        EXPECT_EQ(c.readable ? c.length : 7u, length) << ::testing::PrintToString(c.values);
    }
    EXPECT_TRUE(urdl::detail::has_connection_option("keep-alive", "Keep-Alive"));
    EXPECT_TRUE(urdl::detail::has_connection_option("Upgrade,  close ", "close"));
    EXPECT_FALSE(urdl::detail::has_connection_option("closed", "close"));
    EXPECT_FALSE(urdl::detail::has_connection_option("", "close"));

    std::string location;
    urdl::detail::framing_fields fields;
    ASSERT_TRUE(urdl::detail::read_header_block(
        "connection: keep-alive\r\nContent-Length: 5\r\nCONTENT-LENGTH: 5, 5\r\nConnection: Upgrade\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        location, fields));
    EXPECT_EQ("keep-alive, Upgrade", fields.connection);
    EXPECT_EQ((std::vector<std::string>{"5", "5, 5"}), fields.content_lengths);
    EXPECT_EQ("chunked", fields.transfer_codings);

    int status = 0;
    std::size_t length = 0;
    urdl::detail::http_version version;
    ASSERT_TRUE(urdl::detail::read_status_line("HTTP/1.1 206 Partial Content\r\n", 30, status, length, version));
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(1, version.minor);
    ASSERT_TRUE(urdl::detail::read_status_line("HTTP/10.0 200 OK\r\n", 18, status, length, version));
    EXPECT_EQ(10, version.major);
    EXPECT_EQ(0, version.minor);
}

} // namespace
