/*
 * Defines the shared User-Agent text and the two stateless trace streams.
 */
#include "base/trace.hpp"

const std::string default_user_agent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)";

const basic_null_trace_stream<char> trace_stream;
const basic_null_trace_stream<wchar_t> wtrace_stream;
