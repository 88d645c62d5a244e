#pragma once
// The one I/O service of the process that every ranged transfer runs on,
// with the thread that runs it.

#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace kestrel {
namespace downloader {

// Created on first use and never destroyed: its thread runs the shared
// io_service until the process ends, so handlers posted to it always run.
class io_service_provider : private boost::noncopyable {
public:
    static io_service_provider& instance();

    boost::shared_ptr<boost::asio::io_service> get_io_service() const;

    class Impl;

private:
    io_service_provider();

    Impl* impl_;
};

} // namespace downloader
} // namespace kestrel
