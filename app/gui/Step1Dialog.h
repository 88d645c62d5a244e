#ifndef TIDEMARK_GUI_STEP1DIALOG_H
#define TIDEMARK_GUI_STEP1DIALOG_H

// Page 1, where a job begins: the page address and "Check url", the title,
// the folder, and two menus of the video's formats (one for most players,
// one for Apple's handheld devices). Choosing an entry checks the folder and
// the title, fills the job settings and starts the download.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/media_download_list.hpp"
#include "platform/widgets/browse_edit.hpp"
#include "platform/widgets/dialog.hpp"
#include "platform/widgets/menu_button.hpp"
#include "platform/widgets/popup_menu.hpp"

class CCustomUrlEdit;

// One entry of the format menus: which format of the selected video, saved
// in which container, converted to what (ESourceContainer, EConvertTarget).
struct SFormatChoice {
    std::int32_t formatIndex;
    std::int32_t sourceContainer;
    std::int32_t convertTarget;
};

// Menu entry ids start here and run on across both menus.
const int kFirstFormatCommand = 100;

class CStep1Dialog : public platform::dialog {
    Q_OBJECT
public:
    explicit CStep1Dialog(QWidget* parent);

    // "Check url": runs the URL check and rebuilds the menus from its answer.
    void OnCheckUrl();
    // Fills the menus and the title from the video the download manager
    // selected; with none, disables the buttons and empties the title.
    void BuildFormatMenus();
    // Checks the folder and the title for a download of `choice`; shows what
    // is wrong and returns false when they cannot be used. Files the job
    // would write that are already there are removed when the user agrees to
    // replace them, else the answer is false; what is not a file, a file
    // another download is writing, or one that cannot be locked is never
    // replaced (see JobFiles.h).
    bool ValidateTarget(const SFormatChoice& choice);
    // A menu entry of button 1008 / 1009 was chosen.
    void OnDownloadPlayers();
    void OnDownloadDevices();
    // The download of the last choice could not start: a file appeared at
    // a name the page had found free (GetTakenFileName). The page looks
    // again, as at the choice, and says what stands there now (the replace
    // question, or that another download writes it). False, with nothing
    // done, once it has looked again a few times for the same choice.
    bool LookAgain();

    const std::vector<SFormatChoice>& GetChoices() const { return m_choices; }
    platform::popup_menu* GetPlayersMenu() const { return m_pMenu1.get(); }
    platform::popup_menu* GetDevicesMenu() const { return m_pMenu2.get(); }
    platform::menu_button& GetPlayersButton() { return *m_btnPlayers; }
    platform::menu_button& GetDevicesButton() { return *m_btnDevices; }
    CCustomUrlEdit& GetUrlEdit() { return *m_editUrl; }
    platform::browse_edit& GetTitleEdit() { return *m_editTitle; }
    platform::browse_edit& GetFolderEdit() { return *m_editFolder; }

protected:
    bool OnInitDialog() override;
    void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

private:
    void InitDefaultFolder();
    void OnDownload(const platform::menu_button& button);
    // Checks the target of `choice`, fills the job settings and starts the
    // download.
    void StartChoice(const SFormatChoice& choice);

    std::vector<SFormatChoice> m_choices;
    SFormatChoice m_lastChoice = {};
    int m_looksLeft = 0;  // how often LookAgain may still look for the last choice
    std::unique_ptr<platform::popup_menu> m_pMenu1;
    std::unique_ptr<platform::popup_menu> m_pMenu2;
    platform::menu_button* m_btnPlayers;
    platform::menu_button* m_btnDevices;
    platform::browse_edit* m_editTitle;
    platform::browse_edit* m_editFolder;
    CCustomUrlEdit* m_editUrl;
};

// The video's title as the title box shows it: "\uXXXX" escapes decoded
// (titles of six characters or more), cut at a decoded character 0, then
// made fit for a file name (see MakeTitleFileNameSafe in JobSettings.h).
std::wstring DecodeTitle(const kestrel::downloader::media_download_list& item);

#endif
