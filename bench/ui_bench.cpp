// The main window under a large download: how late the user-interface
// thread answers while the transfer runs at full loopback speed, and how
// the throughput compares with the SDK downloading alone.
//
//   ui_bench [MEBIBYTES] [ROUNDS]      (defaults 1024 and 1)
//
// A loopback server serves MEBIBYTES of random bytes. Each round downloads
// them once through the media downloader alone ("sdk") and once through the
// real main window offscreen ("ui"): the format is chosen on page 1 and the
// round ends when page 3 shows. During the "ui" run a timer asks every 10 ms
// to run on the user-interface thread; how late it runs is the event
// latency (p50, p99, max). Prints throughput in MB/s (10^6 bytes) and the
// ratio ui / sdk. Not part of the tests.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "gui/TidemarkDlg.h"
#include "media/media_downloader.hpp"
#include "media/media_download_list.hpp"
#include "media/url_parser_result.hpp"
#include "platform/widgets/message_box.hpp"
#include "support/loopback_server.hpp"

namespace kd = kestrel::downloader;

namespace {

kd::media_format stream_of(const std::string& url, std::uint64_t length)
{
    // One stream at the loopback address whose declared length is the size the server holds; the
    // other fields are fixed descriptive values.
    return kd::media_format(
        boost::shared_ptr<kd::media_url_handle>(new kd::media_url_handle(url, "video/mp4", length, "", "")),
        boost::shared_ptr<kd::media_info_handle>(new kd::media_info_handle(0, kd::quality_720p, kd::container_mp4,
                                                                           kd::video_codec_h264, kd::audio_codec_aac, 0)));
}

// Seconds for the media downloader alone; negative when it did not complete.
double sdk_run(const kd::media_format& format, const std::string& path)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    {
        // Scoped so the downloader is destroyed before the clock is read, making its teardown part
        // of the timed span.
        kd::media_downloader downloader(
            std::wstring(path.begin(), path.end()), format.first, format.second,
            [&](kd::media_downloader::download_state_t state) {
                if (state == kd::media_downloader::stateCompleted || state == kd::media_downloader::stateError ||
                    state == kd::media_downloader::stateCancelled) {
                    std::lock_guard<std::mutex> lock(mutex);
                    done = true;
                    // An error or cancellation also ends the wait, but leaves ok false, so the
                    // function returns -1.
                    ok = state == kd::media_downloader::stateCompleted;
                    ended.notify_all();
                }
            },
            [](unsigned long long) {});
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers an end state reported before the wait began.
        ended.wait(lock, [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
}

struct UiResult {
    // Stays -1 unless page 3 was showing when the event loop quit.
    double seconds = -1;
    std::vector<double> lateness_ms;
};

UiResult ui_run(const kd::media_format& format, const std::string& folder)
{
    UiResult result;
    // Fresh globals for every round; they are released in reverse order at the end, only after the
    // dialog's scope has closed.
    g_pJobSettings.reset(new CJobSettings);
    CConversionManager::CreateInstance();
    g_pDownloadManager.reset(new CDownloadManager);
    {
        CTidemarkDlg dlg;
        dlg.Create(nullptr);
        dlg.show();
        const auto item = kd::finish_video_entry({format}, "bench", nullptr, 0, "", nullptr);
        // Hands the download manager a parse result holding the single format, tagged with the
        // manager's current request id, as if a URL had just been parsed.
        g_pDownloadManager->OnUrlParsed(
            boost::shared_ptr<kd::url_parser_result>(new kd::url_parser_result(item)), kd::url_parser::no_error,
            g_pDownloadManager->GetRequestId());
        dlg.GetStep1().BuildFormatMenus();
        // The window's file is later removed as bench.mp4 from this folder.
        dlg.GetStep1().GetFolderEdit().setText(QString::fromStdString(folder));

        QEventLoop loop;
        QElapsedTimer clock;
        const int interval = 10;
        qint64 expected = 0;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            // The first tick only sets the expected time. After that, a tick due at 30 ms that
            // runs at 33.5 ms records 3.5 ms, and an early tick records 0.
            const qint64 now = clock.nsecsElapsed();
            if (expected > 0)
                result.lateness_ms.push_back(std::max<qint64>(0, now - expected) / 1e6);
            // The next due time is counted from this tick's actual time, so lateness from one tick
            // does not carry into the next.
            expected = now + interval * 1000000LL;
        });
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // Checked every 20 ms. Page 1 with the manager's last state equal to 8 also ends the
            // loop, and then seconds stays -1.
            if (dlg.GetShownPage() == 3 || (dlg.GetShownPage() == 1 && g_pDownloadManager->GetLastState() == 8))
                loop.quit();
        });
        clock.start();
        probe.start(interval);
        watch.start(20);
        const auto start = std::chrono::steady_clock::now();
        // The only action taken before the loop runs, so the timed span starts with it.
        dlg.GetStep1().GetDevicesButton().choose(100);
        loop.exec();
        if (dlg.GetShownPage() == 3)
            result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dlg.EndDialog(platform::IDOK);
    }
    g_pDownloadManager.reset();
    g_pConversionManager.reset();
    g_pJobSettings.reset();
    return result;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is share times the count, rounded down and capped at the last element: with 200
    // values, 0.99 gives index 198 and 1.0 gives 199, the maximum. Values is taken by copy, so
    // sorting leaves the caller's vector as it was.
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()));
    return values[at];
}

} // namespace

int main(int argc, char** argv)
{
    // An offscreen platform is used unless the environment already names one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    // Qt gets its own argument list, so the bench's numeric arguments never reach it.
    int qt_argc = 1;
    char name[] = "ui_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Every message box is logged and answered OK at once, so no dialog waits for a user.
    platform::set_message_box_hook([](const platform::message_box_request& box) {
        std::fprintf(stderr, "message box: %s\n", box.text.toStdString().c_str());
        return platform::IDOK;
    });

    // The size is in MiB, while the rates printed below use 10^6 bytes.
    const std::size_t size = mebibytes * 1024 * 1024;
    tidemark::testing::loopback_file_server server(tidemark::testing::random_bytes(size));
    const kd::media_format format = stream_of(server.url("/bench.mp4"), size);

    char folder_name[] = "/tmp/tidemark-ui-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array.
    if (!::mkdtemp(folder_name))
        return 1;
    const std::string folder = folder_name;

    // Lateness samples from all completed rounds are pooled into one set before the percentiles
    // are taken.
    std::vector<double> sdk, ui, lateness;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which run goes first, so neither always meets a cold
        // or a warm disk cache.
        double alone = -1;
        UiResult windowed;
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs sdk first, round 1 runs the window first, and so on.
            if ((turn + round) % 2 == 0) {
                alone = sdk_run(format, folder + "/alone.mp4");
                boost::filesystem::remove(folder + "/alone.mp4");
            } else {
                windowed = ui_run(format, folder);
                boost::filesystem::remove(folder + "/bench.mp4");
            }
        }
        // A round counts only when both runs finished; otherwise it is tallied as failed and none
        // of its figures are kept.
        if (alone < 0 || windowed.seconds < 0) {
            ++failed;
            continue;
        }
        sdk.push_back(alone);
        ui.push_back(windowed.seconds);
        lateness.insert(lateness.end(), windowed.lateness_ms.begin(), windowed.lateness_ms.end());
        std::printf("round %d: sdk %.2f s, ui %.2f s\n", round + 1, alone, windowed.seconds);
    }
    boost::filesystem::remove_all(folder);
    if (sdk.empty()) {
        std::fprintf(stderr, "no round completed\n");
        return 1;
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return sum / v.size();
    };
    // For example, 1024 MiB (1073741824 bytes) at a mean of 2.0 s gives 536.9 MB/s.
    const double sdk_rate = size / mean(sdk) / 1e6;
    const double ui_rate = size / mean(ui) / 1e6;
    std::printf("download of %zu MiB, %zu round(s)%s\n", mebibytes, sdk.size(), failed ? " (some failed)" : "");
    std::printf("throughput: sdk alone %.1f MB/s, main window %.1f MB/s, ratio %.3f\n", sdk_rate, ui_rate,
                ui_rate / sdk_rate);
    std::printf("UI event latency over %zu probes: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lateness.size(),
                percentile(lateness, 0.50), percentile(lateness, 0.99), percentile(lateness, 1.0));
    // Any failed round makes the exit code 1, even when the surviving rounds' figures were
    // printed.
    return failed ? 1 : 0;
}
