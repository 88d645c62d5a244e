// Bodies in chunked framing (an HTTP/1.1 reply to our HTTP/1.0 request):
// readers get the body without its framing, the body ends with its last
// chunk even while the connection stays open, and a framing that breaks
// the rules, or ends too soon, is an error rather than data.

#include "fetch_test_helpers.hpp"
#include "urdl/chunked_body.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_options.hpp"
#include "urdl/istream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

namespace {

using namespace urdl_test;
using std::chrono::milliseconds;
using urdl::detail::chunked_decoder;
namespace http = urdl::http;

const error_code ends = boost::asio::error::eof;
const error_code malformed = http::malformed_chunked_body;
const error_code cut_short = http::chunked_body_cut_short;
const char* const chunked = "Transfer-Encoding: chunked\r\n";

struct framing_case
{
    const char* name;
    std::string headers;    // header lines of the reply
    std::string framed;     // the bytes after the header block
    bool keep_open;         // the server keeps the connection open after them
    std::string body;       // what the reads give
    error_code end;         // how the reads end
};

void PrintTo(const framing_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

const framing_case framing_cases[] = {
    {"two_chunks", chunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, "hello world", ends},
    {"hex_of_either_case_with_leading_zeros", chunked, "0A\r\n0123456789\r\na\r\nabcdefghij\r\n000\r\n\r\n", false,
     "0123456789abcdefghij", ends},
    {"extensions", chunked, "5;name=value\r\nhello\r\n5 ; a ; b=\"q;x\"\r\nworld\r\n0;last\r\n\r\n", false,
     "helloworld", ends},
    {"trailers", chunked, "3\r\nabc\r\n0\r\nExpires: never\r\nX-Check: 1\r\n\r\n", false, "abc", ends},
    // A trailer folded onto further lines, which a client must accept.
    {"folded_trailer", chunked, "3\r\nabc\r\n0\r\nX-Long: a\r\n b\r\n\tc\r\nX-Check: 1\r\n\r\n", true, "abc", ends},
    {"fold_with_no_trailer_before_it", chunked, "3\r\nabc\r\n0\r\n b\r\n\r\n", false, "abc", malformed},
    {"ends_with_its_last_chunk_while_the_connection_stays_open", chunked, "3\r\nabc\r\n0\r\n\r\n", true, "abc",
     ends},
    {"empty_body", chunked, "0\r\n\r\n", true, "", ends},
    {"names_and_codings_in_any_case", "transfer-encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n", false, "abc",
     ends},
    // The framing is taken off; the coding before it stays for the reader
    // to judge.
    {"coding_before_chunked", "Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", false, "abc", ends},
    {"codings_over_two_headers", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
     "3\r\nabc\r\n0\r\n\r\n", false, "abc", ends},
    // "identity" changes nothing, wherever it stands.
    {"identity_after_chunked", "Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n", true,
     "hello", ends},
    {"identity_in_a_header_of_its_own", "Transfer-Encoding: chunked\r\nTransfer-Encoding: Identity\r\n",
     "5\r\nhello\r\n0\r\n\r\n", true, "hello", ends},
    // Not the last coding: no framing of ours, the body ends at the close.
    {"chunked_not_last", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n", false,
     "3\r\nabc\r\n0\r\n\r\n", ends},
    {"bad_hex", chunked, "zz\r\nhello\r\n0\r\n\r\n", false, "", malformed},
    {"no_size", chunked, "\r\nabc\r\n0\r\n\r\n", false, "", malformed},
    {"size_past_64_bits", chunked, "10000000000000000\r\nabc\r\n0\r\n\r\n", false, "", malformed},
    {"largest_size_then_close", chunked, "ffffffffffffffff\r\nabc", false, "abc", cut_short},
    {"no_line_end_after_data", chunked, "3\r\nabcX\r\n0\r\n\r\n", false, "abc", malformed},
    {"bare_line_feeds", chunked, "3\nabc\n0\n\n", false, "", malformed},
    {"control_byte_in_extension", chunked, "3;a\x01\r\nabc\r\n0\r\n\r\n", false, "", malformed},
    {"size_line_too_long", chunked, "3;" + std::string(chunked_decoder::max_size_line, 'x') + "\r\nabc\r\n0\r\n\r\n",
     false, "", malformed},
    {"trailers_too_long", chunked, "3\r\nabc\r\n0\r\n" + repeated("X-Padding: " + std::string(1000, 'p') + "\r\n", 70) +
     "\r\n", false, "abc", malformed},
    {"cut_in_data", chunked, "a\r\nabc", false, "abc", cut_short},
    {"cut_before_the_last_chunk", chunked, "3\r\nabc\r\n", false, "abc", cut_short},
    {"cut_in_the_trailers", chunked, "3\r\nabc\r\n0\r\nX: y\r\n", false, "abc", cut_short},
};

// Each framing is sent whole and read in large blocks, and sent one byte
// at a time and read three bytes at a time, so every split of it is seen.
class chunked_framing : public ::testing::TestWithParam<std::tuple<framing_case, bool>> {};

TEST_P(chunked_framing, reads_the_body_without_its_framing)
{
    const framing_case& c = std::get<0>(GetParam());
    const bool bytewise = std::get<1>(GetParam());
    const std::string reply = "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.framed;
    recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
        if (bytewise)
            conn.send_slowly(reply, 1, milliseconds(0));
        else
            conn.send(reply);
        if (c.keep_open)
            conn.stall(milliseconds(10000));
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
    std::string body;
    EXPECT_EQ(c.end, read_to_end(stream, io, body, bytewise ? 3 : 65536));
    EXPECT_EQ(c.body, body);
}

INSTANTIATE_TEST_SUITE_P(table, chunked_framing,
                         ::testing::Combine(::testing::ValuesIn(framing_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_bytewise" : "_whole");
                         });

// A stream opened again after a chunked reply reads the next reply as it
// comes: nothing of the first framing is left over.
TEST(chunked_framing, a_plain_reply_after_a_chunked_one_is_read_as_it_is)
{
    recording_server server([](loopback_connection& conn, std::size_t index, const std::string&) {
        if (index == 0)
            conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        else
            conn.send("HTTP/1.0 200 OK\r\n\r\n3\r\nxyz");
    });
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    for (const char* expected : {"abc", "3\r\nxyz"})
    {
        ASSERT_EQ(error_code(), open(stream, io, server.url("/")));
        std::string body;
        EXPECT_EQ(ends, read_to_end(stream, io, body));
        EXPECT_EQ(expected, body);
        error_code ignored;
        stream.shut(ignored);
    }
}

// The page readers stand on the blocking stream: a page sent in chunks by a
// server that keeps the connection open comes whole, and at once.
TEST(chunked_framing, the_blocking_stream_reads_a_chunked_page)
{
    const std::string page = "<html>" + std::string(3000, 'p') + "</html>";
    recording_server server([&](loopback_connection& conn, std::size_t, const std::string&) {
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
        for (std::size_t at = 0; at < page.size(); at += 1000)
        {
            const std::string piece = page.substr(at, 1000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            conn.send(size + piece + "\r\n");
        }
        conn.send("0\r\n\r\n");
        conn.stall(milliseconds(10000));
    });
    urdl::istream stream;
    stream.put_option(http::connection_type("Keep-Alive"));
    // A read that waited for the close would run into this limit.
    stream.set_time_limits(5000, 2000);
    stream.open_url(urdl::url_parts(server.url("/page")));
    ASSERT_TRUE(static_cast<bool>(stream));
    std::string read;
    char c;
    for (int i = 0; i < 100000 && stream.get(c); ++i)
        read += c;
    EXPECT_EQ(page, read);
    EXPECT_EQ(error_code(), stream.stored_error());
}

// The decoder itself, fed in every way a connection may split its bytes.
TEST(chunked_decoder, reads_the_framing_after_the_last_data_byte_in_the_same_call)
{
    const std::string framed = "3\r\nabc\r\n0\r\nX: y\r\n\r\n";
    chunked_decoder decoder;
    char out[3];
    std::size_t consumed = 0;
    std::size_t produced = 0;
    EXPECT_EQ(chunked_decoder::finished,
              decoder.decode(framed.data(), framed.size(), out, sizeof out, consumed, produced));
    EXPECT_EQ(framed.size(), consumed);
    EXPECT_EQ("abc", std::string(out, produced));
    // Bytes after the end are not part of the body.
    EXPECT_EQ(chunked_decoder::finished, decoder.decode("4\r\n", 3, out, sizeof out, consumed, produced));
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ(0u, produced);
}

TEST(chunked_decoder, gives_the_same_body_however_its_bytes_are_split)
{
    const std::string framed = "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n2\r\n01\r\n0\r\nT: v\r\n\r\n";
    for (std::size_t in_piece = 1; in_piece <= framed.size(); ++in_piece)
    {
        for (std::size_t out_size : {1u, 2u, 7u, 64u})
        {
            chunked_decoder decoder;
            std::string body;
            std::size_t at = 0;
            chunked_decoder::result result = chunked_decoder::more;
            for (int step = 0; step < 10000 && result == chunked_decoder::more && at < framed.size(); ++step)
            {
                char out[64];
                std::size_t consumed = 0;
                std::size_t produced = 0;
                const std::size_t in_size = std::min(in_piece, framed.size() - at);
                result = decoder.decode(framed.data() + at, in_size, out, out_size, consumed, produced);
                body.append(out, produced);
                at += consumed;
            }
            EXPECT_EQ(chunked_decoder::finished, result) << in_piece << " " << out_size;
            EXPECT_EQ("abcdefghijklmnopqrstuvwxyz01", body) << in_piece << " " << out_size;
            EXPECT_EQ(framed.size(), at);
        }
    }
}

TEST(chunked_decoder, bounds_what_a_server_controls)
{
    const struct
    {
        std::string framed;
        chunked_decoder::result result;
    } cases[] = {
        // The longest size line accepted, and one byte more.
        {"3;" + std::string(chunked_decoder::max_size_line - 2, 'x'), chunked_decoder::more},
        {"3;" + std::string(chunked_decoder::max_size_line - 1, 'x'), chunked_decoder::malformed},
        {std::string(chunked_decoder::max_size_line, '0'), chunked_decoder::more},
        {std::string(chunked_decoder::max_size_line + 1, '0'), chunked_decoder::malformed},
        {"ffffffffffffffff\r\n", chunked_decoder::more},
        {"fffffffffffffffff", chunked_decoder::malformed},
        {"0\r\nX: " + std::string(chunked_decoder::max_trailers - 3, 't'), chunked_decoder::more},
        {"0\r\nX: " + std::string(chunked_decoder::max_trailers - 2, 't'), chunked_decoder::malformed},
        {"0\r\n folded: no\r\n\r\n", chunked_decoder::malformed},
        {"3\r\nabc\r\n-1\r\n", chunked_decoder::malformed},
    };
    for (const auto& c : cases)
    {
        chunked_decoder decoder;
        char out[16];
        std::size_t consumed = 0;
        std::size_t produced = 0;
        EXPECT_EQ(c.result, decoder.decode(c.framed.data(), c.framed.size(), out, sizeof out, consumed, produced))
            << c.framed.substr(0, 40);
        // Once malformed, always malformed.
        if (c.result == chunked_decoder::malformed) {
            EXPECT_EQ(chunked_decoder::malformed, decoder.decode("0\r\n\r\n", 5, out, sizeof out, consumed, produced));
        }
    }
}

} // namespace
