// The YouTube extractor against a hostile stand-in: huge pages, a flood of
// streams, broken caption XML, numbers and bytes a reader cannot take.
// Every analysis must end, with a result or a clean parse_error.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "parser/url_parser.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "subtitles/subtitles_youtube.hpp"

namespace kd = kestrel::downloader;
namespace tt = tidemark::testing;

namespace {

// Percent-encodes everything but letters, digits and "-._", as the service
// encodes its map values.
std::string percent_encode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

class YoutubeHostile : public ::testing::Test {
protected:
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
    const std::string id = tt::stand_in_video_id;

    // Keeps the huge pages out of the log: with "Logs" taken by a file no
    // log can be opened, which the analysis must not notice either.
    void block_the_log() { std::ofstream(scratch.path() + "/Logs") << "not a folder"; }

    void serve_watch_page(const std::string& body)
    {
        site.site().page("/watch", body, "text/html; charset=utf-8", {{"Set-Cookie", "b=2; path=/"}});
    }

    tt::parse_outcome analyse_watch_page() { return tt::parse_and_wait(site.url("/watch?v=" + id)); }
};

TEST_F(YoutubeHostile, FiftyMegabytePageEndsWithAResultOrAParseError)
{
    block_the_log();
    std::string page = site.fixture("watch.html");
    const std::string filler = "<div class=\"row\"><a href=\"#\">harbour</a></div>\n";
    page.reserve(page.size() + 50 * 1024 * 1024 + filler.size());
    while (page.size() < 50u * 1024 * 1024)
        page += filler;
    serve_watch_page(page);

    const tt::parse_outcome outcome = analyse_watch_page();
    ASSERT_TRUE(outcome.called);
    if (outcome.code == kd::url_parser::parse_error) {
        EXPECT_FALSE(outcome.result);
    } else {
        ASSERT_EQ(kd::url_parser::no_error, outcome.code);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(1u, outcome.result->size());
    }
}

TEST_F(YoutubeHostile, ThousandStreamsAreAllProbedAndSorted)
{
    const int known_itags[] = {5, 17, 18, 22, 34, 35, 36, 37, 38, 43, 44, 45, 46, 82, 84, 100, 102};
    std::string map;
    for (int i = 0; i < 1000; ++i) {
        const int itag = known_itags[i % (sizeof known_itags / sizeof known_itags[0])];
        const std::string url = site.url("/videoplayback?id=f" + std::to_string(i) + "&itag=" + std::to_string(itag));
        if (i)
            map += ",";
        map += "url=" + percent_encode(url) + "&sig=" + std::to_string(i) + "A.B&itag=" + std::to_string(itag);
    }
    site.site().page("/get_video_info", "status=ok&url_encoded_fmt_stream_map=" + percent_encode(map) + "&x=1",
                     "text/plain", {{"Set-Cookie", "a=1; path=/"}});
    // Every stream a video of its own length, so none is dropped as a repeat.
    site.site().route("HEAD", "/videoplayback", [](const tt::site_request& r) {
        tt::site_reply reply;
        reply.headers = {{"Content-Type", "video/mp4"}};
        reply.content_length = 100000 + std::stoll(r.query_value("id").substr(1));
        return reply;
    });

    const tt::parse_outcome outcome = analyse_watch_page();
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto& formats = outcome.result->get(0)->impl->formats;
    ASSERT_EQ(1000u, formats.size());
    for (std::size_t i = 1; i < formats.size(); ++i)
        ASSERT_LE(formats[i - 1].second->quality(), formats[i].second->quality()) << i;
    EXPECT_EQ(1000u, site.count("HEAD", "/videoplayback"));
}

TEST_F(YoutubeHostile, MalformedCaptionXmlCostsOnlyTheCaptions)
{
    site.site().page("/timedtext", "<?xml version=\"1.0\"?><transcript_list><track id=\"0\" lang_code=\"en",
                     "text/xml");
    site.site().page("/api/timedtext", "<transcript><text start=\"0\" dur=\"1\">never closed", "text/xml");

    const tt::parse_outcome outcome = analyse_watch_page();
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = outcome.result->get(0);
    EXPECT_EQ(5u, entry->impl->formats.size());
    ASSERT_TRUE(entry->impl->subtitles);
    EXPECT_TRUE(entry->impl->subtitles->tracks().empty());
    // An unreadable track list skips the automatic captions altogether.
    EXPECT_EQ(0u, site.count("GET", "/api/timedtext"));
}

// The automatic-caption address comes from the watch page, so any page can
// name an answer nested deeper than the XML reader's recursion can go.
TEST_F(YoutubeHostile, DeeplyNestedAutomaticCaptionsCostOnlyThoseCaptions)
{
    std::string nested;
    const int depth = 200000;
    for (int i = 0; i < depth; ++i)
        nested += "<\xa0" "a\x02" "x=$'>':";
    for (int i = 0; i < depth; ++i)
        nested += "</a>";
    site.site().page("/api/timedtext", nested, "text/xml");

    const tt::parse_outcome outcome = analyse_watch_page();
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = outcome.result->get(0);
    EXPECT_EQ(5u, entry->impl->formats.size());
    ASSERT_TRUE(entry->impl->subtitles);
    // The listed tracks, without the automatic one.
    ASSERT_EQ(2u, entry->impl->subtitles->tracks().size());
    EXPECT_EQ("en", entry->impl->subtitles->tracks()[0].lang_code);
    EXPECT_EQ("de", entry->impl->subtitles->tracks()[1].lang_code);
    EXPECT_EQ(1u, site.count("GET", "/api/timedtext"));
}

TEST_F(YoutubeHostile, TitlesTheWatchFlowCannotReadFallBackToTheEmbedPage)
{
    const struct {
        const char* why;
        const char* title;
    } cases[] = {
        {"a numeric reference past 32 bits", "Harbour &#4294967296; Lights"},
        {"bytes that are not UTF-8", "Harbour \xff\xfe Lights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string page = site.fixture("watch.html");
        const std::string original = "Harbour Lights &amp;amp; Tides &#39;at Dusk&#39; caf\\u00e9";
        ASSERT_NE(std::string::npos, page.find(original));
        page.replace(page.find(original), original.size(), c.title);
        serve_watch_page(page);
        site.site().clear_requests();

        // The first two attempts fail on the title; the embed page's
        // title is taken as it stands.
        const tt::parse_outcome outcome = analyse_watch_page();
        ASSERT_TRUE(outcome.called);
        ASSERT_EQ(kd::url_parser::no_error, outcome.code);
        const auto entry = outcome.result->get(0);
        EXPECT_EQ("Harbour Lights &amp; Tides", entry->impl->title_utf8);
        EXPECT_EQ(site.url("/embed/" + id), entry->impl->page_url);
        EXPECT_EQ(2u, entry->impl->formats.size());
        // The title is read before the thumbnail, captions and probes.
        EXPECT_EQ(2u, site.count("HEAD", "/videoplayback"));
    }
}

TEST_F(YoutubeHostile, ItagPastThirtyTwoBitsFailsTheAttemptNotTheProgram)
{
    tt::site_reply overflowing;
    overflowing.body = "status=ok&url_encoded_fmt_stream_map="
                       + percent_encode("url=" + percent_encode(site.url("/videoplayback?id=s22")) + "&itag=4294967318")
                       + "&x=1";
    tt::site_reply sound;
    sound.body = site.fixture("video_info_old.txt");
    site.site().route("GET", "/get_video_info", [overflowing, sound](const tt::site_request& r) {
        return r.query_value("el") == "embedded" ? sound : overflowing;
    });
    const tt::parse_outcome outcome = analyse_watch_page();
    ASSERT_TRUE(outcome.called);
    // Attempts 1 and 2 read the same answer and fail; the embed flow's
    // answer is sound.
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ(site.url("/embed/" + id), outcome.result->get(0)->impl->page_url);
}

} // namespace
