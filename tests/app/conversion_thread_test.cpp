#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConversionThread.h"
#include "LocalProcess.h"

namespace {

struct ProgressCase {
    std::uint32_t media_seconds;
    double duration;
    std::uint32_t elapsed;
    double fraction;
    std::uint32_t remaining;
};

TEST(ConvertProgress, FiguresAreDefinedForEveryInput)
{
    const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    const ProgressCase cases[] = {
        {25, 100, 10000, 0.25, 30000},
        {50, 100, 4000, 0.5, 4000},
        {100, 100, 9000, 1.0, 0},
        // No duration known (no header, or "Duration: N/A").
        {25, 0, 10000, 0.0, 0},
        // The first progress line, at media time 0.
        {0, 100, 10000, 0.0, 0},
        // ffmpeg's last line may pass the header's rounded duration.
        {101, 100, 10000, 1.0, 0},
        // An estimate past what 32 bits hold is cut, not wrapped.
        {1, 4000000, 4000000000u, 0.00000025, most},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.media_seconds << " of " << c.duration << " s after " << c.elapsed);
        const SConvertProgress progress = MakeConvertProgress(c.media_seconds, c.duration, c.elapsed, 1699);
        EXPECT_DOUBLE_EQ(c.fraction, progress.fraction);
        EXPECT_EQ(c.remaining, progress.remaining);
        EXPECT_EQ(c.elapsed, progress.elapsed);
        EXPECT_DOUBLE_EQ(1699.0, progress.rate);
    }
}

// Hands out prepared pieces of output one read at a time and keeps what is
// written to it.
class ScriptedProcess : public AProcess {
public:
    explicit ScriptedProcess(std::vector<std::wstring> reads) : reads_(reads.begin(), reads.end()) {}

    void Terminate() override {}
    bool IsRunning() override { return !reads_.empty(); }
    void Write(const std::wstring& text) override { written += text; }
    bool Read(std::wstring& text) override
    {
        text.clear();
        if (reads_.empty())
            return false;
        text = reads_.front();
        reads_.pop_front();
        return true;
    }
    std::uint32_t GetExitCode() override { return 0; }

    std::wstring written;

private:
    std::deque<std::wstring> reads_;
};

// Collects what a conversion reports.
class Reports {
public:
    void on_status(EConvertStatus status)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(status);
        changed_.notify_all();
    }
    void on_progress(const SConvertProgress& progress)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back(progress);
    }
    // Waits (at most a minute) until the run has reported its end.
    std::vector<EConvertStatus> wait_for_end()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return statuses_.size() >= 2; });
        return statuses_;
    }
    std::vector<SConvertProgress> progress()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EConvertStatus> statuses_;
    std::vector<SConvertProgress> progress_;
};

// A conversion whose converter cannot be started: it reports its failure at
// once and leaves its output handling untouched, so that a test can then
// drive that handling with output of its own.
class OutputHandling : public ::testing::Test {
protected:
    OutputHandling()
        : conversion(L"/nonexistent/ffmpeg", {L"-i", L"/v/clip.flv", L"-y", L"/v/clip.mp4"},
                     L"-i \"/v/clip.flv\" -y \"/v/clip.mp4\"",
                     [this](EConvertStatus s) { reports.on_status(s); },
                     [this](const SConvertProgress& p) { reports.on_progress(p); })
    {
        ended = reports.wait_for_end();
    }

    // Feeds every read of `reads` through the output handling.
    std::wstring feed(const std::vector<std::wstring>& reads)
    {
        ScriptedProcess process(reads);
        while (process.IsRunning())
            conversion.HandleOutput(process);
        return process.written;
    }

    Reports reports;
    CConversionThread conversion;
    std::vector<EConvertStatus> ended;
};

TEST_F(OutputHandling, AMissingConverterReportsStartedThenFailed)
{
    EXPECT_EQ((std::vector<EConvertStatus>{ConvertStarted, ConvertFailed}), ended);
    // ffmpeg tags its lines, so its errors can be told from its chatter.
    EXPECT_EQ(L"\"/nonexistent/ffmpeg\" -loglevel level+info -i \"/v/clip.flv\" -y \"/v/clip.mp4\"",
              conversion.GetCommandLine());
}

TEST_F(OutputHandling, DurationCutBetweenTwoReadsIsStillFound)
{
    feed({L"Input #0, flv, from 'clip.flv':\n  Dura", L"tion: 00:01:40.00, start: 0.000000\n",
          L"frame=  1 time=00:00:25.00 bitrate= 10.0kbits/s\r"});
    const std::vector<SConvertProgress> progress = reports.progress();
    ASSERT_EQ(1u, progress.size());
    EXPECT_DOUBLE_EQ(0.25, progress[0].fraction);
    EXPECT_DOUBLE_EQ(10.0, progress[0].rate);
}

TEST_F(OutputHandling, DurationFigureCutBetweenTwoReadsIsReadWhole)
{
    feed({L"  Duration: 00:0", L"1:40.00, start: 0.000000\n", L"time=00:00:50.00 bitrate=1.0kbits/s\r"});
    const std::vector<SConvertProgress> progress = reports.progress();
    ASSERT_EQ(1u, progress.size());
    EXPECT_DOUBLE_EQ(0.5, progress[0].fraction);
}

TEST_F(OutputHandling, HeaderAndProgressInOneReadUseTheDurationAtOnce)
{
    feed({L"  Duration: 00:01:40.00, start: 0.0\nframe=1 time=00:00:25.00 bitrate=677.7kbits/s\r"});
    const std::vector<SConvertProgress> progress = reports.progress();
    ASSERT_EQ(1u, progress.size());
    EXPECT_DOUBLE_EQ(0.25, progress[0].fraction);
    EXPECT_DOUBLE_EQ(677.0, progress[0].rate);
    EXPECT_GE(progress[0].elapsed, 1u);
}

TEST_F(OutputHandling, OverwriteIsAnsweredOnce)
{
    EXPECT_EQ(L"y\r\n", feed({L"File 'clip.mp4' already exists. Overwrite ? [y/N] ", L"Overwrite ?",
                              L"File 'clip.mp4' already exists. Overwrite? [y/N] "}));
    EXPECT_TRUE(reports.progress().empty());
}

TEST_F(OutputHandling, ProgressWithoutADurationStillArrivesWithDefinedFigures)
{
    feed({L"Input #0, lavfi:\n", L"frame=1 time=00:00:02.00 bitrate=N/A\r", L"size=0kB time=00:00:03.00\r",
          L"  Duration: N/A, start\n", L"time=00:00:04.00 bitrate=5.0kbits/s\r"});
    const std::vector<SConvertProgress> progress = reports.progress();
    // The line without a bitrate is no progress line.
    ASSERT_EQ(2u, progress.size());
    for (const SConvertProgress& p : progress) {
        EXPECT_EQ(0.0, p.fraction);
        EXPECT_EQ(0u, p.remaining);
    }
    EXPECT_DOUBLE_EQ(5.0, progress[1].rate);
}

TEST_F(OutputHandling, OnlyTheFirstDurationCounts)
{
    feed({L"Duration: 00:00:10.00, x\n", L"Duration: 00:00:20.00, y\n", L"time=00:00:05.00 bitrate=1kbits/s\r"});
    const std::vector<SConvertProgress> progress = reports.progress();
    ASSERT_EQ(1u, progress.size());
    EXPECT_DOUBLE_EQ(0.5, progress[0].fraction);
}

}  // namespace
