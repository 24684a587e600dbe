// The allele frequency spectrum: each result is indexed by a combination of per-set counts
// rather than given by a summary function, so it rides the shared edge walk directly instead
// of the general engine.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/edge_walk.h"
#include "ramix/trees/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using rmx::Buffer;

// Adds up an allele frequency spectrum per window into the caller's result, from branch lengths or
// from the alleles at sites. An object is used once: allocate() seeds the per-node counts, then
// site_mode() or branch_mode() hands its callbacks to walk(), which runs the shared edge walk
// through Policy. Each node has a row of K_ + 1 counts, one per sample set and a last one over all
// samples; cell() turns the first K_ into an index, and the last decides whether the node or
// allele counts at all. Both modes add to the result, so it must be zeroed beforehand.
class Afs {
  public:
    Afs(const rmx_treeseq_t *ts, rmx_size_t K, const rmx_size_t *sizes, rmx_size_t num_windows,
        const double *windows, rmx_size_t num_time_windows, const double *time_windows,
        bool polarised, double *result, rmx_size_t spectrum_size)
        : ts_(ts), N_(ts->tables->nodes.num_rows), K_(K), D_(K + 1), sizes_(sizes),
          num_windows_(num_windows), windows_(windows), num_time_windows_(num_time_windows),
          time_windows_(time_windows), polarised_(polarised), result_(result), S_(spectrum_size),
          n_(static_cast<double>(ts->num_samples)) {}

    // Seeds each sample's own row; node ids index state_ unchecked here, so they must have been
    // validated already.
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
                // Only a repeat within the same set is an error: the test looks at column i alone,
                // so a node may belong to several different sets.
                if (x != 0) {
                    return RMX_ERR_DUPLICATE_SAMPLE;
                }
                x = 1;
            }
            offset += sizes_[i];
        }
        // The extra column counts all samples of the tree sequence, whether or not they are in a
        // set.
        for (rmx_size_t j = 0; j < ts_->num_samples; j++) {
            state(ts_->samples[j])[K_] = 1;
        }
        return 0;
    }

    int site_mode() {
        rmx::AlleleWeights alleles;
        Buffer<double> total;
        int ret = alleles.allocate(ts_, D_);
        if (ret == 0) {
            ret = total.allocate(D_);
        }
        if (ret != 0) {
            return ret;
        }
        // Totals have the same layout as a state row: set sizes first, then the number of all
        // samples.
        for (rmx_size_t j = 0; j < K_; j++) {
            total[j] = static_cast<double>(sizes_[j]);
        }
        total[K_] = n_;
        rmx_size_t w = 0;
        // Sites need only the current counts, so nothing is flushed; w is shared by all calls and
        // only moves forward.
        walk([](rmx_id_t, double) {},
             [&](rmx_size_t tree_index, double, double) {
                 const rmx_site_t *sites = ts_->tree_sites[tree_index];
                 const double start = windows_[0], stop = windows_[num_windows_];
                 for (rmx_size_t s = 0; s < ts_->tree_sites_length[tree_index]; s++) {
                     // A tree can reach past either end of the windows. A site before the first
                     // window or at the end of the last one would trip the assertion in site().
                     if (sites[s].position >= start && sites[s].position < stop) {
                         site(sites[s], alleles, total.get(), w);
                     }
                 }
             });
        return 0;
    }

    // Credits each branch lazily: last_ remembers how far along the genome a node's branch has
    // been counted, and flush adds the stretch since then to window w under the counts and parent
    // still in force.
    void branch_mode() {
        const double *time = ts_->tables->nodes.time;
        rmx_size_t w = 0;
        auto flush = [&](rmx_id_t u, double x) {
            const auto ui = static_cast<size_t>(u);
            const rmx_id_t p = parent_[ui];
            const double span = x - last_[ui];
            // Moved forward even when nothing is credited, so that a skipped stretch is not
            // counted later.
            last_[ui] = x;
            const double *xu = state(u);
            // Branches above no sample or above all samples are left out, judged by all samples
            // and not just those in the sets.
            if (p == RMX_NULL || span == 0 || !(xu[K_] > 0 && xu[K_] < n_)) {
                return;
            }
            double *out = result_ + (w * num_time_windows_) * S_ + cell(xu);
            // Splits the branch by time. With time windows 0, 10, infinity, a child at 4 and its
            // parent at 25, window 0 gets 10 - 4 = 6 and window 1 gets 25 - 10 = 15, each times
            // the span.
            for (rmx_size_t t = 0; t < num_time_windows_ && time[p] > time_windows_[t]; t++) {
                const double length =
                    std::min(time_windows_[t + 1], time[p]) - std::max(time_windows_[t], time[u]);
                // Not positive for a time window that ends at or below the child: with the child
                // at 12, the first window above would give 10 - 12 = -2.
                if (length > 0) {
                    out[t * S_] += length * span;
                }
            }
        };
        walk(flush, [&](rmx_size_t, double, double t_right) {
            // One stretch of constant tree can close several windows. Every node is flushed at the
            // window's end before w advances, because flush writes to window w; the next window
            // then starts with all of last_ at its left edge.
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
            // Breaks a tie in the totals by dropping sets from the last backwards until the rest
            // differ. With sizes 2 and 2, counts (2, 0) tie at 2, then compare 2 with 1 and flip
            // to (0, 2); counts (0, 2) compare 0 with 1 and stay, so both complements share a
            // cell. Whole and half numbers are exact in doubles, so == is reliable.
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
            // Keeps the index inside the spectrum.
            rmx_bug_assert(c >= 0 && c <= n);
            // Mixed radix, with size + 1 values per set: sizes 2 and 3 with counts (1, 2) give 1 *
            // 4 + 2 = 6 of 12 cells.
            index = index * (sizes_[j] + 1) + static_cast<rmx_size_t>(c);
        }
        return index;
    }

    void site(const rmx_site_t &site, rmx::AlleleWeights &alleles, const double *total,
              rmx_size_t &w) {
        const rmx_size_t num_alleles =
            alleles.compute(site, total, [this](rmx_id_t u) { return state(u); });
        // Relies on sites arriving in order of position, since w is never moved back.
        while (w < num_windows_ && windows_[w + 1] <= site.position) {
            w++;
        }
        rmx_bug_assert(w < num_windows_ && windows_[w] <= site.position);
        // Unpolarised, allele 0 counts too and each allele adds a half. In one set of 4, alleles
        // carried by 1 and 3 samples both fold to cell 1, which gains 1 in total.
        const double share = polarised_ ? 1.0 : 0.5;
        for (rmx_size_t a = polarised_ ? 1 : 0; a < num_alleles; a++) {
            const double *x = alleles.weights(a);
            if (x[K_] > 0 && x[K_] < n_) {
                // No time window in the index: site mode is only admitted with a single one.
                result_[w * S_ + cell(x)] += share;
            }
        }
    }

    // The shared edge walk, with flush(u, x) seeing every node just before its counts or its
    // parent change and interval() each stretch of constant tree.
    template <class Flush, class Interval> struct Policy : rmx::EdgeWalkHooks {
        Afs &afs;
        Flush &flush;
        Interval &on_interval;
        Policy(Afs &a, Flush &f, Interval &i) : afs(a), flush(f), on_interval(i) {}
        double *vector(rmx_id_t u) const { return afs.state(u); }
        // The all-samples column is carried along with the set counts.
        rmx_size_t dim() const { return afs.D_; }
        void detach(rmx_id_t, rmx_id_t c, double x) { flush(c, x); }
        // The child had no branch since its last flush: without this its next flush would
        // credit that parentless stretch to the branch it gains here.
        void attach(rmx_id_t, rmx_id_t c, double x) { flush(c, x); }
        // The cell depends on the counts, so the stretch behind x must be credited under the old
        // ones.
        void before_update(rmx_id_t v, double x) { flush(v, x); }
        int interval(rmx_size_t tree_index, double left, double right) {
            on_interval(tree_index, left, right);
            return 0;
        }
    };

    // Windows that begin inside the genome (a thread's share of them) start at the tree there:
    // every branch's span starts at the first window, so building that tree credits nothing.
    template <class Flush, class Interval> void walk(Flush &&flush, Interval &&interval) {
        const double start = windows_[0], stop = windows_[num_windows_];
        std::fill(last_.get(), last_.get() + N_, start);
        Policy<Flush, Interval> policy(*this, flush, interval);
        // The walk keeps parent_ current, which is where flush finds the upper end of a branch.
        const int ret = rmx::edge_walk(ts_, parent_.get(), policy, start, stop);
        rmx_bug_assert(ret == 0);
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
    // Cells in one spectrum: the product of size + 1 over the sets.
    const rmx_size_t S_;
    const double n_;
    Buffer<rmx_id_t> parent_;
    // N_ rows of D_ counts, one row per node.
    Buffer<double> state_;
    // Per node, the position up to which its branch has been credited.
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
        if (int bad = rmx::check_required(
                {self,
                 {sample_set_sizes, num_sample_sets},
                 {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)},
                 result});
            bad != 0) {
            return bad;
        }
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
        // A single window over all time leaves branch lengths uncut.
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
                // Written as a negation so that a NaN breakpoint is rejected too; num_time_windows
                // + 1 breakpoints are read.
                if (!(time_windows[t] < time_windows[t + 1])) {
                    return RMX_ERR_BAD_TIME_WINDOWS;
                }
            }
            // Sites have no time split. As breakpoints strictly increase, an infinite second one
            // also means there is exactly one window.
            if (!branch && !std::isinf(time_windows[1])) {
                return RMX_ERR_UNSUPPORTED_STAT_MODE;
            }
        }
        // Must come before allocate(), which uses the ids as row indices.
        ret = rmx_treeseq_check_sample_sets(self->sample_index_map, self->tables->nodes.num_rows,
                                            num_sample_sets, sample_set_sizes, sample_sets);
        if (ret != 0) {
            return ret;
        }
        // The caller's result must hold windows x time windows x cells doubles; a size that
        // does not fit in memory cannot be it.
        rmx_size_t S = 1;
        size_t bytes;
        // Sizes 2 and 3 give 3 * 4 = 12 cells; with no sets S stays 1.
        for (rmx_size_t j = 0; j < num_sample_sets; j++) {
            if (!rmx::checked_mul(S, sample_set_sizes[j] + 1, &S)) {
                return RMX_ERR_NO_MEMORY;
            }
        }
        if (!rmx::result_bytes(num_windows, num_time_windows, S, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        Afs afs(self, num_sample_sets, sample_set_sizes, num_windows, windows, num_time_windows,
                time_windows, (options & RMX_STAT_POLARISED) != 0, result, S);
        ret = afs.allocate(sample_sets);
        if (ret != 0) {
            return ret;
        }
        // Only branch mode measures time, so site mode does not need calibrated times.
        if (branch && self->time_uncalibrated &&
            (options & RMX_STAT_ALLOW_TIME_UNCALIBRATED) == 0) {
            return RMX_ERR_TIME_UNCALIBRATED;
        }
        // Errors returned before this point leave the caller's result untouched.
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
        // No exception may cross the C interface, so whatever was thrown becomes this code.
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
