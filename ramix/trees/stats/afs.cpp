// The allele frequency spectrum: its own walk over the edge differences, because each result
// is indexed by a combination of per-set counts rather than given by a summary function.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using rmx::Buffer;

class Afs {
  public:
    Afs(const rmx_treeseq_t *ts, rmx_size_t K, const rmx_size_t *sizes, rmx_size_t num_windows,
        const double *windows, rmx_size_t num_time_windows, const double *time_windows,
        bool polarised, double *result, rmx_size_t spectrum_size)
        : ts_(ts), N_(ts->tables->nodes.num_rows), K_(K), D_(K + 1), sizes_(sizes),
          num_windows_(num_windows), windows_(windows), num_time_windows_(num_time_windows),
          time_windows_(time_windows), polarised_(polarised), result_(result), S_(spectrum_size),
          n_(static_cast<double>(ts->num_samples)) {}

    int allocate(const rmx_id_t *sample_sets) {
        rmx_size_t size;
        if (!rmx::checked_mul(N_, D_, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = parent_.allocate_filled(N_, RMX_NULL);
        if (ret == 0) {
            ret = state_.allocate_zeroed(size);
        }
        if (ret == 0) {
            ret = last_.allocate_zeroed(N_);
        }
        if (ret != 0) {
            return ret;
        }
        rmx_size_t offset = 0;
        for (rmx_size_t i = 0; i < K_; i++) {
            for (rmx_size_t j = 0; j < sizes_[i]; j++) {
                double &x = state(sample_sets[offset + j])[i];
                if (x != 0) {
                    return RMX_ERR_DUPLICATE_SAMPLE;
                }
                x = 1;
            }
            offset += sizes_[i];
        }
        for (rmx_size_t j = 0; j < ts_->num_samples; j++) {
            state(ts_->samples[j])[K_] = 1;
        }
        return 0;
    }

    int site_mode() {
        rmx_size_t max_mutations = 0;
        for (rmx_size_t s = 0; s < ts_->tables->sites.num_rows; s++) {
            max_mutations = std::max(max_mutations, ts_->site_mutations_length[s]);
        }
        const rmx_size_t max_alleles = max_mutations + 1;
        rmx_size_t size;
        if (!rmx::checked_mul(max_alleles, D_, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        Buffer<double> weights;
        Buffer<const char *> states;
        Buffer<rmx_size_t> lengths;
        int ret = weights.allocate(size);
        if (ret == 0) {
            ret = states.allocate(max_alleles);
        }
        if (ret == 0) {
            ret = lengths.allocate(max_alleles);
        }
        if (ret != 0) {
            return ret;
        }
        rmx_size_t w = 0;
        walk([](rmx_id_t, double) {},
             [&](rmx_size_t tree_index, double, double) {
                 const rmx_site_t *sites = ts_->tree_sites[tree_index];
                 const double start = windows_[0], stop = windows_[num_windows_];
                 for (rmx_size_t s = 0; s < ts_->tree_sites_length[tree_index]; s++) {
                     if (sites[s].position >= start && sites[s].position < stop) {
                         site(sites[s], weights.get(), states.get(), lengths.get(), max_alleles, w);
                     }
                 }
             });
        return 0;
    }

    void branch_mode() {
        const double *time = ts_->tables->nodes.time;
        rmx_size_t w = 0;
        auto flush = [&](rmx_id_t u, double x) {
            const auto ui = static_cast<size_t>(u);
            const rmx_id_t p = parent_[ui];
            const double span = x - last_[ui];
            last_[ui] = x;
            const double *xu = state(u);
            if (p == RMX_NULL || span == 0 || !(xu[K_] > 0 && xu[K_] < n_)) {
                return;
            }
            double *out = result_ + (w * num_time_windows_) * S_ + cell(xu);
            for (rmx_size_t t = 0; t < num_time_windows_ && time[p] > time_windows_[t]; t++) {
                const double length =
                    std::min(time_windows_[t + 1], time[p]) - std::max(time_windows_[t], time[u]);
                if (length > 0) {
                    out[t * S_] += length * span;
                }
            }
        };
        walk(flush, [&](rmx_size_t, double, double t_right) {
            while (w < num_windows_ && windows_[w + 1] <= t_right) {
                for (rmx_size_t u = 0; u < N_; u++) {
                    rmx_bug_assert(last_[u] < windows_[w + 1]);
                    flush(static_cast<rmx_id_t>(u), windows_[w + 1]);
                }
                w++;
            }
        });
        rmx_bug_assert(w == num_windows_);
    }

  private:
    double *state(rmx_id_t u) const { return state_.get() + static_cast<size_t>(u) * D_; }

    // The spectrum cell of a node's or allele's counts, folded unless polarised: the last
    // set varies fastest. A vector exactly half on every set stays as it is.
    rmx_size_t cell(const double *x) const {
        bool flip = false;
        if (!polarised_) {
            double s = 0, h = 0;
            for (rmx_size_t j = 0; j < K_; j++) {
                s += x[j];
                h += static_cast<double>(sizes_[j]) / 2;
            }
            for (rmx_size_t j = K_; j > 0 && s == h; j--) {
                s -= x[j - 1];
                h -= static_cast<double>(sizes_[j - 1]) / 2;
            }
            flip = s > h;
        }
        rmx_size_t index = 0;
        for (rmx_size_t j = 0; j < K_; j++) {
            const double n = static_cast<double>(sizes_[j]);
            const double c = flip ? n - x[j] : x[j];
            rmx_bug_assert(c >= 0 && c <= n);
            index = index * (sizes_[j] + 1) + static_cast<rmx_size_t>(c);
        }
        return index;
    }

    static rmx_size_t find(const char *const *states, const rmx_size_t *lengths, const char *state,
                           rmx_size_t length, rmx_size_t num_alleles) {
        for (rmx_size_t a = 0; a < num_alleles; a++) {
            if (lengths[a] == length && std::memcmp(states[a], state, length) == 0) {
                return a;
            }
        }
        return num_alleles;
    }

    void site(const rmx_site_t &site, double *weights, const char **states, rmx_size_t *lengths,
              rmx_size_t max_alleles, rmx_size_t &w) {
        for (rmx_size_t j = 0; j < K_; j++) {
            weights[j] = static_cast<double>(sizes_[j]);
        }
        weights[K_] = n_;
        states[0] = site.ancestral_state;
        lengths[0] = site.ancestral_state_length;
        rmx_size_t num_alleles = 1;
        for (rmx_size_t m = 0; m < site.mutations_length; m++) {
            const rmx_mutation_t &mut = site.mutations[m];
            const rmx_size_t derived =
                find(states, lengths, mut.derived_state, mut.derived_state_length, num_alleles);
            if (derived == num_alleles) {
                rmx_bug_assert(num_alleles < max_alleles);
                states[num_alleles] = mut.derived_state;
                lengths[num_alleles] = mut.derived_state_length;
                std::memset(weights + num_alleles * D_, 0, D_ * sizeof(double));
                num_alleles++;
            }
            const rmx_size_t replaced =
                find(states, lengths, mut.inherited_state, mut.inherited_state_length, num_alleles);
            rmx_bug_assert(replaced < num_alleles);
            const double *x = state(mut.node);
            for (rmx_size_t k = 0; k < D_; k++) {
                weights[derived * D_ + k] += x[k];
                weights[replaced * D_ + k] -= x[k];
            }
        }
        while (w < num_windows_ && windows_[w + 1] <= site.position) {
            w++;
        }
        rmx_bug_assert(w < num_windows_ && windows_[w] <= site.position);
        const double share = polarised_ ? 1.0 : 0.5;
        for (rmx_size_t a = polarised_ ? 1 : 0; a < num_alleles; a++) {
            const double *x = weights + a * D_;
            if (x[K_] > 0 && x[K_] < n_) {
                result_[w * S_ + cell(x)] += share;
            }
        }
    }

    // The edge differences left to right; flush(u) sees every node just before its counts
    // or its parent change, and interval() each stretch of constant tree.
    template <class Flush, class Interval> void walk(Flush &&flush, Interval &&interval) {
        const rmx_table_collection_t *tables = ts_->tables;
        const rmx_size_t M = tables->edges.num_rows;
        const double *left = tables->edges.left;
        const double *right = tables->edges.right;
        const rmx_id_t *edge_parent = tables->edges.parent;
        const rmx_id_t *edge_child = tables->edges.child;
        const rmx_id_t *I = tables->indexes.edge_insertion_order;
        const rmx_id_t *O = tables->indexes.edge_removal_order;
        const double L = tables->sequence_length;
        rmx_id_t *parent = parent_.get();
        const double start = windows_[0], stop = windows_[num_windows_];
        rmx_size_t j = 0, k = 0, tree_index = 0;
        double t_left = 0;
        if (start > 0) {
            // Windows that begin inside the genome (a thread's share of them): the tree at start
            // is built from the edges alive there, without visiting the trees before it. Nothing
            // is flushed while it is built: every branch's span starts at start.
            auto no_flush = [](rmx_id_t, double) {};
            for (; j < M && left[I[j]] <= start; j++) {
                const rmx_id_t e = I[j];
                if (right[e] > start) {
                    parent[edge_child[e]] = edge_parent[e];
                    update<+1>(no_flush, edge_parent[e], edge_child[e], start);
                }
            }
            while (k < M && right[O[k]] <= start) {
                k++;
            }
            std::fill(last_.get(), last_.get() + N_, start);
            const double *breakpoints = ts_->breakpoints;
            tree_index = static_cast<rmx_size_t>(
                std::upper_bound(breakpoints, breakpoints + ts_->num_trees + 1, start) -
                breakpoints - 1);
            t_left = start;
        }
        while ((j < M || t_left < L) && t_left < stop) {
            for (; k < M && right[O[k]] == t_left; k++) {
                const rmx_id_t p = edge_parent[O[k]], c = edge_child[O[k]];
                flush(c, t_left);
                update<-1>(flush, p, c, t_left);
                parent[c] = RMX_NULL;
            }
            for (; j < M && left[I[j]] == t_left; j++) {
                const rmx_id_t p = edge_parent[I[j]], c = edge_child[I[j]];
                // The child had no branch since its last flush: without this its next flush
                // would credit that parentless stretch to the branch it gains here.
                flush(c, t_left);
                parent[c] = p;
                update<+1>(flush, p, c, t_left);
            }
            double t_right = L;
            if (j < M) {
                t_right = std::min(t_right, left[I[j]]);
            }
            if (k < M) {
                t_right = std::min(t_right, right[O[k]]);
            }
            interval(tree_index, t_left, t_right);
            t_left = t_right;
            tree_index++;
        }
    }

    template <int Sign, class Flush> void update(Flush &flush, rmx_id_t p, rmx_id_t c, double x) {
        const double *xc = state(c);
        for (rmx_id_t v = p; v != RMX_NULL; v = parent_[static_cast<size_t>(v)]) {
            flush(v, x);
            double *xv = state(v);
            for (rmx_size_t k = 0; k < D_; k++) {
                xv[k] += Sign * xc[k];
            }
        }
    }

    const rmx_treeseq_t *ts_;
    const rmx_size_t N_, K_, D_;
    const rmx_size_t *sizes_;
    const rmx_size_t num_windows_;
    const double *windows_;
    const rmx_size_t num_time_windows_;
    const double *time_windows_;
    const bool polarised_;
    double *result_;
    const rmx_size_t S_;
    const double n_;
    Buffer<rmx_id_t> parent_;
    Buffer<double> state_;
    Buffer<double> last_;
};

} // namespace

extern "C" {

int rmx_treeseq_allele_frequency_spectrum(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                          const rmx_size_t *sample_set_sizes,
                                          const rmx_id_t *sample_sets, rmx_size_t num_windows,
                                          const double *windows, rmx_size_t num_time_windows,
                                          const double *time_windows, rmx_flags_t options,
                                          double *result) {
    try {
        bool branch;
        double whole_genome[2];
        int ret = rmx::site_or_branch_mode(options, &branch);
        if (ret == 0) {
            ret = rmx::windows_or_whole_genome(self, &num_windows, &windows, whole_genome,
                                               (options & RMX_STAT_PARTIAL_WINDOWS) == 0);
        }
        if (ret != 0) {
            return ret;
        }
        const double all_time[2] = {0, INFINITY};
        if (time_windows == nullptr) {
            time_windows = all_time;
            num_time_windows = 1;
        } else {
            if (num_time_windows == 0) {
                return RMX_ERR_BAD_TIME_WINDOWS_DIM;
            }
            if (time_windows[0] != 0) {
                return RMX_ERR_BAD_TIME_WINDOWS;
            }
            for (rmx_size_t t = 0; t < num_time_windows; t++) {
                if (!(time_windows[t] < time_windows[t + 1])) {
                    return RMX_ERR_BAD_TIME_WINDOWS;
                }
            }
            if (!branch && !std::isinf(time_windows[1])) {
                return RMX_ERR_UNSUPPORTED_STAT_MODE;
            }
        }
        ret = rmx_treeseq_check_sample_sets(self->sample_index_map, self->tables->nodes.num_rows,
                                            num_sample_sets, sample_set_sizes, sample_sets);
        if (ret != 0) {
            return ret;
        }
        // The caller's result must hold windows x time windows x cells doubles; a size that
        // does not fit in memory cannot be it.
        rmx_size_t S = 1, size;
        size_t bytes;
        for (rmx_size_t j = 0; j < num_sample_sets; j++) {
            if (!rmx::checked_mul(S, sample_set_sizes[j] + 1, &S)) {
                return RMX_ERR_NO_MEMORY;
            }
        }
        if (!rmx::checked_mul(num_windows, num_time_windows, &size) ||
            !rmx::checked_mul(size, S, &size) || !rmx::bytes_for<double>(size, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        Afs afs(self, num_sample_sets, sample_set_sizes, num_windows, windows, num_time_windows,
                time_windows, (options & RMX_STAT_POLARISED) != 0, result, S);
        ret = afs.allocate(sample_sets);
        if (ret != 0) {
            return ret;
        }
        if (branch && self->time_uncalibrated &&
            (options & RMX_STAT_ALLOW_TIME_UNCALIBRATED) == 0) {
            return RMX_ERR_TIME_UNCALIBRATED;
        }
        std::memset(result, 0, bytes);
        if (branch) {
            afs.branch_mode();
        } else {
            ret = afs.site_mode();
            if (ret != 0) {
                return ret;
            }
        }
        if ((options & RMX_STAT_SPAN_NORMALISE) != 0) {
            rmx::span_normalise(result, num_windows, windows, num_time_windows * S);
        }
        return 0;
    } catch (...) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
