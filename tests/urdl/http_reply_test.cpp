// Reading replies: status line, header block, interim replies, the bound
// on the reply head, and the body up to the end of the connection.

#include "fetch_test_helpers.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_fetch.hpp"
#include "urdl/option_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace urdl_test;
using std::chrono::milliseconds;

// Short form for table rows: an HTTP status as an error code in the library's HTTP category.
error_code http_code(int value)
{
    return urdl::http::to_error_code(value);
}

// One row of the reply table; headers and body are checked only where the test reaches them, so
// rows that fail before any status leave both empty.
struct reply_case
{
    const char* name;
    std::string reply;          // sent as is, then the connection is closed
    error_code expected;        // of the open
    std::string body;           // read after a successful open
    std::string headers;        // reply_headers() after the open
};

// A default error code means success, and every other outcome is compared against it.
const error_code ok;
const error_code bad_status = urdl::http::malformed_status_line;
const error_code bad_headers = urdl::http::malformed_response_headers;

// The expected reply_headers text is everything after the final status line, up to and including
// the empty line. A code with leading zeros is read by value, so 000000000200 is 200. 4294967496
// is 2^32 + 200, so a parse that wrapped to 32 bits would take it for 200; it must fail instead.
const reply_case reply_cases[] = {
    {"plain", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nbody", ok, "body",
     "Content-Type: text/html\r\n\r\n"},
    {"no_header_lines", "HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", ok, "body\r\n\r\nmore", "\r\n"},
    {"empty_reason", "HTTP/1.0 200 \r\nA: b\r\n\r\nx", ok, "x", "A: b\r\n\r\n"},
    {"long_version_and_high_bytes_in_reason", "HTTP/10.23 200 Fine \xe9t\xe9\r\nA: b\r\n\r\n", ok, "", "A: b\r\n\r\n"},
    {"no_body", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", ok, "", "A: b\r\n\r\n"},
    {"two_blanks_after_colon_kept_in_value", "HTTP/1.0 200 OK\r\nA:  b\r\n\r\n", ok, "", "A:  b\r\n\r\n"},
    {"empty_value", "HTTP/1.0 200 OK\r\nA: \r\n\r\n", ok, "", "A: \r\n\r\n"},
    // HTTP allows blanks (SP or TAB) around a value, none after the colon,
    // and no value at all.
    {"blanks_and_tab_around_value", "HTTP/1.0 200 OK\r\nContent-Length:    5   \t\r\n\r\nhello", ok, "hello",
     "Content-Length:    5   \t\r\n\r\n"},
    {"no_blank_after_colon", "HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\nhello", ok, "hello",
     "Content-Length:5\r\n\r\n"},
    {"empty_value_without_blank", "HTTP/1.0 200 OK\r\nX-Empty:\r\nB: c\r\n\r\n", ok, "",
     "X-Empty:\r\nB: c\r\n\r\n"},
    {"tab_in_value", "HTTP/1.0 200 OK\r\nA: b\tc\r\n\r\n", ok, "", "A: b\tc\r\n\r\n"},
    {"folded_line", "HTTP/1.0 200 OK\r\nA: b\r\n  c\r\n\tdd\r\nE: f\r\n\r\n", ok, "",
     "A: b\r\n  c\r\n\tdd\r\nE: f\r\n\r\n"},
    {"value_with_high_bytes", "HTTP/1.0 200 OK\r\nA: \xc3\xa9\r\n\r\n", ok, "", "A: \xc3\xa9\r\n\r\n"},
    {"interim_continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", ok, "body",
     "A: b\r\n\r\n"},
    {"interim_with_headers_twice",
     "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 100 Go on\r\n\r\nHTTP/1.0 200 OK\r\n\r\nbody", ok, "body",
     "\r\n"},
    {"interim_then_not_found", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nA: b\r\n\r\n",
     http_code(404), "", "A: b\r\n\r\n"},
    {"not_found", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\ngone", http_code(404), "", "Server: x\r\n\r\n"},
    {"partial_content_is_not_success", "HTTP/1.1 206 Partial Content\r\nA: b\r\n\r\nxx", http_code(206), "",
     "A: b\r\n\r\n"},
    {"server_error", "HTTP/1.0 500 Oops\r\n\r\n", http_code(500), "", "\r\n"},
    {"unknown_status", "HTTP/1.0 599 Odd\r\n\r\n", http_code(599), "", "\r\n"},
    // A final status outside 100 to 599 is no status: 0 would read as
    // success, 1 to 3 as the library's own errors.
    {"status_0", "HTTP/1.0 0 O\r\n\r\n", bad_status, "", ""},
    {"status_2", "HTTP/1.1 2 OK\r\n\r\n", bad_status, "", ""},
    {"status_99", "HTTP/1.1 99 X\r\nA: b\r\n\r\n", bad_status, "", ""},
    {"status_600", "HTTP/1.0 600 X\r\n\r\n", bad_status, "", ""},
    {"status_799", "HTTP/1.0 799 Odd\r\n\r\n", bad_status, "", ""},
    {"status_of_twelve_digits", "HTTP/1.0 000000000200 OK\r\n\r\n", ok, "", "\r\n"},
    {"status_beyond_int", "HTTP/1.0 4294967496 OK\r\n\r\n", bad_status, "", ""},
    {"interim_then_status_0", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 0 O\r\n\r\n", bad_status, "", ""},
    {"no_blank_after_code", "HTTP/1.0 200\r\n\r\n", bad_status, "", ""},
    {"no_minor_version", "HTTP/1 200 OK\r\n\r\n", bad_status, "", ""},
    {"lower_case_protocol", "http/1.0 200 OK\r\n\r\n", bad_status, "", ""},
    {"other_protocol", "ICY 200 OK\r\n\r\n", bad_status, "", ""},
    {"two_blanks_before_code", "HTTP/1.0  200 OK\r\n\r\n", bad_status, "", ""},
    {"letter_in_code", "HTTP/1.0 2x0 OK\r\n\r\n", bad_status, "", ""},
    {"tab_in_reason", "HTTP/1.0 200 O\tK\r\n\r\n", bad_status, "", ""},
    {"bare_lf_in_status_line", "HTTP/1.0 200 OK\n\r\n\r\n", bad_status, "", ""},
    {"blank_in_name", "HTTP/1.0 200 OK\r\nA b: c\r\n\r\n", bad_headers, "", ""},
    {"empty_name", "HTTP/1.0 200 OK\r\n: c\r\n\r\n", bad_headers, "", ""},
    {"separator_in_name", "HTTP/1.0 200 OK\r\nA/b: c\r\n\r\n", bad_headers, "", ""},
    {"control_byte_in_value", "HTTP/1.0 200 OK\r\nA: b\x01c\r\n\r\n", bad_headers, "", ""},
    {"control_byte_after_colon", "HTTP/1.0 200 OK\r\nA:\x01\r\n\r\n", bad_headers, "", ""},
    {"blank_before_colon", "HTTP/1.0 200 OK\r\nA : b\r\n\r\n", bad_headers, "", ""},
    {"delete_in_value", "HTTP/1.0 200 OK\r\nA: b\x7f\r\n\r\n", bad_headers, "", ""},
    {"bare_lf_between_lines", "HTTP/1.0 200 OK\r\nA: b\nC: d\r\n\r\n", bad_headers, "", ""},
    {"line_without_colon", "HTTP/1.0 200 OK\r\nAbc\r\n\r\n", bad_headers, "", ""},
    {"closed_in_status_line", "HTTP/1.0 200 O", boost::asio::error::eof, "", ""},
    {"closed_in_header_block", "HTTP/1.0 200 OK\r\nA: b\r\n", boost::asio::error::eof, "", ""},
    {"closed_at_once", "", boost::asio::error::eof, "", ""},
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const reply_case& c, std::ostream* os)
{
    *os << c.name;
}

// Each reply is sent whole, and again one byte at a time, so every split
// of it across reads is seen.
class reply_parsing : public ::testing::TestWithParam<std::tuple<reply_case, bool>> {};

TEST_P(reply_parsing, gives_the_expected_outcome)
{
    const reply_case& c = std::get<0>(GetParam());
    const bool bytewise = std::get<1>(GetParam());
    recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
        // One byte per write with no pause makes the parser resume at every possible split,
        // including between \r and \n.
        if (bytewise)
            conn.send_slowly(c.reply, 1, milliseconds(0));
        else
            conn.send(c.reply);
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    // open runs the io_service until the completion or operation_limit, so a hang shows up as
    // not_completed instead of blocking the suite.
    const error_code result = open(stream, io, server.url("/"));
    EXPECT_EQ(c.expected, result) << result.message();
    // HTTP-category codes of 100 or more are real statuses, and reply_headers still holds the
    // final reply's headers; the library's own parse errors leave nothing to check.
    const bool status_reply = c.expected.category() == urdl::http::error_category() && c.expected.value() >= 100;
    if (c.expected == ok || status_reply)
    {
        EXPECT_EQ(c.headers, stream.reply_headers());
    }
    // Only a successful open leaves a body, and its end is reported as eof.
    if (result == ok)
    {
        std::string body;
        EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
        EXPECT_EQ(c.body, body);
    }
}

// Combine pairs every row with false and true, so each row runs whole and bytewise under distinct
// names.
INSTANTIATE_TEST_SUITE_P(table, reply_parsing,
                         ::testing::Combine(::testing::ValuesIn(reply_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_bytewise" : "_whole");
                         });

// Uses http_fetch directly to see redirect_target, the Location value that a 303 leaves behind
// because that status is not followed.
TEST(reply_parsing, location_is_captured_without_regard_to_case)
{
    // Names match in any case and the value is trimmed of blanks and tabs on both sides. The last
    // Location wins, and a folded line joins with one blank, so "/a \t" then " b" gives "/a b".
    // Names that only contain Location are ignored.
    const struct { const char* headers; const char* location; } cases[] = {
        {"location: /x\r\n", "/x"},
        {"Location:/x\r\n", "/x"},
        {"Location: \t /x \t\r\n", "/x"},
        {"LOCATION: http://h/y\r\n", "http://h/y"},
        {"Location: /a\r\nLocation: /b\r\n", "/b"},
        // A folded line goes on after one blank, as if on the same line.
        {"Location: /a\r\n  b\r\n", "/a b"},
        {"Location: /a \t\r\n b\r\n", "/a b"},
        {"Location:\r\n /b\r\n", "/b"},
        {"Locations: /x\r\n", ""},
        {"X-Location: /x\r\n", ""},
    };
    for (const auto& c : cases)
    {
        recording_server server(always(std::string("HTTP/1.0 303 See Other\r\n") + c.headers + "\r\n"));
        boost::asio::io_service io;
        urdl::option_set options;
        urdl::http_fetch fetch(io, options);
        error_code result = not_completed();
        fetch.start_open(urdl::url_parts(server.url("/")), [&](const error_code& ec) { result = ec; });
        io.run_for(operation_limit);
        EXPECT_EQ(http_code(303), result) << c.headers;
        EXPECT_EQ(c.location, fetch.redirect_target()) << c.headers;
        EXPECT_TRUE(fetch.is_open());
        error_code ec;
        // close reports success and clears both the redirect target and the stored headers, so a
        // closed fetch carries nothing over from its last reply.
        fetch.close(ec);
        EXPECT_EQ(error_code(), ec);
        EXPECT_EQ("", fetch.redirect_target());
        EXPECT_EQ("", fetch.reply_headers());
    }
}

// A server that sends the bytes, then keeps the connection open without
// sending more, as one that never ends its reply head would.
recording_server::responder send_then_stall(const std::string& bytes)
{
    // The stall keeps the socket open, so the client cannot end the head on eof; only the head
    // bound can stop the read.
    return [bytes](loopback_connection& c, std::size_t, const std::string&) {
        c.send(bytes);
        c.stall(milliseconds(10000));
    };
}

// Appends whole copies of chunk until there are at least min_size bytes, so the result can exceed
// min_size by less than one chunk; chunk must not be empty, or the loop never ends.
std::string repeated(const std::string& chunk, std::size_t min_size)
{
    std::string s;
    while (s.size() < min_size)
        s += chunk;
    return s;
}

TEST(reply_head_bound, an_endless_reply_head_fails_instead_of_growing)
{
    // 1000 bytes past max_reply_head, so each case crosses the bound whichever part of the head it
    // fills.
    const std::size_t beyond = urdl::http_fetch::max_reply_head + 1000;
    // The error names the part being read when the bound is hit. Repeated interim replies fail as
    // a bad status, so the bound counts the head across interim replies, not per reply.
    const struct { const char* name; std::string bytes; error_code expected; } cases[] = {
        {"status line", "HTTP/1.0 200 " + std::string(beyond, 'a'), bad_status},
        {"header block", "HTTP/1.0 200 OK\r\n" + repeated("X-Filler: 0123456789\r\n", beyond), bad_headers},
        {"one long header", "HTTP/1.0 200 OK\r\nX: " + std::string(beyond, 'v'), bad_headers},
        {"interim replies", repeated("HTTP/1.1 100 Continue\r\n\r\n", beyond), bad_status},
        {"interim headers", "HTTP/1.1 100 Continue\r\n" + repeated("X: y\r\n", beyond), bad_headers},
    };
    for (const auto& c : cases)
    {
        recording_server server(send_then_stall(c.bytes));
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        // Without the bound, the stalling server would keep the open pending until
        // operation_limit, and the result would be not_completed.
        EXPECT_EQ(c.expected, open(stream, io, server.url("/"))) << c.name;
    }
}

TEST(reply_head_bound, a_head_just_within_the_bound_is_read)
{
    // Status line, header lines and the empty line take exactly the bound.
    const std::string status = "HTTP/1.0 200 OK\r\n";
    std::string header = "X: ";
    // The status line takes 17 bytes and "X: " takes 3; the 4 are the \r\n ending the header line
    // plus the empty line's \r\n, so the whole head is exactly max_reply_head.
    header += std::string(urdl::http_fetch::max_reply_head - status.size() - header.size() - 4, 'v');
    header += "\r\n\r\n";
    recording_server server(always(status + header + "body"));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
    // reply_headers holds the header line and the ending empty line, so it equals the whole header
    // string built above.
    EXPECT_EQ(header, stream.reply_headers());
    std::string body;
    EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
    EXPECT_EQ("body", body);
}

TEST(body_reads, end_of_connection_ends_the_body)
{
    const std::string body = tidemark::testing::random_bytes(100000, 7);
    // The reply has no Content-Length, so the body ends only with the connection. A close and a
    // half-close both read as eof once every byte is taken; a reset reads as connection_reset.
    const struct { const char* name; std::function<void(loopback_connection&)> finish; error_code end; } cases[] = {
        {"close", [](loopback_connection& c) { c.close(); }, boost::asio::error::eof},
        {"shutdown", [](loopback_connection& c) { c.shutdown_send(); c.stall(milliseconds(5000)); },
         boost::asio::error::eof},
        {"reset", [](loopback_connection& c) { c.reset(); }, boost::asio::error::connection_reset},
    };
    for (const auto& c : cases)
    {
        recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
            conn.send("HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + body.substr(0, 1000));
            // The first 1000 bytes go out with the head and the remaining 99000 in writes of 33000
            // bytes, 5 ms apart, so body bytes arrive both with the head and in later reads.
            conn.send_slowly(body.substr(1000), 33000, milliseconds(5));
            if (c.end == boost::asio::error::connection_reset)
                // Let the client take every byte before the reset, which
                // would otherwise throw away what it has not read yet.
                std::this_thread::sleep_for(milliseconds(300));
            c.finish(conn);
        });
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        ASSERT_EQ(error_code(), open(stream, io, server.url("/"))) << c.name;
        std::string received;
        // Reads of 777 bytes do not line up with the server's writes, so reads that span write
        // boundaries are covered.
        EXPECT_EQ(c.end, read_to_end(stream, io, received, 777)) << c.name;
        EXPECT_EQ(body.size(), received.size()) << c.name;
        EXPECT_TRUE(body == received) << c.name;
    }
}

TEST(body_reads, bytes_that_came_with_the_head_are_served_first_in_chunks)
{
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\n0123456789"));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
    char buffer[4];
    // Ten body bytes came with the head; a 4-byte buffer takes only "0123", and the other six are
    // kept for the next reads instead of being dropped.
    read_result r = read_some(stream, io, buffer, sizeof buffer);
    EXPECT_EQ(ok, r.ec);
    ASSERT_EQ(4u, r.bytes);
    EXPECT_EQ("0123", std::string(buffer, 4));
    std::string rest;
    EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, rest));
    EXPECT_EQ("456789", rest);
}

TEST(connection, refused_port_and_open_twice)
{
    // The port is taken and its server destroyed at the end of the scope, so nothing listens there
    // and the connect is refused.
    unsigned short port;
    {
        loopback_server gone([](loopback_connection&) {});
        port = gone.port();
    }
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    EXPECT_EQ(boost::asio::error::connection_refused,
              open(stream, io, "http://127.0.0.1:" + std::to_string(port) + "/"));

    recording_server server(always("HTTP/1.0 404 Not Found\r\n\r\n"));
    urdl::option_set options;
    // A bare http_fetch lets start_open be called twice with no fetch_stream in between.
    urdl::http_fetch fetch(io, options);
    error_code first = not_completed();
    error_code second = not_completed();
    fetch.start_open(urdl::url_parts(server.url("/")), [&](const error_code& ec) { first = ec; });
    io.restart();
    io.run_for(operation_limit);
    EXPECT_EQ(http_code(404), first);
    // The fetch is still open after the 404, so this second start_open is refused with
    // already_open, delivered through the io_service instead of from inside the call.
    fetch.start_open(urdl::url_parts(server.url("/")), [&](const error_code& ec) { second = ec; });
    // Completions never run inside the call that started them.
    EXPECT_EQ(not_completed(), second);
    io.restart();
    io.run_for(operation_limit);
    EXPECT_EQ(boost::asio::error::already_open, second);
    // The refused open sent nothing, so the server saw only the first request.
    EXPECT_EQ(1u, server.requests().size());
}

} // namespace
