// Pages 2 and 3: the captions, the figures line and the bar, the buttons by
// phase, the stop questions, the summary and the three summary buttons.

#include <QLabel>

#include <fstream>
#include <string>

#include "DisplayTexts.h"
#include "WindowMessages.h"
#include "gui/CustomUrlEdit.h"
#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"

using namespace tidemark::testing;

namespace {

// Base for the page tests: every test starts with a job titled "clip" that saves into its own
// scratch folder, so captions and summaries can be compared as exact strings built from
// folder.wide() and the clip.* file names.
class PagesTest : public TidemarkFixture {
protected:
    void SetUp() override
    {
        TidemarkFixture::SetUp();
        // The folder and title set here feed every caption and summary checked below: the title
        // "clip" with an MP4 source gives clip.mp4 inside this folder.
        g_pJobSettings->m_folder = folder.wide();
        g_pJobSettings->m_title = L"clip";
    }

    // Call this before the Show call or message that reads the job; the caption tests switch jobs
    // between calls and expect each caption to follow the latest job.
    void job(ESourceContainer source, EConvertTarget target)
    {
        g_pJobSettings->m_sourceContainer = source;
        g_pJobSettings->m_convertTarget = target;
    }

    void post(platform::dialog& page, platform::UINT message, platform::WPARAM wParam)
    {
        // PostToWindow only queues the message; deliver() then runs it so its effects can be
        // checked on the next line. ASSERT_TRUE here returns from this helper on failure, not from
        // the calling test.
        ASSERT_TRUE(PostToWindow(page.GetSafeHwnd(), message, wParam, 0));
        deliver();
    }

    // Constructed with the fixture, before SetUp runs, so SetUp can already hand its path to the
    // job.
    ScratchFolder folder;
};

TEST_F(PagesTest, DownloadFiguresAndBarPosition)
{
    CStep2Dialog& page = open_main().GetStep2();
    SDownloadStatistics statistics;
    statistics.received = 1000000;
    statistics.total = 4000000;
    statistics.speed = 500000;
    statistics.remaining = 6;
    page.ShowDownloadProgress(statistics);
    // The figures are 1000000 / 1024 = 976.6 KB, 4000000 / 1048576 = 3.8 MB and 500000 / 1024 =
    // 488.3 KB/sec; a remaining count of 6 prints as 6 sec.
    EXPECT_EQ(page.GetTextLine().text(), QStringLiteral("6 sec remaining - 976.6 KB of 3.8 MB (488.3 KB/sec)"));
    // In these tests the bar runs from 0 to 1000: a quarter of the total is received, so the
    // position is 250.
    EXPECT_EQ(page.GetProgressBar().GetPos(), 250);

    // No total announced: the bar stays at its start.
    statistics.total = 0;
    page.ShowDownloadProgress(statistics);
    EXPECT_EQ(page.GetProgressBar().GetPos(), 0);
    // More than announced: the bar stays full.
    statistics.total = 10;
    page.ShowDownloadProgress(statistics);
    // 1000000 received of an announced 10 would go far past 1000, but the position stops at full.
    EXPECT_EQ(page.GetProgressBar().GetPos(), 1000);
}

TEST_F(PagesTest, ConversionFiguresAndBarPosition)
{
    CStep2Dialog& page = open_main().GetStep2();
    SConvertProgress progress;
    progress.fraction = 0.5;
    progress.rate = 1699;
    progress.remaining = 30000;
    page.ShowConvertProgress(progress);
    // Here the remaining figure is divided by 1000 before printing, so 30000 shows as 30 sec. The
    // rate 1699 gets one decimal and a KB/s unit.
    EXPECT_EQ(page.GetTextLine().text(), QStringLiteral("30 sec remaining - 50% is converted (1699.0 KB/s)"));
    // A fraction of 0.5 gives 500 of the bar's 1000 steps and "50%" in the text.
    EXPECT_EQ(page.GetProgressBar().GetPos(), 500);

    progress.fraction = 1.0;
    progress.remaining = 0;
    page.ShowConvertProgress(progress);
    EXPECT_EQ(page.GetTextLine().text(), QStringLiteral("0 sec remaining - 100% is converted (1699.0 KB/s)"));
    EXPECT_EQ(page.GetProgressBar().GetPos(), 1000);
}

TEST_F(PagesTest, CaptionsNameTheWorkAndTheFile)
{
    CStep2Dialog& page = open_main().GetStep2();
    // Until a Show call runs, the caption keeps its initial text.
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Uninitialized"));
    job(SourceMp4, TargetNone);
    page.ShowDownloadCaption();
    EXPECT_EQ(page.GetCaption().GetText(),
              QString::fromStdWString(L"Downloading\nclip.mp4\nto " + folder.wide()));
    job(SourceWebM, TargetAviMpeg4);
    page.ShowConvertCaption();
    // A WebM source is named MKV, with a .mkv file. Both AVI targets are captioned "AVI (XVID)",
    // as the next case shows for the other one.
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Convert MKV to AVI (XVID)\nclip.mkv"));
    job(SourceFlv, TargetAviXvid);
    page.ShowConvertCaption();
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Convert FLV to AVI (XVID)\nclip.flv"));
    job(SourceFlv, TargetMp4);
    page.ShowConvertCaption();
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Convert FLV to MP4\nclip.flv"));
    EXPECT_EQ(page.GetCaption().GetTextColor(), QColor(Qt::black));
}

TEST_F(PagesTest, ButtonsFollowThePhases)
{
    CStep2Dialog& page = open_main().GetStep2();
    // Reads both buttons as one pair, so each expectation checks pause and stop together.
    auto buttons = [&] {
        return std::make_pair(page.GetPauseButton().isEnabled(), page.GetStopButton().isEnabled());
    };
    EXPECT_EQ(buttons(), std::make_pair(false, false));
    // Only the effect of each state value is checked: 2 and 6 enable both buttons, and 3 disables
    // both.
    post(page, WM_DOWNLOAD_STATE, 2);
    EXPECT_EQ(buttons(), std::make_pair(true, true));
    EXPECT_FALSE(page.IsConverting());
    post(page, WM_DOWNLOAD_STATE, 6);
    EXPECT_EQ(buttons(), std::make_pair(true, true));
    post(page, WM_DOWNLOAD_STATE, 3);
    EXPECT_EQ(buttons(), std::make_pair(false, false));
    post(page, WM_DOWNLOAD_STATE, 2);
    // 8 comes right after 2 has enabled both buttons, so the disabling comes from 8 itself.
    post(page, WM_DOWNLOAD_STATE, 8);
    EXPECT_EQ(buttons(), std::make_pair(false, false));
    // A completed download without conversion leaves both as they are.
    job(SourceMp4, TargetNone);
    post(page, WM_DOWNLOAD_STATE, 4);
    EXPECT_EQ(buttons(), std::make_pair(true, true));

    // Conversion status 1 disables pause, keeps stop enabled and marks the page as converting.
    // Status 2 then disables both.
    post(page, WM_CONVERT_STATUS, 1);
    EXPECT_EQ(buttons(), std::make_pair(false, true));
    EXPECT_TRUE(page.IsConverting());
    post(page, WM_CONVERT_STATUS, 2);
    EXPECT_EQ(buttons(), std::make_pair(false, false));
    // A new download state clears the converting mark.
    post(page, WM_DOWNLOAD_STATE, 2);
    EXPECT_FALSE(page.IsConverting());
}

TEST_F(PagesTest, PauseButtonTogglesItsText)
{
    CStep2Dialog& page = open_main().GetStep2();
    // Posted first so the pause button is enabled, as state 2 does in ButtonsFollowThePhases.
    post(page, WM_DOWNLOAD_STATE, 2);
    page.GetPauseButton().click();
    EXPECT_TRUE(page.GetPauseButton().isChecked());
    EXPECT_EQ(page.GetPauseButton().text(), QStringLiteral("Resume"));
    page.GetPauseButton().click();
    EXPECT_FALSE(page.GetPauseButton().isChecked());
    EXPECT_EQ(page.GetPauseButton().text(), QStringLiteral("Pause"));
}

TEST_F(PagesTest, StopAsksFirstAndCancelDoesNothing)
{
    CTidemarkDlg& dlg = open_main();
    CStep2Dialog& page = dlg.GetStep2();
    post(page, WM_DOWNLOAD_STATE, 2);
    // Queued as the answer to the stop question. Cancel must leave the job and the buttons as they
    // were.
    answers.push_back(platform::IDCANCEL);
    page.GetStopButton().click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Are you sure to stop downloading?"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Stop Download"));
    // Both questions use OK/Cancel with the question icon; only the text and caption change with
    // the phase.
    EXPECT_EQ(boxes[0].type, platform::MB_OKCANCEL | platform::MB_ICONQUESTION);

    // After conversion status 1, the same button asks about stopping the conversion instead of the
    // download.
    post(page, WM_CONVERT_STATUS, 1);
    answers.push_back(platform::IDCANCEL);
    page.GetStopButton().click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Are you sure to stop conversion?"));
    EXPECT_EQ(boxes[1].caption, QStringLiteral("Stop Conversion"));
    EXPECT_EQ(boxes[1].type, platform::MB_OKCANCEL | platform::MB_ICONQUESTION);
    // Runs anything queued while the question was answered, before checking that stop is still
    // enabled.
    deliver();
    EXPECT_TRUE(page.GetStopButton().isEnabled());
}

TEST_F(PagesTest, SummaryOfADownloadWithoutConversion)
{
    job(SourceMp4, TargetNone);
    // 10 * 1024 * 1024 bytes on disk are reported as "10.0 MB". No transfer ran, so the time and
    // speed show zero.
    std::ofstream(folder.file("clip.mp4")) << std::string(10 * 1024 * 1024, 'v');
    CStep3Dialog& page = open_main().GetStep3();
    EXPECT_EQ(page.GetSummary().GetText(), QStringLiteral("Uninitialized"));
    // State 4 fills the summary here only because this job has no conversion target; compare the
    // next test.
    post(page, WM_DOWNLOAD_STATE, 4);
    EXPECT_EQ(page.GetSummary().GetText(),
              QString::fromStdWString(L"File: clip.mp4\nPath: " + folder.wide() +
                                      L"\nSize: 10.0 MB\nTotal Time: 00:00\nAvg Download Speed: 0 B/sec"));
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    // The completion caption is red, while page 2's caption is black.
    EXPECT_EQ(page.GetCaption().GetTextColor(), QColor(Qt::red));
}

TEST_F(PagesTest, SummaryAfterAConversionCountsTheConvertedFile)
{
    job(SourceFlv, TargetAviXvid);
    // 1536 / 1024 = 1.5 KB. The summary reads the converted clip.avi; the clip.flv download is
    // never written in this test.
    std::ofstream(folder.file("clip.avi")) << std::string(1536, 'a');
    CStep3Dialog& page = open_main().GetStep3();
    // A completed download that is converted shows nothing yet.
    post(page, WM_DOWNLOAD_STATE, 4);
    EXPECT_EQ(page.GetSummary().GetText(), QStringLiteral("Uninitialized"));
    // Conversion status 2 fills the summary and sets the combined completion caption.
    post(page, WM_CONVERT_STATUS, 2);
    EXPECT_TRUE(page.GetSummary().GetText().startsWith(QStringLiteral("File: clip.avi\n")));
    EXPECT_TRUE(page.GetSummary().GetText().contains(QStringLiteral("\nSize: 1.5 KB\n")));
    EXPECT_EQ(page.GetCaption().GetText(), QStringLiteral("Downloading/Conversion Complete!"));
}

TEST_F(PagesTest, SummarySizeFallsBackToWhatTheDownloadKnew)
{
    // A download whose transfer stalls after its first MiB, and whose file
    // is then gone from the disk: the summary tells the stream's length, or
    // what arrived when the server never told a length.
    const struct {
        const char* name;
        bool send_length;
        const char* size;
    } cases[] = {
        {"length told", true, "\nSize: 3.0 MB\n"},
        {"length never told", false, "\nSize: 1.0 MB\n"},
    };
    job(SourceMp4, TargetNone);
    open_main();
    CStep3Dialog& page = main->GetStep3();
    for (const auto& c : cases) {
        file_server_options options;
        options.send_content_length = c.send_length;
        // The server stops after the first of its 3 MiB, so the received count settles at exactly
        // 1024 * 1024 and the download never completes.
        options.stall_after_bytes = 1024 * 1024;
        loopback_file_server server(random_bytes(3 * 1024 * 1024), options);
        // The length given to the check matches what the server announces. When no length is sent,
        // the check carries unknown_content_length.
        const std::uint64_t length = c.send_length ? 3 * 1024 * 1024 : kestrel::downloader::unknown_content_length;
        answer_check({format(server.url("/clip.mp4"), "video/mp4", length, 4, 3)}, "clip");
        g_pDownloadManager->StartDownload(0);
        ASSERT_TRUE(gui_pump_until([] {
            SDownloadStatistics statistics;
            g_pDownloadManager->GetStatistics(statistics);
            return statistics.received == 1024 * 1024;
        })) << c.name;
        // With the file gone, the summary cannot take the size from disk. It falls back to the
        // announced 3 MiB, or to the 1 MiB received when no length was announced.
        std::remove(folder.file("clip.mp4").c_str());
        page.ShowSummary();
        EXPECT_TRUE(page.GetSummary().GetText().contains(QString::fromLatin1(c.size)))
            << c.name << ": " << page.GetSummary().GetText().toStdString();
        // Ends the stalled transfer before this case's server is destroyed at the end of the loop
        // body, and readies the manager for the next StartDownload.
        g_pDownloadManager->Reset();
    }
}

TEST_F(PagesTest, OpenAndShowInFolderAskTheDesktop)
{
    job(SourceMp4, TargetNone);
    CStep3Dialog& page = open_main().GetStep3();
    const QString file = QStringLiteral("file://") + QString::fromStdString(folder.file("clip.mp4"));
    const QString dir = QStringLiteral("file://") + QString::fromStdString(folder.path());
    std::ofstream(folder.file("clip.mp4")) << "video";

    // Three calls make four requests: open the file; show it in its folder; then, once showing
    // items goes unanswered, a show request followed by opening the folder itself.
    page.OnOpen();
    page.OnShowInFolder();
    desktop_answer = false;  // no file manager answers: the folder opens
    page.OnShowInFolder();
    ASSERT_EQ(desktop.size(), 4u);
    EXPECT_EQ(desktop[0].kind, platform::desktop_request::open_url);
    EXPECT_EQ(desktop[0].url, file);
    EXPECT_EQ(desktop[1].kind, platform::desktop_request::show_items);
    EXPECT_EQ(desktop[1].url, file);
    EXPECT_EQ(desktop[2].kind, platform::desktop_request::show_items);
    EXPECT_EQ(desktop[3].kind, platform::desktop_request::open_url);
    EXPECT_EQ(desktop[3].url, dir);
}

TEST_F(PagesTest, DownloadNewGoesBackToPageOneAsItWas)
{
    CTidemarkDlg& dlg = open_main();
    // The check answered here sets page 1's title, which must survive the trip to page 3 and back.
    answer_check({format("http://127.0.0.1/b", "video/mp4", 1024, 4, 3)}, "kept title");
    dlg.GetStep1().BuildFormatMenus();
    // The address as page 1 shows it after the menus are built, to be compared after the return.
    const QString url = dlg.GetStep1().GetUrlEdit().text();
    // Posted to the main window, not to a page: state 2 then state 4 take it to page 3, which is
    // checked next.
    post(dlg, WM_DOWNLOAD_STATE, 2);
    post(dlg, WM_DOWNLOAD_STATE, 4);
    ASSERT_EQ(dlg.GetShownPage(), 3);
    dlg.GetStep3().OnDownloadNew();
    // Runs the queued events before the shown page is read.
    deliver();
    EXPECT_EQ(dlg.GetShownPage(), 1);
    EXPECT_EQ(dlg.GetStep1().GetTitleEdit().text(), QStringLiteral("kept title"));
    EXPECT_EQ(dlg.GetStep1().GetUrlEdit().text(), url);
    // Besides the title and address, the format choice is still offered, so a new job can start
    // from the kept check.
    EXPECT_TRUE(dlg.GetStep1().GetDevicesButton().isEnabled());
}

} // namespace
