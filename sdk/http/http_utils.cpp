#include "http/http_utils.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/trace.hpp"
#include "http/http_headers.hpp"
#include "http/reply_fault.hpp"
#include "urdl/http_options.hpp"
#include "urdl/istream.hpp"
#include "urdl/url_parts.hpp"

const std::size_t max_page_body_size = 64 * 1024 * 1024;

namespace {

[[noreturn]] void throw_too_large()
{
    throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::file_too_large));
}

// Opens url on stream when it is a web address (see the header).
bool open_web_address(urdl::istream& stream, const std::string& url)
{
    const urdl::url_parts parts = urdl::url_parts::parse(url);
    if (parts.scheme() != "http")
        return false;
    stream.open_url(parts);
    // A request given up on (request_cancel_guard) is no failed exchange:
    // the work that made it is to end, not to go on as after a failure.
    if (!stream && stream.stored_error() == boost::asio::error::operation_aborted)
        throw boost::system::system_error(stream.stored_error());
    return static_cast<bool>(stream);
}

// The raw header block without its Set-Cookie lines (and the lines folded
// onto them).
std::string without_set_cookie(const std::string& raw)
{
    std::string kept;
    bool dropping = false;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        end = end == std::string::npos ? raw.size() : end + 1;
        const std::string line = raw.substr(pos, end - pos);
        pos = end;
        if (line[0] != ' ' && line[0] != '\t')
            dropping = boost::algorithm::istarts_with(line, "Set-Cookie:");
        if (!dropping)
            kept += line;
    }
    return kept;
}

// The words for a failed request of each kind (see reply_fault.hpp).
typedef std::string (*fault_words)(const boost::system::error_code&, const urdl::url_parts&);

// Puts why the open of stream failed into fault, when one is asked for and
// a request was made at all.
void note_open_fault(const urdl::istream& stream, fault_words words, std::string* fault)
{
    if (fault && stream.stored_error())
        *fault = words(stream.stored_error(), stream.current_url());
}

// Puts why reading the body of stream failed into fault: a read error, not
// a page over the limit or a cancel, which are no failed exchange.
void note_read_fault(const urdl::istream& stream, const boost::system::error_code& ec, std::string* fault)
{
    if (fault && ec != boost::system::errc::file_too_large && ec != boost::asio::error::operation_aborted)
        *fault = kestrel::downloader::page_request_fault(ec, stream.current_url());
}

} // namespace

request_cancel_guard::request_cancel_guard(urdl::istream& stream)
    : registration_(kestrel::cancellation::current(), [&stream] { stream.rdbuf()->abort(); })
{
    if (const kestrel::cancellation* work = kestrel::cancellation::current())
        work->throw_if_cancelled();
}

bool read_page_body(urdl::istream& stream, const std::string& raw_headers, std::string& body, std::size_t limit)
{
    // Reading stops at the announced length, so a server that honours
    // Keep-Alive and leaves the connection open after the body does not
    // hold the page until the read time-out.
    std::uint64_t remaining = 0;
    const bool bounded = find_content_length(split_http_headers(raw_headers), remaining);
    if (bounded && remaining > limit)
        throw_too_large();

    // A read error inside the stream buffer comes out as the stream
    // buffer's own boost::system::system_error.
    stream.exceptions(std::ios_base::badbit);

    char block[4096];
    while (!bounded || remaining > 0) {
        std::size_t want = sizeof block;
        if (bounded)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
        stream.read(block, static_cast<std::streamsize>(want));
        const std::size_t got = static_cast<std::size_t>(stream.gcount());
        if (got == 0)
            break;
        if (body.size() + got > limit)
            throw_too_large();
        body.append(block, got);
        if (bounded)
            remaining -= got;
        if (!stream)
            break;
    }
    return !bounded || remaining == 0;
}

bool download_page(const std::string& url, std::string& headers, std::string& body,
                   const std::string& cookies, const std::string& connection, std::size_t limit,
                   std::string* fault)
{
    urdl::istream stream;
    const request_cancel_guard guard(stream);
    stream.put_option(urdl::http::connection_type(connection));
    stream.put_option(urdl::http::user_agent(default_user_agent));
    if (!cookies.empty())
        stream.put_option(urdl::http::additional_headers(http_header_list{{"Cookie", cookies}}));

    if (!open_web_address(stream, url)) {
        note_open_fault(stream, &kestrel::downloader::page_request_fault, fault);
        return false;
    }

    std::string reply_headers = stream.reply_headers();
    // After a redirect to another host the answer is that host's: the
    // cookies it set are not the asked host's, and the callers send what
    // they collect to the asked site's own hosts.
    if (!urdl::same_host(urdl::url_parts::parse(url), stream.current_url()))
        reply_headers = without_set_cookie(reply_headers);
    std::string reply_body;
    bool whole = false;
    try {
        whole = read_page_body(stream, reply_headers, reply_body, limit);
    } catch (const boost::system::system_error& e) {
        note_read_fault(stream, e.code(), fault);
        throw;
    }
    if (!whole) {
        std::uint64_t announced = 0;
        if (fault && find_content_length(split_http_headers(reply_headers), announced))
            *fault = kestrel::downloader::cut_short_fault(reply_body.size(), true, announced);
        return false;
    }
    headers.swap(reply_headers);
    body.swap(reply_body);
    return true;
}

bool download_headers(const std::string& url, std::string& headers, const std::string& cookies,
                      const std::string& connection)
{
    return download_headers_with_referer(url, headers, cookies, std::string(), connection);
}

bool download_headers_with_referer(const std::string& url, std::string& headers,
                                   const std::string& cookies, const std::string& referer,
                                   const std::string& connection, std::string* fault)
{
    return download_headers_ex(url, headers, cookies, connection, http_header_list{{"Referer", referer}}, fault);
}

bool download_headers_ex(const std::string& url, std::string& headers, const std::string& cookies,
                         const std::string& connection, const http_header_list& extra, std::string* fault)
{
    urdl::istream stream;
    const request_cancel_guard guard(stream);
    stream.put_option(urdl::http::request_method("HEAD"));
    stream.put_option(urdl::http::connection_type(connection));
    stream.put_option(urdl::http::user_agent(default_user_agent));

    http_header_list request_headers;
    if (!cookies.empty())
        request_headers.emplace_back("Cookie", cookies);
    for (const auto& header : extra) {
        if (!header.second.empty())
            request_headers.push_back(header);
    }
    if (!request_headers.empty())
        stream.put_option(urdl::http::additional_headers(request_headers));

    if (!open_web_address(stream, url)) {
        note_open_fault(stream, &kestrel::downloader::request_fault, fault);
        return false;
    }

    headers = stream.reply_headers();
    return true;
}
