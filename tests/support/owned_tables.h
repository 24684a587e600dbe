// The holders tests use for the library's records: the library's own owners
// (ramix/internal/buffer.h), rmx::Record for an init/free pair and rmx::Buffer for arrays,
// with the few conveniences tests want on top. Use these rather than a local holder.
#ifndef RMX_TEST_OWNED_TABLES_H
#define RMX_TEST_OWNED_TABLES_H

#include "ramix/internal/buffer.h"
#include "ramix/tables.h"
#include "ramix/trees.h"

#include <vector>

namespace rmx_test {

// A table collection initialised on construction (init_result holds what init returned)
// and freed at scope exit. With Uninitialised it starts zeroed and the test initialises it
// (load, copy without RMX_NO_INIT); it is freed all the same.
class Collection : public rmx::Record<rmx_table_collection_t, rmx_table_collection_free> {
  public:
    explicit Collection(rmx_flags_t options = 0)
        : init_result(rmx_table_collection_init(get(), options)) {}
    struct Uninitialised {};
    explicit Collection(Uninitialised) : init_result(0) {}
    const int init_result;
    // Replaces the contents by a copy of other; 0 or an error code.
    int copy_from(const rmx_table_collection_t &other) {
        return rmx_table_collection_copy(&other, get(), RMX_NO_INIT);
    }
    // The collection by name, for tests that spell it t.tc.nodes.
    rmx_table_collection_t &tc = *get();
};
// The name earlier tests used.
using OwnedTables = Collection;

// A tree sequence, zeroed until a test initialises or loads it, freed at scope exit.
class TreeSeq : public rmx::Record<rmx_treeseq_t, rmx_treeseq_free> {
  public:
    rmx_treeseq_t &ts = *get();
    const rmx_table_collection_t *tables() const { return get()->tables; }
    double L() const { return tables()->sequence_length; }
    rmx_size_t num_nodes() const { return tables()->nodes.num_rows; }
    rmx_size_t num_sites() const { return tables()->sites.num_rows; }
    rmx_size_t num_samples() const { return get()->num_samples; }
    std::vector<rmx_id_t> samples() const {
        return std::vector<rmx_id_t>(get()->samples, get()->samples + get()->num_samples);
    }
};

using Tree = rmx::Record<rmx_tree_t, rmx_tree_free>;

} // namespace rmx_test

#endif
