#pragma once
// The options of an HTTP request, kept in a urdl::option_set. Each one's
// default constructor gives the value used when the set holds none.

#include "urdl/http_header_list.hpp"

#include <string>

namespace urdl {
namespace http {

namespace detail {

// A request option holding one value. Tag tells the option types apart.
template <typename Tag, typename Value>
class basic_option
{
public:
    typedef Value value_type;

    basic_option() : value_(Tag::default_value()) {}
    explicit basic_option(const value_type& v) : value_(v) {}

    value_type value() const { return value_; }
    void value(const value_type& v) { value_ = v; }

private:
    value_type value_;
};

struct request_method_tag { static std::string default_value() { return "GET"; } };
struct request_content_tag { static std::string default_value() { return std::string(); } };
struct request_content_type_tag { static std::string default_value() { return std::string(); } };
struct user_agent_tag { static std::string default_value() { return std::string(); } };
struct connection_type_tag { static std::string default_value() { return "close"; } };
struct additional_headers_tag { static http_header_list default_value() { return http_header_list(); } };
struct keep_connection_tag { static bool default_value() { return false; } };

} // namespace detail

// The method of the request line ("GET" by default).
class request_method : public detail::basic_option<detail::request_method_tag, std::string>
{
public:
    request_method() {}
    explicit request_method(const std::string& v) : basic_option(v) {}
};

// The request body; when not empty, a Content-Length line is sent.
class request_content : public detail::basic_option<detail::request_content_tag, std::string>
{
public:
    request_content() {}
    explicit request_content(const std::string& v) : basic_option(v) {}
};

// The Content-Type of the body, sent only together with a body.
class request_content_type : public detail::basic_option<detail::request_content_type_tag, std::string>
{
public:
    request_content_type() {}
    explicit request_content_type(const std::string& v) : basic_option(v) {}
};

// The User-Agent line; empty sends none.
class user_agent : public detail::basic_option<detail::user_agent_tag, std::string>
{
public:
    user_agent() {}
    explicit user_agent(const std::string& v) : basic_option(v) {}
};

// The Connection line ("close" by default); empty sends none.
class connection_type : public detail::basic_option<detail::connection_type_tag, std::string>
{
public:
    connection_type() {}
    explicit connection_type(const std::string& v) : basic_option(v) {}
};

// Extra header lines, one per pair, in list order.
class additional_headers : public detail::basic_option<detail::additional_headers_tag, http_header_list>
{
public:
    additional_headers() {}
    explicit additional_headers(const http_header_list& v) : basic_option(v) {}
};

// Whether the connection may serve the stream's next request (false by
// default). When true the request says HTTP/1.1, whose connections stay
// open unless the server says otherwise; the connection is then kept after
// an answer whose body ends where its own framing says (a Content-Length,
// the last chunk), read to that end, from a server that does not close it.
class keep_connection : public detail::basic_option<detail::keep_connection_tag, bool>
{
public:
    keep_connection() {}
    explicit keep_connection(bool v) : basic_option(v) {}
};

} // namespace http
} // namespace urdl
