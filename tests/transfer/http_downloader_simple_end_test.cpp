// The end of a single-connection download: it counts as complete only when
// the data has reached the device under the name it was written to;
// otherwise the transfer fails saying why.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "support/loopback_server.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using kestrel::downloader::http_downloader_instance;

typedef std::vector<int> states;

enum class meanwhile { nothing, file_removed, folder_removed, file_renamed, device_fails };

struct end_case {
    const char* name;
    meanwhile what;          // happens after the first byte arrived
    int file_errno;          // the transfer's file_error(); 0 for none
    const char* fault;       // its reply_fault(); null for none
};

void PrintTo(const end_case& c, std::ostream* out)
{
    *out << c.name;
}

class SimpleTransferEnd : public ::testing::TestWithParam<end_case> {
protected:
    failing_device device{false};
};

TEST_P(SimpleTransferEnd, IsCompleteOnlyOnTheDeviceUnderItsName)
{
    const end_case& c = GetParam();
    loopback_file_server server(random_bytes(1024 * 1024, 71));
    server.hold();
    scratch_folder scratch;
    const std::string folder = scratch.file("videos");
    boost::filesystem::create_directory(folder);
    const std::string path = folder + "/clip.mp4";
    state_log log;
    std::unique_ptr<http_downloader_instance> transfer = start_transfer(transfer_kind::single, server.url(), path, log);
    ASSERT_TRUE(log.wait_for(http_downloader::stateDownloading));
    switch (c.what) {
    case meanwhile::file_removed:
        boost::filesystem::remove(path);
        break;
    case meanwhile::folder_removed:
        boost::filesystem::remove_all(folder);
        break;
    case meanwhile::file_renamed:
        boost::filesystem::rename(path, folder + "/other.mp4");
        break;
    case meanwhile::device_fails:
        // A stick pulled out just before the end: the data never reaches it.
        device.fail();
        break;
    case meanwhile::nothing:
        break;
    }
    server.release();
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.file_errno, transfer->file_error().value());
    EXPECT_EQ(c.fault ? c.fault : "", transfer->reply_fault());
    transfer.reset();
    EXPECT_EQ(server.content().size(), log.progress());
    // Every end is told once the file has been written to its drive.
    EXPECT_EQ((states{2, 9, (c.fault || c.file_errno) ? 8 : 4}), log.states());
}

const char* const moved = "The file was moved or deleted while it was being written";

INSTANTIATE_TEST_SUITE_P(
    Ends, SimpleTransferEnd,
    ::testing::Values(end_case{"NothingHappened", meanwhile::nothing, 0, nullptr},
                      end_case{"FileRemoved", meanwhile::file_removed, 0, moved},
                      end_case{"FolderRemoved", meanwhile::folder_removed, 0, moved},
                      end_case{"FileRenamed", meanwhile::file_renamed, 0, moved},
                      end_case{"DeviceFailsToTakeTheData", meanwhile::device_fails, EIO, nullptr}),
    [](const ::testing::TestParamInfo<end_case>& info) { return std::string(info.param.name); });

} // namespace
