#include "ConversionThread.h"

#include <cstdint>
#include <exception>
#include <limits>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>

#include "DisplayTexts.h"
#include "FfmpegGrammars.h"
#include "LocalProcess.h"
#include "base/trace.hpp"
#include "platform/window_handle.hpp"

SConvertProgress MakeConvertProgress(std::uint32_t mediaSeconds, double durationSeconds, std::uint32_t elapsedMs,
                                     std::uint32_t bitrate)
{
    SConvertProgress progress;
    if (durationSeconds > 0) {
        progress.fraction = mediaSeconds / durationSeconds;
        if (progress.fraction > 1)
            progress.fraction = 1;
    }
    progress.elapsed = elapsedMs;
    if (progress.fraction > 0 && progress.fraction < 1) {
        const double remaining = (1 - progress.fraction) / progress.fraction * elapsedMs;
        const double largest = std::numeric_limits<std::uint32_t>::max();
        progress.remaining = remaining >= largest ? std::numeric_limits<std::uint32_t>::max()
                                                  : static_cast<std::uint32_t>(remaining);
    }
    progress.rate = bitrate;
    return progress;
}

CConversionThread::CConversionThread(const std::wstring& ffmpegPath, const std::vector<std::wstring>& arguments,
                                     const std::wstring& argumentText, const StatusCallback& onStatus,
                                     const ProgressCallback& onProgress)
    : m_ffmpegPath(ffmpegPath)
    , m_arguments(arguments)
    , m_argumentText(argumentText)
    , m_onStatus(onStatus)
    , m_onProgress(onProgress)
    , m_answered(false)
    , m_quitSent(false)
    , m_startTick(platform::tick_count())
    , m_errors(m_arguments.empty() ? std::wstring() : m_arguments.back())
    , m_cancel(false)
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread.reset(new boost::thread(boost::bind(&CConversionThread::Run, this)));
}

CConversionThread::~CConversionThread()
{
    Cancel();
    if (m_thread && m_thread->joinable()) {
        if (m_thread->get_id() == boost::this_thread::get_id())
            m_thread->detach();  // the last owner let go from inside a callback
        else
            m_thread->join();
    }
    if (m_wake >= 0)
        ::close(m_wake);
}

void CConversionThread::Cancel()
{
    m_cancel = true;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(m_wake, &one, sizeof one);
        (void)written;  // a counter that is already set wakes just as well
    }
}

bool CConversionThread::WaitForEnd(unsigned milliseconds)
{
    return !m_thread || !m_thread->joinable() ||
           m_thread->timed_join(boost::posix_time::milliseconds(milliseconds));
}

std::wstring CConversionThread::GetCommandLine() const
{
    std::wstring line = L"\"" + m_ffmpegPath + L"\" ";
    for (const std::wstring& option : CConverterErrors::LevelTagOptions())
        line += option + L" ";
    return line + m_argumentText;
}

std::wstring CConversionThread::GetFailureReason() const
{
    boost::mutex::scoped_lock lock(m_reasonMutex);
    return m_failureReason;
}

void CConversionThread::Report(EConvertStatus status)
{
    try {
        if (m_onStatus)
            m_onStatus(status);
    } catch (...) {
        // A listener's failure must not end the program from this thread.
    }
}

void CConversionThread::Run()
{
    EConvertStatus outcome = ConvertFailed;
    try {
        wtrace_stream << GetCommandLine() << std::endl;
        Report(ConvertStarted);

        const std::vector<std::wstring>& tagging = CConverterErrors::LevelTagOptions();
        std::vector<std::wstring> argv;
        argv.reserve(1 + tagging.size() + m_arguments.size());
        argv.push_back(m_ffmpegPath);
        argv.insert(argv.end(), tagging.begin(), tagging.end());
        argv.insert(argv.end(), m_arguments.begin(), m_arguments.end());

        LocalProcess process;
        if (!process.Start(argv)) {
            SetStartFailure(process.GetStartError());
        } else {
            while (process.HasProcess() && process.IsRunning()) {
                if (m_cancel) {
                    if (!m_quitSent) {
                        m_quitSent = true;
                        process.Write(L"q\r\n");
                        process.Terminate();
                    }
                    continue;
                }
                HandleOutput(process);
                // Sleeps until ffmpeg prints, ends, or a cancel arrives.
                process.WaitForOutput(m_wake, kPollTimeoutMs);
            }
            if (!m_cancel)
                HandleOutput(process);
            m_errors.End();
            const std::uint32_t exitCode = process.GetExitCode();
            const int endingSignal = process.GetEndingSignal();
            process.Terminate();
            // A converter that gave up (bad input, a codec it lacks) ends
            // with a non-zero code: that is a failure, not a finished file.
            // So is an output it could not write whole, even though ffmpeg
            // 5.1 ends with 0 when it notices the failed writes only as it
            // finishes the file (its index, its trailer, the close): that
            // file is cut short and does not play.
            if (m_cancel)
                outcome = ConvertCancelled;
            else if (exitCode == 0 && m_errors.WriteError() == 0 && m_errors.OutputError().empty())
                outcome = ConvertFinished;
            if (outcome == ConvertFailed)
                SetFailureReason(exitCode, endingSignal);
        }
    } catch (...) {
        outcome = ConvertFailed;
    }
    Report(outcome);
}

void CConversionThread::SetStartFailure(int startError)
{
    // Said with the path, so that the user sees where ffmpeg was looked
    // for, and with the system's reason (not there, not allowed to run).
    std::wstring reason = FormatString(L"ffmpeg \"%s\" could not be started", m_ffmpegPath.c_str());
    if (startError != 0)
        reason += L": " + SystemErrorText(startError);
    KeepFailureReason(reason);
}

void CConversionThread::SetFailureReason(std::uint32_t exitCode, int endingSignal)
{
    // ffmpeg's words for a failed write name the error it got, the very
    // reason; a look at the disk after the end could mislead (others may
    // have freed space by then, and a full disk may still show a few free
    // blocks). The box words it in the user's language, as it does the
    // reasons of the downloads' files. Any other failure on the output is
    // told in ffmpeg's line about it, which comes before errors that may
    // follow from it. A converter killed from outside (the out-of-memory
    // killer) says nothing of its own: only the signal tells what
    // happened. One that ended with an error code and no error line (a
    // wrapper that cannot find its libraries) said why in its last line,
    // if anywhere; one that said nothing at all has only its code.
    std::wstring reason;
    if (m_errors.WriteError() != 0)
        reason = SystemErrorText(m_errors.WriteError());
    else if (!m_errors.OutputError().empty())
        reason = m_errors.OutputError();
    else if (!m_errors.LastError().empty())
        reason = m_errors.LastError();
    else if (endingSignal != 0)
        reason = SystemSignalText(endingSignal);
    else if (exitCode != 0 && !m_errors.LastLine().empty())
        reason = m_errors.LastLine();
    else if (exitCode != 0)
        reason = FormatString(L"ffmpeg ended with error code %u", static_cast<unsigned>(exitCode));
    KeepFailureReason(reason);
}

void CConversionThread::KeepFailureReason(std::wstring reason)
{
    reason = MakeShowableMessage(reason, CConverterErrors::kMessageLimit);
    boost::mutex::scoped_lock lock(m_reasonMutex);
    m_failureReason.swap(reason);
}

void CConversionThread::HandleOutput(AProcess& process)
{
    const std::wstring text = process.ReadOutput();
    if (text.empty())
        return;
    wtrace_stream << text;

    // ffmpeg 5 asks "Overwrite? [y/N]"; older ones asked "Overwrite ?".
    if (!m_answered && (text.find(L"Overwrite ?") != std::wstring::npos ||
                        text.find(L"Overwrite?") != std::wstring::npos)) {
        m_answered = true;
        process.Write(L"y\r\n");
    }

    const bool progressLine = text.find(L"time=") != std::wstring::npos && text.find(L"bitrate=") != std::wstring::npos;

    // Read before the progress, so a progress line in the same read as the
    // header already counts against the duration.
    m_duration.Add(text);
    m_errors.Add(text);

    if (progressLine) {
        progress_parser parser;
        parser.parse_text(text);
        std::uint32_t elapsed = platform::tick_count() - m_startTick;
        if (elapsed == 0)
            elapsed = 1;
        m_progress = MakeConvertProgress(parser.seconds, m_duration.Seconds(), elapsed, parser.bitrate);
        if (m_onProgress)
            m_onProgress(m_progress);
    }
}
