#include "media/media_downloader.hpp"

#include <cmath>
#include <limits>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>

#include "base/trace.hpp"
#include "http/http_downloader_impl.hpp"
#include "http/reply_fault.hpp"
#include "media/media_downloader_impl.hpp"
#include "media/media_info_handle.hpp"
#include "media/media_url_handle.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

using boost::placeholders::_1;

namespace {

const std::uint32_t youtube_range_seconds = 35;
const std::uint32_t dailymotion_range_seconds = 23;

} // namespace

std::uint32_t media_chunk_size(std::uint64_t content_length, std::int64_t duration_ms, std::uint32_t factor)
{
    // Dividing the marker by the duration would give a size that depends
    // only on the duration's wrap-around: a few kilobytes (thousands of
    // requests) or gigabytes. One open-ended range reads the stream whole.
    if (content_length == unknown_content_length)
        return 0;
    const double length = static_cast<double>(content_length);
    const double seconds = static_cast<double>(duration_ms) / 1000.0;
    const double rate = length / seconds;
    // Truncation toward zero to 64 bits; a rate the 64-bit range cannot hold
    // gives the most negative value, as the processor's conversion does.
    const double limit = 9223372036854775808.0; // 2^63
    std::int64_t whole;
    if (std::isnan(rate) || rate >= limit || rate < -limit)
        whole = std::numeric_limits<std::int64_t>::min();
    else
        whole = static_cast<std::int64_t>(rate);
    const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
    return static_cast<std::uint32_t>(low * factor);
}

std::unique_ptr<media_downloader::Impl> create_media_downloader_impl(
    boost::shared_ptr<media_url_handle> url, boost::shared_ptr<media_info_handle> info,
    const std::wstring& path, media_downloader::state_callback on_state,
    media_downloader::progress_callback on_progress)
{
    const std::uint64_t length = url->content_length();
    const std::int64_t duration_ms = info->duration_ms();
    trace_stream << "Content Size: " << length << "\n";

    // Ranges only for a stream of known duration; the stream's own address
    // decides the service, not the page it came from.
    site_kind site = site_none;
    if (duration_ms > 0) {
        try {
            site = url_parser::detect_site(url->url());
        } catch (const boost::system::system_error&) {
            // Not a URL: no service to range for. The transfer cannot be
            // created either and reports that as an error; the caller, on
            // the UI thread, gets no exception from here.
        }
    }
    if (site == site_youtube || site == site_dailymotion) {
        const std::uint32_t seconds = site == site_youtube ? youtube_range_seconds : dailymotion_range_seconds;
        return std::unique_ptr<media_downloader::Impl>(new media_downloader_Impl(
            path, media_chunk_size(length, duration_ms, seconds), url, on_state, on_progress));
    }
    return std::unique_ptr<media_downloader::Impl>(new media_downloader_Impl(path, url, on_state, on_progress));
}

media_downloader::media_downloader(const std::wstring& path, boost::shared_ptr<media_url_handle> url,
                                   boost::shared_ptr<media_info_handle> info, state_callback on_state,
                                   progress_callback on_progress)
{
    boost::function<std::unique_ptr<Impl>()> make =
        boost::bind(&create_media_downloader_impl, url, info, path, on_state, on_progress);
    impl = make();
}

media_downloader::~media_downloader() = default;

int media_downloader::pause()
{
    return impl->pause();
}

int media_downloader::resume()
{
    return impl->resume();
}

int media_downloader::cancel()
{
    return impl->cancel();
}

boost::system::error_code media_downloader::file_error() const
{
    return impl->file_error();
}

std::string media_downloader::reply_fault() const
{
    return impl->reply_fault();
}

bool media_downloader::announced_size(std::uint64_t& size) const
{
    return impl->announced_size(size);
}

media_downloader_Impl::media_downloader_Impl(const std::wstring& path, std::uint32_t chunk,
                                             boost::shared_ptr<media_url_handle> url,
                                             media_downloader::state_callback on_state,
                                             media_downloader::progress_callback on_progress)
    : on_state_cb(on_state), on_progress_cb(on_progress), checked_size(url->content_length()), received(0)
{
    start(path, &chunk, *url);
}

media_downloader_Impl::media_downloader_Impl(const std::wstring& path, boost::shared_ptr<media_url_handle> url,
                                             media_downloader::state_callback on_state,
                                             media_downloader::progress_callback on_progress)
    : on_state_cb(on_state), on_progress_cb(on_progress), checked_size(url->content_length()), received(0)
{
    start(path, nullptr, *url);
}

void media_downloader_Impl::start(const std::wstring& path, const std::uint32_t* chunk, const media_url_handle& url)
{
    const http_downloader::state_callback states(boost::bind(&media_downloader_Impl::on_state, this, _1));
    const http_downloader::progress_callback progress(boost::bind(&media_downloader_Impl::on_progress, this, _1));
    boost::lock_guard<boost::mutex> lock(transfer_mutex);
    if (chunk)
        transfer = boost::make_shared<http_downloader>(url.url(), url.cookies(), path, *chunk, states, progress);
    else
        transfer = boost::make_shared<http_downloader>(url.url(), url.cookies(), path, states, progress);
}

media_downloader_Impl::~media_downloader_Impl()
{
    trace_stream << "destroy media_downloader::Impl" << "\n";
    // Stops a running transfer and waits for it; a cancel it reports on the
    // way still reaches the caller, whose callbacks are cleared only after.
    // The transfer's thread may look at the facade meanwhile: it is taken
    // out under the lock and stopped outside it.
    boost::shared_ptr<http_downloader> stopping;
    {
        boost::lock_guard<boost::mutex> lock(transfer_mutex);
        stopping.swap(transfer);
    }
    stopping.reset();
    on_progress_cb.clear();
    on_state_cb.clear();
}

int media_downloader_Impl::pause()
{
    http_downloader_instance* running = transfer->impl().get_instance();
    if (!running)
        return 1;
    return running->pause();
}

int media_downloader_Impl::resume()
{
    http_downloader_instance* running = transfer->impl().get_instance();
    if (!running)
        return 1;
    return running->resume();
}

int media_downloader_Impl::cancel()
{
    http_downloader_instance* running = transfer->impl().get_instance();
    if (!running)
        return 1;
    return running->cancel();
}

boost::system::error_code media_downloader_Impl::file_error() const
{
    const http_downloader_instance* running = transfer->impl().get_instance();
    return running ? running->file_error() : boost::system::error_code();
}

std::string media_downloader_Impl::reply_fault() const
{
    {
        boost::lock_guard<boost::mutex> lock(transfer_mutex);
        if (!short_fault.empty())
            return short_fault;
    }
    const http_downloader_instance* running = transfer->impl().get_instance();
    return running ? running->reply_fault() : std::string();
}

bool media_downloader_Impl::announced_size(std::uint64_t& size) const
{
    const http_downloader_instance* running = transfer->impl().get_instance();
    return running && running->announced_size(size);
}

bool media_downloader_Impl::ended_short()
{
    if (checked_size == unknown_content_length || received >= checked_size)
        return false;
    // A transfer that learnt the size from its answers has judged the end
    // against it already. The transfers report their end without holding
    // their own lock, which announced_size takes.
    boost::lock_guard<boost::mutex> lock(transfer_mutex);
    const http_downloader_instance* running = transfer ? transfer->impl().get_instance() : nullptr;
    std::uint64_t size = 0;
    return !(running && running->announced_size(size));
}

void media_downloader_Impl::on_state(http_downloader::download_state_t state)
{
    if (state == http_downloader::stateCompleted && ended_short()) {
        // The connection's end was all that ended the body: a stream that
        // broke off, not a whole one.
        trace_stream << "the stream ended after " << received << " of the " << checked_size
                     << " bytes its check announced" << "\n";
        {
            boost::lock_guard<boost::mutex> lock(transfer_mutex);
            short_fault = cut_short_fault(received, true, checked_size);
        }
        state = http_downloader::stateError;
    }
    if (on_state_cb)
        on_state_cb(static_cast<media_downloader::download_state_t>(state));
}

void media_downloader_Impl::on_progress(unsigned long long bytes)
{
    received = bytes;
    if (on_progress_cb)
        on_progress_cb(bytes);
}

} // namespace downloader
} // namespace kestrel
