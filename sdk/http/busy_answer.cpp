/*
 * Tells whether an HTTP error status asks the client to come back later, and reads the wait a
 * Retry-After header asks for, capped by the transfers' limit.
 */
#include "http/busy_answer.hpp"

#include <algorithm>

#include "http/http_downloader.hpp"
#include "http/retry_after.hpp"
#include "urdl/http_error.hpp"

namespace kestrel {
namespace downloader {

typedef std::chrono::milliseconds milliseconds;

bool asks_to_come_back_later(const boost::system::error_code& ec)
{
    // Codes of other categories, such as socket errors that share these numbers, are not HTTP
    // statuses.
    if (ec.category() != urdl::http::error_category())
        return false;
    return ec.value() == 429 || ec.value() == 503 || ec.value() == 408;
}

milliseconds come_back_wait(const http_header_list& headers)
{
    milliseconds wait;
    // Negative means no readable Retry-After, so the caller falls back to its own pacing.
    if (!read_retry_after(headers, std::chrono::system_clock::now(), wait))
        return milliseconds(-1);
    // A 600000 ms wait under a 60000 ms limit gives 60000.
    return std::min(wait, milliseconds(http_downloader::retry_after_limit()));
}

} // namespace downloader
} // namespace kestrel
