#pragma once
// The page log: a diagnostic record of one YouTube analysis (every page and
// information answer fetched, with headers, cookies, the values read and the
// streams found), one text file per analysis in the log folder. Nothing
// reads it back.
//
// Each analysis owns its own page_log, so analyses that overlap (a check
// the user gave up on still running while a new one starts) never write
// into each other's file. A log that cannot be created or written only
// loses its text: no operation here throws, and the stream never has
// exceptions enabled.

#include <fstream>
#include <ostream>
#include <string>

namespace kestrel {
namespace downloader {

// The separators the extractor writes between the entries of a log.
extern const char* const page_log_banner;          // 56 "=", "-", line feed
extern const char* const page_log_attempt_banner;  // two line feeds, then the banner
extern const char* const page_log_rule;            // 52 "-", line feed
extern const char* const page_log_rule_with_gap;   // line feed, then the rule
extern const char* const page_log_short_rule;      // "\n--------\n"
extern const char* const page_log_decode_rule;     // "\n" 19 "-" "\n"
extern const char* const page_log_tilde_rule;      // 50 "~", "-", line feed

// The local time a log file is named after.
struct page_log_time {
    int year = 0;
    int month = 0;        // 1..12
    int day = 0;          // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;  // 0..999
};

// folder + "/Log_MMDDYYYY_HHMMSSmmm.txt".
std::string page_log_file_name(const std::string& folder, const page_log_time& time);

// The folder new logs go to, for the whole process; made (with its
// parents) when a log is first opened in it. An empty folder, the default,
// means "Logs" under the current working directory at each open. A program
// sets it once at start-up, before any analysis runs.
void set_page_log_folder(const std::string& folder);
std::string page_log_folder();

class page_log {
public:
    // No file yet: writes go nowhere until debug_log_open succeeds.
    page_log() = default;
    // Closes a file still open.
    ~page_log() = default;

    page_log(const page_log&) = delete;
    page_log& operator=(const page_log&) = delete;

    // Creates the log folder when it is missing and opens a new file there
    // named after the local time (an existing file of that name
    // is emptied); the folders it makes (mode 0700) and the file (0600)
    // are the user's alone from the start. Within one process no two logs get the same name: when
    // the clock has not moved on since the previous log, the time in the
    // name is taken one millisecond past the previous one. Any failure
    // leaves the stream failed, so what is written is dropped.
    void debug_log_open();

    // Closes the file; further writes are dropped.
    void debug_log_close();

    // Where the extractor writes the entries.
    std::ostream& stream() { return debug_log_stream_; }

    // The path of the file the last successful open created; empty when
    // none was.
    const std::string& file_name() const { return file_name_; }

private:
    std::ofstream debug_log_stream_;
    std::string file_name_;
};

} // namespace downloader
} // namespace kestrel
