#pragma once
// Helpers for the application core's tests: a scratch folder, running a
// program to its end without a shell, making small clips with ffmpeg's own
// test sources, stand-in converters (one that prints and ends, one that
// runs until killed), telling whether a process has ended, and asking
// ffprobe what a file holds.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "JobSettings.h"
#include "LocalProcess.h"
#include "base/string_conv.hpp"

namespace tidemark {
namespace testing {

// A folder under /tmp, removed with everything in it when the test ends.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char name[] = "/tmp/tidemark-app-XXXXXX";
        if (::mkdtemp(name))
            path_ = name;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::wstring wide() const { return utf8_to_wide(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProgramResult {
    bool started = false;
    std::wstring output;
    std::uint32_t exit_code = 0;
};

// Runs a program to its end (at most two minutes) and collects what it printed.
inline ProgramResult run_program(const std::vector<std::wstring>& arguments)
{
    ProgramResult result;
    LocalProcess process;
    result.started = process.Start(arguments);
    if (!result.started)
        return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::wstring text;
        const bool more = process.Read(text);
        result.output += text;
        if (!more)
            break;
        if (text.empty())
            process.WaitForOutput(-1, 100);
    }
    result.exit_code = process.GetExitCode();
    return result;
}

// The converter the program would use, and ffprobe beside it.
inline std::wstring converter_path()
{
    return FindConverter(GetModuleFolder());
}

inline std::wstring probe_path()
{
    return GetFolderPart(converter_path()) + L"/ffprobe";
}

enum class ClipKind { flv, webm };

// A clip of `seconds` seconds of ffmpeg's test picture (96x72) and a tone,
// in the container of `kind`, at `path`. True when ffmpeg made it.
inline bool make_clip(ClipKind kind, const std::string& path, int seconds)
{
    const std::wstring length = std::to_wstring(seconds);
    std::vector<std::wstring> arguments = {
        converter_path(), L"-nostdin", L"-v", L"error",
        L"-f", L"lavfi", L"-i", L"testsrc=size=96x72:rate=25:duration=" + length,
        L"-f", L"lavfi", L"-i", L"sine=frequency=440:duration=" + length};
    switch (kind) {
    case ClipKind::flv:
        arguments.insert(arguments.end(), {L"-c:v", L"flv1", L"-c:a", L"libmp3lame", L"-ar", L"22050", L"-f", L"flv"});
        break;
    case ClipKind::webm:
        // libvpx's worker threads wait by spinning: on a busy machine a
        // single thread encodes many times faster.
        arguments.insert(arguments.end(), {L"-c:v", L"libvpx", L"-deadline", L"realtime", L"-threads", L"1",
                                           L"-c:a", L"libvorbis", L"-f", L"webm"});
        break;
    }
    arguments.insert(arguments.end(), {L"-y", utf8_to_wide(path)});
    const ProgramResult result = run_program(arguments);
    return result.started && result.exit_code == 0;
}

// A stand-in for the converter in `folder`: whatever its arguments, it
// prints `output` and then runs the shell line `ending`. Returns its path.
inline std::wstring stand_in_converter_ending(const ScratchFolder& folder, const std::string& output,
                                              const std::string& ending)
{
    const std::string printed = folder.file("converter-output");
    const std::string script = folder.file("converter");
    std::ofstream(printed, std::ios::binary) << output;
    std::ofstream(script) << "#!/bin/sh\ncat '" << printed << "'\n" << ending << "\n";
    ::chmod(script.c_str(), 0755);
    return utf8_to_wide(script);
}

// A stand-in for the converter in `folder`: whatever its arguments, it
// prints `output` and exits with `exit_code`. Returns its path.
inline std::wstring stand_in_converter(const ScratchFolder& folder, const std::string& output, int exit_code = 0)
{
    return stand_in_converter_ending(folder, output, "exit " + std::to_string(exit_code));
}

// A stand-in for the converter in `folder` that prints `output` and is then
// ended by `signal`, as by a kill from outside. Returns its path.
inline std::wstring killed_stand_in_converter(const ScratchFolder& folder, const std::string& output, int signal)
{
    return stand_in_converter_ending(folder, output, "kill -" + std::to_string(signal) + " $$");
}

// Writes this process's id into `path` whole at once: a reader finds
// either no file or the whole number.
inline void write_pid_file(const std::string& path)
{
    const std::string part = path + ".part";
    std::ofstream(part) << ::getpid() << "\n";
    std::rename(part.c_str(), path.c_str());
}

// Writes a stand-in for the converter at `script` that never ends by
// itself: it writes its process id into `pid_file` as write_pid_file does
// and waits to be killed. Returns its path.
inline std::wstring lasting_stand_in_converter(const std::string& script, const std::string& pid_file)
{
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file << ".part'\nmv '" << pid_file << ".part' '"
                          << pid_file << "'\nexec sleep 1000\n";
    ::chmod(script.c_str(), 0755);
    return utf8_to_wide(script);
}

// The process id written into `path`, once the file is there (at most
// `limit`); 0 when it never came.
inline pid_t wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        long pid = 0;
        if (std::ifstream(path) >> pid && pid > 0)
            return static_cast<pid_t>(pid);
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        ::usleep(10 * 1000);
    }
}

// True when process `pid` has ended: gone, or a zombie nobody has collected
// yet (its new parent may be an init that never does).
inline bool process_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const std::string::size_type name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return true;
    const char state = line[name_end + 2];
    return state == 'Z' || state == 'X';
}

// Waits at most `limit` for process `pid` to end; true when it has.
inline bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(5 * 1000);
    }
    return true;
}

// ffprobe's view of a file: "format_name=..." and one line per stream with
// its codec_type, codec_name and codec_tag_string.
inline std::string probe(const std::string& path)
{
    const ProgramResult result = run_program(
        {probe_path(), L"-v", L"error", L"-show_entries",
         L"format=format_name:stream=codec_type,codec_name,codec_tag_string", L"-of", L"compact=p=0",
         utf8_to_wide(path)});
    return result.exit_code == 0 ? wide_to_utf8(result.output) : std::string();
}

// True when this process has no child at all, neither running nor a zombie.
inline bool no_child_left()
{
    siginfo_t info = {};
    const int result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return result == -1 && errno == ECHILD;
}

}  // namespace testing
}  // namespace tidemark
