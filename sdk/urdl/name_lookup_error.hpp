#pragma once
// The "name lookup" error category: a name server that could not say what
// a host name leads to. A name that does not exist stays Asio's
// host_not_found; these are the lookups that cannot tell, told apart
// because the user's remedy differs (wait, or fix the network's name
// server) from that of a mistyped name.

#include <boost/system/error_code.hpp>

namespace urdl {

enum name_lookup_error
{
    // The name server answered that it failed (SERVFAIL, REFUSED).
    name_server_failed = 1,
    // No name server answered in the resolver's time.
    name_server_silent = 2
};

// The one instance of the category.
const boost::system::error_category& name_lookup_category();

inline boost::system::error_code make_error_code(name_lookup_error e)
{
    return boost::system::error_code(static_cast<int>(e), name_lookup_category());
}

} // namespace urdl

namespace boost {
namespace system {
template <>
struct is_error_code_enum<urdl::name_lookup_error>
{
    static const bool value = true;
};
} // namespace system
} // namespace boost
