// The connection of an HTTP exchange: a receive buffer large enough for a
// fast link from the first byte on; a remembered address that stays
// silent, and addresses whose sockets cannot be opened, do not end it.

#include "fetch_test_helpers.hpp"
#include "support/full_listener.hpp"
#include "support/slow_name_lookup.hpp"
#include "unavailable_family.hpp"
#include "urdl/connect.hpp"
#include "urdl/host_lookup.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <ostream>
#include <string>

namespace {

using namespace urdl_test;
using tidemark::testing::http_reply;
using tidemark::testing::slow_name_lookup;
using boost::asio::ip::tcp;
using known_addresses = urdl::detail::known_addresses;

// The most the kernel's own tuning gives a receive buffer
// (net.ipv4.tcp_rmem), 0 when unknown.
long tuned_receive_buffer_limit()
{
    std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
    long least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
}

// The buffer does not depend on net.core.rmem_max, the cap on what a
// program may ask for with SO_RCVBUF: most desktops keep it at 208 KiB,
// where a connection used to start at the kernel's small default.
TEST(connect, a_connection_has_a_large_receive_buffer_from_the_start)
{
    const int wanted = 4 * 1024 * 1024;
    if (tuned_receive_buffer_limit() < wanted)
        GTEST_SKIP() << "net.ipv4.tcp_rmem allows less than 4 MiB to any connection";
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    boost::asio::io_service io;
    boost::asio::ip::tcp::socket socket(io);
    urdl::detail::host_lookup lookup(io);
    urdl::detail::pending_connect pending;
    urdl::detail::known_addresses known;
    error_code result = not_completed();
    urdl::detail::start_connect(socket, lookup, pending, known, urdl::url_parts(server.url("/x")),
                                [&result](const error_code& ec) { result = ec; });
    io.run_for(operation_limit);
    ASSERT_EQ(error_code(), result);

    boost::asio::socket_base::receive_buffer_size size;
    socket.get_option(size);
    EXPECT_GE(size.value(), wanted);
    // Reads still return whatever has arrived.
    boost::asio::socket_base::receive_low_watermark mark;
    socket.get_option(mark);
    EXPECT_EQ(1, mark.value());
}

// One connect of a test, with the addresses it remembers, run for at most
// `limit` (the connect may well take longer).
struct connect_attempt
{
    boost::asio::io_service io;
    tcp::socket socket{io};
    urdl::detail::host_lookup lookup{io};
    urdl::detail::pending_connect pending;
    known_addresses known;
    error_code result = not_completed();

    void start(const std::string& url)
    {
        urdl::detail::start_connect(socket, lookup, pending, known, urdl::url_parts(url),
                                    [this](const error_code& ec) { result = ec; });
    }

    void run(std::chrono::milliseconds limit)
    {
        io.restart();
        io.run_for(limit);
    }

    unsigned short remembered_port(const std::string& host, unsigned short port) const
    {
        tcp::endpoint endpoint;
        return known.find(host, std::to_string(port), endpoint) ? endpoint.port() : 0;
    }
};

tcp::endpoint loopback(unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Sets the connect limit of remembered addresses for one test.
class connect_limit
{
public:
    explicit connect_limit(long milliseconds) { known_addresses::set_connect_limit(milliseconds); }
    ~connect_limit() { known_addresses::set_connect_limit(known_addresses::default_connect_limit_ms); }
};

// A remembered address that neither accepts nor refuses (a full accept
// queue) is given up after the limit; the host is looked up again and
// reached at its new address, which is remembered from then on.
TEST(connect, a_silent_remembered_address_is_forgotten_after_the_limit)
{
    slow_name_lookup lookups;
    lookups.open();
    tidemark::testing::full_listener silent;
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    connect_limit limit(300);
    const std::string host = slow_name_lookup::quick_host();

    connect_attempt attempt;
    attempt.known.remember(host, std::to_string(server.port()), loopback(silent.port()));
    attempt.start("http://" + host + ":" + std::to_string(server.port()) + "/x");
    attempt.run(operation_limit);

    ASSERT_EQ(error_code(), attempt.result);
    EXPECT_EQ(server.port(), attempt.socket.remote_endpoint().port());
    EXPECT_EQ(server.port(), attempt.remembered_port(host, server.port()));
}

// A close from outside (a cancel) while the remembered address stays
// silent ends the connect at once, not at the limit.
TEST(connect, a_close_while_a_remembered_address_stays_silent_aborts_at_once)
{
    tidemark::testing::full_listener silent;
    connect_attempt attempt;
    attempt.known.remember("127.0.0.1", std::to_string(silent.port()), loopback(silent.port()));
    attempt.start(silent.url("/x"));
    boost::asio::steady_timer cancel(attempt.io, std::chrono::milliseconds(100));
    cancel.async_wait([&attempt](const error_code&) { attempt.socket.close(); });
    attempt.run(std::chrono::milliseconds(known_addresses::default_connect_limit_ms / 2));
    EXPECT_EQ(error_code(boost::asio::error::operation_aborted), attempt.result);
}

// Sets the time limit of every connect for one test.
class connect_time_limit
{
public:
    explicit connect_time_limit(long milliseconds) { urdl::detail::set_connect_time_limit(milliseconds); }
    ~connect_time_limit() { urdl::detail::set_connect_time_limit(urdl::detail::default_connect_time_limit_ms); }
};

const error_code timed_out = boost::system::errc::make_error_code(boost::system::errc::timed_out);

// An address that neither accepts nor refuses (a full accept queue drops
// every SYN) fails as timed out at the limit, not after all of the
// kernel's retries.
TEST(connect, a_silent_address_fails_as_timed_out_at_the_limit)
{
    tidemark::testing::full_listener silent;
    connect_time_limit limit(300);
    connect_attempt attempt;
    attempt.start(silent.url("/x"));
    attempt.run(operation_limit);
    EXPECT_EQ(timed_out, attempt.result) << attempt.result.message();
}

// A host's next address is tried after one that stayed silent: here the
// host's IPv6 address drops every SYN and its IPv4 address answers.
TEST(connect, the_next_address_is_tried_after_a_silent_one)
{
    if (!loopback_server::ipv6_available())
        GTEST_SKIP() << "no IPv6 loopback here";
    slow_name_lookup lookups;
    lookups.open();
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    tidemark::testing::full_listener silent(server.port(), true);
    connect_time_limit limit(300);

    connect_attempt attempt;
    attempt.start("http://" + slow_name_lookup::two_family_host() + ":" + std::to_string(server.port()) + "/x");
    attempt.run(operation_limit);

    ASSERT_EQ(error_code(), attempt.result) << attempt.result.message();
    EXPECT_EQ(loopback(server.port()), attempt.socket.remote_endpoint());
}

struct unopenable_case
{
    const char* name;
    // The host of the URL, and whether ::1 is remembered for it.
    std::string host;
    bool remembers_ipv6;
};

void PrintTo(const unopenable_case& c, std::ostream* out)
{
    *out << c.name;
}

class connect_passes_over : public ::testing::TestWithParam<unopenable_case>
{
};

// An address whose socket cannot be opened (no IPv6 here) is passed over
// for the next one, which the host also has.
TEST_P(connect_passes_over, an_address_whose_socket_cannot_be_opened)
{
    const unopenable_case& c = GetParam();
    slow_name_lookup lookups;
    lookups.open();
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    unavailable_family no_ipv6(AF_INET6);

    connect_attempt attempt;
    if (c.remembers_ipv6)
        attempt.known.remember(c.host, std::to_string(server.port()),
                               tcp::endpoint(boost::asio::ip::make_address("::1"), server.port()));
    attempt.start("http://" + c.host + ":" + std::to_string(server.port()) + "/x");
    attempt.run(operation_limit);

    ASSERT_EQ(error_code(), attempt.result);
    EXPECT_EQ(loopback(server.port()), attempt.socket.remote_endpoint());
}

INSTANTIATE_TEST_SUITE_P(
    addresses, connect_passes_over,
    ::testing::Values(unopenable_case{"the_first_of_a_lookup", slow_name_lookup::two_family_host(), false},
                      unopenable_case{"a_remembered_one", slow_name_lookup::quick_host(), true}),
    [](const ::testing::TestParamInfo<unopenable_case>& info) { return std::string(info.param.name); });

} // namespace
