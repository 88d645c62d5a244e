// A small child program for the child-process tests, so that they need no
// shell:
//   process_test_child exit N            exits with N
//   process_test_child print-exit N TEXT prints TEXT on stdout, "err:" TEXT on
//                                        stderr, and exits with N at once
//   process_test_child bytes N           prints N bytes (a..z repeated), exits 0
//   process_test_child args ARG...       prints each argument in brackets
//   process_test_child fds               prints the numbers of its open descriptors
//   process_test_child forever           never ends by itself
//   process_test_child pid-forever FILE  writes its process id into FILE (whole,
//                                        at once) and never ends by itself
//   process_test_child start PROGRAM ARG... starts PROGRAM with its arguments
//                                        through LocalProcess, as the conversion
//                                        does, and never ends by itself

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LocalProcess.h"
#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "print-exit" && argc == 4) {
        std::fputs(argv[3], stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "err:%s", argv[3]);
        std::fflush(stderr);
        std::_Exit(std::atoi(argv[2]));
    }
    if (mode == "bytes" && argc == 3) {
        const long count = std::atol(argv[2]);
        for (long i = 0; i < count; ++i)
            std::putchar('a' + static_cast<int>(i % 26));
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]", argv[i]);
        return 0;
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir)
            return 101;
        const int own = ::dirfd(dir);
        std::string listed;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            listed += std::string(entry->d_name) + " ";
        }
        ::closedir(dir);
        std::fputs(listed.c_str(), stdout);
        return 0;
    }
    if (mode == "pid-forever" && argc == 3) {
        tidemark::testing::write_pid_file(argv[2]);
        for (;;)
            ::pause();
    }
    if (mode == "start" && argc >= 3) {
        std::vector<std::wstring> arguments;
        for (int i = 2; i < argc; ++i)
            arguments.push_back(utf8_to_wide(argv[i]));
        LocalProcess process;
        if (!process.Start(arguments))
            return 103;
        for (;;)
            ::pause();
    }
    if (mode == "forever") {
        for (;;)
            ::pause();
    }
    return 100;
}
