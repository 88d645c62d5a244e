#pragma once

#include "urdl/option_set.hpp"
#include "urdl/url_parts.hpp"

#include <boost/system/error_code.hpp>

#include <memory>
#include <streambuf>
#include <string>

namespace urdl {

// A stream buffer that reads the body of a URL, blocking: each open and
// each read runs a private io_service on the calling thread, bounded by a
// time-out (five minutes each). The body comes in chunks of at most 504
// bytes.
class istreambuf : public std::basic_streambuf<char>
{
public:
    istreambuf();
    ~istreambuf() override;

    istreambuf(const istreambuf&) = delete;
    istreambuf& operator=(const istreambuf&) = delete;

    // This stream buffer on success, null on failure (the reason is in
    // stored_error()). Fails at once when a URL is already open, so one
    // stream buffer serves one URL. After a failed open every read gives
    // end of file at once.
    istreambuf* open_url(const url_parts& url);

    // Adds one request option; a later option of the same type replaces
    // an earlier one. Options must be put before open_url.
    template <typename Option>
    void put_option(const Option& option)
    {
        option_set one;
        one.put(option);
        options().merge(one);
    }

    // The header block of the HTTP reply; empty for a file.
    std::string reply_headers() const;

    // The URL the last open ended at, after its redirects: where a failure
    // of the open happened.
    const url_parts& current_url() const;

    virtual const boost::system::error_code& stored_error() const;

    // Gives the stream up: the open or read under way ends at once with
    // operation_aborted, its connection closed, and every later open or
    // read fails the same way without a request. Unlike everything else
    // here, safe from any thread while the stream buffer lives; the close
    // itself runs on the stream's own thread, inside its open or read.
    void abort();

    // For tests only: the time-outs of an open and of one read, in
    // milliseconds. The program keeps the defaults.
    void set_time_limits(long open_ms, long read_ms);

protected:
    int_type underflow() override;

private:
    struct state_block;

    option_set& options();
    void arm_timer(long milliseconds);
    void run();
    // Turns the outcome of an operation that ran into its time-out into
    // timed_out, and that of an aborted one into operation_aborted.
    void note_time_out();
    // True, with the connection closed and operation_aborted stored, once
    // the stream was aborted.
    bool refuse_when_aborted();

    std::unique_ptr<state_block> state_;
};

} // namespace urdl
