// The lock a job holds on each file it writes: what it takes a lock on and
// what it refuses (never a link, a folder or a pipe, never waiting), what it
// leaves behind when released, what its removal takes away, a file system
// without locks, and the look page 1 takes at a file.

#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"
#include "support/test_files.hpp"

namespace {

using tidemark::testing::ScratchFolder;
using tidemark::testing::read_file;

// What stands at the path before the lock is asked for.
enum class Before { Nothing, EmptyFile, File, HeldFile, Link, Folder, Pipe };

struct LockCase {
    const char* name;
    Before before;
    CFileLock::EOpenMode mode;
    int error;          // GetError() after Acquire; 0: the lock is taken
    bool written;       // bytes are written into the file while it is held
    bool left;          // a file stands at the path after Release(true)
};

void PrintTo(const LockCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileLockTest : public ::testing::TestWithParam<LockCase> {
protected:
    ScratchFolder folder;
};

// Whether another descriptor could take a lock on the file at `path` now.
bool free_to_lock(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

TEST_P(FileLockTest, TakesOnlyARegularFileAndLeavesNothingUnwritten)
{
    const LockCase& c = GetParam();
    const std::string path = folder.file("clip.mp4");
    const std::string target = folder.file("elsewhere");
    int other = -1;
    switch (c.before) {
    case Before::Nothing:
        break;
    case Before::EmptyFile:
        std::ofstream(path, std::ios::binary).flush();
        break;
    case Before::File:
    case Before::HeldFile:
        std::ofstream(path, std::ios::binary) << "old";
        if (c.before == Before::HeldFile) {
            other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }
        break;
    case Before::Link:
        std::ofstream(target, std::ios::binary) << "old";
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
    case Before::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    case Before::Pipe:
        // Opening a pipe for reading would wait for a writer: the lock must not.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }

    CFileLock lock;
    EXPECT_EQ(lock.Acquire(utf8_to_wide(path), c.mode), c.error == 0);
    EXPECT_EQ(lock.GetError(), c.error);
    EXPECT_EQ(lock.IsHeld(), c.error == 0);
    if (c.error == 0) {
        EXPECT_FALSE(free_to_lock(path));
        EXPECT_TRUE(IsFileLocked(utf8_to_wide(path)));
    }
    if (c.written)
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "new";
    lock.Release(true);
    EXPECT_FALSE(lock.IsHeld());

    struct stat status;
    EXPECT_EQ(::lstat(path.c_str(), &status) == 0, c.left);
    if (c.left && S_ISREG(status.st_mode) && c.before != Before::HeldFile) {
        EXPECT_TRUE(free_to_lock(path));
    }
    // A link is neither followed nor replaced by the lock.
    if (c.before == Before::Link) {
        EXPECT_EQ(read_file(target), "old");
    }
    // A file the lock was refused on is left as it was.
    if (c.error != 0 && (c.before == Before::File || c.before == Before::HeldFile)) {
        EXPECT_EQ(read_file(path), "old");
    }
    if (c.error != 0 && c.before == Before::EmptyFile) {
        EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_size == 0);
    }
    if (other >= 0)
        ::close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileLockTest,
    ::testing::Values(
        LockCase{"made_and_written", Before::Nothing, CFileLock::CreateIfMissing, 0, true, true},
        LockCase{"made_but_never_written", Before::Nothing, CFileLock::CreateIfMissing, 0, false, false},
        LockCase{"an_empty_file_found_stays", Before::EmptyFile, CFileLock::CreateIfMissing, 0, false, true},
        LockCase{"a_file_found", Before::File, CFileLock::CreateIfMissing, 0, false, true},
        LockCase{"nothing_to_remove", Before::Nothing, CFileLock::ExistingOnly, ENOENT, false, false},
        LockCase{"held_by_another", Before::HeldFile, CFileLock::CreateIfMissing, EWOULDBLOCK, false, true},
        LockCase{"a_link", Before::Link, CFileLock::CreateIfMissing, ELOOP, false, true},
        LockCase{"a_folder", Before::Folder, CFileLock::CreateIfMissing, EISDIR, false, true},
        LockCase{"a_pipe", Before::Pipe, CFileLock::CreateIfMissing, EINVAL, false, true},
        // A name found free is made here or not at all: whatever stands
        // there now is someone else's, and is left as it is.
        LockCase{"new_made_and_written", Before::Nothing, CFileLock::CreateNew, 0, true, true},
        LockCase{"new_made_but_never_written", Before::Nothing, CFileLock::CreateNew, 0, false, false},
        LockCase{"new_but_an_empty_file_stands_there", Before::EmptyFile, CFileLock::CreateNew, EEXIST, false, true},
        LockCase{"new_but_a_file_stands_there", Before::File, CFileLock::CreateNew, EEXIST, false, true},
        LockCase{"new_but_a_held_file_stands_there", Before::HeldFile, CFileLock::CreateNew, EEXIST, false, true},
        LockCase{"new_but_a_link_stands_there", Before::Link, CFileLock::CreateNew, EEXIST, false, true}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

TEST(FileLock, PageOnesLookFindsOnlyAJobsLock)
{
    ScratchFolder folder;
    const std::string file = folder.file("clip.mp4");
    const std::string pipe = folder.file("clip.flv");
    std::ofstream(file) << "old";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    EXPECT_FALSE(IsFileLocked(utf8_to_wide(file)));
    EXPECT_FALSE(IsFileLocked(utf8_to_wide(pipe)));  // and returns at once
    EXPECT_FALSE(IsFileLocked(utf8_to_wide(folder.file("missing"))));
    {
        CFileLock job;
        ASSERT_TRUE(job.Acquire(utf8_to_wide(file)));
        EXPECT_TRUE(IsFileLocked(utf8_to_wide(file)));
        // Looking leaves the job's lock as it was.
        EXPECT_TRUE(IsFileLocked(utf8_to_wide(file)));
        EXPECT_FALSE(free_to_lock(file));
    }
    EXPECT_FALSE(IsFileLocked(utf8_to_wide(file)));
    EXPECT_EQ(read_file(file), "old");
}

TEST(FileLock, RemovesOnlyTheFileItHolds)
{
    ScratchFolder folder;
    const std::string file = folder.file("clip.mp4");
    std::ofstream(file) << "old";
    CFileLock lock;
    ASSERT_TRUE(lock.Acquire(utf8_to_wide(file), CFileLock::ExistingOnly));
    EXPECT_TRUE(lock.Remove());
    EXPECT_FALSE(IsFileLocked(utf8_to_wide(file)));
    struct stat status;
    EXPECT_NE(::lstat(file.c_str(), &status), 0);

    // Someone who takes no locks gives the name to another file meanwhile:
    // that file is not the one held, and stays.
    std::ofstream(file) << "old";
    ASSERT_TRUE(lock.Acquire(utf8_to_wide(file), CFileLock::ExistingOnly));
    const std::string other = folder.file("other");
    std::ofstream(other) << "someone else's";
    ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
    EXPECT_FALSE(lock.Remove());
    EXPECT_EQ(lock.GetError(), ENOENT);
    lock.Release(true);
    EXPECT_EQ(read_file(file), "someone else's");
}

// Some network file systems have no locks (flock answers ENOLCK or
// EOPNOTSUPP): a file there is held open without one, as if locks did not
// exist, and made, written and removed as anywhere.
TEST(FileLock, AFileSystemWithoutLocksHoldsTheFileUnlocked)
{
    for (const int error : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        ScratchFolder folder;
        const std::string file = folder.file("clip.mp4");
        file_lock_testing::set_lock_call([error](int, int) {
            errno = error;
            return -1;
        });
        CFileLock lock;
        EXPECT_TRUE(lock.Acquire(utf8_to_wide(file)));
        EXPECT_TRUE(lock.IsHeld());
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_EQ(lock.GetError(), 0);
        EXPECT_FALSE(IsFileLocked(utf8_to_wide(file)));
        // Made and never written: it goes.
        lock.Release(true);
        struct stat status;
        EXPECT_NE(::lstat(file.c_str(), &status), 0);

        std::ofstream(file) << "written";
        ASSERT_TRUE(lock.Acquire(utf8_to_wide(file), CFileLock::ExistingOnly));
        EXPECT_TRUE(lock.Remove());
        EXPECT_NE(::lstat(file.c_str(), &status), 0);
        file_lock_testing::set_lock_call(nullptr);
    }
}

}  // namespace
