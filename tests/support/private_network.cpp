#include "support/private_network.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidemark {
namespace testing {

namespace {

std::string reason(const std::string& step)
{
    return step + ": " + std::strerror(errno);
}

// The iproute2 tool, wherever the system keeps it.
std::string ip_tool()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0)
            return path;
    return std::string();
}

// Runs `ip` with the words of `command`; empty on success, else why not.
std::string run_ip(const std::string& tool, const std::string& command)
{
    std::vector<std::string> words{tool};
    std::istringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return "cannot run " + tool;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ip " + command + " failed";
    return std::string();
}

// The link whose far end takes nothing, and the gateway of the ranges
// whose packets vanish: a link address nobody owns stands for it.
const char* const network_commands[] = {
    "link set lo up",
    "link add tmk0 type veth peer name tmk1",
    "link set tmk1 up",
    "link set tmk0 up",
    "addr add 192.0.2.1/24 dev tmk0",
    "-6 addr add 2001:db8::1/64 dev tmk0 nodad",
    "neigh replace 192.0.2.254 lladdr 02:00:00:00:00:fe dev tmk0 nud permanent",
    "-6 neigh replace 2001:db8::fe lladdr 02:00:00:00:00:fe dev tmk0 nud permanent",
    "route add 198.51.100.0/24 via 192.0.2.254 dev tmk0",
    "-6 route add 2001:db8:1::/64 via 2001:db8::fe dev tmk0",
};

bool write_file(const std::string& path, const std::string& text)
{
    // Whatever stood there (a link to another folder, say) goes first, so
    // that the text lands in this process's /etc.
    ::unlink(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The system's name service switch with names looked up in the hosts file
// and then by DNS only (no caching daemon, no other service).
std::string name_service_switch()
{
    std::ifstream in("/etc/nsswitch.conf");
    std::string text;
    bool hosts = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "hosts:") == 0) {
            line = "hosts: files dns";
            hosts = true;
        }
        text += line + "\n";
    }
    if (!hosts)
        text += "hosts: files dns\n";
    return text;
}

// getaddrinfo's default ranking (RFC 6724), with 198.51.100.0/24 put above
// the rest of IPv4 and level with IPv6.
const char gai_conf[] =
    "precedence ::1/128 50\n"
    "precedence ::/0 40\n"
    "precedence 2002::/16 30\n"
    "precedence ::/96 20\n"
    "precedence ::ffff:0:0/96 10\n"
    "precedence ::ffff:198.51.100.0/120 40\n";

std::string make_own_etc()
{
    if (::mount("tidemark-net", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return reason("private /tmp");
    if (::mkdir("/tmp/.etc-upper", 0755) != 0 || ::mkdir("/tmp/.etc-work", 0755) != 0)
        return reason("overlay folders");
    const std::string switch_text = name_service_switch();
    if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work")
        != 0)
        return reason("overlay on /etc");
    if (!write_file("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")
        || !write_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        || !write_file("/etc/nsswitch.conf", switch_text) || !write_file("/etc/gai.conf", gai_conf))
        return reason("writing /etc");
    // A name service cache would answer from the machine's lookups.
    struct stat st;
    if (::stat("/run/nscd", &st) == 0 && ::mount("tidemark-net", "/run/nscd", "tmpfs", 0, nullptr) != 0)
        return reason("hiding the name service cache");
    return std::string();
}

// Runs at static initialisation of any test program that uses this: a
// process with threads cannot enter a mount namespace of its own.
std::string enter_private_network()
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0)
        return reason("no network namespace of our own");
    // Without this, mounts made here could travel back to the machine's
    // namespace through shared propagation.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return reason("private mounts");
    // A host name without a domain: the resolver would otherwise search
    // the names under it too.
    const char host_name[] = "tidemark-tests";
    if (::sethostname(host_name, sizeof host_name - 1) != 0)
        return reason("host name");
    const std::string tool = ip_tool();
    if (tool.empty())
        return "the ip tool (iproute2) is not installed";
    for (const char* command : network_commands) {
        const std::string failed = run_ip(tool, command);
        if (!failed.empty())
            return failed;
    }
    return make_own_etc();
}

const std::string problem = enter_private_network();

} // namespace

bool private_network_available()
{
    return problem.empty();
}

std::string private_network_problem()
{
    return problem;
}

} // namespace testing
} // namespace tidemark
