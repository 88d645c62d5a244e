// The blocking URL stream over real loopback servers and local files.

#include "fetch_test_helpers.hpp"
#include "support/slow_name_lookup.hpp"
#include "support/trickling_server.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_options.hpp"
#include "urdl/istream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace urdl_test;
using std::chrono::milliseconds;
using tidemark::testing::random_bytes;
namespace http = urdl::http;

// Compared against both the stored error of a stream and the code of a thrown system_error.
const error_code timed_out = boost::system::errc::make_error_code(boost::system::errc::timed_out);

// Time-outs short enough for tests; the program keeps five minutes.
const long test_limit_ms = 300;

// The sizes of the blocks the stream buffer fetches, and their bytes.
std::vector<std::size_t> block_sizes(urdl::istreambuf& sb, std::string& content)
{
    // Each pass makes sgetc fetch the next block if the get area is empty. in_avail then gives the
    // bytes of that block, and sgetn takes exactly those. A thrown error leaves what was already
    // appended in content. The 10000 cap bounds a buffer that never reaches end of file.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 10000 && sb.sgetc() != std::char_traits<char>::eof(); ++i)
    {
        const std::streamsize n = sb.in_avail();
        sizes.push_back(static_cast<std::size_t>(n));
        std::string block(static_cast<std::size_t>(n), '\0');
        sb.sgetn(&block[0], n);
        content += block;
    }
    return sizes;
}

// Reads through the stream's own functions, which turn a failure of the
// stream buffer into the stream's state.
std::string read_all(urdl::istream& s)
{
    // Stops at the first failed get, whether it was end of file or a failure turned into badbit.
    // The cap bounds a stream that never ends.
    std::string content;
    char c;
    for (int i = 0; i < 10000000 && s.get(c); ++i)
        content += c;
    return content;
}

std::string temp_file(const std::string& content)
{
    // The process id and the current test's name keep the path apart between concurrent processes
    // and between tests.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("urdl_istream_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                                 .string();
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before it is opened as a URL. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// However the server splits the body (all at once, or in pieces bigger or smaller than a block),
// every fetched block holds between 1 and 504 bytes, and together they equal the body.
TEST(istream, http_body_in_blocks_of_at_most_504_bytes)
{
    const std::string body = random_bytes(5000, 3);
    const struct { const char* name; std::size_t chunk; } cases[] = {
        {"at once", 0},
        {"in chunks of 700", 700},
        {"in chunks of 100", 100},
    };
    for (const auto& c : cases)
    {
        // The handler is run for each connection. Here it ignores the request and always sends the
        // same reply.
        recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n" + body;
            // chunk 0 stands for sending the whole reply in one call.
            if (c.chunk == 0)
                conn.send(reply);
            else
                conn.send_slowly(reply, c.chunk, milliseconds(2));
        });
        urdl::istream s;
        s.open_url(urdl::url_parts(server.url("/v")));
        ASSERT_TRUE(s.good()) << c.name << ": " << s.stored_error().message();
        // reply_headers holds the lines after the status line, through the blank line that ends
        // the head.
        EXPECT_EQ("Content-Type: video/mp4\r\n\r\n", s.reply_headers());
        std::string content;
        const std::vector<std::size_t> sizes = block_sizes(*s.rdbuf(), content);
        // EXPECT_TRUE on the comparison keeps a failure from printing 5000 binary bytes.
        EXPECT_TRUE(body == content) << c.name;
        for (std::size_t n : sizes)
        {
            // EXPECT_GE(504u, n) asserts n <= 504.
            EXPECT_GE(504u, n) << c.name;
            EXPECT_LT(0u, n) << c.name;
        }
        EXPECT_EQ(error_code(), s.stored_error());
    }
}

// A local file is read in full blocks: 504 bytes, then the remaining 1000 - 504 = 496. A file has
// no reply head, so reply_headers is empty.
TEST(istream, file_of_1000_bytes_gives_504_then_496)
{
    const std::string content = random_bytes(1000, 5);
    const std::string path = temp_file(content);
    urdl::istream s;
    s.open_url(urdl::url_parts("file://" + path));
    ASSERT_TRUE(s.good()) << s.stored_error().message();
    EXPECT_EQ("", s.reply_headers());
    std::string read;
    EXPECT_EQ((std::vector<std::size_t>{504, 496}), block_sizes(*s.rdbuf(), read));
    EXPECT_TRUE(content == read);
    EXPECT_EQ(error_code(), s.stored_error());
    std::filesystem::remove(path);
}

TEST(istream, characters_can_be_put_back_across_a_block_boundary)
{
    const std::string content = random_bytes(1200, 9);
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\n" + content));
    urdl::istream s;
    s.open_url(urdl::url_parts(server.url("/")));
    ASSERT_TRUE(s.good());
    // 506 bytes are the whole first block of 504 plus 2 bytes of the second, so the get area now
    // holds the second block.
    std::string first(506, '\0');
    ASSERT_TRUE(s.read(&first[0], 506));
    EXPECT_EQ(content.substr(0, 506), first);
    // Back over the start of the second block into the end of the first.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(s.unget()) << i;
    std::string again(8, '\0');
    ASSERT_TRUE(s.read(&again[0], 8));
    // Eight bytes back from offset 506 is offset 498, six bytes before the end of the first block.
    EXPECT_EQ(content.substr(498, 8), again);
    // After the re-read, reading goes on from offset 506 to the end with nothing lost or repeated.
    EXPECT_EQ(content.substr(506), read_all(s));
}

TEST(istream, failed_opens_keep_their_reason)
{
    recording_server server(always("HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n"));
    // Each kind of failure keeps its own code: an HTTP status goes through to_error_code, a
    // missing file gives the system's code, and an unsupported scheme gives
    // operation_not_supported.
    const struct { const char* name; std::string url; error_code expected; } cases[] = {
        {"not found", server.url("/gone"), http::to_error_code(404)},
        {"missing file", "file:///nonexistent/urdl/file",
         boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)},
        {"unsupported scheme", "https://127.0.0.1/", boost::asio::error::operation_not_supported},
    };
    for (const auto& c : cases)
    {
        urdl::istream s;
        s.open_url(urdl::url_parts(c.url));
        EXPECT_TRUE(s.fail()) << c.name;
        EXPECT_EQ(c.expected, s.stored_error()) << c.name;
    }
}

// A port past 65535 in parts put together by hand would wrap to another
// (65536 + P is P in 16 bits): it is refused before any connect.
TEST(istream, a_port_past_65535_is_refused_without_a_connect)
{
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\nbody"));
    urdl::url_parts url(server.url("/x"));
    // The port is replaced as text after parsing, so the number never passes through the URL
    // parser.
    url.port = std::to_string(65536 + server.port());
    urdl::istream s;
    s.open_url(url);
    EXPECT_TRUE(s.fail());
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), s.stored_error());
    // No request reached the server, whose port is the one the value would wrap to.
    EXPECT_TRUE(server.requests().empty());
}

// Where an open ended after its redirects: the host whose answer it is.
TEST(istream, current_url_is_where_the_redirects_led)
{
    recording_server target(always("HTTP/1.0 200 OK\r\n\r\nthere"));
    // The Location is an absolute URL to another server and carries a query.
    recording_server origin(always("HTTP/1.0 302 Found\r\nLocation: " + target.url("/t?x=1") + "\r\n\r\n"));
    urdl::istream s;
    s.open_url(urdl::url_parts(origin.url("/o")));
    ASSERT_FALSE(s.fail()) << s.stored_error().message();
    // The composed URL keeps the target's host, port, path and query.
    EXPECT_EQ(target.url("/t?x=1"), s.current_url().compose(urdl::url_parts::all_components));
}

TEST(istream, a_stream_that_stayed_open_serves_no_second_url)
{
    recording_server server(always("HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n"));
    // Uses the stream buffer directly: open_url returns nullptr on failure and the buffer's
    // address on success.
    urdl::istreambuf sb;
    EXPECT_EQ(nullptr, sb.open_url(urdl::url_parts(server.url("/a"))));
    EXPECT_EQ(http::to_error_code(404), sb.stored_error());
    // The headers of the failed reply are kept after the failed open.
    EXPECT_EQ("A: b\r\n\r\n", sb.reply_headers());
    // A second open on the same buffer returns nullptr without sending. The error and headers of
    // the first open stay, and the server counts one request.
    EXPECT_EQ(nullptr, sb.open_url(urdl::url_parts(server.url("/b"))));
    EXPECT_EQ(http::to_error_code(404), sb.stored_error());
    EXPECT_EQ(1u, server.requests().size());
}

TEST(istream, options_reach_the_request)
{
    recording_server server(always("HTTP/1.0 200 OK\r\n\r\nposted"));
    urdl::istream s;
    s.put_option(http::request_method("GET"));
    // A later put of the same option replaces the earlier one, so the request goes out as POST.
    s.put_option(http::request_method("POST"));
    s.put_option(http::request_content("k=v"));
    s.put_option(http::request_content_type("application/x-www-form-urlencoded"));
    s.put_option(http::user_agent("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)"));
    s.put_option(http::additional_headers(http_header_list{{"Cookie", "x=1"}}));
    s.open_url(urdl::url_parts(server.url("/form")));
    ASSERT_TRUE(s.good());
    // The body ends at end of file with no badbit, so the end of the body is not an error.
    EXPECT_EQ("posted", read_all(s));
    EXPECT_TRUE(s.eof());
    EXPECT_FALSE(s.bad());
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("POST /form HTTP/1.0\r\nHost: " + server.authority() +
                  "\r\nAccept: */*\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)\r\nCookie: x=1  \r\n"
                  "Connection: close\r\n\r\nk=v",
              server.requests()[0]);
}

// Once the body has ended, asking again gives end of file again at once,
// however the server ended it, instead of waiting for more bytes.
TEST(istream, reading_again_after_the_end_gives_end_of_file_again)
{
    // A close ends the connection. shutdown_send only ends the server's side and then holds the
    // socket open for 10 s.
    const struct { const char* name; std::function<void(loopback_connection&)> finish; } cases[] = {
        {"close", [](loopback_connection& c) { c.close(); }},
        {"shut down and kept open", [](loopback_connection& c) { c.shutdown_send(); c.stall(milliseconds(10000)); }},
    };
    for (const auto& c : cases)
    {
        recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
            conn.send("HTTP/1.0 200 OK\r\n\r\nabc");
            c.finish(conn);
        });
        urdl::istream s;
        // A read that waits for more bytes ends in a time-out and badbit.
        s.set_time_limits(30000, 5000);
        s.open_url(urdl::url_parts(server.url("/")));
        ASSERT_TRUE(s.good()) << c.name;
        EXPECT_EQ("abc", read_all(s)) << c.name;
        EXPECT_TRUE(s.eof()) << c.name;
        for (int i = 0; i < 3; ++i)
        {
            // clear drops the eofbit of the previous pass so that get tries the buffer again.
            s.clear();
            EXPECT_EQ(std::char_traits<char>::eof(), s.get()) << c.name << " " << i;
            EXPECT_TRUE(s.eof()) << c.name;
            EXPECT_FALSE(s.bad()) << c.name;
            // Reaching the end again stores no error.
            EXPECT_EQ(error_code(), s.stored_error()) << c.name;
        }
    }
}

// Whatever a failed open left on the connection (part of a reply head, an
// error page) is no body, and its socket may be closed already: every read
// after it ends at once, without an exception.
TEST(istream, reads_after_a_failed_open_give_end_of_file_at_once)
{
    // The first three fail while reading the reply head; the last fails on its status, with a body
    // the stream does not give out.
    const struct { const char* name; std::function<void(loopback_connection&)> reply; } cases[] = {
        {"head cut off by a close",
         [](loopback_connection& c) { c.send("HTTP/1.0 200 OK\r\nA: b\r\n"); c.close(); }},
        {"head cut off, connection held",
         [](loopback_connection& c) { c.send("HTTP/1.0 200 OK\r\nA: b\r\n"); c.stall(milliseconds(10000)); }},
        {"status line cut off, connection held",
         [](loopback_connection& c) { c.send("HTTP/1.0 20"); c.stall(milliseconds(10000)); }},
        {"error status with a body", [](loopback_connection& c) { c.send("HTTP/1.0 404 Not Found\r\n\r\ngone"); c.stall(milliseconds(10000)); }},
    };
    for (const auto& c : cases)
    {
        recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) { c.reply(conn); });
        // The open gives up soon on a held connection; a read that waited
        // instead of ending would run into its own, long, time-out and fail.
        urdl::istream s;
        // The open gives up after 300 ms, and a read that waited would wait up to 30 s.
        s.set_time_limits(test_limit_ms, 30000);
        s.open_url(urdl::url_parts(server.url("/")));
        ASSERT_TRUE(s.fail()) << c.name;
        const error_code reason = s.stored_error();
        // Whatever the case, the failed open stored some nonzero error.
        EXPECT_TRUE(reason) << c.name;
        for (int i = 0; i < 3; ++i)
        {
            s.clear();
            EXPECT_EQ("", read_all(s)) << c.name << " " << i;
            EXPECT_TRUE(s.eof()) << c.name;
            EXPECT_FALSE(s.bad()) << c.name;
            std::int64_t got = 0;
            // sgetc is called on the buffer itself, outside the stream's handling of exceptions,
            // so a throw would show here.
            EXPECT_NO_THROW(got = s.rdbuf()->sgetc()) << c.name;
            EXPECT_EQ(std::char_traits<char>::eof(), got) << c.name;
        }
        // Reads after the failed open leave its stored error unchanged.
        EXPECT_EQ(reason, s.stored_error()) << c.name;
    }
}

// Unlike after a failed open, reading a stream that was never opened sets badbit, not only eofbit.
TEST(istream, reading_before_any_open_sets_badbit)
{
    urdl::istream s;
    EXPECT_EQ(std::char_traits<char>::eof(), s.get());
    EXPECT_TRUE(s.bad());
}

TEST(istream_time_outs, an_open_that_gets_no_reply_times_out)
{
    // The server sends this much, then holds the connection without sending more.
    const struct { const char* name; std::string sent; } cases[] = {
        {"nothing", ""},
        {"half a status line", "HTTP/1.0 20"},
        {"half a header block", "HTTP/1.0 200 OK\r\nA: b\r\n"},
    };
    for (const auto& c : cases)
    {
        recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
            conn.send(c.sent);
            conn.stall(milliseconds(10000));
        });
        urdl::istream s;
        // Both limits are short, so each case ends in about 300 ms with timed_out.
        s.set_time_limits(test_limit_ms, test_limit_ms);
        s.open_url(urdl::url_parts(server.url("/")));
        EXPECT_TRUE(s.fail()) << c.name;
        EXPECT_EQ(timed_out, s.stored_error()) << c.name;
    }
}

// The buffer throws a system_error carrying timed_out, but only after it has handed out all 600
// bytes that came before the stall. Both connection types end the same way.
TEST(istream_time_outs, a_stalled_body_throws_timed_out_after_the_bytes_before)
{
    const struct { const char* name; const char* connection; } cases[] = {
        {"stall in the body", "close"},
        {"connection kept open after the body", "Keep-Alive"},
    };
    for (const auto& c : cases)
    {
        recording_server server([](loopback_connection& conn, std::size_t, const std::string&) {
            conn.send("HTTP/1.0 200 OK\r\n\r\n" + std::string(600, 'b'));
            conn.stall(milliseconds(10000));
        });
        urdl::istreambuf sb;
        sb.set_time_limits(test_limit_ms, test_limit_ms);
        // Only the Connection header of the request differs between the cases.
        sb.put_option(http::connection_type(c.connection));
        ASSERT_EQ(&sb, sb.open_url(urdl::url_parts(server.url("/"))));
        std::string content;
        try
        {
            // The exception propagates out of block_sizes, and content keeps every block appended
            // before the throw.
            block_sizes(sb, content);
            ADD_FAILURE() << c.name << ": no time-out";
        }
        catch (const boost::system::system_error& e)
        {
            EXPECT_EQ(timed_out, e.code()) << c.name;
        }
        EXPECT_EQ(std::string(600, 'b'), content) << c.name;
    }
}

// Through the stream, the same time-out becomes badbit instead of an exception, and its code is
// kept as the stored error.
TEST(istream_time_outs, a_stalled_body_sets_badbit_on_the_stream)
{
    recording_server server([](loopback_connection& conn, std::size_t, const std::string&) {
        conn.send("HTTP/1.0 200 OK\r\n\r\nabc");
        conn.stall(milliseconds(10000));
    });
    urdl::istream s;
    s.set_time_limits(test_limit_ms, test_limit_ms);
    s.open_url(urdl::url_parts(server.url("/")));
    ASSERT_TRUE(s.good());
    EXPECT_EQ("abc", read_all(s));
    EXPECT_TRUE(s.bad());
    EXPECT_EQ(timed_out, s.stored_error());
}

// Where a stream is when another thread gives it up.
enum class abort_stage
{
    name_lookup,  // its host name is still being looked up
    reply_head,   // its request is sent, the reply has not begun
    body,         // its body trickles in
    between,      // it is open, and no read runs (given up by its own thread)
};

// One row: a label for SCOPED_TRACE and the point at which the other thread gives the stream up.
struct abort_case
{
    const char* name;
    abort_stage stage;
};

// Giving a stream up from another thread ends its open or read at once with
// operation_aborted, closing its connection, and fails every later open
// without a request.
TEST(istream_abort, ends_the_operation_under_way_and_every_later_one)
{
    const abort_case cases[] = {
        {"during the name lookup", abort_stage::name_lookup},
        {"waiting for the reply head", abort_stage::reply_head},
        {"reading a trickling body", abort_stage::body},
        {"between the open and the first read", abort_stage::between},
    };
    for (const abort_case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Used with held_host(): wait_for_held(1) reports once one look-up of that host is being
        // held, so the abort falls inside the look-up.
        tidemark::testing::slow_name_lookup lookups;
        // The reply head, or the body after it, gets a byte every 100 ms.
        tidemark::testing::trickling_server server(
            "/", milliseconds(100), tidemark::testing::trickling_server::quick_reply(),
            c.stage == abort_stage::reply_head || c.stage == abort_stage::name_lookup
                ? tidemark::testing::trickling_server::head
                : tidemark::testing::trickling_server::body);
        const std::string host =
            c.stage == abort_stage::name_lookup ? tidemark::testing::slow_name_lookup::held_host() : "127.0.0.1";
        // The substring from the colon keeps the colon, giving text of the form ":port" to append
        // to the host.
        const std::string port = server.authority().substr(server.authority().find(':'));
        const std::string url = "http://" + host + port + "/page";

        urdl::istreambuf sb;
        // Bounds a stream that would not take the abort.
        sb.set_time_limits(20000, 20000);
        // In the between stage the other thread waits for nothing and aborts nothing, so the stage
        // counts as reached from the start.
        bool reached = c.stage == abort_stage::between;
        // The thread waits until the stream is at its stage and then calls abort while the main
        // thread is blocked in open_url or in a read.
        std::thread giver([&] {
            switch (c.stage)
            {
            case abort_stage::name_lookup:
                reached = lookups.wait_for_held(1);
                break;
            case abort_stage::reply_head:
            case abort_stage::body:
                reached = server.wait_for_trickle();
                break;
            case abort_stage::between:
                return;
            }
            sb.abort();
        });
        error_code failure;
        // For name_lookup and reply_head the open itself is expected to fail. For body and between
        // the quick head lets it succeed, and the read after it fails.
        if (sb.open_url(urdl::url_parts(url)))
        {
            if (c.stage == abort_stage::between)
            {
                // The body has begun to trickle, and no read is running, when this thread gives
                // the stream up.
                EXPECT_TRUE(server.wait_for_trickle());
                sb.abort();
            }
            std::string content;
            try
            {
                block_sizes(sb, content);
            }
            catch (const boost::system::system_error& e)
            {
                // The read that follows the abort is expected to throw operation_aborted.
                failure = e.code();
            }
        }
        else
        {
            failure = sb.stored_error();
        }
        // Joined before the checks, so reached is final and the other thread no longer touches the
        // buffer.
        giver.join();
        EXPECT_TRUE(reached);
        EXPECT_EQ(boost::asio::error::operation_aborted, failure);
        // No connection was made during the name look-up, so there is no close to wait for.
        if (c.stage != abort_stage::name_lookup) {
            EXPECT_TRUE(server.wait_for_close()) << "the connection stayed open";
        }

        // Nothing more goes out.
        const std::size_t connections = server.connection_count();
        // After an abort, every open fails at once with operation_aborted and sends no request.
        EXPECT_EQ(nullptr, sb.open_url(urdl::url_parts(server.url("/page"))));
        EXPECT_EQ(boost::asio::error::operation_aborted, sb.stored_error());
        EXPECT_EQ(connections, server.connection_count());
    }
}

} // namespace
