#include "support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace tidemark {
namespace testing {

namespace {

// Runs at static initialisation of any test program that uses these
// helpers: later, threads (the I/O service's, Qt's) share the file-system
// context and the kernel refuses a namespace of our own.
bool enter_private_mount_namespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Without this, mounts made here could still travel back to the
    // machine's namespace through shared propagation.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool private_namespace = enter_private_mount_namespace();

std::string reason(int error)
{
    return std::strerror(error);
}

} // namespace

bool private_mounts_available()
{
    return private_namespace;
}

std::string mount_small_disk(const std::string& folder, std::size_t bytes)
{
    if (!private_namespace)
        return "no mount namespace of our own";
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tidemark-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return reason(errno);
    return std::string();
}

std::string make_read_only(const std::string& folder)
{
    if (!private_namespace)
        return "no mount namespace of our own";
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return reason(errno);
    // A bind mount takes its read-only flag only on a remount.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        const int error = errno;
        ::umount2(folder.c_str(), MNT_DETACH);
        return reason(error);
    }
    return std::string();
}

std::string unmount(const std::string& folder)
{
    if (::umount2(folder.c_str(), MNT_DETACH) != 0)
        return reason(errno);
    return std::string();
}

} // namespace testing
} // namespace tidemark
