/*
 * Implements the "HTTP" error category. message turns the category's own reply_error values and
 * standard status codes into text. default_error_condition lets a few statuses compare equal to
 * generic errc conditions. error_category hands out one shared instance, and to_error_code tags
 * any int with it.
 */
#include "urdl/http_error.hpp"

namespace urdl {
namespace http {

namespace detail {

const char* error_category_impl::name() const noexcept
{
    return "HTTP";
}

std::string error_category_impl::message(int value) const
{
    // Values 1 to 5 are the reply_error enumerators, so they never clash with status codes, which
    // start at 100. Any value without a case here, such as 306 or 418, gets the default text.
    switch (value)
    {
    case malformed_status_line: return "Malformed status line";
    case malformed_response_headers: return "Malformed response headers";
    case too_many_redirects: return "Too many redirects";
    case malformed_chunked_body: return "Malformed chunked body";
    case chunked_body_cut_short: return "Chunked body cut short";
    case 100: return "Continue";
    case 101: return "Switching protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative information";
    case 204: return "No content";
    case 205: return "Reset content";
    case 206: return "Partial content";
    case 300: return "Multiple choices";
    case 301: return "Moved permanently";
    case 302: return "Found";
    case 303: return "See other";
    case 304: return "Not modified";
    case 305: return "Use proxy";
    case 307: return "Temporary redirect";
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 402: return "Payment required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 406: return "Not acceptable";
    case 407: return "Proxy authentication required";
    case 408: return "Request time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length required";
    case 412: return "Precondition failed";
    case 413: return "Request entity too large";
    case 414: return "Request URI too large";
    case 415: return "Unsupported media type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation failed";
    case 500: return "Internal server error";
    case 501: return "Not implemented";
    case 502: return "Bad gateway";
    case 503: return "Service unavailable";
    case 504: return "Gateway time-out";
    case 505: return "HTTP version not supported";
    default: return "Unknown HTTP error";
    }
}

boost::system::error_condition error_category_impl::default_error_condition(int value) const noexcept
{
    // Only these three statuses map to generic conditions. A test against
    // errc::no_such_file_or_directory therefore matches both a 404 and a failed file_fetch open.
    // Every other value, such as 500, stays a condition of this category and matches only itself.
    switch (value)
    {
    case 401:
    case 403:
        return boost::system::errc::make_error_condition(boost::system::errc::permission_denied);
    case 404:
        return boost::system::errc::make_error_condition(boost::system::errc::no_such_file_or_directory);
    default:
        return boost::system::error_condition(value, *this);
    }
}

} // namespace detail

const boost::system::error_category& error_category()
{
    // A function-local static is built once, on first use, so every code made by to_error_code
    // refers to the same category object.
    static const detail::error_category_impl instance;
    return instance;
}

boost::system::error_code to_error_code(int value)
{
    // Any int is accepted here; a value that message has no case for reads as "Unknown HTTP
    // error".
    return boost::system::error_code(value, error_category());
}

namespace {
// Makes the category exist before any request is made.
[[maybe_unused]] const boost::system::error_category& category_at_startup = error_category();
} // namespace

} // namespace http
} // namespace urdl
