#pragma once

#include <string>
#include <utility>
#include <vector>

// HTTP headers as (name, value) pairs in the order they appear, duplicates
// kept: parsed reply headers and the extra headers of a request.
typedef std::vector<std::pair<std::string, std::string>> http_header_list;
