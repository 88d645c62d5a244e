// A job holds a lock on the files it writes from its start to its end, so
// that another download, in this program or in another copy of it, cannot
// replace them: two copies of the program saving the same video into the
// same folder, and a job's locks after each way it can end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"
#include "gui/tidemark_fixture.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/test_files.hpp"

extern char** environ;

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

// Whether a lock is held on the file at `path`: another descriptor of it
// tries to take one.
bool locked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// --- two programs ------------------------------------------------------------

// What the first program downloads: a megabyte, served slowly enough that
// the second program comes while it is being written.
const std::size_t kVideoBytes = 1024 * 1024;
const unsigned kVideoSeed = 19;
const char kUrlVariable[] = "TIDEMARK_FIRST_PROGRAM_URL";
const char kFolderVariable[] = "TIDEMARK_FIRST_PROGRAM_FOLDER";

// The first program is this test program started again, running only the
// test below (which does nothing when run on its own). Its output goes to
// this one's.
pid_t start_first_program(const std::string& url, const std::string& folder)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return -1;
    self[length] = '\0';
    std::vector<std::string> arguments = {self, "--gtest_filter=TwoPrograms.FirstProgram"};
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(std::string(kUrlVariable) + "=" + url);
    environment.push_back(std::string(kFolderVariable) + "=" + folder);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

// The first program's exit status once it has ended, within `limit`; -1
// when it had to be killed.
int wait_for_exit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TwoPrograms : public TidemarkFixture {
protected:
    // Offers `url` as an MP4 stream of the video "clip" and picks it,
    // saving into `folder`.
    void choose_clip(const std::string& url, const std::string& folder)
    {
        answer_check({format(url, "video/mp4", kVideoBytes, 7, 3)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder));
    }
};

TEST_F(TwoPrograms, FirstProgram)
{
    const char* url = std::getenv(kUrlVariable);
    const char* folder = std::getenv(kFolderVariable);
    if (!url || !folder)
        GTEST_SKIP() << "runs only as the first program of TheSecondCannotReplaceTheFileTheFirstIsWriting";
    CTidemarkDlg& dlg = open_main();
    choose_clip(url, folder);
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().contains(QStringLiteral("\nSize: 1.0 MB\n")))
        << dlg.GetStep3().GetSummary().GetText().toStdString();
    EXPECT_TRUE(read_file(std::string(folder) + "/clip.mp4") == random_bytes(kVideoBytes, kVideoSeed));
}

TEST_F(TwoPrograms, TheSecondCannotReplaceTheFileTheFirstIsWriting)
{
    ScratchFolder folder;
    const std::string clip = folder.file("clip.mp4");
    file_server_options options;
    options.bytes_per_second = 256 * 1024;
    loopback_file_server server(random_bytes(kVideoBytes, kVideoSeed), options);
    const pid_t first = start_first_program(server.url("/stream"), folder.path());
    ASSERT_GT(first, 0);

    // Once the first program is writing, its file stands still while the
    // second one tries (the server holds the rest of the stream back).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(clip).size() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.hold();
    const std::string written = read_file(clip);
    ASSERT_GE(written.size(), 64u * 1024) << "the first program did not start writing";

    CTidemarkDlg& dlg = open_main();
    choose_clip(server.url("/stream"), folder.path());
    deliver();
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("File \"clip.mp4\" is being written by another download. Please choose another title or "
                             "folder."));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
    EXPECT_EQ(dlg.GetShownPage(), 1);
    EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
    EXPECT_EQ(server.requests().size(), 1u) << "the second program asked for the stream";
    EXPECT_EQ(read_file(clip), written);

    server.release();
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(120)), 0) << "the first program failed (see its output)";
    EXPECT_TRUE(read_file(clip) == server.content()) << read_file(clip).size() << " bytes";
}

// --- the end of a job ----------------------------------------------------------

enum class Ending {
    Completed,          // the download ends, no conversion follows
    Stopped,            // Stop before the first byte
    Broken,             // the stream breaks off
    Converted,          // the converter ends with 0
    ConversionFailed,   // the converter ends with 1
    ConversionStopped,  // Stop during the conversion
    ConversionStoppedAfterWriting,  // the same once the converter has written
};

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class JobLocks : public TidemarkFixture, public ::testing::WithParamInterface<EndingCase> {
protected:
    // A stand-in for the converter that waits until the test writes its exit
    // code into the file `go` (a minute at most), and writes nothing.
    std::wstring waiting_converter()
    {
        const std::string script = tools.file("converter");
        std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ ! -s '" << go() << "' ] && [ $i -lt 1200 ]; do\n"
                              << "  sleep 0.05; i=$((i+1))\ndone\nexit $(cat '" << go() << "')\n";
        ::chmod(script.c_str(), 0755);
        return utf8_to_wide(script);
    }
    std::string go() const { return tools.file("go"); }

    ScratchFolder folder;
    ScratchFolder tools;
};

TEST_P(JobLocks, AreHeldWhileTheJobRunsAndReleasedHoweverItEnds)
{
    const Ending ending = GetParam().ending;
    const bool convert = ending == Ending::Converted || ending == Ending::ConversionFailed ||
                         ending == Ending::ConversionStopped || ending == Ending::ConversionStoppedAfterWriting;
    const bool stop_conversion = ending == Ending::ConversionStopped || ending == Ending::ConversionStoppedAfterWriting;
    file_server_options options;
    options.content_type = convert ? "video/x-flv" : "video/mp4";
    if (ending == Ending::Broken)
        options.close_after_bytes = 16 * 1024;
    loopback_file_server server(random_bytes(64 * 1024, 23), options);
    server.hold();
    const std::string source = folder.file(convert ? "clip.flv" : "clip.mp4");
    const std::string output = folder.file(convert ? "clip.avi" : "clip.mp4");

    CTidemarkDlg& dlg = open_main();
    g_pJobSettings->m_ffmpegPath = waiting_converter();
    answer_check({format(server.url("/stream"), options.content_type, server.content().size(), 7, convert ? 2 : 3)},
                 "clip");
    dlg.GetStep1().BuildFormatMenus();
    // Menu 1's FLV to AVI (xvid), or menu 2's MP4.
    ASSERT_TRUE(choose_entry(convert, convert ? 101 : 100, folder.path()));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();
    EXPECT_TRUE(locked(source)) << "the download's file";

    if (ending == Ending::Stopped) {
        answers.push_back(platform::IDOK);
        dlg.GetStep2().GetStopButton().click();
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateCancelled));
        // Nothing was written: nothing is left.
        EXPECT_FALSE(exists(source));
    }
    server.release();
    if (ending == Ending::Completed)
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
    if (ending == Ending::Broken) {
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateError));
        EXPECT_EQ(read_file(source).size(), 16u * 1024);
    }
    if (convert) {
        ASSERT_TRUE(wait_for_report(WM_CONVERT_STATUS, ConvertStarted));
        EXPECT_TRUE(locked(source)) << "the converted file";
        EXPECT_TRUE(locked(output)) << "the conversion's file";
        if (ending == Ending::ConversionStoppedAfterWriting) {
            // Written as ffmpeg writes: by name, truncating.
            std::ofstream(output, std::ios::binary) << "converted so far";
        }
        if (stop_conversion) {
            answers.push_back(platform::IDOK);
            dlg.GetStep2().GetStopButton().click();
        } else {
            std::ofstream(go()) << (ending == Ending::Converted ? "0" : "1");
        }
        const EConvertStatus end = ending == Ending::Converted          ? ConvertFinished
                                   : ending == Ending::ConversionFailed ? ConvertFailed
                                                                        : ConvertCancelled;
        ASSERT_TRUE(wait_for_report(WM_CONVERT_STATUS, end, std::chrono::seconds(120)));
        if (ending == Ending::Converted) {
            EXPECT_TRUE(exists(output));
        } else if (ending == Ending::ConversionStoppedAfterWriting) {
            // What the converter wrote stays.
            EXPECT_EQ(read_file(output), "converted so far");
        } else {
            // The converter wrote nothing: no empty file is left, and the
            // download stays.
            EXPECT_FALSE(exists(output));
            EXPECT_EQ(read_file(source), server.content());
        }
    }

    EXPECT_FALSE(locked(source));
    EXPECT_FALSE(locked(output));
}

INSTANTIATE_TEST_SUITE_P(Endings, JobLocks,
                         ::testing::Values(EndingCase{"completed", Ending::Completed},
                                           EndingCase{"stopped", Ending::Stopped},
                                           EndingCase{"broken_off", Ending::Broken},
                                           EndingCase{"converted", Ending::Converted},
                                           EndingCase{"conversion_failed", Ending::ConversionFailed},
                                           EndingCase{"conversion_stopped", Ending::ConversionStopped},
                                           EndingCase{"conversion_stopped_after_writing",
                                                      Ending::ConversionStoppedAfterWriting}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

}  // namespace
