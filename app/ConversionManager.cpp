#include "ConversionManager.h"

#include <boost/bind/bind.hpp>

#include "DisplayTexts.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "WindowMessages.h"

std::unique_ptr<CConversionManager> g_pConversionManager;

namespace {

// What each target asks of ffmpeg beyond input and output. MP4 needs
// nothing: the output's extension makes ffmpeg write MP4 with its defaults;
// for the XVID AVI the extension picks AVI and the option only tags the
// video.
std::vector<std::wstring> target_options(EConvertTarget target)
{
    switch (target) {
    case TargetAviXvid:
        return {L"-vtag", L"xvid"};
    case TargetAviMpeg4:
        return {L"-f", L"avi", L"-c:v", L"mpeg4", L"-b:v", L"4000k", L"-c:a", L"libmp3lame", L"-b:a", L"320k"};
    default:
        return {};
    }
}

// folder + separator + name. A folder that is not absolute gets a leading
// "./": a path that began with "-" would read as an option to ffmpeg, and
// one that began with "name:" as one of its protocols.
std::wstring job_path(const CJobSettings& job, const std::wstring& name)
{
    const std::wstring path = job.m_folder + kPathSeparator + name;
    if (!path.empty() && path[0] != L'/')
        return L"./" + path;
    return path;
}

}  // namespace

void CConversionManager::CreateInstance()
{
    g_pConversionManager.reset();
    g_pConversionManager.reset(new CConversionManager());
}

CConversionManager::CConversionManager() : m_status(ConvertIdle) {}

CConversionManager::~CConversionManager()
{
    m_thread.reset();
}

void CConversionManager::AddListener(const platform::window_handle& window)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_listeners.push_back(window);
}

std::vector<std::wstring> CConversionManager::BuildArguments(const CJobSettings& job)
{
    std::vector<std::wstring> arguments = {L"-i", job_path(job, job.GetSourceFileName())};
    const std::vector<std::wstring> options = target_options(job.m_convertTarget);
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(L"-y");
    arguments.push_back(job_path(job, job.GetOutputFileName()));
    return arguments;
}

std::wstring CConversionManager::BuildArgumentText(const CJobSettings& job)
{
    std::wstring text = L"-i \"" + job_path(job, job.GetSourceFileName()) + L"\" ";
    for (const std::wstring& option : target_options(job.m_convertTarget))
        text += option + L" ";
    text += L"-y \"" + job_path(job, job.GetOutputFileName()) + L"\"";
    return text;
}

void CConversionManager::StartConversion()
{
    // The previous run goes first, so that its last report cannot arrive
    // after the new run's first one.
    m_thread.reset();
    const CJobSettings fallback;
    const CJobSettings& job = g_pJobSettings ? *g_pJobSettings : fallback;

    // ffmpeg opens the output by name and truncates it ("-y"), so it writes
    // the inode held here since the download began.
    std::unique_ptr<CJobFiles> files = g_pDownloadManager ? g_pDownloadManager->TakeJobFiles() : nullptr;
    if (!files || !files->IsFor(job))
        files.reset(new CJobFiles(job));
    const bool refused = !files->HoldForConversion();
    {
        boost::mutex::scoped_lock lock(m_filesMutex);
        m_files = std::move(files);
        m_filesFault.clear();
    }
    if (refused) {
        // Another job writes that file (or it cannot be made at all):
        // nothing is started, and the end is told like a converter that
        // could not start.
        OnStatus(ConvertStarted);
        OnStatus(ConvertFailed);
        return;
    }
    m_thread.reset(new CConversionThread(job.m_ffmpegPath, BuildArguments(job), BuildArgumentText(job),
                                         boost::bind(&CConversionManager::OnStatus, this, boost::placeholders::_1),
                                         boost::bind(&CConversionManager::OnProgress, this, boost::placeholders::_1)));
}

void CConversionManager::CancelConversion()
{
    if (m_thread)
        m_thread->Cancel();
}

bool CConversionManager::WaitForConversion(unsigned milliseconds)
{
    return !m_thread || m_thread->WaitForEnd(milliseconds);
}

void CConversionManager::GetProgress(SConvertProgress& progress) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    progress = m_progress;
}

EConvertStatus CConversionManager::GetStatus() const
{
    return static_cast<EConvertStatus>(m_status.load());
}

std::wstring CConversionManager::GetConversionErrorReason() const
{
    {
        boost::mutex::scoped_lock lock(m_filesMutex);
        if (!m_filesFault.empty())
            return m_filesFault;
    }
    return m_thread ? m_thread->GetFailureReason() : std::wstring();
}

void CConversionManager::OnStatus(EConvertStatus status)
{
    if (status == ConvertFinished || status == ConvertCancelled || status == ConvertFailed) {
        // Done before the windows hear of the end, so whatever they start
        // next finds the files gone or free. ffmpeg's end says only what
        // ffmpeg saw: an output that did not reach the device, or whose
        // name was taken from it, is no finished conversion.
        boost::mutex::scoped_lock lock(m_filesMutex);
        if (m_files) {
            std::wstring fault = m_files->EndConversion(status == ConvertFinished);
            if (!fault.empty()) {
                status = ConvertFailed;
                m_filesFault = MakeShowableMessage(fault, CConverterErrors::kMessageLimit);
            }
        }
        m_files.reset();
    }
    m_status = status;
    boost::mutex::scoped_lock lock(m_mutex);
    for (const platform::window_handle& window : m_listeners)
        PostToWindow(window, WM_CONVERT_STATUS, static_cast<platform::WPARAM>(status), 0);
}

void CConversionManager::OnProgress(const SConvertProgress& progress)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_progress = progress;
    for (const platform::window_handle& window : m_listeners)
        PostToWindow(window, WM_CONVERT_PROGRESS, 0, 0);
}
