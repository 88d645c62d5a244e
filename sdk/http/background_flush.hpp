#pragma once
// The end of a complete download (save_complete_download: the flush to the
// device, the check of the name, the close) on a thread of its own. A slow
// drive (a USB stick or a network drive still writing back what it was
// given) can take many seconds to say that the data is there; meanwhile the
// transfer's thread stays free: the shared I/O thread goes on serving every
// other ranged transfer, and a Stop is taken at once.
//
// The file belongs to the flush from its start to its end: a transfer that
// is stopped or destroyed meanwhile does not wait for it, and the file is
// closed when the flush ends all the same.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/output_file.hpp"

namespace kestrel {
namespace downloader {

class background_flush {
public:
    typedef std::function<void(const download_end& end)> handler;

    background_flush() = default;
    // Drops the outcome of a flush still running (see abandon).
    ~background_flush();

    background_flush(const background_flush&) = delete;
    background_flush& operator=(const background_flush&) = delete;

    // Takes over `file` (left closed here), which holds the `written` bytes
    // of a complete download, and saves it. `done` then runs on the thread
    // of `io_service` with the outcome, unless abandon comes first; until
    // then the pending call keeps that io_service's run going and holds
    // `done`, with whatever it is bound to. Called on that thread, as every
    // other member is; one flush at a time.
    void start(boost::asio::io_service& io_service, output_file& file, std::uint64_t written, handler done);

    // A flush was started and its outcome is neither handed over nor
    // abandoned.
    bool running() const;

    // Its outcome is no longer wanted: `done` is dropped without being
    // called, and the io_service is free to end. The flush itself goes on,
    // unwaited for, and closes the file at its end.
    void abandon();

private:
    struct shared;
    static void run(const std::shared_ptr<shared>& state);
    static void wake(const std::shared_ptr<shared>& state);
    // The outcome is no longer awaited, nor posted (the part of abandon
    // that is also safe while the io_service ends).
    void detach();

    std::shared_ptr<shared> shared_;
    // Pending while the flush runs: it holds `done`, and its cancel hands
    // the outcome over.
    std::unique_ptr<boost::asio::steady_timer> wait_;
};

} // namespace downloader
} // namespace kestrel
