// Host fatal routine for builds outside R: report and abort.
#include <cstdio>
#include <cstdlib>

extern "C" [[noreturn]] void rmx_host_fatal(const char *message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}
