// Streams that go by ranges (a YouTube video of known duration), through
// the real program offscreen. A connection that drops is continued (also
// one dropped while the download is paused) and the download completes; a
// host that takes one connection at a time, or asks a range to come back
// later, still gives the whole stream. What cannot be got past ends with the error box, whose second line says
// why (a status, a connection that keeps failing, a name not found, an
// https address, a server fallen silent, another version of the video on
// the server, an answer that is not the video, an empty file, a file moved,
// deleted or not taken by its device), never on the summary with a file
// that is not the video.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "http/http_downloader.hpp"
#include "http/http_downloader_multi.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/slow_name_lookup.hpp"
#include "support/test_files.hpp"
#include "transfer/transfer_test_support.hpp"

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::media_downloader;

namespace {

// The stream the test servers hold. With the check's length and a
// duration of 100 s the program asks for ranges of 2801 bytes.
const std::size_t stream_size = 8000;

const std::string& stream()
{
    static const std::string bytes = random_bytes(stream_size, 71);
    return bytes;
}

std::string right_answer(const range_request& r)
{
    return range_reply(stream(), r);
}

// What a test server does with one request; `clip` is the path of the
// file the download writes.
using script = std::function<void(const range_request& r, loopback_connection& c, const std::string& clip)>;

// The script as the scripted server runs it, for the download that
// writes `clip`.
scripted_range_server::script for_clip(script reply, const std::string& clip)
{
    return [reply, clip](const range_request& r, loopback_connection& c) { reply(r, c, clip); };
}

class RangedDownloadTest : public TidemarkFixture {
protected:
    // Offers the MP4 stream at `url`, of this length by the check, as a
    // YouTube video of 100 s, and picks it from the devices' menu.
    void choose_stream(const std::string& url, std::uint64_t length)
    {
        answer_check({format(url, "video/mp4", length, 7, 3, 100000)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    }

    std::string clip() const { return folder.file("clip.mp4"); }

    void expect_complete(const std::string& content)
    {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_EQ(main->GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
        EXPECT_TRUE(read_file(clip()) == content) << "clip.mp4 is not the stream";
    }

    // The stream's own address names the service: the loopback server
    // passes for YouTube, so the download goes by ranges.
    host_override youtube{kd::service_hosts::youtube, "127.0.0.1"};
    ScratchFolder folder;
    // The attempts after a drop are not what these tests wait for.
    reconnect_delay pacing{10};
};

struct outcome_case {
    const char* name;
    script reply;
    std::uint64_t checked_length; // the length the check announced
    // The error box's second line; empty: the download completes.
    std::string reason;
    // Bytes of the stream clip.mp4 holds after an error; -1: no file (a
    // failed download that wrote nothing leaves none).
    long kept = -1;
    // The device fails to take the data at the end.
    bool device_fails = false;
};

void PrintTo(const outcome_case& c, std::ostream* out)
{
    *out << c.name;
}

// Request 0 gets the right answer, every later one `later`.
script right_first(script later)
{
    return [later](const range_request& r, loopback_connection& c, const std::string& clip) {
        if (r.n == 0)
            c.send(right_answer(r));
        else
            later(r, c, clip);
    };
}

script always(const std::string& bytes)
{
    return [bytes](const range_request&, loopback_connection& c, const std::string&) { c.send(bytes); };
}

// Request 1 is cut after 1000 bytes of its body, the others are right.
script cut_second(bool reset)
{
    return [reset](const range_request& r, loopback_connection& c, const std::string&) {
        if (r.n == 1)
            send_cut(c, right_answer(r), 1000, reset ? answer_end::reset : answer_end::close);
        else
            c.send(right_answer(r));
    };
}

const outcome_case outcome_cases[] = {
    // A connection dropped in the middle of a range: the download goes on
    // from the bytes on disk.
    {"ClosedOnceCompletes", cut_second(false), stream_size, ""},
    {"ResetOnceCompletes", cut_second(true), stream_size, ""},
    // ... unless every attempt brings nothing.
    {"EveryAttemptCutShort",
     right_first([](const range_request& r, loopback_connection& c, const std::string&) {
         send_cut(c, right_answer(r), 0, answer_end::close);
     }),
     stream_size, "The server stopped sending after 2801 of 8000 bytes", 2801},
    {"EveryAttemptReset", right_first([](const range_request&, loopback_connection& c, const std::string&) { c.reset(); }),
     stream_size, "Connection reset by peer", 2801},
    // Another server (a CDN that failed over) with other bytes of the same
    // length and another ETag: nothing of it is added to the first's.
    {"AnotherVersionOnTheServer",
     [](const range_request& r, loopback_connection& c, const std::string&) {
         c.send(r.n == 0 ? range_reply(stream(), r, {{"ETag", "\"first\""}})
                         : range_reply(random_bytes(stream_size, 74), r, {{"ETag", "\"second\""}}));
     },
     stream_size, "The video changed on the server during the download", 2801},
    // The check announced 64 KiB; the stream is empty.
    {"EmptyStream", always(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "0"}})), 65536,
     "The server sent an empty file", 0},
    {"Forbidden", always(http_reply(403, "Forbidden", {{"Content-Length", "0"}})), stream_size,
     "The server answered 403 Forbidden"},
    // A busy server (a rate limiter) asks a range to come back later: it
    // is asked again, and the download completes.
    {"BusyOnceCompletes",
     [](const range_request& r, loopback_connection& c, const std::string&) {
         c.send(r.n == 1 ? http_reply(429, "Too Many Requests", {{"Retry-After", "0"}, {"Content-Length", "0"}})
                         : right_answer(r));
     },
     stream_size, ""},
    // ... unless it keeps refusing.
    {"LaterRangeUnavailable", right_first([](const range_request&, loopback_connection& c, const std::string&) {
         c.send(http_reply(503, "Busy", {{"Content-Length", "0"}}));
     }),
     stream_size, "The server answered 503 Service Unavailable", 2801},
    {"RedirectToHttps", always(http_reply(302, "Found", {{"Location", "https://127.0.0.1/videoplayback"}})),
     stream_size, "The server sent the video to a secure (https) address"},
    {"FirstRangeNotFound", always(http_reply(404, "Not Found", {{"Content-Length", "0"}})), stream_size,
     "The server answered 404 Not Found"},
    {"FirstRangeUnsatisfiableOfAResource",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */5242883"}})), 5242883,
     "The server answered 416 Range Not Satisfiable"},
    {"FirstRangeUnsatisfiableOfAnEmptyResource",
     always(http_reply(416, "Range Not Satisfiable", {{"Content-Range", "bytes */0"}})), 0,
     "The server sent an empty file"},
    {"WebPage",
     always(http_reply(200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, "<html>Sign in first</html>")),
     stream_size, "The server sent a web page instead of the video"},
    // The second range, asked from byte 2801, answered from byte 0.
    {"RangeFromAnotherStart",
     [](const range_request& r, loopback_connection& c, const std::string&) {
         c.send(range_reply(stream(), r.n == 1 ? range_request{r.n, 0, r.last - r.first} : r));
     },
     stream_size, "The server sent another part of the video than the one asked for", 2801},
    // The file, or its folder, is gone by the end: the bytes went to a file
    // nothing names any more.
    {"FileDeletedMeanwhile",
     right_first([](const range_request& r, loopback_connection& c, const std::string& clip) {
         std::filesystem::remove(clip);
         c.send(right_answer(r));
     }),
     stream_size, "The file was moved or deleted while it was being written"},
    {"FolderDeletedMeanwhile",
     right_first([](const range_request& r, loopback_connection& c, const std::string& clip) {
         std::filesystem::remove_all(std::filesystem::path(clip).parent_path());
         c.send(right_answer(r));
     }),
     stream_size, "The file was moved or deleted while it was being written"},
    // A stick pulled out just before the end: the data never reaches it.
    {"DeviceFailsToTakeTheData", [](const range_request& r, loopback_connection& c,
                                    const std::string&) { c.send(right_answer(r)); },
     stream_size, "Input/output error", static_cast<long>(stream_size), true},
};

class RangedDownloadOutcome : public RangedDownloadTest, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(RangedDownloadOutcome, IsWhatTheUserSees)
{
    const outcome_case& c = GetParam();
    failing_device device{c.device_fails};
    scripted_range_server server(for_clip(c.reply, clip()));
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url(), c.checked_length));

    if (c.reason.empty()) {
        expect_complete(stream());
    } else {
        expect_download_error(c.reason);
        if (c.kept < 0) {
            EXPECT_FALSE(std::filesystem::exists(clip()));
        } else {
            EXPECT_TRUE(read_file(clip()) == stream().substr(0, static_cast<std::size_t>(c.kept)))
                << "clip.mp4 does not hold the first " << c.kept << " bytes of the stream";
        }
    }
    // The download went by ranges.
    ASSERT_FALSE(server.ranges().empty());
    EXPECT_EQ(server.ranges()[0].substr(0, 8), "bytes=0-");
}

INSTANTIATE_TEST_SUITE_P(Answers, RangedDownloadOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const ::testing::TestParamInfo<outcome_case>& info) {
                             return std::string(info.param.name);
                         });

// A server that stops sending without closing: after the stall limit the
// download ends, saying so, and what came stays on disk.
TEST_F(RangedDownloadTest, AServerFallenSilentSaysForHowLong)
{
    http_downloader::set_stall_limit(1000);
    scripted_range_server server([](const range_request& r, loopback_connection& c) {
        const std::string answer = right_answer(r);
        c.send(answer.substr(0, answer.find("\r\n\r\n") + 4 + 1000));
        c.stall(std::chrono::seconds(60));
    });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url(), stream_size));
    expect_download_error("The server sent nothing for 1 s");
    EXPECT_TRUE(read_file(clip()) == stream().substr(0, 1000));
    EXPECT_EQ(server.ranges().size(), 1u);
}

// Failures to reach the stream's host at all.
TEST_F(RangedDownloadTest, AHostThatRefusesSaysSo)
{
    std::unique_ptr<loopback_server> gone(new loopback_server([](loopback_connection&) {}));
    const std::string url = gone->url("/videoplayback");
    gone.reset();
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(url, stream_size));
    expect_download_error("Connection refused");
    EXPECT_FALSE(std::filesystem::exists(clip()));
}

TEST_F(RangedDownloadTest, ANameNotFoundIsNamed)
{
    slow_name_lookup lookups;
    lookups.open();
    const std::string host = slow_name_lookup::missing_host();
    host_override youtube_there{kd::service_hosts::youtube, host};
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream("http://" + host + "/videoplayback", stream_size));
    expect_download_error("The name \"" + host + "\" could not be found");
    EXPECT_FALSE(std::filesystem::exists(clip()));
}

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

    expect_complete(stream());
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
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url("/videoplayback"), long_stream.size()));

    expect_complete(long_stream);
}

// A server that takes the range asked for ahead and never answers it: once
// the download has come to that range and waited a little, it asks for the
// range again on its own and completes, instead of standing still until
// the stall limit.
TEST_F(RangedDownloadTest, ARangeAskedAheadThatIsNeverAnsweredIsAskedForAgain)
{
    kestrel::downloader::http_downloader_multi::set_ahead_answer_limit(300);
    // Ranges of 140001 bytes: long enough to be asked for ahead.
    const std::string long_stream = random_bytes(400000, 73);
    std::atomic<std::size_t> requests(0);
    loopback_server server([&](loopback_connection& conn) {
        const range_request r = read_range_request(conn, requests++);
        if (r.n == 1) {
            conn.stall(std::chrono::seconds(60));
            return;
        }
        conn.send(range_reply(long_stream, r));
    });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url("/videoplayback"), long_stream.size()));

    // Long before the server would let the connection go.
    ASSERT_TRUE(wait_for_page(3, std::chrono::seconds(20))) << box_texts();
    expect_complete(long_stream);
    EXPECT_EQ(request_ranges(server), (std::vector<std::string>{"bytes=0-140000", "bytes=140001-280001",
                                                                "bytes=140001-280001", "bytes=280002-420002"}));
}

} // namespace
