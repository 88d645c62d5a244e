#pragma once
// The sentences a transfer, or a check of a video's page, gives when a
// request fails or an answer is refused: the second line of the error box,
// which tells the user what went wrong and so what to do about it. Whatever
// a server or a URL chose (a coding's name, a host name) is shown only as
// printable ASCII, cut short, without quotes of its own.

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "http/http_headers.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

// "The server sent a web page instead of the video"
std::string web_page_fault();

// "The server sent the video encoded as "CODING"", CODING made safe to show.
std::string encoding_fault(const std::string& coding);

// "The server sent no single valid size for the video": Content-Length
// headers that do not read as a number, or numbers that differ.
std::string length_fault();

// Why an answer to a stream request is not the video, by its headers: a
// web page, a body that would need undoing first, or a size that cannot be
// trusted to tell a whole body from a cut one. Empty when it may be.
std::string answer_fault(const http_header_list& headers);

// Why a request to `at` (the address the request ended at, after any
// redirects) failed with `ec`, the code its open or read ended with:
// - an HTTP status: "The server answered 403 Forbidden";
// - a name the name service does not know: "The name "HOST" could not be
//   found";
// - a name server that failed to look the name up: "The name server failed
//   to look up "HOST"", or that did not answer: "The name server did not
//   answer for "HOST"";
// - a redirect to an https address: "The server sent the video to a secure
//   (https) address";
// - any other error: the system's own text for it ("Connection refused").
// Empty for no error.
std::string request_fault(const boost::system::error_code& ec, const urdl::url_parts& at);

// The same for a request for a web page or a service's answer rather than
// the video: a redirect to an https address reads "The server sent the page
// to a secure (https) address".
std::string page_request_fault(const boost::system::error_code& ec, const urdl::url_parts& at);

// "The server stopped sending after RECEIVED of TOTAL bytes" (or "after
// RECEIVED bytes" when no total is known): an answer cut short.
std::string cut_short_fault(std::uint64_t received, bool total_known, std::uint64_t total);

// Why a connection to `at` ended before its answer did, `received` bytes of
// `total` into the download: a connection that simply ended ("End of
// file") says nothing of its own, so the user learns how far the download
// came (cut_short_fault); an error with a cause of its own (a reset, a
// network that went away, garbled framing) is told in its own words
// (request_fault), which say more than a byte count.
std::string broken_off_fault(const boost::system::error_code& ec, const urdl::url_parts& at, std::uint64_t received,
                             bool total_known, std::uint64_t total);

// "The server sent nothing for N s": the stall limit ran out.
std::string stall_fault(long limit_ms);

// "The server sent an empty file"
std::string empty_file_fault();

// "The video changed on the server during the download": a later answer's
// validators differ from the first answer's.
std::string changed_resource_fault();

// "The file was moved or deleted while it was being written": at the end of
// a download the file's name no longer leads to the file written.
std::string moved_file_fault();

// "The server sent another part of the video than the one asked for": an
// answer to a range request whose bytes start elsewhere.
std::string unasked_range_fault();

} // namespace downloader
} // namespace kestrel
