// Genotypes the slow way: for each site and node, the tree at the site rebuilt from the edge
// table and a walk up from the node to the last mutation (in table order) on its path.
#ifndef RMX_TEST_NAIVE_GENOTYPES_H
#define RMX_TEST_NAIVE_GENOTYPES_H

#include <cstdint>
#include <string>
#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// One site: its alleles (the ancestral state, then each new derived state in mutation table
// order) and per listed node the allele index, or -1 for a node that is isolated in the
// site's tree (no parent, no child) and carries no mutation of the site itself, unless
// isolated_not_missing.
struct NaiveVariant {
    std::vector<std::string> alleles;
    std::vector<int32_t> genotypes;
    bool has_missing_data = false;
};

std::vector<NaiveVariant> naive_variants(const rmx_table_collection_t *tables,
                                         const std::vector<rmx_id_t> &nodes,
                                         bool isolated_not_missing);

// The rows rmx_treeseq_decode_alignments must write for nodes over [left, right): position by
// position the reference byte, the missing character where the node is isolated, and at a
// site the character of the node's allele (missing data as the missing character).
std::vector<std::string> naive_alignments(const rmx_table_collection_t *tables,
                                          const std::string &reference,
                                          const std::vector<rmx_id_t> &nodes, int64_t left,
                                          int64_t right, char missing, bool isolated_not_missing);

} // namespace rmx_test

#endif
