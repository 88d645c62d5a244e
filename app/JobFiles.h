#pragma once
// The rules of a job's files, in one place beside the lock they rest on
// (CFileLock). Page 1, the main window and both managers follow them only
// through what is declared here.
//
// - A job writes two files in its folder, under the names CJobSettings
//   gives: the download's (the source file) and, when a conversion follows,
//   the conversion's (the output file).
// - Both are held from the start of the download to the end of the job:
//   made where nothing stands and locked before the transfer writes a byte,
//   handed by the download to the conversion that follows, and let go
//   however the job ends. Another download, of this program or of another
//   copy, finds them being written and keeps off them.
// - A name is never removed without holding the lock of the file it leads
//   to at that moment: page 1 replaces only what it holds (a file another
//   job holds, or one that cannot be locked, stays); a file made for the job
//   that nothing wrote, the source once its conversion has finished, and the
//   unfinished output of a conversion that failed or was stopped go while
//   the job still holds them. The source of a conversion that did not finish
//   stays, so nothing is lost.
// - A symbolic link is no job's file: a job never writes through one, and
//   page 1 replaces one as the link itself, without a lock.

#include <string>
#include <vector>

#include "FileLock.h"

class CJobSettings;

// What stands where a job would write one of its files.
enum class EJobFileEntry {
    None,      // nothing (or nothing this user can see)
    File,      // a regular file no job holds
    Link,      // a symbolic link, even a dangling one
    Busy,      // a file another job holds
    NotAFile,  // a folder, a pipe, a device, a socket
};

EJobFileEntry ExamineJobFile(const std::wstring& path);

// Removes the entries `names` of `folder`, which the user agreed to replace.
// Empty when they are gone, else the text of the error box; then nothing
// has been removed when a name could not be held, so the user can choose
// again with everything as it was.
std::wstring ReplaceJobFiles(const std::wstring& folder, const std::vector<std::wstring>& names);

// The refusal of a file another job holds.
std::wstring FileBeingWrittenText(const std::wstring& name);

// The files of one job and the job's hold on them.
class CJobFiles {
public:
    // The files of `job`; nothing is held yet.
    explicit CJobFiles(const CJobSettings& job);
    // Lets go of what is still held; a file made for the job that nothing
    // wrote goes (see CFileLock::Release).
    ~CJobFiles();

    CJobFiles(const CJobFiles&) = delete;
    CJobFiles& operator=(const CJobFiles&) = delete;

    // Whether these are the files of `job`.
    bool IsFor(const CJobSettings& job) const;

    // The start of the download: makes where nothing stands, and locks, the
    // source file and, when a conversion follows, the output file. False
    // when one cannot be held: nothing is held then (a file made here goes
    // again), and GetRefusedName and GetError say which and why. An entry
    // standing at either name is never taken over (EEXIST): page 1 found
    // the names free or cleared them, so it was put there since.
    bool HoldForDownload();

    // The start of the conversion: holds what is not held yet. A conversion
    // that the download handed its files to holds them already; one without
    // (started on its own) makes and locks its output, and holds the source
    // when it can (a source it cannot hold is converted all the same, and
    // stays). False when the output cannot be held, as HoldForDownload.
    bool HoldForConversion();

    // The end of a download that hands its files to no conversion: both are
    // let go. A source that was written stays, even a partial one; of a
    // download that did not complete, a file made for the job that nothing
    // wrote goes, and so does the output of a conversion that will not run.
    void EndDownload(bool completed);

    // The end of the conversion. One that finished has its output sent to
    // the device, and the output's name must still lead to it; then the
    // source goes and the output stays. Otherwise, or when the output fails
    // either test, the output goes (what it holds is unfinished, or not
    // surely on the disk) and the source stays, so that nothing is lost.
    // Both are removed while still held, then let go. Empty when the
    // conversion's result stands; else why it does not, for the error box.
    std::wstring EndConversion(bool finished);

    // The name of the file HoldForDownload or HoldForConversion could not
    // hold, and the errno why (EWOULDBLOCK: another job holds it; EEXIST:
    // a file appeared there since page 1 looked).
    const std::wstring& GetRefusedName() const { return m_refusedName; }
    int GetError() const { return m_error; }
    // Why that file could not be made or held, for the error box: that the
    // drive does not allow characters of its name (RefusedNames.h), else
    // the system's reason.
    std::wstring GetRefusalReason() const;

private:
    std::wstring PathOf(const std::wstring& name) const;
    bool Hold(CFileLock& lock, const std::wstring& name, CFileLock::EOpenMode mode);

    std::wstring m_folder;
    std::wstring m_sourceName;
    std::wstring m_outputName;  // empty when the job converts nothing
    CFileLock m_source;
    CFileLock m_output;
    std::wstring m_refusedName;
    int m_error;
};
