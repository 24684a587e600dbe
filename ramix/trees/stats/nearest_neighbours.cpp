// Genealogical nearest neighbours and mean descendants: both count, for every node, the members
// of each reference set in its subtree along the shared edge walk, and read those counts at
// different moments (the focal nodes' neighbourhoods after each tree is built; a node's counts
// just before they change).
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/edge_walk.h"
#include "ramix/trees/stats/stats.h"

#include "ramix/internal/buffer.h"

#include <cstdint>
#include <cstring>

namespace {

using rmx::Buffer;

// K + 1 counters per node, kept as sums over its subtree: the members of each of the K
// reference sets, then the reference nodes (a node in several sets counts once there).
class ReferenceCounts : public rmx::EdgeWalkHooks {
  public:
    ReferenceCounts(const rmx_treeseq_t *ts, rmx_size_t K)
        : ts_(ts), N_(ts->tables->nodes.num_rows), K_(K), D_(K + 1) {}

    uint32_t *vector(rmx_id_t u) const { return counts_.get() + static_cast<size_t>(u) * D_; }
    rmx_size_t dim() const { return D_; }
    int interval(rmx_size_t, double, double) { return 0; }

    // The parent array and the counters, all zero. K + 1 cannot overflow: the callers bound K.
    int allocate() {
        rmx_size_t size;
        if (!rmx::checked_mul(N_, D_, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        const int ret = parent_.allocate_filled(N_, RMX_NULL);
        return ret == 0 ? counts_.allocate_zeroed(size) : ret;
    }

    // Counts u as a member of set k; RMX_ERR_NODE_OUT_OF_BOUNDS for an id that is no node.
    int add_member(rmx_id_t u, rmx_size_t k) {
        if (u < 0 || static_cast<rmx_size_t>(u) >= N_) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        uint32_t *x = vector(u);
        x[k] = 1;
        x[K_] = 1;
        return 0;
    }

    rmx_id_t *parent() const { return parent_.get(); }
    // Node checks of the statistic's own, after the reference sets.
    int check_focal() const { return 0; }

  protected:
    const rmx_treeseq_t *ts_;
    const rmx_size_t N_, K_, D_;
    Buffer<rmx_id_t> parent_;
    Buffer<uint32_t> counts_;
};

class NearestNeighbours : public ReferenceCounts {
  public:
    NearestNeighbours(const rmx_treeseq_t *ts, rmx_size_t K, const rmx_id_t *focal,
                      rmx_size_t num_focal, double *result)
        : ReferenceCounts(ts, K), focal_(focal), num_focal_(num_focal), result_(result) {}

    int allocate() {
        int ret = ReferenceCounts::allocate();
        if (ret == 0) {
            ret = set_index_.allocate_filled(N_, -1);
        }
        if (ret == 0) {
            ret = found_span_.allocate_zeroed(num_focal_);
        }
        return ret;
    }

    int add_member(rmx_id_t u, rmx_size_t k) {
        const int ret = ReferenceCounts::add_member(u, k);
        if (ret != 0) {
            return ret;
        }
        if (set_index_[static_cast<size_t>(u)] != -1) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        set_index_[static_cast<size_t>(u)] = static_cast<int16_t>(k);
        return 0;
    }

    int check_focal() const { return rmx::check_node_ids(ts_, focal_, num_focal_); }

    // Each focal node's neighbourhood in the tree of [left, right): the reference nodes below
    // its lowest ancestor above a reference node other than itself.
    int interval(rmx_size_t, double left, double right) {
        const double span = right - left;
        const rmx_id_t *parent = parent_.get();
        for (rmx_size_t j = 0; j < num_focal_; j++) {
            const rmx_id_t f = focal_[j];
            const int16_t r = set_index_[static_cast<size_t>(f)];
            const uint32_t need = r >= 0 ? 1 : 0;
            for (rmx_id_t v = f; v != RMX_NULL; v = parent[v]) {
                const uint32_t *x = vector(v);
                if (x[K_] > need) {
                    found_span_[j] += span;
                    const double weight = span / static_cast<double>(x[K_] - need);
                    double *row = result_ + j * K_;
                    for (rmx_size_t k = 0; k < K_; k++) {
                        row[k] += static_cast<double>(x[k]) * weight;
                    }
                    if (r >= 0) {
                        row[r] -= weight;
                    }
                    break;
                }
            }
        }
        return 0;
    }

    void finish() {
        for (rmx_size_t j = 0; j < num_focal_; j++) {
            if (found_span_[j] > 0) {
                double *row = result_ + j * K_;
                for (rmx_size_t k = 0; k < K_; k++) {
                    row[k] /= found_span_[j];
                }
            }
        }
    }

  private:
    const rmx_id_t *focal_;
    const rmx_size_t num_focal_;
    double *result_;
    Buffer<int16_t> set_index_;
    Buffer<double> found_span_;
};

class MeanDescendants : public ReferenceCounts {
  public:
    MeanDescendants(const rmx_treeseq_t *ts, rmx_size_t K, double *result)
        : ReferenceCounts(ts, K), result_(result) {}

    int allocate() {
        int ret = ReferenceCounts::allocate();
        if (ret == 0) {
            ret = last_.allocate_zeroed(N_);
        }
        if (ret == 0) {
            ret = covered_.allocate_zeroed(N_);
        }
        return ret;
    }

    // v's counts held from its last change up to x, the position where they change again.
    void before_update(rmx_id_t v, double x) {
        const auto u = static_cast<size_t>(v);
        if (last_[u] != x) {
            accumulate(v, x);
            last_[u] = x;
        }
    }

    void finish() {
        const double L = ts_->tables->sequence_length;
        for (rmx_size_t u = 0; u < N_; u++) {
            const auto v = static_cast<rmx_id_t>(u);
            accumulate(v, L);
            if (covered_[u] > 0) {
                double *row = result_ + u * K_;
                for (rmx_size_t k = 0; k < K_; k++) {
                    row[k] /= covered_[u];
                }
            }
        }
    }

  private:
    void accumulate(rmx_id_t v, double x) {
        const auto u = static_cast<size_t>(v);
        const uint32_t *counts = vector(v);
        if (counts[K_] == 0) {
            return;
        }
        const double span = x - last_[u];
        double *row = result_ + u * K_;
        for (rmx_size_t k = 0; k < K_; k++) {
            row[k] += static_cast<double>(counts[k]) * span;
        }
        covered_[u] += span;
    }

    double *result_;
    Buffer<double> last_;
    Buffer<double> covered_;
};

// What both statistics do, in this order: room for the caller's rows x K result, the working
// storage, the zeroed result, every member of every reference set in set order and the
// statistic's own node checks (each stopping at the first refusal), then the walk.
template <class Stat>
int compute(const rmx_treeseq_t *ts, Stat &stat, rmx_size_t rows,
            const rmx_id_t *const *reference_sets, const rmx_size_t *reference_set_sizes,
            rmx_size_t K, double *result) {
    for (rmx_size_t k = 0; k < K; k++) {
        if (int bad = rmx::check_required({{reference_sets[k], reference_set_sizes[k]}});
            bad != 0) {
            return bad;
        }
    }
    size_t bytes;
    if (!rmx::result_bytes(rows, K, 1, &bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = stat.allocate();
    if (ret != 0) {
        return ret;
    }
    if (bytes > 0) {
        std::memset(result, 0, bytes);
    }
    for (rmx_size_t k = 0; k < K; k++) {
        for (rmx_size_t j = 0; j < reference_set_sizes[k]; j++) {
            ret = stat.add_member(reference_sets[k][j], k);
            if (ret != 0) {
                return ret;
            }
        }
    }
    ret = stat.check_focal();
    if (ret != 0) {
        return ret;
    }
    ret = rmx::edge_walk(ts, stat.parent(), stat, 0, ts->tables->sequence_length);
    rmx_bug_assert(ret == 0);
    stat.finish();
    return 0;
}

// Set indexes are kept in 16 bits with -1 for none.
constexpr rmx_size_t kMaxNearestNeighbourSets = 32766;
// A node's K + 1 counters are counted by a signed 32-bit number.
constexpr rmx_size_t kMaxMeanDescendantSets = 2147483646;

} // namespace

extern "C" {

int rmx_treeseq_genealogical_nearest_neighbours(const rmx_treeseq_t *self, const rmx_id_t *focal,
                                                rmx_size_t num_focal,
                                                const rmx_id_t *const *reference_sets,
                                                const rmx_size_t *reference_set_sizes,
                                                rmx_size_t num_reference_sets, rmx_flags_t,
                                                double *result) {
    if (int bad = rmx::check_required({self,
                                       {focal, num_focal},
                                       {reference_sets, num_reference_sets},
                                       {reference_set_sizes, num_reference_sets},
                                       {result, num_focal, num_reference_sets}});
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_reference_sets;
    // K - 1 wraps for K = 0, so both ends are one comparison.
    if (K - 1 > kMaxNearestNeighbourSets - 1) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    NearestNeighbours gnn(self, K, focal, num_focal, result);
    return compute(self, gnn, num_focal, reference_sets, reference_set_sizes, K, result);
}

int rmx_treeseq_mean_descendants(const rmx_treeseq_t *self, const rmx_id_t *const *reference_sets,
                                 const rmx_size_t *reference_set_sizes,
                                 rmx_size_t num_reference_sets, rmx_flags_t, double *result) {
    if (int bad = rmx::check_required(
            {self,
             {reference_sets, num_reference_sets},
             {reference_set_sizes, num_reference_sets},
             {result, self == nullptr ? 0 : self->tables->nodes.num_rows, num_reference_sets}});
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_reference_sets;
    if (K - 1 > kMaxMeanDescendantSets - 1) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    MeanDescendants md(self, K, result);
    return compute(self, md, self->tables->nodes.num_rows, reference_sets, reference_set_sizes, K,
                   result);
}

} // extern "C"
