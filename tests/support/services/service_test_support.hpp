#pragma once
// Shared pieces of the site extractor tests (and of the application's tests
// that check pages of these stand-ins): pointing a service host at a
// loopback stand-in for the length of a test, running a parse through
// url_parser::parse_async and waiting (bounded) for its callback, and
// loading the fixture pages written for the stand-ins.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "media/url_parser_result.hpp"
#include "parser/service_hosts.hpp"
#include "parser/url_parser.hpp"
#include "support/loopback_site_server.hpp"
#include "support/test_files.hpp"

namespace tidemark {
namespace testing {

namespace kd = kestrel::downloader;

// Changes one service host for the length of a test and puts the default
// back afterwards, also when the test fails.
class host_override {
public:
    host_override(kd::service_hosts::host_id id, const std::string& host) : id_(id)
    {
        kd::service_hosts::set(id_, host);
    }
    ~host_override() { kd::service_hosts::set(id_, kd::service_hosts::default_value(id_)); }

    host_override(const host_override&) = delete;
    host_override& operator=(const host_override&) = delete;

private:
    kd::service_hosts::host_id id_;
};

// What the parse callback delivered.
struct parse_outcome {
    bool called = false;
    boost::shared_ptr<kd::url_parser_result> result;
    kd::url_parser::ErrorCode code = kd::url_parser::no_error;
    std::string fault;  // why a request left the parse without a video

    // The one video of a successful parse, or an empty pointer.
    boost::shared_ptr<kd::media_download_list::Impl> video() const
    {
        if (!result || result->size() != 1)
            return boost::shared_ptr<kd::media_download_list::Impl>();
        return result->get(0)->impl;
    }
};

// Starts a parse through `start` (which hands the callback to a new parse
// thread and returns that thread) and waits for the callback; a parse that
// has not answered within the limit counts as hung (called stays false).
inline parse_outcome wait_for_parse(
    const boost::function<boost::shared_ptr<boost::thread>(const kd::url_parser::parse_callback&)>& start,
    int limit_seconds)
{
    struct shared_record {
        boost::mutex mutex;
        boost::condition_variable done;
        parse_outcome outcome;
    };
    // Shared with the parse thread, so a late callback touches nothing gone.
    const auto record = boost::make_shared<shared_record>();
    const boost::shared_ptr<boost::thread> thread =
        start([record](boost::shared_ptr<kd::url_parser_result> result, kd::url_parser::ErrorCode code,
                       const std::string& fault) {
            boost::lock_guard<boost::mutex> lock(record->mutex);
            record->outcome.called = true;
            record->outcome.result = result;
            record->outcome.code = code;
            record->outcome.fault = fault;
            record->done.notify_all();
        });
    parse_outcome outcome;
    {
        boost::unique_lock<boost::mutex> lock(record->mutex);
        record->done.timed_wait(lock, boost::posix_time::seconds(limit_seconds),
                                [&] { return record->outcome.called; });
        outcome = record->outcome;
    }
    // Once the callback has run, the thread is at its end: joining keeps it
    // from outliving the stand-in, or running into the process's end. A hung
    // one is left to fail the test.
    if (outcome.called)
        thread->join();
    else
        thread->detach();
    return outcome;
}

// Runs the parse on its own thread, as the application does, and waits for
// the callback.
inline parse_outcome parse_and_wait(const std::string& url, int limit_seconds = 240)
{
    return wait_for_parse(
        [&url](const kd::url_parser::parse_callback& callback) { return kd::url_parser::parse_async(url, callback); },
        limit_seconds);
}

// The same for a playlist, through the parse thread in playlist mode.
inline parse_outcome parse_playlist_and_wait(const std::string& url, int limit_seconds = 240)
{
    return wait_for_parse(
        [&url](const kd::url_parser::parse_callback& callback) {
            return boost::make_shared<boost::thread>(
                [url, callback] { kd::url_parser::parse_thread(url, kd::url_parser::playlist, callback); });
        },
        limit_seconds);
}

// The bytes of tests/parser/fixtures/<service>/<name>; a missing fixture
// fails the test.
inline std::string fixture_text(const std::string& service, const std::string& name)
{
    const std::string path = std::string(TIDEMARK_PARSER_FIXTURES) + "/" + service + "/" + name;
    EXPECT_TRUE(std::ifstream(path).good()) << "missing fixture " << path;
    return read_file(path);
}

// A fixture page with every "{{SITE}}" replaced by the stand-in's authority
// (127.0.0.1:PORT).
inline std::string fixture(const std::string& service, const std::string& name, const std::string& site)
{
    return boost::algorithm::replace_all_copy(fixture_text(service, name), "{{SITE}}", site);
}

// One request as the tests compare them: method, path and the two headers
// the extractors choose.
struct seen_request {
    std::string method;
    std::string path;
    std::string cookie;
    std::string referer;

    bool operator==(const seen_request& other) const
    {
        return method == other.method && path == other.path && cookie == other.cookie
               && referer == other.referer;
    }
};

inline std::ostream& operator<<(std::ostream& out, const seen_request& r)
{
    out << r.method << ' ' << r.path;
    if (!r.cookie.empty())
        out << " [Cookie: " << r.cookie << ']';
    if (!r.referer.empty())
        out << " [Referer: " << r.referer << ']';
    return out;
}

inline std::vector<seen_request> seen_requests(const loopback_site_server& site)
{
    std::vector<seen_request> seen;
    for (const site_request& r : site.requests())
        seen.push_back({r.head.method, r.path, r.head.header("Cookie"), r.head.header("Referer")});
    return seen;
}

// A reply that answers a HEAD probe as a stream file would, or not.
inline site_reply stream_head(const std::string& content_type, std::int64_t length)
{
    site_reply reply;
    reply.headers = {{"Content-Type", content_type}};
    reply.content_length = length;
    return reply;
}

inline site_reply not_found_reply()
{
    site_reply reply;
    reply.status = 404;
    reply.reason = "Not Found";
    reply.headers = {{"Content-Type", "text/html"}};
    reply.body = "gone";
    return reply;
}

// "127.0.0.1:PORT" of a port nothing listens on, that of a server that has
// gone: a host that refuses every connection.
inline std::string refusing_authority()
{
    loopback_server gone([](loopback_connection&) {});
    return gone.authority();
}

// The bytes of a small stand-in picture.
inline std::string thumbnail_bytes()
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(200, 7);
}

inline std::vector<unsigned char> as_bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The size of the huge pages the hostile stand-ins serve. ThreadSanitizer
// checks every byte the page readers touch, which makes 50 MB take minutes;
// the size tests the readers, not the threads, so that build uses less.
#if defined(__SANITIZE_THREAD__)
const std::size_t huge_page_size = 8u << 20;
#else
const std::size_t huge_page_size = 50u << 20;
#endif

// A page of about `size` bytes of filler followed by `tail`.
inline std::string padded_page(const std::string& filler, std::size_t size, const std::string& tail)
{
    std::string page;
    page.reserve(size + tail.size());
    while (page.size() < size)
        page += filler;
    return page + tail;
}

} // namespace testing
} // namespace tidemark
