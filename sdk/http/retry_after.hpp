#pragma once
// Reads how long a busy server asks a client to wait before it asks again.
// A server that limits how often a client may ask (a rate limiter, a CDN
// under load) answers 429 or 503, often with a Retry-After header: a number
// of seconds, or the date after which to ask again.

#include <chrono>

#include "urdl/http_header_list.hpp"

namespace kestrel {
namespace downloader {

// The wait the first Retry-After header of `headers` asks for, counted from
// `now` for a date: true with `wait` set when there is one that reads (a
// date already past, or a delay of 0, is a wait of 0); false when there is
// none or it does not read. Never throws; a delay too large to count in
// milliseconds comes out as the largest wait there is, which the caller
// bounds.
bool read_retry_after(const http_header_list& headers, std::chrono::system_clock::time_point now,
                      std::chrono::milliseconds& wait);

} // namespace downloader
} // namespace kestrel
