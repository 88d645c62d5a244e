#pragma once
// Reading a whole file in the tests: downloads, conversions, page logs and
// fixture pages are all compared byte for byte.

#include <fstream>
#include <iterator>
#include <string>

namespace tidemark {
namespace testing {

// The file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testing
} // namespace tidemark
