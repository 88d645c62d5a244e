// Single-request downloads through the real program offscreen, as a person
// meets them: every failure says why on the error box's second line; a
// download counts as complete only with the video on the disk under its
// name; a dropped connection is continued; and Pause then Resume before any
// data came leaves the download running.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "http/http_downloader.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/test_files.hpp"
#include "transfer/transfer_test_support.hpp"

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::media_downloader;

namespace {

class SingleDownloadTest : public TidemarkFixture {
protected:
    // Offers the MP4 stream at `url` (which its check gave as `length`
    // bytes) and picks it from the devices' menu: a single request.
    void choose_mp4(const std::string& url, std::uint64_t length)
    {
        answer_check({format(url, "video/mp4", length, 7, 3)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), folder.path()));
    }

    // The states the windows were told, in order.
    std::vector<platform::WPARAM> download_states() const
    {
        std::vector<platform::WPARAM> states;
        for (const auto& report : reports)
            if (report.first == WM_DOWNLOAD_STATE)
                states.push_back(report.second);
        return states;
    }

    ScratchFolder folder;
    // A dropped connection is asked for again at once.
    reconnect_delay pacing{10};
    failing_device device{false};
};

// A port on the loopback address where nothing listens, held for the test.
class unlistened_port {
public:
    unlistened_port() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~unlistened_port() { ::close(fd_); }
    unlistened_port(const unlistened_port&) = delete;
    unlistened_port& operator=(const unlistened_port&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

private:
    int fd_;
    unsigned short port_ = 0;
};

// --- failures, each with its reason ------------------------------------------

const std::size_t kStreamSize = 256 * 1024;

enum class place { server, nothing_listens, unknown_name };
enum class then { close, reset, stall };

struct failure_case {
    const char* name;
    place where;
    std::string (*reply)(const std::string& content);  // for place::server
    then after;
    const char* second_line;
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string status(int code, const char* phrase)
{
    return http_reply(code, phrase, {{"Content-Type", "text/plain"}, {"Content-Length", "0"}});
}

std::string forbidden(const std::string&)
{
    return status(403, "Forbidden");
}

std::string not_found(const std::string&)
{
    return status(404, "Not Found");
}

std::string server_error(const std::string&)
{
    return status(500, "Oops");
}

std::string unavailable(const std::string&)
{
    return status(503, "Service Unavailable");
}

std::string to_https(const std::string&)
{
    return http_reply(302, "Found", {{"Location", "https://127.0.0.1/stream"}, {"Content-Length", "0"}});
}

// The head and the first 1000 bytes of the video; every request, a
// continuation too, gets the same.
std::string first_bytes(const std::string& content)
{
    return http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(content.size())}},
                      content.substr(0, 1000));
}

class DownloadFailureReasonTest : public SingleDownloadTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(DownloadFailureReasonTest, TheErrorBoxSaysWhy)
{
    const failure_case& c = GetParam();
    if (c.after == then::stall)
        http_downloader::set_stall_limit(1000);
    const std::string content = random_bytes(kStreamSize, 81);
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(c.reply(content));
        if (c.after == then::reset)
            conn.reset();
        else if (c.after == then::stall)
            conn.stall(std::chrono::seconds(60));
    });
    unlistened_port closed;
    std::string stream_url;
    switch (c.where) {
    case place::server: stream_url = server.url("/stream"); break;
    case place::nothing_listens: stream_url = closed.url(); break;
    case place::unknown_name: stream_url = "http://stream.invalid/stream"; break;
    }

    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(stream_url, content.size()));
    expect_download_error(c.second_line);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DownloadFailureReasonTest,
    ::testing::Values(
        failure_case{"Forbidden", place::server, forbidden, then::close, "The server answered 403 Forbidden"},
        failure_case{"NotFound", place::server, not_found, then::close, "The server answered 404 Not Found"},
        failure_case{"ServerError", place::server, server_error, then::close,
                     "The server answered 500 Internal Server Error"},
        failure_case{"Unavailable", place::server, unavailable, then::close,
                     "The server answered 503 Service Unavailable"},
        failure_case{"RedirectToHttps", place::server, to_https, then::close,
                     "The server sent the video to a secure (https) address"},
        failure_case{"ConnectionRefused", place::nothing_listens, nullptr, then::close, "Connection refused"},
        failure_case{"ResetInMidBody", place::server, first_bytes, then::reset, "Connection reset by peer"},
        failure_case{"CutShort", place::server, first_bytes, then::close,
                     "The server stopped sending after 1000 of 262144 bytes"},
        failure_case{"UnknownName", place::unknown_name, nullptr, then::close,
                     "The name \"stream.invalid\" could not be found"},
        failure_case{"ServerFallsSilent", place::server, first_bytes, then::stall, "The server sent nothing for 1 s"}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// --- the end of a download ------------------------------------------------------

enum class meanwhile { file_removed, folder_removed, device_fails };

struct end_case {
    const char* name;
    meanwhile what;  // happens once the download runs, before its data comes
    const char* second_line;
};

void PrintTo(const end_case& c, std::ostream* out)
{
    *out << c.name;
}

class DownloadEndTest : public SingleDownloadTest, public ::testing::WithParamInterface<end_case> {};

// "Downloading Complete!" only when the video is on the disk under its name.
TEST_P(DownloadEndTest, IsAnErrorWhenTheVideoIsNotOnTheDisk)
{
    const end_case& c = GetParam();
    const std::string target = folder.file("videos");
    ASSERT_TRUE(std::filesystem::create_directory(target));
    loopback_file_server server(random_bytes(kStreamSize, 82));
    server.hold();
    open_main();
    answer_check({format(server.url("/stream"), "video/mp4", server.content().size(), 7, 3)}, "clip");
    main->GetStep1().BuildFormatMenus();
    ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), target));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();

    switch (c.what) {
    case meanwhile::file_removed:
        ASSERT_TRUE(std::filesystem::remove(target + "/clip.mp4"));
        break;
    case meanwhile::folder_removed:
        ASSERT_GT(std::filesystem::remove_all(target), 0u);
        break;
    case meanwhile::device_fails:
        // A stick pulled out just before the end: the data never gets there.
        device.fail();
        break;
    }
    server.release();
    expect_download_error(c.second_line);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DownloadEndTest,
    ::testing::Values(
        end_case{"FileRemoved", meanwhile::file_removed, "The file was moved or deleted while it was being written"},
        end_case{"FolderRemoved", meanwhile::folder_removed,
                 "The file was moved or deleted while it was being written"},
        end_case{"DeviceFailsToTakeTheData", meanwhile::device_fails, "Input/output error"}),
    [](const ::testing::TestParamInfo<end_case>& info) { return std::string(info.param.name); });

// The check announced 64 KiB; the stream is answered 200 with no byte.
TEST_F(SingleDownloadTest, AnEmptyAnswerIsAnError)
{
    loopback_server server([](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "0"}}));
    });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), 64 * 1024));
    expect_download_error("The server sent an empty file");
}

// --- a dropped connection ---------------------------------------------------------

// The server closes the connection in mid-body (a laptop that slept); it
// honours Range, and the download goes on from the bytes written to page 3.
TEST_F(SingleDownloadTest, ADroppedConnectionIsContinuedToTheEnd)
{
    const std::string content = random_bytes(1024 * 1024, 83);
    range_answer_server server([&](const range_request& request) {
        if (request.n > 0)
            return range_reply(content, request);
        return http_reply(200, "OK",
                          {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(content.size())}},
                          content.substr(0, 300 * 1024));
    });
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), content.size()));
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    EXPECT_TRUE(read_file(folder.file("clip.mp4")) == content) << "clip.mp4 is not the content";
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=307200-"}));
    EXPECT_EQ(download_states(), (std::vector<platform::WPARAM>{media_downloader::stateDownloading,
                                                                media_downloader::stateWriting,
                                                                media_downloader::stateCompleted}));
}

// --- Pause and Resume ---------------------------------------------------------------

// Pause, then Resume, while no data arrives (a slow answer): the last
// command wins, so the download runs on to page 3 and never pauses.
TEST_F(SingleDownloadTest, PauseThenResumeBeforeAnyDataLeavesTheDownloadRunning)
{
    loopback_file_server server(random_bytes(kStreamSize, 84));
    server.hold();
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), server.content().size()));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();
    platform::image_button& pause = dlg.GetStep2().GetPauseButton();
    pause.click();
    EXPECT_EQ(pause.text(), QStringLiteral("Resume"));
    pause.click();
    EXPECT_EQ(pause.text(), QStringLiteral("Pause"));
    server.release();

    ASSERT_TRUE(gui_pump_until([&] {
        return reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted) ||
               reports_have(WM_DOWNLOAD_STATE, media_downloader::statePaused);
    })) << box_texts();
    deliver();
    EXPECT_EQ(download_states(), (std::vector<platform::WPARAM>{media_downloader::stateDownloading,
                                                                media_downloader::stateWriting,
                                                                media_downloader::stateCompleted}));
    EXPECT_EQ(main->GetShownPage(), 3);
    EXPECT_TRUE(read_file(folder.file("clip.mp4")) == server.content());
}

}  // namespace
