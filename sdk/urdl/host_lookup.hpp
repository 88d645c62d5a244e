#pragma once
// The name lookup of an HTTP connection, cancellable at any moment.
//
// getaddrinfo cannot be interrupted, and Asio's resolver shows a cancel
// only once the lookup it runs has returned: a slow or silent name server
// would hold a cancel, a time-out or the destruction of a transfer for the
// whole of its own time-out. So each lookup of a host name runs on a
// detached thread of its own, which touches nothing but its own state and
// signals its end through a socket pair that the io_service watches. A
// cancel closes the watched end: the waiting handler completes at once with
// operation_aborted and the late answer is dropped. An address literal
// needs no name server and is answered without a thread.

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace urdl {
namespace detail {

class host_lookup : private boost::noncopyable
{
public:
    typedef boost::asio::ip::tcp::resolver::results_type results_type;
    typedef boost::function<void(const boost::system::error_code&, results_type)> handler_type;

    explicit host_lookup(boost::asio::io_service& io_service);
    // Cancels a pending lookup.
    ~host_lookup();

    // Looks up host and service (a port number); the handler runs from the
    // io_service, never inside this call. One lookup at a time. A name
    // server that failed, or did not answer, ends it with
    // name_server_failed or name_server_silent (name_lookup_error.hpp)
    // rather than the C library's one "try again".
    void start(const std::string& host, const std::string& service, handler_type handler);

    // Completes a pending lookup with operation_aborted, without waiting
    // for the name server. Does nothing when no lookup is pending.
    void cancel();

private:
    struct answer;

    static void look_up(boost::shared_ptr<answer> result, int wake_fd);
    static void on_wake(boost::shared_ptr<answer> result, handler_type handler,
                        const boost::system::error_code& ec);

    boost::asio::io_service& io_service_;
    // The end of the socket pair that the lookup thread signals on.
    boost::asio::posix::stream_descriptor wake_;
    boost::shared_ptr<answer> current_;
};

} // namespace detail
} // namespace urdl
