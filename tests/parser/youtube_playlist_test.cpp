// YouTube playlists through the parse thread in playlist mode, against the
// loopback stand-in: the page, one batch POST for every id, one caption
// list per video.

#include <random>
#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <gtest/gtest.h>

#include "http/text_decoding.hpp"

#include "parser/url_parser.hpp"
#include "parser/youtube_playlist.hpp"
#include "support/services/service_test_support.hpp"
#include "support/services/youtube_stand_in.hpp"
#include "subtitles/subtitles_youtube.hpp"

namespace kd = kestrel::downloader;
namespace tt = tidemark::testing;

namespace {

class YoutubePlaylist : public ::testing::Test {
protected:
    tt::youtube_stand_in site;

    // Routes the batch POST to a fixed reply with this body and status; any status other than 200
    // gets the reason "Not Found". Body and status are captured by value because the handler runs
    // after this call has returned.
    void answer_batch_with(const std::string& body, int status = 200)
    {
        site.site().route("POST", "/video_info_ajax", [body, status](const tt::site_request&) {
            tt::site_reply reply;
            reply.status = status;
            reply.reason = status == 200 ? "OK" : "Not Found";
            reply.headers = {{"Content-Type", "application/json"}};
            reply.body = body;
            return reply;
        });
    }
};

TEST_F(YoutubePlaylist, OneEntryPerVideoFromOneBatchRequest)
{
    const tt::parse_outcome outcome = tt::parse_playlist_and_wait(site.url("/playlist?list=PLtmk1"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    ASSERT_TRUE(outcome.result);
    // Three entries, one per id in the page's data attribute, in page order.
    ASSERT_EQ(3u, outcome.result->size());

    const struct {
        const char* id;
        const char* title;
        const wchar_t* wide_title;
    } expected[] = {
        {"a1", "Harbour at dawn", L"Harbour at dawn"},
        {"b2", "Caf\xc3\xa9 on the quay", L"Caf\u00e9 on the quay"},  // a \u escape in the answer
        {"c3", "Night tide", L"Night tide"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto entry = outcome.result->get(i);
        ASSERT_TRUE(entry && entry->impl);
        // Playlist entries are left unparsed: only the title, the page address and the subtitles
        // are filled, from the batch answer and the caption lists.
        EXPECT_FALSE(entry->parsed);
        EXPECT_EQ(expected[i].title, entry->impl->title_utf8);
        EXPECT_EQ(expected[i].wide_title, entry->title());
        EXPECT_EQ(site.url(std::string("/watch?v=") + expected[i].id), entry->impl->page_url);
        EXPECT_EQ(0, entry->impl->duration_ms);
        EXPECT_FALSE(entry->impl->thumbnail);
        EXPECT_TRUE(entry->impl->formats.empty());
        ASSERT_TRUE(entry->impl->subtitles);
        // The list's two tracks; without a caption address there is no
        // automatic track.
        EXPECT_EQ(2u, entry->impl->subtitles->tracks().size());
    }

    const std::vector<tt::site_request> seen = site.site().requests();
    // Exactly five requests: the page, the batch and three caption lists.
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("GET", seen[0].head.method);
    EXPECT_EQ("/playlist", seen[0].path);

    const tt::site_request& batch = seen[1];
    EXPECT_EQ("POST", batch.head.method);
    EXPECT_EQ("/video_info_ajax", batch.path);
    // The count parameter is sent with an empty value.
    EXPECT_EQ("action_get_videos_data=1&count=", batch.query);
    // The ids are joined with commas, and the commas are percent-encoded as %2C in the form body.
    EXPECT_EQ("video_ids=a1%2Cb2%2Cc3", batch.body);
    EXPECT_EQ("application/x-www-form-urlencoded", batch.head.header("Content-Type"));
    // Content-Length must equal the body's byte count.
    EXPECT_EQ(std::to_string(batch.body.size()), batch.head.header("Content-Length"));
    // The batch POST carries no cookie and no Connection header, but it does send a non-empty
    // User-Agent.
    EXPECT_FALSE(batch.head.has_header("Cookie"));
    EXPECT_FALSE(batch.head.has_header("Connection"));
    EXPECT_NE(std::string(), batch.head.header("User-Agent"));

    // Caption lists come after the batch, one per id, in playlist order.
    const char* ids[] = {"a1", "b2", "c3"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("GET", seen[2 + i].head.method);
        EXPECT_EQ("/timedtext", seen[2 + i].path);
        EXPECT_EQ(std::string("type=list&v=") + ids[i], seen[2 + i].query);
    }
}

// Each case makes the batch answer useless. The parse still calls back, reports nothing_found and
// gives a present but empty result. Only the failed request may write to stderr; the other cases
// must leave it empty.
TEST_F(YoutubePlaylist, AnswersWithoutUsableRecordsGiveAnEmptyResult)
{
    const struct {
        const char* why;
        std::string body;
        int status;
    } cases[] = {
        {"not JSON", "<html>busy</html>", 200},
        {"a title that is not UTF-8", "{\"data\": [{\"encrypted_id\": \"a1\", \"title\": \"caf\xe9\"}]}", 200},
        {"no data member", "{\"status\": \"ok\"}", 200},
        {"the request fails", "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Re-routes the batch answer for this case before parsing.
        answer_batch_with(c.body, c.status);
        ::testing::internal::CaptureStderr();
        const tt::parse_outcome outcome = tt::parse_playlist_and_wait(site.url("/playlist"));
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(kd::url_parser::nothing_found, outcome.code);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(0u, outcome.result->size());
        // For a 404 the log line must start at the very beginning of the captured output; find()
        // returning 0 checks that.
        if (c.status != 200)
            EXPECT_EQ(0u, errors.find("[kestrel::downloader::receive_youtube_info] unable to open URL: "))
                << errors;
        else
            EXPECT_EQ(std::string(), errors);
    }
}

// The answer holds two members named "data" and one named "other". Records come from every data
// member in document order, "other" is ignored, and any field missing from a record stays an empty
// string.
TEST_F(YoutubePlaylist, RecordsOfEveryDataMemberInOrder)
{
    answer_batch_with("{\"data\": [{\"encrypted_id\": \"a1\", \"title\": \"One\"}],"
                      " \"other\": [{\"encrypted_id\": \"zz\", \"title\": \"Not a record\"}],"
                      " \"data\": [{\"username\": \"u\", \"title\": \"No id\"}, {\"encrypted_id\": \"c3\"}]}");
    std::vector<kd::youtube_video_info> records;
    // Records are not matched to the ids asked for: b2 gets no record, and the second record has
    // no id at all.
    ASSERT_TRUE(kd::receive_youtube_video_infos({"a1", "b2", "c3"}, records));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("a1", records[0].encrypted_id);
    EXPECT_EQ("One", records[0].title);
    EXPECT_EQ(L"One", records[0].title_wide);
    EXPECT_EQ("u", records[1].username);
    EXPECT_EQ("", records[1].encrypted_id);
    EXPECT_EQ("c3", records[2].encrypted_id);
    EXPECT_EQ("", records[2].title);

    // A record without an id still becomes an entry, its address ending in
    // "watch?v=".
    std::vector<boost::shared_ptr<kd::media_download_list>> entries;
    // The same answer read through get_youtube_playlist also gives three entries.
    ASSERT_TRUE(kd::get_youtube_playlist(site.url("/playlist"), entries));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(site.url("/watch?v="), entries[1]->impl->page_url);
}

TEST_F(YoutubePlaylist, PageWithoutIdsOrWithoutAnswer)
{
    site.site().page("/noids", "<html><div id=\"playlist-bar\"></div></html>");
    const tt::parse_outcome empty = tt::parse_playlist_and_wait(site.url("/noids"));
    ASSERT_TRUE(empty.called);
    EXPECT_EQ(kd::url_parser::nothing_found, empty.code);
    // Nothing is asked for when the page names no video.
    EXPECT_EQ(0u, site.count("POST", "/video_info_ajax"));

    const tt::parse_outcome missing = tt::parse_playlist_and_wait(site.url("/no-such-playlist"));
    ASSERT_TRUE(missing.called);
    EXPECT_EQ(kd::url_parser::parse_error, missing.code);
    EXPECT_FALSE(missing.result);
}

// get_playlist_video_ids returns whether ids were found. On a find it replaces the vector with the
// comma-split parts; otherwise it leaves the vector as it was, which the "kept" placeholder shows.
TEST(YoutubePlaylistIds, FromTheDataAttributeOfThePlaylistBar)
{
    const struct {
        std::string page;
        bool found;
        std::vector<std::string> ids;
    } cases[] = {
        {"<div id=\"playlist-bar\" data-video-ids=\"a1,b2,c3\">", true, {"a1", "b2", "c3"}},
        // The attribute on a later line than the element's start.
        {"<div  id = \"playlist-bar\"\n class=\"x\"\n data-video-ids = \"a1\">", true, {"a1"}},
        // Empty parts are kept.
        {"<div id=\"playlist-bar\" data-video-ids=\"a1,,c3,\">", true, {"a1", "", "c3", ""}},
        {"<div id=\"playlist-bar\" data-video-ids=\"\">", false, {"kept"}},
        {"<div id=\"other\" data-video-ids=\"a1\">", false, {"kept"}},
        {"", false, {"kept"}},
    };
    for (const auto& c : cases) {
        // Pre-filled so that a call which should not touch the vector can be told apart from one
        // that clears it.
        std::vector<std::string> ids = {"kept"};
        EXPECT_EQ(c.found, kd::get_playlist_video_ids(c.page, ids)) << c.page;
        EXPECT_EQ(c.ids, ids) << c.page;
    }
}

// The ids as the regular expression that describes the reader finds them:
// group 1 of its first match, split at every comma; nothing when the group
// is empty.
struct ids_found {
    // True only when group 1 came back non-empty.
    bool found;
    // The split parts, or {"kept"} when nothing was found, so it compares directly with a vector
    // the reader left untouched.
    std::vector<std::string> ids;
};

// Reference answer. The lazy .*? takes the nearest data-video-ids after the first qualifying div,
// and [^"]+ needs at least one character, so an empty attribute value never counts as a match.
ids_found ids_by_the_pattern(const std::string& page)
{
    const std::string group = regex_first_group(
        "<div[\\s]+id[\\s]*=[\\s]*\"playlist-bar\".*?data-video-ids[\\s]*=[\\s]*\"([^\"]+)\"", page);
    ids_found expected{!group.empty(), {"kept"}};
    if (expected.found)
        boost::algorithm::split(expected.ids, group, [](char c) { return c == ','; });
    return expected;
}

// Runs the reader on a fresh {"kept"} vector and holds both its return value and the vector
// against the pattern's answer.
void expect_as_the_pattern(const std::string& page)
{
    const ids_found expected = ids_by_the_pattern(page);
    std::vector<std::string> ids = {"kept"};
    EXPECT_EQ(expected.found, kd::get_playlist_video_ids(page, ids)) << page;
    EXPECT_EQ(expected.ids, ids) << page;
}

// Hand-made pages at the pattern's edges: several bar openings, an empty value followed by a later
// value, an unclosed quote, each kind of ASCII whitespace, 0xA0 and 0x85 bytes next to the names,
// and embedded NULs.
TEST(YoutubePlaylistIds, AnswerAsThePatternOnSmallPages)
{
    // The last page is built with std::string concatenation so that its NUL bytes are kept instead
    // of ending a C string.
    const std::string pages[] = {
        "<div id=\"playlist-bar\"></div><div id=\"playlist-bar\" data-video-ids=\"a\">",
        "data-video-ids=\"z\" <div id=\"playlist-bar\" data-video-ids=\"a\">",
        "<div id=\"playlist-bar\" data-video-ids=\"\" data-video-ids=\"b\">",
        "<div id=\"playlist-bar\" data-video-ids=\"a",
        "<div id=\"playlist-bar\" data-video-ids=\"\"",
        "<div\t\nid\v=\f\"playlist-bar\"\rdata-video-ids \n=\t\"a\"",
        "<div id=\"playlist-bar\"data-video-ids=\"a\nb\"",
        "<divid=\"playlist-bar\" data-video-ids=\"a\"",
        "<div id=\"playlist-bar\" data-video-ids=a data-video-ids= \"b\"",
        "<div id=\"playlist-bar\" data-video-idsdata-video-ids=\"c\"",
        "<div id=\"playlist-bar\" data-video-ids\xA0=\"c\" data-video-ids\x85=\"d\" data-video-ids=\"e\"",
        "<div\xA0id=\"playlist-bar\" data-video-ids=\"a\"",
        "<div <div id=\"playlist-bar\" data-video-ids=\"a,,b,\"",
        std::string("<div id=\"playlist-bar\"") + '\0' + "data-video-ids=\"a" + '\0' + "b\"",
    };
    for (const std::string& page : pages)
        expect_as_the_pattern(page);
}

// Pages made of the pieces the pattern is about, in every order.
TEST(YoutubePlaylistIds, AnswerAsThePatternOnGeneratedPages)
{
    // Fragments of the pattern, plus whitespace and stray characters, so that random
    // concatenations often come close to a match.
    const std::string pieces[] = {
        "<div", "<div id=\"playlist-bar\"", " ", "\n", "\t", "\xA0", "id", "=", "\"", "\"playlist-bar\"",
        "data-video-ids", "data-video-ids=\"", "a1", ",", "x", ">", "<",
    };
    const std::size_t piece_count = sizeof pieces / sizeof pieces[0];
    // A fixed seed gives the same pages on every run, so any failure can be reproduced.
    std::mt19937 random(20261212);
    // Between 0 and 14 pieces per page, so the empty page is included.
    std::uniform_int_distribution<std::size_t> length(0, 14);
    std::uniform_int_distribution<std::size_t> piece(0, piece_count - 1);
    // Stops at the first failing page, so the log shows one page instead of thousands.
    for (int round = 0; round < 20000; ++round) {
        std::string page;
        for (std::size_t n = length(random); n > 0; --n)
            page += pieces[piece(random)];
        expect_as_the_pattern(page);
        if (::testing::Test::HasFailure())
            break;
    }
}

// A hostile page full of playlist-bar openings and incomplete attributes is
// read in one pass; the ids after them are still found.
TEST(YoutubePlaylistIds, HugePageFullOfPlaylistBarOpenings)
{
    // Every filler line opens a playlist bar, but neither attribute on it has a quoted value, so
    // no line yields ids.
    const std::string filler = "<div id=\"playlist-bar\" data-video-ids= data-video-ids=x>\n";
    std::vector<std::string> ids = {"kept"};
    // With no tail, the whole padded page gives nothing and the vector keeps its placeholder.
    EXPECT_FALSE(kd::get_playlist_video_ids(tt::padded_page(filler, tt::huge_page_size, ""), ids));
    EXPECT_EQ(std::vector<std::string>{"kept"}, ids);

    const std::string tail = "<div id=\"playlist-bar\" data-video-ids=\"a1,b2\">";
    // The same filler, now ending in a well-formed bar; the ids at the very end must still be
    // found.
    EXPECT_TRUE(kd::get_playlist_video_ids(tt::padded_page(filler, tt::huge_page_size, tail), ids));
    EXPECT_EQ((std::vector<std::string>{"a1", "b2"}), ids);
}

} // namespace
