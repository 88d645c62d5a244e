#pragma once
// Establishing the TCP connection of an HTTP exchange.

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace urdl {

class url_parts;

namespace detail {

class host_lookup;

typedef boost::function<void(const boost::system::error_code&)> connect_handler;

// A connection to one address of a host that is not established after this
// long fails as timed_out, and the host's next address is tried. Without
// it a host that drops every connection attempt (a firewall, a full accept
// queue, a host gone) holds an open for all of the kernel's retries, about
// two minutes per address, and a check that probes several streams there
// for many times that.
const long default_connect_time_limit_ms = 30000;
// The limit of every connect from now on, in milliseconds (tests shorten
// it); the process-wide setting.
void set_connect_time_limit(long milliseconds);
long connect_time_limit();

// The addresses that accepted the last connections of one fetch stream, by
// host and port. A ranged transfer opens a connection per range to the
// same host: those after the first go straight to the address that
// accepted before, without a name lookup (a thread and a getaddrinfo each).
class known_addresses
{
public:
    // A connect to a remembered address that has not ended after this long
    // is given up: an address that stops answering without refusing (a host
    // that moved, a full accept queue) would otherwise hold the connection
    // through all of the kernel's connect retries, about two minutes, before
    // the name is looked up again. A false alarm costs only a lookup.
    static const long default_connect_limit_ms = 3000;
    // The limit of every connect to a remembered address from now on, in
    // milliseconds (tests shorten it); the process-wide setting.
    static void set_connect_limit(long milliseconds);
    static long connect_limit();

    // The address that last accepted a connection to host and service.
    bool find(const std::string& host, const std::string& service, boost::asio::ip::tcp::endpoint& endpoint) const;
    void remember(const std::string& host, const std::string& service, const boost::asio::ip::tcp::endpoint& endpoint);
    void forget(const std::string& host, const std::string& service);

private:
    struct entry
    {
        std::string host;
        std::string service;
        boost::asio::ip::tcp::endpoint endpoint;
    };
    // A redirect adds its target's host; a few entries cover a chain of
    // them, and the oldest goes first.
    static const std::size_t max_entries = 4;
    std::vector<entry> entries_;
};

// Connects the socket to the URL's host and port, with TCP no-delay set
// and a receive buffer that is large from the first byte of the reply.
// An address that accepted an earlier connection to them is tried first,
// for at most the connect limit; when that fails, passes the limit or
// cannot even be opened (or there is none), it is forgotten, the host is
// looked up and the endpoints are tried in the resolver's order (IPv4 or
// IPv6), each for at most connect_time_limit() (then it fails as
// timed_out); an endpoint whose socket cannot be opened (its family is not
// available) is passed over for the next. Ends with host_not_found when
// nothing was resolved, with operation_aborted when the socket was closed
// (and the lookup cancelled) from outside meanwhile, or with the last
// endpoint's error. The handler always runs from the io_service.
void start_connect(boost::asio::ip::tcp::socket& socket, host_lookup& lookup, known_addresses& known,
                   const url_parts& url, connect_handler handler);

// There is no encryption: calls the handler with success at once. It is
// called from the connect's completion, so the request leaves in the same
// turn of the io_service: a posted handler would wait behind whatever the
// io_service has queued meanwhile (a ranged transfer's whole next body,
// read and written, while the server could have been answering).
void start_plain_handshake(boost::asio::ip::tcp::socket& socket, const std::string& host,
                           connect_handler handler);

} // namespace detail
} // namespace urdl
