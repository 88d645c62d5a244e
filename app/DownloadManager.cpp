#include "DownloadManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "DisplayTexts.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "media/media_types.hpp"

using kestrel::downloader::media_download_list;
using kestrel::downloader::media_downloader;
using kestrel::downloader::media_format;
using kestrel::downloader::site_kind;
using kestrel::downloader::url_parser;
using kestrel::downloader::url_parser_result;

std::unique_ptr<CDownloadManager> g_pDownloadManager;

namespace {

typedef boost::lock_guard<boost::mutex> scoped_lock;

// A double as an unsigned 32-bit figure of at most `limit`: truncated toward
// zero, negative or not-a-number as 0, and anything past the limit as the
// limit, so that a very fast loopback transfer or a huge byte count shows a
// large figure rather than a wrapped small one (or undefined behaviour).
std::uint32_t to_figure(double value, std::uint32_t limit) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= static_cast<double>(limit)) {
        return limit;
    }
    return static_cast<std::uint32_t>(value);
}

// A content length of 0 or all ones is one the probe did not learn.
bool is_known_total(std::uint64_t total) {
    return total != 0 && total != std::numeric_limits<std::uint64_t>::max();
}

// The containers the format menus offer.
bool is_offered_container(int container) {
    return container == kestrel::downloader::container_flv || container == kestrel::downloader::container_mp4 ||
           container == kestrel::downloader::container_webm;
}

// A format's container: from its stream's content type, or, when that names
// none we know, from its description.
int format_container(const media_format& format) {
    int container = kestrel::downloader::container_unknown;
    if (format.first) {
        container = kestrel::downloader::media_type_from_mime(format.first->content_type());
    }
    if (container == kestrel::downloader::container_unknown && format.second) {
        container = format.second->container();
    }
    return container;
}

// A file name we can put under the chosen folder: a separator (a title from
// a page such as "../../x") would lead the file elsewhere, and a NUL would
// cut the name short.
bool is_plain_file_name(const std::wstring& name) {
    return !name.empty() && name.find(L'/') == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

}  // namespace

// --- SDownloadStatistics -------------------------------------------------

SDownloadStatistics::SDownloadStatistics(std::uint64_t total)
    : SDownloadStatistics(total, platform::tick_count()) {}

SDownloadStatistics::SDownloadStatistics(std::uint64_t total_, std::uint32_t now)
    : total(total_), lastTick(now) {}

void SDownloadStatistics::Update(std::uint64_t received_) {
    Update(received_, platform::tick_count());
}

void SDownloadStatistics::Update(std::uint64_t received_, std::uint32_t now) {
    // Unsigned 32-bit difference: right across the tick count's wrap. The
    // time is the clock's alone: a fast link reports many times within one
    // millisecond, and counting each report as a millisecond of its own
    // made the download look slower the faster it ran. Elapsed wraps (like
    // the tick) after 49 days.
    elapsed += static_cast<std::uint32_t>(now - lastTick);
    lastTick = now;
    received = received_;
    ComputeFigures();
}

void SDownloadStatistics::StopClock() {
    clockRunning = false;
}

void SDownloadStatistics::ResumeClock(std::uint32_t now) {
    lastTick = now;
    clockRunning = true;
}

void SDownloadStatistics::SetTotal(std::uint64_t total_) {
    total = total_;
    ComputeFigures();
}

SDownloadStatistics SDownloadStatistics::At(std::uint32_t now) const {
    SDownloadStatistics figures(*this);
    if (clockRunning) {
        figures.elapsed += now - lastTick;
        figures.lastTick = now;
        figures.ComputeFigures();
    }
    return figures;
}

void SDownloadStatistics::ComputeFigures() {
    // Bytes within the first millisecond are taken as a millisecond's worth,
    // so the speed never divides by zero.
    const double e = elapsed != 0 ? static_cast<double>(elapsed) : 1.0;
    const double s = static_cast<double>(received) / e * 1000.0;
    speed = averageSpeed = to_figure(s, std::numeric_limits<std::uint32_t>::max());

    // With no speed, more bytes than announced, or no announced length, the
    // time to the end is unknown: 0.
    if (s > 0 && is_known_total(total) && received < total) {
        // The windows show seconds as a signed 32-bit count: past that, the
        // largest one (68 years) rather than a negative time.
        remaining = to_figure(static_cast<double>(total - received) / s,
                              static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
    } else {
        remaining = 0;
    }
}

// --- CDownloadManager ----------------------------------------------------

// What the parse thread's callback holds instead of the manager: the parse
// is not waited for, so its answer may come after the manager is gone.
struct CDownloadManager::AnswerGate {
    boost::mutex mutex;
    CDownloadManager* manager;
};

CDownloadManager::CDownloadManager()
    : m_site(kestrel::downloader::site_none),
      m_requestId(0),
      m_selectedItem(-1),
      m_lastState(0),
      m_refusedFileError(0),
      m_downloadId(0),
      m_conversionFollows(false),
      m_progressPosted(false),
      m_progressPostDue(false),
      m_lastProgressPost(0),
      m_answerGate(boost::make_shared<AnswerGate>()) {
    m_answerGate->manager = this;
}

CDownloadManager::~CDownloadManager() {
    {
        // Waits for an answer being stored right now; later ones find no
        // manager.
        scoped_lock lock(m_answerGate->mutex);
        m_answerGate->manager = nullptr;
    }
    // The transfer first: its last reports still find the statistics.
    DestroyMediaDownloader();
    {
        scoped_lock lock(m_mutex);
        m_pStatistics.reset();
        m_jobFiles.reset();
    }
    {
        scoped_lock lock(m_resultMutex);
        m_result.reset();
    }
    // Analyses still running are given up and go on detached to their end;
    // their answers find the gate closed.
    CancelAnalyses();
    scoped_lock lock(m_parseThreadsMutex);
    for (const ParseRun& run : m_parseRuns) {
        if (run.thread->joinable()) {
            run.thread->detach();
        }
    }
}

void CDownloadManager::AddListener(const platform::window_handle& window) {
    scoped_lock lock(m_listenersMutex);
    m_listeners.push_back(window);
}

void CDownloadManager::PostToListeners(platform::UINT message, platform::WPARAM wParam) {
    scoped_lock lock(m_listenersMutex);
    for (const platform::window_handle& window : m_listeners) {
        PostToWindow(window, message, wParam, 0);
    }
}

bool CDownloadManager::ParseUrl(const std::wstring& url) {
    Reset();
    m_url = url;

    // Site detection reads 8-bit text; UTF-8 is this platform's.
    std::string text;
    site_kind site;
    try {
        text = wide_to_utf8(url);
        site = url_parser::detect_site(text);
    } catch (const std::exception&) {
        // An address that does not parse (an empty or non-numeric port, a
        // character a path may not hold, text that is not text) is refused
        // like an unsupported site.
        site = kestrel::downloader::site_unknown;
    }
    m_site = site;
    if (site == kestrel::downloader::site_unknown) {
        return false;
    }

    const long requestId = ++m_requestId;
    ParseRun run;
    run.work = boost::make_shared<kestrel::cancellation>();
    try {
        // The analysis is not joined here (the user interface goes on, and
        // Cancel gives it up); its answer comes through the gate.
        run.thread = url_parser::parse_async(text, MakeParseCallback(requestId), run.work);
    } catch (const std::exception&) {
        // No thread for the analysis: answer at once, as a failed parse.
        OnUrlParsed(boost::shared_ptr<url_parser_result>(), url_parser::parse_error, requestId);
        return true;
    }
    KeepParseRun(run);
    return true;
}

void CDownloadManager::KeepParseRun(const ParseRun& run) {
    scoped_lock lock(m_parseThreadsMutex);
    // The analyses found ended are joined and forgotten, so a long session
    // of checks keeps no more than the ones still running.
    m_parseRuns.erase(std::remove_if(m_parseRuns.begin(), m_parseRuns.end(),
                                     [](const ParseRun& running) {
                                         return running.thread->timed_join(boost::posix_time::milliseconds(0));
                                     }),
                      m_parseRuns.end());
    m_parseRuns.push_back(run);
}

void CDownloadManager::CancelAnalyses() {
    scoped_lock lock(m_parseThreadsMutex);
    for (const ParseRun& run : m_parseRuns) {
        run.work->cancel();
    }
}

bool CDownloadManager::WaitForParse(std::uint32_t milliseconds) {
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    scoped_lock lock(m_parseThreadsMutex);
    while (!m_parseRuns.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        // The answer of a check is stored under other locks than this one,
        // so joining here cannot hold the analysis up.
        if (!m_parseRuns.back().thread->timed_join(
                boost::posix_time::milliseconds(std::max<std::int64_t>(0, left.count())))) {
            return false;
        }
        m_parseRuns.pop_back();
    }
    return true;
}

void CDownloadManager::CancelParse() {
    {
        scoped_lock lock(m_resultMutex);
        ++m_requestId;
    }
    CancelAnalyses();
}

kestrel::downloader::url_parser::parse_callback CDownloadManager::MakeParseCallback(long requestId) {
    const boost::shared_ptr<AnswerGate> gate = m_answerGate;
    return [gate, requestId](boost::shared_ptr<url_parser_result> result, url_parser::ErrorCode code,
                             const std::string& fault) {
        scoped_lock lock(gate->mutex);
        if (gate->manager) {
            gate->manager->OnUrlParsed(result, code, requestId, fault);
        }
    };
}

void CDownloadManager::OnUrlParsed(boost::shared_ptr<url_parser_result> result, url_parser::ErrorCode code,
                                   long requestId, const std::string& fault) {
    // The id test, the store and the post form one step under the lock, so
    // an answer cannot land after CancelParse or a reset has returned.
    scoped_lock lock(m_resultMutex);
    if (requestId != m_requestId) {
        return;
    }
    m_result = result;
    m_selectedItem = code == url_parser::no_error ? 0 : -1;

    bool accepted = false;
    const boost::shared_ptr<media_download_list> item = SelectedItemLocked();
    if (item && item->impl) {
        for (const media_format& format : item->impl->formats) {
            if (is_offered_container(format_container(format))) {
                accepted = true;
                break;
            }
        }
    }
    if (!accepted) {
        m_selectedItem = -1;
    }
    m_checkFault = accepted ? std::string() : fault;
    PostToListeners(WM_URL_PARSED, accepted ? 0 : 1);
}

boost::shared_ptr<media_download_list> CDownloadManager::GetSelectedItem() const {
    scoped_lock lock(m_resultMutex);
    return SelectedItemLocked();
}

boost::shared_ptr<media_download_list> CDownloadManager::SelectedItemLocked() const {
    if (!m_result || m_selectedItem < 0 || static_cast<std::size_t>(m_selectedItem) >= m_result->size()) {
        return boost::shared_ptr<media_download_list>();
    }
    return m_result->get(static_cast<std::size_t>(m_selectedItem));
}

void CDownloadManager::DestroyMediaDownloader() {
    if (m_pMediaDownloader) {
        trace_stream << "destroy media downloader" << "\n";
        // Waits for the transfer; no lock of ours is held, since its last
        // reports take them.
        m_pMediaDownloader.reset();
    }
}

void CDownloadManager::Reset() {
    m_site = kestrel::downloader::site_none;
    {
        scoped_lock lock(m_resultMutex);
        // A reset also makes a running check's answer stale, and its
        // analysis useless.
        ++m_requestId;
        m_result.reset();
        m_selectedItem = -1;
        m_checkFault.clear();
    }
    CancelAnalyses();
    DestroyMediaDownloader();
    scoped_lock lock(m_mutex);
    m_pStatistics.reset();
    m_jobFiles.reset();
}

void CDownloadManager::StartDownload(int formatIndex) {
    boost::shared_ptr<kestrel::downloader::media_url_handle> url;
    boost::shared_ptr<kestrel::downloader::media_info_handle> info;
    std::wstring path;
    {
        const boost::shared_ptr<media_download_list> item = GetSelectedItem();
        if (item && item->impl && formatIndex >= 0 &&
            static_cast<std::size_t>(formatIndex) < item->impl->formats.size()) {
            url = item->impl->formats[static_cast<std::size_t>(formatIndex)].first;
            info = item->impl->formats[static_cast<std::size_t>(formatIndex)].second;
        }
        if (g_pJobSettings) {
            const std::wstring name = g_pJobSettings->GetSourceFileName();
            if (is_plain_file_name(name)) {
                path = g_pJobSettings->m_folder + kPathSeparator + name;
            }
        }
    }

    // The job's files are held before the transfer is made: the transfer
    // opens its file by name and truncates it, so it writes the very inode
    // held here, and no other job can remove either file or write into it
    // meanwhile. A file another job holds is not touched: this download
    // does not start. The files of the download being replaced go once its
    // transfer has stopped, unless this job has the same ones.
    std::unique_ptr<CJobFiles> previousFiles;
    {
        scoped_lock lock(m_mutex);
        previousFiles = std::move(m_jobFiles);
    }
    m_refusedFileName.clear();
    m_refusedFileError = 0;
    m_refusedFileReason.clear();
    std::unique_ptr<CJobFiles> files;
    if (previousFiles && !path.empty() && previousFiles->IsFor(*g_pJobSettings)) {
        files = std::move(previousFiles);
    } else if (url && info && !path.empty()) {
        files.reset(new CJobFiles(*g_pJobSettings));
        if (!files->HoldForDownload()) {
            m_refusedFileName = files->GetRefusedName();
            m_refusedFileError = files->GetError();
            if (m_refusedFileError != EWOULDBLOCK && m_refusedFileError != EEXIST) {
                m_refusedFileReason = files->GetRefusalReason();
            }
            files.reset();
        }
    }
    const bool held = static_cast<bool>(files);

    // A new download number, the new figures and a clean last state before
    // the transfer is made: making it may start it at once, and its first
    // reports (even its end, for a small file) must find them. Reports of
    // the download being replaced carry the old number and are dropped.
    long downloadId;
    {
        scoped_lock lock(m_mutex);
        downloadId = ++m_downloadId;
        m_jobFiles = std::move(files);
        m_conversionFollows = g_pJobSettings && g_pJobSettings->NeedsConversion();
        m_pStatistics.reset(new SDownloadStatistics(url ? url->content_length() : 0));
        m_progressPosted = false;
        m_progressPostDue = false;
        // A new download is announced from its first state on, even when
        // that equals the previous download's last one (an error after an
        // error).
        m_lastState = 0;
    }

    std::unique_ptr<media_downloader> downloader;
    if (url && info && !path.empty() && held) {
        try {
            using boost::placeholders::_1;
            downloader.reset(new media_downloader(
                path, url, info,
                media_downloader::state_callback(boost::bind(&CDownloadManager::OnStateChanged, this, _1, downloadId)),
                media_downloader::progress_callback(boost::bind(&CDownloadManager::OnProgress, this, _1, downloadId))));
        } catch (const std::exception&) {
            // An address the transfer cannot use: reported below like a
            // transfer that failed to open.
        }
    }

    std::unique_ptr<media_downloader> previous(std::move(m_pMediaDownloader));
    m_pMediaDownloader = std::move(downloader);
    if (previous) {
        trace_stream << "destroy media downloader" << "\n";
        previous.reset();
    }
    if (previousFiles) {
        previousFiles->EndDownload(false);
    }

    if (!m_pMediaDownloader) {
        OnStateChanged(media_downloader::stateError, downloadId);
    }
}

void CDownloadManager::PostProgressLocked(std::uint32_t now) {
    PostToListeners(WM_DOWNLOAD_PROGRESS, 0);
    m_progressPosted = true;
    m_progressPostDue = false;
    m_lastProgressPost = now;
}

void CDownloadManager::OnStateChanged(media_downloader::download_state_t state, long downloadId) {
    scoped_lock lock(m_mutex);
    if (downloadId != m_downloadId) {
        return;
    }
    const bool ended = state == media_downloader::stateCancelled || state == media_downloader::stateCompleted ||
                       state == media_downloader::stateError;
    if (ended && m_jobFiles && !(state == media_downloader::stateCompleted && m_conversionFollows)) {
        // Nothing writes the files any more; let go before the windows hear
        // of the end, so whatever they start next finds them free.
        m_jobFiles->EndDownload(state == media_downloader::stateCompleted);
        m_jobFiles.reset();
    }
    if (m_lastState.exchange(static_cast<int>(state)) == static_cast<int>(state)) {
        return;
    }
    const std::uint32_t now = platform::tick_count();
    if (m_pStatistics) {
        switch (state) {
        case media_downloader::stateResumed:
            // The paused time is not download time.
            m_pStatistics->ResumeClock(now);
            break;
        case media_downloader::stateDownloading:
            if (!m_pStatistics->clockRunning) {
                m_pStatistics->ResumeClock(now);
            }
            break;
        case media_downloader::statePaused:
        case media_downloader::stateWriting:  // the drive's time is no download time
        case media_downloader::stateCancelled:
        case media_downloader::stateCompleted:
        case media_downloader::stateError:
            m_pStatistics->StopClock();
            break;
        default:
            break;
        }
    }
    // The figures a held-back progress message would have announced go out
    // first, so a window that switches pages on this state has the last ones.
    if (m_progressPostDue) {
        PostProgressLocked(now);
    }
    PostToListeners(WM_DOWNLOAD_STATE, static_cast<platform::WPARAM>(state));
}

void CDownloadManager::OnProgress(unsigned long long received, long downloadId) {
    scoped_lock lock(m_mutex);
    if (downloadId != m_downloadId) {
        return;
    }
    const std::uint32_t now = platform::tick_count();
    if (m_pStatistics) {
        m_pStatistics->Update(received, now);
    }
    // A loopback transfer reports thousands of times a second; the windows
    // pull the latest figures when told, so one message per interval does.
    if (!m_progressPosted || static_cast<std::uint32_t>(now - m_lastProgressPost) >= kProgressPostInterval) {
        PostProgressLocked(now);
    } else {
        m_progressPostDue = true;
    }
}

std::unique_ptr<CJobFiles> CDownloadManager::TakeJobFiles() {
    scoped_lock lock(m_mutex);
    return std::move(m_jobFiles);
}

void CDownloadManager::GetStatistics(SDownloadStatistics& statistics) const {
    // The check's size may be stale or missing; the transfer's answers tell
    // the size of what is actually downloaded.
    std::uint64_t announced = 0;
    const bool sizeAnnounced = m_pMediaDownloader && m_pMediaDownloader->announced_size(announced);
    scoped_lock lock(m_mutex);
    if (!m_pStatistics) {
        return;
    }
    SDownloadStatistics figures(*m_pStatistics);
    if (sizeAnnounced) {
        figures.SetTotal(announced);
    }
    // Reports may stop coming (a server that stops sending without closing):
    // the figures are those of this moment, not of the last report.
    const SDownloadStatistics now = figures.At(platform::tick_count());
    statistics.received = now.received;
    statistics.total = now.total;
    statistics.elapsed = now.elapsed;
    statistics.speed = now.speed;
    statistics.averageSpeed = now.averageSpeed;
    statistics.remaining = now.remaining;
}

std::wstring CDownloadManager::GetUrl() const {
    return m_url;
}

site_kind CDownloadManager::GetSite() const {
    return static_cast<site_kind>(m_site.load());
}

boost::shared_ptr<url_parser_result> CDownloadManager::GetResult() const {
    scoped_lock lock(m_resultMutex);
    return m_result;
}

int CDownloadManager::GetSelectedIndex() const {
    scoped_lock lock(m_resultMutex);
    return m_selectedItem;
}

long CDownloadManager::GetRequestId() const {
    return m_requestId;
}

long CDownloadManager::GetDownloadId() const {
    scoped_lock lock(m_mutex);
    return m_downloadId;
}

int CDownloadManager::GetLastState() const {
    return m_lastState;
}

media_downloader* CDownloadManager::GetMediaDownloader() const {
    return m_pMediaDownloader.get();
}

std::wstring CDownloadManager::GetDownloadErrorReason() const {
    // The job's files could not be made or locked: no transfer ever ran.
    if (m_refusedFileError != 0 && m_refusedFileError != EWOULDBLOCK) {
        return m_refusedFileReason.empty() ? SystemErrorText(m_refusedFileError) : m_refusedFileReason;
    }
    if (!m_pMediaDownloader) {
        return std::wstring();
    }
    // The output file's failures are the system's error numbers; any other
    // comes as the SDK's own sentence, which may carry the system's words
    // for a connection error.
    const boost::system::error_code reason = m_pMediaDownloader->file_error();
    return reason ? SystemErrorText(reason.value()) : LocaleText(m_pMediaDownloader->reply_fault());
}

std::wstring CDownloadManager::GetCheckErrorReason() const {
    scoped_lock lock(m_resultMutex);
    return LocaleText(m_checkFault);
}

std::wstring CDownloadManager::GetBusyFileName() const {
    return m_refusedFileError == EWOULDBLOCK ? m_refusedFileName : std::wstring();
}

std::wstring CDownloadManager::GetTakenFileName() const {
    return m_refusedFileError == EEXIST ? m_refusedFileName : std::wstring();
}

bool CDownloadManager::HasStatistics() const {
    scoped_lock lock(m_mutex);
    return static_cast<bool>(m_pStatistics);
}
