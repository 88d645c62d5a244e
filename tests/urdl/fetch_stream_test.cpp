// The fetch stream: choosing file or HTTP, following redirects, reading
// files, closing and opening again.

#include "fetch_test_helpers.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_options.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace urdl_test;
namespace http = urdl::http;
namespace fs = std::filesystem;
using tidemark::testing::parse_request_head;

// A temporary folder, removed with everything in it at the end of a test.
class temp_folder
{
public:
    temp_folder()
    {
        char name[] = "/tmp/urdl_test_XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~temp_folder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string redirect(int status, const std::string& location)
{
    return "HTTP/1.0 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\n\r\n";
}

// Replies by path: /hop/N redirects with 302 (odd N) or 301 (even N) to
// /hop/N-1 until /hop/0, which answers "arrived"; other paths as the case
// says. LOCAL stands for this server's "http://host:port".
struct redirect_case
{
    const char* name;
    const char* start;
    const char* first_reply;    // reply to a start path that is not /hop/N
    error_code expected;
    std::size_t requests;
    const char* body;
};

const char* const arrived = "HTTP/1.0 200 OK\r\n\r\narrived";

const redirect_case redirect_cases[] = {
    {"found", "/start", "HTTP/1.0 302 Found\r\nLocation: LOCAL/hop/0\r\n\r\n", error_code(), 2, "arrived"},
    {"moved_permanently", "/start", "HTTP/1.1 301 Moved Permanently\r\nlocation: LOCAL/hop/0\r\n\r\n",
     error_code(), 2, "arrived"},
    {"chain_of_301_and_302", "/hop/4", "", error_code(), 5, "arrived"},
    {"ten_hops_are_followed", "/hop/10", "", error_code(), 11, "arrived"},
    {"eleven_hops_are_too_many", "/hop/11", "", http::too_many_redirects, 11, ""},
    {"loop_ends", "/start", "HTTP/1.0 302 Found\r\nLocation: LOCAL/start\r\n\r\n", http::too_many_redirects,
     11, ""},
    {"relative_location", "/start", "HTTP/1.0 302 Found\r\nLocation: /hop/0\r\n\r\n",
     boost::system::errc::make_error_code(boost::system::errc::invalid_argument), 1, ""},
    {"missing_location", "/start", "HTTP/1.0 301 Moved\r\nServer: x\r\n\r\n",
     boost::system::errc::make_error_code(boost::system::errc::invalid_argument), 1, ""},
    {"see_other_not_followed", "/start", "HTTP/1.0 303 See Other\r\nLocation: LOCAL/hop/0\r\n\r\n",
     http::to_error_code(303), 1, ""},
    {"temporary_redirect_not_followed", "/start",
     "HTTP/1.0 307 Temporary Redirect\r\nLocation: LOCAL/hop/0\r\n\r\n", http::to_error_code(307), 1, ""},
    {"to_https_unsupported", "/start", "HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1/\r\n\r\n",
     boost::asio::error::operation_not_supported, 1, ""},
    {"to_a_local_file_refused", "/start", "HTTP/1.0 302 Found\r\nLocation: file:///etc/hostname\r\n\r\n",
     boost::asio::error::operation_not_supported, 1, ""},
};

void PrintTo(const redirect_case& c, std::ostream* os)
{
    *os << c.name;
}

class redirects : public ::testing::TestWithParam<redirect_case> {};

TEST_P(redirects, are_followed_with_the_same_request)
{
    const redirect_case& c = GetParam();
    std::string local;
    recording_server server([&](loopback_connection& conn, std::size_t, const std::string& request) {
        const std::string target = parse_request_head(request).target;
        std::string reply;
        if (target.compare(0, 5, "/hop/") == 0)
        {
            const int n = std::stoi(target.substr(5));
            reply = n == 0 ? arrived : redirect(n % 2 ? 302 : 301, local + "/hop/" + std::to_string(n - 1));
        }
        else
            reply = boost::algorithm::replace_all_copy(std::string(c.first_reply), "LOCAL", local);
        conn.send(reply);
    });
    local = "http://" + server.authority();

    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    stream.options.put(http::request_method("POST"));
    stream.options.put(http::request_content("a=1&b=2"));
    stream.options.put(http::request_content_type("application/x-www-form-urlencoded"));
    stream.options.put(http::additional_headers(http_header_list{{"Cookie", "c=3"}}));

    EXPECT_EQ(c.expected, open(stream, io, server.url(c.start)));
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(c.requests, requests.size());
    // Every hop sends the first request again, only to another target.
    const std::string first_target = parse_request_head(requests[0]).target;
    for (const std::string& r : requests)
    {
        const std::string target = parse_request_head(r).target;
        EXPECT_EQ(requests[0], boost::algorithm::replace_first_copy(r, target, first_target));
        EXPECT_NE(std::string::npos, r.find("\r\n\r\na=1&b=2"));
    }
    if (c.expected == error_code())
    {
        std::string body;
        EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
        EXPECT_EQ(c.body, body);
    }
}

INSTANTIATE_TEST_SUITE_P(table, redirects, ::testing::ValuesIn(redirect_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(redirects, lead_to_another_server_with_its_own_host_line)
{
    recording_server target(always("HTTP/1.0 200 OK\r\n\r\nthere"));
    recording_server origin(always(redirect(302, target.url("/t?x=1"))));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, origin.url("/o")));
    ASSERT_EQ(1u, target.requests().size());
    EXPECT_EQ("GET /t?x=1 HTTP/1.0\r\nHost: " + target.authority() + "\r\nAccept: */*\r\nConnection: close\r\n\r\n",
              target.requests()[0]);
    std::string body;
    EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
    EXPECT_EQ("there", body);
}

// The cookies of an open were given for the host asked: a redirect to
// another host (here another port) gets every other header of the request
// but not them, and the asked host gets them again when a redirect comes
// back to it. The options themselves keep them for the next open.
TEST(redirects, to_another_host_carry_no_cookie)
{
    std::string there;
    recording_server asked([&](loopback_connection& conn, std::size_t index, const std::string&) {
        conn.send(index == 0 ? redirect(302, there + "/b") : arrived);
    });
    recording_server other([&](loopback_connection& conn, std::size_t, const std::string&) {
        conn.send(redirect(301, asked.url("/end")));
    });
    there = "http://" + other.authority();

    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    stream.options.put(http::additional_headers(
        http_header_list{{"Cookie", "c=3"}, {"Range", "bytes=5-"}, {"Referer", "http://r/"}}));
    ASSERT_EQ(error_code(), open(stream, io, asked.url("/start")));
    error_code ignored;
    stream.shut(ignored);
    ASSERT_EQ(error_code(), open(stream, io, asked.url("/again")));

    const std::vector<std::string> at_asked = asked.requests();
    const std::vector<std::string> at_other = other.requests();
    ASSERT_EQ(3u, at_asked.size());
    ASSERT_EQ(1u, at_other.size());
    for (const std::string& r : at_asked)
        EXPECT_EQ("c=3", parse_request_head(r).header("Cookie")) << r;
    const auto head = parse_request_head(at_other[0]);
    EXPECT_FALSE(head.has_header("Cookie")) << at_other[0];
    EXPECT_EQ("bytes=5-", head.header("Range"));
    EXPECT_EQ("http://r/", head.header("Referer"));
}

TEST(redirects, a_status_that_is_not_followed_keeps_its_headers)
{
    recording_server server(always("HTTP/1.0 303 See Other\r\nLocation: http://h/x\r\n\r\n"));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    EXPECT_EQ(http::to_error_code(303), open(stream, io, server.url("/")));
    EXPECT_EQ("Location: http://h/x\r\n\r\n", stream.reply_headers());
    EXPECT_TRUE(stream.is_open());
}

TEST(file_urls, read_in_chunks_then_end_of_file)
{
    temp_folder folder;
    const struct { const char* name; std::string content; std::size_t chunk; std::vector<std::size_t> sizes; } cases[] = {
        {"ten bytes by four", "0123456789", 4, {4, 4, 2}},
        {"eight bytes by four", "01234567", 4, {4, 4}},
        {"empty", "", 4, {}},
        {"binary", std::string("\0\r\n\x1a\xff", 5), 3, {3, 2}},
    };
    for (const auto& c : cases)
    {
        const std::string path = folder.write("f", c.content);
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        ASSERT_EQ(error_code(), open(stream, io, "file://" + path)) << c.name;
        EXPECT_TRUE(stream.is_open());
        EXPECT_EQ("", stream.reply_headers());
        std::vector<char> buffer(c.chunk);
        std::string content;
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 10; ++i)
        {
            read_result r = read_some(stream, io, buffer.data(), buffer.size());
            if (r.ec)
            {
                EXPECT_EQ(boost::asio::error::eof, r.ec) << c.name;
                EXPECT_EQ(0u, r.bytes);
                break;
            }
            sizes.push_back(r.bytes);
            content.append(buffer.data(), r.bytes);
        }
        EXPECT_EQ(c.sizes, sizes) << c.name;
        EXPECT_EQ(c.content, content) << c.name;
        // Reading on after the end keeps giving end of file.
        EXPECT_EQ(boost::asio::error::eof, read_some(stream, io, buffer.data(), buffer.size()).ec);
        stream.shut();
        EXPECT_FALSE(stream.is_open());
    }
}

TEST(file_urls, path_escapes_are_decoded_and_missing_files_fail)
{
    temp_folder folder;
    folder.write("a b.txt", "spaced");
    boost::asio::io_service io;
    {
        urdl::fetch_stream stream(io);
        ASSERT_EQ(error_code(), open(stream, io, "file://" + folder.path() + "/a%20b.txt"));
        std::string body;
        EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
        EXPECT_EQ("spaced", body);
    }
    {
        urdl::fetch_stream stream(io);
        EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
                  open(stream, io, "file://" + folder.path() + "/missing"));
        EXPECT_FALSE(stream.is_open());
    }
}

TEST(fetch_stream, unsupported_schemes_and_reads_before_any_open)
{
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    char buffer[8];
    read_result r = read_some(stream, io, buffer, sizeof buffer);
    EXPECT_EQ(boost::asio::error::operation_not_supported, r.ec);
    EXPECT_EQ(0u, r.bytes);
    for (const char* url : {"https://127.0.0.1/", "ftp://127.0.0.1/", "gopher://h/"})
        EXPECT_EQ(boost::asio::error::operation_not_supported, open(stream, io, url)) << url;
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ("", stream.reply_headers());
    error_code ec = not_completed();
    stream.shut(ec);
    EXPECT_EQ(error_code(), ec);
}

TEST(fetch_stream, shut_then_open_again_with_new_options)
{
    recording_server server([](loopback_connection& c, std::size_t index, const std::string&) {
        if (index == 0)
            c.send("HTTP/1.0 404 Not Found\r\n\r\n");
        else
            c.send("HTTP/1.0 200 OK\r\nX: 2\r\n\r\nsecond");
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    EXPECT_EQ(http::to_error_code(404), open(stream, io, server.url("/first")));
    EXPECT_TRUE(stream.is_open());
    // Without a shut the stream refuses to open again.
    EXPECT_EQ(boost::asio::error::already_open, open(stream, io, server.url("/refused")));
    stream.shut();
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ("", stream.reply_headers());

    stream.options.put(http::request_method("HEAD"));
    stream.options.put(http::connection_type(""));
    ASSERT_EQ(error_code(), open(stream, io, server.url("/second")));
    EXPECT_EQ("X: 2\r\n\r\n", stream.reply_headers());
    const auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("HEAD /second HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\n\r\n", requests[1]);
}

TEST(fetch_stream, shut_while_an_open_is_pending_completes_it_with_an_error)
{
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        c.stall(std::chrono::milliseconds(5000));
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    error_code result = not_completed();
    stream.start_open(urdl::url_parts(server.url("/")), [&](const error_code& ec) { result = ec; });
    // The open is then waiting for the reply of the stalling server.
    boost::asio::deadline_timer timer(io, boost::posix_time::milliseconds(200));
    timer.async_wait([&](const error_code&) { stream.shut(); });
    io.run_for(operation_limit);
    EXPECT_NE(not_completed(), result);
    EXPECT_TRUE(result);
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(1u, server.connection_count());
}

// A transfer cancels by shutting its stream from the io_service, and waits
// for the pending open to end. The shut can come after a redirect's reply
// head was read from the socket but before that read's completion has run:
// the redirect must not be followed then, or the new connection is one
// nobody closes, and a target that never answers keeps the open pending.
TEST(fetch_stream, shut_after_a_redirect_was_read_ends_the_open_without_following_it)
{
    for (const int status : {301, 302})
    {
        SCOPED_TRACE(status);
        loopback_server target([](loopback_connection& c) { c.stall(std::chrono::milliseconds(5000)); });
        std::atomic<bool> redirect_sent(false);
        recording_server origin([&](loopback_connection& c, std::size_t index, const std::string&) {
            if (index == 0)
                return (void)c.send("HTTP/1.0 404 Not Found\r\n\r\n");
            c.send(redirect(status, target.url("/x")));
            redirect_sent = true;
            c.stall(std::chrono::milliseconds(5000));
        });
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        // A first open makes the stream remember the origin's address: the
        // next connect to it then starts inside start_open, without a name
        // lookup, and its completion is the first handler the io_service
        // runs. That handler sends the request and queues the write's
        // completion, which starts the read of the reply.
        ASSERT_EQ(http::to_error_code(404), open(stream, io, origin.url("/first")));
        stream.shut();

        error_code result = not_completed();
        stream.start_open(urdl::url_parts(origin.url("/moved")), [&](const error_code& ec) { result = ec; });
        io.restart();
        ASSERT_EQ(1u, io.run_one_for(operation_limit));
        // Let the whole reply head reach the client's receive buffer, so the
        // read started next takes it at once and queues its completion
        // behind the shut posted here.
        for (int i = 0; i < 500 && !redirect_sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(redirect_sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        boost::asio::post(io, [&] {
            error_code ignored;
            stream.shut(ignored);
        });
        io.run_for(std::chrono::seconds(3));

        EXPECT_EQ(error_code(boost::asio::error::operation_aborted), result);
        EXPECT_EQ(0u, target.connection_count());
        EXPECT_FALSE(stream.is_open());
    }
}

} // namespace
