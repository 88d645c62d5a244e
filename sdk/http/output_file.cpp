#include "http/output_file.hpp"

#include "http/reply_fault.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace downloader {

namespace {

boost::system::error_code last_error()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

std::mutex sync_call_mutex;
std::function<int(int)> sync_call;

} // namespace

int sync_file_data(int fd)
{
    std::function<int(int)> call;
    {
        std::lock_guard<std::mutex> lock(sync_call_mutex);
        call = sync_call;
    }
    // A signal that interrupts the flush is no failure of the device.
    int result;
    do
        result = call ? call(fd) : ::fdatasync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

namespace output_file_testing {

void set_sync_call(std::function<int(int fd)> call)
{
    std::lock_guard<std::mutex> lock(sync_call_mutex);
    sync_call = std::move(call);
}

} // namespace output_file_testing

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
    path_ = utf8_path;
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

boost::system::error_code output_file::close_complete(bool& moved)
{
    moved = false;
    if (fd_ < 0)
        return boost::system::error_code();
    boost::system::error_code failed;
    if (sync_file_data(fd_) != 0)
        failed = last_error();
    if (!failed)
        moved = !still_named();
    const boost::system::error_code not_closed = close();
    return failed ? failed : not_closed;
}

download_end save_complete_download(output_file& file, std::uint64_t written)
{
    download_end end;
    // An empty file is never the video a person asked for.
    if (written == 0) {
        end.fault = empty_file_fault();
        return end;
    }
    bool moved = false;
    end.file_error = file.close_complete(moved);
    if (!end.file_error && moved)
        end.fault = moved_file_fault();
    return end;
}

bool output_file::still_named() const
{
    struct stat open_file;
    struct stat named;
    if (::fstat(fd_, &open_file) != 0)
        return true; // nothing to tell by; the flush went through
    if (::stat(path_.c_str(), &named) != 0)
        return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

} // namespace downloader
} // namespace kestrel
