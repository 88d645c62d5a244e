#include "base/trace.hpp"

// One translation unit, so these are built in this order and torn down
// in the reverse one. The per-thread streams are built on first use in
// each thread and go with it.
const std::string default_user_agent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)";

basic_nullbuf<char> null_buffer;
basic_nullbuf<wchar_t> wnull_buffer;
thread_local std::ostream trace_stream(&null_buffer);
thread_local std::wostream wtrace_stream(&wnull_buffer);
