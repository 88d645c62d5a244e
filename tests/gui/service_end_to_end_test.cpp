// One address of each other service end to end through the real URL check,
// offscreen: its loopback stand-in serves the fixture page and small stream
// files (the configured service hosts point at it), the first format that
// needs no conversion is chosen on page 1 and downloaded, and the job ends
// on the summary with the stream's bytes on disk. Also the checks that end
// on page 1 with a message: an unsupported site, and a video whose only
// streams are 3GPP.

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/test_files.hpp"
#include "support/services/service_test_support.hpp"

using namespace tidemark::testing;

namespace {

// A service's stand-in: the hosts to point at the site, and the routes of
// one video page; `serve` returns the address to check.
struct service_case {
    const char* name;
    std::vector<kd::service_hosts::host_id> loopback_hosts;  // set to "127.0.0.1"
    std::vector<kd::service_hosts::host_id> site_hosts;      // set to the stand-in's authority
    std::function<std::string(loopback_site_server&)> serve;
};

void serve_page(loopback_site_server& site, const std::string& path, const std::string& body)
{
    site.page(path, body, "text/html; charset=utf-8", {{"Set-Cookie", "s=1; path=/"}});
}

// Stream files small enough for a quick download, each its own size so no
// two read as the same stream.
const std::size_t higher_stream = 48 * 1024;
const std::size_t lower_stream = 32 * 1024;

std::vector<service_case> service_cases()
{
    using ids = kd::service_hosts;
    return {
        {"Vimeo", {ids::vimeo}, {ids::vimeo_player},
         [](loopback_site_server& site) {
             serve_page(site, "/127", fixture("vimeo", "clip.html", site.authority()));
             site.page("/thumbs/127.jpg", thumbnail_bytes(), "image/jpeg");
             // The player answers each quality with its own stream.
             const auto streams = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
                 std::vector<std::pair<std::string, std::string>>{
                     {"hd", random_bytes(higher_stream, 3)}, {"sd", random_bytes(lower_stream, 4)},
                     {"mobile", random_bytes(16 * 1024, 5)}});
             const auto find = [streams](const site_request& r) -> const std::pair<std::string, std::string>* {
                 for (const auto& s : *streams)
                     if (s.first == r.query_value("quality"))
                         return &s;
                 return nullptr;
             };
             site.route("HEAD", "/play_redirect", [find](const site_request& r) {
                 const auto* s = find(r);
                 if (!s)
                     return not_found_reply();
                 return stream_head(s->first == "mobile" ? "video/x-flv" : "video/mp4",
                                    static_cast<std::int64_t>(s->second.size()));
             });
             site.route("GET", "/play_redirect", [find](const site_request& r) {
                 const auto* s = find(r);
                 if (!s)
                     return not_found_reply();
                 return stream_reply(r, s->first == "mobile" ? "video/x-flv" : "video/mp4", s->second);
             });
             return site.url("/127");
         }},
        {"Dailymotion", {ids::dailymotion}, {ids::dailymotion_site},
         [](loopback_site_server& site) {
             serve_page(site, "/video/x1abc", fixture("dailymotion", "video.html", site.authority()));
             site.page("/thumbs/x1abc.jpg", thumbnail_bytes(), "image/jpeg");
             site.stream("/cdn/x1abc-sd.mp4", "video/x-flv", lower_stream);
             site.stream("/cdn/x1abc-hq.mp4", "video/mp4", higher_stream);
             return site.url("/video/x1abc");
         }},
        {"Facebook", {ids::facebook}, {},
         [](loopback_site_server& site) {
             serve_page(site, "/video/video.php", fixture("facebook", "video.html", site.authority()));
             site.page("/thumbs/fb1015.jpg", thumbnail_bytes(), "image/jpeg");
             site.stream("/v/fb1015_low.mp4", "video/mp4", lower_stream);
             site.stream("/v/fb1015_high.mp4", "video/mp4", higher_stream);
             return site.url("/video/video.php?v=1015");
         }},
        {"Metacafe", {ids::metacafe}, {},
         [](loopback_site_server& site) {
             serve_page(site, "/watch/11/skateboard/", fixture("metacafe", "watch.html", site.authority()));
             site.page("/thumbs/mc11.jpg", thumbnail_bytes(), "image/jpeg");
             site.stream("/ItemFiles/mc11.mp4", "video/mp4", lower_stream);
             site.stream("/ItemFiles/mc11-hd.mp4", "video/mp4", higher_stream);
             return site.url("/watch/11/skateboard/");
         }},
        {"RAI", {ids::rai}, {},
         [](loopback_site_server& site) {
             serve_page(site, "/dl/RaiTV/programmi/media/tomjerry.html",
                        fixture("rai", "programme.html", site.authority()));
             site.page("/dl/img/2012/12/tomjerry.jpg", thumbnail_bytes(), "image/jpeg");
             site.stream("/relinker/relinkerServlet.htm", "video/mp4", higher_stream);
             return site.url("/dl/RaiTV/programmi/media/tomjerry.html");
         }},
    };
}

class ServiceEndToEndTest : public TidemarkFixture {
protected:
    void TearDown() override
    {
        TidemarkFixture::TearDown();
        kd::service_hosts::restore_defaults();
    }

    // Points the case's hosts at `site`.
    static void point_hosts(const service_case& c, const loopback_site_server& site)
    {
        kd::service_hosts::restore_defaults();
        for (const auto id : c.loopback_hosts)
            kd::service_hosts::set(id, "127.0.0.1");
        for (const auto id : c.site_hosts)
            kd::service_hosts::set(id, site.authority());
    }

    ScratchFolder folder;
};

TEST_F(ServiceEndToEndTest, EachServiceIsCheckedAndAnMp4Downloaded)
{
    CTidemarkDlg& dlg = open_main();
    for (const service_case& c : service_cases()) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        loopback_site_server site;
        point_hosts(c, site);
        const std::string address = c.serve(site);

        check_url(QString::fromStdString(address));
        ASSERT_FALSE(timed_out);
        ASSERT_TRUE(boxes.empty()) << box_texts();
        const std::wstring title = dlg.GetStep1().GetTitleEdit().text().toStdWString();
        ASSERT_FALSE(title.empty());

        const int mp4 = entry_for(SourceMp4, TargetNone);
        ASSERT_NE(0, mp4);
        const SFormatChoice choice = dlg.GetStep1().GetChoices()[static_cast<std::size_t>(mp4 - kFirstFormatCommand)];
        const std::string stream_url =
            g_pDownloadManager->GetSelectedItem()->impl->formats[static_cast<std::size_t>(choice.formatIndex)]
                .first->url();
        ASSERT_TRUE(choose_entry(false, mp4, folder.path()));
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
        EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().startsWith(
            QString::fromStdWString(L"File: " + title + L".mp4\nPath: " + folder.wide() + L"\n")))
            << dlg.GetStep3().GetSummary().GetText().toStdString();

        // The file holds what the chosen stream's address serves.
        const std::string path = stream_url.substr(stream_url.find('/', std::string("http://").size()));
        const std::string on_disk = read_file(folder.file(wide_to_utf8(title) + ".mp4"));
        EXPECT_TRUE(on_disk.size() == higher_stream || on_disk.size() == lower_stream) << on_disk.size();
        std::size_t gets = 0;
        for (const site_request& r : site.requests())
            if (r.head.method == "GET" && r.head.target == path)
                ++gets;
        EXPECT_GE(gets, 1u) << path;

        // Back to page 1 for the next service.
        dlg.GetStep3().OnDownloadNew();
        ASSERT_TRUE(wait_for_page(1));
    }
}

TEST_F(ServiceEndToEndTest, AnUnsupportedSiteIsRefusedWithoutAnyRequest)
{
    loopback_site_server site;
    kd::service_hosts::restore_defaults();
    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url("/watch?v=abcdefghijk")));
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Sorry, this website is not supported"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_TRUE(site.requests().empty());
    EXPECT_FALSE(dlg.GetStep1().GetPlayersButton().isEnabled());
    EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
    EXPECT_EQ(dlg.GetShownPage(), 1);
}

TEST_F(ServiceEndToEndTest, AVideoWithOnlyPhoneStreamsIsEmpty)
{
    // The Facebook page's two streams both answer as 3GPP files.
    loopback_site_server site;
    kd::service_hosts::set(kd::service_hosts::facebook, "127.0.0.1");
    serve_page(site, "/video/video.php", fixture("facebook", "video.html", site.authority()));
    site.stream("/v/fb1015_low.mp4", "video/3gpp", lower_stream);
    site.stream("/v/fb1015_high.mp4", "video/3gpp", higher_stream);
    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url("/video/video.php?v=1015")));
    ASSERT_FALSE(timed_out);
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Media content is unexpectedly empty"));
    EXPECT_FALSE(dlg.GetStep1().GetPlayersButton().isEnabled());
    EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
    EXPECT_EQ(dlg.GetShownPage(), 1);
}

} // namespace
