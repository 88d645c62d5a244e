#ifndef TIDEMARK_GUI_TIDEMARKDLG_H
#define TIDEMARK_GUI_TIDEMARKDLG_H

// The main window: two header pictures above a frame in which one of the
// three wizard pages is shown at a time. It switches pages on the download
// states and conversion statuses the managers post, and refuses to close
// while a download or a conversion runs.

#include <QIcon>
#include <QRect>
#include <QString>

#include <string>

#include "gui/Step1Dialog.h"
#include "gui/Step2Dialog.h"
#include "gui/Step3Dialog.h"
#include "platform/widgets/dialog.hpp"

class QLabel;
class QToolButton;

class CTidemarkDlg : public platform::dialog {
    Q_OBJECT
public:
    explicit CTidemarkDlg(QWidget* parent = nullptr);

    CStep1Dialog& GetStep1() { return m_step1; }
    CStep2Dialog& GetStep2() { return m_step2; }
    CStep3Dialog& GetStep3() { return m_step3; }
    // The page shown now: 1, 2 or 3.
    int GetShownPage() const;

    // The window's commands; IDM_ABOUTBOX opens the About box.
    void OnSysCommand(unsigned nID);

    // The system asks the program to end (SIGTERM, SIGHUP, SIGINT): what
    // runs ends as Stop ends it, without Stop's question (the transfer is
    // cancelled and what arrived stays on disk; the converter is ended and
    // the downloaded file stays), boxes and dialogs open above the window
    // end unanswered, and the window closes without the close guard's
    // questions. Asking again changes nothing.
    void OnTerminationRequest();

protected:
    bool OnInitDialog() override;
    void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;
    void OnCancel() override;

private:
    void OnDownloadState(platform::WPARAM wParam, platform::LPARAM lParam);
    void OnConvertStatus(platform::WPARAM wParam, platform::LPARAM lParam);
    // The error box of a failed job: what failed, and on a second line why,
    // when the program knows.
    void ShowFailure(const QString& what, const std::wstring& reason);
    void OnRestartWizard(platform::WPARAM wParam, platform::LPARAM lParam);
    void ShowPage(int page);

    QIcon m_hIcon;
    CStep1Dialog m_step1;
    CStep2Dialog m_step2;
    CStep3Dialog m_step3;
    QRect m_rcInitial;
    QLabel* m_headerTitle;
    QLabel* m_headerSteps;
    QWidget* m_pageFrame;
    QToolButton* m_menuButton;
};

#endif
