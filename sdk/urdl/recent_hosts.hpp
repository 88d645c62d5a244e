#pragma once
// What host names looked up to, and which of their addresses answered
// last, for the whole program and for a short while. A check fetches a
// video's page, its picture and probes its streams, and the download
// follows a moment later, each on a stream of its own: without this each
// would ask a slow name server again, and try a dead address of the host
// (broken IPv6, a silent server of a round-robin name) before the one that
// works. Any thread.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace urdl {
namespace detail {

class recent_hosts
{
public:
    // How long a lookup and an answering address are kept. Long enough to
    // carry a check over to the download the user picks from it; short
    // enough that a host that moves (the names of content networks change
    // their addresses within minutes) is soon followed, since getaddrinfo
    // does not tell how long its answer holds.
    static const long default_lifetime_ms = 120000;
    // The lifetime of what is remembered from now on, in milliseconds
    // (tests shorten it); the process-wide setting.
    static void set_lifetime(long milliseconds);
    static long lifetime();

    // The one record of the program.
    static recent_hosts& instance();

    // The addresses host and service looked up to, in the lookup's order,
    // while they are fresh.
    bool find_addresses(const std::string& host, const std::string& service,
                        std::vector<boost::asio::ip::tcp::endpoint>& addresses);
    void remember_addresses(const std::string& host, const std::string& service,
                            const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

    // The address that last accepted a connection to host and service,
    // while it is fresh.
    bool find_answering(const std::string& host, const std::string& service,
                        boost::asio::ip::tcp::endpoint& address);
    void remember_answering(const std::string& host, const std::string& service,
                            const boost::asio::ip::tcp::endpoint& address);
    // Forgets the answering address when it is this one.
    void forget_answering(const std::string& host, const std::string& service,
                          const boost::asio::ip::tcp::endpoint& address);

    // Forgets all of host and service: the next connect looks it up again.
    void forget(const std::string& host, const std::string& service);
    // Forgets everything (tests start from nothing).
    void forget_all();

private:
    typedef std::chrono::steady_clock clock_type;

    struct entry
    {
        std::string host;
        std::string service;
        std::vector<boost::asio::ip::tcp::endpoint> addresses;
        clock_type::time_point looked_up;
        bool has_answering = false;
        boost::asio::ip::tcp::endpoint answering;
        clock_type::time_point answered;
        clock_type::time_point used;
    };

    // The entry of host and service, null when there is none; made when
    // `make` (the least recently used goes when the record is full).
    entry* find(const std::string& host, const std::string& service, bool make);
    static bool fresh(clock_type::time_point since);

    // A check and a download touch a handful of hosts; a page that names
    // many is bounded all the same.
    static const std::size_t max_entries = 64;

    std::mutex mutex_;
    std::vector<entry> entries_;
};

} // namespace detail
} // namespace urdl
