#pragma once
// The process-wide queue of transfers: at most three run at once, the
// others wait in arrival order. The queue learns that a slot is free from
// the states the transfers report, which pass through it on their way to
// the owner's state callback.

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"

namespace kestrel {
namespace downloader {

class http_downloader_queue {
public:
    typedef http_downloader::state_callback state_callback;
    // Creates and starts a transfer that reports to the given callback.
    typedef boost::function<std::unique_ptr<http_downloader_instance>(state_callback)> factory_type;
    // Receives a created transfer and its ownership.
    typedef boost::function<void(http_downloader_instance*)> created_callback;

    // Transfers that may hold a slot at once.
    static const std::uint32_t max_running = 3;

    // The one queue of the process; created on first use, never destroyed.
    static http_downloader_queue& instance();

    // Queues a transfer and, when a slot is free, creates and starts it on
    // the calling thread before returning. The result withdraws the
    // element while it still waits; once it has started it does nothing.
    //
    // A factory that throws never reaches the caller: the element is
    // removed, keeps no slot, and stateError is reported to on_state like
    // any other end of a transfer, never from inside this call. When the
    // factory ran here, on the caller's thread, the report is made on the
    // shared I/O thread; when it ran on the thread of a transfer that freed
    // a slot, on that thread.
    boost::function<void()> push(factory_type factory, created_callback on_created, state_callback on_state);

    // Snapshots, for diagnostics and tests.
    std::uint32_t running_count() const;
    std::size_t waiting_count() const;
    std::uint32_t last_element_id() const;

    http_downloader_queue(const http_downloader_queue&) = delete;
    http_downloader_queue& operator=(const http_downloader_queue&) = delete;

private:
    // Whether a started transfer holds one of the slots; shared by the
    // relay of that transfer's states. Guarded by the queue's mutex.
    struct slot {
        bool held = false;
    };

    struct element {
        std::uint32_t id;
        factory_type factory;
        created_callback on_created;
        state_callback state_relay;
        state_callback on_state;
        boost::shared_ptr<slot> holds;
    };

    // Work that must run after the mutex is released: a failed start to
    // report, or a transfer without a receiver to delete (deleting waits
    // for the transfer, whose reports take the mutex).
    struct deferred {
        std::uint32_t failed_id = 0;
        state_callback failed_on_state;
        std::unique_ptr<http_downloader_instance> orphan;
    };

    http_downloader_queue();

    // Mutex held. Starts the oldest waiting element when a slot is free.
    void start_next(std::deque<deferred>& later);
    // Mutex free. Deletes the orphans and reports the failed starts; with
    // `post_reports`, the reports are left to the shared I/O thread, so
    // that none is made inside the caller's push.
    void run_deferred(std::deque<deferred>& later, bool post_reports = false);
    void report_failed_start(std::uint32_t id, state_callback on_state);

    void OnElementState(state_callback on_state, boost::shared_ptr<slot> holds,
                        http_downloader::download_state_t state);
    void OnElementDone(std::deque<deferred>& later);
    void OnCancelElement(std::uint32_t id);

    std::deque<element> elements;
    std::uint32_t running;
    std::uint32_t last_id;
    mutable boost::mutex mutex;

    // Ids whose failed start is being reported right now; withdrawing one of
    // them waits until the report is over, so an owner that is being
    // destroyed never has its callback run afterwards.
    std::deque<std::uint32_t> reporting;
    boost::condition_variable reporting_done;
};

} // namespace downloader
} // namespace kestrel
