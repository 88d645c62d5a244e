#pragma once
// Establishing the TCP connection of an HTTP exchange.

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/weak_ptr.hpp>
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
// long fails as timed_out (the host's other addresses are tried meanwhile,
// see connection_attempt_delay_ms). Without it a host that drops every
// connection attempt (a firewall, a full accept
// queue, a host gone) holds an open for all of the kernel's retries, about
// two minutes per address, and a check that probes several streams there
// for many times that.
const long default_connect_time_limit_ms = 30000;
// The limit of every connect from now on, in milliseconds (tests shorten
// it); the process-wide setting.
void set_connect_time_limit(long milliseconds);
long connect_time_limit();

// After this long without an answer from the address it is trying, a
// connect starts on the host's next address too, and the first to be
// made wins (RFC 8305, "Happy Eyeballs"). A host whose first address is
// dead (an IPv6 address on a network whose IPv6 is broken, a silent server
// of a round-robin name) is reached a moment later on the next, instead of
// after the whole connect limit. 250 ms is what the RFC recommends: longer
// than most round trips, short enough to go unnoticed.
const long connection_attempt_delay_ms = 250;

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
    // Forgets the address of host and service, unless connections stay
    // with it.
    void forget(const std::string& host, const std::string& service);

    // From now on every connection to host and service goes to endpoint
    // only: no lookup, no other address, and a failed connect there is the
    // connection's failure.
    void stay_with(const std::string& host, const std::string& service,
                   const boost::asio::ip::tcp::endpoint& endpoint);
    bool stays_with(const std::string& host, const std::string& service) const;

private:
    struct entry
    {
        std::string host;
        std::string service;
        boost::asio::ip::tcp::endpoint endpoint;
        bool stay = false;
    };
    // A redirect adds its target's host; a few entries cover a chain of
    // them, and the oldest that connections do not stay with goes first.
    static const std::size_t max_entries = 4;
    std::vector<entry> entries_;
};

// The order in which a connect tries a host's addresses (RFC 8305, 4): the
// address that answered last first, when the host still has it, then the
// families taking turns, each in the lookup's order: after the answering
// address the other family, and without one the family of the lookup's
// first address (getaddrinfo puts IPv6 first where it may be used).
// answered_last is a default endpoint when there is none; an address the
// lookup gave twice is tried once.
std::vector<boost::asio::ip::tcp::endpoint> racing_order(
    const std::vector<boost::asio::ip::tcp::endpoint>& looked_up,
    const boost::asio::ip::tcp::endpoint& answered_last);

class connect_sequence;

// The connect a fetch has under way. The addresses raced against each
// other connect on sockets of their own, which a close of the fetch's
// socket does not reach at once: the fetch cancels them here as it closes.
class pending_connect
{
public:
    // Ends the connect under way, if any, with operation_aborted (from the
    // io_service, as every completion).
    void cancel();

private:
    friend class connect_sequence;
    boost::weak_ptr<connect_sequence> sequence_;
};

// Connects the socket to the URL's host and port, with TCP no-delay set
// and a receive buffer that is large from the first byte of the reply.
//
// An address that accepted an earlier connection of this fetch (known) is
// tried first, alone, for at most its connect limit. When that fails or
// passes the limit, connections that stay with it (stay_with) fail with
// it; otherwise it is forgotten, by the fetch and by the program's record
// (the host may have moved), and the host is looked up again. One whose
// socket cannot even be opened is forgotten by the fetch alone.
//
// Otherwise the host's addresses, as the program looked them up a moment
// ago (recent_hosts.hpp) or else as a lookup gives them now, are raced in
// racing_order: each connect starts connection_attempt_delay_ms after the
// one before it, or at once when that one fails; the first connection made
// wins and the others are closed. Each address has connect_time_limit()
// (then it fails as timed_out); an address whose socket cannot be opened
// (its family is not available) is passed over. When none is reached, the
// connect ends with the most telling error (refused before timed out before
// any other, the later of two alike) and the program's record of the host
// is forgotten; when the addresses came from that record and failed
// without one timing out, the host is looked up again and raced once more
// first (it may have moved). The address that answered is remembered, for
// this fetch and for the program; one that fails is forgotten.
//
// Ends with host_not_found when nothing was resolved, with
// name_server_failed or name_server_silent when the name server failed to
// say (name_lookup_error.hpp), with operation_aborted when the socket was
// closed (seen as the connect goes on) or the pending connect cancelled
// from outside meanwhile (the lookup is cancelled too). The handler always
// runs from the io_service.
void start_connect(boost::asio::ip::tcp::socket& socket, host_lookup& lookup, pending_connect& pending,
                   known_addresses& known, const url_parts& url, connect_handler handler);

// There is no encryption: calls the handler with success at once. It is
// called from the connect's completion, so the request leaves in the same
// turn of the io_service: a posted handler would wait behind whatever the
// io_service has queued meanwhile (a ranged transfer's whole next body,
// read and written, while the server could have been answering).
void start_plain_handshake(boost::asio::ip::tcp::socket& socket, const std::string& host,
                           connect_handler handler);

} // namespace detail
} // namespace urdl
