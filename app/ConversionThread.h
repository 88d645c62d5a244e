#pragma once
// One run of the converter: starts ffmpeg as a child process on a thread of
// its own, reads everything it prints, finds the input's length and the
// progress lines in it, and reports a status and progress figures through
// two callbacks.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "FfmpegGrammars.h"

struct AProcess;

// A conversion's status as the conversion manager reports it.
enum EConvertStatus : std::int32_t {
    ConvertIdle = 0,       // no conversion yet
    ConvertStarted = 1,    // before ffmpeg is started
    ConvertFinished = 2,   // ffmpeg ended by itself with exit code 0, its output written and on the device
    ConvertCancelled = 3,  // ended at the user's request
    ConvertFailed = 4,     // ffmpeg did not start, failed, or the run broke
};

// The figures of a running conversion.
struct SConvertProgress {
    SConvertProgress() : fraction(0), elapsed(0), remaining(0), rate(0) {}

    double fraction;          // media time reached / the input's duration, 0..1
    std::uint32_t elapsed;    // milliseconds since the conversion was made
    std::uint32_t remaining;  // estimated milliseconds until the end
    double rate;              // ffmpeg's bitrate figure (whole kbit/s)
};

// The figures for `mediaSeconds` of `durationSeconds` converted in
// `elapsedMs`. Every input gives defined figures: an unknown duration (0) or
// a time of 0 gives fraction 0 and remaining 0, a time past the duration
// fraction 1 and remaining 0, and an estimate past what 32 bits hold is cut
// to the largest value.
SConvertProgress MakeConvertProgress(std::uint32_t mediaSeconds, double durationSeconds, std::uint32_t elapsedMs,
                                     std::uint32_t bitrate);

class CConversionThread {
public:
    typedef boost::function<void(EConvertStatus)> StatusCallback;
    typedef boost::function<void(const SConvertProgress&)> ProgressCallback;

    // How long the run sleeps at most between two looks at the child when
    // nothing wakes it earlier (output, the child's end or a cancel do).
    static const int kPollTimeoutMs = 100;

    // Copies everything and starts the run at once. `arguments` are what the
    // child gets after the program, the output file last, as ffmpeg takes
    // it; `argumentText` is the same as one command-line text (for the
    // trace).
    CConversionThread(const std::wstring& ffmpegPath, const std::vector<std::wstring>& arguments,
                      const std::wstring& argumentText, const StatusCallback& onStatus,
                      const ProgressCallback& onProgress);
    // Cancels a run that is still going and waits for its end (a few
    // milliseconds), so the run never outlives the object it works on.
    ~CConversionThread();

    CConversionThread(const CConversionThread&) = delete;
    CConversionThread& operator=(const CConversionThread&) = delete;

    // Asks the run to end: ffmpeg is told "q" and ended, the status becomes
    // ConvertCancelled. Safe from any thread; takes effect at once.
    void Cancel();

    // Waits at most `milliseconds` for the run to end (its last status
    // reported, ffmpeg gone); true when it has. Not from the run's own
    // callbacks.
    bool WaitForEnd(unsigned milliseconds);

    // The quoted converter path, a blank, the options that make ffmpeg tag
    // its lines (CConverterErrors) and the argument text.
    std::wstring GetCommandLine() const;

    // Why the run failed, once it has reported ConvertFailed, fit to be
    // shown: that ffmpeg could not be started, with its path and the
    // system's reason ("No such file or directory"); the system's reason
    // when ffmpeg could not write the output ("No space left on device"),
    // in the user's language; else ffmpeg's own error message about the
    // output ("Error writing trailer of PATH: Input/output error"); else its
    // last error message; else the signal that ended ffmpeg ("Killed");
    // else, for a converter that ended with an error code, its last line of
    // output, or that code when it printed nothing. Empty when none is
    // known, and for a run that did not fail. Safe from any thread.
    std::wstring GetFailureReason() const;

    // One look at the child's output: answers the overwrite question once,
    // reads the duration from the header, follows the errors, and reports
    // the figures of a progress line. The run calls it on every wake.
    void HandleOutput(AProcess& process);

private:
    void Run();
    void Report(EConvertStatus status);
    // Keeps why the run failed: ffmpeg could not be started, for the
    // system's reason `startError` (0 when unknown).
    void SetStartFailure(int startError);
    // Keeps why the run failed after ffmpeg ended with `exitCode`, or by
    // `endingSignal` (0 for none): what ffmpeg reported, else the signal,
    // else its last line.
    void SetFailureReason(std::uint32_t exitCode, int endingSignal);
    void KeepFailureReason(std::wstring reason);

    boost::shared_ptr<boost::thread> m_thread;
    const std::wstring m_ffmpegPath;
    const std::vector<std::wstring> m_arguments;
    const std::wstring m_argumentText;
    const StatusCallback m_onStatus;
    const ProgressCallback m_onProgress;
    bool m_answered;
    bool m_quitSent;
    const std::uint32_t m_startTick;
    SConvertProgress m_progress;
    CDurationReader m_duration;  // the input's length, from ffmpeg's header
    CConverterErrors m_errors;   // what ffmpeg reported as errors, watching for the output (the last argument)
    mutable boost::mutex m_reasonMutex;
    std::wstring m_failureReason;  // guarded by m_reasonMutex
    std::atomic<bool> m_cancel;
    // Readable once a cancel was asked for: wakes the run's wait at once.
    int m_wake;
};
