#include "http/downloader_instance_simple.hpp"

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "http/http_downloader_instance.hpp"
#include "http/http_downloader_simple.hpp"
#include "http/http_headers.hpp"
#include "http/listener_call.hpp"
#include "urdl/http_options.hpp"

namespace kestrel {
namespace downloader {

using boost::placeholders::_1;
using boost::placeholders::_2;

downloader_instance_simple::downloader_instance_simple(boost::asio::io_service& io_service,
                                                       http_downloader_simple* owner)
    : stream(io_service),
      buffer(),
      owner(owner),
      total(0),
      length_known(false),
      announced_length(0),
      cancel_timer(io_service),
      cancel_timer_armed(false),
      shut_by_cancel(false),
      finished(false),
      stall(io_service, http_downloader::stall_limit())
{
}

void downloader_instance_simple::start(const urdl::url_parts& url, const std::string& cookies,
                                       const std::wstring& new_path)
{
    if (&new_path != &path)
        path = new_path;
    stream.options.put(urdl::http::user_agent(default_user_agent));
    if (!cookies.empty()) {
        http_header_list headers;
        headers.push_back(std::make_pair(std::string("Cookie"), cookies));
        stream.options.put(urdl::http::additional_headers(headers));
    }
    stream.start_open(url, boost::bind(&downloader_instance_simple::handle_open, shared_from_this(), _1));
    stall.note_activity();
    stall.watch(shared_from_this());
}

void downloader_instance_simple::handle_open(const boost::system::error_code& ec)
{
    if (shut_by_cancel) {
        end_cancelled();
        return;
    }
    if (ec) {
        finish(http_downloader::stateError);
        return;
    }
    // The path crossed the factory as UTF-8; file names on this system are
    // UTF-8 bytes, so the narrow form names the same file.
    const boost::system::error_code not_opened = file.open(wide_to_utf8(path));
    if (not_opened) {
        fail_file(not_opened);
        return;
    }
    length_known = find_content_length(split_http_headers(stream.reply_headers()), announced_length);
    start_read();
    {
        // pause and resume read run_state under the mutex from other
        // threads, so it is written under it too.
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        owner->run_state = runActive;
    }
    owner->report(http_downloader::stateDownloading);
}

void downloader_instance_simple::start_read()
{
    stall.note_activity();
    stream.start_read(boost::asio::buffer(buffer),
                      boost::bind(&downloader_instance_simple::handle_read, shared_from_this(), _1, _2));
}

void downloader_instance_simple::handle_read(const boost::system::error_code& ec, std::size_t bytes)
{
    if (bytes > 0) {
        const boost::system::error_code not_written = file.write(buffer.data(), bytes);
        if (not_written) {
            // A file that misses bytes must not end as completed.
            fail_file(not_written);
            return;
        }
        total += bytes;
        notify_listener(owner->on_progress, total);
    }

    if (ec) {
        const boost::system::error_code not_closed = file.close();
        if (shut_by_cancel) {
            end_cancelled();
        } else if (not_closed) {
            fail_file(not_closed);
        } else if (ec == boost::asio::error::eof && (!length_known || total >= announced_length)) {
            finish(http_downloader::stateCompleted);
        } else {
            // Every other error, including the other errors of Asio's
            // miscellaneous category, a stalled connection that the stall
            // watch closed and a body that ended before its announced
            // length, ends the transfer as failed.
            finish(http_downloader::stateError);
        }
        return;
    }

    boost::unique_lock<boost::mutex> lock(owner->mutex);
    while (owner->command != commandNone) {
        switch (owner->command) {
        case commandPause:
            owner->run_state = runPaused;
            owner->command = commandNone;
            owner->report(http_downloader::statePaused);
            trace_stream << "state paused" << "\n";
            while (owner->command != commandResume && owner->command != commandCancel) {
                lock.unlock();
                boost::this_thread::sleep(boost::posix_time::milliseconds(100));
                lock.lock();
            }
            trace_stream << "leave paused" << "\n";
            if (owner->command == commandResume) {
                owner->run_state = runActive;
                owner->command = commandNone;
                owner->report(http_downloader::stateResumed);
            }
            break;
        case commandCancel:
            trace_stream << "cancel" << "\n";
            owner->command = commandNone;
            file.close();
            finished = true;
            cancel_timer.cancel();
            owner->report(http_downloader::stateCancelled);
            return;
        case commandResume:
            // Asked for before the open completed: the transfer is active.
            owner->command = commandNone;
            break;
        default:
            owner->command = commandNone;
            break;
        }
    }
    lock.unlock();

    start_read();
}

void downloader_instance_simple::fail_file(const boost::system::error_code& reason)
{
    trace_stream << "output file failed: " << reason.message() << "\n";
    file.close();
    {
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        owner->output_error = reason;
    }
    finish(http_downloader::stateError);
}

void downloader_instance_simple::end_cancelled()
{
    file.close();
    boost::lock_guard<boost::mutex> lock(owner->mutex);
    trace_stream << "cancel" << "\n";
    owner->command = commandNone;
    finished = true;
    cancel_timer.cancel();
    owner->report(http_downloader::stateCancelled);
}

void downloader_instance_simple::finish(http_downloader::download_state_t state)
{
    finished = true;
    cancel_timer.cancel();
    owner->report(state);
}

void downloader_instance_simple::arm_cancel_timer()
{
    if (finished || cancel_timer_armed)
        return;
    cancel_timer_armed = true;
    cancel_timer.expires_from_now(boost::posix_time::milliseconds(http_downloader_simple::cancel_grace_ms));
    cancel_timer.async_wait(boost::bind(&downloader_instance_simple::handle_cancel_timer, shared_from_this(), _1));
}

void downloader_instance_simple::check_stall()
{
    if (finished || shut_by_cancel)
        return;
    // A cancel under way closes the connection itself, and the pause wait
    // holds this thread, so a paused transfer never gets here.
    if (cancel_timer_armed)
        stall.note_activity();
    if (!stall.stalled()) {
        stall.watch(shared_from_this());
        return;
    }
    trace_stream << "no byte for " << stall.limit_ms() << " ms: closing the stalled connection" << "\n";
    boost::system::error_code ignored;
    stream.shut(ignored);
}

void downloader_instance_simple::handle_cancel_timer(const boost::system::error_code& ec)
{
    cancel_timer_armed = false;
    if (ec || finished)
        return;
    {
        // A pause given after the cancel overwrites it; then the connection
        // stays as it is.
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        if (owner->command != commandCancel)
            return;
    }
    trace_stream << "cancel: closing the stalled connection" << "\n";
    shut_by_cancel = true;
    boost::system::error_code ignored;
    stream.shut(ignored);
}

} // namespace downloader
} // namespace kestrel
