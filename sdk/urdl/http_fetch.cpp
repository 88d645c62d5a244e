#include "urdl/http_fetch.hpp"

#include "urdl/connect.hpp"
#include "urdl/http_error.hpp"
#include "urdl/http_wire_format.hpp"
#include "urdl/http_options.hpp"
#include "urdl/option_set.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <sys/socket.h>

namespace urdl {

using boost::system::error_code;
namespace ph = boost::placeholders;

class http_fetch::open_sequence : public boost::enable_shared_from_this<http_fetch::open_sequence>
{
public:
    open_sequence(http_fetch& fetch, const url_parts& url, bool send_cookies, open_handler handler)
        : fetch_(fetch), url_(url), send_cookies_(send_cookies), reusing_(false), status_(0), head_bytes_(0),
          handler_(handler)
    {
    }

    void start()
    {
        if (fetch_.socket_.is_open())
        {
            if (!fetch_.is_kept())
            {
                boost::asio::post(fetch_.socket_.get_executor(),
                                  boost::bind(handler_, error_code(boost::asio::error::already_open)));
                return;
            }
            // A kept connection serves the request when it leads to the
            // same server and is still there.
            reusing_ = fetch_.leads_to(url_) && fetch_.kept_connection_alive();
            if (!reusing_)
                fetch_.close_socket();
        }
        fetch_.headers_.clear();
        fetch_.location_.clear();
        fetch_.peer_ = boost::asio::ip::tcp::endpoint();
        fetch_.forget_framing();
        fetch_.reply_buffer_.consume(fetch_.reply_buffer_.size());
        // A port outside 1 to 65535 (only a URL put together by hand has
        // one) would otherwise dial another.
        if (!detail::fits_request_head(url_, fetch_.options_) || url_.port_number() == 0)
        {
            // Refused before connecting: nothing of it reaches a server.
            if (reusing_)
                fetch_.close_socket();
            boost::asio::post(fetch_.socket_.get_executor(),
                              boost::bind(handler_, error_code(boost::system::errc::make_error_code(
                                                        boost::system::errc::invalid_argument))));
            return;
        }
        if (reusing_)
        {
            // Posted, as the completion of a connect would be.
            boost::asio::post(fetch_.socket_.get_executor(),
                              boost::bind(&open_sequence::on_handshake, shared_from_this(), error_code()));
            return;
        }
        connect();
    }

private:
    enum head_part
    {
        status_line,
        header_block
    };

    void connect()
    {
        detail::start_connect(fetch_.socket_, fetch_.lookup_, fetch_.pending_connect_, *fetch_.known_addresses_,
                              url_, boost::bind(&open_sequence::on_connect, shared_from_this(), ph::_1));
    }

    // A kept connection that failed before a byte of the answer came was
    // closed by the server while it sat idle (or as the request arrived):
    // the request goes again on a new connection, once. A GET asks the
    // same again, whatever the server had done. A close from outside (a
    // cancel) is no such failure.
    bool retry_on_new_connection(const error_code& ec)
    {
        if (!reusing_ || !ec || ec == boost::asio::error::operation_aborted || !fetch_.socket_.is_open()
            || head_bytes_ != 0 || fetch_.reply_buffer_.size() != 0)
            return false;
        reusing_ = false;
        fetch_.close_socket();
        connect();
        return true;
    }

    void on_connect(const error_code& ec)
    {
        if (ec)
            return done(ec);
        fetch_.remember_server(url_);
        detail::start_plain_handshake(fetch_.socket_, url_.host_name(),
                                      boost::bind(&open_sequence::on_handshake, shared_from_this(), ph::_1));
    }

    void on_handshake(const error_code& ec)
    {
        if (ec)
            return done(ec);
        fetch_.request_buffer_.consume(fetch_.request_buffer_.size());
        {
            std::ostream out(&fetch_.request_buffer_);
            out << detail::format_request(url_, fetch_.options_, send_cookies_);
        }
        boost::asio::async_write(fetch_.socket_, fetch_.request_buffer_,
                                 boost::bind(&open_sequence::on_write, shared_from_this(), ph::_1));
    }

    void on_write(const error_code& ec)
    {
        if (retry_on_new_connection(ec))
            return;
        if (ec)
            return done(ec);
        read_head(status_line);
    }

    // The length of the wanted part at the front of the reply buffer, 0
    // when it is not complete yet. A header block ends at its empty line,
    // which is at once when the block has no header lines at all.
    std::size_t complete_length(head_part part) const
    {
        const char* data = static_cast<const char*>(fetch_.reply_buffer_.data().data());
        const std::size_t size = fetch_.reply_buffer_.size();
        const char* end = data + size;
        if (part == status_line)
        {
            const char* p = std::search(data, end, "\r\n", "\r\n" + 2);
            return p == end ? 0 : p - data + 2;
        }
        if (size >= 2 && data[0] == '\r' && data[1] == '\n')
            return 2;
        const char* p = std::search(data, end, "\r\n\r\n", "\r\n\r\n" + 4);
        return p == end ? 0 : p - data + 4;
    }

    // Reads until the part is complete in the reply buffer, within what is
    // left of the reply head's bound, then goes on with on_head_part.
    void read_head(head_part part)
    {
        const std::size_t length = complete_length(part);
        const std::size_t room = max_reply_head - head_bytes_;
        const error_code too_long = part == status_line ? http::malformed_status_line
                                                        : http::malformed_response_headers;
        if (length != 0)
        {
            if (length > room)
                return done(too_long);
            return on_head_part(part, length);
        }
        if (fetch_.reply_buffer_.size() >= room)
            return done(too_long);
        fetch_.socket_.async_read_some(fetch_.reply_buffer_.prepare(4096),
                                       boost::bind(&open_sequence::on_read, shared_from_this(), part, ph::_1,
                                                   ph::_2));
    }

    void on_read(head_part part, const error_code& ec, std::size_t bytes)
    {
        fetch_.reply_buffer_.commit(bytes);
        if (retry_on_new_connection(ec))
            return;
        if (ec)
            return done(ec);
        read_head(part);
    }

    void on_head_part(head_part part, std::size_t length)
    {
        const char* data = static_cast<const char*>(fetch_.reply_buffer_.data().data());
        head_bytes_ += length;
        if (part == status_line)
        {
            std::size_t line_length = 0;
            int status = 0;
            if (!detail::read_status_line(data, length, status, line_length, version_) || line_length != length)
                return done(http::malformed_status_line);
            fetch_.reply_buffer_.consume(length);
            status_ = status;
            fetch_.note_answer();
            return read_head(header_block);
        }

        if (is_interim(status_))
        {
            // An interim reply: its headers mean nothing to us; the real
            // status line follows.
            fetch_.reply_buffer_.consume(length);
            return read_head(status_line);
        }

        if (reusing_ && status_ == 408)
        {
            // The server gave up on the kept connection as the request
            // went out (its idle time-out crossed the request): the
            // request failed before its answer, and goes again on a new
            // connection, once.
            reusing_ = false;
            fetch_.close_socket();
            connect();
            return;
        }

        fetch_.headers_.assign(data, length);
        fetch_.reply_buffer_.consume(length);
        detail::framing_fields fields;
        if (!detail::read_header_block(fetch_.headers_, fetch_.location_, fields))
            return done(http::malformed_response_headers);
        // Whatever the status: a 206 or an error page is read the same way.
        fetch_.chunked_ = detail::is_chunked_framing(fields.transfer_codings);
        if (fetch_.options_.lookup<http::keep_connection>())
            fetch_.learn_framing(version_, status_, fields);
        if (status_ == 200)
            return done(error_code());
        done(http::to_error_code(status_));
    }

    void done(const error_code& ec)
    {
        handler_(ec);
    }

    // An informational answer other than 101 (which would switch to
    // another protocol, never asked for here): 100 Continue, 103 Early
    // Hints and their like precede the answer an HTTP/1.1 request gets.
    static bool is_interim(int status) { return status >= 100 && status < 200 && status != 101; }

    http_fetch& fetch_;
    url_parts url_;
    bool send_cookies_;
    // The request goes on a connection an earlier answer left open.
    bool reusing_;
    detail::http_version version_;
    int status_;
    std::size_t head_bytes_;
    open_handler handler_;
};

const std::size_t http_fetch::max_reply_head;

namespace {

// What one socket read of a chunked body asks for.
const std::size_t chunked_read_size = 64 * 1024;

} // namespace

http_fetch::http_fetch(boost::asio::io_service& io_service, const option_set& options)
    : lookup_(io_service), known_addresses_(std::make_shared<detail::known_addresses>()), socket_(io_service),
      options_(options), chunked_(false), persistent_(false), body_left_(0), server_port_(0), peer_port_(0)
{
}

void http_fetch::learn_framing(const detail::http_version& version, int status, const detail::framing_fields& fields)
{
    // RFC 9112, section 9.3: an HTTP/1.1 connection stays open unless
    // either side says "close"; an HTTP/1.0 server keeps it only when it
    // says "keep-alive".
    const bool at_least_1_1 = version.major > 1 || (version.major == 1 && version.minor >= 1);
    if (at_least_1_1 ? detail::has_connection_option(fields.connection, "close")
                     : !detail::has_connection_option(fields.connection, "keep-alive"))
        return;
    // Section 6.3: a transfer coding frames the body only when chunked is
    // its last; any other is read to the close. Statuses without a body end
    // with their head; otherwise the length frames it, and without one (or
    // with lengths that disagree) the body ends at the close.
    if (!fields.transfer_codings.empty())
    {
        persistent_ = chunked_;
        return;
    }
    const bool no_body = status == 204 || status == 304 || options_.lookup<http::request_method>() == "HEAD";
    std::uint64_t length = 0;
    if (!no_body && !detail::read_length_list(fields.content_lengths, length))
        return;
    persistent_ = true;
    body_left_ = no_body ? 0 : length;
}

void http_fetch::forget_framing()
{
    chunked_ = false;
    decoder_.reset();
    persistent_ = false;
    body_left_ = 0;
}

bool http_fetch::is_kept() const
{
    return persistent_ && socket_.is_open() && reply_buffer_.size() == 0
        && (chunked_ ? decoder_.is_finished() : body_left_ == 0);
}

bool http_fetch::leads_to(const url_parts& url) const
{
    return url.host_name() == server_host_ && url.port_number() == server_port_;
}

void http_fetch::remember_server(const url_parts& url)
{
    server_host_ = url.host_name();
    server_port_ = url.port_number();
    error_code ec;
    server_endpoint_ = socket_.remote_endpoint(ec);
}

void http_fetch::note_answer()
{
    peer_host_ = server_host_;
    peer_port_ = server_port_;
    peer_ = server_endpoint_;
}

void http_fetch::stay_with_server()
{
    stay_with(peer_);
}

void http_fetch::stay_with(const boost::asio::ip::tcp::endpoint& server)
{
    if (peer_ == boost::asio::ip::tcp::endpoint() || server == boost::asio::ip::tcp::endpoint())
        return;
    known_addresses_->stay_with(peer_host_, std::to_string(peer_port_), server);
}

bool http_fetch::kept_connection_alive()
{
    // Nothing may have come since the last answer: a close (a read of
    // nothing), or bytes nobody asked for (a "408 Request Timeout" sent
    // before the close, say), would be taken for the next answer.
    char byte;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void http_fetch::close_socket()
{
    error_code ignored;
    socket_.close(ignored);
    reply_buffer_.consume(reply_buffer_.size());
    forget_framing();
}

http_fetch::~http_fetch()
{
    // The connects a host's addresses race on sockets of their own would
    // otherwise go on, and end, after the socket they were for has gone.
    pending_connect_.cancel();
}

void http_fetch::start_open(const url_parts& url, open_handler handler, bool send_cookies)
{
    boost::make_shared<open_sequence>(*this, url, send_cookies, handler)->start();
}

void http_fetch::async_read_some(const boost::asio::mutable_buffer& buffer, read_handler handler)
{
    if (chunked_)
        return read_chunked(buffer, handler);
    boost::asio::mutable_buffer wanted = buffer;
    // Not chunked, so a kept connection's body is framed by its length.
    if (persistent_)
    {
        // A kept connection carries the next answer right after this body:
        // nothing past the body's length is read.
        if (body_left_ == 0)
            return post_read(handler, boost::asio::error::eof, 0);
        if (wanted.size() > body_left_)
            wanted = boost::asio::mutable_buffer(wanted.data(), static_cast<std::size_t>(body_left_));
    }
    if (reply_buffer_.size() > 0)
    {
        const std::size_t n = boost::asio::buffer_copy(wanted, reply_buffer_.data());
        reply_buffer_.consume(n);
        count_body(n);
        return post_read(handler, error_code(), n);
    }
    socket_.async_receive(boost::asio::mutable_buffers_1(wanted),
                          boost::bind(&http_fetch::on_body_bytes, this, handler, ph::_1, ph::_2));
}

void http_fetch::count_body(std::size_t bytes)
{
    if (persistent_)
        body_left_ -= std::min<std::uint64_t>(body_left_, bytes);
}

void http_fetch::on_body_bytes(const read_handler& handler, const error_code& ec, std::size_t bytes)
{
    // The handler holds whoever owns this object, so it lives until the
    // completion has run; after a close from outside, nothing is counted.
    if (socket_.is_open())
        count_body(bytes);
    if (ec == boost::asio::error::shut_down)
        handler(boost::asio::error::eof, bytes);
    else
        handler(ec, bytes);
}

void http_fetch::read_chunked(const boost::asio::mutable_buffer& buffer, const read_handler& handler)
{
    if (decoder_.is_malformed())
        return post_read(handler, http::malformed_chunked_body, 0);
    std::size_t produced = 0;
    if (reply_buffer_.size() > 0 && !decoder_.is_finished())
    {
        std::size_t consumed = 0;
        const detail::chunked_decoder::result result =
            decoder_.decode(static_cast<const char*>(reply_buffer_.data().data()), reply_buffer_.size(),
                            static_cast<char*>(buffer.data()), buffer.size(), consumed, produced);
        reply_buffer_.consume(consumed);
        // Data decoded before the fault is handed out first, however the
        // bytes were split; the next read reports the fault.
        if (result == detail::chunked_decoder::malformed && produced == 0)
            return post_read(handler, http::malformed_chunked_body, 0);
    }
    if (produced > 0 || buffer.size() == 0)
        return post_read(handler, error_code(), produced);
    // The body ends with its trailers, whether or not the server closes
    // the connection after them.
    if (decoder_.is_finished())
        return post_read(handler, boost::asio::error::eof, 0);
    // The handler holds whoever owns this object, so it lives until the
    // completion has run.
    socket_.async_read_some(reply_buffer_.prepare(chunked_read_size),
                            boost::bind(&http_fetch::on_chunked_bytes, this, buffer, handler, ph::_1, ph::_2));
}

void http_fetch::on_chunked_bytes(const boost::asio::mutable_buffer& buffer, const read_handler& handler,
                                  const error_code& ec, std::size_t bytes)
{
    reply_buffer_.commit(bytes);
    if (ec && bytes == 0)
    {
        if (ec == boost::asio::error::eof || ec == boost::asio::error::shut_down)
            return handler(http::chunked_body_cut_short, 0);
        return handler(ec, 0);
    }
    read_chunked(buffer, handler);
}

void http_fetch::post_read(const read_handler& handler, const error_code& ec, std::size_t bytes)
{
    boost::asio::post(socket_.get_executor(), boost::bind(handler, ec, bytes));
}

error_code http_fetch::close(error_code& ec)
{
    // A lookup still under way is abandoned at once, however long the
    // name server would take, and so are the connects the host's addresses
    // race on sockets of their own.
    lookup_.cancel();
    pending_connect_.cancel();
    socket_.close(ec);
    if (!ec)
    {
        request_buffer_.consume(request_buffer_.size());
        reply_buffer_.consume(reply_buffer_.size());
        headers_.clear();
        location_.clear();
        forget_framing();
    }
    return ec;
}

} // namespace urdl
