// What the name server does reaches the user: a slow one is waited for
// once for all the requests of a check, and one that fails or does not
// answer is told apart from a name that does not exist.

#include <chrono>
#include <string>
#include <vector>

#include "http/http_utils.hpp"
#include "network/network_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tidemark {
namespace testing {
namespace {

const std::string kHost = "video.tidemark.test";

using NameServer = PrivateNetworkTest;

// A check fetches a page, its picture and probes its streams, one after
// the other: a slow name server costs the first of them only.
TEST_F(NameServer, ASlowOneIsAskedOnceForThePagesOfAHost)
{
    name_server::name_entry slow;
    slow.addresses = {"127.0.0.1"};
    slow.delay = std::chrono::milliseconds(300);
    names->set(kHost, slow);
    loopback_server server([](loopback_connection& c) {
        c.read_request_head();
        c.send(http_reply(200, "OK", {{"Content-Length", "4"}}, "page"));
    });
    std::size_t asked_first = 0;
    for (int i = 0; i < 3; ++i) {
        std::string headers, body;
        ASSERT_TRUE(download_page(url_at(kHost, server.port(), "/page" + std::to_string(i)), headers, body, "", ""));
        EXPECT_EQ("page", body);
        if (i == 0)
            asked_first = names->questions(kHost);
    }
    EXPECT_GT(asked_first, 0u);
    EXPECT_EQ(asked_first, names->questions(kHost));
}

struct lookup_failure_case {
    const char* name;
    // Whether the server knows the name, and what it does then.
    bool known;
    name_server::behaviour how;
    std::string sentence;
};

// The reason of a failed page fetch and of a failed transfer.
TEST_F(NameServer, AFailingOrSilentOneIsToldApartFromANameThatDoesNotExist)
{
    const std::string shown = "\"" + kHost + "\"";
    const lookup_failure_case cases[] = {
        {"the name does not exist", false, name_server::answers, "The name " + shown + " could not be found"},
        {"the name server fails", true, name_server::fails, "The name server failed to look up " + shown},
        {"the name server does not answer", true, name_server::silent,
         "The name server did not answer for " + shown},
    };
    for (const lookup_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        names.reset();
        names.reset(new name_server);
        if (c.known) {
            name_server::name_entry entry;
            entry.addresses = {"127.0.0.1"};
            entry.how = c.how;
            names->set(kHost, entry);
        }
        const std::string url = url_at(kHost, 8080, "/video.mp4");

        std::string headers, body, fault;
        EXPECT_FALSE(download_page(url, headers, body, "", "", max_page_body_size, &fault));
        EXPECT_EQ(c.sentence, fault);

        scratch_folder folder;
        state_log log;
        auto download = start_download(transfer_kind::single, url, folder, log);
        ASSERT_TRUE(log.wait_for_end());
        EXPECT_EQ(kestrel::downloader::http_downloader::stateError, log.states().back());
        EXPECT_EQ(c.sentence, reason_of(*download));
    }
}

} // namespace
} // namespace testing
} // namespace tidemark
