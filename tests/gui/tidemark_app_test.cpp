// The application object: the managers exist exactly while the main window
// runs, and are gone again after it has closed.

#include "gui/TidemarkApp.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "gui/TidemarkDlg.h"
#include "gui/gui_test_support.hpp"
#include "base/string_conv.hpp"
#include "parser/service_hosts.hpp"
#include "support/loopback_server.hpp"

#include <cstdlib>

namespace {

TEST(TidemarkApp, RunsTheMainWindowBetweenMakingAndDeletingTheManagers)
{
    tidemark::testing::gui_application();
    ASSERT_FALSE(g_pJobSettings);
    bool seen = false;
    bool managers = false;
    // Read and close the window from inside its modal loop; a second timer
    // ends a run that never showed it. Both die with `context` at the end of
    // the test, whatever happened.
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        if (auto* window = qobject_cast<CTidemarkDlg*>(QApplication::activeModalWidget())) {
            seen = window->isVisible() && window->GetShownPage() == 1;
            managers = g_pJobSettings && g_pConversionManager && g_pDownloadManager;
            window->close();
        }
    });
    QTimer::singleShot(std::chrono::seconds(60), &context, [] {
        if (QWidget* window = QApplication::activeModalWidget())
            window->close();
    });
    CTidemarkApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(seen);
    EXPECT_TRUE(managers);
    EXPECT_FALSE(g_pJobSettings);
    EXPECT_FALSE(g_pConversionManager);
    EXPECT_FALSE(g_pDownloadManager);
}

// A check the user cancelled before closing the window leaves its analysis
// running; the process must not run its static destructors under it (they
// free the User-Agent text and the host settings it reads), so it ends at
// once after the managers are gone. An analysis that has ended lets the
// normal teardown go on.
TEST(TidemarkAppDeathTest, AnAnalysisStillRunningEndsTheProcessAfterTheManagers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tidemark::testing::loopback_file_server site("<html></html>");
            site.hold();
            kestrel::downloader::service_hosts::set(kestrel::downloader::service_hosts::youtube, "127.0.0.1");
            g_pJobSettings.reset(new CJobSettings);
            CConversionManager::CreateInstance();
            g_pDownloadManager.reset(new CDownloadManager);
            if (!g_pDownloadManager->ParseUrl(utf8_to_wide(site.url("/watch?v=abcdefghijk"))))
                std::abort();
            g_pDownloadManager->CancelParse();
            CTidemarkApp::ReleaseManagers(50);
            // Not reached: the held analysis still runs.
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");

    // With no analysis left, the managers go and the caller goes on.
    g_pJobSettings.reset(new CJobSettings);
    CConversionManager::CreateInstance();
    g_pDownloadManager.reset(new CDownloadManager);
    CTidemarkApp::ReleaseManagers(50);
    EXPECT_FALSE(g_pJobSettings);
    EXPECT_FALSE(g_pConversionManager);
    EXPECT_FALSE(g_pDownloadManager);
}

} // namespace
