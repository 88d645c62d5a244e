#ifndef TIDEMARK_GUI_URLRESOLVEDLG_H
#define TIDEMARK_GUI_URLRESOLVEDLG_H

// The small window shown while a page address is checked: an animation and
// Cancel. It starts the check, waits for the answer without blocking, says
// what went wrong when the check failed, and closes.

#include <string>

#include "gui/PictureEx.h"
#include "platform/widgets/dialog.hpp"

class CUrlResolveDlg : public platform::dialog {
    Q_OBJECT
public:
    explicit CUrlResolveDlg(QWidget* parent = nullptr);

    // The address to check; set before DoModal.
    std::wstring m_strUrl;

    CPictureEx& GetPicture() { return m_picture; }

    // Cancel: the running check is given up (its answer becomes stale, its
    // connections close) and the window closes.
    void OnBnClickedCancel();
    // WM_URL_PARSED: the answer has arrived (wParam 0: a video can be
    // offered); explains a failure, with the cause when a request of the
    // check failed, then closes.
    void OnUrlParsed(platform::WPARAM wParam, platform::LPARAM lParam);

protected:
    bool OnInitDialog() override;
    void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;
    void OnCancel() override;

private:
    CPictureEx m_picture;
};

#endif
