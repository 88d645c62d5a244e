#pragma once
// Notices a transfer that receives nothing for too long: a server that
// stops sending without closing, or never answers. The transfer notes each
// sign of life (a connection opened, a read started), which costs a clock
// read; one timer looks, about once per limit, whether the last sign is
// older than the limit.

#include <chrono>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

namespace kestrel {
namespace downloader {

class stall_watch {
public:
    stall_watch(boost::asio::io_service& io_service, long limit_ms)
        : timer_(io_service), limit_(limit_ms), last_activity_(clock::now())
    {
    }

    void note_activity() { last_activity_ = clock::now(); }

    // Whether the limit has passed since the last sign of life.
    bool stalled() const { return clock::now() - last_activity_ >= limit_; }

    long limit_ms() const { return static_cast<long>(limit_.count()); }

    // Calls owner->check_stall() on the io_service's thread once the limit
    // since the last sign of life has passed; the owner then decides, and
    // watches again if it goes on. The wait does not keep the owner alive:
    // when the owner (and this watch with it) goes, it ends.
    template <typename Owner>
    void watch(const boost::shared_ptr<Owner>& owner)
    {
        const boost::weak_ptr<Owner> weak(owner);
        timer_.expires_at(last_activity_ + limit_);
        timer_.async_wait([weak](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (const boost::shared_ptr<Owner> self = weak.lock())
                self->check_stall();
        });
    }

private:
    typedef std::chrono::steady_clock clock;

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    clock::time_point last_activity_;
};

} // namespace downloader
} // namespace kestrel
