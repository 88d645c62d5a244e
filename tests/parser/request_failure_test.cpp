// Why an analysis gave nothing to offer, when a request made it so: the
// page or an information answer that could not be fetched, or streams that
// could not be reached. The parse callback hands the cause on beside the
// outcome; a page that came but could not be read has none.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "support/slow_name_lookup.hpp"

namespace {

using namespace tidemark::testing;

std::string system_text(boost::asio::error::basic_errors error)
{
    return boost::system::error_code(error).message();
}

const std::string page_path = "/video/video.php?v=1015";

// A Facebook page answered by `script`; null: the host refuses.
struct page_failure_case {
    const char* name;
    loopback_server::script script;
    std::string fault;
};

loopback_server::script answering(const std::string& reply)
{
    return [reply](loopback_connection& c) {
        if (!c.read_request_head().empty())
            c.send(reply);
    };
}

// A page that could not be fetched fails the parse, saying why: also when
// its body broke off, which the HTTP layer throws as a read error.
TEST(RequestFailure, APageThatCannotBeFetchedSaysWhy)
{
    const host_override facebook(kd::service_hosts::facebook, "127.0.0.1");
    const page_failure_case cases[] = {
        {"forbidden", answering(http_reply(403, "Forbidden", {{"Content-Length", "0"}})),
         "The server answered 403 Forbidden"},
        {"not found", answering(http_reply(404, "Not Found", {{"Content-Length", "4"}}, "gone")),
         "The server answered 404 Not Found"},
        {"server error", answering(http_reply(500, "Internal Server Error", {})),
         "The server answered 500 Internal Server Error"},
        {"refused", nullptr, system_text(boost::asio::error::connection_refused)},
        {"cut short", answering(http_reply(200, "OK", {{"Content-Length", "5000"}}, std::string(100, 'x'))),
         "The server stopped sending after 100 of 5000 bytes"},
        {"reset in the body",
         [](loopback_connection& c) {
             if (c.read_request_head().empty())
                 return;
             c.send("HTTP/1.0 200 OK\r\n\r\n<html>");
             c.reset();
         },
         system_text(boost::asio::error::connection_reset)},
    };
    for (const page_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<loopback_server> site;
        std::string authority = refusing_authority();
        if (c.script) {
            site.reset(new loopback_server(c.script));
            authority = site->authority();
        }
        const parse_outcome outcome = parse_and_wait("http://" + authority + page_path, 60);
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(c.fault, outcome.fault);
    }
}

TEST(RequestFailure, AHostWhoseNameIsUnknownIsNamed)
{
    const slow_name_lookup names;
    const host_override facebook(kd::service_hosts::facebook, "slow-lookup.test");
    const parse_outcome outcome = parse_and_wait("http://" + names.missing_host() + page_path, 60);
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ("The name \"" + names.missing_host() + "\" could not be found", outcome.fault);
}

// Pages that came but lack what the analysis needs, or hold what it cannot
// take: the parse fails with nothing more to say.
TEST(RequestFailure, APageThatCameButCannotBeReadHasNoCause)
{
    const struct {
        const char* name;
        kd::service_hosts::host_id service;
        std::string path;
        std::string page;
    } cases[] = {
        {"a Vimeo page without its signature", kd::service_hosts::vimeo, "/127", fixture_text("vimeo", "bare.html")},
        {"a Facebook title that is not UTF-8", kd::service_hosts::facebook, "/video/video.php",
         "<script>x(\"video_title\", \"caf\xe9\");</script>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback_site_server site;
        const host_override service(c.service, "127.0.0.1");
        site.page(c.path, c.page);
        const parse_outcome outcome = parse_and_wait(site.url(c.path), 60);
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
        EXPECT_EQ("", outcome.fault);
        EXPECT_FALSE(site.requests().empty());
    }
}

// A service whose page names streams on a host that refuses every probe:
// the video comes without formats, and the cause comes with it.
struct unreachable_case {
    const char* name;
    kd::service_hosts::host_id service;
    // Serves the page on `site`, its streams named at `streams` (an
    // authority, where Vimeo's player is too); returns the address to
    // check.
    std::function<std::string(loopback_site_server& site, const std::string& streams)> serve;
};

TEST(RequestFailure, StreamsThatCannotBeReachedSayWhy)
{
    const unreachable_case cases[] = {
        {"Vimeo", kd::service_hosts::vimeo,
         [](loopback_site_server& site, const std::string&) {
             site.page("/127", fixture("vimeo", "clip.html", site.authority()));
             return site.url("/127");
         }},
        {"Dailymotion", kd::service_hosts::dailymotion,
         [](loopback_site_server& site, const std::string& streams) {
             site.page("/video/x1abc", fixture("dailymotion", "video.html", streams));
             return site.url("/video/x1abc");
         }},
        {"Facebook", kd::service_hosts::facebook,
         [](loopback_site_server& site, const std::string& streams) {
             site.page("/video/video.php", fixture("facebook", "video.html", streams));
             return site.url(page_path);
         }},
        {"Metacafe", kd::service_hosts::metacafe,
         [](loopback_site_server& site, const std::string& streams) {
             site.page("/watch/11/skateboard/", fixture("metacafe", "watch.html", streams));
             return site.url("/watch/11/skateboard/");
         }},
        {"RAI", kd::service_hosts::rai,
         [](loopback_site_server& site, const std::string& streams) {
             site.page("/dl/RaiTV/programmi/media/tomjerry.html", fixture("rai", "programme.html", streams));
             return site.url("/dl/RaiTV/programmi/media/tomjerry.html");
         }},
    };
    const std::string refused = system_text(boost::asio::error::connection_refused);
    for (const unreachable_case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback_site_server site;
        const std::string streams = refusing_authority();
        const host_override service(c.service, "127.0.0.1");
        const host_override player(kd::service_hosts::vimeo_player, streams);
        const parse_outcome outcome = parse_and_wait(c.serve(site, streams), 60);
        ASSERT_TRUE(outcome.called);
        ASSERT_EQ(kd::url_parser::no_error, outcome.code);
        ASSERT_TRUE(outcome.video());
        EXPECT_TRUE(outcome.video()->formats.empty());
        EXPECT_EQ(refused, outcome.fault);
    }
}

// An answer of `status` with no headers and no body; status 0 names the
// stream on a host that refuses.
site_reply bare_reply(int status, const char* reason = "")
{
    site_reply reply;
    reply.status = status;
    reply.reason = reason;
    return reply;
}

// Which probe's cause is told: the first, and only while every probe
// failed as a request. A stream that answered, even with no video, means
// the streams were reached.
TEST(RequestFailure, OnlyStreamsThatAllFailedHaveACause)
{
    const struct {
        const char* name;
        site_reply low;   // status 0: named on a host that refuses
        site_reply high;
        std::string fault;
        std::size_t formats;
    } cases[] = {
        {"both forbidden", bare_reply(403, "Forbidden"), bare_reply(403, "Forbidden"),
         "The server answered 403 Forbidden", 0},
        {"refused, then not found", bare_reply(0), not_found_reply(),
         system_text(boost::asio::error::connection_refused), 0},
        {"not found, then a web page", not_found_reply(), stream_head("text/html", 10), "", 0},
        {"refused, then a phone stream", bare_reply(0), stream_head("video/3gpp", 1000), "", 1},
    };
    const host_override facebook(kd::service_hosts::facebook, "127.0.0.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback_site_server site;
        const std::string refusing = refusing_authority();
        const auto named = [&](const site_reply& reply, const std::string& path) {
            site.route("HEAD", path, [reply](const site_request&) { return reply; });
            return "http://" + (reply.status == 0 ? refusing : site.authority()) + path;
        };
        site.page("/video/video.php", "<script>x(\"lowqual_src\", \"" + named(c.low, "/low.mp4")
                                          + "\"); x(\"highqual_src\", \"" + named(c.high, "/high.mp4")
                                          + "\");</script>");
        const parse_outcome outcome = parse_and_wait(site.url(page_path), 60);
        ASSERT_TRUE(outcome.called);
        ASSERT_EQ(kd::url_parser::no_error, outcome.code);
        ASSERT_TRUE(outcome.video());
        EXPECT_EQ(c.formats, outcome.video()->formats.size());
        EXPECT_EQ(c.fault, outcome.fault);
    }
}

// Vimeo's second pass takes the clip id from the page's canonical link; a
// page without one ends that pass with nothing of its own to say, and the
// first pass's streams that could not be reached are the cause.
TEST(RequestFailure, AVimeoPageWithoutCanonicalLinkKeepsTheFirstPassCause)
{
    loopback_site_server site;
    const std::string streams = refusing_authority();
    const host_override vimeo(kd::service_hosts::vimeo, "127.0.0.1");
    const host_override player(kd::service_hosts::vimeo_player, streams);
    std::string page = fixture("vimeo", "clip.html", site.authority());
    const std::string canonical = "<link rel=\"canonical\" href=\"/127\">";
    ASSERT_NE(std::string::npos, page.find(canonical));
    page.erase(page.find(canonical), canonical.size());
    site.page("/127", page);

    const parse_outcome outcome = parse_and_wait(site.url("/127"), 60);
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ(system_text(boost::asio::error::connection_refused), outcome.fault);
}

class YoutubeRequestFailure : public ::testing::Test {
protected:
    scratch_directory scratch;
    youtube_stand_in site;
};

// The fallback attempts of a YouTube analysis look for a video id in the
// page; a page without one ends them with nothing of their own to say, and
// the information answer that failed the first attempt is the cause.
TEST_F(YoutubeRequestFailure, AFailedInformationAnswerIsTheCauseWhenTheFallbacksFindNoId)
{
    site.site().page("/shortpage", "<html><body>no video named here</body></html>");
    site.site().route("GET", "/get_video_info", [](const site_request&) {
        site_reply reply;
        reply.status = 503;
        reply.reason = "Service Unavailable";
        return reply;
    });
    const parse_outcome outcome = parse_and_wait(site.url("/shortpage"), 60);
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_EQ("The server answered 503 Service Unavailable", outcome.fault);
    EXPECT_EQ(3u, site.count("GET", "/shortpage"));
    EXPECT_EQ(1u, site.count("GET", "/get_video_info"));
}

// Every attempt's streams fail their probes: the third attempt's video
// comes without formats, with the probes' cause.
TEST_F(YoutubeRequestFailure, StreamsThatAllFailTheirProbesSayWhy)
{
    site.fail_every_probe();
    const parse_outcome outcome = parse_and_wait(site.url("/watch?v=" + std::string(stand_in_video_id)), 60);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    ASSERT_TRUE(outcome.video());
    EXPECT_TRUE(outcome.video()->formats.empty());
    EXPECT_EQ("The server answered 404 Not Found", outcome.fault);
}

} // namespace
