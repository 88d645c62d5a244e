// Downloads that fail on their way, through the real program offscreen: a
// server that falls silent ends the download like a broken connection,
// keeping the partial file; a file that cannot be made or written (a full
// disk, a folder made read-only, a folder that is not the user's), or an
// answer that is not the video (a web page, an encoded body), says why on a
// second line of the error box; a file another download took since page 1
// looked is refused as page 1 refuses it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "FileLock.h"
#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "http/http_downloader.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/other_user.hpp"
#include "support/private_mounts.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::media_downloader;

namespace {

class DownloadFailureTest : public TidemarkFixture {
protected:
    // Offers the MP4 stream at `url` as the answer of a check and picks it
    // from the devices' menu, saving into `target`.
    void choose_mp4(const std::string& url, std::uint64_t length, const std::string& target)
    {
        answer_check({format(url, "video/mp4", length, 7, 3)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, target));
    }

    // The windows have taken the error, and the program is back on page 1
    // with one box.
    void expect_error_box(const QString& text)
    {
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateError));
        EXPECT_EQ(main->GetShownPage(), 1);
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    }

    ScratchFolder folder;
};

TEST_F(DownloadFailureTest, AServerThatFallsSilentFailsTheDownloadAndThePartialFileStays)
{
    http_downloader::set_stall_limit(1000);
    const std::string body = random_bytes(256 * 1024);
    const std::size_t sent = 64 * 1024;
    // Falls silent for longer than the test waits for the error, until the
    // program closes the connection.
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(body.size())}},
                             body.substr(0, sent)));
        conn.stall(std::chrono::seconds(120));
    });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), body.size(), folder.path()));
    ASSERT_TRUE(wait_for_page(2));

    expect_error_box(kDownloadError + QStringLiteral("\nThe server sent nothing for 1 s"));
    EXPECT_EQ(read_file(folder.file("clip.mp4")), body.substr(0, sent));
}

// Answers to the stream request that are not the video as they stand: the
// program either makes the video of them (the framing of a chunked body
// taken off, what runs past the announced length left out) or fails the
// download saying why, with nothing of a refused answer left on disk.
struct answer_case {
    const char* name;
    std::size_t size;          // of the stream's content
    std::uint64_t checked;     // the size the stream's check gave
    std::string (*reply)(const std::string& content);
    const char* second_line;   // of the error box; null: the download completes
    bool file_kept;            // clip.mp4 holds the content at the end
};

void PrintTo(const answer_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string web_page(const std::string&)
{
    const std::string page = "<html><body>Sign in to use this network</body></html>";
    return http_reply(200, "OK", {{"Content-Type", "text/html; charset=UTF-8"},
                                  {"Content-Length", std::to_string(page.size())}},
                      page);
}

std::string gzip_encoded(const std::string& content)
{
    return http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Encoding", "gzip"}},
                      "\x1f\x8b" + content.substr(0, 1000));
}

std::string longer_than_announced(const std::string& content)
{
    return http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(content.size())}},
                      content + random_bytes(4096, 99));
}

std::string chunked(const std::string& content)
{
    return http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Transfer-Encoding", "chunked"}},
                      chunked_framing(content, 10000, ";piece", "X-Trailer: end\r\n"), "HTTP/1.1");
}

std::string without_length(const std::string& content)
{
    return http_reply(200, "OK", {{"Content-Type", "video/mp4"}}, content);
}

class BadAnswerTest : public DownloadFailureTest, public ::testing::WithParamInterface<answer_case> {};

TEST_P(BadAnswerTest, IsMadeTheVideoOrFailsSayingWhy)
{
    const answer_case& c = GetParam();
    const std::string content = random_bytes(c.size);
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(c.reply(content));
    });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), c.checked, folder.path()));

    if (c.second_line) {
        const QString line = QString::fromUtf8(c.second_line);
        expect_error_box(line.isEmpty() ? kDownloadError : kDownloadError + QLatin1Char('\n') + line);
    } else {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
    }
    const std::string clip = folder.file("clip.mp4");
    if (c.file_kept) {
        EXPECT_TRUE(read_file(clip) == content) << "clip.mp4 is not the content";
    } else {
        EXPECT_FALSE(std::filesystem::exists(clip));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswerTest,
    ::testing::Values(
        answer_case{"WebPage", 64 * 1024, 64 * 1024, web_page, "The server sent a web page instead of the video",
                    false},
        answer_case{"GzipEncoded", 64 * 1024, 64 * 1024, gzip_encoded,
                    "The server sent the video encoded as \"gzip\"", false},
        answer_case{"LongerThanItsContentLength", 256 * 1024, 256 * 1024, longer_than_announced, nullptr, true},
        answer_case{"ChunkedHttp11Reply", 256 * 1024, 256 * 1024, chunked, nullptr, true},
        // The partial file stays, as for any stream that broke off.
        answer_case{"ClosedShortOfTheCheckedSizeWithoutLength", 4000000, 6000000, without_length,
                    "The server stopped sending after 4000000 of 6000000 bytes", true}),
    [](const ::testing::TestParamInfo<answer_case>& info) { return std::string(info.param.name); });

struct unwritable_case {
    const char* name;
    std::string (*mount)(const std::string& folder);
    const char* reason;
};

void PrintTo(const unwritable_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string small_disk(const std::string& folder)
{
    return mount_small_disk(folder, 64 * 1024);
}

class UnwritableFolderTest : public DownloadFailureTest, public ::testing::WithParamInterface<unwritable_case> {};

// The disk runs full, or the folder turns read-only, after page 1 has
// looked at it and before the file is made.
TEST_P(UnwritableFolderTest, TheErrorBoxGivesTheSystemsReason)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "this process cannot have mounts of its own";
    const std::string body = random_bytes(256 * 1024);
    std::promise<void> mounted;
    std::shared_future<void> go = mounted.get_future().share();
    loopback_server server([&](loopback_connection& conn) {
        conn.read_request_head();
        if (go.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return;
        conn.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(body.size())}},
                             body));
    });
    const std::string target = folder.file("disk");
    ASSERT_TRUE(std::filesystem::create_directory(target));

    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), body.size(), target));
    ASSERT_EQ(GetParam().mount(target), "");
    mount_guard guard(target);
    mounted.set_value();

    expect_error_box(kDownloadError + QLatin1Char('\n') + QString::fromUtf8(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableFolderTest,
                         ::testing::Values(unwritable_case{"FullDisk", small_disk, "No space left on device"},
                                           unwritable_case{"ReadOnlyFolder", make_read_only, "Read-only file system"}),
                         [](const ::testing::TestParamInfo<unwritable_case>& info) {
                             return std::string(info.param.name);
                         });

// --- files that cannot be had when Download is chosen --------------------------

enum class Refusal {
    ReadOnlyFolder,     // the folder is read-only from the start
    NotTheUsersFolder,  // the user may not make files in the folder
    TakenMeanwhile,     // another download took the file since page 1 looked
};

struct refusal_case {
    const char* name;
    Refusal refusal;
    const char* box;
};

void PrintTo(const refusal_case& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedFileTest : public DownloadFailureTest, public ::testing::WithParamInterface<refusal_case> {
protected:
    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        if (other_download >= 0)
            ::close(other_download);
        if (read_only)
            unmount(folder.path());
        ::chmod(folder.path().c_str(), 0700);
        DownloadFailureTest::TearDown();
    }

    int other_download = -1;  // the descriptor whose lock the other download holds
    bool read_only = false;
};

// Page 1 finds nothing in the way; the file cannot be made, or locked, only
// once the download starts: the box says why, and nothing is asked of the
// server.
TEST_P(RefusedFileTest, TheBoxSaysWhyAndNothingIsSent)
{
    const refusal_case& c = GetParam();
    loopback_file_server server(random_bytes(64 * 1024, 5));
    const std::string clip = folder.file("clip.mp4");
    std::unique_ptr<as_another_user> stranger;
    switch (c.refusal) {
    case Refusal::ReadOnlyFolder:
        if (!private_mounts_available())
            GTEST_SKIP() << "a read-only folder needs a mount namespace of this process's own";
        ASSERT_EQ(make_read_only(folder.path()), "");
        read_only = true;
        break;
    case Refusal::NotTheUsersFolder:
        // Anyone may look into the folder; only its owner may write there.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
        stranger.reset(new as_another_user);
        if (!stranger->active())
            GTEST_SKIP() << "root could not act as another user";
        break;
    case Refusal::TakenMeanwhile:
        // Another copy of the program, on the same title at the same moment,
        // locks the file this one has just made before this one can.
        file_lock_testing::set_lock_call([this, clip](int fd, int operation) {
            if ((operation & LOCK_EX) && other_download < 0) {
                other_download = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
                ::flock(other_download, LOCK_EX | LOCK_NB);
            }
            return ::flock(fd, operation);
        });
        break;
    }

    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url("/stream"), server.content().size(), folder.path()));
    stranger.reset();
    expect_error_box(QString::fromUtf8(c.box));
    EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
    EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
    EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
    if (c.refusal == Refusal::TakenMeanwhile) {
        EXPECT_TRUE(read_file(clip).empty()) << "the other download's file was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(
        refusal_case{"ReadOnlyFolder", Refusal::ReadOnlyFolder,
                     "Error occurred during video file downloading\nRead-only file system"},
        refusal_case{"NotTheUsersFolder", Refusal::NotTheUsersFolder,
                     "Error occurred during video file downloading\nPermission denied"},
        refusal_case{"TakenByAnotherDownload", Refusal::TakenMeanwhile,
                     "File \"clip.mp4\" is being written by another download. Please choose another title or "
                     "folder."}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

} // namespace
