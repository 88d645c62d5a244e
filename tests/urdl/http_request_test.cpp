// The bytes of the requests the client sends, captured by a real server.

#include "fetch_test_helpers.hpp"
#include "urdl/http_options.hpp"
#include "urdl/http_wire_format.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace urdl_test;
namespace http = urdl::http;

// One row of the table: the options are applied to the stream before it opens, the path is
// appended to the server's URL, and the expected bytes must match the recorded request exactly.
struct request_case
{
    // Also becomes the suffix of the generated test name, so it has to be unique in the table and
    // made only of letters, digits and underscores.
    const char* name;
    // Receives the stream's own option set; a lambda that does nothing leaves every option at its
    // default.
    std::function<void(urdl::option_set&)> options;
    // May carry a query and a fragment; the second row shows that the query reaches the request
    // line and the fragment does not.
    const char* path;
    // HOST stands for the server's host and port.
    const char* expected;
};

// Each expected string shows the fixed wire order: request line, Host, Accept, Content-Length,
// Content-Type, User-Agent, the extra headers, Connection, a blank line, then the body. The
// "everything" row puts its options in the reverse of that order and still gets it, so the order
// of put calls does not change the order of the lines.
const request_case request_cases[] = {
    {"defaults", [](urdl::option_set&) {}, "/a",
     "GET /a HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
    {"query_kept_fragment_dropped", [](urdl::option_set&) {}, "/a/b%20c?x=1&y=2#frag",
     "GET /a/b%20c?x=1&y=2 HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
    {"head", [](urdl::option_set& o) { o.put(http::request_method("HEAD")); }, "/v",
     "HEAD /v HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
    {"post_with_body_and_type",
     [](urdl::option_set& o) {
         o.put(http::request_method("POST"));
         // Content-Length is the body's byte count: "hello world" is 11 bytes, and "abc" in the
         // next row is 3.
         o.put(http::request_content("hello world"));
         o.put(http::request_content_type("application/x-www-form-urlencoded"));
     },
     "/p",
     "POST /p HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 11\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\nhello world"},
    {"body_without_type",
     [](urdl::option_set& o) {
         // With no content type set, only Content-Length is added for the body.
         o.put(http::request_method("POST"));
         o.put(http::request_content("abc"));
     },
     "/p", "POST /p HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
    {"type_without_body_sends_neither",
     [](urdl::option_set& o) { o.put(http::request_content_type("text/plain")); }, "/",
     "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
    {"user_agent", [](urdl::option_set& o) { o.put(http::user_agent("Mozilla/4.0 (compatible)")); }, "/",
     "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0 (compatible)\r\n"
     "Connection: close\r\n\r\n"},
    {"extra_headers_each_with_two_blanks",
     [](urdl::option_set& o) {
         // Each extra header is written as name, colon, space, value, then two spaces before CR
         // LF. The expected bytes keep those two trailing spaces.
         o.put(http::additional_headers(http_header_list{{"Cookie", "a=1"}, {"Range", "bytes=0-"}}));
     },
     "/", "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nCookie: a=1  \r\nRange: bytes=0-  \r\n"
          "Connection: close\r\n\r\n"},
    {"empty_connection_sends_no_line", [](urdl::option_set& o) { o.put(http::connection_type("")); }, "/",
     "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\n\r\n"},
    {"keep_alive", [](urdl::option_set& o) { o.put(http::connection_type("Keep-Alive")); }, "/",
     "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n"},
    // A connection kept for more requests is asked as HTTP/1.1 does.
    {"keep_connection",
     [](urdl::option_set& o) {
         // Only this option moves the request line from HTTP/1.0 to HTTP/1.1. The Connection value
         // still comes from connection_type.
         o.put(http::keep_connection(true));
         o.put(http::connection_type("keep-alive"));
     },
     "/", "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"},
    {"everything",
     [](urdl::option_set& o) {
         // An empty connection type drops the Connection line altogether, so after the extra
         // headers comes the blank line.
         o.put(http::connection_type(""));
         o.put(http::additional_headers(http_header_list{{"Referer", "http://r/"}}));
         o.put(http::user_agent("ua"));
         o.put(http::request_content_type("t/t"));
         o.put(http::request_content("xy"));
         // Put last, yet the method still heads the request line.
         o.put(http::request_method("PUT"));
     },
     "/e?q",
     "PUT /e?q HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 2\r\nContent-Type: t/t\r\n"
     "User-Agent: ua\r\nReferer: http://r/  \r\n\r\nxy"},
};

// Value-parameterized fixture. Each row of request_cases becomes one instance of are_sent_exactly.
class request_bytes : public ::testing::TestWithParam<request_case> {};

TEST_P(request_bytes, are_sent_exactly)
{
    const request_case& c = GetParam();
    // The server records the raw bytes of every request it gets and answers each with a bare 200
    // and no body.
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\n"));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    // The options have to be set before the open, because the request is formatted from them when
    // it is sent.
    c.options(stream.options);
    // ASSERT rather than EXPECT, so that a failed open does not go on to index an empty list of
    // requests.
    ASSERT_EQ(error_code(), open(stream, io, server.url(c.path)));
    // replace_all_copy substitutes every occurrence of HOST. The server's authority is known only
    // once it is listening, so it cannot be written into the table.
    const std::string expected = boost::algorithm::replace_all_copy(std::string(c.expected), "HOST",
                                                                    server.authority());
    // Exactly one request proves the open neither retried nor followed anything.
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(expected, server.requests()[0]);
}

// The generator returns the row's name, so a failure is reported under names such as
// table/request_bytes.are_sent_exactly/head.
INSTANTIATE_TEST_SUITE_P(table, request_bytes, ::testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls format_request directly on parsed URL parts, with no socket involved. The port appears in
// Host only as the URL writes it, even 80. IPv6 literals keep their brackets, and user info is
// dropped.
TEST(request_bytes, host_names_the_port_only_when_the_url_does)
{
    const struct { const char* url; const char* host_line; } cases[] = {
        {"http://h/a", "Host: h\r\n"},
        {"http://h:80/a", "Host: h:80\r\n"},
        {"http://h:8080/a", "Host: h:8080\r\n"},
        {"http://[::1]/a", "Host: [::1]\r\n"},
        {"http://[::1]:8080/a", "Host: [::1]:8080\r\n"},
        {"http://user:pw@h/a", "Host: h\r\n"},
    };
    // A default-constructed option set gives the same request as the "defaults" row of the table.
    urdl::option_set defaults;
    for (const auto& c : cases)
    {
        const std::string expected = std::string("GET /a HTTP/1.0\r\n") + c.host_line +
                                     "Accept: */*\r\nConnection: close\r\n\r\n";
        // Streaming the URL labels which case failed, since every case shares one assertion.
        EXPECT_EQ(expected, urdl::detail::format_request(urdl::url_parts(c.url), defaults)) << c.url;
    }
}

// A control byte in the host or the request target would end the line it
// is written into and start a header line of the server's choosing (a
// stream address decoded from page data can hold CR LF). Such a URL fails
// to open before anything is sent.
TEST(request_bytes, a_control_byte_in_host_or_target_sends_nothing)
{
    // Answers only once a full request head has arrived. The connection count checked below shows
    // that none was even opened.
    loopback_server server([](loopback_connection& c) {
        if (!c.read_request_head().empty())
            c.send("HTTP/1.0 200 OK\r\n\r\n");
    });
    const urdl::url_parts good(server.url("/p?q=1"));
    // Each spoiler edits one field of an already-parsed copy, so the control byte reaches
    // url_parts directly, without depending on what the parser accepts.
    const struct { const char* name; std::function<void(urdl::url_parts&)> spoil; } cases[] = {
        {"CR LF in the query", [](urdl::url_parts& u) { u.query = "a\r\nX-Injected: 1"; }},
        {"LF in the query", [](urdl::url_parts& u) { u.query = "a\nX-Injected: 1"; }},
        {"NUL in the query", [](urdl::url_parts& u) { u.query = std::string("a\0b", 3); }},
        {"DEL in the query", [](urdl::url_parts& u) { u.query = "a\x7f"; }},
        {"unit separator in the query", [](urdl::url_parts& u) { u.query = "a\x1f"; }},
        {"CR LF in the path", [](urdl::url_parts& u) { u.path = "/p\r\nX-Injected: 1"; }},
        {"CR LF after the host", [](urdl::url_parts& u) { u.host += "\r\nX-Injected: 1"; }},
        {"TAB in the host", [](urdl::url_parts& u) { u.host += "\t"; }},
    };
    const error_code invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    for (const auto& c : cases)
    {
        // A fresh copy per case, so one spoiled field does not carry into the next case.
        urdl::url_parts url = good;
        c.spoil(url);
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        // not_completed() is a value distinct from both success and invalid_argument. It shows
        // whether the handler has run yet.
        error_code result = not_completed();
        stream.start_open(url, [&result](const error_code& ec) { result = ec; });
        // Completions never run inside the call that started them.
        EXPECT_EQ(not_completed(), result) << c.name;
        // The refusal is still delivered through the io_service. run_for bounds the wait in case
        // no completion is ever posted.
        io.run_for(operation_limit);
        // The message is printed so that a wrong error is readable in the failure output.
        EXPECT_EQ(invalid, result) << c.name << ": " << result.message();
        EXPECT_FALSE(stream.is_open()) << c.name;
    }
    // The URL text as it comes from decoded page data.
    {
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        // Goes through parsing of the whole URL text: the control bytes survive into the parts,
        // and the open is still refused.
        EXPECT_EQ(invalid, open(stream, io, server.url("/p?a\r\nX-Injected: 1")));
    }
    // Zero across every case above, so the checks run before any connect.
    EXPECT_EQ(0u, server.connection_count());

    // The same address without the control byte is fetched.
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    // compose with all_components rebuilds the text of the unspoiled parts. Success here shows
    // that the refusals came from the control bytes and not from the server or the address.
    EXPECT_EQ(error_code(), open(stream, io, good.compose(urdl::url_parts::all_components)));
}

// Extra request headers are made from page data (a Cookie from a reply, a
// Referer from a page address); a control byte in one fails the open as in
// a URL, before anything is sent.
TEST(request_bytes, a_control_byte_in_an_extra_header_sends_nothing)
{
    loopback_server server([](loopback_connection& c) {
        if (!c.read_request_head().empty())
            c.send("HTTP/1.0 200 OK\r\n\r\n");
    });
    // Covers values and a name. "second header spoiled" shows that every header in the list is
    // checked, not only the first.
    const struct { const char* name; http_header_list headers; } cases[] = {
        {"CR LF in a Cookie", {{"Cookie", "a=1\r\nX-Injected: 1"}}},
        {"LF in a Referer", {{"Referer", "http://h/\nX-Injected: 1"}}},
        {"CR in a Referer", {{"Referer", "http://h/\r"}}},
        {"NUL in a Cookie", {{"Cookie", std::string("a=1\0b", 5)}}},
        {"TAB in a Cookie", {{"Cookie", "a=1\tb"}}},
        {"DEL in a Referer", {{"Referer", "http://h/\x7f"}}},
        {"second header spoiled", {{"Cookie", "a=1"}, {"Referer", "http://h/\x01"}}},
        {"CR LF in a name", {{"X\r\nX-Injected", "1"}}},
    };
    const error_code invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    for (const auto& c : cases)
    {
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        // Set before the open, like any request option.
        stream.options.put(http::additional_headers(c.headers));
        EXPECT_EQ(invalid, open(stream, io, server.url("/p"))) << c.name;
        EXPECT_FALSE(stream.is_open()) << c.name;
    }
    // The server saw no connection for any case, so the headers are checked before connecting.
    EXPECT_EQ(0u, server.connection_count());

    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    // The same headers without control bytes open normally, so the values themselves are not what
    // was refused.
    stream.options.put(http::additional_headers(http_header_list{{"Cookie", "a=1"}, {"Referer", "http://h/"}}));
    EXPECT_EQ(error_code(), open(stream, io, server.url("/p")));
}

TEST(request_bytes, over_ipv6)
{
    // The server would need ::1, so the test is skipped rather than failed where ::1 is missing.
    if (!loopback_server::ipv6_available())
        GTEST_SKIP() << "no ::1 on this machine";
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\n"), true);
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/six")));
    ASSERT_EQ(1u, server.requests().size());
    // Apart from the path, the bytes match the "defaults" row, with the authority as the server
    // reports it over IPv6.
    EXPECT_EQ("GET /six HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\nConnection: close\r\n\r\n",
              server.requests()[0]);
}

} // namespace
