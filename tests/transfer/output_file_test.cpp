// The file a transfer writes: its write-back to the device starts as it is
// written, and at the end of a complete download the data reaches the
// device and the name still leads to the file written, or the download
// says why not; on a plain folder and on a drive whose inode numbers change
// at every look alike.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "http/output_file.hpp"
#include "support/fault_drive.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::output_file;
using tidemark::testing::fault_drive;
using tidemark::testing::fault_drive_options;
using tidemark::testing::scratch_folder;

enum class meanwhile { nothing, renamed, deleted, folder_deleted, replaced };

struct end_case {
    const char* name;
    meanwhile what;
    // What the device's flush answers (errno; 0: it takes the data).
    int flush_answer;
    bool moved;
    int error; // errno of the failure, 0 for none
};

// Where the file is written.
enum class drive_kind { plain, unstable_inodes };

class OutputFileEnd : public ::testing::TestWithParam<drive_kind> {};

TEST_P(OutputFileEnd, ACompleteDownloadReachesTheDeviceUnderItsName)
{
    const std::vector<end_case> cases = {
        {"nothing happened", meanwhile::nothing, 0, false, 0},
        {"renamed", meanwhile::renamed, 0, true, 0},
        {"deleted", meanwhile::deleted, 0, true, 0},
        {"folder deleted", meanwhile::folder_deleted, 0, true, 0},
        {"another file under the name", meanwhile::replaced, 0, true, 0},
        {"the device fails to take the data", meanwhile::nothing, EIO, false, EIO},
        // Some FUSE and network file systems: nothing to fail at, and the
        // name still decides.
        {"the drive offers no flush (EINVAL)", meanwhile::nothing, EINVAL, false, 0},
        {"the drive offers no flush (EOPNOTSUPP)", meanwhile::nothing, EOPNOTSUPP, false, 0},
        {"no flush offered, then renamed", meanwhile::renamed, EINVAL, true, 0},
    };
    scratch_folder scratch;
    std::unique_ptr<fault_drive> drive;
    std::string where = scratch.file("disk");
    boost::filesystem::create_directory(where);
    if (GetParam() == drive_kind::unstable_inodes) {
        if (!tidemark::testing::fault_drives_available())
            GTEST_SKIP() << "this process cannot mount a drive of its own";
        fault_drive_options options;
        options.unstable_inodes = true;
        drive.reset(new fault_drive(where, options));
        ASSERT_EQ("", drive->error());
        where = drive->path();
    }
    for (const end_case& c : cases) {
        const boost::filesystem::path folder = boost::filesystem::path(where) / "videos";
        boost::filesystem::create_directory(folder);
        const std::string path = (folder / "clip.mp4").string();
        output_file file;
        ASSERT_FALSE(file.open(path)) << c.name;
        ASSERT_FALSE(file.write("video", 5)) << c.name;
        switch (c.what) {
        case meanwhile::renamed:
            boost::filesystem::rename(path, (folder / "elsewhere.mp4").string());
            break;
        case meanwhile::deleted:
            boost::filesystem::remove(path);
            break;
        case meanwhile::folder_deleted:
            boost::filesystem::remove_all(folder);
            break;
        case meanwhile::replaced:
            boost::filesystem::remove(path);
            std::fclose(std::fopen(path.c_str(), "w"));
            break;
        default:
            break;
        }
        const int answer = c.flush_answer;
        kestrel::downloader::output_file_testing::set_sync_call([answer](int fd) {
            if (answer == 0)
                return ::fdatasync(fd);
            errno = answer;
            return -1;
        });
        bool moved = true;
        const boost::system::error_code ec = file.close_complete(moved);
        kestrel::downloader::output_file_testing::set_sync_call(nullptr);
        EXPECT_EQ(c.error, ec.value()) << c.name;
        EXPECT_EQ(c.moved, moved) << c.name;
        EXPECT_FALSE(file.is_open()) << c.name;
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, OutputFileEnd, ::testing::Values(drive_kind::plain, drive_kind::unstable_inodes),
                         [](const ::testing::TestParamInfo<drive_kind>& info) {
                             return std::string(info.param == drive_kind::plain ? "PlainFolder" : "UnstableInodes");
                         });

// A slow stick or network drive takes gigabytes in its own time: the
// write-back of each step is started as it is written (a failure of that
// hint changes nothing), so that the flush at the end waits only for the
// last of them.
TEST(OutputFile, StartsTheWriteBackOfEachStepAsItIsWritten)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> started;
    kestrel::downloader::output_file_testing::set_write_back_call(
        [&started](int, std::uint64_t offset, std::uint64_t length) {
            started.emplace_back(offset, length);
            errno = EIO;
            return -1;
        });
    scratch_folder scratch;
    const std::string path = scratch.file("clip.mp4");
    const std::uint64_t step = output_file::write_back_step;
    const std::string piece(1024 * 1024, 'v');
    {
        output_file file;
        ASSERT_FALSE(file.open(path));
        for (std::uint64_t written = 0; written < 2 * step + piece.size(); written += piece.size())
            ASSERT_FALSE(file.write(piece.data(), piece.size()));
        ASSERT_FALSE(file.close());
    }
    kestrel::downloader::output_file_testing::set_write_back_call(nullptr);
    EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, step}, {step, step}}), started);
    EXPECT_EQ(2 * step + piece.size(), boost::filesystem::file_size(path));
}

} // namespace
