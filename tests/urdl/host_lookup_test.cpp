// Name lookups of the HTTP side: host names are looked up and connected,
// and a lookup that the name server does not answer is abandoned at once
// by a close, a time-out or the end of the stream.

#include "fetch_test_helpers.hpp"
#include "support/slow_name_lookup.hpp"
#include "urdl/istream.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using namespace urdl_test;
using tidemark::testing::http_reply;
using tidemark::testing::slow_name_lookup;
using clock_type = std::chrono::steady_clock;

std::string url_of(const std::string& host, const recording_server& server)
{
    return "http://" + host + ":" + std::to_string(server.port()) + "/x";
}

TEST(host_lookup, names_are_looked_up_and_connected)
{
    slow_name_lookup lookups;
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    boost::asio::io_service io;
    {
        urdl::fetch_stream stream(io);
        ASSERT_EQ(error_code(), open(stream, io, url_of(slow_name_lookup::quick_host(), server)));
        std::string body;
        EXPECT_EQ(boost::asio::error::eof, read_to_end(stream, io, body));
        EXPECT_EQ("body", body);
    }
    {
        urdl::fetch_stream stream(io);
        EXPECT_EQ(boost::asio::error::host_not_found, open(stream, io, url_of(slow_name_lookup::missing_host(), server)));
    }
    EXPECT_EQ(1u, server.requests().size());
}

TEST(host_lookup, a_close_abandons_a_held_lookup_at_once)
{
    slow_name_lookup lookups;
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    boost::asio::io_service io;
    urdl::fetch_stream stream(io);
    error_code result = not_completed();
    stream.start_open(urdl::url_parts(url_of(slow_name_lookup::held_host(), server)),
                      [&result](const error_code& ec) { result = ec; });
    ASSERT_TRUE(lookups.wait_for_held(1));

    const auto start = clock_type::now();
    error_code ignored;
    stream.shut(ignored);
    io.run_for(operation_limit);
    EXPECT_EQ(boost::asio::error::operation_aborted, result);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(2));

    // The stream opens again afterwards, once the name server answers.
    lookups.open();
    EXPECT_EQ(error_code(), open(stream, io, url_of(slow_name_lookup::held_host(), server)));
    EXPECT_EQ(1u, server.requests().size());
}

TEST(host_lookup, the_blocking_stream_times_out_during_a_held_lookup)
{
    slow_name_lookup lookups;
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    urdl::istream in;
    in.set_time_limits(300, 300);
    const auto start = clock_type::now();
    in.open_url(urdl::url_parts(url_of(slow_name_lookup::held_host(), server)));
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::timed_out), in.stored_error());
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(3));
}

// The stream and its io_service go away while the name server still has
// the question: its late answer must touch neither.
TEST(host_lookup, a_late_answer_after_the_stream_has_gone_is_dropped)
{
    slow_name_lookup lookups;
    recording_server server(always(http_reply(200, "OK", {}, "body")));
    const std::size_t answered_before = slow_name_lookup::answered();
    bool called = false;
    {
        boost::asio::io_service io;
        urdl::fetch_stream stream(io);
        stream.start_open(urdl::url_parts(url_of(slow_name_lookup::held_host(), server)),
                          [&called](const error_code&) { called = true; });
        ASSERT_TRUE(lookups.wait_for_held(1));
    }
    lookups.open();
    EXPECT_TRUE(slow_name_lookup::wait_for_answered(answered_before + 1));
    EXPECT_FALSE(called);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
