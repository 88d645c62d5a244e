// The URL-check window: its animation, the three outcome messages, Cancel
// making the running check's answer stale and giving its analysis up, and
// page 1 afterwards.

#include "gui/UrlResolveDlg.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>

#include "DisplayTexts.h"
#include "WindowMessages.h"
#include "gui/tidemark_fixture.hpp"
#include "parser/service_hosts.hpp"
#include "support/loopback_server.hpp"
#include "support/trickling_server.hpp"

using namespace tidemark::testing;
namespace kd = kestrel::downloader;

namespace {

class UrlCheckTest : public TidemarkFixture {
protected:
    void SetUp() override
    {
        TidemarkFixture::SetUp();
        // The loopback address stands for YouTube: every request of a check
        // stays on this machine.
        kd::service_hosts::set(kd::service_hosts::youtube, "127.0.0.1");
    }
    void TearDown() override
    {
        kd::service_hosts::restore_defaults();
        TidemarkFixture::TearDown();
    }
};

TEST_F(UrlCheckTest, APageThatFailsSaysSoAndOffersNothing)
{
    loopback_server site([](loopback_connection& connection) {
        connection.read_request_head();
        connection.send(http_reply(404, "Not Found", {{"Content-Length", "0"}}));
    });
    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url("/watch?v=abcdefghijk")));
    EXPECT_FALSE(timed_out);
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Sorry, can't parse URL\nThe server answered 404 Not Found"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
    EXPECT_FALSE(dlg.GetStep1().GetPlayersButton().isEnabled());
    EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
}

TEST_F(UrlCheckTest, AnswersTellFailureFromAnEmptyVideo)
{
    open_main();
    // No result at all: the analysis failed or found nothing.
    {
        CUrlResolveDlg check(main.get());
        check.OnUrlParsed(1, 0);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QStringLiteral("Sorry, can't parse URL"));
    }
    // A result whose video offers nothing the menus could hold.
    answer_check({format("http://127.0.0.1/g", "video/3gpp", 1024, 11, 4)}, "phone only");
    {
        CUrlResolveDlg check(main.get());
        check.OnUrlParsed(1, 0);
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[1].text, QStringLiteral("Media content is unexpectedly empty"));
        EXPECT_EQ(boxes[1].caption, QStringLiteral("Error"));
    }
    // A video to offer: no message.
    answer_check({format("http://127.0.0.1/b", "video/mp4", 1024, 4, 3)}, "fine");
    {
        CUrlResolveDlg check(main.get());
        check.OnUrlParsed(0, 0);
        EXPECT_EQ(boxes.size(), 2u);
    }
}

TEST_F(UrlCheckTest, TheAnimationRunsWhileTheWindowWaits)
{
    open_main();
    CUrlResolveDlg check(main.get());
    check.m_strUrl = L"http://127.0.0.1:1/watch?v=abcdefghijk";
    // Opened without its modal loop, so no answer can close it meanwhile.
    check.Create(nullptr);
    EXPECT_TRUE(check.GetPicture().IsAnimating());
    EXPECT_EQ(check.GetPicture().GetPictureSize(), QSize(145, 15));
    EXPECT_EQ(check.windowTitle(), QStringLiteral("URL validating ..."));
    check.findChild<QPushButton*>(QString::number(platform::IDCANCEL))->click();
    EXPECT_FALSE(check.GetSafeHwnd().is_open());
}

TEST_F(UrlCheckTest, CancelMakesTheRunningAnswerStaleAndANewCheckCounts)
{
    CTidemarkDlg& dlg = open_main();
    long cancelled = 0;
    {
        CUrlResolveDlg check(main.get());
        check.m_strUrl = L"http://127.0.0.1:1/watch?v=abcdefghijk";
        check.Create(nullptr);
        cancelled = g_pDownloadManager->GetRequestId();
        // Cancel before any answer can be taken: whenever the check's own
        // answer comes, it is stale or finds the window closed.
        check.OnBnClickedCancel();
        EXPECT_GT(g_pDownloadManager->GetRequestId(), cancelled);
        deliver();
    }
    EXPECT_TRUE(boxes.empty()) << box_texts();

    // The cancelled check's answer, arriving late, changes nothing.
    const auto item = kd::finish_video_entry({format("http://127.0.0.1/b", "video/mp4", 1024, 4, 3)}, "late", nullptr,
                                             0, "", nullptr);
    g_pDownloadManager->OnUrlParsed(boost::shared_ptr<kd::url_parser_result>(new kd::url_parser_result(item)),
                                    kd::url_parser::no_error, cancelled);
    dlg.GetStep1().BuildFormatMenus();
    EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
    EXPECT_TRUE(dlg.GetStep1().GetTitleEdit().text().isEmpty());

    // A new check's answer does.
    answer_check({format("http://127.0.0.1/b", "video/mp4", 1024, 4, 3)}, "fresh");
    dlg.GetStep1().BuildFormatMenus();
    EXPECT_TRUE(dlg.GetStep1().GetDevicesButton().isEnabled());
    EXPECT_EQ(dlg.GetStep1().GetTitleEdit().text(), QStringLiteral("fresh"));
}

struct GiveUpCase {
    const char* name;
    // Ends the check whose window is open, as the person or the system does.
    std::function<void(CUrlResolveDlg& check, CTidemarkDlg& main)> giveUp;
};

// A watch page that trickles (a byte every 200 ms) holds the check until it
// is given up; then its connection closes at once, the analysis asks for
// nothing more (no further attempt at the page) and ends, and no message
// comes.
TEST_F(UrlCheckTest, AGivenUpCheckClosesItsConnectionAndAsksNothingMore)
{
    const GiveUpCase cases[] = {
        {"the Cancel button",
         [](CUrlResolveDlg& check, CTidemarkDlg&) {
             check.findChild<QPushButton*>(QString::number(platform::IDCANCEL))->click();
         }},
        {"the close box", [](CUrlResolveDlg& check, CTidemarkDlg&) { check.close(); }},
        {"the program told to end", [](CUrlResolveDlg&, CTidemarkDlg& main) { main.OnTerminationRequest(); }},
    };
    for (const GiveUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        trickling_server site;
        CTidemarkDlg& dlg = open_main();
        bool givenUp = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* check = qobject_cast<CUrlResolveDlg*>(QApplication::activeModalWidget());
            if (check && site.wait_for_trickle(std::chrono::milliseconds(0))) {
                watch.stop();
                givenUp = true;
                c.giveUp(*check, dlg);
            }
        });
        watch.start(20);
        check_url(QString::fromStdString(site.url("/watch?v=abcdefghijk")));
        EXPECT_TRUE(givenUp);
        EXPECT_FALSE(timed_out);
        EXPECT_TRUE(site.wait_for_close(std::chrono::seconds(5))) << "the check kept reading";
        EXPECT_TRUE(g_pDownloadManager->WaitForParse(5000)) << "the analysis went on";
        EXPECT_EQ(1u, site.request_count());
        deliver();
        EXPECT_TRUE(boxes.empty()) << box_texts();
    }
}

TEST_F(UrlCheckTest, AClosedCheckWindowTakesNoMessages)
{
    open_main();
    platform::window_handle closed;
    {
        CUrlResolveDlg check(main.get());
        check.m_strUrl = L"http://127.0.0.1:1/watch?v=abcdefghijk";
        check.Create(nullptr);
        check.OnBnClickedCancel();
        closed = check.GetSafeHwnd();
    }
    // Still in the manager's list; posts to it are dropped.
    EXPECT_FALSE(PostToWindow(closed, WM_URL_PARSED, 1, 0));
    g_pDownloadManager->OnUrlParsed(boost::shared_ptr<kd::url_parser_result>(), kd::url_parser::parse_error,
                                    g_pDownloadManager->GetRequestId());
    deliver();
    EXPECT_TRUE(boxes.empty()) << box_texts();
}

} // namespace
