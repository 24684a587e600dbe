// Random valid collections with every table populated: the genealogies of
// random_trees_gen.h dressed with metadata on every table, schemas, collection metadata and
// time units, individuals with locations and parents, migrations, provenances and a
// reference sequence. For round trips through copies and files.
#ifndef RMX_TEST_RANDOM_TABLES_H
#define RMX_TEST_RANDOM_TABLES_H

#include <cstdint>
#include <cstring>

#include "ramix/tables.h"

namespace rmx_test {

struct RandomTablesOptions {
    int num_sites = 20;
    int max_mutations_per_site = 3;
    bool unknown_mutation_times = false;
    bool metadata = true; // row metadata (edges too, unless disabled), schemas, collection metadata
    bool reference_sequence = true;
    bool migrations = true;
    bool provenances = true;
};

// Fills an initialised, empty collection (its edge table with or without metadata) with a
// valid, sorted and indexed genealogy of num_samples samples over about num_trees_hint
// trees, with correct mutation parents. Returns 0 or a library error code.
int random_tables(rmx_table_collection_t *tables, uint64_t seed, int num_samples,
                  int num_trees_hint, const RandomTablesOptions &options = RandomTablesOptions());

// A collection initialised on construction (init_result holds what init returned) and
// freed on destruction, for tests.
class Collection {
  public:
    explicit Collection(rmx_flags_t options = 0)
        : init_result(rmx_table_collection_init(&tables_, options)) {}
    // A holder that leaves initialising to the caller (load, copy without RMX_NO_INIT).
    struct Uninitialised {};
    explicit Collection(Uninitialised) : init_result(0) {
        std::memset(&tables_, 0, sizeof(tables_));
    }
    ~Collection() { rmx_table_collection_free(&tables_); }
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;
    rmx_table_collection_t *get() { return &tables_; }
    rmx_table_collection_t *operator->() { return &tables_; }
    const int init_result;

  private:
    rmx_table_collection_t tables_;
};

} // namespace rmx_test

#endif
