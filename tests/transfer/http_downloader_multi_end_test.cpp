// The end of a ranged download: it is complete only once its bytes are on
// the device, under the name the user will look for them by; otherwise it
// fails saying why, and never reports the file as saved.

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/output_file.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
namespace fs = boost::filesystem;

// What happens to the file once its first bytes are written.
enum class meanwhile { nothing, file_deleted, file_renamed, folder_deleted };

struct end_case {
    const char* name;
    meanwhile what;
    bool device_fails; // the flush at the end fails with EIO
    int end;           // the last state reported
    std::string fault; // reply_fault() at the end
    int file_errno;    // file_error() at the end; 0: none
};

void PrintTo(const end_case& c, std::ostream* os)
{
    *os << c.name;
}

// Counts the flushes to the device, fails them when asked, and notes
// whether the download had been called complete before one.
class device {
public:
    explicit device(bool fails, const state_log& log) : fails_(fails), log_(log)
    {
        kestrel::downloader::output_file_testing::set_sync_call([this](int fd) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++flushes_;
                if (log_.count(http_downloader::stateCompleted) > 0)
                    flushed_after_complete_ = true;
            }
            if (fails_) {
                errno = EIO;
                return -1;
            }
            return ::fdatasync(fd);
        });
    }
    ~device() { kestrel::downloader::output_file_testing::set_sync_call(nullptr); }

    int flushes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushes_;
    }
    bool flushed_after_complete() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushed_after_complete_;
    }

private:
    bool fails_;
    const state_log& log_;
    mutable std::mutex mutex_;
    int flushes_ = 0;
    bool flushed_after_complete_ = false;
};

class RangedEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(RangedEnd, IsCompleteOnlyWhenTheFileIsSaved)
{
    const end_case& c = GetParam();
    loopback_file_server server(random_bytes(250, 81));
    scratch_folder scratch;
    const fs::path folder = scratch.file("videos");
    fs::create_directory(folder);
    const std::string path = (folder / "clip.mp4").string();

    // Runs on the I/O thread after the first range is written, before the
    // next is asked for.
    state_log log;
    bool done = false;
    http_downloader::progress_callback on_progress = [&](unsigned long long bytes) {
        log.on_progress(bytes);
        if (done)
            return;
        done = true;
        switch (c.what) {
        case meanwhile::file_deleted:
            fs::remove(path);
            break;
        case meanwhile::file_renamed:
            fs::rename(path, (folder / "elsewhere.mp4").string());
            break;
        case meanwhile::folder_deleted:
            fs::remove_all(folder);
            break;
        case meanwhile::nothing:
            break;
        }
    };
    device disk(c.device_fails, log);
    auto transfer = kestrel::downloader::create_http_downloader_multi(server.url(), std::string(), path,
                                                                      log.state_callback(), on_progress, 99);
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(c.fault, transfer->reply_fault());
    EXPECT_EQ(c.file_errno, transfer->file_error().value()) << transfer->file_error().message();
    transfer.reset();

    EXPECT_EQ(c.end, log.states().back());
    EXPECT_EQ(1u, log.count(c.end));
    EXPECT_EQ(1, disk.flushes());
    EXPECT_FALSE(disk.flushed_after_complete());
    EXPECT_EQ(250u, log.progress());
    if (c.what == meanwhile::nothing) {
        EXPECT_EQ(server.content(), read_file(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangedEnd,
    ::testing::Values(end_case{"NothingHappened", meanwhile::nothing, false, http_downloader::stateCompleted, "", 0},
                      end_case{"FileDeleted", meanwhile::file_deleted, false, http_downloader::stateError,
                               kestrel::downloader::moved_file_fault(), 0},
                      end_case{"FileRenamed", meanwhile::file_renamed, false, http_downloader::stateError,
                               kestrel::downloader::moved_file_fault(), 0},
                      end_case{"FolderDeleted", meanwhile::folder_deleted, false, http_downloader::stateError,
                               kestrel::downloader::moved_file_fault(), 0},
                      // A stick pulled out before the kernel wrote the data
                      // back: the system's reason is the file's failure.
                      end_case{"DeviceFailsToTakeTheData", meanwhile::nothing, true, http_downloader::stateError, "",
                               EIO}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
