// A table collection that frees itself: the holder most tests want.
#ifndef RMX_TEST_OWNED_TABLES_H
#define RMX_TEST_OWNED_TABLES_H

#include <cstdlib>

#include "ramix/tables.h"

namespace rmx_test {

struct OwnedTables {
    OwnedTables() {
        if (rmx_table_collection_init(&tc, 0) != 0) {
            std::abort();
        }
    }
    ~OwnedTables() { rmx_table_collection_free(&tc); }
    OwnedTables(const OwnedTables &) = delete;
    OwnedTables &operator=(const OwnedTables &) = delete;
    // Replaces the contents by a copy of other; 0 or an error code.
    int copy_from(const rmx_table_collection_t &other) {
        return rmx_table_collection_copy(&other, &tc, RMX_NO_INIT);
    }
    rmx_table_collection_t tc;
};

} // namespace rmx_test

#endif
