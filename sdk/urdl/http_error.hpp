#pragma once
// The "HTTP" error category: a reply that cannot be read, and every final
// HTTP status other than 200, with the status code as the value.

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace urdl {
namespace http {

// Values of the category that are not status codes (those are used as
// they are: 404 is "Not found").
enum reply_error
{
    malformed_status_line = 1,
    malformed_response_headers = 2,
    // An open ran into more redirects than one open follows.
    too_many_redirects = 3,
    // A chunked body whose framing breaks the rules.
    malformed_chunked_body = 4,
    // A chunked body whose connection ended before its last chunk.
    chunked_body_cut_short = 5
};

namespace detail {

class error_category_impl : public boost::system::error_category, private boost::noncopyable
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
    boost::system::error_condition default_error_condition(int value) const noexcept override;
};

} // namespace detail

// The one instance of the category.
const boost::system::error_category& error_category();

// value in the "HTTP" category.
boost::system::error_code to_error_code(int value);

inline boost::system::error_code make_error_code(reply_error e)
{
    return to_error_code(static_cast<int>(e));
}

} // namespace http
} // namespace urdl

namespace boost {
namespace system {
template <>
struct is_error_code_enum<urdl::http::reply_error>
{
    static const bool value = true;
};
} // namespace system
} // namespace boost
