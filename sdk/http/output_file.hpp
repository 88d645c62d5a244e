#pragma once
// The file a transfer writes its body into. Every write goes to the system
// at once, whole (no buffer of our own that would hide a full disk until a
// later flush), and every failure keeps the system's reason, so that the
// owner can tell the user what went wrong with the file. The system is
// asked to start writing each few megabytes to the device as they come, so
// that the flush at the end (close_complete) waits only for the last of
// them, not for gigabytes a slow stick or network drive has yet to take.

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Takes over the other's open file, which is left closed.
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;

    // Creates the file at `utf8_path`, or empties the one there.
    boost::system::error_code open(const std::string& utf8_path);

    // Writes all `size` bytes, after those written before.
    boost::system::error_code write(const char* data, std::size_t size);

    // Every this many bytes written, their write-back to the device is
    // started (and not waited for).
    static const std::uint64_t write_back_step = 8 * 1024 * 1024;

    // Closes the file (success when none is open); some file systems report
    // a failed write only here.
    boost::system::error_code close();

    // The end of a complete download, before it is reported as such: the
    // data goes to the device (a stick pulled out before the kernel wrote
    // it back fails here, not after the user was told the video is saved),
    // the name opened must still lead to the file written (not so when the
    // file or its folder was moved or deleted meanwhile: `moved` is set),
    // and the file is closed. The system's reason for a failed flush or
    // close; the file is closed in every case.
    boost::system::error_code close_complete(bool& moved);

    bool is_open() const { return fd_ >= 0; }

private:
    // Whether the path opened still names the open file.
    bool still_named() const;
    // Starts the write-back of what was written since the last start, once
    // that is a step's worth.
    void start_write_back();

    int fd_ = -1;
    std::string path_;
    // Bytes written since the open, and how many of them have had their
    // write-back started.
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;
};

// What keeps a download that ended with `written` bytes in `file` from
// being reported complete; the file is saved (close_complete) unless the
// download brought nothing. Either the file's own failure (`file_error`, the
// system's reason) or the download's (`fault`, as the user is told it: an
// empty answer, a file moved meanwhile); both empty when the video is on the
// disk under its name.
struct download_end {
    boost::system::error_code file_error;
    std::string fault;
};
download_end save_complete_download(output_file& file, std::uint64_t written);

// fdatasync(2) of `fd` (again when a signal interrupts it), or the call a
// test put in its place (below): the one way a finished file is sent to its
// device, whoever wrote it. A file system that offers no such flush for the
// file (EINVAL, EOPNOTSUPP: some FUSE and network ones) has nothing to fail
// at it: that counts as done (0), and whatever its writes reported stands.
int sync_file_data(int fd);

namespace output_file_testing {

// What close_complete and sync_file_data call instead of fdatasync(2) (same
// argument, result and errno), so that a test can play a device that fails
// to take the data at the end. An empty function puts fdatasync back. Set
// while no transfer or conversion runs.
void set_sync_call(std::function<int(int fd)> call);

// What output_file calls instead of sync_file_range(2) with
// SYNC_FILE_RANGE_WRITE (same arguments but the flags, same result), so that
// a test can see which write-backs are started, or play a system that
// refuses them. An empty function puts sync_file_range back. Set while no
// transfer runs.
void set_write_back_call(std::function<int(int fd, std::uint64_t offset, std::uint64_t length)> call);

} // namespace output_file_testing

} // namespace downloader
} // namespace kestrel
