/*
 * Tests the page fetch, the header probe and the stream probe of the HTTP helpers against loopback
 * servers on this machine, each run by a script that reads a request head and answers with fixed
 * bytes. The tests check the request heads byte for byte and how headers and bodies come back.
 * They check that every failure leaves the caller's out-parameters as they were, and that control
 * bytes in an address, cookie or referer stop the request before any connection. They also check
 * the sentence a failed exchange reports, and how probe_stream turns a video reply into a format
 * entry. Each test builds its own servers and reads what they received through request_heads.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/trace.hpp"
#include "http/http_headers.hpp"
#include "http/http_utils.hpp"
#include "media/stream_probe.hpp"
#include "support/loopback_server.hpp"
#include "support/slow_name_lookup.hpp"

namespace kd = kestrel::downloader;
using tidemark::testing::http_reply;
using tidemark::testing::loopback_connection;
using tidemark::testing::loopback_server;

namespace {

// A function, not a global: default_user_agent lives in another
// translation unit and may not be built yet when globals here are.
std::string ua_line()
{
    // Every expected request head below puts this line right after Accept and builds on it.
    return "User-Agent: " + default_user_agent + "\r\n";
}

// A server that answers every request with the same bytes and closes.
loopback_server::script answer(const std::string& reply)
{
    // The script holds its own copy of the reply. A connection that sent no readable head gets no
    // answer.
    return [reply](loopback_connection& c) {
        if (!c.read_request_head().empty())
            c.send(reply);
    };
}

// A single recorded head is returned as it is. Any other count comes back as a marker such as "<2
// requests>", so a comparison fails with a readable count.
std::string only_request(const loopback_server& server)
{
    const std::vector<std::string> heads = server.request_heads();
    return heads.size() == 1 ? heads[0] : "<" + std::to_string(heads.size()) + " requests>";
}

// The Cookie and Connection texts handed to download_page, and the tail the request head must end
// with after its User-Agent line.
struct page_request_case {
    const char* name;
    std::string cookies;
    std::string connection;
    std::string expected_after_user_agent;
};

TEST(DownloadPage, SendsTheRequestByteForByte)
{
    // Empty cookies or connection texts send no header. A Cookie line ends with two blanks before
    // CR LF, a Connection line with none, and the connection text keeps its case.
    const page_request_case cases[] = {
        {"bare", "", "", "\r\n"},
        {"cookie and keep-alive", "a=1; b=2", "Keep-Alive", "Cookie: a=1; b=2  \r\nConnection: Keep-Alive\r\n\r\n"},
        {"connection only", "", "keep-alive", "Connection: keep-alive\r\n\r\n"},
    };
    for (const page_request_case& c : cases) {
        // A fresh server for each case, so only_request sees exactly the one head this case sent.
        loopback_server server(answer(http_reply(200, "OK", {}, "x")));
        std::string headers, body;
        ASSERT_TRUE(download_page(server.url("/watch?v=1"), headers, body, c.cookies, c.connection)) << c.name;
        // The page fetch sends GET over HTTP/1.0, with the server's authority as Host.
        EXPECT_EQ("GET /watch?v=1 HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\n" + ua_line()
                      + c.expected_after_user_agent,
                  only_request(server))
            << c.name;
    }
}

TEST(DownloadPage, ReturnsHeaderBlockAndWholeBinaryBody)
{
    // 300000 random bytes test that the body comes back whole, whatever bytes it holds.
    const std::string content = tidemark::testing::random_bytes(300000, 7);
    loopback_server server(answer(http_reply(200, "OK", {{"Set-Cookie", "s=1; path=/"}}, content)));
    std::string headers, body;
    ASSERT_TRUE(download_page(server.url("/"), headers, body, "", ""));
    // The header block comes without the status line and keeps the empty line that ends it.
    EXPECT_EQ("Set-Cookie: s=1; path=/\r\n\r\n", headers);
    EXPECT_EQ(content, body);
}

TEST(DownloadPage, StopsAtTheAnnouncedLengthWhenTheServerKeepsTheConnection)
{
    // A server honouring Keep-Alive leaves the connection open after the
    // body. The page must come back without waiting for the server to close.
    enum { pending, client_closed, server_gave_up };
    // Written by the server's thread and polled by this one, hence atomic. stall reports true when
    // the client closed within 20 s.
    std::atomic<int> outcome(pending);
    loopback_server server([&](loopback_connection& c) {
        if (c.read_request_head().empty())
            return;
        c.send(http_reply(200, "OK", {{"Content-Length", "5"}}, "hello"));
        outcome = c.stall(std::chrono::milliseconds(20000)) ? client_closed : server_gave_up;
    });
    std::string headers, body;
    ASSERT_TRUE(download_page(server.url("/"), headers, body, "", "Keep-Alive"));
    EXPECT_EQ("hello", body);
    // Waits up to 500 × 10 ms = 5 s for the server thread to record how the connection ended.
    for (int i = 0; i < 500 && outcome == pending; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client_closed, outcome);
}

TEST(DownloadPage, FailureLeavesTheOutParametersAlone)
{
    loopback_server not_found(answer(http_reply(404, "Not Found", {}, "gone")));
    std::string headers = "old headers", body = "old body";
    EXPECT_FALSE(download_page(not_found.url("/"), headers, body, "", ""));
    EXPECT_FALSE(download_page(not_found.url("/"), headers, body, "c=1", "Keep-Alive"));

    // A reply without an HTTP status line fails like a refused status does.
    loopback_server garbage(answer("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_FALSE(download_page(garbage.url("/"), headers, body, "", ""));
    EXPECT_EQ("old headers", headers);
    EXPECT_EQ("old body", body);
}

TEST(DownloadPage, BodyShorterThanItsContentLengthFails)
{
    // Each case announces 1000 body bytes, sends fewer, then ends the exchange in its own way.
    const struct {
        const char* name;
        std::string body;
        std::function<void(loopback_connection&)> finish;
    } cases[] = {
        {"closed after 400 of 1000 bytes", std::string(400, 'b'), [](loopback_connection& c) { c.close(); }},
        {"closed before any body byte", "", [](loopback_connection& c) { c.close(); }},
        {"sending side shut after 999 bytes", std::string(999, 'b'),
         [](loopback_connection& c) {
             // Half-closes: the client reads the end of the stream while the connection stays open
             // for up to 5 s.
             c.shutdown_send();
             c.stall(std::chrono::milliseconds(5000));
         }},
    };
    for (const auto& c : cases) {
        // The script refers to this iteration's case. The server is destroyed at the end of the
        // iteration, before the case goes out of scope.
        loopback_server server([&](loopback_connection& conn) {
            if (conn.read_request_head().empty())
                return;
            conn.send(http_reply(200, "OK", {{"Content-Length", "1000"}}, c.body));
            c.finish(conn);
        });
        std::string headers = "old headers", body = "old body";
        EXPECT_FALSE(download_page(server.url("/"), headers, body, "", "")) << c.name;
        EXPECT_EQ("old headers", headers) << c.name;
        EXPECT_EQ("old body", body) << c.name;
    }
}

// A status outside 100 to 599 is no HTTP status, least of all success.
TEST(DownloadPage, StatusOutsideTheHttpRangeFails)
{
    // Statuses 0, 2, 99 and 600 all lie outside 100 to 599; both the page fetch and the header
    // probe must refuse them.
    for (const char* status_line : {"HTTP/1.0 0 O", "HTTP/1.1 2 OK", "HTTP/1.0 99 X", "HTTP/1.0 600 X"}) {
        loopback_server server(answer(std::string(status_line) + "\r\n\r\nbody"));
        std::string headers = "old headers", body = "old body";
        EXPECT_FALSE(download_page(server.url("/"), headers, body, "", "")) << status_line;
        EXPECT_FALSE(download_headers(server.url("/"), headers, "", "")) << status_line;
        EXPECT_EQ("old headers", headers) << status_line;
        EXPECT_EQ("old body", body) << status_line;
    }
}

// Page data decoded into a stream address can hold line breaks; they must
// not reach the request head as header lines of their own.
TEST(DownloadPage, AddressWithAControlByteSendsNothing)
{
    loopback_server server(answer(http_reply(200, "OK", {}, "x")));
    // A CR LF pair, a lone LF, and DEL in the query.
    const std::string urls[] = {
        server.url("/p?a\r\nX-Injected: 1"),
        server.url("/p?a\nX-Injected: 1"),
        server.url("/p?a\x7f"),
    };
    for (const std::string& url : urls) {
        std::string headers = "old headers", body = "old body";
        EXPECT_FALSE(download_page(url, headers, body, "", "")) << url;
        EXPECT_FALSE(download_headers(url, headers, "", "")) << url;
        EXPECT_EQ("old headers", headers) << url;
        EXPECT_EQ("old body", body) << url;
    }
    // No connection at all shows that the address is refused before any socket is opened.
    EXPECT_EQ(0u, server.connection_count());
}

// The Cookie and Referer texts come from pages and their replies: a line
// break in one would end its header line and start one of the page's own.
TEST(DownloadPage, CookieOrRefererWithAControlByteSendsNothing)
{
    loopback_server server(answer(http_reply(200, "OK", {}, "x")));
    const std::string url = server.url("/p");
    // CR LF, LF, CR, NUL, TAB, 0x1f and DEL. TAB is refused here too.
    const std::string spoiled[] = {
        "a\r\nX-Injected: 1", "a\nX-Injected: 1", "a\rb", std::string("a\0b", 3), "a\tb", "a\x1f", "a\x7f",
    };
    for (const std::string& value : spoiled) {
        std::string headers = "old headers", body = "old body";
        EXPECT_FALSE(download_page(url, headers, body, value, "")) << value;
        EXPECT_FALSE(download_headers(url, headers, value, "")) << value;
        // The arguments run cookies, then referer; here the referer holds the control byte.
        EXPECT_FALSE(download_headers_with_referer(url, headers, "", value, "")) << value;
        EXPECT_EQ("old headers", headers) << value;
        EXPECT_EQ("old body", body) << value;
    }
    EXPECT_EQ(0u, server.connection_count());

    // Bytes from 0x80 on are no control bytes: such a value is sent.
    std::string headers;
    // UTF-8 bytes above 0x7f go out as they stand, followed by the two blanks every Cookie and
    // Referer line carries.
    EXPECT_TRUE(download_headers_with_referer(url, headers, "k=v", "http://h/caf\xC3\xA9", ""));
    EXPECT_NE(std::string::npos, only_request(server).find("Referer: http://h/caf\xC3\xA9  \r\n"));
}

TEST(DownloadPage, InvalidAddressThrows)
{
    std::string headers, body;
    // A port with a letter, an address without a scheme, or a blank in the path throws
    // system_error instead of returning false.
    EXPECT_THROW(download_page("http://h:8a/p", headers, body, "", ""), boost::system::system_error);
    EXPECT_THROW(download_page("no scheme", headers, body, "", ""), boost::system::system_error);
    EXPECT_THROW(download_headers("http://h/a b", headers, "", ""), boost::system::system_error);
}

TEST(DownloadPage, ReadErrorInTheBodyThrows)
{
    loopback_server server([](loopback_connection& c) {
        if (c.read_request_head().empty())
            return;
        // No Content-Length: the body would run to the end of the stream, but a reset ends it, and
        // that read error comes out as an exception.
        c.send("HTTP/1.0 200 OK\r\n\r\npartial body");
        c.reset();
    });
    std::string headers, body;
    EXPECT_THROW(download_page(server.url("/"), headers, body, "", ""), boost::system::system_error);
}

TEST(DownloadPage, RefusesABodyLargerThanTheLimit)
{
    // One byte over the limit is enough to be refused.
    const std::size_t size = max_page_body_size + 1;
    loopback_server server([size](loopback_connection& c) {
        if (c.read_request_head().empty())
            return;
        c.send("HTTP/1.0 200 OK\r\n\r\n");
        const std::string block(1 << 20, 'x');
        std::size_t sent = 0;
        // Sends 1 MiB blocks until the size is reached, or stops early once a send fails because
        // the client gave up.
        while (sent < size) {
            const std::size_t n = std::min(block.size(), size - sent);
            if (!c.send(block.substr(0, n)))
                return;
            sent += n;
        }
    });
    std::string headers, body;
    try {
        download_page(server.url("/"), headers, body, "", "");
        ADD_FAILURE() << "an oversized body was accepted";
    } catch (const boost::system::system_error& e) {
        // The limit surfaces as file_too_large, and nothing of the body is handed back.
        EXPECT_EQ(boost::system::errc::file_too_large, e.code().value());
    }
    EXPECT_TRUE(body.empty());
}

// One hostile Set-Cookie header must not fail the reading of the others.
TEST(DownloadPage, HostileSetCookieLeavesTheOtherCookies)
{
    // The first value has no pair, and the last has no '=' anywhere; only the middle cookie must
    // survive.
    loopback_server server(answer(http_reply(200, "OK",
                                             {{"Set-Cookie", std::string(200, ' ') + "a"},
                                              {"Set-Cookie", "s=1; path=/"},
                                              {"Set-Cookie", std::string(20000, 'x')}},
                                             "page")));
    std::string headers, body;
    ASSERT_TRUE(download_page(server.url("/"), headers, body, "", ""));
    std::string cookies;
    EXPECT_NO_THROW(cookies = collect_cookies(split_http_headers(headers)));
    EXPECT_EQ("s=1", cookies);
}

// A page's cookies are the asked host's: a redirect to another host
// neither takes the caller's cookies along nor brings that host's back.
TEST(DownloadPage, KeepsOnlyTheCookiesOfTheAskedHost)
{
    // The redirect target sets two cookies, one under a lower-case header name, and one other
    // header.
    loopback_server other([](loopback_connection& c) {
        if (!c.read_request_head().empty())
            c.send(http_reply(200, "OK", {{"Set-Cookie", "b=2; path=/"}, {"set-cookie", "c=3"}, {"X-Other", "y"}},
                              "there"));
    });
    // Captured by reference, so the script reads the address set below when the request arrives,
    // after `other` exists.
    std::string away;
    loopback_server asked([&](loopback_connection& c) {
        const std::string head = c.read_request_head();
        if (head.find("GET /away ") != std::string::npos)
            c.send(http_reply(302, "Found", {{"Location", away}}));
        else
            c.send(http_reply(200, "OK", {{"Set-Cookie", "a=1; path=/"}}, "here"));
    });
    away = other.url("/page");

    std::string headers, body;
    // A direct fetch keeps the asked host's own cookie.
    ASSERT_TRUE(download_page(asked.url("/page"), headers, body, "s=1", ""));
    EXPECT_EQ("here", body);
    EXPECT_EQ("a=1", collect_cookies(split_http_headers(headers)));

    headers.clear();
    // Through the 302, the headers are the other host's with every Set-Cookie line dropped,
    // whatever its case. X-Other stays. The other host receives no Cookie header, and the asked
    // host receives the caller's on both requests.
    ASSERT_TRUE(download_page(asked.url("/away"), headers, body, "s=1", ""));
    EXPECT_EQ("there", body);
    EXPECT_EQ("", collect_cookies(split_http_headers(headers)));
    EXPECT_EQ("X-Other: y\r\n\r\n", headers);
    for (const std::string& head : other.request_heads())
        EXPECT_EQ(std::string::npos, head.find("Cookie")) << head;
    for (const std::string& head : asked.request_heads())
        EXPECT_NE(std::string::npos, head.find("Cookie: s=1")) << head;
}

// A dead port: nothing listens on the port of a server that has gone.
std::string refused_url()
{
    // The server is destroyed at the end of the inner scope, so its port is no longer listened on
    // and connections to it are refused.
    unsigned short port = 0;
    {
        loopback_server gone(answer(""));
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/p";
}

std::string system_text(boost::asio::error::basic_errors error)
{
    // The system's own message for the code; connection failures are expected to read exactly
    // this.
    return boost::system::error_code(error).message();
}

// How a server fails an exchange, and what the page fetch and the probe
// say about it. An empty probe sentence: the case is the page's alone.
struct exchange_fault_case {
    // A label, the script run by the server (or null for a refused address), and the sentences
    // expected from the page fetch and from the two header probes.
    const char* name;
    loopback_server::script server;  // null: the address refuses connections
    std::string page_fault;
    std::string probe_fault;
};

// The cause of a failed exchange comes out beside the false result (or the
// read error's exception), so that the check can tell a page that could not
// be fetched from one that could not be read.
TEST(DownloadPage, AFailedExchangeSaysWhy)
{
    // The names under slow-lookup.test are this program's to answer.
    const tidemark::testing::slow_name_lookup names;
    const exchange_fault_case cases[] = {
        {"forbidden", answer(http_reply(403, "Forbidden", {{"Content-Length", "0"}})),
         "The server answered 403 Forbidden", "The server answered 403 Forbidden"},
        {"not found", answer(http_reply(404, "Not Found", {}, "gone")), "The server answered 404 Not Found",
         "The server answered 404 Not Found"},
        {"server error", answer(http_reply(500, "Oops", {})), "The server answered 500 Internal Server Error",
         "The server answered 500 Internal Server Error"},
        {"refused", nullptr, system_text(boost::asio::error::connection_refused),
         system_text(boost::asio::error::connection_refused)},
        {"moved to a secure address", answer(http_reply(302, "Found", {{"Location", "https://127.0.0.1/p"}})),
         "The server sent the page to a secure (https) address",
         "The server sent the video to a secure (https) address"},
        {"body cut short",
         [](loopback_connection& c) {
             // 400 of the 1000 announced bytes, then the script returns and the connection closes.
             if (!c.read_request_head().empty())
                 c.send(http_reply(200, "OK", {{"Content-Length", "1000"}}, std::string(400, 'b')));
         },
         "The server stopped sending after 400 of 1000 bytes", ""},
        {"reset in the body",
         [](loopback_connection& c) {
             if (c.read_request_head().empty())
                 return;
             c.send("HTTP/1.0 200 OK\r\n\r\npartial body");
             c.reset();
         },
         system_text(boost::asio::error::connection_reset), ""},
    };
    for (const exchange_fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<loopback_server> server;
        // The refused address unless the case brings a script, in which case its server's address
        // replaces it.
        std::string url = refused_url();
        if (c.server) {
            server.reset(new loopback_server(c.server));
            url = server->url("/p");
        }
        std::string headers = "old headers", body = "old body", fault;
        // The reset case throws; the fault sentence must already be written when it does.
        try {
            EXPECT_FALSE(download_page(url, headers, body, "", "", max_page_body_size, &fault));
        } catch (const boost::system::system_error&) {
        }
        EXPECT_EQ(c.page_fault, fault);
        EXPECT_EQ("old headers", headers);
        EXPECT_EQ("old body", body);

        // Cut bodies and resets inside a body concern only the page fetch, so their probe sentence
        // is empty and the probes are skipped.
        if (!c.probe_fault.empty()) {
            std::string probe_fault;
            EXPECT_FALSE(download_headers_with_referer(url, headers, "", "", "", &probe_fault));
            EXPECT_EQ(c.probe_fault, probe_fault);
            probe_fault.clear();
            // download_headers_ex must give the same sentence as the referer form for each case.
            EXPECT_FALSE(download_headers_ex(url, headers, "", "", {}, &probe_fault));
            EXPECT_EQ(c.probe_fault, probe_fault);
        }
    }

    // A name that is not known: the name the request went to.
    std::string headers, body, fault;
    // missing_host is a name the slow lookup reports as unknown; the sentence quotes that name.
    EXPECT_FALSE(download_page("http://" + names.missing_host() + "/p", headers, body, "", "", max_page_body_size,
                               &fault));
    EXPECT_EQ("The name \"" + names.missing_host() + "\" could not be found", fault);
}

// No exchange failed: nothing to say. The page came, or no request was made
// (an address that is no web address), or the program itself gave up (a
// page over the limit).
TEST(DownloadPage, NoFailedExchangeLeavesTheFaultAlone)
{
    loopback_server server(answer(http_reply(200, "OK", {{"Content-Length", "100"}}, std::string(100, 'x'))));
    std::string headers, body, fault = "untouched";
    // A successful page fetch and a successful probe leave the fault text as it was.
    EXPECT_TRUE(download_page(server.url("/"), headers, body, "", "", max_page_body_size, &fault));
    EXPECT_TRUE(download_headers_with_referer(server.url("/"), headers, "", "", "", &fault));
    // Neither a file: address nor an https address makes a request, so nothing is reported.
    EXPECT_FALSE(download_page("file:///etc/hostname", headers, body, "", "", max_page_body_size, &fault));
    EXPECT_FALSE(download_headers_with_referer("https://127.0.0.1/v", headers, "", "", "", &fault));
    // A limit of 10 bytes against a 100-byte page throws; it is the limit that stops the fetch,
    // not the exchange, so no fault text is written.
    EXPECT_THROW(download_page(server.url("/"), headers, body, "", "", 10, &fault), boost::system::system_error);
    EXPECT_EQ("untouched", fault);
}

struct probe_request_case {
    const char* name;
    std::string cookies;
    std::string connection;
    http_header_list extra;
    std::string expected_after_user_agent;
};

TEST(DownloadHeaders, SendsTheHeadRequestByteForByte)
{
    // Cookie comes first, then the extras in their order; an extra with an empty value, Referer
    // included, is left out. Connection is last, without trailing blanks.
    const probe_request_case cases[] = {
        {"nothing extra", "", "", {}, "\r\n"},
        {"cookie, empty referer", "c=1", "Keep-Alive", {{"Referer", ""}},
         "Cookie: c=1  \r\nConnection: Keep-Alive\r\n\r\n"},
        {"referer without cookie", "", "", {{"Referer", "http://page/x"}}, "Referer: http://page/x  \r\n\r\n"},
        {"cookie first, then extras in order", "c=1", "close", {{"X-A", "1"}, {"X-Empty", ""}, {"X-B", "2"}},
         "Cookie: c=1  \r\nX-A: 1  \r\nX-B: 2  \r\nConnection: close\r\n\r\n"},
    };
    for (const probe_request_case& c : cases) {
        loopback_server server(answer(http_reply(200, "OK", {{"Content-Type", "video/mp4"}})));
        std::string headers;
        ASSERT_TRUE(download_headers_ex(server.url("/v.mp4"), headers, c.cookies, c.connection, c.extra))
            << c.name;
        // The HEAD reply's header block comes back the same way as a page's does.
        EXPECT_EQ("Content-Type: video/mp4\r\n\r\n", headers) << c.name;
        EXPECT_EQ("HEAD /v.mp4 HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\n" + ua_line()
                      + c.expected_after_user_agent,
                  only_request(server))
            << c.name;
    }
}

TEST(DownloadHeaders, TheShortFormsSendOnlyNonEmptyHeaders)
{
    loopback_server server(answer(http_reply(200, "OK", {})));
    std::string headers;
    ASSERT_TRUE(download_headers(server.url("/a"), headers, "", ""));
    // The referer form sends Cookie before Referer, and the plain form sends neither when both
    // texts are empty.
    ASSERT_TRUE(download_headers_with_referer(server.url("/b"), headers, "k=v", "http://r/", ""));
    const std::vector<std::string> heads = server.request_heads();
    ASSERT_EQ(2u, heads.size());
    EXPECT_EQ("HEAD /a HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\n" + ua_line() + "\r\n", heads[0]);
    EXPECT_EQ("HEAD /b HTTP/1.0\r\nHost: " + server.authority() + "\r\nAccept: */*\r\n" + ua_line()
                  + "Cookie: k=v  \r\nReferer: http://r/  \r\n\r\n",
              heads[1]);
}

TEST(DownloadHeaders, FailedProbeGivesFalse)
{
    // A 403 fails even though it carries a video type, and the headers keep their old text.
    loopback_server server(answer(http_reply(403, "Forbidden", {{"Content-Type", "video/mp4"}})));
    std::string headers = "unchanged";
    EXPECT_FALSE(download_headers(server.url("/"), headers, "", ""));
    EXPECT_EQ("unchanged", headers);

    // Nothing listens on a port of a server that has gone.
    unsigned short dead_port = 0;
    {
        loopback_server gone(answer(""));
        dead_port = gone.port();
    }
    // A refused connection gives false here rather than an exception.
    EXPECT_FALSE(download_headers("http://127.0.0.1:" + std::to_string(dead_port) + "/", headers, "", ""));
    EXPECT_EQ("unchanged", headers);
}

struct probe_case {
    const char* name;
    std::string reply;
    bool accepted;
    std::string content_type;
    std::uint64_t length;
    int container;
};

TEST(StreamProbe, TurnsAVideoReplyIntoAFormat)
{
    // All 64 bits set: the value the probe reports when no length was given.
    const std::uint64_t no_length = 18446744073709551615ull;
    // The container follows the media type: mp4 and x-flv are known, and webm with parameters is
    // unknown while its full type text is kept. A non-video type or a 404 appends nothing.
    const probe_case cases[] = {
        {"mp4 with length", http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "1234"}}), true,
         "video/mp4", 1234, kd::container_mp4},
        {"flv without length", http_reply(200, "OK", {{"Content-Type", "video/x-flv"}}), true, "video/x-flv",
         no_length, kd::container_flv},
        {"video type with parameters", http_reply(200, "OK", {{"Content-Type", "video/webm; codecs=vp8"}}), true,
         "video/webm; codecs=vp8", no_length, kd::container_unknown},
        {"not a video", http_reply(200, "OK", {{"Content-Type", "text/html"}, {"Content-Length", "10"}}), false, "",
         0, 0},
        {"refused", http_reply(404, "Not Found", {{"Content-Type", "video/mp4"}}), false, "", 0, 0},
    };
    for (const probe_case& c : cases) {
        loopback_server server(answer(c.reply));
        kd::stream_candidate candidate;
        candidate.url = server.url("/stream?itag=22");
        candidate.quality = kd::quality_720p;
        candidate.video_codec = kd::video_codec_h264;
        candidate.audio_codec = kd::audio_codec_aac;

        std::vector<kd::media_format> formats;
        // The candidate, then cookies, referer, connection text and a duration of 61000.
        EXPECT_EQ(c.accepted, kd::probe_stream(candidate, "c=1", "http://page/", "Keep-Alive", 61000, formats))
            << c.name;
        ASSERT_EQ(c.accepted ? 1u : 0u, formats.size()) << c.name;
        if (!c.accepted)
            continue;
        // Each entry pairs a URL handle with an info handle; the URL handle carries the cookies
        // the probe was given.
        const kd::media_url_handle& url = *formats[0].first;
        const kd::media_info_handle& info = *formats[0].second;
        EXPECT_EQ(candidate.url, url.url());
        EXPECT_EQ(c.content_type, url.content_type());
        EXPECT_EQ(c.length, url.content_length());
        EXPECT_EQ("c=1", url.cookies());
        EXPECT_EQ(kd::quality_720p, info.quality());
        EXPECT_EQ(c.container, info.container());
        EXPECT_EQ(61000, info.duration_ms());
        // The reserved field starts at zero.
        EXPECT_EQ(0, info.reserved());
    }
}

TEST(StreamProbe, AppendsInProbingOrderAndLetsBadLengthsThrough)
{
    // Only /bad answers with a length that is no number; every other path answers with 9.
    loopback_server server([](loopback_connection& c) {
        const std::string head = c.read_request_head();
        if (head.find("/bad") != std::string::npos)
            c.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "lots"}}));
        else
            c.send(http_reply(200, "OK", {{"Content-Type", "video/mp4"}, {"Content-Length", "9"}}));
    });
    std::vector<kd::media_format> formats;
    kd::stream_candidate first, second, bad;
    first.url = server.url("/1");
    first.quality = kd::quality_360p_alt;
    second.url = server.url("/2");
    second.quality = kd::quality_unknown;
    bad.url = server.url("/bad");
    // Each accepted probe appends to the same vector, so entries keep the order of probing.
    EXPECT_TRUE(kd::probe_stream(first, "", "", "", -5, formats));
    EXPECT_TRUE(kd::probe_stream(second, "", "", "", -5, formats));
    ASSERT_EQ(2u, formats.size());
    EXPECT_EQ(first.url, formats[0].first->url());
    EXPECT_EQ(second.url, formats[1].first->url());
    EXPECT_EQ(-5, formats[1].second->duration_ms());  // widened with its sign
    // A Content-Length of "lots" throws out of probe_stream, and the vector keeps its two entries.
    EXPECT_THROW(kd::probe_stream(bad, "", "", "", 0, formats), boost::bad_lexical_cast);
    EXPECT_EQ(2u, formats.size());
}

} // namespace
