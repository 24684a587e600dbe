// Trees rebuilt by brute force from the edge table, to check the moving tree against.
#ifndef RMX_TEST_NAIVE_TREES_H
#define RMX_TEST_NAIVE_TREES_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ramix/trees.h"

namespace rmx_test {

// The tree covering position x, from a scan over every edge.
struct NaiveTree {
    std::vector<rmx_id_t> parent;                // N entries
    std::vector<rmx_id_t> edge;                  // N entries
    std::vector<std::vector<rmx_id_t>> children; // N + 1 entries, sorted by id; last: roots
    std::vector<rmx_size_t> num_samples;         // N + 1 entries
    std::vector<rmx_size_t> num_tracked_samples; // N + 1 entries
    rmx_size_t num_edges = 0;
};

NaiveTree naive_tree_at(const rmx_table_collection_t *tables, double x, rmx_size_t root_threshold,
                        const std::vector<rmx_id_t> &tracked);

// Every coordinate where some edge starts or ends, with 0 and L.
std::vector<double> naive_breakpoints(const rmx_table_collection_t *tables);

// In which order a tree's child lists are known to be. A tree reached from the null state
// by forward moves only lists children by the left end of their edge (then by id); by
// backward moves only, by the right end of their edge, decreasing (then by id). After any
// other history only the set of children is fixed.
enum class ChildOrder { FORWARD, BACKWARD, ANY };

// Compares the moving tree with the naive one: parents, edges above, child lists (in the
// given order, and their links), number of edges, sample counts, tracked counts, the root
// list as a set, and sample lists in the order the tree's own child lists imply. Returns an
// empty string when they agree, else a description of the first difference.
std::string compare_tree(const rmx_tree_t *tree, const NaiveTree &naive, ChildOrder order);

// The samples below u (as node ids) in the order the tree's child lists give: u first if it
// is a sample, then each child's samples from left to right.
std::vector<rmx_id_t> naive_sample_list(const rmx_tree_t *tree, rmx_id_t u);

// Node ids reached walking up from u (u included), by parent links.
std::vector<rmx_id_t> ancestors_of(const rmx_tree_t *tree, rmx_id_t u);

// What print() writes to a stream, as a string.
std::string printed(const std::function<void(FILE *)> &print);

} // namespace rmx_test

#endif
