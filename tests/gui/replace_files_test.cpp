// What page 1 does about entries already standing where a job would write
// its files, through the real program: a format is chosen from the menus
// with a loopback server offering the stream, and the test looks at the
// boxes, at what is left in the folder and at whether the stream was asked
// for at all.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "FileLock.h"
#include "support/loopback_server.hpp"
#include "support/other_user.hpp"
#include "support/private_mounts.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;

namespace {

const char kOldContent[] = "an older download";

// What stands in the folder before the choice: "clip.flv" a file holding
// kOldContent; "dir:", "fifo:", "sock:" a folder, a named pipe, a socket of
// that name; "held:" a file that another download holds (a lock on it, as
// a job of another copy of the program has); "closed:" a file of another
// user that this one may not open, in a folder every user may change (a
// shared folder).
struct Entry {
    std::string kind;
    std::string name;
};

Entry parse_entry(const std::string& described)
{
    const std::string::size_type colon = described.find(':');
    if (colon == std::string::npos)
        return Entry{"file", described};
    return Entry{described.substr(0, colon), described.substr(colon + 1)};
}

bool make_socket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The kind of entry at `path` now ("file", "dir", "fifo", "sock"), or ""
// when there is none.
std::string kind_of(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return std::string();
    if (S_ISDIR(status.st_mode))
        return "dir";
    if (S_ISFIFO(status.st_mode))
        return "fifo";
    if (S_ISSOCK(status.st_mode))
        return "sock";
    return "file";
}

// Folders under `base` whose path is `bytes` long: each path component
// stays under the 255 bytes a name may have.
std::string folder_of_length(const std::string& base, std::size_t bytes)
{
    std::string folder = base;
    while (folder.size() < bytes) {
        std::size_t name = std::min<std::size_t>(200, bytes - folder.size() - 1);
        // Never leave a single byte to go: a component is "/" and a name.
        if (bytes - folder.size() - 1 - name == 1)
            --name;
        folder += "/" + std::string(name, 'd');
        if (::mkdir(folder.c_str(), 0755) != 0)
            return std::string();
    }
    return folder;
}

struct ReplaceCase {
    std::string name;
    bool convert;                      // FLV to AVI (clip.flv, then clip.avi) rather than MP4 (clip.mp4)
    std::vector<std::string> entries;  // see Entry
    bool read_only;                    // the folder cannot be changed
    std::size_t path_bytes;            // the length of the file's full path; 0: a short one
    int answer;                        // to the question whether to replace; 0: none expected
    std::vector<std::string> boxes;    // every box the user sees, in order
    bool downloads;                    // the job runs to page 3
};

void PrintTo(const ReplaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplaceTest : public TidemarkFixture, public ::testing::WithParamInterface<ReplaceCase> {
protected:
    void TearDown() override
    {
        stranger.reset();
        if (other_download >= 0)
            ::close(other_download);
        if (read_only)
            unmount(scratch.path());
        TidemarkFixture::TearDown();
    }

    ScratchFolder scratch;
    bool read_only = false;
    int other_download = -1;  // the descriptor holding the lock of a "held:" entry
    std::unique_ptr<as_another_user> stranger;  // while page 1 works on a "closed:" entry
};

TEST_P(ReplaceTest, OnlyFilesAreReplacedAndOnlyWhenTheUserSaysSo)
{
    const ReplaceCase& c = GetParam();
    const std::string clip_path = scratch.file("made.flv");
    std::string content = random_bytes(64 * 1024, 7);
    if (c.convert) {
        ASSERT_TRUE(make_clip(ClipKind::flv, clip_path, 1));
        content = read_file(clip_path);
        std::remove(clip_path.c_str());
    }
    file_server_options options;
    options.content_type = c.convert ? "video/x-flv" : "video/mp4";
    loopback_file_server server(content, options);

    std::string folder = scratch.path();
    if (c.path_bytes) {
        folder = folder_of_length(scratch.path(), c.path_bytes - std::strlen("/clip.mp4"));
        ASSERT_FALSE(folder.empty());
    }
    for (const std::string& described : c.entries) {
        const Entry entry = parse_entry(described);
        const std::string path = folder + "/" + entry.name;
        if (entry.kind == "dir") {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else if (entry.kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (entry.kind == "sock") {
            ASSERT_TRUE(make_socket(path));
        } else {
            std::ofstream(path, std::ios::binary) << kOldContent;
            if (entry.kind == "held") {
                other_download = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(::flock(other_download, LOCK_EX | LOCK_NB), 0);
            }
            if (entry.kind == "closed") {
                ASSERT_EQ(::chmod(path.c_str(), 0), 0);
                ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
                stranger.reset(new as_another_user);
                if (!stranger->active())
                    GTEST_SKIP() << "root could not act as another user";
            }
        }
    }
    if (c.read_only) {
        if (!private_mounts_available())
            GTEST_SKIP() << "a read-only folder needs a mount namespace of this process's own";
        ASSERT_EQ(make_read_only(folder), "");
        read_only = true;
    }

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), options.content_type, content.size(), 7, c.convert ? 2 : 3)},
                 "clip");
    dlg.GetStep1().BuildFormatMenus();
    if (c.answer)
        answers.push_back(c.answer);
    // Menu 1's FLV to AVI (xvid), or menu 2's MP4.
    ASSERT_TRUE(choose_entry(c.convert, c.convert ? 101 : 100, folder));
    stranger.reset();

    if (c.downloads) {
        // The new files, and nothing of the old ones.
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        if (c.convert) {
            EXPECT_NE(probe(folder + "/clip.avi").find("format_name=avi"), std::string::npos);
            EXPECT_EQ(kind_of(folder + "/clip.flv"), "");
        } else {
            EXPECT_EQ(read_file(folder + "/clip.mp4"), content);
        }
    } else {
        deliver();
        EXPECT_EQ(dlg.GetShownPage(), 1);
        EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
        EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
        // Page 1 as it was: the same video and title, ready for another try.
        EXPECT_EQ(dlg.GetStep1().GetTitleEdit().text(), QStringLiteral("clip"));
        // Nothing removed, nothing made.
        for (const std::string& described : c.entries) {
            const Entry entry = parse_entry(described);
            const std::string path = folder + "/" + entry.name;
            if (entry.kind == "closed")
                ::chmod(path.c_str(), 0644);  // for the look below
            const bool file = entry.kind == "held" || entry.kind == "closed";
            EXPECT_EQ(kind_of(path), file ? "file" : entry.kind) << path;
            if (kind_of(path) == "file") {
                EXPECT_EQ(read_file(path), kOldContent) << path;
            }
        }
        for (const char* name : {"clip.flv", "clip.avi", "clip.mp4"}) {
            bool named = false;
            for (const std::string& described : c.entries)
                named = named || parse_entry(described).name == name;
            if (!named) {
                EXPECT_EQ(kind_of(folder + "/" + name), "") << name;
            }
        }
    }

    ASSERT_EQ(boxes.size(), c.boxes.size()) << box_texts();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].text.toStdString(), c.boxes[i]);
        const bool question = c.answer && i == 0;
        EXPECT_EQ(boxes[i].caption, question ? QStringLiteral("Warning") : QStringLiteral("Error"));
        EXPECT_EQ(boxes[i].type, question ? platform::MB_YESNO | platform::MB_ICONEXCLAMATION | platform::MB_DEFBUTTON2
                                          : platform::MB_ICONERROR);
    }
}

const char kReplaceBoth[] =
    "Files \"clip.flv\" and \"clip.avi\" already exist in this folder. Do you want to replace them?";
const char kReplaceMp4[] = "File \"clip.mp4\" already exists in this folder. Do you want to replace it?";
const char kSourceNotAFile[] =
    "\"clip.flv\" is not a file and cannot be replaced. Please choose another title or folder.";
const char kOutputNotAFile[] =
    "\"clip.avi\" is not a file and cannot be replaced. Please choose another title or folder.";
const char kSourceBeingWritten[] =
    "File \"clip.flv\" is being written by another download. Please choose another title or folder.";
const char kTooLong[] = "Video file path is too long";
const int kNo = platform::IDNO;
const int kYes = platform::IDYES;

INSTANTIATE_TEST_SUITE_P(
    Entries, ReplaceTest,
    ::testing::Values(
        ReplaceCase{"both_named_and_kept_on_no", true, {"clip.flv", "clip.avi"}, false, 0, kNo, {kReplaceBoth}, false},
        ReplaceCase{"both_named_and_replaced_on_yes", true, {"clip.flv", "clip.avi"}, false, 0, kYes, {kReplaceBoth},
                    true},
        ReplaceCase{"a_folder_named_like_the_source", true, {"dir:clip.flv"}, false, 0, 0, {kSourceNotAFile}, false},
        ReplaceCase{"a_pipe_named_like_the_source", true, {"fifo:clip.flv"}, false, 0, 0, {kSourceNotAFile}, false},
        ReplaceCase{"a_socket_named_like_the_source", true, {"sock:clip.flv"}, false, 0, 0, {kSourceNotAFile}, false},
        // Every entry is looked at before anything is asked or removed.
        ReplaceCase{"a_folder_named_like_the_output_beside_the_source", true, {"clip.flv", "dir:clip.avi"}, false, 0,
                    0, {kOutputNotAFile}, false},
        ReplaceCase{"a_source_another_download_writes", true, {"held:clip.flv", "clip.avi"}, false, 0, 0,
                    {kSourceBeingWritten}, false},
        ReplaceCase{"a_read_only_folder", false, {"clip.mp4"}, true, 0, kYes,
                    {kReplaceMp4, "Can't replace \"clip.mp4\": Read-only file system"}, false},
        // Removable, but not to be locked: it stays.
        ReplaceCase{"a_file_this_user_cannot_open", false, {"closed:clip.mp4"}, false, 0, kYes,
                    {kReplaceMp4, "Can't replace \"clip.mp4\": Permission denied"}, false},
        ReplaceCase{"a_path_one_byte_short_of_the_limit", false, {}, false, PATH_MAX - 1, 0, {}, true},
        ReplaceCase{"a_path_at_the_limit", false, {}, false, PATH_MAX, 0, {kTooLong}, false}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

// --- a file that changes while it is being taken --------------------------------

struct RaceCase {
    const char* name;
    bool remade;                     // the other program has made and locked a file of that name again
    std::vector<std::string> boxes;  // after the question
    bool downloads;
};

void PrintTo(const RaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplacedMeanwhileTest : public TidemarkFixture, public ::testing::WithParamInterface<RaceCase> {
protected:
    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        if (other_download >= 0)
            ::close(other_download);
        TidemarkFixture::TearDown();
    }

    ScratchFolder scratch;
    int other_download = -1;  // the other program's download holds its file's lock here
    bool replaced = false;
};

// The user agreed to replace clip.mp4. While this program takes hold of the
// old file (opened, not yet locked), another copy of the program, whose user
// agreed to the same, removes it under its lock, and may make and lock its
// own file of that name at once. The name is looked at again: a file the
// other download holds stays, and this program says so; a name left free
// is simply taken.
TEST_P(ReplacedMeanwhileTest, TheNameIsLookedAtAgain)
{
    const RaceCase& c = GetParam();
    loopback_file_server server(random_bytes(64 * 1024, 11));
    const std::string clip = scratch.file("clip.mp4");
    std::ofstream(clip, std::ios::binary) << kOldContent;
    const bool remade = c.remade;
    file_lock_testing::set_lock_call([this, clip, remade](int fd, int operation) {
        if ((operation & LOCK_EX) && !replaced) {
            replaced = true;
            const int old = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
            if (::flock(old, LOCK_EX | LOCK_NB) == 0)
                ::unlink(clip.c_str());
            ::close(old);
            if (remade) {
                std::ofstream(clip, std::ios::binary) << "another download's";
                other_download = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
                ::flock(other_download, LOCK_EX | LOCK_NB);
            }
        }
        return ::flock(fd, operation);
    });

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), "video/mp4", server.content().size(), 7, 3)}, "clip");
    dlg.GetStep1().BuildFormatMenus();
    answers.push_back(kYes);
    ASSERT_TRUE(choose_entry(false, 100, scratch.path()));
    if (c.downloads) {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(read_file(clip) == server.content());
    } else {
        deliver();
        EXPECT_EQ(dlg.GetShownPage(), 1);
        EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
        EXPECT_EQ(read_file(clip), "another download's");
    }
    EXPECT_TRUE(replaced);
    ASSERT_EQ(boxes.size(), 1 + c.boxes.size()) << box_texts();
    EXPECT_EQ(boxes[0].text.toStdString(), kReplaceMp4);
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        EXPECT_EQ(boxes[i + 1].text.toStdString(), c.boxes[i]);
        EXPECT_EQ(boxes[i + 1].caption, QStringLiteral("Error"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Races, ReplacedMeanwhileTest,
    ::testing::Values(RaceCase{"made_again_by_another_download", true,
                               {"File \"clip.mp4\" is being written by another download. Please choose another "
                                "title or folder."},
                               false},
                      RaceCase{"left_free", false, {}, true}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// --- a name found free that another download takes meanwhile ------------------

const char kAnotherDownloads[] = "another download's finished video";

struct TakenCase {
    const char* name;
    bool held;                       // the other download still writes its file
    std::vector<int> answers;        // to the questions, in order
    std::vector<std::string> boxes;  // every box, in order
    bool downloads;
};

void PrintTo(const TakenCase& c, std::ostream* out)
{
    *out << c.name;
}

class TakenMeanwhileTest : public TidemarkFixture, public ::testing::WithParamInterface<TakenCase> {
protected:
    void TearDown() override
    {
        if (other_download >= 0)
            ::close(other_download);
        TidemarkFixture::TearDown();
    }

    ScratchFolder scratch;
    int other_download = -1;
};

// Page 1 finds clip.flv free and clip.avi taken, and asks whether to replace
// clip.avi. While the question stands, another copy of the program finishes
// its download to clip.flv and lets it go (or is still writing it). Yes to
// the question must not let this job's transfer at that file: the job does
// not start on it, and page 1 says what stands there now, as it would had
// the file been there when it looked.
TEST_P(TakenMeanwhileTest, TheJobDoesNotTakeTheOtherFile)
{
    const TakenCase& c = GetParam();
    ASSERT_TRUE(make_clip(ClipKind::flv, scratch.file("made.flv"), 1));
    const std::string content = read_file(scratch.file("made.flv"));
    std::remove(scratch.file("made.flv").c_str());
    file_server_options options;
    options.content_type = "video/x-flv";
    loopback_file_server server(content, options);
    const std::string source = scratch.file("clip.flv");
    std::ofstream(scratch.file("clip.avi"), std::ios::binary) << kOldContent;

    for (int answer : c.answers)
        answers.push_back(answer);
    const bool held = c.held;
    platform::set_message_box_hook([this, source, held](const platform::message_box_request& box) {
        boxes.push_back(box);
        if (boxes.size() == 1) {
            // The other program, while the user reads the question.
            std::ofstream(source, std::ios::binary) << kAnotherDownloads;
            if (held) {
                other_download = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
                ::flock(other_download, LOCK_EX | LOCK_NB);
            }
        }
        int answer = platform::IDOK;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        return answer;
    });

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), options.content_type, content.size(), 7, 2)}, "clip");
    dlg.GetStep1().BuildFormatMenus();
    // Menu 1's FLV to AVI (xvid).
    ASSERT_TRUE(choose_entry(true, 101, scratch.path()));
    if (c.downloads) {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_NE(probe(scratch.file("clip.avi")).find("format_name=avi"), std::string::npos);
        EXPECT_EQ(kind_of(source), "");
    } else {
        deliver();
        EXPECT_EQ(dlg.GetShownPage(), 1);
        EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
        EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
        EXPECT_EQ(read_file(source), kAnotherDownloads);
        // The user agreed to replace clip.avi: that much is done.
        EXPECT_EQ(kind_of(scratch.file("clip.avi")), "");
    }
    ASSERT_EQ(boxes.size(), c.boxes.size()) << box_texts();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        EXPECT_EQ(boxes[i].text.toStdString(), c.boxes[i]);
}

const char kReplaceAvi[] = "File \"clip.avi\" already exists in this folder. Do you want to replace it?";
const char kReplaceFlv[] = "File \"clip.flv\" already exists in this folder. Do you want to replace it?";

INSTANTIATE_TEST_SUITE_P(
    Races, TakenMeanwhileTest,
    ::testing::Values(TakenCase{"let_go_and_kept", false, {kYes, kNo}, {kReplaceAvi, kReplaceFlv}, false},
                      TakenCase{"let_go_and_replaced", false, {kYes, kYes}, {kReplaceAvi, kReplaceFlv}, true},
                      TakenCase{"still_written", true, {kYes}, {kReplaceAvi, kSourceBeingWritten}, false}),
    [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

// --- another program's look at the file ----------------------------------------

struct LookCase {
    const char* name;
    bool file_there;  // an older clip.mp4, which the user agrees to replace
};

void PrintTo(const LookCase& c, std::ostream* out)
{
    *out << c.name;
}

class LookedAtMeanwhileTest : public TidemarkFixture, public ::testing::WithParamInterface<LookCase> {
protected:
    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        TidemarkFixture::TearDown();
    }

    ScratchFolder scratch;
    bool looked = false;
};

// Another copy's page 1 looks at clip.mp4 (a shared lock for the moment of
// a look) just as this program takes it for its job: to make its new file,
// or to replace the old one. Nobody writes the file: the job goes on.
TEST_P(LookedAtMeanwhileTest, ALookIsNotADownload)
{
    const LookCase& c = GetParam();
    loopback_file_server server(random_bytes(64 * 1024, 13));
    const std::string clip = scratch.file("clip.mp4");
    if (c.file_there)
        std::ofstream(clip, std::ios::binary) << kOldContent;
    file_lock_testing::set_lock_call([this, clip](int fd, int operation) {
        if (!(operation & LOCK_EX) || looked)
            return ::flock(fd, operation);
        looked = true;
        const int look = ::open(clip.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ::flock(look, LOCK_SH | LOCK_NB);
        const int result = ::flock(fd, operation);
        const int error = errno;
        ::close(look);
        errno = error;
        return result;
    });

    CTidemarkDlg& dlg = open_main();
    answer_check({format(server.url("/stream"), "video/mp4", server.content().size(), 7, 3)}, "clip");
    dlg.GetStep1().BuildFormatMenus();
    if (c.file_there)
        answers.push_back(kYes);
    ASSERT_TRUE(choose_entry(false, 100, scratch.path()));
    // A job refused ends at once, on page 1.
    using kestrel::downloader::media_downloader;
    ASSERT_TRUE(gui_pump_until(
        [&] {
            return reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted) ||
                   reports_have(WM_DOWNLOAD_STATE, media_downloader::stateError);
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(read_file(clip) == server.content());
    EXPECT_TRUE(looked);
    ASSERT_EQ(boxes.size(), c.file_there ? 1u : 0u) << box_texts();
    if (c.file_there) {
        EXPECT_EQ(boxes[0].text.toStdString(), kReplaceMp4);
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, LookedAtMeanwhileTest,
                         ::testing::Values(LookCase{"while_the_job_makes_its_file", false},
                                           LookCase{"while_the_user_replaces_a_file", true}),
                         [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

}  // namespace
