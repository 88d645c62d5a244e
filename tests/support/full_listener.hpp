#pragma once
// A loopback port that accepts nothing: it listens with a backlog of 0 and
// one connection already fills its queue, so the kernel drops the SYN of
// every further connect, which then hangs (retrying) instead of failing.
// Lets a test hold a client in its connect phase, or make an address that
// accepted before fall silent.

#include <string>

namespace tidemark {
namespace testing {

class full_listener {
public:
    // At a free port, or at `port` (one a test's server has just given up,
    // or holds on the other family), on 127.0.0.1 or (ipv6) on ::1.
    explicit full_listener(unsigned short port = 0, bool ipv6 = false);
    ~full_listener();

    full_listener(const full_listener&) = delete;
    full_listener& operator=(const full_listener&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT" + path ("http://[::1]:PORT" on ::1).
    std::string url(const std::string& path = "/") const;

private:
    int listener_ = -1;
    int filler_ = -1;
    unsigned short port_ = 0;
    bool ipv6_ = false;
};

} // namespace testing
} // namespace tidemark
