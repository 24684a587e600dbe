// Runs a shell command from a test and keeps its exit status and what it printed.
#ifndef RMX_TEST_RUN_COMMAND_H
#define RMX_TEST_RUN_COMMAND_H

#include <string>

namespace rmx_test {

struct CommandOutput {
    int status; // the exit status, or -1 when the command did not exit normally
    std::string text;
};

enum class Stderr { KEEP, DISCARD };

// Standard output, and standard error too unless it is discarded.
CommandOutput run_command(const std::string &command, Stderr err);

} // namespace rmx_test

#endif
