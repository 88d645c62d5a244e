/*
 * Turns failed requests and refused answers into one-line sentences a user can read. Most faults
 * are fixed sentences. answer_fault checks a reply's headers in a set order and reports only the
 * first fault it finds. request_fault sorts an error code by kind: a reply error or HTTP status
 * from the library, a name-server failure, an unknown name, a redirect to https, and finally the
 * system's own text. page_request_fault and broken_off_fault each check one case of their own
 * before falling back to request_fault. Any name taken from a server or URL passes through
 * shown_name before it is quoted.
 */
#include "http/reply_fault.hpp"

#include <cstddef>

#include <boost/asio/error.hpp>

#include "urdl/http_error.hpp"
#include "urdl/name_lookup_error.hpp"

namespace kestrel {
namespace downloader {

namespace {

// Longer names are cut: no real coding or host comes near it.
const std::size_t max_name_shown = 40;

// Printable ASCII only, and no quote that would end ours early.
std::string shown_name(const std::string& name)
{
    std::string shown;
    for (const char c : name) {
        // The cap is tested before each character is added, so a name of exactly 40 characters
        // shows whole. A name of 41 or more shows its first 40 followed by "...".
        if (shown.size() == max_name_shown) {
            shown += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f && c != '"')
            shown += c;
        else
            shown += '?';
    }
    return shown;
}

// The standard reason phrase of an HTTP status; empty for one without.
// Ours rather than the server's: its phrase is free text, often empty.
const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

// What the library's own reply errors mean to a user.
std::string reply_error_fault(int value)
{
    // Every code in the library's HTTP category arrives here. The four reply errors below get
    // their own sentence; any other value is read as a status number.
    switch (value) {
    case urdl::http::malformed_status_line:
    case urdl::http::malformed_response_headers:
        return "The server's answer could not be read";
    case urdl::http::too_many_redirects:
        return "The server redirected the request too many times";
    case urdl::http::malformed_chunked_body:
        return "The server's answer broke off in garbled pieces";
    case urdl::http::chunked_body_cut_short:
        return "The server stopped sending before the end of its answer";
    default:
        break;
    }
    // A status missing from the table, such as 418, gives "The server answered 418" with no phrase
    // after it.
    const char* phrase = reason_phrase(value);
    std::string sentence = "The server answered " + std::to_string(value);
    if (*phrase != '\0')
        sentence += std::string(" ") + phrase;
    return sentence;
}

bool is_unknown_name(const boost::system::error_code& ec)
{
    // Each of these four resolver results is told to the user as a name that could not be found.
    return ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again
        || ec == boost::asio::error::no_data || ec == boost::asio::error::no_recovery;
}

// The open ends this way at a scheme it does not speak, which after a
// redirect is most often the secure one.
bool is_secure_redirect(const boost::system::error_code& ec, const urdl::url_parts& at)
{
    return ec == boost::asio::error::operation_not_supported && at.scheme() == "https";
}

} // namespace

std::string web_page_fault()
{
    return "The server sent a web page instead of the video";
}

std::string encoding_fault(const std::string& coding)
{
    return "The server sent the video encoded as \"" + shown_name(coding) + "\"";
}

std::string length_fault()
{
    return "The server sent no single valid size for the video";
}

std::string answer_fault(const http_header_list& headers)
{
    // Only the first fault in this order is reported. A web page that also carries an encoding is
    // told as a web page.
    if (reply_is_web_page(headers))
        return web_page_fault();
    std::string coding;
    if (find_body_encoding(headers, coding))
        return encoding_fault(coding);
    std::uint64_t length = 0;
    // Only an unreadable length is a fault here; every other result of find_reply_length passes.
    if (find_reply_length(headers, length) == reply_length_header::unreadable)
        return length_fault();
    return std::string();
}

std::string request_fault(const boost::system::error_code& ec, const urdl::url_parts& at)
{
    // A successful code gives an empty string, so callers may pass along any finished operation's
    // code.
    if (!ec)
        return std::string();
    // The category test runs first, so a library status is never mistaken for a system error with
    // the same number.
    if (ec.category() == urdl::http::error_category())
        return reply_error_fault(ec.value());
    if (ec == urdl::name_server_failed)
        return "The name server failed to look up \"" + shown_name(at.host_name()) + "\"";
    if (ec == urdl::name_server_silent)
        return "The name server did not answer for \"" + shown_name(at.host_name()) + "\"";
    if (is_unknown_name(ec))
        return "The name \"" + shown_name(at.host_name()) + "\" could not be found";
    // The https redirect is tested after the name cases. Here it names the video;
    // page_request_fault catches the same code earlier to name the page instead.
    if (is_secure_redirect(ec, at))
        return "The server sent the video to a secure (https) address";
    return ec.message();
}

std::string page_request_fault(const boost::system::error_code& ec, const urdl::url_parts& at)
{
    if (is_secure_redirect(ec, at))
        return "The server sent the page to a secure (https) address";
    return request_fault(ec, at);
}

std::string cut_short_fault(std::uint64_t received, bool total_known, std::uint64_t total)
{
    // With received 500 and a known total of 2000, this gives "The server stopped sending after
    // 500 of 2000 bytes".
    std::string sentence = "The server stopped sending after " + std::to_string(received);
    if (total_known)
        sentence += " of " + std::to_string(total);
    return sentence + " bytes";
}

std::string broken_off_fault(const boost::system::error_code& ec, const urdl::url_parts& at, std::uint64_t received,
                             bool total_known, std::uint64_t total)
{
    // Only a plain end of file becomes a byte count; any other code keeps request_fault's wording.
    if (ec == boost::asio::error::eof)
        return cut_short_fault(received, total_known, total);
    return request_fault(ec, at);
}

std::string stall_fault(long limit_ms)
{
    // The limit is rounded up to whole seconds: 1500 ms reads "2 s", 1000 ms reads "1 s" and 0
    // reads "0 s".
    return "The server sent nothing for " + std::to_string((limit_ms + 999) / 1000) + " s";
}

std::string empty_file_fault()
{
    return "The server sent an empty file";
}

std::string changed_resource_fault()
{
    return "The video changed on the server during the download";
}

std::string moved_file_fault()
{
    return "The file was moved or deleted while it was being written";
}

std::string unasked_range_fault()
{
    return "The server sent another part of the video than the one asked for";
}

} // namespace downloader
} // namespace kestrel
