// Brute-force readings of a genealogy for the table algorithms' tests: each one rebuilds the
// tree at a position from a scan over every edge and answers from that tree alone.
#ifndef RMX_TEST_NAIVE_TABLE_ALGORITHMS_H
#define RMX_TEST_NAIVE_TABLE_ALGORITHMS_H

#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// parent[u] in the tree covering x (RMX_NULL for roots and nodes not in the tree).
std::vector<rmx_id_t> naive_parents_at(const rmx_table_collection_t *tables, double x);

// The time of every mutation placed evenly along its branch: k-th of n mutations of one site on
// the branch above v at t(p) - (t(p) - t(v)) k / (n + 1); the root's time on a root.
std::vector<double> naive_mutation_times(const rmx_table_collection_t *tables);

} // namespace rmx_test

#endif
