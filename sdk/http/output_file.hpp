#pragma once
// The file a transfer writes its body into. Every write goes to the system
// at once, whole (no buffer of our own that would hide a full disk until a
// later flush), and every failure keeps the system's reason, so that the
// owner can tell the user what went wrong with the file.

#include <cstddef>
#include <string>

#include <boost/system/error_code.hpp>

namespace kestrel {
namespace downloader {

class output_file {
public:
    output_file() = default;
    // Closes a file still open; a failure then is no longer of interest.
    ~output_file();

    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file at `utf8_path`, or empties the one there.
    boost::system::error_code open(const std::string& utf8_path);

    // Writes all `size` bytes.
    boost::system::error_code write(const char* data, std::size_t size);

    // Closes the file (success when none is open); some file systems report
    // a failed write only here.
    boost::system::error_code close();

    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace downloader
} // namespace kestrel
