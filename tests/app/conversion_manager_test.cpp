#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ConversionManager.h"
#include "DisplayTexts.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"
#include "http/output_file.hpp"
#include "http/reply_fault.hpp"
#include "platform/event_pump.hpp"
#include "platform/window_handle.hpp"
#include "support/test_files.hpp"

namespace {

using tidemark::testing::ClipKind;
using tidemark::testing::ScratchFolder;
using tidemark::testing::make_clip;
using tidemark::testing::no_child_left;
using tidemark::testing::probe;
using tidemark::testing::read_file;
using tidemark::testing::killed_stand_in_converter;
using tidemark::testing::stand_in_converter;
using tidemark::testing::pump_events_until;

struct ArgumentCase {
    ESourceContainer source;
    EConvertTarget target;
    const wchar_t* folder;
    const wchar_t* text;
    std::vector<std::wstring> arguments;
};

TEST(ConversionArguments, TextAndVectorByTarget)
{
    const ArgumentCase cases[] = {
        {SourceFlv, TargetAviXvid, L"/v", L"-i \"/v/clip.flv\" -vtag xvid -y \"/v/clip.avi\"",
         {L"-i", L"/v/clip.flv", L"-vtag", L"xvid", L"-y", L"/v/clip.avi"}},
        {SourceWebM, TargetAviMpeg4, L"/v",
         L"-i \"/v/clip.mkv\" -f avi -c:v mpeg4 -b:v 4000k -c:a libmp3lame -b:a 320k -y \"/v/clip.avi\"",
         {L"-i", L"/v/clip.mkv", L"-f", L"avi", L"-c:v", L"mpeg4", L"-b:v", L"4000k", L"-c:a", L"libmp3lame",
          L"-b:a", L"320k", L"-y", L"/v/clip.avi"}},
        {SourceFlv, TargetMp4, L"/v", L"-i \"/v/clip.flv\" -y \"/v/clip.mp4\"",
         {L"-i", L"/v/clip.flv", L"-y", L"/v/clip.mp4"}},
        // One separator whatever the folder ends with.
        {SourceFlv, TargetMp4, L"/v/", L"-i \"/v//clip.flv\" -y \"/v//clip.mp4\"",
         {L"-i", L"/v//clip.flv", L"-y", L"/v//clip.mp4"}},
        // A relative folder that looks like an option stays a file name.
        {SourceFlv, TargetMp4, L"-vf", L"-i \"./-vf/clip.flv\" -y \"./-vf/clip.mp4\"",
         {L"-i", L"./-vf/clip.flv", L"-y", L"./-vf/clip.mp4"}},
    };
    for (const ArgumentCase& c : cases) {
        CJobSettings job;
        job.m_folder = c.folder;
        job.m_title = L"clip";
        job.m_sourceContainer = c.source;
        job.m_convertTarget = c.target;
        EXPECT_EQ(c.text, CConversionManager::BuildArgumentText(job));
        EXPECT_EQ(c.arguments, CConversionManager::BuildArguments(job));
    }
}

TEST(ConversionArguments, ATitleReachesTheConverterAsOneArgument)
{
    CJobSettings job;
    job.m_folder = L"/v";
    job.m_title = L"-y \"a\" $(b) `c` \\d; e";
    job.m_sourceContainer = SourceFlv;
    job.m_convertTarget = TargetAviXvid;
    const std::vector<std::wstring> arguments = CConversionManager::BuildArguments(job);
    ASSERT_EQ(6u, arguments.size());
    EXPECT_EQ(L"/v/-y \"a\" $(b) `c` \\d; e.flv", arguments[1]);
    EXPECT_EQ(L"/v/-y \"a\" $(b) `c` \\d; e.avi", arguments[5]);
}

// A window that records the conversion's messages and pulls the progress on
// every progress message, as page 2 does.
class ConversionListener {
public:
    explicit ConversionListener(CConversionManager& manager)
        : manager_(manager)
        , window_([this](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
            if (message == WM_CONVERT_STATUS) {
                statuses.push_back(static_cast<EConvertStatus>(wParam));
            } else if (message == WM_CONVERT_PROGRESS) {
                SConvertProgress figures;
                manager_.GetProgress(figures);
                fractions.push_back(figures.fraction);
                progress.push_back(figures);
            }
        })
    {
        manager.AddListener(window_.handle());
    }

    bool ended() const
    {
        return !statuses.empty() && statuses.back() != ConvertStarted;
    }

    bool wait_for_end() { return pump_events_until([this] { return ended(); }, std::chrono::minutes(2)); }

    std::vector<EConvertStatus> statuses;
    std::vector<double> fractions;
    std::vector<SConvertProgress> progress;

private:
    CConversionManager& manager_;
    platform::message_window window_;
};

// The process's job settings and conversion manager, as the program makes
// them, for one test.
class Conversion : public ::testing::Test {
protected:
    Conversion()
    {
        tidemark::testing::test_application();
        g_pJobSettings.reset(new CJobSettings());
        g_pJobSettings->m_folder = folder.wide();
        g_pJobSettings->m_title = L"clip";
        CConversionManager::CreateInstance();
        listener.reset(new ConversionListener(*g_pConversionManager));
    }
    ~Conversion() override
    {
        g_pConversionManager.reset();
        listener.reset();
        g_pJobSettings.reset();
    }

    void choose(ESourceContainer source, EConvertTarget target)
    {
        g_pJobSettings->m_sourceContainer = source;
        g_pJobSettings->m_convertTarget = target;
    }
    std::string source_path() const { return folder.file(wide_to_utf8(g_pJobSettings->GetSourceFileName())); }
    std::string output_path() const { return folder.file(wide_to_utf8(g_pJobSettings->GetOutputFileName())); }

    ScratchFolder folder;
    std::unique_ptr<ConversionListener> listener;
};

// The line of ffprobe's answer that holds `type`; empty when there is none.
std::string stream_line(const std::string& seen, const char* type)
{
    const std::string::size_type at = seen.find(type);
    if (at == std::string::npos)
        return std::string();
    const std::string::size_type begin = seen.rfind('\n', at);
    const std::string::size_type first = begin == std::string::npos ? 0 : begin + 1;
    return seen.substr(first, seen.find('\n', at) - first);
}

struct RealConversionCase {
    const char* name;
    ClipKind clip;
    ESourceContainer source;
    EConvertTarget target;
    const char* format;
    const char* video;
    const char* video_tag;  // only where the target sets it
    const char* audio;
};

TEST_F(Conversion, ConvertsRealClipsToEachTarget)
{
    const RealConversionCase cases[] = {
        {"FLV to XVID AVI", ClipKind::flv, SourceFlv, TargetAviXvid, "format_name=avi", "codec_name=mpeg4",
         "codec_tag_string=xvid", "codec_name=mp3"},
        {"FLV to MP4", ClipKind::flv, SourceFlv, TargetMp4, "format_name=mov,mp4", "codec_name=h264", nullptr,
         "codec_name=aac"},
        {"WebM to MPEG-4 AVI", ClipKind::webm, SourceWebM, TargetAviMpeg4, "format_name=avi", "codec_name=mpeg4",
         nullptr, "codec_name=mp3"},
    };
    for (const RealConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        listener->statuses.clear();
        listener->fractions.clear();
        choose(c.source, c.target);
        ASSERT_TRUE(make_clip(c.clip, source_path(), 3));
        g_pConversionManager->StartConversion();
        ASSERT_TRUE(listener->wait_for_end());

        EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, ConvertFinished}), listener->statuses);
        EXPECT_EQ(ConvertFinished, g_pConversionManager->GetStatus());
        ASSERT_FALSE(listener->fractions.empty());
        for (std::size_t i = 1; i < listener->fractions.size(); ++i)
            EXPECT_LE(listener->fractions[i - 1], listener->fractions[i]);
        EXPECT_DOUBLE_EQ(1.0, listener->fractions.back());

        const std::string seen = probe(output_path());
        EXPECT_NE(std::string::npos, seen.find(c.format)) << seen;
        const std::string video = stream_line(seen, "codec_type=video");
        EXPECT_NE(std::string::npos, video.find(c.video)) << seen;
        if (c.video_tag) {
            EXPECT_NE(std::string::npos, video.find(c.video_tag)) << seen;
        }
        EXPECT_NE(std::string::npos, stream_line(seen, "codec_type=audio").find(c.audio)) << seen;
        EXPECT_TRUE(no_child_left());
        // The converted file has gone with the conversion's end.
        struct stat st;
        EXPECT_NE(0, ::lstat(source_path().c_str(), &st));
    }
}

struct StandInCase {
    const char* name;
    std::string output;
};

// What a converter prints before its header is unbounded, and its duration
// line may end without a comma: the progress still counts against the
// duration it names.
TEST_F(Conversion, TheDurationIsReadFromWhateverTheConverterPrintsBeforeIt)
{
    const std::string header = "Input #0, flv, from 'clip.flv':\n  Duration: 00:01:40.00\n";
    const std::string progress = "frame=  1 fps=0.0 q=2.0 size=1kB time=00:00:25.00 bitrate= 10.0kbits/s\r";
    std::string chatter;
    for (int i = 0; i < 64 * 1024; ++i)
        chatter += "[lavf @ 0x1] a line without a header, " + std::to_string(i) + "\n";
    const StandInCase cases[] = {
        {"a duration line without a comma", header + progress},
        {"megabytes of output before the header", chatter + header + progress},
    };
    choose(SourceFlv, TargetMp4);
    for (const StandInCase& c : cases) {
        SCOPED_TRACE(c.name);
        listener->statuses.clear();
        listener->progress.clear();
        g_pJobSettings->m_ffmpegPath = stand_in_converter(folder, c.output);
        g_pConversionManager->StartConversion();
        ASSERT_TRUE(listener->wait_for_end());
        EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, ConvertFinished}), listener->statuses);
        ASSERT_EQ(1u, listener->progress.size());
        const SConvertProgress& figures = listener->progress[0];
        EXPECT_DOUBLE_EQ(0.25, figures.fraction);
        EXPECT_DOUBLE_EQ(10.0, figures.rate);
        // Three quarters to go at the pace of the first quarter.
        EXPECT_NEAR(3.0 * figures.elapsed, figures.remaining, 1.0);
        EXPECT_GE(figures.remaining, 3u);
    }
}

TEST_F(Conversion, AMissingConverterReportsStartedThenFailed)
{
    g_pJobSettings->m_ffmpegPath = folder.wide() + L"/ffmpeg";
    choose(SourceFlv, TargetMp4);
    ASSERT_TRUE(make_clip(ClipKind::flv, source_path(), 1));
    g_pConversionManager->StartConversion();
    ASSERT_TRUE(listener->wait_for_end());
    EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, ConvertFailed}), listener->statuses);
    EXPECT_EQ(ConvertFailed, g_pConversionManager->GetStatus());
}

TEST_F(Conversion, AClipTheConverterCannotReadFails)
{
    choose(SourceFlv, TargetAviXvid);
    {
        std::ofstream junk(source_path(), std::ios::binary);
        junk << std::string(4096, '\x5a');
    }
    g_pConversionManager->StartConversion();
    ASSERT_TRUE(listener->wait_for_end());
    EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, ConvertFailed}), listener->statuses);
    // ffmpeg's own words, with the path it was given.
    EXPECT_EQ(source_path() + ": Invalid data found when processing input",
              wide_to_utf8(g_pConversionManager->GetConversionErrorReason()));
    EXPECT_TRUE(no_child_left());
    // Nothing unfinished is left to look like a converted file; the source
    // stays.
    struct stat st;
    EXPECT_NE(0, ::stat(output_path().c_str(), &st));
    EXPECT_EQ(std::string(4096, '\x5a'), read_file(source_path()));
}

// Makes the converter a case runs from what it prints and its exit code.
typedef std::wstring (*ConverterMaker)(const ScratchFolder& folder, const std::string& output, int exit_code);

struct ReasonCase {
    const char* name;
    std::string output;
    int exit_code;
    EConvertStatus end;
    std::wstring reason;
    ConverterMaker converter = stand_in_converter;
};

std::wstring missing_converter(const ScratchFolder& folder, const std::string&, int)
{
    return folder.wide() + L"/no-converter-here";
}

std::wstring converter_nobody_may_run(const ScratchFolder& folder, const std::string& output, int exit_code)
{
    const std::wstring path = stand_in_converter(folder, output, exit_code);
    ::chmod(wide_to_utf8(path).c_str(), 0644);
    return path;
}

std::wstring converter_killed_from_outside(const ScratchFolder& folder, const std::string& output, int)
{
    return killed_stand_in_converter(folder, output, SIGKILL);
}

std::wstring started_text(const std::wstring& converter, int error)
{
    return L"ffmpeg \"" + converter + L"\" could not be started: " + SystemErrorText(error);
}

// What a converter printed and how it ended decide whether the run failed
// and what the user is told why; the downloaded source goes only with a
// finished run.
TEST_F(Conversion, AFailedRunKeepsTheSystemsReasonOrTheConvertersLastError)
{
    choose(SourceFlv, TargetAviXvid);
    const std::string output = output_path();
    const std::string header = "[info] Input #0, flv, from 'clip.flv':\n[info]   Duration: 00:00:05.00, start: 0\n"
                               "[info] Output #0, avi, to '" + output + "':\n";
    const std::string trailer = "[error] Error writing trailer of " + output + ": No space left on device\n"
                                "[error] Error closing file " + output + ": No space left on device\n"
                                "[aac @ 0x5576793b48c0] [info] Qavg: 61478.828\n";
    // ffmpeg 5.1's own lines when the index of the file cannot be written.
    const std::string index = "[info] frame=  101 fps=0.0 q=28.0 size=  0kB time=00:00:03.94 bitrate= 0.1kbits/s\r"
                              "[error] Error writing trailer of " + output + ": Input/output error\n"
                              "[info] frame=  126 fps=0.0 q=-1.0 Lsize=  0kB time=00:00:05.10 bitrate= 0.1kbits/s\r"
                              "[info] video:10kB audio:39kB subtitle:0kB other streams:0kB global headers:0kB\n"
                              "[error] Error closing file " + output + ": Input/output error\n"
                              "[aac @ 0x561a98ab1700] [info] Qavg: 41949.770\n";
    const std::wstring missing = folder.wide() + L"/no-converter-here";
    const std::wstring forbidden = folder.wide() + L"/converter";
    const ReasonCase cases[] = {
        // ffmpeg 5.1 ends with 0 when it notices a full disk only as it
        // finishes the file.
        {"a full disk noticed at the end", header + trailer, 0, ConvertFailed, SystemErrorText(ENOSPC)},
        {"a full disk", header + "[error] av_interleaved_write_frame(): No space left on device\n" + trailer +
                            "[info] Conversion failed!\n",
         1, ConvertFailed, SystemErrorText(ENOSPC)},
        {"an error in bytes that are not all text",
         header + "[error] /v/\x01\xff\xfe\x1b[2Jclip.flv: Invalid data\r\n[info] Conversion failed!\n", 1,
         ConvertFailed, L"/v/\uFFFD\uFFFD\uFFFD\uFFFD[2Jclip.flv: Invalid data"},
        // Whatever the reason, an output ffmpeg could not finish is cut
        // short, though ffmpeg 5.1 ends with 0: its own line says why.
        {"an index that could not be written", header + index, 0, ConvertFailed,
         L"Error writing trailer of " + utf8_to_wide(output) + L": Input/output error"},
        // No error line of its own: its last line is all it said.
        {"an end without an error line", header + "[warning] corrupt decoded frame\n", 1, ConvertFailed,
         L"corrupt decoded frame"},
        {"a wrapper that cannot start ffmpeg",
         "ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file\n", 127,
         ConvertFailed, L"ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file"},
        {"an end with an error code in silence", "", 3, ConvertFailed, L"ffmpeg ended with error code 3"},
        // Errors ffmpeg got over (a broken frame concealed) fail nothing.
        {"errors of a finished run", header + "[flv @ 0x1] [error] illegal ac vlc code at 2x11\n", 0,
         ConvertFinished, L""},
        // A converter that never ran has nothing to say: the system does.
        {"a converter that is not there", "", 0, ConvertFailed, started_text(missing, ENOENT), missing_converter},
        {"a converter nobody may run", header, 0, ConvertFailed, started_text(forbidden, EACCES),
         converter_nobody_may_run},
        // The out-of-memory killer leaves ffmpeg no word of its own.
        {"a converter killed without a word", header + "[warning] corrupt decoded frame\n", 0, ConvertFailed,
         utf8_to_wide(::strsignal(SIGKILL)), converter_killed_from_outside},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        listener->statuses.clear();
        std::ofstream(source_path(), std::ios::binary) << "downloaded";
        g_pJobSettings->m_ffmpegPath = c.converter(folder, c.output, c.exit_code);
        g_pConversionManager->StartConversion();
        ASSERT_TRUE(listener->wait_for_end());
        EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, c.end}), listener->statuses);
        EXPECT_EQ(c.reason, g_pConversionManager->GetConversionErrorReason());
        EXPECT_EQ(c.end == ConvertFinished ? "" : "downloaded", read_file(source_path()));
    }
}

// Plays the output's device for one test: records whether the source was
// still there at each flush, and fails the flushes with `error` (0: lets
// them through).
class OutputDevice {
public:
    OutputDevice(const std::string& source, int error)
    {
        kestrel::downloader::output_file_testing::set_sync_call([this, source, error](int fd) {
            struct stat st;
            source_there.push_back(::lstat(source.c_str(), &st) == 0);
            if (error == 0)
                return ::fdatasync(fd);
            errno = error;
            return -1;
        });
    }
    ~OutputDevice() { kestrel::downloader::output_file_testing::set_sync_call(nullptr); }

    std::vector<bool> source_there;
};

struct EndCase {
    const char* name;
    const char* meanwhile;  // what happens to the output once the converter has written it
    int flush_error;
    EConvertStatus end;
    std::wstring reason;
    const char* output;  // what is at the output's name at the end; null for nothing
};

// ffmpeg's end says only what ffmpeg saw. The output is sent to its device
// before the source goes, and must still be at its name: otherwise the run
// failed, with the reason, and the source stays.
TEST_F(Conversion, AFinishedOutputReachesTheDeviceUnderItsNameBeforeTheSourceGoes)
{
    const std::wstring moved = utf8_to_wide(kestrel::downloader::moved_file_fault());
    const EndCase cases[] = {
        {"nothing happened", "", 0, ConvertFinished, L"", "converted\n"},
        {"the device fails to take the output", "", EIO, ConvertFailed, SystemErrorText(EIO), nullptr},
        {"the output renamed", "mv \"$last\" \"$last.moved\"", 0, ConvertFailed, moved, nullptr},
        {"the output deleted", "rm \"$last\"", 0, ConvertFailed, moved, nullptr},
        // Another file under the name is not ours to remove.
        {"another file under the output's name", "rm \"$last\"; echo other > \"$last\"", 0, ConvertFailed, moved,
         "other\n"},
    };
    choose(SourceFlv, TargetMp4);
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        listener->statuses.clear();
        std::ofstream(source_path(), std::ios::binary) << "downloaded";
        g_pJobSettings->m_ffmpegPath = tidemark::testing::stand_in_converter_ending(
            folder, "[info]   Duration: 00:00:05.00, start: 0\n",
            std::string("for last; do :; done; echo converted > \"$last\"; ") + c.meanwhile + "\nexit 0");
        OutputDevice device(source_path(), c.flush_error);
        g_pConversionManager->StartConversion();
        ASSERT_TRUE(listener->wait_for_end());
        EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, c.end}), listener->statuses);
        EXPECT_EQ(c.end, g_pConversionManager->GetStatus());
        EXPECT_EQ(c.reason, g_pConversionManager->GetConversionErrorReason());
        EXPECT_EQ(std::vector<bool>{true}, device.source_there);
        EXPECT_EQ(c.end == ConvertFinished ? "" : "downloaded", read_file(source_path()));
        struct stat st;
        EXPECT_EQ(c.output != nullptr, ::lstat(output_path().c_str(), &st) == 0);
        if (c.output) {
            EXPECT_EQ(c.output, read_file(output_path()));
        }
        std::remove(output_path().c_str());
        std::remove((output_path() + ".moved").c_str());
    }
}

TEST_F(Conversion, CancelDuringTheRunEndsTheConverter)
{
    choose(SourceFlv, TargetAviXvid);
    const std::string clip = folder.file("whole.flv");
    ASSERT_TRUE(make_clip(ClipKind::flv, clip, 3));
    // The source is a pipe that holds the whole clip but never ends: ffmpeg
    // converts what it got and then waits for more, so it is still running
    // whenever the cancel arrives.
    ASSERT_EQ(0, ::mkfifo(source_path().c_str(), 0600));
    const int feed = ::open(source_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ::fcntl(feed, F_SETPIPE_SZ, 1 << 20);
    {
        std::ifstream in(clip, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(feed, bytes.data(), bytes.size()));
    }

    g_pConversionManager->StartConversion();
    ASSERT_TRUE(pump_events_until([&] { return !listener->fractions.empty(); }, std::chrono::minutes(2)));
    EXPECT_EQ(ConvertStarted, g_pConversionManager->GetStatus());
    const auto asked = std::chrono::steady_clock::now();
    g_pConversionManager->CancelConversion();
    ASSERT_TRUE(listener->wait_for_end());
    const auto took = std::chrono::steady_clock::now() - asked;
    ::close(feed);

    EXPECT_EQ(ConvertCancelled, listener->statuses.back());
    EXPECT_EQ(ConvertCancelled, g_pConversionManager->GetStatus());
    EXPECT_TRUE(no_child_left());
    // What ffmpeg wrote is unfinished: it goes. The source stays.
    struct stat st;
    EXPECT_NE(0, ::stat(output_path().c_str(), &st));
    EXPECT_EQ(0, ::lstat(source_path().c_str(), &st));
    std::printf("cancel reported after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Conversion, DeletingTheManagerDuringARunLeavesNoConverter)
{
    choose(SourceFlv, TargetAviXvid);
    ASSERT_EQ(0, ::mkfifo(source_path().c_str(), 0600));
    const int feed = ::open(source_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    g_pConversionManager->StartConversion();
    ASSERT_TRUE(pump_events_until([&] { return !listener->statuses.empty(); }));
    g_pConversionManager.reset();
    ::close(feed);
    EXPECT_TRUE(no_child_left());
}

}  // namespace
