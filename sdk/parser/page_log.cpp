#include "parser/page_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace downloader {

const char* const page_log_banner = "========================================================-\n";
const char* const page_log_attempt_banner = "\n\n========================================================-\n";
const char* const page_log_rule = "----------------------------------------------------\n";
const char* const page_log_rule_with_gap = "\n----------------------------------------------------\n";
const char* const page_log_short_rule = "\n--------\n";
const char* const page_log_decode_rule = "\n-------------------\n";
const char* const page_log_tilde_rule = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~-\n";

namespace {

std::mutex& folder_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& configured_folder()
{
    static std::string folder;
    return folder;
}

// Milliseconds since the epoch for the next log's name. Two analyses that
// start within the same millisecond would otherwise open the same file, and
// the second would empty the first one's log while it is being written.
std::int64_t next_log_stamp()
{
    static std::mutex mutex;
    static std::int64_t last = 0;

    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard<std::mutex> lock(mutex);
    last = now > last ? now : last + 1;
    return last;
}

bool local_time_of(std::int64_t stamp_ms, page_log_time& out)
{
    const std::time_t seconds = static_cast<std::time_t>(stamp_ms / 1000);
    std::tm parts{};
    if (!localtime_r(&seconds, &parts))
        return false;
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(stamp_ms % 1000);
    return true;
}

// Makes folder and whichever of its parents are missing, each open to its
// owner alone from the moment it exists (the umask can only narrow that):
// a log holds the pages and cookies of an analysis. Folders that exist keep
// their permissions.
void make_private_folders(const std::filesystem::path& folder)
{
    std::error_code error;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, error);
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // One that another analysis has just made is as good.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

// Creates the log file, or empties one of that name, open to its owner
// alone; the stream would create it readable by everyone the umask lets
// through.
bool create_private_file(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

void set_page_log_folder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(folder_mutex());
    configured_folder() = folder;
}

std::string page_log_folder()
{
    std::lock_guard<std::mutex> lock(folder_mutex());
    return configured_folder();
}

std::string page_log_file_name(const std::string& folder, const page_log_time& time)
{
    // Wide enough for any int in every field, so nothing is ever cut off.
    char name[128];
    std::snprintf(name, sizeof name, "/Log_%02d%02d%04d_%02d%02d%02d%03d.txt", time.month, time.day,
                  time.year, time.hour, time.minute, time.second, time.millisecond);
    return folder + name;
}

void page_log::debug_log_open()
{
    // The log is a diagnostic aid only: whatever goes wrong here must not
    // reach the analysis, so every failure ends as a failed stream.
    try {
        if (debug_log_stream_.is_open())
            debug_log_stream_.close();
        file_name_.clear();

        std::error_code error;
        std::filesystem::path folder = page_log_folder();
        if (folder.empty()) {
            folder = std::filesystem::current_path(error) / "Logs";
            if (error) {
                debug_log_stream_.setstate(std::ios_base::failbit);
                return;
            }
        }
        // An existing folder is fine; a folder that cannot be made shows
        // up as a failed open below.
        make_private_folders(folder);

        page_log_time time;
        if (!local_time_of(next_log_stamp(), time)) {
            debug_log_stream_.setstate(std::ios_base::failbit);
            return;
        }
        const std::string name = page_log_file_name(folder.string(), time);
        if (!create_private_file(name)) {
            debug_log_stream_.setstate(std::ios_base::failbit);
            return;
        }
        debug_log_stream_.open(name, std::ios_base::out | std::ios_base::trunc);
        if (debug_log_stream_.is_open())
            file_name_ = name;
    } catch (...) {
        debug_log_stream_.setstate(std::ios_base::failbit);
    }
}

void page_log::debug_log_close()
{
    if (debug_log_stream_.is_open())
        debug_log_stream_.close();
    else
        debug_log_stream_.setstate(std::ios_base::failbit);
}

} // namespace downloader
} // namespace kestrel
