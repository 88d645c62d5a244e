#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace urdl {

// A URL split into its components. Plain value type; parsing checks the
// syntax the HTTP client relies on (scheme, bracketed IPv6 host, a port of
// 1 to 65535, path characters) and leaves user info, host text, query and
// fragment unchecked.
class url_parts
{
public:
    // Bits of the mask given to compose(); parts are always produced in
    // this order.
    enum components_type
    {
        protocol_component = 1,
        user_info_component = 2,
        host_component = 4,
        port_component = 8,
        path_component = 16,
        query_component = 32,
        fragment_component = 64,
        all_components = 127
    };

    url_parts();

    // Parses text; throws boost::system::system_error when it is not a
    // valid URL.
    url_parts(const std::string& text);

    static url_parts parse(const char* text, boost::system::error_code& ec);
    static url_parts parse(const char* text);
    static url_parts parse(const std::string& text);

    std::string scheme() const { return protocol; }
    std::string host_name() const { return host; }
    // The port written, or the scheme's (0 for a scheme without one); 0
    // also for a written port that is not a number from 1 to 65535, which
    // only a port set by hand can be.
    std::uint16_t port_number() const;
    std::string decoded_path() const;
    std::string compose(int components) const;

    // Checks that a path holds only allowed characters and well-formed
    // percent escapes, and writes the decoded path to out (what was
    // decoded so far when the check fails).
    static bool decode_path(const std::string& in, std::string& out);

    std::string protocol;
    std::string user_info;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;
    bool ipv6_host;
};

// True when a and b lead to the same host: the same host name, compared
// without case, and the same port (the scheme's default when none is
// written, so http://h/ and http://H:80/ are one host). What was meant for
// one host, its cookies say, is not for another.
bool same_host(const url_parts& a, const url_parts& b);

} // namespace urdl
