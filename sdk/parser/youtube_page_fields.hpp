#pragma once
// Readers of the fields of a YouTube watch page or embed page: video id,
// token, title, duration, thumbnail address and the address of the
// automatic English captions.
//
// None of them parses HTML or JSON: each searches the page text with a
// regular expression. Most try the page's 'PLAYER_CONFIG' object first and
// the same key anywhere in the page second. They make no request, keep no
// state and may run on any thread.
//
// A missing field is not an error (an empty text, false, or 0). What can
// leave them: boost::bad_lexical_cast from a numeric character reference
// in a title that does not fit 32 bits, and std::runtime_error from
// Boost.Regex when a search exceeds its complexity limit. The extractor
// treats either as the failure of its attempt.

#include <cstdint>
#include <string>

namespace kestrel {
namespace downloader {

// The value of `"key" : "value"` after the page's 'PLAYER_CONFIG' marker:
// the last such member anywhere after the marker's opening brace (not
// necessarily inside the object). out is always overwritten, with "" when
// nothing is found; returns whether out is not empty.
bool player_config_string(const std::string& text, const std::string& key, std::string& out);

// The first `"key" : "value"` anywhere in the text; out as above.
bool json_string_field(const std::string& text, const std::string& key, std::string& out);

// The digits directly after `"length_seconds" :`, read like
// player_config_string (last member after the marker); a value in quotes
// gives "". out is always overwritten.
bool player_config_length_seconds(const std::string& text, std::string& out);

// The same for the first "length_seconds" member anywhere.
bool json_length_seconds(const std::string& text, std::string& out);

// Content of <meta name="title" content="...">. out is changed only when
// a non-empty value is found; returns whether it was.
bool meta_title(const std::string& text, std::string& out);

// Text of <h1 id="vt" dir="ltr">...</h1>; out as in meta_title.
bool h1_title(const std::string& text, std::string& out);

// Content of <meta property="og:image" content="...">; out as in
// meta_title.
bool meta_og_image(const std::string& text, std::string& out);

// The first "video_id" string member; out is changed only when it is not
// empty.
bool json_video_id(const std::string& text, std::string& out);

// The id after the first "watch?v=" (up to a double quote, "&", white
// space or backslash); else the first "video_id" member. Works on an
// address as well as on a whole page. Returns whether an id was found.
bool get_youtube_video_id(const std::string& text, std::string& out);

// The page's "video_id": PLAYER_CONFIG first, then anywhere; "" for none.
std::string get_video_id_from_page(const std::string& page);

// The page's token (member "t"), read like get_video_id_from_page.
std::string get_youtube_token(const std::string& page);

// The "length_seconds" of the page as a number; 0 when it is missing,
// quoted or not a number.
std::int64_t get_length_seconds(const std::string& page);

// The title of a watch page: <meta name="title">, else PLAYER_CONFIG
// "title", else any "title" member, else <h1 id="vt">; numeric character
// references, the five named entities and backslash-u escapes decoded in
// that order. Leaves title unchanged when the page holds none.
void extract_youtube_title(const std::string& page, std::string& title);

// Replaces every "&#N;" (decimal) by its character: up to 127 the byte
// itself, above that the code point in UTF-8 (U+FFFD for a number that is
// not a Unicode scalar value). A number that does not fit a signed 32-bit
// integer throws boost::bad_lexical_cast.
std::string decode_html_numeric_entities(const std::string& text);

// The "iurl" member (PLAYER_CONFIG first) with "\/" turned into "/".
// out is changed only when one is found; returns whether it was.
bool get_iurl(const std::string& page, std::string& out);

// The og:image address as written, else the "iurl" address, else "".
std::string get_thumbnail_url(const std::string& page);

// Sets the address's "hl" parameter to en-US: every "hl=" with a value
// gets that value, and an address without "hl=" gets "&hl=en-US" appended.
std::string force_english_hl(const std::string& url);

// The request address of the automatic English captions, built from the
// page's "ttsurl" member. Never empty, even when the page holds no ttsurl
// (the caption reader then fails to fetch it, quietly).
std::string get_asr_caption_url(const std::string& page);

} // namespace downloader
} // namespace kestrel
