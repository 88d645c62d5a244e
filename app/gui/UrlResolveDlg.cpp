#include "gui/UrlResolveDlg.h"

#include <QPushButton>

#include "DownloadManager.h"
#include "WindowMessages.h"
#include "gui/Resource.h"

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

CUrlResolveDlg::CUrlResolveDlg(QWidget* parent) : platform::dialog(parent, 117, 51), m_picture(this) {
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("URL validating ..."));
    setFixedSize(size());
    SetDlgCtrlID(&m_picture, IDC_ANIMATION);
    place(&m_picture, 7, 7, 103, 17);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    SetDlgCtrlID(cancel, platform::IDCANCEL);
    place(cancel, 34, 30, 50, 14);
    connect(cancel, &QPushButton::clicked, this, [this] { OnBnClickedCancel(); });
}

bool CUrlResolveDlg::OnInitDialog() {
    platform::dialog::OnInitDialog();
    SetBackgroundColor(Qt::white);
    // Added at every opening; the handle stays in the list once the window
    // has closed, and posts to it are then dropped.
    g_pDownloadManager->AddListener(GetSafeHwnd());

    if (m_picture.LoadFromResource(QString::number(IDR_GIF_URL_CHECK), QStringLiteral("GIF"))) {
        // The animation is narrower than its place: centre it there.
        const QRect area = units().to_pixels(7, 7, 103, 17);
        m_picture.move(area.x() + (area.width() - m_picture.width()) / 2,
                       area.y() + (area.height() - m_picture.height()) / 2);
        m_picture.Draw();
    }

    if (!g_pDownloadManager->ParseUrl(m_strUrl)) {
        MessageBox(QStringLiteral("Sorry, this website is not supported"), QStringLiteral("Error"),
                   platform::MB_ICONERROR);
        EndDialog(platform::IDCANCEL);
    }
    return true;
}

void CUrlResolveDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_URL_PARSED) {
        OnUrlParsed(wParam, lParam);
    }
}

void CUrlResolveDlg::OnUrlParsed(WPARAM wParam, LPARAM) {
    if (wParam != 0) {
        // A page that could not be fetched, or streams that could not be
        // reached, say why on a second line, so that they read differently
        // from a page that came but could not be read.
        const std::wstring reason = g_pDownloadManager->GetCheckErrorReason();
        QString text;
        if (!reason.empty()) {
            text = QStringLiteral("Sorry, can't parse URL\n") + QString::fromStdWString(reason);
        } else if (g_pDownloadManager->GetResult()) {
            text = QStringLiteral("Media content is unexpectedly empty");
        } else {
            text = QStringLiteral("Sorry, can't parse URL");
        }
        MessageBox(text, QStringLiteral("Error"), platform::MB_ICONERROR);
    }
    EndDialog(platform::IDCANCEL);
}

void CUrlResolveDlg::OnBnClickedCancel() {
    g_pDownloadManager->CancelParse();
    m_picture.Stop();
    EndDialog(platform::IDCANCEL);
}

void CUrlResolveDlg::OnCancel() {
    // Escape and the close box mean Cancel here.
    OnBnClickedCancel();
}
