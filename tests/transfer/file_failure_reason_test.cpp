// An output file that cannot be opened or written fails both transfers,
// and the system's reason stays with the transfer for its owner to show; a
// network failure leaves no file reason.

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "http/http_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/private_mounts.hpp"
#include "transfer/http_downloader_multi_test_support.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using namespace tidemark::testing;
using kestrel::downloader::http_downloader;

// Only small_disk and read_only_folder need a mount. full_device writes to /dev/full,
// missing_folder points into a folder that is never made, and broken_connection keeps a writable
// path but fails over the network.
enum class place { full_device, missing_folder, small_disk, read_only_folder, broken_connection };

struct reason_case {
    const char* name;
    place where;
    int expected_errno; // 0: no file reason
};

// Googletest calls this to print a case by its name in failure messages instead of dumping its
// bytes.
void PrintTo(const reason_case& c, std::ostream* out)
{
    *out << c.name;
}

// A folder of the scratch folder, with a mount on it while the test runs.
class mounted_folder {
public:
    // The folder is made at once, so "disk/out" lies in an existing folder even when no mount is
    // asked for.
    explicit mounted_folder(const std::string& path) : path_(path) { boost::filesystem::create_directory(path_); }
    ~mounted_folder()
    {
        // Unmounts only after a mount that succeeded; a failed or untried mount leaves nothing to
        // undo.
        if (mounted_)
            unmount(path_);
    }
    // Empty on success, else the system's reason.
    std::string mount(place where)
    {
        // The small disk holds 64 * 1024 = 65536 bytes, far less than the 1048576-byte body, so
        // writing runs out of space; every other place is made read-only instead.
        const std::string failed = where == place::small_disk ? mount_small_disk(path_, 64 * 1024)
                                                              : make_read_only(path_);
        mounted_ = failed.empty();
        return failed;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// Two transfer kinds combined with five cases give ten tests.
class FileFailureReason : public ::testing::TestWithParam<std::tuple<transfer_kind, reason_case>> {};

TEST_P(FileFailureReason, IsKeptWithTheError)
{
    const transfer_kind kind = std::get<0>(GetParam());
    const reason_case& c = std::get<1>(GetParam());
    const bool needs_mount = c.where == place::small_disk || c.where == place::read_only_folder;
    // Only the two mounted cases are skipped; the other three run without private mounts.
    if (needs_mount && !private_mounts_available())
        GTEST_SKIP() << "this process cannot have mounts of its own";

    loopback_file_server server(random_bytes(1024 * 1024, 43));
    // Resets its connection in mid-body.
    loopback_server breaking_server([](loopback_connection& conn) {
        conn.read_request_head();
        conn.send(http_reply(200, "OK", {{"Content-Length", "1048576"}}, std::string(1000, 'x')));
        conn.reset();
    });
    scratch_folder folder;
    mounted_folder disk(folder.file("disk"));
    if (needs_mount) {
        // Stops here on a failed mount, so a writable folder never passes for a read-only or small
        // one.
        ASSERT_EQ("", disk.mount(c.where));
    }
    std::string path = folder.file("disk/out");
    if (c.where == place::full_device)
        path = "/dev/full";
    else if (c.where == place::missing_folder)
        path = folder.file("missing/out");

    // The broken connection is asked again a few times before the end.
    reconnect_delay short_pause;
    state_log log;
    const std::string url = c.where == place::broken_connection ? breaking_server.url("/v") : server.url();
    auto transfer = start_transfer(kind, url, path, log);
    // The checks below read the final state, so the transfer must have ended first.
    ASSERT_TRUE(log.wait_for_end());
    EXPECT_EQ(http_downloader::stateError, log.states().back());
    EXPECT_EQ(0u, log.count(http_downloader::stateCompleted));
    const boost::system::error_code reason = transfer->file_error();
    if (c.expected_errno == 0) {
        EXPECT_FALSE(reason) << reason.message();
    } else {
        EXPECT_EQ(c.expected_errno, reason.value()) << reason.message();
        // Categories are singletons, so comparing addresses checks that the value is a system
        // errno and not just the same number in some other category.
        EXPECT_EQ(&boost::system::system_category(), &reason.category());
    }
    transfer.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, FileFailureReason,
    ::testing::Combine(::testing::Values(transfer_kind::single, transfer_kind::ranged),
                       ::testing::Values(reason_case{"FullDevice", place::full_device, ENOSPC},
                                         reason_case{"MissingFolder", place::missing_folder, ENOENT},
                                         reason_case{"SmallDiskRunsFull", place::small_disk, ENOSPC},
                                         reason_case{"ReadOnlyFolder", place::read_only_folder, EROFS},
                                         reason_case{"BrokenConnection", place::broken_connection, 0})),
    [](const ::testing::TestParamInfo<std::tuple<transfer_kind, reason_case>>& info) {
        // Joins the kind's name with the case name, so every one of the ten tests gets its own
        // name.
        return std::string(kind_name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

} // namespace
