// Page 2's figures line and bar belong to the job under way: empty (to
// screen readers too) and at 0 when a download or a conversion starts, until
// that job's own first figures; while a download runs they go on with the
// time even when the server sends nothing; and a fast download's time is the
// clock's, however often the transfer reports.

#include <QAccessible>
#include <QLabel>

#include <chrono>
#include <string>

#include "DisplayTexts.h"
#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"

using namespace tidemark::testing;

namespace {

class DownloadFiguresTest : public TidemarkFixture {
protected:
    // Offers the one MP4 stream `server` holds under `title`, and picks it.
    void download(const loopback_file_server& server, const std::string& title)
    {
        answer_check({format(server.url("/" + title + ".mp4"), "video/mp4", server.content().size(), 4, 3)}, title);
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), folder.path()));
    }

    // Nothing shown: no line, nothing for a screen reader, an empty bar.
    static void expect_no_figures(CStep2Dialog& page)
    {
        EXPECT_EQ(page.GetTextLine().text(), QString());
        QAccessibleInterface* line = QAccessible::queryAccessibleInterface(&page.GetTextLine());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text(QAccessible::Name), QString());
        EXPECT_EQ(page.GetProgressBar().GetPos(), 0);
    }

    ScratchFolder folder;
};

TEST_F(DownloadFiguresTest, ASecondJobShowsNoFiguresUntilItsOwn)
{
    CTidemarkDlg& dlg = open_main();
    CStep2Dialog& page = dlg.GetStep2();
    loopback_file_server first(random_bytes(256 * 1024));
    download(first, "first");
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    ASSERT_FALSE(page.GetTextLine().text().isEmpty());

    dlg.GetStep3().OnDownloadNew();
    deliver();
    // The second server answers, but holds its first byte back.
    loopback_file_server second(random_bytes(512 * 1024));
    second.hold();
    download(second, "second");
    ASSERT_TRUE(wait_for_page(2)) << box_texts();
    expect_no_figures(page);
    // Refreshes come and go meanwhile; the line stays empty.
    gui_pump_until([] { return false; }, std::chrono::milliseconds(3 * CStep2Dialog::kFiguresRefreshMs));
    expect_no_figures(page);

    second.release();
    ASSERT_TRUE(gui_pump_until([&] { return !page.GetTextLine().text().isEmpty(); }));
    EXPECT_TRUE(wait_for_page(3)) << box_texts();
}

TEST_F(DownloadFiguresTest, AConversionStartsWithNoFigures)
{
    g_pJobSettings->m_folder = folder.wide();
    g_pJobSettings->m_title = L"clip";
    g_pJobSettings->m_sourceContainer = SourceFlv;
    g_pJobSettings->m_convertTarget = TargetMp4;
    CStep2Dialog& page = open_main().GetStep2();
    // The download's last figures.
    SDownloadStatistics statistics;
    statistics.received = statistics.total = 64 * 1024 * 1024;
    statistics.speed = 2 * 1024 * 1024;
    page.ShowDownloadProgress(statistics);
    ASSERT_FALSE(page.GetTextLine().text().isEmpty());

    ASSERT_TRUE(PostToWindow(page.GetSafeHwnd(), WM_CONVERT_STATUS, ConvertStarted, 0));
    deliver();
    expect_no_figures(page);
}

TEST_F(DownloadFiguresTest, AServerThatStopsSendingShowsTheTimePassing)
{
    // 1 MiB of 8, then nothing more, the connection left open.
    file_server_options options;
    options.stall_after_bytes = 1024 * 1024;
    loopback_file_server server(random_bytes(8 * 1024 * 1024), options);
    CTidemarkDlg& dlg = open_main();
    CStep2Dialog& page = dlg.GetStep2();
    QLabel& line = page.GetTextLine();
    int progress_messages = 0;
    platform::message_window counter([&](platform::UINT message, platform::WPARAM, platform::LPARAM) {
        if (message == WM_DOWNLOAD_PROGRESS)
            ++progress_messages;
    });
    g_pDownloadManager->AddListener(counter.handle());

    download(server, "stalled");
    ASSERT_TRUE(wait_for_page(2)) << box_texts();
    auto figures = [] {
        SDownloadStatistics statistics;
        g_pDownloadManager->GetStatistics(statistics);
        return statistics;
    };
    ASSERT_TRUE(gui_pump_until([&] { return figures().received == options.stall_after_bytes; }));
    deliver();
    const QString stalled = line.text();
    const int reports = progress_messages;
    const SDownloadStatistics before = figures();

    // No report comes, and still the line moves on within a second or two.
    ASSERT_TRUE(gui_pump_until([&] { return line.text() != stalled; }, std::chrono::seconds(10)))
        << stalled.toStdString();
    EXPECT_EQ(progress_messages, reports);
    const SDownloadStatistics after = figures();
    EXPECT_EQ(after.received, before.received);
    EXPECT_LT(after.speed, before.speed);
    EXPECT_GT(after.remaining, before.remaining);
    EXPECT_TRUE(line.text().contains(QStringLiteral(" - 1.0 MB of 8.0 MB ("))) << line.text().toStdString();
    EXPECT_EQ(dlg.GetShownPage(), 2);
}

TEST_F(DownloadFiguresTest, AFastDownloadIsTimedByTheClock)
{
    // Served in 64 KiB pieces as fast as loopback goes: the transfer reports
    // many times per millisecond.
    loopback_file_server server(random_bytes(64 * 1024 * 1024));
    CTidemarkDlg& dlg = open_main();
    const auto started = std::chrono::steady_clock::now();
    download(server, "fast");
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    SDownloadStatistics statistics;
    g_pDownloadManager->GetStatistics(statistics);
    ASSERT_EQ(statistics.received, server.content().size());
    // The download time lies within the time the test waited (the tick
    // count is in whole milliseconds: one more may show), and page 3's
    // average speed is the size over that time.
    EXPECT_LE(statistics.elapsed, static_cast<std::uint32_t>(taken.count()) + 1)
        << "shown " << statistics.elapsed << " ms of download time in " << taken.count() << " ms";
    const double expected = static_cast<double>(statistics.received) * 1000.0 / std::max<std::uint32_t>(statistics.elapsed, 1);
    EXPECT_NEAR(statistics.averageSpeed, expected, expected * 0.001 + 1);
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().contains(
        QString::fromStdWString(L"Avg Download Speed: " + FormatSize(statistics.averageSpeed) + L"/sec")));
}

// The check said one size, the stream's own answer another (the file was
// replaced meanwhile, or the check's server told it wrong): page 2 counts
// toward the size of what is actually downloaded.
TEST_F(DownloadFiguresTest, TheTotalIsTheSizeTheDownloadsAnswerAnnounced)
{
    file_server_options options;
    options.stall_after_bytes = 1024 * 1024;
    loopback_file_server server(random_bytes(6000000), options);
    CTidemarkDlg& dlg = open_main();
    QLabel& line = dlg.GetStep2().GetTextLine();
    answer_check({format(server.url("/larger.mp4"), "video/mp4", 4000000, 4, 3)}, "larger");
    dlg.GetStep1().BuildFormatMenus();
    ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), folder.path()));
    ASSERT_TRUE(wait_for_page(2)) << box_texts();

    ASSERT_TRUE(gui_pump_until([&] { return line.text().contains(QStringLiteral(" - 1.0 MB of ")); }))
        << line.text().toStdString();
    EXPECT_TRUE(line.text().contains(QStringLiteral(" - 1.0 MB of 5.7 MB ("))) << line.text().toStdString();
    SDownloadStatistics statistics;
    g_pDownloadManager->GetStatistics(statistics);
    EXPECT_EQ(statistics.total, 6000000u);
}

} // namespace
