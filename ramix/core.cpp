// Errors, allocation, diagnostics and small utilities of the genealogy library.
#define RMX_UNIT "ramix/core"

#include "ramix/core.h"

#include "colvault/fault.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void rmx_host_fatal(const char *message);

extern "C" {

FILE *_rmx_debug_stream = nullptr;

rmx_version_t rmx_version(void) {
    return rmx_version_t{RMX_VERSION_MAJOR, RMX_VERSION_MINOR, RMX_VERSION_PATCH};
}

// Text past 1023 characters is cut off, as snprintf always terminates within the buffer.
void rmx_bug_assert_failed(const char *unit, int line) {
    char message[1024];
    std::snprintf(message, sizeof(message), "Bug detected in %s at line %d. %s", unit, line,
                  RMX_BUG_REPORT_TEXT);
    rmx_host_fatal(message);
    // A host routine that returns would let the library run on in a broken state.
    std::abort();
}

// Must agree with the rmx_trace_error macro in core.h, which records nothing.
int rmx_trace_errors_defined(void) {
    return 0;
}

void *rmx_malloc(size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    // malloc(0) may return null, which callers would take for out of memory, so one byte is
    // requested instead.
    return std::malloc(size == 0 ? 1 : size);
}

void *rmx_calloc(size_t count, size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    // calloc itself returns null if the product overflows; a count of 0 with size 8 allocates 8
    // bytes.
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void *rmx_realloc(void *ptr, size_t size) {
    rmx_bug_assert(size != 0);
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    // On failure the old block stays valid and still belongs to the caller, so the result must be
    // checked before it replaces the old pointer.
    return std::realloc(ptr, size);
}

void rmx_free(void *ptr) {
    std::free(ptr);
}

void __rmx_safe_free(void *ptr_address) {
    if (ptr_address != nullptr) {
        void **p = static_cast<void **>(ptr_address);
        std::free(*p);
        *p = nullptr;
    }
}

} // extern "C"
