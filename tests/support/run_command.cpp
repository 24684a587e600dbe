/*
 * Runs a command through the shell with popen, reads its output to the end and then waits for it
 * with pclose to learn the exit status.
 */
#include "support/run_command.h"

#include <cstdio>
#include <sys/wait.h>

namespace rmx_test {

CommandOutput run_command(const std::string &command, Stderr err) {
    CommandOutput out{-1, ""};
    // Appended to the command text, so in a compound command it applies to the last part only.
    const char *redirect = err == Stderr::KEEP ? " 2>&1" : " 2>/dev/null";
    FILE *pipe = popen((command + redirect).c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.text.append(buffer, n);
    }
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace rmx_test
