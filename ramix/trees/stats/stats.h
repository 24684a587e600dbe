// Internals shared by the statistics built on the general engine.
#ifndef RAMIX_TREES_STATS_STATS_H
#define RAMIX_TREES_STATS_STATS_H

#include "ramix/trees.h"

#include "ramix/internal/buffer.h"

namespace rmx {

// The num_samples x num_sample_sets membership weights of sample sets that passed
// rmx_treeseq_check_sample_sets: 1.0 at (sample index of u, i) for each node u of set i, 0
// elsewhere. A node met twice in one set gives RMX_ERR_DUPLICATE_SAMPLE.
int sample_set_weights(const rmx_treeseq_t *ts, rmx_size_t num_sample_sets,
                       const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                       Buffer<double> &weights);

} // namespace rmx

#endif
