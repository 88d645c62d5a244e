// The YouTube extractor end to end: url_parser::parse_async against the
// loopback stand-in of the service, checking the record it delivers and the
// exact requests the stand-in saw.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/url_parser.hpp"
#include "parser/youtube_extractor.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "subtitles/subtitles_youtube.hpp"

namespace kd = kestrel::downloader;
namespace tt = tidemark::testing;

namespace {

// One request as the stand-in must see it; cookie empty means no Cookie
// header at all.
struct expected_request {
    std::string method;
    std::string path;
    std::string query;
    std::string cookie;
};

// The size check is an ASSERT, so a count mismatch returns before any per-request check. Cookie
// presence must follow whether the expected cookie is non-empty. The Connection header must read
// as empty on every request.
void expect_requests(const std::vector<expected_request>& expected, const std::vector<tt::site_request>& seen)
{
    ASSERT_EQ(expected.size(), seen.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const tt::site_request& s = seen[i];
        EXPECT_EQ(expected[i].method, s.head.method) << "request " << i;
        EXPECT_EQ(expected[i].path, s.path) << "request " << i;
        EXPECT_EQ(expected[i].query, s.query) << "request " << i << " " << s.path;
        EXPECT_EQ(!expected[i].cookie.empty(), s.head.has_header("Cookie")) << "request " << i << " " << s.path;
        EXPECT_EQ(expected[i].cookie, s.head.header("Cookie")) << "request " << i << " " << s.path;
        EXPECT_EQ(std::string(), s.head.header("Connection")) << "request " << i;
    }
}

// The requests of the watch-page flow after request 2, for a page whose
// address is path?query: the page again with the cookies, the thumbnail,
// the caption list and the automatic captions, then one probe per stream.
std::vector<expected_request> watch_flow_tail(const std::string& path, const std::string& query,
                                              const std::string& page_cookie, const std::string& probe_cookie)
{
    // The first four requests are fixed. Each watch stream then adds one probe carrying that
    // stream's signature from the table below.
    const std::string id = tt::stand_in_video_id;
    std::vector<expected_request> r = {
        {"GET", path, query, page_cookie},
        {"GET", "/vi/" + id + "/hqdefault.jpg", "", ""},
        {"GET", "/timedtext", "type=list&v=" + id, ""},
        {"GET", "/api/timedtext",
         "hl=en-US&v=" + id + "&key=yttt1&signature=3F1A.9B2C&type=track&lang=en&name&kind=asr&fmt=1", ""},
    };
    // The probes follow the order of watch_streams.
    for (const tt::stand_in_stream& s : tt::youtube_stand_in::watch_streams()) {
        std::string q = "id=" + s.id + "&itag=" + std::to_string(s.itag) + "&signature=";
        const char* signatures[][2] = {{"s22", "A1B2.C3D4"}, {"s43", "E5F6.0A1B"}, {"s34", "7C8D.9E0F"},
                                       {"s18", "1A2B.3C4D"}, {"s36", "5E6F.7A8B"}, {"s17", "9C0D.1E2F"},
                                       {"s13", "3A4B.5C6D"}};
        // A stream id missing from the table keeps an empty "signature=". For example, s5's probe
        // query ends with "signature=".
        for (const auto& sig : signatures) {
            if (s.id == sig[0])
                q += sig[1];
        }
        // Every probe carries the same joined cookie string.
        r.push_back({"HEAD", "/videoplayback", q, probe_cookie});
    }
    return r;
}

struct expected_format {
    std::string stream_id;
    int quality;
    int container;
    int video_codec;
    int audio_codec;
    std::string content_type;
    std::uint64_t length;
};

// Checks each format against its expected row. The address only has to begin with the stream's id
// and "&itag=", which leaves the itag value and the signature free. Every format's duration must
// equal the entry's.
void expect_formats(const std::vector<expected_format>& expected, const kd::media_download_list::Impl& entry,
                    const tt::youtube_stand_in& site, const std::string& cookies)
{
    ASSERT_EQ(expected.size(), entry.formats.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const kd::media_format& f = entry.formats[i];
        ASSERT_TRUE(f.first && f.second);
        EXPECT_EQ(0u, f.first->url().find(site.url("/videoplayback?id=" + expected[i].stream_id + "&itag=")))
            << f.first->url();
        EXPECT_EQ(expected[i].content_type, f.first->content_type()) << i;
        EXPECT_EQ(expected[i].length, f.first->content_length()) << i;
        EXPECT_EQ(cookies, f.first->cookies()) << i;
        EXPECT_EQ(expected[i].quality, f.second->quality()) << i;
        EXPECT_EQ(expected[i].container, f.second->container()) << i;
        EXPECT_EQ(expected[i].video_codec, f.second->video_codec()) << i;
        EXPECT_EQ(expected[i].audio_codec, f.second->audio_codec()) << i;
        EXPECT_EQ(entry.duration_ms, f.second->duration_ms()) << i;
    }
}

// Returns a null pointer unless the result holds exactly one entry, so callers can assert on it
// directly.
boost::shared_ptr<kd::media_download_list> only_entry(const tt::parse_outcome& outcome)
{
    if (!outcome.result || outcome.result->size() != 1)
        return boost::shared_ptr<kd::media_download_list>();
    return outcome.result->get(0);
}

class YoutubeFlow : public ::testing::Test {
protected:
    // Supplies the log files the tests count and read.
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
};

TEST_F(YoutubeFlow, WatchUrlGivesTheWholeRecordThroughTheExactRequests)
{
    const std::string id = tt::stand_in_video_id;
    const std::string page = site.url("/watch?v=" + id + "&feature=related");
    // Written as the user may paste it: HTTPS, which the analysis turns into
    // plain HTTP.
    std::string typed = page;
    typed.replace(0, 4, "https");

    const tt::parse_outcome outcome = tt::parse_and_wait(typed);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = only_entry(outcome);
    ASSERT_TRUE(entry && entry->impl);
    EXPECT_TRUE(entry->parsed);

    const kd::media_download_list::Impl& record = *entry->impl;
    // meta title: numeric references first, then &amp; once, then \u escapes.
    EXPECT_EQ("Harbour Lights &amp; Tides 'at Dusk' caf\xc3\xa9", record.title_utf8);
    EXPECT_EQ(L"Harbour Lights &amp; Tides 'at Dusk' caf\u00e9", record.title());
    // 212 seconds gives 212000 ms.
    EXPECT_EQ(212000, record.duration_ms);
    EXPECT_EQ(page, record.page_url);
    ASSERT_TRUE(record.thumbnail);
    EXPECT_EQ(tt::youtube_stand_in::thumbnail_bytes(),
              std::string(record.thumbnail->begin(), record.thumbnail->end()));

    ASSERT_TRUE(record.subtitles);
    const auto& tracks = record.subtitles->tracks();
    ASSERT_EQ(3u, tracks.size());
    EXPECT_EQ("en", tracks[0].lang_code);
    EXPECT_TRUE(tracks[0].lang_default);
    EXPECT_EQ("Skipper notes", tracks[1].name);
    EXPECT_EQ("transcribed", tracks[2].name);
    // The third track is the automatic caption track; its address is the same one requested in the
    // flow's tail.
    EXPECT_EQ(site.url("/api/timedtext?hl=en-US&v=" + id
                       + "&key=yttt1&signature=3F1A.9B2C&type=track&lang=en&name&kind=asr&fmt=1"),
              tracks[2].url);

    // Quality order, best first, the unknown itag ahead of all; equal
    // qualities in the order accepted; the container from the probe's type.
    expect_formats({{"s13", 1, 4, 1, 1, "video/3gpp", 700},
                    {"s22", 5, 3, 2, 2, "video/mp4", 5000},
                    {"s43", 8, 5, 5, 5, "video/webm", 3000},
                    {"s18", 10, 3, 2, 2, "video/mp4", 2000},
                    {"s5", 10, 2, 3, 3, "video/x-flv", 1000}},
                   record, site, "a=1; b=2");
    // Only the signed address of s22 is checked in full; the others are checked by prefix.
    EXPECT_EQ(site.url("/videoplayback?id=s22&itag=22&signature=A1B2.C3D4"), record.formats[1].first->url());

    // The first page and the information request go without cookies. In the tail, the page refetch
    // sends a=1 from the information answer, and the probes send it joined with the page's b=2.
    std::vector<expected_request> expected = {
        {"GET", "/watch", "v=" + id + "&feature=related", ""},
        {"GET", "/get_video_info", "video_id=" + id + "&el=$el&t=", ""},
    };
    const auto tail = watch_flow_tail("/watch", "v=" + id + "&feature=related", "a=1", "a=1; b=2");
    expected.insert(expected.end(), tail.begin(), tail.end());
    expect_requests(expected, site.site().requests());

    // The watch-page flow leaves exactly one log file.
    EXPECT_EQ(1u, scratch.log_files().size());
}

TEST_F(YoutubeFlow, ShortLinkTakesIdAndTokenFromThePage)
{
    const std::string id = tt::stand_in_video_id;
    // The address is just the id path, so the token must come from the page.
    const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/" + id));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = only_entry(outcome);
    ASSERT_TRUE(entry && entry->impl);
    EXPECT_EQ(5u, entry->impl->formats.size());
    // The record keeps the short address as its page address.
    EXPECT_EQ(site.url("/" + id), entry->impl->page_url);

    std::vector<expected_request> expected = {
        {"GET", "/" + id, "", ""},
        // The token's "/" and "=" travel percent-encoded.
        {"GET", "/get_video_info", "video_id=" + id + "&el=$el&t=vjVQa1PpcF%2FO2kZ0jA3Iv%3D", ""},
    };
    // The tail's page refetch uses the short path with an empty query.
    const auto tail = watch_flow_tail("/" + id, "", "a=1", "a=1; b=2");
    expected.insert(expected.end(), tail.begin(), tail.end());
    expect_requests(expected, site.site().requests());
}

TEST_F(YoutubeFlow, EmbedUrlRunsTheEmbedFlowAndWritesNoLog)
{
    const std::string id = tt::stand_in_video_id;
    const std::string embed = site.url("/embed/" + id);
    const tt::parse_outcome outcome = tt::parse_and_wait(embed);
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = only_entry(outcome);
    ASSERT_TRUE(entry && entry->impl);
    const kd::media_download_list::Impl& record = *entry->impl;

    // The embed page's title is taken as it stands.
    EXPECT_EQ("Harbour Lights &amp; Tides", record.title_utf8);
    EXPECT_EQ(212000, record.duration_ms);
    EXPECT_EQ(embed, record.page_url);
    ASSERT_TRUE(record.thumbnail);
    EXPECT_EQ(tt::youtube_stand_in::thumbnail_bytes(),
              std::string(record.thumbnail->begin(), record.thumbnail->end()));
    ASSERT_TRUE(record.subtitles);
    EXPECT_EQ(3u, record.subtitles->tracks().size());

    // The older map form: itag and address pairs.
    ASSERT_EQ(2u, record.formats.size());
    // Embed addresses carry no signature parameter.
    EXPECT_EQ(site.url("/videoplayback?id=e22&itag=22"), record.formats[0].first->url());
    EXPECT_EQ(5, record.formats[0].second->quality());
    EXPECT_EQ(site.url("/videoplayback?id=e18&itag=18"), record.formats[1].first->url());
    EXPECT_EQ("e=3", record.formats[1].first->cookies());

    // The embed flow fetches the thumbnail and captions before the information request. Its
    // caption query puts v and key before hl, unlike the watch flow.
    const std::vector<expected_request> expected = {
        {"GET", "/embed/" + id, "", ""},
        {"GET", "/vi/" + id + "/hqdefault.jpg", "", ""},
        {"GET", "/timedtext", "type=list&v=" + id, ""},
        {"GET", "/api/timedtext", "v=" + id + "&key=yttt1&hl=en-US&type=track&lang=en&name&kind=asr&fmt=1", ""},
        // The embed page's cookies go with the information request.
        {"GET", "/get_video_info", "video_id=" + id + "&hl=en_US&eurl=unknown&el=embedded", "e=3"},
        {"HEAD", "/videoplayback", "id=e22&itag=22", "e=3"},
        {"HEAD", "/videoplayback", "id=e18&itag=18", "e=3"},
    };
    expect_requests(expected, site.site().requests());

    // The embed flow on its own writes no log.
    EXPECT_TRUE(scratch.log_files().empty());
}

TEST(YoutubeEmbeddedUrl, IsTheEmbedPathWithoutPlayerEmbedded)
{
    // Only the lowercase "/embed/" path counts, and only without feature=player_embedded.
    const struct {
        const char* url;
        bool embedded;
    } cases[] = {
        {"http://www.youtube.com/embed/abc", true},
        {"http://www.youtube.com/embed/abc?feature=player_embedded", false},
        {"http://www.youtube.com/watch?v=abc&feature=player_embedded", false},
        {"http://www.youtube.com/watch?v=abc", false},
        {"http://www.youtube.com/EMBED/abc", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.embedded, kd::is_embedded_url(c.url)) << c.url;
}

TEST_F(YoutubeFlow, StreamsThatAllFailTheirProbesRunAllThreeAttempts)
{
    site.fail_every_probe();
    const std::string id = tt::stand_in_video_id;
    const std::string page = site.url("/watch?v=" + id);

    const tt::parse_outcome outcome = tt::parse_and_wait(page);
    ASSERT_TRUE(outcome.called);
    // The third attempt's entry comes back even without a format.
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    const auto entry = only_entry(outcome);
    ASSERT_TRUE(entry && entry->impl);
    EXPECT_TRUE(entry->impl->formats.empty());
    // The entry delivered comes from the third attempt, so it carries the embed address and the
    // embed page's title.
    EXPECT_EQ(site.url("/embed/" + id), entry->impl->page_url);
    EXPECT_EQ("Harbour Lights &amp; Tides", entry->impl->title_utf8);

    // The pages and answers, leaving out thumbnails, captions and probes.
    std::vector<std::string> pages;
    for (const tt::site_request& r : site.site().requests()) {
        // The query is appended after "?" even when empty, which is why the embed entry below ends
        // in "?".
        if (r.path == "/watch" || r.path == "/get_video_info" || r.path.find("/embed/") == 0)
            pages.push_back(r.head.method + " " + r.path + "?" + r.query);
    }
    const std::string watch = "GET /watch?v=" + id;
    const std::vector<std::string> expected = {
        // 1: the watch-page flow on the address.
        watch, "GET /get_video_info?video_id=" + id + "&el=$el&t=", watch,
        // 2: the address again, then the flow on the canonical watch address.
        watch, watch, "GET /get_video_info?video_id=" + id + "&el=$el&t=", watch,
        // 3: the address again, then the embed-page flow.
        watch, "GET /embed/" + id + "?", "GET /get_video_info?video_id=" + id + "&hl=en_US&eurl=unknown&el=embedded",
    };
    EXPECT_EQ(expected, pages);
    // 8 + 8 + 2 = 18 probes: eight watch streams on each of the first two attempts, two embed
    // streams on the third.
    EXPECT_EQ(8u + 8u + 2u, site.count("HEAD", "/videoplayback"));

    const std::vector<std::string> logs = scratch.log_files();
    ASSERT_EQ(1u, logs.size());
    const std::string log = tt::read_file(logs[0]);
    // Each attempt leaves its banner in the one log file; the third names the embed address.
    EXPECT_NE(std::string::npos, log.find("PARSE_URL_IMPL2: " + page));
    EXPECT_NE(std::string::npos, log.find("PARSE_URL_IMPL3: " + page));
    EXPECT_NE(std::string::npos, log.find("PARSE_URL_EMBEDDED (" + site.url("/embed/" + id) + "):"));
}

TEST_F(YoutubeFlow, FailedFirstRequestOfTheThirdAttemptFailsTheParse)
{
    // The page answers twice (the first requests of attempts 1 and 2), then
    // no more; the information request always fails, so neither of the
    // first two attempts gets past it.
    auto served = std::make_shared<std::atomic<int>>(0);
    const std::string page_body = site.fixture("watch.html");
    site.site().route("GET", "/shortpage", [served, page_body](const tt::site_request&) {
        tt::site_reply reply;
        // fetch_add returns the previous value, so calls 0 and 1 get the page and every later call
        // gets a 404.
        if (served->fetch_add(1) < 2) {
            reply.headers = {{"Content-Type", "text/html"}};
            reply.body = page_body;
        } else {
            reply.status = 404;
            reply.reason = "Not Found";
        }
        return reply;
    });
    // The information request fails on every attempt with a 503.
    site.site().route("GET", "/get_video_info", [](const tt::site_request&) {
        tt::site_reply reply;
        reply.status = 503;
        reply.reason = "Service Unavailable";
        return reply;
    });

    const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/shortpage"));
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(kd::url_parser::parse_error, outcome.code);
    EXPECT_FALSE(outcome.result);
    // Three fetches: the first request of each of the three attempts.
    EXPECT_EQ(3u, site.count("GET", "/shortpage"));
    // The third attempt stops at its failed page fetch, so the embed page is never fetched.
    EXPECT_EQ(0u, site.count("GET", "/embed/" + std::string(tt::stand_in_video_id)));

    // The failed information request leaves its log line followed directly
    // by the next attempt's banner.
    const std::vector<std::string> logs = scratch.log_files();
    ASSERT_EQ(1u, logs.size());
    const std::string log = tt::read_file(logs[0]);
    // The address names no id, so id and token come from the page.
    const std::string info_url = site.url("/get_video_info?video_id=" + std::string(tt::stand_in_video_id)
                                          + "&el=$el&t=vjVQa1PpcF%2FO2kZ0jA3Iv%3D");
    // The failed information request's log entry is empty and is followed at once by the second
    // attempt's banner.
    EXPECT_NE(std::string::npos, log.find("DOWNLOAD_PAGE2 (" + info_url + "):\n"
                                          "\n\n========================================================-\n"
                                          "PARSE_URL_IMPL2: "));
    EXPECT_NE(std::string::npos, log.find("PARSE_URL_IMPL3: "));
}

TEST_F(YoutubeFlow, ProbesCarryTheCookiesOfBothAnswersJoined)
{
    const struct {
        const char* info_cookie;  // set by the information answer
        const char* page_cookie;  // set by the watch page
        const char* probe_cookie; // what every probe must send
    } cases[] = {
        {"a=1", "b=2", "a=1; b=2"},
        {"", "b=2", "; b=2"},  // only the page set one: the separator stays in front
        {"a=1", "", "a=1"},
        {"", "", ""},
    };
    const std::string id = tt::stand_in_video_id;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.info_cookie) + " / " + c.page_cookie);
        tt::header_pairs info_headers;
        // A non-empty C string means this answer sets a cookie.
        if (*c.info_cookie)
            info_headers.emplace_back("Set-Cookie", std::string(c.info_cookie) + "; path=/");
        tt::header_pairs page_headers;
        if (*c.page_cookie)
            page_headers.emplace_back("Set-Cookie", std::string(c.page_cookie) + "; path=/");
        // Both answers are registered again for each case with that case's Set-Cookie header, if
        // any.
        site.site().page("/get_video_info", site.fixture("video_info.txt"), "text/plain", info_headers);
        site.site().page("/watch", site.fixture("watch.html"), "text/html", page_headers);
        // Cleared so that only this case's probes are counted.
        site.site().clear_requests();

        const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/watch?v=" + id));
        ASSERT_TRUE(outcome.called);
        ASSERT_EQ(kd::url_parser::no_error, outcome.code);

        std::size_t probes = 0;
        for (const tt::site_request& r : site.site().requests()) {
            if (r.head.method != "HEAD")
                continue;
            ++probes;
            // A Cookie header must appear only when the expected joined value is non-empty; with
            // both cookies absent, no header is sent.
            EXPECT_EQ(*c.probe_cookie != 0, r.head.has_header("Cookie"));
            EXPECT_EQ(c.probe_cookie, r.head.header("Cookie"));
        }
        // One probe per watch stream, eight in all, in every case.
        EXPECT_EQ(8u, probes);
    }
}

TEST(YoutubeDuration, LowThirtyTwoBitsOfTheSecondsTimesAThousandWrapped)
{
    // Worked cases: 2147484 × 1000 = 2147484000, and subtracting 2^32 (4294967296) gives
    // -2147483296. 2^32 + 5 keeps only 5, giving 5000. The int64 maximum has low 32 bits of all
    // ones, which is -1, giving -1000.
    const struct {
        std::int64_t seconds;
        std::int32_t ms;
    } cases[] = {
        {0, 0},
        {212, 212000},
        {2147483, 2147483000},
        {2147484, -2147483296},             // past 2^31 ms: wraps like 32-bit arithmetic
        {4294967296LL + 5, 5000},           // only the low 32 bits of the seconds count
        {-1, -1000},
        {9223372036854775807LL, -1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ms, kd::youtube_duration_ms(c.seconds)) << c.seconds;
}

} // namespace
