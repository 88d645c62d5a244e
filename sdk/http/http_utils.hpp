#pragma once
// Blocking HTTP requests the page analysis makes: a page GET and the HEAD
// probes of stream addresses. Each call opens its own stream on the
// caller's thread and sends default_user_agent.
//
// A failed exchange (name resolution, connection, a status other than 200
// after redirects, a malformed reply, the open time-out) gives false and
// leaves the out parameters as they were. An address that is not a valid
// URL throws boost::system::system_error; so does a failed body read.
//
// A request made for work that has been cancelled (see request_cancel_guard)
// throws boost::system::system_error (operation_aborted) before it connects;
// one under way when the cancel comes ends at once with the same exception,
// its connection closed.

#include <cstddef>
#include <string>

#include "base/cancellation.hpp"
#include "urdl/http_header_list.hpp"

namespace urdl {
class istream;
}

// Ties a blocking stream to the work the calling thread runs
// (kestrel::cancellation::current; nothing when there is none) while the
// guard lives: throws boost::system::system_error (operation_aborted) at
// once when the work is cancelled already, and a cancel meanwhile aborts the
// stream, which closes its connection. Made right after the stream, so that
// it goes before the stream does.
class request_cancel_guard {
public:
    explicit request_cancel_guard(urdl::istream& stream);

private:
    kestrel::cancellation::registration registration_;
};

// The largest page body download_page keeps in memory; a longer body fails
// like a read error (boost::system::system_error, errc::file_too_large).
extern const std::size_t max_page_body_size;

// Reads into body the body of an opened stream whose reply head is
// raw_headers: up to the announced Content-Length when there is one, else
// to the end of the stream. False when the connection ended before the
// announced length: a cut-off page is no page. A read error, or a body
// longer than limit (announced or received), throws
// boost::system::system_error (errc::file_too_large for the length).
bool read_page_body(urdl::istream& stream, const std::string& raw_headers, std::string& body,
                    std::size_t limit = max_page_body_size);

// The requests below ask web addresses only: the addresses they take are
// pages' or named by pages, and the stream would open a "file://" one on
// this machine (a named pipe there holds the caller for good). Such an
// address, in any case of its scheme, fails like the exchange; one that is
// not a URL throws boost::system::system_error.

// A request given a `fault` text tells in it why its exchange failed, in
// the words of reply_fault.hpp ("The server answered 404 Not Found",
// "Connection refused"), so the user can tell a page that could not be
// fetched from one that could not be read. The text is written only when a
// request was made and failed: not for an address that is not a web
// address or not a URL, a body over the limit, or a cancel.

// GET url. On success headers receives the reply's raw header block (when
// redirects led to another host, without its Set-Cookie lines: that host's
// cookies are not the asked host's to keep) and body the whole body; a body
// that ends before the length its reply
// announced fails like the exchange, one longer than limit throws as in
// read_page_body. An empty cookies text sends no Cookie header, an empty
// connection text no Connection header. A read error that throws also
// leaves its cause in fault.
bool download_page(const std::string& url, std::string& headers, std::string& body,
                   const std::string& cookies, const std::string& connection,
                   std::size_t limit = max_page_body_size, std::string* fault = nullptr);

// HEAD url; on success headers receives the reply's raw header block.
bool download_headers(const std::string& url, std::string& headers, const std::string& cookies,
                      const std::string& connection);

// The same with a Referer header (none when referer is empty).
bool download_headers_with_referer(const std::string& url, std::string& headers,
                                   const std::string& cookies, const std::string& referer,
                                   const std::string& connection, std::string* fault = nullptr);

// The same with extra request headers, sent after the Cookie header in the
// list's order; a pair with an empty value is left out.
bool download_headers_ex(const std::string& url, std::string& headers, const std::string& cookies,
                         const std::string& connection, const http_header_list& extra,
                         std::string* fault = nullptr);
