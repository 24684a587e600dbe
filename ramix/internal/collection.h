// Helpers shared by the table collection, its integrity checks and its file code.
#ifndef RAMIX_INTERNAL_COLLECTION_H
#define RAMIX_INTERNAL_COLLECTION_H

#include "ramix/tables.h"

#include <cstdint>
#include <cstring>

namespace rmx {

// Replaces an owned byte string by a copy of source; length 0 stores null. On failure the
// old string is kept.
inline int replace_bytes(char **field, rmx_size_t *field_length, const char *source,
                         rmx_size_t length) {
    char *copy = nullptr;
    if (length > 0) {
        if (source == nullptr) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        if (length > SIZE_MAX) {
            return RMX_ERR_NO_MEMORY;
        }
        copy = static_cast<char *>(rmx_malloc(static_cast<size_t>(length)));
        if (copy == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        std::memcpy(copy, source, static_cast<size_t>(length));
    }
    rmx_free(*field);
    *field = copy;
    *field_length = length;
    return 0;
}

// Frees the old string and adopts buffer (from rmx_malloc) with its length.
inline int adopt_bytes(char **field, rmx_size_t *field_length, char *buffer, rmx_size_t length) {
    if (buffer == nullptr && length > 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    rmx_free(*field);
    *field = buffer;
    *field_length = length;
    return 0;
}

inline bool bytes_equal(const char *a, rmx_size_t a_length, const char *b, rmx_size_t b_length) {
    return a_length == b_length &&
           (a_length == 0 || std::memcmp(a, b, static_cast<size_t>(a_length)) == 0);
}

// The mutation parents of every mutation computed from the trees, written to parent_out
// (one entry per mutation, all RMX_NULL before the walk). The collection must be indexed
// and valid: references are not checked here, only that the walk makes progress.
int compute_mutation_parents_into(const rmx_table_collection_t *tables, rmx_id_t *parent_out);

} // namespace rmx

#endif
