#include "page_source.hpp"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "http/http_utils.hpp"
#include "urdl/http_options.hpp"
#include "urdl/http_wire_format.hpp"
#include "urdl/option_set.hpp"
#include "urdl/url_parts.hpp"

namespace {

page_source::handler current;
std::vector<page_source::request> made;

bool exchange(const char* method, const std::string& url, const http_header_list& headers,
              std::string& reply_headers, std::string& body)
{
    // Throws boost::system::system_error for an address that is not a URL,
    // as the stream's open does.
    const urdl::url_parts parts = urdl::url_parts::parse(url);
    urdl::option_set options;
    options.put(urdl::http::additional_headers(headers));
    if (parts.scheme() != "http" || !urdl::detail::fits_request_head(parts, options))
        return false;
    made.push_back(page_source::request{method, url, headers});
    return current && current(made.back(), reply_headers, body);
}

// The headers every request of the analysis may carry.
http_header_list usual_headers(const std::string& cookies, const std::string& connection)
{
    http_header_list headers;
    if (!connection.empty())
        headers.emplace_back("Connection", connection);
    if (!cookies.empty())
        headers.emplace_back("Cookie", cookies);
    return headers;
}

} // namespace

namespace page_source {

void serve(handler answer)
{
    current = std::move(answer);
    made.clear();
}

const std::vector<request>& requests()
{
    return made;
}

} // namespace page_source

const std::size_t max_page_body_size = 64 * 1024 * 1024;

// No target cancels an analysis: the guard has nothing to watch.
request_cancel_guard::request_cancel_guard(urdl::istream&)
    : registration_(nullptr, kestrel::cancellation::stop_function())
{
}

bool read_page_body(urdl::istream&, const std::string&, std::string&, std::size_t)
{
    // Only the playlist reader reads a stream itself; no target runs it.
    throw std::logic_error("no stream behind the page stand-in");
}

bool download_page(const std::string& url, std::string& headers, std::string& body, const std::string& cookies,
                   const std::string& connection, std::size_t limit, std::string*)
{
    // Like the real fetch, a failure leaves the out values as they were,
    // and a body over the reader's limit throws. A refusal here has no
    // cause to tell.
    std::string answer[2];
    const bool answered = exchange("GET", url, usual_headers(cookies, connection), answer[0], answer[1]);
    if (answered && answer[1].size() > limit)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::file_too_large));
    if (answered)
    {
        headers = std::move(answer[0]);
        body = std::move(answer[1]);
    }
    return answered;
}

bool download_headers(const std::string& url, std::string& headers, const std::string& cookies,
                      const std::string& connection)
{
    return download_headers_ex(url, headers, cookies, connection, http_header_list());
}

bool download_headers_with_referer(const std::string& url, std::string& headers, const std::string& cookies,
                                   const std::string& referer, const std::string& connection, std::string* fault)
{
    return download_headers_ex(url, headers, cookies, connection, http_header_list{{"Referer", referer}}, fault);
}

bool download_headers_ex(const std::string& url, std::string& headers, const std::string& cookies,
                         const std::string& connection, const http_header_list& extra, std::string*)
{
    http_header_list request_headers = usual_headers(cookies, connection);
    for (const auto& header : extra)
        if (!header.second.empty())
            request_headers.push_back(header);
    std::string body;
    return exchange("HEAD", url, request_headers, headers, body);
}
