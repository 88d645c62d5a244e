// Posting messages to windows from worker threads: order, thread of
// delivery, and posts that race the window's close or destruction.

#include "platform/window_handle.hpp"

#include "platform/event_pump.hpp"

#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;
using platform::message_window;
using platform::post_message;
using platform::window_handle;
using tidemark::testing::pump_events_until;
using tidemark::testing::pump_pending_events;

struct received_message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::thread::id thread;
};

// A window that records what reaches it. Only the window's own thread (the
// test's main thread) touches the record.
class recording_window : public message_window {
public:
    std::vector<received_message> received;
    std::function<void(const received_message&)> also;

protected:
    void on_message(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        received.push_back(received_message{message, wParam, lParam, std::this_thread::get_id()});
        if (also)
            also(received.back());
    }
};

class WindowHandle : public ::testing::Test {
protected:
    void SetUp() override { tidemark::testing::test_application(); }
};

TEST_F(WindowHandle, NullHandleNamesNoWindowAndSwallowsPosts)
{
    window_handle none;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.is_open());
    EXPECT_FALSE(post_message(none, platform::WM_USER, 1, 2));
    EXPECT_EQ(none, window_handle());
}

TEST_F(WindowHandle, HandlesOfOneWindowCompareEqual)
{
    message_window a;
    message_window b;
    const window_handle first = a.handle();
    const window_handle copy = first;
    EXPECT_TRUE(first);
    EXPECT_EQ(first, a.handle());
    EXPECT_EQ(first, copy);
    EXPECT_NE(first, b.handle());
    EXPECT_NE(first, window_handle());
    EXPECT_TRUE(first < b.handle() || b.handle() < first);
}

TEST_F(WindowHandle, MessagesArriveInPostingOrderOnTheWindowsThread)
{
    recording_window window;
    const int count = 1000;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(post_message(window.handle(), platform::WM_USER + 5, i, -i));
    // Asynchronous: nothing is delivered inside post_message.
    EXPECT_TRUE(window.received.empty());

    ASSERT_TRUE(pump_events_until([&] { return window.received.size() == count; }));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(platform::WM_USER + 5, window.received[i].message);
        EXPECT_EQ(static_cast<WPARAM>(i), window.received[i].wParam);
        EXPECT_EQ(static_cast<LPARAM>(-i), window.received[i].lParam);
        EXPECT_EQ(std::this_thread::get_id(), window.received[i].thread);
    }
}

TEST_F(WindowHandle, PostsFromManyThreadsArriveOnceEachInTheOrderTheyWereMade)
{
    recording_window window;
    const window_handle handle = window.handle();
    const int threads = 8;
    const int per_thread = 500;

    // Posts are numbered under a lock of the test's own, so that their
    // order is defined across threads: the numbers must arrive ascending.
    std::mutex order_lock;
    LPARAM next_number = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::lock_guard<std::mutex> lock(order_lock);
                EXPECT_TRUE(post_message(handle, platform::WM_USER + 1, static_cast<WPARAM>(t), next_number++));
            }
        });
    }
    // The window's thread keeps receiving while the workers post.
    const bool all_arrived =
        pump_events_until([&] { return window.received.size() == static_cast<std::size_t>(threads * per_thread); });
    for (std::thread& w : workers)
        w.join();
    ASSERT_TRUE(all_arrived);

    for (std::size_t i = 0; i < window.received.size(); ++i) {
        EXPECT_EQ(static_cast<LPARAM>(i), window.received[i].lParam);
        EXPECT_EQ(std::this_thread::get_id(), window.received[i].thread);
    }
    pump_pending_events();
    EXPECT_EQ(static_cast<std::size_t>(threads * per_thread), window.received.size());
}

TEST_F(WindowHandle, MessagesQueuedWhenTheWindowClosesAreDropped)
{
    recording_window window;
    const window_handle handle = window.handle();
    ASSERT_TRUE(post_message(handle, platform::WM_USER, 1, 0));
    ASSERT_TRUE(post_message(handle, platform::WM_USER, 2, 0));
    window.close_handle();

    EXPECT_FALSE(handle.is_open());
    EXPECT_FALSE(post_message(handle, platform::WM_USER, 3, 0));
    pump_pending_events();
    EXPECT_TRUE(window.received.empty());
}

TEST_F(WindowHandle, AHandlerThatClosesTheWindowStopsTheRest)
{
    recording_window window;
    window.also = [&window](const received_message& m) {
        if (m.wParam == 2)
            window.close_handle();
    };
    for (WPARAM i = 1; i <= 4; ++i)
        ASSERT_TRUE(post_message(window.handle(), platform::WM_USER, i, 0));
    pump_events_until([&] { return window.received.size() >= 2; });
    pump_pending_events();
    ASSERT_EQ(2u, window.received.size());
    EXPECT_EQ(2u, window.received[1].wParam);
}

TEST_F(WindowHandle, AModalLoopInsideAHandlerStillGetsTheFollowingMessagesInOrder)
{
    // A handler that shows a message box runs a nested event loop; the
    // messages posted after the one it handles must still arrive, in order,
    // from inside that loop.
    recording_window window;
    window.also = [&window](const received_message& m) {
        if (m.wParam != 1)
            return;
        pump_events_until([&] { return window.received.size() == 3; });
        window.received.push_back(received_message{0, 99, 0, std::this_thread::get_id()});
    };
    for (WPARAM i = 1; i <= 3; ++i)
        ASSERT_TRUE(post_message(window.handle(), platform::WM_USER, i, 0));
    ASSERT_TRUE(pump_events_until([&] { return window.received.size() == 4; }));
    std::vector<WPARAM> order;
    for (const received_message& m : window.received)
        order.push_back(m.wParam);
    EXPECT_EQ((std::vector<WPARAM>{1, 2, 3, 99}), order);
}

TEST_F(WindowHandle, PostsRacingTheWindowsDestructionAreSafeAndHaveNoEffect)
{
    // Workers post as fast as they can while the window's thread receives,
    // then destroys the window. Every post either reached the window before
    // the destruction or returned false; none after it returns true. Run
    // under ThreadSanitizer this also shows the hand-over is race-free.
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        std::unique_ptr<recording_window> window(new recording_window);
        const window_handle handle = window->handle();
        std::atomic<bool> destroyed(false);
        std::atomic<int> accepted(0);
        std::atomic<int> accepted_after(0);
        std::atomic<int> started(0);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                started.fetch_add(1);
                // Bounded: stops after the destruction, or after 200,000 posts.
                for (int i = 0; i < 200000; ++i) {
                    const bool was_destroyed = destroyed.load();
                    const bool ok = post_message(handle, platform::WM_USER, 7, i);
                    if (ok) {
                        accepted.fetch_add(1);
                        if (was_destroyed)
                            accepted_after.fetch_add(1);
                    }
                    if (was_destroyed)
                        break;
                }
            });
        }
        // Receive some of the posts, then destroy while posts keep coming.
        pump_events_until([&] { return started.load() == 4 && window->received.size() > 50; });
        window.reset();
        destroyed.store(true);
        for (std::thread& w : workers)
            w.join();
        pump_pending_events();

        EXPECT_EQ(0, accepted_after.load());
        EXPECT_FALSE(handle.is_open());
        EXPECT_FALSE(post_message(handle, platform::WM_USER, 7, 0));
    }
}

TEST_F(WindowHandle, AWindowGivenAHandlerFunctionPassesMessagesToIt)
{
    std::vector<UINT> seen;
    message_window window([&seen](UINT message, WPARAM, LPARAM) { seen.push_back(message); });
    ASSERT_TRUE(post_message(window.handle(), platform::WM_USER + 3, 0, 0));
    ASSERT_TRUE(post_message(window.handle(), platform::WM_USER + 4, 0, 0));
    ASSERT_TRUE(pump_events_until([&] { return seen.size() == 2; }));
    EXPECT_EQ((std::vector<UINT>{platform::WM_USER + 3, platform::WM_USER + 4}), seen);
}

TEST_F(WindowHandle, AWindowOnAWorkerThreadReceivesThere)
{
    // A window lives on the thread that made it; its messages are handled
    // there, whoever posts them.
    std::mutex lock;
    std::vector<std::thread::id> handled_on;
    std::thread::id worker_id;
    std::atomic<bool> done(false);
    std::atomic<bool> ready(false);
    window_handle handle;
    std::thread worker([&] {
        // The thread's event loop exists before anyone can post to it, as it
        // does for a window on the user-interface thread.
        QEventLoop loop;
        message_window window([&](UINT, WPARAM, LPARAM) {
            std::lock_guard<std::mutex> l(lock);
            handled_on.push_back(std::this_thread::get_id());
            if (handled_on.size() == 3)
                done = true;
        });
        {
            std::lock_guard<std::mutex> l(lock);
            handle = window.handle();
            worker_id = std::this_thread::get_id();
        }
        ready = true;
        pump_events_until([&] { return done.load(); });
    });
    ASSERT_TRUE(pump_events_until([&] { return ready.load(); }));
    window_handle target;
    {
        std::lock_guard<std::mutex> l(lock);
        target = handle;
    }
    for (int i = 0; i < 3; ++i)
        post_message(target, platform::WM_USER, 0, 0);
    worker.join();
    std::lock_guard<std::mutex> l(lock);
    ASSERT_EQ(3u, handled_on.size());
    for (const std::thread::id& id : handled_on)
        EXPECT_EQ(worker_id, id);
    EXPECT_FALSE(post_message(target, platform::WM_USER, 0, 0));
}

}  // namespace
