// Handles: R external pointers that own a tree sequence or a table collection.
#ifndef RCPPRAMIX_HANDLES_H
#define RCPPRAMIX_HANDLES_H

#include <Rcpp.h>

#include <ramix/tables.h>
#include <ramix/trees.h>

namespace rcppramix {

// Raises the library's message for a non-zero code as an R error, nothing added. The text
// is taken before anything else runs, since an I/O message depends on errno.
[[noreturn]] void raise_library_error(int code);

// A failed consistency check in the bindings' own code. Unlike the library's hook, which
// leaves through R's error function, this throws, so that the entry-point wrapper unwinds
// C++ frames properly before R sees the error.
[[noreturn]] void bug_detected(const char *unit, int line);
#define RCPPRAMIX_BUG_ASSERT(unit, condition)                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::rcppramix::bug_detected((unit), __LINE__);                                           \
        }                                                                                          \
    } while (0)

// The object behind a handle. Raises "Expecting an external pointer: [type=%s]." for
// anything but an external pointer and "external pointer is not valid" once the finalizer
// has run or the handle came back from a saved workspace. A handle of the other kind (or
// an external pointer that is not ours) is refused too, so that a mix-up cannot make the
// library read one record as the other.
rmx_treeseq_t *treeseq_of(SEXP handle, const char *operation);
rmx_table_collection_t *tables_of(SEXP handle, const char *operation);
// The tables behind either kind of handle: a tree sequence's own, or the collection.
const rmx_table_collection_t *collection_of(SEXP handle, const char *operation);

// Creates a handle: a zero-filled object is handed to `fill` (a library load, init or copy);
// a non-zero code frees the object and is raised, otherwise the new handle is returned.
template <class Fill> SEXP new_treeseq_handle(Fill fill);
template <class Fill> SEXP new_tables_handle(Fill fill);

// Type-erased core of the two templates above.
SEXP new_handle(bool treeseq, int (*fill)(void *object, void *context), void *context);

template <class Fill> SEXP new_treeseq_handle(Fill fill) {
    return new_handle(
        true,
        [](void *object, void *context) {
            return (*static_cast<Fill *>(context))(static_cast<rmx_treeseq_t *>(object));
        },
        &fill);
}

template <class Fill> SEXP new_tables_handle(Fill fill) {
    return new_handle(
        false,
        [](void *object, void *context) {
            return (*static_cast<Fill *>(context))(static_cast<rmx_table_collection_t *>(object));
        },
        &fill);
}

} // namespace rcppramix

#endif
