#include "base/io_service_provider.hpp"

#include <atomic>
#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/trace.hpp"

namespace kestrel {
namespace downloader {

class io_service_provider::Impl : private boost::noncopyable {
public:
    Impl()
        : io_service(boost::make_shared<boost::asio::io_service>())
        , thread(nullptr)
    {
        thread = new boost::thread(boost::bind(&Impl::run, this));
    }

    // Never returns: the work object keeps run() busy even while no
    // transfer has anything pending. A handler that lets an exception
    // escape would otherwise end the thread and with it every ranged
    // transfer of the process, so the run is resumed after one.
    void run()
    {
        boost::asio::io_service::work work(*io_service);
        for (;;) {
            try {
                io_service->run();
                return;
            } catch (const std::exception& e) {
                trace_stream << "[io_service_provider::run] handler failed: " << e.what() << "\n";
            } catch (...) {
                trace_stream << "[io_service_provider::run] handler failed\n";
            }
        }
    }

    boost::shared_ptr<boost::asio::io_service> io_service;
    boost::thread* thread; // never joined, never deleted
};

namespace {
std::atomic<io_service_provider*> the_provider{nullptr};
boost::mutex provider_mutex;
} // namespace

io_service_provider::io_service_provider()
    : impl_(new Impl)
{
}

io_service_provider& io_service_provider::instance()
{
    io_service_provider* p = the_provider.load(std::memory_order_acquire);
    if (!p) {
        boost::mutex::scoped_lock lock(provider_mutex);
        p = the_provider.load(std::memory_order_relaxed);
        if (!p) {
            p = new io_service_provider;
            the_provider.store(p, std::memory_order_release);
        }
    }
    return *p;
}

boost::shared_ptr<boost::asio::io_service> io_service_provider::get_io_service() const
{
    return impl_->io_service;
}

} // namespace downloader
} // namespace kestrel
