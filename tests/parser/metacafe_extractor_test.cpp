#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/metacafe_extractor.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

// The stand-in of the Metacafe site: the watch page, its picture and the
// stream files its media data names.
class MetacafeExtractor : public ::testing::Test {
protected:
    loopback_site_server site;
    host_override service_host{kd::service_hosts::metacafe, "127.0.0.1"};

    void serve_page(const std::string& path, const std::string& body)
    {
        // Only user=guest reaches the formats; the path attribute is dropped.
        site.page(path, body, "text/html; charset=utf-8", {{"Set-Cookie", "user=guest; path=/"}});
    }

    // A page with a title and the given script members; media data is
    // written URL-encoded, as the site does.
    static std::string member_page(const std::string& duration_member, const std::string& media_data)
    {
        // The title tag is fixed at "Hostile", so each case can check that the title survives
        // whatever the media data does.
        return "<meta name=\"title\" content=\"Hostile\" />\n<script>var flashVars = {" + duration_member
               + ",\"mediaData\":\"" + url_encode(media_data) + "\"};</script>";
    }

    std::string media_data(const std::string& standard_members) const
    {
        // Only the MP4 entry is filled, so these pages name the standard stream alone.
        return "{\"MP4\":{" + standard_members + "}}";
    }

    std::string standard_stream() const
    {
        // The key k1a2 makes the extractor append ?__gda__=k1a2 to this address.
        return "\"mediaURL\":\"http:\\/\\/" + site.authority() + "\\/ItemFiles\\/mc11.mp4\",\"key\":\"k1a2\"";
    }
};

// Standard is named and probed first, yet the high-definition format comes back first with quality
// 5, and the standard one with quality 8.
TEST_F(MetacafeExtractor, ResolvesAVideoWithTheHighDefinitionStreamFirst)
{
    serve_page("/watch/11/skateboard/", fixture("metacafe", "watch.html", site.authority()));
    site.page("/thumbs/mc11.jpg", thumbnail_bytes(), "image/jpeg");
    site.stream("/ItemFiles/mc11.mp4", "video/mp4", 5000000);
    site.stream("/ItemFiles/mc11-hd.mp4", "video/mp4", 12000000);

    const std::string page_url = site.url("/watch/11/skateboard/");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    // The title's entities stay as the page wrote them.
    EXPECT_EQ("Skateboard tricks &amp; fails", video->title_utf8);
    EXPECT_EQ(L"Skateboard tricks &amp; fails", video->title());
    EXPECT_EQ(125000, video->duration_ms);
    EXPECT_EQ(page_url, video->page_url);
    ASSERT_TRUE(video->thumbnail);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *video->thumbnail);

    ASSERT_EQ(2u, video->formats.size());
    EXPECT_EQ(site.url("/ItemFiles/mc11-hd.mp4"), video->formats[0].first->url());
    EXPECT_EQ(5, video->formats[0].second->quality());
    EXPECT_EQ(12000000u, video->formats[0].first->content_length());
    EXPECT_EQ(site.url("/ItemFiles/mc11.mp4?__gda__=k1a2"), video->formats[1].first->url());
    EXPECT_EQ(8, video->formats[1].second->quality());
    for (const kd::media_format& f : video->formats) {
        EXPECT_EQ("user=guest", f.first->cookies());
        EXPECT_EQ(3, f.second->container());
        EXPECT_EQ(125000, f.second->duration_ms());
    }

    const std::vector<seen_request> want = {
        {"GET", "/watch/11/skateboard/", "", ""},
        {"GET", "/thumbs/mc11.jpg", "", ""},
        {"HEAD", "/ItemFiles/mc11.mp4", "user=guest", ""},
        {"HEAD", "/ItemFiles/mc11-hd.mp4", "user=guest", ""},
    };
    EXPECT_EQ(want, seen_requests(site));
    const auto requests = site.requests();
    ASSERT_EQ(4u, requests.size());
    // "Keep-Alive" on the page fetch, no Connection header on the picture fetch and "keep-alive"
    // on the probes, compared case for case.
    EXPECT_EQ("Keep-Alive", requests[0].head.header("Connection"));
    EXPECT_FALSE(requests[1].head.has_header("Connection"));
    EXPECT_EQ("keep-alive", requests[2].head.header("Connection"));
    EXPECT_EQ("__gda__=k1a2", requests[2].query);
}

// The standard probe answers text/html, and neither the high-definition stream nor the picture is
// registered, so no format or thumbnail survives while the duration still reads 125000 ms.
TEST_F(MetacafeExtractor, ProbesThatFailGiveTheVideoWithoutFormats)
{
    serve_page("/watch/11/", fixture("metacafe", "watch.html", site.authority()));
    site.route("HEAD", "/ItemFiles/mc11.mp4", [](const site_request&) { return stream_head("text/html", 10); });

    const parse_outcome outcome = parse_and_wait(site.url("/watch/11/"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_FALSE(video->thumbnail);
    EXPECT_EQ(125000, video->duration_ms);
    EXPECT_EQ(4u, site.requests().size());
}

// With no page registered the parse gives parse_error after the single failed request.
TEST_F(MetacafeExtractor, PageThatCannotBeFetchedIsAParseError)
{
    const parse_outcome outcome = parse_and_wait(site.url("/watch/11/"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ(1u, site.requests().size());
}

// With no title tag the title falls back to "Unknown"; an empty tag gives "" instead.
TEST_F(MetacafeExtractor, PageWithoutTagsOrMembers)
{
    serve_page("/watch/12/", "<html><body>Removed</body></html>");
    const parse_outcome outcome = parse_and_wait(site.url("/watch/12/"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ("Unknown", outcome.video()->title_utf8);
    EXPECT_EQ(L"Unknown", outcome.video()->title());
    EXPECT_EQ(0, outcome.video()->duration_ms);
    EXPECT_TRUE(outcome.video()->formats.empty());
    // No picture named: nothing but the page is asked for.
    EXPECT_EQ(1u, site.requests().size());
}

TEST_F(MetacafeExtractor, MediaDataAndDurationCases)
{
    site.stream("/ItemFiles/mc11.mp4", "video/x-flv", 100);
    // Two hundred thousand unclosed brackets must yield no stream while the parse still finishes
    // with the title and duration.
    std::string deep(200000, '[');
    std::string wide = "{";
    // The padding reaches kd::max_media_data_size before the real stream is added, so the text
    // exceeds the reader's limit and gives no formats.
    while (wide.size() < kd::max_media_data_size)
        wide += "\"x\":1,";
    wide += standard_stream() + "}";
    std::string repeated = "{";
    // A thousand MP4 members naming the same stream still give one format.
    for (int i = 0; i < 1000; ++i)
        repeated += "\"MP4\":{" + standard_stream() + "},";
    repeated += "\"end\":0}";

    // A duration counts only when quoted: unquoted 90 gives 0, as do 20 digits and 2147484
    // seconds, whose 2147484000 ms passes the 32-bit limit of 2147483647. Media data that is not
    // JSON, is cut short, too deep or too long, or names an https stream gives no formats without
    // failing the parse.
    const struct {
        std::string name;
        std::string duration_member;
        std::string media;
        std::size_t formats;
        std::int32_t duration_ms;
    } cases[] = {
        {"quoted duration", "\"duration\":\"90\"", media_data(standard_stream()), 1, 90000},
        {"unquoted duration", "\"duration\":90", media_data(standard_stream()), 1, 0},
        {"20-digit duration", "\"duration\":\"12345678901234567890\"", media_data(standard_stream()), 1, 0},
        {"duration over 32 bits in ms", "\"duration\":\"2147484\"", media_data(standard_stream()), 1, 0},
        {"media data not JSON", "\"duration\":\"90\"", "MP4=mediaURL", 0, 90000},
        {"media data cut short", "\"duration\":\"90\"", media_data(standard_stream()).substr(0, 30), 0, 90000},
        {"nested 200000 deep", "\"duration\":\"90\"", deep, 0, 90000},
        {"longer than the reader takes", "\"duration\":\"90\"", wide, 0, 90000},
        {"one stream named a thousand times", "\"duration\":\"90\"", repeated, 1, 90000},
        {"https stream", "\"duration\":\"90\"",
         media_data("\"mediaURL\":\"https:\\/\\/" + site.authority() + "\\/ItemFiles\\/mc11.mp4\""), 0, 90000},
    };
    for (const auto& c : cases) {
        serve_page("/watch/h/", member_page(c.duration_member, c.media));
        const parse_outcome outcome = parse_and_wait(site.url("/watch/h/"));
        ASSERT_TRUE(outcome.called) << c.name;
        ASSERT_EQ(kd::url_parser::no_error, outcome.code) << c.name;
        EXPECT_EQ("Hostile", outcome.video()->title_utf8) << c.name;
        EXPECT_EQ(c.formats, outcome.video()->formats.size()) << c.name;
        EXPECT_EQ(c.duration_ms, outcome.video()->duration_ms) << c.name;
    }
}

// Unlike the skipped https stream, an address built from a key alone reaches the request layer and
// fails the whole parse.
TEST_F(MetacafeExtractor, StreamWithOnlyAKeyFailsTheParse)
{
    // The address is "?__gda__=k", which the request layer refuses.
    serve_page("/watch/h/", member_page("\"duration\":\"1\"", media_data("\"key\":\"k\"")));
    const parse_outcome outcome = parse_and_wait(site.url("/watch/h/"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
}

// Filler meta tags with another name come first, so the title reader must pass huge_page_size
// bytes of near matches.
TEST_F(MetacafeExtractor, HugePage)
{
    site.stream("/ItemFiles/mc11.mp4", "video/mp4", 100);
    site.stream("/ItemFiles/mc11-hd.mp4", "video/mp4", 100);
    serve_page("/watch/11/", padded_page("<meta name=\"keywords\" content=\"filler\" />\n", huge_page_size,
                                         fixture("metacafe", "watch.html", site.authority())));
    const parse_outcome outcome = parse_and_wait(site.url("/watch/11/"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ(2u, outcome.video()->formats.size());
}

TEST(MetacafeReaders, TagsAndMediaData)
{
    // The name attribute must come before content, and blanks, newlines and tabs may surround each
    // equals sign; a missing tag gives "Unknown" and an empty one "".
    EXPECT_EQ("", kd::metacafe_get_title("<meta name=\"title\" content=\"\">"));
    EXPECT_EQ("Unknown", kd::metacafe_get_title("<meta content=\"x\" name=\"title\">"));
    EXPECT_EQ("a b", kd::metacafe_get_title("<meta\n name = \"title\"\tcontent= \"a b\">"));
    // The picture reader needs rel before href and otherwise gives "".
    EXPECT_EQ("", kd::metacafe_get_thumbnail("<link href=\"x\" rel=\"image_src\">"));
    EXPECT_EQ("http://p/i.jpg", kd::metacafe_get_thumbnail("<link rel=\"image_src\" href=\"http://p/i.jpg\">"));

    // Escaped and plain slashes both read, an empty key adds no query, and any other key is
    // appended as ?__gda__= even after an existing query. A non-object MP4 entry, a non-object top
    // level, empty text, text after the object or bytes that are not UTF-8 leave both addresses
    // empty.
    const struct {
        std::string media;
        std::string standard;
        std::string high_definition;
    } cases[] = {
        {R"x({"MP4":{"mediaURL":"http:\/\/h\/a.mp4","key":""}})x", "http://h/a.mp4", ""},
        {R"x({"MP4":{"mediaURL":"http://h/a.mp4?x=1","key":"k"}})x", "http://h/a.mp4?x=1?__gda__=k", ""},
        {R"x({"highDefinitionMP4":{"mediaURL":"http://h/hd.mp4"}})x", "", "http://h/hd.mp4"},
        {R"x({"MP4":"flat"})x", "", ""},
        {R"x([1,2,3])x", "", ""},
        {"", "", ""},
        {R"x({"MP4":{"mediaURL":"a"}} trailing)x", "", ""},
        {"{\"MP4\":{\"mediaURL\":\"\xff\xfe\"}}", "", ""},
    };
    for (const auto& c : cases) {
        const kd::metacafe_streams streams = kd::metacafe_read_media_data(c.media);
        EXPECT_EQ(c.standard, streams.standard) << c.media;
        EXPECT_EQ(c.high_definition, streams.high_definition) << c.media;
    }
}

} // namespace
