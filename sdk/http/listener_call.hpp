#pragma once
// Transfers report to listeners of their owner's: the state and progress
// callbacks. What such a listener throws belongs to nobody on the
// transfer's side: let through, it would end the transfer's own thread
// (and the process), or skip what the transfer and the queue still have to
// do after the report. It is written to the trace and goes no further.

#include <exception>

#include "base/trace.hpp"

namespace kestrel {
namespace downloader {

template <typename Listener, typename Value>
void notify_listener(const Listener& listener, const Value& value) noexcept
{
    if (!listener)
        return;
    try {
        listener(value);
    } catch (const std::exception& e) {
        trace_stream << "[notify_listener] the listener threw: " << e.what() << "\n";
    } catch (...) {
        trace_stream << "[notify_listener] the listener threw\n";
    }
}

} // namespace downloader
} // namespace kestrel
