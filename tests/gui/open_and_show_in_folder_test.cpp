// Open and Show in Folder on the summary page: when the file is gone, or no
// program takes it, a click says so instead of doing nothing.

#include <fstream>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/Resource.h"
#include "gui/session_bus_support.hpp"
#include "gui/tidemark_fixture.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

struct DesktopCase {
    std::string name;
    int button;          // IDC_OPEN or IDC_SHOW_IN_FOLDER
    bool file_there;     // the downloaded file is still on the disk
    bool desktop_takes;  // the desktop's answer to every request
    std::string box;     // the one message box, or none
    bool desktop_asked;
};

class OpenAndShowInFolderTest : public TidemarkFixture, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(OpenAndShowInFolderTest, SaysWhyTheFileCannotBeOpened)
{
    const DesktopCase& c = GetParam();
    ScratchFolder folder;
    g_pJobSettings->m_folder = folder.wide();
    g_pJobSettings->m_title = L"clip";
    if (c.file_there)
        std::ofstream(folder.file("clip.mp4")) << "video";
    desktop_answer = c.desktop_takes;

    CTidemarkDlg& dlg = open_main();
    const long id = g_pDownloadManager->GetDownloadId();
    g_pDownloadManager->OnStateChanged(media_downloader::stateDownloading, id);
    g_pDownloadManager->OnStateChanged(media_downloader::stateCompleted, id);
    ASSERT_TRUE(wait_for_page(3));
    auto* button = qobject_cast<platform::image_button*>(dlg.GetStep3().GetDlgItem(c.button));
    ASSERT_NE(button, nullptr);
    button->click();

    if (c.box.empty()) {
        EXPECT_TRUE(boxes.empty()) << box_texts();
    } else {
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text.toStdString(), c.box);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(boxes[0].type, platform::MB_OK | platform::MB_ICONERROR);
    }
    EXPECT_EQ(!desktop.empty(), c.desktop_asked);
}

const char kGone[] = "Can't open \"clip.mp4\": the file no longer exists";
const char kRefused[] = "Can't open \"clip.mp4\": no program could open it";

INSTANTIATE_TEST_SUITE_P(
    Buttons, OpenAndShowInFolderTest,
    ::testing::Values(DesktopCase{"open", IDC_OPEN, true, true, "", true},
                      DesktopCase{"open_a_file_that_is_gone", IDC_OPEN, false, true, kGone, false},
                      DesktopCase{"open_refused", IDC_OPEN, true, false, kRefused, true},
                      DesktopCase{"show_in_folder", IDC_SHOW_IN_FOLDER, true, true, "", true},
                      DesktopCase{"show_in_folder_a_file_that_is_gone", IDC_SHOW_IN_FOLDER, false, true, kGone,
                                  false},
                      // Neither the file manager nor the folder opens.
                      DesktopCase{"show_in_folder_refused", IDC_SHOW_IN_FOLDER, true, false, kRefused, true}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

// The real desktop, where neither a file manager nor a program for the
// folder is there: the answer comes after the click returned, and the page
// still says so; a bus that never answers does not freeze the window.
struct RealDesktopCase {
    std::string name;
    bool silent_bus;  // the bus takes the connection and never answers
};

class ShowInFolderOnTheRealDesktopTest : public TidemarkFixture,
                                         public ::testing::WithParamInterface<RealDesktopCase> {};

TEST_P(ShowInFolderOnTheRealDesktopTest, SaysNoProgramCouldOpenIt)
{
    ScratchFolder folder;
    g_pJobSettings->m_folder = folder.wide();
    g_pJobSettings->m_title = L"clip";
    std::ofstream(folder.file("clip.mp4")) << "video";

    // Either bus is let go of within seconds, so that a window stuck on it
    // comes back and the test ends.
    private_session_bus daemon;
    silent_session_bus silent(folder.path(), std::chrono::seconds(5));
    const std::string address = GetParam().silent_bus ? silent.address : daemon.address.toStdString();
    ASSERT_FALSE(address.empty());
    scoped_environment session("DBUS_SESSION_BUS_ADDRESS", address);
    scoped_environment no_openers("PATH", "");
    platform::set_desktop_hook(platform::desktop_hook());

    CTidemarkDlg& dlg = open_main();
    const long id = g_pDownloadManager->GetDownloadId();
    g_pDownloadManager->OnStateChanged(media_downloader::stateDownloading, id);
    g_pDownloadManager->OnStateChanged(media_downloader::stateCompleted, id);
    ASSERT_TRUE(wait_for_page(3));
    auto* button = qobject_cast<platform::image_button*>(dlg.GetStep3().GetDlgItem(IDC_SHOW_IN_FOLDER));
    ASSERT_NE(button, nullptr);

    bool posted_ran = false;
    QMetaObject::invokeMethod(qApp, [&] { posted_ran = true; }, Qt::QueuedConnection);
    button->click();
    ASSERT_TRUE(gui_pump_until([&] { return posted_ran; }, std::chrono::seconds(10)));
    EXPECT_FALSE(silent.released()) << "the window waited on the bus";

    ASSERT_TRUE(gui_pump_until([&] { return !boxes.empty(); }, std::chrono::seconds(20)));
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text.toStdString(), kRefused);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
}

INSTANTIATE_TEST_SUITE_P(Buses, ShowInFolderOnTheRealDesktopTest,
                         ::testing::Values(RealDesktopCase{"no_file_manager", false},
                                           RealDesktopCase{"silent_bus", true}),
                         [](const ::testing::TestParamInfo<RealDesktopCase>& info) { return info.param.name; });

} // namespace
