#pragma once
// The bytes of an HTTP exchange: the request this client writes (HTTP/1.0,
// or HTTP/1.1 when it asks to keep the connection) and the readers of a
// reply's status line and header block.

#include "urdl/http_header_list.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace urdl {

class option_set;
class url_parts;

namespace detail {

// The whole request for url, from the options (each with its default).
// The request line says HTTP/1.1 when the keep_connection option is set,
// HTTP/1.0 otherwise.
// Without send_cookies, the Cookie lines of the additional_headers option
// are left out: the request goes to another host than the one they were
// given for (a redirect's).
std::string format_request(const url_parts& url, const option_set& options, bool send_cookies = true);

// False when the host, path or query of url holds a control byte (0x00 to
// 0x1F, 0x7F): written into the request line or the Host header, a CR or
// LF would start a header line of whoever chose the URL.
bool fits_request_head(const url_parts& url);

// The same for the URL, and false too when a name or value of the
// additional_headers option holds a control byte: a Cookie or Referer made
// from page data must not end its line and add headers of the page's own.
bool fits_request_head(const url_parts& url, const option_set& options);

// One line per pair: name, ": ", value, two blanks, CR LF.
std::string write_extra_headers(const http_header_list& headers);

// Reads "HTTP/<digits>.<digits> <code> <reason>" CR LF from the start of
// text. On success sets status and length (the bytes of the line, CR LF
// included) and returns true; false when the line does not fit that form,
// is not complete, or its code lies outside 100 to 599.
bool read_status_line(const char* text, std::size_t size, int& status, std::size_t& length);

// The same, and `version` gets the line's HTTP version (each number held
// below 100000, so that an absurdly long one cannot overflow).
struct http_version
{
    int major = 0;
    int minor = 0;
};
bool read_status_line(const char* text, std::size_t size, int& status, std::size_t& length, http_version& version);

// Reads a header block: header lines, each ending in CR LF, then an empty
// line. A line is a name, a colon, optional blanks (SP or TAB), the value
// (which may be empty and may hold blanks and TABs) and optional blanks; a
// line that begins with a blank continues the value before it, joined by
// one blank. The value of a Location header (name compared without case)
// replaces location, and transfer_codings gets the values of every
// Transfer-Encoding header (name compared without case), in order, joined
// by ", ": the codings the body's bytes went through on their way, as one
// list. False when the block is malformed or incomplete.
bool read_header_block(const std::string& block, std::string& location, std::string& transfer_codings);

// The headers of a reply that say where its body ends and whether its
// connection stays open: the values of every header of each name (compared
// without case), in order, joined by ", ", as HTTP reads a header repeated.
struct framing_fields
{
    std::string transfer_codings;
    std::string connection;
    // One element per Content-Length header, as it came.
    std::vector<std::string> content_lengths;
};

// The same as above, and `fields` gets the reply's framing fields.
bool read_header_block(const std::string& block, std::string& location, framing_fields& fields);

// The length the values of a reply's Content-Length headers hold: one
// decimal number, or equal ones ("42, 42", as a proxy that joined two
// headers leaves). False when there is none, a header holds no number or
// anything else, two numbers differ, or one is past 64 bits.
bool read_length_list(const std::vector<std::string>& values, std::uint64_t& length);

// The elements of a comma-separated header value, without the blanks
// around them; the empty elements a list may hold are left out.
std::vector<std::string> list_elements(const std::string& list);

// Whether a Connection list names `option` (compared without case).
bool has_connection_option(const std::string& values, const std::string& option);

// True when the last coding of a Transfer-Encoding list, "identity" left
// out, is "chunked" (in any case): the body then comes in chunks and ends
// with the last chunk, not with the connection. The codings before it are
// left on the body (see find_body_encoding, which refuses such a body).
bool is_chunked_framing(const std::string& transfer_codings);

// TAB, blank and ( ) < > @ , ; : \ " / [ ] ? = { }
bool is_separator_char(char c);

// Equal length, and equal bytes after tolower.
bool same_header_name(const std::string& a, const std::string& b);

} // namespace detail
} // namespace urdl
