/*
 * Tests the broadcaster extractor against a local site server that receives the requests meant for
 * the broadcaster's host. Each test serves a page, and if needed a picture and a route for the
 * video's HEAD probe, then runs parse_and_wait. It checks both the video record that comes back
 * and the exact requests the site received, in order. So a change that asks for more, asks in
 * another order, or drops the session cookie fails even when the extracted fields are right. The
 * last test calls the three page readers directly on page bodies, with no network.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/broadcaster_extractor.hpp"
#include "support/services/service_test_support.hpp"

namespace {

using namespace tidemark::testing;

// The stand-in of RAI's web-TV site: programme pages, their pictures and
// the video files they name.
class BroadcasterExtractor : public ::testing::Test {
protected:
    // Records every request it receives; tests compare these to pin down what the extractor asked
    // for.
    loopback_site_server site;
    host_override service_host{kd::service_hosts::rai, "127.0.0.1"};

    void serve_page(const std::string& path, const std::string& body)
    {
        // Every page sets a session cookie, and the expected probe requests below show that the
        // extractor sends "JSESSIONID=77AB" back without the Path attribute.
        site.page(path, body, "text/html; charset=utf-8", {{"Set-Cookie", "JSESSIONID=77AB; Path=/"}});
    }
};

TEST_F(BroadcasterExtractor, ResolvesAProgrammeWithItsOneFile)
{
    // The page is filled in with the site's authority, so the picture and file links it names
    // point back to this server.
    serve_page("/dl/RaiTV/programmi/media/tomjerry.html", fixture("rai", "programme.html", site.authority()));
    site.page("/dl/img/2012/12/tomjerry.jpg", thumbnail_bytes(), "image/jpeg");
    // The HEAD answer announces a type and a length of 7340032, which the format must report as
    // they are.
    site.stream("/relinker/relinkerServlet.htm", "video/mp4", 7340032);

    const std::string page_url = site.url("/dl/RaiTV/programmi/media/tomjerry.html");
    const parse_outcome outcome = parse_and_wait(page_url);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("Tom & Jerry al mare", video->title_utf8);
    EXPECT_EQ(L"Tom & Jerry al mare", video->title());
    EXPECT_EQ(0, video->duration_ms);
    EXPECT_EQ(page_url, video->page_url);
    ASSERT_TRUE(video->thumbnail);
    EXPECT_EQ(as_bytes(thumbnail_bytes()), *video->thumbnail);

    ASSERT_EQ(1u, video->formats.size());
    const kd::media_format& f = video->formats[0];
    // The entity in the file's address stays as the page wrote it.
    EXPECT_EQ(site.url("/relinker/relinkerServlet.htm?cont=12345&amp;output=4"), f.first->url());
    EXPECT_EQ("video/mp4", f.first->content_type());
    EXPECT_EQ(7340032u, f.first->content_length());
    EXPECT_EQ("JSESSIONID=77AB", f.first->cookies());
    // These are the fixed codes the extractor gives this file; the test pins them as numbers.
    EXPECT_EQ(8, f.second->quality());
    EXPECT_EQ(3, f.second->container());
    EXPECT_EQ(2, f.second->video_codec());
    EXPECT_EQ(2, f.second->audio_codec());
    EXPECT_EQ(0, f.second->duration_ms());

    // The page is fetched first, then the picture, then the file is probed; only the probe carries
    // the cookie.
    const std::vector<seen_request> want = {
        {"GET", "/dl/RaiTV/programmi/media/tomjerry.html", "", ""},
        {"GET", "/dl/img/2012/12/tomjerry.jpg", "", ""},
        {"HEAD", "/relinker/relinkerServlet.htm", "JSESSIONID=77AB", ""},
    };
    EXPECT_EQ(want, seen_requests(site));
    const auto requests = site.requests();
    ASSERT_EQ(3u, requests.size());
    // The query reaches the server with "&amp;" still in it.
    EXPECT_EQ("cont=12345&amp;output=4", requests[2].query);
    for (const site_request& r : requests)
        EXPECT_FALSE(r.head.has_header("Connection")) << r.path;
}

TEST_F(BroadcasterExtractor, ScriptVariableStandsInForAnEmptyFileTag)
{
    serve_page("/tg.html", fixture("rai", "fallback.html", site.authority()));
    // The probe answer carries no Content-Length at all, not a zero one.
    site.route("HEAD", "/video/tg20.mp4", [](const site_request&) {
        site_reply reply = stream_head("video/mp4", 0);
        reply.omit_content_length = true;
        return reply;
    });

    const parse_outcome outcome = parse_and_wait(site.url("/tg.html"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_EQ("Telegiornale delle 20", video->title_utf8);
    // No picture is asked for, as the request list shows, so the thumbnail pointer stays null.
    EXPECT_FALSE(video->thumbnail);
    ASSERT_EQ(1u, video->formats.size());
    EXPECT_EQ(site.url("/video/tg20.mp4"), video->formats[0].first->url());
    // No length announced: all ones.
    EXPECT_EQ(UINT64_MAX, video->formats[0].first->content_length());
    const std::vector<seen_request> want = {
        {"GET", "/tg.html", "", ""},
        {"HEAD", "/video/tg20.mp4", "JSESSIONID=77AB", ""},
    };
    EXPECT_EQ(want, seen_requests(site));
}

TEST_F(BroadcasterExtractor, ProbeThatFailsGivesTheVideoWithoutFormat)
{
    serve_page("/p.html", fixture("rai", "programme.html", site.authority()));
    // The probe answers with a type that is not video, so the format is dropped but the parse
    // still succeeds.
    site.route("HEAD", "/relinker/relinkerServlet.htm",
               [](const site_request&) { return stream_head("application/octet-stream", 100); });

    const parse_outcome outcome = parse_and_wait(site.url("/p.html"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto video = outcome.video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->formats.empty());
    EXPECT_EQ("Tom & Jerry al mare", video->title_utf8);
    // The page, the picture and the probe are all still asked for, even though no route here
    // serves the picture.
    EXPECT_EQ(3u, site.requests().size());
}

// A page may name a file of this machine as its video. A named pipe would
// hold the analysis in its open for good: nothing but web addresses is
// probed.
TEST_F(BroadcasterExtractor, FileAddressOfAPageIsNeverOpened)
{
    char folder[] = "/tmp/tidemark-fifo-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string pipe = std::string(folder) + "/video.mp4";
    // A FIFO under a fresh temporary folder; an open for reading would block until a writer
    // appears.
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    serve_page("/p.html", "<meta name=\"title\" content=\"Locale\">"
                          "<meta name=\"videourl_mp4\" content=\"file://" + pipe + "\">");

    const parse_outcome outcome = parse_and_wait(site.url("/p.html"), 10);
    // A reader blocked in the pipe's open is let go by a writer's open.
    const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        close(writer);
    unlink(pipe.c_str());
    rmdir(folder);

    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ("Locale", outcome.video()->title_utf8);
    EXPECT_TRUE(outcome.video()->formats.empty());
    // Only the page was requested; the file address caused no request to the site.
    EXPECT_EQ(1u, site.requests().size());
}

TEST_F(BroadcasterExtractor, PageThatCannotBeFetchedIsAParseError)
{
    // Nothing is served at this path, so the page fetch fails and the outcome is parse_error after
    // one request.
    const parse_outcome outcome = parse_and_wait(site.url("/p.html"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ(1u, site.requests().size());
}

TEST_F(BroadcasterExtractor, PageNamingNoFileAsksForNothingMore)
{
    // The page has no title meta and names no file, so the title is empty and nothing beyond the
    // page is asked for.
    serve_page("/p.html", "<html><head><meta charset=\"utf-8\"></head><body>Contenuto non disponibile</body></html>");
    const parse_outcome outcome = parse_and_wait(site.url("/p.html"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_EQ("", outcome.video()->title_utf8);
    EXPECT_TRUE(outcome.video()->formats.empty());
    EXPECT_EQ(1u, site.requests().size());
}

TEST_F(BroadcasterExtractor, HostilePagesEndInAResult)
{
    // Serves the file that the huge-page case's programme page names, so that case can end with
    // one format.
    site.stream("/relinker/relinkerServlet.htm", "video/mp4", 100);
    const struct {
        std::string name;
        std::string page;
        std::string title;
        std::size_t formats;
    } cases[] = {
        // A huge page of ordinary tags before the ones that count.
        {"huge page before the tags", padded_page("<link rel=\"stylesheet\" href=\"/s.css\">\n", huge_page_size,
                                              fixture("rai", "programme.html", site.authority())),
         "Tom & Jerry al mare", 1},
        // A huge page of meta tags none of which is wanted: Boost.Regex
        // alone would search for minutes.
        {"huge page of other meta tags", padded_page("<meta name=\"keywords\" ", huge_page_size, ""), "", 0},
        // Entities the decoder does not know, or that name no character.
        {"overflowing entities",
         "<meta name=\"title\" content=\"&#99999999999999999999; &#xFFFFFFFFFF; &amp;amp; &AMP;\">", 
         "&#99999999999999999999; &#xFFFFFFFFFF; &amp; &AMP;", 0},
    };
    for (const auto& c : cases) {
        serve_page("/h.html", c.page);
        const parse_outcome outcome = parse_and_wait(site.url("/h.html"));
        ASSERT_TRUE(outcome.called) << c.name;
        ASSERT_EQ(kd::url_parser::no_error, outcome.code) << c.name;
        EXPECT_EQ(c.title, outcome.video()->title_utf8) << c.name;
        EXPECT_EQ(c.formats, outcome.video()->formats.size()) << c.name;
    }
}

TEST_F(BroadcasterExtractor, TitleThatIsNotUtf8FailsTheParse)
{
    // The byte \xe8 on its own is not valid UTF-8, so the parse fails after fetching only the
    // page.
    serve_page("/h.html", "<meta name=\"title\" content=\"caff\xe8\">");
    const parse_outcome outcome = parse_and_wait(site.url("/h.html"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ(1u, site.requests().size());
}

TEST(BroadcasterReaders, MetaTagsAsTheSearchFindsThem)
{
    const struct {
        std::string body;
        std::string thumbnail;
        std::string title;
        std::string video_url;
    } cases[] = {
        // The content attribute before the property: the next content after
        // the property is taken, even in a later tag.
        {R"x(<meta content="a.jpg" property="og:image"><meta name="x" content="b.jpg">)x", "b.jpg", "", ""},
        {R"x(<meta name="videourl_mp4" content=""><script>var videoURL="http://v/1.mp4";</script>)x", "", "",
         "http://v/1.mp4"},
        {R"x(<script>var  videoURL = "";</script>)x", "", "", ""},
        {R"x(<meta name="title" content="&lt;b&gt; &quot;x&quot; &apos;y&apos;">)x", "", "<b> \"x\" 'y'", ""},
        // Attributes before the first meta tag do not count.
        {R"x(name="title" content="early" <meta name="title" content="late">)x", "", "late", ""},
        {R"x(<META name="title" content="capitals">)x", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.thumbnail, kd::broadcaster_get_thumbnail(c.body)) << c.body;
        EXPECT_EQ(c.title, kd::broadcaster_get_title(c.body)) << c.body;
        EXPECT_EQ(c.video_url, kd::broadcaster_get_video_url(c.body)) << c.body;
    }
}

} // namespace
