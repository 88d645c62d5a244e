#include "http/file_identity.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace kestrel {
namespace downloader {

namespace {

bool same_number(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int look(const std::string& path, bool follow_links, struct stat& status)
{
    return follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
}

// What is left to go by where the numbers do not hold.
bool same_content_marks(const struct stat& open_file, const struct stat& named)
{
    return S_ISREG(named.st_mode) && named.st_dev == open_file.st_dev && named.st_size == open_file.st_size
        && named.st_mtim.tv_sec == open_file.st_mtim.tv_sec && named.st_mtim.tv_nsec == open_file.st_mtim.tv_nsec;
}

// The open file could not be looked at: gone from its file system (what a
// network or FUSE file system says of a file removed while open), or
// nothing to tell by.
name_match unseen_open_file()
{
    return errno == ESTALE ? name_match::other_file : name_match::unknown;
}

} // namespace

name_match match_name(int fd, const std::string& path, bool follow_links)
{
    struct stat open_file;
    struct stat named;
    if (::fstat(fd, &open_file) != 0)
        return unseen_open_file();
    if (look(path, follow_links, named) != 0)
        return name_match::other_file;
    if (same_number(open_file, named))
        return name_match::same_file;
    // Another number. Another file, unless the numbers themselves change
    // from one look to the next: a second look at each tells.
    struct stat open_again;
    struct stat named_again;
    if (::fstat(fd, &open_again) != 0)
        return unseen_open_file();
    if (look(path, follow_links, named_again) != 0)
        return name_match::other_file;
    if (same_number(open_file, open_again) && same_number(named, named_again))
        return name_match::other_file;
    return same_content_marks(open_again, named_again) ? name_match::same_file : name_match::other_file;
}

} // namespace downloader
} // namespace kestrel
