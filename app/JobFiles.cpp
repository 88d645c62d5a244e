#include "JobFiles.h"

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "DisplayTexts.h"
#include "JobSettings.h"
#include "RefusedNames.h"
#include "base/string_conv.hpp"
#include "http/reply_fault.hpp"

namespace {

// How many times the replace step looks again at a name whose file was
// replaced while it was taking hold of it.
const int kLooksAtAName = 5;

// File names on this system are UTF-8 bytes; a name that cannot be one
// leads nowhere.
bool native_path(const std::wstring& path, std::string& native) {
    try {
        native = wide_to_utf8(path);
        return !native.empty();
    } catch (...) {
        return false;
    }
}

// The kind of entry at `path` (S_IFREG, S_IFLNK, ...) without following a
// link; 0 when there is none (or none this user can see).
mode_t entry_kind(const std::wstring& path) {
    std::string native;
    struct stat status;
    if (!native_path(path, native) || ::lstat(native.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode & S_IFMT;
}

std::wstring CantReplaceText(const std::wstring& name, int error) {
    return FormatString(L"Can't replace \"%s\": %s", name.c_str(), SystemErrorText(error).c_str());
}

// What the replace step found at a name when it took hold of it.
enum class EFound {
    Held,    // a file, now held by the lock
    Gone,    // nothing any more
    Link,    // a symbolic link
    Busy,    // a file another job holds
    Failed,  // something that cannot be held; `error` says why
};

EFound HoldForRemoval(const std::wstring& path, CFileLock& lock, int& error) {
    for (int look = 0; look < kLooksAtAName; ++look) {
        if (lock.Acquire(path, CFileLock::ExistingOnly)) {
            return EFound::Held;
        }
        error = lock.GetError();
        switch (error) {
        case EWOULDBLOCK:
            return EFound::Busy;
        case ENOENT:
            // Removed since the question, or replaced by another job while
            // this attempt was under way (the lock taken then holds a file
            // the name no longer leads to): whatever is there now is looked
            // at again.
            if (entry_kind(path) == 0) {
                return EFound::Gone;
            }
            continue;
        case ELOOP:
            // The lock never follows a link; ELOOP is also what a path with
            // a loop of links among its folders gives.
            if (entry_kind(path) == S_IFLNK) {
                return EFound::Link;
            }
            return EFound::Failed;
        default:
            return EFound::Failed;
        }
    }
    // Another job keeps taking the name: as good as being written.
    return EFound::Busy;
}

// Removes the link at `path`, and only a link; 0 when none is left, else
// the errno why it stays.
int RemoveLink(const std::wstring& path) {
    std::string native;
    if (entry_kind(path) != S_IFLNK || !native_path(path, native)) {
        return 0;
    }
    return ::unlink(native.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

EJobFileEntry ExamineJobFile(const std::wstring& path) {
    switch (entry_kind(path)) {
    case 0:
        return EJobFileEntry::None;
    case S_IFLNK:
        return EJobFileEntry::Link;
    case S_IFREG:
        return IsFileLocked(path) ? EJobFileEntry::Busy : EJobFileEntry::File;
    default:
        return EJobFileEntry::NotAFile;
    }
}

std::wstring FileBeingWrittenText(const std::wstring& name) {
    return FormatString(L"File \"%s\" is being written by another download. Please choose another title or folder.",
                        name.c_str());
}

std::wstring ReplaceJobFiles(const std::wstring& folder, const std::vector<std::wstring>& names) {
    // Everything is held before anything goes, so that a refusal leaves the
    // folder as it was. A link is held by nobody: it has no lock here.
    struct SFound {
        std::wstring name;
        std::unique_ptr<CFileLock> lock;
    };
    std::vector<SFound> found;
    for (const std::wstring& name : names) {
        std::unique_ptr<CFileLock> lock(new CFileLock);
        int error = 0;
        switch (HoldForRemoval(folder + kPathSeparator + name, *lock, error)) {
        case EFound::Held:
            found.push_back(SFound{name, std::move(lock)});
            break;
        case EFound::Link:
            found.push_back(SFound{name, nullptr});
            break;
        case EFound::Gone:
            break;
        case EFound::Busy:
            return FileBeingWrittenText(name);
        case EFound::Failed:
            return CantReplaceText(name, error);
        }
    }
    for (const SFound& entry : found) {
        int error = 0;
        if (!entry.lock) {
            error = RemoveLink(folder + kPathSeparator + entry.name);
        } else if (!entry.lock->Remove()) {
            // A name that no longer leads to the file held was given to
            // another file by someone who takes no locks: not ours to
            // remove (the download's own lock will find it).
            error = entry.lock->GetError() == ENOENT ? 0 : entry.lock->GetError();
        }
        if (error != 0) {
            return CantReplaceText(entry.name, error);
        }
    }
    // The locks go only now, after the names: a job that starts on one of
    // them makes a new file.
    return std::wstring();
}

CJobFiles::CJobFiles(const CJobSettings& job)
    : m_folder(job.m_folder), m_sourceName(job.GetSourceFileName()), m_error(0) {
    if (job.NeedsConversion() && job.GetOutputFileName() != m_sourceName) {
        m_outputName = job.GetOutputFileName();
    }
}

CJobFiles::~CJobFiles() {
    m_output.Release(true);
    m_source.Release(true);
}

bool CJobFiles::IsFor(const CJobSettings& job) const {
    const CJobFiles files(job);
    return files.m_folder == m_folder && files.m_sourceName == m_sourceName && files.m_outputName == m_outputName;
}

std::wstring CJobFiles::PathOf(const std::wstring& name) const {
    return m_folder + kPathSeparator + name;
}

bool CJobFiles::Hold(CFileLock& lock, const std::wstring& name, CFileLock::EOpenMode mode) {
    if (lock.Acquire(PathOf(name), mode)) {
        return true;
    }
    m_refusedName = name;
    m_error = lock.GetError();
    return false;
}

bool CJobFiles::HoldForDownload() {
    // The output too, from the start: a conversion that found its name free
    // only once the download had ended would write over whatever another
    // download put there meanwhile. Both names were free when page 1 looked
    // (or it cleared them): a file there now is another's, made since, and
    // the transfer, which truncates by name, must never be let at it.
    if (Hold(m_source, m_sourceName, CFileLock::CreateNew) &&
        (m_outputName.empty() || Hold(m_output, m_outputName, CFileLock::CreateNew))) {
        return true;
    }
    m_output.Release(true);
    m_source.Release(true);
    return false;
}

bool CJobFiles::HoldForConversion() {
    if (!m_outputName.empty() && !m_output.IsHeld() && !Hold(m_output, m_outputName, CFileLock::CreateIfMissing)) {
        return false;
    }
    if (!m_source.IsHeld()) {
        m_source.Acquire(PathOf(m_sourceName), CFileLock::ExistingOnly);
    }
    return true;
}

std::wstring CJobFiles::GetRefusalReason() const {
    const std::wstring refused = FindRefusedCharacters(m_folder, m_refusedName, m_error);
    return refused.empty() ? SystemErrorText(m_error) : RefusedCharactersText(refused);
}

void CJobFiles::EndDownload(bool completed) {
    m_output.Release(true);
    m_source.Release(!completed);
}

std::wstring CJobFiles::EndConversion(bool finished) {
    // Without an output of its own the conversion wrote into its source
    // (nothing page 1 offers): that file is the result, whatever the end.
    CFileLock& result = m_outputName.empty() ? m_source : m_output;
    std::wstring fault;
    if (finished && result.IsHeld()) {
        // Before the source goes: a device pulled out, or one that failed
        // to write back what ffmpeg wrote, must not cost the only good copy.
        if (!result.Flush()) {
            fault = SystemErrorText(result.GetError());
        } else if (!result.StillNamesTheFile()) {
            fault = utf8_to_wide(kestrel::downloader::moved_file_fault());
        }
        finished = fault.empty();
    }
    if (!m_outputName.empty()) {
        CFileLock& unneeded = finished ? m_source : m_output;
        if (unneeded.IsHeld()) {
            // A file that cannot be removed (a folder made read-only since)
            // stays; the job has ended all the same.
            unneeded.Remove();
        }
    }
    m_output.Release();
    m_source.Release();
    return fault;
}
