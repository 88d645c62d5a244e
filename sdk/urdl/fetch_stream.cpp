/*
 * Opens a URL through an open_sequence, which picks the file or HTTP side by scheme and follows
 * 301 and 302 replies by closing the connection and starting again on the target URL. The sequence
 * keeps itself alive through the shared pointer bound into each HTTP completion, so it needs no
 * owner while an open is pending. Read, shut and the queries then go to the side that the last
 * open recorded in protocol_. Before any open, a read fails with operation_not_supported, a shut
 * succeeds and the queries answer false or empty.
 */
#include "urdl/fetch_stream.hpp"

#include "urdl/http_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

namespace urdl {

using boost::system::error_code;

class fetch_stream::open_sequence : public boost::enable_shared_from_this<fetch_stream::open_sequence>
{
public:
    open_sequence(fetch_stream& stream, const url_parts& url, open_handler handler)
        : stream_(stream), asked_(url), url_(url), redirects_(0), handler_(handler)
    {
    }

    // current_url_ is set before the scheme check, so an unsupported scheme or a failed hop is
    // reported with the URL where it happened.
    void start()
    {
        stream_.current_url_ = url_;
        const std::string scheme = url_.scheme();
        if (scheme == "file")
        {
            stream_.protocol_ = file_protocol;
            post(stream_.file_.open(url_));
        }
        else if (scheme == "http")
        {
            stream_.protocol_ = http_protocol;
            // The cookies of the options were given for the host asked; a
            // redirect to another host must not carry them there (a page's
            // session to whatever host its stream host names).
            stream_.http_.start_open(url_,
                                     boost::bind(&open_sequence::on_http_open, shared_from_this(),
                                                 boost::placeholders::_1),
                                     same_host(url_, asked_));
        }
        else
        {
            post(boost::asio::error::operation_not_supported);
        }
    }

private:
    // Success and every error other than 301 or 302 end the open here, with that code.
    void on_http_open(const error_code& ec)
    {
        if (ec != http::to_error_code(301) && ec != http::to_error_code(302))
            return handler_(ec);

        // The reply head was just read on this socket, so a closed one was
        // shut from outside (a cancel) after the read but before its
        // completion ran: following now would open a connection that
        // nobody closes.
        if (!stream_.http_.is_open())
            return handler_(boost::asio::error::operation_aborted);

        // redirects_ counts the redirects already followed: with max_redirects 10, the eleventh
        // redirect reply finds redirects_ at 10 and ends the open.
        if (redirects_ >= max_redirects)
            return handler_(http::too_many_redirects);
        ++redirects_;

        error_code parse_error;
        url_parts target = url_parts::parse(stream_.http_.redirect_target().c_str(), parse_error);
        if (parse_error)
            return handler_(parse_error);

        // The old connection is closed before the next hop opens one; its close error is ignored
        // because the open goes on regardless.
        error_code ignored;
        stream_.http_.close(ignored);

        // A server must not be able to make us read local files.
        if (target.scheme() == "file")
            return handler_(boost::asio::error::operation_not_supported);

        // Only url_ moves to the target; asked_ keeps the first URL, so same_host compares every
        // hop with the host first asked.
        url_ = target;
        start();
    }

    void post(const error_code& ec)
    {
        // Posting keeps the handler from running inside the call that started the open, such as a
        // file open that completes at once.
        boost::asio::post(stream_.io_service_, boost::bind(handler_, ec));
    }

    fetch_stream& stream_;
    // The URL the open was asked for, before any redirect.
    const url_parts asked_;
    url_parts url_;
    int redirects_;
    open_handler handler_;
};

// Definition of the in-class constant, needed where it is used by reference.
const int fetch_stream::max_redirects;

fetch_stream::fetch_stream(boost::asio::io_service& io_service)
    : io_service_(io_service), file_(io_service, options), http_(io_service, options), protocol_(no_protocol)
{
}

fetch_stream::~fetch_stream()
{
}

void fetch_stream::open(const url_parts& url, open_handler handler)
{
    boost::make_shared<open_sequence>(*this, url, handler)->start();
}

void fetch_stream::read(const boost::asio::mutable_buffer& buffer, read_handler handler)
{
    switch (protocol_)
    {
    case file_protocol:
    {
        // The file read completes before this call returns; its result is posted so the handler
        // still runs from the io_service.
        std::size_t bytes = 0;
        const error_code ec = file_.read_some(buffer, bytes);
        boost::asio::post(io_service_, boost::bind(handler, ec, bytes));
        break;
    }
    case http_protocol:
        http_.async_read_some(buffer, handler);
        break;
    default:
        boost::asio::post(io_service_,
                          boost::bind(handler, error_code(boost::asio::error::operation_not_supported), 0));
        break;
    }
}

error_code fetch_stream::shut(error_code& ec)
{
    switch (protocol_)
    {
    case file_protocol:
        return file_.close(ec);
    case http_protocol:
        return http_.close(ec);
    // With no open, there is nothing to close: ec is cleared and success returned.
    default:
        ec = error_code();
        return ec;
    }
}

void fetch_stream::shut()
{
    error_code ec;
    if (shut(ec))
        throw boost::system::system_error(ec);
}

bool fetch_stream::is_open() const
{
    switch (protocol_)
    {
    case file_protocol:
        return file_.is_open();
    case http_protocol:
        return http_.is_open();
    default:
        return false;
    }
}

bool fetch_stream::connected() const
{
    return protocol_ == http_protocol && http_.connected();
}

bool fetch_stream::is_kept() const
{
    return protocol_ == http_protocol && http_.is_kept();
}

std::string fetch_stream::reply_headers() const
{
    return protocol_ == http_protocol ? http_.reply_headers() : std::string();
}

boost::asio::ip::tcp::endpoint fetch_stream::peer() const
{
    return protocol_ == http_protocol ? http_.peer() : boost::asio::ip::tcp::endpoint();
}

void fetch_stream::stay_with_server()
{
    if (protocol_ == http_protocol)
        http_.stay_with_server();
}

void fetch_stream::stay_with(const boost::asio::ip::tcp::endpoint& server)
{
    if (protocol_ == http_protocol)
        http_.stay_with(server);
}

} // namespace urdl
