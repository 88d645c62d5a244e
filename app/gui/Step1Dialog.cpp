#include "gui/Step1Dialog.h"

#include <QLabel>

#include <climits>

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include "DisplayTexts.h"
#include "DownloadManager.h"
#include "JobFiles.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/string_conv.hpp"
#include "gui/CustomUrlEdit.h"
#include "gui/Resource.h"
#include "gui/UrlResolveDlg.h"
#include "media/media_types.hpp"
#include "platform/widgets/desktop.hpp"
#include "platform/widgets/wait_cursor.hpp"

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

namespace {

// The address the box offers at start, so the first check shows how it works.
const wchar_t kSampleUrl[] = L"https://www.youtube.com/watch?v=aqz-KE-bpKQ";

// How often the page looks again for one choice whose names were taken
// after it had found them free: each look finds a file there and asks, or
// refuses, unless something keeps making and removing files at those names.
const int kLooksAgain = 3;

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// The value of the longest run of hexadecimal digits at the start of
// `digits`; 0 when it starts with none.
unsigned HexPrefix(const std::wstring& digits) {
    unsigned value = 0;
    for (wchar_t c : digits) {
        unsigned digit;
        if (c >= L'0' && c <= L'9') {
            digit = static_cast<unsigned>(c - L'0');
        } else if (c >= L'a' && c <= L'f') {
            digit = static_cast<unsigned>(c - L'a' + 10);
        } else if (c >= L'A' && c <= L'F') {
            digit = static_cast<unsigned>(c - L'A' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::wstring DecodeTitle(const kestrel::downloader::media_download_list& item) {
    const std::wstring title = item.title();
    std::wstring decoded;
    if (title.size() < 6) {
        decoded = title;
    } else {
        for (std::size_t i = 0; i < title.size();) {
            if (i + 5 < title.size() && title[i] == L'\\' && title[i + 1] == L'u') {
                decoded.push_back(static_cast<wchar_t>(HexPrefix(title.substr(i + 2, 4)) & 0xFFFF));
                i += 6;
            } else {
                decoded.push_back(title[i]);
                ++i;
            }
        }
    }
    // The title is handed on as zero-terminated text.
    const std::size_t end = decoded.find(L'\0');
    if (end != std::wstring::npos) {
        decoded.resize(end);
    }
    return MakeTitleFileNameSafe(decoded);
}

CStep1Dialog::CStep1Dialog(QWidget* parent) : platform::dialog(parent, 380, 190) {
    // Each label names the control it stands for, to screen readers too.
    auto label = [this](const char* text, int x, int y, int w, int h, Qt::Alignment align) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        l->setAlignment(align);
        l->setWordWrap(true);
        place(l, x, y, w, h);
        return l;
    };
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignTop;
    const Qt::Alignment centre = Qt::AlignHCenter | Qt::AlignTop;
    QLabel* urlLabel = label("Video URL:", 15, 9, 43, 14, left);
    m_editUrl = new CCustomUrlEdit(this, boost::bind(&CStep1Dialog::OnCheckUrl, this));
    SetDlgCtrlID(m_editUrl, IDC_URL);
    place(m_editUrl, 54, 7, 311, 14);
    urlLabel->setBuddy(m_editUrl);
    QLabel* titleLabel = label("Title:", 17, 26, 37, 17, left);
    m_editTitle = new platform::browse_edit(this);
    SetDlgCtrlID(m_editTitle, IDC_TITLE);
    place(m_editTitle, 54, 24, 311, 14);
    titleLabel->setBuddy(m_editTitle);
    m_btnPlayers = new platform::menu_button(this);
    SetDlgCtrlID(m_btnPlayers, IDC_DOWNLOAD_PLAYERS);
    place(m_btnPlayers, 54, 44, 105, 88);
    m_btnDevices = new platform::menu_button(this);
    SetDlgCtrlID(m_btnDevices, IDC_DOWNLOAD_DEVICES);
    place(m_btnDevices, 220, 44, 105, 88);
    // Both buttons read "Download": the line below each tells them apart.
    m_btnPlayers->setAccessibleDescription(label("compatible with most players", 54, 139, 105, 22, centre)->text());
    m_btnDevices->setAccessibleDescription(
        label("compatible with iPhone/iPad/iPod", 220, 139, 105, 22, centre)->text());
    QLabel* folderLabel = label("Save To:", 15, 170, 39, 14, left);
    m_editFolder = new platform::browse_edit(this);
    SetDlgCtrlID(m_editFolder, IDC_FOLDER);
    place(m_editFolder, 54, 168, 311, 14);
    folderLabel->setBuddy(m_editFolder);

    m_btnPlayers->set_click_handler([this] { OnDownloadPlayers(); });
    m_btnDevices->set_click_handler([this] { OnDownloadDevices(); });
}

bool CStep1Dialog::OnInitDialog() {
    platform::dialog::OnInitDialog();
    SetBackgroundColor(Qt::white);
    g_pDownloadManager->AddListener(GetSafeHwnd());

    const QSize image(64, 64);
    m_btnPlayers->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_DOWNLOAD_PLAYERS, image));
    m_btnPlayers->setText(QStringLiteral("Download"));
    m_btnPlayers->setEnabled(false);
    m_btnDevices->SetImage(LoadResourcePicture(QStringLiteral("IMAGE"), IDI_DOWNLOAD_DEVICES, image));
    m_btnDevices->setText(QStringLiteral("Download"));
    m_btnDevices->setEnabled(false);

    m_editTitle->setEnabled(false);
    m_editFolder->EnableFolderBrowseButton();
    m_editUrl->EnableBrowseButton(true, QStringLiteral("Check url"), 80);
    m_editUrl->setText(Q(kSampleUrl));
    InitDefaultFolder();
    return true;
}

void CStep1Dialog::InitDefaultFolder() {
    m_editFolder->setText(platform::downloads_folder());
}

void CStep1Dialog::OnMessage(UINT, WPARAM, LPARAM) {
    // WM_DOWNLOAD_STATE and WM_DOWNLOAD_PROGRESS: nothing to do on this page.
}

void CStep1Dialog::OnCheckUrl() {
    platform::wait_cursor wait;
    // A copy from a page or a terminal often brings blanks, tabs or a line
    // break at either end, which the box does not show: the address is
    // checked, and shown, without them.
    const QString typed = m_editUrl->text();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    qsizetype first = 0;
    qsizetype last = typed.size();
    while (first < last && blank(typed[first])) {
        ++first;
    }
    while (last > first && blank(typed[last - 1])) {
        --last;
    }
    if (last - first != typed.size()) {
        m_editUrl->setText(typed.mid(first, last - first));
    }
    const std::wstring url = m_editUrl->text().toStdWString();
    if (url.empty()) {
        MessageBox(QStringLiteral("Please specify valid URL"), QStringLiteral("Error"), platform::MB_ICONERROR);
        return;
    }
    {
        CUrlResolveDlg dlg(this);
        dlg.m_strUrl = url;
        dlg.DoModal();
    }
    BuildFormatMenus();
}

void CStep1Dialog::BuildFormatMenus() {
    m_choices.clear();
    m_looksLeft = 0;  // the last choice was one of the old menus'
    const boost::shared_ptr<kestrel::downloader::media_download_list> item =
        g_pDownloadManager->GetSelectedItem();
    if (!item || !item->impl) {
        m_btnPlayers->setEnabled(false);
        m_btnDevices->setEnabled(false);
        m_editTitle->clear();
        m_editTitle->setEnabled(false);
        return;
    }

    // The buttons let go of the old menus before those are destroyed.
    m_btnPlayers->SetMenu(nullptr);
    m_btnDevices->SetMenu(nullptr);
    m_pMenu1.reset(new platform::popup_menu);
    m_pMenu2.reset(new platform::popup_menu);

    const std::vector<kestrel::downloader::media_format>& formats = item->impl->formats;
    for (std::size_t index = 0; index < formats.size(); ++index) {
        const kestrel::downloader::media_format& format = formats[index];
        if (!format.first || !format.second) {
            continue;
        }
        int container = kestrel::downloader::media_type_from_mime(format.first->content_type());
        if (container == kestrel::downloader::container_unknown) {
            container = format.second->container();
        }
        const int quality = format.second->quality();
        const std::wstring text = FormatEntryText(quality, container, format.first->content_length());
        const std::int32_t formatIndex = static_cast<std::int32_t>(index);

        auto add = [&](platform::popup_menu& menu, std::int32_t source, std::int32_t target) {
            menu.AppendMenu(static_cast<UINT>(kFirstFormatCommand + m_choices.size()), Q(text));
            m_choices.push_back(SFormatChoice{formatIndex, source, target});
        };
        switch (container) {
        case kestrel::downloader::container_mp4:
            add(*m_pMenu2, SourceMp4, TargetNone);
            break;
        case kestrel::downloader::container_flv:
            add(*m_pMenu2, SourceFlv, TargetMp4);
            add(*m_pMenu1, SourceFlv, TargetAviXvid);
            break;
        case kestrel::downloader::container_webm:
            add(*m_pMenu1, SourceWebM, TargetAviMpeg4);
            break;
        default:  // 3GPP and unknown containers are not offered
            break;
        }
    }

    m_btnPlayers->SetMenu(m_pMenu1.get());
    m_btnDevices->SetMenu(m_pMenu2.get());
    m_btnPlayers->setEnabled(m_pMenu1->GetMenuItemCount() > 0);
    m_btnDevices->setEnabled(m_pMenu2->GetMenuItemCount() > 0);
    m_btnPlayers->repaint();
    m_btnDevices->repaint();

    m_editTitle->setText(Q(DecodeTitle(*item)));
    m_editTitle->setEnabled(true);
}

bool CStep1Dialog::ValidateTarget(const SFormatChoice& choice) {
    const QString error = QStringLiteral("Error");
    const std::wstring folder = m_editFolder->text().toStdWString();
    boost::system::error_code failure;
    const boost::filesystem::file_status folderStatus =
        boost::filesystem::status(boost::filesystem::path(wide_to_utf8(folder)), failure);
    if (folder.empty() || folderStatus.type() == boost::filesystem::status_error ||
        folderStatus.type() == boost::filesystem::file_not_found) {
        MessageBox(QStringLiteral("Please specify valid path to store video file"), error, platform::MB_ICONERROR);
        return false;
    }

    const std::wstring title = m_editTitle->text().toStdWString();
    if (title.empty()) {
        MessageBox(QStringLiteral("Video file name is unfortunately empty"), error, platform::MB_ICONERROR);
        return false;
    }

    // The title becomes a file name in that folder and nowhere else.
    if (title == L"." || title == L"..") {
        MessageBox(QStringLiteral("Video file name cannot be \".\" or \"..\""), error, platform::MB_ICONERROR);
        return false;
    }
    for (wchar_t c : title) {
        if (c == L'/' || IsControlChar(c)) {
            MessageBox(QStringLiteral("Video file name cannot contain \"/\" or control characters"), error,
                       platform::MB_ICONERROR);
            return false;
        }
    }

    CJobSettings job;
    job.m_folder = folder;
    job.m_title = title;
    job.m_sourceContainer = static_cast<ESourceContainer>(choice.sourceContainer);
    job.m_convertTarget = static_cast<EConvertTarget>(choice.convertTarget);
    // The source file, and the output file when it is another one.
    std::vector<std::wstring> names = {job.GetSourceFileName()};
    if (job.GetOutputFileName() != names[0]) {
        names.push_back(job.GetOutputFileName());
    }
    for (const std::wstring& name : names) {
        if (Utf8Length(name) > 255) {
            MessageBox(QStringLiteral("Video file name is too long"), error, platform::MB_ICONERROR);
            return false;
        }
    }
    // The system takes a path of fewer than PATH_MAX bytes (its terminating
    // NUL counts); a longer one would fail only once the stream is asked for.
    for (const std::wstring& name : names) {
        if (Utf8Length(folder + kPathSeparator + name) >= PATH_MAX) {
            MessageBox(QStringLiteral("Video file path is too long"), error, platform::MB_ICONERROR);
            return false;
        }
    }

    // What is there already. Whatever must not go is refused first, for
    // every entry, so that nothing is asked and nothing removed then.
    std::vector<std::wstring> existing;
    for (const std::wstring& name : names) {
        switch (ExamineJobFile(folder + kPathSeparator + name)) {
        case EJobFileEntry::None:
            break;
        case EJobFileEntry::NotAFile:
            MessageBox(Q(FormatString(L"\"%s\" is not a file and cannot be replaced. Please choose another title or "
                                      L"folder.",
                                      name.c_str())),
                       error, platform::MB_ICONERROR);
            return false;
        case EJobFileEntry::Busy:
            MessageBox(Q(FileBeingWrittenText(name)), error, platform::MB_ICONERROR);
            return false;
        case EJobFileEntry::File:
        case EJobFileEntry::Link:
            existing.push_back(name);
            break;
        }
    }
    if (existing.empty()) {
        return true;
    }

    // Never overwrite silently: a download stopped or failed before, or
    // another video of the same title, left files of these names; one
    // question names them all, and Yes removes exactly those.
    const std::wstring question =
        existing.size() == 1
            ? FormatString(L"File \"%s\" already exists in this folder. Do you want to replace it?",
                           existing[0].c_str())
            : FormatString(L"Files \"%s\" and \"%s\" already exist in this folder. Do you want to replace them?",
                           existing[0].c_str(), existing[1].c_str());
    if (MessageBox(Q(question), QStringLiteral("Warning"),
                   platform::MB_YESNO | platform::MB_ICONEXCLAMATION | platform::MB_DEFBUTTON2) != platform::IDYES) {
        return false;
    }
    // Replaced, never written through: a link named like the file goes,
    // what it points to stays.
    const std::wstring refusal = ReplaceJobFiles(folder, existing);
    if (!refusal.empty()) {
        MessageBox(Q(refusal), error, platform::MB_ICONERROR);
        return false;
    }
    return true;
}

void CStep1Dialog::OnDownload(const platform::menu_button& button) {
    const int index = button.menu_result() - kFirstFormatCommand;
    if (index < 0 || static_cast<std::size_t>(index) >= m_choices.size()) {
        return;
    }
    m_lastChoice = m_choices[static_cast<std::size_t>(index)];
    m_looksLeft = kLooksAgain;
    StartChoice(m_lastChoice);
}

bool CStep1Dialog::LookAgain() {
    if (m_looksLeft <= 0) {
        return false;
    }
    --m_looksLeft;
    StartChoice(m_lastChoice);
    return true;
}

void CStep1Dialog::StartChoice(const SFormatChoice& choice) {
    if (!ValidateTarget(choice)) {
        return;
    }
    g_pJobSettings->m_title = m_editTitle->text().toStdWString();
    g_pJobSettings->m_folder = m_editFolder->text().toStdWString();
    g_pJobSettings->m_sourceContainer = static_cast<ESourceContainer>(choice.sourceContainer);
    g_pJobSettings->m_convertTarget = static_cast<EConvertTarget>(choice.convertTarget);
    g_pDownloadManager->StartDownload(choice.formatIndex);
}

void CStep1Dialog::OnDownloadPlayers() {
    OnDownload(*m_btnPlayers);
}

void CStep1Dialog::OnDownloadDevices() {
    OnDownload(*m_btnDevices);
}
