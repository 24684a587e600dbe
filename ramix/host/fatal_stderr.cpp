// Host fatal routine for builds outside R: report and abort. The message names only the unit
// ("ramix/tables"), which spans several files, so the file and line follow on their own line.
#include <cstdio>
#include <cstdlib>

extern "C" const char *rmx_host_bug_location(void);

extern "C" [[noreturn]] void rmx_host_fatal(const char *message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    const char *where = rmx_host_bug_location();
    if (where[0] != '\0') {
        std::fprintf(stderr, "Source: %s\n", where);
    }
    std::fflush(stderr);
    std::abort();
}
