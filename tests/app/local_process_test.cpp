/*
 * Tests LocalProcess, which starts a child from an argument list without a shell, reads what it
 * prints on both streams, writes to its input, ends it and reports its exit code. Most cases run a
 * helper child whose first argument picks what it does: exit, print and exit, print bytes, echo
 * its arguments, run forever, list its descriptors, or start another child. run_to_end drives the
 * Read and WaitForOutput loop the tests share. After each child ends, no_child_left checks that no
 * child or zombie remains, and descriptor counts taken from /proc/self/fd show that nothing leaks.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LocalProcess.h"
#include "app/app_test_support.hpp"

namespace {

std::wstring child_path()
{
    // Each byte becomes one wide character, which gives the right path only while the path is
    // ASCII.
    const std::string narrow = TIDEMARK_PROCESS_TEST_CHILD;
    return std::wstring(narrow.begin(), narrow.end());
}

using tidemark::testing::no_child_left;

// Blocks until some child has ended, without collecting it.
void wait_until_a_child_ended()
{
    // WNOWAIT leaves the ended child uncollected, so LocalProcess still has to reap it itself.
    siginfo_t info = {};
    ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
}

// The directory's own descriptor is counted too, but it is counted in every call alike, so before
// and after counts still compare. Without /proc the count is 0.
int open_descriptor_count()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

struct RunResult {
    std::wstring output;
    std::uint32_t exit_code = 0;
    // The biggest text one Read returned, checked against LocalProcess::kReadSize.
    std::size_t largest_read = 0;
    bool ended = false;
};

// Reads everything the child prints until it has ended, bounded in time.
RunResult run_to_end(LocalProcess& process)
{
    RunResult result;
    // A child that hangs fails the test after 60 seconds instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::wstring text;
        const bool more = process.Read(text);
        result.output += text;
        result.largest_read = std::max(result.largest_read, text.size());
        // Read answering false means the output is over and the child has ended.
        if (!more) {
            result.ended = true;
            break;
        }
        // The loop only waits when a read brought nothing, so steady output is drained without
        // pauses.
        if (text.empty())
            process.WaitForOutput(-1, 100);
    }
    // The exit code is taken even on timeout, so a hung child shows up in the exit-code check as
    // well.
    result.exit_code = process.GetExitCode();
    return result;
}

struct ChildCase {
    const char* name;
    std::vector<std::wstring> arguments;
    std::wstring output;
    std::uint32_t exit_code;
};

TEST(LocalProcess, RunsShellFreeChildrenAndReadsAllTheyPrint)
{
    const std::wstring child = child_path();
    std::wstring letters;
    for (int i = 0; i < 100000; ++i)
        letters += static_cast<wchar_t>(L'a' + i % 26);
    // print-exit prints its text on standard output, then "err:" and the text on standard error.
    // Both come back in one string, standard output first.
    const ChildCase cases[] = {
        {"echo", {L"/bin/echo", L"hello", L"a b"}, L"hello a b\n", 0},
        {"exits 3", {child, L"exit", L"3"}, L"", 3},
        {"prints on both streams and exits at once", {child, L"print-exit", L"7", L"last words"},
         L"last wordserr:last words", 7},
        {"prints far more than one read takes", {child, L"bytes", L"100000"}, letters, 0},
        // No shell sees the arguments: quotes, blanks, $, backslashes, a
        // leading dash and non-ASCII text arrive as they were given.
        {"arguments reach the child whole",
         {child, L"args", L"a \"b\" c", L"$HOME", L"back\\slash", L"-y", L"caf\u00e9", L""},
         L"[a \"b\" c][$HOME][back\\slash][-y][caf\u00e9][]", 0},
    };
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        LocalProcess process;
        ASSERT_TRUE(process.Start(c.arguments));
        const RunResult result = run_to_end(process);
        EXPECT_TRUE(result.ended);
        // Compared with == so that a mismatch of 100000 characters prints its size, not the whole
        // text.
        EXPECT_TRUE(result.output == c.output) << result.output.size() << " characters read";
        EXPECT_EQ(c.exit_code, result.exit_code);
        EXPECT_LE(result.largest_read, LocalProcess::kReadSize);
        EXPECT_FALSE(process.IsRunning());
        // Terminate after the child has ended must leave the exit code it reported.
        process.Terminate();
        EXPECT_EQ(c.exit_code, process.GetExitCode());
        EXPECT_TRUE(no_child_left());
    }
}

TEST(LocalProcess, AnEndedChildCountsAsRunningUntilItsOutputIsRead)
{
    LocalProcess process;
    ASSERT_TRUE(process.Start({child_path(), L"print-exit", L"5", L"bye"}));
    // The child has ended, but its output is unread: it still counts as running, with exit code 0,
    // until Read drains it.
    wait_until_a_child_ended();
    EXPECT_TRUE(process.IsRunning());
    EXPECT_EQ(0u, process.GetExitCode());
    const RunResult result = run_to_end(process);
    EXPECT_EQ(L"byeerr:bye", result.output);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(5u, process.GetExitCode());
}

TEST(LocalProcess, WriteReachesTheChildsInputByteForByte)
{
    LocalProcess process;
    ASSERT_TRUE(process.Start({L"/bin/cat"}));
    // cat echoes its input back, so the carriage return and newline must come back unchanged.
    process.Write(L"q\r\n");
    std::wstring echoed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (echoed.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        echoed += process.ReadOutput();
        process.WaitForOutput(-1, 100);
    }
    EXPECT_EQ(L"q\r\n", echoed);
    EXPECT_TRUE(process.IsRunning());
    process.Terminate();
    EXPECT_FALSE(process.HasProcess());
    EXPECT_EQ(LocalProcess::kTerminatedExitCode, process.GetExitCode());
    EXPECT_TRUE(no_child_left());
}

TEST(LocalProcess, TerminateEndsAChildThatNeverEnds)
{
    LocalProcess process;
    ASSERT_TRUE(process.Start({child_path(), L"forever"}));
    EXPECT_TRUE(process.IsRunning());
    std::wstring text;
    // On a live child, Read returns true with empty text when nothing has been printed yet.
    EXPECT_TRUE(process.Read(text));  // nothing yet, ask again
    EXPECT_TRUE(text.empty());
    process.Terminate();
    EXPECT_FALSE(process.IsRunning());
    // A killed child reports 255, and Read then answers false.
    EXPECT_EQ(255u, process.GetExitCode());
    EXPECT_FALSE(process.Read(text));
    EXPECT_TRUE(no_child_left());
    // Writing to a child that is gone changes nothing and raises nothing.
    process.Write(L"q\r\n");
}

TEST(LocalProcess, WritingToAChildThatClosedItsInputDoesNotKillUs)
{
    LocalProcess process;
    ASSERT_TRUE(process.Start({child_path(), L"exit", L"0"}));
    // The child has exited, so nothing reads its input. Surviving both writes shows the process is
    // not killed by SIGPIPE.
    wait_until_a_child_ended();
    // The pipe's reader is gone: the write fails with EPIPE, not SIGPIPE.
    process.Write(L"y\r\n");
    process.Write(L"y\r\n");
    const RunResult result = run_to_end(process);
    EXPECT_EQ(0u, result.exit_code);
}

TEST(LocalProcess, DestructorLeavesNoChildBehind)
{
    {
        // Leaving the scope while the child runs must end it and reap it.
        LocalProcess process;
        ASSERT_TRUE(process.Start({child_path(), L"forever"}));
    }
    EXPECT_TRUE(no_child_left());
    {
        // Ended by itself but never looked at: no zombie either.
        LocalProcess process;
        ASSERT_TRUE(process.Start({child_path(), L"exit", L"0"}));
        wait_until_a_child_ended();
    }
    EXPECT_TRUE(no_child_left());
}

TEST(LocalProcess, StartingAgainEndsThePreviousChild)
{
    LocalProcess process;
    // The second Start ends and reaps the first child, so only the second child's output is read.
    ASSERT_TRUE(process.Start({child_path(), L"forever"}));
    ASSERT_TRUE(process.Start({child_path(), L"print-exit", L"0", L"second"}));
    const RunResult result = run_to_end(process);
    EXPECT_EQ(L"seconderr:second", result.output);
    EXPECT_EQ(0u, result.exit_code);
    EXPECT_TRUE(no_child_left());
}

TEST(LocalProcess, AMissingProgramDoesNotStartAndHoldsNothing)
{
    const int before = open_descriptor_count();
    LocalProcess process;
    // A program that cannot be run and an empty argument list both fail. The unchanged descriptor
    // count shows that no pipe is left open.
    EXPECT_FALSE(process.Start({L"/nonexistent/ffmpeg", L"-i", L"x"}));
    EXPECT_FALSE(process.Start({}));
    EXPECT_FALSE(process.HasProcess());
    EXPECT_FALSE(process.IsRunning());
    std::wstring text;
    EXPECT_FALSE(process.Read(text));
    EXPECT_EQ(before, open_descriptor_count());
    EXPECT_TRUE(no_child_left());
}

TEST(LocalProcess, TerminateWithoutAChildDoesNothing)
{
    // With no child, Terminate and CloseHandles do nothing, and the exit code stays 0.
    LocalProcess process;
    process.Terminate();
    process.CloseHandles();
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(0u, process.GetExitCode());
    EXPECT_TRUE(process.ReadOutput().empty());
}

TEST(LocalProcess, TheChildInheritsOnlyItsThreeStandardStreams)
{
    const int before = open_descriptor_count();
    // A descriptor of ours without close-on-exec must not leak either.
    int stray[2];
    // This pipe is made without close-on-exec, so only LocalProcess closing extra descriptors
    // keeps it out of the child.
    ASSERT_EQ(0, ::pipe(stray));
    {
        LocalProcess process;
        ASSERT_TRUE(process.Start({child_path(), L"fds"}));
        const RunResult result = run_to_end(process);
        std::wistringstream listed(result.output);
        std::vector<int> descriptors;
        int fd;
        while (listed >> fd)
            descriptors.push_back(fd);
        std::sort(descriptors.begin(), descriptors.end());
        // The child lists the numbers of its open descriptors. Only 0, 1 and 2 may appear.
        EXPECT_EQ((std::vector<int>{0, 1, 2}), descriptors) << std::string(result.output.begin(), result.output.end());
    }
    ::close(stray[0]);
    ::close(stray[1]);
    EXPECT_EQ(before, open_descriptor_count());
}

// The program may be ended without any chance to end its converter
// (SIGKILL, a crash): the converter ends with it all the same. Here a
// child stands for the program and starts the converter through
// LocalProcess; Terminate kills that child with SIGKILL.
TEST(LocalProcess, TheChildEndsWithAProgramThatIsKilled)
{
    tidemark::testing::ScratchFolder folder;
    const std::string pid_file = folder.file("converter.pid");
    LocalProcess program;
    // The first child starts a second through LocalProcess, and the second writes its process id
    // to pid_file and then runs forever.
    ASSERT_TRUE(program.Start({child_path(), L"start", child_path(), L"pid-forever", utf8_to_wide(pid_file)}));
    const pid_t converter = tidemark::testing::wait_for_pid_file(pid_file, std::chrono::seconds(60));
    ASSERT_GT(converter, 0);
    EXPECT_FALSE(tidemark::testing::process_ended(converter));

    program.Terminate();
    const bool ended = tidemark::testing::wait_until_ended(converter, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the converter outlived the program";
    // Kills a converter that survived, so it does not outlive the test.
    if (!ended)
        ::kill(converter, SIGKILL);
}

TEST(LocalProcess, OutputThatIsNotUtf8OrCutMidCharacterStillReads)
{
    LocalProcess process;
    // "é" is two bytes; 1023 letters before it put its bytes in two reads.
    std::wstring text = std::wstring(1023, L'x') + L"\u00e9\u4e2d";
    ASSERT_TRUE(process.Start({child_path(), L"args", text}));
    const RunResult result = run_to_end(process);
    // The argument must come back whole between brackets, with its multi-byte characters intact.
    EXPECT_TRUE(result.output == L"[" + text + L"]");
}

}  // namespace
