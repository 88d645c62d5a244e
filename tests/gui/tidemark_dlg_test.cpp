// The main window: which page shows for each download state and conversion
// status, that it leaves the job's files alone, the close guard, the About
// box, and that closed windows take no more messages.

#include "gui/TidemarkDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DisplayTexts.h"
#include "WindowMessages.h"
#include "app/app_test_support.hpp"
#include "gui/Resource.h"
#include "gui/tidemark_fixture.hpp"

using namespace tidemark::testing;

namespace {

struct Message {
    platform::UINT message;
    platform::WPARAM wParam;
};

struct SwitchCase {
    std::string name;
    bool converts;                  // the job converts (FLV to AVI) or not (MP4)
    std::vector<Message> messages;  // posted to the main window in order
    int page;                       // the page shown afterwards
    std::string box;                // the one message box, or none
    bool source_kept;               // the downloaded file is still there (the window never removes it:
                                    // the conversion does, while it holds it; see JobFiles.h)
};

class PageSwitchTest : public TidemarkFixture, public ::testing::WithParamInterface<SwitchCase> {};

// The job's files are written before the window opens, the messages are posted and delivered, and
// then the shown page, the message boxes and both files are checked.
TEST_P(PageSwitchTest, ShowsThePageAndLeavesTheFilesAlone)
{
    const SwitchCase& c = GetParam();
    ScratchFolder folder;
    g_pJobSettings->m_folder = folder.wide();
    g_pJobSettings->m_title = L"clip";
    // Converting cases get an FLV source and an AVI target; the others get MP4 with no target, so
    // `source` and `output` below are the same clip.mp4.
    g_pJobSettings->m_sourceContainer = c.converts ? SourceFlv : SourceMp4;
    g_pJobSettings->m_convertTarget = c.converts ? TargetAviXvid : TargetNone;
    const std::string source = folder.file(c.converts ? "clip.flv" : "clip.mp4");
    const std::string output = folder.file(c.converts ? "clip.avi" : "clip.mp4");
    // This creates the downloaded file, truncating any earlier content.
    std::ofstream(source) << "downloaded";
    // Append mode keeps the MP4 case's single file intact while still creating clip.avi for
    // converting cases.
    std::ofstream(output, std::ios::app) << "converted";

    // open_main also registers the fixture's report log as a listener of both managers, after the
    // window and its pages.
    CTidemarkDlg& dlg = open_main();
    // Only the main window gets these: the pages' own reactions are
    // tested with the pages.
    for (const Message& m : c.messages)
        ASSERT_TRUE(PostToWindow(dlg.GetSafeHwnd(), m.message, m.wParam, 0));
    // Posted messages are only handled once the event loop runs, so the checks below must come
    // after this.
    deliver();

    EXPECT_EQ(dlg.GetShownPage(), c.page);
    // An empty `box` means the row expects no message box at all; otherwise exactly one error box
    // with that text.
    if (c.box.empty()) {
        EXPECT_TRUE(boxes.empty()) << box_texts();
    } else {
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text.toStdString(), c.box);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
    }
    // Every row in the table expects the downloaded file to remain, including the cancelled and
    // failed conversions.
    EXPECT_EQ(std::ifstream(source).good(), c.source_kept);
    EXPECT_TRUE(std::ifstream(output).good());
}

// These short names only keep the table rows readable.
const platform::UINT STATE = WM_DOWNLOAD_STATE;
const platform::UINT STATUS = WM_CONVERT_STATUS;

// Each row's `name` becomes the test name through the last lambda. For example,
// "download_new_shows_page_one" posts two state reports and then WM_RESTART_WIZARD, and expects
// page 1 with no box.
INSTANTIATE_TEST_SUITE_P(
    States, PageSwitchTest,
    ::testing::Values(
        SwitchCase{"downloading", false, {{STATE, 2}}, 2, "", true},
        SwitchCase{"completed_without_conversion", false, {{STATE, 2}, {STATE, 4}}, 3, "", true},
        SwitchCase{"completed_before_conversion", true, {{STATE, 2}, {STATE, 4}}, 2, "", true},
        SwitchCase{"conversion_started", true, {{STATE, 2}, {STATE, 4}, {STATUS, 1}}, 2, "", true},
        SwitchCase{"conversion_finished", true, {{STATE, 4}, {STATUS, 1}, {STATUS, 2}}, 3, "", true},
        SwitchCase{"conversion_cancelled_keeps_source", true, {{STATE, 4}, {STATUS, 1}, {STATUS, 3}}, 1, "",
                   true},
        SwitchCase{"conversion_failed_keeps_source", true, {{STATE, 4}, {STATUS, 1}, {STATUS, 4}}, 1,
                   "Error occurred during video file conversion", true},
        SwitchCase{"download_cancelled", false, {{STATE, 2}, {STATE, 3}}, 1, "", true},
        SwitchCase{"download_failed", false, {{STATE, 2}, {STATE, 8}}, 1,
                   "Error occurred during video file downloading", true},
        SwitchCase{"paused_and_resumed_stay", false, {{STATE, 2}, {STATE, 6}, {STATE, 7}}, 2, "", true},
        SwitchCase{"download_new_shows_page_one", false, {{STATE, 2}, {STATE, 4}, {WM_RESTART_WIZARD, 0}}, 1,
                   "", true}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

class MainWindowTest : public TidemarkFixture {};

TEST_F(MainWindowTest, StartsOnPageOneWithEveryPageRegistered)
{
    // open_main starts the dialog without a modal loop, so the test keeps control after it
    // returns.
    CTidemarkDlg& dlg = open_main();
    EXPECT_EQ(dlg.GetShownPage(), 1);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tidemark"));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    // A state from the manager reaches the main window and the pages.
    g_pDownloadManager->OnStateChanged(kestrel::downloader::media_downloader::stateDownloading,
                                       g_pDownloadManager->GetDownloadId());
    // The manager's report reaches the windows as a posted message, so it is pumped before the
    // page check.
    deliver();
    EXPECT_EQ(dlg.GetShownPage(), 2);
    // The page receives the report as well: page 2's stop button becomes enabled.
    EXPECT_TRUE(dlg.GetStep2().GetStopButton().isEnabled());
}

TEST_F(MainWindowTest, CloseGuardRefusesWhileDownloadingOrConverting)
{
    CTidemarkDlg& dlg = open_main();
    // Every report below uses the current download id, so each one counts as belonging to this
    // job.
    const long id = g_pDownloadManager->GetDownloadId();
    using kestrel::downloader::media_downloader;

    g_pDownloadManager->OnStateChanged(media_downloader::stateDownloading, id);
    // No deliver() comes between the state change and this close, and the warning box is still
    // expected. The fixture's hook answers the box with IDOK because `answers` is empty.
    dlg.close();  // the close box
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please cancel downloading before exiting"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Warning"));
    EXPECT_EQ(boxes[0].type, platform::MB_ICONEXCLAMATION);
    EXPECT_TRUE(dlg.isVisible());

    g_pDownloadManager->OnStateChanged(media_downloader::stateCompleted, id);
    g_pConversionManager->OnStatus(ConvertStarted);
    // Escape is the second way to close and hits the same guard, this time with the conversion's
    // warning.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Please cancel converting before exiting"));
    EXPECT_EQ(boxes[1].caption, QStringLiteral("Warning"));
    EXPECT_TRUE(dlg.isVisible());

    g_pConversionManager->OnStatus(ConvertCancelled);
    // With the conversion cancelled and the download paused, the guard lets the window close: no
    // third box appears.
    g_pDownloadManager->OnStateChanged(media_downloader::statePaused, id);
    // The page's handle is saved before the close, so the test can post to it once it is closed.
    const platform::window_handle page2 = dlg.GetStep2().GetSafeHwnd();
    dlg.reject();
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), platform::IDCANCEL);
    // The closed window and its pages take no more messages.
    EXPECT_FALSE(PostToWindow(dlg.GetSafeHwnd(), WM_DOWNLOAD_STATE, 2, 0));
    EXPECT_FALSE(PostToWindow(page2, WM_DOWNLOAD_STATE, 2, 0));
    // A later error report from the manager produces no box, because no open window takes it.
    g_pDownloadManager->OnStateChanged(media_downloader::stateError, id);
    deliver();
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(MainWindowTest, EscapeInsideAPageMeansTheWindow)
{
    CTidemarkDlg& dlg = open_main();
    g_pDownloadManager->OnStateChanged(kestrel::downloader::media_downloader::stateDownloading,
                                       g_pDownloadManager->GetDownloadId());
    deliver();
    // The key goes to the page widget, not the dialog, yet the window's close guard still answers
    // it.
    QTest::keyClick(&dlg.GetStep2(), Qt::Key_Escape);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please cancel downloading before exiting"));
    // The page is still there and still hears the managers.
    EXPECT_EQ(dlg.GetShownPage(), 2);
    // A refused close leaves the page open.
    EXPECT_TRUE(dlg.GetStep2().GetSafeHwnd().is_open());
}

TEST_F(MainWindowTest, ResumedDownloadIsGuardedLikeARunningOne)
{
    CTidemarkDlg& dlg = open_main();
    using kestrel::downloader::media_downloader;
    const long id = g_pDownloadManager->GetDownloadId();
    g_pDownloadManager->OnStateChanged(media_downloader::stateDownloading, id);
    g_pDownloadManager->OnStateChanged(media_downloader::statePaused, id);
    g_pDownloadManager->OnStateChanged(media_downloader::stateResumed, id);
    dlg.reject();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please cancel downloading before exiting"));
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(MainWindowTest, AboutBoxOpensFromTheWindowMenu)
{
    CTidemarkDlg& dlg = open_main();
    QString title, version;
    bool hasPicture = false;
    // The About box runs its own modal loop; the test reads and closes it
    // from inside that loop.
    QTimer::singleShot(0, &dlg, [&] {
        QWidget* about = QApplication::activeModalWidget();
        if (!about)
            return;
        title = about->windowTitle();
        // `version` ends up holding the text of the last label with non-empty text, in
        // findChildren order.
        for (QLabel* label : about->findChildren<QLabel*>()) {
            if (!label->text().isEmpty())
                version = label->text();
            // The picture label is found by its object name, which is the control id written as a
            // number.
            if (label->objectName() == QString::number(IDC_ABOUT_PICTURE))
                hasPicture = !label->pixmap().isNull();
        }
        static_cast<platform::dialog*>(about)->EndDialog(platform::IDOK);
    });
    dlg.OnSysCommand(IDM_ABOUTBOX);
    EXPECT_EQ(title, QStringLiteral("About Tidemark"));
    EXPECT_EQ(version, QStringLiteral("Tidemark version 3.2"));
    EXPECT_TRUE(hasPicture);
    // The same command is on the window's context menu.
    ASSERT_FALSE(dlg.actions().isEmpty());
    EXPECT_EQ(dlg.actions().at(0)->text(), QStringLiteral("&About Tidemark"));
}

struct ContextMenuCase {
    std::string name;
    int page;
    // This picks the widget that receives the right-click.
    std::function<QWidget*(CTidemarkDlg&)> over;  // the point clicked is this control's centre
};

class ContextMenuTest : public TidemarkFixture, public ::testing::WithParamInterface<ContextMenuCase> {};

TEST_P(ContextMenuTest, AboutIsOnTheContextMenuAllOverTheWindow)
{
    const ContextMenuCase& c = GetParam();
    CTidemarkDlg& dlg = open_main();
    // Page 2 only shows after a downloading report has been delivered.
    if (c.page == 2) {
        g_pDownloadManager->OnStateChanged(kestrel::downloader::media_downloader::stateDownloading,
                                           g_pDownloadManager->GetDownloadId());
        deliver();
    }
    QWidget* over = c.over(dlg);
    // The click point is the widget's centre in its own coordinates; it is mapped to screen
    // coordinates for the event.
    const QPoint centre = over->rect().center();
    QStringList entries;
    // The menu runs its own loop inside sendEvent. This timer, firing every 10 ms, records the
    // active popup's entries and closes it, which lets sendEvent return.
    QTimer closeMenu;
    QObject::connect(&closeMenu, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            for (QAction* action : popup->actions())
                entries << action->text();
            popup->close();
        }
    });
    closeMenu.start(10);
    QContextMenuEvent click(QContextMenuEvent::Mouse, centre, over->mapToGlobal(centre));
    QApplication::sendEvent(over, &click);
    // The timer is stopped so it cannot close a later popup.
    closeMenu.stop();
    // The menu must hold exactly one entry, the About command, wherever the click lands.
    EXPECT_EQ(entries, QStringList{QStringLiteral("&About Tidemark")});
}

INSTANTIATE_TEST_SUITE_P(
    Places, ContextMenuTest,
    ::testing::Values(
        ContextMenuCase{"header", 1, [](CTidemarkDlg& d) { return d.GetDlgItem(IDC_STATIC_HEADER_TITLE); }},
        ContextMenuCase{"page_1", 1, [](CTidemarkDlg& d) -> QWidget* { return &d.GetStep1(); }},
        ContextMenuCase{"page_1_label", 1,
                        [](CTidemarkDlg& d) -> QWidget* { return d.GetStep1().findChild<QLabel*>(); }},
        ContextMenuCase{"page_2_caption", 2, [](CTidemarkDlg& d) -> QWidget* { return &d.GetStep2().GetCaption(); }}),
    [](const ::testing::TestParamInfo<ContextMenuCase>& info) { return info.param.name; });

} // namespace
