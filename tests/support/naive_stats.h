// The general statistic the slow way: site mode from the dense genotype matrix, branch and
// node modes by rebuilding every tree from the edge table and summing over all its nodes.
#ifndef RMX_TEST_NAIVE_STATS_H
#define RMX_TEST_NAIVE_STATS_H

#include <functional>
#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// Maps one state vector to the result values.
using NaiveStatSummary = std::function<std::vector<double>(const std::vector<double> &)>;

struct NaiveStat {
    const rmx_table_collection_t *tables;
    std::vector<rmx_id_t> samples;            // weights[i] belongs to node samples[i]
    std::vector<std::vector<double>> weights; // one row of state_dim values per sample
    size_t state_dim;
    std::vector<double> windows; // num_windows + 1 breakpoints
    size_t result_dim;
    NaiveStatSummary f;
    bool polarised = false;
    bool span_normalise = false;
};

// num_windows x result_dim: per site, the summary of the summed weights of the samples
// carrying each allele (from allele 1 on when polarised), added to the site's window.
std::vector<double> naive_site_stat(const NaiveStat &s);
// num_windows x result_dim: over every tree and every node with a parent, summary of the
// weights below the node (folded unless polarised) x branch length x overlap of the tree's
// interval with the window.
std::vector<double> naive_branch_stat(const NaiveStat &s);
// num_windows x num_nodes x result_dim: as branch mode without the branch length, over every
// node whether or not it is in the tree.
std::vector<double> naive_node_stat(const NaiveStat &s);

} // namespace rmx_test

#endif
