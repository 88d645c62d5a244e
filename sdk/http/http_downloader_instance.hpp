#pragma once
// What every running file transfer offers its owner, and the command and
// run-state words a transfer keeps under its own mutex.

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/impl_base.hpp"

namespace kestrel {
namespace downloader {

// The command a transfer's owner leaves for the transfer's I/O thread.
// A newer command replaces one that has not been taken yet, as below.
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

// The command (a download_command) left when the owner asks for a pause,
// or a resume, while `pending` has not been taken yet and the transfer is in
// `state` (a run_state): the transfers keep both as ints. A transfer takes
// its commands only at moments of its own (a read that brings data, the
// next poll), which a slow answer can put off for long, so the last of pause
// and resume wins: each withdraws the other while that one waits (a Pause
// then a Resume before any data came leaves the transfer running, and
// neither is reported). Any other pending command is replaced.
inline int command_after_pause(int pending, int state)
{
    if (pending == commandResume)
        return commandNone;
    return state == runPaused ? pending : commandPause;
}

inline int command_after_resume(int pending, int state)
{
    if (pending == commandPause)
        return commandNone;
    return state == runPaused ? commandResume : pending;
}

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

    // Why the transfer failed, when not by its output file, as a sentence
    // for the user (a request that failed, an answer refused, a body cut
    // short, a silent server, a file that was not saved whole), once the
    // transfer has ended with stateError; empty otherwise. See
    // reply_fault.hpp for the sentences.
    virtual std::string reply_fault() const { return std::string(); }

    // The size of the resource as the transfer's own answers announced it
    // (the Content-Length of a whole answer, the total of a Content-Range);
    // false while none has. Any thread.
    virtual bool announced_size(std::uint64_t& size) const
    {
        (void)size;
        return false;
    }
};

} // namespace downloader
} // namespace kestrel
