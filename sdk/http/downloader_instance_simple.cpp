#include "http/downloader_instance_simple.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "http/busy_answer.hpp"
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
      pacing(http_downloader::reconnect_delay()),
      reconnect_timer(io_service),
      reconnect_waiting(false),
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
    send_request(false);
    stall.watch(shared_from_this());
}

void downloader_instance_simple::send_request(bool continuation)
{
    http_header_list headers;
    if (!cookies.empty())
        headers.push_back(std::make_pair(std::string("Cookie"), cookies));
    if (continuation)
        headers.push_back(std::make_pair(std::string("Range"), "bytes=" + std::to_string(total) + "-"));
    stream.options.put(urdl::http::additional_headers(headers));
    stream.start_open(url, boost::bind(continuation ? &downloader_instance_simple::handle_reopen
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
    if (shut_by_stall) {
        fail_reply(stall_fault(stall.limit_ms()));
        return;
    }
    if (ec) {
        fail_reply(request_fault(ec, stream.current_url()));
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
    validators = read_validators(headers);
    first_server = stream.peer();
    // Without a validator nothing could tell another copy of the video from
    // this one: a continuation goes to this server only.
    if (!carries_validator(validators))
        stream.stay_with_server();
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
            pacing.note_progress();
            notify_listener(owner->on_progress, total);
        }
    }
    // The whole body is written: the connection's end is not waited for.
    const bool body_complete = length_known && total == announced_length;

    if (ec) {
        if (shut_by_cancel) {
            end_cancelled();
        } else if (body_complete) {
            complete();
        } else if (shut_by_stall) {
            // The server kept the connection and sent nothing: asking it
            // again would only wait as long once more.
            fail_reply(stall_fault(stall.limit_ms()));
        } else if (cancel_pending()) {
            // The user has given up on the download; its end is not asked for.
            end_cancelled();
        } else if (ec == boost::asio::error::eof && !length_known) {
            // Without a length, the end of the connection is the end of the body.
            complete();
        } else {
            // Any other end of the connection (an early close, a reset, a
            // body in garbled pieces, the other errors of Asio's
            // miscellaneous category) leaves a body short of its end.
            drop_fault = broken_off_fault(ec, stream.current_url(), total, length_known, announced_length);
            try_again();
        }
        return;
    }

    if (!take_commands())
        return;
    if (body_complete) {
        complete();
        return;
    }
    start_read();
}

bool downloader_instance_simple::take_commands()
{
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
                http_downloader_simple::pause_wait();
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
            return false;
        default:
            // A resume with nothing paused does nothing.
            owner->command = commandNone;
            break;
        }
    }
    return true;
}

void downloader_instance_simple::try_again(long wait_ms)
{
    boost::system::error_code ignored;
    stream.shut(ignored);
    if (!pacing.may_try_again()) {
        trace_stream << "connection lost: giving up after " << pacing.fruitless_attempts()
                     << " attempts that brought nothing" << "\n";
        fail_reply(drop_fault);
        return;
    }
    // A busy server's own word on when to come back counts; otherwise the
    // pause grows with each attempt.
    const long paced_ms = pacing.next_attempt();
    const long delay_ms = wait_ms >= 0 ? wait_ms : paced_ms;
    trace_stream << "connection lost (" << drop_fault << "): asking again from byte " << total << " in "
                 << delay_ms << " ms" << "\n";
    // On a timer of this transfer's own io_service: a cancel meanwhile ends
    // the wait at once (arm_cancel_timer), and the stall watch looks on.
    reconnect_waiting = true;
    stall.note_activity();
    reconnect_timer.expires_from_now(boost::posix_time::milliseconds(delay_ms));
    reconnect_timer.async_wait(
        boost::bind(&downloader_instance_simple::handle_reconnect_timer, shared_from_this(), _1));
}

void downloader_instance_simple::handle_reconnect_timer(const boost::system::error_code&)
{
    reconnect_waiting = false;
    if (finished)
        return;
    if (shut_by_cancel || cancel_pending()) {
        end_cancelled();
        return;
    }
    // A pause given during the wait holds the attempt until the resume.
    if (!take_commands())
        return;
    send_request(true);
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
    if (shut_by_stall) {
        fail_reply(stall_fault(stall.limit_ms()));
        return;
    }
    if (ec && ec.category() != urdl::http::error_category()) {
        // No answer at all (refused, reset, timed out, a name not found):
        // an attempt that brought nothing.
        drop_fault = request_fault(ec, stream.current_url());
        try_again();
        return;
    }
    const http_header_list headers = split_http_headers(stream.reply_headers());
    if (asks_to_come_back_later(ec)) {
        // A busy server (a rate limiter, a CDN under load): asked again
        // after the wait it asks for, as an attempt that brought nothing,
        // so that one that keeps refusing still ends the download, with
        // its status as the reason.
        drop_fault = request_fault(ec, stream.current_url());
        try_again(static_cast<long>(come_back_wait(headers).count()));
        return;
    }
    if (another_size(ec, headers)) {
        trace_stream << "resumed request answered with another total" << "\n";
        fail_reply(changed_resource_fault());
        return;
    }
    // Only the rest of the same resource, from the very byte asked for, may
    // be appended: a whole answer (200) would double the bytes written, an
    // answer from elsewhere would leave a gap or an overlap, and another
    // total is another resource. Anything else ends the transfer with what
    // the file holds: another status with its own reason, a server that
    // cannot continue with the reason the body broke off.
    if (ec != urdl::http::to_error_code(206)) {
        trace_stream << "resumed request answered with " << ec.value() << "\n";
        fail_reply(ec ? request_fault(ec, stream.current_url()) : drop_fault);
        return;
    }
    if (refuse_answer(headers))
        return;
    const answer_validators later = read_validators(headers);
    if (!same_version(validators, later)) {
        trace_stream << "resumed request answered with another version" << "\n";
        fail_reply(changed_resource_fault());
        return;
    }
    if (stream.peer() != first_server && !proves_same_version(validators, later)) {
        // Another server (the first went away, and the name led elsewhere)
        // with nothing to prove it holds the same file: none of it is
        // appended; the rest is asked of the first server again.
        trace_stream << "resumed request answered by another server without a matching validator" << "\n";
        stream.stay_with(first_server);
        try_again();
        return;
    }
    reply_range range;
    if (find_reply_range(headers, range) != reply_range_header::readable || !range.satisfied
        || !range.total_known || range.start != total || range.end + 1 != range.total) {
        trace_stream << "resumed request answered with another range" << "\n";
        fail_reply(drop_fault);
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

bool downloader_instance_simple::another_size(const boost::system::error_code& ec,
                                              const http_header_list& headers) const
{
    if (!length_known)
        return false;
    reply_range range;
    const bool range_read = find_reply_range(headers, range) == reply_range_header::readable && range.total_known;
    switch (ec.value()) {
    case 206:
    case 416:
        // "bytes 300-999/1000", or "bytes */1000" for a start past the end.
        return range_read && range.total != announced_length;
    case 0: {
        // The whole resource, of another length.
        std::uint64_t length = 0;
        return find_content_length(headers, length) && length != announced_length;
    }
    default:
        return false;
    }
}

void downloader_instance_simple::complete()
{
    boost::system::error_code ignored;
    stream.shut(ignored);
    // A drive may take long to say that it has the data: page 2 says so
    // meanwhile. An empty file is refused at once, with nothing to flush.
    if (total > 0)
        owner->report(http_downloader::stateWriting);
    saving.start(stream.get_io_service(), file, total,
                 boost::bind(&downloader_instance_simple::handle_saved, shared_from_this(), _1));
}

void downloader_instance_simple::handle_saved(const download_end& end)
{
    // A Stop given while the file was being written ends the download as
    // at any other moment, whatever the drive answered.
    if (cancel_pending()) {
        end_cancelled();
        return;
    }
    if (end.file_error) {
        fail_file(end.file_error);
        return;
    }
    if (!end.fault.empty()) {
        fail_reply(end.fault);
        return;
    }
    finish(http_downloader::stateCompleted);
}

void downloader_instance_simple::fail_reply(const std::string& fault)
{
    trace_stream << "transfer failed: " << fault << "\n";
    // Some file systems report a failed write only at the close: then the
    // file is what the user has to see to.
    const boost::system::error_code not_closed = file.close();
    if (not_closed) {
        fail_file(not_closed);
        return;
    }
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
    reconnect_timer.cancel();
    owner->report(http_downloader::stateCancelled);
}

void downloader_instance_simple::finish(http_downloader::download_state_t state)
{
    finished = true;
    cancel_timer.cancel();
    reconnect_timer.cancel();
    owner->report(state);
}

void downloader_instance_simple::arm_cancel_timer()
{
    if (finished)
        return;
    if (saving.running()) {
        // Only the drive is left to answer: it is not waited for.
        saving.abandon();
        end_cancelled();
        return;
    }
    if (reconnect_waiting) {
        // Nothing is pending on the network: the wait ends now, and its
        // handler takes the cancel.
        reconnect_timer.cancel();
        return;
    }
    if (cancel_timer_armed)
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
    // holds this thread, so a paused transfer never gets here. Waiting to
    // ask again, or for the drive, is no silence of the server's.
    if (cancel_timer_armed || reconnect_waiting || saving.running())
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
    if (saving.running()) {
        // The cancel came just before the end of the body, and the drive
        // is all that is left: it is not waited for.
        saving.abandon();
        end_cancelled();
        return;
    }
    trace_stream << "cancel: closing the stalled connection" << "\n";
    shut_by_cancel = true;
    boost::system::error_code ignored;
    stream.shut(ignored);
}

} // namespace downloader
} // namespace kestrel
