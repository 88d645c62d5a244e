// The program end to end, offscreen: a format chosen on page 1 is
// downloaded from a loopback server, converted by the real ffmpeg, and the
// job ends on page 3 (or, when something goes wrong, back on page 1 with
// the right message). Message boxes are answered by the test.

#include <QLabel>
#include <QRegularExpression>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/CustomUrlEdit.h"
#include "media/media_downloader.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/test_files.hpp"
#include "support/loopback_server.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

bool exists(const std::string& path)
{
    // An std::ifstream that opens counts as existing, so a file that is present but cannot be read
    // for this process is reported as absent.
    return std::ifstream(path).good();
}

class EndToEndTest : public TidemarkFixture {
protected:
    // Offers one stream from `server` as the answer of a check, and picks
    // entry `id` of the players' or the devices' menu.
    void choose(const loopback_file_server& server, const std::string& mime, int container, bool players, int id)
    {
        // The check answers with a single format at the title "clip", whose size is the server's
        // whole content; the container argument is 3 for the MP4 streams and 2 for the FLV ones in
        // this file.
        answer_check({format(server.url("/stream"), mime, server.content().size(), 7, container)}, "clip");
        // The menus are built only after the check has been answered, so they are made from the
        // stream just offered.
        main->GetStep1().BuildFormatMenus();
        // A failed ASSERT here leaves only this helper, not the calling test, so the test goes on
        // and fails again at its next wait.
        ASSERT_TRUE(choose_entry(players, id, folder.path()));
    }

    // Starts the download of the MP4 stream `server` offers, on page 2.
    CTidemarkDlg& start_mp4(const loopback_file_server& server)
    {
        CTidemarkDlg& dlg = open_main();
        // Entry 100 of the devices' menu, with an MP4 stream, downloads without converting.
        choose(server, "video/mp4", 3, false, 100);
        // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
        // returning void, and this one returns the dialog.
        EXPECT_TRUE(wait_for_page(2));
        return dlg;
    }

    // Pause, and once the transfer has paused, Resume; the button says
    // which of the two it offers.
    void pause_then_resume(CTidemarkDlg& dlg)
    {
        platform::image_button& pause = dlg.GetStep2().GetPauseButton();
        pause.click();
        // The caption flips as soon as the button is clicked, before the transfer has paused; the
        // paused state is waited for next.
        EXPECT_EQ(pause.text(), QStringLiteral("Resume"));
        ASSERT_TRUE(wait_for_state(media_downloader::statePaused));
        EXPECT_EQ(dlg.GetShownPage(), 2);
        // The second click resumes the transfer, and the caption goes back at once.
        pause.click();
        EXPECT_EQ(pause.text(), QStringLiteral("Pause"));
    }

    // The manager knows the state before it posts it: the windows are
    // waited for, not the manager.
    bool wait_for_state(int state)
    {
        // The state travels in the WPARAM of the report.
        return wait_for_report(WM_DOWNLOAD_STATE, static_cast<platform::WPARAM>(state));
    }

    static file_server_options serving(const std::string& type)
    {
        file_server_options options;
        options.content_type = type;
        return options;
    }

    // Each test gets its own fixture object and so its own folder, where the job saves its files.
    ScratchFolder folder;
};

TEST_F(EndToEndTest, FlvOfMenuOneBecomesAnAviAndTheSourceGoes)
{
    const std::string clip = folder.file("made.flv");
    ASSERT_TRUE(make_clip(ClipKind::flv, clip, 2));
    // The server keeps the clip's bytes in memory, so the made file can be removed and cannot be
    // mistaken for what the job writes.
    loopback_file_server server(read_file(clip), serving("video/x-flv"));
    std::remove(clip.c_str());

    CTidemarkDlg& dlg = open_main();
    choose(server, "video/x-flv", 2, true, 101);  // menu 1: FLV to AVI (xvid)
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();

    // The converting flag of page 2 is still set once page 3 shows, which tells that this job went
    // through the conversion.
    EXPECT_TRUE(dlg.GetStep2().IsConverting());
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading/Conversion Complete!"));
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().startsWith(
        QString::fromStdWString(L"File: clip.avi\nPath: " + folder.wide() + L"\n")))
        << dlg.GetStep3().GetSummary().GetText().toStdString();
    // probe's output holds key=value lines; the container and the codec tag are searched for in
    // it.
    const std::string probed = probe(folder.file("clip.avi"));
    EXPECT_NE(probed.find("format_name=avi"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_tag_string=xvid"), std::string::npos) << probed;
    // After converting, the downloaded FLV no longer stands in the folder.
    EXPECT_FALSE(exists(folder.file("clip.flv")));
}

TEST_F(EndToEndTest, Mp4WithoutConversionEndsOnTheSummary)
{
    // 300 * 1024 = 307200 bytes, which the summary shows as 307200 / 1024 = "300.0 KB".
    loopback_file_server server(random_bytes(300 * 1024), serving("video/mp4"));
    CTidemarkDlg& dlg = open_main();
    choose(server, "video/mp4", 3, false, 100);
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().contains(QStringLiteral("\nSize: 300.0 KB\n")));
    // Without conversion the saved file is the served stream byte for byte.
    EXPECT_EQ(read_file(folder.file("clip.mp4")), server.content());
}

TEST_F(EndToEndTest, AStreamThatBreaksOffGoesBackToPageOneWithTheError)
{
    file_server_options options = serving("video/mp4");
    // 100 * 1024 = 102400 of 400 * 1024 = 409600 bytes, the two figures the error message names.
    options.close_after_bytes = 100 * 1024;
    // Nor can it go on from there: it answers a Range with the whole video.
    options.honour_range = false;
    loopback_file_server server(random_bytes(400 * 1024), options);
    CTidemarkDlg& dlg = open_main();
    choose(server, "video/mp4", 3, false, 100);
    // The error state is waited for first; the page and the box are checked only after deliver().
    ASSERT_TRUE(wait_for_state(media_downloader::stateError));
    deliver();
    EXPECT_EQ(dlg.GetShownPage(), 1);
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Error occurred during video file downloading\n"
                                            "The server stopped sending after 102400 of 409600 bytes"));
    // After the error, Stop has nothing left to stop and is disabled.
    EXPECT_FALSE(dlg.GetStep2().GetStopButton().isEnabled());
}

TEST_F(EndToEndTest, AFileFfmpegCannotReadFailsTheConversionAndKeepsTheDownload)
{
    // Random bytes labelled FLV download fine but cannot be read by ffmpeg.
    loopback_file_server server(random_bytes(64 * 1024), serving("video/x-flv"));
    CTidemarkDlg& dlg = open_main();
    choose(server, "video/x-flv", 2, false, 100);  // menu 2: FLV to MP4
    // Up to two minutes, since both the download and the failing ffmpeg run come before the box.
    ASSERT_TRUE(gui_pump_until([&] { return !boxes.empty(); }, std::chrono::seconds(120)));
    deliver();
    // A second line tells ffmpeg's reason (conversion_failure_test).
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Error occurred during video file conversion\n")))
        << box_texts();
    EXPECT_EQ(dlg.GetShownPage(), 1);
    // The failed conversion leaves the downloaded clip.flv as it was served.
    EXPECT_EQ(read_file(folder.file("clip.flv")), server.content());
}

TEST_F(EndToEndTest, StopWhileDownloadingAndTheCloseGuardMeanwhile)
{
    loopback_file_server server(random_bytes(256 * 1024), serving("video/mp4"));
    // While held the server sends nothing, so the job stays on page 2 for the close and stop
    // checks.
    server.hold();
    CTidemarkDlg& dlg = open_main();
    choose(server, "video/mp4", 3, false, 100);
    ASSERT_TRUE(wait_for_page(2));

    // Closing during a download only brings up the box; the window stays open.
    dlg.close();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please cancel downloading before exiting"));
    EXPECT_TRUE(dlg.isVisible());

    // Answers are queued before the click that asks; here IDOK confirms the stop.
    answers.push_back(platform::IDOK);
    dlg.GetStep2().GetStopButton().click();
    EXPECT_EQ(boxes.at(1).text, QStringLiteral("Are you sure to stop downloading?"));
    ASSERT_TRUE(wait_for_page(1));
    EXPECT_EQ(g_pDownloadManager->GetLastState(), media_downloader::stateCancelled);
    // Released only after the stop, so the cancelled job never got the held stream.
    server.release();

    dlg.close();
    // With the job cancelled, the close asks nothing: the count stays at the two boxes seen so
    // far.
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(dlg.isVisible());
}

TEST_F(EndToEndTest, PauseThenResumeFinishesTheDownload)
{
    file_server_options options = serving("video/mp4");
    // 1 MB at 256 KB a second takes about four seconds, time enough to pause and resume before the
    // end.
    options.bytes_per_second = 256 * 1024;
    loopback_file_server server(random_bytes(1024 * 1024), options);
    start_mp4(server);
    pause_then_resume(*main);
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(read_file(folder.file("clip.mp4")), server.content());
}

TEST_F(EndToEndTest, ARetryAfterStopAsksBeforeReplacingThePartialFile)
{
    file_server_options options = serving("video/mp4");
    options.stall_after_bytes = 64 * 1024;  // the first reply only
    loopback_file_server server(random_bytes(256 * 1024), options);
    const std::string clip = folder.file("clip.mp4");
    CTidemarkDlg& dlg = start_mp4(server);
    // The transfer has taken the bytes before the stall.
    ASSERT_TRUE(gui_pump_until(
        [&] {
            SDownloadStatistics figures;
            g_pDownloadManager->GetStatistics(figures);
            // Exactly 64 * 1024 = 65536 bytes, all that the first reply sends before stalling.
            return figures.received == 64 * 1024;
        },
        std::chrono::seconds(60)));
    answers.push_back(platform::IDOK);
    dlg.GetStep2().GetStopButton().click();
    ASSERT_TRUE(wait_for_page(1));
    const std::string partial = read_file(clip);
    ASSERT_EQ(partial.size(), 64u * 1024);
    // Cleared so that the boxes of the retries are counted from zero.
    boxes.clear();

    // No: nothing starts, page 1 stays as it was, the partial file stays.
    answers.push_back(platform::IDNO);
    // Choosing the same entry again meets the partial clip.mp4 and asks, answered IDNO.
    ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    deliver();
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("File \"clip.mp4\" already exists in this folder. Do you want to replace it?"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Warning"));
    // Yes and No with No as the default button, so a hasty Enter keeps the file.
    EXPECT_EQ(boxes[0].type, platform::MB_YESNO | platform::MB_ICONEXCLAMATION | platform::MB_DEFBUTTON2);
    EXPECT_EQ(dlg.GetShownPage(), 1);
    EXPECT_EQ(g_pDownloadManager->GetLastState(), media_downloader::stateCancelled);
    // Page 1 stays usable, with the title the check gave.
    EXPECT_TRUE(dlg.GetStep1().GetDevicesButton().isEnabled());
    EXPECT_EQ(dlg.GetStep1().GetTitleEdit().text(), QStringLiteral("clip"));
    EXPECT_EQ(read_file(clip), partial);

    // Yes: the job runs and the whole stream replaces the partial file.
    answers.push_back(platform::IDYES);
    ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    // Two boxes since the clear: the question answered No and the one answered Yes, with no error
    // after it.
    EXPECT_EQ(boxes.size(), 2u) << box_texts();
    EXPECT_EQ(read_file(clip), server.content());
}

TEST_F(EndToEndTest, AResumedDownloadIsGuardedLikeARunningOne)
{
    file_server_options options = serving("video/mp4");
    // 1 MB at 64 KB a second takes about sixteen seconds, so the download is still running after
    // the resume when the window is closed.
    options.bytes_per_second = 64 * 1024;
    loopback_file_server server(random_bytes(1024 * 1024), options);
    CTidemarkDlg& dlg = start_mp4(server);
    pause_then_resume(dlg);
    // Resume posts its own state, distinct from the running one, and the close guard is checked
    // against it.
    ASSERT_TRUE(wait_for_state(media_downloader::stateResumed));
    deliver();
    dlg.close();
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please cancel downloading before exiting"));
    EXPECT_TRUE(dlg.isVisible());

    answers.push_back(platform::IDOK);
    dlg.GetStep2().GetStopButton().click();
    ASSERT_TRUE(wait_for_page(1));
}

TEST_F(EndToEndTest, AStreamOfUnknownLengthShowsWhatItKnows)
{
    file_server_options options = serving("video/mp4");
    // Without Content-Length, the format is offered with unknown_content_length as its size.
    options.send_content_length = false;
    options.bytes_per_second = 128 * 1024;
    loopback_file_server server(random_bytes(256 * 1024), options);
    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), "video/mp4", kestrel::downloader::unknown_content_length, 7, 3)},
                 "clip");
    dlg.GetStep1().BuildFormatMenus();
    // The menu entry names the quality and the container only, with no size.
    ASSERT_EQ(dlg.GetStep1().GetDevicesMenu()->GetMenuString(0), QStringLiteral("Normal Quality(360p)  MP4"));

    ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    ASSERT_TRUE(wait_for_page(2));
    QLabel& figures = dlg.GetStep2().GetTextLine();
    // The figures line is empty until the first report of progress.
    ASSERT_TRUE(gui_pump_until([&] { return !figures.text().isEmpty(); }, std::chrono::seconds(60)));
    // The received size and the speed, nothing made up from the unknown total.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9.]+ [KM]?B \\([0-9.]+ [KM]?B/sec\\)$"))
                    .match(figures.text())
                    .hasMatch())
        << figures.text().toStdString();
    // The download still reaches page 3 without knowing its length, and keeps every byte.
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_EQ(read_file(folder.file("clip.mp4")), server.content());
}

} // namespace
