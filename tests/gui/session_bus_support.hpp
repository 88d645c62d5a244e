#pragma once
// Session buses for the desktop tests: a private dbus-daemon, and a socket
// that takes connections and never answers (a stopped dbus-daemon).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "gui/gui_test_support.hpp"

namespace tidemark {
namespace testing {

// A dbus-daemon of the test's own, with nothing on it; `address` is empty
// when it did not start.
class private_session_bus {
public:
    private_session_bus()
    {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (daemon_.waitForStarted(10000)
            && gui_pump_until([&] { return daemon_.canReadLine(); }, std::chrono::seconds(20)))
            address = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~private_session_bus()
    {
        daemon_.kill();
        daemon_.waitForFinished(10000);
    }
    private_session_bus(const private_session_bus&) = delete;
    private_session_bus& operator=(const private_session_bus&) = delete;

    QString address;

private:
    QProcess daemon_;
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
