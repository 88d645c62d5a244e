#pragma once
// Text helpers with which the page analysis encodes request values and
// decodes what the services' pages and answers hold: percent encoding,
// the five named HTML entities, backslash-u escapes, and the first-group
// search with which every extractor reads page fields.
//
// All of them work on byte text, keep no state and may run on any thread.

#include <string>

#include <boost/regex.hpp>

// Percent-encodes every byte except ASCII letters, digits and ! ' ( ) * - . _
// as "%XX" with upper-case hex digits; a blank becomes %20.
std::string url_encode(const std::string& text);

// Decodes "%XX" escapes and turns "+" into a blank. The two characters after
// "%" are read the way strtol reads base 16 (no hex digit at all gives 0);
// a "%" with fewer than two characters after it is copied as it is.
std::string url_decode(const std::string& text);

// Replaces &amp; &lt; &gt; &apos; &quot; in that order, in place.
void decode_html_entities(std::string& text);

// Formatter for backslash-u escapes: capture group 1 holds the characters
// after "\u". At most four leading hex digits of the group form one UTF-16
// code unit, which is written as UTF-8; characters of the group after those
// digits are kept as they were. A group that does not begin with a hex
// digit holds no number: the escape is then left unchanged. Should anything
// throw, the escape becomes "X".
struct unicode_escape_formatter {
    std::string operator()(const boost::smatch& match) const;
};

// Formatter for pages that write a percent-encoded byte %XX as the JSON
// escape of "%" followed by the two digits ("\u0025XX"): the six characters
// of the group are read as a hex number, 0x2500 is taken off, and the low
// 16 bits are written as UTF-8 (so "00253A" gives ":"). Groups without a
// number and failures behave as in unicode_escape_formatter.
struct escaped_percent_formatter {
    std::string operator()(const boost::smatch& match) const;
};

// "\u" followed by letters and digits; each escape yields its character.
std::string decode_unicode_escapes(const std::string& text);

// "\u" followed by exactly four letters or digits.
std::string decode_unicode_escapes4(const std::string& text);

// "\u" followed by exactly six letters or digits, read by
// escaped_percent_formatter; except that a run of escaped bytes ("\u0025XX"
// one right after the other) that forms well-formed UTF-8 gives those bytes,
// so a percent-encoded UTF-8 text comes out as its characters. A run that
// is not UTF-8 gives one character per byte value, as the formatter does.
std::string decode_escaped_percent_sequences(const std::string& text);

// Searches [begin, end) for the leftmost match of pattern (Perl syntax,
// default flags: "." also matches line breaks) and returns capture group 1;
// empty when there is no match or the group did not take part. A pattern
// that does not compile throws boost::regex_error.
std::string regex_first_group(const std::string& pattern,
                              std::string::const_iterator begin,
                              std::string::const_iterator end);

// The same search over the whole text.
std::string regex_first_group(const std::string& pattern, const std::string& text);

// Turns every "\/" into "/", in place.
void unescape_json_slashes(std::string& text);
