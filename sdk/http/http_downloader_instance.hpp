#pragma once
// What every running file transfer offers its owner, and the command and
// run-state words a transfer keeps under its own mutex.

#include <boost/system/error_code.hpp>

#include "base/impl_base.hpp"

namespace kestrel {
namespace downloader {

// The command a transfer's owner leaves for the transfer's I/O thread.
// A newer command overwrites one that has not been taken yet.
enum download_command {
    commandNone = 0,
    commandPause = 1,
    commandResume = 2,
    commandCancel = 3,
};

enum run_state {
    runIdle = 0,    // no successful open yet
    runActive = 1,  // reading
    runPaused = 2,  // a pause took effect
};

// A started transfer. pause, resume and cancel only leave a command for
// the transfer's I/O thread and return 1; deleting the object stops the
// transfer.
class http_downloader_instance : public kestrel::impl_base {
public:
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int cancel() = 0;

    // Why the output file could not be opened or written, once the transfer
    // has ended with stateError because of it; clear otherwise (a network
    // failure, say). The owner shows it to the user.
    virtual boost::system::error_code file_error() const { return boost::system::error_code(); }
};

} // namespace downloader
} // namespace kestrel
