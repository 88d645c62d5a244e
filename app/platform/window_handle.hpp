#ifndef TIDEMARK_PLATFORM_WINDOW_HANDLE_HPP
#define TIDEMARK_PLATFORM_WINDOW_HANDLE_HPP

// Windows that worker threads post messages to.
//
// The application's workers (download, conversion, URL check) report to the
// dialogs by posting small messages: a number and two integer parameters.
// A worker holds a window_handle, never a pointer to the window, because the
// window may be closed while the worker still runs; a post to a window that is
// closed, being destroyed or gone is simply dropped.
//
// Delivery runs on Qt's event system: a message_window is a QObject, and the
// messages reach its on_message() on the thread it lives on, in the order
// they were posted (posts from several threads are ordered by the moment
// they enter the window's queue).

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

typedef unsigned int UINT;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;

// First message number free for the application's own messages.
const UINT WM_USER = 0x0400;

class message_window;

namespace detail {
struct window_record;
}

// Names a message_window. A copyable value; a default-constructed handle names
// no window. Two handles compare equal when they name the same window (or are
// both null). A handle stays valid as a value after its window is gone: posts
// to it just have no effect.
class window_handle {
public:
    window_handle() noexcept;

    explicit operator bool() const noexcept;

    // True while the window exists and has not been closed.
    bool is_open() const;

    friend bool operator==(const window_handle& a, const window_handle& b) noexcept {
        return a.record_ == b.record_;
    }
    friend bool operator!=(const window_handle& a, const window_handle& b) noexcept {
        return !(a == b);
    }
    // Allows handles as keys of ordered containers.
    friend bool operator<(const window_handle& a, const window_handle& b) noexcept {
        return a.record_.owner_before(b.record_);
    }

private:
    friend class message_window;
    friend bool post_message(const window_handle&, UINT, WPARAM, LPARAM);

    explicit window_handle(std::shared_ptr<detail::window_record> record) noexcept;

    std::shared_ptr<detail::window_record> record_;
};

// Posts asynchronously to the window's thread; safe from any thread; a post to a
// window that is closed/being destroyed/gone, or to a null handle, has no effect
// and returns false.
bool post_message(const window_handle& window, UINT message, WPARAM wParam, LPARAM lParam);

// A QObject that owns a window handle and receives posted messages, in posting
// order, on its own thread by a virtual handler; destroying it invalidates its
// handle.
//
// A dialog (a QWidget, which cannot be a second QObject) holds a
// message_window as a member and forwards on_message() to its handlers,
// either by deriving from message_window or by giving it a handler function.
class message_window : public QObject {
    Q_OBJECT
public:
    typedef std::function<void(UINT message, WPARAM wParam, LPARAM lParam)> handler_type;

    explicit message_window(QObject* parent = nullptr);
    // Messages go to `handler` unless a derived class overrides on_message().
    explicit message_window(handler_type handler, QObject* parent = nullptr);
    ~message_window() override;

    message_window(const message_window&) = delete;
    message_window& operator=(const message_window&) = delete;

    window_handle handle() const;

    // Closes the window for posting before it is destroyed: later posts and
    // messages still queued are dropped. A dialog calls this when it closes,
    // so that workers still running cannot reach a half-torn-down window.
    void close_handle();

protected:
    virtual void on_message(UINT message, WPARAM wParam, LPARAM lParam);

    bool event(QEvent* e) override;

private:
    void deliver_queued();

    handler_type handler_;
    std::shared_ptr<detail::window_record> record_;
};

// Monotonic milliseconds, wraps at 2^32 (GetTickCount stand-in). Differences
// of two readings are taken in unsigned 32-bit arithmetic, which stays right
// across the wrap for intervals under about 49 days.
std::uint32_t tick_count();

}  // namespace platform

#endif
