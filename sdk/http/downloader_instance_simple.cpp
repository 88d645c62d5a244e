#include "http/downloader_instance_simple.hpp"

#include <algorithm>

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
#include "http/reply_fault.hpp"
#include "urdl/http_error.hpp"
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
      sat_paused(false),
      cancel_timer(io_service),
      cancel_timer_armed(false),
      shut_by_cancel(false),
      shut_by_stall(false),
      finished(false),
      stall(io_service, http_downloader::stall_limit())
{
}

void downloader_instance_simple::start(const urdl::url_parts& new_url, const std::string& new_cookies,
                                       const std::wstring& new_path)
{
    if (&new_path != &path)
        path = new_path;
    url = new_url;
    cookies = new_cookies;
    stream.options.put(urdl::http::user_agent(default_user_agent));
    send_request(0);
    stall.watch(shared_from_this());
}

void downloader_instance_simple::send_request(std::uint64_t offset)
{
    http_header_list headers;
    if (!cookies.empty())
        headers.push_back(std::make_pair(std::string("Cookie"), cookies));
    if (offset != 0)
        headers.push_back(std::make_pair(std::string("Range"), "bytes=" + std::to_string(offset) + "-"));
    stream.options.put(urdl::http::additional_headers(headers));
    const bool resumed = offset != 0;
    stream.start_open(url, boost::bind(resumed ? &downloader_instance_simple::handle_reopen
                                               : &downloader_instance_simple::handle_open,
                                       shared_from_this(), _1));
    stall.note_activity();
}

bool downloader_instance_simple::refuse_answer(const http_header_list& headers)
{
    const std::string fault = answer_fault(headers);
    if (fault.empty())
        return false;
    fail_reply(fault);
    return true;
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
    const http_header_list headers = split_http_headers(stream.reply_headers());
    if (refuse_answer(headers))
        return;
    // The path crossed the factory as UTF-8; file names on this system are
    // UTF-8 bytes, so the narrow form names the same file.
    const boost::system::error_code not_opened = file.open(wide_to_utf8(path));
    if (not_opened) {
        fail_file(not_opened);
        return;
    }
    length_known = find_content_length(headers, announced_length);
    {
        // pause and resume read run_state under the mutex from other
        // threads, so it is written under it too.
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        owner->run_state = runActive;
        owner->size_known = length_known;
        owner->size = announced_length;
    }
    owner->report(http_downloader::stateDownloading);
    if (length_known && announced_length == 0) {
        // Nothing to wait for, whatever the server does with the connection.
        complete();
        return;
    }
    start_read();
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
        // Bytes past the announced length are not the resource's: a server
        // that sends more than it said is not written past it.
        std::size_t kept = bytes;
        if (length_known)
            kept = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, announced_length - total));
        if (kept > 0) {
            const boost::system::error_code not_written = file.write(buffer.data(), kept);
            if (not_written) {
                // A file that misses bytes must not end as completed.
                fail_file(not_written);
                return;
            }
            total += kept;
            notify_listener(owner->on_progress, total);
        }
    }
    // The whole body is written: the connection's end is not waited for.
    const bool body_complete = length_known && total == announced_length;

    if (ec) {
        if (shut_by_cancel) {
            end_cancelled();
            return;
        }
        if (body_complete) {
            complete();
            return;
        }
        if (sat_paused && !shut_by_stall && !(ec == boost::asio::error::eof && !length_known) && !cancel_pending()) {
            // Most likely the server gave up on the paused connection: the
            // bytes written stay, and the rest is asked for.
            reopen();
            return;
        }
        const boost::system::error_code not_closed = file.close();
        if (not_closed) {
            fail_file(not_closed);
        } else if (ec == boost::asio::error::eof && !length_known) {
            // Without a length, the end of the connection is the end of the body.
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
            sat_paused = true;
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

    if (body_complete) {
        complete();
        return;
    }
    start_read();
}

void downloader_instance_simple::reopen()
{
    trace_stream << "connection lost after a pause: asking again from byte " << total << "\n";
    // One new request per pause: a second loss ends the transfer.
    sat_paused = false;
    boost::system::error_code ignored;
    stream.shut(ignored);
    send_request(total);
}

bool downloader_instance_simple::cancel_pending() const
{
    boost::lock_guard<boost::mutex> lock(owner->mutex);
    return owner->command == commandCancel;
}

void downloader_instance_simple::handle_reopen(const boost::system::error_code& ec)
{
    // A Stop given while the request was sent again ends the transfer as
    // cancelled, whatever the answer.
    if (shut_by_cancel || cancel_pending()) {
        end_cancelled();
        return;
    }
    // Only the rest of the same resource, from the very byte asked for, may
    // be appended: a whole answer (200) would double the bytes written, an
    // answer from elsewhere would leave a gap or an overlap, and another
    // total is another resource. Anything else ends the transfer with what
    // the file holds.
    if (ec != urdl::http::to_error_code(206)) {
        trace_stream << "resumed request answered with " << ec.value() << "\n";
        file.close();
        finish(http_downloader::stateError);
        return;
    }
    const http_header_list headers = split_http_headers(stream.reply_headers());
    if (refuse_answer(headers))
        return;
    reply_range range;
    if (find_reply_range(headers, range) != reply_range_header::readable || !range.satisfied
        || !range.total_known || range.start != total || range.end + 1 != range.total
        || (length_known && range.total != announced_length)) {
        trace_stream << "resumed request answered with another range" << "\n";
        file.close();
        finish(http_downloader::stateError);
        return;
    }
    length_known = true;
    announced_length = range.total;
    {
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        owner->size_known = true;
        owner->size = range.total;
    }
    start_read();
}

void downloader_instance_simple::complete()
{
    boost::system::error_code ignored;
    stream.shut(ignored);
    const boost::system::error_code not_closed = file.close();
    if (not_closed) {
        fail_file(not_closed);
        return;
    }
    finish(http_downloader::stateCompleted);
}

void downloader_instance_simple::fail_reply(const std::string& fault)
{
    trace_stream << "answer refused: " << fault << "\n";
    file.close();
    {
        boost::lock_guard<boost::mutex> lock(owner->mutex);
        owner->fault = fault;
    }
    finish(http_downloader::stateError);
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
    shut_by_stall = true;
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
