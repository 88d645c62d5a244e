#pragma once
// A drive such as people save videos to, mounted for one test: a FUSE file
// system of our own (fault_drive/fault_drive_main.cpp) that passes a folder
// through, refusing the names FAT, exFAT and NTFS refuse, answering flushes
// with an error or holding them, or giving its files another inode number at
// every look, as asked. It is mounted in the test process's own mount
// namespace (private_mounts.hpp), so it goes with the process whatever
// happens.

#include <string>

#include <sys/types.h>

namespace tidemark {
namespace testing {

struct fault_drive_options {
    // The errno a name holding \ : * ? " < > | gets when it is to be made
    // (EINVAL as NTFS, ENOENT as exFAT, EPERM); 0: every name is taken.
    int refused_name_error = 0;
    // The errno every flush (fsync, fdatasync) answers; 0: none.
    int flush_error = 0;
    // Every flush waits until release_flushes().
    bool hold_flushes = false;
    // Every look at a file (stat, fstat) gives another inode number.
    bool unstable_inodes = false;
};

// Whether this process can mount such a drive (a mount namespace of its
// own, /dev/fuse); tests skip otherwise.
bool fault_drives_available();

class fault_drive {
public:
    // Mounts the drive on `folder`/drive, with its files kept in
    // `folder`/drive-files; `folder` exists.
    fault_drive(const std::string& folder, const fault_drive_options& options);
    // Unmounts it and ends the file system, whatever is still open there
    // (a flush still held then fails).
    ~fault_drive();

    fault_drive(const fault_drive&) = delete;
    fault_drive& operator=(const fault_drive&) = delete;

    // Empty once mounted, else why not.
    const std::string& error() const { return error_; }
    // Where it is mounted.
    const std::string& path() const { return mount_point_; }
    // The file `name` on the drive.
    std::string file(const std::string& name) const { return mount_point_ + "/" + name; }

    // Lets every flush held go on, and every later one pass.
    void release_flushes();

private:
    std::string mount_point_;
    std::string error_;
    pid_t server_ = -1;
};

} // namespace testing
} // namespace tidemark
