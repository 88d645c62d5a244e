// A port past 65535 makes an address invalid: it never reaches the port it
// would wrap to (65536 + P is P in 16 bits).

#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "http/http_utils.hpp"
#include "support/loopback_server.hpp"
#include "network/network_fixture.hpp"

namespace tidemark {
namespace testing {
namespace {

// In the test program's network, like every test here.
using Ports = PrivateNetworkTest;

TEST_F(Ports, AnAddressWhosePortWouldWrapIsRefusedWithoutAConnect)
{
    loopback_file_server server(random_bytes(1000, 42));
    loopback_server page_server([](loopback_connection& c) {
        c.read_request_head();
        c.send(http_reply(200, "OK", {{"Content-Length", "4"}}, "page"));
    });
    // The server's address with 65536 added to its port.
    const auto wrapped = [](const std::string& url) {
        const std::size_t colon = url.rfind(':');
        const std::size_t end = url.find('/', colon);
        const unsigned long port = std::stoul(url.substr(colon + 1, end - colon - 1));
        return url.substr(0, colon + 1) + std::to_string(65536 + port) + url.substr(end);
    };

    std::string headers, body;
    EXPECT_THROW(download_page(wrapped(page_server.url("/page")), headers, body, "", ""),
                 boost::system::system_error);
    EXPECT_EQ(0u, page_server.connection_count());

    for (const transfer_kind kind : {transfer_kind::single, transfer_kind::ranged}) {
        SCOPED_TRACE(kind_name(kind));
        scratch_folder folder;
        state_log log;
        auto download = start_download(kind, wrapped(server.url()), folder, log);
        ASSERT_TRUE(log.wait_for_end());
        download.reset();
        EXPECT_EQ(kestrel::downloader::http_downloader::stateError, log.states().back());
    }
    EXPECT_EQ(0u, server.connection_count());
}

} // namespace
} // namespace testing
} // namespace tidemark
