// The media downloader: range size arithmetic, the choice between the
// ranged and the single-connection transfer, and the relay of commands and
// reports, against real loopback servers.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/string_conv.hpp"
#include "http/http_downloader.hpp"
#include "http/http_downloader_queue.hpp"
#include "media/media_downloader.hpp"
#include "media/media_info_handle.hpp"
#include "media/media_url_handle.hpp"
#include "parser/service_hosts.hpp"
#include "support/loopback_server.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::http_downloader;
using kestrel::downloader::http_downloader_queue;
using kestrel::downloader::media_chunk_size;
using kestrel::downloader::media_downloader;
using kestrel::downloader::media_info_handle;
using kestrel::downloader::media_url_handle;
using kestrel::downloader::service_hosts;
using tidemark::testing::loopback_file_server;
using tidemark::testing::random_bytes;
using tidemark::testing::read_file;
using tidemark::testing::scratch_folder;
using tidemark::testing::state_log;

typedef std::vector<int> states;
const std::uint64_t unknown_length = std::numeric_limits<std::uint64_t>::max();

struct chunk_case {
    std::uint64_t length;
    std::int64_t duration_ms;
    std::uint32_t factor;
    std::uint32_t expected;
};

TEST(MediaChunkSize, FollowsTheAverageRateWithItsWrapArounds)
{
    const chunk_case cases[] = {
        {10000000, 100000, 35, 3500000},          // 100,000 bytes a second, 35 s
        {10000000, 100000, 23, 2300000},          // the same stream from Dailymotion
        {1000, 3000, 35, 11655},                  // 333.3 bytes a second, truncated
        {100, 200000, 35, 0},                     // under one byte a second
        {unknown_length, 2000, 35, 0},            // no length: one open-ended range
        {unknown_length, 1000, 23, 0},
        {unknown_length, 10000, 35, 0},           // not 3,584 bytes a range
        {unknown_length, 60000, 35, 0},           // not 1.4 GB
        {unknown_length, 3600000, 23, 0},
        {200000000, 1000, 35, 2705032704u},      // 7e9 wraps modulo 2^32
        {5000000000ull, 1000, 35, 3201308160u},   // the rate itself is cut to 32 bits
    };
    for (const chunk_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes, " << c.duration_ms << " ms, x" << c.factor);
        EXPECT_EQ(c.expected, media_chunk_size(c.length, c.duration_ms, c.factor));
    }
}

// Each test points service host names at the loopback servers and puts them
// back; each leaves the process-wide queue idle.
class MediaDownloader : public ::testing::Test {
protected:
    void SetUp() override
    {
        service_hosts::restore_defaults();
        ASSERT_EQ(0u, http_downloader_queue::instance().running_count());
        ASSERT_EQ(0u, http_downloader_queue::instance().waiting_count());
    }
    void TearDown() override
    {
        service_hosts::restore_defaults();
        EXPECT_EQ(0u, http_downloader_queue::instance().running_count());
        EXPECT_EQ(0u, http_downloader_queue::instance().waiting_count());
    }

    media_downloader::state_callback states_to(state_log& log)
    {
        return [&log](media_downloader::download_state_t s) {
            log.on_state(static_cast<http_downloader::download_state_t>(s));
        };
    }

    std::unique_ptr<media_downloader> make(const std::string& url, std::uint64_t length, std::int64_t duration_ms,
                                           const std::wstring& path, state_log& log)
    {
        return std::unique_ptr<media_downloader>(new media_downloader(
            path, boost::make_shared<media_url_handle>(url, "video/mp4", length, "c=1", ""),
            boost::make_shared<media_info_handle>(0, 6, 3, 2, 2, duration_ms), states_to(log),
            log.progress_callback()));
    }

    scratch_folder folder;
};

struct choice_case {
    const char* name;
    service_hosts::host_id loopback_as; // the service whose host word names 127.0.0.1
    std::uint64_t length;
    std::int64_t duration_ms;
    const char* range; // the first request's Range header; empty: none (single request)
};

void PrintTo(const choice_case& c, std::ostream* out)
{
    *out << c.name;
}

class MediaDownloaderChoice : public MediaDownloader, public ::testing::WithParamInterface<choice_case> {};

TEST_P(MediaDownloaderChoice, PicksTheTransferByTheStreamsHostAndDuration)
{
    const choice_case& c = GetParam();
    service_hosts::set(c.loopback_as, "127.0.0.1");
    // The stream is as long as its check said: one that ended short of it
    // without telling its own size would be a broken one.
    loopback_file_server server(random_bytes(c.length == unknown_length ? 150000 : c.length, 21));
    const std::wstring path = folder.wfile(L"choice.mp4");
    state_log log;
    std::unique_ptr<media_downloader> md = make(server.url(), c.length, c.duration_ms, path, log);
    ASSERT_TRUE(log.wait_for_end());
    md.reset();

    ASSERT_FALSE(server.requests().empty());
    const auto first = server.requests().front();
    EXPECT_EQ(std::string(c.range), first.header("Range"));
    EXPECT_EQ("c=1", first.header("Cookie"));
    EXPECT_EQ(states{4}, std::vector<int>(1, log.states().back()));
    EXPECT_TRUE(read_file(wide_to_utf8(path)) == server.content());
    EXPECT_EQ(server.content().size(), log.progress());
}

INSTANTIATE_TEST_SUITE_P(
    Sites, MediaDownloaderChoice,
    ::testing::Values(
        choice_case{"YouTubeRangesOf35Seconds", service_hosts::youtube, 10000000, 100000, "bytes=0-3500000"},
        choice_case{"DailymotionRangesOf23Seconds", service_hosts::dailymotion, 10000000, 100000,
                    "bytes=0-2300000"},
        choice_case{"YouTubeWithoutLengthAsksForAnOpenRange", service_hosts::youtube, unknown_length, 2000,
                    "bytes=0-"},
        choice_case{"YouTubeOfTenSecondsWithoutLengthAsksForAnOpenRange", service_hosts::youtube, unknown_length,
                    10000, "bytes=0-"},
        choice_case{"YouTubeWithoutDurationInOneRequest", service_hosts::youtube, 10000000, 0, ""},
        choice_case{"VimeoInOneRequest", service_hosts::vimeo, 10000000, 100000, ""},
        choice_case{"FacebookInOneRequest", service_hosts::facebook, 10000000, 100000, ""},
        choice_case{"MetacafeInOneRequest", service_hosts::metacafe, 10000000, 100000, ""}),
    [](const ::testing::TestParamInfo<choice_case>& info) { return std::string(info.param.name); });

// Created on the UI thread: a stream address that is not a URL must not
// throw there, it fails the download like any other error.
TEST_F(MediaDownloader, AddressThatIsNotAUrlFailsWithoutThrowing)
{
    service_hosts::set(service_hosts::youtube, "127.0.0.1");
    for (std::int64_t duration_ms : {0, 100000}) {
        SCOPED_TRACE(duration_ms);
        state_log log;
        std::unique_ptr<media_downloader> md;
        ASSERT_NO_THROW(md = make("http://127.0.0.1:notaport/v", 10000000, duration_ms,
                                  folder.wfile(L"never.mp4"), log));
        ASSERT_TRUE(log.wait_for_end());
        md.reset();
        EXPECT_EQ(states{8}, log.states());
    }
}

TEST_F(MediaDownloader, RelaysCommandsAndReports)
{
    loopback_file_server server(random_bytes(1024 * 1024, 22));
    server.hold();
    const std::wstring path = folder.wfile(L"relay.mp4");
    state_log log;
    std::unique_ptr<media_downloader> md = make(server.url(), 1024 * 1024, 0, path, log);
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_EQ(1, md->pause());
    server.release();
    ASSERT_TRUE(log.wait_for(6));
    EXPECT_EQ(1, md->resume());
    ASSERT_TRUE(log.wait_for_end());
    md.reset();
    EXPECT_EQ((states{2, 6, 7, 9, 4}), log.states());
    EXPECT_TRUE(read_file(wide_to_utf8(path)) == server.content());
}

TEST_F(MediaDownloader, CommandsBeforeTheQueuedTransferStartsAreForgotten)
{
    // Three transfers hold the queue's slots.
    std::vector<std::unique_ptr<loopback_file_server>> servers;
    std::vector<std::unique_ptr<state_log>> logs;
    std::vector<std::unique_ptr<http_downloader>> blockers;
    for (int i = 0; i < 3; ++i) {
        servers.emplace_back(new loopback_file_server(random_bytes(100000, 30 + i)));
        servers.back()->hold();
        logs.emplace_back(new state_log);
        blockers.emplace_back(new http_downloader(servers.back()->url(), "",
                                                  folder.wfile(L"blocker" + std::to_wstring(i)),
                                                  logs.back()->state_callback(), logs.back()->progress_callback()));
    }

    loopback_file_server server(random_bytes(300000, 23));
    const std::wstring path = folder.wfile(L"queued.mp4");
    state_log log;
    std::unique_ptr<media_downloader> md = make(server.url(), 300000, 0, path, log);
    EXPECT_EQ(1u, http_downloader_queue::instance().waiting_count());
    EXPECT_EQ(1, md->pause());
    EXPECT_EQ(1, md->cancel());

    servers[0]->release();
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ((states{2, 9, 4}), log.states());
    EXPECT_TRUE(read_file(wide_to_utf8(path)) == server.content());

    md.reset();
    for (auto& s : servers)
        s->release();
    blockers.clear();
}

// A body without a length of its own ends where its connection ends: when
// that is short of the size the stream's check announced, the stream broke
// off, whichever transfer fetched it, and the reason says how far it came.
// The partial file stays.
TEST_F(MediaDownloader, ABodyWithoutLengthThatEndsShortOfTheCheckedSizeFails)
{
    const std::string content = random_bytes(400000, 25);
    struct {
        std::uint64_t checked;
        int end;
    } const cases[] = {{600000, 8}, {400000, 4}, {unknown_length, 4}};
    for (bool ranged : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << (ranged ? "ranged" : "single request") << ", checked "
                                              << c.checked);
            service_hosts::restore_defaults();
            if (ranged)
                service_hosts::set(service_hosts::youtube, "127.0.0.1");
            // No Content-Length, and no ranges: the close ends the body.
            tidemark::testing::file_server_options options;
            options.send_content_length = false;
            options.honour_range = false;
            loopback_file_server server(content, options);
            const std::wstring path = folder.wfile(L"short.mp4");
            state_log log;
            std::unique_ptr<media_downloader> md = make(server.url(), c.checked, ranged ? 60000 : 0, path, log);
            ASSERT_TRUE(log.wait_for_end());
            std::uint64_t size = 0;
            EXPECT_FALSE(md->announced_size(size));
            // The error box says how far it came.
            EXPECT_EQ(c.end == 8 ? "The server stopped sending after 400000 of 600000 bytes" : "",
                      md->reply_fault());
            md.reset();
            EXPECT_EQ(c.end, log.states().back());
            EXPECT_TRUE(read_file(wide_to_utf8(path)) == content);
        }
    }
}

// What the transfer learnt of the answer reaches the download's owner.
TEST_F(MediaDownloader, RelaysTheTransfersSizeAndFault)
{
    {
        loopback_file_server server(random_bytes(300000, 26));
        state_log log;
        std::unique_ptr<media_downloader> md = make(server.url(), 200000, 0, folder.wfile(L"size.mp4"), log);
        ASSERT_TRUE(log.wait_for_end());
        std::uint64_t size = 0;
        EXPECT_TRUE(md->announced_size(size));
        EXPECT_EQ(300000u, size);
        EXPECT_EQ("", md->reply_fault());
        EXPECT_EQ(4, log.states().back());
    }
    {
        tidemark::testing::file_server_options options;
        options.content_type = "text/html";
        loopback_file_server server("<html>sign in first</html>", options);
        state_log log;
        std::unique_ptr<media_downloader> md = make(server.url(), 200000, 0, folder.wfile(L"page.mp4"), log);
        ASSERT_TRUE(log.wait_for_end());
        EXPECT_EQ("The server sent a web page instead of the video", md->reply_fault());
        EXPECT_EQ(states{8}, log.states());
    }
}

// Deleting the media downloader while its transfer runs: the cancel reaches
// the caller before the deletion returns, and nothing comes after it.
TEST_F(MediaDownloader, DeletingDuringTheTransferReportsCancelFirst)
{
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "ranged" : "single request");
        service_hosts::restore_defaults();
        if (ranged)
            service_hosts::set(service_hosts::youtube, "127.0.0.1");
        // A slow server: the transfer is still running when it is deleted.
        tidemark::testing::file_server_options slow;
        slow.bytes_per_second = 256 * 1024;
        loopback_file_server server(random_bytes(2 * 1024 * 1024, 24), slow);
        state_log log;
        std::unique_ptr<media_downloader> md =
            make(server.url(), 2 * 1024 * 1024, ranged ? 60000 : 0, folder.wfile(L"deleted.mp4"), log);
        ASSERT_TRUE(log.wait_for_progress(1));
        md.reset();
        const std::vector<int> at_delete = log.states();
        ASSERT_FALSE(at_delete.empty());
        EXPECT_EQ(3, at_delete.back());
        EXPECT_EQ(2, at_delete.front());
        const unsigned long long bytes = log.progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(at_delete, log.states());
        EXPECT_EQ(bytes, log.progress());
    }
}

} // namespace
