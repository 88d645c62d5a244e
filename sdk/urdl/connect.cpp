#include "urdl/connect.hpp"

#include "urdl/host_lookup.hpp"
#include "urdl/recent_hosts.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace urdl {
namespace detail {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
namespace ph = boost::placeholders;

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

bool is_address_literal(const std::string& host)
{
    error_code not_literal;
    boost::asio::ip::make_address(host, not_literal);
    return !not_literal;
}

const error_code timed_out = boost::system::errc::make_error_code(boost::system::errc::timed_out);

// How much a failed connect tells about the host: that it refused (it is
// there, nothing listens), that it stayed silent, or that the way to it
// failed (no route); a socket this machine could not even open tells
// least.
int how_telling(const error_code& ec, bool opened)
{
    if (!opened)
        return 0;
    if (ec == boost::asio::error::connection_refused)
        return 3;
    if (ec == timed_out)
        return 2;
    return 1;
}

std::atomic<long> connect_time_limit_ms(default_connect_time_limit_ms);
std::atomic<long> known_address_connect_limit_ms(known_addresses::default_connect_limit_ms);

} // namespace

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
          literal_(is_address_literal(host_)),
          deadline_(socket.get_executor()),
          stagger_(socket.get_executor()),
          handler_(handler)
    {
    }

    void start(pending_connect& pending)
    {
        pending.sequence_ = shared_from_this();
        error_code ec;
        if (known_.find(host_, service_, endpoint_))
        {
            connect_known(ec);
            if (!ec)
                return;
            if (known_.stays_with(host_, service_))
            {
                boost::asio::post(socket_.get_executor(),
                                  boost::bind(&connect_sequence::finish, shared_from_this(), ec));
                return;
            }
            // No socket for that address's family any more: connect as if
            // the host were not known.
            known_.forget(host_, service_);
        }
        // Open while the lookup and the connects run: a close from outside
        // shows as a closed socket.
        socket_.open(tcp::v4(), ec);
        if (ec)
        {
            boost::asio::post(socket_.get_executor(), boost::bind(&connect_sequence::finish, shared_from_this(), ec));
            return;
        }
        std::vector<tcp::endpoint> addresses;
        if (!literal_ && recent_hosts::instance().find_addresses(host_, service_, addresses))
        {
            // Posted, as the completion of a lookup would be.
            from_record_ = true;
            boost::asio::post(socket_.get_executor(),
                              boost::bind(&connect_sequence::race, shared_from_this(), addresses));
            return;
        }
        look_up();
    }

    // Ends the connect at once (pending_connect::cancel).
    void abort()
    {
        if (finished_ || aborted_)
            return;
        aborted_ = true;
        lookup_.cancel();
        deadline_.cancel();
        close_attempts();
        boost::asio::post(socket_.get_executor(), boost::bind(&connect_sequence::finish, shared_from_this(),
                                                              error_code(boost::asio::error::operation_aborted)));
    }

private:
    // One connect of the race, on a socket of its own.
    struct attempt
    {
        attempt(const tcp::endpoint& to, const tcp::socket::executor_type& executor)
            : endpoint(to), socket(executor), deadline(executor)
        {
        }

        tcp::endpoint endpoint;
        tcp::socket socket;
        boost::asio::steady_timer deadline;
        // Its deadline has stopped it.
        bool timed_out = false;
        bool over = false;
    };
    typedef boost::shared_ptr<attempt> attempt_ptr;

    void look_up()
    {
        from_record_ = false;
        lookup_.start(host_, service_,
                      boost::bind(&connect_sequence::on_resolve, shared_from_this(), ph::_1, ph::_2));
    }

    // The connect to the address this fetch knows, on the caller's socket,
    // to be given up after the limit; ec is set (and nothing started) when
    // the socket could not be opened.
    void connect_known(error_code& ec)
    {
        socket_.close(ec);
        socket_.open(endpoint_.protocol(), ec);
        if (ec)
            return;
        ++known_attempt_;
        known_timed_out_ = false;
        socket_.async_connect(endpoint_, boost::bind(&connect_sequence::on_known_connect, shared_from_this(),
                                                     ph::_1));
        deadline_.expires_after(std::chrono::milliseconds(known_addresses::connect_limit()));
        deadline_.async_wait(boost::bind(&connect_sequence::on_known_deadline, shared_from_this(),
                                         known_attempt_, ph::_1));
    }

    void on_known_connect(error_code ec)
    {
        if (aborted_)
            return finish(boost::asio::error::operation_aborted);
        // The deadline of this attempt is over; one that fired meanwhile
        // sees the attempt number moved on.
        ++known_attempt_;
        deadline_.cancel();
        // Cancelled by the deadline, not closed from outside: the address
        // stayed silent.
        if (known_timed_out_ && ec == boost::asio::error::operation_aborted && socket_.is_open())
            ec = timed_out;
        if (!ec || !socket_.is_open() || known_.stays_with(host_, service_))
            return finish(ec);
        // The address that accepted before refuses now, or stayed silent
        // past the limit (the host may have moved): look the host up again,
        // for the program's record holds the same address.
        known_.forget(host_, service_);
        if (!literal_)
            recent_hosts::instance().forget(host_, service_);
        socket_.close(ec);
        socket_.open(tcp::v4(), ec);
        if (ec)
            return finish(ec);
        look_up();
    }

    // The connect `attempt` has taken too long: stop it, and
    // on_known_connect goes on. The socket stays open, so this is not taken
    // for a close from outside.
    void on_known_deadline(unsigned attempt, const error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted || attempt != known_attempt_)
            return;
        known_timed_out_ = true;
        error_code ignored;
        socket_.cancel(ignored);
    }

    void on_resolve(const error_code& ec, tcp::resolver::results_type results)
    {
        if (ec || aborted_)
            return finish(ec ? ec : error_code(boost::asio::error::operation_aborted));
        std::vector<tcp::endpoint> addresses;
        for (const auto& result : results)
            addresses.push_back(result.endpoint());
        if (!literal_ && !addresses.empty())
            recent_hosts::instance().remember_addresses(host_, service_, addresses);
        race(addresses);
    }

    // Connects to the addresses in racing order, each a moment after the
    // one before, until one connection is made.
    void race(const std::vector<tcp::endpoint>& addresses)
    {
        if (finished_)
            return;
        if (aborted_ || !socket_.is_open())
            return finish(boost::asio::error::operation_aborted);
        tcp::endpoint answered;
        if (!literal_)
            recent_hosts::instance().find_answering(host_, service_, answered);
        order_ = racing_order(addresses, answered);
        next_ = 0;
        attempts_.clear();
        running_ = 0;
        error_ = boost::asio::error::host_not_found;
        error_rank_ = -1;
        any_timed_out_ = false;
        start_next();
    }

    // Starts the connect to the next address, and the timer of the one
    // after it; ends the race when there is none left and none under way.
    void start_next()
    {
        while (next_ < order_.size())
        {
            const attempt_ptr a = boost::make_shared<attempt>(order_[next_++], socket_.get_executor());
            error_code ec;
            a->socket.open(a->endpoint.protocol(), ec);
            if (ec)
            {
                // No socket of that family here (no IPv6, say): the next
                // address may do.
                note_failure(ec, false);
                continue;
            }
            attempts_.push_back(a);
            ++running_;
            a->socket.async_connect(a->endpoint,
                                    boost::bind(&connect_sequence::on_attempt, shared_from_this(), a, ph::_1));
            a->deadline.expires_after(std::chrono::milliseconds(connect_time_limit()));
            a->deadline.async_wait(
                boost::bind(&connect_sequence::on_attempt_deadline, shared_from_this(), a, ph::_1));
            if (next_ < order_.size())
            {
                // A wait that has fired but not run yet is not cancelled
                // by this: its turn number tells it is stale.
                ++stagger_turn_;
                stagger_.expires_after(std::chrono::milliseconds(connection_attempt_delay_ms));
                stagger_.async_wait(
                    boost::bind(&connect_sequence::on_stagger, shared_from_this(), stagger_turn_, ph::_1));
            }
            return;
        }
        if (running_ == 0)
            race_lost();
    }

    void on_stagger(unsigned turn, const error_code& ec)
    {
        if (ec || turn != stagger_turn_ || finished_)
            return;
        if (aborted_ || !socket_.is_open())
            return finish(boost::asio::error::operation_aborted);
        start_next();
    }

    void on_attempt(const attempt_ptr& a, error_code ec)
    {
        a->over = true;
        --running_;
        a->deadline.cancel();
        if (finished_)
            return;
        if (aborted_ || !socket_.is_open())
            return finish(boost::asio::error::operation_aborted);
        if (!ec)
            return win(a);
        if (a->timed_out && ec == boost::asio::error::operation_aborted)
        {
            ec = timed_out;
            any_timed_out_ = true;
        }
        if (!literal_)
            recent_hosts::instance().forget_answering(host_, service_, a->endpoint);
        note_failure(ec, true);
        // The next address at once, rather than at its turn.
        if (next_ < order_.size())
            return start_next();
        if (running_ == 0)
            race_lost();
    }

    // The connect to a's address has had its time: stop it, and
    // on_attempt goes on.
    void on_attempt_deadline(const attempt_ptr& a, const error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted || a->over)
            return;
        a->timed_out = true;
        error_code ignored;
        a->socket.close(ignored);
    }

    void note_failure(const error_code& ec, bool opened)
    {
        const int rank = how_telling(ec, opened);
        if (rank >= error_rank_)
        {
            error_ = ec;
            error_rank_ = rank;
        }
    }

    void win(const attempt_ptr& a)
    {
        endpoint_ = a->endpoint;
        // The caller's socket held the place (and showed a close from
        // outside) until now; moving the connection in closes it.
        socket_ = std::move(a->socket);
        known_.remember(host_, service_, endpoint_);
        if (!literal_)
            recent_hosts::instance().remember_answering(host_, service_, endpoint_);
        finish(error_code());
    }

    // No address was reached.
    void race_lost()
    {
        if (literal_)
            return finish(error_);
        recent_hosts::instance().forget(host_, service_);
        // Addresses from the record that all failed at once: the host may
        // have moved since it was looked up. One that stayed silent has had
        // its time already, which a second round would double.
        if (from_record_ && !any_timed_out_ && error_rank_ > 0)
            return look_up();
        finish(error_);
    }

    void close_attempts()
    {
        ++stagger_turn_;
        stagger_.cancel();
        error_code ignored;
        for (const attempt_ptr& a : attempts_)
        {
            a->deadline.cancel();
            a->socket.close(ignored);
        }
    }

    void finish(error_code ec)
    {
        if (finished_)
            return;
        finished_ = true;
        close_attempts();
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
    // The host is an address: nothing to look up or remember for the
    // program.
    bool literal_;
    tcp::endpoint endpoint_;

    // Counts the connects to a known address and their ends, so that a
    // deadline that fired as its connect ended is told from the one of the
    // connect under way.
    unsigned known_attempt_ = 0;
    // The deadline of the connect to the known address has stopped it.
    bool known_timed_out_ = false;
    // The limit of the connect to the known address.
    boost::asio::steady_timer deadline_;

    // The race: the addresses in order, the next to start, the connects
    // started and how many are under way.
    std::vector<tcp::endpoint> order_;
    std::size_t next_ = 0;
    std::vector<attempt_ptr> attempts_;
    std::size_t running_ = 0;
    // When the next connect starts, unless one fails before.
    boost::asio::steady_timer stagger_;
    unsigned stagger_turn_ = 0;
    // The most telling failure so far, and how telling it is.
    error_code error_;
    int error_rank_ = -1;
    bool any_timed_out_ = false;
    // The addresses raced came from the program's record, not a lookup of
    // this connect.
    bool from_record_ = false;

    bool aborted_ = false;
    // The handler has run.
    bool finished_ = false;
    connect_handler handler_;
};

const long known_addresses::default_connect_limit_ms;
const std::size_t known_addresses::max_entries;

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

bool known_addresses::stays_with(const std::string& host, const std::string& service) const
{
    for (const entry& e : entries_)
        if (e.host == host && e.service == service)
            return e.stay;
    return false;
}

void known_addresses::remember(const std::string& host, const std::string& service, const tcp::endpoint& endpoint)
{
    for (entry& e : entries_)
    {
        if (e.host == host && e.service == service)
        {
            // A host connections stay with keeps its address.
            if (!e.stay)
                e.endpoint = endpoint;
            return;
        }
    }
    if (entries_.size() == max_entries)
    {
        const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const entry& e) { return !e.stay; });
        if (oldest == entries_.end())
            return;
        entries_.erase(oldest);
    }
    entries_.push_back(entry{host, service, endpoint, false});
}

void known_addresses::stay_with(const std::string& host, const std::string& service, const tcp::endpoint& endpoint)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
    {
        if (it->host == host && it->service == service)
        {
            entries_.erase(it);
            break;
        }
    }
    if (entries_.size() == max_entries)
    {
        const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const entry& e) { return !e.stay; });
        // Room is made even among hosts stayed with: the newest is the
        // one the download goes on with.
        entries_.erase(oldest == entries_.end() ? entries_.begin() : oldest);
    }
    entries_.push_back(entry{host, service, endpoint, true});
}

void known_addresses::forget(const std::string& host, const std::string& service)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
    {
        if (it->host == host && it->service == service)
        {
            if (!it->stay)
                entries_.erase(it);
            return;
        }
    }
}

std::vector<tcp::endpoint> racing_order(const std::vector<tcp::endpoint>& looked_up,
                                        const tcp::endpoint& answered_last)
{
    std::vector<tcp::endpoint> order;
    if (answered_last != tcp::endpoint()
        && std::find(looked_up.begin(), looked_up.end(), answered_last) != looked_up.end())
        order.push_back(answered_last);
    std::vector<tcp::endpoint> v6;
    std::vector<tcp::endpoint> v4;
    for (const tcp::endpoint& e : looked_up)
    {
        std::vector<tcp::endpoint>& family = e.address().is_v6() ? v6 : v4;
        if (std::find(order.begin(), order.end(), e) == order.end()
            && std::find(family.begin(), family.end(), e) == family.end())
            family.push_back(e);
    }
    bool next_v6 = order.empty() ? !looked_up.empty() && looked_up.front().address().is_v6()
                                 : !order.back().address().is_v6();
    std::size_t i6 = 0;
    std::size_t i4 = 0;
    while (i6 < v6.size() || i4 < v4.size())
    {
        if ((next_v6 && i6 < v6.size()) || i4 == v4.size())
            order.push_back(v6[i6++]);
        else
            order.push_back(v4[i4++]);
        next_v6 = !order.back().address().is_v6();
    }
    return order;
}

void pending_connect::cancel()
{
    if (const boost::shared_ptr<connect_sequence> sequence = sequence_.lock())
        sequence->abort();
    sequence_.reset();
}

void start_connect(tcp::socket& socket, host_lookup& lookup, pending_connect& pending, known_addresses& known,
                   const url_parts& url, connect_handler handler)
{
    const boost::shared_ptr<connect_sequence> sequence =
        boost::make_shared<connect_sequence>(socket, lookup, known, url, handler);
    sequence->start(pending);
}

void start_plain_handshake(tcp::socket& /*socket*/, const std::string& /*host*/, connect_handler handler)
{
    handler(error_code());
}

} // namespace detail
} // namespace urdl
