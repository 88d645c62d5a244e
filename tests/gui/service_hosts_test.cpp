// Checks and downloads whose requests meet other hosts than the service's
// own, through the real program offscreen, with the Facebook stand-in: a
// host that drops every connection attempt ends the check with its error
// box in bounded time; a redirect to another host takes none of the
// service's cookies there and brings none of that host's back.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/full_listener.hpp"
#include "support/services/service_test_support.hpp"
#include "support/test_files.hpp"
#include "urdl/connect.hpp"

using namespace tidemark::testing;

namespace {

const char* const kPagePath = "/video/video.php";

class ServiceHostsTest : public TidemarkFixture {
protected:
    void TearDown() override
    {
        TidemarkFixture::TearDown();
        urdl::detail::set_connect_time_limit(urdl::detail::default_connect_time_limit_ms);
    }

    // The page's own address on `site`.
    static std::string page_url(const loopback_site_server& site)
    {
        return site.url(std::string(kPagePath) + "?v=1015");
    }

    // The requests `site` saw for paths that begin with `prefix`.
    static std::vector<site_request> requests_under(const loopback_site_server& site, const std::string& prefix)
    {
        std::vector<site_request> found;
        for (const site_request& r : site.requests())
            if (r.path.compare(0, prefix.size(), prefix) == 0)
                found.push_back(r);
        return found;
    }

    // The one file the download left in the folder; empty when there is none.
    std::string downloaded() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            files.push_back(entry.path().string());
        return files.size() == 1 ? read_file(files[0]) : std::string();
    }

    // The check found the streams: the first MP4 entry is downloaded to the
    // summary page.
    void download_first_mp4()
    {
        ASSERT_FALSE(timed_out);
        ASSERT_TRUE(boxes.empty()) << box_texts();
        const int mp4 = entry_for(SourceMp4, TargetNone);
        ASSERT_NE(0, mp4);
        ASSERT_TRUE(choose_entry(false, mp4, folder.path()));
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
    }

    host_override facebook{kd::service_hosts::facebook, "127.0.0.1"};
    ScratchFolder folder;
};

struct silent_case {
    const char* name;
    bool page_silent;  // else only what the page names (picture, streams)
};

// A host that neither accepts nor refuses a connection (its accept queue is
// full, so the kernel drops every SYN): each connection to it fails as
// timed out at the connect limit, shortened here, instead of after all of
// the kernel's retries (over two minutes each, for the picture and every
// stream in turn), and the check ends with its error box.
TEST_F(ServiceHostsTest, AHostThatDropsEveryConnectionEndsTheCheckWithItsError)
{
    urdl::detail::set_connect_time_limit(500);
    // Every stream's probe failed in the second case: nothing can be
    // offered, and the box says why as it does for the page.
    const silent_case cases[] = {
        {"page host", true},
        {"stream host", false},
    };
    const QString expected = QStringLiteral("Sorry, can't parse URL\n")
        + QString::fromStdString(boost::system::error_code(boost::asio::error::timed_out).message());
    CTidemarkDlg& dlg = open_main();
    for (const silent_case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        full_listener silent;
        loopback_site_server site;
        const std::string silent_authority = "127.0.0.1:" + std::to_string(silent.port());
        site.page(kPagePath, fixture("facebook", "video.html", silent_authority));

        check_url(QString::fromStdString(c.page_silent ? silent.url(std::string(kPagePath) + "?v=1015")
                                                       : page_url(site)),
                  std::chrono::seconds(60));
        ASSERT_FALSE(timed_out) << "the check was still running after 60 s";
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(boxes[0].text, expected);
        EXPECT_EQ(dlg.GetShownPage(), 1);
        EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
    }
}

// The page sets a cookie, and its streams redirect to a CDN on another
// port, which sets one of its own: the page's host gets the page's cookie
// with every stream request, the CDN none, in the check's probes and in the
// download alike.
TEST_F(ServiceHostsTest, AStreamRedirectedToAnotherHostGetsNoneOfThePagesCookies)
{
    const std::string bytes = random_bytes(40 * 1024, 9);
    loopback_site_server cdn;
    for (const char* name : {"/cdn/fb1015_low.mp4", "/cdn/fb1015_high.mp4"}) {
        cdn.route("HEAD", name, [&](const site_request&) {
            site_reply reply = stream_head("video/mp4", static_cast<std::int64_t>(bytes.size()));
            reply.headers.push_back({"Set-Cookie", "cdn=9; path=/"});
            return reply;
        });
        cdn.route("GET", name, [&](const site_request& r) {
            site_reply reply = stream_reply(r, "video/mp4", bytes);
            reply.headers.push_back({"Set-Cookie", "cdn=9; path=/"});
            return reply;
        });
    }
    loopback_site_server site;
    site.page(kPagePath, fixture("facebook", "video.html", site.authority()), "text/html; charset=utf-8",
              {{"Set-Cookie", "s=1; path=/"}});
    for (const char* name : {"fb1015_low.mp4", "fb1015_high.mp4"}) {
        const std::string target = cdn.url(std::string("/cdn/") + name);
        const auto moved = [target](const site_request&) {
            site_reply reply;
            reply.status = 302;
            reply.reason = "Found";
            reply.headers = {{"Location", target}};
            return reply;
        };
        site.route("HEAD", std::string("/v/") + name, moved);
        site.route("GET", std::string("/v/") + name, moved);
    }

    open_main();
    check_url(QString::fromStdString(page_url(site)));
    ASSERT_NO_FATAL_FAILURE(download_first_mp4());
    EXPECT_EQ(downloaded(), bytes);

    const std::vector<site_request> at_site = requests_under(site, "/v/");
    const std::vector<site_request> at_cdn = cdn.requests();
    ASSERT_FALSE(at_cdn.empty());
    // Two probes, then the download.
    ASSERT_GE(at_site.size(), 3u);
    for (const site_request& r : at_site)
        EXPECT_EQ(r.head.header("Cookie"), "s=1") << r.head.method << ' ' << r.path;
    for (const site_request& r : at_cdn)
        EXPECT_FALSE(r.head.has_header("Cookie")) << r.head.method << ' ' << r.path << ": "
                                                  << r.head.header("Cookie");
}

// The page's address redirects to another host, whose answer sets a
// cookie: the check goes on with that page, but the cookie is not the
// service's, and the service's stream hosts never get it.
TEST_F(ServiceHostsTest, ACookieSetByAnotherHostAfterARedirectIsNotSentOn)
{
    loopback_site_server site;
    site.stream("/v/fb1015_low.mp4", "video/mp4", 32 * 1024);
    site.stream("/v/fb1015_high.mp4", "video/mp4", 48 * 1024);
    site.page("/thumbs/fb1015.jpg", thumbnail_bytes(), "image/jpeg");
    loopback_site_server elsewhere;
    elsewhere.page("/watch", fixture("facebook", "video.html", site.authority()), "text/html; charset=utf-8",
                   {{"Set-Cookie", "b=2; path=/"}});
    const std::string target = elsewhere.url("/watch");
    site.route("GET", kPagePath, [target](const site_request&) {
        site_reply reply;
        reply.status = 302;
        reply.reason = "Found";
        reply.headers = {{"Location", target}};
        return reply;
    });

    open_main();
    check_url(QString::fromStdString(page_url(site)));
    ASSERT_NO_FATAL_FAILURE(download_first_mp4());

    const std::vector<site_request> streams = requests_under(site, "/v/");
    // Two probes, then the download.
    ASSERT_GE(streams.size(), 3u);
    for (const site_request& r : streams)
        EXPECT_FALSE(r.head.has_header("Cookie")) << r.head.method << ' ' << r.path << ": "
                                                  << r.head.header("Cookie");
}

} // namespace
