// Drives as people save videos to them, through the real program offscreen,
// each played by a drive of our own (support/fault_drive.hpp): a stick or a
// network drive that takes its time with the end of a download (page 2 says
// that the file is being written to the drive, and Stop ends the download
// at once), a drive that offers no flush (the download and its conversion
// stand), a FAT, exFAT or NTFS drive that refuses the title's characters
// (the box says which, so the title can be changed), and a drive whose
// inode numbers change at every look (the program never takes the file it
// has just made for someone else's, and removes it when the job does not
// go on).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include <QLabel>

#include "FileLock.h"
#include "JobFiles.h"
#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "media/media_downloader.hpp"
#include "support/fault_drive.hpp"
#include "support/loopback_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/test_files.hpp"
#include "transfer/transfer_test_support.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

class DriveTest : public TidemarkFixture {
protected:
    void SetUp() override
    {
        TidemarkFixture::SetUp();
        if (!fault_drives_available())
            GTEST_SKIP() << "this process cannot mount a drive of its own";
    }

    void TearDown() override
    {
        // Whatever still waits on the drive (a flush held) ends with it,
        // before the program is taken down.
        drive.reset();
        TidemarkFixture::TearDown();
    }

    // Mounts a drive with these faults, for the job's folder.
    void mount(const fault_drive_options& options)
    {
        drive.reset(new fault_drive(scratch.path(), options));
        ASSERT_EQ(drive->error(), "");
    }

    // Offers the stream at `url` as an MP4 of `length` bytes titled
    // `title` (a YouTube one of 100 s, so by ranges, when `ranged`), and
    // picks it from the devices' menu, saving to the drive.
    void choose_mp4(const std::string& url, std::uint64_t length, bool ranged = false,
                    const std::string& title = "clip")
    {
        answer_check({format(url, "video/mp4", length, 7, 3, ranged ? 100000 : 0)}, title);
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, entry_for(SourceMp4, TargetNone), drive->path()));
    }

    // Offers an FLV stream at `url` and picks its conversion to AVI (XVID)
    // from the players' menu, with a converter that writes "converted".
    void choose_flv_to_avi(const std::string& url, std::uint64_t length)
    {
        g_pJobSettings->m_ffmpegPath = stand_in_converter_ending(
            tools, "[info]   Duration: 00:00:05.00, start: 0\n",
            "for last; do :; done\necho converted > \"$last\"\nexit 0");
        answer_check({format(url, "video/x-flv", length, 7, 2)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(true, 101, drive->path()));
    }

    bool on_drive(const std::string& name) const { return std::filesystem::exists(drive->file(name)); }

    ScratchFolder scratch;
    ScratchFolder tools;
    std::unique_ptr<fault_drive> drive;
    host_override youtube{kd::service_hosts::youtube, "127.0.0.1"};
};

file_server_options flv()
{
    file_server_options options;
    options.content_type = "video/x-flv";
    return options;
}

// --- a drive that takes its time ------------------------------------------------

class SlowDriveTest : public DriveTest, public ::testing::WithParamInterface<transfer_kind> {};

// A stick still writing back what it was given: every byte has come, and
// the drive has yet to say that it holds them.
TEST_P(SlowDriveTest, Page2SaysTheFileIsWrittenAndStopEndsTheDownloadAtOnce)
{
    fault_drive_options options;
    options.hold_flushes = true;
    ASSERT_NO_FATAL_FAILURE(mount(options));
    loopback_file_server server(random_bytes(3 * 1024 * 1024, 95));
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(
        choose_mp4(server.url(), server.content().size(), GetParam() == transfer_kind::ranged));

    ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateWriting, std::chrono::seconds(20)))
        << box_texts();
    EXPECT_EQ(main->GetShownPage(), 2);
    EXPECT_EQ(dlg.GetStep2().GetTextLine().text(), QStringLiteral("Writing 3.0 MB to the drive..."));
    EXPECT_FALSE(dlg.GetStep2().GetPauseButton().isEnabled());
    ASSERT_TRUE(dlg.GetStep2().GetStopButton().isEnabled());

    // The question is answered OK.
    dlg.GetStep2().GetStopButton().click();
    ASSERT_TRUE(wait_for_report(WM_DOWNLOAD_STATE, media_downloader::stateCancelled, std::chrono::seconds(20)))
        << box_texts();
    EXPECT_EQ(main->GetShownPage(), 1);
    EXPECT_FALSE(reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted));
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Are you sure to stop downloading?"));
}

INSTANTIATE_TEST_SUITE_P(Transfers, SlowDriveTest, ::testing::Values(transfer_kind::single, transfer_kind::ranged),
                         [](const ::testing::TestParamInfo<transfer_kind>& info) {
                             return std::string(kind_name(info.param));
                         });

// --- a drive that offers no flush -----------------------------------------------

class NoFlushDriveTest : public DriveTest, public ::testing::WithParamInterface<int> {};

// Some FUSE and network file systems answer a flush with EINVAL or
// EOPNOTSUPP: nothing failed, the download and its conversion stand, and
// the converted file is the one kept.
TEST_P(NoFlushDriveTest, TheDownloadAndItsConversionStand)
{
    fault_drive_options options;
    options.flush_error = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount(options));
    loopback_file_server server(std::string(64 * 1024, 'Z'), flv());
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_flv_to_avi(server.url(), server.content().size()));

    ASSERT_TRUE(wait_for_page(3, std::chrono::seconds(30))) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading/Conversion Complete!"));
    EXPECT_EQ(read_file(drive->file("clip.avi")), "converted\n");
    EXPECT_FALSE(on_drive("clip.flv"));
}

INSTANTIATE_TEST_SUITE_P(Answers, NoFlushDriveTest, ::testing::Values(EINVAL, EOPNOTSUPP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == EINVAL ? "Einval" : "Eopnotsupp");
                         });

// --- a drive that refuses the title's characters -------------------------------

struct refused_case {
    const char* name;
    int error;          // how the drive refuses a name (NTFS, exFAT, FAT)
    const char* title;  // UTF-8
    const char* second_line;
};

void PrintTo(const refused_case& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedNameTest : public DriveTest, public ::testing::WithParamInterface<refused_case> {};

// The title stays as typed; the box names what the drive does not allow,
// and the drive is left as it was.
TEST_P(RefusedNameTest, TheBoxNamesTheCharactersTheDriveDoesNotAllow)
{
    const refused_case& c = GetParam();
    fault_drive_options options;
    options.refused_name_error = c.error;
    ASSERT_NO_FATAL_FAILURE(mount(options));
    loopback_file_server server(random_bytes(64 * 1024, 96));
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url(), server.content().size(), false, c.title));

    expect_download_error(c.second_line);
    EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
    EXPECT_TRUE(std::filesystem::is_empty(drive->path())) << "something was left on the drive";
}

INSTANTIATE_TEST_SUITE_P(
    Drives, RefusedNameTest,
    ::testing::Values(refused_case{"Ntfs", EINVAL, "Interview: why?",
                                   "The drive does not allow the characters : ? in file names. Please change the "
                                   "title or choose another folder."},
                      refused_case{"Exfat", ENOENT, "Say \"yes\" | no",
                                   "The drive does not allow the characters \" | in file names. Please change the "
                                   "title or choose another folder."},
                      refused_case{"Fat", EPERM, "A*B <1> or <2>",
                                   "The drive does not allow the characters * < > in file names. Please change the "
                                   "title or choose another folder."}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// --- a drive whose inode numbers change at every look ----------------------------

class UnstableInodeDriveTest : public DriveTest {
protected:
    void SetUp() override
    {
        DriveTest::SetUp();
        if (IsSkipped())
            return;
        fault_drive_options options;
        options.unstable_inodes = true;
        ASSERT_NO_FATAL_FAILURE(mount(options));
    }

    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        if (other_download >= 0)
            ::close(other_download);
        DriveTest::TearDown();
    }

    int other_download = -1;
};

// The file made for the job is the job's: no question whether to replace
// it, and the end does not take it for moved.
TEST_F(UnstableInodeDriveTest, ADownloadGoesToItsEnd)
{
    loopback_file_server server(random_bytes(1024 * 1024, 97));
    CTidemarkDlg& dlg = open_main();
    ASSERT_NO_FATAL_FAILURE(choose_mp4(server.url(), server.content().size()));
    ASSERT_TRUE(wait_for_page(3, std::chrono::seconds(30))) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
    EXPECT_TRUE(read_file(drive->file("clip.mp4")) == server.content());
}

// The conversion's end checks the converted file by its name too, and
// removes the downloaded one.
TEST_F(UnstableInodeDriveTest, AConversionGoesToItsEnd)
{
    loopback_file_server server(std::string(64 * 1024, 'Z'), flv());
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_flv_to_avi(server.url(), server.content().size()));
    ASSERT_TRUE(wait_for_page(3, std::chrono::seconds(30))) << box_texts();
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(read_file(drive->file("clip.avi")), "converted\n");
    EXPECT_FALSE(on_drive("clip.flv"));
}

// While the job takes hold of the FLV it has just made, another download
// takes the AVI's name: the job does not go on, and the empty FLV it made
// goes again.
TEST_F(UnstableInodeDriveTest, AJobThatDoesNotGoOnLeavesNothingBehind)
{
    const std::string avi = drive->file("clip.avi");
    file_lock_testing::set_lock_call([this, avi](int fd, int operation) {
        char target[PATH_MAX] = {};
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        const std::string name(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (other_download < 0 && (operation & LOCK_EX) && name.size() > 9 &&
            name.compare(name.size() - 9, 9, "/clip.flv") == 0) {
            other_download = ::open(avi.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ::flock(other_download, LOCK_EX | LOCK_NB);
        }
        return ::flock(fd, operation);
    });
    loopback_file_server server(std::string(64 * 1024, 'Z'), flv());
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_flv_to_avi(server.url(), server.content().size()));
    deliver();

    EXPECT_EQ(main->GetShownPage(), 1);
    EXPECT_TRUE(server.requests().empty()) << "the stream was asked for";
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QString::fromStdWString(FileBeingWrittenText(L"clip.avi")));
    EXPECT_FALSE(on_drive("clip.flv")) << "the empty file made for the job stays";
}

} // namespace
