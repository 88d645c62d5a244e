#pragma once
// Whether a name still leads to a file held open: the one test, for the
// transfers' end and for the application's locks, of a file moved, deleted
// or replaced behind the back of whoever holds it.
//
// The device and inode number decide where they hold. Some file systems
// (FUSE and network ones among them) give a file another inode number at
// every look: there a name is taken to lead to the file held when it names a
// regular file of the same size and modification time, which still tells a
// file moved or deleted (nothing under the name) and almost every file put
// in its place.

#include <string>

namespace kestrel {
namespace downloader {

enum class name_match {
    same_file,  // the name leads to the open file
    other_file, // the name leads nowhere, or to another file; or the open
                // file is gone from its file system (ESTALE)
    unknown,    // the open file itself could not be looked at
};

// Whether `path` names the file open as `fd`; a symbolic link at `path` is
// followed when `follow_links` says so, else it is the link that is looked
// at (and a link is never the file).
name_match match_name(int fd, const std::string& path, bool follow_links);

} // namespace downloader
} // namespace kestrel
