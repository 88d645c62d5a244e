#pragma once
// Process-wide values every part of the SDK shares: the User-Agent text
// of every request and the trace streams, which discard what they get.

#include <ostream>
#include <streambuf>
#include <string>

// A stream buffer without storage that accepts every character and drops it,
// so a stream on it never fails. It keeps no state, so any number of
// threads may write through it at once.
template <typename CharT, typename Traits = std::char_traits<CharT>>
class basic_nullbuf : public std::basic_streambuf<CharT, Traits> {
protected:
    typename Traits::int_type overflow(typename Traits::int_type c) override
    {
        return Traits::not_eof(c);
    }
};

extern const std::string default_user_agent;

extern basic_nullbuf<char> null_buffer;
extern basic_nullbuf<wchar_t> wnull_buffer;
// Each thread writes through a stream object of its own, all on the one
// shared null buffer: a stream's formatting state (its width, for one) is
// changed by every write, so threads must not share the stream object.
extern thread_local std::ostream trace_stream;
extern thread_local std::wostream wtrace_stream;
