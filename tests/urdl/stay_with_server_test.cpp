// The address an answer came from (peer), and the streams of a download
// that stay with it (stay_with_server): a name of two servers, the first
// of which goes away, leads those streams nowhere else.

#include "fetch_test_helpers.hpp"
#include "support/full_listener.hpp"
#include "support/slow_name_lookup.hpp"
#include "urdl/connect.hpp"
#include "urdl/http_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace urdl_test;
using tidemark::testing::http_reply;
using tidemark::testing::slow_name_lookup;
using boost::asio::ip::tcp;

tcp::endpoint at(const char* address, unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::make_address(address), port);
}

TEST(peer, is_the_address_the_last_answer_came_from)
{
    recording_server target(always(http_reply(200, "OK", {}, "there")));
    recording_server origin(always("HTTP/1.0 302 Found\r\nLocation: " + target.url("/t") + "\r\n\r\n"), "127.0.0.2",
                            0);
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    EXPECT_EQ(tcp::endpoint(), stream.peer()) << "before any open";

    ASSERT_EQ(error_code(), open(stream, io, origin.url("/o")));
    EXPECT_EQ(at("127.0.0.1", target.port()), stream.peer()) << "after a redirect";
    stream.shut();
    EXPECT_EQ(at("127.0.0.1", target.port()), stream.peer()) << "once shut";

    // An answer other than 200 is an answer too.
    urdl::fetch_stream other(io);
    recording_server missing(always(http_reply(404, "Not Found", {})), "127.0.0.2", 0);
    EXPECT_EQ(urdl::http::to_error_code(404), open(other, io, missing.url("/x")));
    EXPECT_EQ(at("127.0.0.2", missing.port()), other.peer());
    other.shut();

    // An open without an answer has no peer.
    std::unique_ptr<recording_server> gone(new recording_server(always("")));
    const std::string gone_url = gone->url("/x");
    gone.reset();
    EXPECT_EQ(boost::asio::error::connection_refused, open(stream, io, gone_url));
    EXPECT_EQ(tcp::endpoint(), stream.peer());
}

struct stay_case
{
    const char* name;
    bool stay;
    // The first server is gone: its address refuses, or stays silent.
    bool silent;
};

void PrintTo(const stay_case& c, std::ostream* out)
{
    *out << c.name;
}

class stay_with_server : public ::testing::TestWithParam<stay_case>
{
protected:
    ~stay_with_server() override
    {
        urdl::detail::known_addresses::set_connect_limit(urdl::detail::known_addresses::default_connect_limit_ms);
    }
};

// Two servers behind one name (127.0.0.1 and 127.0.0.2, one port); the
// download's first stream was answered by the first, which then goes
// away. A stream sharing its addresses reaches the second only when the
// download did not stay with the first.
TEST_P(stay_with_server, or_not_when_the_first_server_goes)
{
    const stay_case& c = GetParam();
    urdl::detail::known_addresses::set_connect_limit(300);
    slow_name_lookup lookups;
    lookups.open();
    std::unique_ptr<recording_server> first(new recording_server(always(http_reply(200, "OK", {}, "first"))));
    const unsigned short port = first->port();
    recording_server second(always(http_reply(200, "OK", {}, "second")), "127.0.0.2", port);
    const std::string url = "http://" + slow_name_lookup::two_server_host() + ":" + std::to_string(port) + "/video";

    boost::asio::io_service io;
    urdl::fetch_stream began(io);
    ASSERT_EQ(error_code(), open(began, io, url));
    ASSERT_EQ(at("127.0.0.1", port), began.peer());
    if (c.stay)
        began.stay_with_server();
    began.shut();
    first.reset();
    std::unique_ptr<tidemark::testing::full_listener> silent;
    if (c.silent)
        silent.reset(new tidemark::testing::full_listener(port));

    urdl::fetch_stream next(io);
    next.share_addresses_with(began);
    const error_code result = open(next, io, url);
    if (!c.stay)
    {
        ASSERT_EQ(error_code(), result) << result.message();
        EXPECT_EQ(at("127.0.0.2", port), next.peer());
        EXPECT_EQ(1u, second.requests().size());
        return;
    }
    EXPECT_EQ(c.silent ? boost::system::errc::make_error_code(boost::system::errc::timed_out)
                       : error_code(boost::asio::error::connection_refused),
              result);
    EXPECT_TRUE(second.requests().empty());
    next.shut();
    // Another host is not bound by it: the second server by its address.
    EXPECT_EQ(error_code(), open(next, io, second.url("/video")));
}

INSTANTIATE_TEST_SUITE_P(
    first_server_gone, stay_with_server,
    ::testing::Values(stay_case{"stays_and_the_first_refuses", true, false},
                      stay_case{"stays_and_the_first_is_silent", true, true},
                      stay_case{"does_not_stay_and_the_first_refuses", false, false},
                      stay_case{"does_not_stay_and_the_first_is_silent", false, true}),
    [](const ::testing::TestParamInfo<stay_case>& info) { return std::string(info.param.name); });

} // namespace
