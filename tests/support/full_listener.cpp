/*
 * Builds the loopback address for the chosen family in one sockaddr_storage and binds a listening
 * socket there with a backlog of 0. It reads back the bound port, then connects one client socket
 * to it so that the accept queue is full. Nothing ever accepts. Any failing step throws, and the
 * destructor closes both sockets.
 */
#include "support/full_listener.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidemark {
namespace testing {

full_listener::full_listener(unsigned short port, bool ipv6) : ipv6_(ipv6)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
        length = sizeof *address;
    }
    sockaddr* address = reinterpret_cast<sockaddr*>(&storage);
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connections of a server that had the port may linger in
    // TIME_WAIT; they do not stop a new listener.
    const int reuse = 1;
    if (listener_ >= 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // IPV6_V6ONLY makes the ::1 listener cover IPv6 alone, so it can share a port number that an
    // IPv4 server holds.
    if (listener_ >= 0 && ipv6)
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &reuse, sizeof reuse);
    // getsockname writes the real port back into storage, which matters when port is 0 and the
    // kernel picked one.
    if (listener_ < 0 || ::bind(listener_, address, length) != 0 || ::listen(listener_, 0) != 0
        || ::getsockname(listener_, address, &length) != 0)
        throw std::runtime_error("full_listener: cannot listen on loopback");
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // The one connection that the queue holds; it completes at once.
    filler_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The filler connects to storage as it now stands, with the bound port filled in.
    if (filler_ < 0 || ::connect(filler_, address, length) != 0)
        throw std::runtime_error("full_listener: cannot fill the queue");
}

full_listener::~full_listener()
{
    if (filler_ >= 0)
        ::close(filler_);
    if (listener_ >= 0)
        ::close(listener_);
}

std::string full_listener::url(const std::string& path) const
{
    return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

} // namespace testing
} // namespace tidemark
