/*
 * The recorder takes every report under one mutex and wakes its waiters through a condition
 * variable, so a test can block with a time limit until a state or a byte count turns up. Its
 * callbacks hold the recorder's own address, so it must outlive any transfer built by start_multi.
 * scratch_dir gives each test its own temporary folder, which `file` paths point into and which
 * the destructor deletes.
 */
#pragma once
// What the ranged-transfer tests share: a recorder of the states and byte
// counts a transfer reports, bounded waits on it, and a scratch folder.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "http/transfer_factories.hpp"

namespace transfer_multi_test {

using kestrel::downloader::http_downloader;
using state_t = http_downloader::download_state_t;
using std::chrono::milliseconds;

// Collects what a transfer reports from the shared I/O thread.
class recorder {
public:
    // notify_all wakes every waiter, because different waits test for different conditions.
    void on_state(state_t s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(s);
        changed_.notify_all();
    }

    void on_progress(unsigned long long total)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back(total);
        changed_.notify_all();
    }

    // Binds the raw this pointer: the recorder has to stay alive for as long as the transfer can
    // still call back.
    http_downloader::state_callback state_callback() { return boost::bind(&recorder::on_state, this, boost::placeholders::_1); }
    http_downloader::progress_callback progress_callback()
    {
        return boost::bind(&recorder::on_progress, this, boost::placeholders::_1);
    }

    // Returns a copy, so the caller can look it over without holding the lock while reports keep
    // arriving.
    std::vector<state_t> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }

    unsigned long long last_progress() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Zero when no progress has been reported yet.
        return progress_.empty() ? 0 : progress_.back();
    }

    std::size_t count(state_t s) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (state_t x : states_)
            n += x == s;
        return n;
    }

    // True once `s` has been reported `times` times; false when `limit` ran out.
    bool wait_for(state_t s, std::size_t times = 1, milliseconds limit = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs under the lock, both after each notify and after spurious wakeups.
        // When the time runs out, the result is the predicate's last value.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (state_t x : states_)
                n += x == s;
            return n >= times;
        });
    }

    // Waits for one of the states that end a transfer; false on time-out.
    bool wait_for_end(milliseconds limit = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only the latest state counts, so an end state followed by any other report does not
        // satisfy the wait.
        return changed_.wait_for(lock, limit, [&] { return !states_.empty() && is_end(states_.back()); });
    }

    bool wait_for_progress(unsigned long long at_least, milliseconds limit = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only the latest total is compared, so any report at or past at_least ends the wait.
        return changed_.wait_for(lock, limit, [&] { return !progress_.empty() && progress_.back() >= at_least; });
    }

    static bool is_end(state_t s)
    {
        return s == http_downloader::stateCancelled || s == http_downloader::stateCompleted ||
               s == http_downloader::stateError;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<state_t> states_;
    std::vector<unsigned long long> progress_;
};

// A folder of its own for one test, removed with everything in it.
class scratch_dir {
public:
    scratch_dir()
    {
        // mkdtemp replaces the trailing six X's in the buffer and creates a directory under that
        // unique name. The string's contiguous storage serves as that buffer. Without a folder the
        // test cannot go on, so the process aborts.
        std::string templ = (boost::filesystem::temp_directory_path() / "tidemark-multi-XXXXXX").string();
        if (!::mkdtemp(&templ[0]))
            std::abort();
        dir_ = templ;
    }
    ~scratch_dir()
    {
        // The error_code overload keeps the destructor from throwing if removal fails.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
    boost::filesystem::path dir_;
};

inline bool file_exists(const std::string& path)
{
    return boost::filesystem::exists(path);
}

inline std::string read_file(const std::string& path)
{
    // Reads the whole file in binary. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<kestrel::downloader::http_downloader_instance> start_multi(
    const std::string& url, const std::string& path, unsigned int chunk, recorder& rec,
    const std::string& cookies = std::string())
{
    // chunk is passed on as the range size, and cookies are empty unless given.
    return kestrel::downloader::create_http_downloader_multi(url, cookies, path, rec.state_callback(),
                                                             rec.progress_callback(), chunk);
}

} // namespace transfer_multi_test
