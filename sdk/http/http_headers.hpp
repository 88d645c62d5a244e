#pragma once
// Readers of HTTP reply headers: splitting the raw header block into
// (name, value) pairs and picking the content type and length, cookies and
// the content range out of them.
//
// Header names are compared exactly, with their case. None of these touch
// the network; all may run on any thread.

#include <cstdint>
#include <string>

#include "urdl/http_header_list.hpp"

// The three numbers of a Content-Range value "bytes start-end/total".
struct content_range {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t total = 0;
};

// Splits a raw header block (lines ended by CR LF, LF or CR) into pairs.
// A header line is a name, a colon and the value, without the blanks (SP
// or TAB) around it; a header whose value is empty gives an empty value. A
// line that begins with a blank continues the value of the header before
// it, after one blank (a folded line). A line without a colon is not a
// header and is skipped.
http_header_list split_http_headers(const std::string& raw);

// True when the value contains "video" (case-sensitive).
bool content_type_is_video(const std::string& value);

// Reads every "Content-Type" whose value names video, a later one
// overwriting an earlier one, and the length that every "Content-Length"
// agrees on. Each is read as find_reply_length reads it (blanks around it,
// a list of equal values); one that does not read so is converted by
// Boost.LexicalCast, which takes a leading sign ("-" negating modulo 2^64)
// and throws boost::bad_lexical_cast on anything else. content_type starts
// empty and length all ones (no length known), which it is again when two
// headers disagree. Returns true when a video content type was found.
bool get_content_type_and_length(const http_header_list& headers,
                                 std::string& content_type,
                                 std::uint64_t& length);

// How a reply's Content-Length headers read.
enum class reply_length_header {
    // None, or a "Transfer-Encoding" header beside them: the framing ends
    // the body, not a length (which may be the framed size).
    absent,
    // They all hold the same decimal number, alone or as a list of equal
    // values ("42, 42").
    readable,
    // One holds no number or anything else (a sign, a letter, a number
    // past 64 bits), or two numbers differ: no length can be trusted.
    unreadable
};

// The body length a reply announces, from every "Content-Length" (its name
// compared without case, as servers spell it either way); length is written
// only when readable. Used to tell a body that ended early from a whole one.
reply_length_header find_reply_length(const http_header_list& headers, std::uint64_t& length);

// True when find_reply_length reads a length.
bool find_content_length(const http_header_list& headers, std::uint64_t& length);

// True when a Content-Type value names an HTML page: "text/html", in any
// case, with or without parameters. A stream request answered that way got
// a network's sign-in page or a server's error page, not the video.
bool content_type_is_web_page(const std::string& value);

// content_type_is_web_page of the first "Content-Type" header (its name
// compared without case); false when there is none.
bool reply_is_web_page(const http_header_list& headers);

// The encoding a reply's body arrives in, when it is not the bytes of the
// resource as they are: the first coding other than "identity" named by a
// "Content-Encoding" header, or a coding of the "Transfer-Encoding" headers
// (one list) other than "identity" and the last "chunked", whose framing
// the HTTP layer takes off: a compression, or a "chunked" applied twice
// (one framing would stay inside the body). Names are compared without
// case; `coding` gets the coding as the server wrote it, trimmed. False
// when the body is plain.
bool find_body_encoding(const http_header_list& headers, std::string& coding);

// The leading "name=value" of a Set-Cookie value, without its attributes;
// empty when the value holds no such pair. Never throws, whatever the
// server sent.
std::string parse_set_cookie(const std::string& value);

// The Cookie request text for every "Set-Cookie" header: the pairs joined
// by "; ". Headers that hold no pair add nothing. Never throws.
std::string collect_cookies(const http_header_list& headers);

// Reads "bytes start-end/total". False when the value does not have that
// form or a number does not fit a signed 32-bit integer; range is written
// only on success.
bool parse_content_range(std::string value, content_range& range);

// parse_content_range of the first "Content-Range" header; false when
// there is none.
bool find_content_range(const http_header_list& headers, content_range& range);

// A reply's Content-Range as a transfer checks it against what it asked
// for: 64-bit numbers, an unknown total ("/*"), and the form a 416 carries
// ("bytes */total").
struct reply_range {
    // "bytes start-end/..." names the bytes the body holds; "bytes */total"
    // names none and only tells the size.
    bool satisfied = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // False for a total of "*".
    bool total_known = false;
    std::uint64_t total = 0;
};

// How a reply's Content-Range header reads.
enum class reply_range_header {
    absent,
    readable,
    // There, but not a range that can be: garbled, a number of 2^63 or
    // more, an end before its start, an end at or past the total.
    unreadable
};

// Reads "bytes start-end/total", "bytes start-end/*" or "bytes */total";
// the unit in any case, blanks around the parts. False for anything else
// (see reply_range_header::unreadable); range is written only on success.
bool parse_reply_range(const std::string& value, reply_range& range);

// parse_reply_range of the first "Content-Range" header, its name compared
// without case.
reply_range_header find_reply_range(const http_header_list& headers, reply_range& range);
