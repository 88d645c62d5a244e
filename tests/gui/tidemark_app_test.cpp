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

} // namespace
