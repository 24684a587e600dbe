// Statistics over every pair of members the slow way: divergence from the dense genotype
// matrix or from the path lengths between members in every tree rebuilt from the edge table,
// and the relatedness matrix of nodes and samples written out and multiplied by the weights.
#ifndef RMX_TEST_NAIVE_MATRIX_STATS_H
#define RMX_TEST_NAIVE_MATRIX_STATS_H

#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// num_windows x K x K: per window, the sum over ordered pairs of distinct members (u in set i,
// v in set j) of the branch length between them times the span (branch) or of the sites where
// their alleles differ (site; isolated nodes carry the ancestral state), divided by the number
// of such pairs when there are any; optionally divided by the window length.
std::vector<double> naive_divergence_matrix(const rmx_table_collection_t *tables,
                                            const std::vector<std::vector<rmx_id_t>> &sets,
                                            const std::vector<double> &windows, bool branch,
                                            bool span_normalise);

// num_windows x focal x num_weights: G W with G[f][i] the sum over branches above both focal node f
// and sample i of branch length times span in the window, and W the weights (rows for samples[i]),
// centred first on their column means over the samples and then on their means over the
// focal nodes when centre is set; optionally divided by the window length.
std::vector<double> naive_relatedness_vector(const rmx_table_collection_t *tables,
                                             const std::vector<rmx_id_t> &samples,
                                             const std::vector<std::vector<double>> &weights,
                                             size_t num_weights, const std::vector<double> &windows,
                                             const std::vector<rmx_id_t> &focal, bool centre,
                                             bool span_normalise);

} // namespace rmx_test

#endif
