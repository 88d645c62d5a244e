// The program without a mouse: Tab reaches every control a job needs, each
// shows where the focus is, and Space, Enter and Return press what has it;
// and what a screen reader reads of each control is what the control shows.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "gui/Resource.h"
#include "gui/tidemark_fixture.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

// Cases name their widgets through such getters rather than pointers, because the widgets exist
// only once the test has opened the window; each getter is called after open_on_page returns.
typedef std::function<QWidget*(CTidemarkDlg&)> control;

QWidget* url_box(CTidemarkDlg& d) { return &d.GetStep1().GetUrlEdit(); }
// The Check url button is the browse button carried inside the address box, so it is reached
// through that box.
QWidget* check_url_button(CTidemarkDlg& d) { return d.GetStep1().GetUrlEdit().browse_button(); }
QWidget* title_box(CTidemarkDlg& d) { return &d.GetStep1().GetTitleEdit(); }
QWidget* players_button(CTidemarkDlg& d) { return &d.GetStep1().GetPlayersButton(); }
QWidget* devices_button(CTidemarkDlg& d) { return &d.GetStep1().GetDevicesButton(); }
QWidget* folder_box(CTidemarkDlg& d) { return &d.GetStep1().GetFolderEdit(); }
QWidget* folder_button(CTidemarkDlg& d) { return d.GetStep1().GetFolderEdit().browse_button(); }
QWidget* pause_button(CTidemarkDlg& d) { return &d.GetStep2().GetPauseButton(); }
QWidget* stop_button(CTidemarkDlg& d) { return &d.GetStep2().GetStopButton(); }
QWidget* page2_caption(CTidemarkDlg& d) { return &d.GetStep2().GetCaption(); }
QWidget* page2_figures(CTidemarkDlg& d) { return &d.GetStep2().GetTextLine(); }
QWidget* page3_caption(CTidemarkDlg& d) { return &d.GetStep3().GetCaption(); }
QWidget* page3_summary(CTidemarkDlg& d) { return &d.GetStep3().GetSummary(); }
// Page 3's buttons have no getters of their own and are looked up by their resource ids.
QWidget* open_button(CTidemarkDlg& d) { return d.GetStep3().GetDlgItem(IDC_OPEN); }
QWidget* show_in_folder_button(CTidemarkDlg& d) { return d.GetStep3().GetDlgItem(IDC_SHOW_IN_FOLDER); }
QWidget* download_new_button(CTidemarkDlg& d) { return d.GetStep3().GetDlgItem(IDC_DOWNLOAD_NEW); }

// The main window active, with `page` in front as a job brings it there:
// page 1 after a check that offered MP4 and FLV streams (empty address and
// folder), page 2 while downloading, page 3 after a completed MP4 download.
class KeyboardTest : public TidemarkFixture {
protected:
    // The folder and title are set before the window opens, so pages 2 and 3 name clip.mp4 in this
    // test's scratch folder. The download's state changes are sent in order, downloading before
    // completed, so page 3 is reached through page 2.
    CTidemarkDlg& open_on_page(int page)
    {
        g_pJobSettings->m_folder = folder.wide();
        g_pJobSettings->m_title = L"clip";
        CTidemarkDlg& dlg = open_main();
        dlg.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dlg));
        // Two formats are offered, so that the menus built just below have entries to drop down.
        answer_check({format("http://127.0.0.1/a", "video/mp4", 1 << 20, 5, 3),
                      format("http://127.0.0.1/b", "video/x-flv", 1 << 20, 8, 2)},
                     "clip");
        dlg.GetStep1().BuildFormatMenus();
        // The boxes are emptied after the menus are built. On page 1, Return in the address box
        // therefore ends in the no-URL box, and a download button ends in the no-folder box.
        dlg.GetStep1().GetUrlEdit().clear();
        dlg.GetStep1().GetFolderEdit().clear();
        // The state changes are sent for the download the manager currently holds.
        const long id = g_pDownloadManager->GetDownloadId();
        if (page >= 2)
            g_pDownloadManager->OnStateChanged(media_downloader::stateDownloading, id);
        if (page == 3)
            g_pDownloadManager->OnStateChanged(media_downloader::stateCompleted, id);
        // Lets the queued state changes run, so the page switch has happened before the page is
        // checked.
        deliver();
        EXPECT_EQ(dlg.GetShownPage(), page);
        return dlg;
    }

    // A member, so the folder outlives every check of the test; expected captions are built from
    // its path at run time.
    ScratchFolder folder;
};

struct TabCase {
    std::string name;
    int page;
    // The first control is where the walk starts and where it must end.
    std::vector<control> controls;  // in the order Tab reaches them
};

class TabTest : public KeyboardTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(TabTest, TabReachesEachControlInTurnWithAVisibleFocusMark)
{
    const TabCase& c = GetParam();
    CTidemarkDlg& dlg = open_on_page(c.page);
    // Resolved only now, because the window did not exist before open_on_page.
    std::vector<QWidget*> expected;
    for (const control& get : c.controls)
        expected.push_back(get(dlg));

    // Once round the window from the first control back to it, at most 40
    // presses; only Tab itself makes the focus show.
    std::vector<QWidget*> reached;
    std::vector<QImage> focused;
    // The walk starts on the first control. Each Tab press records only listed controls and stops
    // once focus is back on the first. Forty presses bound a cycle that never comes back.
    expected.front()->setFocus(Qt::TabFocusReason);
    for (int presses = 0; presses < 40; ++presses) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        if (std::find(expected.begin(), expected.end(), now) != expected.end()) {
            reached.push_back(now);
            // The control's look while it has the focus, compared below with its look without it.
            focused.push_back(now->grab().toImage());
        }
        if (now == expected.front())
            break;
    }
    // Leaving the first control is the first press, so it is reached last. Example: page 2's
    // {pause, stop} becomes {stop, pause}, the only order that passes.
    std::rotate(expected.begin(), expected.begin() + 1, expected.end());
    ASSERT_EQ(reached, expected);
    // Away from it, each looks different: the focus showed.
    QApplication::focusWidget()->clearFocus();
    // With the focus cleared, an image equal to the focused one means the control showed no focus
    // mark.
    for (std::size_t i = 0; i < reached.size(); ++i)
        EXPECT_NE(reached[i]->grab().toImage(), focused[i]) << "control " << i << " shows no focus";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TabTest,
    ::testing::Values(TabCase{"page_1",
                              1,
                              {url_box, check_url_button, title_box, players_button, devices_button, folder_box,
                               folder_button}},
                      TabCase{"page_2", 2, {pause_button, stop_button}},
                      TabCase{"page_3", 3, {open_button, show_in_folder_button, download_new_button}}),
    [](const ::testing::TestParamInfo<TabCase>& info) { return info.param.name; });

struct FocusCase {
    std::string name;
    int page;                                // the page the job brings to the front
    // Left empty (nullptr) when the page's own arrival is what is tested.
    std::function<void(CTidemarkDlg&)> act;  // what the user does then; may be empty
    control focused;                         // where the keyboard is afterwards
};

class FocusTest : public KeyboardTest, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusTest, APageThatComesToTheFrontTakesTheKeyboardWhereItsWorkBegins)
{
    const FocusCase& c = GetParam();
    CTidemarkDlg& dlg = open_on_page(c.page);
    if (c.act) {
        c.act(dlg);
        deliver();
    }
    EXPECT_EQ(QApplication::focusWidget(), c.focused(dlg));
}

INSTANTIATE_TEST_SUITE_P(
    Focus, FocusTest,
    ::testing::Values(FocusCase{"on_page_3", 3, nullptr, open_button},
                      FocusCase{"after_download_new", 3,
                                [](CTidemarkDlg& d) {
                                    // The press comes from the keyboard, so the focus afterwards
                                    // is where the program put it, not where a mouse left it.
                                    download_new_button(d)->setFocus(Qt::TabFocusReason);
                                    QTest::keyClick(download_new_button(d), Qt::Key_Space);
                                },
                                url_box}),
    [](const ::testing::TestParamInfo<FocusCase>& info) { return info.param.name; });

struct KeyCase {
    std::string name;
    int page;
    control target;
    Qt::Key key;
    // The exact text of the only box the key may bring up.
    const char* box;  // the box that shows its handler ran
    // Enter is the keypad's key: it comes with the keypad modifier.
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

class KeyTest : public KeyboardTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, AKeyOnTheFocusedControlPressesIt)
{
    const KeyCase& c = GetParam();
    CTidemarkDlg& dlg = open_on_page(c.page);
    QWidget* target = c.target(dlg);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), target);
    // A menu that drops down is answered from the keyboard too: its first
    // entry is chosen.
    QTimer menuKeys;
    // A menu dropped down by the key runs its own event loop, in which this timer still fires
    // every 10 ms. Down then Return picks the menu's first entry.
    QObject::connect(&menuKeys, &QTimer::timeout, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    menuKeys.start(10);
    // One answer queued for the one box the key is expected to bring up.
    answers.push_back(platform::IDCANCEL);
    QTest::keyClick(target, c.key, c.modifiers);
    // Stopped before the checks, so no later popup is answered by it.
    menuKeys.stop();
    // Exactly one box: none means the key pressed nothing, and two means it acted twice.
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text.toStdString(), c.box);
}

// The texts of the boxes that show each control's handler ran.
const char kNoUrl[] = "Please specify valid URL";
const char kNoFolder[] = "Please specify valid path to store video file";
const char kStop[] = "Are you sure to stop downloading?";

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(KeyCase{"return_in_the_address_box", 1, url_box, Qt::Key_Return, kNoUrl},
                      KeyCase{"enter_in_the_address_box", 1, url_box, Qt::Key_Enter, kNoUrl, Qt::KeypadModifier},
                      KeyCase{"space_on_check_url", 1, check_url_button, Qt::Key_Space, kNoUrl},
                      KeyCase{"return_on_check_url", 1, check_url_button, Qt::Key_Return, kNoUrl},
                      KeyCase{"space_on_a_download_button", 1, devices_button, Qt::Key_Space, kNoFolder},
                      KeyCase{"return_on_a_download_button", 1, players_button, Qt::Key_Return, kNoFolder},
                      KeyCase{"space_on_stop", 2, stop_button, Qt::Key_Space, kStop},
                      KeyCase{"return_on_stop", 2, stop_button, Qt::Key_Return, kStop},
                      KeyCase{"enter_on_stop", 2, stop_button, Qt::Key_Enter, kStop, Qt::KeypadModifier}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Return and Space each toggle the button: Pause becomes Resume, then Pause again.
TEST_F(KeyboardTest, ReturnOnPauseTogglesIt)
{
    CTidemarkDlg& dlg = open_on_page(2);
    platform::image_button& pause = dlg.GetStep2().GetPauseButton();
    pause.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&pause, Qt::Key_Return);
    EXPECT_EQ(pause.text(), QStringLiteral("Resume"));
    QTest::keyClick(&pause, Qt::Key_Space);
    EXPECT_EQ(pause.text(), QStringLiteral("Pause"));
}

// A missing interface yields a placeholder, so the failure shows up as a mismatched name instead
// of a null dereference.
QString accessible_name(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

struct NameCase {
    std::string name;
    int page;
    control target;
    // Takes the folder because some expected texts contain the scratch folder's path, known only
    // at run time.
    std::function<QString(const std::wstring& folder)> shown;
};

class ScreenReaderTest : public KeyboardTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ScreenReaderTest, ReadsWhatTheControlShowsOrItsLabel)
{
    const NameCase& c = GetParam();
    CTidemarkDlg& dlg = open_on_page(c.page);
    EXPECT_EQ(accessible_name(c.target(dlg)), c.shown(folder.wide()));
}

// For cases whose expected text does not depend on the folder; the argument is ignored.
std::function<QString(const std::wstring&)> text(const char* shown)
{
    return [shown](const std::wstring&) { return QString::fromUtf8(shown); };
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ScreenReaderTest,
    ::testing::Values(
        NameCase{"address_box", 1, url_box, text("Video URL:")},
        NameCase{"title_box", 1, title_box, text("Title:")},
        NameCase{"folder_box", 1, folder_box, text("Save To:")},
        NameCase{"check_url", 1, check_url_button, text("Check url")},
        NameCase{"folder_button", 1, folder_button, text("Choose folder")},
        NameCase{"download_button", 1, devices_button, text("Download")},
        NameCase{"page_2_caption", 2, page2_caption,
                 [](const std::wstring& folder) {
                     // Example: with the folder /tmp/x this is "Downloading", "clip.mp4" and "to
                     // /tmp/x" on three lines.
                     return QString::fromStdWString(L"Downloading\nclip.mp4\nto " + folder);
                 }},
        NameCase{"pause", 2, pause_button, text("Pause")},
        NameCase{"stop", 2, stop_button, text("Stop")},
        NameCase{"page_3_caption", 3, page3_caption, text("Downloading Complete!")},
        NameCase{"page_3_summary", 3, page3_summary,
                 [](const std::wstring& folder) {
                     // No bytes were ever received, because the download reached page 3 through
                     // state changes alone, hence the zero size, time and speed.
                     return QString::fromStdWString(L"File: clip.mp4\nPath: " + folder +
                                                    L"\nSize: 0 B\nTotal Time: 00:00\nAvg Download Speed: 0 B/sec");
                 }},
        NameCase{"open", 3, open_button, text("Open")},
        NameCase{"show_in_folder", 3, show_in_folder_button, text("Show in Folder")},
        NameCase{"download_new", 3, download_new_button, text("Download New")}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// The name alone does not tell the two buttons apart; the accessible description carries the line
// under each.
TEST_F(KeyboardTest, TheTwoDownloadButtonsAreToldApartByTheLineBelowEach)
{
    CTidemarkDlg& dlg = open_on_page(1);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(players_button(dlg))->text(QAccessible::Description),
              QStringLiteral("compatible with most players"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(devices_button(dlg))->text(QAccessible::Description),
              QStringLiteral("compatible with iPhone/iPad/iPod"));
}

TEST_F(KeyboardTest, WhatAScreenReaderReadsFollowsTheText)
{
    CTidemarkDlg& dlg = open_on_page(2);
    CStep2Dialog& page = dlg.GetStep2();
    // Asked once before the change, as a screen reader would have.
    accessible_name(&page.GetCaption());
    accessible_name(page2_figures(dlg));
    accessible_name(&page.GetPauseButton());

    SDownloadStatistics statistics;
    statistics.received = 2048;
    statistics.total = 4096;
    // 2048 of 4096 bytes received changes the figures line; whatever it now reads is what the name
    // must match.
    page.ShowDownloadProgress(statistics);
    // An FLV source converted to MP4 switches the caption to the conversion text, with the FLV
    // file's name below it.
    g_pJobSettings->m_sourceContainer = SourceFlv;
    g_pJobSettings->m_convertTarget = TargetMp4;
    page.ShowConvertCaption();
    // Clicking toggles the button, so its name must change from Pause to Resume.
    page.GetPauseButton().click();

    EXPECT_EQ(accessible_name(page2_figures(dlg)), page.GetTextLine().text());
    EXPECT_EQ(accessible_name(&page.GetCaption()), QStringLiteral("Convert FLV to MP4\nclip.flv"));
    EXPECT_EQ(accessible_name(&page.GetPauseButton()), QStringLiteral("Resume"));
}

} // namespace
