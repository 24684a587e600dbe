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

// The mode of a statistic that has only site and branch modes: node mode gives
// RMX_ERR_UNSUPPORTED_STAT_MODE, both bits RMX_ERR_MULTIPLE_STAT_MODES; neither is site mode.
int site_or_branch_mode(rmx_flags_t options, bool *branch);

// Null windows become the single window [0, L] held in whole_genome; others get the window
// check.
int windows_or_whole_genome(const rmx_treeseq_t *ts, rmx_size_t *num_windows,
                            const double **windows, double (&whole_genome)[2],
                            bool require_full_span);

// Divides each window's row of values by the window's length.
void span_normalise(double *result, rmx_size_t num_windows, const double *windows, rmx_size_t row);

} // namespace rmx

#endif
