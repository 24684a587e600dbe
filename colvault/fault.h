/* Test-only allocation-failure injection, shared by the store and the genealogy library so
 * that one switch reaches every allocation a caller's operation makes. Not part of the
 * public interface and not exported from the shared library. */
#ifndef COLVAULT_FAULT_H
#define COLVAULT_FAULT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the n-th allocation from now fail (n = 1: the very next one). n <= 0 disarms. */
void cvl_fault_fail_nth_allocation(int64_t n);
/* True once the armed allocation is reached; every allocation wrapper asks before
 * allocating. Disarms itself after firing so later allocations succeed again. */
bool cvl_fault_allocation_fails(void);
/* Whether the armed failure has fired since it was last armed. */
bool cvl_fault_fired(void);

#ifdef __cplusplus
}
#endif

#endif
