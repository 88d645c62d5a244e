// The mounts that stand for a full or a read-only disk do what the tests of
// the program expect of them, and stay inside this process.

#include "support/private_mounts.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tidemark::testing;

// Gives each test a fresh temporary folder under /tmp. Afterwards it unmounts the folder, removes
// the one file a test may leave, and removes the folder.
class PrivateMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skipped test leaves folder empty, so TearDown does nothing.
        if (!private_mounts_available())
            GTEST_SKIP() << "this process cannot have mounts of its own";
        char name[] = "/tmp/tidemark-mounts-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override
    {
        if (folder.empty())
            return;
        // Unmounting comes first, so the removals act on the folder itself rather than on the
        // mount; rmdir succeeds only on an empty folder.
        unmount(folder);
        std::remove((folder + "/kept").c_str());
        ::rmdir(folder.c_str());
    }
    std::string folder;
};

TEST_F(PrivateMounts, ASmallDiskRunsFull)
{
    ASSERT_EQ(mount_small_disk(folder, 64 * 1024), "");
    FILE* file = std::fopen((folder + "/big").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::vector<char> block(4096, 'x');
    int error = 0;
    // 64 blocks of 4096 bytes are 256 KiB, four times the 64 KiB disk. Flushing after each block
    // makes the failure show at the write that runs out of space, and the loop stops there with
    // its errno.
    for (int i = 0; i < 64 && error == 0; ++i) {
        if (std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fflush(file) != 0)
            error = errno;
    }
    std::fclose(file);
    EXPECT_EQ(error, ENOSPC);
}

TEST_F(PrivateMounts, AReadOnlyFolderRefusesWritesAndRemovalsAlike)
{
    std::ofstream(folder + "/kept") << "kept";
    ASSERT_EQ(make_read_only(folder), "");
    EXPECT_EQ(std::fopen((folder + "/new").c_str(), "wb"), nullptr);
    EXPECT_EQ(errno, EROFS);
    // Removing a file that existed before the folder was made read-only also fails with EROFS.
    EXPECT_NE(std::remove((folder + "/kept").c_str()), 0);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(unmount(folder), "");
    // After the unmount, the same removal succeeds, so the file was still there under the
    // read-only mount.
    EXPECT_EQ(std::remove((folder + "/kept").c_str()), 0);
}

} // namespace
