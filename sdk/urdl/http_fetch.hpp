#pragma once

#include "urdl/chunked_body.hpp"
#include "urdl/connect.hpp"
#include "urdl/host_lookup.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace urdl {

class option_set;

// The HTTP side of a fetch stream: one HTTP/1.0 request per connection.
// Opening connects, sends the request built from the options, and reads
// the reply's status line and header block; the body is then read until
// the server closes the connection, or, in chunked framing, until its last
// chunk. Completions run from the io_service,
// never inside the call that started the operation.
class http_fetch : private boost::noncopyable
{
public:
    typedef boost::function<void(const boost::system::error_code&)> open_handler;
    typedef boost::function<void(const boost::system::error_code&, std::size_t)> read_handler;

    // The status line, and the header block (with any interim replies in
    // front of it), may take at most this many bytes; a server that never
    // ends them fails the open instead of filling memory.
    static const std::size_t max_reply_head = 64 * 1024;

    http_fetch(boost::asio::io_service& io_service, const option_set& options);
    ~http_fetch();

    // Succeeds on status 200; any other status ends the open with that
    // status as an error code of the "HTTP" category, the connection still
    // open and the reply's headers readable. Fails with already_open while
    // the connection is open, and with invalid_argument, before connecting,
    // when the URL's host or request target, or an extra request header,
    // holds a control byte. Without send_cookies the request carries no
    // Cookie line of the options (see detail::format_request).
    void start_open(const url_parts& url, open_handler handler, bool send_cookies = true);

    // Body bytes that came with the header block first, then the socket;
    // the end of the body is the end of the connection (eof). A body in
    // chunked framing (Transfer-Encoding ending in "chunked") is handed out
    // without its framing and ends with its last chunk and trailers (eof,
    // even while the connection stays open); a framing that breaks the
    // rules fails the read with malformed_chunked_body, and a connection
    // that ends before the last chunk with chunked_body_cut_short.
    void async_read_some(const boost::asio::mutable_buffer& buffer, read_handler handler);

    // Closes the connection, or cancels the name lookup or connect still
    // under way; when that worked, forgets the buffered bytes and the last
    // reply's headers.
    boost::system::error_code close(boost::system::error_code& ec);

    bool is_open() const { return socket_.is_open(); }

    // The header block of the last reply (after the status line, through
    // the empty line that ends it).
    std::string reply_headers() const { return headers_; }

    // The Location value of the last reply, empty if it had none.
    std::string redirect_target() const { return location_; }

private:
    class open_sequence;
    friend class open_sequence;

    static void shutdown_as_eof_handler(const read_handler& handler, const boost::system::error_code& ec,
                                        std::size_t bytes);

    // The reads of a chunked body: what is buffered is decoded first; only
    // when that gives no data does the socket get read again.
    void read_chunked(const boost::asio::mutable_buffer& buffer, const read_handler& handler);
    void on_chunked_bytes(const boost::asio::mutable_buffer& buffer, const read_handler& handler,
                          const boost::system::error_code& ec, std::size_t bytes);
    void post_read(const read_handler& handler, const boost::system::error_code& ec, std::size_t bytes);

    detail::host_lookup lookup_;
    // Later opens of the same host and port connect without a lookup.
    detail::known_addresses known_addresses_;
    boost::asio::ip::tcp::socket socket_;
    const option_set& options_;
    boost::asio::streambuf request_buffer_;
    boost::asio::streambuf reply_buffer_;
    std::string headers_;
    std::string location_;
    // Whether the last reply's body is in chunked framing, and its decoder.
    bool chunked_;
    detail::chunked_decoder decoder_;
};

} // namespace urdl
