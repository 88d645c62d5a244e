#pragma once
// A fixture with what the program makes at start-up (job settings, the two
// managers), message boxes and desktop requests answered by the test, and
// the main window opened without a modal loop so the test can drive it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "WindowMessages.h"
#include "gui/CustomUrlEdit.h"
#include "gui/TidemarkDlg.h"
#include "gui/UrlResolveDlg.h"
#include "gui/gui_test_support.hpp"
#include "http/http_downloader.hpp"
#include "http/http_downloader_multi.hpp"
#include "media/media_download_list.hpp"
#include "media/media_downloader.hpp"
#include "media/url_parser_result.hpp"
#include "platform/widgets/desktop.hpp"
#include "platform/widgets/message_box.hpp"
#include "platform/window_handle.hpp"

namespace tidemark {
namespace testing {

// The first line of the box a failed download shows.
inline const QString kDownloadError = QStringLiteral("Error occurred during video file downloading");

class TidemarkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gui_application();
        g_pJobSettings.reset(new CJobSettings);
        g_pJobSettings->m_sourceContainer = SourceMp4;
        g_pJobSettings->m_convertTarget = TargetNone;
        CConversionManager::CreateInstance();
        g_pDownloadManager.reset(new CDownloadManager);
        platform::set_message_box_hook([this](const platform::message_box_request& box) {
            boxes.push_back(box);
            int answer = platform::IDOK;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            return answer;
        });
        platform::set_desktop_hook([this](const platform::desktop_request& request) {
            desktop.push_back(request);
            return desktop_answer;
        });
    }

    void TearDown() override
    {
        main.reset();
        report_log.reset();
        // A check the test cancelled (or never waited for) may still run its
        // analysis; it must not outlive the test, whose servers and host
        // settings it uses, nor run into the process's end.
        if (g_pDownloadManager) {
            EXPECT_TRUE(g_pDownloadManager->WaitForParse(120000)) << "an analysis outlived the test";
        }
        g_pDownloadManager.reset();
        g_pConversionManager.reset();
        g_pJobSettings.reset();
        platform::set_message_box_hook(platform::message_box_hook());
        platform::set_desktop_hook(platform::desktop_hook());
        // What a test shortened of the transfers' waits holds no longer.
        using kestrel::downloader::http_downloader;
        http_downloader::set_stall_limit(http_downloader::default_stall_limit_ms);
        http_downloader::set_reconnect_delay(http_downloader::default_reconnect_delay_ms);
        kestrel::downloader::http_downloader_multi::set_ahead_answer_limit(
            kestrel::downloader::http_downloader_multi::default_ahead_answer_limit_ms);
    }

    // The main window, made and shown as the program does, but without
    // entering a modal loop. The report log registers after it and its
    // pages (see reports_have).
    CTidemarkDlg& open_main()
    {
        main.reset(new CTidemarkDlg);
        main->Create(nullptr);
        main->show();
        report_log.reset(new platform::message_window([this](platform::UINT message, platform::WPARAM value,
                                                             platform::LPARAM) {
            if (message == WM_DOWNLOAD_STATE || message == WM_CONVERT_STATUS)
                reports.emplace_back(message, value);
        }));
        g_pDownloadManager->AddListener(report_log->handle());
        g_pConversionManager->AddListener(report_log->handle());
        return *main;
    }

    // True once the report log has taken this state or status report of the
    // current job. A worker posts each report to the listeners one after the
    // other, in the order they registered, and may be held up between two
    // posts on a busy machine: the main window can switch pages while the
    // page's own copy of the same report is not even posted yet. The log is
    // the last listener, and the event loop serves the windows' messages in
    // the order they were posted, so when the log has a report the main
    // window and the pages have taken theirs.
    bool reports_have(platform::UINT message, platform::WPARAM value) const
    {
        return std::find(reports.begin(), reports.end(), std::make_pair(message, value)) != reports.end();
    }

    // Lets every message posted so far arrive.
    static void deliver() { pump_pending_events(); }

    // Hands the download manager an answer for the running (or a fresh)
    // check: one video with these formats and this title.
    static void answer_check(const std::vector<kestrel::downloader::media_format>& formats,
                             const std::string& title_utf8)
    {
        const auto item = kestrel::downloader::finish_video_entry(formats, title_utf8, nullptr, 0,
                                                                  "http://127.0.0.1/watch", nullptr);
        g_pDownloadManager->OnUrlParsed(boost::shared_ptr<kestrel::downloader::url_parser_result>(
                                            new kestrel::downloader::url_parser_result(item)),
                                        kestrel::downloader::url_parser::no_error,
                                        g_pDownloadManager->GetRequestId());
    }

    // A format of the check's answer; a video with a duration (a YouTube
    // one, by the stream's host) is downloaded by ranges.
    static kestrel::downloader::media_format format(const std::string& url, const std::string& mime,
                                                    std::uint64_t length, int quality, int container,
                                                    int duration_ms = 0)
    {
        return kestrel::downloader::media_format(
            boost::shared_ptr<kestrel::downloader::media_url_handle>(
                new kestrel::downloader::media_url_handle(url, mime, length, "", "")),
            boost::shared_ptr<kestrel::downloader::media_info_handle>(
                new kestrel::downloader::media_info_handle(0, quality, container, 1, 1, duration_ms)));
    }

    // Types `url` into page 1 and presses "Check url"; returns when the
    // URL-check window has closed. Should no answer ever come, the window is
    // cancelled after `limit`, so a broken check fails the test instead of
    // hanging it; `timed_out` then says so.
    void check_url(const QString& url, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        CStep1Dialog& page = main->GetStep1();
        page.GetUrlEdit().setText(url);
        timed_out = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [this] {
            if (auto* check = qobject_cast<CUrlResolveDlg*>(QApplication::activeModalWidget())) {
                timed_out = true;
                check->OnBnClickedCancel();
            }
        });
        guard.start(std::chrono::milliseconds(limit));
        page.OnCheckUrl();
    }

    // Picks entry `id` of the players' menu (button 1008) or the devices'
    // menu (button 1009) of page 1, saving into `folder`; false when the
    // menu holds no such entry or the button is disabled.
    bool choose_entry(bool players, int id, const std::string& folder)
    {
        reports.clear();  // a new job: the last one's reports no longer count
        CStep1Dialog& page = main->GetStep1();
        page.GetFolderEdit().setText(QString::fromStdString(folder));
        platform::menu_button& button = players ? page.GetPlayersButton() : page.GetDevicesButton();
        return button.choose(id);
    }

    // The id of the first entry of page 1's menus that saves a format of
    // this source container as this target; 0 when none does.
    int entry_for(int sourceContainer, int convertTarget) const
    {
        const std::vector<SFormatChoice>& choices = main->GetStep1().GetChoices();
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (choices[i].sourceContainer == sourceContainer && choices[i].convertTarget == convertTarget)
                return kFirstFormatCommand + static_cast<int>(i);
        return 0;
    }

    // Runs the event loop until the main window shows `page` (1 to 3) and
    // the pages have taken the report that switched it (page 1 can also be
    // the restart, which goes to the main window alone: there the tests look
    // at the managers, not at the pages).
    bool wait_for_page(int page, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const bool shown = gui_pump_until(
            [&] {
                if (main->GetShownPage() != page)
                    return false;
                if (page == 2)
                    return reports_have(WM_DOWNLOAD_STATE, kestrel::downloader::media_downloader::stateDownloading);
                if (page == 3)
                    return g_pJobSettings->NeedsConversion()
                               ? reports_have(WM_CONVERT_STATUS, ConvertFinished)
                               : reports_have(WM_DOWNLOAD_STATE, kestrel::downloader::media_downloader::stateCompleted);
                return true;
            },
            limit);
        deliver();
        return shown;
    }

    // Runs the event loop until the windows have taken this report of the
    // current job.
    bool wait_for_report(platform::UINT message, platform::WPARAM value,
                         std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const bool taken = gui_pump_until([&] { return reports_have(message, value); }, limit);
        deliver();
        return taken;
    }

    // The download failed: the windows have taken the error and no
    // completion, the program is back on page 1, and one error box gives
    // the download error with `reason` as its second line.
    void expect_download_error(const std::string& reason)
    {
        ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, kestrel::downloader::media_downloader::stateError))
            << box_texts();
        EXPECT_FALSE(reports_have(WM_DOWNLOAD_STATE, kestrel::downloader::media_downloader::stateCompleted));
        EXPECT_EQ(main->GetShownPage(), 1);
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text, kDownloadError + QLatin1Char('\n') + QString::fromUtf8(reason.c_str()));
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    }

    std::string box_texts() const
    {
        std::string all;
        for (const auto& box : boxes)
            all += box.text.toStdString() + "|";
        return all;
    }

    std::unique_ptr<CTidemarkDlg> main;
    std::unique_ptr<platform::message_window> report_log;
    std::vector<std::pair<platform::UINT, platform::WPARAM>> reports;  // state and status reports, in order
    std::vector<platform::message_box_request> boxes;
    std::deque<int> answers;
    std::vector<platform::desktop_request> desktop;
    bool desktop_answer = true;
    bool timed_out = false;
};

} // namespace testing
} // namespace tidemark
