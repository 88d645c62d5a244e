// Not a test: renders each page of the main window offscreen into PNG files
// for the README. Run by scripts/screenshots.sh, which names the folder in
// TIDEMARK_SCREENSHOT_DIR; skipped in ordinary test runs.

#include <QDir>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/services/service_test_support.hpp"

using namespace tidemark::testing;

namespace {

class Screenshots : public TidemarkFixture {
protected:
    void TearDown() override
    {
        TidemarkFixture::TearDown();
        kd::service_hosts::restore_defaults();
    }
};

TEST_F(Screenshots, DISABLED_RenderEachPage)
{
    const QString folder = qEnvironmentVariable("TIDEMARK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "TIDEMARK_SCREENSHOT_DIR names no folder";
    QDir().mkpath(folder);
    ScratchFolder downloads;

    // Slow enough to be caught in the middle.
    file_server_options options;
    options.bytes_per_second = 1024 * 1024;
    loopback_file_server server(random_bytes(3 * 1024 * 1024), options);

    // Page 1 shows a video as the real check finds it: the Vimeo stand-in
    // serves its fixture page, and its player sends the chosen stream on to
    // the slow server above.
    loopback_site_server site;
    kd::service_hosts::set(kd::service_hosts::vimeo, "127.0.0.1");
    kd::service_hosts::set(kd::service_hosts::vimeo_player, site.authority());
    site.page("/127", fixture("vimeo", "clip.html", site.authority()));
    site.page("/thumbs/127.jpg", thumbnail_bytes(), "image/jpeg");
    const std::map<std::string, std::pair<std::string, std::int64_t>> streams = {
        {"hd", {"video/mp4", 48 * 1024 * 1024}},
        {"sd", {"video/mp4", static_cast<std::int64_t>(server.content().size())}},
        {"mobile", {"video/x-flv", 9 * 1024 * 1024}},
    };
    site.route("HEAD", "/play_redirect", [streams](const site_request& r) {
        const auto it = streams.find(r.query_value("quality"));
        return it == streams.end() ? not_found_reply() : stream_head(it->second.first, it->second.second);
    });
    const std::string slow = server.url("/sd");
    site.route("GET", "/play_redirect", [slow](const site_request&) {
        site_reply reply;
        reply.status = 302;
        reply.reason = "Found";
        reply.headers = {{"Location", slow}};
        return reply;
    });

    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url("/127")));
    ASSERT_FALSE(timed_out);
    ASSERT_TRUE(boxes.empty()) << box_texts();
    dlg.GetStep1().GetFolderEdit().setText(QString::fromStdString(downloads.path()));
    deliver();
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page1.png")));

    // The standard-definition MP4: the one the slow server holds.
    int sd = 0;
    const auto item = g_pDownloadManager->GetSelectedItem();
    const std::vector<SFormatChoice>& choices = dlg.GetStep1().GetChoices();
    for (std::size_t i = 0; i < choices.size() && item; ++i)
        if (choices[i].convertTarget == TargetNone
            && item->impl->formats[static_cast<std::size_t>(choices[i].formatIndex)].first->url().find("quality=sd")
                   != std::string::npos)
            sd = kFirstFormatCommand + static_cast<int>(i);
    ASSERT_NE(0, sd);
    ASSERT_TRUE(dlg.GetStep1().GetDevicesButton().choose(sd));
    ASSERT_TRUE(gui_pump_until([&] {
        SDownloadStatistics figures;
        g_pDownloadManager->GetStatistics(figures);
        return figures.received > figures.total / 3 && dlg.GetShownPage() == 2;
    }));
    deliver();
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page2.png")));

    ASSERT_TRUE(wait_for_page(3));
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page3.png")));
}

} // namespace
