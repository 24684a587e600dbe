/*
 * Counts allocation queries down from n, so after arming with 3 two queries return false, the
 * third true and later ones false.
 */
#include "colvault/fault.h"

namespace {
int64_t countdown = 0;
bool fired = false;
} // namespace

extern "C" void cvl_fault_fail_nth_allocation(int64_t n) {
    countdown = n > 0 ? n : 0;
    fired = false;
}

extern "C" bool cvl_fault_allocation_fails(void) {
    if (countdown == 0) {
        return false;
    }
    if (--countdown == 0) {
        fired = true;
        return true;
    }
    return false;
}

extern "C" bool cvl_fault_fired(void) { return fired; }
