#pragma once
// Name lookups that a test holds for as long as it likes, without any name
// server: the test programs that link this get a getaddrinfo of their own
// that answers host names under "slow-lookup.test" itself, and passes
// every other name to the C library.
//
//   held.slow-lookup.test    waits until the gate opens (at most 30 s),
//                            then answers 127.0.0.1
//   none.slow-lookup.test    answers at once that the name does not exist
//   both.slow-lookup.test    answers ::1 and then 127.0.0.1 at once, as a
//                            host with an address of each family does
//   pair.slow-lookup.test    answers 127.0.0.1 and then 127.0.0.2 at once,
//                            as a name of two servers does
//   failing.slow-lookup.test answers at once that the name server failed
//                            (EAI_AGAIN)
//   any other *.slow-lookup.test answers 127.0.0.1 at once
//
// One gate per test program; a slow_name_lookup closes it while it lives.
// While it lives, a test may also move every such name to another port.

#include <chrono>
#include <cstddef>
#include <string>

namespace tidemark {
namespace testing {

class slow_name_lookup {
public:
    // Closes the gate: lookups of held.slow-lookup.test wait from now on.
    slow_name_lookup();
    // Opens the gate and waits (at most 10 s) until no lookup is held.
    ~slow_name_lookup();

    slow_name_lookup(const slow_name_lookup&) = delete;
    slow_name_lookup& operator=(const slow_name_lookup&) = delete;

    static std::string held_host() { return "held.slow-lookup.test"; }
    static std::string missing_host() { return "none.slow-lookup.test"; }
    static std::string quick_host() { return "quick.slow-lookup.test"; }
    static std::string two_family_host() { return "both.slow-lookup.test"; }
    static std::string two_server_host() { return "pair.slow-lookup.test"; }
    static std::string failing_host() { return "failing.slow-lookup.test"; }

    // Lets every held lookup answer.
    void open();

    // From now on the answers name this port instead of the one asked for,
    // as if the host had moved to another server; 0 (the start, and again
    // after the slow_name_lookup ends) keeps the port asked for.
    void answer_port(unsigned short port);

    // Waits until at least n lookups are being held; false on time-out.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

    // Lookups of held.slow-lookup.test that have returned, since the start.
    static std::size_t answered();
    // Waits until answered() reaches n; false on time-out.
    static bool wait_for_answered(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
};

} // namespace testing
} // namespace tidemark
