#pragma once

#include "urdl/chunked_body.hpp"
#include "urdl/connect.hpp"
#include "urdl/host_lookup.hpp"
#include "urdl/http_wire_format.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace urdl {

class option_set;

// The HTTP side of a fetch stream: one HTTP/1.0 request per connection,
// unless the options ask to keep it (http::keep_connection). Opening
// connects, sends the request built from the options, and reads the
// reply's status line and header block; the body is then read until the
// server closes the connection, or, in chunked framing, until its last
// chunk. A connection kept for more requests ends its body where the
// framing says (its length, its last chunk) and then serves the next open
// to the same server. Completions run from the io_service, never inside
// the call that started the operation.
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
    //
    // A connection kept after the last answer (is_kept) is not open in
    // that sense: the request goes on it when it leads to the URL's host
    // and port and the server has neither closed it nor sent anything
    // since, and on a new connection otherwise. A kept connection that
    // fails before a byte of the answer has come is taken for one the
    // server closed as the request went out: the request is sent once more,
    // on a new connection.
    void start_open(const url_parts& url, open_handler handler, bool send_cookies = true);

    // Body bytes that came with the header block first, then the socket;
    // the end of the body is the end of the connection (eof). A body in
    // chunked framing (Transfer-Encoding ending in "chunked") is handed out
    // without its framing and ends with its last chunk and trailers (eof,
    // even while the connection stays open); a framing that breaks the
    // rules fails the read with malformed_chunked_body, and a connection
    // that ends before the last chunk with chunked_body_cut_short. On a
    // connection the reply keeps open (see keep_connection), a body framed
    // by its length ends with eof once that many bytes are handed out.
    void async_read_some(const boost::asio::mutable_buffer& buffer, read_handler handler);

    // The last answer's body has been read to the end its framing gave,
    // and the connection stays open for the next request.
    bool is_kept() const;

    // From now on connects go to the addresses `other` has learnt, and what
    // either learns (or forgets) holds for both: the connections of one
    // download go to one server. Same io_service only.
    void share_addresses_with(const http_fetch& other) { known_addresses_ = other.known_addresses_; }

    // The address the last open's answer came from (after its redirects,
    // if any), also once the connection is closed; a default endpoint when
    // the last open had no answer.
    boost::asio::ip::tcp::endpoint peer() const { return peer_; }

    // From now on every connection to the host and port of the last answer,
    // of this fetch and of those it shares addresses with, goes to the
    // address that answer came from (peer): no lookup, no other address of
    // the host; a failed connect there fails the open with its own error
    // (refused, or timed out after known_addresses::connect_limit()). A
    // download whose next bytes must come from the same copy of the file
    // stays so with its server. Does nothing when there was no answer.
    void stay_with_server();
    // The same with `server` in place of the address the last answer came
    // from: a download whose later answer came from another server stays
    // with the one that sent its first bytes.
    void stay_with(const boost::asio::ip::tcp::endpoint& server);

    // Closes the connection, or cancels the name lookup or connect still
    // under way; when that worked, forgets the buffered bytes and the last
    // reply's headers.
    boost::system::error_code close(boost::system::error_code& ec);

    bool is_open() const { return socket_.is_open(); }

    // The socket is connected to a server (not still looking the name up
    // or connecting).
    bool connected() const
    {
        boost::system::error_code ec;
        socket_.remote_endpoint(ec);
        return socket_.is_open() && !ec;
    }

    // The header block of the last reply (after the status line, through
    // the empty line that ends it).
    std::string reply_headers() const { return headers_; }

    // The Location value of the last reply, empty if it had none.
    std::string redirect_target() const { return location_; }

private:
    class open_sequence;
    friend class open_sequence;

    void on_body_bytes(const read_handler& handler, const boost::system::error_code& ec, std::size_t bytes);
    // Body bytes handed out, counted against a length that frames them.
    void count_body(std::size_t bytes);

    // Whether the connection outlives the reply whose head was just read,
    // and where its body ends then.
    void learn_framing(const detail::http_version& version, int status, const detail::framing_fields& fields);
    void forget_framing();
    // The server a connection was made to; whether it is the URL's.
    void remember_server(const url_parts& url);
    // The server of the connection gave the last open's answer.
    void note_answer();
    bool leads_to(const url_parts& url) const;
    // A kept connection is still open at the server's end, and nothing has
    // come on it since the last answer.
    bool kept_connection_alive();
    // Closes the socket and forgets what it held.
    void close_socket();

    // The reads of a chunked body: what is buffered is decoded first; only
    // when that gives no data does the socket get read again.
    void read_chunked(const boost::asio::mutable_buffer& buffer, const read_handler& handler);
    void on_chunked_bytes(const boost::asio::mutable_buffer& buffer, const read_handler& handler,
                          const boost::system::error_code& ec, std::size_t bytes);
    void post_read(const read_handler& handler, const boost::system::error_code& ec, std::size_t bytes);

    detail::host_lookup lookup_;
    // The connect under way, which a close ends.
    detail::pending_connect pending_connect_;
    // Later opens of the same host and port connect without a lookup;
    // shared with the fetches of other streams that share_addresses_with.
    std::shared_ptr<detail::known_addresses> known_addresses_;
    boost::asio::ip::tcp::socket socket_;
    const option_set& options_;
    boost::asio::streambuf request_buffer_;
    boost::asio::streambuf reply_buffer_;
    std::string headers_;
    std::string location_;
    // Whether the last reply's body is in chunked framing, and its decoder.
    bool chunked_;
    detail::chunked_decoder decoder_;
    // The last reply's connection stays open after its body, which its
    // chunks frame or, when it is not chunked, its length (body_left_ bytes
    // are still to come).
    bool persistent_;
    std::uint64_t body_left_;
    // Where the connection leads, and the address it was made to.
    std::string server_host_;
    unsigned short server_port_;
    boost::asio::ip::tcp::endpoint server_endpoint_;
    // The server and address of the last open's answer.
    std::string peer_host_;
    unsigned short peer_port_;
    boost::asio::ip::tcp::endpoint peer_;
};

} // namespace urdl
