// The connection of an HTTP exchange: a receive buffer large enough for a
// fast link from the first byte on.

#include "fetch_test_helpers.hpp"
#include "urdl/connect.hpp"
#include "urdl/host_lookup.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace urdl_test;
using tidemark::testing::http_reply;

long system_receive_buffer_limit()
{
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long limit = 0;
    in >> limit;
    return limit;
}

TEST(connect, asks_for_a_large_receive_buffer_when_the_system_allows_it)
{
    const int wanted = 4 * 1024 * 1024;
    if (system_receive_buffer_limit() < wanted)
        GTEST_SKIP() << "net.core.rmem_max is below 4 MiB: the kernel's own tuning is left alone";
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    boost::asio::io_service io;
    boost::asio::ip::tcp::socket socket(io);
    urdl::detail::host_lookup lookup(io);
    urdl::detail::known_addresses known;
    error_code result = not_completed();
    urdl::detail::start_connect(socket, lookup, known, urdl::url_parts(server.url("/x")),
                                [&result](const error_code& ec) { result = ec; });
    io.run_for(operation_limit);
    ASSERT_EQ(error_code(), result);

    boost::asio::socket_base::receive_buffer_size size;
    socket.get_option(size);
    EXPECT_GE(size.value(), wanted);
}

} // namespace
