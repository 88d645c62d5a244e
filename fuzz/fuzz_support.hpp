#pragma once
// What the fuzz targets share: the check that ends the run, and the
// regular expressions that the page readers must agree with.

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace fuzz {

// Kept out of line, so that a report names the check that failed.
[[gnu::noinline]] inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Texts longer than this are not searched with the patterns, whose
// backtracking grows much faster than the text.
const std::size_t pattern_limit = 256;

// Group 1 of the leftmost match of pattern (Perl syntax, default flags) in
// text, "" when there is none or group 1 took no part. False when
// Boost.Regex gives up on the search (its complexity limit).
inline bool pattern_first_group(const std::string& pattern, const std::string& text, std::string& group)
{
    try
    {
        // Compiled once each: the targets ask for the same few patterns.
        static std::map<std::string, boost::regex> compiled;
        auto found = compiled.find(pattern);
        if (found == compiled.end())
            found = compiled.emplace(pattern, boost::regex(pattern)).first;
        boost::smatch match;
        group = boost::regex_search(text, match, found->second) && match[1].matched ? match.str(1) : std::string();
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

// Traps when a reader's value differs from what the pattern gives on text.
inline void require_pattern(const std::string& value, const std::string& pattern, const std::string& text)
{
    std::string expected;
    if (text.size() <= pattern_limit && pattern_first_group(pattern, text, expected))
        require(value == expected);
}

} // namespace fuzz
