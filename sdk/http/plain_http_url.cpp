// The address check of http_utils.hpp on its own: it needs no network, so
// builds that put a stand-in in place of the page fetches keep the real one.
#include "http/http_utils.hpp"

#include <boost/algorithm/string/predicate.hpp>

bool is_plain_http_url(const std::string& url)
{
    return boost::algorithm::istarts_with(url, "http://");
}
