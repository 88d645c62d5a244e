// A drive that takes its time with the end of a download (a USB stick or a
// network drive still writing back what it was given): the transfer says it
// is writing the file, a Stop meanwhile ends it as cancelled at once (the
// file is closed when the drive is done, nobody waiting for it), and every
// other ranged transfer goes on meanwhile on the thread they share.

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "http/output_file.hpp"
#include "transfer/transfer_test_support.hpp"

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;
using std::chrono::milliseconds;

namespace {

// The file an open descriptor of this process leads to.
std::string descriptor_target(int fd)
{
    char target[PATH_MAX] = {};
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Whether a descriptor of this process has `path` open.
bool open_here(const std::string& path)
{
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(fds))
        if (entry->d_name[0] != '.' && descriptor_target(std::atoi(entry->d_name)) == path)
            found = true;
    ::closedir(fds);
    return found;
}

bool closed_soon(const std::string& path)
{
    for (int look = 0; look < 500; ++look) {
        if (!open_here(path))
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// The flush of one file waits until the test lets it go, as a slow drive's
// does; every other file's goes through.
class held_flush {
public:
    explicit held_flush(const std::string& path) : shared_(std::make_shared<shared>())
    {
        const std::shared_ptr<shared> state = shared_;
        kestrel::downloader::output_file_testing::set_sync_call([state, path](int fd) {
            if (descriptor_target(fd) == path) {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->entered = true;
                state->changed.notify_all();
                state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
            }
            return ::fdatasync(fd);
        });
    }
    ~held_flush()
    {
        release();
        kestrel::downloader::output_file_testing::set_sync_call(nullptr);
    }
    held_flush(const held_flush&) = delete;
    held_flush& operator=(const held_flush&) = delete;

    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        return shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->entered; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->released = true;
        shared_->changed.notify_all();
    }

private:
    struct shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<shared> shared_;
};

class SlowFlush : public ::testing::TestWithParam<transfer_kind> {};

TEST_P(SlowFlush, AStopWhileTheDriveTakesTheFileEndsTheDownloadAtOnce)
{
    loopback_file_server server(random_bytes(300000, 91));
    scratch_folder folder;
    const std::string path = folder.file("clip.mp4");
    held_flush drive(path);
    state_log log;
    std::unique_ptr<kestrel::downloader::http_downloader_instance> transfer =
        start_transfer(GetParam(), server.url(), path, log);
    ASSERT_TRUE(drive.wait_entered());
    EXPECT_EQ(http_downloader::stateWriting, log.states().back());

    // The owner stops the transfer and lets it go, as the program does.
    std::future<void> stopped = std::async(std::launch::async, [&] {
        transfer->cancel();
        transfer.reset();
    });
    const bool at_once = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!at_once)
        drive.release(); // so that the test can end
    ASSERT_TRUE(at_once) << "the Stop waited for the drive";
    EXPECT_EQ(http_downloader::stateCancelled, log.states().back());
    // The flush still has the file, and closes it at its end.
    EXPECT_TRUE(open_here(path));
    drive.release();
    EXPECT_TRUE(closed_soon(path));
    EXPECT_EQ(0u, log.count(http_downloader::stateCompleted));
    EXPECT_EQ(1u, log.count(http_downloader::stateCancelled));
}

INSTANTIATE_TEST_SUITE_P(Transfers, SlowFlush, ::testing::Values(transfer_kind::single, transfer_kind::ranged),
                         [](const ::testing::TestParamInfo<transfer_kind>& info) {
                             return std::string(kind_name(info.param));
                         });

TEST(SlowFlushOfOne, EveryOtherRangedTransferGoesOnMeanwhile)
{
    loopback_file_server first(random_bytes(300000, 92));
    loopback_file_server second(random_bytes(300000, 93));
    second.hold();
    scratch_folder folder;
    held_flush drive(folder.file("first.mp4"));
    state_log first_log;
    state_log second_log;
    auto a = start_multi(first.url(), folder.file("first.mp4"), 99999, first_log);
    auto b = start_multi(second.url(), folder.file("second.mp4"), 99999, second_log);
    ASSERT_TRUE(drive.wait_entered());

    // The second one's bytes come only now, while the first one's drive
    // still has not answered.
    second.release();
    const bool second_ended = second_log.wait_for(http_downloader::stateCompleted, 1, milliseconds(10000));
    EXPECT_EQ(http_downloader::stateWriting, first_log.states().back());
    drive.release();
    ASSERT_TRUE(second_ended) << "the second transfer waited for the first one's drive";
    EXPECT_EQ(second.content().size(), second_log.progress());
    EXPECT_EQ(second.content(), read_file(folder.file("second.mp4")));

    ASSERT_TRUE(first_log.wait_for(http_downloader::stateCompleted));
    EXPECT_EQ(first.content(), read_file(folder.file("first.mp4")));
    a.reset();
    b.reset();
}

} // namespace
