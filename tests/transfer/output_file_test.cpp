// The end of a complete download: the data reaches the device and the name
// still leads to the file written, or the download says why not.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "http/output_file.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::output_file;
using tidemark::testing::scratch_folder;

enum class meanwhile { nothing, renamed, deleted, folder_deleted, replaced, device_fails };

struct end_case {
    const char* name;
    meanwhile what;
    bool moved;
    int error; // errno of the failure, 0 for none
};

TEST(OutputFile, ACompleteDownloadReachesTheDeviceUnderItsName)
{
    const std::vector<end_case> cases = {
        {"nothing happened", meanwhile::nothing, false, 0},
        {"renamed", meanwhile::renamed, true, 0},
        {"deleted", meanwhile::deleted, true, 0},
        {"folder deleted", meanwhile::folder_deleted, true, 0},
        {"another file under the name", meanwhile::replaced, true, 0},
        {"the device fails to take the data", meanwhile::device_fails, false, EIO},
    };
    for (const end_case& c : cases) {
        scratch_folder scratch;
        const boost::filesystem::path folder = boost::filesystem::path(scratch.file("videos"));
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
        tidemark::testing::failing_device failing(c.what == meanwhile::device_fails);
        bool moved = true;
        const boost::system::error_code ec = file.close_complete(moved);
        EXPECT_EQ(c.error, ec.value()) << c.name;
        EXPECT_EQ(c.moved, moved) << c.name;
        EXPECT_FALSE(file.is_open()) << c.name;
    }
}

} // namespace
