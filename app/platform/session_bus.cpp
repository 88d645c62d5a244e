/*
 * Picks one Unix socket entry from a D-Bus address list and checks whether the server behind it is
 * alive. session_bus_answers reads the entry with entry_value, connects a non-blocking socket,
 * sends the opening bytes of an authentication and waits for one byte back. The connect and the
 * reply share one deadline, so the whole check takes at most `limit`. socket_handle closes the
 * socket on every way out.
 */
#include "platform/session_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The value of `key` in an entry's "key=value,key=value" list, with the
// %XX escapes of the address syntax undone; false when it is not there.
bool entry_value(const std::string& entry, const std::string& key, std::string& value) {
    // The pairs begin after the transport's colon. Each later round begins at a comma, which the
    // increment below steps over. Example: "unix:path=/tmp/b,guid=1" with key "path" matches the
    // first pair and gives "/tmp/b".
    std::size_t start = entry.find(':');
    while (start != std::string::npos) {
        ++start;
        const std::size_t end = entry.find(',', start);
        const std::string pair = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The key is compared together with its "=", so "path" does not match a pair such as
        // "pathx=...".
        if (pair.compare(0, key.size() + 1, key + "=") == 0) {
            value.clear();
            for (std::size_t i = key.size() + 1; i < pair.size(); ++i) {
                // A % needs two characters after it, so "%2C" becomes a comma; a % too near the
                // end is copied as it stands.
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    value += static_cast<char>(std::strtol(pair.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    value += pair[i];
                }
            }
            return true;
        }
        // An npos end means the last pair was just looked at, and the loop stops.
        start = end;
    }
    return false;
}

class socket_handle {
public:
    explicit socket_handle(int fd) : fd_(fd) {}
    ~socket_handle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // Each round polls only for the time left before the deadline. Rounds repeat only after EINTR,
    // and the count caps how many there can be.
    for (int round = 0; round < 1000; ++round) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd one{fd, events, 0};
        const int ready = ::poll(&one, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            // Only the event asked for counts; POLLERR or POLLHUP alone give false.
            return (one.revents & events) != 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

}  // namespace

std::string session_bus_address(const std::string& configured, const std::string& runtime_dir) {
    if (configured.empty()) {
        // With nothing configured, the runtime folder's "bus" socket is used: "/run/user/5" gives
        // "unix:path=/run/user/5/bus".
        return runtime_dir.empty() ? std::string() : "unix:path=" + runtime_dir + "/bus";
    }
    std::size_t start = 0;
    while (start <= configured.size()) {
        const std::size_t end = configured.find(';', start);
        const std::string entry =
            configured.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string ignored;
        // Entries are split on ';' and only a unix entry with a path or abstract key counts. For
        // example, "tcp:host=x;unix:path=/tmp/b" gives "unix:path=/tmp/b".
        if (entry.compare(0, 5, "unix:") == 0 &&
            (entry_value(entry, "path", ignored) || entry_value(entry, "abstract", ignored))) {
            return entry;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return std::string();
}

std::string session_bus_address() {
    const char* configured = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    return session_bus_address(configured ? configured : "", runtime_dir ? runtime_dir : "");
}

bool session_bus_answers(const std::string& address, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::string name;
    socklen_t length = 0;
    if (entry_value(address, "path", name)) {
        // The name and its terminating zero byte must both fit in sun_path.
        if (name.empty() || name.size() >= sizeof where.sun_path) {
            return false;
        }
        std::memcpy(where.sun_path, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    } else if (entry_value(address, "abstract", name)) {
        // An abstract name is the bytes after a leading zero byte.
        if (name.empty() || name.size() + 1 > sizeof where.sun_path) {
            return false;
        }
        std::memcpy(where.sun_path + 1, name.data(), name.size());
        // The length stops right after the name: an abstract name has no terminator, and every
        // byte counted is part of it.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        return false;
    }

    socket_handle bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (bus.get() < 0) {
        return false;
    }
    if (::connect(bus.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        // A non-blocking connect may still be under way. POLLOUT then reports that it has ended,
        // and SO_ERROR tells whether it succeeded.
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait_for(bus.get(), POLLOUT, deadline) ||
            ::getsockopt(bus.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return false;
        }
    }
    // The first bytes of any D-Bus client: a zero byte, then an
    // authentication request. A live server answers it at once (OK or
    // REJECTED, either will do); the connection is then dropped.
    static const char hello[] = "\0AUTH EXTERNAL\r\n";
    const ssize_t size = static_cast<ssize_t>(sizeof hello - 1);
    // MSG_NOSIGNAL makes a server that has closed give an error here instead of a SIGPIPE.
    if (::send(bus.get(), hello, sizeof hello - 1, MSG_NOSIGNAL) != size) {
        return false;
    }
    if (!wait_for(bus.get(), POLLIN, deadline)) {
        return false;
    }
    char answer[1];
    // A single byte is enough to count as an answer; 0 means the server closed the connection.
    return ::recv(bus.get(), answer, sizeof answer, 0) == 1;
}

}  // namespace platform
