#include "platform/window_handle.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct posted_message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// The one event type that wakes a window to empty its queue. The messages
// themselves travel in the record's queue, not in the event: their order and
// their hand-over between threads are then ours (under the record's mutex),
// not the event loop's.
QEvent::Type wake_event_type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

namespace detail {

// Shared by a window and every handle to it. `window` is null once the window
// is closed or destroyed; a post looks at it and queues the message under the
// same lock, so a post racing the window's destruction either lands before
// the window is closed (and is discarded with it) or sees the null.
struct window_record {
    std::mutex mutex;
    message_window* window = nullptr;
    std::deque<posted_message> queue;
    // A wake event is on its way: later posts only add to the queue, so at
    // most one wake event per window waits in the event loop.
    bool wake_pending = false;
};

}  // namespace detail

window_handle::window_handle() noexcept = default;

window_handle::window_handle(std::shared_ptr<detail::window_record> record) noexcept
    : record_(std::move(record)) {}

window_handle::operator bool() const noexcept {
    return static_cast<bool>(record_);
}

bool window_handle::is_open() const {
    if (!record_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->window != nullptr;
}

bool post_message(const window_handle& window, UINT message, WPARAM wParam, LPARAM lParam) {
    detail::window_record* record = window.record_.get();
    if (!record) {
        return false;
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    if (!record->window) {
        return false;
    }
    record->queue.push_back(posted_message{message, wParam, lParam});
    if (!record->wake_pending) {
        record->wake_pending = true;
        // Under the lock: the window cannot be destroyed between the check
        // above and this call. postEvent is safe from any thread.
        QCoreApplication::postEvent(record->window, new QEvent(wake_event_type()));
    }
    return true;
}

message_window::message_window(QObject* parent)
    : QObject(parent), record_(std::make_shared<detail::window_record>()) {
    record_->window = this;
}

message_window::message_window(handler_type handler, QObject* parent)
    : message_window(parent) {
    handler_ = std::move(handler);
}

message_window::~message_window() {
    // Before QObject's destructor runs: from here on no post reaches this
    // object. A wake event already queued is removed by QObject's destructor.
    close_handle();
}

window_handle message_window::handle() const {
    return window_handle(record_);
}

void message_window::close_handle() {
    std::deque<posted_message> dropped;
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->window = nullptr;
        dropped.swap(record_->queue);
    }
}

void message_window::on_message(UINT message, WPARAM wParam, LPARAM lParam) {
    if (handler_) {
        handler_(message, wParam, lParam);
    }
}

bool message_window::event(QEvent* e) {
    {
        // The wake event was made by the posting thread under this lock.
        // Taking it before reading the event makes the hand-over visible to
        // ThreadSanitizer, which cannot see the event loop's own locking
        // inside Qt.
        std::lock_guard<std::mutex> lock(record_->mutex);
    }
    if (e->type() == wake_event_type()) {
        deliver_queued();
        return true;
    }
    return QObject::event(e);
}

void message_window::deliver_queued() {
    // One message per wake event, and the next wake posted before the
    // handler runs: a handler that opens a modal loop (a message box) still
    // gets the following messages, in order, from inside that loop.
    posted_message m;
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->wake_pending = false;
        if (!record_->window || record_->queue.empty()) {
            return;
        }
        m = record_->queue.front();
        record_->queue.pop_front();
        if (!record_->queue.empty()) {
            record_->wake_pending = true;
            QCoreApplication::postEvent(this, new QEvent(wake_event_type()));
        }
    }
    on_message(m.message, m.wParam, m.lParam);
}

std::uint32_t tick_count() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
    // Keeps the low 32 bits, as the platform's tick count does.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace platform
