// The session bus as the desktop code looks for it: which address is asked,
// and whether a server there answers within a time limit.

#include "platform/session_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The address is the first unix: entry with path= or abstract= in a ;-separated list; tcp:,
// autolaunch: and runtime= entries give nothing. An empty setting falls back to runtime_dir plus
// "/bus", and gives nothing when that is empty too.
TEST(SessionBus, AddressIsTheFirstUnixSocketEntry)
{
    const struct {
        const char* configured;
        const char* runtime_dir;
        const char* address;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"unix:path=/tmp/dbus-x,guid=ab12", "", "unix:path=/tmp/dbus-x,guid=ab12"},
        {"unix:abstract=/tmp/dbus-y", "", "unix:abstract=/tmp/dbus-y"},
        // Transports that are not asked are passed over.
        {"tcp:host=localhost,port=1;unix:path=/tmp/bus", "", "unix:path=/tmp/bus"},
        {"autolaunch:", "/run/user/1000", ""},
        {"unix:runtime=yes", "/run/user/1000", ""},
        // Unset: the bus in the runtime folder, as the D-Bus library does.
        {"", "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(platform::session_bus_address(c.configured, c.runtime_dir), c.address);
    }
}

// A Unix socket server that accepts and either answers the first bytes it
// gets or stays silent; it stops by itself within seconds.
class bus_stand_in {
public:
    // Binds and listens at the name; an abstract name is written after a leading NUL byte. On any
    // failure, address stays empty and no thread is started.
    bus_stand_in(const std::string& name, bool abstract, bool answers)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path + (abstract ? 1 : 0), name.data(), name.size());
        // The length covers sun_path up to the name plus one byte: the terminating zero for a
        // path, or the leading zero for an abstract name.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        // Recorded before binding, so the destructor unlinks the socket file.
        if (!abstract)
            path_ = name;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0
            || ::listen(listener_, 8) != 0)
            return;
        address = (abstract ? "unix:abstract=" : "unix:path=") + name;
        thread_ = std::thread([this, answers] { serve(answers); });
    }
    ~bus_stand_in()
    {
        // Set before join, since serve keeps looping until it sees stop_ or its 10-second limit
        // runs out.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    bus_stand_in(const bus_stand_in&) = delete;
    bus_stand_in& operator=(const bus_stand_in&) = delete;

    std::string address;

private:
    // Polls in 20 ms slices, first for a connection to accept and then for data on it. When
    // answers is set, each chunk received gets the rejection line. The loop ends on end of input,
    // on stop_ or after 10 seconds.
    void serve(bool answers)
    {
        int taken = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd one{taken < 0 ? listener_ : taken, POLLIN, 0};
            if (::poll(&one, 1, 20) <= 0)
                continue;
            if (taken < 0) {
                taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char request[64];
            if (::recv(taken, request, sizeof request, 0) <= 0)
                break;
            if (answers) {
                static const char answer[] = "REJECTED EXTERNAL\r\n";
                ::send(taken, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
        }
        // Keeps the accepted socket open until stop_, so a silent server does not close the
        // connection early.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (taken >= 0)
            ::close(taken);
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each case starts a server in a fresh temporary folder. session_bus_answers must be true only
// when bytes come back within 500 ms; a silent server and an address with nothing listening both
// give false.
TEST(SessionBus, AnswersOnlyWhenTheServerSaysSomething)
{
    char folder[] = "/tmp/tidemark-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const struct {
        const char* name;
        bool abstract;
        bool answers;
    } cases[] = {
        {"answering", false, true},
        {"silent", false, false},
        {"answering-abstract", true, true},
        {"silent-abstract", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus_stand_in bus(std::string(folder) + "/" + c.name, c.abstract, c.answers);
        ASSERT_FALSE(bus.address.empty());
        EXPECT_EQ(platform::session_bus_answers(bus.address, std::chrono::milliseconds(500)), c.answers);
    }
    // Nothing listening there at all.
    EXPECT_FALSE(platform::session_bus_answers(std::string("unix:path=") + folder + "/none",
                                               std::chrono::milliseconds(500)));
    ::rmdir(folder);
}

}  // namespace
