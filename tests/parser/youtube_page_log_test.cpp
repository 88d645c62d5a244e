// The page log of YouTube analyses: its file names, the entries of one
// whole analysis against a file written by hand, one file per analysis
// even when two run at once, and analyses that go on when no log can be
// written.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "parser/page_log.hpp"
#include "support/services/youtube_stand_in.hpp"

namespace kd = kestrel::downloader;
namespace tt = tidemark::testing;

namespace {

TEST(PageLogFileName, MonthDayYearThenTimeWithMilliseconds)
{
    const struct {
        kd::page_log_time time;
        const char* name;
    } cases[] = {
        {{2014, 3, 7, 15, 30, 12, 45}, "/logs/Log_03072014_153012045.txt"},
        {{2026, 12, 31, 0, 0, 0, 0}, "/logs/Log_12312026_000000000.txt"},
        {{999, 1, 2, 3, 4, 5, 999}, "/logs/Log_01020999_030405999.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, kd::page_log_file_name("/logs", c.time));
}

TEST(PageLog, EachOpenStartsANewFileInTheLogsFolder)
{
    tt::scratch_directory scratch;
    kd::page_log log;
    // Before any open, entries go nowhere.
    log.stream() << "lost" << std::endl;
    EXPECT_TRUE(scratch.log_files().empty());

    log.debug_log_open();
    ASSERT_TRUE(log.stream().good());
    log.stream() << "first" << std::endl;
    const std::string first = log.file_name();

    log.debug_log_open();
    log.stream() << "second" << std::endl;
    log.debug_log_close();
    log.stream() << "after close" << std::endl;

    const std::vector<std::string> files = scratch.log_files();
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(first, files[0]);
    EXPECT_EQ(log.file_name(), files[1]);
    // Same second, same millisecond or not: the names are in time order.
    EXPECT_LT(files[0], files[1]);
    EXPECT_TRUE(boost::regex_match(files[0], boost::regex(".*/Logs/Log_\\d{8}_\\d{9}\\.txt")));
    EXPECT_EQ("first\n", tt::read_file(files[0]));
    EXPECT_EQ("second\n", tt::read_file(files[1]));
}

TEST(PageLog, AFolderThatCannotBeMadeLeavesTheStreamFailedAndSilent)
{
    tt::scratch_directory scratch;
    std::ofstream(scratch.path() + "/Logs") << "a file where the folder should be";
    kd::page_log log;
    log.debug_log_open();
    EXPECT_TRUE(log.stream().fail());
    EXPECT_EQ(std::string(), log.file_name());
    log.stream() << "dropped" << std::endl;
    log.debug_log_close();
}

// For the length of a test, the process's umask.
class umask_override {
public:
    explicit umask_override(mode_t mask) : previous_(::umask(mask)) {}
    ~umask_override() { ::umask(previous_); }

    umask_override(const umask_override&) = delete;
    umask_override& operator=(const umask_override&) = delete;

private:
    mode_t previous_;
};

// The names of the entries of a folder whose attributes (the permissions
// among them) change from now on. The kernel queues each change as it is
// made, so a change that comes and goes shows here all the same.
class attribute_changes {
public:
    explicit attribute_changes(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_ATTRIB) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~attribute_changes()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    attribute_changes(const attribute_changes&) = delete;
    attribute_changes& operator=(const attribute_changes&) = delete;

    bool watching() const { return fd_ >= 0; }

    std::vector<std::string> names() const
    {
        std::vector<std::string> changed;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return changed;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    changed.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
};

// A program can send the logs elsewhere: the folder it names is made, with
// its parents, when the first log opens; the working directory stays clean.
TEST(PageLog, ANamedFolderIsMadeWhenMissingAndTakesTheLogs)
{
    tt::scratch_directory scratch;
    // Whatever the umask lets through would be open to others.
    const umask_override permissive(0);
    const std::string folder = scratch.path() + "/state/tidemark/Logs";
    struct folder_reset {
        ~folder_reset() { kd::set_page_log_folder(std::string()); }
    } reset;
    kd::set_page_log_folder(folder);
    EXPECT_EQ(folder, kd::page_log_folder());
    const std::filesystem::perms shared = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec;
    std::filesystem::permissions(scratch.path(), shared);

    const attribute_changes changes(scratch.path());
    ASSERT_TRUE(changes.watching());
    kd::page_log log;
    log.debug_log_open();
    ASSERT_TRUE(log.stream().good());
    log.stream() << "entry" << std::endl;
    log.debug_log_close();

    EXPECT_TRUE(boost::regex_match(log.file_name(), boost::regex(folder + "/Log_\\d{8}_\\d{9}\\.txt")))
        << log.file_name();
    EXPECT_EQ("entry\n", tt::read_file(log.file_name()));
    EXPECT_TRUE(scratch.log_files().empty());

    // The logs hold pages and cookies: the folders made for them and the
    // log are the user's alone, and were so from the start (not made open
    // and narrowed afterwards); the folder that was there keeps its
    // permissions.
    namespace fs = std::filesystem;
    for (const std::string made : {"/state", "/state/tidemark", "/state/tidemark/Logs"})
        EXPECT_EQ(fs::perms::owner_all, fs::status(scratch.path() + made).permissions()) << made;
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(log.file_name()).permissions());
    EXPECT_EQ(std::vector<std::string>(), changes.names());
    EXPECT_EQ(shared, fs::status(scratch.path()).permissions());
}

// The log of one whole analysis, made comparable: line ends without CR, the
// stand-in's address as {{HOST}}, and body lengths (which follow the
// address's length) as N.
std::string comparable(std::string log, const std::string& host)
{
    boost::algorithm::erase_all(log, "\r");
    boost::algorithm::replace_all(log, host, "{{HOST}}");
    return boost::regex_replace(log, boost::regex("Content-Length: \\d+"), "Content-Length: N");
}

TEST(PageLogOfAnAnalysis, MatchesTheHandWrittenLog)
{
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
    site.site().page("/watch", site.fixture("log_watch.html"), "text/html; charset=utf-8",
                     {{"Set-Cookie", "b=2; path=/"}});
    site.site().page("/get_video_info", site.fixture("log_video_info.txt"), "application/x-www-form-urlencoded",
                     {{"Set-Cookie", "a=1; path=/"}});
    site.site().route("HEAD", "/videoplayback", [](const tt::site_request&) {
        tt::site_reply reply;
        reply.headers = {{"Content-Type", "video/mp4"}};
        reply.content_length = 1234;
        return reply;
    });

    const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/watch?v=glog1"));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);

    const std::vector<std::string> files = scratch.log_files();
    ASSERT_EQ(1u, files.size());
    const std::string raw = tt::read_file(files[0]);
    // Header blocks are written as received, CR LF included.
    EXPECT_NE(std::string::npos, raw.find("HEADERS:\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_EQ(tt::fixture_text("youtube", "page_log_watch.golden.txt"), comparable(raw, site.host()));
}

TEST(PageLogOfAnAnalysis, AnAnswerWithoutStreamsLogsAnEmptyStreamList)
{
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
    site.site().page("/get_video_info", "status=ok&title=Harbour", "application/x-www-form-urlencoded");

    const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/watch?v=" + std::string(tt::stand_in_video_id)));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    EXPECT_TRUE(outcome.result->get(0)->impl->formats.empty());

    const std::vector<std::string> files = scratch.log_files();
    ASSERT_EQ(1u, files.size());
    const std::string log = tt::read_file(files[0]);
    // Attempt 1 found no stream, so attempt 2 follows the empty list at once.
    EXPECT_NE(std::string::npos, log.find(std::string("\nSPLIT_YOUTUBE_VIDEO_INFO:\n") + kd::page_log_attempt_banner
                                          + "PARSE_URL_IMPL2: "));
    // The log ends with the embed flow's equally empty list.
    const std::string end = "\nSPLIT_YOUTUBE_VIDEO_INFO:\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(end, log.substr(log.size() - end.size()));
}

TEST(PageLogOfAnAnalysis, TwoAnalysesAtOnceWriteTwoWholeFiles)
{
    tt::scratch_directory scratch;
    tt::youtube_stand_in site;
    const std::string id = tt::stand_in_video_id;
    const std::string urls[] = {site.url("/watch?v=" + id), site.url("/" + id)};

    // Both analyses start before either ends; each must write its own file.
    tt::parse_outcome outcomes[2];
    boost::thread second([&] { outcomes[1] = tt::parse_and_wait(urls[1]); });
    outcomes[0] = tt::parse_and_wait(urls[0]);
    second.join();

    for (const tt::parse_outcome& outcome : outcomes) {
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(kd::url_parser::no_error, outcome.code);
    }
    const std::vector<std::string> files = scratch.log_files();
    ASSERT_EQ(2u, files.size());
    for (int own = 0; own < 2; ++own) {
        // Which file is whose is told by its first entry.
        const std::string& url = urls[own];
        const std::string other = "PARSE_URL_GET_IMPL: " + urls[1 - own] + "\n";
        const std::string first_entry = "PARSE_URL_GET_IMPL: " + url + "\n";
        const std::size_t after_banner = std::string(kd::page_log_banner).size();
        int found = 0;
        for (const std::string& file : files) {
            const std::string log = tt::read_file(file);
            if (log.compare(after_banner, first_entry.size(), first_entry) != 0)
                continue;
            ++found;
            EXPECT_EQ(std::string::npos, log.find(other));
            // The last entries of a whole analysis: the eight streams.
            const std::size_t streams = log.find("\nSPLIT_YOUTUBE_VIDEO_INFO:\n");
            ASSERT_NE(std::string::npos, streams);
            EXPECT_EQ(8, std::count(log.begin() + static_cast<std::ptrdiff_t>(streams), log.end(), '\n') - 2);
        }
        EXPECT_EQ(1, found) << url;
    }
}

TEST(PageLogOfAnAnalysis, AnAnalysisWhoseLogCannotBeWrittenStillSucceeds)
{
    tt::scratch_directory scratch;
    std::ofstream(scratch.path() + "/Logs") << "a file where the folder should be";
    tt::youtube_stand_in site;

    const tt::parse_outcome outcome = tt::parse_and_wait(site.url("/watch?v=" + std::string(tt::stand_in_video_id)));
    ASSERT_TRUE(outcome.called);
    ASSERT_EQ(kd::url_parser::no_error, outcome.code);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(5u, outcome.result->get(0)->impl->formats.size());
}

} // namespace
