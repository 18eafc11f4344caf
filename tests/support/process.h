#pragma once
// Runs a shell command for end-to-end tests of the executables.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace hushwave::test {

struct CommandResult {
    int status;          // exit status, -1 when the process did not exit normally
    std::string output;  // what it wrote to standard output (add 2>&1 for standard error)
};

inline CommandResult run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace hushwave::test
