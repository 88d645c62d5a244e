/*
 * Checks the readers of YouTube video-info answers. split_youtube_video_info and the map parsers
 * turn percent-encoded record lists into parallel lists of stream addresses and itags.
 * get_stream_signature and strip_trailing_number handle pieces of those records. itag_properties
 * maps an itag to four integer codes. build_youtube_formats sends one HEAD request per stream to a
 * loopback server, drops some of the answers and sorts the rest by quality code.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "http/text_decoding.hpp"
#include "parser/youtube_itags.hpp"
#include "parser/youtube_stream_maps.hpp"
#include "support/loopback_site_server.hpp"

namespace {

using namespace kestrel::downloader;
using tidemark::testing::loopback_site_server;
using tidemark::testing::site_reply;
using tidemark::testing::site_request;

// The two output lists a parser fills side by side: urls[i] goes with itags[i].
struct stream_lists {
    std::vector<std::string> urls;
    std::vector<int> itags;
};

// Its query already holds an encoded comma, so the tests show that decoding one level leaves %2C
// in place.
const std::string stream_url = "http://v1.example/videoplayback?id=1&x=a%2Cb";

// The record is encoded twice, once as a map entry and again as a value in the info string.
// split_youtube_video_info reads url_encoded_fmt_stream_map only when another &key follows it.
TEST(SplitYoutubeVideoInfo, ReadsTheNewerMapOnlyWhenAnotherKeyFollows)
{
    const std::string record = "url=" + url_encode(stream_url) + "&itag=22";
    const std::string map = url_encode(record);

    stream_lists followed;
    split_youtube_video_info("status=ok&url_encoded_fmt_stream_map=" + map + "&title=x",
                             followed.urls, followed.itags);
    ASSERT_EQ(1u, followed.urls.size());
    // The record has no sig, so the address ends in an empty signature parameter.
    EXPECT_EQ(stream_url + "&signature=", followed.urls[0]);
    EXPECT_EQ(std::vector<int>{22}, followed.itags);

    // The map as the last key is not found; the older map is read instead.
    const std::string last = "fmt_url_map=" + url_encode("5|http://v2.example/videoplayback?a=1")
                             + "&url_encoded_fmt_stream_map=" + map;
    stream_lists lists;
    split_youtube_video_info(last, lists.urls, lists.itags);
    // With the map as the last key, split_youtube_video_info adds nothing. split_fmt_url_map then
    // reads the older pipe-separated map from the same string into the same lists.
    EXPECT_TRUE(lists.urls.empty());
    EXPECT_TRUE(lists.itags.empty());
    split_fmt_url_map(last, lists.urls, lists.itags);
    EXPECT_EQ(std::vector<std::string>{"http://v2.example/videoplayback?a=1"}, lists.urls);
    EXPECT_EQ(std::vector<int>{5}, lists.itags);
}

// Records are separated by commas and empty records are skipped. url and itag may come in either
// order. The record's signature is appended unchanged as &signature=, and is empty when the record
// has none.
TEST(ParseUrlEncodedFmtStreamMap, AttachesTheSignatureUnchanged)
{
    const std::string u = url_encode(stream_url);
    const std::string map = "url=" + u + "&sig=AB12.CD34&itag=22"
                            + ",,url=" + u + "&itag=18"            // no signature
                            + ",itag=43&url=" + u + "&quality=hd"  // itag first
                            + ",itag=44&url=" + u                  // url value not followed by "&"
                            + ",url=" + u + "&quality=small"       // no itag
                            + ",url=" + u + "&signature=S1.S2&sig=X.Y&itag=5";
    stream_lists lists;
    parse_url_encoded_fmt_stream_map(map, lists.urls, lists.itags);
    const std::vector<std::string> urls = {
        stream_url + "&signature=AB12.CD34",
        stream_url + "&signature=",
        stream_url + "&signature=",
        stream_url + "&signature=S1.S2",
    };
    // Four of the six records survive. The itag=44 record is dropped because its url value has no
    // "&" after it, and the record without an itag is dropped. In the last record, signature= wins
    // over sig=.
    EXPECT_EQ(urls, lists.urls);
    EXPECT_EQ((std::vector<int>{22, 18, 43, 5}), lists.itags);
}

// The fallback takes the first match across the whole string: url, "&", at least one character,
// then itag. It replaces what the lists held before, as the stale entries show.
TEST(ParseFmtStreamMapFallback, NeedsUrlBeforeItag)
{
    const std::string u = url_encode(stream_url);
    const std::string map = "url=" + u + "&sig=AB.CD&itag=22"
                            + ",itag=43&url=" + u + "&quality=hd"
                            + ",itag=44&url=" + u
                            + ",url=" + u + "&itag=5";  // nothing between url and itag
    stream_lists lists;
    lists.urls = {"stale"};
    lists.itags = {1};
    parse_fmt_stream_map_fallback(map, lists.urls, lists.itags);
    // The address is decoded once and, unlike in the newer map, gets no signature appended.
    EXPECT_EQ(std::vector<std::string>{stream_url}, lists.urls);
    EXPECT_EQ(std::vector<int>{22}, lists.itags);
}

// The fallback reads each record as the first match of one pattern; it
// finds that match without backtracking, so hold it against the pattern.
TEST(ParseFmtStreamMapFallback, AgreesWithThePatternOnTrickyRecords)
{
    // The url value runs up to the first "&", then at least one character lazily, then the itag's
    // digits.
    const boost::regex pattern("url=([^&]+)&.+?itag=([\\d]+)");
    const std::string records[] = {
        "url=a&x&itag=5",
        "url=a&itag=5",             // nothing between "&" and "itag="
        "url=a&&itag=5",
        "url=&url=b&y=1&itag=7",    // an empty value, then a good one
        "url=url=c&z&itag=8",
        "url=a&itag=&q&itag=9&itag=10",
        "url=a&x\nitag=11",
        "itag=3&url=a&b",
        "url=a",
        "url=a&",
        "url=a&b&c&d",
        "x&url=a&url=b&itag=12",
        "",
    };
    for (const std::string& record : records) {
        stream_lists lists;
        parse_fmt_stream_map_fallback(record, lists.urls, lists.itags);
        boost::smatch match;
        // Where the pattern matches, exactly one pair equal to its two groups is expected;
        // otherwise no address at all.
        if (boost::regex_search(record, match, pattern)) {
            EXPECT_EQ(std::vector<std::string>{match.str(1)}, lists.urls) << record;
            EXPECT_EQ(std::vector<int>{std::stoi(match.str(2))}, lists.itags) << record;
        } else {
            EXPECT_TRUE(lists.urls.empty()) << record;
        }
    }
}

// A long record of addresses without an itag: the answer comes back.
TEST(ParseFmtStreamMapFallback, ALongRecordWithoutItagIsReadInOnePass)
{
    std::string record;
    // Built from the six-byte piece until the string holds at least 20 MiB.
    while (record.size() < 20 * 1024 * 1024)
        record += "url=a&";
    stream_lists lists;
    parse_fmt_stream_map_fallback(record, lists.urls, lists.itags);
    EXPECT_TRUE(lists.urls.empty());
}

// All three parsers convert the itag with boost::lexical_cast into an int. 2147483648 is one past
// the largest 32-bit int, so the conversion throws instead of wrapping, and the pipe form throws
// the same way.
TEST(StreamMapParsers, AnItagBeyond32BitsThrows)
{
    const std::string u = url_encode(stream_url);
    stream_lists lists;
    EXPECT_THROW(parse_url_encoded_fmt_stream_map("url=" + u + "&itag=2147483648", lists.urls,
                                                  lists.itags),
                 boost::bad_lexical_cast);
    EXPECT_THROW(parse_fmt_stream_map_fallback("url=" + u + "&s=1&itag=99999999999", lists.urls,
                                               lists.itags),
                 boost::bad_lexical_cast);
    EXPECT_THROW(parse_fmt_url_map("4294967301|http://h/videoplayback", lists.urls, lists.itags),
                 boost::bad_lexical_cast);
}

// signature= is tried before sig=, and a value counts only when it is two runs joined by a dot. A
// percent-encoded record is read too. If no form qualifies, the result is an empty string.
TEST(GetStreamSignature, FirstFormThatHoldsTwoRunsJoinedByADot)
{
    const struct {
        std::string record;
        std::string expected;
    } cases[] = {
        {"url=x&signature=AB.12&sig=CD.34", "AB.12"},
        {"url=x&sig=CD.34&s=1", "CD.34"},
        {"url=x%26sig%3DEF.56%26", "EF.56"},
        {"url=x&signature=nodot&sig=A.B", "A.B"},
        {"url=x&signature=A-B.C", ""},
        {"url=x&itag=5", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, get_stream_signature(c.record)) << c.record;
}

// Comma-separated itag|address pairs. The b.example pair, whose path is not /videoplayback, is
// dropped, and the trailing ",22" does not stay on the last address.
TEST(ParseFmtUrlMap, ReadsItagAndUrlPairs)
{
    const std::string map = "34|http://a.example/videoplayback?id=1,"
                            "5|http://b.example/other?id=2,"
                            "18|http://c.example/videoplayback?id=3,22";
    stream_lists lists;
    parse_fmt_url_map(map, lists.urls, lists.itags);
    const std::vector<std::string> urls = {
        "http://a.example/videoplayback?id=1",
        "http://c.example/videoplayback?id=3",
    };
    EXPECT_EQ(urls, lists.urls);
    EXPECT_EQ((std::vector<int>{34, 18}), lists.itags);
}

// A trailing comma and digits are removed together with the text back to the previous comma, so
// "a,b,12" gives "b". Digits followed by another character, or a comma at the very start, leave
// the text unchanged.
TEST(StripTrailingNumber, RemovesACommaAndDigitsAtTheEnd)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"http://h/videoplayback?id=1,34", "http://h/videoplayback?id=1"},
        {"a,b,12", "b"},
        {"abc", "abc"},
        {"a,12x", "a,12x"},
        {",12", ",12"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, strip_trailing_number(c.text)) << c.text;
}

// Known itags give four fixed codes. An unknown itag prints "Unk : " and the itag to stdout and
// sets all four codes to 1.
TEST(ItagProperties, KnownItagsAndTheUnknownLine)
{
    int q = 0, c = 0, v = 0, a = 0;
    itag_properties(18, q, c, v, a);
    EXPECT_EQ((std::vector<int>{10, 3, 2, 2}), (std::vector<int>{q, c, v, a}));
    itag_properties(38, q, c, v, a);
    EXPECT_EQ((std::vector<int>{2, 3, 2, 2}), (std::vector<int>{q, c, v, a}));
    itag_properties(102, q, c, v, a);
    EXPECT_EQ((std::vector<int>{4, 5, 5, 5}), (std::vector<int>{q, c, v, a}));

    testing::internal::CaptureStdout();
    itag_properties(13, q, c, v, a);
    EXPECT_EQ("Unk : 13\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), (std::vector<int>{q, c, v, a}));
}

// A stand-in stream host whose HEAD answers are set per path.
struct stream_host {
    // The loopback server whose routes answer and record each request.
    loopback_site_server site;

    // Routes HEAD on the path to a fixed reply. An empty type sends no Content-Type, a negative
    // length sends no Content-Length, and any status other than 200 is labelled "Not Found".
    void answer(const std::string& path, const std::string& type, std::int64_t length,
                int status = 200)
    {
        site_reply reply;
        reply.status = status;
        reply.reason = status == 200 ? "OK" : "Not Found";
        if (!type.empty())
            reply.headers.push_back({"Content-Type", type});
        if (length < 0)
            reply.omit_content_length = true;
        else
            reply.content_length = length;
        site.route("HEAD", path, [reply](const site_request&) { return reply; });
    }
};

// Eight streams give four formats. /html18 is dropped for its non-video type, /gone34 for its 404,
// /dup43 for repeating the 100 of /flv5, and /nolen35 for repeating the missing length of
// /nolen13. The rest are sorted by quality code.
TEST(BuildYoutubeFormats, ProbesEachStreamOnceKeepsNewLengthsAndSortsByQuality)
{
    stream_host host;
    host.answer("/flv5", "video/x-flv", 100);
    host.answer("/mp4-22", "video/mp4", 200);
    host.answer("/dup43", "video/webm", 100);      // same length as /flv5
    host.answer("/html18", "text/html", 300);      // no video type
    host.answer("/gone34", "video/x-flv", 400, 404);
    host.answer("/nolen13", "video/mp4", -1);      // no length: all ones
    host.answer("/nolen35", "video/x-flv", -1);    // the same "length" again
    host.answer("/webm34", "video/webm", 500);     // FLV by its itag, WebM by its reply

    // Percent-encoded once more, as the map parsers leave the addresses.
    std::vector<std::string> urls;
    const std::vector<std::string> paths = {"/flv5", "/mp4-22", "/dup43", "/html18",
                                            "/gone34", "/nolen13", "/nolen35", "/webm34"};
    for (const std::string& path : paths)
        urls.push_back(host.site.url(path) + "%3Fid%3D7%26signature%3DA.B");
    // Itags line up with the paths index for index; itag 34 appears twice, once on a failing host
    // and once with a WebM reply.
    const std::vector<int> itags = {5, 22, 43, 18, 34, 13, 35, 34};

    std::vector<media_format> formats;
    testing::internal::CaptureStdout();
    build_youtube_formats(urls, itags, "a=1; b=2", 61000, formats);
    // Only itag 13 is unknown to itag_properties, so exactly one "Unk" line is printed.
    EXPECT_EQ("Unk : 13\n", testing::internal::GetCapturedStdout());

    const auto seen = host.site.requests();
    // Exactly one HEAD per stream, in input order, each with the given cookie string and no
    // Connection header, including streams whose formats are dropped later.
    ASSERT_EQ(paths.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ("HEAD", seen[i].head.method);
        EXPECT_EQ(paths[i], seen[i].path);
        EXPECT_EQ("id=7&signature=A.B", seen[i].query);
        EXPECT_EQ("a=1; b=2", seen[i].head.header("Cookie"));
        EXPECT_FALSE(seen[i].head.has_header("Connection"));
    }

    // Order of quality codes: 1 (itag 13), 5 (22), 8 (34 as WebM), 10 (5).
    ASSERT_EQ(4u, formats.size());
    // The stream without a Content-Length reports the largest 64-bit unsigned value as its length.
    const struct {
        std::string path;
        int quality;
        int container;
        std::uint64_t length;
    } expected[] = {
        {"/nolen13", 1, 3, 18446744073709551615ULL},
        {"/mp4-22", 5, 3, 200},
        {"/webm34", 8, 5, 500},
        {"/flv5", 10, 2, 100},
    };
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // The formats hold the decoded addresses, not the encoded ones passed in.
        EXPECT_EQ(host.site.url(expected[i].path) + "?id=7&signature=A.B", formats[i].first->url());
        EXPECT_EQ(expected[i].length, formats[i].first->content_length());
        EXPECT_EQ("a=1; b=2", formats[i].first->cookies());
        EXPECT_EQ(expected[i].quality, formats[i].second->quality());
        EXPECT_EQ(expected[i].container, formats[i].second->container());
        // Every format gets the duration that was passed to the builder.
        EXPECT_EQ(61000, formats[i].second->duration_ms());
    }
    EXPECT_EQ(3, formats[3].second->video_codec());  // Sorenson H.263 for itag 5
    EXPECT_EQ(3, formats[3].second->audio_codec());  // MP3
}

// Empty input gives no formats. A Content-Length that is not a number makes lexical_cast throw out
// of the builder rather than the stream being skipped.
TEST(BuildYoutubeFormats, NoStreamIsAnEmptyListAndABadLengthThrows)
{
    std::vector<media_format> formats;
    build_youtube_formats({}, {}, "", 0, formats);
    EXPECT_TRUE(formats.empty());

    stream_host host;
    site_reply bad;
    bad.headers = {{"Content-Type", "video/mp4"}, {"Content-Length", "lots"}};
    // The server sends no length of its own, so "lots" is the only Content-Length in the reply.
    bad.omit_content_length = true;
    host.site.route("HEAD", "/bad", [bad](const site_request&) { return bad; });
    EXPECT_THROW(build_youtube_formats({host.site.url("/bad")}, {22}, "", 0, formats),
                 boost::bad_lexical_cast);
}

// 1000 streams alternate between itags 22 and 18. Each length is 1000 plus n, so all lengths
// differ and none is dropped as a repeat.
TEST(BuildYoutubeFormats, AThousandStreamsAreAllProbedInOrder)
{
    loopback_site_server site;
    site.route("HEAD", "/videoplayback", [](const site_request& r) {
        site_reply reply;
        reply.headers = {{"Content-Type", "video/mp4"}};
        reply.content_length = 1000 + boost::lexical_cast<std::int64_t>(r.query_value("n"));
        return reply;
    });
    const int count = 1000;
    std::vector<std::string> urls;
    std::vector<int> itags;
    for (int i = 0; i < count; ++i) {
        urls.push_back(site.url("/videoplayback?n=" + std::to_string(i)));
        itags.push_back(i % 2 == 0 ? 22 : 18);
    }
    std::vector<media_format> formats;
    build_youtube_formats(urls, itags, "", 1000, formats);

    ASSERT_EQ(static_cast<std::size_t>(count), formats.size());
    EXPECT_EQ(static_cast<std::size_t>(count), site.requests().size());
    // Equal qualities keep the probing order.
    for (int i = 0; i < count / 2; ++i) {
        EXPECT_EQ(1000u + 2 * i, formats[i].first->content_length());
        EXPECT_EQ(5, formats[i].second->quality());
        EXPECT_EQ(1001u + 2 * i, formats[count / 2 + i].first->content_length());
        EXPECT_EQ(10, formats[count / 2 + i].second->quality());
    }
}

} // namespace
