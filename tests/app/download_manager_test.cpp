// The download manager: statistics arithmetic, the check of an address and
// its answer (acceptance rule, stale answers), and downloads from a loopback
// file server with the states and figures its listener windows receive.

#include "DownloadManager.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "JobSettings.h"
#include "WindowMessages.h"
#include "base/string_conv.hpp"
#include "http/http_downloader_queue.hpp"
#include "media/media_types.hpp"
#include "parser/service_hosts.hpp"
#include "platform/event_pump.hpp"
#include "support/loopback_server.hpp"
#include "support/services/service_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::http_downloader_queue;
using kestrel::downloader::media_download_list;
using kestrel::downloader::media_format;
using kestrel::downloader::media_info_handle;
using kestrel::downloader::media_url_handle;
using kestrel::downloader::service_hosts;
using kestrel::downloader::url_parser;
using kestrel::downloader::url_parser_result;
using tidemark::testing::file_server_options;
using tidemark::testing::loopback_file_server;
using tidemark::testing::loopback_site_server;
using tidemark::testing::pump_events_until;
using tidemark::testing::pump_pending_events;
using tidemark::testing::random_bytes;
using tidemark::testing::read_file;
using tidemark::testing::scratch_folder;

const std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();
const std::uint32_t kMaxFigure = std::numeric_limits<std::uint32_t>::max();
const std::uint32_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();

// --- statistics ------------------------------------------------------------

struct update_step {
    std::uint64_t received;
    std::uint32_t now;
    // A resume at this tick before the update (the manager sets the last
    // tick on state 7); 0 for none.
    std::uint32_t resumed_at;
};

struct statistics_case {
    const char* name;
    std::uint64_t total;
    std::uint32_t created;
    std::vector<update_step> steps;
    std::uint32_t elapsed;
    std::uint32_t speed;
    std::uint32_t remaining;
};

TEST(DownloadStatistics, SpeedAndRemainingTime)
{
    const std::uint32_t t = 5000;
    const statistics_case cases[] = {
        {"before the first byte nothing is known", 3000000, t, {{0, t + 10, 0}}, 10, 0, 0},
        {"a third after two seconds", 3000000, t, {{1000000, t + 2000, 0}}, 2000, 500000, 4},
        {"a report in the same millisecond adds no time; its speed is a millisecond's", 3000000, t, {{1000, t, 0}},
         0, 1000000, 2},
        {"reports faster than the clock ticks add only the clock's time", 3000000, t,
         {{100000, t, 0}, {200000, t, 0}, {300000, t + 1, 0}, {400000, t + 1, 0}, {1000000, t + 1000, 0}}, 1000,
         1000000, 2},
        {"the tick count wraps between two reports", 3000000, 0xFFFFFC18u, {{1000000, 1000, 0}}, 2000, 500000, 4},
        {"ten paused seconds are not download time", 3000000, t,
         {{500000, t + 1000, 0}, {1000000, t + 12000, t + 11000}}, 2000, 500000, 4},
        {"more bytes than announced: no remaining time", 1000, t, {{5000, t + 1000, 0}}, 1000, 5000, 0},
        {"no announced length: no remaining time", 0, t, {{5000, t + 1000, 0}}, 1000, 5000, 0},
        {"a length the probe did not learn: no remaining time", kUnknownLength, t, {{5000, t + 1000, 0}}, 1000,
         5000, 0},
        {"faster than 4 GB/s shows the largest figure", 100000000000ull, t, {{10000000000ull, t + 1000, 0}}, 1000,
         kMaxFigure, 9},
        {"a count past 2^63 in one millisecond", kUnknownLength, t, {{0x8000000000000000ull, t + 1, 0}}, 1,
         kMaxFigure, 0},
        {"a remaining time past 2^31 seconds shows the largest signed count", 1ull << 62, t, {{1, t + 1000, 0}},
         1000, 1, kMaxSeconds},
    };
    for (const statistics_case& c : cases) {
        SCOPED_TRACE(c.name);
        SDownloadStatistics s(c.total, c.created);
        EXPECT_EQ(0u, s.received);
        EXPECT_EQ(c.created, s.lastTick);
        for (const update_step& step : c.steps) {
            if (step.resumed_at)
                s.lastTick = step.resumed_at;
            s.Update(step.received, step.now);
        }
        EXPECT_EQ(c.steps.back().received, s.received);
        EXPECT_EQ(c.elapsed, s.elapsed);
        EXPECT_EQ(c.speed, s.speed);
        EXPECT_EQ(c.speed, s.averageSpeed);
        EXPECT_EQ(c.remaining, s.remaining);
    }
}

// What happens to the figures, in order: a report of bytes, a pause or an
// end (the clock stops), a resume (it runs again).
struct clock_event {
    enum kind_type { report, stop, resume } kind;
    std::uint32_t now;
    std::uint64_t received;  // for a report
};

struct at_tick_case {
    const char* name;
    std::uint64_t total;
    std::uint32_t created;
    std::vector<clock_event> events;
    std::uint32_t asked_at;  // the tick the figures are taken at
    std::uint32_t elapsed;
    std::uint32_t speed;
    std::uint32_t remaining;
};

TEST(DownloadStatistics, FiguresAtATickWithNoNewReport)
{
    const std::uint32_t t = 5000;
    const clock_event::kind_type report = clock_event::report;
    const clock_event::kind_type stop = clock_event::stop;
    const clock_event::kind_type resume = clock_event::resume;
    const at_tick_case cases[] = {
        {"at the report itself nothing changes", 3000000, t, {{report, t + 2000, 1000000}}, t + 2000, 2000, 500000,
         4},
        {"a stall: the speed falls and the remaining time grows", 3000000, t, {{report, t + 1000, 1000000}},
         t + 2000, 2000, 500000, 4},
        {"before the first byte nothing is known", 3000000, t, {}, t + 500, 500, 0, 0},
        {"paused: the figures stand still", 3000000, t, {{report, t + 1000, 1000000}, {stop, t + 1000, 0}},
         t + 61000, 1000, 1000000, 2},
        {"after a resume only the time since it counts", 3000000, t,
         {{report, t + 1000, 1000000}, {stop, t + 1000, 0}, {resume, t + 11000, 0}}, t + 12000, 2000, 500000, 4},
        {"ended: the figures stay as they ended", 3000000, t, {{report, t + 1000, 3000000}, {stop, t + 1000, 0}},
         t + 61000, 1000, 3000000, 0},
        {"an unknown length: the speed falls, no remaining time", kUnknownLength, t, {{report, t + 1000, 5000}},
         t + 2000, 2000, 2500, 0},
        {"the tick count wraps during the stall", 3000000, 0xFFFFFA24u, {{report, 0xFFFFFC18u, 1000000}}, 3500,
         5000, 200000, 10},
    };
    for (const at_tick_case& c : cases) {
        SCOPED_TRACE(c.name);
        SDownloadStatistics s(c.total, c.created);
        for (const clock_event& e : c.events) {
            if (e.kind == report)
                s.Update(e.received, e.now);
            else if (e.kind == stop)
                s.StopClock();
            else
                s.ResumeClock(e.now);
        }
        const SDownloadStatistics before = s;
        const SDownloadStatistics at = s.At(c.asked_at);
        EXPECT_EQ(c.elapsed, at.elapsed);
        EXPECT_EQ(c.speed, at.speed);
        EXPECT_EQ(c.speed, at.averageSpeed);
        EXPECT_EQ(c.remaining, at.remaining);
        EXPECT_EQ(s.received, at.received);
        EXPECT_EQ(c.total, at.total);
        // Asking changes nothing: the next report counts from the last one.
        EXPECT_EQ(before.elapsed, s.elapsed);
        EXPECT_EQ(before.lastTick, s.lastTick);
        EXPECT_EQ(before.speed, s.speed);
    }
}

// --- the manager -------------------------------------------------------------

struct received_message {
    platform::UINT message;
    platform::WPARAM wParam;
    // For WM_DOWNLOAD_PROGRESS: the bytes the window pulled on receipt.
    std::uint64_t pulled;
};

// A window that records the manager's messages and, like page 2, pulls the
// statistics on each progress message.
class listener_window {
public:
    explicit listener_window(CDownloadManager*& manager)
        : window_([this, &manager](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
              received_message m{message, wParam, 0};
              if (message == WM_DOWNLOAD_PROGRESS) {
                  SDownloadStatistics s;
                  manager->GetStatistics(s);
                  m.pulled = s.received;
              }
              messages.push_back(m);
          })
    {
    }

    platform::window_handle handle() const { return window_.handle(); }

    std::vector<int> values_of(platform::UINT message) const
    {
        std::vector<int> values;
        for (const received_message& m : messages)
            if (m.message == message)
                values.push_back(static_cast<int>(m.wParam));
        return values;
    }

    std::size_t count_of(platform::UINT message) const { return values_of(message).size(); }

    bool has_state(int state) const
    {
        for (int s : values_of(WM_DOWNLOAD_STATE))
            if (s == state)
                return true;
        return false;
    }

    std::vector<received_message> messages;

private:
    platform::message_window window_;
};

media_format make_format(const std::string& url, const std::string& mime, std::uint64_t length, int container,
                         std::int64_t duration_ms = 0, int quality = 6)
{
    return media_format(boost::make_shared<media_url_handle>(url, mime, length, "", ""),
                        boost::make_shared<media_info_handle>(0, quality, container, 2, 2, duration_ms));
}

boost::shared_ptr<url_parser_result> video_with(const std::vector<media_format>& formats)
{
    return boost::make_shared<url_parser_result>(kestrel::downloader::finish_video_entry(
        formats, "clip", boost::shared_ptr<std::vector<unsigned char>>(), 0, "http://127.0.0.1/watch",
        boost::shared_ptr<kestrel::downloader::subtitles_youtube>()));
}

// Each test has its own manager, job settings aimed at a scratch folder and
// one listener window, and leaves the process-wide download queue idle.
class DownloadManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        tidemark::testing::test_application();
        service_hosts::restore_defaults();
        g_pJobSettings.reset(new CJobSettings);
        std::string folder_path = folder.file("");
        while (!folder_path.empty() && folder_path.back() == '/')
            folder_path.pop_back();
        g_pJobSettings->m_folder = utf8_to_wide(folder_path);
        g_pJobSettings->m_title = L"clip";
        g_pJobSettings->m_sourceContainer = SourceMp4;
        g_pJobSettings->m_convertTarget = TargetNone;
        manager.reset(new CDownloadManager);
        raw_manager = manager.get();
        listener.reset(new listener_window(raw_manager));
        manager->AddListener(listener->handle());
    }

    void TearDown() override
    {
        // No analysis of a test may outlive it (or run into the process's end).
        if (manager) {
            EXPECT_TRUE(manager->WaitForParse(120000)) << "an analysis outlived the test";
        }
        manager.reset();
        listener.reset();
        g_pJobSettings.reset();
        service_hosts::restore_defaults();
        EXPECT_EQ(0u, http_downloader_queue::instance().running_count());
        EXPECT_EQ(0u, http_downloader_queue::instance().waiting_count());
    }

    // Brings the manager to an accepted check of a video with these formats.
    // No site extractor stands here yet, so the analysis's answer is handed
    // to the manager as the parse thread would; a test against a loopback
    // site served to a real extractor reaches the same point through
    // ParseUrl and the WM_URL_PARSED it waits for.
    void accept_video(const std::vector<media_format>& formats)
    {
        manager->OnUrlParsed(video_with(formats), url_parser::no_error, manager->GetRequestId());
        ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
        ASSERT_EQ(std::vector<int>{0}, listener->values_of(WM_URL_PARSED));
        ASSERT_TRUE(manager->GetSelectedItem());
    }

    bool wait_for_state(int state)
    {
        return pump_events_until([&] { return listener->has_state(state); });
    }

    std::wstring source_path() const
    {
        return g_pJobSettings->m_folder + kPathSeparator + g_pJobSettings->GetSourceFileName();
    }

    scratch_folder folder;
    std::unique_ptr<CDownloadManager> manager;
    CDownloadManager* raw_manager = nullptr;
    std::unique_ptr<listener_window> listener;
};

struct acceptance_case {
    const char* name;
    std::vector<media_format> formats;
    url_parser::ErrorCode code;
    int answer;    // WM_URL_PARSED's wParam
    int selected;  // the selected item afterwards
};

TEST_F(DownloadManager, OffersAVideoOnlyWithAFormatTheMenusCanShow)
{
    const std::string u = "http://127.0.0.1:1/v";
    const acceptance_case cases[] = {
        {"only MP4 streams", {make_format(u, "video/mp4", 10, 3), make_format(u, "video/mp4", 20, 3)},
         url_parser::no_error, 0, 0},
        {"an FLV stream", {make_format(u, "video/x-flv", 10, 2)}, url_parser::no_error, 0, 0},
        {"a WebM stream after a 3GPP one", {make_format(u, "video/3gpp", 10, 4), make_format(u, "video/webm", 10, 5)},
         url_parser::no_error, 0, 0},
        {"only 3GPP streams", {make_format(u, "video/3gpp", 10, 4), make_format(u, "video/3gpp", 20, 4)},
         url_parser::no_error, 1, -1},
        {"unknown content type and unknown container", {make_format(u, "application/octet-stream", 10, 1)},
         url_parser::no_error, 1, -1},
        {"unknown content type: the description's container decides",
         {make_format(u, "application/octet-stream", 10, 5)}, url_parser::no_error, 0, 0},
        {"a known content type decides over the description", {make_format(u, "video/3gpp", 10, 3)},
         url_parser::no_error, 1, -1},
        {"a video without formats", {}, url_parser::no_error, 1, -1},
        {"a failed parse", {make_format(u, "video/mp4", 10, 3)}, url_parser::parse_error, 1, -1},
    };
    for (const acceptance_case& c : cases) {
        SCOPED_TRACE(c.name);
        listener->messages.clear();
        const boost::shared_ptr<url_parser_result> result = video_with(c.formats);
        manager->OnUrlParsed(result, c.code, manager->GetRequestId());
        ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
        EXPECT_EQ(std::vector<int>{c.answer}, listener->values_of(WM_URL_PARSED));
        EXPECT_EQ(c.selected, manager->GetSelectedIndex());
        // The result is kept either way: the URL-check dialog tells "can't
        // parse" (no result) from "unexpectedly empty" (a result) by it.
        EXPECT_EQ(result, manager->GetResult());
        EXPECT_EQ(c.selected == 0, static_cast<bool>(manager->GetSelectedItem()));
    }
}

TEST_F(DownloadManager, NothingFoundLeavesNoResult)
{
    manager->OnUrlParsed(boost::shared_ptr<url_parser_result>(), url_parser::nothing_found, manager->GetRequestId());
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    EXPECT_EQ(std::vector<int>{1}, listener->values_of(WM_URL_PARSED));
    EXPECT_FALSE(manager->GetResult());
    EXPECT_FALSE(manager->GetSelectedItem());
}

TEST_F(DownloadManager, AnswersToSupersededChecksAreDropped)
{
    const std::vector<media_format> mp4{make_format("http://127.0.0.1:1/v", "video/mp4", 10, 3)};
    // A check whose dialog was cancelled, then a new one.
    const long first = manager->GetRequestId();
    manager->CancelParse();
    const long second = manager->GetRequestId();
    ASSERT_NE(first, second);

    const boost::shared_ptr<url_parser_result> late = video_with(mp4);
    manager->OnUrlParsed(late, url_parser::no_error, first);
    pump_pending_events();
    EXPECT_TRUE(listener->messages.empty());
    EXPECT_FALSE(manager->GetResult());

    const boost::shared_ptr<url_parser_result> current = video_with(mp4);
    manager->OnUrlParsed(current, url_parser::no_error, second);
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    EXPECT_EQ(current, manager->GetResult());

    // A reset (the start of the next check) makes the current id stale too.
    manager->Reset();
    manager->OnUrlParsed(late, url_parser::no_error, second);
    pump_pending_events();
    EXPECT_EQ(1u, listener->count_of(WM_URL_PARSED));
    EXPECT_FALSE(manager->GetResult());
}

TEST_F(DownloadManager, UnsupportedSitesAreRefusedWithoutAnAnswer)
{
    const wchar_t* refused[] = {
        L"http://example.org/watch?v=1",
        L"http://127.0.0.1:abc/watch",  // an address that does not parse
    };
    for (const wchar_t* url : refused) {
        SCOPED_TRACE(wide_to_utf8(url));
        const long id = manager->GetRequestId();
        EXPECT_FALSE(manager->ParseUrl(url));
        EXPECT_EQ(kestrel::downloader::site_unknown, manager->GetSite());
        EXPECT_EQ(std::wstring(url), manager->GetUrl());
        // The refused check also made any earlier answer stale.
        EXPECT_NE(id, manager->GetRequestId());
    }
    pump_pending_events();
    EXPECT_TRUE(listener->messages.empty());
}

TEST_F(DownloadManager, ASupportedSiteIsAnalysedOnItsOwnThreadAndAnswered)
{
    // The service's host is the loopback address, and the page's port is
    // closed: whatever extractor this program has, the analysis stays on
    // this machine and fails, which the answer says.
    service_hosts::set(service_hosts::youtube, "127.0.0.1");
    ASSERT_TRUE(manager->ParseUrl(L"https://127.0.0.1:1/watch?v=abcdefghijk"));
    EXPECT_EQ(kestrel::downloader::site_youtube, manager->GetSite());
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    EXPECT_EQ(std::vector<int>{1}, listener->values_of(WM_URL_PARSED));
    EXPECT_FALSE(manager->GetSelectedItem());
    EXPECT_EQ(-1, manager->GetSelectedIndex());
}

TEST_F(DownloadManager, WaitForParseIsBoundedAndEndsWithTheAnalysis)
{
    // The page is held: the analysis cannot end until the server lets go.
    loopback_file_server site("<html></html>");
    site.hold();
    service_hosts::set(service_hosts::youtube, "127.0.0.1");
    const std::wstring url = utf8_to_wide(site.url("/watch?v=abcdefghijk"));
    ASSERT_TRUE(manager->ParseUrl(url));
    // A cancelled check and a new one: two analyses run at once.
    manager->CancelParse();
    ASSERT_TRUE(manager->ParseUrl(url));
    EXPECT_FALSE(manager->WaitForParse(50));
    site.release();
    EXPECT_TRUE(manager->WaitForParse(120000));
    EXPECT_TRUE(manager->WaitForParse(0));
    // Only the second check's answer counts.
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    pump_pending_events();
    EXPECT_EQ(1u, listener->count_of(WM_URL_PARSED));
}

// The Metacafe stand-in: its fixture page names two MP4 streams, served
// small; `page_released`, when given, holds the page until it is ready.
std::string serve_metacafe_video(loopback_site_server& site, std::shared_future<void> page_released = {})
{
    const std::string page = tidemark::testing::fixture("metacafe", "watch.html", site.authority());
    site.route("GET", "/watch/11/skateboard/", [page, page_released](const tidemark::testing::site_request&) {
        if (page_released.valid())
            page_released.wait_for(std::chrono::seconds(60));
        tidemark::testing::site_reply reply;
        reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        reply.body = page;
        return reply;
    });
    site.stream("/ItemFiles/mc11.mp4", "video/mp4", 200 * 1024);
    site.stream("/ItemFiles/mc11-hd.mp4", "video/mp4", 300 * 1024);
    return site.url("/watch/11/skateboard/");
}

TEST_F(DownloadManager, ChecksARealPageThenDownloadsItsFirstFormat)
{
    loopback_site_server site;
    service_hosts::set(service_hosts::metacafe, "127.0.0.1");
    const std::string address = serve_metacafe_video(site);

    ASSERT_TRUE(manager->ParseUrl(utf8_to_wide(address)));
    EXPECT_EQ(kestrel::downloader::site_metacafe, manager->GetSite());
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    ASSERT_EQ(std::vector<int>{0}, listener->values_of(WM_URL_PARSED));
    const boost::shared_ptr<media_download_list> item = manager->GetSelectedItem();
    ASSERT_TRUE(item && item->impl);
    ASSERT_FALSE(item->impl->formats.empty());
    const std::uint64_t length = item->impl->formats[0].first->content_length();
    EXPECT_TRUE(length == 200 * 1024 || length == 300 * 1024) << length;

    listener->messages.clear();
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(4));
    pump_pending_events();
    EXPECT_EQ((std::vector<int>{2, 9, 4}), listener->values_of(WM_DOWNLOAD_STATE));
    EXPECT_GE(listener->count_of(WM_DOWNLOAD_PROGRESS), 1u);
    EXPECT_EQ(length, read_file(wide_to_utf8(source_path())).size());

    SDownloadStatistics s;
    manager->GetStatistics(s);
    EXPECT_EQ(length, s.received);
    EXPECT_EQ(length, s.total);
    EXPECT_GT(s.speed, 0u);
    EXPECT_EQ(0u, s.remaining);
}

TEST_F(DownloadManager, TheAnswerOfACancelledRealCheckIsDropped)
{
    loopback_site_server site;
    service_hosts::set(service_hosts::metacafe, "127.0.0.1");
    std::promise<void> release;
    const std::string address = serve_metacafe_video(site, release.get_future().share());

    // The page is held until the check has been cancelled, so its answer
    // is certainly late.
    ASSERT_TRUE(manager->ParseUrl(utf8_to_wide(address)));
    manager->CancelParse();
    release.set_value();
    ASSERT_TRUE(manager->WaitForParse(120000));
    pump_pending_events();
    EXPECT_EQ(0u, listener->count_of(WM_URL_PARSED));
    EXPECT_FALSE(manager->GetResult());
    EXPECT_FALSE(manager->GetSelectedItem());

    // The next check of the same page counts.
    ASSERT_TRUE(manager->ParseUrl(utf8_to_wide(address)));
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_URL_PARSED) == 1; }));
    EXPECT_EQ(std::vector<int>{0}, listener->values_of(WM_URL_PARSED));
    EXPECT_TRUE(manager->GetSelectedItem());
}

TEST_F(DownloadManager, AnAnswerAfterTheManagerIsGoneIsDropped)
{
    // The analysis is not waited for: its callback may run after the
    // manager's end.
    const url_parser::parse_callback callback = manager->MakeParseCallback(manager->GetRequestId());
    manager.reset();
    callback(video_with({make_format("http://127.0.0.1:1/v", "video/mp4", 10, 3)}), url_parser::no_error, "");
    pump_pending_events();
    EXPECT_TRUE(listener->messages.empty());
}

TEST_F(DownloadManager, DownloadsAFormatAndPostsItsStatesAndFigures)
{
    const std::string content = random_bytes(3 * 1024 * 1024, 41);
    loopback_file_server server(content);
    // More listeners: one already closed, one more open; both open ones get
    // every message.
    std::unique_ptr<listener_window> closed(new listener_window(raw_manager));
    manager->AddListener(closed->handle());
    closed.reset();
    listener_window second(raw_manager);
    manager->AddListener(second.handle());

    accept_video({make_format(server.url(), "video/mp4", content.size(), 3)});
    listener->messages.clear();
    manager->StartDownload(0);
    ASSERT_NE(nullptr, manager->GetMediaDownloader());
    ASSERT_TRUE(wait_for_state(4));
    pump_events_until([&] { return second.has_state(4); });

    EXPECT_EQ((std::vector<int>{2, 9, 4}), listener->values_of(WM_DOWNLOAD_STATE));
    EXPECT_EQ((std::vector<int>{2, 9, 4}), second.values_of(WM_DOWNLOAD_STATE));
    EXPECT_EQ(4, manager->GetLastState());
    EXPECT_TRUE(read_file(wide_to_utf8(source_path())) == content);

    // Figures only grow, and the last ones are announced before the end.
    std::uint64_t previous = 0;
    std::uint64_t last_announced = 0;
    bool ended = false;
    for (const received_message& m : listener->messages) {
        if (m.message == WM_DOWNLOAD_PROGRESS) {
            EXPECT_FALSE(ended) << "progress after the end";
            EXPECT_GE(m.pulled, previous);
            previous = last_announced = m.pulled;
        }
        if (m.message == WM_DOWNLOAD_STATE && m.wParam == 4)
            ended = true;
    }
    EXPECT_EQ(content.size(), last_announced);

    SDownloadStatistics s;
    manager->GetStatistics(s);
    EXPECT_EQ(content.size(), s.received);
    EXPECT_EQ(content.size(), s.total);
    EXPECT_GE(s.elapsed, 1u);
    EXPECT_GT(s.speed, 0u);
    EXPECT_EQ(s.speed, s.averageSpeed);
    EXPECT_EQ(0u, s.remaining);
}

TEST_F(DownloadManager, ARangedTransferIsAnnouncedAsDownloadingOnce)
{
    // A stream of the video service (its host word names the loopback
    // address) with a duration is fetched in ranges of 35 seconds of it,
    // each range reporting "downloading" again.
    service_hosts::set(service_hosts::youtube, "127.0.0.1");
    const std::string content = random_bytes(1000000, 42);
    loopback_file_server server(content);
    accept_video({make_format(server.url(), "video/mp4", content.size(), 3, 100000)});
    listener->messages.clear();
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(4));
    EXPECT_GT(server.requests().size(), 1u);
    EXPECT_EQ((std::vector<int>{2, 9, 4}), listener->values_of(WM_DOWNLOAD_STATE));
    EXPECT_TRUE(read_file(wide_to_utf8(source_path())) == content);
}

TEST_F(DownloadManager, PauseAndResumeThroughTheMediaDownloaderArePosted)
{
    const std::string content = random_bytes(512 * 1024, 43);
    loopback_file_server server(content);
    server.hold();
    accept_video({make_format(server.url(), "video/mp4", content.size(), 3)});
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(2));
    EXPECT_EQ(2, manager->GetLastState());
    // The pause takes effect at the transfer's next read.
    manager->GetMediaDownloader()->pause();
    server.release();
    ASSERT_TRUE(wait_for_state(6));
    manager->GetMediaDownloader()->resume();
    ASSERT_TRUE(wait_for_state(4));
    EXPECT_EQ((std::vector<int>{2, 6, 7, 9, 4}), listener->values_of(WM_DOWNLOAD_STATE));
    EXPECT_TRUE(read_file(wide_to_utf8(source_path())) == content);
}

TEST_F(DownloadManager, ANewDownloadReplacesTheRunningOneWithoutItsReports)
{
    const std::string stalled_content = random_bytes(256 * 1024, 44);
    loopback_file_server stalled(stalled_content);
    stalled.hold();
    const std::string content = random_bytes(256 * 1024 + 7, 45);
    loopback_file_server server(content);
    accept_video({make_format(stalled.url(), "video/mp4", stalled_content.size(), 3),
                  make_format(server.url(), "video/mp4", content.size(), 3)});

    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(2));
    g_pJobSettings->m_title = L"second";
    // Replacing stops the first transfer; its cancel belongs to a download
    // nobody shows any more and must not reach the windows.
    manager->StartDownload(1);
    ASSERT_TRUE(wait_for_state(4));
    pump_pending_events();
    EXPECT_EQ((std::vector<int>{2, 2, 9, 4}), listener->values_of(WM_DOWNLOAD_STATE));

    SDownloadStatistics s;
    manager->GetStatistics(s);
    EXPECT_EQ(content.size(), s.total);
    EXPECT_EQ(content.size(), s.received);
    EXPECT_TRUE(read_file(wide_to_utf8(source_path())) == content);
    stalled.release();
}

TEST_F(DownloadManager, ADownloadThatCannotStartIsReportedAsAnError)
{
    // No selected video, a format number out of range, a title that would
    // lead the file out of the chosen folder, a file another download holds
    // (its lock taken since page 1 looked): each reports state 8 (as a
    // failed transfer does), also after an earlier 8.
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(8));
    EXPECT_EQ(nullptr, manager->GetMediaDownloader());

    loopback_file_server server(random_bytes(1000, 46));
    accept_video({make_format(server.url(), "video/mp4", 1000, 3)});
    manager->StartDownload(3);
    g_pJobSettings->m_title = L"../escaped";
    manager->StartDownload(0);
    g_pJobSettings->m_title = L"clip";
    const std::string held = wide_to_utf8(source_path());
    std::ofstream(held, std::ios::binary) << "another download's";
    const int other = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, ::flock(other, LOCK_EX | LOCK_NB));
    manager->StartDownload(0);
    ASSERT_TRUE(pump_events_until([&] { return listener->count_of(WM_DOWNLOAD_STATE) == 4; }));
    EXPECT_EQ((std::vector<int>{8, 8, 8, 8}), listener->values_of(WM_DOWNLOAD_STATE));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ("another download's", read_file(held));
    ::close(other);
}

TEST_F(DownloadManager, ProgressPostsAreCoalescedAndTheLastFiguresAnnounced)
{
    // A download without a transfer (no video selected) still has its
    // figures; its reports are driven here as fast as a loopback transfer
    // could make them, from a thread standing in for the transfer's.
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(8));
    const long id = manager->GetDownloadId();
    const int reports = 20000;
    const auto started = std::chrono::steady_clock::now();
    std::thread transfer([&] {
        for (int i = 1; i <= reports; ++i)
            manager->OnProgress(static_cast<unsigned long long>(i), id);
        manager->OnStateChanged(kestrel::downloader::media_downloader::stateCompleted, id);
    });
    const bool ended = wait_for_state(4);
    transfer.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(ended);

    const std::size_t posts = listener->count_of(WM_DOWNLOAD_PROGRESS);
    // One per interval at most, plus the first and the one before the end.
    EXPECT_LE(posts, static_cast<std::size_t>(took.count()) / CDownloadManager::kProgressPostInterval + 3);
    EXPECT_GE(posts, 1u);
    ASSERT_EQ(WM_DOWNLOAD_STATE, listener->messages.back().message);
    const received_message& before_end = listener->messages[listener->messages.size() - 2];
    EXPECT_EQ(WM_DOWNLOAD_PROGRESS, before_end.message);
    EXPECT_EQ(static_cast<std::uint64_t>(reports), before_end.pulled);

    // Reports of a download that is no longer the current one change nothing.
    manager->OnProgress(1, id - 1);
    manager->OnStateChanged(kestrel::downloader::media_downloader::stateError, id - 1);
    SDownloadStatistics s;
    manager->GetStatistics(s);
    EXPECT_EQ(static_cast<std::uint64_t>(reports), s.received);
    EXPECT_EQ(4, manager->GetLastState());
}

TEST_F(DownloadManager, TheFiguresRunOnWhileDownloadingAndStandStillWhilePausedOrEnded)
{
    // A download without a transfer (no video selected), driven here as its
    // transfer would drive it; it ended at once with an error.
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(8));
    const long id = manager->GetDownloadId();
    using kestrel::downloader::media_downloader;
    auto figures = [&] {
        SDownloadStatistics s;
        manager->GetStatistics(s);
        return s;
    };
    // No report comes, yet figures taken later show more time over the same
    // bytes: a lower speed.
    auto runs_on = [&] {
        const SDownloadStatistics first = figures();
        return pump_events_until([&] {
            const SDownloadStatistics now = figures();
            return now.elapsed > first.elapsed && now.speed < first.speed && now.received == first.received;
        });
    };
    auto stands_still = [&] {
        const SDownloadStatistics first = figures();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const SDownloadStatistics later = figures();
        return later.elapsed == first.elapsed && later.speed == first.speed;
    };

    manager->OnStateChanged(media_downloader::stateDownloading, id);
    manager->OnProgress(1000000, id);
    EXPECT_TRUE(runs_on()) << "downloading";
    manager->OnStateChanged(media_downloader::statePaused, id);
    EXPECT_TRUE(stands_still()) << "paused";
    manager->OnStateChanged(media_downloader::stateResumed, id);
    EXPECT_TRUE(runs_on()) << "resumed";
    manager->OnStateChanged(media_downloader::stateCompleted, id);
    EXPECT_TRUE(stands_still()) << "ended";
}

TEST_F(DownloadManager, OnlyAChangedStateIsPosted)
{
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(8));
    const long id = manager->GetDownloadId();
    using kestrel::downloader::media_downloader;
    for (media_downloader::download_state_t s :
         {media_downloader::stateDownloading, media_downloader::stateDownloading, media_downloader::statePaused,
          media_downloader::stateResumed, media_downloader::stateDownloading, media_downloader::stateDownloading,
          media_downloader::stateCompleted})
        manager->OnStateChanged(s, id);
    ASSERT_TRUE(pump_events_until([&] { return listener->has_state(4); }));
    EXPECT_EQ((std::vector<int>{8, 2, 6, 7, 2, 4}), listener->values_of(WM_DOWNLOAD_STATE));
}

TEST_F(DownloadManager, ResetForgetsTheJobButKeepsTheLastState)
{
    loopback_file_server server(random_bytes(2000, 47));
    accept_video({make_format(server.url(), "video/mp4", 2000, 3)});
    manager->StartDownload(0);
    ASSERT_TRUE(wait_for_state(4));
    manager->Reset();
    EXPECT_FALSE(manager->GetResult());
    EXPECT_EQ(-1, manager->GetSelectedIndex());
    EXPECT_EQ(nullptr, manager->GetMediaDownloader());
    EXPECT_FALSE(manager->HasStatistics());
    EXPECT_EQ(kestrel::downloader::site_none, manager->GetSite());
    EXPECT_EQ(4, manager->GetLastState());
    SDownloadStatistics untouched;
    untouched.received = 123;
    manager->GetStatistics(untouched);
    EXPECT_EQ(123u, untouched.received);
}

}  // namespace
