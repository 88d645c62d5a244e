#pragma once
// An in-process stand-in for the network behind the page analysis: the
// functions of http/http_utils.hpp, linked into the fuzz targets in place
// of the real ones. Each request is refused the way the HTTP layer refuses
// it (an address that is not a URL throws; a protocol other than http, or
// control bytes in host, path, query or a request header, fail before
// anything is sent) and is otherwise answered by the target's handler.

#include <functional>
#include <string>
#include <vector>

#include "urdl/http_header_list.hpp"

namespace page_source {

struct request {
    std::string method;  // "GET" or "HEAD"
    std::string url;
    http_header_list headers;
};

// Answers one request that passed the checks: true with the reply's
// header block and body, or false for a failed exchange.
using handler = std::function<bool(const request&, std::string& headers, std::string& body)>;

// Sets the handler and forgets the requests made so far.
void serve(handler answer);

// The requests that reached the handler, in order.
const std::vector<request>& requests();

} // namespace page_source
