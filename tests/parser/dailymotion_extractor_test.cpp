#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/dailymotion_extractor.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

// The stand-in of the Dailymotion site: the video page, its picture and
// the stream files of its player settings, all on one loopback server that
// also plays the site root the probes name as their Referer.
class DailymotionExtractor : public ::testing::Test {
protected:
    loopback_site_server site;
    host_override service_host{kd::service_hosts::dailymotion, "127.0.0.1"};
    // Members initialise in declaration order, so site must stay above this line: site.authority()
    // is read here and would otherwise come from an unconstructed server.
    host_override site_root{kd::service_hosts::dailymotion_site, site.authority()};

    // Both cookies carry attributes, and the extractor passes on only their name=value parts
    // joined as "ff=off; lang=en_US", which the format and probe checks expect.
    void serve_page(const std::string& path, const std::string& body)
    {
        site.page(path, body, "text/html; charset=utf-8",
                  {{"Set-Cookie", "ff=off; path=/; domain=127.0.0.1"}, {"Set-Cookie", "lang=en_US; path=/"}});
    }

    // A page holding only a player sequence made of the given members.
    static std::string sequence_page(const std::string& members)
    {
        // The members are wrapped in braces and URL-encoded because dailymotion_get_sequence
        // returns the value still encoded and the extractor decodes it before reading members.
        return "<script>so.addVariable(\"sequence\", \"" + url_encode("{" + members + "}") + "\");</script>";
    }
};

// The page names sd before hq and the probes run in that order, yet hq comes back first, so the
// ordering is applied after probing.
TEST_F(DailymotionExtractor, ResolvesAVideoWithTheBetterStreamFirst)
{
    serve_page("/video/x1abc", fixture("dailymotion", "video.html", site.authority()));
    site.page("/thumbs/x1abc.jpg", thumbnail_bytes(), "image/jpeg");
    site.stream("/cdn/x1abc-sd.mp4", "video/x-flv", 4000000);
    site.stream("/cdn/x1abc-hq.mp4", "video/mp4", 9000000);

    const std::string page_url = site.url("/video/x1abc");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    // The escape is decoded and the sequence's plus signs are blanks.
    EXPECT_EQ("Caf\xC3\xA9 au lait", video->title_utf8);
    // title() converts the UTF-8 bytes to wide text, so the two bytes C3 A9 become the single
    // character U+00E9.
    EXPECT_EQ(L"Caf\u00e9 au lait", video->title());
    EXPECT_EQ(125000, video->duration_ms);
    EXPECT_EQ(page_url, video->page_url);
    ASSERT_TRUE(video->thumbnail);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *video->thumbnail);

    ASSERT_EQ(2u, video->formats.size());
    const kd::media_format& hq = video->formats[0];
    const kd::media_format& sd = video->formats[1];
    EXPECT_EQ(site.url("/cdn/x1abc-hq.mp4"), hq.first->url());
    // The hq stream, answered as video/mp4, gets quality 6 and container 3; the sd one, answered
    // as video/x-flv, gets quality 8 and container 2.
    EXPECT_EQ(6, hq.second->quality());
    EXPECT_EQ(3, hq.second->container());
    EXPECT_EQ(9000000u, hq.first->content_length());
    // The sd address keeps the query the page gave it, and its probe sends that query too.
    EXPECT_EQ(site.url("/cdn/x1abc-sd.mp4?auth=1"), sd.first->url());
    EXPECT_EQ(8, sd.second->quality());
    EXPECT_EQ(2, sd.second->container());
    for (const kd::media_format& f : video->formats) {
        EXPECT_EQ("ff=off; lang=en_US", f.first->cookies());
        EXPECT_EQ(125000, f.second->duration_ms());
        EXPECT_EQ(2, f.second->video_codec());
        EXPECT_EQ(2, f.second->audio_codec());
    }

    // The probes' Referer is the site root plus the player path read from the page's SWFObject
    // call, query included; the page and picture fetches send none.
    const std::string referer = "http://" + site.authority() + "/swf/video/x1abc?autoPlay=1";
    // Page, then picture, then probes: the thumbnail is fetched before any stream is probed.
    const std::vector<seen_request> want = {
        {"GET", "/video/x1abc", "", ""},
        {"GET", "/thumbs/x1abc.jpg", "", ""},
        {"HEAD", "/cdn/x1abc-sd.mp4", "ff=off; lang=en_US", referer},
        {"HEAD", "/cdn/x1abc-hq.mp4", "ff=off; lang=en_US", referer},
    };
    EXPECT_EQ(want, seen_requests(site));
    const auto requests = site.requests();
    ASSERT_EQ(4u, requests.size());
    // The Connection header is compared case for case: "Keep-Alive" on the page fetch, none on the
    // picture fetch and "keep-alive" on the probes.
    EXPECT_EQ("Keep-Alive", requests[0].head.header("Connection"));
    EXPECT_FALSE(requests[1].head.has_header("Connection"));
    EXPECT_EQ("keep-alive", requests[2].head.header("Connection"));
    EXPECT_EQ("auth=1", requests[2].query);
}

TEST_F(DailymotionExtractor, OnlyTheHigherStreamAndNoPlayerPath)
{
    serve_page("/video/x2", fixture("dailymotion", "hq_only.html", site.authority()));
    site.stream("/cdn/x2-hq.mp4", "video/mp4", 1000);

    const parse_outcome outcome = parse_and_wait(site.url("/video/x2"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("Short clip", video->title_utf8);
    EXPECT_EQ(7000, video->duration_ms);
    EXPECT_FALSE(video->thumbnail);
    ASSERT_EQ(1u, video->formats.size());
    EXPECT_EQ(6, video->formats[0].second->quality());

    // An empty "sdURL" is skipped and no picture is asked for; without a
    // player path the Referer is the site root alone.
    const std::vector<seen_request> want = {
        {"GET", "/video/x2", "", ""},
        {"HEAD", "/cdn/x2-hq.mp4", "ff=off; lang=en_US", "http://" + site.authority()},
    };
    EXPECT_EQ(want, seen_requests(site));
}

// The sd probe gets a 5-byte text/plain answer and hq is not registered, so both probes fail; the
// parse still succeeds with title, duration and thumbnail and no formats.
TEST_F(DailymotionExtractor, ProbesThatFailGiveTheVideoWithoutFormats)
{
    serve_page("/video/x1abc", fixture("dailymotion", "video.html", site.authority()));
    site.page("/thumbs/x1abc.jpg", thumbnail_bytes(), "image/jpeg");
    site.route("HEAD", "/cdn/x1abc-sd.mp4", [](const site_request&) { return stream_head("text/plain", 5); });

    const parse_outcome outcome = parse_and_wait(site.url("/video/x1abc"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_EQ(125000, video->duration_ms);
    EXPECT_TRUE(video->thumbnail);
    // Page, picture and both probes: a failed first probe does not stop the second.
    EXPECT_EQ(4u, site.requests().size());
}

// With nothing registered the page fetch itself fails, giving parse_error and no result after one
// request.
TEST_F(DailymotionExtractor, PageThatCannotBeFetchedIsAParseError)
{
    const parse_outcome outcome = parse_and_wait(site.url("/video/x1abc"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(1u, site.requests().size());
}

// Without a sequence nothing is probed; every field keeps its default and only the page is
// requested.
TEST_F(DailymotionExtractor, PageWithoutSequenceGivesAnEmptyVideo)
{
    serve_page("/video/x3", "<html><body>Video not available</body></html>");
    const parse_outcome outcome = parse_and_wait(site.url("/video/x3"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("", video->title_utf8);
    EXPECT_EQ(0, video->duration_ms);
    EXPECT_FALSE(video->thumbnail);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_EQ(1u, site.requests().size());
}

TEST_F(DailymotionExtractor, HostilePagesEndInAResultOrAParseError)
{
    site.stream("/cdn/x1abc-sd.mp4", "video/x-flv", 4000000);
    site.stream("/cdn/x1abc-hq.mp4", "video/mp4", 9000000);
    const std::string video_page = fixture("dailymotion", "video.html", site.authority());

    // A huge page of markup before the player.
    serve_page("/video/x1abc",
               padded_page("<div class=\"filler\">SWFObject sequence</div>\n", huge_page_size, video_page));
    parse_outcome outcome = parse_and_wait(site.url("/video/x1abc"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ(2u, outcome.video()->formats.size());

    // JSON-escaped slashes and a trailing comma let copies be concatenated into one member list.
    const std::string stream = "\"sdURL\":\"http:\\/\\/" + site.authority() + "\\/cdn\\/x1abc-sd.mp4\",";
    std::string repeated;
    for (int i = 0; i < 1000; ++i)
        repeated += stream;
    const struct {
        std::string members;
        std::size_t formats;
    } cases[] = {
        // A duration of 20 digits is no duration.
        {stream + "\"videoDuration\":12345678901234567890", 1},
        // One stream named a thousand times is probed once.
        {repeated + "\"videoDuration\":10", 1},
        // An escape with far more digits than a character holds.
        {stream + "\"videoTitle\":\"A\\uFFFFFFFFFFFFFFFFFFFFFFFF\"", 1},
        // Escapes of lone surrogate halves.
        {stream + "\"videoTitle\":\"\\uD800\\uDFFF\\u0000\"", 1},
    };
    for (const auto& c : cases) {
        serve_page("/video/h", sequence_page(c.members));
        outcome = parse_and_wait(site.url("/video/h"));
        ASSERT_TRUE(outcome.called) << c.members.substr(0, 80);
        if (outcome.code == kd::url_parser::no_error) {
            EXPECT_EQ(c.formats, outcome.video()->formats.size()) << c.members.substr(0, 80);
            // Durations are whole seconds times 1000, so any value read, including 0 for none, is
            // a multiple of 1000.
            EXPECT_EQ(0, outcome.video()->duration_ms % 1000);
        } else {
            EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
        }
    }
}

// The path reader allows blanks before the parenthesis and gives "" for an empty argument; the
// sequence reader needs the addVariable call form, allows blanks and tabs around the comma, and
// returns the value undecoded.
TEST(DailymotionReaders, PagePatterns)
{
    EXPECT_EQ("/swf/x", kd::dailymotion_get_swfobject_path("new SWFObject ( \"/swf/x\", \"id\")"));
    EXPECT_EQ("", kd::dailymotion_get_swfobject_path("new SWFObject(\"\")"));
    EXPECT_EQ("a%22b", kd::dailymotion_get_sequence("addVariable(\"sequence\" ,\t\"a%22b\")"));
    EXPECT_EQ("", kd::dailymotion_get_sequence("\"sequence\": \"x\""));

}

} // namespace
