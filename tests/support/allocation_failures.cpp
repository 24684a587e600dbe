/*
 * Repeats one call while moving the injected failure one allocation further each time, and stops
 * at the first run in which the fault did not fire, so the call must be repeatable.
 */
#include "support/allocation_failures.h"

#include <cstdint>

#include "colvault/fault.h"
#include "ramix/core.h"

namespace rmx_test {

std::string check_allocation_failures(const std::function<int()> &call) {
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        const int ret = call();
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            return ret == 0 ? std::string()
                            : "the run without failures returned " + std::string(rmx_strerror(ret));
        }
        // A swallowed failure counts as well: a run that returns 0 after its third allocation
        // failed is reported.
        if (ret != RMX_ERR_NO_MEMORY) {
            return "allocation " + std::to_string(n) + " failed and the call returned " +
                   std::string(rmx_strerror(ret));
        }
    }
}

} // namespace rmx_test
