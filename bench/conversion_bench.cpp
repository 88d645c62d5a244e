// Converts a generated 60-second clip through the conversion manager, as the
// program does after a download, and sets the CPU time our own process
// spends beside the CPU time of ffmpeg.
//
//   conversion_bench [SECONDS]     (default 60)
//
// For each conversion the program offers (FLV to XVID AVI, FLV to MP4,
// WebM to MPEG-4 AVI) prints the wall time, ffmpeg's CPU time, ours, and
// ours as a share of ffmpeg's. A listener window pulls the progress on every
// progress message, as page 2 does. Exits 1 when a conversion does not
// finish. Goal: our share under 2%.
//
// First, a stand-in converter prints 200 MB without ever printing a header:
// the run's peak memory must not grow with what the converter prints.
// Goal: under 8 MB of growth.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "ConversionManager.h"
#include "JobSettings.h"
#include "LocalProcess.h"
#include "WindowMessages.h"
#include "base/string_conv.hpp"
#include "platform/window_handle.hpp"

namespace {

double cpu_seconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

bool run_to_end(const std::vector<std::wstring>& arguments)
{
    LocalProcess process;
    if (!process.Start(arguments))
        return false;
    for (;;) {
        std::wstring text;
        if (!process.Read(text))
            break;
        if (text.empty())
            process.WaitForOutput(-1, 100);
    }
    return process.GetExitCode() == 0;
}

bool make_clip(const std::wstring& ffmpeg, const std::string& path, int seconds, bool webm)
{
    const std::wstring length = std::to_wstring(seconds);
    std::vector<std::wstring> arguments = {
        ffmpeg, L"-nostdin", L"-v", L"error", L"-f", L"lavfi", L"-i",
        L"testsrc=size=320x240:rate=25:duration=" + length, L"-f", L"lavfi", L"-i",
        L"sine=frequency=440:duration=" + length};
    if (webm)
        arguments.insert(arguments.end(), {L"-c:v", L"libvpx", L"-deadline", L"realtime", L"-threads", L"1", L"-b:v", L"500k",
                                           L"-c:a", L"libvorbis", L"-f", L"webm"});
    else
        arguments.insert(arguments.end(), {L"-c:v", L"flv1", L"-b:v", L"500k", L"-c:a", L"libmp3lame", L"-ar",
                                           L"44100", L"-f", L"flv"});
    arguments.insert(arguments.end(), {L"-y", utf8_to_wide(path)});
    return run_to_end(arguments);
}

// Peak resident memory of this process so far, in megabytes.
double peak_megabytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

struct Case {
    const char* name;
    ESourceContainer source;
    EConvertTarget target;
};

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    QCoreApplication app(argc, argv);

    char name[] = "/tmp/tidemark-conversion-bench-XXXXXX";
    if (!::mkdtemp(name))
        return 1;
    const std::string folder = name;

    g_pJobSettings.reset(new CJobSettings());
    g_pJobSettings->m_folder = utf8_to_wide(folder);
    g_pJobSettings->m_title = L"clip";
    CConversionManager::CreateInstance();

    unsigned progress_messages = 0;
    bool ended = false;
    platform::message_window listener([&](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
        if (message == WM_CONVERT_PROGRESS) {
            SConvertProgress progress;
            g_pConversionManager->GetProgress(progress);
            ++progress_messages;
        } else if (message == WM_CONVERT_STATUS && wParam != ConvertStarted) {
            ended = true;
        }
    });
    g_pConversionManager->AddListener(listener.handle());

    // Runs the current conversion to its end, pumping the listener's messages.
    const auto run = [&] {
        progress_messages = 0;
        ended = false;
        g_pConversionManager->StartConversion();
        QEventLoop loop;
        while (!ended)
            loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    };

    const std::wstring converter = g_pJobSettings->m_ffmpegPath;
    {
        const std::string chatter = folder + "/chatter";
        std::FILE* script = std::fopen(chatter.c_str(), "w");
        if (!script)
            return 1;
        std::fputs("#!/bin/sh\nhead -c 209715200 /dev/zero | tr '\\0' x\n", script);
        std::fclose(script);
        ::chmod(chatter.c_str(), 0755);
        g_pJobSettings->m_ffmpegPath = utf8_to_wide(chatter);
        g_pJobSettings->m_sourceContainer = SourceFlv;
        g_pJobSettings->m_convertTarget = TargetMp4;
        const double peak_before = peak_megabytes();
        const auto wall_before = std::chrono::steady_clock::now();
        run();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        std::printf("200 MB of output without a header: %.2f s, peak memory grew by %.1f MB\n\n", wall,
                    peak_megabytes() - peak_before);
        g_pJobSettings->m_ffmpegPath = converter;
    }

    std::printf("clip: %d s, 320x240, 25 fps; converter %s\n\n", seconds,
                wide_to_utf8(g_pJobSettings->m_ffmpegPath).c_str());
    std::printf("%-20s %8s %12s %10s %8s %9s\n", "conversion", "wall s", "ffmpeg cpu s", "ours ms", "share", "progress");

    const Case cases[] = {
        {"FLV to XVID AVI", SourceFlv, TargetAviXvid},
        {"FLV to MP4", SourceFlv, TargetMp4},
        {"WebM to MPEG-4 AVI", SourceWebM, TargetAviMpeg4},
    };
    bool all_finished = true;
    for (const Case& c : cases) {
        g_pJobSettings->m_sourceContainer = c.source;
        g_pJobSettings->m_convertTarget = c.target;
        const std::string source = folder + "/" + wide_to_utf8(g_pJobSettings->GetSourceFileName());
        if (!std::filesystem::exists(source) &&
            !make_clip(g_pJobSettings->m_ffmpegPath, source, seconds, c.source == SourceWebM)) {
            std::fprintf(stderr, "could not make the clip %s\n", source.c_str());
            return 1;
        }

        const double ours_before = cpu_seconds(RUSAGE_SELF);
        const double children_before = cpu_seconds(RUSAGE_CHILDREN);
        const auto wall_before = std::chrono::steady_clock::now();
        run();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        const double ours = cpu_seconds(RUSAGE_SELF) - ours_before;
        const double ffmpeg = cpu_seconds(RUSAGE_CHILDREN) - children_before;
        const bool finished = g_pConversionManager->GetStatus() == ConvertFinished;
        all_finished = all_finished && finished;
        std::printf("%-20s %8.2f %12.2f %10.1f %7.2f%% %9u%s\n", c.name, wall, ffmpeg, ours * 1000,
                    ffmpeg > 0 ? 100 * ours / ffmpeg : 0.0, progress_messages, finished ? "" : "  NOT FINISHED");
    }

    g_pConversionManager.reset();
    g_pJobSettings.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("\ngoal: our CPU time under 2%% of ffmpeg's\n");
    return all_finished ? 0 : 1;
}
