// The system's requests to end the program (SIGTERM, SIGHUP, SIGINT)
// arrive as a call on the thread that watches for them, from whatever event
// loop runs there, nested loops included; the reactions the process had
// before come back when the watch ends.

#include "platform/termination_signals.hpp"

#include "platform/event_pump.hpp"

#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::termination_watch;
using tidemark::testing::pump_events_until;

extern "C" void test_reaction(int) {}

// The handler `signal` has in this process now.
void (*reaction_of(int signal))(int)
{
    struct sigaction current = {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

void set_reaction(int signal, void (*handler)(int))
{
    struct sigaction reaction = {};
    reaction.sa_handler = handler;
    sigemptyset(&reaction.sa_mask);
    ::sigaction(signal, &reaction, nullptr);
}

// Sends `signal` to this process from another process, as the system does;
// any of its threads may take it.
void send_from_outside(int signal)
{
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::kill(self, signal);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(sender, &status, 0);
}

const int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

TEST(TerminationWatch, EachSignalReachesTheHandlerOnTheWatchingThread)
{
    tidemark::testing::test_application();
    for (int signal : kSignals) {
        SCOPED_TRACE(signal);
        set_reaction(signal, test_reaction);
        {
            termination_watch watch;
            std::vector<int> received;
            std::thread::id thread;
            watch.set_handler([&](int number) {
                received.push_back(number);
                thread = std::this_thread::get_id();
            });
            EXPECT_EQ(0, platform::caught_termination_signal());
            send_from_outside(signal);
            EXPECT_TRUE(pump_events_until([&] { return !received.empty(); }));
            EXPECT_EQ(std::vector<int>{signal}, received);
            EXPECT_EQ(std::this_thread::get_id(), thread);
            EXPECT_EQ(signal, platform::caught_termination_signal());
        }
        EXPECT_EQ(test_reaction, reaction_of(signal));
        set_reaction(signal, SIG_DFL);
    }
}

// A modal dialog or a message box runs a loop of its own: the call comes
// from there. A second signal comes as a second call; the first stays the
// one recorded.
TEST(TerminationWatch, ANestedLoopTakesTheSignalsToo)
{
    tidemark::testing::test_application();
    termination_watch watch;
    std::vector<int> received;
    watch.set_handler([&](int number) { received.push_back(number); });
    bool nested = false;
    QTimer::singleShot(0, [&] {
        ::raise(SIGTERM);
        ::raise(SIGINT);
        nested = pump_events_until([&] { return received.size() >= 2; });
    });
    EXPECT_TRUE(pump_events_until([&] { return nested; }));
    EXPECT_EQ((std::vector<int>{SIGTERM, SIGINT}), received);
    EXPECT_EQ(SIGTERM, platform::caught_termination_signal());
}

// A program started with nohup, or as a background job, was told to ignore
// the hangup or Ctrl+C: it goes on ignoring them.
TEST(TerminationWatch, ASignalIgnoredBeforeStaysIgnored)
{
    tidemark::testing::test_application();
    set_reaction(SIGHUP, SIG_IGN);
    {
        termination_watch watch;
        bool called = false;
        watch.set_handler([&](int) { called = true; });
        EXPECT_EQ(SIG_IGN, reaction_of(SIGHUP));
        ::raise(SIGHUP);
        tidemark::testing::pump_pending_events();
        EXPECT_FALSE(called);
        EXPECT_EQ(0, platform::caught_termination_signal());
    }
    EXPECT_EQ(SIG_IGN, reaction_of(SIGHUP));
    set_reaction(SIGHUP, SIG_DFL);
}

}  // namespace
