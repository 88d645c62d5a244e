#pragma once
// The state behind an http_downloader: the started transfer, once the queue
// has started it, or the means to withdraw it while it still waits.

#include <atomic>

#include <boost/function.hpp>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "http/http_downloader_queue.hpp"

namespace kestrel {
namespace downloader {

class http_downloader::Impl {
public:
    // Queues the transfer; when a slot is free it is created and started
    // before this returns. A transfer that cannot be created does not make
    // this throw: it reports stateError afterwards.
    Impl(http_downloader_queue::factory_type factory, state_callback on_state);

    // Stops a started transfer (waiting for it) or withdraws a waiting one.
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Receives the started transfer from the queue and owns it from then on.
    void set_instance(http_downloader_instance* started);

    // The started transfer, or null while it waits in the queue. The owner
    // calls its pause, resume and cancel.
    http_downloader_instance* get_instance() const { return instance.load(std::memory_order_acquire); }

private:
    // Written once, by whichever thread starts the element, and read by the
    // owner's thread without a lock.
    std::atomic<http_downloader_instance*> instance;
    boost::function<void()> cancel_handle;
};

} // namespace downloader
} // namespace kestrel
