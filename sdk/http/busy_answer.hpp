#pragma once
// A server that asks a client to come back later rather than refusing what
// it asked: what the transfers do with such an answer once a download is
// under way (ask again after the wait it asks for).

#include <chrono>

#include <boost/system/error_code.hpp>

#include "urdl/http_header_list.hpp"

namespace kestrel {
namespace downloader {

// Whether an answer's status (an error code of the HTTP category) asks the
// client to ask again later rather than refuses what it asked: 429 Too
// Many Requests, 503 Service Unavailable, and 408 Request Timeout (a server
// that gave up waiting for a request on a connection it kept).
bool asks_to_come_back_later(const boost::system::error_code& ec);

// The wait a "come back later" answer's Retry-After asks for, now, bounded
// by the transfers' limit (http_downloader::retry_after_limit); negative
// when it carries none that reads.
std::chrono::milliseconds come_back_wait(const http_header_list& headers);

} // namespace downloader
} // namespace kestrel
