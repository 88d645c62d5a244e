#pragma once

#include "urdl/file_fetch.hpp"
#include "urdl/http_fetch.hpp"
#include "urdl/option_set.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace urdl {

// Reads a URL (http or file) asynchronously on an io_service that its user
// runs. HTTP redirects of status 301 and 302 are followed, at most
// max_redirects of them per open, with the same request, except that a
// request to another host than the one asked (see same_host) carries no
// Cookie line of the options. A shut while an open is pending ends it
// with an error; a redirect whose reply was read before the shut is not
// followed, and the open ends with operation_aborted.
//
// Order of use: put or merge options, start_open, then after a successful
// open start_read until it reports eof, then shut before the next
// start_open; or, when the options keep the connection and is_kept says
// it was kept, start_open again on it. Handlers run from the io_service,
// once each, never inside the call that started them.
class fetch_stream : private boost::noncopyable
{
public:
    typedef boost::function<void(const boost::system::error_code&)> open_handler;
    typedef boost::function<void(const boost::system::error_code&, std::size_t)> read_handler;

    // Redirects one open follows; one more ends it with
    // urdl::http::too_many_redirects.
    static const int max_redirects = 10;

    explicit fetch_stream(boost::asio::io_service& io_service);
    ~fetch_stream();

    template <typename Handler>
    void start_open(const url_parts& url, Handler handler)
    {
        open(url, open_handler(handler));
    }

    template <typename Handler>
    void start_read(const boost::asio::mutable_buffer& buffer, Handler handler)
    {
        read(buffer, read_handler(handler));
    }

    // Closes the side the last open chose.
    boost::system::error_code shut(boost::system::error_code& ec);
    // Throws boost::system::system_error when the close fails.
    void shut();

    bool is_open() const;

    // The last HTTP answer was read to its end and its connection kept
    // for the next request (http::keep_connection).
    bool is_kept() const;

    // An HTTP open's connection is made: its name lookup and connect are
    // over, and the request is on its way or answered.
    bool connected() const;

    // Connects to the addresses `other` has learnt for a host, and shares
    // what either learns from now on (see http_fetch); for the streams of
    // one download, on the same io_service.
    void share_addresses_with(const fetch_stream& other) { http_.share_addresses_with(other.http_); }

    // The address the last open's HTTP answer came from, after the
    // redirects it followed; also once the stream is shut. A default
    // endpoint when the last open had no HTTP answer.
    boost::asio::ip::tcp::endpoint peer() const;

    // From now on the connections of this stream, and of the streams it
    // shares addresses with, to the host and port of the last answer go to
    // peer() only (see http_fetch::stay_with_server): a download whose next
    // bytes must be the same file's stays with the server that sent the
    // first.
    void stay_with_server();
    // The same with `server` in place of peer() (see http_fetch::stay_with).
    void stay_with(const boost::asio::ip::tcp::endpoint& server);

    // The header block of the last HTTP reply; empty for a file.
    std::string reply_headers() const;

    // The URL the last open went to, after the redirects it followed: where
    // its failure, if any, happened.
    const url_parts& current_url() const { return current_url_; }

    boost::asio::io_service& get_io_service() { return io_service_; }

private:
    boost::asio::io_service& io_service_;

public:
    // The options of the next request.
    option_set options;

private:
    class open_sequence;
    friend class open_sequence;

    enum protocol_type
    {
        no_protocol = 0,
        file_protocol = 1,
        http_protocol = 2
    };

    void open(const url_parts& url, open_handler handler);
    void read(const boost::asio::mutable_buffer& buffer, read_handler handler);

    file_fetch file_;
    http_fetch http_;
    int protocol_;
    url_parts current_url_;
};

} // namespace urdl
