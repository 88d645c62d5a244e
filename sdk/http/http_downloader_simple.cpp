#include "http/http_downloader_simple.hpp"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "http/downloader_instance_simple.hpp"
#include "http/listener_call.hpp"
#include "http/transfer_factories.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

namespace {

void run_io_service(boost::asio::io_service* io_service)
{
    io_service->run();
}

boost::mutex pause_wait_mutex;
std::function<void()> pause_wait_call;

} // namespace

namespace http_downloader_simple_testing {

void set_pause_wait(std::function<void()> wait)
{
    boost::lock_guard<boost::mutex> lock(pause_wait_mutex);
    pause_wait_call = std::move(wait);
}

} // namespace http_downloader_simple_testing

void http_downloader_simple::pause_wait()
{
    std::function<void()> call;
    {
        boost::lock_guard<boost::mutex> lock(pause_wait_mutex);
        call = pause_wait_call;
    }
    if (call)
        call();
    else
        boost::this_thread::sleep(boost::posix_time::milliseconds(100));
}

const long http_downloader_simple::cancel_grace_ms;

std::unique_ptr<http_downloader_instance> create_http_downloader_simple(
    const std::string& url, const std::string& cookies, const std::string& path,
    http_downloader::state_callback on_state, http_downloader::progress_callback on_progress)
{
    return std::unique_ptr<http_downloader_instance>(
        new http_downloader_simple(url, cookies, path, on_state, on_progress));
}

http_downloader_simple::http_downloader_simple(const std::string& url, const std::string& cookies,
                                               const std::string& path,
                                               http_downloader::state_callback on_state,
                                               http_downloader::progress_callback on_progress)
    : on_state(on_state),
      on_progress(on_progress),
      url(url),
      cookies(cookies),
      path(utf8_to_wide(path)),
      run_state(runIdle),
      command(commandNone),
      size_known(false),
      size(0),
      ended(false)
{
    {
        boost::shared_ptr<downloader_instance_simple> instance(new downloader_instance_simple(io_service, this));
        io = instance;
        instance->start(urdl::url_parts(this->url), this->cookies, this->path);
    }
    // The open is queued before the thread exists, so nothing is reported
    // from inside this constructor.
    thread = boost::make_shared<boost::thread>(boost::bind(&run_io_service, &io_service));
}

http_downloader_simple::~http_downloader_simple()
{
    trace_stream << "destroy downloader" << "\n";
    cancel();
    if (thread) {
        // The cancel ends the transfer in every phase (name lookup, connect,
        // request, reply, body, pause) within about cancel_grace_ms, since
        // it closes whatever is pending. Should an operation still hold the
        // thread long after that, stop the io_service; its pending handlers
        // are then dropped with it.
        if (!thread->timed_join(boost::posix_time::milliseconds(10 * cancel_grace_ms))) {
            trace_stream << "destroy downloader: stopping a transfer that did not end" << "\n";
            io_service.stop();
            thread->join();
        }
    }
    // The owner and the queue count on one final state: a transfer stopped
    // that way has not reported one yet.
    if (!ended)
        report(http_downloader::stateCancelled);
}

int http_downloader_simple::pause()
{
    boost::lock_guard<boost::mutex> lock(mutex);
    command = command_after_pause(command, run_state);
    trace_stream << "pause: command " << command << "\n";
    return 1;
}

int http_downloader_simple::resume()
{
    boost::lock_guard<boost::mutex> lock(mutex);
    command = command_after_resume(command, run_state);
    trace_stream << "resume: command " << command << "\n";
    return 1;
}

int http_downloader_simple::cancel()
{
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        trace_stream << "put commandCancel" << "\n";
        command = commandCancel;
    }
    // Bound the wait for a server that stalls: the transfer's thread arms a
    // timer that closes the connection if the cancel has not been taken
    // by then. After the transfer has ended nothing runs this any more.
    io_service.post(boost::bind(&http_downloader_simple::watch_cancel, this));
    return 1;
}

boost::system::error_code http_downloader_simple::file_error() const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return output_error;
}

std::string http_downloader_simple::reply_fault() const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return fault;
}

bool http_downloader_simple::announced_size(std::uint64_t& announced) const
{
    boost::lock_guard<boost::mutex> lock(mutex);
    if (size_known)
        announced = size;
    return size_known;
}

void http_downloader_simple::watch_cancel()
{
    if (boost::shared_ptr<downloader_instance_simple> instance = io.lock())
        instance->arm_cancel_timer();
}

void http_downloader_simple::report(http_downloader::download_state_t state)
{
    const bool final_state = state == http_downloader::stateCancelled || state == http_downloader::stateCompleted
        || state == http_downloader::stateError;
    if (final_state) {
        // Exactly one final state: the queue gives the slot back for it.
        if (ended)
            return;
        ended = true;
    }
    notify_listener(on_state, state);
}

} // namespace downloader
} // namespace kestrel
