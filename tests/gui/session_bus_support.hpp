#pragma once
// Session buses for the desktop tests: a private dbus-daemon, and a socket
// that takes connections and never answers (a stopped dbus-daemon).

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "gui/gui_test_support.hpp"

extern char** environ;

namespace tidemark {
namespace testing {

// A dbus-daemon of the test's own, with nothing on it; `address` is empty
// when it did not start.
//
// Started with posix_spawn, which ThreadSanitizer follows. QProcess starts
// its child with a clone that shares the parent's memory and runs code in
// it before the exec; ThreadSanitizer does not see that start, and the
// child's calls change the parent thread's record of the locks it holds,
// so that every later test of the same program reported races in code that
// holds its locks.
class private_session_bus {
public:
    private_session_bus()
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char program[] = "dbus-daemon";
        char session[] = "--session";
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, session, nofork, print, nullptr};
        if (::posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (pid_ > 0)
            address = QString::fromStdString(read_line(std::chrono::seconds(20)));
    }
    ~private_session_bus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            ::close(output_);
    }
    private_session_bus(const private_session_bus&) = delete;
    private_session_bus& operator=(const private_session_bus&) = delete;

    QString address;

private:
    // The daemon's first line of output, without its line end; empty when
    // none came within `limit`.
    std::string read_line(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char c;
            const ssize_t n = ::read(output_, &c, 1);
            if (n <= 0)
                return std::string();
            if (c == '\n')
                return line;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
};

// A Unix socket in `folder` that accepts connections and never answers.
// It holds them for at most `hold`, then closes them all (so that a client
// stuck on it is let go and a failing test ends); `released()` tells
// whether that time has come. Closed by its destructor at the latest.
class silent_session_bus {
public:
    silent_session_bus(const std::string& folder, std::chrono::milliseconds hold)
        : path_(folder + "/bus")
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || ::listen(listener_, 8) != 0)
            return;
        address = "unix:path=" + path_;
        thread_ = std::thread([this, hold] { serve(hold); });
    }
    ~silent_session_bus()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
        ::unlink(path_.c_str());
    }
    silent_session_bus(const silent_session_bus&) = delete;
    silent_session_bus& operator=(const silent_session_bus&) = delete;

    bool released() const { return released_; }

    std::string address;

private:
    void serve(std::chrono::milliseconds hold)
    {
        std::vector<int> held;
        const auto until = std::chrono::steady_clock::now() + hold;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd one{listener_, POLLIN, 0};
            if (::poll(&one, 1, 20) > 0) {
                const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken >= 0)
                    held.push_back(taken);
            }
        }
        released_ = true;
        for (int fd : held)
            ::close(fd);
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

} // namespace testing
} // namespace tidemark
