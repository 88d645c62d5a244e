#ifndef TIDEMARK_DOWNLOAD_MANAGER_H
#define TIDEMARK_DOWNLOAD_MANAGER_H

// The controller between the dialogs and the SDK: checks a page address,
// keeps the analysis result, starts the download of a chosen format, keeps
// the download statistics, and tells the windows by posted messages
// (WindowMessages.h). The dialogs hold no SDK object: they learn everything
// from here, pulling copies of the figures when a message says they changed.
//
// Threads: the user-interface thread calls the public operations; the parse
// thread answers through OnUrlParsed; the transfer's I/O thread reports
// through OnStateChanged and OnProgress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "JobFiles.h"
#include "base/cancellation.hpp"
#include "media/media_download_list.hpp"
#include "media/media_downloader.hpp"
#include "media/url_parser_result.hpp"
#include "parser/url_parser.hpp"
#include "platform/window_handle.hpp"

// The figures of the current download. Page 2 shows speed, page 3 average
// speed; both hold the average over the whole download time, pauses
// excluded.
struct SDownloadStatistics {
    std::uint64_t received = 0;   // bytes written so far
    std::uint64_t total = 0;      // the stream's size as its check gave it (see GetStatistics)
    std::uint32_t elapsed = 0;    // milliseconds of download time
    std::uint32_t speed = 0;      // bytes per second
    std::uint32_t averageSpeed = 0;
    std::uint32_t remaining = 0;  // estimated seconds to the end (at most 2^31 - 1); 0 when unknown
    std::uint32_t lastTick = 0;   // tick count at the last update or resume
    bool clockRunning = true;     // false while paused and once the download has ended

    SDownloadStatistics() = default;
    // A new record: nothing received yet, the clock starts now.
    explicit SDownloadStatistics(std::uint64_t total);
    SDownloadStatistics(std::uint64_t total, std::uint32_t now);

    // Takes a new byte count at the current tick.
    void Update(std::uint64_t received);
    // The same at a given tick (ticks wrap at 2^32; differences stay right).
    void Update(std::uint64_t received, std::uint32_t now);

    // A pause or the end of the download: the clock stops, and the figures
    // stay as the last report left them.
    void StopClock();
    // A resume: the clock runs again from `now`; the paused time is not
    // download time.
    void ResumeClock(std::uint32_t now);
    // Another total (the one the transfer learnt from its own answers); the
    // remaining time follows it.
    void SetTotal(std::uint64_t total);
    // The figures as they stand at `now`, with no byte since the last
    // report: while the clock runs, the time since that report is download
    // time too, so a transfer that stalls shows its speed falling and its
    // remaining time growing. The record itself is left as it is.
    SDownloadStatistics At(std::uint32_t now) const;

private:
    // Speed, average speed and remaining time from received and elapsed.
    void ComputeFigures();
};

class CDownloadManager {
public:
    CDownloadManager();
    // Stops the last download and waits for it (or withdraws it from the
    // queue). An analysis still running is cancelled but not waited for
    // (WaitForParse is the caller's choice); its answer is dropped.
    ~CDownloadManager();

    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    // Windows that get every message of the manager, in registration order.
    // Never removed; a closed window simply receives nothing.
    void AddListener(const platform::window_handle& window);

    // Starts the check of a page address: false, with nothing started, for
    // an address of an unsupported site (or one that is not an address at
    // all); true when the analysis runs, whose answer comes as
    // WM_URL_PARSED.
    bool ParseUrl(const std::wstring& url);

    // Waits at most `milliseconds` for every analysis started here to end;
    // true when none runs any more. An analysis reads process-wide values
    // (the User-Agent, the service hosts) up to its end: whoever ends the
    // process, or a test, waits here so those are not destroyed under it.
    bool WaitForParse(std::uint32_t milliseconds);

    // Gives up any check still running (the URL-check dialog's Cancel): its
    // answer is stale and will be dropped, and its analysis is cancelled,
    // which closes the analysis's connections at once and lets it make no
    // further request, so that it ends soon after.
    void CancelParse();

    // The parse thread's answer to request `requestId`; `fault` is why a
    // request of the analysis failed, when that left nothing to offer (see
    // url_parser::parse_callback).
    void OnUrlParsed(boost::shared_ptr<kestrel::downloader::url_parser_result> result,
                     kestrel::downloader::url_parser::ErrorCode code, long requestId,
                     const std::string& fault = std::string());

    // The callback ParseUrl gives the analysis for request `requestId`. It
    // may outlive the manager: once the manager is gone it does nothing.
    kestrel::downloader::url_parser::parse_callback MakeParseCallback(long requestId);

    // The video selected by the last accepted answer; empty when none.
    boost::shared_ptr<kestrel::downloader::media_download_list> GetSelectedItem() const;

    // Forgets the last check and download: result, selection, media
    // downloader (stopping its transfer) and statistics; a check still
    // running is given up as by CancelParse. Keeps the listeners and the
    // last state.
    void Reset();

    // Downloads format number `formatIndex` of the selected video into the
    // job settings' folder, under the source file name. A download that
    // cannot start is reported as state 8 (error), like a failed transfer;
    // so is one whose files cannot be held (see CJobFiles): both files of
    // the job are held before the transfer writes, until the download ends,
    // or, when a conversion follows, until the conversion takes them over.
    void StartDownload(int formatIndex);

    // The files of the completed download, for the conversion that follows;
    // null when the manager holds none.
    std::unique_ptr<CJobFiles> TakeJobFiles();

    // The transfer's reports for download number `downloadId`; reports of a
    // download that has since been replaced are dropped.
    void OnStateChanged(kestrel::downloader::media_downloader::download_state_t state, long downloadId);
    void OnProgress(unsigned long long received, long downloadId);

    // Copies the current figures, as they stand at this moment (see
    // SDownloadStatistics::At), into `statistics`; with no download the
    // record is left as it was. The total is the size the transfer's own
    // answers announced once they have, else the check's (user-interface
    // thread only).
    void GetStatistics(SDownloadStatistics& statistics) const;

    // The fields the dialogs read.
    std::wstring GetUrl() const;
    kestrel::downloader::site_kind GetSite() const;
    boost::shared_ptr<kestrel::downloader::url_parser_result> GetResult() const;
    int GetSelectedIndex() const;
    long GetRequestId() const;
    // The number of the current download, as its reports carry it (0 before
    // the first download).
    long GetDownloadId() const;
    // The last download_state_t reported (0 before any).
    int GetLastState() const;
    // The current download's media downloader, for pause, resume and cancel
    // (user-interface thread only); null when none.
    kestrel::downloader::media_downloader* GetMediaDownloader() const;
    // Why the current download failed, once it has: the system's reason
    // ("No space left on device") when its file could not be opened, written
    // or saved (or, when the drive refused the title's characters in a
    // name, which ones: RefusedNames.h), else the transfer's sentence for
    // the server's or the network's failure ("The server answered 403
    // Forbidden"); empty when neither says (user-interface thread only).
    std::wstring GetDownloadErrorReason() const;
    // Why the last check offers nothing when a request of its analysis
    // failed: the page or answer that could not be fetched, or the streams
    // that could not be reached ("The server answered 404 Not Found",
    // "Connection refused"); empty when the check offers a video, or when
    // its pages came but could not be read.
    std::wstring GetCheckErrorReason() const;
    // The name of the current download's file that another download holds,
    // when the download could not start because of it; empty otherwise
    // (user-interface thread only).
    std::wstring GetBusyFileName() const;
    // The name of the current download's file at which a file appeared
    // since page 1 found the name free, when the download could not start
    // because of it; empty otherwise (user-interface thread only).
    std::wstring GetTakenFileName() const;
    bool HasStatistics() const;

    // Progress messages are posted at most once per this many milliseconds;
    // the reports in between only update the figures, which the windows pull
    // anyway. The last figures are always posted before a state change.
    static const std::uint32_t kProgressPostInterval = 50;

private:
    struct AnswerGate;

    boost::shared_ptr<kestrel::downloader::media_download_list> SelectedItemLocked() const;
    void PostToListeners(platform::UINT message, platform::WPARAM wParam);
    void PostProgressLocked(std::uint32_t now);
    void DestroyMediaDownloader();
    // An analysis started here: its thread, for WaitForParse, and its
    // cancellation.
    struct ParseRun {
        boost::shared_ptr<boost::thread> thread;
        boost::shared_ptr<kestrel::cancellation> work;
    };
    void KeepParseRun(const ParseRun& run);
    // Cancels every analysis started here that may still run.
    void CancelAnalyses();

    // Listeners; appended on the user-interface thread, read by workers.
    mutable boost::mutex m_listenersMutex;
    std::vector<platform::window_handle> m_listeners;

    std::wstring m_url;
    std::atomic<int> m_site;

    // The result and the selection, and the test of an answer's request id:
    // an answer is stored only while its id is current, so after
    // CancelParse or a reset no earlier answer can land.
    mutable boost::mutex m_resultMutex;
    std::atomic<long> m_requestId;
    boost::shared_ptr<kestrel::downloader::url_parser_result> m_result;
    int m_selectedItem;
    std::string m_checkFault;  // see GetCheckErrorReason

    std::unique_ptr<kestrel::downloader::media_downloader> m_pMediaDownloader;
    std::atomic<int> m_lastState;

    // Why the current download's files could not be held (see
    // CJobFiles::GetRefusedName); written and read on the user-interface
    // thread only.
    std::wstring m_refusedFileName;
    int m_refusedFileError;
    std::wstring m_refusedFileReason;

    // Guards the statistics (pointer and record), the number of the current
    // download, its files and the progress-post pacing.
    mutable boost::mutex m_mutex;
    std::unique_ptr<SDownloadStatistics> m_pStatistics;
    long m_downloadId;
    std::unique_ptr<CJobFiles> m_jobFiles;  // the current download's files
    bool m_conversionFollows;        // the current download's files go on to the conversion
    bool m_progressPosted;           // a progress message went out for this download
    bool m_progressPostDue;          // figures changed since the last progress message
    std::uint32_t m_lastProgressPost;

    boost::shared_ptr<AnswerGate> m_answerGate;

    // The analyses started here that may still run.
    boost::mutex m_parseThreadsMutex;
    std::vector<ParseRun> m_parseRuns;
};

// The process's download manager, made at start-up and deleted at exit.
extern std::unique_ptr<CDownloadManager> g_pDownloadManager;

#endif
