#include "support/name_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidemark {
namespace testing {

namespace {

// Record type, class and answer code values as DNS puts them on the wire.
const std::uint16_t type_a = 1;
const std::uint16_t type_aaaa = 28;
const std::uint16_t class_in = 1;
const int rcode_servfail = 2;
const int rcode_nxdomain = 3;
// How often the server looks for a stop or an answer that is due.
const int poll_slice_ms = 20;

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Big-endian, as DNS fields are: 0x1234 appends 0x12, then 0x34.
void put16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

std::uint16_t get16(const std::string& in, std::size_t at)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8)
                                      | static_cast<unsigned char>(in[at + 1]));
}

// The question of a query: its name (dotted, lower case), its type, and
// where the question section ends. False for anything malformed.
bool read_question(const std::string& query, std::string& name, std::uint16_t& type, std::size_t& end)
{
    if (query.size() < 12 || get16(query, 4) != 1)
        return false;
    std::size_t at = 12;
    name.clear();
    while (at < query.size()) {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (length == 0)
            break;
        // No compression in a question of one name; labels are short.
        if (length > 63 || at + 1 + length >= query.size())
            return false;
        if (!name.empty())
            name += '.';
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    // The zero byte, two bytes of type and two of class must fit, so the question ends at at + 5.
    if (at + 5 > query.size())
        return false;
    type = get16(query, at + 1);
    end = at + 5;
    // Lower-cased so that lookups and counts match, because set and questions lower their names
    // too.
    name = lower(name);
    return true;
}

// The reply to query: the header with the answer code, the question, and
// an answer record per address of the asked type.
std::string make_reply(const std::string& query, std::size_t question_end, std::uint16_t type, int rcode,
                       const std::vector<std::string>& addresses)
{
    std::string records;
    std::uint16_t count = 0;
    for (const std::string& address : addresses) {
        // A literal that does not parse as the asked family is skipped. An A question for an entry
        // with only IPv6 literals thus gets code 0 and no records.
        unsigned char raw[16];
        std::size_t size = 0;
        if (type == type_a && ::inet_pton(AF_INET, address.c_str(), raw) == 1)
            size = 4;
        else if (type == type_aaaa && ::inet_pton(AF_INET6, address.c_str(), raw) == 1)
            size = 16;
        if (size == 0)
            continue;
        records += "\xc0\x0c";  // the name of the question
        put16(records, type);
        put16(records, class_in);
        // The time to live is 32 bits, written as two halves: 0, then 60.
        put16(records, 0);
        put16(records, 60);  // seconds to live
        put16(records, static_cast<std::uint16_t>(size));
        records.append(reinterpret_cast<const char*>(raw), size);
        ++count;
    }
    std::string reply = query.substr(0, 2);  // the query's id
    // A response, recursion desired as asked, recursion available.
    const std::uint16_t asked_recursion = static_cast<std::uint16_t>(get16(query, 2) & 0x0100);
    put16(reply, static_cast<std::uint16_t>(0x8080 | asked_recursion | rcode));
    // One question, count answers, and no authority or additional records.
    put16(reply, 1);
    put16(reply, count);
    put16(reply, 0);
    put16(reply, 0);
    reply += query.substr(12, question_end - 12);
    return reply + records;
}

} // namespace

struct name_server::impl {
    int fd = -1;
    // serve checks it on every slice, so the worker sees a stop within about one poll slice.
    std::atomic<bool> stopping{false};
    std::thread worker;

    mutable std::mutex mutex;
    std::map<std::string, name_entry> names;
    std::map<std::string, std::size_t> counts;

    struct due_reply {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
        sockaddr_in to;
    };
    // Replies waiting for their time; only the worker thread touches them.
    std::vector<due_reply> due;

    void serve();
    void answer(const std::string& query, const sockaddr_in& from);
    void send_due();
};

void name_server::impl::serve()
{
    while (!stopping.load()) {
        send_due();
        pollfd pfd{fd, POLLIN, 0};
        // A timeout or error just loops, so due replies and stopping get checked again.
        if (::poll(&pfd, 1, poll_slice_ms) <= 0)
            continue;
        char buffer[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got > 0)
            answer(std::string(buffer, static_cast<std::size_t>(got)), from);
    }
}

void name_server::impl::answer(const std::string& query, const sockaddr_in& from)
{
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;
    if (!read_question(query, name, type, end))
        return;
    name_entry entry;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every parsed question is counted before its entry is looked up, including unknown and
        // silent names.
        ++counts[name];
        const auto it = names.find(name);
        if (it != names.end()) {
            entry = it->second;
            known = true;
        }
    }
    if (known && entry.how == silent)
        return;
    // An unknown name gets NXDOMAIN with the default entry's zero delay. fails gives SERVFAIL
    // after the entry's delay, and only answers carries addresses.
    const int rcode = !known ? rcode_nxdomain : entry.how == fails ? rcode_servfail : 0;
    const std::vector<std::string> addresses = rcode == 0 ? entry.addresses : std::vector<std::string>();
    due.push_back(due_reply{std::chrono::steady_clock::now() + entry.delay,
                            make_reply(query, end, type, rcode, addresses), from});
    // Sending at once lets a zero-delay reply go out without waiting for the next poll slice.
    send_due();
}

void name_server::impl::send_due()
{
    const auto now = std::chrono::steady_clock::now();
    // erase returns the next element, so the iterator is advanced by hand only in the branch that
    // skips.
    for (auto it = due.begin(); it != due.end();) {
        if (it->at > now) {
            ++it;
            continue;
        }
        ::sendto(fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                 sizeof it->to);
        it = due.erase(it);
    }
}

name_server::name_server() : impl_(new impl)
{
    impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl_->fd < 0)
        throw std::runtime_error("name_server: socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(impl_->fd);
        throw std::runtime_error("name_server: cannot listen on 127.0.0.1:53");
    }
    // The worker starts only after fd is bound, because serve polls it at once.
    impl_->worker = std::thread([this] { impl_->serve(); });
}

name_server::~name_server()
{
    impl_->stopping.store(true);
    // The join comes before the close, so the worker never uses a closed descriptor.
    impl_->worker.join();
    ::close(impl_->fd);
}

void name_server::set(const std::string& name, const name_entry& entry)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces any earlier entry, but a reply already queued keeps what the old entry gave.
    impl_->names[lower(name)] = entry;
}

std::size_t name_server::questions(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto it = impl_->counts.find(lower(name));
    // A name that was never asked reports 0 without adding an entry to counts.
    return it == impl_->counts.end() ? 0 : it->second;
}

} // namespace testing
} // namespace tidemark
