#pragma once
// A network of the test process's own, for tests of how hosts are reached
// by name: the test programs that link this enter new network, mount and
// host-name namespaces before main() runs (while they still have one
// thread), so nothing they do is seen outside, and the machine's own
// network is never used.
//
// Inside: the loopback interface, and a link (a veth pair) whose far end
// takes nothing, with 192.0.2.1 and 2001:db8::1 on it. Packets to
// 198.51.100.0/24 and 2001:db8:1::/64 go out on that link to a gateway
// whose link address nobody owns: they vanish, so a connect to such an
// address neither succeeds nor fails, as to a dead host or over broken
// IPv6. /etc is this process's own (an overlay): its hosts file knows only
// localhost, names go to the name server at 127.0.0.1 (name_server.hpp)
// with a one-second time-out and a single try, and getaddrinfo ranks
// 198.51.100.0/24 above loopback, so a host with a dead address and a
// live one on 127.0.0.1 is tried at the dead one first, as in the field.
// /tmp is a private, empty memory file system.

#include <string>

namespace tidemark {
namespace testing {

// Whether this process is inside such a network; tests skip otherwise.
bool private_network_available();
// Why not, for the skip message.
std::string private_network_problem();

// Addresses where packets vanish.
inline std::string silent_ipv4(int n = 2)
{
    return "198.51.100." + std::to_string(n);
}
inline std::string silent_ipv6(int n = 2)
{
    return "2001:db8:1::" + std::to_string(n);
}

} // namespace testing
} // namespace tidemark
