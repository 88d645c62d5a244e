#pragma once
// Process-wide values every part of the SDK shares: the User-Agent text
// of every request and the trace streams, which discard what they get.

#include <ios>
#include <ostream>
#include <string>

extern const std::string default_user_agent;

// Where the SDK writes its trace lines. It takes whatever a stream takes
// (text, numbers, manipulators) and drops it without formatting anything.
// It has no state at all, so any number of threads may write to it at once,
// and it is usable from the first moment of the process.
template <typename CharT>
class basic_null_trace_stream {
public:
    constexpr basic_null_trace_stream() = default;

    template <typename T>
    const basic_null_trace_stream& operator<<(const T&) const
    {
        return *this;
    }

    // Stream manipulators such as std::endl.
    const basic_null_trace_stream& operator<<(std::basic_ostream<CharT>& (*)(std::basic_ostream<CharT>&)) const
    {
        return *this;
    }
    const basic_null_trace_stream& operator<<(std::ios_base& (*)(std::ios_base&)) const { return *this; }

    // A trace stream never fails.
    bool good() const { return true; }
};

extern const basic_null_trace_stream<char> trace_stream;
// The wide twin; nothing writes to it.
extern const basic_null_trace_stream<wchar_t> wtrace_stream;
