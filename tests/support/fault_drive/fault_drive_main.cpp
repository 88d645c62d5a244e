// A drive as some file systems people save videos to behave: a FUSE file
// system that keeps its files in a folder of the machine's (passed through
// as they are) but, as asked on its command line, refuses names that FAT,
// exFAT and NTFS refuse, answers flushes with an error or takes its time
// with them, and gives a file another inode number at every look.
//
//   tidemark_fault_drive [OPTION...] BACKING MOUNT_POINT
//
//   --refuse-names=EINVAL|ENOENT|EPERM  a name holding \ : * ? " < > | cannot
//                                       be made (file, folder, link, rename)
//   --flush-error=EINVAL|EOPNOTSUPP     every fsync and fdatasync fails so
//   --flush-seconds=N                   every flush takes N seconds more
//   --hold-flushes                      every flush waits until SIGUSR1
//   --unstable-inodes                   every look gives another inode number
//
// It writes "ready" and a new line to its standard output once mounted, and
// serves until its mount goes (or it is killed). Tests start it in their
// own mount namespace (support/fault_drive.hpp).

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct settings {
    std::string backing;
    int refused_name_error = 0;
    int flush_error = 0;
    unsigned flush_seconds = 0;
    bool hold_flushes = false;
    bool unstable_inodes = false;
};

settings drive;
std::atomic<unsigned long> next_inode(1000000);
std::atomic<bool> flushes_released(false);
sem_t release_signal;

std::string backing(const char* path)
{
    return drive.backing + path;
}

int result(int returned)
{
    return returned < 0 ? -errno : 0;
}

// Whether the last part of `path` holds a character FAT, exFAT and NTFS do
// not allow in a name.
bool refused_name(const char* path)
{
    if (drive.refused_name_error == 0)
        return false;
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    return std::strpbrk(name, "\\:*?\"<>|") != nullptr;
}

void release_flushes(int)
{
    flushes_released = true;
    sem_post(&release_signal);
}

void wait_for_release()
{
    while (!flushes_released)
        sem_wait(&release_signal);
    // Wakes the next one waiting, if any.
    sem_post(&release_signal);
}

void* drive_init(fuse_conn_info*, fuse_config* config)
{
    // Every look reaches this program: nothing the kernel keeps hides a
    // number that changed, and a file removed while open is really gone
    // (what is open is reached by its handle, without a path).
    config->use_ino = 1;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    return nullptr;
}

int drive_getattr(const char* path, struct stat* status, fuse_file_info* file)
{
    const int looked = file ? ::fstat(static_cast<int>(file->fh), status) : ::lstat(backing(path).c_str(), status);
    if (looked != 0)
        return -errno;
    if (drive.unstable_inodes)
        status->st_ino = next_inode++;
    return 0;
}

int drive_readlink(const char* path, char* target, size_t size)
{
    const ssize_t length = ::readlink(backing(path).c_str(), target, size - 1);
    if (length < 0)
        return -errno;
    target[length] = '\0';
    return 0;
}

int drive_mknod(const char* path, mode_t mode, dev_t device)
{
    if (refused_name(path))
        return -drive.refused_name_error;
    return result(::mknod(backing(path).c_str(), mode, device));
}

int drive_mkdir(const char* path, mode_t mode)
{
    if (refused_name(path))
        return -drive.refused_name_error;
    return result(::mkdir(backing(path).c_str(), mode));
}

int drive_unlink(const char* path)
{
    return result(::unlink(backing(path).c_str()));
}

int drive_rmdir(const char* path)
{
    return result(::rmdir(backing(path).c_str()));
}

int drive_symlink(const char* target, const char* path)
{
    if (refused_name(path))
        return -drive.refused_name_error;
    return result(::symlink(target, backing(path).c_str()));
}

int drive_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    if (refused_name(to))
        return -drive.refused_name_error;
    return result(::rename(backing(from).c_str(), backing(to).c_str()));
}

int drive_chmod(const char* path, mode_t mode, fuse_file_info* file)
{
    if (file)
        return result(::fchmod(static_cast<int>(file->fh), mode));
    return result(::chmod(backing(path).c_str(), mode));
}

int drive_chown(const char* path, uid_t user, gid_t group, fuse_file_info* file)
{
    if (file)
        return result(::fchown(static_cast<int>(file->fh), user, group));
    return result(::lchown(backing(path).c_str(), user, group));
}

int drive_truncate(const char* path, off_t size, fuse_file_info* file)
{
    if (file)
        return result(::ftruncate(static_cast<int>(file->fh), size));
    return result(::truncate(backing(path).c_str(), size));
}

int drive_utimens(const char* path, const struct timespec times[2], fuse_file_info* file)
{
    if (file)
        return result(::futimens(static_cast<int>(file->fh), times));
    return result(::utimensat(AT_FDCWD, backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int drive_open(const char* path, fuse_file_info* file)
{
    const int fd = ::open(backing(path).c_str(), file->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int drive_create(const char* path, mode_t mode, fuse_file_info* file)
{
    if (refused_name(path))
        return -drive.refused_name_error;
    const int fd = ::open(backing(path).c_str(), file->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int drive_read(const char*, char* data, size_t size, off_t offset, fuse_file_info* file)
{
    const ssize_t read = ::pread(static_cast<int>(file->fh), data, size, offset);
    return read < 0 ? -errno : static_cast<int>(read);
}

int drive_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* file)
{
    const ssize_t written = ::pwrite(static_cast<int>(file->fh), data, size, offset);
    return written < 0 ? -errno : static_cast<int>(written);
}

int drive_statfs(const char*, struct statvfs* status)
{
    return result(::statvfs(drive.backing.c_str(), status));
}

int drive_flush(const char*, fuse_file_info* file)
{
    // A close of a copy reports what the close of the file would.
    const int copy = ::dup(static_cast<int>(file->fh));
    if (copy < 0)
        return -errno;
    return result(::close(copy));
}

int drive_release(const char*, fuse_file_info* file)
{
    ::close(static_cast<int>(file->fh));
    return 0;
}

int drive_fsync(const char*, int data_only, fuse_file_info* file)
{
    if (drive.hold_flushes)
        wait_for_release();
    if (drive.flush_seconds > 0)
        ::sleep(drive.flush_seconds);
    if (drive.flush_error != 0)
        return -drive.flush_error;
    const int fd = static_cast<int>(file->fh);
    return result(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int drive_opendir(const char* path, fuse_file_info* file)
{
    DIR* folder = ::opendir(backing(path).c_str());
    if (!folder)
        return -errno;
    file->fh = reinterpret_cast<uint64_t>(folder);
    return 0;
}

int drive_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file, fuse_readdir_flags)
{
    DIR* folder = reinterpret_cast<DIR*>(file->fh);
    ::rewinddir(folder);
    while (const dirent* entry = ::readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int drive_releasedir(const char*, fuse_file_info* file)
{
    ::closedir(reinterpret_cast<DIR*>(file->fh));
    return 0;
}

int error_number(const char* name)
{
    const std::string text(name);
    if (text == "EINVAL")
        return EINVAL;
    if (text == "ENOENT")
        return ENOENT;
    if (text == "EPERM")
        return EPERM;
    if (text == "EOPNOTSUPP")
        return EOPNOTSUPP;
    return 0;
}

bool read_option(const std::string& argument)
{
    const std::string::size_type equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    if (name == "--refuse-names")
        return (drive.refused_name_error = error_number(value.c_str())) != 0;
    if (name == "--flush-error")
        return (drive.flush_error = error_number(value.c_str())) != 0;
    if (name == "--flush-seconds") {
        drive.flush_seconds = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        return true;
    }
    if (name == "--hold-flushes")
        return drive.hold_flushes = true;
    if (name == "--unstable-inodes")
        return drive.unstable_inodes = true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mount_point;
    for (int i = 1; i < argc; ++i) {
        const std::string argument(argv[i]);
        if (argument.compare(0, 2, "--") == 0) {
            if (!read_option(argument)) {
                std::fprintf(stderr, "tidemark_fault_drive: unknown option %s\n", argv[i]);
                return 2;
            }
        } else if (drive.backing.empty()) {
            drive.backing = argument;
        } else {
            mount_point = argument;
        }
    }
    if (drive.backing.empty() || mount_point.empty()) {
        std::fprintf(stderr, "usage: tidemark_fault_drive [OPTION...] BACKING MOUNT_POINT\n");
        return 2;
    }
    sem_init(&release_signal, 0, 0);
    struct sigaction release = {};
    release.sa_handler = release_flushes;
    sigaction(SIGUSR1, &release, nullptr);

    fuse_operations operations = {};
    operations.init = drive_init;
    operations.getattr = drive_getattr;
    operations.readlink = drive_readlink;
    operations.mknod = drive_mknod;
    operations.mkdir = drive_mkdir;
    operations.unlink = drive_unlink;
    operations.rmdir = drive_rmdir;
    operations.symlink = drive_symlink;
    operations.rename = drive_rename;
    operations.chmod = drive_chmod;
    operations.chown = drive_chown;
    operations.truncate = drive_truncate;
    operations.utimens = drive_utimens;
    operations.open = drive_open;
    operations.create = drive_create;
    operations.read = drive_read;
    operations.write = drive_write;
    operations.statfs = drive_statfs;
    operations.flush = drive_flush;
    operations.release = drive_release;
    operations.fsync = drive_fsync;
    operations.opendir = drive_opendir;
    operations.readdir = drive_readdir;
    operations.releasedir = drive_releasedir;

    char program[] = "tidemark_fault_drive";
    char option[] = "-o";
    char options[] = "fsname=tidemark-fault-drive,subtype=tidemark";
    char* fuse_argv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    fuse* session = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (!session)
        return 1;
    if (fuse_mount(session, mount_point.c_str()) != 0) {
        fuse_destroy(session);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int served = fuse_loop_mt(session, 0);
    fuse_unmount(session);
    fuse_destroy(session);
    return served == 0 ? 0 : 1;
}
