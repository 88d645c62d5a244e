// The connection of an HTTP exchange: a receive buffer large enough for a
// fast link from the first byte on; a host's addresses raced in turns of
// family, so that a silent one is not waited out; a remembered address
// that stays silent, and addresses whose sockets cannot be opened, do not
// end it.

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
#include <vector>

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

// A host's next address is tried while the first stays silent, long
// before the first has had its time: here the host's IPv6 address drops
// every SYN and its IPv4 address answers.
TEST(connect, the_next_address_is_tried_while_a_silent_one_waits)
{
    if (!loopback_server::ipv6_available())
        GTEST_SKIP() << "no IPv6 loopback here";
    slow_name_lookup lookups;
    lookups.open();
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    tidemark::testing::full_listener silent(server.port(), true);
    // Far past the test's own wait: only a connect that does not wait the
    // silent address out can pass.
    connect_time_limit limit(20000);

    connect_attempt attempt;
    attempt.start("http://" + slow_name_lookup::two_family_host() + ":" + std::to_string(server.port()) + "/x");
    attempt.run(operation_limit);

    ASSERT_EQ(error_code(), attempt.result) << attempt.result.message();
    EXPECT_EQ(loopback(server.port()), attempt.socket.remote_endpoint());
}

// A host none of whose addresses answers: a cancel ends the race at once,
// however long its connects could still wait.
TEST(connect, a_cancel_ends_a_race_of_silent_addresses_at_once)
{
    if (!loopback_server::ipv6_available())
        GTEST_SKIP() << "no IPv6 loopback here";
    slow_name_lookup lookups;
    lookups.open();
    tidemark::testing::full_listener silent_v4;
    tidemark::testing::full_listener silent_v6(silent_v4.port(), true);
    connect_time_limit limit(20000);

    connect_attempt attempt;
    attempt.start("http://" + slow_name_lookup::two_family_host() + ":" + std::to_string(silent_v4.port()) + "/x");
    // Both connects are under way by then.
    boost::asio::steady_timer cancel(attempt.io, std::chrono::milliseconds(400));
    cancel.async_wait([&attempt](const error_code&) { attempt.pending.cancel(); });
    attempt.run(operation_limit);
    EXPECT_EQ(error_code(boost::asio::error::operation_aborted), attempt.result);
}

tcp::endpoint at(const char* address, unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::make_address(address), port);
}

struct order_case
{
    const char* name;
    std::vector<tcp::endpoint> looked_up;
    tcp::endpoint answered_last;
    std::vector<tcp::endpoint> order;
};

// The families take turns, from the lookup's first; the address that
// answered last goes first while the host still has it.
TEST(connect, addresses_are_raced_in_turns_of_family)
{
    const tcp::endpoint a6 = at("2001:db8::a", 80), b6 = at("2001:db8::b", 80), c6 = at("2001:db8::c", 80);
    const tcp::endpoint a4 = at("192.0.2.1", 80), b4 = at("192.0.2.2", 80);
    const tcp::endpoint none;
    const order_case cases[] = {
        {"nothing", {}, none, {}},
        {"one", {a4}, none, {a4}},
        {"IPv6 first, as looked up", {a6, b6, c6, a4, b4}, none, {a6, a4, b6, b4, c6}},
        {"IPv4 first, as looked up", {a4, b4, a6}, none, {a4, a6, b4}},
        {"one family", {b4, a4}, none, {b4, a4}},
        {"the answering one first, then the other family", {a6, b6, a4, b4}, b4, {b4, a6, a4, b6}},
        {"an answering one the host no longer has", {a6, a4}, at("192.0.2.9", 80), {a6, a4}},
        {"an address given twice", {a6, a6, a4}, none, {a6, a4}},
        {"another port is another address", {a4}, at("192.0.2.1", 81), {a4}},
    };
    for (const order_case& c : cases)
        EXPECT_EQ(c.order, urdl::detail::racing_order(c.looked_up, c.answered_last)) << c.name;
}

// Connections that stay with an address keep it: a failure does not make
// it forgotten, nor do the addresses of other hosts push it out.
TEST(connect, an_address_stayed_with_is_kept)
{
    known_addresses known;
    known.stay_with("h", "80", at("192.0.2.1", 80));
    known.forget("h", "80");
    known.remember("h", "80", at("192.0.2.2", 80));
    for (int i = 0; i < 10; ++i)
        known.remember("other" + std::to_string(i), "80", at("192.0.2.3", 80));
    tcp::endpoint found;
    ASSERT_TRUE(known.find("h", "80", found));
    EXPECT_EQ(at("192.0.2.1", 80), found);
    EXPECT_TRUE(known.stays_with("h", "80"));
    EXPECT_FALSE(known.stays_with("h", "81"));
    EXPECT_FALSE(known.stays_with("other9", "80"));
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
