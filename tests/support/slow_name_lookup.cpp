/*
 * Overrides getaddrinfo for the programs that link this file, by defining an extern "C"
 * getaddrinfo. Names ending in the test domain are answered numerically with loopback addresses.
 * Every other name goes to the next definition, which dlsym(RTLD_NEXT) finds. One heap-allocated
 * gate_state, guarded by its mutex, is shared by the slow_name_lookup methods and the lookup
 * threads: a held lookup counts itself in `held`, waits on `changed` until `closed` is false, then
 * counts itself in `answered`. A nonzero port replaces the asked-for service in every answer.
 */
#include "support/slow_name_lookup.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tidemark {
namespace testing {

namespace {

// The leading dot means the bare "slow-lookup.test" is not matched.
const char domain[] = ".slow-lookup.test";

// `answered` is never reset; `port` 0 keeps the service the caller asked for.
struct gate_state {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::size_t held = 0;
    std::size_t answered = 0;
    unsigned short port = 0;
};

gate_state& gate()
{
    // Never destroyed: a lookup thread may still leave it while the
    // program ends.
    static gate_state* const g = new gate_state;
    return *g;
}

bool ends_with(const char* text, const char* tail)
{
    const std::size_t n = std::strlen(text);
    const std::size_t m = std::strlen(tail);
    // The length check keeps text + n - m from pointing before the string.
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

typedef int (*getaddrinfo_type)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

getaddrinfo_type library_getaddrinfo()
{
    // Looked up once; RTLD_NEXT skips this file's own getaddrinfo.
    static const getaddrinfo_type next = reinterpret_cast<getaddrinfo_type>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

// The numeric answer for `address`, at the port the test moved the names
// to, if it did.
int answer_address(const char* address, int family, const char* service, const struct addrinfo* hints,
                   struct addrinfo** result)
{
    // The port is turned into a local string under the lock, so its c_str stays valid for the
    // library call made after the lock is released.
    std::string moved;
    {
        std::lock_guard<std::mutex> lock(gate().mutex);
        if (gate().port != 0)
            moved = std::to_string(gate().port);
    }
    if (!moved.empty())
        service = moved.c_str();
    struct addrinfo numeric = {};
    if (hints)
        numeric = *hints;
    // AI_NUMERICHOST makes the library parse the literal without a name server. Clearing
    // AI_ADDRCONFIG keeps ::1 from being dropped on a host with no IPv6 address configured.
    numeric.ai_flags = (numeric.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
    // Overrides any family the caller asked for.
    numeric.ai_family = family;
    return library_getaddrinfo()(address, service, &numeric, result);
}

int answer_loopback(int family, const char* service, const struct addrinfo* hints, struct addrinfo** result)
{
    return answer_address(family == AF_INET6 ? "::1" : "127.0.0.1", family, service, hints, result);
}

// `first`, then `second`, in this order. The C library frees a list entry
// by entry, so two of its lists joined are freed as one.
int answer_two(const char* first, int first_family, const char* second, int second_family, const char* service,
               const struct addrinfo* hints, struct addrinfo** result)
{
    struct addrinfo* head = nullptr;
    const int failed = answer_address(first, first_family, service, hints, &head);
    if (failed != 0)
        return failed;
    struct addrinfo* tail = nullptr;
    if (const int tail_failed = answer_address(second, second_family, service, hints, &tail)) {
        // Frees the first list so nothing leaks when the second lookup fails.
        freeaddrinfo(head);
        return tail_failed;
    }
    struct addrinfo* last = head;
    while (last->ai_next)
        last = last->ai_next;
    // `*result` is written only once both lookups have succeeded.
    last->ai_next = tail;
    *result = head;
    return 0;
}

} // namespace

slow_name_lookup::slow_name_lookup()
{
    std::lock_guard<std::mutex> lock(gate().mutex);
    // Lookups already past their wait are not affected.
    gate().closed = true;
}

slow_name_lookup::~slow_name_lookup()
{
    // The gate opens and the port resets before the wait, so held lookups can finish; after 10 s
    // the destructor returns even if some are still held.
    open();
    answer_port(0);
    std::unique_lock<std::mutex> lock(gate().mutex);
    gate().changed.wait_for(lock, std::chrono::seconds(10), [] { return gate().held == 0; });
}

void slow_name_lookup::open()
{
    std::lock_guard<std::mutex> lock(gate().mutex);
    gate().closed = false;
    gate().changed.notify_all();
}

void slow_name_lookup::answer_port(unsigned short port)
{
    std::lock_guard<std::mutex> lock(gate().mutex);
    gate().port = port;
}

bool slow_name_lookup::wait_for_held(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(gate().mutex);
    // The predicate is checked before any waiting, so a count already reached returns true at
    // once.
    return gate().changed.wait_for(lock, limit, [n] { return gate().held >= n; });
}

std::size_t slow_name_lookup::answered()
{
    std::lock_guard<std::mutex> lock(gate().mutex);
    // Counts since the program started, across every slow_name_lookup.
    return gate().answered;
}

bool slow_name_lookup::wait_for_answered(std::size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(gate().mutex);
    return gate().changed.wait_for(lock, limit, [n] { return gate().answered >= n; });
}

} // namespace testing
} // namespace tidemark

// Takes the place of the C library's getaddrinfo in the programs that link
// this file; see slow_name_lookup.hpp.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using tidemark::testing::gate;
    using tidemark::testing::domain;
    // A null node is a service-only lookup and goes to the library. Matching is case-sensitive.
    if (!node || !tidemark::testing::ends_with(node, domain))
        return tidemark::testing::library_getaddrinfo()(node, service, hints, result);
    if (std::strcmp(node, "none.slow-lookup.test") == 0)
        return EAI_NONAME;
    if (std::strcmp(node, "both.slow-lookup.test") == 0)
        return tidemark::testing::answer_two("::1", AF_INET6, "127.0.0.1", AF_INET, service, hints, result);
    if (std::strcmp(node, "pair.slow-lookup.test") == 0)
        return tidemark::testing::answer_two("127.0.0.1", AF_INET, "127.0.0.2", AF_INET, service, hints, result);
    if (std::strcmp(node, "failing.slow-lookup.test") == 0)
        return EAI_AGAIN;
    // `held` is raised and announced before the wait, so wait_for_held sees it. After the 30 s
    // time-out the lookup still answers and is still counted as answered.
    if (std::strcmp(node, "held.slow-lookup.test") == 0) {
        std::unique_lock<std::mutex> lock(gate().mutex);
        ++gate().held;
        gate().changed.notify_all();
        gate().changed.wait_for(lock, std::chrono::seconds(30), [] { return !gate().closed; });
        --gate().held;
        ++gate().answered;
        gate().changed.notify_all();
    }
    // Held names and any other name in the domain get 127.0.0.1.
    return tidemark::testing::answer_loopback(AF_INET, service, hints, result);
}
