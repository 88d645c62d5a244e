// Not a test: renders each page of the main window offscreen into PNG files
// for the README. Run by scripts/screenshots.sh, which names the folder in
// TIDEMARK_SCREENSHOT_DIR; skipped in ordinary test runs.

#include <QDir>

#include <string>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"

using namespace tidemark::testing;

namespace {

class Screenshots : public TidemarkFixture {};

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

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/a"), "video/mp4", 48 * 1024 * 1024, 4, 3),
                  format(server.url("/b"), "video/webm", 21 * 1024 * 1024, 6, 5),
                  format(server.url("/c"), "video/mp4", 3 * 1024 * 1024, 7, 3),
                  format(server.url("/d"), "video/x-flv", 9 * 1024 * 1024, 8, 2)},
                 "Harbour at dawn");
    dlg.GetStep1().BuildFormatMenus();
    dlg.GetStep1().GetFolderEdit().setText(QString::fromStdString(downloads.path()));
    deliver();
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page1.png")));

    ASSERT_TRUE(dlg.GetStep1().GetDevicesButton().choose(102));  // the 3 MiB MP4
    ASSERT_TRUE(gui_pump_until([&] {
        SDownloadStatistics figures;
        g_pDownloadManager->GetStatistics(figures);
        return figures.received > figures.total / 3 && dlg.GetShownPage() == 2;
    }));
    deliver();
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page2.png")));

    ASSERT_TRUE(gui_pump_until([&] { return dlg.GetShownPage() == 3; }));
    deliver();
    ASSERT_TRUE(dlg.grab().save(folder + QStringLiteral("/page3.png")));
}

} // namespace
