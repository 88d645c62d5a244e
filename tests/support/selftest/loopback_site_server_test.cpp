/*
 * Checks loopback_site_server end to end. The test registers a page, a stream with a stated length
 * and a POST handler, then sends four raw requests and inspects both the replies and the requests
 * the server recorded. The stream's length of 123456789 is only announced in answer to HEAD, so no
 * body of that size is ever sent. A path with no route gets 404 and is still recorded.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_site_server.hpp"
#include "test_client.hpp"

namespace {

using namespace tidemark::testing;

// Opens one connection per exchange and reads until the server closes or about 5 s pass idle.
std::string exchange(const loopback_site_server& server, const std::string& request)
{
    test_client client(server.port());
    EXPECT_TRUE(client.send(request));
    return client.read_all(25);
}

TEST(SiteServer, ServesRoutesByMethodAndPathAndRecordsRequests)
{
    loopback_site_server site;
    site.page("/watch", "<html>page</html>");
    site.stream("/videoplayback", "video/x-flv", 123456789);
    site.route("POST", "/info", [](const site_request& r) {
        site_reply reply;
        reply.body = "got " + r.body + " for " + r.query_value("id");
        return reply;
    });

    const std::string page = exchange(site, "GET /watch?v=abc HTTP/1.0\r\nCookie: a=1\r\n\r\n");
    EXPECT_NE(page.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(page.find("\r\n\r\n<html>page</html>"), std::string::npos);

    const std::string head = exchange(site, "HEAD /videoplayback?itag=5 HTTP/1.0\r\n\r\n");
    EXPECT_NE(head.find("Content-Type: video/x-flv\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: 123456789\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

    // The Content-Length line tells the server how many body bytes to read, and the handler sees
    // them as r.body.
    const std::string post = exchange(site, "POST /info?id=7&x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(post.find("\r\n\r\ngot hello for 7"), std::string::npos);

    const std::string missing = exchange(site, "GET /nowhere HTTP/1.0\r\n\r\n");
    EXPECT_NE(missing.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos);

    const auto seen = site.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].head.method, "GET");
    EXPECT_EQ(seen[0].path, "/watch");
    EXPECT_EQ(seen[0].query_value("v"), "abc");
    EXPECT_EQ(seen[0].head.header("Cookie"), "a=1");
    EXPECT_EQ(seen[1].head.method, "HEAD");
    EXPECT_EQ(seen[2].body, "hello");
    // A query name with no '=' gives an empty value.
    EXPECT_EQ(seen[2].query_value("x"), "");
    EXPECT_EQ(seen[3].path, "/nowhere");
}

} // namespace
