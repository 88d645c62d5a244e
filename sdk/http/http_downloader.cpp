#include "http/http_downloader.hpp"

#include <atomic>

#include <boost/bind/bind.hpp>
#include <boost/thread/locks.hpp>

#include "base/string_conv.hpp"
#include "http/http_downloader_impl.hpp"
#include "http/transfer_factories.hpp"

namespace kestrel {
namespace downloader {

using boost::placeholders::_1;

namespace {
std::atomic<long> stall_limit_ms(http_downloader::default_stall_limit_ms);
std::atomic<long> reconnect_delay_ms(http_downloader::default_reconnect_delay_ms);
std::atomic<long> retry_after_limit_ms(http_downloader::default_retry_after_limit_ms);
} // namespace

const long http_downloader::default_stall_limit_ms;
const long http_downloader::default_reconnect_delay_ms;
const long http_downloader::default_retry_after_limit_ms;

void http_downloader::set_retry_after_limit(long milliseconds)
{
    retry_after_limit_ms.store(milliseconds);
}

long http_downloader::retry_after_limit()
{
    return retry_after_limit_ms.load();
}

void http_downloader::set_reconnect_delay(long milliseconds)
{
    reconnect_delay_ms.store(milliseconds);
}

long http_downloader::reconnect_delay()
{
    return reconnect_delay_ms.load();
}

void http_downloader::set_stall_limit(long milliseconds)
{
    stall_limit_ms.store(milliseconds);
}

long http_downloader::stall_limit()
{
    return stall_limit_ms.load();
}

http_downloader::http_downloader(const std::string& url, const std::string& cookies, const std::wstring& path,
                                 state_callback on_state, progress_callback on_progress)
{
    const std::string utf8_path = wide_to_utf8(path);
    http_downloader_queue::factory_type factory =
        boost::bind(&create_http_downloader_simple, url, cookies, utf8_path, _1, on_progress);
    impl_.reset(new Impl(factory, on_state));
}

http_downloader::http_downloader(const std::string& url, const std::string& cookies, const std::wstring& path,
                                 unsigned int chunk, state_callback on_state, progress_callback on_progress)
{
    const std::string utf8_path = wide_to_utf8(path);
    http_downloader_queue::factory_type factory =
        boost::bind(&create_http_downloader_multi, url, cookies, utf8_path, _1, on_progress, chunk);
    impl_.reset(new Impl(factory, on_state));
}

http_downloader::~http_downloader() = default;

http_downloader::Impl::Impl(http_downloader_queue::factory_type factory, state_callback on_state)
    : instance(nullptr)
{
    cancel_handle = http_downloader_queue::instance().push(
        factory, boost::bind(&Impl::set_instance, this, _1), on_state);
}

void http_downloader::Impl::set_instance(http_downloader_instance* started)
{
    instance.store(started, std::memory_order_release);
}

http_downloader::Impl::~Impl()
{
    if (http_downloader_instance* started = instance.load(std::memory_order_acquire)) {
        delete started;
        return;
    }
    if (cancel_handle) {
        // Withdrawing takes the queue's mutex, under which every start hands
        // its transfer over. So after it either the element was removed and
        // will never start, or it had started before and its transfer is
        // already stored here: deleting it (outside the mutex, since it
        // reports through the queue while it stops) closes the window in
        // which a start could reach an Impl that is going away.
        cancel_handle();
    }
    if (http_downloader_instance* started = instance.load(std::memory_order_acquire))
        delete started;
}

} // namespace downloader
} // namespace kestrel
