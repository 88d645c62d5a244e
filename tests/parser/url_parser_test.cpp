#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "parser/service_hosts.hpp"
#include "parser/url_parser.hpp"
#include "support/services/service_test_support.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "support/trickling_server.hpp"

namespace kd = kestrel::downloader;
namespace tt = tidemark::testing;

namespace {

using tidemark::testing::host_override;

struct site_case {
    std::string text;
    kd::site_kind expected;
};

TEST(DetectSite, ClassifiesByHostFragmentInOrder)
{
    const site_case cases[] = {
        {"www.youtube.com/watch?v=abc", kd::site_youtube},            // no scheme
        {"https://www.youtube.com/watch?v=abc", kd::site_youtube},
        {"http://youtu.be/abc", kd::site_youtube},
        {"http://www.rai.tv/dl/RaiTV/programmi/media/x.html", kd::site_rai},
        {"http://rai.tv/x", kd::site_unknown},                         // not the configured host
        {"http://vimeo.com/123", kd::site_vimeo},
        {"http://www.dailymotion.com/video/x1", kd::site_dailymotion},
        {"http://www.facebook.com/video.php?v=1", kd::site_facebook},
        {"http://www.metacafe.com/watch/1/x/", kd::site_metacafe},
        {"see ftp://vimeo.com/x or http://example.com/", kd::site_vimeo},  // leftmost address
        {"see http://vimeo.com/123 now", kd::site_vimeo},              // the address inside the text
        {"http://vimeo.facebook.example/x", kd::site_vimeo},           // the earlier test wins
        {"http://www.youtube.com.vimeo.com/", kd::site_youtube},
        {"http://example.com/?u=www.youtube.com", kd::site_unknown},   // only the host counts
        {"hello", kd::site_unknown},                                    // a word reads as a host
        {"hello world", kd::site_unknown},
        {"", kd::site_none},
        {" www.youtube.com", kd::site_none},
    };
    for (const site_case& c : cases)
        EXPECT_EQ(c.expected, kd::url_parser::detect_site(c.text)) << '"' << c.text << '"';
}

// Schemes and host names are case-insensitive: an address written (or
// pasted) in capitals names its service all the same. Only the host
// counts, whatever the path holds in any case.
TEST(DetectSite, ReadsSchemesAndHostNamesWithoutRegardToCase)
{
    const site_case cases[] = {
        {"HTTP://WWW.YOUTUBE.COM/watch?v=abc", kd::site_youtube},
        {"Https://www.YouTube.com/watch?v=abc", kd::site_youtube},
        {"www.YouTube.com/watch?v=abc", kd::site_youtube},               // no scheme
        {"HTTP://YOUTU.BE/abc", kd::site_youtube},
        {"http://WWW.RAI.TV/dl/RaiTV/programmi/media/x.html", kd::site_rai},
        {"hTTp://Vimeo.com/123", kd::site_vimeo},
        {"see HTTP://VIMEO.COM/123 now", kd::site_vimeo},
        {"http://www.DailyMotion.com/video/x1", kd::site_dailymotion},
        {"WWW.FACEBOOK.COM/video.php?v=1", kd::site_facebook},
        {"HTTPS://User:PW@WWW.METACAFE.COM:80/watch/1/x/", kd::site_metacafe},
        {"HTTP://Example.com/YouTube/watch?v=abc", kd::site_unknown},
        {"HTTP://example.com/?u=WWW.YOUTUBE.COM", kd::site_unknown},
    };
    for (const site_case& c : cases)
        EXPECT_EQ(c.expected, kd::url_parser::detect_site(c.text)) << '"' << c.text << '"';
}

TEST(DetectSite, InvalidUrlThrows)
{
    // A text without "http://" or "https://" gets "http://" in front, so
    // any other scheme then reads as a host with an empty port.
    const char* texts[] = {"ftp://vimeo.com/x", "FTP://Vimeo.com/x", "http://h:8a/p", "HTTP://H:8a/p",
                           "http://h/a%zz"};
    for (const char* text : texts)
        EXPECT_THROW(kd::url_parser::detect_site(text), boost::system::system_error) << text;
}

TEST(DetectSite, FollowsTheConfiguredHosts)
{
    EXPECT_EQ(kd::site_unknown, kd::url_parser::detect_site("http://127.0.0.1:8080/x"));
    {
        host_override short_link(kd::service_hosts::youtube_short_link, "127.0.0.1");
        EXPECT_EQ("127.0.0.1", kd::service_hosts::get(kd::service_hosts::youtube_short_link));
        EXPECT_EQ(kd::site_youtube, kd::url_parser::detect_site("http://127.0.0.1:8080/x"));
        EXPECT_EQ(kd::site_unknown, kd::url_parser::detect_site("http://youtu.be/abc"));
    }
    {
        host_override rai(kd::service_hosts::rai, "localhost");
        EXPECT_EQ(kd::site_rai, kd::url_parser::detect_site("http://localhost:8080/page.html"));
    }
    EXPECT_EQ(kd::site_unknown, kd::url_parser::detect_site("http://127.0.0.1:8080/x"));
    EXPECT_EQ(kd::site_youtube, kd::url_parser::detect_site("http://youtu.be/abc"));
}

TEST(ServiceHosts, DefaultsAndRefusalOfAnEmptyHost)
{
    EXPECT_EQ("youtube", kd::service_hosts::get(kd::service_hosts::youtube));
    EXPECT_EQ("youtu.be", kd::service_hosts::get(kd::service_hosts::youtube_short_link));
    EXPECT_EQ("www.rai.tv", kd::service_hosts::get(kd::service_hosts::rai));
    EXPECT_EQ("video.google.com", kd::service_hosts::get(kd::service_hosts::captions));
    EXPECT_EQ("player.vimeo.com", kd::service_hosts::get(kd::service_hosts::vimeo_player));
    EXPECT_EQ("www.dailymotion.com", kd::service_hosts::get(kd::service_hosts::dailymotion_site));
    EXPECT_THROW(kd::service_hosts::set(kd::service_hosts::vimeo, ""), std::invalid_argument);
    EXPECT_EQ("vimeo", kd::service_hosts::get(kd::service_hosts::vimeo));

    kd::service_hosts::set(kd::service_hosts::metacafe, "127.0.0.1");
    kd::service_hosts::restore_defaults();
    EXPECT_EQ("metacafe", kd::service_hosts::get(kd::service_hosts::metacafe));
}

TEST(ServiceHosts, ReadAndChangedFromSeveralThreads)
{
    boost::thread_group threads;
    for (int t = 0; t < 4; ++t) {
        threads.create_thread([t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0)
                    kd::service_hosts::set(kd::service_hosts::dailymotion, i % 2 ? "dailymotion" : "127.0.0.1");
                else
                    kd::url_parser::detect_site("http://www.dailymotion.com/video/x");
            }
        });
    }
    threads.join_all();
    kd::service_hosts::restore_defaults();
    EXPECT_EQ(kd::site_dailymotion, kd::url_parser::detect_site("http://www.dailymotion.com/video/x"));
}

TEST(UrlHttpsToHttp, ReplacesEveryLowerCaseOccurrence)
{
    const struct {
        std::string in, out;
        bool had_https;
    } cases[] = {
        {"https://a/?r=https://b", "http://a/?r=http://b", true},
        {"http://a/", "http://a/", false},
        {"HTTPS://a/", "HTTPS://a/", false},
        {"x https://a", "x http://a", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.had_https, kd::url_contains_https(c.in)) << c.in;
        std::string url = c.in;
        kd::url_https_to_http(url);
        EXPECT_EQ(c.out, url) << c.in;
    }
}

TEST(UrlParserParse, SiteWithoutExtractorGivesNoResult)
{
    EXPECT_FALSE(kd::url_parser::parse("http://example.com/v", kd::url_parser::single_video));
    EXPECT_FALSE(kd::url_parser::parse("http://", kd::url_parser::single_video));
    EXPECT_THROW(kd::url_parser::parse("http://h:8a/p", kd::url_parser::single_video),
                 boost::system::system_error);
}

// What the parse callback saw, shared with the parse thread so that a late
// callback after a failed wait touches nothing that is gone.
struct callback_record {
    boost::mutex mutex;
    boost::condition_variable done;
    bool called = false;
    int calls = 0;
    boost::thread::id thread;
    boost::shared_ptr<kd::url_parser_result> result;
    kd::url_parser::ErrorCode code = kd::url_parser::no_error;
};

struct async_case {
    std::string url;
    kd::url_parser::ErrorCode expected;
};

TEST(UrlParserParseAsync, DeliversTheOutcomeOnTheParseThread)
{
    const async_case cases[] = {
        {"", kd::url_parser::nothing_found},
        {" ", kd::url_parser::nothing_found},
        {"plain words", kd::url_parser::nothing_found},
        {"https://example.com/video", kd::url_parser::nothing_found},
        {"http://h:8a/p", kd::url_parser::parse_error},
        {"HTTP://H:8a/p", kd::url_parser::parse_error},
    };
    for (const async_case& c : cases) {
        const auto record = boost::make_shared<callback_record>();
        boost::shared_ptr<boost::thread> thread = kd::url_parser::parse_async(
            c.url, [record](boost::shared_ptr<kd::url_parser_result> result, kd::url_parser::ErrorCode code,
                            const std::string&) {
                boost::lock_guard<boost::mutex> lock(record->mutex);
                record->called = true;
                ++record->calls;
                record->thread = boost::this_thread::get_id();
                record->result = result;
                record->code = code;
                record->done.notify_all();
            });
        ASSERT_TRUE(thread);

        boost::unique_lock<boost::mutex> lock(record->mutex);
        const bool called = record->done.timed_wait(lock, boost::posix_time::seconds(5), [&] { return record->called; });
        if (!called)
            thread->detach();
        ASSERT_TRUE(called) << '"' << c.url << '"';
        // The callback has run: the thread is at its end, and must not run
        // on past the test into the process's end.
        lock.unlock();
        thread->join();
        lock.lock();
        EXPECT_EQ(1, record->calls);
        EXPECT_NE(boost::this_thread::get_id(), record->thread) << '"' << c.url << '"';
        EXPECT_EQ(c.expected, record->code) << '"' << c.url << '"';
        EXPECT_FALSE(record->result) << '"' << c.url << '"';
    }
}

// The analysis reads the address with its scheme and host in lower case,
// whatever case they were written in, and keeps the path and the video id
// (which is case-sensitive) as written: the page is asked of the host by
// its lower-case name, at the path given.
TEST(UrlParserParseAsync, AddressesInAnyCaseReachTheExtractorWithTheirSiteInLowerCase)
{
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
    // A host name with letters, which the stand-in answers as YouTube.
    host_override youtube(kd::service_hosts::youtube, "localhost");
    const std::string authority = "localhost:" + std::to_string(site.site().port());
    const std::string watch = "/watch?v=" + std::string(tt::stand_in_video_id);
    const std::string texts[] = {
        "HTTP://LOCALHOST:" + std::to_string(site.site().port()) + watch,
        "Https://LocalHost:" + std::to_string(site.site().port()) + watch,
        "LocalHost:" + std::to_string(site.site().port()) + watch,
    };
    for (const std::string& text : texts) {
        site.site().clear_requests();
        const tt::parse_outcome outcome = tt::parse_and_wait(text);
        ASSERT_TRUE(outcome.called) << text;
        ASSERT_EQ(kd::url_parser::no_error, outcome.code) << text;
        EXPECT_EQ("http://" + authority + watch, outcome.video()->page_url) << text;
        const std::vector<tt::site_request> requests = site.site().requests();
        ASSERT_FALSE(requests.empty()) << text;
        EXPECT_EQ(watch, requests[0].head.target) << text;
        EXPECT_EQ(authority, requests[0].head.header("Host")) << text;
    }
}

struct cancel_case {
    const char* name;
    // The target prefix of the request that trickles; null: the analysis
    // is cancelled before it starts.
    const char* trickled;
};

// An analysis given up on closes the connection of the request under way
// at once and asks for nothing more: not the rest of its page flow, nor the
// further attempts that a failed page leads to. Its callback says it
// failed.
TEST(UrlParserParseAsync, ACancelledAnalysisClosesItsConnectionAndAsksNothingMore)
{
    const cancel_case cases[] = {
        {"the watch page trickles", "/watch"},
        {"the information answer trickles", "/get_video_info"},
        {"cancelled before it starts", nullptr},
    };
    for (const cancel_case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::scratch_directory scratch;
        // The watch page comes at once when it is not the one that trickles;
        // the information answer never does.
        tt::trickling_server site(c.trickled ? c.trickled : "/", std::chrono::milliseconds(200),
                                  [](const tt::request_head& request) {
                                      if (request.target.compare(0, 6, "/watch") == 0)
                                          return tt::http_reply(200, "OK", {{"Content-Length", "13"}}, "<html></html>");
                                      return tt::http_reply(404, "Not Found", {{"Content-Length", "0"}});
                                  });
        host_override youtube(kd::service_hosts::youtube, "127.0.0.1");
        host_override youtube_site(kd::service_hosts::youtube_site, site.authority());
        host_override captions(kd::service_hosts::captions, site.authority());

        const auto work = boost::make_shared<kestrel::cancellation>();
        bool trickled = false;
        std::size_t asked = 0;
        const tt::parse_outcome outcome = tt::wait_for_parse(
            [&](const kd::url_parser::parse_callback& callback) {
                if (!c.trickled)
                    work->cancel();
                const boost::shared_ptr<boost::thread> thread =
                    kd::url_parser::parse_async(site.url("/watch?v=abcdefghijk"), callback, work);
                if (c.trickled) {
                    trickled = site.wait_for_trickle();
                    asked = site.request_count();
                    work->cancel();
                }
                return thread;
            },
            30);
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
        EXPECT_FALSE(outcome.result);
        if (c.trickled) {
            EXPECT_TRUE(trickled);
            EXPECT_TRUE(site.wait_for_close()) << "the cancelled request kept its connection";
            EXPECT_EQ(asked, site.request_count());
        } else {
            EXPECT_EQ(0u, site.connection_count());
        }
    }
}

TEST(UrlParserParseThread, EmptyCallbackDropsTheOutcome)
{
    kd::url_parser::parse_thread("http://h:8a/p", kd::url_parser::single_video, kd::url_parser::parse_callback());
    kd::url_parser::parse_thread("plain", kd::url_parser::playlist, kd::url_parser::parse_callback());
}

TEST(UrlParserException, IsAStdExceptionWithText)
{
    try {
        throw kd::url_parser::exception();
    } catch (const std::exception& e) {
        ASSERT_NE(nullptr, e.what());
        EXPECT_NE(std::string(), e.what());
    }
}

} // namespace
