// Pair coalescence: for each window and pair of sample sets, the span-weighted number of pairs of
// members whose most recent common ancestor falls in each bin of nodes, with the mean time of
// those ancestors, handed to a summary (raw counts, quantiles of the coalescence time,
// piecewise-constant coalescence rates).
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

using rmx::Buffer;

struct Request {
    const rmx_treeseq_t *ts;
    rmx_size_t num_sample_sets;
    const rmx_size_t *sample_set_sizes;
    const rmx_id_t *sample_sets;
    rmx_size_t num_pairs;
    const rmx_id_t *set_indexes;
    rmx_size_t num_windows;
    const double *windows;
    rmx_size_t num_bins;
    const rmx_id_t *node_bin_map;
    rmx_pair_coalescence_func_t *summary;
    rmx_size_t output_dim;
    void *params;
    rmx_flags_t options;
    double *result;
};

// One left-to-right pass over the trees. Every pair created or destroyed by an edge change is
// credited to its ancestor's bin with the distance from the change to the end of the current
// window, so that a pair alive from x to y adds (end - x) - (end - y) = y - x and no position of
// last accumulation is needed per node or bin. Window ends are taken after the removals at the
// boundary (which then weigh nothing) and before its insertions: the pairs still alive there
// are credited with the next window's length. Working relative to the window end rather than
// the sequence end keeps a window's values free of the rounding of much larger numbers, and a
// bin whose pairs all end at a window boundary gets exactly 0 in the next window.
class PairCoalescence {
  public:
    explicit PairCoalescence(const Request &r)
        : r_(r), N_(r.ts->tables->nodes.num_rows), K_(r.num_sample_sets), T_(r.num_pairs),
          B_(r.num_bins), time_(r.ts->tables->nodes.time) {}

    int allocate() {
        rmx_size_t below_size, cells;
        if (!rmx::checked_mul(N_, K_, &below_size) || !rmx::checked_mul(T_, B_, &cells)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = parent_.allocate_filled(N_, RMX_NULL);
        if (ret == 0) {
            ret = set_of_.allocate_filled(N_, RMX_NULL);
        }
        if (ret == 0) {
            ret = visited_.allocate_zeroed(N_);
        }
        if (ret == 0) {
            ret = below_.allocate_zeroed(below_size);
        }
        if (ret == 0) {
            ret = other_.allocate(K_);
        }
        if (ret == 0) {
            ret = pairs_.allocate(2 * T_);
        }
        if (ret == 0) {
            ret = pair_count_.allocate(T_);
        }
        if (ret == 0) {
            ret = acc_weight_.allocate_zeroed(cells);
        }
        if (ret == 0) {
            ret = acc_time_.allocate_zeroed(cells);
        }
        if (ret == 0) {
            ret = out_weight_.allocate(cells);
        }
        if (ret == 0) {
            ret = out_time_.allocate(cells);
        }
        if (ret != 0) {
            return ret;
        }
        rmx_size_t offset = 0;
        for (rmx_size_t k = 0; k < K_; k++) {
            for (rmx_size_t j = 0; j < r_.sample_set_sizes[k]; j++) {
                const rmx_id_t u = r_.sample_sets[offset + j];
                if (set_of_[static_cast<size_t>(u)] != RMX_NULL) {
                    return RMX_ERR_DUPLICATE_SAMPLE;
                }
                set_of_[static_cast<size_t>(u)] = static_cast<rmx_id_t>(k);
                below(u)[k] = 1;
            }
            offset += r_.sample_set_sizes[k];
        }
        num_listed_ = offset;
        for (rmx_size_t t = 0; t < T_; t++) {
            const auto i = static_cast<rmx_size_t>(r_.set_indexes[2 * t]);
            const auto j = static_cast<rmx_size_t>(r_.set_indexes[2 * t + 1]);
            pairs_[2 * t] = i;
            pairs_[2 * t + 1] = j;
            const double ni = static_cast<double>(r_.sample_set_sizes[i]);
            const double nj = static_cast<double>(r_.sample_set_sizes[j]);
            pair_count_[t] = i == j ? ni * (ni - 1) / 2 : ni * nj;
        }
        return 0;
    }

    int run() {
        const rmx_table_collection_t *tables = r_.ts->tables;
        const rmx_id_t *edge_parent = tables->edges.parent;
        const rmx_id_t *edge_child = tables->edges.child;
        const double *windows = r_.windows;
        rmx::Record<rmx_tree_position_t, rmx_tree_position_free> pos;
        int ret = rmx_tree_position_init(pos.get(), r_.ts);
        if (ret != 0) {
            return ret;
        }
        rmx_size_t w = 0, num_edges = 0;
        double missing = 0;
        auto close_window = [&] {
            const int closed = end_window(w, missing);
            missing = 0;
            w++;
            return closed;
        };
        while (rmx_tree_position_next(pos.get())) {
            const double D = pos->interval.left, E = pos->interval.right;
            for (rmx_id_t k = pos->out.start; k < pos->out.stop; k++) {
                const rmx_id_t e = pos->out.order[k];
                move_subtree<-1>(edge_parent[e], edge_child[e], windows[w + 1] - D);
                num_edges--;
            }
            while (w < r_.num_windows && windows[w + 1] <= D) {
                ret = close_window();
                if (ret != 0) {
                    return ret;
                }
            }
            rmx_bug_assert(w < r_.num_windows);
            for (rmx_id_t j = pos->in.start; j < pos->in.stop; j++) {
                const rmx_id_t e = pos->in.order[j];
                move_subtree<+1>(edge_parent[e], edge_child[e], windows[w + 1] - D);
                num_edges++;
            }
            const bool empty = num_edges == 0;
            // Windows that end inside this tree.
            while (windows[w + 1] < E) {
                if (empty) {
                    missing += windows[w + 1] - std::max(D, windows[w]);
                }
                ret = close_window();
                if (ret != 0) {
                    return ret;
                }
                rmx_bug_assert(w < r_.num_windows);
            }
            if (empty) {
                missing += E - std::max(D, windows[w]);
            }
        }
        // The last window ends with the sequence.
        rmx_bug_assert(w + 1 == r_.num_windows);
        ret = end_window(w, missing);
        return ret;
    }

  private:
    double *below(rmx_id_t u) const { return below_.get() + static_cast<size_t>(u) * K_; }

    // Credits scale x the pairs of every index pair with one member counted in `inside` and the
    // other in `outside` to v's bin.
    void add_pairs(rmx_id_t v, rmx_id_t bin, const double *inside, const double *outside,
                   double scale) {
        const double tv = time_[v];
        double *weight = acc_weight_.get() + bin;
        double *time = acc_time_.get() + bin;
        for (rmx_size_t t = 0; t < T_; t++) {
            const rmx_size_t i = pairs_[2 * t], j = pairs_[2 * t + 1];
            double g = outside[i] * inside[j];
            if (i != j) {
                g += outside[j] * inside[i];
            }
            if (g != 0) {
                g *= scale;
                weight[t * B_] += g;
                time[t * B_] += g * tv;
            }
        }
    }

    // The set members below v but neither below its child d nor v itself: a pair of v with one
    // of its descendants has no coalescence of two lineages, so it is not counted anywhere.
    const double *outside(rmx_id_t v, const double *below_d) {
        const double *bv = below(v);
        double *h = other_.get();
        for (rmx_size_t k = 0; k < K_; k++) {
            h[k] = bv[k] - (below_d == nullptr ? 0 : below_d[k]);
        }
        const rmx_id_t s = set_of_[static_cast<size_t>(v)];
        if (s != RMX_NULL) {
            h[s] -= 1;
        }
        return h;
    }

    // Hangs c's subtree below p (Sign +1) or takes it away (-1), crediting the pairs it makes
    // or ends at each ancestor with scale. At a window boundary the pairs removed weigh
    // nothing (scale 0).
    template <int Sign> void move_subtree(rmx_id_t p, rmx_id_t c, double scale) {
        parent_[static_cast<size_t>(c)] = Sign > 0 ? p : RMX_NULL;
        const double *m = below(c);
        for (rmx_id_t d = c, v = p; v != RMX_NULL; d = v, v = parent_[static_cast<size_t>(v)]) {
            double *bv = below(v);
            for (rmx_size_t k = 0; k < K_; k++) {
                if (Sign > 0) {
                    bv[k] += m[k];
                } else {
                    bv[k] -= m[k];
                }
            }
            const rmx_id_t bin = r_.node_bin_map[v];
            if (bin != RMX_NULL && scale != 0) {
                // A removed subtree is already gone from p's counts; everywhere else the
                // counts hold the subtree below d, which the pairs leave out.
                const double *exclude = Sign < 0 && d == c ? nullptr : below(d);
                add_pairs(v, bin, m, outside(v, exclude), Sign * scale);
            }
        }
    }

    // Credits every pair of the current tree with `length`: from each listed node up to the
    // first node already seen, each step from d to v meets the pairs split between d and the
    // rest of v's subtree, each of which is met again from its other side.
    void carry(double length) {
        const rmx_id_t *listed = r_.sample_sets;
        for (rmx_size_t j = 0; j < num_listed_; j++) {
            for (rmx_id_t d = listed[j]; visited_[static_cast<size_t>(d)] == 0;) {
                visited_[static_cast<size_t>(d)] = 1;
                const rmx_id_t v = parent_[static_cast<size_t>(d)];
                if (v == RMX_NULL) {
                    break;
                }
                const rmx_id_t bin = r_.node_bin_map[v];
                if (bin != RMX_NULL) {
                    add_pairs(v, bin, below(d), outside(v, below(d)), 0.5 * length);
                }
                d = v;
            }
        }
        for (rmx_size_t j = 0; j < num_listed_; j++) {
            for (rmx_id_t d = listed[j]; d != RMX_NULL && visited_[static_cast<size_t>(d)] != 0;
                 d = parent_[static_cast<size_t>(d)]) {
                visited_[static_cast<size_t>(d)] = 0;
            }
        }
    }

    int end_window(rmx_size_t w, double missing) {
        const rmx_size_t cells = T_ * B_;
        std::swap(out_weight_, acc_weight_);
        std::swap(out_time_, acc_time_);
        std::memset(acc_weight_.get(), 0, cells * sizeof(double));
        std::memset(acc_time_.get(), 0, cells * sizeof(double));
        const double *windows = r_.windows;
        if (w + 1 < r_.num_windows) {
            carry(windows[w + 2] - windows[w + 1]);
        }
        double *weight = out_weight_.get();
        double *time = out_time_.get();
        for (rmx_size_t i = 0; i < cells; i++) {
            time[i] /= weight[i];
        }
        const bool by_span = (r_.options & RMX_STAT_SPAN_NORMALISE) != 0;
        const bool by_pairs = (r_.options & RMX_STAT_PAIR_NORMALISE) != 0;
        if (by_span || by_pairs) {
            const double span = windows[w + 1] - windows[w] - missing;
            for (rmx_size_t t = 0; t < T_; t++) {
                const double divisor = (by_span ? span : 1) * (by_pairs ? pair_count_[t] : 1);
                for (rmx_size_t b = 0; b < B_; b++) {
                    double &x = weight[t * B_ + b];
                    x = divisor > 0 ? x / divisor : 0;
                }
            }
        }
        for (rmx_size_t t = 0; t < T_; t++) {
            const int ret = r_.summary(B_, weight + t * B_, time + t * B_, r_.output_dim,
                                       r_.result + (w * T_ + t) * r_.output_dim, r_.params);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }

    const Request &r_;
    const rmx_size_t N_, K_, T_, B_;
    const double *time_;
    rmx_size_t num_listed_ = 0;
    Buffer<rmx_id_t> parent_;
    Buffer<rmx_id_t> set_of_; // the one set listing a node, or RMX_NULL
    Buffer<uint8_t> visited_;
    Buffer<double> below_; // N x K: members of each set in the node's subtree, itself included
    Buffer<double> other_;
    Buffer<rmx_size_t> pairs_;
    Buffer<double> pair_count_;
    // T x B each: the current window's span-weighted pair counts and their time-weighted
    // counterparts, and the finished window's values handed to the summary.
    Buffer<double> acc_weight_, acc_time_, out_weight_, out_time_;
};

int copy_weights(rmx_size_t num_bins, const double *weights, const double *, rmx_size_t,
                 double *output, void *) {
    std::memcpy(output, weights, num_bins * sizeof(double));
    return 0;
}

struct Quantiles {
    rmx_size_t num;
    const double *values;
};

int quantile_times(rmx_size_t num_bins, const double *weights, const double *times,
                   rmx_size_t output_dim, double *output, void *params) {
    const auto *q = static_cast<const Quantiles *>(params);
    rmx_bug_assert(output_dim == q->num);
    for (rmx_size_t k = 0; k < q->num; k++) {
        output[k] = NAN;
    }
    double sum = 0;
    rmx_size_t next = 0, last = num_bins;
    for (rmx_size_t b = 0; b < num_bins; b++) {
        if (!(weights[b] > 0)) {
            continue;
        }
        sum += weights[b];
        last = b;
        for (; next < q->num && q->values[next] <= sum; next++) {
            output[next] = times[b];
        }
    }
    // Rounding may leave the total just short of 1.
    if (q->num > 0 && q->values[q->num - 1] == 1) {
        output[q->num - 1] = last < num_bins ? times[last] : RMX_UNKNOWN_TIME;
    }
    return 0;
}

struct Rates {
    const double *time_windows;
};

int coalescence_rates(rmx_size_t num_bins, const double *weights, const double *times,
                      rmx_size_t output_dim, double *output, void *params) {
    const double *time_windows = static_cast<const Rates *>(params)->time_windows;
    rmx_bug_assert(output_dim == num_bins);
    rmx_size_t kept = num_bins;
    while (kept > 0 && weights[kept - 1] == 0) {
        output[--kept] = NAN;
    }
    if (kept == 0) {
        return 0;
    }
    const rmx_size_t a = kept - 1;
    double sum = 0;
    for (rmx_size_t i = 0; i < a; i++) {
        // log1p keeps the rate of a small share of the remaining pairs accurate.
        const double rate =
            std::log1p(-weights[i] / (1 - sum)) / (time_windows[i] - time_windows[i + 1]);
        output[i] = rate > 0 ? rate : 0;
        sum += weights[i];
    }
    double f = times[a] - time_windows[a];
    if (f < 0) {
        f = 0;
    }
    const double rate = 1 / f;
    output[a] = rate > 0 ? rate : 0;
    return 0;
}

int pair_coalescence(const Request &r) {
    try {
        int ret = rmx_treeseq_check_windows(r.ts, r.num_windows, r.windows, true);
        if (ret != 0) {
            return ret;
        }
        for (rmx_size_t k = 0; k < 2 * r.num_pairs; k++) {
            const rmx_id_t index = r.set_indexes[k];
            if (index < 0 || static_cast<rmx_size_t>(index) >= r.num_sample_sets) {
                return RMX_ERR_BAD_SAMPLE_SET_INDEX;
            }
        }
        const rmx_size_t N = r.ts->tables->nodes.num_rows;
        ret = rmx_treeseq_check_sample_sets(r.ts->sample_index_map, N, r.num_sample_sets,
                                            r.sample_set_sizes, r.sample_sets);
        if (ret != 0) {
            return ret;
        }
        rmx_id_t max_bin = RMX_NULL;
        for (rmx_size_t u = 0; u < N; u++) {
            if (r.node_bin_map[u] < RMX_NULL) {
                return RMX_ERR_BAD_NODE_BIN_MAP;
            }
            max_bin = std::max(max_bin, r.node_bin_map[u]);
        }
        if (r.num_bins == 0 || (max_bin >= 0 && static_cast<rmx_size_t>(max_bin) >= r.num_bins)) {
            return RMX_ERR_BAD_NODE_BIN_MAP_DIM;
        }
        // The caller's result must hold windows x pairs x outputs doubles; a size that does
        // not fit in memory cannot be it.
        size_t bytes;
        if (!rmx::result_bytes(r.num_windows, r.num_pairs, r.output_dim, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        PairCoalescence stat(r);
        ret = stat.allocate();
        if (ret != 0) {
            return ret;
        }
        return stat.run();
    } catch (...) {
        return RMX_ERR_NO_MEMORY;
    }
}

// The pointers every front end needs, the one of its own that it adds (its summary function,
// quantiles or time windows), and the result of output_dim values per window and pair.
int check_pair_required(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                        const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                        rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
                        const rmx_id_t *node_bin_map, rmx::Required own, rmx_size_t num_windows,
                        const double *windows, rmx_size_t output_dim, double *result) {
    // A null windows list is the one window of the whole genome.
    const rmx_size_t W = windows == nullptr ? 1 : num_windows;
    return rmx::check_required({self,
                                {sample_set_sizes, num_sample_sets},
                                {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)},
                                {set_indexes, num_index_tuples},
                                node_bin_map,
                                own,
                                {result, W, num_index_tuples, output_dim}});
}

} // namespace

extern "C" {

int rmx_treeseq_pair_coalescence_stat(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
    rmx_size_t num_windows, const double *windows, rmx_size_t num_bins,
    const rmx_id_t *node_bin_map, rmx_pair_coalescence_func_t *summary_function,
    rmx_size_t output_dim, void *params, rmx_flags_t options, double *result) {
    if (int bad = check_pair_required(self, num_sample_sets, sample_set_sizes, sample_sets,
                                      num_index_tuples, set_indexes, node_bin_map, summary_function,
                                      num_windows, windows, output_dim, result);
        bad != 0) {
        return bad;
    }
    const Request r = {self,         num_sample_sets,  sample_set_sizes,
                       sample_sets,  num_index_tuples, set_indexes,
                       num_windows,  windows,          num_bins,
                       node_bin_map, summary_function, output_dim,
                       params,       options,          result};
    return pair_coalescence(r);
}

int rmx_treeseq_pair_coalescence_counts(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                        const rmx_size_t *sample_set_sizes,
                                        const rmx_id_t *sample_sets, rmx_size_t num_index_tuples,
                                        const rmx_id_t *set_indexes, rmx_size_t num_windows,
                                        const double *windows, rmx_size_t num_bins,
                                        const rmx_id_t *node_bin_map, rmx_flags_t options,
                                        double *result) {
    return rmx_treeseq_pair_coalescence_stat(self, num_sample_sets, sample_set_sizes, sample_sets,
                                             num_index_tuples, set_indexes, num_windows, windows,
                                             num_bins, node_bin_map, copy_weights, num_bins,
                                             nullptr, options, result);
}

int rmx_treeseq_pair_coalescence_quantiles(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                           const rmx_size_t *sample_set_sizes,
                                           const rmx_id_t *sample_sets, rmx_size_t num_index_tuples,
                                           const rmx_id_t *set_indexes, rmx_size_t num_windows,
                                           const double *windows, rmx_size_t num_bins,
                                           const rmx_id_t *node_bin_map, rmx_size_t num_quantiles,
                                           const double *quantiles, rmx_flags_t options,
                                           double *result) {
    if (int bad = check_pair_required(self, num_sample_sets, sample_set_sizes, sample_sets,
                                      num_index_tuples, set_indexes, node_bin_map,
                                      rmx::Required(quantiles, num_quantiles), num_windows, windows,
                                      num_quantiles, result);
        bad != 0) {
        return bad;
    }
    for (rmx_size_t k = 0; k < num_quantiles; k++) {
        if (!(quantiles[k] >= 0 && quantiles[k] <= 1) ||
            (k > 0 && !(quantiles[k - 1] < quantiles[k]))) {
            return RMX_ERR_BAD_QUANTILES;
        }
    }
    // Bins must follow each other in time: no node of a bin older than a node of an earlier
    // bin. Entries outside [0, num_bins) are the engine's to refuse.
    const rmx_size_t N = self->tables->nodes.num_rows;
    const double *time = self->tables->nodes.time;
    rmx_size_t used = 0;
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t b = node_bin_map[u];
        if (b >= 0 && static_cast<rmx_size_t>(b) < num_bins) {
            used = std::max(used, static_cast<rmx_size_t>(b) + 1);
        }
    }
    Buffer<double> lo, hi;
    int ret = lo.allocate_filled(used, INFINITY);
    if (ret == 0) {
        ret = hi.allocate_filled(used, -INFINITY);
    }
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t b = node_bin_map[u];
        if (b >= 0 && static_cast<rmx_size_t>(b) < num_bins) {
            lo[static_cast<size_t>(b)] = std::min(lo[static_cast<size_t>(b)], time[u]);
            hi[static_cast<size_t>(b)] = std::max(hi[static_cast<size_t>(b)], time[u]);
        }
    }
    double latest = -INFINITY;
    for (rmx_size_t b = 0; b < used; b++) {
        if (lo[b] > hi[b]) {
            continue; // no node in this bin
        }
        if (lo[b] < latest) {
            return RMX_ERR_UNSORTED_TIMES;
        }
        latest = std::max(latest, hi[b]);
    }
    lo.reset();
    hi.reset();
    Quantiles params = {num_quantiles, quantiles};
    return rmx_treeseq_pair_coalescence_stat(
        self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples, set_indexes,
        num_windows, windows, num_bins, node_bin_map, quantile_times, num_quantiles, &params,
        options | RMX_STAT_SPAN_NORMALISE | RMX_STAT_PAIR_NORMALISE, result);
}

int rmx_treeseq_pair_coalescence_rates(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                       const rmx_size_t *sample_set_sizes,
                                       const rmx_id_t *sample_sets, rmx_size_t num_index_tuples,
                                       const rmx_id_t *set_indexes, rmx_size_t num_windows,
                                       const double *windows, rmx_size_t num_time_windows,
                                       const rmx_id_t *node_bin_map, const double *time_windows,
                                       rmx_flags_t options, double *result) {
    if (int bad = check_pair_required(self, num_sample_sets, sample_set_sizes, sample_sets,
                                      num_index_tuples, set_indexes, node_bin_map, time_windows,
                                      num_windows, windows, num_time_windows, result);
        bad != 0) {
        return bad;
    }
    if (num_time_windows == 0) {
        return RMX_ERR_BAD_TIME_WINDOWS_DIM;
    }
    for (rmx_size_t k = 0; k < num_time_windows; k++) {
        if (!(time_windows[k] < time_windows[k + 1])) {
            return RMX_ERR_BAD_TIME_WINDOWS;
        }
    }
    if (!(time_windows[num_time_windows] == INFINITY)) {
        return RMX_ERR_BAD_TIME_WINDOWS_END;
    }
    const rmx_size_t N = self->tables->nodes.num_rows;
    const double *time = self->tables->nodes.time;
    // Nodes out of range are left for the sample-set check to report.
    rmx_size_t offset = 0;
    for (rmx_size_t k = 0; k < num_sample_sets; k++) {
        for (rmx_size_t j = 0; j < sample_set_sizes[k]; j++) {
            const rmx_id_t u = sample_sets[offset + j];
            if (u >= 0 && static_cast<rmx_size_t>(u) < N && time[u] != time_windows[0]) {
                return RMX_ERR_BAD_SAMPLE_PAIR_TIMES;
            }
        }
        offset += sample_set_sizes[k];
    }
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t b = node_bin_map[u];
        if (b < 0) {
            continue;
        }
        if (static_cast<rmx_size_t>(b) >= num_time_windows) {
            return RMX_ERR_BAD_NODE_BIN_MAP_DIM;
        }
        if (!(time_windows[b] <= time[u] && time[u] < time_windows[b + 1])) {
            return RMX_ERR_BAD_NODE_TIME_WINDOW;
        }
    }
    Rates params = {time_windows};
    return rmx_treeseq_pair_coalescence_stat(
        self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples, set_indexes,
        num_windows, windows, num_time_windows, node_bin_map, coalescence_rates, num_time_windows,
        &params, options | RMX_STAT_SPAN_NORMALISE | RMX_STAT_PAIR_NORMALISE, result);
}

} // extern "C"
