#pragma once
// The child-process layer the conversion runs ffmpeg through: start a
// program with its standard output and standard error in one pipe and its
// standard input fed from another, poll it without ever blocking, type a
// line into it, and end it.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// What the conversion needs of a running child.
struct AProcess {
    // Ends the child if it still runs and releases everything held for it.
    virtual void Terminate() = 0;
    // True while the child runs, and also after it ended while its output has
    // not been read to the end, so that no output is lost.
    virtual bool IsRunning() = 0;
    // Sends text to the child's standard input; failures are ignored.
    virtual void Write(const std::wstring& text) = 0;
    // Never blocks. Fills `text` with what the child printed since the last
    // read (possibly nothing yet) and returns true; returns false once there
    // is nothing more to come or the read failed.
    virtual bool Read(std::wstring& text) = 0;
    // 0 while IsRunning() is true, then the child's exit code.
    virtual std::uint32_t GetExitCode() = 0;
    virtual void CloseHandles() {}
    virtual ~AProcess() {}

    // Read()'s text when it returned true, else an empty text.
    std::wstring ReadOutput();
};

// A child process on POSIX. The child gets an argument vector and is
// started without a shell, so no character of an argument (quotes, blanks,
// "$", a backslash, a leading dash) is interpreted by anyone but the program.
// It inherits exactly three descriptors: the input pipe as its standard
// input and the output pipe as its standard output and error.
//
// The child never outlives this program: should the program end without
// ending it (SIGKILL, a crash), the kernel kills it. The kernel ties the
// child to the thread that called Start, not to the process, so the object
// is used, and its child ended, on that one thread; the conversion keeps it
// on its own thread's stack for one run.
class LocalProcess : public AProcess {
public:
    // A read takes at most this many bytes from the pipe.
    static constexpr std::size_t kReadSize = 1024;
    // The exit code reported after Terminate() ended a running child.
    static constexpr std::uint32_t kTerminatedExitCode = 255;

    LocalProcess();
    // Ends a child that still runs: none is left behind, and none is left
    // unwaited-for as a zombie.
    ~LocalProcess() override;

    LocalProcess(const LocalProcess&) = delete;
    LocalProcess& operator=(const LocalProcess&) = delete;

    // Starts arguments[0] (a path; the PATH is not searched) with the whole
    // vector as its arguments, after ending a previous child of this object.
    // Arguments are passed as UTF-8, as the SDK names files. False when the
    // program could not be started; nothing is held open then.
    bool Start(const std::vector<std::wstring>& arguments);
    // Why the last Start() failed: the error number the system gave
    // (ENOENT for a program that is not there, EACCES for one that may not
    // be run); 0 after a successful Start() or when the reason is unknown.
    int GetStartError() const { return m_startError; }

    // True from a successful Start() until Terminate() or CloseHandles().
    bool HasProcess() const { return m_process > 0; }

    // Sleeps until output waits in the pipe, the child ends, `wake` (a
    // descriptor, or -1 for none) becomes readable, or `timeoutMs` passes.
    // Lets a caller poll the child without spinning.
    void WaitForOutput(int wake, int timeoutMs);

    void Terminate() override;
    bool IsRunning() override;
    void Write(const std::wstring& text) override;
    bool Read(std::wstring& text) override;
    std::uint32_t GetExitCode() override;
    // The signal that ended the child (SIGKILL from outside, the
    // out-of-memory killer); 0 while IsRunning() is true, when the child
    // exited by itself, and when Terminate() ended it.
    int GetEndingSignal();
    void CloseHandles() override;

private:
    // Bytes waiting in the output pipe (0 when none or unknown).
    int PendingBytes() const;
    // Collects the child's state without blocking; true once it has ended.
    bool Reap();

    pid_t m_process;      // the child; 0 when there is none
    int m_output;         // read end of the child's standard output and error
    int m_input;          // write end of the child's standard input
    std::uint32_t m_exitCode;
    int m_signal;         // the signal that ended the child, once known
    int m_startError;     // why the last Start() failed; 0 if it did not

    bool m_reaped;             // the child has been waited for
    std::uint32_t m_childCode; // its exit code, once waited for
    int m_childSignal;         // the signal that ended it, once waited for
    int m_processWatch;        // becomes readable when the child ends; -1 if unavailable
    bool m_outputEnded;        // every writer of the output pipe has closed it
    std::string m_partial;     // a UTF-8 sequence cut off by the end of the last read
};
