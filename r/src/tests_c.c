/* Diagnostic source in C: fails a bug assertion and calls the error-trace hook exactly as the
 * library's own C-callable code would. */
#include <ramix/core.h>

#define RCPPRAMIX_C_EXPORT __attribute__((visibility("default")))

RCPPRAMIX_C_EXPORT void RcppRamix_bug_assert_c(void);
RCPPRAMIX_C_EXPORT void RcppRamix_trace_error_c(void);

void RcppRamix_bug_assert_c(void) {
    rmx_bug_assert_unit("tests_c", false);
}

void RcppRamix_trace_error_c(void) {
    (void)rmx_trace_error(RMX_ERR_GENERIC);
}
