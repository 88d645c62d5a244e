#include "urdl/name_server_trouble.hpp"

#include "urdl/name_lookup_error.hpp"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <resolv.h>

namespace urdl {
namespace detail {

namespace {

// The shortest time the C library's resolver waits for one name server
// before it gives up on it. It waits as long as resolv.conf's "timeout"
// (5 s unless set) for the first server, and for a later one of several
// (timeout << index) / servers; never less than a second.
std::chrono::milliseconds shortest_name_server_wait()
{
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return std::chrono::seconds(1);
    int shortest = state.retrans;
    for (int i = 1; i < state.nscount; ++i)
        shortest = std::min(shortest, (state.retrans << i) / state.nscount);
    res_nclose(&state);
    return std::chrono::seconds(std::max(1, shortest));
}

} // namespace

// getaddrinfo answers EAI_AGAIN alike when the name server answered that
// it failed (SERVFAIL, REFUSED) and when no server answered at all: errno
// and h_errno are the same for both (TRY_AGAIN), and so is a second
// question through res_nquery, because the resolver turns a failure
// answer into a wait for the next server and ends both cases as "timed
// out". What does tell them apart is the time: the resolver gives up on a
// server only after waiting its whole time for it, so a lookup that failed
// sooner than the shortest such wait heard a failure from every server it
// asked, and one that took at least that long waited one out.
boost::system::error_code name_server_trouble(std::chrono::steady_clock::duration took)
{
    if (took < shortest_name_server_wait())
        return name_server_failed;
    return name_server_silent;
}

} // namespace detail
} // namespace urdl
