#include "LocalProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/string_conv.hpp"

extern char** environ;

namespace {

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Pipe ends that would land on 0, 1 or 2 (the parent runs with a standard
// stream closed) are moved up, so that arranging the child's standard
// streams cannot overwrite one pipe end with another.
bool move_above_standard_streams(int& fd)
{
    if (fd > 2)
        return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
    return moved >= 0;
}

bool make_pipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
        return false;
    }
    return move_above_standard_streams(ends[0]) && move_above_standard_streams(ends[1]);
}

void set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::uint32_t exit_code_of(int status)
{
    if (WIFEXITED(status))
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Ended by a signal nobody here sent: the shell's way of saying so.
    if (WIFSIGNALED(status))
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

// The signal that ended the child; 0 when it exited by itself.
int signal_of(int status)
{
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

pid_t wait_for(pid_t child, int* status, int options)
{
    pid_t result;
    do {
        result = ::waitpid(child, status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Decodes UTF-8 bytes into wide text. A sequence cut off by the end of the
// bytes is kept in `partial` and completed by the next call; bytes that are
// not UTF-8 become U+FFFD, so that any output of the child reads as text.
void append_utf8(std::string& partial, const char* data, std::size_t size, std::wstring& out)
{
    partial.append(data, size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(partial.data());
    const std::size_t count = partial.size();
    std::size_t i = 0;
    while (i < count) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        std::uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < count) {
            const unsigned char next = bytes[i + valid];
            const unsigned char lo = valid == 1 ? low : 0x80;
            const unsigned char hi = valid == 1 ? high : 0xBF;
            if (next < lo || next > hi)
                break;
            code = (code << 6) | (next & 0x3F);
            ++valid;
        }
        if (length != 0 && valid == length) {
            out += static_cast<wchar_t>(code);
            i += length;
        } else if (length != 0 && i + valid == count) {
            break;  // a good start of a sequence that the next read completes
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            i += std::max<std::size_t>(valid, 1);
        }
    }
    partial.erase(0, i);
}

// What the child needs between fork and exec, all made before the fork.
struct ChildSetup {
    char* const* argv;
    char* const* environment;
    int input;    // becomes the standard input
    int output;   // becomes the standard output and error
    int report;   // takes the error number should the program not start
    pid_t parent;
    int highest;  // the highest descriptor that may be open
};

int highest_descriptor()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
        return (1 << 20) - 1;
    return static_cast<int>(limit.rlim_cur) - 1;
}

[[noreturn]] void fail_child(int report)
{
    const int error = errno;
    const ssize_t written = ::write(report, &error, sizeof error);
    (void)written;
    ::_exit(127);
}

// The child's side of Start, up to the program replacing it. The parent may
// run other threads, whose locks the fork copied in whatever state they
// were: only async-signal-safe calls on values prepared before the fork.
[[noreturn]] void become_child(const ChildSetup& setup)
{
    // A converter must not outlive the program, not even when the program
    // gets no chance to end it (SIGKILL, a crash): the kernel kills the
    // child when the thread that forked it ends, and every thread ends with
    // the process. A parent that ended before this line is no longer ours.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_child(setup.report);
    if (::getppid() != setup.parent) {
        errno = ESRCH;
        fail_child(setup.report);
    }
    if (::dup2(setup.input, 0) < 0 || ::dup2(setup.output, 1) < 0 || ::dup2(setup.output, 2) < 0)
        fail_child(setup.report);
    // Descriptors that other code opened without close-on-exec must not
    // reach the program either; the report pipe must stay open until the
    // exec, so they are marked rather than closed where the kernel can.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= setup.highest; ++fd)
            if (fd != setup.report)
                ::close(fd);
    }
    // The program starts with the usual reactions to the signals a
    // converter relies on, none of our handlers, and no signal blocked.
    struct sigaction reaction = {};
    reaction.sa_handler = SIG_DFL;
    sigemptyset(&reaction.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current = {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        const bool reset = signal == SIGPIPE || signal == SIGINT || signal == SIGQUIT || signal == SIGTERM ||
                           signal == SIGHUP || signal == SIGCHLD;
        if (handled || reset)
            ::sigaction(signal, &reaction, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.argv[0], setup.argv, setup.environment);
    fail_child(setup.report);
}

}  // namespace

std::wstring AProcess::ReadOutput()
{
    std::wstring text;
    if (Read(text))
        return text;
    return std::wstring();
}

LocalProcess::LocalProcess()
    : m_process(0)
    , m_output(-1)
    , m_input(-1)
    , m_exitCode(0)
    , m_signal(0)
    , m_startError(0)
    , m_reaped(false)
    , m_childCode(0)
    , m_childSignal(0)
    , m_processWatch(-1)
    , m_outputEnded(false)
{
}

LocalProcess::~LocalProcess()
{
    Terminate();
}

bool LocalProcess::Start(const std::vector<std::wstring>& arguments)
{
    Terminate();
    m_exitCode = 0;
    m_signal = 0;
    // No program named, or a name no file can have.
    m_startError = EINVAL;
    if (arguments.empty())
        return false;

    std::vector<std::string> narrow;
    try {
        for (const std::wstring& argument : arguments)
            narrow.push_back(wide_to_utf8(argument));
    } catch (const std::exception&) {
        return false;
    }
    std::vector<char*> argv;
    for (std::string& argument : narrow)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    // Every end is close-on-exec from its creation, so a child that another
    // thread starts at the same moment inherits none of them; the child's
    // own three ends lose that flag only when they become its standard
    // streams.
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};
    int report[2] = {-1, -1};
    pid_t child = -1;
    m_startError = 0;
    if (make_pipe(output) && make_pipe(input) && make_pipe(report)) {
        const ChildSetup setup = {argv.data(), environ, input[0], output[1], report[1], ::getpid(),
                                  highest_descriptor()};
        // No handler of ours may run in the child before its reactions
        // are reset there: every signal waits until then.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        child = ::fork();
        if (child == 0)
            become_child(setup);
        if (child < 0)
            m_startError = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } else {
        m_startError = errno;
    }
    // The child's ends belong to the child alone.
    close_descriptor(output[1]);
    close_descriptor(input[0]);
    close_descriptor(report[1]);
    bool started = false;
    if (child > 0) {
        // The report pipe closes without a word when the program has
        // replaced the child; an error number comes when it could not.
        int error = 0;
        ssize_t got;
        do {
            got = ::read(report[0], &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        started = got == 0;
        if (!started) {
            // A report cut short or a failed read leaves the reason unknown.
            m_startError = got == static_cast<ssize_t>(sizeof error) ? error : 0;
            int status = 0;
            wait_for(child, &status, 0);
        }
    }
    close_descriptor(report[0]);
    if (!started) {
        close_descriptor(output[0]);
        close_descriptor(input[1]);
        return false;
    }

    m_process = child;
    m_output = output[0];
    m_input = input[1];
    m_reaped = false;
    m_childCode = 0;
    m_childSignal = 0;
    m_outputEnded = false;
    m_partial.clear();
    set_non_blocking(m_output);
    set_non_blocking(m_input);
#ifdef SYS_pidfd_open
    // Lets WaitForOutput wake the moment the child ends. The child is not
    // waited for yet, so its id cannot have been reused. Older kernels lack
    // it; the wait's time-out covers them.
    m_processWatch = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (m_processWatch < 0)
        m_processWatch = -1;
#endif
    return true;
}

int LocalProcess::PendingBytes() const
{
    int count = 0;
    if (m_output < 0 || ::ioctl(m_output, FIONREAD, &count) != 0)
        return 0;
    return count;
}

bool LocalProcess::Reap()
{
    if (m_reaped)
        return true;
    int status = 0;
    const pid_t result = wait_for(m_process, &status, WNOHANG);
    if (result == 0)
        return false;
    m_reaped = true;
    // Someone else collected it (SIGCHLD ignored process-wide): the code is
    // lost, as when the platform's query fails.
    m_childCode = result == m_process ? exit_code_of(status) : 0;
    m_childSignal = result == m_process ? signal_of(status) : 0;
    return true;
}

bool LocalProcess::IsRunning()
{
    if (m_process <= 0)
        return false;
    // The child's state first: output it wrote before ending is in the pipe
    // by the time it has ended.
    if (!Reap())
        return true;
    if (PendingBytes() > 0)
        return true;
    m_exitCode = m_childCode;
    m_signal = m_childSignal;
    return false;
}

std::uint32_t LocalProcess::GetExitCode()
{
    if (IsRunning())
        return 0;
    return m_exitCode;
}

int LocalProcess::GetEndingSignal()
{
    if (IsRunning())
        return 0;
    return m_signal;
}

bool LocalProcess::Read(std::wstring& text)
{
    text.clear();
    if (m_output < 0)
        return false;
    const int pending = PendingBytes();
    if (pending <= 0)
        return IsRunning();
    char buffer[kReadSize];
    ssize_t got;
    do {
        got = ::read(m_output, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(pending)));
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN)
        return IsRunning();
    if (got <= 0)
        return false;
    append_utf8(m_partial, buffer, static_cast<std::size_t>(got), text);
    return true;
}

void LocalProcess::Write(const std::wstring& text)
{
    if (m_input < 0)
        return;
    std::string bytes;
    try {
        bytes = wide_to_utf8(text);
    } catch (const std::exception&) {
        return;
    }
    // A child that has closed its input must not end this whole program
    // with SIGPIPE: the signal is held back for this thread during the
    // write and a SIGPIPE the write raised is taken off again. The input end
    // does not block, so a child that does not read cannot stall us.
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(m_input, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !was_pending) {
        const timespec no_wait = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void LocalProcess::WaitForOutput(int wake, int timeoutMs)
{
    pollfd watched[3];
    nfds_t count = 0;
    int output_slot = -1;
    if (m_output >= 0 && !m_outputEnded) {
        output_slot = static_cast<int>(count);
        watched[count++] = pollfd{m_output, POLLIN, 0};
    }
    // Once the child has been waited for, its watch stays readable for good.
    if (m_processWatch >= 0 && !m_reaped)
        watched[count++] = pollfd{m_processWatch, POLLIN, 0};
    if (wake >= 0)
        watched[count++] = pollfd{wake, POLLIN, 0};
    if (::poll(watched, count, timeoutMs) <= 0 || output_slot < 0)
        return;
    // Every writer has closed the pipe and all was read: the pipe would wake
    // every poll from now on, so it is no longer watched.
    const short seen = watched[output_slot].revents;
    if ((seen & (POLLHUP | POLLERR)) != 0 && (seen & POLLIN) == 0)
        m_outputEnded = true;
}

void LocalProcess::Terminate()
{
    if (m_process > 0 && IsRunning()) {
        if (!m_reaped) {
            ::kill(m_process, SIGKILL);
            int status = 0;
            wait_for(m_process, &status, 0);
            m_reaped = true;
        }
        m_exitCode = kTerminatedExitCode;
        m_signal = 0;  // our own kill, no news for anyone
    }
    CloseHandles();
}

void LocalProcess::CloseHandles()
{
    if (m_process > 0) {
        // The process id is our only hold on the child: dropping it without
        // waiting would leave a zombie, or a converter nobody can stop.
        if (!m_reaped) {
            ::kill(m_process, SIGKILL);
            int status = 0;
            wait_for(m_process, &status, 0);
        }
        m_process = 0;
        m_reaped = false;
    }
    close_descriptor(m_processWatch);
    close_descriptor(m_output);
    close_descriptor(m_input);
    m_outputEnded = false;
    m_partial.clear();
}
