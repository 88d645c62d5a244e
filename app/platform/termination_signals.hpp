#ifndef TIDEMARK_PLATFORM_TERMINATION_SIGNALS_HPP
#define TIDEMARK_PLATFORM_TERMINATION_SIGNALS_HPP

// The system's requests to end the program: SIGTERM (a logout, `kill`),
// SIGHUP (the terminal or the session went away) and SIGINT (Ctrl+C in the
// terminal it was started from). Left to their default reaction they end
// the process on the spot, and whatever it had started keeps running.
//
// A termination_watch turns them into a call on the user-interface thread,
// so that the program can stop its work and leave through its usual
// teardown. The signal handler only writes the signal's number into a pipe,
// which is all a handler may safely do; a socket notifier reads the pipe on
// the thread that made the watch. Every event loop of that thread serves
// the notifier, so the call also comes while a modal dialog or a message
// box runs its own loop.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class termination_watch {
public:
    // Catches the three signals from now on, in place of their previous
    // reactions, which come back when the watch is destroyed. A signal the
    // process was started with ignored (SIGHUP under nohup, SIGINT for a
    // background job) stays ignored. One watch at a time, made and
    // destroyed on the user-interface thread.
    termination_watch();
    ~termination_watch();

    termination_watch(const termination_watch&) = delete;
    termination_watch& operator=(const termination_watch&) = delete;

    // Called with the signal's number for every signal caught, from this
    // thread's event loop; a second signal calls it again. Without a
    // handler a signal is only recorded (caught_termination_signal).
    void set_handler(std::function<void(int)> handler);

private:
    struct state;
    void take_signals();

    std::unique_ptr<state> state_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> handler_;
};

// The first signal the last watch caught; 0 when it caught none.
int caught_termination_signal();

// Ends the process as `signal` ends a program that does not catch it, so
// that whoever started it (a shell, the session, a service manager) learns
// why it ended: buffered output is written out, the default reaction comes
// back and the signal is raised. Never returns.
[[noreturn]] void end_by_signal(int signal);

}  // namespace platform

#endif
