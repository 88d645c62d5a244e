#pragma once

#include "urdl/istreambuf.hpp"
#include "urdl/url_parts.hpp"

#include <boost/system/error_code.hpp>
#include <boost/utility/base_from_member.hpp>

#include <istream>
#include <string>

namespace urdl {

// A standard input stream over the body of a URL (http or file). Reads
// block; see urdl::istreambuf.
class istream : private boost::base_from_member<istreambuf>, public std::basic_istream<char>
{
public:
    istream() : std::basic_istream<char>(&this->member) {}

    // Clears the stream state on success, sets failbit on failure.
    void open_url(const url_parts& url)
    {
        if (this->member.open_url(url))
            clear();
        else
            setstate(std::ios_base::failbit);
    }

    template <typename Option>
    void put_option(const Option& option)
    {
        this->member.put_option(option);
    }

    std::string reply_headers() const { return this->member.reply_headers(); }

    // See istreambuf::current_url.
    const url_parts& current_url() const { return this->member.current_url(); }

    const boost::system::error_code& stored_error() const { return this->member.stored_error(); }

    istreambuf* rdbuf() const { return const_cast<istreambuf*>(&this->member); }

    // For tests only; see istreambuf::set_time_limits.
    void set_time_limits(long open_ms, long read_ms) { this->member.set_time_limits(open_ms, read_ms); }
};

} // namespace urdl
