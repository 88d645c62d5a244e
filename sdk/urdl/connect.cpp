#include "urdl/connect.hpp"

#include "urdl/host_lookup.hpp"
#include "urdl/url_parts.hpp"

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace urdl {
namespace detail {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

class connect_sequence : public boost::enable_shared_from_this<connect_sequence>
{
public:
    connect_sequence(tcp::socket& socket, host_lookup& lookup, const url_parts& url, connect_handler handler)
        : socket_(socket),
          lookup_(lookup),
          host_(url.host_name()),
          service_(std::to_string(url.port_number())),
          handler_(handler)
    {
    }

    void start()
    {
        error_code ec;
        socket_.open(tcp::v4(), ec);
        if (ec)
        {
            boost::asio::post(socket_.get_executor(), boost::bind(handler_, ec));
            return;
        }
        lookup_.start(host_, service_, boost::bind(&connect_sequence::on_resolve, shared_from_this(),
                                                   boost::placeholders::_1, boost::placeholders::_2));
    }

private:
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

    void try_next(error_code ec)
    {
        if (ec && next_ != results_.end())
        {
            if (!socket_.is_open())
            {
                handler_(boost::asio::error::operation_aborted);
                return;
            }
            error_code ignored;
            socket_.close(ignored);
            endpoint_ = next_->endpoint();
            ++next_;
            socket_.async_connect(endpoint_, boost::bind(&connect_sequence::try_next, shared_from_this(),
                                                         boost::placeholders::_1));
            return;
        }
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
        socket_.set_option(tcp::no_delay(true), ec);
        handler_(ec);
    }

    tcp::socket& socket_;
    host_lookup& lookup_;
    std::string host_;
    std::string service_;
    tcp::resolver::results_type results_;
    tcp::resolver::results_type::const_iterator next_;
    tcp::endpoint endpoint_;
    connect_handler handler_;
};

} // namespace

void start_connect(tcp::socket& socket, host_lookup& lookup, const url_parts& url, connect_handler handler)
{
    boost::make_shared<connect_sequence>(socket, lookup, url, handler)->start();
}

void start_plain_handshake(tcp::socket& socket, const std::string& /*host*/, connect_handler handler)
{
    boost::asio::post(socket.get_executor(), boost::bind(handler, error_code()));
}

} // namespace detail
} // namespace urdl
