#pragma once
// The fixture of the tests that reach hosts by name inside the test
// program's private network (support/private_network.hpp): a name server
// of the test's own, the program's record of hosts emptied before and
// after, and the connect limits the test shortened put back.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "http/http_downloader.hpp"
#include "http/http_downloader_impl.hpp"
#include "support/name_server.hpp"
#include "support/private_network.hpp"
#include "transfer/transfer_test_support.hpp"
#include "urdl/connect.hpp"
#include "urdl/istream.hpp"
#include "urdl/recent_hosts.hpp"

namespace tidemark {
namespace testing {

class PrivateNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_network_available())
            GTEST_SKIP() << "no private network here: " << private_network_problem();
        urdl::detail::recent_hosts::instance().forget_all();
        names.reset(new name_server);
    }

    void TearDown() override
    {
        names.reset();
        urdl::detail::set_connect_time_limit(urdl::detail::default_connect_time_limit_ms);
        urdl::detail::recent_hosts::set_lifetime(urdl::detail::recent_hosts::default_lifetime_ms);
        urdl::detail::recent_hosts::instance().forget_all();
    }

    // Gives `name` these addresses (IPv4 and IPv6 literals).
    void name(const std::string& host, const std::vector<std::string>& addresses)
    {
        name_server::name_entry entry;
        entry.addresses = addresses;
        names->set(host, entry);
    }

    // "http://HOST:PORT" + path.
    static std::string url_at(const std::string& host, unsigned short port, const std::string& path = "/")
    {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    std::unique_ptr<name_server> names;
};

// Sets the limit of every connect for one test (the fixture puts it back).
inline void set_connect_limit(long milliseconds)
{
    urdl::detail::set_connect_time_limit(milliseconds);
}

// Opens url on a blocking stream whose open may take at most `open_limit_ms`
// and reads the body; the stream's error (success when the body was read).
inline boost::system::error_code fetch_page(const std::string& url, long open_limit_ms, std::string& body)
{
    urdl::istream in;
    in.set_time_limits(open_limit_ms, open_limit_ms);
    in.open_url(urdl::url_parts(url));
    if (in.fail())
        return in.stored_error();
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return boost::system::error_code();
}

// Starts a download of url into the folder's file "out" through the
// program's entry to the transfers (and their queue), reporting to log;
// the ranged transfer asks for ranges of 100000 bytes.
inline std::unique_ptr<kestrel::downloader::http_downloader> start_download(transfer_kind kind,
                                                                            const std::string& url,
                                                                            const scratch_folder& folder,
                                                                            state_log& log)
{
    using kestrel::downloader::http_downloader;
    if (kind == transfer_kind::ranged)
        return std::unique_ptr<http_downloader>(new http_downloader(url, std::string(), folder.wfile(L"out"), 99999,
                                                                    log.state_callback(), log.progress_callback()));
    return std::unique_ptr<http_downloader>(
        new http_downloader(url, std::string(), folder.wfile(L"out"), log.state_callback(), log.progress_callback()));
}

// Why a started download failed, in the user's words.
inline std::string reason_of(const kestrel::downloader::http_downloader& download)
{
    const kestrel::downloader::http_downloader_instance* started = download.impl().get_instance();
    return started ? started->reply_fault() : std::string();
}

} // namespace testing
} // namespace tidemark
