/*
 * Serves a file URL from the local file system through an ifstream. open turns the URL's decoded
 * path into a file name and opens it in binary mode. read_some then hands out the file's bytes one
 * piece at a time. close resets the stream so that the same object can open another file.
 */
#include "urdl/file_fetch.hpp"

#include "urdl/url_parts.hpp"

#include <boost/asio/error.hpp>

#include <cctype>

namespace urdl {

file_fetch::file_fetch(boost::asio::io_service& io_service, const option_set& options)
    : io_service_(io_service), options_(options)
{
}

boost::system::error_code file_fetch::open(const url_parts& url)
{
    // Clears the flags left by an earlier end of file or failed open, so that fail() after the
    // open reflects only this open.
    stream_.clear();
    std::string path = url.decoded_path();
    if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
        path.erase(0, 1);
    stream_.open(path.c_str(), std::ios_base::in | std::ios_base::binary);
    if (stream_.fail())
        return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    return boost::system::error_code();
}

boost::system::error_code file_fetch::read_some(const boost::asio::mutable_buffer& buffer, std::size_t& bytes)
{
    bytes = 0;
    if (stream_.fail())
        return boost::asio::error::eof;
    stream_.read(static_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    bytes = static_cast<std::size_t>(stream_.gcount());
    // A short last read sets failbit but still returns its bytes without error, and eof comes from
    // the check above on the next call. With 10 bytes left and an 8-byte buffer, the calls give 8,
    // then 2, then eof.
    if (bytes == 0 && stream_.fail())
        return boost::asio::error::eof;
    return boost::system::error_code();
}

boost::system::error_code file_fetch::close(boost::system::error_code& ec)
{
    stream_.close();
    stream_.clear();
    ec = boost::system::error_code();
    return ec;
}

} // namespace urdl
