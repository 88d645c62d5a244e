#include "platform/termination_signals.hpp"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {

namespace {

const int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
const std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handler touches: lock-free atomics, so that it may read and set
// them at any point of any thread.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
std::atomic<int> g_write_end{-1};
std::atomic<int> g_first_signal{0};

extern "C" void on_termination_signal(int signal)
{
    const int saved = errno;
    int none = 0;
    g_first_signal.compare_exchange_strong(none, signal);
    const int fd = g_write_end.load();
    if (fd >= 0) {
        // A full pipe already holds enough to wake the reader.
        const unsigned char number = static_cast<unsigned char>(signal);
        const ssize_t written = ::write(fd, &number, 1);
        (void)written;
    }
    errno = saved;
}

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

struct termination_watch::state {
    int pipe[2] = {-1, -1};
    struct sigaction previous[kSignalCount];
    bool caught[kSignalCount] = {};
};

termination_watch::termination_watch() : state_(new state)
{
    g_first_signal = 0;
    // Without the pipe nobody would hear of a signal: the default reactions
    // stay, which at least end the process.
    if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        state_->pipe[0] = state_->pipe[1] = -1;
        return;
    }
    g_write_end = state_->pipe[1];
    notifier_.reset(new QSocketNotifier(state_->pipe[0], QSocketNotifier::Read));
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { take_signals(); });

    struct sigaction reaction = {};
    reaction.sa_handler = on_termination_signal;
    // One handler at a time, and no system call of the interrupted thread
    // fails because of it.
    sigemptyset(&reaction.sa_mask);
    for (int signal : kSignals)
        sigaddset(&reaction.sa_mask, signal);
    reaction.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i], nullptr, &state_->previous[i]) != 0 ||
            state_->previous[i].sa_handler == SIG_IGN)
            continue;
        state_->caught[i] = ::sigaction(kSignals[i], &reaction, nullptr) == 0;
    }
}

termination_watch::~termination_watch()
{
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (state_->caught[i])
            ::sigaction(kSignals[i], &state_->previous[i], nullptr);
    g_write_end = -1;
    notifier_.reset();
    close_descriptor(state_->pipe[0]);
    close_descriptor(state_->pipe[1]);
}

void termination_watch::set_handler(std::function<void(int)> handler)
{
    handler_ = std::move(handler);
}

void termination_watch::take_signals()
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t got = ::read(state_->pipe[0], numbers, sizeof numbers);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; ++i) {
            // The handler may end the watch's owner's work; a copy keeps
            // the callable alive should it replace itself.
            const std::function<void(int)> handler = handler_;
            if (handler)
                handler(numbers[i]);
        }
    }
}

int caught_termination_signal()
{
    return g_first_signal.load();
}

void end_by_signal(int signal)
{
    std::cout.flush();
    std::wcout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    struct sigaction reaction = {};
    reaction.sa_handler = SIG_DFL;
    sigemptyset(&reaction.sa_mask);
    ::sigaction(signal, &reaction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // A signal whose default is not to end the process: the number a shell
    // reports for a program that a signal ended.
    std::_Exit(128 + signal);
}

}  // namespace platform
