#include "urdl/host_lookup.hpp"

#include "urdl/name_server_trouble.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace urdl {
namespace detail {

using boost::asio::ip::tcp;
using boost::system::error_code;

// What one lookup thread hands back. The thread writes the result under
// the mutex before it signals; the io_service's thread reads it after the
// signal.
struct host_lookup::answer
{
    std::string host;
    std::string service;
    char signal = 0;

    boost::mutex mutex;
    error_code error;
    results_type results;

    // Set by cancel, on the io_service's thread: an answer that was on its
    // way all the same is dropped.
    bool abandoned = false;
};

host_lookup::host_lookup(boost::asio::io_service& io_service) : io_service_(io_service), wake_(io_service)
{
}

host_lookup::~host_lookup()
{
    cancel();
}

void host_lookup::start(const std::string& host, const std::string& service, handler_type handler)
{
    cancel();

    error_code not_literal;
    boost::asio::ip::make_address(host, not_literal);
    if (!not_literal)
    {
        // An address literal: getaddrinfo answers from the text alone. It
        // names its family itself, so the check for configured addresses
        // (a netlink round trip per connection) is left out.
        tcp::resolver resolver(io_service_);
        error_code ec;
        const results_type results = resolver.resolve(
            host, service, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
        boost::asio::post(io_service_, boost::bind(handler, ec, results));
        return;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        const error_code ec(errno, boost::system::system_category());
        boost::asio::post(io_service_, boost::bind(handler, ec, results_type()));
        return;
    }
    error_code ec;
    wake_.assign(fds[0], ec);
    if (ec)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        boost::asio::post(io_service_, boost::bind(handler, ec, results_type()));
        return;
    }

    current_ = boost::make_shared<answer>();
    current_->host = host;
    current_->service = service;
    // The read is waiting before the thread exists, so its signal cannot
    // come too early to be seen.
    wake_.async_read_some(boost::asio::buffer(&current_->signal, 1),
                          boost::bind(&host_lookup::on_wake, current_, handler, boost::placeholders::_1));
    try
    {
        boost::thread(boost::bind(&host_lookup::look_up, current_, fds[1])).detach();
    }
    catch (const boost::thread_resource_error&)
    {
        ::close(fds[1]);
        current_->error = boost::asio::error::no_memory;
        // The closed end wakes the read, which delivers the error.
    }
}

void host_lookup::cancel()
{
    if (current_)
    {
        current_->abandoned = true;
        current_.reset();
    }
    // Completes the waiting read with operation_aborted.
    error_code ignored;
    wake_.close(ignored);
}

void host_lookup::look_up(boost::shared_ptr<answer> result, int wake_fd)
{
    // A private io_context: this thread must not touch the caller's, which
    // may be gone by the time a slow name server answers.
    boost::asio::io_context private_io;
    tcp::resolver resolver(private_io);
    error_code ec;
    const auto started = std::chrono::steady_clock::now();
    const results_type results =
        resolver.resolve(result->host, result->service, tcp::resolver::address_configured, ec);
    // EAI_AGAIN: the name server failed, or none answered; the user is
    // told which.
    if (ec == boost::asio::error::host_not_found_try_again)
        ec = name_server_trouble(std::chrono::steady_clock::now() - started);
    {
        boost::lock_guard<boost::mutex> lock(result->mutex);
        result->error = ec;
        result->results = results;
    }
    // The reading end is closed when the lookup was cancelled; then this
    // fails quietly.
    const char done = 1;
    (void)::send(wake_fd, &done, 1, MSG_NOSIGNAL);
    ::close(wake_fd);
}

void host_lookup::on_wake(boost::shared_ptr<answer> result, handler_type handler, const error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted || result->abandoned)
    {
        handler(boost::asio::error::operation_aborted, results_type());
        return;
    }
    error_code lookup_error;
    results_type results;
    {
        boost::lock_guard<boost::mutex> lock(result->mutex);
        lookup_error = result->error;
        results = result->results;
    }
    handler(lookup_error, results);
}

} // namespace detail
} // namespace urdl
