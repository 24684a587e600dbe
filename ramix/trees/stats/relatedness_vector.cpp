// The branch genetic relatedness matrix of the samples times a weight matrix, without forming
// the matrix. Each node keeps the area (branch length x span x weights below) accumulated on
// the branch above it since its last update, and a focal node's value is the sum of these over
// its path to the root. When a subtree moves, the subtree root takes the negated values of its
// new ancestors (or gets back those of its old ones), so that the path sums of the nodes below
// it keep what they had: a node is brought up to date only when its weights, its parent or a
// window end requires it.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/stats.h"
#include "ramix/trees/tree_at.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using rmx::Buffer;

// An object serves one call. allocate() has to succeed before run(), because it sizes the arrays
// that run() indexes and loads the sample weights. After that run() alone moves position_ forward,
// and insert(), remove() and end_window() read it as the present. What a node has earned on its
// branch is its row of v_ plus the area from x_ to position_, which is still owed. The tree
// sequence, windows, focal nodes and result are borrowed and must outlive the object.
class Matvec {
  public:
    Matvec(const rmx_treeseq_t *ts, rmx_size_t num_weights, rmx_size_t num_windows,
           const double *windows, rmx_size_t num_focal, const rmx_id_t *focal, double *result,
           rmx_flags_t options)
        : ts_(ts), N_(ts->tables->nodes.num_rows), W_(num_weights), num_windows_(num_windows),
          windows_(windows), num_focal_(num_focal), focal_(focal), result_(result),
          options_(options), time_(ts->tables->nodes.time) {}

    int allocate(const double *weights) {
        rmx_size_t size;
        // This product sizes both v_ and w_, so the row offsets computed later stay within a
        // number known to fit.
        if (!rmx::checked_mul(N_, W_, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = parent_.allocate_filled(N_, RMX_NULL);
        if (ret == 0) {
            ret = x_.allocate_zeroed(N_);
        }
        if (ret == 0) {
            ret = v_.allocate_zeroed(size);
        }
        if (ret == 0) {
            ret = w_.allocate_zeroed(size);
        }
        if (ret == 0) {
            ret = mean_.allocate_zeroed(W_);
        }
        if (ret != 0) {
            return ret;
        }
        const rmx_size_t n = ts_->num_samples;
        // Without centring mean_ stays zero, and the subtraction further down leaves the weights
        // as they came.
        if ((options_ & RMX_STAT_NONCENTRED) == 0 && n > 0) {
            for (rmx_size_t i = 0; i < n; i++) {
                for (rmx_size_t k = 0; k < W_; k++) {
                    mean_[k] += weights[i * W_ + k];
                }
            }
            for (rmx_size_t k = 0; k < W_; k++) {
                mean_[k] /= static_cast<double>(n);
            }
        }
        for (rmx_size_t i = 0; i < n; i++) {
            // Row i of the weights belongs to the i-th sample, not to node i. Other nodes start at
            // zero and gain weight as insert() hangs subtrees below them. Weights 1, 2 and 6 have
            // mean 3 and are stored as -2, -1 and 3; a centred column sums to zero, so a branch
            // above all samples adds nothing but rounding error.
            double *w = row(w_, ts_->samples[i]);
            for (rmx_size_t k = 0; k < W_; k++) {
                w[k] = weights[i * W_ + k] - mean_[k];
            }
        }
        return 0;
    }

    // Sweeps from the first window's start, stopping at the nearer of window end and tree end.
    // With windows 0, 10, 20 and trees ending at 7, 10 and 20 it changes the tree at 7, closes a
    // window and then changes the tree at 10, and closes the last window at 20. At least one
    // window is needed, since windows_[1] is read before any count is compared.
    int run() {
        const rmx_table_collection_t *tables = ts_->tables;
        const double *left = tables->edges.left;
        const double *right = tables->edges.right;
        const rmx_id_t *edge_parent = tables->edges.parent;
        const rmx_id_t *edge_child = tables->edges.child;
        rmx::Record<rmx_tree_position_t, rmx_tree_position_free> tree_pos;
        int ret = rmx_tree_position_init(tree_pos.get(), ts_);
        if (ret != 0) {
            return ret;
        }
        // Set before the first insert(), which copies it into x, so that nothing left of the first
        // window is counted.
        position_ = windows_[0];
        rmx_tree_position_seek_forward(tree_pos.get(), rmx::tree_at(ts_, position_));
        // A jump lists candidates: keep the edges that cover the starting position.
        for (rmx_id_t k = tree_pos->in.start; k < tree_pos->in.stop; k++) {
            const rmx_id_t e = tree_pos->in.order[k];
            if (left[e] <= position_ && position_ < right[e]) {
                // The edges may come in any order: a subtree inserted later brings the weights
                // already gathered at its root.
                insert(edge_parent[e], edge_child[e]);
            }
        }
        debug_dump(tree_pos.get());
        rmx_size_t w = 0;
        while (true) {
            const double window_end = windows_[w + 1];
            const double tree_end = tree_pos->interval.right;
            const double next = std::min(window_end, tree_end);
            rmx_bug_assert(next > position_);
            position_ = next;
            // The window closes before the tree changes, because the area up to here belongs to
            // the old branches. Leaving at the last window also means that no tree is asked for
            // beyond it.
            if (position_ == window_end) {
                end_window(w);
                debug_dump(tree_pos.get());
                // Only v_ starts afresh; parent_, w_ and x_ carry on. A node on no focal path may
                // keep an older x and later add area from before this window, but a subtree that
                // comes to hang below it subtracts the same amount, so no focal sum sees it.
                std::memset(v_.get(), 0, N_ * W_ * sizeof(double));
                w++;
                if (w == num_windows_) {
                    break;
                }
            }
            if (position_ == tree_end) {
                const bool more = rmx_tree_position_next(tree_pos.get());
                rmx_bug_assert(more && tree_pos->interval.left == position_);
                // Old edges go first: remove() clears the child's parent, which would wipe out a
                // new one set by an earlier insert().
                for (rmx_id_t k = tree_pos->out.start; k < tree_pos->out.stop; k++) {
                    const rmx_id_t e = tree_pos->out.order[k];
                    remove(edge_parent[e], edge_child[e]);
                }
                for (rmx_id_t k = tree_pos->in.start; k < tree_pos->in.stop; k++) {
                    const rmx_id_t e = tree_pos->in.order[k];
                    insert(edge_parent[e], edge_child[e]);
                }
            }
        }
        return 0;
    }

  private:
    double *row(const Buffer<double> &b, rmx_id_t u) const {
        return b.get() + static_cast<size_t>(u) * W_;
    }
    rmx_id_t &parent(rmx_id_t u) const { return parent_[static_cast<size_t>(u)]; }
    double &x(rmx_id_t u) const { return x_[static_cast<size_t>(u)]; }

    // Adds the area of the branch above u since x[u].
    void bring_up_to_date(rmx_id_t u) {
        // The span since x is charged at the present weights and branch length, so the call must
        // come before either changes. With x = 10, position_ = 30, node times 2 and 5 and weight
        // 0.5 it adds 20 * 3 * 0.5 = 30. A root has no branch and only gets the new x.
        const rmx_id_t p = parent(u);
        if (p != RMX_NULL) {
            const double a = (position_ - x(u)) * (time_[p] - time_[u]);
            double *v = row(v_, u);
            const double *w = row(w_, u);
            for (rmx_size_t k = 0; k < W_; k++) {
                v[k] += a * w[k];
            }
        }
        x(u) = position_;
    }

    // Hangs the subtree of s below p (sign +1) or takes it away (-1).
    template <int Sign> void move_subtree(rmx_id_t p, rmx_id_t s) {
        // Inserting a subtree whose root holds 5 below ancestors that hold 3 and 2 leaves it with
        // 0, and 0 + 3 + 2 is still 5. Removing it adds the 3 and 2 back.
        double *vs = row(v_, s);
        const double *ws = row(w_, s);
        for (rmx_id_t d = p; d != RMX_NULL; d = parent(d)) {
            // The ancestor settles its area before its weights change, since the span behind it
            // ran under the old ones.
            bring_up_to_date(d);
            const double *vd = row(v_, d);
            double *wd = row(w_, d);
            for (rmx_size_t k = 0; k < W_; k++) {
                vs[k] -= Sign * vd[k];
                wd[k] += Sign * ws[k];
            }
        }
    }

    void remove(rmx_id_t p, rmx_id_t s) {
        // Settled while the parent is still known; afterwards the branch and its length are gone.
        bring_up_to_date(s);
        parent(s) = RMX_NULL;
        move_subtree<-1>(p, s);
    }

    void insert(rmx_id_t p, rmx_id_t s) {
        move_subtree<+1>(p, s);
        // As a root the node earned nothing since its old x. Without this reset the new branch
        // would be charged for that gap.
        x(s) = position_;
        parent(s) = p;
    }

    void end_window(rmx_size_t w) {
        double *out = result_ + w * num_focal_ * W_;
        for (rmx_size_t f = 0; f < num_focal_; f++) {
            double *o = out + f * W_;
            for (rmx_id_t d = focal_[f]; d != RMX_NULL; d = parent(d)) {
                // Paths share ancestors; one already settled by an earlier focal node is only
                // read.
                if (x(d) != position_) {
                    bring_up_to_date(d);
                }
                const double *v = row(v_, d);
                for (rmx_size_t k = 0; k < W_; k++) {
                    o[k] += v[k];
                }
            }
        }
        // The weights were centred over the samples; here the values are centred over the focal
        // nodes, column by column, so 4 and 10 become -3 and 3.
        if ((options_ & RMX_STAT_NONCENTRED) == 0 && num_focal_ > 0) {
            for (rmx_size_t k = 0; k < W_; k++) {
                double mean = 0;
                for (rmx_size_t f = 0; f < num_focal_; f++) {
                    mean += out[f * W_ + k];
                }
                mean /= static_cast<double>(num_focal_);
                for (rmx_size_t f = 0; f < num_focal_; f++) {
                    out[f * W_ + k] -= mean;
                }
            }
        }
    }

    // Shows v as stored, without the area owed since x, and only the first weight column.
    void debug_dump(const rmx_tree_position_t *tree_pos) const {
        if ((options_ & RMX_DEBUG) == 0) {
            return;
        }
        FILE *out = rmx_get_debug_stream();
        std::fprintf(out, "Matvec state:\n");
        std::fprintf(out, "options = %d\n", static_cast<int>(options_));
        std::fprintf(out, "position = %f\n", position_);
        std::fprintf(out, "focal nodes = %lld: [", static_cast<long long>(num_focal_));
        for (rmx_size_t f = 0; f < num_focal_; f++) {
            std::fprintf(out, "%s%lld", f == 0 ? "" : ", ", static_cast<long long>(focal_[f]));
        }
        std::fprintf(out, "]\n");
        std::fprintf(out, "tree_pos:\n");
        rmx_tree_position_print_state(tree_pos, out);
        std::fprintf(out, "samples = %lld: [", static_cast<long long>(ts_->num_samples));
        for (rmx_size_t j = 0; j < ts_->num_samples; j++) {
            std::fprintf(out, "%s%lld", j == 0 ? "" : ", ",
                         static_cast<long long>(ts_->samples[j]));
        }
        std::fprintf(out, "]\n");
        std::fprintf(out, "node\tparent\tx\tv\tw\n");
        for (rmx_size_t u = 0; u < N_; u++) {
            const auto id = static_cast<rmx_id_t>(u);
            std::fprintf(out, "%lld\t", static_cast<long long>(u));
            std::fprintf(out, "%lld\t%g\t%g\t%g\n", static_cast<long long>(parent(id)), x(id),
                         W_ > 0 ? row(v_, id)[0] : 0.0, W_ > 0 ? row(w_, id)[0] : 0.0);
        }
    }

    const rmx_treeseq_t *ts_;
    const rmx_size_t N_, W_;
    const rmx_size_t num_windows_;
    const double *windows_;
    const rmx_size_t num_focal_;
    const rmx_id_t *focal_;
    double *result_;
    const rmx_flags_t options_;
    const double *time_;
    double position_ = 0;
    Buffer<rmx_id_t> parent_;
    Buffer<double> x_, v_, w_, mean_;
};

} // namespace

extern "C" {

int rmx_treeseq_genetic_relatedness_vector(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                           const double *weights, rmx_size_t num_windows,
                                           const double *windows, rmx_size_t num_focal_nodes,
                                           const rmx_id_t *focal_nodes, double *result,
                                           rmx_flags_t options) {
    try {
        // The test of self inside the list is needed because num_samples is read before
        // check_required can look at the pointer.
        if (int bad = rmx::check_required(
                {self,
                 {weights, self == nullptr ? 0 : self->num_samples, num_weights},
                 {focal_nodes, num_focal_nodes},
                 {result, num_focal_nodes, num_weights}});
            bad != 0) {
            return bad;
        }
        // Only branch areas are computed here, so options with no mode bit mean branch mode.
        if ((options & (RMX_STAT_NODE | RMX_STAT_SITE)) != 0) {
            return RMX_ERR_UNSUPPORTED_STAT_MODE;
        }
        int ret = rmx_treeseq_check_windows(self, num_windows, windows, false);
        if (ret != 0) {
            return ret;
        }
        // The caller's result must hold windows x focal nodes x weights doubles; a size that
        // does not fit in memory cannot be it.
        size_t bytes;
        if (!rmx::result_bytes(num_windows, num_focal_nodes, num_weights, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        Matvec matvec(self, num_weights, num_windows, windows, num_focal_nodes, focal_nodes, result,
                      options);
        ret = matvec.allocate(weights);
        if (ret != 0) {
            return ret;
        }
        // end_window() adds to the result, so it must start at zero. A failed allocation returns
        // before this and leaves the caller's array as it was; a bad focal node returns after it
        // and leaves zeros.
        if (bytes > 0) {
            std::memset(result, 0, bytes);
        }
        // end_window() indexes with these ids untested, so they have to pass before run().
        ret = rmx::check_node_ids(self, focal_nodes, num_focal_nodes);
        if (ret != 0) {
            return ret;
        }
        ret = matvec.run();
        if (ret != 0) {
            return ret;
        }
        if ((options & RMX_STAT_SPAN_NORMALISE) != 0) {
            rmx::span_normalise(result, num_windows, windows, num_focal_nodes * num_weights);
        }
        return 0;
    } catch (...) {
        // An exception must not cross the C interface, so whatever is thrown becomes this code.
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
