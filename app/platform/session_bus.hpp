#ifndef TIDEMARK_PLATFORM_SESSION_BUS_HPP
#define TIDEMARK_PLATFORM_SESSION_BUS_HPP

// Whether the session bus answers at all, asked with a time limit before the
// D-Bus library is let near it: the library's own connect waits without end
// on a bus whose socket accepts but never answers (a stopped dbus-daemon),
// and takes the whole process's D-Bus use, and its exit, down with it.

#include <chrono>
#include <string>

namespace platform {

// The session bus address a client would use, reduced to the one Unix
// socket entry that can be asked: the first "unix:path=" or
// "unix:abstract=" entry of `configured` (DBUS_SESSION_BUS_ADDRESS), or,
// when that is empty, "unix:path=<runtime_dir>/bus". Empty when there is
// none (other transports are not asked, and so not used).
std::string session_bus_address(const std::string& configured, const std::string& runtime_dir);

// The same for this process's environment.
std::string session_bus_address();

// True when a server at `address` (as session_bus_address gives it) answers
// the opening of an authentication within `limit`; false when it cannot be
// reached, closes, or stays silent. Blocks the calling thread up to `limit`.
bool session_bus_answers(const std::string& address, std::chrono::milliseconds limit);

}  // namespace platform

#endif
