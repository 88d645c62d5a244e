/*
 * Builds the final page. ShowSummary runs when a download completes without a conversion or when a
 * conversion finishes. It combines the download manager's statistics, the conversion's elapsed
 * time and the output file's size on disk. Open and Show in Folder both go through
 * HandOutputToDesktop, which rebuilds the output path from the job settings and reports a missing
 * file or a refusal in a message box. Download New asks the parent dialog to restart the wizard by
 * posting it a message.
 */
#include "gui/Step3Dialog.h"

#include <QPointer>

#include <boost/filesystem.hpp>

#include "ConversionManager.h"
#include "DisplayTexts.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/string_conv.hpp"
#include "gui/Resource.h"
#include "platform/widgets/desktop.hpp"

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

namespace {

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

const QColor kCaptionColour(Qt::red);
// The same reason is used for a refusal at the click and for a failure the desktop reports later,
// so both boxes read alike.
const wchar_t kNoProgram[] = L"no program could open it";

}  // namespace

CStep3Dialog::CStep3Dialog(QWidget* parent) : platform::dialog(parent, 380, 190) {
    m_caption = new platform::text_gauge(this);
    SetDlgCtrlID(m_caption, IDC_CAPTION3);
    place(m_caption, 29, 7, 324, 18);
    m_summary = new platform::text_gauge(this);
    SetDlgCtrlID(m_summary, IDC_SUMMARY);
    place(m_summary, 29, 26, 324, 55);
    m_btnOpen = new platform::image_button(this);
    SetDlgCtrlID(m_btnOpen, IDC_OPEN);
    place(m_btnOpen, 29, 94, 81, 75);
    m_btnShowInFolder = new platform::image_button(this);
    SetDlgCtrlID(m_btnShowInFolder, IDC_SHOW_IN_FOLDER);
    place(m_btnShowInFolder, 151, 94, 81, 75);
    m_btnDownloadNew = new platform::image_button(this);
    SetDlgCtrlID(m_btnDownloadNew, IDC_DOWNLOAD_NEW);
    place(m_btnDownloadNew, 272, 94, 81, 75);

    m_btnOpen->set_click_handler([this] { OnOpen(); });
    m_btnShowInFolder->set_click_handler([this] { OnShowInFolder(); });
    m_btnDownloadNew->set_click_handler([this] { OnDownloadNew(); });
}

bool CStep3Dialog::OnInitDialog() {
    platform::dialog::OnInitDialog();
    SetBackgroundColor(Qt::white);
    g_pDownloadManager->AddListener(GetSafeHwnd());
    g_pConversionManager->AddListener(GetSafeHwnd());

    const QSize image(48, 48);
    m_btnOpen->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_OPEN, image));
    m_btnOpen->setText(QStringLiteral("Open"));
    m_btnShowInFolder->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_SHOW_IN_FOLDER, image));
    m_btnShowInFolder->setText(QStringLiteral("Show in Folder"));
    m_btnDownloadNew->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_DOWNLOAD_NEW, image));
    m_btnDownloadNew->setText(QStringLiteral("Download New"));

    m_caption->SetText(QStringLiteral("Downloading Complete!"), kCaptionColour);
    m_caption->SetFontSize(18);
    m_caption->SetAlignment(Qt::AlignCenter);
    m_summary->SetText(QStringLiteral("Uninitialized"), Qt::black);
    return true;
}

void CStep3Dialog::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_DOWNLOAD_STATE:
        // When the job converts, the file is not final at download completion, so the summary
        // waits for ConvertFinished.
        if (wParam == kestrel::downloader::media_downloader::stateCompleted && !g_pJobSettings->NeedsConversion()) {
            ShowSummary();
        }
        break;
    case WM_CONVERT_STATUS:
        if (wParam == ConvertFinished) {
            ShowSummary();
        }
        break;
    default:
        break;
    }
}

std::wstring CStep3Dialog::GetOutputPath() const {
    // The path is read from the job settings at each call, so the buttons act on whatever the
    // settings name at the time of the click.
    return g_pJobSettings->m_folder + kPathSeparator + g_pJobSettings->GetOutputFileName();
}

void CStep3Dialog::ShowSummary() {
    const std::wstring path = GetOutputPath();
    SDownloadStatistics statistics;
    g_pDownloadManager->GetStatistics(statistics);

    // The file on disk when it is there; else what the download knew of it:
    // the stream's length, or what arrived when no length was ever told.
    std::uint64_t size = statistics.total == kestrel::downloader::unknown_content_length ? statistics.received
                                                                                         : statistics.total;
    boost::system::error_code error;
    // The error_code overload reports failure instead of throwing. On failure, the size from the
    // statistics is kept.
    const boost::uintmax_t onDisk = boost::filesystem::file_size(boost::filesystem::path(wide_to_utf8(path)), error);
    if (!error) {
        size = onDisk;
    }

    const bool converted = g_pJobSettings->NeedsConversion();
    // The total time is download time plus conversion time, in milliseconds.
    std::uint64_t milliseconds = statistics.elapsed;
    if (converted) {
        SConvertProgress progress;
        g_pConversionManager->GetProgress(progress);
        milliseconds += progress.elapsed;
    }
    // Truncated to whole seconds: 61999 ms gives 61.
    const std::wstring time = FormatDuration(static_cast<std::int32_t>(static_cast<double>(milliseconds) / 1000.0));

    m_summary->SetText(Q(FormatString(L"File: %s\nPath: %s\nSize: %s\nTotal Time: %s\nAvg Download Speed: %s/sec",
                                      g_pJobSettings->GetOutputFileName().c_str(), g_pJobSettings->m_folder.c_str(),
                                      FormatSize(static_cast<std::int64_t>(size)).c_str(), time.c_str(),
                                      FormatSize(statistics.averageSpeed).c_str())),
                       Qt::black);
    m_summary->Redraw();
    // The caption is reset on each summary, so it says whether a conversion took part.
    m_caption->SetText(converted ? QStringLiteral("Downloading/Conversion Complete!")
                                 : QStringLiteral("Downloading Complete!"),
                       kCaptionColour);
}

void CStep3Dialog::OnOpen() {
    HandOutputToDesktop(&platform::open_document);
}

void CStep3Dialog::OnShowInFolder() {
    // The desktop may answer only after the click returned: a failure then
    // still gets its box, unless the page is gone by then.
    QPointer<CStep3Dialog> page(this);
    // A QPointer becomes null once the page is destroyed, so a late callback checks it before
    // showing the box.
    HandOutputToDesktop([page](const QString& path) {
        // The returned bool covers an immediate refusal. The callback covers a failure reported
        // after this returns.
        return platform::show_in_folder(path, [page] {
            if (page) {
                page->ShowCannotOpen(kNoProgram);
            }
        });
    });
}

void CStep3Dialog::HandOutputToDesktop(const std::function<bool(const QString& path)>& request) {
    const std::wstring path = GetOutputPath();
    // A file removed or moved since the summary is named as gone, rather
    // than handed to a program that would fail on it in silence.
    boost::system::error_code error;
    const wchar_t* reason = nullptr;
    // exists() with an error_code returns false on failure too, so a path that cannot be checked
    // is reported as gone.
    if (!boost::filesystem::exists(boost::filesystem::path(wide_to_utf8(path)), error)) {
        reason = L"the file no longer exists";
    } else if (!request(Q(path))) {
        reason = kNoProgram;
    } else {
        return;
    }
    ShowCannotOpen(reason);
}

void CStep3Dialog::ShowCannotOpen(const wchar_t* reason) {
    MessageBox(Q(FormatString(L"Can't open \"%s\": %s", g_pJobSettings->GetOutputFileName().c_str(), reason)),
               QStringLiteral("Error"), platform::MB_OK | platform::MB_ICONERROR);
}

void CStep3Dialog::OnDownloadNew() {
    // The parent must be a platform::dialog to receive the restart. Otherwise the cast gives null
    // and the click does nothing.
    auto* owner = qobject_cast<platform::dialog*>(parentWidget());
    if (owner) {
        // The restart is posted rather than handled here, so it happens after this click handler
        // has returned.
        PostToWindow(owner->GetSafeHwnd(), WM_RESTART_WIZARD, 0, 0);
    }
}
