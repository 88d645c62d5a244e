#include "urdl/connect.hpp"

#include "urdl/host_lookup.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>

namespace urdl {
namespace detail {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Every connection carries one body, often a large one, and a ranged
// transfer opens one per range. The kernel tunes a connection's receive
// buffer as the reader keeps up, but starts it small, and growing it takes
// a good part of a range of a few megabytes: each range would pay for that
// again. Asking for a buffer with SO_RCVBUF avoids the start but turns the
// tuning off for the socket, and it is cut to net.core.rmem_max, which
// most desktops keep at 208 KiB: a long body then runs on a small fixed
// window. Linux makes room for a receive low-water mark instead: setting a
// mark of this size raises the buffer to hold it, up to the kernel's own
// tuning limit (net.ipv4.tcp_rmem, not rmem_max), and leaves the tuning
// on. The mark itself goes back to one byte at once, so a read still
// returns whatever has arrived.
const int receive_window_bytes = 4 * 1024 * 1024;

// Only a hint: a connection without it still works, only slower.
void open_receive_window(tcp::socket& socket)
{
    error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_low_watermark(receive_window_bytes), ignored);
    socket.set_option(boost::asio::socket_base::receive_low_watermark(1), ignored);
}

class connect_sequence : public boost::enable_shared_from_this<connect_sequence>
{
public:
    connect_sequence(tcp::socket& socket, host_lookup& lookup, known_addresses& known, const url_parts& url,
                     connect_handler handler)
        : socket_(socket),
          lookup_(lookup),
          known_(known),
          host_(url.host_name()),
          service_(std::to_string(url.port_number())),
          deadline_(socket.get_executor()),
          handler_(handler)
    {
    }

    void start()
    {
        error_code ec;
        if (known_.find(host_, service_, endpoint_))
        {
            reusing_ = true;
            connect(known_addresses::connect_limit(), ec);
            if (!ec)
                return;
            reusing_ = false;
            // No socket for that address's family any more: look the host
            // up as if it were not known.
            known_.forget(host_, service_);
        }
        // Open while the lookup runs: a close from outside shows as a
        // closed socket when it ends.
        socket_.open(tcp::v4(), ec);
        if (ec)
        {
            boost::asio::post(socket_.get_executor(), boost::bind(handler_, ec));
            return;
        }
        look_up();
    }

private:
    void look_up()
    {
        lookup_.start(host_, service_, boost::bind(&connect_sequence::on_resolve, shared_from_this(),
                                                   boost::placeholders::_1, boost::placeholders::_2));
    }

    // Opens the socket for endpoint_'s family and starts the connect, to be
    // given up after limit_ms; ec is set (and nothing started) when the
    // socket could not be opened.
    void connect(long limit_ms, error_code& ec)
    {
        socket_.close(ec);
        socket_.open(endpoint_.protocol(), ec);
        if (ec)
            return;
        ++attempt_;
        attempt_timed_out_ = false;
        socket_.async_connect(endpoint_, boost::bind(&connect_sequence::on_connect, shared_from_this(),
                                                     boost::placeholders::_1));
        deadline_.expires_after(std::chrono::milliseconds(limit_ms));
        deadline_.async_wait(boost::bind(&connect_sequence::on_deadline, shared_from_this(), attempt_,
                                         boost::placeholders::_1));
    }

    void on_connect(error_code ec)
    {
        // The deadline of this attempt is over; one that fired meanwhile
        // sees the attempt number moved on.
        ++attempt_;
        deadline_.cancel();
        // Cancelled by the deadline, not closed from outside: the address
        // stayed silent.
        if (attempt_timed_out_ && ec == boost::asio::error::operation_aborted && socket_.is_open())
            ec = boost::system::errc::make_error_code(boost::system::errc::timed_out);
        if (!reusing_)
            return try_next(ec);
        reusing_ = false;
        if (!ec || !socket_.is_open())
            return finish(ec);
        // The address that accepted before refuses now, or stayed silent
        // past the limit (the host may have moved): look the host up again.
        known_.forget(host_, service_);
        look_up();
    }

    // The connect `attempt` has taken too long: stop it, and on_connect
    // goes on. The socket stays open, so this is not taken for a close from
    // outside.
    void on_deadline(unsigned attempt, const error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted || attempt != attempt_)
            return;
        attempt_timed_out_ = true;
        error_code ignored;
        socket_.cancel(ignored);
    }

    void on_resolve(const error_code& ec, tcp::resolver::results_type results)
    {
        if (ec)
        {
            handler_(ec);
            return;
        }
        results_ = results;
        next_ = results_.begin();
        try_next(boost::asio::error::host_not_found);
    }

    // The connect to the last endpoint ended with ec (host_not_found before
    // the first): on to the next endpoint while it failed.
    void try_next(error_code ec)
    {
        if (ec && next_ != results_.end() && !socket_.is_open())
        {
            handler_(boost::asio::error::operation_aborted);
            return;
        }
        while (ec && next_ != results_.end())
        {
            endpoint_ = next_->endpoint();
            ++next_;
            connect(connect_time_limit(), ec);
            // Otherwise this endpoint's socket could not be opened (no
            // IPv6 on this machine, say): the next one may do.
            if (!ec)
                return;
        }
        if (!ec)
            known_.remember(host_, service_, endpoint_);
        finish(ec);
    }

    void finish(error_code ec)
    {
        if (ec)
        {
            handler_(ec);
            return;
        }
        if (!socket_.is_open())
        {
            handler_(boost::asio::error::operation_aborted);
            return;
        }
        // After the connect, so that the window scale stays the one the
        // kernel picks for a tuned connection (room for growth past this
        // size), and before the request, so that the reply meets it.
        open_receive_window(socket_);
        socket_.set_option(tcp::no_delay(true), ec);
        handler_(ec);
    }

    tcp::socket& socket_;
    host_lookup& lookup_;
    known_addresses& known_;
    std::string host_;
    std::string service_;
    tcp::resolver::results_type results_;
    tcp::resolver::results_type::const_iterator next_;
    tcp::endpoint endpoint_;
    // The connect under way goes to a known address, not a looked-up one.
    bool reusing_ = false;
    // Counts the connects and their ends, so that a deadline that fired
    // as its connect ended is told from the one of the connect under way.
    unsigned attempt_ = 0;
    // The deadline of the connect under way has stopped it.
    bool attempt_timed_out_ = false;
    // The limit of the connect under way.
    boost::asio::steady_timer deadline_;
    connect_handler handler_;
};

std::atomic<long> connect_time_limit_ms(default_connect_time_limit_ms);
std::atomic<long> known_address_connect_limit_ms(known_addresses::default_connect_limit_ms);

} // namespace

const long known_addresses::default_connect_limit_ms;

void set_connect_time_limit(long milliseconds)
{
    connect_time_limit_ms.store(milliseconds);
}

long connect_time_limit()
{
    return connect_time_limit_ms.load();
}

void known_addresses::set_connect_limit(long milliseconds)
{
    known_address_connect_limit_ms.store(milliseconds);
}

long known_addresses::connect_limit()
{
    return known_address_connect_limit_ms.load();
}

bool known_addresses::find(const std::string& host, const std::string& service, tcp::endpoint& endpoint) const
{
    for (const entry& e : entries_)
    {
        if (e.host == host && e.service == service)
        {
            endpoint = e.endpoint;
            return true;
        }
    }
    return false;
}

void known_addresses::remember(const std::string& host, const std::string& service, const tcp::endpoint& endpoint)
{
    forget(host, service);
    if (entries_.size() == max_entries)
        entries_.erase(entries_.begin());
    entries_.push_back(entry{host, service, endpoint});
}

void known_addresses::forget(const std::string& host, const std::string& service)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
    {
        if (it->host == host && it->service == service)
        {
            entries_.erase(it);
            return;
        }
    }
}

void start_connect(tcp::socket& socket, host_lookup& lookup, known_addresses& known, const url_parts& url,
                   connect_handler handler)
{
    boost::make_shared<connect_sequence>(socket, lookup, known, url, handler)->start();
}

void start_plain_handshake(tcp::socket& /*socket*/, const std::string& /*host*/, connect_handler handler)
{
    handler(error_code());
}

} // namespace detail
} // namespace urdl
