#include "gui/TidemarkDlg.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobFiles.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/trace.hpp"
#include "gui/AboutDlg.h"
#include "gui/CustomUrlEdit.h"
#include "gui/Resource.h"

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

namespace {

// The window's width in dialog units; the two header bands span all of it.
const int kWindowWidth = 375;

}  // namespace

CTidemarkDlg::CTidemarkDlg(QWidget* parent)
    : platform::dialog(parent, kWindowWidth, 285), m_step1(nullptr), m_step2(nullptr), m_step3(nullptr) {
    // A fixed-size window with a caption, a window menu and a minimise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Tidemark"));
    m_hIcon = QIcon(LoadResourcePicture(QStringLiteral("ICON"), IDR_MAINFRAME, QSize(64, 64)));

    m_headerTitle = new QLabel(this);
    SetDlgCtrlID(m_headerTitle, IDC_STATIC_HEADER_TITLE);
    place(m_headerTitle, 0, 0, kWindowWidth, 36);
    m_headerSteps = new QLabel(this);
    SetDlgCtrlID(m_headerSteps, IDC_STATIC_HEADER_STEPS);
    place(m_headerSteps, 0, 45, kWindowWidth, 36);
    m_pageFrame = new QWidget(this);
    SetDlgCtrlID(m_pageFrame, IDC_PAGE_FRAME);
    place(m_pageFrame, 0, 89, 373, 186);
    m_pageFrame->hide();

    // There is no window menu of our own to extend on this desktop: the
    // About command sits in a small menu in the header's right-hand corner,
    // and in the window's context menu.
    auto* about = new QAction(QStringLiteral("&About Tidemark"), this);
    about->setShortcut(QKeySequence::HelpContents);
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    m_menuButton = new QToolButton(this);
    m_menuButton->setText(QStringLiteral("\u2630"));
    m_menuButton->setToolTip(QStringLiteral("Menu"));
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_menuButton);
    menu->addAction(about);
    m_menuButton->setMenu(menu);
    place(m_menuButton, 355, 2, 16, 12);
}

bool CTidemarkDlg::OnInitDialog() {
    platform::dialog::OnInitDialog();
    g_pDownloadManager->AddListener(GetSafeHwnd());
    g_pConversionManager->AddListener(GetSafeHwnd());

    SetBackgroundColor(Qt::white);
    m_rcInitial = QRect(QPoint(0, 0), size());
    setWindowIcon(m_hIcon);
    // No sizing border: the window keeps the size of its layout.
    setFixedSize(m_rcInitial.size());

    m_headerTitle->setPixmap(
        LoadResourcePicture(QStringLiteral("BITMAP"), IDB_HEADER_TITLE, m_headerTitle->size()));
    m_headerSteps->setPixmap(
        LoadResourcePicture(QStringLiteral("BITMAP"), IDB_HEADER_STEPS, m_headerSteps->size()));

    const QRect frame = m_pageFrame->geometry();
    platform::dialog* pages[] = {&m_step1, &m_step2, &m_step3};
    for (platform::dialog* page : pages) {
        page->Create(this);
        page->setGeometry(frame);
    }
    ShowPage(1);
    return true;
}

int CTidemarkDlg::GetShownPage() const {
    if (m_step2.isVisibleTo(this)) {
        return 2;
    }
    if (m_step3.isVisibleTo(this)) {
        return 3;
    }
    return 1;
}

void CTidemarkDlg::ShowPage(int page) {
    platform::dialog* const pages[] = {&m_step1, &m_step2, &m_step3};
    const bool appears = !pages[page - 1]->isVisibleTo(this);
    for (int i = 0; i < 3; ++i) {
        pages[i]->setVisible(i + 1 == page);
    }
    // A page that comes to the front takes the keyboard where its work
    // begins: the address box, or Open on the summary. Otherwise the focus
    // falls to whatever comes next in the window (the menu button).
    QWidget* first = nullptr;
    if (page == 1) {
        first = &m_step1.GetUrlEdit();
    } else if (page == 3) {
        first = &m_step3.GetOpenButton();
    }
    if (appears && first) {
        first->setFocus(Qt::OtherFocusReason);
    }
}

void CTidemarkDlg::OnSysCommand(unsigned nID) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    }
}

void CTidemarkDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DOWNLOAD_STATE:
        OnDownloadState(wParam, lParam);
        break;
    case WM_CONVERT_STATUS:
        OnConvertStatus(wParam, lParam);
        break;
    case WM_RESTART_WIZARD:
        OnRestartWizard(wParam, lParam);
        break;
    default:  // the progress messages: the pages show them
        break;
    }
}

void CTidemarkDlg::OnDownloadState(WPARAM wParam, LPARAM) {
    switch (wParam) {
    case kestrel::downloader::media_downloader::stateDownloading:
        ShowPage(2);
        break;
    case kestrel::downloader::media_downloader::stateCancelled:
        ShowPage(1);
        break;
    case kestrel::downloader::media_downloader::stateCompleted:
        // With a conversion to follow page 2 stays and starts it.
        if (!g_pJobSettings->NeedsConversion()) {
            ShowPage(3);
        }
        break;
    case kestrel::downloader::media_downloader::stateError: {
        ShowPage(1);
        // A file appeared at a name page 1 had found free: it belongs to
        // someone else, and page 1 says so as it would have, had it found
        // the file when it looked. A name that keeps being taken after a
        // few looks counts as being written.
        const std::wstring taken = g_pDownloadManager->GetTakenFileName();
        if (!taken.empty() && m_step1.LookAgain()) {
            break;
        }
        // Another download took a file of this job since page 1 looked:
        // the same refusal as page 1's.
        const std::wstring busy = taken.empty() ? g_pDownloadManager->GetBusyFileName() : taken;
        if (!busy.empty()) {
            MessageBox(QString::fromStdWString(FileBeingWrittenText(busy)), QStringLiteral("Error"),
                       platform::MB_ICONERROR);
            break;
        }
        // When the file was what failed (a full disk, a read-only folder),
        // the system's reason tells the user what to do about it.
        ShowFailure(QStringLiteral("Error occurred during video file downloading"),
                    g_pDownloadManager->GetDownloadErrorReason());
        break;
    }
    default:
        break;
    }
}

void CTidemarkDlg::OnConvertStatus(WPARAM wParam, LPARAM) {
    switch (wParam) {
    case ConvertFinished:
        // The conversion has removed the downloaded file (see CJobFiles).
        ShowPage(3);
        break;
    case ConvertCancelled:
        // The downloaded file stays: the user may still want it.
        ShowPage(1);
        break;
    case ConvertFailed: {
        ShowPage(1);
        // The conversion chose the reason: the system's words for what
        // stopped ffmpeg, or ffmpeg's own.
        ShowFailure(QStringLiteral("Error occurred during video file conversion"),
                    g_pConversionManager->GetConversionErrorReason());
        break;
    }
    default:
        break;
    }
}

void CTidemarkDlg::ShowFailure(const QString& what, const std::wstring& reason) {
    QString text = what;
    if (!reason.empty()) {
        text += QLatin1Char('\n') + QString::fromStdWString(reason);
    }
    MessageBox(text, QStringLiteral("Error"), platform::MB_ICONERROR);
}

void CTidemarkDlg::OnRestartWizard(WPARAM, LPARAM) {
    ShowPage(1);
}

namespace {

// Closes the window `active` names, then the next one it names, down to
// `below`; one that will not close is left to the user.
void CloseWindowsAbove(QWidget* (*active)(), const QWidget* below) {
    for (QWidget* open = active(); open && open != below;) {
        open->close();
        QWidget* next = active();
        open = next == open ? nullptr : next;
    }
}

}  // namespace

void CTidemarkDlg::OnTerminationRequest() {
    if (kestrel::downloader::media_downloader* downloader = g_pDownloadManager->GetMediaDownloader()) {
        trace_stream << "media_downloader::cancel";
        downloader->cancel();
    }
    g_pConversionManager->CancelConversion();
    // Open menus, boxes and dialogs each run a loop of their own inside the
    // window's, which can only end once theirs have. Closed, they answer as
    // with Escape (Cancel, No).
    CloseWindowsAbove(&QApplication::activePopupWidget, nullptr);
    CloseWindowsAbove(&QApplication::activeModalWidget, this);
    platform::dialog::OnCancel();
}

void CTidemarkDlg::OnCancel() {
    // A resumed single-connection transfer reports "resumed" until it ends
    // while its bytes still arrive: that is a running download too, as is
    // one whose file is still being written to the drive.
    const int state = g_pDownloadManager->GetLastState();
    if (state == kestrel::downloader::media_downloader::stateDownloading ||
        state == kestrel::downloader::media_downloader::stateResumed ||
        state == kestrel::downloader::media_downloader::stateWriting) {
        MessageBox(QStringLiteral("Please cancel downloading before exiting"), QStringLiteral("Warning"),
                   platform::MB_ICONEXCLAMATION);
        return;
    }
    if (g_pConversionManager->GetStatus() == ConvertStarted) {
        MessageBox(QStringLiteral("Please cancel converting before exiting"), QStringLiteral("Warning"),
                   platform::MB_ICONEXCLAMATION);
        return;
    }
    platform::dialog::OnCancel();
}
