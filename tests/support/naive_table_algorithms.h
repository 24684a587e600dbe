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

// One identity-by-descent segment of the pair a < b.
struct NaiveIbdSegment {
    rmx_id_t a, b;
    double left, right;
    rmx_id_t node;
    bool operator<(const NaiveIbdSegment &o) const;
    bool operator==(const NaiveIbdSegment &o) const;
};

// The segments of every pair of searched nodes (set[u] != RMX_NULL; with between, only pairs
// from different sets), read position by position: at x the pair's segment is at their most
// recent common ancestor p when t(p) <= max_time, over the intersection of the edge intervals
// on both paths up to p, kept when that and each path's own intersection are longer than
// min_span. Sorted, each segment once.
std::vector<NaiveIbdSegment> naive_ibd(const rmx_table_collection_t *tables,
                                       const std::vector<rmx_id_t> &set, bool between,
                                       double min_span, double max_time);

// The edges ancestor linking writes, as sorted (parent, child, left, right): at each position,
// from every listed node v with a sample at or below it to the nearest listed node above v,
// merged over abutting intervals.
struct NaiveLink {
    rmx_id_t parent, child;
    double left, right;
    bool operator<(const NaiveLink &o) const;
    bool operator==(const NaiveLink &o) const;
};
std::vector<NaiveLink> naive_link_ancestors(const rmx_table_collection_t *tables,
                                            const std::vector<rmx_id_t> &samples,
                                            const std::vector<rmx_id_t> &ancestors);

} // namespace rmx_test

#endif
