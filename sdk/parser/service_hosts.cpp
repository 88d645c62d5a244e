/*
 * Keeps one process-wide host-name table, indexed by host_id and guarded by a mutex, which fills
 * itself with default_value's names on first use. get and set check the id's range before taking
 * the lock, and set also refuses an empty host. restore_defaults refills every slot under a single
 * lock.
 */
#include "parser/service_hosts.hpp"

#include <stdexcept>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace kestrel {
namespace downloader {

namespace {

// The size depends on dailymotion_site being the last enumerator; counting from zero, that makes
// 11 slots.
const int host_count = service_hosts::dailymotion_site + 1;

struct host_table {
    boost::mutex mutex;
    std::string hosts[host_count];

    host_table()
    {
        for (int i = 0; i < host_count; ++i)
            hosts[i] = service_hosts::default_value(static_cast<service_hosts::host_id>(i));
    }
};

// Built on first use, so it is ready whatever static initialiser asks.
host_table& table()
{
    // A function-local static is built once even when the first calls come from several threads.
    static host_table instance;
    return instance;
}

int checked_index(service_hosts::host_id id)
{
    const int index = static_cast<int>(id);
    // A cast can make any int a host_id. For example, host_id(11) is rejected here, before any
    // lock or array access.
    if (index < 0 || index >= host_count)
        throw std::out_of_range("unknown service host");
    return index;
}

} // namespace

std::string service_hosts::default_value(host_id id)
{
    switch (id) {
    case youtube: return "youtube";
    case youtube_short_link: return "youtu.be";
    case rai: return "www.rai.tv";
    case captions: return "video.google.com";
    case youtube_site: return "www.youtube.com";
    case vimeo: return "vimeo";
    case dailymotion: return "dailymotion";
    case facebook: return "facebook";
    case metacafe: return "metacafe";
    case vimeo_player: return "player.vimeo.com";
    case dailymotion_site: return "www.dailymotion.com";
    }
    // Every named case returns, so only a value outside the enumeration gets here.
    throw std::out_of_range("unknown service host");
}

std::string service_hosts::get(host_id id)
{
    const int index = checked_index(id);
    host_table& t = table();
    boost::lock_guard<boost::mutex> lock(t.mutex);
    return t.hosts[index];
}

void service_hosts::set(host_id id, const std::string& host)
{
    const int index = checked_index(id);
    // Every host name contains the empty text, so it would claim every site.
    if (host.empty())
        throw std::invalid_argument("a service host must not be empty");
    host_table& t = table();
    boost::lock_guard<boost::mutex> lock(t.mutex);
    t.hosts[index] = host;
}

void service_hosts::restore_defaults()
{
    host_table& t = table();
    boost::lock_guard<boost::mutex> lock(t.mutex);
    for (int i = 0; i < host_count; ++i)
        t.hosts[i] = default_value(static_cast<host_id>(i));
}

} // namespace downloader
} // namespace kestrel
