#pragma once
// Helpers for tests of windows that receive posted messages: one
// QCoreApplication for the whole test program, and a bounded wait that runs
// the event loop until a condition holds.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tidemark {
namespace testing {

// The application object every test program that posts to windows needs.
// Made on first use and kept to the end of the process: Qt does not like it
// made and destroyed again and again.
inline QCoreApplication& test_application()
{
    static int argc = 1;
    static char name[] = "tidemark_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// Runs this thread's event loop until done() is true or the limit has
// passed; returns done(). A timer wakes the loop now and then, so that a
// condition that changes without an event (another thread's work) is seen.
inline bool pump_events_until(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    test_application();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A loop object gives a thread not started by Qt its event dispatcher.
    QEventLoop loop;
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop until nothing more is waiting (a bounded number of
// rounds), for checks that something did *not* arrive.
inline void pump_pending_events()
{
    test_application();
    QEventLoop loop;
    for (int round = 0; round < 20; ++round)
        loop.processEvents(QEventLoop::AllEvents);
}

} // namespace testing
} // namespace tidemark
