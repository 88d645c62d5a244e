#ifndef TIDEMARK_GUI_STEP2DIALOG_H
#define TIDEMARK_GUI_STEP2DIALOG_H

// Page 2, shown while a download runs and while its file is converted: what
// is done to which file, a progress bar, a line of figures, Pause/Resume and
// Stop. A completed download that the job converts starts the conversion
// here.

#include <QTimer>

#include "platform/widgets/dialog.hpp"
#include "platform/widgets/image_button.hpp"
#include "platform/widgets/progress_bar.hpp"
#include "platform/widgets/text_gauge.hpp"

class QLabel;
struct SDownloadStatistics;
struct SConvertProgress;

class CStep2Dialog : public platform::dialog {
    Q_OBJECT
public:
    explicit CStep2Dialog(QWidget* parent);

    // Pause/Resume (the button has toggled already) and Stop.
    void OnPauseResume();
    void OnStop();

    void ShowDownloadCaption();
    void ShowConvertCaption();
    void ShowDownloadProgress(const SDownloadStatistics& statistics);
    // The download is complete and its file is being written to the drive.
    void ShowWritingLine();
    void ShowConvertProgress(const SConvertProgress& progress);

    bool IsConverting() const { return m_bConverting; }
    // How often the figures of a running download are refreshed when no
    // report comes.
    static const int kFiguresRefreshMs = 500;
    platform::progress_bar& GetProgressBar() { return *m_progress; }
    platform::image_button& GetPauseButton() { return *m_btnPause; }
    platform::image_button& GetStopButton() { return *m_btnStop; }
    QLabel& GetTextLine() { return *m_textLine; }
    platform::text_gauge& GetCaption() { return *m_caption; }

protected:
    bool OnInitDialog() override;
    void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

private:
    void OnDownloadState(platform::WPARAM wParam, platform::LPARAM lParam);
    void OnDownloadProgress(platform::WPARAM wParam, platform::LPARAM lParam);
    void OnConvertStatus(platform::WPARAM wParam, platform::LPARAM lParam);
    void OnConvertProgress(platform::WPARAM wParam, platform::LPARAM lParam);
    // A download or a conversion starts: no figures until its own first ones.
    void ClearFigures();
    // The figures timer's tick: the download's figures as they stand now.
    void OnFiguresTimer();

    platform::text_gauge* m_caption;
    platform::progress_bar* m_progress;
    QLabel* m_textLine;
    platform::image_button* m_btnPause;
    platform::image_button* m_btnStop;
    bool m_bConverting = false;
    // The last download state this page took; 0 before the first download.
    platform::WPARAM m_downloadState = 0;
    // The current download has sent figures of its own.
    bool m_hasDownloadFigures = false;
    // Refreshes the figures while a download runs, reports or not.
    QTimer m_figuresTimer;
};

#endif
