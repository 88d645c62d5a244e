#pragma once
// A name server that a test runs for itself, inside its private network
// (private_network.hpp), where the resolver asks 127.0.0.1 port 53: it
// answers the A and AAAA questions for the names a test gives it, each
// after a delay if the test likes, or answers that it failed (SERVFAIL),
// or never answers. Any other name does not exist (NXDOMAIN). It counts
// the questions it is asked, by name.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tidemark {
namespace testing {

class name_server {
public:
    enum behaviour {
        answers,  // the name's addresses
        fails,    // SERVFAIL
        silent,   // nothing at all
    };

    struct name_entry {
        // IPv4 and IPv6 literals, in the order the answers give them.
        std::vector<std::string> addresses;
        behaviour how = answers;
        // How long the server takes over each answer.
        std::chrono::milliseconds delay{0};
    };

    // Listens at once; throws std::runtime_error when it cannot (outside a
    // private network, port 53 needs privileges).
    name_server();
    // Stops within a moment; answers still waiting are dropped.
    ~name_server();

    name_server(const name_server&) = delete;
    name_server& operator=(const name_server&) = delete;

    // Sets what the server does for `name` (in any case) from now on.
    void set(const std::string& name, const name_entry& entry);

    // Questions asked for `name` so far, of any type.
    std::size_t questions(const std::string& name) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace testing
} // namespace tidemark
