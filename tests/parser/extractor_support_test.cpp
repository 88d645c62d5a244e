#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/extractor_support.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

TEST(DurationFromSeconds, WholeSecondsInMillisecondsOrNone)
{
    const struct {
        std::string text;
        std::int32_t ms;
    } cases[] = {
        {"0", 0},
        {"3600", 3600000},
        {"+90", 90000},
        {"0090", 90000},
        {"2147483", 2147483000},
        // Milliseconds beyond 32 bits, a negative count, more digits than
        // any integer holds, and what is not a whole number: no duration.
        {"2147484", 0},
        {"2147483648", 0},
        {"12345678901234567890", 0},
        {"-5", 0},
        {"", 0},
        {"12.5", 0},
        {" 12", 0},
        {"12s", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ms, kd::duration_ms_from_seconds(c.text)) << '"' << c.text << '"';
}

TEST(MemberReaders, QuotedStringsAndNumbers)
{
    EXPECT_EQ("", kd::json_string_value(R"x({"sdURL":""})x", "sdURL"));
    // An empty value is a value: the later member is not looked at.
    EXPECT_EQ("", kd::json_string_value(R"x({"sdURL":"", "sdURL":"x"})x", "sdURL"));
    // The value ends at the first quote, escaped or not.
    EXPECT_EQ("a\\", kd::json_string_value(R"x({"videoTitle" : "a\"b"})x", "videoTitle"));
    EXPECT_EQ("", kd::json_string_value(R"x({"videoDuration":12})x", "videoDuration"));
    EXPECT_EQ("12", kd::json_number_value(R"x({"videoDuration": 12.5})x", "videoDuration"));
    EXPECT_EQ("", kd::json_number_value(R"x({"videoDuration":"12"})x", "videoDuration"));
}

// The chained search must give what the regular expression it replaces
// gives, on ordinary and on awkward texts.
TEST(ChainedFirstGroup, AgreesWithTheRegularExpression)
{
    const std::string texts[] = {
        R"x(<meta name="a" content="1"><meta property="og:image" content="http://p/x.jpg">)x",
        R"x(<meta content="first" property="og:image"><meta content="second">)x",
        R"x(<meta property="og:image"> no content here)x",
        R"x(property="og:image" content="before any meta tag" <meta>)x",
        R"x(<meta property="og:image" content=")x",
        R"x(<meta property="og:image" content="" content="x">)x",
        "<meta\nproperty=\"og:image\"\ncontent=\"multi\nline\">",
        "",
    };
    const std::string pattern = R"x(<meta.*?property="og:image".*?content="([^"]*?)")x";
    for (const std::string& text : texts)
        EXPECT_EQ(regex_first_group(pattern, text),
                  kd::chained_first_group(text, {"<meta", "property=\"og:image\""}, "content=\"([^\"]*?)\""))
            << text;
}

TEST(ChainedFirstGroup, StaysQuickOnAPageFullOfItsKeys)
{
    // Boost.Regex spends minutes on this before giving up.
    const std::string page = padded_page("<meta property=\"og:image\" ", 8u << 20, "");
    EXPECT_EQ("", kd::chained_first_group(page, {"<meta", "property=\"og:image\""}, "content=\"([^\"]*?)\""));
}

class FetchThumbnail : public ::testing::Test {
protected:
    loopback_site_server site;
};

TEST_F(FetchThumbnail, BytesOrNone)
{
    site.page("/t.jpg", thumbnail_bytes(), "image/jpeg");
    site.page("/empty.jpg", "", "image/jpeg");

    const auto picture = kd::fetch_thumbnail(site.url("/t.jpg"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *picture);
    const auto empty = kd::fetch_thumbnail(site.url("/empty.jpg"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(kd::fetch_thumbnail(site.url("/missing.jpg")));
    // Neither an address the request layer rejects nor an empty one fails
    // anything; the empty one is not even asked for.
    EXPECT_FALSE(kd::fetch_thumbnail("//no-scheme/t.jpg"));
    EXPECT_FALSE(kd::fetch_thumbnail("https://" + site.authority() + "/t.jpg"));
    EXPECT_FALSE(kd::fetch_thumbnail(""));
    // A picture address from a page never reads this machine's files.
    EXPECT_FALSE(kd::fetch_thumbnail("file:///etc/hostname"));
    EXPECT_EQ(2u + 1u, site.requests().size());
}

// The request layer reads a scheme in any case, and so does the check that
// keeps page-made addresses to plain HTTP (the captions use the same one).
TEST_F(FetchThumbnail, SchemeInAnyCase)
{
    site.page("/t.jpg", thumbnail_bytes(), "image/jpeg");
    for (const std::string scheme : {"HTTP://", "Http://"}) {
        const auto picture = kd::fetch_thumbnail(scheme + site.authority() + "/t.jpg");
        ASSERT_TRUE(picture) << scheme;
        EXPECT_EQ(as_bytes(thumbnail_bytes()), *picture) << scheme;
    }
    EXPECT_FALSE(kd::fetch_thumbnail("FILE:///etc/hostname"));
    EXPECT_EQ(2u, site.requests().size());
}

TEST_F(FetchThumbnail, ServicePageCarriesItsCookies)
{
    site.page("/p", "body", "text/html", {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3;"}});
    const kd::service_page page = kd::fetch_service_page(site.url("/p"), "Keep-Alive");
    EXPECT_EQ("body", page.body);
    EXPECT_FALSE(page.cookies.empty());
    EXPECT_EQ(0u, page.cookies.find("a=1"));
    EXPECT_THROW(kd::fetch_service_page(site.url("/gone"), ""), kd::url_parser::exception);
}

} // namespace
