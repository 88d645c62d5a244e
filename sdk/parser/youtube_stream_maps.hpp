#pragma once
// The stream lists of a YouTube video information answer (a URL-encoded
// query string) and their turning into probed, quality-sorted formats.
//
// The answer carries its streams in one of two maps: the newer
// "url_encoded_fmt_stream_map" (one URL-encoded record per stream, records
// separated by commas) or the older "fmt_url_map" (itag "|" URL pairs
// separated by commas). The parsers fill a URL list and an itag list in
// pairs; each replaces the caller's lists with what it found, also when it
// found nothing. An itag number that does not fit a signed 32-bit integer
// throws boost::bad_lexical_cast out of them.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_types.hpp"
#include "media/stream_probe.hpp"

namespace kestrel {
namespace downloader {

// Reads "url_encoded_fmt_stream_map=" (its value must be followed by "&"),
// first with signatures, then, when that gave no URL, without.
void split_youtube_video_info(const std::string& answer, std::vector<std::string>& urls,
                              std::vector<int>& itags);

// One record per comma: "url=" (followed by "&") gives the decoded URL
// with "&signature=" and the record's signature appended (also when it has
// none); "itag=" gives the itag. Records without both are skipped.
void parse_url_encoded_fmt_stream_map(const std::string& map, std::vector<std::string>& urls,
                                      std::vector<int>& itags);

// One record per comma, read only when "url=" comes before "itag=" in it;
// no signature.
void parse_fmt_stream_map_fallback(const std::string& map, std::vector<std::string>& urls,
                                   std::vector<int>& itags);

// The record's signature (two runs of letters and digits joined by a dot)
// after "signature=", else "sig=", else "sig%3D"; "" for none. Used
// exactly as found.
std::string get_stream_signature(const std::string& record);

// Reads "fmt_url_map=" (its value must be followed by "&"); leaves the
// lists as they are when it is missing.
void split_fmt_url_map(const std::string& answer, std::vector<std::string>& urls,
                       std::vector<int>& itags);

// Every itag "|" http://host/videoplayback... pair, left to right.
void parse_fmt_url_map(const std::string& map, std::vector<std::string>& urls,
                       std::vector<int>& itags);

// When text ends with a comma and digits only: the comma-free text before
// that comma; otherwise text unchanged.
std::string strip_trailing_number(const std::string& text);

// Probes every stream with one HEAD request (with the cookie text, in list
// order) and appends a format for each that answers with a video content
// type and a content length not seen before in this call; then sorts the
// whole list by quality. Quality and codecs come from the itag, the
// container from the reply's content type. faults, when given, takes the
// outcome of every probe. Exceptions of the probe (an invalid address, a
// Content-Length that is not a number) pass.
void build_youtube_formats(const std::vector<std::string>& urls, const std::vector<int>& itags,
                           const std::string& cookies, std::int32_t duration_ms,
                           std::vector<media_format>& formats, probe_faults* faults = nullptr);

} // namespace downloader
} // namespace kestrel
