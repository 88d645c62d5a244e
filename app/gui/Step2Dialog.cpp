/*
 * Drives the download page from messages that the download and conversion managers post to its
 * window, after OnInitDialog has registered it with both. A state message enables or disables
 * Pause/Resume and Stop and starts or stops the figures timer. When a completed download needs
 * converting, that message also starts the conversion. A progress message carries no figures: the
 * handler pulls them from its manager and redraws the text line and the bar, whose range is
 * thousandths. m_downloadState, m_hasDownloadFigures and m_bConverting decide whether the figures
 * are kept, refreshed by the timer, or belong to the conversion.
 */
#include "gui/Step2Dialog.h"

#include <QLabel>

#include <cmath>

#include "ConversionManager.h"
#include "DisplayTexts.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/trace.hpp"
#include "gui/Resource.h"

using kestrel::downloader::media_downloader;
using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

namespace {

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// A bar position from a share in thousandths. A share that cannot be
// computed (no total) or lies outside 0..1000 leaves the bar at the nearer
// end, never a number that does not fit an int.
int BarPosition(double thousandths) {
    // Any comparison with NaN is false, so the negated test catches NaN as well as negatives. The
    // -1.0 that ShowDownloadProgress passes for an unknown total gives 0.
    if (!(thousandths >= 0)) {  // NaN and negative
        return 0;
    }
    if (thousandths > 1000) {
        // Returns one past the top of the 0..1000 range, never the raw value. For 2500 bytes
        // received of a told 2000, the share is 1250 thousandths, which gives 1001.
        return 1001;
    }
    // The cast truncates, so 999.9 gives 999, and the bar shows 1000 only when every byte of the
    // total has arrived.
    return static_cast<int>(thousandths);
}

}  // namespace

CStep2Dialog::CStep2Dialog(QWidget* parent) : platform::dialog(parent, 380, 190) {
    m_caption = new platform::text_gauge(this);
    SetDlgCtrlID(m_caption, IDC_CAPTION2);
    place(m_caption, 40, 7, 293, 29);
    m_progress = new platform::progress_bar(this);
    SetDlgCtrlID(m_progress, IDC_PROGRESS);
    place(m_progress, 40, 36, 293, 18);
    m_textLine = new QLabel(this);
    SetDlgCtrlID(m_textLine, IDC_TEXT_LINE);
    place(m_textLine, 40, 54, 293, 19);
    m_textLine->setAlignment(Qt::AlignCenter);
    m_btnPause = new platform::image_button(this, true);
    SetDlgCtrlID(m_btnPause, IDC_PAUSE);
    place(m_btnPause, 81, 96, 74, 67);
    m_btnStop = new platform::image_button(this);
    SetDlgCtrlID(m_btnStop, IDC_STOP);
    place(m_btnStop, 214, 96, 74, 67);

    m_btnPause->set_click_handler([this] { OnPauseResume(); });
    m_btnStop->set_click_handler([this] { OnStop(); });

    // A server may stop sending without closing: the figures must go on
    // telling the time that passes (speed falling, remaining time growing)
    // even when no report comes.
    m_figuresTimer.setInterval(kFiguresRefreshMs);
    // A tick refreshes nothing by itself; OnFiguresTimer decides whether there are figures to
    // refresh.
    connect(&m_figuresTimer, &QTimer::timeout, this, [this] { OnFiguresTimer(); });
}

bool CStep2Dialog::OnInitDialog() {
    platform::dialog::OnInitDialog();
    SetBackgroundColor(Qt::white);
    g_pDownloadManager->AddListener(GetSafeHwnd());
    g_pConversionManager->AddListener(GetSafeHwnd());

    // The range is in thousandths, the scale BarPosition and both progress handlers work in.
    m_progress->SetRange(0, 1000);
    m_progress->SetPos(0);

    const QSize image(48, 48);
    m_btnPause->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_PAUSE, image),
                         LoadResourcePicture(QStringLiteral("IMAGE"), IDI_RESUME, image));
    m_btnPause->setText(QStringLiteral("Pause"));
    // Both buttons stay disabled until the first download state arrives; OnDownloadState enables
    // them.
    m_btnPause->setEnabled(false);
    m_btnStop->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_STOP, image));
    m_btnStop->setText(QStringLiteral("Stop"));
    m_btnStop->setEnabled(false);

    QPalette face = m_textLine->palette();
    face.setColor(QPalette::Window, Qt::white);
    m_textLine->setPalette(face);
    m_textLine->setAutoFillBackground(true);

    m_caption->SetText(QStringLiteral("Uninitialized"), Qt::black);
    return true;
}

void CStep2Dialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DOWNLOAD_STATE:
        OnDownloadState(wParam, lParam);
        break;
    case WM_DOWNLOAD_PROGRESS:
        OnDownloadProgress(wParam, lParam);
        break;
    case WM_CONVERT_STATUS:
        OnConvertStatus(wParam, lParam);
        break;
    case WM_CONVERT_PROGRESS:
        OnConvertProgress(wParam, lParam);
        break;
    default:
        break;
    }
}

void CStep2Dialog::OnPauseResume() {
    kestrel::downloader::media_downloader* downloader = g_pDownloadManager->GetMediaDownloader();
    // The button has already toggled, so checked means the user asked to pause, and the text now
    // offers the opposite action. With no downloader, only the text changes.
    if (m_btnPause->isChecked()) {
        m_btnPause->setText(QStringLiteral("Resume"));
        if (downloader) {
            trace_stream << "media_downloader::pause";
            downloader->pause();
        }
    } else {
        m_btnPause->setText(QStringLiteral("Pause"));
        // Resume is asked for only once the manager holds statistics for the download.
        if (downloader && g_pDownloadManager->HasStatistics()) {
            trace_stream << "media_downloader::resume";
            downloader->resume();
        }
    }
}

void CStep2Dialog::OnStop() {
    const UINT question = platform::MB_OKCANCEL | platform::MB_ICONQUESTION;
    // m_bConverting is set by ConvertStarted and cleared by a new download, so Stop acts on
    // whichever of the two runs now.
    if (m_bConverting) {
        if (MessageBox(QStringLiteral("Are you sure to stop conversion?"), QStringLiteral("Stop Conversion"),
                       question) == platform::IDOK) {
            g_pConversionManager->CancelConversion();
        }
        return;
    }
    if (MessageBox(QStringLiteral("Are you sure to stop downloading?"), QStringLiteral("Stop Download"),
                   question) == platform::IDOK) {
        // Looked up after the question: the download may have ended meanwhile.
        kestrel::downloader::media_downloader* downloader = g_pDownloadManager->GetMediaDownloader();
        if (downloader) {
            trace_stream << "media_downloader::cancel";
            downloader->cancel();
        }
    }
}

void CStep2Dialog::OnDownloadState(WPARAM wParam, LPARAM) {
    // "Downloading" right after a pause and a resume goes on with the same
    // download (a ranged transfer says it again at its next range); after
    // nothing, or after a download that ended, a new one starts.
    const bool continuing = m_downloadState == media_downloader::stateDownloading ||
                            m_downloadState == media_downloader::statePaused ||
                            m_downloadState == media_downloader::stateResumed;
    // This must come after `continuing` is computed, which reads the previous state. Paused
    // followed by Downloading keeps the figures. Completed followed by Downloading clears them.
    m_downloadState = wParam;
    // Every state enables both buttons first, and the cases below disable what does not apply.
    m_btnPause->setEnabled(true);
    m_btnStop->setEnabled(true);
    switch (wParam) {
    case media_downloader::stateDownloading:
        ShowDownloadCaption();
        if (!continuing) {
            // The line and the bar still hold the last job's figures.
            ClearFigures();
        }
        // A new download leaves converting mode, so that Stop and the timer act on the download
        // again.
        m_bConverting = false;
        m_figuresTimer.start();
        break;
    case media_downloader::stateResumed:
        // Restarts the timer that statePaused stopped.
        m_figuresTimer.start();
        break;
    case media_downloader::statePaused:
        // The figures stand still while paused.
        m_figuresTimer.stop();
        break;
    case media_downloader::stateWriting:
        // Every byte has come; only the drive is left, which nothing
        // pauses. Stop still ends the download.
        m_figuresTimer.stop();
        m_btnPause->setEnabled(false);
        ShowWritingLine();
        break;
    case media_downloader::stateCancelled:
    case media_downloader::stateError:
        m_figuresTimer.stop();
        m_btnPause->setEnabled(false);
        m_btnStop->setEnabled(false);
        break;
    case media_downloader::stateCompleted:
        m_figuresTimer.stop();
        // The conversion starts from this page. Pause is disabled because OnPauseResume drives
        // only the downloader.
        if (g_pJobSettings->NeedsConversion()) {
            g_pConversionManager->StartConversion();
            m_btnPause->setEnabled(false);
            m_btnStop->setEnabled(true);
        }
        break;
    default:
        break;
    }
}

void CStep2Dialog::OnDownloadProgress(WPARAM, LPARAM) {
    // Without this return, a late report would overwrite the line that ShowWritingLine put up.
    if (m_downloadState == media_downloader::stateWriting) {
        return;  // the figures of the download are over
    }
    // From here on, the timer's ticks refresh the figures.
    m_hasDownloadFigures = true;
    SDownloadStatistics statistics;
    g_pDownloadManager->GetStatistics(statistics);
    ShowDownloadProgress(statistics);
}

void CStep2Dialog::OnConvertStatus(WPARAM wParam, LPARAM) {
    switch (wParam) {
    case ConvertStarted:
        ShowConvertCaption();
        // The bar restarts at 0 for the conversion, and the download's figures stop being
        // refreshed.
        ClearFigures();
        m_btnPause->setEnabled(false);
        m_btnStop->setEnabled(true);
        m_bConverting = true;
        break;
    case ConvertFinished:
    case ConvertCancelled:
    case ConvertFailed:
        m_btnPause->setEnabled(false);
        m_btnStop->setEnabled(false);
        break;
    default:
        break;
    }
}

void CStep2Dialog::OnConvertProgress(WPARAM, LPARAM) {
    SConvertProgress progress;
    // As with downloads, the figures are read from the manager, not from the message.
    g_pConversionManager->GetProgress(progress);
    ShowConvertProgress(progress);
}

void CStep2Dialog::ClearFigures() {
    // setText, not clear(): screen readers are told of the change.
    m_textLine->setText(QString());
    m_progress->SetPos(0);
    m_progress->repaint();
    // Timer ticks do nothing again until this run's first report.
    m_hasDownloadFigures = false;
}

void CStep2Dialog::OnFiguresTimer() {
    // Before its first report a download has no figures to show (a remaining
    // time of 0 would be wrong).
    if (m_hasDownloadFigures && !m_bConverting) {
        // Re-reads the statistics, so the speed and remaining time follow the clock between
        // reports. The writing state is still skipped by OnDownloadProgress.
        OnDownloadProgress(0, 0);
    }
}

void CStep2Dialog::ShowDownloadCaption() {
    m_caption->SetText(Q(FormatString(L"Downloading\n%s\nto %s", g_pJobSettings->GetSourceFileName().c_str(),
                                      g_pJobSettings->m_folder.c_str())),
                       Qt::black);
    m_caption->Redraw();
}

void CStep2Dialog::ShowConvertCaption() {
    const std::wstring source = g_pJobSettings->GetSourceFileName();
    std::wstring text;
    // A target outside these three leaves `text` empty, so the caption is blanked.
    switch (g_pJobSettings->m_convertTarget) {
    case TargetAviMpeg4:
        text = FormatString(L"Convert MKV to AVI (XVID)\n%s", source.c_str());
        break;
    case TargetAviXvid:
        text = FormatString(L"Convert FLV to AVI (XVID)\n%s", source.c_str());
        break;
    case TargetMp4:
        text = FormatString(L"Convert FLV to MP4\n%s", source.c_str());
        break;
    default:
        break;
    }
    m_caption->SetText(Q(text), Qt::black);
    m_caption->Redraw();
}

void CStep2Dialog::ShowDownloadProgress(const SDownloadStatistics& statistics) {
    m_textLine->setText(Q(FormatDownloadFigures(statistics.remaining, statistics.received, statistics.total,
                                                statistics.speed)));
    // A total of 0 cannot be divided by, so -1 stands for no share. For 512 bytes of 2048, the
    // share is 250 thousandths, and the bar is a quarter full.
    const double thousandths = statistics.total == 0
                                   ? -1.0
                                   : static_cast<double>(statistics.received) * 1000.0 /
                                         static_cast<double>(statistics.total);
    m_progress->SetPos(BarPosition(thousandths));
    m_progress->repaint();
}

void CStep2Dialog::ShowWritingLine() {
    SDownloadStatistics statistics;
    g_pDownloadManager->GetStatistics(statistics);
    // Once the download is writing, only the byte count is shown. There is no remaining time or
    // speed to tell.
    m_textLine->setText(Q(FormatWritingLine(statistics.received)));
}

void CStep2Dialog::ShowConvertProgress(const SConvertProgress& progress) {
    // The percentage is clamped to 0..100 through BarPosition and then the cap. A fraction of 1.5
    // gives 150, shown as 100. NaN gives 0.
    const double percent = progress.fraction * 100.0;
    m_textLine->setText(Q(FormatString(L"%s remaining - %d%% is converted (%.1f KB/s)",
                                       FormatRemainingTime(static_cast<std::int32_t>(progress.remaining / 1000)).c_str(),
                                       BarPosition(percent) > 100 ? 100 : BarPosition(percent), progress.rate)));
    // The bar uses the same thousandths scale as downloads, so a fraction of 0.4275 gives 427.
    m_progress->SetPos(BarPosition(progress.fraction * 1000.0));
    m_progress->repaint();
}
