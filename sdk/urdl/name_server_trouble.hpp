#pragma once
// What a name lookup that came back with "try again" (EAI_AGAIN) meant: a
// name server that answered it had failed, or one that never answered.

#include <boost/system/error_code.hpp>

#include <chrono>

namespace urdl {
namespace detail {

// name_server_failed or name_server_silent (name_lookup_error.hpp) for a
// lookup that failed with EAI_AGAIN after `took`.
boost::system::error_code name_server_trouble(std::chrono::steady_clock::duration took);

} // namespace detail
} // namespace urdl
