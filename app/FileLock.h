#pragma once
// An advisory lock on a file a job writes. While a job runs (its download,
// then its conversion) it holds one on each of its files, so that another
// download, in this program or in another copy of it, sees that the file is
// being written and neither removes it nor writes into it. The lock is
// flock(2)'s: it belongs to an open descriptor of the file (not to the
// name), the kernel drops it when the holder ends however it ends, and it
// binds only those who ask for it: the transfers and ffmpeg open the file
// by its name, truncating the very inode locked here.

#include <string>

class CFileLock {
public:
    enum EOpenMode {
        CreateIfMissing,  // a job's file: made empty when there is none yet
        ExistingOnly,     // a file about to be removed: never made
    };

    CFileLock();
    // Releases (see Release, without discarding).
    ~CFileLock();

    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens the regular file at `path`, never through a symbolic link, and
    // locks it exclusively without waiting. False, with GetError() saying
    // why, when another holder has it (EWOULDBLOCK), the entry is not a
    // regular file, or it cannot be opened or made. A lock already held is
    // released first.
    bool Acquire(const std::wstring& path, EOpenMode mode = CreateIfMissing);

    // Unlocks and closes. With `discardUnwritten`, a file that Acquire made
    // and that is still empty is removed first (while still locked, so no
    // other job can have taken it over): a job that wrote nothing leaves
    // nothing behind.
    void Release(bool discardUnwritten = false);

    bool IsHeld() const { return m_fd >= 0; }
    const std::wstring& GetPath() const { return m_path; }
    // The errno of the last failed Acquire; 0 after a successful one.
    int GetError() const { return m_error; }

private:
    // Whether `path` still names the inode held open here.
    bool StillNamesTheFile() const;

    int m_fd;
    bool m_created;
    int m_error;
    std::wstring m_path;
    std::string m_nativePath;
};

// Whether a job (of this program or another) holds the lock of the regular
// file at `path`. Looks without keeping anything: the file is opened (never
// through a link, never waiting on a pipe), its lock tried in shared mode,
// and closed at once. A missing entry, one that is not a regular file or one
// that cannot be opened counts as not held.
bool IsFileLocked(const std::wstring& path);
