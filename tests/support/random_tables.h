// Random valid collections with every table populated: the genealogies of
// random_trees_gen.h dressed with metadata on every table, schemas, collection metadata and
// time units, individuals with locations and parents, migrations, provenances and a
// reference sequence. For round trips through copies and files.
#ifndef RMX_TEST_RANDOM_TABLES_H
#define RMX_TEST_RANDOM_TABLES_H

#include <cstdint>
#include <cstring>

#include "ramix/tables.h"
#include "support/owned_tables.h"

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

} // namespace rmx_test

#endif
