// The host's fatal-error routine inside R: a failed bug assertion in the library becomes an
// R error. Rf_error copies the message and leaves by R's long jump to the top level, so no
// further library code runs.
#include <R.h>

extern "C" [[noreturn]] void rmx_host_fatal(const char *message) {
    Rf_error("%s", message);
}
