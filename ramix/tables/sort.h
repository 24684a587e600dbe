// Pieces of the table sorter that other table algorithms drive directly.
#ifndef RAMIX_TABLES_SORT_H
#define RAMIX_TABLES_SORT_H

#include "ramix/tables.h"

namespace rmx {

// An order of the individuals in which every individual comes before all of its parents:
// order receives the num_rows ids. When num_descendants is given it receives, per
// individual, its descendants counted along every path (one shared through two children
// counts twice). Parent entries must be RMX_NULL or valid ids. Returns 0,
// RMX_ERR_INDIVIDUAL_PARENT_CYCLE or RMX_ERR_NO_MEMORY.
int child_first_order(const rmx_individual_table_t *individuals, rmx_id_t *order,
                      rmx_size_t *num_descendants);

// The default hooks that rmx_table_sorter_init installs.
int sort_edges_default(rmx_table_sorter_t *sorter, rmx_size_t start);
int sort_mutations_default(rmx_table_sorter_t *sorter);

// The individual hook of canonicalisation: individuals by descendant number (descending),
// then by the smallest node id that names them (nodes without one last), then by old id;
// parents columns and the nodes' individuals are renumbered.
int sort_individuals_canonical(rmx_table_sorter_t *sorter);

} // namespace rmx

#endif
