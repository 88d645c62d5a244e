// A job holds a lock on the files it writes from its start to its end, so
// that another download, in this program or in another copy of it, cannot
// replace them: two copies of the program saving into the same folder, a
// job's files after each way it can end, and a file system without locks.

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
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FileLock.h"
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

// What the first program downloads: a megabyte of MP4, served slowly enough
// that the second program comes while it is being written; or a clip of FLV
// that it converts to MP4.
const std::size_t kVideoBytes = 1024 * 1024;
const unsigned kVideoSeed = 19;
const char kUrlVariable[] = "TIDEMARK_FIRST_PROGRAM_URL";
const char kFolderVariable[] = "TIDEMARK_FIRST_PROGRAM_FOLDER";
const char kJobVariable[] = "TIDEMARK_FIRST_PROGRAM_JOB";  // "mp4", or "flv-to-mp4:" and the clip's size
const char kFlvToMp4[] = "flv-to-mp4:";

// The first program is this test program started again, running only the
// test below (which does nothing when run on its own). Its output goes to
// this one's. Should the test end before the first program, it is ended.
class first_program {
public:
    first_program(const std::string& url, const std::string& folder, const std::string& job)
    {
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            return;
        self[length] = '\0';
        std::vector<std::string> arguments = {self, "--gtest_filter=TwoPrograms.FirstProgram"};
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            environment.push_back(*variable);
        environment.push_back(std::string(kUrlVariable) + "=" + url);
        environment.push_back(std::string(kFolderVariable) + "=" + folder);
        environment.push_back(std::string(kJobVariable) + "=" + job);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(&variable[0]);
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, self, nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
    }
    ~first_program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    first_program(const first_program&) = delete;
    first_program& operator=(const first_program&) = delete;

    bool started() const { return pid_ > 0; }

    // Its exit status once it has ended, within `limit`; -1 when it had to
    // be killed.
    int wait_for_exit(std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

class TwoPrograms : public TidemarkFixture {
protected:
    // Offers `url` as an MP4 stream of the video "clip" and picks it,
    // saving into `folder`.
    void choose_clip(const std::string& url, const std::string& folder, std::uint64_t bytes = kVideoBytes)
    {
        answer_check({format(url, "video/mp4", bytes, 7, 3)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder));
    }

    // The box of a file another download is writing, and nothing else:
    // still on page 1, nothing asked of `server` beyond the first
    // program's request.
    void expect_refused(const loopback_file_server& server, const char* name)
    {
        deliver();
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text, QStringLiteral("File \"%1\" is being written by another download. Please choose "
                                                "another title or folder.")
                                     .arg(QString::fromUtf8(name)));
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
        EXPECT_EQ(main->GetShownPage(), 1);
        EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
        EXPECT_EQ(server.requests().size(), 1u) << "the second program asked for the stream";
    }
};

TEST_F(TwoPrograms, FirstProgram)
{
    const char* url = std::getenv(kUrlVariable);
    const char* folder = std::getenv(kFolderVariable);
    const char* job = std::getenv(kJobVariable);
    if (!url || !folder || !job)
        GTEST_SKIP() << "runs only as the first program of the TwoPrograms tests";
    CTidemarkDlg& dlg = open_main();
    const std::string converts = job;
    if (converts.rfind(kFlvToMp4, 0) == 0) {
        // Menu 2's FLV to MP4.
        answer_check({format(url, "video/x-flv", std::stoull(converts.substr(std::strlen(kFlvToMp4))), 7, 2)},
                     "clip");
        dlg.GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder));
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_NE(probe(std::string(folder) + "/clip.mp4").find("format_name=mov,mp4"), std::string::npos);
        EXPECT_FALSE(exists(std::string(folder) + "/clip.flv"));
        return;
    }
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
    first_program first(server.url("/stream"), folder.path(), "mp4");
    ASSERT_TRUE(first.started());

    // Once the first program is writing, its file stands still while the
    // second one tries (the server holds the rest of the stream back).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(clip).size() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.hold();
    const std::string written = read_file(clip);
    ASSERT_GE(written.size(), 64u * 1024) << "the first program did not start writing";

    open_main();
    choose_clip(server.url("/stream"), folder.path());
    expect_refused(server, "clip.mp4");
    EXPECT_EQ(read_file(clip), written);

    server.release();
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(120)), 0) << "the first program failed (see its output)";
    EXPECT_TRUE(read_file(clip) == server.content()) << read_file(clip).size() << " bytes";
}

// The first program downloads clip.flv to convert it into clip.mp4; while
// its download runs, the second program wants to save an MP4 of the same
// title there. The name is the first job's from the start of its download.
TEST_F(TwoPrograms, TheSecondCannotTakeTheNameTheFirstWillConvertTo)
{
    ScratchFolder folder;
    ScratchFolder made;
    ASSERT_TRUE(make_clip(ClipKind::flv, made.file("clip.flv"), 1));
    file_server_options options;
    options.content_type = "video/x-flv";
    loopback_file_server server(read_file(made.file("clip.flv")), options);
    // Nothing of the stream goes out until the second program has tried.
    server.hold();
    first_program first(server.url("/stream"), folder.path(),
                        kFlvToMp4 + std::to_string(server.content().size()));
    ASSERT_TRUE(first.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.requests().size(), 1u) << "the first program did not start its download";

    open_main();
    choose_clip(server.url("/stream"), folder.path(), server.content().size());
    expect_refused(server, "clip.mp4");

    server.release();
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(120)), 0) << "the first program failed (see its output)";
    EXPECT_NE(probe(folder.file("clip.mp4")).find("format_name=mov,mp4"), std::string::npos);
}

// --- the end of a job ----------------------------------------------------------

enum class Ending {
    Completed,          // the download ends
    StoppedAtOnce,      // Stop before the first byte
    ClosedWhilePaused,  // Pause while the stream trickles in, then the program ends
    BrokenOff,          // the stream breaks off
    Converted,          // the converter ends with 0
    ConversionFailed,   // the converter ends with 1
    ConversionStopped,  // Stop during the conversion
};

// What is left at the name of a file once the job has ended.
enum class Left {
    Nothing,
    Download,   // the whole stream
    Part,       // what arrived before the stream broke off
    Begun,      // the start of the stream, as far as it came
    Converted,  // what the converter wrote
};

struct EndingCase {
    const char* name;
    bool convert;           // FLV to AVI (clip.flv, then clip.avi), else MP4 (clip.mp4)
    Ending ending;
    bool converter_writes;  // the converter has written part of its file when it ends
    Left source;
    Left output;            // for a job that converts
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::size_t kPartBytes = 16 * 1024;
const char kConverted[] = "converted so far";

class JobFiles : public TidemarkFixture {
protected:
    void TearDown() override
    {
        if (other_download >= 0)
            ::close(other_download);
        TidemarkFixture::TearDown();
    }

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

    // Starts the job: the stream of `server` as "clip", from menu 1's FLV
    // to AVI (xvid) or menu 2's MP4, converted by the waiting converter.
    void start_job(const loopback_file_server& server, bool convert, const std::string& content_type)
    {
        g_pJobSettings->m_ffmpegPath = waiting_converter();
        answer_check({format(server.url("/stream"), content_type, server.content().size(), 7, convert ? 2 : 3)},
                     "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(convert, convert ? 101 : 100, folder.path()));
    }

    ScratchFolder folder;
    ScratchFolder tools;
    int other_download = -1;  // a descriptor holding another download's lock
};

class JobLocks : public JobFiles, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(JobLocks, AreHeldWhileTheJobRunsAndLetGoHoweverItEnds)
{
    const EndingCase& c = GetParam();
    file_server_options options;
    options.content_type = c.convert ? "video/x-flv" : "video/mp4";
    if (c.ending == Ending::BrokenOff) {
        options.close_after_bytes = kPartBytes;
        // Nor can the rest be had: a stream that breaks off is otherwise
        // continued from the bytes written.
        options.honour_range = false;
    }
    if (c.ending == Ending::ClosedWhilePaused)
        options.bytes_per_second = 8 * 1024;
    loopback_file_server server(random_bytes(64 * 1024, 23), options);
    server.hold();
    const std::string source = folder.file(c.convert ? "clip.flv" : "clip.mp4");
    const std::string output = folder.file("clip.avi");

    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(start_job(server, c.convert, options.content_type));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();
    EXPECT_TRUE(locked(source)) << "the download's file";
    if (c.convert) {
        EXPECT_TRUE(locked(output)) << "the conversion's file, from the start of the download";
    }

    if (c.ending == Ending::StoppedAtOnce) {
        answers.push_back(platform::IDOK);
        dlg.GetStep2().GetStopButton().click();
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateCancelled));
    }
    if (c.ending == Ending::ClosedWhilePaused) {
        // A transfer takes the pause between two pieces of the stream.
        server.release();
        dlg.GetStep2().GetPauseButton().click();
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::statePaused));
        dlg.reject();
        ASSERT_FALSE(dlg.isVisible()) << box_texts();
        // As the program's end does.
        g_pDownloadManager.reset();
    }
    server.release();
    if (c.ending == Ending::Completed) {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
    }
    if (c.ending == Ending::BrokenOff) {
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateError));
    }
    const bool converting = c.ending == Ending::Converted || c.ending == Ending::ConversionFailed ||
                            c.ending == Ending::ConversionStopped;
    if (converting) {
        ASSERT_TRUE(wait_for_report(WM_CONVERT_STATUS, ConvertStarted));
        EXPECT_TRUE(locked(source)) << "the converted file";
        EXPECT_TRUE(locked(output)) << "the conversion's file";
        if (c.converter_writes) {
            // Written as ffmpeg writes: by name, truncating.
            std::ofstream(output, std::ios::binary) << kConverted;
        }
        if (c.ending == Ending::ConversionStopped) {
            answers.push_back(platform::IDOK);
            dlg.GetStep2().GetStopButton().click();
        } else {
            std::ofstream(go()) << (c.ending == Ending::Converted ? "0" : "1");
        }
        const EConvertStatus end = c.ending == Ending::Converted          ? ConvertFinished
                                   : c.ending == Ending::ConversionFailed ? ConvertFailed
                                                                          : ConvertCancelled;
        ASSERT_TRUE(wait_for_report(WM_CONVERT_STATUS, end, std::chrono::seconds(120)));
    }

    const auto expect_left = [&](const std::string& path, Left left) {
        switch (left) {
        case Left::Nothing:
            EXPECT_FALSE(exists(path)) << path;
            break;
        case Left::Download:
            EXPECT_TRUE(read_file(path) == server.content()) << path << ": " << read_file(path).size() << " bytes";
            break;
        case Left::Part:
            EXPECT_TRUE(read_file(path) == server.content().substr(0, kPartBytes))
                << path << ": " << read_file(path).size() << " bytes";
            break;
        case Left::Begun: {
            const std::string begun = read_file(path);
            EXPECT_FALSE(begun.empty()) << path;
            EXPECT_TRUE(begun == server.content().substr(0, begun.size())) << path;
            break;
        }
        case Left::Converted:
            EXPECT_EQ(read_file(path), kConverted) << path;
            break;
        }
    };
    expect_left(source, c.source);
    if (c.convert)
        expect_left(output, c.output);
    EXPECT_FALSE(locked(source));
    EXPECT_FALSE(locked(output));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, JobLocks,
    ::testing::Values(
        EndingCase{"completed", false, Ending::Completed, false, Left::Download, Left::Nothing},
        // Nothing was written: nothing is left.
        EndingCase{"stopped", false, Ending::StoppedAtOnce, false, Left::Nothing, Left::Nothing},
        EndingCase{"broken_off", false, Ending::BrokenOff, false, Left::Part, Left::Nothing},
        EndingCase{"conversion_job_stopped_while_downloading", true, Ending::StoppedAtOnce, false, Left::Nothing,
                   Left::Nothing},
        EndingCase{"conversion_job_broken_off", true, Ending::BrokenOff, false, Left::Part, Left::Nothing},
        EndingCase{"conversion_job_closed_while_paused", true, Ending::ClosedWhilePaused, false, Left::Begun,
                   Left::Nothing},
        EndingCase{"converted", true, Ending::Converted, true, Left::Nothing, Left::Converted},
        // A conversion that does not finish takes away its unfinished output,
        // whether the converter wrote any of it or not; the download stays.
        EndingCase{"conversion_failed", true, Ending::ConversionFailed, false, Left::Download, Left::Nothing},
        EndingCase{"conversion_failed_after_writing", true, Ending::ConversionFailed, true, Left::Download,
                   Left::Nothing},
        EndingCase{"conversion_stopped", true, Ending::ConversionStopped, false, Left::Download, Left::Nothing},
        EndingCase{"conversion_stopped_after_writing", true, Ending::ConversionStopped, true, Left::Download,
                   Left::Nothing}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// The downloaded file of a finished conversion goes while the conversion
// still holds it. Another copy of the program that finds the name free the
// moment the conversion's end is told (it is told to this window first)
// replaces what stands there and starts its own download of that name: the
// end of the conversion must not take that file away.
TEST_F(JobFiles, TheConvertedFileGoesWhileTheConversionStillHoldsIt)
{
    file_server_options options;
    options.content_type = "video/x-flv";
    loopback_file_server server(random_bytes(64 * 1024, 29), options);
    const std::string source = folder.file("clip.flv");
    platform::message_window other_program([&](platform::UINT message, platform::WPARAM status, platform::LPARAM) {
        if (message != WM_CONVERT_STATUS || status != ConvertFinished || other_download >= 0)
            return;
        // Its page 1 replaces a file nobody holds (under the file's lock)...
        const int old = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (old >= 0) {
            if (::flock(old, LOCK_EX | LOCK_NB) == 0)
                ::unlink(source.c_str());
            ::close(old);
        }
        // ...and its download makes and locks its own.
        std::ofstream(source, std::ios::binary) << "another download's";
        other_download = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(other_download, LOCK_EX | LOCK_NB);
    });
    g_pConversionManager->AddListener(other_program.handle());

    open_main();
    ASSERT_NO_FATAL_FAILURE(start_job(server, true, options.content_type));
    ASSERT_TRUE(wait_for_report(WM_CONVERT_STATUS, ConvertStarted));
    std::ofstream(go()) << "0";
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_EQ(read_file(source), "another download's");
    EXPECT_TRUE(exists(folder.file("clip.avi")));
}

// --- a file system without locks ----------------------------------------------

struct NoLocksCase {
    const char* name;
    int error;     // what flock answers there
    bool convert;  // FLV to AVI with the real converter, else MP4
};

void PrintTo(const NoLocksCase& c, std::ostream* out)
{
    *out << c.name;
}

class WithoutLocks : public TidemarkFixture, public ::testing::WithParamInterface<NoLocksCase> {
protected:
    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        TidemarkFixture::TearDown();
    }
};

// Where no file can be locked (some network file systems), a job goes on as
// it would without locks, and its files are made and removed as anywhere.
TEST_P(WithoutLocks, TheJobGoesOnUnlocked)
{
    const NoLocksCase& c = GetParam();
    ScratchFolder folder;
    std::string content = random_bytes(64 * 1024, 31);
    if (c.convert) {
        ASSERT_TRUE(make_clip(ClipKind::flv, folder.file("made.flv"), 1));
        content = read_file(folder.file("made.flv"));
        ::unlink(folder.file("made.flv").c_str());
    }
    file_server_options options;
    options.content_type = c.convert ? "video/x-flv" : "video/mp4";
    loopback_file_server server(content, options);
    const int error = c.error;
    file_lock_testing::set_lock_call([error](int, int) {
        errno = error;
        return -1;
    });

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), options.content_type, content.size(), 7, c.convert ? 2 : 3)},
                 "clip");
    dlg.GetStep1().BuildFormatMenus();
    ASSERT_TRUE(choose_entry(c.convert, c.convert ? 101 : 100, folder.path()));
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    if (c.convert) {
        EXPECT_NE(probe(folder.file("clip.avi")).find("format_name=avi"), std::string::npos);
        EXPECT_FALSE(exists(folder.file("clip.flv")));
    } else {
        EXPECT_TRUE(read_file(folder.file("clip.mp4")) == content);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WithoutLocks,
                         ::testing::Values(NoLocksCase{"no_lock_service", ENOLCK, false},
                                           NoLocksCase{"locks_not_supported", EOPNOTSUPP, true}),
                         [](const ::testing::TestParamInfo<NoLocksCase>& info) { return info.param.name; });

}  // namespace
