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
// Ranges smaller than this are asked for one after the other: such a range
// is over in about the time its request takes, and a next range opened
// ahead would mostly be thrown away whenever a server cuts its answers
// short.
const std::uint64_t min_range_ahead = 64 * 1024;

// A host that allows a client one connection at a time turns the second
// away: at the connection itself, or with a "busy" status. Any other
// answer to a range asked for ahead means what it would mean later.
bool turned_away(const boost::system::error_code& ec)
{
    if (ec.category() == urdl::http::error_category())
        return ec.value() == 429 || ec.value() == 503;
    return ec && ec != boost::asio::error::operation_aborted;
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
    io_service->post(boost::bind(&downloader_instance_multi::open, io, parsed, cookies, std::uint64_t(0),
                                 std::int64_t(chunk), path));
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

downloader_instance_multi::downloader_instance_multi(http_downloader_multi* owner_,
                                                     const boost::shared_ptr<boost::asio::io_service>& service)
    : io_service(service)
    , current(nullptr)
    , owner(owner_)
    , total(0)
    , first_open(true)
    , size_known(false)
    , announced_size(0)
    , range_start(0)
    , pacing(http_downloader::reconnect_delay())
    , reconnect_timer(*service)
    , reconnect_waiting(false)
    , attempt_held(false)
    , validators_kept(false)
    , requested_start(0)
    , asking_ahead(false)
    , in_flight_cap(1 + range_depth::max_ahead)
    , keeping_connections(true)
    , awaited(nullptr)
    , ahead_timer(*service)
    , whole_resource(false)
    , skip(0)
    , body_length_known(false)
    , body_length(0)
    , body_received(0)
    , cancelling(false)
    , poll_timer(*service)
    , stall(*service, http_downloader::stall_limit())
    , stall_watched(false)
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

void downloader_instance_multi::open(const urdl::url_parts& url_, const std::string& cookies_, std::uint64_t start,
                                     std::int64_t end, const std::wstring& path_)
{
    if (&url_ != &url)
        url = url_;
    if (&cookies_ != &cookies)
        cookies = cookies_;
    if (&path_ != &path && !path_.empty())
        path = path_;

    requested_start = start;
    send_request(*current, start, end);
    if (!stall_watched) {
        stall_watched = true;
        stall.watch(shared_from_this());
    }
}

void downloader_instance_multi::send_request(lane& on, std::uint64_t start, std::int64_t end)
{
    urdl::fetch_stream& stream = on.stream;
    stream.options.put(urdl::http::user_agent(default_user_agent));
    std::string range = "bytes=" + std::to_string(start) + "-";
    if (end > 0)
        range += std::to_string(end);
    http_header_list headers;
    if (!cookies.empty())
        headers.push_back(std::make_pair(std::string("Cookie"), cookies));
    headers.push_back(std::make_pair(std::string("Range"), range));
    trace_stream << "range " << range << "\n";
    stream.options.put(urdl::http::additional_headers(headers));
    // A connection kept from one range to the next saves the new one's
    // handshake and slow start: a round trip or more per range.
    stream.options.put(urdl::http::keep_connection(keeping_connections));
    stream.options.put(urdl::http::connection_type(keeping_connections ? "keep-alive" : "close"));

    on.start = start;
    on.asked_at = std::chrono::steady_clock::now();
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
    ahead_timer.cancel(ignored);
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

void downloader_instance_multi::handle_lane_open(lane* on, const boost::system::error_code& ec)
{
    trace_stream << "handle_open " << on->start << ": " << ec.value() << "\n";
    if (ec.value() == 206 || !ec)
        depth.note_answer(std::chrono::steady_clock::now() - on->asked_at);
    if (on->status == lane_discarded) {
        on->status = lane_free;
        return;
    }
    if (on == awaited) {
        // The current range is complete already: this is its successor's
        // open, and goes on with the chain.
        awaited = nullptr;
        boost::system::error_code ignored;
        ahead_timer.cancel(ignored);
        stall.note_activity();
        if (!cancelling && !stall_closed && turned_away(ec)) {
            // Asked for again alone; on the connection kept from the range
            // before when there is one, which a host that counts a client's
            // connections has let through.
            on->stream.shut(ignored);
            on->status = lane_free;
            current = &free_lane();
            current->status = lane_current;
            refuse_ahead(*on);
            open_next_range();
            return;
        }
        handle_open(ec);
        return;
    }
    if (on == current) {
        handle_open(ec);
        return;
    }
    // Kept, unread, until the ranges before it are complete; the server's
    // bytes wait in the connection meanwhile.
    stall.note_activity();
    on->status = lane_opened;
    on->result = ec;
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
        // Once the download is under way, a server out of reach is asked
        // again like a connection that dropped; before it, the address may
        // simply be wrong, and the user hears so at once.
        if (!first_open && connection_failed(ec)) {
            drop_connection(drop_reason(ec));
            return;
        }
        finish_refused(request_fault(ec, current->stream.current_url()));
        return;
    }
    range_start = total;

    if (first_open) {
        const boost::system::error_code not_opened = file.open(wide_to_utf8(path));
        if (not_opened) {
            finish_file_error(not_opened);
            return;
        }
        first_open = false;
    }
    plan_ahead(ec.value() == 206, headers);

    bool quiet;
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        owner->run_state = runActive;
        quiet = owner->command == commandNone;
    }
    report(http_downloader::stateDownloading);
    // The next ranges are asked for at once: the server's time to answer
    // then passes while this body is read, not after it. A short range is
    // often whole in the socket's buffer by now, and would be over before a
    // request sent at its first read got its answer.
    if (quiet)
        start_ahead();
    continue_reading();
}

void downloader_instance_multi::plan_ahead(bool partial, const http_header_list& headers)
{
    asking_ahead = false;
    const std::uint64_t chunk = owner->chunk;
    if (!partial || chunk == 0 || chunk + 1 < min_range_ahead)
        return;
    // Only an answer that says it holds all that was asked, and that more
    // follows, tells where the next range starts.
    reply_range range;
    if (find_reply_range(headers, range) != reply_range_header::readable || !range.satisfied || !range.total_known)
        return;
    const std::uint64_t next = requested_start + chunk + 1;
    asking_ahead = range.end + 1 == next && next < range.total;
}

std::uint64_t downloader_instance_multi::next_ahead_start() const
{
    const std::uint64_t last = ahead.empty() ? requested_start : ahead.back()->start;
    return last + owner->chunk + 1;
}

void downloader_instance_multi::start_ahead()
{
    if (!asking_ahead || !size_known)
        return;
    const std::uint64_t chunk = owner->chunk;
    const std::size_t wanted
        = std::min<std::size_t>(in_flight_cap, 1 + depth.ranges_ahead(chunk + 1, announced_size / (chunk + 1)));
    // The current range is one of those in flight.
    while (1 + ahead.size() < wanted) {
        const std::uint64_t start = next_ahead_start();
        // Nothing is asked for past the size the answers announced.
        if (start >= announced_size)
            return;
        lane& on = free_lane();
        on.status = lane_opening;
        on.in_flight_when_asked = 2 + ahead.size();
        ahead.push_back(&on);
        send_request(on, start, static_cast<std::int64_t>(start + chunk));
    }
}

downloader_instance_multi::lane& downloader_instance_multi::free_lane()
{
    lane* found = nullptr;
    for (const std::unique_ptr<lane>& each : lanes) {
        if (each->status != lane_free)
            continue;
        // A connection the server kept saves the new one's handshake and
        // slow start.
        if (each->stream.is_kept())
            return *each;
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

bool downloader_instance_multi::take_ahead()
{
    // A range that ended short is continued at the bytes written instead.
    if (ahead.empty() || ahead.front()->start != total)
        return false;
    lane* next = ahead.front();
    if (next->status == lane_opened && turned_away(next->result)) {
        // Asked for again below, alone, as the chain does without ranges
        // ahead.
        refuse_ahead(*next);
        return false;
    }
    trace_stream << "downloader_instance_multi: going on with the range opened ahead\n";
    ahead.pop_front();
    current->status = lane_free;
    current = next;
    requested_start = next->start;
    // An answer that sat unread while the ranges before it arrived may have
    // been dropped by the server meanwhile (idle or send time-outs), as a
    // connection paused too long may: its end is a dropped connection like
    // any other.
    const bool opened = next->status == lane_opened;
    next->status = lane_current;
    if (!opened) {
        awaited = next;
        ahead_timer.expires_after(std::chrono::milliseconds(http_downloader_multi::ahead_answer_limit()));
        ahead_timer.async_wait(boost::bind(&downloader_instance_multi::handle_ahead_wait, shared_from_this(), next,
                                           boost::placeholders::_1));
        return true;
    }
    // The ranges after it are asked for at once, on the connection just
    // finished with first, from the size the chain has learnt: their
    // requests then overlap this range's answer time as well as its body,
    // which a short range leaves little of. Their answers are checked as
    // every answer is when taken, and dropped when this range does not end
    // where the next starts. Only once this range's own answer is in:
    // should that turn out turned away, the host takes one connection at a
    // time, and a request on the side would be refused the range asked for
    // again alone.
    bool quiet;
    {
        boost::mutex::scoped_lock lock(owner->mutex);
        quiet = owner->command == commandNone;
    }
    if (quiet)
        start_ahead();
    handle_open(next->result);
    return true;
}

void downloader_instance_multi::handle_ahead_wait(lane* on, const boost::system::error_code& ec)
{
    if (ec || on != awaited || cancelling || stall_closed)
        return;
    trace_stream << "downloader_instance_multi: no answer to the range asked for ahead at " << on->start
                 << " within " << http_downloader_multi::ahead_answer_limit() << " ms\n";
    awaited = nullptr;
    // A server that leaves a request unanswered may leave the next one on
    // a kept connection so too, where nothing would limit the wait but the
    // stall watch: from here on every range has a connection of its own.
    keeping_connections = false;
    // Its open completes unheeded; the range is asked for on a new
    // connection.
    on->status = lane_discarded;
    boost::system::error_code ignored;
    on->stream.shut(ignored);
    refuse_ahead(*on);
    current = &free_lane();
    current->status = lane_current;
    open_next_range();
}

void downloader_instance_multi::refuse_ahead(const lane& refused)
{
    in_flight_cap = std::max<std::size_t>(1, std::min(in_flight_cap, refused.in_flight_when_asked) - 1);
    trace_stream << "downloader_instance_multi: the server turned the range asked for ahead away; at most "
                 << in_flight_cap << " ranges in flight from here on\n";
    discard_ahead();
    // Connections kept idle count against the host's limit too; the
    // current range's stays.
    shut_idle();
}

void downloader_instance_multi::discard_ahead()
{
    boost::system::error_code ignored;
    ahead_timer.cancel(ignored);
    if (ahead.empty())
        return;
    trace_stream << "downloader_instance_multi: dropping the ranges opened ahead\n";
    for (lane* each : ahead) {
        each->stream.shut(ignored);
        each->status = each->status == lane_opening ? lane_discarded : lane_free;
    }
    ahead.clear();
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
    if (!range.satisfied || range.start != requested_start) {
        trace_stream << "downloader_instance_multi: the range does not start at " << requested_start << "\n";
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
            discard_ahead();
            shut_idle();
            owner->run_state = runActive;
            owner->command = commandNone;
            report(http_downloader::stateResumed);
        }
        // Going on may end the reply, and its end may need the mutex.
        if (attempt_held) {
            attempt_held = false;
            open_next_range();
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
            drop_connection(drop_reason(ec));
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
    pacing.note_progress();
    depth.note_written(total, std::chrono::steady_clock::now());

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
        drop_connection(cut_short());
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
        drop_connection(total == 0 ? empty_file_fault() : cut_short());
        return;
    }
    // All the answers announced is written: a request past it would only
    // wait a round trip for its 416.
    if (size_known && total >= announced_size) {
        finish_completed();
        return;
    }

    depth.note_range_read();
    if (take_ahead())
        return;
    discard_ahead();
    open_next_range();
}

void downloader_instance_multi::drop_connection(const std::string& reason)
{
    discard_ahead();
    // What dropped this connection (a network gone, a laptop asleep) may
    // have left the kept ones dead without a word: a request on one would
    // wait for the stall watch, where a new connection fails at once.
    shut_idle();
    boost::system::error_code ignored;
    current->stream.shut(ignored);
    // The next answer tells afresh whether it carries the whole resource.
    whole_resource = false;
    skip = 0;
    if (!pacing.may_try_again()) {
        trace_stream << "downloader_instance_multi: " << pacing.fruitless_attempts()
                     << " attempts in a row brought nothing: " << reason << "\n";
        finish_refused(reason);
        return;
    }
    // Asked again at once, a server that cuts every answer short (or a
    // network that is gone) would be asked dozens of times in a moment;
    // the pause gives a network that comes back the time to.
    const long delay_ms = pacing.next_attempt();
    trace_stream << "downloader_instance_multi: the connection dropped (" << reason << "); asking again from "
                 << total << " in " << delay_ms << " ms\n";
    reconnect_waiting = true;
    reconnect_timer.expires_from_now(boost::posix_time::milliseconds(delay_ms));
    reconnect_timer.async_wait(boost::bind(&downloader_instance_multi::handle_reconnect_wait, shared_from_this(),
                                           boost::placeholders::_1));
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
    open_next_range();
}

std::string downloader_instance_multi::cut_short() const
{
    return cut_short_fault(total, size_known, announced_size);
}

std::string downloader_instance_multi::drop_reason(const boost::system::error_code& ec) const
{
    return broken_off_fault(ec, current->stream.current_url(), total, size_known, announced_size);
}

void downloader_instance_multi::open_next_range()
{
    const std::uint32_t chunk = owner->chunk;
    trace_stream << "PART: s" << total << " e: " << total + chunk << " sz: " << chunk << "\n";
    // Chunk 0 asks for everything from the start on; the continuation of a
    // short range asks for everything from the bytes written on, not for a
    // range of one byte (start to start + 0), which would take a request
    // per byte.
    const std::int64_t end = chunk == 0 ? 0 : static_cast<std::int64_t>(total + chunk);
    open(url, cookies, total, end, std::wstring());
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
        drop_connection(cut_short());
        return;
    }
    finish_completed();
}

void downloader_instance_multi::finish_error()
{
    discard_ahead();
    shut_all();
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
    discard_ahead();
    shut_all();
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
    discard_ahead();
    shut_all();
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
}

void downloader_instance_multi::report(http_downloader::download_state_t state)
{
    notify_listener(owner->on_state, state);
}

} // namespace downloader
} // namespace kestrel
