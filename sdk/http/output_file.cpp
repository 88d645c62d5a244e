#include "http/output_file.hpp"

#include "http/file_identity.hpp"
#include "http/reply_fault.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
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
std::function<int(int, std::uint64_t, std::uint64_t)> write_back_call;

// fdatasync's answers for a file whose file system cannot flush it
// (EOPNOTSUPP is also ENOTSUP here).
bool flush_not_offered(int error)
{
    return error == EINVAL || error == EOPNOTSUPP;
}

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
    if (result != 0 && flush_not_offered(errno))
        return 0;
    return result;
}

namespace output_file_testing {

void set_sync_call(std::function<int(int fd)> call)
{
    std::lock_guard<std::mutex> lock(sync_call_mutex);
    sync_call = std::move(call);
}

void set_write_back_call(std::function<int(int fd, std::uint64_t offset, std::uint64_t length)> call)
{
    std::lock_guard<std::mutex> lock(sync_call_mutex);
    write_back_call = std::move(call);
}

} // namespace output_file_testing

const std::uint64_t output_file::write_back_step;

output_file::~output_file()
{
    close();
}

output_file::output_file(output_file&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), written_(other.written_), written_back_(other.written_back_)
{
    other.fd_ = -1;
}

output_file& output_file::operator=(output_file&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        written_ = other.written_;
        written_back_ = other.written_back_;
        other.fd_ = -1;
    }
    return *this;
}

boost::system::error_code output_file::open(const std::string& utf8_path)
{
    close();
    fd_ = ::open(utf8_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return last_error();
    path_ = utf8_path;
    written_ = 0;
    written_back_ = 0;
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
        written_ += static_cast<std::uint64_t>(written);
    }
    if (written_ - written_back_ >= write_back_step)
        start_write_back();
    return boost::system::error_code();
}

void output_file::start_write_back()
{
    std::function<int(int, std::uint64_t, std::uint64_t)> call;
    {
        std::lock_guard<std::mutex> lock(sync_call_mutex);
        call = write_back_call;
    }
    const std::uint64_t length = written_ - written_back_;
    // Only a hint: a system that does not take it (or fails at it) writes
    // the data back in its own time, and the flush at the end still tells
    // whether it got there.
    if (call)
        call(fd_, written_back_, length);
    else
        ::sync_file_range(fd_, static_cast<off64_t>(written_back_), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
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
    // Nothing to tell by when the open file cannot be looked at: the flush
    // went through.
    return match_name(fd_, path_, true) != name_match::other_file;
}

} // namespace downloader
} // namespace kestrel
