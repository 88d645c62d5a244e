#pragma once
// Helpers shared by the transfer, queue and media tests: a recorder of the
// states and byte counts a transfer reports, with bounded waits, a scratch
// folder for output files, and the start of a ranged transfer.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "http/output_file.hpp"
#include "http/transfer_factories.hpp"
#include "support/loopback_server.hpp"
#include "support/test_files.hpp"

namespace tidemark {
namespace testing {

class state_log {
public:
    typedef kestrel::downloader::http_downloader http_downloader;

    void on_state(http_downloader::download_state_t state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(static_cast<int>(state));
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }

    void on_progress(unsigned long long bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes < progress_)
            progress_went_back_ = true;
        progress_ = bytes;
        ++progress_calls_;
        changed_.notify_all();
    }

    http_downloader::state_callback state_callback()
    {
        return boost::bind(&state_log::on_state, this, boost::placeholders::_1);
    }

    http_downloader::progress_callback progress_callback()
    {
        return boost::bind(&state_log::on_progress, this, boost::placeholders::_1);
    }

    // Waits until `state` has been reported `times` times; false on time-out.
    bool wait_for(int state, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state)) >= times;
        });
    }

    // How often `state` has been reported so far.
    std::size_t count(int state) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state));
    }

    // Waits until one of 3, 4 or 8 has been reported; false on time-out.
    bool wait_for_end(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_locked(); });
    }

    bool wait_for_progress(unsigned long long at_least,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return progress_ >= at_least; });
    }

    std::vector<int> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }

    std::vector<std::thread::id> state_threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

    unsigned long long progress() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

    int progress_calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_calls_;
    }

    bool progress_went_back() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_went_back_;
    }

    bool ended() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_locked();
    }

private:
    bool ended_locked() const
    {
        for (int s : states_)
            if (s == 3 || s == 4 || s == 8)
                return true;
        return false;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> states_;
    std::vector<std::thread::id> threads_;
    unsigned long long progress_ = 0;
    int progress_calls_ = 0;
    bool progress_went_back_ = false;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class scratch_folder {
public:
    scratch_folder()
        : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tidemark-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(path_);
    }
    ~scratch_folder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::wstring wfile(const std::wstring& name) const { return (path_ / name).wstring(); }

private:
    boost::filesystem::path path_;
};

inline bool file_exists(const std::string& path)
{
    return boost::filesystem::exists(path);
}

// Starts a ranged transfer (range requests of chunk + 1 bytes) reporting to `log`.
inline std::unique_ptr<kestrel::downloader::http_downloader_instance> start_multi(
    const std::string& url, const std::string& path, unsigned int chunk, state_log& log,
    const std::string& cookies = std::string())
{
    return kestrel::downloader::create_http_downloader_multi(url, cookies, path, log.state_callback(),
                                                             log.progress_callback(), chunk);
}

// The two transfers, for tests whose cases hold for both.
enum class transfer_kind { single, ranged };

inline const char* kind_name(transfer_kind kind)
{
    return kind == transfer_kind::single ? "Single" : "Ranged";
}

inline void PrintTo(transfer_kind kind, std::ostream* out)
{
    *out << kind_name(kind);
}

// Starts a transfer of that kind reporting to `log`; the ranged one asks
// for ranges of 100000 bytes.
inline std::unique_ptr<kestrel::downloader::http_downloader_instance> start_transfer(
    transfer_kind kind, const std::string& url, const std::string& path, state_log& log)
{
    if (kind == transfer_kind::ranged)
        return start_multi(url, path, 99999, log);
    return kestrel::downloader::create_http_downloader_simple(url, std::string(), path, log.state_callback(),
                                                              log.progress_callback());
}

// The same URL with another host in place of the loopback address (the
// port and path stay).
inline std::string with_host(const std::string& url, const std::string& host)
{
    const std::string loopback = "127.0.0.1";
    std::string changed = url;
    const std::size_t at = changed.find(loopback);
    if (at != std::string::npos)
        changed.replace(at, loopback.size(), host);
    return changed;
}

// The Range header of every request the server has seen, in order.
inline std::vector<std::string> range_values(const loopback_file_server& server)
{
    std::vector<std::string> values;
    for (const request_head& r : server.requests())
        values.push_back(boost::algorithm::trim_copy(r.header("Range")));
    return values;
}

// A callable that sets a flag other threads wait for, with a bound.
class latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Runs f on another thread and gives it `limit` to return. A cancel that
// hangs would hang the test, so that ends the test program at once.
inline void must_finish_within(std::function<void()> f, std::chrono::milliseconds limit)
{
    std::future<void> done = std::async(std::launch::async, f);
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "did not return within %lld ms\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    done.get();
}

// Shortens the pause before a transfer asks again for the rest of a body
// whose connection dropped, for the transfers started while it lives.
class reconnect_delay {
public:
    explicit reconnect_delay(long delay_ms = 20)
    {
        kestrel::downloader::http_downloader::set_reconnect_delay(delay_ms);
    }
    ~reconnect_delay()
    {
        kestrel::downloader::http_downloader::set_reconnect_delay(
            kestrel::downloader::http_downloader::default_reconnect_delay_ms);
    }
    reconnect_delay(const reconnect_delay&) = delete;
    reconnect_delay& operator=(const reconnect_delay&) = delete;
};

// Bounds the wait a busy server's Retry-After gets, for the transfers that
// decide to wait while it lives.
class retry_after_limit {
public:
    explicit retry_after_limit(long limit_ms)
    {
        kestrel::downloader::http_downloader::set_retry_after_limit(limit_ms);
    }
    ~retry_after_limit()
    {
        kestrel::downloader::http_downloader::set_retry_after_limit(
            kestrel::downloader::http_downloader::default_retry_after_limit_ms);
    }
    retry_after_limit(const retry_after_limit&) = delete;
    retry_after_limit& operator=(const retry_after_limit&) = delete;
};

// While it lives (and is on), every flush of a complete download to its
// device fails as a device pulled out would (EIO).
class failing_device {
public:
    explicit failing_device(bool on = true)
    {
        if (on)
            fail();
    }
    ~failing_device() { kestrel::downloader::output_file_testing::set_sync_call(nullptr); }
    failing_device(const failing_device&) = delete;
    failing_device& operator=(const failing_device&) = delete;

    void fail()
    {
        kestrel::downloader::output_file_testing::set_sync_call([](int) {
            errno = EIO;
            return -1;
        });
    }
};

} // namespace testing
} // namespace tidemark
