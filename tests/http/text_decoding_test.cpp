/*
 * Each test runs a table of inputs and expected outputs through one helper and labels any failure
 * with the input or the case name, so a single bad row does not hide the rest. The helpers that
 * return a new string are reached through the `decoder` pointer type, so one loop can run several
 * of them over the same text, while `decode_html_entities` and `unescape_json_slashes` change a
 * copy of the input in place. The regex helper is checked on both a whole string and an iterator
 * range, and the two must agree.
 */
#include <string>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "http/text_decoding.hpp"

namespace {

struct text_case {
    std::string input;
    std::string expected;
};

// Letters, digits and the marks in the third row pass through, and '~' does not. Every other byte
// becomes a percent sign and two upper-case hex digits, including NUL and bytes above 0x7F, so a
// multi-byte character turns into one escape per byte.
TEST(UrlEncode, EncodesEverythingButLettersDigitsAndTheMarks)
{
    const text_case cases[] = {
        {"a ~b", "a%20%7Eb"},
        {"\xC3\xA9", "%C3%A9"},
        {"AZaz09!'()*-._", "AZaz09!'()*-._"},
        {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
        {std::string("\x00\x01\x7F\xFF", 4), "%00%01%7F%FF"},
        {"", ""},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(c.expected, url_encode(c.input)) << c.input;
}

// A plus becomes a space, and a trailing percent sign with fewer than two characters after it
// stays as it is. Two characters after a percent sign are always consumed, even when they are not
// hex: "%zz" converts no digit and gives a NUL byte, and "%4g" converts only the 4.
TEST(UrlDecode, DecodesEscapesAndPlusLeniently)
{
    const text_case cases[] = {
        {"%41+%4", "A %4"},
        {"%zz", std::string(1, '\0')},
        {"100%", "100%"},
        {"a%2", "a%2"},
        {"%C3%A9", "\xC3\xA9"},
        {"%4g", "\x04"},  // the conversion stops at the first non-digit
        {"a%20b+c", "a b c"},
        {"%2B", "+"},     // a decoded plus stays a plus
        {"", ""},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(c.expected, url_decode(c.input)) << c.input;
}

// Only the lower-case names are replaced, each in its own pass over the text, with &amp; before
// &lt;. So "&amp;amp;" loses one level only, while "&amp;lt;" first becomes "&lt;" and then "<".
// Numeric references such as &#39; are left alone.
TEST(DecodeHtmlEntities, ReplacesTheFiveNamedEntitiesInOrder)
{
    const text_case cases[] = {
        {"&amp;amp;", "&amp;"},
        {"&AMP; &LT;", "&AMP; &LT;"},
        {"a &lt;b&gt; &apos;c&apos; &quot;d&quot;", "a <b> 'c' \"d\""},
        {"&amp;lt;", "<"},
        {"&#39;", "&#39;"},
        {"", ""},
    };
    for (const text_case& c : cases) {
        std::string text = c.input;
        decode_html_entities(text);
        EXPECT_EQ(c.expected, text) << c.input;
    }
}

// A function that takes and returns a whole string, so the tables can hold different decoders side
// by side.
typedef std::string (*decoder)(const std::string&);

struct escape_case {
    const char* name;
    decoder decode;
    std::string input;
    std::string expected;
};

TEST(EscapeDecoders, TurnEscapesIntoUtf8AndKeepEverythingElse)
{
    const escape_case cases[] = {
        {"4: letter after escape", decode_unicode_escapes4, "\\u00e9t", "\xC3\xA9t"},
        // A letter or digit right after the escape belongs to the text, not to
        // the escape: "Pok\u00e9mon" must not lose "mon".
        {"any: letter after escape", decode_unicode_escapes, "\\u00e9t", "\xC3\xA9t"},
        {"any: word after escape", decode_unicode_escapes, "Pok\\u00e9mon", "Pok\xC3\xA9mon"},
        {"any: digit after escape", decode_unicode_escapes, "\\u00e91", "\xC3\xA9" "1"},
        {"any: two escapes", decode_unicode_escapes, "\\u0041\\u0042", "AB"},
        {"any: three-byte character", decode_unicode_escapes, "\\u20ac", "\xE2\x82\xAC"},
        {"any: short escape", decode_unicode_escapes, "\\u41 x", "A x"},
        {"any: lone surrogate unit", decode_unicode_escapes, "\\ud83d", "\xED\xA0\xBD"},
        {"any: no number", decode_unicode_escapes, "a\\user", "a\\user"},
        {"4: no number", decode_unicode_escapes4, "\\uzzzz", "\\uzzzz"},
        {"4: too short", decode_unicode_escapes4, "\\u00e", "\\u00e"},
        {"4: hex then letter", decode_unicode_escapes4, "\\u004g", "\x04g"},
        {"percent: slash", decode_escaped_percent_sequences, "\\u00252F", "/"},
        {"percent: address", decode_escaped_percent_sequences,
         "http\\u00253A\\u00252F\\u00252Fh\\u00252Fv.mp4", "http://h/v.mp4"},
        {"percent: high byte is a code point", decode_escaped_percent_sequences, "\\u0025C3", "\xC3\x83"},
        {"percent: no number", decode_escaped_percent_sequences, "\\uzzzzzz", "\\uzzzzzz"},
        {"percent: four digits only", decode_escaped_percent_sequences, "\\u0041", "\\u0041"},
    };
    for (const escape_case& c : cases)
        EXPECT_EQ(c.expected, c.decode(c.input)) << c.name;
}

// Pages percent-encode each byte of a title and write the percent sign as
// an escape. A run of such bytes that is UTF-8 gives its characters; any
// other run keeps one character per byte value, so Latin-1 still reads.
TEST(EscapeDecoders, PercentEscapedRunsThatFormUtf8GiveTheirCharacters)
{
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"UTF-8 letter", "Caf\\u0025C3\\u0025A9", "Caf\xC3\xA9"},
        {"lower-case digits", "Caf\\u0025c3\\u0025a9", "Caf\xC3\xA9"},
        {"Latin-1 letter", "caf\\u0025E9", "caf\xC3\xA9"},
        {"three bytes", "\\u0025E2\\u002582\\u0025AC", "\xE2\x82\xAC"},
        {"four bytes", "\\u0025F0\\u00259F\\u002598\\u002580", "\xF0\x9F\x98\x80"},
        {"ASCII byte in the run", "\\u002541\\u0025C3\\u0025A9\\u00252F", "A\xC3\xA9/"},
        {"one UTF-8 run, one Latin-1 run", "\\u0025C3\\u0025A9 and \\u0025E9", "\xC3\xA9 and \xC3\xA9"},
        {"Latin-1 and UTF-8 in one run", "\\u0025E9\\u0025C3\\u0025A9", "\xC3\xA9\xC3\x83\xC2\xA9"},
        {"run cut by a letter", "\\u0025C3x\\u0025A9", "\xC3\x83x\xC2\xA9"},
        {"run cut by another escape", "\\u0025C3\\u002600\\u0025A9", "\xC3\x83\xC4\x80\xC2\xA9"},
        {"cut-off sequence", "\\u0025E2\\u002582", "\xC3\xA2\xC2\x82"},
        {"lone continuation byte", "\\u0025A9", "\xC2\xA9"},
        {"overlong slash", "\\u0025C0\\u0025AF", "\xC3\x80\xC2\xAF"},
        {"overlong three bytes", "\\u0025E0\\u002580\\u0025AF", "\xC3\xA0\xC2\x80\xC2\xAF"},
        {"overlong four bytes", "\\u0025F0\\u00258F\\u0025BF\\u0025BF",
         "\xC3\xB0\xC2\x8F\xC2\xBF\xC2\xBF"},
        {"last before the surrogates", "\\u0025ED\\u00259F\\u0025BF", "\xED\x9F\xBF"},
        {"last character", "\\u0025F4\\u00258F\\u0025BF\\u0025BF", "\xF4\x8F\xBF\xBF"},
        {"surrogate", "\\u0025ED\\u0025A0\\u002580", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"beyond U+10FFFF", "\\u0025F4\\u002590\\u002580\\u002580",
         "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, decode_escaped_percent_sequences(c.input)) << c.name;
}

TEST(EscapeDecoders, LeaveTextWithoutEscapesUnchanged)
{
    const decoder decoders[] = {decode_unicode_escapes, decode_unicode_escapes4,
                                decode_escaped_percent_sequences};
    // A backslash before n, a doubled backslash, "u0041" without its backslash and a plain percent
    // escape are not escapes to any of the three decoders.
    const std::string plain = "caf\xC3\xA9 \\n \\\\ u0041 %41";
    for (decoder decode : decoders)
        EXPECT_EQ(plain, decode(plain));
}

struct group_case {
    std::string pattern;
    std::string text;
    std::string expected;
};

TEST(RegexFirstGroup, ReturnsGroupOneOfTheLeftmostMatch)
{
    // An empty result stands both for no match and for a group that did not take part, so callers
    // cannot tell the two apart. "." also matches a newline, and matching keeps case.
    const group_case cases[] = {
        {"v=([^&]+)", "watch?v=xyz&list=1", "xyz"},
        {"(a)?b", "b", ""},                               // group did not take part
        {"q(x)", "abc", ""},                              // no match
        {"<t>(.*?)</t>", "<t>a\nb</t><t>c</t>", "a\nb"},  // "." crosses lines, lazily
        {"(A)", "a", ""},                                 // letters keep their case
        {"n=(\\d+)", "n=1 n=2", "1"},
    };
    for (const group_case& c : cases) {
        EXPECT_EQ(c.expected, regex_first_group(c.pattern, c.text)) << c.pattern;
        EXPECT_EQ(c.expected, regex_first_group(c.pattern, c.text.begin(), c.text.end())) << c.pattern;
    }
}

TEST(RegexFirstGroup, SearchesOnlyTheGivenRange)
{
    // From offset 4 the search sees only "id=2". The first three characters hold "id=" with no
    // digit after it, so nothing matches there.
    const std::string text = "id=1;id=2";
    EXPECT_EQ("2", regex_first_group("id=(\\d)", text.begin() + 4, text.end()));
    EXPECT_EQ("", regex_first_group("id=(\\d)", text.begin(), text.begin() + 3));
}

TEST(RegexFirstGroup, PatternThatDoesNotCompileThrows)
{
    // A pattern that does not compile raises boost::regex_error instead of returning an empty
    // string.
    EXPECT_THROW(regex_first_group("(unclosed", std::string("x")), boost::regex_error);
}

TEST(UnescapeJsonSlashes, TurnsBackslashSlashIntoSlash)
{
    // In the first row the text holds backslash, backslash, slash. Only the backslash right before
    // the slash is removed, so one backslash is left. A lone backslash, or one before any other
    // character, stays.
    const text_case cases[] = {
        {"\\\\/", "\\/"},
        {"http:\\/\\/h\\/p", "http://h/p"},
        {"\\", "\\"},
        {"a\\b", "a\\b"},
    };
    for (const text_case& c : cases) {
        std::string text = c.input;
        unescape_json_slashes(text);
        EXPECT_EQ(c.expected, text) << c.input;
    }
}

} // namespace
