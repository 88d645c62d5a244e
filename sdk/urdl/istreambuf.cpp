#include "urdl/istreambuf.hpp"

#include "urdl/fetch_stream.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstring>
#include <exception>

namespace urdl {

using boost::system::error_code;

namespace {
const std::size_t putback_size = 8;
const std::size_t block_size = 504;
const long default_limit_ms = 300000;
} // namespace

struct istreambuf::state_block
{
    state_block() : stream(io_service), timer(io_service), open_limit_ms(default_limit_ms),
                    read_limit_ms(default_limit_ms), timed_out(false), body_ended(false), bytes_read(0),
                    aborted(false)
    {
    }

    char buffer[putback_size + block_size];
    boost::asio::io_service io_service;
    error_code error;
    fetch_stream stream;
    boost::asio::deadline_timer timer;
    long open_limit_ms;
    long read_limit_ms;
    // Set when the time-out of the operation under way fired.
    bool timed_out;
    // Set once a read reported the end of the body. A connection that the
    // server shut gives no further readiness event, so asking the socket
    // again would wait for the whole read time-out; the end is kept here.
    // Also set by a failed open: whatever the connection still holds (part
    // of a reply head, an error page) is no body of the URL, and its socket
    // may already be closed.
    bool body_ended;
    std::size_t bytes_read;
    // Set by abort, from any thread.
    std::atomic<bool> aborted;
};

istreambuf::istreambuf()
    : state_(new state_block)
{
    char* start = state_->buffer + putback_size;
    setg(start, start, start);
}

istreambuf::~istreambuf()
{
    try
    {
        state_.reset();
    }
    catch (const std::exception&)
    {
    }
}

option_set& istreambuf::options()
{
    return state_->stream.options;
}

void istreambuf::set_time_limits(long open_ms, long read_ms)
{
    state_->open_limit_ms = open_ms;
    state_->read_limit_ms = read_ms;
}

std::string istreambuf::reply_headers() const
{
    return state_->stream.reply_headers();
}

const url_parts& istreambuf::current_url() const
{
    return state_->stream.current_url();
}

const error_code& istreambuf::stored_error() const
{
    return state_->error;
}

void istreambuf::abort()
{
    state_block* s = state_.get();
    s->aborted.store(true);
    // Only the thread that runs the stream touches it: the close is posted
    // to the run under way, or to the next one. One that no run takes any
    // more goes with the io_service; every later open or read sees the
    // flag first.
    boost::asio::post(s->io_service, [s] {
        error_code ignored;
        s->stream.shut(ignored);
    });
}

bool istreambuf::refuse_when_aborted()
{
    if (!state_->aborted.load())
        return false;
    // The posted close may not have run (the abort came between two
    // operations): this is the stream's thread, so it closes here.
    error_code ignored;
    state_->stream.shut(ignored);
    state_->error = boost::asio::error::operation_aborted;
    return true;
}

void istreambuf::arm_timer(long milliseconds)
{
    state_block* s = state_.get();
    s->timed_out = false;
    error_code ec;
    s->timer.expires_from_now(boost::posix_time::milliseconds(milliseconds), ec);
    if (ec)
        throw boost::system::system_error(ec, "expires_from_now");
    s->timer.async_wait([s](const error_code& wait_error) {
        if (wait_error == boost::asio::error::operation_aborted)
            return;
        // Closing makes the pending operation complete with an error.
        s->timed_out = true;
        error_code ignored;
        s->stream.shut(ignored);
    });
}

void istreambuf::run()
{
    error_code ec;
    state_->io_service.reset();
    state_->io_service.run(ec);
    if (ec)
        throw boost::system::system_error(ec);
}

void istreambuf::note_time_out()
{
    // After a time-out the stream is closed, whatever the operation
    // reported. One that failed on its own (a missing file, an unsupported
    // scheme, a refused connection) keeps its reason.
    state_block* s = state_.get();
    if (refuse_when_aborted())
        return;
    if (s->timed_out || (!s->error && !s->stream.is_open()))
        s->error = boost::system::errc::make_error_code(boost::system::errc::timed_out);
}

istreambuf* istreambuf::open_url(const url_parts& url)
{
    state_block* s = state_.get();
    if (refuse_when_aborted())
    {
        s->body_ended = true;
        return nullptr;
    }
    if (s->stream.is_open())
        return nullptr;

    char* start = s->buffer + putback_size;
    setg(start, start, start);
    s->body_ended = false;

    s->stream.shut(s->error);
    s->stream.start_open(url, [s](const error_code& ec) {
        s->error = ec;
        s->timer.cancel();
    });
    arm_timer(s->open_limit_ms);
    error_code run_error;
    s->io_service.reset();
    s->io_service.run(run_error);
    if (run_error)
        s->error = run_error;
    note_time_out();
    s->body_ended = static_cast<bool>(s->error);
    return s->error ? nullptr : this;
}

istreambuf::int_type istreambuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());

    state_block* s = state_.get();
    if (s->body_ended)
        return traits_type::eof();
    // An aborted read is no end of the body: a page without a length would
    // otherwise pass for whole.
    if (refuse_when_aborted())
        throw boost::system::system_error(s->error);
    char* start = s->buffer + putback_size;

    // Keep the last bytes handed out in front of the new block, so they can
    // be put back.
    const std::size_t keep = std::min<std::size_t>(putback_size, gptr() - eback());
    std::memmove(start - keep, gptr() - keep, keep);
    setg(start - keep, start, start);

    s->bytes_read = 0;
    s->stream.start_read(boost::asio::buffer(start, block_size), [s](const error_code& ec, std::size_t bytes) {
        s->error = ec;
        s->bytes_read = bytes;
        s->timer.cancel();
    });
    arm_timer(s->read_limit_ms);
    run();
    note_time_out();

    if (s->error == boost::asio::error::eof)
    {
        s->error = error_code();
        s->body_ended = true;
        return traits_type::eof();
    }
    if (s->error)
        throw boost::system::system_error(s->error);
    if (s->bytes_read == 0)
        return traits_type::eof();

    setg(start - keep, start, start + s->bytes_read);
    return traits_type::to_int_type(*gptr());
}

} // namespace urdl
