#include <cstdint>
#include <string>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "base/string_conv.hpp"
#include "parser/youtube_page_fields.hpp"

namespace {

using namespace kestrel::downloader;

// The member "after the PLAYER_CONFIG marker" is defined by one pattern
// with a greedy ".*" between marker and member. The reader works without
// that backtracking; this is the pattern itself, to hold it against.
std::string player_config_by_one_pattern(const std::string& text, const std::string& key)
{
    const boost::regex pattern("'PLAYER_CONFIG'\\s*:\\s*[\\{].*\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
    boost::smatch match;
    if (!boost::regex_search(text, match, pattern))
        return std::string();
    return match.str(1);
}

TEST(PlayerConfigString, AgreesWithTheSinglePatternOnTrickyPages)
{
    const std::string pages[] = {
        // The later member wins, even outside the object.
        "'PLAYER_CONFIG': {\"title\": \"A\"}; x = {\"title\": \"B\"}",
        // A member before the marker does not count.
        "{\"title\": \"before\"} 'PLAYER_CONFIG' : {\"other\": 1}",
        // A marker without its brace is no marker; the second one is.
        "'PLAYER_CONFIG' = 1 \"title\":\"x\" 'PLAYER_CONFIG':\n{\n\"title\"\n:\n\"y\"}",
        // Overlapping members: the value of one is the key of the next.
        "'PLAYER_CONFIG':{\"title\": \"title\": \"B\"",
        "'PLAYER_CONFIG':{\"title\":\"x\"title\":\"y\"",
        // The last key has no value in quotes, so the one before it counts.
        "'PLAYER_CONFIG':{\"title\":\"ok\", \"title\": 5}",
        // An unterminated value.
        "'PLAYER_CONFIG':{\"title\":\"open",
        // The member right after the brace; an empty value.
        "'PLAYER_CONFIG':{\"title\":\"first\"",
        "'PLAYER_CONFIG':{\"title\":\"\"}",
        "no marker \"title\":\"z\"",
        "",
    };
    for (const std::string& page : pages) {
        std::string out = "preset";
        const bool found = player_config_string(page, "title", out);
        EXPECT_EQ(player_config_by_one_pattern(page, "title"), out) << page;
        EXPECT_EQ(!out.empty(), found) << page;
    }
}

TEST(JsonStringField, TakesTheFirstMemberAnywhere)
{
    const std::string page = "{\"title\" :\n \"first\"} {\"title\": \"second\"}";
    std::string out = "preset";
    EXPECT_TRUE(json_string_field(page, "title", out));
    EXPECT_EQ("first", out);

    // Without the marker the PLAYER_CONFIG reader finds nothing and clears out.
    out = "preset";
    EXPECT_FALSE(player_config_string(page, "title", out));
    EXPECT_EQ("", out);

    out = "preset";
    EXPECT_FALSE(json_string_field("{\"title\": 5}", "title", out));
    EXPECT_EQ("", out);
}

TEST(GetLengthSeconds, ReadsOnlyABareNumber)
{
    const struct {
        std::string page;
        std::int64_t expected;
    } cases[] = {
        {"{\"length_seconds\": 212}", 212},
        {"{\"length_seconds\": \"212\"}", 0},
        {"{\"other\": 212}", 0},
        {"'PLAYER_CONFIG': {\"length_seconds\":7, \"x\":1} {\"length_seconds\" : 9}", 9},
        // A quoted member after the marker gives nothing there, and the
        // first member anywhere is quoted too.
        {"'PLAYER_CONFIG': {\"length_seconds\": \"7\"}", 0},
        // Nothing after the marker: the first member anywhere.
        {"{\"length_seconds\": 30} 'PLAYER_CONFIG': {}", 30},
        {"{\"length_seconds\": 99999999999999999999999}", 0},
        {"{\"length_seconds\": 8589934592}", 8589934592LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, get_length_seconds(c.page)) << c.page;
}

TEST(ExtractYoutubeTitle, TakesTheFirstSourceThatHoldsOne)
{
    const struct {
        std::string page;
        std::string expected;
    } cases[] = {
        {"<meta name=\"title\" content=\"Meta\"> 'PLAYER_CONFIG':{\"title\":\"Config\"} "
         "<h1 id=\"vt\" dir=\"ltr\">Heading</h1>",
         "Meta"},
        {"<meta name=\"title\" content=\"\"> 'PLAYER_CONFIG':{\"title\":\"Config\"}", "Config"},
        {"{\"title\":\"Json\"} <h1 id=\"vt\" dir=\"ltr\">Heading</h1>", "Json"},
        {"<h1 id=\"vt\" dir=\"ltr\">Heading</h1>", "Heading"},
        {"<html>nothing</html>", "Unknown"},
    };
    for (const auto& c : cases) {
        std::string title = "Unknown";
        extract_youtube_title(c.page, title);
        EXPECT_EQ(c.expected, title) << c.page;
    }
}

TEST(ExtractYoutubeTitle, DecodesReferencesThenEntitiesThenEscapes)
{
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {"a &amp;amp; b", "a &amp; b"},
        {"it&#39;s", "it's"},
        {"&#38;lt;", "<"},  // the reference gives "&", then "&lt;" is decoded
        {"caf\\u00e9", "caf\xC3\xA9"},
        {"caf&#233;", "caf\xC3\xA9"},
        {"&#8364; &#128512;", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"&#65;&#0066;", "AB"},
    };
    for (const auto& c : cases) {
        std::string title = "Unknown";
        extract_youtube_title("<meta name=\"title\" content=\"" + c.raw + "\">", title);
        EXPECT_EQ(c.expected, title) << c.raw;
    }
}

TEST(DecodeHtmlNumericEntities, ReferencesAboveAsciiBecomeUtf8)
{
    // One byte per reference would not be UTF-8 and the wide title could
    // not be made; every result here must convert.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"&#233;", "\xC3\xA9"},
        {"&#321;", "\xC5\x81"},
        {"&#127;&#128;", "\x7F\xC2\x80"},
        {"&#55296;", "\xEF\xBF\xBD"},     // a lone surrogate names no character
        {"&#1114112;", "\xEF\xBF\xBD"},   // beyond U+10FFFF
        {"&#2147483647;", "\xEF\xBF\xBD"},
        {"&#x41; &#; &#12a;", "&#x41; &#; &#12a;"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        const std::string decoded = decode_html_numeric_entities(c.input);
        EXPECT_EQ(c.expected, decoded) << c.input;
        EXPECT_NO_THROW(utf8_to_wide(decoded)) << c.input;
    }
}

TEST(DecodeHtmlNumericEntities, AReferenceBeyond32BitsThrowsACleanError)
{
    EXPECT_THROW(decode_html_numeric_entities("&#2147483648;"), boost::bad_lexical_cast);
    EXPECT_THROW(decode_html_numeric_entities("x&#99999999999999999999999999;"),
                 boost::bad_lexical_cast);
    std::string title = "Unknown";
    EXPECT_THROW(extract_youtube_title("{\"title\":\"&#4294967296;\"}", title),
                 boost::bad_lexical_cast);
    EXPECT_EQ("Unknown", title);
}

TEST(GetYoutubeVideoId, FromAnAddressOrAPage)
{
    const struct {
        std::string text;
        bool found;
        std::string id;
    } cases[] = {
        {"http://www.youtube.com/watch?v=abc&feature=x", true, "abc"},
        {"<a href=\"/watch?v=q1\">", true, "q1"},
        {"watch?v=a1 b", true, "a1"},
        {"watch?v=a1\\u0026x", true, "a1"},
        {"http://youtu.be/zzz {\"video_id\": \"fromjson\"}", true, "fromjson"},
        {"http://youtu.be/zzz {\"video_id\": \"\"}", false, ""},
        {"watch?v=&x {\"video_id\": \"j\"}", true, "j"},
    };
    for (const auto& c : cases) {
        std::string out = "preset";
        EXPECT_EQ(c.found, get_youtube_video_id(c.text, out)) << c.text;
        EXPECT_EQ(c.id, out) << c.text;
    }
}

TEST(PageStringMembers, IdAndTokenPreferThePlayerConfig)
{
    const std::string page = "{\"video_id\":\"early\",\"t\":\"tok0\"} "
                             "'PLAYER_CONFIG': {\"video_id\": \"vid\", \"t\": \"tok\\/1\"}";
    EXPECT_EQ("vid", get_video_id_from_page(page));
    EXPECT_EQ("tok\\/1", get_youtube_token(page));
    EXPECT_EQ("early", get_video_id_from_page("{\"video_id\":\"early\"}"));
    EXPECT_EQ("", get_youtube_token("<html></html>"));
}

TEST(GetThumbnailUrl, OgImageThenIurl)
{
    const std::string og = "<meta property=\"og:image\" content=\"http://i.example/a\\/b.jpg\">";
    const std::string iurl = "{\"iurl\": \"http:\\/\\/i.example\\/c.jpg\"}";
    EXPECT_EQ("http://i.example/a\\/b.jpg", get_thumbnail_url(og + iurl));
    EXPECT_EQ("http://i.example/c.jpg", get_thumbnail_url(iurl));
    EXPECT_EQ("", get_thumbnail_url("<html></html>"));

    std::string out = "preset";
    EXPECT_FALSE(get_iurl("<html></html>", out));
    EXPECT_EQ("preset", out);
}

TEST(ForceEnglishHl, ReplacesOrAppendsTheLanguage)
{
    const struct {
        std::string url;
        std::string expected;
    } cases[] = {
        {"http://h/api?v=1&hl=de&x=2", "http://h/api?v=1&hl=en-US&x=2"},
        {"http://h/api?v=1", "http://h/api?v=1&hl=en-US"},
        {"http://h/api?hl=&v=1", "http://h/api?hl=&v=1"},
        {"http://h/api?hl=fr&x&hl=it", "http://h/api?hl=en-US&x&hl=en-US"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, force_english_hl(c.url)) << c.url;
}

TEST(GetAsrCaptionUrl, BuildsTheAutomaticCaptionAddress)
{
    const std::string page =
        "'PLAYER_CONFIG': {\"ttsurl\": \"http:\\/\\/c.example\\/api\\/timedtext?v=1\\u0026hl=de\"}";
    EXPECT_EQ("http://c.example/api/timedtext?v=1&hl=en-US&type=track&lang=en&name&kind=asr&fmt=1",
              get_asr_caption_url(page));
    EXPECT_EQ("&hl=en-US&type=track&lang=en&name&kind=asr&fmt=1", get_asr_caption_url("<html>"));
}

// Pages come from strangers. Each reader must come back on a page of
// 50 MB, also on one built to make a backtracking search slow.
const std::size_t huge_page_size = 50 * 1024 * 1024;

// The readers run on one thread and share nothing, so ThreadSanitizer has
// nothing to find in them; its instrumentation only makes a 50 MB search
// take minutes. The other build flavours run these.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "single-threaded; run in the other flavours"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

TEST(PageFieldReaders, SurviveAHugePageFullOfMarkers)
{
    SKIP_UNDER_THREAD_SANITIZER();
    const std::string unit = "'PLAYER_CONFIG': {\"title\" : ";
    std::string markers;
    markers.reserve(huge_page_size + unit.size());
    while (markers.size() < huge_page_size)
        markers += unit;

    std::string value;
    EXPECT_FALSE(player_config_string(markers, "title", value));
    EXPECT_FALSE(get_iurl(markers, value));
    std::string title = "Unknown";
    extract_youtube_title(markers, title);
    EXPECT_EQ("Unknown", title);
    EXPECT_EQ(0, get_length_seconds(markers));
}

TEST(PageFieldReaders, FindFieldsAtTheEndOfAHugePage)
{
    SKIP_UNDER_THREAD_SANITIZER();
    std::string page(huge_page_size, 'a');
    page += "'PLAYER_CONFIG': {\"video_id\": \"v1\", \"length_seconds\": 61}"
            "<h1 id=\"vt\" dir=\"ltr\">End</h1>";
    EXPECT_EQ("v1", get_video_id_from_page(page));
    EXPECT_EQ(61, get_length_seconds(page));
    std::string title = "Unknown";
    extract_youtube_title(page, title);
    EXPECT_EQ("End", title);
    EXPECT_EQ("", get_thumbnail_url(page));
}

} // namespace
