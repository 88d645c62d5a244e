#include "http/http_downloader_queue.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "base/io_service_provider.hpp"
#include "http/listener_call.hpp"

namespace kestrel {
namespace downloader {

using boost::placeholders::_1;

const std::uint32_t http_downloader_queue::max_running;

http_downloader_queue& http_downloader_queue::instance()
{
    // Created once, thread-safely, on first use; deliberately never
    // destroyed, so transfers that end while the process exits still find it.
    static http_downloader_queue* const queue = new http_downloader_queue();
    return *queue;
}

http_downloader_queue::http_downloader_queue() : running(0), last_id(0) {}

boost::function<void()> http_downloader_queue::push(factory_type factory, created_callback on_created,
                                                    state_callback on_state)
{
    std::deque<deferred> later;
    std::uint32_t id = 0;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        id = ++last_id;
        element e;
        e.id = id;
        e.factory = factory;
        e.on_created = on_created;
        e.on_state = on_state;
        e.holds = boost::make_shared<slot>();
        e.state_relay = boost::bind(&http_downloader_queue::OnElementState, this, on_state, e.holds, _1);
        elements.push_back(e);
        start_next(later);
    }
    // The caller (the UI thread, through the media downloader) gets no
    // exception and no report from inside this call, whatever the factory
    // did: a failed start reaches it as stateError, later, like any other.
    run_deferred(later, true);
    return boost::bind(&http_downloader_queue::OnCancelElement, this, id);
}

void http_downloader_queue::start_next(std::deque<deferred>& later)
{
    while (running < max_running && !elements.empty()) {
        element front = elements.front();
        std::unique_ptr<http_downloader_instance> transfer;
        if (front.factory) {
            try {
                transfer = front.factory(front.state_relay);
            } catch (...) {
                // Never leave a failing element at the head to be tried again.
                elements.pop_front();
                deferred failed;
                failed.failed_id = front.id;
                failed.failed_on_state = front.on_state;
                reporting.push_back(front.id);
                later.push_back(std::move(failed));
                // The slot is still free: give it to the next one.
                continue;
            }
        }
        if (transfer) {
            if (front.on_created) {
                front.on_created(transfer.release());
            } else {
                deferred orphan;
                orphan.orphan = std::move(transfer);
                later.push_back(std::move(orphan));
            }
        }
        front.holds->held = true;
        elements.pop_front();
        ++running;
        return;
    }
}

void http_downloader_queue::run_deferred(std::deque<deferred>& later, bool post_reports)
{
    for (deferred& d : later) {
        d.orphan.reset();
        if (d.failed_id == 0)
            continue;
        if (post_reports) {
            // The id stays in `reporting` until the report has been made, so
            // an owner that withdraws meanwhile waits for it instead of
            // being called after it has gone.
            boost::shared_ptr<boost::asio::io_service> io = io_service_provider::instance().get_io_service();
            io->post(boost::bind(&http_downloader_queue::report_failed_start, this, d.failed_id, d.failed_on_state));
        } else {
            report_failed_start(d.failed_id, d.failed_on_state);
        }
    }
    later.clear();
}

void http_downloader_queue::report_failed_start(std::uint32_t id, state_callback on_state)
{
    notify_listener(on_state, http_downloader::stateError);
    boost::lock_guard<boost::mutex> lock(mutex);
    reporting.erase(std::find(reporting.begin(), reporting.end(), id));
    reporting_done.notify_all();
}

void http_downloader_queue::OnElementState(state_callback on_state, boost::shared_ptr<slot> holds,
                                           http_downloader::download_state_t state)
{
    std::deque<deferred> later;
    switch (state) {
    case http_downloader::stateCancelled:
    case http_downloader::stateCompleted:
    case http_downloader::stateError:
    case http_downloader::statePaused: {
        boost::lock_guard<boost::mutex> lock(mutex);
        // A transfer that ends while paused gave its slot back with the pause.
        if (holds->held) {
            holds->held = false;
            OnElementDone(later);
        }
        break;
    }
    case http_downloader::stateResumed: {
        boost::lock_guard<boost::mutex> lock(mutex);
        // Taken back at once, even above the limit.
        if (!holds->held) {
            holds->held = true;
            ++running;
        }
        break;
    }
    default:
        break;
    }
    run_deferred(later);
    notify_listener(on_state, state);
}

void http_downloader_queue::OnElementDone(std::deque<deferred>& later)
{
    if (running > 0)
        --running;
    start_next(later);
}

void http_downloader_queue::OnCancelElement(std::uint32_t id)
{
    boost::unique_lock<boost::mutex> lock(mutex);
    while (std::find(reporting.begin(), reporting.end(), id) != reporting.end())
        reporting_done.wait(lock);
    for (std::deque<element>::iterator it = elements.begin(); it != elements.end(); ++it) {
        if (it->id == id) {
            std::cerr << "http_downloader_queue::OnCancelElement: found: " << id << "\n";
            elements.erase(it);
            return;
        }
    }
}

std::uint32_t http_downloader_queue::running_count() const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return running;
}

std::size_t http_downloader_queue::waiting_count() const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return elements.size();
}

std::uint32_t http_downloader_queue::last_element_id() const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return last_id;
}

} // namespace downloader
} // namespace kestrel
