#include "http/http_downloader_multi.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "base/io_service_provider.hpp"
#include "base/string_conv.hpp"
#include "base/trace.hpp"
#include "http/busy_answer.hpp"
#include "http/http_headers.hpp"
#include "http/listener_call.hpp"
#include "http/reply_fault.hpp"
#include "http/transfer_factories.hpp"
#include "urdl/http_error.hpp"

namespace kestrel {
namespace downloader {

namespace {
const long poll_interval_ms = 10;
std::atomic<long> ahead_answer_limit_ms(http_downloader_multi::default_ahead_answer_limit_ms);

// What an answer to a range asked for ahead means to the chain. A host that
// allows a client few connections turns one more away at the connection
// itself, or with a "busy" status (as one that limits how often a client may
// ask does). Any other answer means what it would mean later, and is checked
// when the chain comes to it.
range_chain::ahead_outcome ahead_outcome_of(const boost::system::error_code& ec)
{
    if (ec.category() == urdl::http::error_category())
        return asks_to_come_back_later(ec) ? range_chain::busy : range_chain::answered;
    if (ec && ec != boost::asio::error::operation_aborted)
        return range_chain::not_allowed;
    return range_chain::answered;
}

// The first request's answer says the host would not take it now: busy, or
// its connection refused or reset. Requests asked for ahead at the same time
// may be why.
bool first_turned_away(const boost::system::error_code& ec)
{
    return asks_to_come_back_later(ec) || ec == boost::asio::error::connection_reset
        || ec == boost::asio::error::connection_refused || ec == boost::asio::error::eof;
}

// The server could not be reached, or its connection ended before it had
// answered: what a lost network or a server that went away for a moment
// looks like, which a later attempt may get past. Not a status or another
// answer the server gave, nor a redirect to a scheme we do not speak.
bool connection_failed(const boost::system::error_code& ec)
{
    if (!ec || ec == boost::asio::error::operation_aborted || ec == boost::asio::error::operation_not_supported)
        return false;
    const boost::system::error_category& category = ec.category();
    return category == boost::asio::error::get_system_category()
        || category == boost::asio::error::get_netdb_category()
        || category == boost::asio::error::get_addrinfo_category() || ec == boost::asio::error::eof;
}
} // namespace

// ---------------------------------------------------------------------------
// http_downloader_multi

http_downloader_multi::http_downloader_multi(const std::string& url_text, const std::string& cookie_text,
                                             const std::string& utf8_path, unsigned int chunk_size,
                                             http_downloader::state_callback state_cb,
                                             http_downloader::progress_callback progress_cb)
    : url(url_text)
    , cookies(cookie_text)
    , path(utf8_to_wide(utf8_path))
    , on_state(state_cb)
    , on_progress(progress_cb)
    , command(commandNone)
    , run_state(runIdle)
    , size_announced(false)
    , announced_total(0)
    , chunk(chunk_size)
    , io_released(false)
{
    io_service = io_service_provider::instance().get_io_service();
    const urdl::url_parts parsed(url); // throws for text that is not a URL

    boost::shared_ptr<downloader_instance_multi> io = boost::make_shared<downloader_instance_multi>(this, io_service);
    instance = io;

    // The fetch stream may only be used from the thread that runs its
    // io_service, so even the first request is started there.
    io_service->post(boost::bind(&downloader_instance_multi::start, io, parsed, cookies, path));
    // From here on only the pending operations keep the I/O object alive.
}

http_downloader_multi::~http_downloader_multi()
{
    trace_stream << "[http_downloader_multi::~http_downloader_multi] enter\n";
    cancel();
    trace_stream << "[http_downloader_multi::~http_downloader_multi] leave\n";
}

int http_downloader_multi::pause()
{
    boost::mutex::scoped_lock lock(mutex);
    // A cancel holds its caller until the transfer has ended: nothing
    // replaces it meanwhile.
    if (command != commandCancel)
        command = command_after_pause(command, run_state);
    trace_stream << "[http_downloader_multi::pause]: command " << command << "\n";
    return 1;
}

int http_downloader_multi::resume()
{
    boost::mutex::scoped_lock lock(mutex);
    if (command != commandCancel)
        command = command_after_resume(command, run_state);
    trace_stream << "[http_downloader_multi::resume]: command " << command << "\n";
    return 1;
}

int http_downloader_multi::cancel()
{
    {
        boost::mutex::scoped_lock lock(mutex);
        trace_stream << "put commandCancel\n";
        command = commandCancel;
    }
    // Without a read time-out, a server that stalls without closing would
    // keep the pending read, and so this wait, going for ever; closing the
    // connection makes that read complete at once.
    if (boost::shared_ptr<downloader_instance_multi> io = instance.lock())
        io_service->post(boost::bind(&downloader_instance_multi::close_for_cancel, io));

    // Waiting for the I/O object's destructor rather than for the expiry of
    // `instance` also covers the end of the handler that made the last
    // report, which still uses this object's callbacks.
    boost::mutex::scoped_lock lock(mutex);
    while (!io_released)
        io_gone.wait(lock);
    return 1;
}

const long http_downloader_multi::default_ahead_answer_limit_ms;

void http_downloader_multi::set_ahead_answer_limit(long milliseconds)
{
    ahead_answer_limit_ms.store(milliseconds);
}

long http_downloader_multi::ahead_answer_limit()
{
    return ahead_answer_limit_ms.load();
}

boost::system::error_code http_downloader_multi::file_error() const
{
    boost::mutex::scoped_lock lock(mutex);
    return output_error;
}

std::string http_downloader_multi::reply_fault() const
{
    boost::mutex::scoped_lock lock(mutex);
    return fault;
}

bool http_downloader_multi::announced_size(std::uint64_t& size) const
{
    boost::mutex::scoped_lock lock(mutex);
    if (!size_announced)
        return false;
    size = announced_total;
    return true;
}

std::unique_ptr<http_downloader_instance> create_http_downloader_multi(
    const std::string& url, const std::string& cookies, const std::string& path,
    http_downloader::state_callback on_state, http_downloader::progress_callback on_progress,
    unsigned int chunk)
{
    return std::unique_ptr<http_downloader_instance>(
        new http_downloader_multi(url, cookies, path, chunk, on_state, on_progress));
}

// ---------------------------------------------------------------------------
// downloader_instance_multi

namespace {

range_chain::settings chain_settings(std::uint32_t chunk)
{
    range_chain::settings s;
    s.chunk = chunk;
    s.answer_floor = std::chrono::milliseconds(http_downloader_multi::ahead_answer_limit());
    s.first_pause = std::chrono::milliseconds(http_downloader::reconnect_delay());
    s.retry_after_limit = std::chrono::milliseconds(http_downloader::retry_after_limit());
    return s;
}

} // namespace

downloader_instance_multi::downloader_instance_multi(http_downloader_multi* owner_,
                                                     const boost::shared_ptr<boost::asio::io_service>& service)
    : io_service(service)
    , current(nullptr)
    , owner(owner_)
    , chain(chain_settings(owner_->chunk))
    , total(0)
    , first_open(true)
    , size_known(false)
    , announced_size(0)
    , range_start(0)
    , reconnect_timer(*service)
    , reconnect_waiting(false)
    , attempt_held(false)
    , validators_kept(false)
    , awaited(nullptr)
    , await_timer(*service)
    , slow_first_timer(*service)
    , first_connect_pending(false)
    , whole_resource(false)
    , skip(0)
    , body_length_known(false)
    , body_length(0)
    , body_received(0)
    , cancelling(false)
    , ended(false)
    , poll_timer(*service)
    , stall(*service, http_downloader::stall_limit())
    , stall_closed(false)
{
    trace_stream << "[downloader_instance_multi::downloader_instance_multi] construct\n";
    current = &free_lane();
    current->status = lane_current;
}

downloader_instance_multi::~downloader_instance_multi()
{
    trace_stream << "[downloader_instance_multi::~downloader_instance_multi] destruct\n";
    // Notified with the lock held: once it is released the owner may be
    // gone, so nothing of it is touched after that.
    boost::mutex::scoped_lock lock(owner->mutex);
    owner->io_released = true;
    owner->io_gone.notify_all();
}

void downloader_instance_multi::start(const urdl::url_parts& url_, const std::string& cookies_,
                                      const std::wstring& path_)
{
    url = url_;
    cookies = cookies_;
    path = path_;
    const range_chain::time_point now = range_chain::clock::now();
    send_request(*current, chain.first(now));
    range_start = 0;
    stall.watch(shared_from_this());
    // A server slow to begin its first answer gets the ranges after it
    // asked for while it thinks.
    look_at_first_answer(chain.slow_first_answer_at());
}

void downloader_instance_multi::look_at_first_answer(range_chain::time_point at)
{
    slow_first_timer.expires_at(at);
    slow_first_timer.async_wait(boost::bind(&downloader_instance_multi::handle_slow_first_answer, shared_from_this(),
                                            boost::placeholders::_1));
}

void downloader_instance_multi::send_request(lane& on, const range_chain::request& r)
{
    urdl::fetch_stream& stream = on.stream;
    stream.options.put(urdl::http::user_agent(default_user_agent));
    const std::string range = r.range_value();
    http_header_list headers;
    if (!cookies.empty())
        headers.push_back(std::make_pair(std::string("Cookie"), cookies));
    headers.push_back(std::make_pair(std::string("Range"), range));
    trace_stream << "range " << range << "\n";
    stream.options.put(urdl::http::additional_headers(headers));
    // A connection kept from one range to the next saves the new one's
    // handshake and slow start: a round trip or more per range.
    stream.options.put(urdl::http::keep_connection(true));
    stream.options.put(urdl::http::connection_type("keep-alive"));

    on.ticket = r.ticket;
    stream.start_open(url, boost::bind(&downloader_instance_multi::handle_lane_open, shared_from_this(), &on,
                                       boost::placeholders::_1));
    stall.note_activity();
}

void downloader_instance_multi::close_for_cancel()
{
    cancelling = true;
    boost::system::error_code ignored;
    poll_timer.cancel(ignored);
    reconnect_timer.cancel(ignored);
    await_timer.cancel(ignored);
    slow_first_timer.cancel(ignored);
    shut_all();
    if (saving.running()) {
        // Only the drive is left to answer: it is not waited for.
        saving.abandon();
        boost::mutex::scoped_lock lock(owner->mutex);
        finish_cancelled();
    }
}

void downloader_instance_multi::shut_idle()
{
    boost::system::error_code ignored;
    for (const std::unique_ptr<lane>& each : lanes)
        if (each->status == lane_free)
            each->stream.shut(ignored);
}

void downloader_instance_multi::shut_all()
{
    boost::system::error_code ignored;
    for (const std::unique_ptr<lane>& each : lanes)
        each->stream.shut(ignored);
}

bool downloader_instance_multi::quiet() const
{
    boost::mutex::scoped_lock lock(owner->mutex);
    return owner->command == commandNone;
}

void downloader_instance_multi::handle_lane_open(lane* on, const boost::system::error_code& ec)
{
    trace_stream << "handle_open " << on->ticket << ": " << ec.value() << "\n";
    if (on->status == lane_discarded) {
        on->status = lane_free;
        return;
    }
    if (ended)
        return;
    if (on == current) {
        handle_open(ec);
        return;
    }
    // Kept, unread, until the ranges before it are complete; the server's
    // bytes wait in the connection meanwhile.
    stall.note_activity();
    on->status = lane_opened;
    on->result = ec;
    const bool was_awaited = on == awaited;
    if (was_awaited) {
        awaited = nullptr;
        boost::system::error_code ignored;
        await_timer.cancel(ignored);
    }
    if (cancelling || stall_closed) {
        // The chain waited for this one: the transfer ends with it.
        if (was_awaited) {
            current->status = lane_free;
            current = on;
            on->status = lane_current;
            handle_open(ec);
        }
        return;
    }
    const range_chain::ahead_outcome outcome = ahead_outcome_of(ec);
    if (outcome != range_chain::answered)
        trace_stream << "downloader_instance_multi: the range asked for ahead was turned away: " << ec.value()
                     << "\n";
    const http_header_list headers = split_http_headers(on->stream.reply_headers());
    chain.ahead_answered(on->ticket, outcome, range_chain::clock::now(),
                         outcome == range_chain::busy ? come_back_wait(headers) : std::chrono::milliseconds(-1));
    close_dropped();
    if (was_awaited)
        go_on();
}

void downloader_instance_multi::handle_open(const boost::system::error_code& ec)
{
    trace_stream << "handle_open" << ec.value() << "\n";

    if (cancelling) {
        boost::mutex::scoped_lock lock(owner->mutex);
        finish_cancelled();
        return;
    }
    if (stall_closed) {
        finish_refused(stall_fault(stall.limit_ms()));
        return;
    }

    const http_header_list headers = split_http_headers(current->stream.reply_headers());
    switch (ec.value()) {
    case 206:
        if (!accept_body(headers) || !accept_version(headers) || !accept_partial(headers))
            return;
        break;
    case 0:
        // The server ignored the Range header and sent the whole resource.
        if (!accept_body(headers) || !accept_version(headers) || !accept_whole())
            return;
        break;
    case 416:
    case 404:
        handle_no_more(ec, headers);
        return;
    default:
        trace_stream << "downloader_instance_multi::handle_open error: " << ec.value() << "\n";
        handle_open_failure(ec, headers);
        return;
    }
    if (!first_open && !from_first_server(headers))
        return;
    range_start = total;

    if (first_open) {
        const boost::system::error_code not_opened = file.open(wide_to_utf8(path));
        if (not_opened) {
            finish_file_error(not_opened);
            return;
        }
        first_open = false;
        boost::system::error_code ignored;
        slow_first_timer.cancel(ignored);
        keep_to_first_server();
    }
    const bool partial = ec.value() == 206;
    chain.accepted(range_chain::clock::now(), partial, partial && holds_all_asked(headers), size_known,
                   announced_size);
    close_dropped();

    bool is_quiet;
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        owner->run_state = runActive;
        is_quiet = owner->command == commandNone;
    }
    report(http_downloader::stateDownloading);
    // The next ranges are asked for at once: the server's time to answer
    // then passes while this body is read, not after it. A short range is
    // often whole in the socket's buffer by now, and would be over before a
    // request sent at its first read got its answer.
    if (is_quiet)
        start_ahead();
    continue_reading();
}

void downloader_instance_multi::handle_open_failure(const boost::system::error_code& ec,
                                                    const http_header_list& headers)
{
    if (first_open) {
        // The host may have turned the first request away because of the
        // requests asked for ahead of it: it is asked for again alone.
        if (first_turned_away(ec) && chain.first_turned_away_in_company()) {
            trace_stream << "downloader_instance_multi: the first range was turned away; asking for it alone\n";
            close_dropped();
            boost::system::error_code ignored;
            current->stream.shut(ignored);
            go_on();
            return;
        }
        // Before the download is under way the address may simply be
        // wrong, or the server not serve it: the user hears so at once.
        finish_refused(request_fault(ec, current->stream.current_url()));
        return;
    }
    // Under way, a busy server is asked again later, and one out of reach
    // like a connection that dropped.
    if (asks_to_come_back_later(ec)) {
        fail_current(request_fault(ec, current->stream.current_url()), true, come_back_wait(headers));
        return;
    }
    if (connection_failed(ec)) {
        fail_current(drop_reason(ec));
        return;
    }
    finish_refused(request_fault(ec, current->stream.current_url()));
}

void downloader_instance_multi::keep_to_first_server()
{
    first_server = current->stream.peer();
    // Without a validator nothing could tell another copy of the video
    // from this one: every range comes from the server that sent the first
    // (all connections share the addresses they go to).
    if (!carries_validator(first_validators))
        current->stream.stay_with_server();
}

bool downloader_instance_multi::from_first_server(const http_header_list& headers)
{
    if (current->stream.peer() == first_server || proves_same_version(first_validators, read_validators(headers)))
        return true;
    // Another server (the first went away, and the name led elsewhere)
    // with nothing to prove it holds the same file: none of it is
    // appended, and the download goes back to the first server.
    trace_stream << "downloader_instance_multi: an answer from another server without a matching validator\n";
    current->stream.stay_with(first_server);
    fail_current(cut_short());
    return false;
}

bool downloader_instance_multi::holds_all_asked(const http_header_list& headers) const
{
    const range_chain::request& asked = chain.current();
    if (asked.open_end)
        return false;
    // Only an answer that says it holds all that was asked, and that more
    // follows, tells where the next range starts.
    reply_range range;
    if (find_reply_range(headers, range) != reply_range_header::readable || !range.satisfied || !range.total_known)
        return false;
    return range.end == asked.end && asked.end + 1 < range.total;
}

void downloader_instance_multi::start_ahead()
{
    range_chain::request r;
    while (chain.ask_ahead(range_chain::clock::now(), r)) {
        lane& on = free_lane(r.new_connection);
        on.status = lane_opening;
        send_request(on, r);
    }
}

void downloader_instance_multi::handle_slow_first_answer(const boost::system::error_code& ec)
{
    if (ec || ended || cancelling || !first_open)
        return;
    const range_chain::time_point now = range_chain::clock::now();
    // A slow name server or connect is no slow answer; and the requests
    // ahead would each look the name up or connect again. Once the first
    // connection is made, its answer gets the time a slow one is known by.
    if (!current->stream.connected()) {
        first_connect_pending = true;
        look_at_first_answer(now + std::chrono::milliseconds(100));
        return;
    }
    if (first_connect_pending) {
        first_connect_pending = false;
        look_at_first_answer(now + range_chain::slow_first_answer);
        return;
    }
    trace_stream << "downloader_instance_multi: the first answer is slow to begin; asking ahead\n";
    if (quiet())
        start_ahead();
}

void downloader_instance_multi::go_on()
{
    const range_chain::step step = chain.next(range_chain::clock::now());
    switch (step.kind) {
    case range_chain::step::complete:
        finish_completed();
        return;
    case range_chain::step::take: {
        lane* next = lane_of(step.next.ticket);
        if (!next) {
            // The chain and the lanes always agree; should they not, the
            // range is asked for anew.
            finish_refused(request_fault(boost::asio::error::operation_aborted, url));
            return;
        }
        trace_stream << "downloader_instance_multi: going on with the range opened ahead\n";
        current->status = lane_free;
        current = next;
        current->status = lane_current;
        range_start = total;
        // The ranges after it are asked for at once, on the connection just
        // finished with first: their requests then overlap this range's
        // answer time as well as its body, which a short range leaves
        // little of. Their answers are checked as every answer is when
        // taken.
        if (quiet())
            start_ahead();
        handle_open(current->result);
        return;
    }
    case range_chain::step::await: {
        awaited = lane_of(step.next.ticket);
        if (!awaited) {
            finish_refused(request_fault(boost::asio::error::operation_aborted, url));
            return;
        }
        trace_stream << "downloader_instance_multi: waiting for the answer to the range at " << step.next.start
                     << "\n";
        await_timer.expires_at(step.until);
        await_timer.async_wait(boost::bind(&downloader_instance_multi::handle_await_timer, shared_from_this(),
                                           boost::placeholders::_1));
        return;
    }
    case range_chain::step::ask:
        trace_stream << "PART: s" << step.next.start << " e: " << step.next.end << "\n";
        current->status = lane_free;
        current = &free_lane(step.next.new_connection);
        current->status = lane_current;
        range_start = total;
        send_request(*current, step.next);
        return;
    case range_chain::step::wait:
        wait_until(step.until);
        return;
    }
}

void downloader_instance_multi::handle_await_timer(const boost::system::error_code& ec)
{
    if (ec || ended || cancelling || stall_closed || !awaited)
        return;
    trace_stream << "downloader_instance_multi: no answer in time to the range asked for ahead; asking again\n";
    awaited = nullptr;
    chain.give_up_awaited(range_chain::clock::now());
    close_dropped();
    go_on();
}

downloader_instance_multi::lane& downloader_instance_multi::free_lane(bool new_connection)
{
    lane* found = nullptr;
    for (const std::unique_ptr<lane>& each : lanes) {
        if (each->status != lane_free)
            continue;
        // A connection the server kept saves the new one's handshake and
        // slow start.
        if (each->stream.is_kept()) {
            if (!new_connection)
                return *each;
            continue;
        }
        if (!found)
            found = each.get();
    }
    if (found)
        return *found;
    lanes.emplace_back(new lane(*io_service));
    // All connections of the download go where the first went: one name
    // lookup, one server (a CDN's servers may tag one video differently).
    if (lanes.size() > 1)
        lanes.back()->stream.share_addresses_with(lanes.front()->stream);
    return *lanes.back();
}

downloader_instance_multi::lane* downloader_instance_multi::lane_of(unsigned ticket)
{
    for (const std::unique_ptr<lane>& each : lanes)
        if (each->ticket == ticket && (each->status == lane_opening || each->status == lane_opened))
            return each.get();
    return nullptr;
}

void downloader_instance_multi::close_dropped()
{
    for (unsigned ticket : chain.take_dropped()) {
        lane* each = lane_of(ticket);
        if (!each)
            continue;
        if (each == awaited) {
            awaited = nullptr;
            boost::system::error_code ignored;
            await_timer.cancel(ignored);
        }
        boost::system::error_code ignored;
        each->stream.shut(ignored);
        each->status = each->status == lane_opening ? lane_discarded : lane_free;
    }
}

void downloader_instance_multi::release(lane& done)
{
    if (done.stream.is_kept())
        return;
    // A failed close of a finished connection loses nothing: the range has
    // been read to its end, and the next request uses a new connection.
    boost::system::error_code ec;
    done.stream.shut(ec);
    if (ec)
        trace_stream << "downloader_instance_multi: closing the range failed: " << ec.value() << "\n";
}
bool downloader_instance_multi::accept_body(const http_header_list& headers)
{
    // A network's sign-in page or a server's error page, or bytes that
    // would need undoing first: none of it is the video.
    const std::string fault = answer_fault(headers);
    if (!fault.empty()) {
        trace_stream << "downloader_instance_multi: " << fault << "\n";
        finish_refused(fault);
        return false;
    }
    body_received = 0;
    body_length_known = find_content_length(headers, body_length);
    return true;
}

bool downloader_instance_multi::accept_version(const http_header_list& headers)
{
    const answer_validators validators = read_validators(headers);
    if (!validators_kept) {
        validators_kept = true;
        first_validators = validators;
        return true;
    }
    // A CDN that failed over, or a name that now leads to another server,
    // can serve a resource of the same length with other bytes.
    if (same_version(first_validators, validators))
        return true;
    trace_stream << "downloader_instance_multi: the answer is of another version of the resource\n";
    finish_refused(changed_resource_fault());
    return false;
}

bool downloader_instance_multi::accept_partial(const http_header_list& headers)
{
    whole_resource = false;
    skip = 0;
    reply_range range;
    switch (find_reply_range(headers, range)) {
    case reply_range_header::absent:
        // Nothing to check it by: its body is taken as the bytes asked for,
        // and the chain ends where the server says there is no more.
        return true;
    case reply_range_header::unreadable:
        trace_stream << "downloader_instance_multi: the Content-Range does not read\n";
        // Said as the library says any other head it cannot read.
        finish_refused(request_fault(urdl::http::malformed_response_headers, current->stream.current_url()));
        return false;
    case reply_range_header::readable:
        break;
    }
    // Bytes from elsewhere in the resource would land at the wrong place
    // of the file.
    if (!range.satisfied || range.start != chain.current().start) {
        trace_stream << "downloader_instance_multi: the range does not start at " << chain.current().start << "\n";
        finish_refused(unasked_range_fault());
        return false;
    }
    if (range.total_known && !learn_size(range.total))
        return false;
    const std::uint64_t range_length = range.end - range.start + 1;
    if (!body_length_known || range_length < body_length)
        body_length = range_length;
    body_length_known = true;
    return true;
}

bool downloader_instance_multi::accept_whole()
{
    // Appending the whole resource after the bytes already written (and
    // asking again after its end) would repeat it without end; instead its
    // body ends the transfer, and what the file already holds is skipped.
    whole_resource = true;
    skip = total;
    return !body_length_known || learn_size(body_length);
}

bool downloader_instance_multi::learn_size(std::uint64_t size)
{
    if (size_known && size != announced_size) {
        // Another resource, or another version of it: its bytes do not
        // continue the ones written.
        trace_stream << "downloader_instance_multi: the size changed from " << announced_size << " to " << size
                     << "\n";
        finish_refused(changed_resource_fault());
        return false;
    }
    size_known = true;
    announced_size = size;
    boost::mutex::scoped_lock lock(owner->mutex);
    owner->size_announced = true;
    owner->announced_total = size;
    return true;
}

void downloader_instance_multi::handle_no_more(const boost::system::error_code& ec, const http_header_list& headers)
{
    // A 416 names the size it could not serve a range of as "bytes */size".
    const int status = ec.value();
    reply_range range;
    const bool size_told = status == 416 && find_reply_range(headers, range) == reply_range_header::readable
        && !range.satisfied;

    if (first_open) {
        // Before any byte a refusal of the first range is a failure, as it
        // is for a single request; so is a resource that is empty, which is
        // never the video a person asked for.
        trace_stream << "downloader_instance_multi: the first range was refused: " << status << "\n";
        if (size_told && range.total == 0) {
            learn_size(0);
            finish_refused(empty_file_fault());
            return;
        }
        finish_refused(request_fault(ec, current->stream.current_url()));
        return;
    }
    // The end a 416 tells is that of the version it speaks for.
    if (status == 416 && !accept_version(headers))
        return;
    if (size_told && !learn_size(range.total))
        return;
    // Before the size the answers announced, it is no end but a refusal
    // of bytes the file still lacks.
    if (size_known && total != announced_size) {
        trace_stream << "downloader_instance_multi: no more before the announced size\n";
        finish_refused(request_fault(ec, current->stream.current_url()));
        return;
    }
    finish_completed();
}

void downloader_instance_multi::handle_read(bool poll, const boost::system::error_code& ec, std::size_t bytes)
{
    trace_stream << "handle_read: " << ec.value() << "\n";

    if (poll) {
        {
            boost::mutex::scoped_lock lock(owner->mutex);
            if (cancelling || owner->command == commandCancel) {
                trace_stream << "cancel\n";
                finish_cancelled();
                return;
            }
            if (owner->command != commandResume) {
                start_poll();
                return;
            }
            trace_stream << "leave paused\n";
            // The ranges opened ahead sat unread through the pause, and
            // the server may have dropped them meanwhile, as it may the
            // connections kept for later: they are asked for anew.
            chain.drop_ahead();
            close_dropped();
            shut_idle();
            owner->run_state = runActive;
            owner->command = commandNone;
            report(http_downloader::stateResumed);
        }
        // Going on may end the reply, and its end may need the mutex.
        if (attempt_held) {
            attempt_held = false;
            go_on();
            return;
        }
        continue_reading();
        return;
    }

    if (ec) {
        if (cancelling) {
            boost::mutex::scoped_lock lock(owner->mutex);
            finish_cancelled();
        } else if (stall_closed) {
            finish_refused(stall_fault(stall.limit_ms()));
        } else if (ec == boost::asio::error::eof) {
            end_of_body();
        } else {
            trace_stream << "ERROR: \n";
            trace_stream << "downloader_instance_multi::handle_read error: " << ec.value() << "\n";
            fail_current(drop_reason(ec));
        }
        return;
    }

    if (!write_data(bytes))
        return;

    boost::mutex::scoped_lock lock(owner->mutex);
    if (cancelling) {
        trace_stream << "cancel\n";
        finish_cancelled();
        return;
    }
    switch (owner->command) {
    case commandPause:
        owner->run_state = runPaused;
        owner->command = commandNone;
        report(http_downloader::statePaused);
        trace_stream << "state paused\n";
        // No read is pending while paused; the connection stays open and
        // unread until the poll sees resume or cancel.
        start_poll();
        return;
    case commandCancel:
        trace_stream << "cancel\n";
        finish_cancelled();
        return;
    case commandResume:
        // Asked for before the first range was open; nothing to resume.
        owner->command = commandNone;
        break;
    default:
        break;
    }
    lock.unlock();
    // Data has come and no pause or cancel is pending: the next range can
    // be asked for while this one arrives.
    start_ahead();
    continue_reading();
}

bool downloader_instance_multi::write_data(std::size_t bytes)
{
    trace_stream << "NORMAL: " << bytes << "\n";

    const char* data = buffer;
    std::size_t size = bytes;
    if (body_length_known && body_received + size > body_length) {
        // What runs past the announced length is not the resource (in a
        // chain it would also push every later range off its place).
        trace_stream << "downloader_instance_multi: ignoring bytes past the announced length\n";
        size = static_cast<std::size_t>(body_length - body_received);
    }
    body_received += size;
    if (skip > 0) {
        const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
        skip -= dropped;
        data += dropped;
        size -= dropped;
    }
    if (size == 0)
        return true;

    if (file.is_open()) {
        const boost::system::error_code not_written = file.write(data, size);
        if (not_written) {
            // A full disk or an I/O error: the file would lack these bytes.
            trace_stream << "downloader_instance_multi: write to the output file failed\n";
            finish_file_error(not_written);
            return false;
        }
    }
    total += size;
    chain.written(total, range_chain::clock::now());

    trace_stream << "[send progressNotify] ...\n";
    notify_listener(owner->on_progress, total);
    trace_stream << "[send progressNotify] ok \n";
    return true;
}

void downloader_instance_multi::end_of_body()
{
    release(*current);

    if (body_length_known && body_received < body_length) {
        trace_stream << "downloader_instance_multi: the answer ended after " << body_received << " of "
                     << body_length << " bytes\n";
        fail_current(cut_short());
        return;
    }
    if (whole_resource) {
        end_of_whole_resource();
        return;
    }
    if (total == range_start) {
        // Nothing said how long it was to be, and nothing came: an attempt
        // that brought nothing, however the server meant it.
        trace_stream << "downloader_instance_multi: the range arrived empty\n";
        fail_current(total == 0 ? empty_file_fault() : cut_short());
        return;
    }
    // All the answers announced is written: a request past it would only
    // wait a round trip for its 416.
    if (size_known && total >= announced_size) {
        finish_completed();
        return;
    }

    go_on();
}

void downloader_instance_multi::handle_reconnect_wait(const boost::system::error_code& ec)
{
    reconnect_waiting = false;
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        if (cancelling || ec || owner->command == commandCancel) {
            trace_stream << "cancel\n";
            finish_cancelled();
            return;
        }
        if (owner->command == commandPause) {
            // No data will come to take it with: it is taken here, and the
            // attempt waits for the resume.
            owner->run_state = runPaused;
            owner->command = commandNone;
            report(http_downloader::statePaused);
            trace_stream << "state paused\n";
            attempt_held = true;
            start_poll();
            return;
        }
    }
    go_on();
}

std::string downloader_instance_multi::cut_short() const
{
    return cut_short_fault(total, size_known, announced_size);
}

std::string downloader_instance_multi::drop_reason(const boost::system::error_code& ec) const
{
    return broken_off_fault(ec, current->stream.current_url(), total, size_known, announced_size);
}

void downloader_instance_multi::continue_reading()
{
    if (reply_complete()) {
        end_of_body();
        return;
    }
    start_read();
}

bool downloader_instance_multi::reply_complete() const
{
    return body_length_known && body_received >= body_length;
}

void downloader_instance_multi::start_read()
{
    stall.note_activity();
    // One less than the buffer holds.
    current->stream.start_read(boost::asio::buffer(buffer, sizeof(buffer) - 1),
                               boost::bind(&downloader_instance_multi::handle_read, shared_from_this(), false,
                                           boost::placeholders::_1, boost::placeholders::_2));
}

void downloader_instance_multi::start_poll()
{
    // A timer rather than a sleep, so that the shared thread goes on
    // serving the other ranged transfers while this one is paused.
    poll_timer.expires_from_now(boost::posix_time::milliseconds(poll_interval_ms));
    poll_timer.async_wait(boost::bind(&downloader_instance_multi::handle_read, shared_from_this(), true,
                                      boost::system::error_code(), std::size_t(0)));
}

void downloader_instance_multi::end_of_whole_resource()
{
    // A whole resource shorter than what was already written, or longer
    // than the size the chain learnt, is not the one the file holds.
    if (skip > 0 || (size_known && total > announced_size)) {
        trace_stream << "downloader_instance_multi: whole resource of another size\n";
        finish_refused(changed_resource_fault());
        return;
    }
    // A body without a length of its own is held to the size the chain
    // learnt from its earlier ranges: ending before it, it was cut short.
    if (size_known && total < announced_size) {
        trace_stream << "downloader_instance_multi: whole resource ended before the announced size\n";
        fail_current(cut_short());
        return;
    }
    finish_completed();
}

void downloader_instance_multi::finish_error()
{
    wind_up();
    file.close();
    report(http_downloader::stateError);
}

void downloader_instance_multi::finish_refused(const std::string& sentence)
{
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        owner->fault = sentence;
    }
    finish_error();
}

void downloader_instance_multi::finish_file_error(const boost::system::error_code& reason)
{
    trace_stream << "downloader_instance_multi: output file failed: " << reason.message() << "\n";
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        owner->output_error = reason;
    }
    finish_error();
}

void downloader_instance_multi::finish_completed()
{
    wind_up();
    // Said to be saved only once it is: on the device (a stick pulled out
    // before the kernel wrote it back fails there), and under the name the
    // user will look for it by. A drive may take long to say so: not on
    // the thread every ranged transfer shares. An empty file is refused at
    // once, with nothing to flush.
    if (total > 0)
        report(http_downloader::stateWriting);
    saving.start(*io_service, file, total,
                 boost::bind(&downloader_instance_multi::handle_saved, shared_from_this(), boost::placeholders::_1));
}

void downloader_instance_multi::handle_saved(const download_end& end)
{
    {
        // A Stop given while the file was being written ends the download
        // as at any other moment, whatever the drive answered.
        boost::mutex::scoped_lock lock(owner->mutex);
        if (cancelling || owner->command == commandCancel) {
            finish_cancelled();
            return;
        }
    }
    if (end.file_error) {
        finish_file_error(end.file_error);
        return;
    }
    if (!end.fault.empty()) {
        trace_stream << "downloader_instance_multi: not saved: " << end.fault << "\n";
        finish_refused(end.fault);
        return;
    }
    report(http_downloader::stateCompleted);
}

void downloader_instance_multi::finish_cancelled()
{
    owner->command = commandNone;
    wind_up();
    file.close();
    report(http_downloader::stateCancelled);
}

void downloader_instance_multi::check_stall()
{
    if (cancelling)
        return;
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        if (owner->run_state == runPaused || reconnect_waiting || saving.running())
            stall.note_activity();
    }
    if (!stall.stalled()) {
        stall.watch(shared_from_this());
        return;
    }
    trace_stream << "downloader_instance_multi: no byte for " << stall.limit_ms()
                 << " ms: closing the stalled connection\n";
    stall_closed = true;
    boost::system::error_code ignored;
    current->stream.shut(ignored);
    if (awaited)
        awaited->stream.shut(ignored);
}

void downloader_instance_multi::report(http_downloader::download_state_t state)
{
    notify_listener(owner->on_state, state);
}

void downloader_instance_multi::fail_current(const std::string& reason, bool busy, std::chrono::milliseconds wait)
{
    // What dropped this connection (a network gone, a laptop asleep) may
    // have left the kept ones dead without a word: a request on one would
    // wait for the stall watch, where a new connection fails at once. The
    // requests ahead stay: should their connections be dead too, reading
    // them fails, and costs only them.
    shut_idle();
    boost::system::error_code ignored;
    current->stream.shut(ignored);
    // The next answer tells afresh whether it carries the whole resource.
    whole_resource = false;
    skip = 0;
    const range_chain::retry retry = chain.failed(range_chain::clock::now(), busy, wait);
    if (retry.give_up) {
        trace_stream << "downloader_instance_multi: " << chain.fruitless_attempts()
                     << " attempts in a row brought nothing: " << reason << "\n";
        finish_refused(reason);
        return;
    }
    trace_stream << "downloader_instance_multi: the range failed (" << reason << "); asking again from " << total
                 << "\n";
    wait_until(retry.at);
}

void downloader_instance_multi::wait_until(range_chain::time_point at)
{
    reconnect_waiting = true;
    reconnect_timer.expires_at(at);
    reconnect_timer.async_wait(boost::bind(&downloader_instance_multi::handle_reconnect_wait, shared_from_this(),
                                           boost::placeholders::_1));
}

void downloader_instance_multi::wind_up()
{
    ended = true;
    boost::system::error_code ignored;
    await_timer.cancel(ignored);
    slow_first_timer.cancel(ignored);
    chain.drop_ahead();
    close_dropped();
    awaited = nullptr;
    shut_all();
}

} // namespace downloader
} // namespace kestrel
