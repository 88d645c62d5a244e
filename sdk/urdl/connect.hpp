#pragma once
// Establishing the TCP connection of an HTTP exchange.

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace urdl {

class url_parts;

namespace detail {

class host_lookup;

typedef boost::function<void(const boost::system::error_code&)> connect_handler;

// Resolves the URL's host and port and connects the socket to the first
// endpoint that accepts, in the resolver's order (IPv4 or IPv6), with TCP
// no-delay set. Ends with host_not_found when nothing was resolved, with
// operation_aborted when the socket was closed (and the lookup cancelled)
// from outside meanwhile, or with the last endpoint's error. The handler
// always runs from the io_service.
void start_connect(boost::asio::ip::tcp::socket& socket, host_lookup& lookup, const url_parts& url,
                   connect_handler handler);

// There is no encryption: posts the handler with success.
void start_plain_handshake(boost::asio::ip::tcp::socket& socket, const std::string& host,
                           connect_handler handler);

} // namespace detail
} // namespace urdl
