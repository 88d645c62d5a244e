#ifndef TIDEMARK_GUI_STEP3DIALOG_H
#define TIDEMARK_GUI_STEP3DIALOG_H

// Page 3, shown when the job is done: a summary of file, folder, size, time
// and speed, and Open, Show in Folder and Download New.

#include <functional>
#include <string>

#include "platform/widgets/dialog.hpp"
#include "platform/widgets/image_button.hpp"
#include "platform/widgets/text_gauge.hpp"

class CStep3Dialog : public platform::dialog {
    Q_OBJECT
public:
    explicit CStep3Dialog(QWidget* parent);

    void ShowSummary();
    void OnOpen();
    void OnShowInFolder();
    void OnDownloadNew();

    platform::text_gauge& GetCaption() { return *m_caption; }
    platform::text_gauge& GetSummary() { return *m_summary; }
    platform::image_button& GetOpenButton() { return *m_btnOpen; }

protected:
    bool OnInitDialog() override;
    void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

private:
    // The full path of the file the user got.
    std::wstring GetOutputPath() const;
    // Hands the output file to the desktop with `request` (open it, show it
    // in its folder); when the file is gone or the desktop refuses, says so
    // in a message box rather than doing nothing.
    void HandOutputToDesktop(const std::function<bool(const QString& path)>& request);
    // The box that says the output file could not be opened, and why.
    void ShowCannotOpen(const wchar_t* reason);

    platform::text_gauge* m_caption;
    platform::text_gauge* m_summary;
    platform::image_button* m_btnOpen;
    platform::image_button* m_btnShowInFolder;
    platform::image_button* m_btnDownloadNew;
};

#endif
