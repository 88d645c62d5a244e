// Streams that go by ranges (a YouTube video of known duration), through
// the real program offscreen: a server that refuses the first range, sends
// a web page or answers another range than the one asked for ends the
// download with the error, never on the summary with a file that is not
// the video; a connection dropped while the download is paused is
// continued at Resume; a host that takes one connection at a time still
// gives the whole stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "media/media_downloader.hpp"
#include "media/media_info_handle.hpp"
#include "media/media_url_handle.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

const QString kDownloadError = QStringLiteral("Error occurred during video file downloading");

// The stream the test servers hold. With the check's length and a
// duration of 100 s the program asks for ranges of 2801 bytes.
const std::string& stream()
{
    static const std::string bytes = random_bytes(8000, 71);
    return bytes;
}

class RangedDownloadTest : public TidemarkFixture {
protected:
    // Offers the MP4 stream at `url`, of this length by the check, as a
    // YouTube video of 100 s, and picks it from the devices' menu.
    void choose_stream(const std::string& url, std::uint64_t length)
    {
        const kestrel::downloader::media_format stream_format(
            boost::shared_ptr<kestrel::downloader::media_url_handle>(
                new kestrel::downloader::media_url_handle(url, "video/mp4", length, "", "")),
            boost::shared_ptr<kestrel::downloader::media_info_handle>(
                new kestrel::downloader::media_info_handle(0, 7, 3, 1, 1, 100000)));
        answer_check({stream_format}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    }

    bool clip_exists() const { return std::filesystem::exists(folder.file("clip.mp4")); }

    // The stream's own address names the service: the loopback server
    // passes for YouTube, so the download goes by ranges.
    host_override youtube{kd::service_hosts::youtube, "127.0.0.1"};
    ScratchFolder folder;
};

struct outcome_case {
    const char* name;
    range_answer_server::answer reply;
    std::uint64_t checked_length;  // the length the check announced
    bool completes;
    // Bytes of stream() clip.mp4 holds; -1: no file (a failed download
    // that wrote nothing leaves none).
    long file;
    // The error box's second line; empty when it has none.
    const char* reason = "";
};

void PrintTo(const outcome_case& c, std::ostream* out)
{
    *out << c.name;
}

range_answer_server::answer always(const std::string& bytes)
{
    return [bytes](const range_request&) { return bytes; };
}

const outcome_case outcome_cases[] = {
    {"FirstRangeNotFound", always(http_reply(404, "Not Found", {{"Content-Length", "0"}})), 8000, false, -1,
     "The server answered 404 Not Found"},
    {"FirstRangeUnsatisfiableOfAResource",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */5242883"}})), 5242883, false, -1,
     "The server answered 416 Range Not Satisfiable"},
    // An empty file is never the video a person asked for.
    {"FirstRangeUnsatisfiableOfAnEmptyResource",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */0"}})), 0, false, -1,
     "The server sent an empty file"},
    {"WebPage",
     always(http_reply(200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, "<html>Sign in first</html>")),
     8000, false, -1, "The server sent a web page instead of the video"},
    // The second range, asked from byte 2801, answered from byte 0.
    {"RangeFromAnotherStart",
     [](const range_request& r) {
         return range_reply(stream(), r.n == 1 ? range_request{r.n, 0, r.last - r.first} : r);
     },
     8000, false, 2801, "The server sent another part of the video than the one asked for"},
};

class RangedDownloadOutcome : public RangedDownloadTest, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(RangedDownloadOutcome, IsWhatTheUserSees)
{
    const outcome_case& c = GetParam();
    range_answer_server server(c.reply);
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url(), c.checked_length));

    if (c.completes) {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_EQ(main->GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    } else {
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateError));
        EXPECT_FALSE(reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted));
        EXPECT_EQ(main->GetShownPage(), 1);
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        // The first line says what failed, a second one why, when the
        // program knows.
        const QString reason = QString::fromUtf8(c.reason);
        EXPECT_EQ(boxes[0].text, reason.isEmpty() ? kDownloadError : kDownloadError + QLatin1Char('\n') + reason);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    }
    if (c.file < 0) {
        EXPECT_FALSE(clip_exists());
    } else {
        EXPECT_EQ(read_file(folder.file("clip.mp4")), stream().substr(0, static_cast<std::size_t>(c.file)));
    }
    // The download went by ranges.
    ASSERT_FALSE(server.ranges().empty());
    EXPECT_EQ(server.ranges()[0].substr(0, 8), "bytes=0-");
}

INSTANTIATE_TEST_SUITE_P(Answers, RangedDownloadOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const ::testing::TestParamInfo<outcome_case>& info) {
                             return std::string(info.param.name);
                         });

// The server resets the connection of a paused download, as servers do
// with connections nobody reads for a while: Resume goes on from the
// bytes on disk, and the download completes with the stream exactly.
TEST_F(RangedDownloadTest, ResumeAfterTheServerResetTheIdleConnectionCompletes)
{
    std::promise<void> pause_clicked;
    std::shared_future<void> may_send = pause_clicked.get_future().share();
    std::promise<void> paused;
    std::shared_future<void> may_reset = paused.get_future().share();
    std::promise<void> reset_done;
    std::future<void> was_reset = reset_done.get_future();
    std::atomic<std::size_t> requests(0);
    loopback_server server([&](loopback_connection& conn) {
        const range_request r = read_range_request(conn, requests++);
        const std::string reply = range_reply(stream(), r);
        if (r.n > 0) {
            conn.send(reply);
            return;
        }
        // The head, then, once Pause was clicked, the bytes that take the
        // pause; then the reset while the download is paused.
        const std::size_t head = reply.find("\r\n\r\n") + 4;
        conn.send(reply.substr(0, head));
        if (may_send.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return;
        conn.send(reply.substr(head, 1000));
        if (may_reset.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return;
        conn.reset();
        reset_done.set_value();
    });
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url("/videoplayback"), stream().size()));
    ASSERT_TRUE(wait_for_page(2));

    platform::image_button& pause = dlg.GetStep2().GetPauseButton();
    pause.click();
    pause_clicked.set_value();
    ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::statePaused));
    paused.set_value();
    ASSERT_EQ(was_reset.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pause.click();

    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    EXPECT_EQ(read_file(folder.file("clip.mp4")), stream());
}

// Hosts that limit each client to one connection at a time refuse the
// range asked for while the one before still arrives (with 503 here): the
// download goes on with the ranges one after the other and completes.
TEST_F(RangedDownloadTest, AHostThatTakesOneConnectionAtATimeStillGivesTheWholeStream)
{
    // Ranges of 140001 bytes: long enough to be asked for ahead.
    const std::string long_stream = random_bytes(400000, 72);
    std::promise<void> second_came;
    std::shared_future<void> may_finish = second_came.get_future().share();
    std::atomic<std::size_t> requests(0);
    std::atomic<bool> busy(false);
    loopback_server server([&](loopback_connection& conn) {
        const range_request r = read_range_request(conn, requests++);
        if (busy.exchange(true)) {
            conn.send(http_reply(503, "Service Unavailable", {{"Content-Length", "0"}}));
            if (r.n == 1)
                second_came.set_value();
            return;
        }
        const std::string reply = range_reply(long_stream, r);
        const std::size_t half = reply.size() / 2;
        conn.send(reply.substr(0, half));
        // The first answer is still going out when the second request
        // comes; the last byte goes only once this one is free again.
        if (r.n == 0 && may_finish.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return;
        conn.send(reply.substr(half, reply.size() - half - 1));
        busy = false;
        conn.send(reply.substr(reply.size() - 1));
    });
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url("/videoplayback"), long_stream.size()));

    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    EXPECT_TRUE(read_file(folder.file("clip.mp4")) == long_stream);
}

} // namespace
