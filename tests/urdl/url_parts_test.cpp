/*
 * Tests for urdl::url_parts, which splits URL text into components, rebuilds text from a chosen
 * set of them, derives a port number and compares hosts. Two tables drive parameterised suites:
 * good_urls must split exactly as listed, and bad_urls must fail through the error_code overload
 * of parse, its throwing overload and the constructor alike. The remaining tests build parts from
 * literal URLs and check port_number, decoded_path, decode_path, compose masks, same_host and
 * copying.
 */
#include "urdl/url_parts.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

// One expected split; an absent component is expected as an empty string, and ipv6 says the host
// was written in brackets, which the parsed host drops.
struct parse_case
{
    const char* text;
    const char* protocol;
    const char* user_info;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    bool ipv6;
};

// The rows show the rules kept. Only the scheme is lowercased, not the host. A missing path
// becomes "/". The query may hold a space or '|' that bad_urls rejects in a path. The fragment
// takes everything after the first '#', including a second '#' or '?'.
const parse_case good_urls[] = {
    {"HTTP://Host/A", "http", "", "Host", "", "/A", "", "", false},
    {"http://u:pw@h:8080/a%20b?x=1#top", "http", "u:pw", "h", "8080", "/a%20b", "x=1", "top", false},
    {"http://h", "http", "", "h", "", "/", "", "", false},
    {"http://h?x", "http", "", "h", "", "/", "x", "", false},
    {"http://h#f", "http", "", "h", "", "/", "", "f", false},
    {"http://[::1]:8080/p", "http", "", "::1", "8080", "/p", "", "", true},
    {"http://[::1]", "http", "", "::1", "", "/", "", "", true},
    {"http://h/p?a b|c", "http", "", "h", "", "/p", "a b|c", "", false},
    {"http://h/p?a#b c?#", "http", "", "h", "", "/p", "a", "b c?#", false},
    {"file:///C:/dir/x.txt", "file", "", "", "", "/C:/dir/x.txt", "", "", false},
    {"http://user@h/", "http", "user", "h", "", "/", "", "", false},
    // A colon that is not followed by '@' before the path is the port.
    {"http://h:81/a@b", "http", "", "h", "81", "/a@b", "", "", false},
    {"http://h/a%2Fb", "http", "", "h", "", "/a%2Fb", "", "", false},
    {"http://h/!$&'()*+,-.:;=@_~", "http", "", "h", "", "/!$&'()*+,-.:;=@_~", "", "", false},
};

class url_parts_good : public ::testing::TestWithParam<parse_case> {};

TEST_P(url_parts_good, splits_into_components)
{
    const parse_case& c = GetParam();
    // Starting from a set error proves that a successful parse clears ec rather than leaving it
    // untouched.
    boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    urdl::url_parts u = urdl::url_parts::parse(c.text, ec);
    ASSERT_FALSE(ec) << c.text;
    EXPECT_EQ(c.protocol, u.protocol);
    EXPECT_EQ(c.user_info, u.user_info);
    EXPECT_EQ(c.host, u.host);
    EXPECT_EQ(c.port, u.port);
    EXPECT_EQ(c.path, u.path);
    EXPECT_EQ(c.query, u.query);
    EXPECT_EQ(c.fragment, u.fragment);
    EXPECT_EQ(c.ipv6, u.ipv6_host);
}

INSTANTIATE_TEST_SUITE_P(table, url_parts_good, ::testing::ValuesIn(good_urls));

// Covers bracket hosts without a proper close, empty or non-digit ports, missing "//" or scheme,
// characters a path may not hold raw, and broken or non-hex percent escapes.
const char* const bad_urls[] = {
    "http://[::1]x/",
    "http://[::1",
    "http://h:/p",
    "http://h:8a/p",
    "http:/h",
    "h/p",
    "",
    "http://h/a b",
    "http://h/a\"b",
    "http://h/a<b",
    "http://h/a|b",
    "http://h/a%",
    "http://h/a%4",
    "http://h/a%zz",
    "http://h/a%g0",
    "http://h/a\\b",
    "http://h/a\x01",
    "http://h/a\xc3\xa9",
    // Ports outside 1-65535: read into 16 bits they would dial another
    // (65616 is 80, 99999 is 34463).
    "http://h:0/",
    "http://h:00000/",
    "http://h:65536/",
    "http://h:65616/video",
    "http://h:99999/",
    "http://[::1]:70000/",
    "http://h:18446744073709551696/",
    "http://h:123456789012345678901234567890123456789/",
};

class url_parts_bad : public ::testing::TestWithParam<const char*> {};

TEST_P(url_parts_bad, fails_with_invalid_argument_and_empty_value)
{
    boost::system::error_code ec;
    urdl::url_parts u = urdl::url_parts::parse(GetParam(), ec);
    // A failed parse must also return default-valued parts, not whatever was split before the
    // error.
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), ec);
    EXPECT_TRUE(u.protocol.empty());
    EXPECT_TRUE(u.host.empty());
    EXPECT_TRUE(u.path.empty());
    EXPECT_FALSE(u.ipv6_host);
    EXPECT_THROW(urdl::url_parts::parse(std::string(GetParam())), boost::system::system_error);
    EXPECT_THROW(urdl::url_parts{std::string(GetParam())}, boost::system::system_error);
}

INSTANTIATE_TEST_SUITE_P(table, url_parts_bad, ::testing::ValuesIn(bad_urls));

TEST(url_parts, default_value_is_empty)
{
    urdl::url_parts u;
    EXPECT_EQ("", u.compose(urdl::url_parts::all_components));
    EXPECT_FALSE(u.ipv6_host);
    EXPECT_EQ(0, u.port_number());
}

TEST(url_parts, port_number_explicit_or_by_scheme)
{
    // An explicit port wins; otherwise the lowercased scheme picks 80, 443 or 21, and anything
    // else gives 0. Leading zeros are read as decimal, so "00080" is 80.
    const struct { const char* text; unsigned port; } cases[] = {
        {"http://h/", 80},   {"https://h/", 443}, {"ftp://h/", 21},
        {"gopher://h/", 0},  {"HTTP://h/", 80},   {"http://h:8080/", 8080},
        {"http://h:1/", 1},  {"http://h:65535/", 65535}, {"http://h:00080/", 80}, {"file:///x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.port, urdl::url_parts(c.text).port_number()) << c.text;
}

// A port written into the parts by hand, past what parse accepts, names no
// port rather than a wrapped one.
TEST(url_parts, port_number_never_wraps)
{
    urdl::url_parts u("http://h/");
    // Each value would name a real port if cut to 16 or 32 bits. 65616 is 65536+80, and 4294967376
    // is 2^32+80, so both would come out as 80.
    for (const char* port : {"65616", "99999", "0", "4294967376", "8a"})
    {
        u.port = port;
        EXPECT_EQ(0, u.port_number()) << port;
    }
}

TEST(url_parts, decoded_path_resolves_escapes)
{
    EXPECT_EQ("/a b", urdl::url_parts("http://u:pw@h:8080/a%20b?x=1#top").decoded_path());
    EXPECT_EQ("/a/b", urdl::url_parts("http://h/a%2Fb").decoded_path());
    EXPECT_EQ("/\xff", urdl::url_parts("http://h/%fF").decoded_path());
}

TEST(url_parts, decode_path_keeps_what_was_decoded_before_a_failure)
{
    std::string out = "junk";
    // Decoding stops at the raw space after "%41" has become 'A'. out is overwritten, not appended
    // to, so "junk" is gone.
    EXPECT_FALSE(urdl::url_parts::decode_path("/a%41 b", out));
    EXPECT_EQ("/aA", out);
    EXPECT_TRUE(urdl::url_parts::decode_path("", out));
    EXPECT_EQ("", out);
}

TEST(url_parts, compose_selected_components)
{
    const struct { const char* text; int mask; const char* expected; } cases[] = {
        {"http://[::1]:8080/p", 12, "[::1]:8080"},
        {"http://[::1]:8080/p", 48, "/p"},
        {"http://u@h:1/p?q#f", 127, "http://u@h:1/p?q#f"},
        {"http://h/p?q#f", 12, "h"},
        {"http://h?x", 48, "/?x"},
        {"file:///x", 4, ""},
        {"http://u:pw@h:8080/a%20b?x=1#top", 1 | 4 | 16, "http://h/a%20b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, urdl::url_parts(c.text).compose(c.mask)) << c.text << " " << c.mask;
}

// What was meant for one host is not sent to another: a host is its name,
// in any case, and its port, written or the scheme's default.
TEST(url_parts, same_host_by_name_in_any_case_and_port)
{
    // Both argument orders are checked, so the relation must be symmetric. A written ":80" equals
    // http's default, while user info, path, query and fragment never matter.
    const struct { const char* a; const char* b; bool same; } cases[] = {
        {"http://h/a", "http://h/b?x#y", true},
        {"http://h/", "http://H:80/", true},
        {"http://u@Example.COM:8080/", "http://example.com:8080/p", true},
        {"http://[::1]:8/", "http://[::1]:8/x", true},
        {"http://h/", "http://h:8080/", false},
        {"http://h:1/", "http://h:2/", false},
        {"http://h/", "http://g/", false},
        {"http://h/", "http://h.example/", false},
        {"http://127.0.0.1:8/", "http://127.0.0.2:8/", false},
    };
    for (const auto& c : cases)
    {
        const urdl::url_parts a(c.a), b(c.b);
        EXPECT_EQ(c.same, urdl::same_host(a, b)) << c.a << " " << c.b;
        EXPECT_EQ(c.same, urdl::same_host(b, a)) << c.b << " " << c.a;
    }
}

TEST(url_parts, copy_keeps_all_fields)
{
    // Goes through both copy assignment and copy construction. Keeping ipv6_host is what lets
    // compose put the brackets back.
    urdl::url_parts a("http://u@[::1]:1/p?q#f");
    urdl::url_parts b;
    b = a;
    urdl::url_parts c(b);
    EXPECT_EQ("http://u@[::1]:1/p?q#f", c.compose(127));
    EXPECT_TRUE(c.ipv6_host);
}

} // namespace
