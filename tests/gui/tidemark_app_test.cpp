// The application object: the managers exist exactly while the main window
// runs, and are gone again after it has closed; what start-up settles for
// the whole run (the folder page 1 offers, where page logs go).

#include "gui/TidemarkApp.h"

#include <QApplication>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "app/app_test_support.hpp"
#include "gui/CustomUrlEdit.h"
#include "gui/TidemarkDlg.h"
#include "gui/gui_test_support.hpp"
#include "base/string_conv.hpp"
#include "parser/page_log.hpp"
#include "parser/service_hosts.hpp"
#include "platform/widgets/message_box.hpp"
#include "support/loopback_server.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "support/trickling_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

namespace {

using tidemark::testing::ScratchFolder;
using tidemark::testing::scoped_environment;

// Runs the program's start-up and calls `inside` with the main window from
// inside its modal loop, then closes the window; a second timer ends a run
// that never showed it (or whose `inside` hangs in a dialog of its own).
// Both die with `context` at the end, whatever happened. False when the
// main window was never reached. Returns what InitInstance returned in
// `result`.
bool run_program(const std::function<void(CTidemarkDlg&)>& inside, bool* result = nullptr)
{
    tidemark::testing::gui_application();
    bool seen = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        if (auto* window = qobject_cast<CTidemarkDlg*>(QApplication::activeModalWidget())) {
            seen = true;
            inside(*window);
            window->close();
        }
    });
    QTimer::singleShot(std::chrono::seconds(60), &context, [] {
        if (QWidget* window = QApplication::activeModalWidget())
            window->close();
    });
    CTidemarkApp app;
    const bool returned = app.InitInstance();
    if (result)
        *result = returned;
    return seen;
}

TEST(TidemarkApp, RunsTheMainWindowBetweenMakingAndDeletingTheManagers)
{
    ASSERT_FALSE(g_pJobSettings);
    bool seen = false;
    bool managers = false;
    bool result = true;
    EXPECT_TRUE(run_program(
        [&](CTidemarkDlg& window) {
            seen = window.isVisible() && window.GetShownPage() == 1;
            managers = g_pJobSettings && g_pConversionManager && g_pDownloadManager;
        },
        &result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(managers);
    EXPECT_FALSE(g_pJobSettings);
    EXPECT_FALSE(g_pConversionManager);
    EXPECT_FALSE(g_pDownloadManager);
}

// The keyboard starts in the address box, where a job begins, once the
// window is active; not on the menu button in the header's corner.
TEST(TidemarkApp, StartsWithTheKeyboardInTheAddressBox)
{
    bool active = false;
    bool in_address_box = false;
    std::string focused;
    EXPECT_TRUE(run_program([&](CTidemarkDlg& window) {
        active = QTest::qWaitForWindowActive(&window);
        QWidget* focus = QApplication::focusWidget();
        in_address_box = focus == &window.GetStep1().GetUrlEdit();
        focused = focus ? focus->metaObject()->className() : "nothing";
    }));
    EXPECT_TRUE(active);
    EXPECT_TRUE(in_address_box) << focused;
}

struct DownloadsCase {
    const char* name;
    const char* home;       // HOME, {S} standing for the scratch folder; null: unset
    const char* user_dirs;  // the desktop's user-dirs.dirs; null: none
    const char* shown;      // {S}: the scratch folder; {A}: the account's home folder
};

// `text` with each {S} and {A} replaced.
std::string fill_in(std::string text, const std::string& scratch, const std::string& account)
{
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{S}", scratch}, {"{A}", account}})
        for (std::string::size_type at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), value);
    return text;
}

// The home folder the password database gives the account the tests run
// as; empty when it has none.
std::string account_home()
{
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A fresh account may have no Downloads folder yet: start-up makes the one
// the desktop names, or offers the home folder where it cannot be made. A
// name that is no absolute path (a broken settings file) or a missing or
// relative HOME never makes a folder beside the program: the fallback is
// the account's own home.
TEST(TidemarkApp, PageOneOffersAFolderThatExists)
{
    tidemark::testing::scratch_directory started_from;
    ScratchFolder scratch;
    const std::string home = scratch.file("home");
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(scratch.file("config"));
    // A regular file where a folder would have to be: nothing can be made
    // under it, not even by root.
    std::ofstream(scratch.file("file")) << "not a folder";
    scoped_environment home_variable("HOME", home);
    scoped_environment config("XDG_CONFIG_HOME", scratch.file("config"));
    const std::string account = account_home();
    ASSERT_FALSE(account.empty());
    // Made only where the account had none, and removed again then.
    const bool account_had_downloads = std::filesystem::exists(account + "/Downloads");

    const DownloadsCase cases[] = {
        {"no Downloads folder yet", "{S}/home", nullptr, "{S}/home/Downloads"},
        {"a named folder missing with its parent", "{S}/home", "XDG_DOWNLOAD_DIR=\"$HOME/Saved/Videos\"\n",
         "{S}/home/Saved/Videos"},
        {"a named folder that cannot be made", "{S}/home", "XDG_DOWNLOAD_DIR=\"{S}/file/Downloads\"\n", "{S}/home"},
        {"a relative name", "{S}/home", "XDG_DOWNLOAD_DIR=\"dl/rel\"\n", "{S}/home/Downloads"},
        {"an emptied name", "{S}/home", "XDG_DOWNLOAD_DIR=\"\"\n", "{S}/home/Downloads"},
        {"a name made of quotes", "{S}/home", "XDG_DOWNLOAD_DIR=\"$HOME/\"\"\"\n", "{S}/home/Downloads"},
        {"no HOME", nullptr, nullptr, "{A}/Downloads"},
        {"a relative HOME", "home", nullptr, "{A}/Downloads"},
    };
    for (const DownloadsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user_dirs = scratch.file("config/user-dirs.dirs");
        std::remove(user_dirs.c_str());
        if (c.user_dirs)
            std::ofstream(user_dirs) << fill_in(c.user_dirs, scratch.path(), account);
        if (c.home)
            ::setenv("HOME", fill_in(c.home, scratch.path(), account).c_str(), 1);
        else
            ::unsetenv("HOME");
        QString shown;
        EXPECT_TRUE(run_program([&](CTidemarkDlg& window) { shown = window.GetStep1().GetFolderEdit().text(); }));
        EXPECT_EQ(QString::fromStdString(fill_in(c.shown, scratch.path(), account)), shown);
        EXPECT_TRUE(QFileInfo(shown).isDir());
        EXPECT_TRUE(std::filesystem::is_empty(started_from.path()));
    }
    if (!account_had_downloads)
        std::filesystem::remove(account + "/Downloads");
}

// The page log of a YouTube check goes to the user's state folder, made
// when first needed; the folder the program was started from stays clean.
TEST(TidemarkApp, AYouTubeCheckLogsIntoTheStateFolder)
{
    tidemark::testing::scratch_directory started_from;
    ScratchFolder state;
    scoped_environment state_home("XDG_STATE_HOME", state.path());
    tidemark::testing::youtube_stand_in site;
    std::vector<QString> boxes;
    platform::set_message_box_hook([&](const platform::message_box_request& box) {
        boxes.push_back(box.text);
        return platform::IDOK;
    });

    bool offered = false;
    EXPECT_TRUE(run_program([&](CTidemarkDlg& window) {
        CStep1Dialog& page = window.GetStep1();
        page.GetUrlEdit().setText(
            QString::fromStdString(site.url(std::string("/watch?v=") + tidemark::testing::stand_in_video_id)));
        page.OnCheckUrl();
        offered = page.GetPlayersButton().isEnabled();
    }));
    platform::set_message_box_hook(platform::message_box_hook());
    kestrel::downloader::set_page_log_folder(std::string());

    EXPECT_TRUE(offered);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(std::filesystem::exists(started_from.path() + "/Logs"));
    std::vector<std::string> logs;
    std::error_code error;
    for (std::filesystem::directory_iterator it(state.file("tidemark/Logs"), error), end; !error && it != end;
         it.increment(error))
        logs.push_back(it->path().filename().string());
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(0u, logs[0].find("Log_"));
}

// A check still running when the program closes is given up with the
// managers: its connection closes at once, the analysis asks for nothing
// more and ends within the teardown's wait, so the process goes on to its
// normal end (only an analysis that outlasts the wait would end it at once,
// before the static destructors could free what the analysis reads). An
// analysis that has ended lets the normal teardown go on too.
TEST(TidemarkAppDeathTest, ACheckStillRunningIsGivenUpWhenTheManagersGo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The watch page trickles a byte every 200 ms for a minute.
            tidemark::testing::trickling_server site;
            kestrel::downloader::service_hosts::set(kestrel::downloader::service_hosts::youtube, "127.0.0.1");
            g_pJobSettings.reset(new CJobSettings);
            CConversionManager::CreateInstance();
            g_pDownloadManager.reset(new CDownloadManager);
            if (!g_pDownloadManager->ParseUrl(utf8_to_wide(site.url("/watch?v=abcdefghijk"))) ||
                !site.wait_for_trickle())
                std::abort();
            CTidemarkApp::ReleaseManagers();
            const bool closed = site.wait_for_close(std::chrono::seconds(5));
            std::fprintf(stderr, "teardown returned; connection closed: %s; requests: %zu\n", closed ? "yes" : "no",
                         site.request_count());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "teardown returned; connection closed: yes; requests: 1\n");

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
