#include "http/background_flush.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

namespace kestrel {
namespace downloader {

// What the flush's thread and the transfer's side share.
struct background_flush::shared {
    std::mutex mutex;
    // Where the outcome is posted; null once it is no longer wanted.
    boost::asio::io_service* service = nullptr;
    // The flush's own, from its start.
    output_file file;
    std::uint64_t written = 0;
    // The outcome, under the mutex.
    download_end end;
    // On the io_service's thread only: the outcome is still awaited, by the
    // wait below.
    bool awaited = false;
    boost::asio::steady_timer* wait = nullptr;
};

background_flush::~background_flush()
{
    detach();
}

void background_flush::start(boost::asio::io_service& io_service, output_file& file, std::uint64_t written,
                             handler done)
{
    const std::shared_ptr<shared> state = std::make_shared<shared>();
    state->service = &io_service;
    state->file = std::move(file);
    state->written = written;
    if (!wait_)
        wait_.reset(new boost::asio::steady_timer(io_service));
    state->wait = wait_.get();
    state->awaited = true;
    shared_ = state;
    // Never expires: the flush's end cancels it.
    wait_->expires_at(boost::asio::steady_timer::time_point::max());
    wait_->async_wait([state, done](const boost::system::error_code&) {
        if (!state->awaited)
            return; // abandoned
        state->awaited = false;
        state->wait = nullptr;
        download_end end;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            end = state->end;
        }
        done(end);
    });
    try {
        std::thread(&background_flush::run, state).detach();
    } catch (const std::system_error&) {
        // No thread to be had: saved here, which holds this thread for as
        // long, and handed over as ever.
        run(state);
    }
}

void background_flush::run(const std::shared_ptr<shared>& state)
{
    const download_end end = save_complete_download(state->file, state->written);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->end = end;
    if (state->service)
        boost::asio::post(*state->service, [state] { wake(state); });
}

void background_flush::wake(const std::shared_ptr<shared>& state)
{
    if (state->wait)
        state->wait->cancel();
}

bool background_flush::running() const
{
    return shared_ && shared_->awaited;
}

void background_flush::abandon()
{
    if (!running())
        return;
    detach();
    // Its handler runs, and drops `done`, without a word.
    wait_->cancel();
}

void background_flush::detach()
{
    if (!shared_)
        return;
    shared_->awaited = false;
    shared_->wait = nullptr;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->service = nullptr;
}

} // namespace downloader
} // namespace kestrel
