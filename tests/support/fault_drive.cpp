/*
 * Starts the FUSE fault drive program as a child process for one test and stops it again. The
 * constructor makes the mount point and backing folders and builds the child's command line from
 * the options. It then spawns the child with its standard output sent into a pipe and waits for
 * the child to report that it is mounted; any failure leaves a reason in error_. The destructor
 * detaches the mount and kills the child, and release_flushes signals it; both act only when a
 * child was spawned (server_ not negative).
 */
#include "support/fault_drive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/private_mounts.hpp"

extern char** environ;

namespace tidemark {
namespace testing {

namespace {

// How long the file system may take to say that it is mounted.
const int kMountLimitMs = 10000;

// Spells the four errno values that the drive program's options accept by their names.
const char* error_name(int error)
{
    switch (error) {
    case EINVAL: return "EINVAL";
    case ENOENT: return "ENOENT";
    case EPERM: return "EPERM";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "";
    }
}

// Builds the child's argv: the program path first, one flag per option that is set, then the
// backing folder and the mount point as the two positional arguments, in that order. For example,
// refused_name_error = EPERM with nothing else set gives {program, "--refuse-names=EPERM",
// backing, mount_point}.
std::vector<std::string> arguments(const fault_drive_options& options, const std::string& backing,
                                   const std::string& mount_point)
{
    std::vector<std::string> list = {TIDEMARK_FAULT_DRIVE};
    if (options.refused_name_error != 0)
        list.push_back(std::string("--refuse-names=") + error_name(options.refused_name_error));
    if (options.flush_error != 0)
        list.push_back(std::string("--flush-error=") + error_name(options.flush_error));
    if (options.hold_flushes)
        list.push_back("--hold-flushes");
    if (options.unstable_inodes)
        list.push_back("--unstable-inodes");
    list.push_back(backing);
    list.push_back(mount_point);
    return list;
}

// Reads the file system's word that it is mounted, within the limit.
bool wait_until_ready(int fd)
{
    std::string said;
    // Collects output until a whole line has arrived, since one read may return only part of it.
    while (said.find('\n') == std::string::npos) {
        pollfd waiting = {fd, POLLIN, 0};
        // Gives up if nothing arrives within kMountLimitMs or if poll fails.
        if (::poll(&waiting, 1, kMountLimitMs) <= 0)
            return false;
        char part[64];
        const ssize_t got = ::read(fd, part, sizeof part);
        // End of file means the child closed its output or exited before writing a full line.
        if (got <= 0)
            return false;
        said.append(part, static_cast<std::size_t>(got));
    }
    // Only that exact text counts; any other line, or more text read in the same piece after it,
    // is a failure.
    return said == "ready\n";
}

} // namespace

bool fault_drives_available()
{
    return private_mounts_available() && ::access("/dev/fuse", R_OK | W_OK) == 0;
}

fault_drive::fault_drive(const std::string& folder, const fault_drive_options& options)
    : mount_point_(folder + "/drive")
{
    const std::string backing = folder + "/drive-files";
    if (!fault_drives_available()) {
        error_ = "no mount namespace of our own, or no /dev/fuse";
        return;
    }
    // Either folder may already exist from an earlier drive in the same folder, so EEXIST is
    // accepted for both.
    if ((::mkdir(mount_point_.c_str(), 0755) != 0 && errno != EEXIST)
        || (::mkdir(backing.c_str(), 0755) != 0 && errno != EEXIST)) {
        error_ = std::strerror(errno);
        return;
    }
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    const std::vector<std::string> list = arguments(options, backing, mount_point_);
    std::vector<char*> argv;
    // argv points into the strings of list, so list must outlive the spawn.
    for (const std::string& each : list)
        argv.push_back(const_cast<char*>(each.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(said[1]);
    if (spawned != 0) {
        // Marks the drive as never started, so the destructor and release_flushes do nothing.
        server_ = -1;
        error_ = std::strerror(spawned);
    } else if (!wait_until_ready(said[0])) {
        error_ = "the fault drive did not mount";
    }
    ::close(said[0]);
}

fault_drive::~fault_drive()
{
    if (server_ < 0)
        return;
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    // Whatever still waits on the drive fails once its server is gone.
    ::kill(server_, SIGKILL);
    int status = 0;
    // Reaps the killed child and retries when a signal interrupts the wait.
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
}

void fault_drive::release_flushes()
{
    // SIGUSR1 is the signal the drive program waits for before it lets held flushes go on.
    if (server_ >= 0)
        ::kill(server_, SIGUSR1);
}

} // namespace testing
} // namespace tidemark
