#pragma once
// Mounts a test makes to stand for what a user's disk may be: full, or
// read-only. Each test process gets a mount namespace of its own before
// main() runs (while it still has one thread), so whatever a test mounts
// goes away with the process, even when the test crashes half-way.

#include <cstddef>
#include <string>

namespace tidemark {
namespace testing {

// Whether this process has a mount namespace of its own and may mount in
// it (it needs root, or the right capability); tests skip otherwise.
bool private_mounts_available();

// Mounts an empty memory file system of `bytes` on `folder`, an existing
// folder: writes past that size fail with "No space left on device".
// Empty on success, else the system's reason.
std::string mount_small_disk(const std::string& folder, std::size_t bytes);

// Binds `folder` onto itself read-only: creating, writing and removing
// there fail with "Read-only file system", root or not.
std::string make_read_only(const std::string& folder);

// Undoes either mount on `folder`, detaching it if it is still in use.
std::string unmount(const std::string& folder);

// A folder with a mount on it until the guard goes (the test ends).
class mount_guard {
public:
    explicit mount_guard(const std::string& folder) : folder_(folder) {}
    ~mount_guard() { unmount(folder_); }

    mount_guard(const mount_guard&) = delete;
    mount_guard& operator=(const mount_guard&) = delete;

private:
    std::string folder_;
};

} // namespace testing
} // namespace tidemark
