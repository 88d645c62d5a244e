#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <fstream>

namespace urdl {

class option_set;
class url_parts;

// The side of a fetch stream for file URLs: reads a local file.
class file_fetch : private boost::noncopyable
{
public:
    file_fetch(boost::asio::io_service& io_service, const option_set& options);

    // Opens the file of the URL's decoded path (a path like /C:/x opens
    // C:/x; the host is ignored). no_such_file_or_directory when it cannot
    // be opened, or when a file is already open.
    boost::system::error_code open(const url_parts& url);

    // Reads up to the buffer's size; eof once nothing is left.
    boost::system::error_code read_some(const boost::asio::mutable_buffer& buffer, std::size_t& bytes);

    // Always succeeds.
    boost::system::error_code close(boost::system::error_code& ec);

    bool is_open() const { return stream_.is_open(); }

private:
    boost::asio::io_service& io_service_;
    const option_set& options_;
    std::ifstream stream_;
};

} // namespace urdl
