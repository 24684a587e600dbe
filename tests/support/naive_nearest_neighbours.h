// Genealogical nearest neighbours and mean descendants from their definitions, over every tree
// rebuilt from the edge table.
#ifndef RMX_TEST_NAIVE_NEAREST_NEIGHBOURS_H
#define RMX_TEST_NAIVE_NEAREST_NEIGHBOURS_H

#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// num_focal x K: per tree, the reference nodes other than the focal node below its lowest
// ancestor (itself included) that has any, each adding span / their number to its set's
// column; rows divided by the span where a neighbourhood was found.
std::vector<double> naive_nearest_neighbours(const rmx_table_collection_t *tables,
                                             const std::vector<rmx_id_t> &focal,
                                             const std::vector<std::vector<rmx_id_t>> &sets);

// num_nodes x K: per tree and node, the distinct members of each set at or below the node
// times the span, over the span where the node has any reference node at or below it, divided
// by that span.
std::vector<double> naive_mean_descendants(const rmx_table_collection_t *tables,
                                           const std::vector<std::vector<rmx_id_t>> &sets);

} // namespace rmx_test

#endif
