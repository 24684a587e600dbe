// Pair coalescence the slow way: every tree rebuilt from the edge table, the most recent common
// ancestor of every pair of listed nodes found by walking up from both.
#ifndef RMX_TEST_NAIVE_PAIR_COALESCENCE_H
#define RMX_TEST_NAIVE_PAIR_COALESCENCE_H

#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

struct NaivePairCoalescence {
    std::vector<std::vector<rmx_id_t>> sets;
    std::vector<rmx_id_t> pairs; // index pairs one after the other
    std::vector<double> windows;
    rmx_size_t num_bins = 1;
    std::vector<rmx_id_t> bin_map; // one entry per node
    bool span_normalise = false;
    bool pair_normalise = false;
};

// num_windows x num_pairs x num_bins values each, window outermost.
struct PairCoalescenceValues {
    std::vector<double> weights; // span-weighted pair counts, normalised as asked
    std::vector<double> times;   // mean time of the ancestors, NaN where no pair coalesced
};

PairCoalescenceValues naive_pair_coalescence(const rmx_table_collection_t *tables,
                                             const NaivePairCoalescence &request);

// One (window, pair)'s summaries from its normalised weights and mean times: the mean time of
// the first bin whose cumulative weight reaches each quantile (the last quantile, when it is 1,
// the last bin with weight); the coalescence rate of each time window.
std::vector<double> naive_coalescence_quantiles(const double *weights, const double *times,
                                                size_t num_bins,
                                                const std::vector<double> &quantiles);
std::vector<double> naive_coalescence_rates(const double *weights, const double *times,
                                            const std::vector<double> &time_windows);

} // namespace rmx_test

#endif
