#include "FileLock.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/string_conv.hpp"
#include "http/file_identity.hpp"
#include "http/output_file.hpp"

namespace {

// File names on this system are UTF-8 bytes.
std::string native_path(const std::wstring& path) {
    try {
        return wide_to_utf8(path);
    } catch (...) {
        return std::string();
    }
}

// Flags of every descriptor opened here: no link is followed, a pipe's open
// does not wait for a writer, and no child (ffmpeg) inherits the descriptor,
// which would keep the lock alive as long as the child runs.
const int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::mutex g_lockCallMutex;
std::function<int(int, int)> g_lockCall;

int lock_file(int fd, int operation) {
    std::function<int(int, int)> call;
    {
        std::lock_guard<std::mutex> guard(g_lockCallMutex);
        call = g_lockCall;
    }
    return call ? call(fd, operation) : ::flock(fd, operation);
}

// How often, and how far apart, a job's exclusive lock is tried while
// something else has a lock on the file.
const int kLockAttempts = 10;
const auto kLockAttemptPause = std::chrono::milliseconds(10);

// Takes the exclusive lock of a job without waiting for a holder. Another
// copy of the program looks at a file (IsFileLocked) by taking a shared lock
// on it for the moment of an open and a close, and an exclusive attempt that
// meets such a look fails as if a job held the file. A look cannot be told
// from a holder by the answer, but it ends within microseconds, while a job
// keeps its lock to its end: the attempt is made again a few times over a
// tenth of a second before the file counts as held. The look itself stays a
// real lock attempt, because only a lock tells whether a job holds the file.
int lock_exclusively(int fd) {
    for (int attempt = 1;; ++attempt) {
        const int result = lock_file(fd, LOCK_EX | LOCK_NB);
        if (result == 0 || errno != EWOULDBLOCK || attempt == kLockAttempts) {
            return result;
        }
        std::this_thread::sleep_for(kLockAttemptPause);
    }
}

// The answers of a file system that has no locks at all.
bool has_no_locks(int error) {
    return error == ENOLCK || error == EOPNOTSUPP;
}

// An open that a signal interrupted is tried again.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

CFileLock::CFileLock() : m_fd(-1), m_locked(false), m_created(false), m_error(0) {}

CFileLock::~CFileLock() {
    Release();
}

bool CFileLock::Acquire(const std::wstring& path, EOpenMode mode) {
    Release();
    m_path = path;
    m_nativePath = native_path(path);
    if (m_nativePath.empty()) {
        m_error = ENOENT;
        return false;
    }
    // Between the open and the lock another job may remove the file (under
    // its own lock) and make a new one: the lock taken here would then hold
    // an inode nobody writes. That shows as a name that no longer leads to
    // the inode held, and the attempt is made again, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = -1;
        bool created = false;
        if (mode != ExistingOnly) {
            // The same permissions the transfers' own open would give a new
            // file; they open this one again, by name, to write it.
            fd = open_retrying(m_nativePath.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0666);
            created = fd >= 0;
        }
        if (fd < 0 && (mode == ExistingOnly || (mode == CreateIfMissing && errno == EEXIST))) {
            fd = open_retrying(m_nativePath.c_str(), kOpenFlags);
        }
        if (fd < 0) {
            m_error = errno;
            if (m_error == ENOENT && mode == CreateIfMissing) {
                continue;  // gone between the two opens
            }
            return false;
        }
        struct stat held;
        if (::fstat(fd, &held) != 0) {
            m_error = errno;
            ::close(fd);
            return false;
        }
        if (!S_ISREG(held.st_mode)) {
            m_error = S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            return false;
        }
        bool locked = true;
        if (lock_exclusively(fd) != 0) {
            const int error = errno;
            if (!has_no_locks(error)) {
                m_error = error;
                ::close(fd);
                return false;
            }
            // Nobody can lock here, so nobody is kept out by a lock either:
            // the file is held open without one.
            locked = false;
        }
        m_fd = fd;
        m_locked = locked;
        m_created = created;
        if (StillNamesTheFile()) {
            m_error = 0;
            return true;
        }
        m_fd = -1;
        m_locked = false;
        m_created = false;
        ::close(fd);
        m_error = ENOENT;
        if (mode == ExistingOnly) {
            return false;
        }
    }
    return false;
}

bool CFileLock::StillNamesTheFile() const {
    // By what is held open: on a file system whose inode numbers change from
    // one look to the next, a file this job has just made is still its own.
    return kestrel::downloader::match_name(m_fd, m_nativePath, false) == kestrel::downloader::name_match::same_file;
}

bool CFileLock::Remove() {
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    // While the lock is held no other job can remove the file or give its
    // name to another one (a job's own file is made only where no name
    // stands), so the name found here is still the one unlinked.
    if (!StillNamesTheFile()) {
        m_error = ENOENT;
        return false;
    }
    if (::unlink(m_nativePath.c_str()) != 0) {
        m_error = errno;
        return false;
    }
    m_created = false;
    return true;
}

bool CFileLock::Flush() {
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    if (kestrel::downloader::sync_file_data(m_fd) != 0) {
        m_error = errno;
        return false;
    }
    return true;
}

void CFileLock::Release(bool discardUnwritten) {
    if (m_fd < 0) {
        return;
    }
    struct stat held;
    if (discardUnwritten && m_created && ::fstat(m_fd, &held) == 0 && held.st_size == 0) {
        Remove();
    }
    // Closing the only descriptor of this open file drops the lock.
    ::close(m_fd);
    m_fd = -1;
    m_locked = false;
    m_created = false;
}

bool IsFileLocked(const std::wstring& path) {
    const std::string name = native_path(path);
    if (name.empty()) {
        return false;
    }
    const int fd = open_retrying(name.c_str(), kOpenFlags);
    if (fd < 0) {
        return false;
    }
    bool locked = false;
    struct stat status;
    // Shared: two programs looking at the same moment do not take each
    // other's look for a job, and a job's exclusive lock still refuses it.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && lock_file(fd, LOCK_SH | LOCK_NB) != 0) {
        locked = errno == EWOULDBLOCK;
    }
    ::close(fd);
    return locked;
}

namespace file_lock_testing {

void set_lock_call(std::function<int(int fd, int operation)> call) {
    std::lock_guard<std::mutex> guard(g_lockCallMutex);
    g_lockCall = std::move(call);
}

}  // namespace file_lock_testing
