#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/facebook_extractor.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

// The stand-in of the Facebook site: the video page, its picture and the
// two stream files its script names.
class FacebookExtractor : public ::testing::Test {
protected:
    loopback_site_server site;
    // Only the service host is redirected; there is no site-root override, and the probes send an
    // empty Referer.
    host_override service_host{kd::service_hosts::facebook, "127.0.0.1"};

    void serve_page(const std::string& path, const std::string& body)
    {
        // The cookie carries expiry and path attributes, and only datr=Zx9 reaches the formats and
        // the probes.
        site.page(path, body, "text/html; charset=utf-8", {{"Set-Cookie", "datr=Zx9; expires=Sat, 12 Dec 2026 10:00:00 GMT; path=/"}});
    }

    // A page whose script holds the given pairs.
    std::string pair_page(const std::string& pairs) const { return "<script>var v = [" + pairs + "];</script>"; }

    // Names a path on this server, so a stream registered there answers the probe.
    std::string low_stream_pair() const
    {
        return "\"lowqual_src\", \"http://" + site.authority() + "/v/fb1015_low.mp4\"";
    }
};

// Low is named and probed first, yet high comes back first.
TEST_F(FacebookExtractor, ResolvesAVideoWithTheHigherStreamFirst)
{
    serve_page("/video/video.php", fixture("facebook", "video.html", site.authority()));
    site.page("/thumbs/fb1015.jpg", thumbnail_bytes(), "image/jpeg");
    site.stream("/v/fb1015_low.mp4", "video/mp4", 3000000);
    site.stream("/v/fb1015_high.mp4", "video/mp4", 8000000);

    const std::string page_url = site.url("/video/video.php?v=1015");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    // The escaped percent sign yields the slash, the plus signs blanks.
    EXPECT_EQ("AC/DC live at the harbour", video->title_utf8);
    EXPECT_EQ(L"AC/DC live at the harbour", video->title());
    // "video_length" counts seconds.
    EXPECT_EQ(90000, video->duration_ms);
    EXPECT_EQ(page_url, video->page_url);
    ASSERT_TRUE(video->thumbnail);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *video->thumbnail);

    ASSERT_EQ(2u, video->formats.size());
    EXPECT_EQ(site.url("/v/fb1015_high.mp4"), video->formats[0].first->url());
    EXPECT_EQ(6, video->formats[0].second->quality());
    EXPECT_EQ(8000000u, video->formats[0].first->content_length());
    // The low address keeps the page's query, which its probe sends as well.
    EXPECT_EQ(site.url("/v/fb1015_low.mp4?oh=abc&oe=5"), video->formats[1].first->url());
    EXPECT_EQ(8, video->formats[1].second->quality());
    for (const kd::media_format& f : video->formats) {
        EXPECT_EQ("datr=Zx9", f.first->cookies());
        EXPECT_EQ(3, f.second->container());
        EXPECT_EQ(90000, f.second->duration_ms());
    }

    // Page, picture, then the low and high probes, each probe with the page cookie and no Referer.
    const std::vector<seen_request> want = {
        {"GET", "/video/video.php", "", ""},
        {"GET", "/thumbs/fb1015.jpg", "", ""},
        {"HEAD", "/v/fb1015_low.mp4", "datr=Zx9", ""},
        {"HEAD", "/v/fb1015_high.mp4", "datr=Zx9", ""},
    };
    EXPECT_EQ(want, seen_requests(site));
    const auto requests = site.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("v=1015", requests[0].query);
    // The page is asked for without a Connection header, the probes with
    // keep-alive.
    EXPECT_FALSE(requests[0].head.has_header("Connection"));
    EXPECT_FALSE(requests[1].head.has_header("Connection"));
    EXPECT_EQ("keep-alive", requests[2].head.header("Connection"));
    EXPECT_EQ("oh=abc&oe=5", requests[2].query);
}

// The high probe answers 10 bytes of application/octet-stream, and neither the low stream nor the
// picture is registered, so no format or thumbnail survives; the parse still succeeds with the
// title.
TEST_F(FacebookExtractor, ProbesThatFailGiveTheVideoWithoutFormats)
{
    serve_page("/video/video.php", fixture("facebook", "video.html", site.authority()));
    site.route("HEAD", "/v/fb1015_high.mp4", [](const site_request&) { return stream_head("application/octet-stream", 10); });

    const parse_outcome outcome = parse_and_wait(site.url("/video/video.php?v=1015"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_EQ("AC/DC live at the harbour", video->title_utf8);
    EXPECT_FALSE(video->thumbnail);
    EXPECT_EQ(4u, site.requests().size());
}

// With nothing registered the page fetch fails, giving parse_error after a single request.
TEST_F(FacebookExtractor, PageThatCannotBeFetchedIsAParseError)
{
    const parse_outcome outcome = parse_and_wait(site.url("/video/video.php?v=1"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ(1u, site.requests().size());
}

// parse_facebook is called directly with an https page address; the page is still served by the
// plain-HTTP server, while page_url keeps the address as given. The flv answer gives container 2,
// and the low stream quality 8.
TEST_F(FacebookExtractor, SecureAddressIsFetchedPlainAndKeptAsGiven)
{
    serve_page("/video/video.php", pair_page(low_stream_pair()));
    site.stream("/v/fb1015_low.mp4", "video/x-flv", 10);
    const std::string secure = "https://" + site.authority() + "/video/video.php?v=2";
    const auto entry = kd::parse_facebook(secure);
    ASSERT_TRUE(entry);
    EXPECT_EQ(secure, entry->impl->page_url);
    ASSERT_EQ(1u, entry->impl->formats.size());
    EXPECT_EQ(2, entry->impl->formats[0].second->container());
    EXPECT_EQ(8, entry->impl->formats[0].second->quality());
}

TEST_F(FacebookExtractor, PageValueCases)
{
    site.stream("/v/fb1015_low.mp4", "video/mp4", 10);
    std::string repeated;
    for (int i = 0; i < 1000; ++i)
        repeated += low_stream_pair() + ",";
    const struct {
        std::string name;
        std::string pairs;
        std::string title;
        // Only a whole count of seconds, with at most a leading plus, gives milliseconds;
        // decimals, negatives and values past 32-bit milliseconds give 0.
        std::int32_t duration_ms;
        // An https stream is skipped without failing the parse, and a thousand copies of one
        // stream give a single format.
        std::size_t formats;
    } cases[] = {
        {"escaped plus", "\"video_title\", \"1\\u00252B1\"", "1 1", 0, 0},
        {"UTF-8 title", "\"video_title\", \"Caf\\u0025C3\\u0025A9+\\u0025E2\\u002582\\u0025AC\"",
         "Caf\xC3\xA9 \xE2\x82\xAC", 0, 0},
        {"Latin-1 title", "\"video_title\", \"Caf\\u0025E9\"", "Caf\xC3\xA9", 0, 0},
        {"escaped quote ends the title", "\"video_title\", \"Say \\\"hi\\\"\"", "Say \\", 0, 0},
        {"signed length", "\"video_length\", \"+90\"", "", 90000, 0},
        {"decimal length", "\"video_length\", \"90.5\"", "", 0, 0},
        {"20-digit length", "\"video_length\", \"12345678901234567890\"", "", 0, 0},
        {"negative length", "\"video_length\", \"-90\"", "", 0, 0},
        {"length beyond 32-bit ms", "\"video_length\", \"2147484\"", "", 0, 0},
        // 0xFFFFFF less 0x2500 leaves a lone surrogate half, written as
        // the wide-text conversion writes it.
        {"escape beyond a character", "\"video_title\", \"\\uFFFFFFFFFFFF\"", "\xED\xAB\xBF" "FFFFFF", 0, 0},
        {"https stream", "\"lowqual_src\", \"https://" + site.authority() + "/v/fb1015_low.mp4\"", "", 0, 0},
        {"one stream a thousand times", repeated + "\"video_length\", \"5\"", "", 5000, 1},
        {"no values at all", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        serve_page("/video/h", pair_page(c.pairs));
        site.clear_requests();
        const parse_outcome outcome = parse_and_wait(site.url("/video/h"));
        ASSERT_TRUE(outcome.called) << c.name;
        ASSERT_EQ(kd::url_parser::no_error, outcome.code) << c.name;
        EXPECT_EQ(c.title, outcome.video()->title_utf8) << c.name;
        EXPECT_EQ(c.duration_ms, outcome.video()->duration_ms) << c.name;
        EXPECT_EQ(c.formats, outcome.video()->formats.size()) << c.name;
        EXPECT_FALSE(outcome.video()->thumbnail) << c.name;
    }
}

// A scheme-less stream address is fatal, unlike the https case above, which is merely skipped.
TEST_F(FacebookExtractor, CandidateWithoutSchemeFailsTheParse)
{
    serve_page("/video/h", pair_page("\"highqual_src\", \"//cdn.example/v.mp4\""));
    const parse_outcome outcome = parse_and_wait(site.url("/video/h"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
}

// The filler repeats the keys video_title, lowqual_src and thumb_url ahead of the fixture, so the
// title and both streams must still come from the fixture's pairs after huge_page_size bytes.
TEST_F(FacebookExtractor, HugePage)
{
    site.stream("/v/fb1015_low.mp4", "video/mp4", 100);
    site.stream("/v/fb1015_high.mp4", "video/mp4", 100);
    serve_page("/video/video.php",
               padded_page("\"video_title\" \"lowqual_src\", x \"thumb_url\",\n", huge_page_size,
                           fixture("facebook", "video.html", site.authority())));
    const parse_outcome outcome = parse_and_wait(site.url("/video/video.php"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ(2u, outcome.video()->formats.size());
    EXPECT_EQ("AC/DC live at the harbour", outcome.video()->title_utf8);
}

TEST(FacebookReaders, PairValuesAndPlusSigns)
{
    // Blanks and newlines may surround the comma, a colon forms no pair, and an empty first value
    // is returned as found, so the later pair is never read.
    EXPECT_EQ("v", kd::js_pair_value("[\"k\" ,\n \"v\"]", "k"));
    EXPECT_EQ("", kd::js_pair_value("[\"k\": \"v\"]", "k"));
    EXPECT_EQ("", kd::js_pair_value("[\"k\", \"\", \"k\", \"later\"]", "k"));
    // Each plus becomes one blank, so two pluses give two blanks.
    std::string text = "a+b++c";
    kd::plus_to_space(text);
    EXPECT_EQ("a b  c", text);
}

} // namespace
