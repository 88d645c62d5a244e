#pragma once
// Converts the downloaded file with ffmpeg when the job asks for it. Builds
// the converter's arguments from the job settings, runs one
// CConversionThread at a time, keeps its last status and progress, and
// posts WM_CONVERT_STATUS / WM_CONVERT_PROGRESS to every listener window for
// each report. The windows never wait for ffmpeg; they pull the progress
// when told that there is new.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ConversionThread.h"
#include "JobFiles.h"
#include "platform/window_handle.hpp"

class CJobSettings;

class CConversionManager {
public:
    // Makes the process's manager in g_pConversionManager, deleting the one
    // held there before.
    static void CreateInstance();

    CConversionManager();
    // Ends a conversion that still runs (see ~CConversionThread) while the
    // manager can still take its last report.
    ~CConversionManager();

    CConversionManager(const CConversionManager&) = delete;
    CConversionManager& operator=(const CConversionManager&) = delete;

    // A window that wants the conversion's messages; never removed. Windows
    // register while the dialogs are made, before any conversion runs.
    void AddListener(const platform::window_handle& window);

    // Converts the source file of the job in g_pJobSettings into its output
    // file. A conversion still running is cancelled first. The run holds
    // both files (CJobFiles) until its end, as the download manager hands
    // them over (or as it takes them itself, without a download before it);
    // at its end it removes the source when it finished, else its unfinished
    // output. A run ffmpeg finished whose output then fails to reach the
    // device, or is no longer at its name, reports ConvertFailed and keeps
    // the source. An output file another job holds is not touched: the
    // conversion reports ConvertStarted, then ConvertFailed.
    void StartConversion();

    // Ends the current conversion: its status becomes ConvertCancelled.
    void CancelConversion();
    // Waits at most `milliseconds` for the current conversion's run to end
    // (ffmpeg gone, its last status reported); true when none runs.
    bool WaitForConversion(unsigned milliseconds);

    // A copy of the last progress figures.
    void GetProgress(SConvertProgress& progress) const;
    // The last status reported (ConvertIdle before the first conversion).
    EConvertStatus GetStatus() const;
    // Why the current conversion failed, once it has, fit to be shown: why
    // its output did not stand at the end (the system's reason for a failed
    // flush, or "The file was moved or deleted while it was being
    // written"), else the run's reason (CConversionThread::GetFailureReason);
    // empty for every other end, and when none is known (user-interface
    // thread only).
    std::wstring GetConversionErrorReason() const;

    // The converter's arguments for a job (what follows the program), and
    // the same as one command-line text with the two paths in quotes.
    static std::vector<std::wstring> BuildArguments(const CJobSettings& job);
    static std::wstring BuildArgumentText(const CJobSettings& job);

    // Reports of the conversion thread.
    void OnStatus(EConvertStatus status);
    void OnProgress(const SConvertProgress& progress);

private:
    std::vector<platform::window_handle> m_listeners;
    boost::shared_ptr<CConversionThread> m_thread;
    mutable boost::mutex m_mutex;  // guards the progress copy and the listener list
    SConvertProgress m_progress;
    std::atomic<int> m_status;
    // The current run's files; let go by its last report, which keeps why
    // the output did not stand then (empty when it did).
    mutable boost::mutex m_filesMutex;
    std::unique_ptr<CJobFiles> m_files;
    std::wstring m_filesFault;
};

// The process's conversion manager, made at start-up and deleted at exit.
extern std::unique_ptr<CConversionManager> g_pConversionManager;
