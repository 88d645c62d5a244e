// A host whose first address is dead (an IPv6 address on a network whose
// IPv6 is broken, a silent server of a round-robin name) is reached at its
// working address a moment later, by a page fetch and by both transfers,
// and the next requests go to the address that answered; a host none of
// whose addresses answers still ends at the connect limit.
//
// No test here measures time: each sets a connect limit far longer than
// its own bounded wait, so only a connect that does not wait the dead
// address out can pass.

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "network/network_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tidemark {
namespace testing {
namespace {

using boost::system::error_code;

const std::string kHost = "video.tidemark.test";
// What a dead address would cost each connect, were it waited out.
const long kLongConnectLimitMs = 20000;
// The tests' own waits, far shorter.
const long kOpenLimitMs = 5000;

struct dead_first_case {
    const char* name;
    // The host's addresses; the first vanishes, 127.0.0.1 answers.
    std::vector<std::string> addresses;
};

void PrintTo(const dead_first_case& c, std::ostream* out)
{
    *out << c.name;
}

const dead_first_case kDeadFirst[] = {
    {"BrokenIpv6", {silent_ipv6(), "127.0.0.1"}},
    {"FirstOfTwoServersSilent", {silent_ipv4(), "127.0.0.1"}},
};

class DeadAddressFirst : public PrivateNetworkTest, public ::testing::WithParamInterface<dead_first_case> {
};

TEST_P(DeadAddressFirst, PagesComeWithoutWaitingItOutAndTheNextGoWhereTheFirstCameFrom)
{
    name(kHost, GetParam().addresses);
    set_connect_limit(kLongConnectLimitMs);
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        c.send(http_reply(200, "OK", {{"Content-Length", "4"}}, "page"));
    });
    const std::string url = url_at(kHost, server.port(), "/watch");

    std::size_t asked_first = 0;
    for (int i = 0; i < 3; ++i) {
        std::string body;
        ASSERT_EQ(error_code(), fetch_page(url, kOpenLimitMs, body)) << "fetch " << i;
        EXPECT_EQ("page", body);
        if (i == 0)
            asked_first = names->questions(kHost);
    }
    EXPECT_EQ(3u, server.request_heads().size());
    // The name was looked up once, and the address that answered comes
    // first for whoever connects next.
    EXPECT_EQ(asked_first, names->questions(kHost));
    boost::asio::ip::tcp::endpoint answering;
    ASSERT_TRUE(urdl::detail::recent_hosts::instance().find_answering(kHost, std::to_string(server.port()),
                                                                       answering));
    EXPECT_EQ("127.0.0.1", answering.address().to_string());
}

TEST_P(DeadAddressFirst, BothTransfersGetTheVideoWithoutWaitingItOut)
{
    name(kHost, GetParam().addresses);
    set_connect_limit(kLongConnectLimitMs);
    loopback_file_server server(random_bytes(300000, 41));
    for (const transfer_kind kind : {transfer_kind::single, transfer_kind::ranged}) {
        SCOPED_TRACE(kind_name(kind));
        // Each transfer connects without the other's record.
        urdl::detail::recent_hosts::instance().forget_all();
        scratch_folder folder;
        state_log log;
        auto download = start_download(kind, with_host(server.url(), kHost), folder, log);
        ASSERT_TRUE(log.wait_for_end(std::chrono::milliseconds(kOpenLimitMs)));
        download.reset();
        EXPECT_EQ(kestrel::downloader::http_downloader::stateCompleted, log.states().back());
        EXPECT_EQ(server.content(), read_file(folder.file("out")));
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, DeadAddressFirst, ::testing::ValuesIn(kDeadFirst),
                         [](const ::testing::TestParamInfo<dead_first_case>& info) {
                             return std::string(info.param.name);
                         });

using HostAddresses = PrivateNetworkTest;

// Racing the addresses does not shorten the limit: each has its whole
// time, and the connect then fails as timed out.
TEST_F(HostAddresses, AHostNoneOfWhoseAddressesAnswersTimesOutAtTheLimit)
{
    name(kHost, {silent_ipv6(), silent_ipv4(2), silent_ipv4(3)});
    const long limit_ms = 600;
    set_connect_limit(limit_ms);
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::timed_out),
              fetch_page(url_at(kHost, 8080), kOpenLimitMs, body));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit_ms));
}

// What the program remembers of a host holds only for a while: after that
// the name is asked again.
TEST_F(HostAddresses, TheRecordOfAHostExpires)
{
    name(kHost, {"127.0.0.1"});
    urdl::detail::recent_hosts::set_lifetime(200);
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        c.send(http_reply(200, "OK", {{"Content-Length", "4"}}, "page"));
    });
    const std::string url = url_at(kHost, server.port());
    std::string body;
    ASSERT_EQ(error_code(), fetch_page(url, kOpenLimitMs, body));
    const std::size_t asked = names->questions(kHost);
    ASSERT_GT(asked, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(error_code(), fetch_page(url, kOpenLimitMs, body));
    EXPECT_GT(names->questions(kHost), asked);
}

} // namespace
} // namespace testing
} // namespace tidemark
