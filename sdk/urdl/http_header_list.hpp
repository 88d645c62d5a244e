#pragma once

#include <string>
#include <utility>
#include <vector>

// Header lines as (name, value) pairs, in the order they appear, duplicates
// kept: the parsed headers of a reply, or the extra headers of a request.
typedef std::vector<std::pair<std::string, std::string> > http_header_list;
