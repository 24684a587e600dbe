// The statistics engine: one left-to-right walk over the edge differences keeps every node's
// summed sample weights current, and a mode policy turns them into site, branch or node
// results per genomic window.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees.h"

extern "C" {

int rmx_treeseq_check_windows(const rmx_treeseq_t *self, rmx_size_t num_windows,
                              const double *windows, bool require_full_span) {
    if (num_windows == 0) {
        return RMX_ERR_BAD_NUM_WINDOWS;
    }
    if (windows == nullptr) {
        return RMX_ERR_BAD_WINDOWS;
    }
    const double L = self->tables->sequence_length;
    if (require_full_span) {
        if (windows[0] != 0 || windows[num_windows] != L) {
            return RMX_ERR_BAD_WINDOWS;
        }
    } else if (!(windows[0] >= 0) || !(windows[num_windows] <= L)) {
        return RMX_ERR_BAD_WINDOWS;
    }
    // Written as !(a < b) so that a NaN breakpoint fails too.
    for (rmx_size_t j = 0; j < num_windows; j++) {
        if (!(windows[j] < windows[j + 1])) {
            return RMX_ERR_BAD_WINDOWS;
        }
    }
    return 0;
}

int rmx_treeseq_check_sample_sets(const rmx_id_t *sample_index_map, rmx_size_t num_nodes,
                                  rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
                                  const rmx_id_t *sample_sets) {
    rmx_size_t offset = 0;
    for (rmx_size_t i = 0; i < num_sample_sets; i++) {
        const rmx_size_t n = sample_set_sizes[i];
        if (n == 0) {
            return RMX_ERR_EMPTY_SAMPLE_SET;
        }
        for (rmx_size_t j = 0; j < n; j++) {
            const rmx_id_t u = sample_sets[offset + j];
            if (u < 0 || static_cast<rmx_size_t>(u) >= num_nodes) {
                return RMX_ERR_NODE_OUT_OF_BOUNDS;
            }
            if (sample_index_map[u] == RMX_NULL) {
                return RMX_ERR_BAD_SAMPLES;
            }
        }
        offset += n;
    }
    if (num_sample_sets == 0) {
        return RMX_ERR_INSUFFICIENT_SAMPLE_SETS;
    }
    return 0;
}

} // extern "C"
