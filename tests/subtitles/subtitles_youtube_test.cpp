#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "parser/service_hosts.hpp"
#include "subtitles/subtitles_youtube.hpp"
#include "subtitles/subtitles_youtube_impl.hpp"
#include "support/loopback_site_server.hpp"

namespace {

using namespace kestrel::downloader;
using tidemark::testing::loopback_site_server;
using tidemark::testing::site_reply;
using tidemark::testing::site_request;

const std::string video_id = "vid-1";

const std::string two_cues = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>"
                             "<text start=\"0.5\" dur=\"2\">Hello &amp;amp; welcome</text>"
                             "<text start=\"2.5\" dur=\"1.25\">Bye</text></transcript>";

std::string list_of(const std::string& tracks)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript_list docid=\"1\">" + tracks
           + "</transcript_list>";
}

// A stand-in of the captions host: the track list and the tracks under
// "/timedtext", the automatic captions under "/asr". A body left empty is
// answered 404.
class CaptionsHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        service_hosts::set(service_hosts::captions, site.authority());
        site.route("GET", "/timedtext", [this](const site_request& r) {
            return answer(r.query_value("type") == "list" ? list_body : track_body);
        });
        site.route("GET", "/asr", [this](const site_request&) { return answer(asr_body); });
    }

    void TearDown() override { service_hosts::restore_defaults(); }

    site_reply answer(const std::string& served)
    {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(bodies_mutex);
            body = served;
        }
        site_reply reply;
        if (body.empty()) {
            reply.status = 404;
            reply.reason = "Not Found";
        } else {
            reply.headers = {{"Content-Type", "text/xml"}};
            reply.body = body;
        }
        return reply;
    }

    std::string asr_url() const { return site.url("/asr?v=" + video_id + "&hl=en-US&kind=asr"); }

    std::vector<std::string> requested_targets() const
    {
        std::vector<std::string> targets;
        for (const site_request& r : site.requests())
            targets.push_back(r.head.method + " " + r.head.target);
        return targets;
    }

    void serve(std::string& which, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(bodies_mutex);
        which = body;
    }

    // The answers; set through serve(), read on the server's threads.
    std::mutex bodies_mutex;
    std::string list_body;
    std::string track_body;
    std::string asr_body;
    loopback_site_server site;
};

TEST_F(CaptionsHost, AnEmptyListAndAutomaticCaptionsGiveTheTranscribedTrack)
{
    serve(list_body, list_of(""));
    serve(asr_body, two_cues);
    const boost::shared_ptr<subtitles_youtube> captions = create_subtitles_youtube(video_id, asr_url());
    ASSERT_TRUE(captions);

    ASSERT_EQ(1u, captions->tracks().size());
    const subtitle_track& track = captions->tracks()[0];
    EXPECT_EQ("", track.id);
    EXPECT_EQ("transcribed", track.name);
    EXPECT_EQ("en", track.lang_code);
    EXPECT_EQ("English (transcribed)", track.lang_original);
    EXPECT_EQ("English (transcribed)", track.lang_translated);
    EXPECT_FALSE(track.lang_default);
    EXPECT_EQ(asr_url(), track.url);

    const std::vector<std::string> expected = {
        "GET /timedtext?type=list&v=" + video_id,
        "GET /asr?v=" + video_id + "&hl=en-US&kind=asr",
    };
    EXPECT_EQ(expected, requested_targets());
    for (const site_request& r : site.requests()) {
        EXPECT_FALSE(r.head.has_header("Cookie"));
        EXPECT_FALSE(r.head.has_header("Connection"));
    }

    // The cues are read again on demand; entities are decoded once.
    std::vector<subtitle_cue> cues;
    captions->load(0, cues);
    ASSERT_EQ(2u, cues.size());
    EXPECT_DOUBLE_EQ(0.5, cues[0].start);
    EXPECT_DOUBLE_EQ(2.0, cues[0].dur);
    EXPECT_EQ("Hello &amp; welcome", cues[0].text);
    EXPECT_DOUBLE_EQ(1.25, cues[1].dur);
    EXPECT_EQ("Bye", cues[1].text);
}

TEST_F(CaptionsHost, AnUnusableListMeansNoTracksAndNoAutomaticRequest)
{
    serve(asr_body, two_cues);
    const std::string lists[] = {
        "",                                        // 404
        "<transcript_list><track lang_code=\"en\"",  // not well-formed
        "not xml at all",
    };
    for (const std::string& list : lists) {
        serve(list_body, list);
        site.clear_requests();
        subtitles_youtube_impl captions(video_id, asr_url());
        EXPECT_TRUE(captions.tracks().empty()) << list;
        EXPECT_EQ(std::vector<std::string>{"GET /timedtext?type=list&v=" + video_id},
                  requested_targets())
            << list;
    }
}

TEST_F(CaptionsHost, ListedTracksKeepTheirOrderAndAttributes)
{
    serve(list_body, list_of(
        "<track id=\"0\" name=\"My subs\" lang_code=\"de-AT\" lang_original=\"Deutsch\" "
        "lang_translated=\"German\" lang_default=\"true\"/>"
        "<!-- a comment --><other lang_code=\"xx\"/>"
        "<track/>"
        "<track lang_code=\"fr\"/>"
        "<track id=\"2\" lang_code=\"it\" lang_default=\"1\">body</track>"));
    serve(asr_body, "");  // the automatic captions fail
    subtitles_youtube_impl captions(video_id, asr_url());

    const std::vector<subtitle_track>& tracks = captions.tracks();
    ASSERT_EQ(3u, tracks.size());
    EXPECT_EQ("0", tracks[0].id);
    EXPECT_EQ("My subs", tracks[0].name);
    EXPECT_EQ("de-AT", tracks[0].lang_code);
    EXPECT_EQ("Deutsch", tracks[0].lang_original);
    EXPECT_EQ("German", tracks[0].lang_translated);
    EXPECT_TRUE(tracks[0].lang_default);
    // The name is percent-encoded, the language and the id are not.
    EXPECT_EQ(site.url("/timedtext?type=track&name=My%20subs&lang=de-AT&v=" + video_id),
              tracks[0].url);

    EXPECT_EQ("", tracks[1].id);
    EXPECT_EQ("", tracks[1].name);
    EXPECT_EQ("fr", tracks[1].lang_code);
    EXPECT_EQ("", tracks[1].lang_original);
    EXPECT_FALSE(tracks[1].lang_default);
    EXPECT_EQ(site.url("/timedtext?type=track&name=&lang=fr&v=" + video_id), tracks[1].url);

    EXPECT_EQ("2", tracks[2].id);
    EXPECT_TRUE(tracks[2].lang_default);
}

TEST_F(CaptionsHost, OnlyOneAndTrueMarkTheDefaultTrack)
{
    const struct {
        std::string value;
        bool expected;
    } cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}, {"0", false}};
    std::string tracks;
    for (const auto& c : cases)
        tracks += "<track lang_code=\"x\" lang_default=\"" + c.value + "\"/>";
    serve(list_body, list_of(tracks));
    subtitles_youtube_impl captions(video_id, asr_url());
    ASSERT_EQ(sizeof cases / sizeof cases[0], captions.tracks().size());
    for (std::size_t i = 0; i < captions.tracks().size(); ++i)
        EXPECT_EQ(cases[i].expected, captions.tracks()[i].lang_default) << cases[i].value;
}

TEST_F(CaptionsHost, CuesWithoutUsableTimesAreSkipped)
{
    serve(list_body, list_of("<track lang_code=\"en\" name=\"n\"/>"));
    serve(asr_body, "<transcript><text start=\"1\">no dur</text><text dur=\"1\">no start</text>"
                    "<text start=\"x\" dur=\"1\">bad</text><text start=\"\" dur=\"\">empty</text>"
                    "</transcript>");
    subtitles_youtube_impl captions(video_id, asr_url());
    ASSERT_EQ(1u, captions.tracks().size());  // no automatic track

    serve(track_body, "<transcript><text start=\"1\" dur=\"2\">A</text><text start=\"3\">B</text>"
                      "<text start=\"4\" dur=\"5\">C</text><p start=\"6\" dur=\"1\">not a cue</p>"
                      "</transcript>");
    std::vector<subtitle_cue> cues;
    captions.load(0, cues);
    ASSERT_EQ(2u, cues.size());
    EXPECT_EQ("A", cues[0].text);
    EXPECT_EQ("C", cues[1].text);
    EXPECT_DOUBLE_EQ(4.0, cues[1].start);
}

TEST_F(CaptionsHost, LoadOutsideTheTracksOrOfAFailedTrackEmptiesTheCues)
{
    serve(list_body, list_of("<track lang_code=\"en\"/>"));
    subtitles_youtube_impl captions(video_id, asr_url());
    ASSERT_EQ(1u, captions.tracks().size());

    std::vector<subtitle_cue> cues(3);
    captions.load(1, cues);
    EXPECT_TRUE(cues.empty());

    cues.resize(2);
    serve(track_body, "<transcript><text start=\"1\" dur=\"2\">A</text");  // cut off
    captions.load(0, cues);
    EXPECT_TRUE(cues.empty());
}

TEST_F(CaptionsHost, NoAutomaticTrackWithoutAnAddressOrCues)
{
    serve(list_body, list_of("<track lang_code=\"en\"/>"));
    serve(asr_body, two_cues);
    // Playlist entries pass no address; a page without a caption address
    // gives the bare parameters, which are no address either.
    const std::string addresses[] = {"", "&hl=en-US&type=track&lang=en&name&kind=asr&fmt=1"};
    for (const std::string& address : addresses) {
        subtitles_youtube_impl captions(video_id, address);
        EXPECT_EQ(1u, captions.tracks().size()) << address;
    }

    serve(asr_body, "<transcript></transcript>");
    subtitles_youtube_impl without_cues(video_id, asr_url());
    EXPECT_EQ(1u, without_cues.tracks().size());
}

// `times` copies of `open`, then `times` copies of `close`.
std::string nested(const std::string& open, const std::string& close, int times)
{
    std::string text;
    text.reserve((open.size() + close.size()) * times);
    for (int i = 0; i < times; ++i)
        text += open;
    for (int i = 0; i < times; ++i)
        text += close;
    return text;
}

// The deepest nesting of these tags that an answer within the size limit
// holds, at most 200,000 levels: the XML reader descends one call per
// level, so any such answer would exhaust the stack.
std::string nested_within_limit(const std::string& open, const std::string& close)
{
    const std::size_t fits = youtube::max_caption_answer_size / (open.size() + close.size());
    return nested(open, close, static_cast<int>(std::min<std::size_t>(fits, 200000)));
}

// Deeply nested answers, each hiding its nesting from a count that reads
// the markup otherwise than the XML reader does.
struct nested_answer {
    const char* shape;
    std::string body;
};

std::vector<nested_answer> nested_answers()
{
    return {
        {"plain elements", nested_within_limit("<a>", "</a>")},
        // Quotes and "=" are part of an element name; "':" is text. Read as
        // attribute quotes, the quotes pair up and swallow every ">" up to
        // the end tags.
        {"quotes in element names", nested_within_limit("<\xa0" "a\x02" "x=$'>':", "</a>")},
        {"text that looks like the end of empty elements", nested_within_limit("<a>/>", "")},
        {"end tags inside attribute values", nested_within_limit("<a x='/></a>'>", "</a>")},
        {"end tags inside comments", nested_within_limit("<a><!--</a>-->", "</a>")},
        {"end tags inside CDATA sections", nested_within_limit("<a><![CDATA[</a>]]>", "</a>")},
        {"end tags inside a document type's brackets", nested_within_limit("<a><!DOCTYPE d [></a>]>", "</a>")},
        {"end tags inside processing instructions", nested_within_limit("<a><?></a>?>", "</a>")},
    };
}

// Answers come from strangers: however an answer nests, reading it must
// not exhaust the stack, wherever it comes. It only counts as unreadable.
TEST_F(CaptionsHost, DeeplyNestedAnswersAreUnreadable)
{
    for (const nested_answer& answer : nested_answers()) {
        ASSERT_LE(answer.body.size(), youtube::max_caption_answer_size) << answer.shape;

        serve(list_body, list_of("<track lang_code=\"en\"/>"));
        serve(asr_body, "<transcript><text start=\"1\" dur=\"2\">" + answer.body + "</text></transcript>");
        const subtitles_youtube_impl nested_captions(video_id, asr_url());
        EXPECT_EQ(1u, nested_captions.tracks().size()) << answer.shape;

        serve(asr_body, answer.body);
        const subtitles_youtube_impl nested_asr(video_id, asr_url());
        EXPECT_EQ(1u, nested_asr.tracks().size()) << answer.shape;

        serve(track_body, answer.body);
        std::vector<subtitle_cue> cues(1);
        nested_asr.load(0, cues);
        EXPECT_TRUE(cues.empty()) << answer.shape;

        serve(list_body, answer.body);
        const subtitles_youtube_impl nested_list(video_id, asr_url());
        EXPECT_TRUE(nested_list.tracks().empty()) << answer.shape;
    }
}

// The nesting count reads markup as the XML reader does: what only looks
// like elements (in attribute values, comments, CDATA sections, processing
// instructions, document types) opens nothing, so shallow answers full of
// it still read.
TEST_F(CaptionsHost, ShallowAnswersWithMarkupInsideValuesStillRead)
{
    const std::string looks_deep = nested("<a>", "", 300);
    serve(list_body, list_of("<!-- " + looks_deep + " --><?note " + looks_deep + " ?>"
                             "<!DOCTYPE list [<!ENTITY e \"" + looks_deep + "\">]>"
                             "<track lang_code=\"en\" name=\"a/>b" + looks_deep + "\"/>"
                             "<track lang_code='de' name='\"<b>\"'></track>"));
    serve(asr_body, "<transcript><text start=\"1\" dur=\"2\">x/>y<![CDATA[" + looks_deep + "]]></text>"
                    "<text start=\"2\" dur=\"1\">it's &lt;fine&gt;</text></transcript>");
    subtitles_youtube_impl shallow(video_id, asr_url());
    ASSERT_EQ(3u, shallow.tracks().size());
    EXPECT_EQ("a/>b" + looks_deep, shallow.tracks()[0].name);
    EXPECT_EQ("\"<b>\"", shallow.tracks()[1].name);
    EXPECT_EQ("transcribed", shallow.tracks()[2].name);

    std::vector<subtitle_cue> cues;
    shallow.load(2, cues);
    ASSERT_EQ(2u, cues.size());
    EXPECT_EQ("x/>y" + looks_deep, cues[0].text);
    EXPECT_EQ("it's <fine>", cues[1].text);

    // Real nesting reads up to 256 levels, the list's own two included.
    serve(asr_body, "");
    const struct {
        int levels;
        std::size_t tracks;
    } depths[] = {{256, 1}, {257, 0}};
    for (const auto& depth : depths) {
        serve(list_body, list_of("<track lang_code=\"fr\"/>" + nested("<a>", "</a>", depth.levels - 1)));
        EXPECT_EQ(depth.tracks, subtitles_youtube_impl(video_id, asr_url()).tracks().size()) << depth.levels;
    }
}

// A well-formed document of exactly `size` bytes: the given one with a
// comment of padding in front of its last element's end tag.
std::string padded_to(const std::string& document, std::size_t size)
{
    const std::string open = "<!--";
    const std::string close = "-->";
    const std::string padding(size - document.size() - open.size() - close.size(), 'x');
    const std::size_t end_tag = document.rfind("</");
    return document.substr(0, end_tag) + open + padding + close + document.substr(end_tag);
}

// The XML reader needs dozens of times an answer's size in memory, and real
// caption answers take tens to hundreds of KB: one beyond the limit counts
// as unreadable, and the captions go on without it.
TEST_F(CaptionsHost, AnswersBeyondTheLimitAreUnreadable)
{
    const std::size_t limit = youtube::max_caption_answer_size;
    const std::string one_track = list_of("<track lang_code=\"de\"/>");

    serve(list_body, one_track);
    serve(asr_body, padded_to(two_cues, limit));
    EXPECT_EQ(2u, subtitles_youtube_impl(video_id, asr_url()).tracks().size()) << "an answer at the limit";

    serve(asr_body, padded_to(two_cues, limit + 1));
    const subtitles_youtube_impl long_captions(video_id, asr_url());
    ASSERT_EQ(1u, long_captions.tracks().size());
    EXPECT_EQ("de", long_captions.tracks()[0].lang_code);

    serve(list_body, padded_to(one_track, limit + 1));
    site.clear_requests();
    EXPECT_TRUE(subtitles_youtube_impl(video_id, asr_url()).tracks().empty());
    EXPECT_EQ(std::vector<std::string>{"GET /timedtext?type=list&v=" + video_id}, requested_targets());

    serve(track_body, padded_to(two_cues, limit + 1));
    serve(list_body, one_track);
    const subtitles_youtube_impl listed(video_id, "");
    std::vector<subtitle_cue> cues(1);
    listed.load(0, cues);
    EXPECT_TRUE(cues.empty());
}

// The caption addresses come from the page. Neither a local file nor an
// address that would break the request line is fetched.
TEST_F(CaptionsHost, FetchesOnlyPlainHttpAddresses)
{
    char path[] = "/tmp/tidemark_captions_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        std::ofstream file(path);
        file << two_cues;
    }
    serve(list_body, list_of(""));
    serve(asr_body, two_cues);
    subtitles_youtube_impl from_file(video_id, std::string("file://") + path);
    EXPECT_TRUE(from_file.tracks().empty());
    std::remove(path);
    close(fd);

    site.clear_requests();
    subtitles_youtube_impl injected("x HTTP/1.0\r\nX-Injected: 1\r\n", asr_url());
    EXPECT_TRUE(injected.tracks().empty());
    EXPECT_TRUE(site.requests().empty());
}

TEST(SubtitlesYoutube, AHostThatDoesNotAnswerLeavesNoTracks)
{
    // A port on loopback that nobody listens on once the server is gone.
    std::string authority;
    {
        loopback_site_server gone;
        authority = gone.authority();
    }
    service_hosts::set(service_hosts::captions, authority);
    const boost::shared_ptr<subtitles_youtube> captions =
        create_subtitles_youtube(video_id, "http://" + authority + "/asr");
    service_hosts::restore_defaults();
    ASSERT_TRUE(captions);
    EXPECT_TRUE(captions->tracks().empty());
    std::vector<subtitle_cue> cues(1);
    captions->load(0, cues);
    EXPECT_TRUE(cues.empty());
}

} // namespace
