// A download paused longer than the server's patience, through the real
// program offscreen: the server closes or resets the connection nobody
// reads, and at Resume the download goes on from the bytes on disk, with
// one pause and one resume on the way, and ends on page 3 with the whole
// video.

#include <mutex>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/test_files.hpp"
#include "transfer/transfer_test_support.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

// Chooses how the server ends the first connection once the paused download has stopped reading.
// The parameter names it "Closed" or "Reset", and both cases must end the same way.
struct drop_case {
    const char* name;
    bool reset;  // RST instead of FIN
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const drop_case& c, std::ostream* out)
{
    *out << c.name;
}

// Each test gets a fresh ScratchFolder. The download lands there, and the test reads clip.mp4 back
// from it.
class PausedDownloadTest : public TidemarkFixture, public ::testing::WithParamInterface<drop_case> {
protected:
    ScratchFolder folder;
};

TEST_P(PausedDownloadTest, GoesOnAtResumeAfterTheServerDroppedTheConnection)
{
    // The file is 512 KiB (524288 bytes) of random bytes. A byte put in the wrong place at the
    // resume point shows up in the final file compare.
    const std::string content = random_bytes(512 * 1024, 51);
    // Only this much of the body goes out before the server stops. The rest has to come from a
    // second, ranged request.
    const std::size_t first_part = 64 * 1024;
    // These latches fix the order between the server thread and the test. `go` holds back the body
    // until Pause was clicked. `paused` holds back the drop until statePaused was reported.
    // `dropped` tells the test the connection is gone before it clicks Resume.
    latch go, paused, dropped;
    // The handler runs on the server's thread, so `ranges` is written and read only under this
    // mutex.
    std::mutex mutex;
    std::vector<std::string> ranges;
    loopback_server server([&](loopback_connection& conn) {
        const request_head head = parse_request_head(conn.read_request_head());
        const std::string range = head.header("Range");
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.push_back(range);
        }
        // No Range header means this is the first request. It gets a full 200 head announcing all
        // 524288 bytes, but only `first_part` of the body.
        if (range.empty()) {
            conn.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"},
                                             {"Content-Length", std::to_string(content.size())}}));
            go.wait();
            conn.send(content.substr(0, first_part));
            // Nobody reads it now: the server gives up on the connection.
            paused.wait(std::chrono::seconds(60));
            if (GetParam().reset)
                conn.reset();
            else
                conn.close();
            dropped.open();
            return;
        }
        // This reads the start offset from a "bytes=N-" header, and stoul stops at the '-'. For
        // example, "bytes=65536-" gives 65536.
        const std::size_t from = std::stoul(range.substr(std::string("bytes=").size()));
        // The reply runs from `from` to the last byte. With from = 65536 it says "bytes
        // 65536-524287/524288" and carries the remaining 458752 bytes.
        conn.send(http_reply(206, "Partial Content",
                             {{"Content-Type", "video/mp4"},
                              {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size())}},
                             content.substr(from)));
    });

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), "video/mp4", content.size(), 7, 3)}, "clip");
    dlg.GetStep1().BuildFormatMenus();
    // Picks the plain MP4 entry with no conversion target, saving into the scratch folder, which
    // moves the dialog to page 2.
    ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), folder.path()));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();

    platform::image_button& pause = dlg.GetStep2().GetPauseButton();
    // Pause is clicked before `go` opens, so the download is already paused when the first bytes
    // arrive and nobody reads them.
    pause.click();
    go.open();
    ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::statePaused));
    paused.open();
    // The first connection is gone at this point, so the second click on the same button, which
    // acts as Resume, must go on without it. The button's label returns to "Pause".
    ASSERT_TRUE(dropped.wait());
    pause.click();
    EXPECT_EQ(pause.text(), QStringLiteral("Pause"));

    // The wait also ends on an error state, so a failed resume is caught by the checks below
    // instead of running out the pump's time limit.
    ASSERT_TRUE(gui_pump_until([&] {
        return reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted) ||
               reports_have(WM_DOWNLOAD_STATE, media_downloader::stateError);
    }));
    EXPECT_TRUE(boxes.empty()) << box_texts();
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    // One download the user sees: paused once, resumed once, no new start.
    std::vector<platform::WPARAM> states;
    for (const auto& report : reports)
        if (report.first == WM_DOWNLOAD_STATE)
            states.push_back(report.second);
    EXPECT_EQ(states, (std::vector<platform::WPARAM>{media_downloader::stateDownloading,
                                                     media_downloader::statePaused, media_downloader::stateResumed,
                                                     media_downloader::stateWriting,
                                                     media_downloader::stateCompleted}));
    // A byte-for-byte compare of the whole file, so both a duplicated range and a missing range
    // fail here.
    EXPECT_TRUE(read_file(folder.file("clip.mp4")) == content) << "clip.mp4 is not the content";
    // 524288 bytes / 1024 = 512.0 KB, which shows the summary counts the whole file rather than
    // only the resumed part.
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().contains(QStringLiteral("\nSize: 512.0 KB\n")))
        << dlg.GetStep3().GetSummary().GetText().toStdString();
    // The lock is taken again because the handler thread wrote `ranges`. Exactly two requests are
    // expected: the first without a Range header, the second with one.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_NE(ranges[1], "");
}

INSTANTIATE_TEST_SUITE_P(Drops, PausedDownloadTest,
                         ::testing::Values(drop_case{"Closed", false}, drop_case{"Reset", true}),
                         [](const ::testing::TestParamInfo<drop_case>& info) { return std::string(info.param.name); });

} // namespace
