// A name that leads to several servers (round robin, a CDN): the server a
// download began on goes away after its first part, and the name now leads
// to another. Its bytes are appended only when a validator of its answer
// proves it holds the same file as the first; otherwise the download stays
// with the first server, and ends with the reason it cannot go on there.
// Both transfers.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

const std::size_t size = 300000;
// The first part: the first range, or what the single request's answer
// brings before its connection ends.
const std::size_t first_part = 100000;

struct server_case {
    const char* name;
    std::string first_etag;  // empty: the answers carry no validator
    std::string second_etag;
    bool same_file;
    bool completes;
};

void PrintTo(const server_case& c, std::ostream* os)
{
    *os << c.name;
}

header_pairs tagged(const std::string& etag)
{
    return etag.empty() ? header_pairs() : header_pairs{{"ETag", etag}};
}

// The first server: the first request's answer (a whole answer cut after
// the first part for the single transfer, the first range for the ranged
// one); any other request is reset, as by a server going down.
loopback_server::script first_server(const std::string& content, const std::string& etag)
{
    return [content, etag](loopback_connection& c) {
        const range_request r = read_range_request(c, 0);
        if (r.first == 0 && r.last == std::string::npos) {
            header_pairs headers{{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(content.size())}};
            for (const auto& h : tagged(etag))
                headers.push_back(h);
            const std::string answer = http_reply(200, "OK", headers, content);
            c.send(answer.substr(0, answer.size() - content.size() + first_part));
            return;
        }
        if (r.first != 0) {
            c.reset();
            return;
        }
        c.send(range_reply(content, r, tagged(etag)));
    };
}

loopback_server::script second_server(const std::string& content, const std::string& etag)
{
    return [content, etag](loopback_connection& c) { c.send(range_reply(content, read_range_request(c, 0), tagged(etag))); };
}

class AnotherServer : public ::testing::TestWithParam<std::tuple<transfer_kind, server_case>> {
protected:
    reconnect_delay short_pause{20};
};

TEST_P(AnotherServer, IsAppendedOnlyWithProof)
{
    const transfer_kind kind = std::get<0>(GetParam());
    const server_case& c = std::get<1>(GetParam());
    slow_name_lookup lookups;
    lookups.open();
    const std::string content = random_bytes(size, 95);
    const std::string other = c.same_file ? content : random_bytes(size, 96);
    std::unique_ptr<loopback_server> first(new loopback_server(first_server(content, c.first_etag)));
    loopback_server second(second_server(other, c.second_etag));

    state_log log;
    held_at_progress first_written(log, first_part);
    scratch_folder folder;
    const std::string url = with_host(first->url("/video.mp4"), slow_name_lookup::held_host());
    std::unique_ptr<kestrel::downloader::http_downloader_instance> transfer;
    if (kind == transfer_kind::ranged)
        transfer = kestrel::downloader::create_http_downloader_multi(url, std::string(), folder.file("out"),
                                                                     log.state_callback(), first_written.callback(),
                                                                     first_part - 1);
    else
        transfer = kestrel::downloader::create_http_downloader_simple(url, std::string(), folder.file("out"),
                                                                      log.state_callback(), first_written.callback());
    ASSERT_TRUE(first_written.reached());
    // The first server goes down; the name now leads to the second.
    first.reset();
    lookups.answer_port(second.port());
    first_written.go_on();

    ASSERT_TRUE(log.wait_for_end());
    const std::string fault = transfer->reply_fault();
    transfer.reset();
    const std::string written = read_file(folder.file("out"));
    if (c.completes) {
        EXPECT_EQ(http_downloader::stateCompleted, log.states().back()) << fault;
        EXPECT_TRUE(written == content) << "the file is not the video";
        return;
    }
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ("Connection refused", fault);
    EXPECT_TRUE(written == content.substr(0, first_part)) << "the file is not the first server's part";
}

const server_case server_cases[] = {
    // The second holds the same file, and its answers say so.
    {"SameFileByItsETag", "\"v1\"", "\"v1\"", true, true},
    // Nothing tells the two copies apart: the second is never appended.
    {"NoValidators", "", "", false, false},
    // The same bytes, but the second's answer proves nothing.
    {"SecondWithoutAValidator", "\"v1\"", "", true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnotherServer,
                         ::testing::Combine(::testing::Values(transfer_kind::single, transfer_kind::ranged),
                                            ::testing::ValuesIn(server_cases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == transfer_kind::ranged ? "Ranged"
                                                                                                 : "Single")
                                 + std::get<1>(info.param).name;
                         });

} // namespace
