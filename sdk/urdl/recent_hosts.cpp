/*
 * Keeps one process-wide record, guarded by a mutex, of host and service pairs: the addresses a
 * lookup gave and the address that last accepted a connection, each with the time it was stored.
 * Each public call takes the lock and goes through find, which matches the host without case and
 * stamps the entry as used. Stale data stays held but is not returned, and at 64 entries the least
 * recently used one makes room.
 */
#include "urdl/recent_hosts.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace urdl {
namespace detail {

namespace {

// Read at every freshness check rather than stored with each entry, so a new value applies to
// entries already held.
std::atomic<long> lifetime_ms(recent_hosts::default_lifetime_ms);

// Host names are the same name in any case.
std::string name_key(const std::string& host)
{
    std::string key = host;
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

} // namespace

const long recent_hosts::default_lifetime_ms;
const std::size_t recent_hosts::max_entries;

void recent_hosts::set_lifetime(long milliseconds)
{
    lifetime_ms.store(milliseconds);
}

long recent_hosts::lifetime()
{
    return lifetime_ms.load();
}

recent_hosts& recent_hosts::instance()
{
    // Never destroyed: transfers may still connect while the program ends.
    static recent_hosts* const record = new recent_hosts;
    return *record;
}

bool recent_hosts::fresh(clock_type::time_point since)
{
    // Strict: with the default 120000 ms, data stored 119999 ms ago is fresh and data stored
    // exactly 120000 ms ago is not.
    return clock_type::now() - since < std::chrono::milliseconds(lifetime());
}

recent_hosts::entry* recent_hosts::find(const std::string& host, const std::string& service, bool make)
{
    const std::string key = name_key(host);
    for (entry& e : entries_)
    {
        if (e.host == key && e.service == service)
        {
            // Even a hit that the caller then rejects as stale refreshes the use time, so eviction
            // follows access rather than storage.
            e.used = clock_type::now();
            return &e;
        }
    }
    if (!make)
        return nullptr;
    // The entry with the oldest use time goes first; the returned pointer is only good under the
    // caller's lock until entries_ changes again.
    if (entries_.size() == max_entries)
        entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                        [](const entry& a, const entry& b) { return a.used < b.used; }));
    entry e;
    e.host = key;
    e.service = service;
    e.used = clock_type::now();
    entries_.push_back(e);
    return &entries_.back();
}

bool recent_hosts::find_addresses(const std::string& host, const std::string& service,
                                  std::vector<boost::asio::ip::tcp::endpoint>& addresses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const entry* e = find(host, service, false);
    // An entry made by remember_answering alone has no addresses and gives no hit.
    if (!e || e->addresses.empty() || !fresh(e->looked_up))
        return false;
    addresses = e->addresses;
    return true;
}

void recent_hosts::remember_addresses(const std::string& host, const std::string& service,
                                      const std::vector<boost::asio::ip::tcp::endpoint>& addresses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entry* e = find(host, service, true);
    e->addresses = addresses;
    e->looked_up = clock_type::now();
}

bool recent_hosts::find_answering(const std::string& host, const std::string& service,
                                  boost::asio::ip::tcp::endpoint& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const entry* e = find(host, service, false);
    if (!e || !e->has_answering || !fresh(e->answered))
        return false;
    address = e->answering;
    return true;
}

void recent_hosts::remember_answering(const std::string& host, const std::string& service,
                                      const boost::asio::ip::tcp::endpoint& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entry* e = find(host, service, true);
    e->has_answering = true;
    e->answering = address;
    e->answered = clock_type::now();
}

void recent_hosts::forget_answering(const std::string& host, const std::string& service,
                                    const boost::asio::ip::tcp::endpoint& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entry* e = find(host, service, false);
    // With make false no entry is created; a failure on an older address leaves a newer success in
    // place.
    if (e && e->has_answering && e->answering == address)
        e->has_answering = false;
}

void recent_hosts::forget(const std::string& host, const std::string& service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = name_key(host);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const entry& e) { return e.host == key && e.service == service; }),
                   entries_.end());
}

void recent_hosts::forget_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

} // namespace detail
} // namespace urdl
