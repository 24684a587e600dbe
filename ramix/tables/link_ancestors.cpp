// Ancestor linking: the edges from every listed ancestor (and every sample above other
// samples) straight down to the nearest listed nodes below it, with the nodes in neither list
// looked through. The walk is simplification's, reading the collection without changing it.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/tables/segments.h"
#include "ramix/tables.h"

#include <algorithm>
#include <new>

// Samples start out mapped to themselves over the whole sequence, and one pass over the edge
// table, a run of equal parents at a time, carries those segments upwards. For each parent, the
// children's segments are clipped to the edges and cut into intervals of constant overlap. A
// listed parent turns them into output edges and stands in for them from then on, while an
// unlisted one passes them on under the node ids they already had. A child's segments must be in
// place before a parent's run reads them, so the pass relies on edge rows ordered from younger to
// older parents.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

bool in_range(rmx_id_t id, rmx_size_t n) {
    return id >= 0 && static_cast<rmx_size_t>(id) < n;
}

class AncestorLinker {
  public:
    AncestorLinker(const rmx_table_collection_t *tables, rmx_edge_table_t *result)
        : tables_(tables), result_(result), L_(tables->sequence_length) {}

    int run(const rmx_id_t *samples, rmx_size_t num_samples, const rmx_id_t *ancestors,
            rmx_size_t num_ancestors) {
        const rmx_size_t N = tables_->nodes.num_rows;
        const double *time = tables_->nodes.time;
        if (ancestor_map_.init(N) != 0 || buffered_.init() != 0 ||
            is_sample_.allocate_zeroed(N) != 0 || is_ancestor_.allocate_zeroed(N) != 0 ||
            queue_.init() != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        // Time of the oldest listed node, or -1 if none exceeds that; it decides where the edge
        // pass ends.
        double cutoff = -1;
        for (rmx_size_t j = 0; j < num_samples; j++) {
            const rmx_id_t u = samples[j];
            if (!in_range(u, N)) {
                return RMX_ERR_NODE_OUT_OF_BOUNDS;
            }
            if (is_sample_[u]) {
                return RMX_ERR_DUPLICATE_SAMPLE;
            }
            is_sample_[u] = 1;
            // Only samples seed the map. A listed ancestor gains segments when resolve() finds
            // some below it, so one with no sample beneath yields no edges.
            int ret = ancestor_map_.append(u, 0, L_, u);
            if (ret != 0) {
                return ret;
            }
            cutoff = std::max(cutoff, time[u]);
        }
        for (rmx_size_t j = 0; j < num_ancestors; j++) {
            const rmx_id_t u = ancestors[j];
            if (!in_range(u, N)) {
                return RMX_ERR_NODE_OUT_OF_BOUNDS;
            }
            // Each list has its own flags, so a node may stand in both; only a repeat within one
            // list is refused.
            if (is_ancestor_[u]) {
                return RMX_ERR_DUPLICATE_SAMPLE;
            }
            is_ancestor_[u] = 1;
            cutoff = std::max(cutoff, time[u]);
        }
        // No integrity check runs here, so the edges are checked row by row before result is
        // touched: an edge naming a node outside the table or with a broken interval is
        // refused rather than followed.
        const rmx_edge_table_t &edges = tables_->edges;
        const rmx_size_t E = edges.num_rows;
        int check = check_edge_rows(tables_);
        if (check != 0) {
            return check;
        }
        // A failure after this point can leave result with the edges of the parents resolved so
        // far.
        int ret = rmx_edge_table_clear(result_);
        if (ret != 0) {
            return ret;
        }
        rmx_size_t j = 0;
        while (j < E) {
            const rmx_id_t u = edges.parent[j];
            const rmx_size_t first = j;
            while (j < E && edges.parent[j] == u) {
                j++;
            }
            ret = resolve(u, first, j);
            if (ret != 0) {
                return ret;
            }
            // Tested after resolve(), so a parent exactly at the cutoff is still handled. Stopping
            // is right only because later rows have parents at least as old, none of them listed.
            if (j < E && time[edges.parent[j]] > cutoff) {
                break;
            }
        }
        return 0;
    }

  private:
    int add(rmx_id_t u, double left, double right, rmx_id_t v) {
        rmx_bug_assert(left < right);
        return ancestor_map_.append(u, left, right, v);
    }

    // Builds u's segments, and its output edges if it is listed, from edge rows first to end - 1.
    // Example: sample s under unlisted u on [2, 6), and u under listed a on [0, 5). Resolving u
    // maps [2, 6) to s; resolving a clips that to [2, 5), buffers an edge from a to s there and
    // maps [2, 5) to a.
    int resolve(rmx_id_t u, rmx_size_t first, rmx_size_t end) {
        const rmx_edge_table_t &edges = tables_->edges;
        queue_.clear();
        for (rmx_size_t e = first; e < end; e++) {
            const double left = edges.left[e];
            const double right = edges.right[e];
            for (const rmx_segment_t *x = ancestor_map_.head(edges.child[e]); x != nullptr;
                 x = x->next) {
                // Intervals are half-open, so the strict comparisons drop a segment that merely
                // touches the edge, such as [0, 5) against [5, 10), and nothing empty is queued.
                if (x->right > left && x->left < right) {
                    int ret =
                        queue_.push(std::max(x->left, left), std::min(x->right, right), x->node);
                    if (ret != 0) {
                        return ret;
                    }
                }
            }
        }
        const bool is_sample = is_sample_[u] != 0;
        const bool listed = is_sample || is_ancestor_[u] != 0;
        if (is_sample) {
            // Entered with its whole genome, and a sample's map is whole again after each of
            // its runs, however the checked edges are ordered.
            const rmx_segment_t *x = ancestor_map_.head(u);
            rmx_bug_assert(x != nullptr && x->next == nullptr && x->left == 0 && x->right == L_);
            // The whole-genome segment is rebuilt piece by piece below; left in place, it would
            // make parents see this sample twice.
            ancestor_map_.clear(u);
        }
        int ret = overlap_.start(queue_);
        if (ret != 0) {
            return ret;
        }
        double prev = 0;
        double l, r;
        while (overlap_.next(&l, &r)) {
            // Under an unlisted u, several children may cover the same interval; its map then
            // holds one segment for each of them, overlapping.
            for (size_t k = 0; k < overlap_.size() && ret == 0; k++) {
                ret =
                    listed ? buffered_.add(l, r, overlap_[k].node) : add(u, l, r, overlap_[k].node);
            }
            if (ret == 0 && listed) {
                // Fills the gap before this interval. With L_ = 10 and child material on [2, 5)
                // only, a sample gets [0, 2), [2, 5) and, after the loop, [5, 10), all mapped to
                // itself.
                if (is_sample && prev != l) {
                    ret = add(u, prev, l, u);
                }
                if (ret == 0) {
                    ret = add(u, l, r, u);
                }
            }
            if (ret != 0) {
                return ret;
            }
            prev = r;
        }
        // With no overlap at all, prev is still 0 and the sample gets its whole genome back.
        if (is_sample && prev != L_) {
            ret = add(u, prev, L_, u);
            if (ret != 0) {
                return ret;
            }
        }
        rmx_size_t written;
        return buffered_.write(result_, u, &written);
    }

    const rmx_table_collection_t *tables_;
    rmx_edge_table_t *result_;
    const double L_;
    // For each node, the segments that reach it and the nearest listed node each one leads to.
    SegmentLists ancestor_map_;
    EdgeBuffer buffered_;
    Buffer<uint8_t> is_sample_;
    Buffer<uint8_t> is_ancestor_;
    SegmentQueue queue_;
    OverlapIterator overlap_;
};

} // namespace
} // namespace rmx

extern "C" {

RMX_API int rmx_table_collection_link_ancestors(const rmx_table_collection_t *self,
                                                const rmx_id_t *samples, rmx_size_t num_samples,
                                                const rmx_id_t *ancestors, rmx_size_t num_ancestors,
                                                rmx_flags_t options, rmx_edge_table_t *result) {
    if (int bad = rmx::check_required({self, result}); bad != 0) {
        return bad;
    }
    (void)options;
    // A linked edge can run through several input edges, so no single row's metadata would belong
    // to it.
    if (self->edges.metadata_length > 0) {
        return RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA;
    }
    if (samples == nullptr || ancestors == nullptr || num_samples == 0 || num_ancestors == 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    try {
        rmx::AncestorLinker linker(self, result);
        return linker.run(samples, num_samples, ancestors, num_ancestors);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
