#pragma once
// A transfer of one URL into one file over a single GET request, run on a
// thread and an io_service of its own. When the connection ends before the
// body does, the rest is asked for (Range: bytes=N-) and appended when it is
// the rest of the same video; a few attempts in a row that bring nothing,
// paced further and further apart, end the transfer (reconnect_pacing.hpp).

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"

namespace kestrel {
namespace downloader {

class downloader_instance_simple;

class http_downloader_simple : public http_downloader_instance {
public:
    // How long a cancel waits for the pending open or read to complete on
    // its own before it closes the connection, so that a server which stalls
    // without closing cannot hold a cancel (or the destructor) forever.
    static const long cancel_grace_ms = 500;

    // `path` is UTF-8 text. Throws boost::system::system_error when `url`
    // is not a valid URL. The request is under way when this returns; no
    // state is reported from inside the constructor.
    http_downloader_simple(const std::string& url, const std::string& cookies, const std::string& path,
                           http_downloader::state_callback on_state,
                           http_downloader::progress_callback on_progress);

    // Cancels the transfer and waits for its thread. Must not be called
    // from one of the transfer's own callbacks.
    ~http_downloader_simple() override;

    // The last command given wins (command_after_pause).
    int pause() override;
    int resume() override;
    int cancel() override;
    boost::system::error_code file_error() const override;
    std::string reply_fault() const override;
    bool announced_size(std::uint64_t& size) const override;

private:
    friend class downloader_instance_simple;

    // Reports a state; a second final state is dropped.
    void report(http_downloader::download_state_t state);
    // What a paused transfer does, its mutex released, between two looks at
    // its commands.
    static void pause_wait();
    // Runs on the transfer's thread after a cancel was requested.
    void watch_cancel();

    boost::asio::io_service io_service;
    http_downloader::state_callback on_state;
    http_downloader::progress_callback on_progress;
    std::string url;
    std::string cookies;
    std::wstring path;
    boost::shared_ptr<boost::thread> thread;
    int run_state;
    int command;
    // Why the output file failed, when it did.
    boost::system::error_code output_error;
    // Why the server's answer was refused, when it was.
    std::string fault;
    // The resource's size as the answers announced it, when they did.
    bool size_known;
    std::uint64_t size;
    mutable boost::mutex mutex;
    // Not owning: read only on the transfer's thread.
    boost::weak_ptr<downloader_instance_simple> io;
    // Set with the final state (3, 4 or 8), on the transfer's thread; read
    // by the destructor after the thread has ended.
    bool ended;
};

namespace http_downloader_simple_testing {

// What a paused transfer calls between two looks at its commands instead of
// sleeping 100 ms, so that a test can give commands while the transfer is
// known to be between two looks. An empty function puts the sleep back. Set
// while no transfer runs.
void set_pause_wait(std::function<void()> wait);

} // namespace http_downloader_simple_testing

} // namespace downloader
} // namespace kestrel
