#pragma once
// A plain blocking client socket for the servers' self-tests, with every
// read bounded by a receive time-out.

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tidemark {
namespace testing {

class test_client {
public:
    explicit test_client(unsigned short port, bool ipv6 = false)
    {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{0, 200 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~test_client() { close(); }

    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until the server closes, an error, or about `rounds` idle
    // time-outs of 200 ms. `error` gets the errno of a failed read (0 on a
    // clean end).
    std::string read_all(int rounds = 25, int* error = nullptr)
    {
        std::string out;
        char buf[65536];
        if (error)
            *error = 0;
        for (int idle = 0; idle < rounds;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                return out;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ++idle;
                continue;
            }
            if (error)
                *error = errno;
            return out;
        }
        if (error)
            *error = ETIMEDOUT;
        return out;
    }

    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A GET for `target` with an optional extra header line (without CR LF).
inline std::string get_request(const std::string& target, const std::string& extra = std::string(),
                               const std::string& method = "GET")
{
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!extra.empty())
        head += extra + "\r\n";
    return head + "\r\n";
}

} // namespace testing
} // namespace tidemark
