#include "http/output_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel {
namespace downloader {

namespace {

boost::system::error_code last_error()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

} // namespace

output_file::~output_file()
{
    close();
}

boost::system::error_code output_file::open(const std::string& utf8_path)
{
    close();
    fd_ = ::open(utf8_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return last_error();
    return boost::system::error_code();
}

boost::system::error_code output_file::write(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (written == 0)
            return boost::system::errc::make_error_code(boost::system::errc::io_error);
        // A short write leaves the rest for another call, which tells why
        // it cannot take it (a full disk) when that is the reason.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return boost::system::error_code();
}

boost::system::error_code output_file::close()
{
    if (fd_ < 0)
        return boost::system::error_code();
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error; it is not
    // closed twice.
    if (::close(fd) != 0 && errno != EINTR)
        return last_error();
    return boost::system::error_code();
}

} // namespace downloader
} // namespace kestrel
