// Simplification checked position by position against the input, by brute force.
#ifndef RMX_TEST_NAIVE_SIMPLIFY_H
#define RMX_TEST_NAIVE_SIMPLIFY_H

#include <string>
#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// Parent of every node at position x, from a scan over every edge.
std::vector<rmx_id_t> parents_at(const rmx_table_collection_t *tables, double x);

// Checks that `output` and `node_map` are what simplifying `input` (sorted, valid) to
// `samples` with `options` must give, reading the input tree at every position where input or
// output changes (at every site position only, with RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY):
//  - the output tree equals the input tree restricted to the nodes that must be kept there
//    (samples, coalescences of sample lineages, unary ancestors where an option keeps them,
//    the input roots with RMX_SIMPLIFY_KEEP_INPUT_ROOTS), each kept node's parent being its
//    nearest kept ancestor, mapped through node_map; nothing else has an edge;
//  - node_map puts the samples first in order (or is the identity), output node rows copy
//    their input rows with the sample flag rule and remapped populations and individuals,
//    and every non-sample output node is kept somewhere (with RMX_SIMPLIFY_KEEP_INPUT_ROOTS
//    and RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY, an input root may be kept with no edge);
//  - each mutation is kept exactly when its node is ancestral to a sample at its site, on the
//    first kept node at or below it, with the parent, site and states carried over;
//  - every sample's allele at every site is unchanged;
//  - sites, populations and individuals are kept whole or filtered as the options say;
//  - unless input roots are kept, no parent/child pair has two edges that touch.
// Returns an empty string when all hold, else a description of the first difference.
std::string check_simplify(const rmx_table_collection_t *input,
                           const std::vector<rmx_id_t> &samples, rmx_flags_t options,
                           const rmx_table_collection_t *output,
                           const std::vector<rmx_id_t> &node_map);

} // namespace rmx_test

#endif
