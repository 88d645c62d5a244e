#include <cstdint>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "http/http_headers.hpp"
#include "http/reply_fault.hpp"
#include "urdl/http_wire_format.hpp"

namespace {

const std::uint64_t no_length = ~std::uint64_t(0);

struct split_case {
    const char* name;
    std::string raw;
    http_header_list expected;
};

TEST(SplitHttpHeaders, OnePairPerHeaderLineInOrder)
{
    const split_case cases[] = {
        {"usual block", "Content-Type: video/mp4\r\nContent-Length: 1234\r\n\r\n",
         {{"Content-Type", "video/mp4"}, {"Content-Length", "1234"}}},
        {"duplicates kept", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
         {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
        {"value keeps its colons, not the blanks around it", "Location: http://h:80/p  \r\n",
         {{"Location", "http://h:80/p"}}},
        // HTTP allows blanks and TABs around a value, none after the colon,
        // and no value at all.
        {"blanks and a tab around the value", "Content-Length:    3145739   \t\r\n",
         {{"Content-Length", "3145739"}}},
        {"no blank after the colon", "Content-Length:5\r\nX-Empty:\r\n\r\n",
         {{"Content-Length", "5"}, {"X-Empty", ""}}},
        {"tab inside the value", "A: b\tc\r\n", {{"A", "b\tc"}}},
        // A folded line goes on with the value after one blank.
        {"folded lines", "A: b\r\n  c\r\n\td \r\nE: f\r\n\r\n", {{"A", "b c d"}, {"E", "f"}}},
        {"folded onto an empty value", "A:\r\n c\r\n", {{"A", "c"}}},
        {"fold after a line that is no header", "garbage\r\n  X: y\r\nA: b\r\n", {{"A", "b"}}},
        {"name keeps its case", "content-length: 5\r\n", {{"content-length", "5"}}},
        {"bare line feeds", "a: b\nc: d\n", {{"a", "b"}, {"c", "d"}}},
        // An empty value must not swallow the next header line.
        {"empty value", "X-Empty: \r\nServer: s\r\n\r\n", {{"X-Empty", ""}, {"Server", "s"}}},
        // A line that is no header must not spoil the next header's name.
        {"line without colon", "garbage\r\nContent-Type: video/flv\r\n",
         {{"Content-Type", "video/flv"}}},
        {"nothing", "", {}},
    };
    for (const split_case& c : cases)
        EXPECT_EQ(c.expected, split_http_headers(c.raw)) << c.name;
}

struct type_length_case {
    const char* name;
    http_header_list headers;
    bool found;
    std::string content_type;
    std::uint64_t length;
};

TEST(GetContentTypeAndLength, ReadsVideoTypeAndLengthByExactName)
{
    const type_length_case cases[] = {
        {"both", {{"Content-Type", "video/mp4"}, {"Content-Length", "1234"}}, true, "video/mp4", 1234},
        {"lower-case length name", {{"Content-Type", "video/mp4"}, {"content-length", "1234"}},
         true, "video/mp4", no_length},
        {"later non-video type keeps the video one",
         {{"Content-Type", "video/x-flv"}, {"Content-Type", "text/html"}}, true, "video/x-flv", no_length},
        {"later video type wins", {{"Content-Type", "video/flv"}, {"Content-Type", "video/mp4"}},
         true, "video/mp4", no_length},
        {"no video", {{"Content-Type", "text/html"}, {"Content-Length", "5"}}, false, "", 5},
        {"Video in capitals is not video", {{"Content-Type", "Video/MP4"}}, false, "", no_length},
        {"nothing", {}, false, "", no_length},
        {"plus sign", {{"Content-Length", "+7"}}, false, "", 7},
        // Lengths read as a transfer reads them: blanks around a length do
        // not count, a list of equal values is that value, and headers that
        // disagree leave no length.
        {"blanks and a tab", {{"Content-Type", "video/mp4"}, {"Content-Length", "3145739   \t"}}, true, "video/mp4",
         3145739},
        {"list of equal values", {{"Content-Type", "video/mp4"}, {"Content-Length", "42, 42"}}, true, "video/mp4", 42},
        {"two headers, one value", {{"Content-Length", "42"}, {"Content-Length", "42"}}, false, "", 42},
        {"two headers, two values", {{"Content-Length", "42"}, {"Content-Length", "43"}}, false, "", no_length},
    };
    for (const type_length_case& c : cases) {
        std::string type = "stale";
        std::uint64_t length = 42;
        EXPECT_EQ(c.found, get_content_type_and_length(c.headers, type, length)) << c.name;
        EXPECT_EQ(c.content_type, type) << c.name;
        EXPECT_EQ(c.length, length) << c.name;
    }
}

// What is no length at all ends the probe as it always did, and nothing
// else a server sends throws.
TEST(GetContentTypeAndLength, LengthThatIsNoNumberThrows)
{
    const std::string no_numbers[] = {"12a", "42, 43", "", std::string(100000, '9'), std::string(100000, ','),
                                      "1\xff", std::string("1\0", 2)};
    for (const std::string& value : no_numbers) {
        const http_header_list headers = {{"Content-Type", "video/mp4"}, {"Content-Length", value}};
        std::string type;
        std::uint64_t length = 0;
        EXPECT_THROW(get_content_type_and_length(headers, type, length), boost::bad_lexical_cast)
            << value.substr(0, 20);
    }
    const http_header_list padded = {{"Content-Length", std::string(50000, ' ') + "1"}};
    std::string type;
    std::uint64_t length = 0;
    EXPECT_NO_THROW(get_content_type_and_length(padded, type, length));
    EXPECT_EQ(1u, length);
}

struct cookie_case {
    std::string value;
    std::string expected;
};

TEST(ParseSetCookie, TakesTheLeadingPair)
{
    const cookie_case cases[] = {
        {"a=1; path=/", "a=1"},
        {"HttpOnly", ""},
        {"c=3;", "c=3"},
        // A cookie without attributes is still a cookie.
        {"a=1", "a=1"},
        {"a=; path=/", "a="},
        {" a = 1; Secure", "a =1"},
        {"", ""},
    };
    for (const cookie_case& c : cases)
        EXPECT_EQ(c.expected, parse_set_cookie(c.value)) << c.value;
}

// Set-Cookie values a hostile server can send. Reading them must neither
// throw nor take long; a value without a usable pair gives the empty text.
TEST(ParseSetCookie, HostileValuesGiveAResultWithoutThrowing)
{
    const cookie_case cases[] = {
        {std::string(200, ' ') + "a", ""},
        {std::string(20000, 'x'), ""},
        {std::string(20000, ' '), ""},
        {std::string(20000, ';'), ""},
        {std::string(10000, '='), ""},
        {std::string(5000, ' ') + "a=1; path=/", "a=1"},
        {std::string(3000, 'n') + "=" + std::string(3000, 'v'), std::string(3000, 'n') + "=" + std::string(3000, 'v')},
        // A value that starts with "=" has no name; the first pair after it counts.
        {"=x; b=2", "b=2"},
        {"a; b=2", "b=2"},
        {"  =1", " =1"},
    };
    for (const cookie_case& c : cases) {
        std::string cookie;
        EXPECT_NO_THROW(cookie = parse_set_cookie(c.value)) << c.value.substr(0, 20);
        EXPECT_EQ(c.expected, cookie) << c.value.substr(0, 20);
    }

    const http_header_list headers = {{"Set-Cookie", std::string(200, ' ') + "a"},
                                      {"Set-Cookie", "s=1; path=/"},
                                      {"Set-Cookie", std::string(20000, 'x')}};
    std::string cookies;
    EXPECT_NO_THROW(cookies = collect_cookies(headers));
    EXPECT_EQ("s=1", cookies);
}

struct collect_case {
    const char* name;
    http_header_list headers;
    std::string expected;
};

TEST(CollectCookies, JoinsTheSetCookiePairs)
{
    const collect_case cases[] = {
        {"three, one without a pair",
         {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "HttpOnly"}, {"Set-Cookie", "c=3;"}}, "a=1; c=3"},
        {"single pair without semicolon", {{"Set-Cookie", "a=1"}}, "a=1"},
        {"other headers and other case ignored",
         {{"Server", "s"}, {"set-cookie", "x=1;"}, {"Set-Cookie", "y=2;"}}, "y=2"},
        {"none", {{"Server", "s"}}, ""},
    };
    for (const collect_case& c : cases)
        EXPECT_EQ(c.expected, collect_cookies(c.headers)) << c.name;
}

struct range_case {
    std::string value;
    bool ok;
    std::int32_t start, end, total;
};

TEST(ParseContentRange, ReadsBytesStartEndTotal)
{
    const range_case cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {" bytes 5-9/10", true, 5, 9, 10},
        {"bytes 0-2147483646/2147483647", true, 0, 2147483646, 2147483647},
        {"bytes */1000", false, -1, -1, -1},
        {"bytes 0-99/4294967296", false, -1, -1, -1},
        {"bytes 0-99/*", false, -1, -1, -1},
        {"bytes=0-99/1000", false, -1, -1, -1},
        {"", false, -1, -1, -1},
    };
    for (const range_case& c : cases) {
        content_range range;
        range.start = range.end = range.total = -1;
        EXPECT_EQ(c.ok, parse_content_range(c.value, range)) << c.value;
        EXPECT_EQ(c.start, range.start) << c.value;
        EXPECT_EQ(c.end, range.end) << c.value;
        EXPECT_EQ(c.total, range.total) << c.value;
    }
}

TEST(FindContentRange, ReadsTheFirstContentRangeHeader)
{
    content_range range;
    const http_header_list two = {{"Content-Range", "bytes 10-19/100"}, {"Content-Range", "bytes 0-9/100"}};
    ASSERT_TRUE(find_content_range(two, range));
    EXPECT_EQ(10, range.start);
    EXPECT_EQ(19, range.end);
    EXPECT_EQ(100, range.total);

    const http_header_list lower = {{"content-range", "bytes 0-9/100"}};
    EXPECT_FALSE(find_content_range(lower, range));
    EXPECT_FALSE(find_content_range(http_header_list(), range));
    // The first header decides, even when a later one would read.
    const http_header_list bad_first = {{"Content-Range", "bytes */100"}, {"Content-Range", "bytes 0-9/100"}};
    EXPECT_FALSE(find_content_range(bad_first, range));
}

struct reply_range_case {
    std::string value;
    bool ok;
    // What it reads as, when it does.
    bool satisfied = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool total_known = false;
    std::uint64_t total = 0;
};

// The Content-Range a transfer checks its answers by: 64-bit numbers, the
// form a 416 carries, and nothing that cannot be a range.
TEST(ParseReplyRange, ReadsRangesTotalsAndTheUnsatisfiedForm)
{
    const reply_range_case cases[] = {
        {"bytes 0-99/1000", true, true, 0, 99, true, 1000},
        {"  Bytes  5 - 9 / 10  ", true, true, 5, 9, true, 10},
        {"bytes 0-4294967295/4294967296", true, true, 0, 4294967295ull, true, 4294967296ull},
        {"bytes 0-99/*", true, true, 0, 99, false, 0},
        {"bytes */5242883", true, false, 0, 0, true, 5242883},
        {"bytes */0", true, false, 0, 0, true, 0},
        {"bytes 0-9223372036854775806/9223372036854775807", true, true, 0, 9223372036854775806ull, true,
         9223372036854775807ull},
        {"bytes 0-99/9223372036854775808", false},  // 2^63: sums of it would overflow
        {"bytes 0-99/99999999999999999999999", false},
        {"bytes */*", false},
        {"bytes 9-5/10", false},    // an end before its start
        {"bytes 0-10/10", false},   // an end at the total
        {"bytes 0-9/10 junk", false},
        {"bytes=0-9/10", false},
        {"items 0-9/10", false},
        {"bytes -9/10", false},
        {"bytes 0-/10", false},
        {"", false},
    };
    for (const reply_range_case& c : cases) {
        reply_range range;
        range.start = range.end = range.total = 77;
        EXPECT_EQ(c.ok, parse_reply_range(c.value, range)) << c.value;
        if (!c.ok) {
            EXPECT_EQ(77u, range.total) << c.value;  // untouched
            continue;
        }
        EXPECT_EQ(c.satisfied, range.satisfied) << c.value;
        EXPECT_EQ(c.start, range.start) << c.value;
        EXPECT_EQ(c.end, range.end) << c.value;
        EXPECT_EQ(c.total_known, range.total_known) << c.value;
        EXPECT_EQ(c.total, range.total) << c.value;
    }
}

TEST(FindReplyRange, TellsAbsentFromUnreadable)
{
    reply_range range;
    const http_header_list lower = {{"content-range", "bytes 10-19/100"}, {"Content-Range", "bytes 0-9/100"}};
    ASSERT_EQ(reply_range_header::readable, find_reply_range(lower, range));  // the first, in any case
    EXPECT_EQ(10u, range.start);
    EXPECT_EQ(reply_range_header::unreadable, find_reply_range({{"Content-Range", "bytes 5-1/100"}}, range));
    EXPECT_EQ(reply_range_header::absent, find_reply_range({{"Content-Length", "10"}}, range));
}

struct length_case {
    const char* name;
    http_header_list headers;
    reply_length_header expected;
    std::uint64_t length;
};

// The length that tells a whole body from a cut one: every Content-Length
// must agree on one number, or none can be trusted.
TEST(FindReplyLength, ReadsOneAgreedDecimalLength)
{
    const auto readable = reply_length_header::readable;
    const auto unreadable = reply_length_header::unreadable;
    const auto absent = reply_length_header::absent;
    const length_case cases[] = {
        {"plain", {{"Content-Length", "1234"}}, readable, 1234},
        {"any case, blanks around", {{"content-length", " 7  \t"}}, readable, 7},
        {"largest", {{"Content-Length", "18446744073709551615"}}, readable, 18446744073709551615ull},
        {"list of equal values", {{"Content-Length", "42, 42"}}, readable, 42},
        {"empty elements count for nothing", {{"Content-Length", ",42,, 42 ,"}}, readable, 42},
        {"two headers, one value", {{"Content-Length", "42"}, {"CONTENT-LENGTH", "42, 42"}}, readable, 42},
        {"zero", {{"Content-Length", "0"}}, readable, 0},
        {"list of two values", {{"Content-Length", "42, 43"}}, unreadable, 0},
        {"two headers, two values", {{"Content-Length", "5"}, {"Content-Length", "9"}}, unreadable, 0},
        {"past 64 bits", {{"Content-Length", "18446744073709551616"}}, unreadable, 0},
        {"minus", {{"Content-Length", "-1"}}, unreadable, 0},
        {"plus", {{"Content-Length", "+5"}}, unreadable, 0},
        {"letters", {{"Content-Length", "12abc"}}, unreadable, 0},
        {"blank inside", {{"Content-Length", "4 2"}}, unreadable, 0},
        {"empty", {{"Content-Length", ""}}, unreadable, 0},
        {"only commas", {{"Content-Length", ", ,"}}, unreadable, 0},
        {"one good, one bad", {{"Content-Length", "5"}, {"Content-Length", "x"}}, unreadable, 0},
        {"none", {{"Content-Type", "video/mp4"}}, absent, 0},
        // The framing ends such a body, whatever a length beside it says.
        {"beside a transfer coding", {{"Content-Length", "x"}, {"Transfer-Encoding", "chunked"}}, absent, 0},
    };
    for (const length_case& c : cases) {
        std::uint64_t length = 77;
        EXPECT_EQ(c.expected, find_reply_length(c.headers, length)) << c.name;
        EXPECT_EQ(c.expected == readable ? c.length : 77u, length) << c.name;
        std::uint64_t found = 77;
        EXPECT_EQ(c.expected == readable, find_content_length(c.headers, found)) << c.name;
    }
}

} // namespace

namespace {

struct answer_case {
    http_header_list headers;
    bool web_page;
    bool encoded;
    std::string coding;
};

// What tells a stream request's answer apart from the video's bytes: a web
// page in its place, or a body in an encoding the transfer does not undo.
TEST(StreamAnswerHeaders, TellWebPagesAndEncodedBodiesFromTheVideo)
{
    const answer_case cases[] = {
        {{{"Content-Type", "video/mp4"}}, false, false, ""},
        {{{"Content-Type", "text/html"}}, true, false, ""},
        {{{"content-type", "Text/HTML; charset=utf-8"}}, true, false, ""},
        {{{"Content-Type", " text/html ;charset=iso-8859-1"}}, true, false, ""},
        {{{"Content-Type", "text/htmlx"}}, false, false, ""},
        {{{"Content-Type", "application/xhtml+xml"}}, false, false, ""},
        {{{"Content-Type", "video/mp4"}, {"Content-Type", "text/html"}}, false, false, ""},  // the first counts
        {{{"Content-Encoding", "gzip"}}, false, true, "gzip"},
        {{{"content-encoding", " identity , br "}}, false, true, "br"},
        {{{"Content-Encoding", "identity"}}, false, false, ""},
        {{{"Transfer-Encoding", "chunked"}}, false, false, ""},
        {{{"Transfer-Encoding", "gzip, chunked"}}, false, true, "gzip"},
        {{{"TRANSFER-ENCODING", "Chunked"}, {"Content-Encoding", "deflate"}}, false, true, "deflate"},
        {{{"Content-Encoding", ""}}, false, false, ""},
        {{{"Content-Encoding", ",,"}}, false, false, ""},
        // "identity" changes nothing; the last "chunked" is the framing the
        // HTTP layer takes off, and one before it would stay in the body.
        {{{"Transfer-Encoding", "chunked, identity"}}, false, false, ""},
        {{{"Transfer-Encoding", "identity"}}, false, false, ""},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, false, false, ""},
        {{{"Transfer-Encoding", "chunked, chunked"}}, false, true, "chunked"},
        {{{"Transfer-Encoding", "Chunked"}, {"transfer-encoding", "chunked, identity"}}, false, true, "Chunked"},
        {{{"Transfer-Encoding", "chunked, gzip"}}, false, true, "gzip"},
        {{{"Transfer-Encoding", "chunked, gzip, chunked"}}, false, true, "gzip"},
    };
    for (const answer_case& c : cases) {
        const std::string shown = c.headers.at(0).first + ": " + c.headers.at(0).second;
        EXPECT_EQ(c.web_page, reply_is_web_page(c.headers)) << shown;
        std::string coding;
        EXPECT_EQ(c.encoded, find_body_encoding(c.headers, coding)) << shown;
        EXPECT_EQ(c.coding, coding) << shown;
    }
}

} // namespace

namespace {

struct fault_case {
    http_header_list headers;
    std::string fault;
};

// Why an answer to a stream request is refused before a byte is written:
// each reason in the user's words.
TEST(AnswerFault, RefusesWhatIsNotTheVideoOrCannotBeChecked)
{
    using namespace kestrel::downloader;
    const fault_case cases[] = {
        {{{"Content-Type", "video/mp4"}, {"Content-Length", "42"}}, ""},
        {{{"Content-Length", "42, 42"}}, ""},
        {{{"Content-Length", "42, 43"}}, length_fault()},
        {{{"Content-Length", "42"}, {"Content-Length", "43"}}, length_fault()},
        {{{"Content-Length", "lots"}}, length_fault()},
        {{{"Content-Length", ""}}, length_fault()},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "lots"}}, ""},
        {{{"Transfer-Encoding", "chunked, identity"}}, ""},
        {{{"Transfer-Encoding", "chunked, chunked"}}, encoding_fault("chunked")},
        {{{"Content-Type", "text/html"}, {"Content-Length", "x"}}, web_page_fault()},
        {{{"Content-Encoding", "gzip"}, {"Content-Length", "x"}}, encoding_fault("gzip")},
    };
    for (const fault_case& c : cases)
        EXPECT_EQ(c.fault, answer_fault(c.headers)) << c.headers.at(0).second;
    EXPECT_EQ("The server sent no single valid size for the video", length_fault());
}

struct framing_case {
    const char* transfer_encoding;
    bool framing_taken_off;  // by the HTTP layer
    bool refused;            // by the transfers
};

// The HTTP layer takes the framing off; the transfers refuse a body with
// codings left on it. Between them, no body is ever saved with framing
// inside: whatever the layer leaves, the transfers refuse, unless no
// "chunked" was there to leave.
TEST(StreamAnswerHeaders, TheHttpLayerAndTheTransfersAgreeOnTheFraming)
{
    const framing_case cases[] = {
        {"chunked", true, false},
        {"chunked, identity", true, false},
        {"identity, chunked", true, false},
        {"CHUNKED , Identity ,", true, false},
        {"identity", false, false},
        {"", false, false},
        {"chunked, chunked", true, true},
        {"chunked, identity, chunked", true, true},
        {"gzip, chunked", true, true},
        {"chunked, gzip", false, true},
        {"chunked, identity, gzip", false, true},
    };
    for (const framing_case& c : cases) {
        EXPECT_EQ(c.framing_taken_off, urdl::detail::is_chunked_framing(c.transfer_encoding)) << c.transfer_encoding;
        std::string coding;
        EXPECT_EQ(c.refused, find_body_encoding({{"Transfer-Encoding", c.transfer_encoding}}, coding))
            << c.transfer_encoding;
    }
}

// The coding's name comes from the server: what the box shows of it is
// printable, short and cannot close the quotes early.
TEST(ReplyFault, NamesTheCodingSafely)
{
    using kestrel::downloader::encoding_fault;
    EXPECT_EQ("The server sent a web page instead of the video", kestrel::downloader::web_page_fault());
    EXPECT_EQ("The server sent the video encoded as \"gzip\"", encoding_fault("gzip"));
    EXPECT_EQ("The server sent the video encoded as \"a?b?c?\"", encoding_fault("a\"b\nc\xff"));
    const std::string shown = encoding_fault(std::string(100000, 'x'));
    EXPECT_EQ("The server sent the video encoded as \"" + std::string(40, 'x') + "...\"", shown);
}

} // namespace
