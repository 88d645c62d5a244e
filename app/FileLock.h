#pragma once
// An advisory lock on a file a job writes. While a job runs (its download,
// then its conversion) it holds one on each of its files, so that another
// download, in this program or in another copy of it, sees that the file is
// being written and neither removes it nor writes into it. The lock is
// flock(2)'s: it belongs to an open descriptor of the file (not to the
// name), the kernel drops it when the holder ends however it ends, and it
// binds only those who ask for it: the transfers and ffmpeg open the file
// by its name, truncating the very inode locked here.
//
// What a job does with its files (which ones, when they are made, locked,
// replaced and removed) is told in JobFiles.h.

#include <functional>
#include <string>

class CFileLock {
public:
    enum EOpenMode {
        CreateIfMissing,  // a job's file: made empty when there is none yet
        ExistingOnly,     // a file about to be removed: never made
        // A name found free: made here, empty, or not at all. Whatever
        // stands there now (EEXIST) was put there by someone else since the
        // name was found free, and is never taken over.
        CreateNew,
    };

    CFileLock();
    // Releases (see Release, without discarding).
    ~CFileLock();

    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens the regular file at `path`, never through a symbolic link, and
    // locks it exclusively without waiting for a holder. False, with
    // GetError() saying why, when another holder has it (EWOULDBLOCK), the
    // entry is not a regular file, or it cannot be opened or made (EEXIST:
    // an entry stands where CreateNew was to make one); ENOENT also when the
    // name was given to another file while the lock was being taken. A lock
    // already held is released first. Another program's look at the file
    // (IsFileLocked) is no holder: an attempt that meets one is made again.
    //
    // A file system that has no locks at all (flock fails with ENOLCK or
    // EOPNOTSUPP, as some network file systems do) cannot keep anyone out:
    // the file is held all the same, open but unlocked (IsLocked() false),
    // so that a job goes on there as it would without locks.
    bool Acquire(const std::wstring& path, EOpenMode mode = CreateIfMissing);

    // Removes the name of the file held here, while it is still held, and
    // only when the name still leads to it. False, with GetError() saying
    // why, when it could not (ENOENT: the name is gone or leads elsewhere).
    // The file stays held until Release.
    bool Remove();

    // Sends what was written to the file held here to its device, whoever
    // wrote it (a writer that opens the file by name writes this very
    // inode). False, with GetError() saying why, when the device did not
    // take it: a write-back that failed since the file was held counts. A
    // file system that offers no flush at all is no failure (see
    // sync_file_data).
    bool Flush();

    // Whether the name held still leads to the file held here: not so once
    // the file or its folder was moved or removed (told as match_name does,
    // also where inode numbers change from one look to the next).
    bool StillNamesTheFile() const;

    // Unlocks and closes. With `discardUnwritten`, a file that Acquire made
    // and that is still empty is removed first (while still locked, so no
    // other job can have taken it over): a job that wrote nothing leaves
    // nothing behind.
    void Release(bool discardUnwritten = false);

    bool IsHeld() const { return m_fd >= 0; }
    // Held with a lock (false on a file system without locks).
    bool IsLocked() const { return m_fd >= 0 && m_locked; }
    const std::wstring& GetPath() const { return m_path; }
    // The errno of the last failed Acquire or Remove; 0 after a successful
    // Acquire.
    int GetError() const { return m_error; }

private:
    int m_fd;
    bool m_locked;
    bool m_created;
    int m_error;
    std::wstring m_path;
    std::string m_nativePath;
};

// Whether a job (of this program or another) holds the lock of the regular
// file at `path`. Looks without keeping anything: the file is opened (never
// through a link, never waiting on a pipe), its lock tried in shared mode,
// and closed at once; a job's own attempt that meets this look tries again
// (see CFileLock::Acquire). A missing entry, one that is not a regular file
// or one that cannot be opened counts as not held.
bool IsFileLocked(const std::wstring& path);

namespace file_lock_testing {

// What the locks call instead of flock(2) (same arguments, same result and
// errno), so that a test can make a file system without locks, or play
// another program that acts on a file between its open and its lock. An
// empty function puts flock(2) back. Set while no job runs.
void set_lock_call(std::function<int(int fd, int operation)> call);

}  // namespace file_lock_testing
