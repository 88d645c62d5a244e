#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/vimeo_extractor.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

// The only signature and timestamp the player accepts for clip 127 in the tests that use them;
// player_url builds expected addresses from them too.
const char clip_signature[] = "5f1e0c9a77b2";
const char clip_timestamp[] = "1355300000";

// The stand-in of the Vimeo site and its player: pages and pictures by
// path, and a player that answers a probe with a stream only for the clip,
// signature and timestamp it was given.
class VimeoExtractor : public ::testing::Test {
protected:
    // Its authority (host and port) is fed into the fixtures and into the player host override
    // below.
    loopback_site_server site;
    host_override vimeo_host{kd::service_hosts::vimeo, "127.0.0.1"};
    // Must stay declared after site, because members are initialised in declaration order and this
    // one reads site.authority().
    host_override player_host{kd::service_hosts::vimeo_player, site.authority()};

    // Registers the probe route; a probe gets a stream head only when clip_id, sig and time all
    // match. The accepted qualities are hd (video/mp4, 3000000 bytes), sd (video/mp4, 2000000) and
    // mobile (video/x-flv, 1000000); any other quality gets a 404.
    void serve_player(const std::string& clip_id, const std::string& signature, const std::string& timestamp)
    {
        // Captures by value, so the handler keeps its own copies of the arguments after
        // serve_player returns.
        site.route("HEAD", "/play_redirect", [=](const site_request& r) {
            if (r.query_value("clip_id") != clip_id || r.query_value("sig") != signature
                || r.query_value("time") != timestamp)
                return not_found_reply();
            const std::string quality = r.query_value("quality");
            if (quality == "hd")
                return stream_head("video/mp4", 3000000);
            if (quality == "sd")
                return stream_head("video/mp4", 2000000);
            if (quality == "mobile")
                return stream_head("video/x-flv", 1000000);
            return not_found_reply();
        });
    }

    void serve_page(const std::string& path, const std::string& body)
    {
        // Every page sets the vuid cookie; the tests expect probes to send back only "vuid=pl123",
        // without the path attribute.
        site.page(path, body, "text/html; charset=utf-8", {{"Set-Cookie", "vuid=pl123; path=/"}});
    }

    // Compared as an exact string with each format's address, so the parameter order clip_id, sig,
    // time, quality must be the one the extractor writes.
    std::string player_url(const std::string& clip_id, const std::string& quality) const
    {
        return site.url("/play_redirect?clip_id=" + clip_id + "&sig=" + clip_signature + "&time="
                        + clip_timestamp + "&quality=" + quality);
    }
};

TEST_F(VimeoExtractor, ResolvesAClipWithItsStreamsInQualityOrder)
{
    serve_page("/127", fixture("vimeo", "clip.html", site.authority()));
    site.page("/thumbs/127.jpg", thumbnail_bytes(), "image/jpeg");
    serve_player("127", clip_signature, clip_timestamp);

    // The address's first number is the loopback host's 127, which is this
    // stand-in's clip id, so the first pass succeeds.
    const std::string page_url = site.url("/127");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("Harbour at dawn", video->title_utf8);
    EXPECT_EQ(L"Harbour at dawn", video->title());
    // The fixture's "duration": 3600 seconds times 1000 gives 3600000 ms.
    EXPECT_EQ(3600000, video->duration_ms);
    EXPECT_EQ(page_url, video->page_url);
    EXPECT_FALSE(video->subtitles);
    ASSERT_TRUE(video->thumbnail);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *video->thumbnail);
    // The single entry in the result is marked parsed.
    EXPECT_TRUE(outcome.result->get(0)->parsed);

    // One row per stream in the page's listed order. The quality code and container come from the
    // stream and its probe: mp4 gives container 3, x-flv gives 2.
    const struct {
        std::string quality;
        int code;
        int container;
        std::uint64_t length;
    } expected[] = {{"hd", 5, 3, 3000000}, {"sd", 8, 3, 2000000}, {"mobile", 10, 2, 1000000}};
    ASSERT_EQ(3u, video->formats.size());
    for (std::size_t i = 0; i < 3; ++i) {
        const kd::media_format& f = video->formats[i];
        EXPECT_EQ(player_url("127", expected[i].quality), f.first->url()) << i;
        EXPECT_EQ(expected[i].length, f.first->content_length()) << i;
        // The page's cookie is carried on every format, even though the page's Set-Cookie also had
        // "path=/".
        EXPECT_EQ("vuid=pl123", f.first->cookies()) << i;
        EXPECT_EQ("", f.first->extra()) << i;
        EXPECT_EQ(expected[i].code, f.second->quality()) << i;
        EXPECT_EQ(expected[i].container, f.second->container()) << i;
        // Both codecs are 2 for every stream here, the flv one included.
        EXPECT_EQ(2, f.second->video_codec());
        EXPECT_EQ(2, f.second->audio_codec());
        EXPECT_EQ(3600000, f.second->duration_ms());
    }

    // Page, then thumbnail, then one probe per quality. Only the probes send a cookie.
    const std::vector<seen_request> want = {
        {"GET", "/127", "", ""},
        {"GET", "/thumbs/127.jpg", "", ""},
        {"HEAD", "/play_redirect", "vuid=pl123", ""},
        {"HEAD", "/play_redirect", "vuid=pl123", ""},
        {"HEAD", "/play_redirect", "vuid=pl123", ""},
    };
    EXPECT_EQ(want, seen_requests(site));
    const auto requests = site.requests();
    ASSERT_EQ(5u, requests.size());
    // Only the page request asks for Keep-Alive; the thumbnail and the first probe send no
    // Connection header.
    EXPECT_EQ("Keep-Alive", requests[0].head.header("Connection"));
    EXPECT_FALSE(requests[1].head.has_header("Connection"));
    EXPECT_FALSE(requests[2].head.has_header("Connection"));
    EXPECT_EQ("hd", requests[2].query_value("quality"));
    EXPECT_EQ("sd", requests[3].query_value("quality"));
    EXPECT_EQ("mobile", requests[4].query_value("quality"));
}

// The page's own number is 76979871, but the address's first number is still the host's 127, so
// the first pass probes the wrong clip.
TEST_F(VimeoExtractor, TakesTheCanonicalClipIdWhenTheAddressNumberIsNotTheClip)
{
    serve_page("/videos/76979871", fixture("vimeo", "moved.html", site.authority()));
    // An empty body is served as the thumbnail.
    site.page("/thumbs/76979871.jpg", "", "image/jpeg");
    // The player accepts only these values for 76979871, so the second pass succeeds only if they
    // were read from moved.html.
    serve_player("76979871", "a0b1c2d3", "1355300100");

    const std::string page_url = site.url("/videos/76979871");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("Lighthouse keeper", video->title_utf8);
    // 95 seconds gives 95000 ms.
    EXPECT_EQ(95000, video->duration_ms);
    // An empty picture is still a picture.
    ASSERT_TRUE(video->thumbnail);
    EXPECT_TRUE(video->thumbnail->empty());
    ASSERT_EQ(2u, video->formats.size());
    // This page lists two streams: sd (8), then mobile (10).
    EXPECT_EQ(8, video->formats[0].second->quality());
    EXPECT_EQ(10, video->formats[1].second->quality());

    // The first pass asks for clip 127 (the host's number), is refused, and
    // the second pass asks again with the page's canonical id.
    const auto requests = site.requests();
    // Eight requests make two passes of page, picture and two probes each.
    ASSERT_EQ(8u, requests.size());
    EXPECT_EQ("/videos/76979871", requests[0].path);
    EXPECT_EQ("/thumbs/76979871.jpg", requests[1].path);
    EXPECT_EQ("127", requests[2].query_value("clip_id"));
    EXPECT_EQ("127", requests[3].query_value("clip_id"));
    EXPECT_EQ("/videos/76979871", requests[4].path);
    EXPECT_EQ("/thumbs/76979871.jpg", requests[5].path);
    EXPECT_EQ("76979871", requests[6].query_value("clip_id"));
    EXPECT_EQ("sd", requests[6].query_value("quality"));
    EXPECT_EQ("76979871", requests[7].query_value("clip_id"));
    EXPECT_EQ("mobile", requests[7].query_value("quality"));
}

// A probe that answers with a non-video type counts as failed, just like a 404. An empty format
// list still ends with no_error and a video record.
TEST_F(VimeoExtractor, ProbesThatFailGiveTheVideoWithoutFormats)
{
    serve_page("/127", fixture("vimeo", "clip.html", site.authority()));
    site.page("/thumbs/127.jpg", thumbnail_bytes(), "image/jpeg");
    site.route("HEAD", "/play_redirect", [](const site_request& r) {
        // One answer that is no video, the others refused.
        return r.query_value("quality") == "hd" ? stream_head("text/html", 10) : not_found_reply();
    });

    const parse_outcome outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_EQ("Harbour at dawn", video->title_utf8);
    EXPECT_EQ(3600000, video->duration_ms);
    EXPECT_TRUE(video->thumbnail);
    // Both passes ran in full: page, picture and three probes each.
    EXPECT_EQ(10u, site.requests().size());
}

TEST_F(VimeoExtractor, PageThatCannotBeFetchedIsAParseError)
{
    // No route is registered, so the page fetch fails on both passes and no result is delivered.
    const parse_outcome outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_FALSE(outcome.result);
    // Each pass asked for the page once.
    const std::vector<seen_request> want = {{"GET", "/127", "", ""}, {"GET", "/127", "", ""}};
    EXPECT_EQ(want, seen_requests(site));
}

TEST_F(VimeoExtractor, PageWithoutSignatureFailsBothPassesWithoutProbing)
{
    // Without a signature the pass stops after the page: no thumbnail request and no probes.
    serve_page("/127", fixture("vimeo", "bare.html", site.authority()));
    const parse_outcome outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    const std::vector<seen_request> want = {{"GET", "/127", "", ""}, {"GET", "/127", "", ""}};
    EXPECT_EQ(want, seen_requests(site));
}

TEST_F(VimeoExtractor, HostilePagesEndInAResultOrAParseError)
{
    serve_player("127", clip_signature, clip_timestamp);
    const std::string clip = fixture("vimeo", "clip.html", site.authority());

    // A huge page of ordinary markup before the player settings: read in full.
    serve_page("/127", padded_page("<p>Lorem ipsum dolor sit amet.</p>\n", huge_page_size, clip));
    // The padding comes before the whole clip page, so success shows that the readers scan the
    // full body.
    parse_outcome outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ(3u, outcome.video()->formats.size());

    // A huge page of the keys the readers look for, never followed by a value:
    // nothing found, quickly, rather than a search that runs for minutes.
    serve_page("/127", padded_page("<link rel=\"canonical\" \"signature\" \"timestamp\" \"title\" \"qualities\" [",
                                   huge_page_size, ""));
    outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);

    // One stream listed a thousand times: a bounded number of probes.
    std::string repeated = "\"hd\"";
    for (int i = 1; i < 1000; ++i)
        repeated += ",\"hd\"";
    std::string page = clip;
    boost::algorithm::replace_all(page, "[\"hd\",\"sd\",\"mobile\"]", "[" + repeated + "]");
    // A 20-digit duration replaces 3600, so both the record and every format must report 0.
    boost::algorithm::replace_all(page, "\"duration\": 3600", "\"duration\": 12345678901234567890");
    serve_page("/127", page);
    // Cleared so that the count below covers only this parse. It succeeds on the first pass: page
    // plus thumbnail plus one probe per kept stream.
    site.clear_requests();
    outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    ASSERT_EQ(kd::max_vimeo_qualities, outcome.video()->formats.size());
    for (const kd::media_format& f : outcome.video()->formats) {
        EXPECT_EQ(5, f.second->quality());
        EXPECT_EQ(0, f.second->duration_ms());
    }
    // A 20-digit duration is no duration.
    EXPECT_EQ(0, outcome.video()->duration_ms);
    EXPECT_EQ(2 + kd::max_vimeo_qualities, site.requests().size());
}

TEST_F(VimeoExtractor, ProbeWithANonNumericLengthEndsThePass)
{
    serve_page("/127", fixture("vimeo", "clip.html", site.authority()));
    site.route("HEAD", "/play_redirect", [](const site_request&) {
        site_reply reply;
        reply.headers = {{"Content-Type", "video/mp4"}, {"Content-Length", "lots"}};
        // Keeps the server from writing its own length, so the probe's only Content-Length is the
        // non-numeric "lots".
        reply.omit_content_length = true;
        return reply;
    });
    const parse_outcome outcome = parse_and_wait(site.url("/127"));
    ASSERT_TRUE(outcome.called);
    // The bad length fails the parse outright instead of just dropping that format.
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
}

TEST(VimeoReaders, QualityNames)
{
    // Quotes are stripped only where they touch an item's ends. No array, or an unclosed one,
    // gives a single empty name. An empty first array gives way to the next one. A 4u << 20
    // (4194304) byte run of brackets must still return promptly with one empty name.
    const struct {
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {R"x("qualities":["hd","sd","mobile"])x", {"hd", "sd", "mobile"}},
        // A blank after a comma stays, and so does the opening quote behind it.
        {R"x("qualities": ["hd", "sd"])x", {"hd", " \"sd"}},
        {R"x("qualities":["hd",,"sd"])x", {"hd", "", "sd"}},
        {R"x("qualities":["HD"])x", {"HD"}},
        {R"x(no array here)x", {""}},
        {R"x("qualities": [ )x", {""}},
        {R"x("qualities":[]], "x":["hd"])x", {"hd"}},
        {R"x("qualities":["""hd"""])x", {"hd"}},
        {R"x("qualities"]: [)x" + std::string(4u << 20, '['), {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.names, kd::vimeo_get_qualities(c.body)) << c.body;
}

TEST(VimeoReaders, FieldsAsThePageWritesThem)
{
    // The first number in the address wins, so the loopback host's 127 is taken over the path's
    // 99; an address with no number gives an empty id.
    EXPECT_EQ("127", kd::vimeo_clip_id_from_url("http://127.0.0.1:8080/99"));
    EXPECT_EQ("99", kd::vimeo_clip_id_from_url("http://vimeo.com/99"));
    EXPECT_EQ("", kd::vimeo_clip_id_from_url("http://vimeo.com/channels/staff"));
    // The page's escaped slashes come back as plain slashes.
    EXPECT_EQ("http://i.example/t.jpg", kd::vimeo_get_thumbnail(R"x("thumbnail":"http:\/\/i.example\/t.jpg")x"));
    // An escaped quote ends the title; its backslash stays.
    EXPECT_EQ("Say \\", kd::vimeo_get_title(R"x("title":"Say \"hi\"")x"));
    EXPECT_EQ("", kd::vimeo_get_title("no title"));
    // A zero duration is read as the string "0", not as absent.
    EXPECT_EQ("0", kd::vimeo_get_duration(R"x("duration":0)x"));
}

// The linear readers must give exactly what the regular expressions they
// stand for give.
TEST(VimeoReaders, AgreeWithTheirRegularExpressions)
{
    // Each body probes an edge of the patterns: lazy gaps, repeated keys, empty values, line
    // breaks, the wrong order of attributes, missing values and signs before digits.
    const std::string bodies[] = {
        R"x({"signature":"abc","timestamp":12,"duration":30,"title":"T","thumbnail":"x"})x",
        R"x("signature" "timestamp" : "" "v" 7 "title":"" "title" : "second" "duration" x:y 44)x",
        R"x(<link rel="x" href="/1"><link rel="canonical" href="/abc" href="/42">)x",
        R"x(<link rel= "canonical" href="/7")x",
        R"x("signature":"", "signature": "late")x",
        R"x("title")x" "\n:\n\"multi\nline\"",
        R"x("title":""title":"x")x",
        R"x("title"x"title":"abc")x",
        R"x("thumbnail":"" ""next"")x",
        "",
        R"x("signature":)x",
        R"x("timestamp": - 5)x",
    };
    // Each reader is paired with the regular expression whose first capture group it must
    // reproduce.
    const struct {
        std::string (*reader)(const std::string&);
        std::string pattern;
    } readers[] = {
        {kd::vimeo_get_canonical_clip_id, R"x(<link.*?rel=.*?"canonical".*?href="\/(\d+)")x"},
        {kd::vimeo_get_signature, R"x("signature".*?:.*?"([^"]+)")x"},
        {kd::vimeo_get_timestamp, R"x("timestamp".*?:.*?([\d]+))x"},
        {kd::vimeo_get_duration, R"x("duration".*?:.*?([\d]+))x"},
        {kd::vimeo_get_title, R"x("title"[^:]*:[^"]*"([^"]+)")x"},
    };
    for (const auto& reader : readers) {
        for (const std::string& body : bodies)
            EXPECT_EQ(regex_first_group(reader.pattern, body), reader.reader(body)) << reader.pattern << " / " << body;
    }
}

} // namespace
