// The statistics engine: one left-to-right walk over the edge differences keeps every node's
// summed sample weights current, and a mode policy turns them into site, branch or node
// results per genomic window.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/edge_walk.h"
#include "ramix/trees/stats/stats.h"

#include <algorithm>
#include <cstring>

namespace rmx {

// Builds a num_samples by num_sample_sets matrix in row order: cell (s, i) is 1 when the sample
// with index s belongs to set i, else 0. With three samples and the sets {first, second} and
// {third} it holds 1,0, 1,0, 0,1. The ids go straight into sample_index_map, so the caller must
// have passed them through rmx_treeseq_check_sample_sets.
int sample_set_weights(const rmx_treeseq_t *ts, rmx_size_t num_sample_sets,
                       const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                       Buffer<double> &weights) {
    rmx_size_t count;
    if (!checked_mul(ts->num_samples, num_sample_sets, &count)) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = weights.allocate_zeroed(count);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t offset = 0;
    for (rmx_size_t i = 0; i < num_sample_sets; i++) {
        for (rmx_size_t j = 0; j < sample_set_sizes[i]; j++) {
            const auto s = static_cast<rmx_size_t>(ts->sample_index_map[sample_sets[offset + j]]);
            double &w = weights[s * num_sample_sets + i];
            // Each set has its own column, so a cell already filled means the same sample twice in
            // one set. A sample shared by two different sets is accepted.
            if (w != 0) {
                return RMX_ERR_DUPLICATE_SAMPLE;
            }
            w = 1.0;
        }
        // The sets lie end to end in sample_sets, with only their sizes to tell them apart.
        offset += sample_set_sizes[i];
    }
    return 0;
}

// Without a mode flag the answer is site mode, *branch = false. Node mode is refused before
// *branch is written.
int site_or_branch_mode(rmx_flags_t options, bool *branch) {
    if ((options & RMX_STAT_NODE) != 0) {
        return RMX_ERR_UNSUPPORTED_STAT_MODE;
    }
    *branch = (options & RMX_STAT_BRANCH) != 0;
    if (*branch && (options & RMX_STAT_SITE) != 0) {
        return RMX_ERR_MULTIPLE_STAT_MODES;
    }
    return 0;
}

// Checks the caller's windows, or replaces null ones by the single window [0, sequence_length). In
// that case *windows points into whole_genome, so that array must live as long as the windows are
// used, and whatever count the caller passed is overwritten by 1.
int windows_or_whole_genome(const rmx_treeseq_t *ts, rmx_size_t *num_windows,
                            const double **windows, double (&whole_genome)[2],
                            bool require_full_span) {
    if (*windows != nullptr) {
        return rmx_treeseq_check_windows(ts, *num_windows, *windows, require_full_span);
    }
    whole_genome[0] = 0;
    whole_genome[1] = ts->tables->sequence_length;
    *windows = whole_genome;
    *num_windows = 1;
    return 0;
}

// Accepts ids in [0, N) and stops at the first one outside. With n = 0 nothing is read and the
// answer is 0.
int check_node_ids(const rmx_treeseq_t *ts, const rmx_id_t *ids, rmx_size_t n) {
    const rmx_size_t N = ts->tables->nodes.num_rows;
    for (rmx_size_t j = 0; j < n; j++) {
        if (ids[j] < 0 || static_cast<rmx_size_t>(ids[j]) >= N) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
    }
    return 0;
}

// Divides each window's row values by the window's length: a total of 12 over [2, 6) becomes 3.
// The windows must have passed rmx_treeseq_check_windows, whose strictly increasing breakpoints
// keep the span above zero.
void span_normalise(double *result, rmx_size_t num_windows, const double *windows, rmx_size_t row) {
    for (rmx_size_t w = 0; w < num_windows; w++) {
        const double span = windows[w + 1] - windows[w];
        for (rmx_size_t k = 0; k < row; k++) {
            result[w * row + k] /= span;
        }
    }
}

// Sizes the buffers once for the site with the most mutations. A mutation brings in at most one
// new state beside the ancestral one, so sites with 0, 3 and 1 mutations need room for 4 alleles,
// and a table without sites still gets room for 1.
int AlleleWeights::allocate(const rmx_treeseq_t *ts, rmx_size_t dim) {
    rmx_size_t max_mutations = 0;
    for (rmx_size_t s = 0; s < ts->tables->sites.num_rows; s++) {
        max_mutations = std::max(max_mutations, ts->site_mutations_length[s]);
    }
    dim_ = dim;
    max_alleles_ = max_mutations + 1;
    rmx_size_t size;
    if (!checked_mul(max_alleles_, dim_, &size)) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = weights_.allocate(size);
    if (ret == 0) {
        ret = states_.allocate(max_alleles_);
    }
    if (ret == 0) {
        ret = lengths_.allocate(max_alleles_);
    }
    return ret;
}

// Linear search among the first num_alleles states. Returning num_alleles means the state is not
// there yet, and is also the index the next new allele would take.
rmx_size_t AlleleWeights::find(const char *state, rmx_size_t length, rmx_size_t num_alleles) const {
    for (rmx_size_t a = 0; a < num_alleles; a++) {
        // The length is compared first so that memcmp reads no further than either state reaches,
        // and so that a state is not taken for a longer one it begins.
        if (lengths_[a] == length && std::memcmp(states_[a], state, length) == 0) {
            return a;
        }
    }
    return num_alleles;
}

} // namespace rmx

namespace {

using rmx::Buffer;

// What the three modes share: the current tree as a parent array, every node's summed
// sample weights (its state), and the summary function with its folding.
class Walk {
  public:
    // Keeps the pointers as given: the tree sequence, windows, params and result must outlive the
    // walk. Nothing is allocated here, because a constructor could not return the error code;
    // allocate() has to succeed before the buffers are used.
    Walk(const rmx_treeseq_t *ts, rmx_size_t state_dim, rmx_size_t result_dim,
         rmx_general_stat_func_t *f, void *params, rmx_size_t num_windows, const double *windows,
         rmx_flags_t options, double *result)
        : ts(ts), N(ts->tables->nodes.num_rows), K(state_dim), R(result_dim), f_(f),
          params_(params), polarised_((options & RMX_STAT_POLARISED) != 0),
          num_windows(num_windows), windows(windows), result(result) {}

    // Sets up the starting point edge_walk asks for: no node has a parent, and each state holds
    // only the node's own weights, which are zero for nodes that are not samples.
    int allocate(const double *sample_weights) {
        rmx_size_t size;
        if (!rmx::checked_mul(N, K, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = parent_.allocate_filled(N, RMX_NULL);
        if (ret == 0) {
            ret = state_.allocate_zeroed(size);
        }
        if (ret == 0) {
            ret = total_.allocate_zeroed(K);
        }
        if (ret == 0) {
            ret = x_scratch_.allocate(K);
        }
        if (ret == 0) {
            ret = r_scratch_.allocate(R);
        }
        if (ret != 0) {
            return ret;
        }
        // Row j of the weights belongs to node samples[j]. The same pass sums the columns into
        // total_, the T that summarise subtracts from; it stays fixed for the whole walk.
        for (rmx_size_t j = 0; j < ts->num_samples; j++) {
            const double *w = sample_weights + j * K;
            double *x = state(ts->samples[j]);
            for (rmx_size_t k = 0; k < K; k++) {
                x[k] = w[k];
                total_[k] += w[k];
            }
        }
        return 0;
    }

    // States are stored node after node, K values each. The pointer is writable, since edge_walk
    // adds and subtracts child vectors through it.
    double *state(rmx_id_t u) const { return state_.get() + static_cast<size_t>(u) * K; }
    const double *total() const { return total_.get(); }
    rmx_id_t *parent() const { return parent_.get(); }

    // The summary as given, for site mode.
    int call(const double *x, double *out) const { return f_(K, x, R, out, params_); }

    // f(x) + f(T - x), or f(x) alone when polarised: branch and node modes.
    int summarise(const double *x, double *out) const {
        int ret = f_(K, x, R, out, params_);
        if (ret != 0 || polarised_) {
            return ret;
        }
        // The complement needs its own input array because x is the live state of a node, and its
        // own output array because out already holds f(x). With K = 1, T = 5 and x = 2 the result
        // is f(2) + f(3).
        double *y = x_scratch_.get();
        for (rmx_size_t k = 0; k < K; k++) {
            y[k] = total_[k] - x[k];
        }
        double *r = r_scratch_.get();
        ret = f_(K, y, R, r, params_);
        if (ret != 0) {
            return ret;
        }
        for (rmx_size_t k = 0; k < R; k++) {
            out[k] += r[k];
        }
        return 0;
    }

    const rmx_treeseq_t *ts;
    const rmx_size_t N, K, R;

  private:
    rmx_general_stat_func_t *f_;
    void *params_;
    bool polarised_;

  public:
    const rmx_size_t num_windows;
    const double *windows;
    double *result;

  private:
    Buffer<rmx_id_t> parent_;
    Buffer<double> state_;
    Buffer<double> total_;
    // Work space for the complement and its summary in summarise, overwritten by each folded call,
    // so one Walk cannot serve two threads at once.
    Buffer<double> x_scratch_;
    Buffer<double> r_scratch_;
};

// What every mode shares: the walk's vectors are the states, and the hooks it leaves alone do
// nothing.
class Mode : public rmx::EdgeWalkHooks {
  public:
    // Hooks are chosen at compile time, as edge_walk and compute are templates over the concrete
    // mode. A derived mode hides a hook by name; nothing is virtual, so calling through a Mode
    // reference would reach the empty versions.
    explicit Mode(Walk &walk) : walk_(walk) {}
    double *vector(rmx_id_t u) const { return walk_.state(u); }
    rmx_size_t dim() const { return walk_.K; }
    // Called once before a walk that starts inside the genome, at its start.
    void move_origin(double) {}
    // compute calls start in every mode; this version serves a mode that keeps no summaries
    // between trees.
    int start() { return 0; }

  protected:
    Walk &walk_;
};

// Site mode: the summary of each allele's weight, summed over the alleles of every site.
class SiteMode : public Mode {
  public:
    // Polarised site statistics leave out allele 0; the flag acts here through the starting index,
    // not through Walk::summarise.
    explicit SiteMode(Walk &walk, bool polarised) : Mode(walk), first_allele_(polarised ? 1 : 0) {}

    int allocate() {
        const int ret = alleles_.allocate(walk_.ts, walk_.K);
        return ret == 0 ? out_.allocate(walk_.R) : ret;
    }

    // Runs once the edges of this tree are in place, so the states read by site() are those of the
    // tree that holds the sites. The tree's bounds are not needed, as each site carries its own
    // position.
    int interval(rmx_size_t tree_index, double, double) {
        const rmx_treeseq_t *ts = walk_.ts;
        const rmx_site_t *sites = ts->tree_sites[tree_index];
        // The site list covers the full tree even when the walk begins or ends inside it. With
        // windows from 2 to 6 and a tree [0, 8), sites at 1 and 6 are dropped and one at 2 is
        // kept.
        const double start = walk_.windows[0], stop = walk_.windows[walk_.num_windows];
        for (rmx_size_t s = 0; s < ts->tree_sites_length[tree_index]; s++) {
            // Only windows that do not cover the whole genome leave sites of a tree out.
            if (sites[s].position < start || sites[s].position >= stop) {
                continue;
            }
            const int ret = site(sites[s]);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }

    int finish() { return 0; }

  private:
    int site(const rmx_site_t &site) {
        const rmx_size_t R = walk_.R;
        const rmx_size_t num_alleles =
            alleles_.compute(site, walk_.total(), [this](rmx_id_t u) { return walk_.state(u); });
        // Sites arrive in position order, so the window only moves right.
        while (w_ < walk_.num_windows && walk_.windows[w_ + 1] <= site.position) {
            // Windows are half-open: with breakpoints 0, 10, 20 a site at 10 leaves window 0 and
            // is counted in window 1.
            w_++;
        }
        // Holds because interval() has already dropped sites outside the windows, and neighbouring
        // windows share a breakpoint, so there is no gap for a site to fall into.
        rmx_bug_assert(w_ < walk_.num_windows && walk_.windows[w_] <= site.position);
        double *result = walk_.result + w_ * R;
        double *out = out_.get();
        for (rmx_size_t a = first_allele_; a < num_alleles; a++) {
            // The plain summary is used, without the folding of summarise: the loop visits the
            // other alleles itself, so folding would count them again.
            const int ret = walk_.call(alleles_.weights(a), out);
            if (ret != 0) {
                return ret;
            }
            for (rmx_size_t k = 0; k < R; k++) {
                result[k] += out[k];
            }
        }
        return 0;
    }

    const rmx_size_t first_allele_;
    // Carried from tree to tree and not reset, so a mode object is good for one walk only.
    rmx_size_t w_ = 0;
    rmx::AlleleWeights alleles_;
    Buffer<double> out_;
};

// Branch mode: every node's summary times the length of the branch above it, kept as one
// running sum over the tree and integrated along each window.
class BranchMode : public Mode {
  public:
    explicit BranchMode(Walk &walk) : Mode(walk), time_(walk.ts->tables->nodes.time) {}

    int allocate() {
        rmx_size_t size;
        if (!rmx::checked_mul(walk_.N, walk_.R, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        // summary_ is left unzeroed because start() writes every row before a hook reads one.
        // branch_ and running_ must begin at zero, matching a forest in which no node has a
        // parent.
        int ret = summary_.allocate(size);
        if (ret == 0) {
            ret = branch_.allocate_zeroed(walk_.N);
        }
        if (ret == 0) {
            ret = running_.allocate_zeroed(walk_.R);
        }
        if (ret == 0) {
            ret = zero_.allocate_zeroed(walk_.K);
        }
        return ret;
    }

    // The summaries of the starting state: f(0) everywhere, f(weights) at the samples.
    int start() {
        const rmx_size_t R = walk_.R;
        // Nodes that are not samples all start from the zero state, so the function is called once
        // for them and its result copied, rather than once per node.
        int ret = walk_.summarise(zero_.get(), summary(0));
        for (rmx_size_t u = 1; ret == 0 && u < walk_.N; u++) {
            std::memcpy(summary(static_cast<rmx_id_t>(u)), summary(0), R * sizeof(double));
        }
        // Must follow the copying: a sample may be node 0, whose row is the source of the copies
        // until then.
        for (rmx_size_t j = 0; ret == 0 && j < walk_.ts->num_samples; j++) {
            const rmx_id_t u = walk_.ts->samples[j];
            ret = walk_.summarise(walk_.state(u), summary(u));
        }
        return ret;
    }

    // Takes c's share out of the running sum while its old length is still known, and only then
    // clears the length. The state of c itself does not change when it loses its parent, so its
    // summary stays valid for a later attach.
    void detach(rmx_id_t, rmx_id_t c, double) {
        add_branch(c, -1);
        num_branches_ -= branch_[static_cast<size_t>(c)] != 0;
        branch_[static_cast<size_t>(c)] = 0;
    }
    // The length is stored before add_branch reads it: a parent at time 5 and a child at time 2
    // give 3, so three times c's summary joins the running sum. edge_walk removes a tree's ended
    // edges before inserting new ones, so c has no branch at this point.
    void attach(rmx_id_t p, rmx_id_t c, double) {
        branch_[static_cast<size_t>(c)] = time_[p] - time_[c];
        num_branches_ += branch_[static_cast<size_t>(c)] != 0;
        add_branch(c, +1);
    }
    // Together with after_update this swaps v's old share for its new one. For a branch of length
    // 3 whose summary goes from 2 to 5, 6 is subtracted here and 15 added afterwards. The
    // subtraction must come before the summary is overwritten, or the old share could not be
    // undone.
    void before_update(rmx_id_t v, double) { add_branch(v, -1); }
    int after_update(rmx_id_t v) {
        const int ret = walk_.summarise(walk_.state(v), summary(v));
        add_branch(v, +1);
        return ret;
    }

    // The running sum is constant over [t_left, t_right), so its integral there is the sum times
    // the overlap with each window. One tree may feed several windows and one window may collect
    // from several trees.
    int interval(rmx_size_t, double t_left, double t_right) {
        const double *windows = walk_.windows;
        const rmx_size_t R = walk_.R;
        if (num_branches_ == 0) {
            // No branch, no value: what the sum still holds is rounding left by the branches
            // that came and went.
            std::fill(running_.get(), running_.get() + R, 0.0);
        }
        // With breakpoints 0, 4, 10 and trees [0, 6) and [6, 10), the first tree gives window 0 an
        // overlap of 4 and window 1 one of 2; the second gives window 1 the remaining 4.
        while (w_ < walk_.num_windows && windows[w_] < t_right) {
            const double overlap =
                std::min(t_right, windows[w_ + 1]) - std::max(t_left, windows[w_]);
            // Windows that ended at or before t_left were passed by earlier calls, and the walk
            // starts at the first breakpoint, so the current window always reaches into this tree.
            rmx_bug_assert(overlap > 0);
            double *result = walk_.result + w_ * R;
            for (rmx_size_t k = 0; k < R; k++) {
                result[k] += running_[k] * overlap;
            }
            if (windows[w_ + 1] > t_right) {
                // The window continues in the next tree, so w_ must stay on it; a window that ends
                // exactly at t_right falls through and is closed.
                break;
            }
            w_++;
        }
        return 0;
    }

    int finish() {
        // The walk goes on until a tree reaches the last breakpoint, and that tree closes the last
        // window.
        rmx_bug_assert(w_ == walk_.num_windows);
        return 0;
    }

  private:
    double *summary(rmx_id_t u) const { return summary_.get() + static_cast<size_t>(u) * walk_.R; }

    // Adds or removes u's summary times its branch length. A removal has to see the same summary
    // and length as the addition it undoes, which is why the hooks call it before they change
    // either.
    void add_branch(rmx_id_t u, double sign) {
        const double length = sign * branch_[static_cast<size_t>(u)];
        // A root has no branch: it adds nothing, even where its summary is infinite or NaN
        // (0 x inf would spoil the running sum for the rest of the genome).
        if (length == 0) {
            return;
        }
        const double *s = summary(u);
        for (rmx_size_t k = 0; k < walk_.R; k++) {
            running_[k] += s[k] * length;
        }
    }

    const double *time_;
    rmx_size_t w_ = 0;
    rmx_size_t num_branches_ = 0; // nodes with a branch above them
    Buffer<double> summary_;
    // Length of the branch above each node, 0 while the node has no parent.
    Buffer<double> branch_;
    Buffer<double> running_;
    Buffer<double> zero_;
};

// Node mode: every node's summary integrated along each window, node by node; a node's
// value is brought up to date only when its state changes and at window ends.
class NodeMode : public Mode {
  public:
    explicit NodeMode(Walk &walk) : Mode(walk) {}

    int allocate() {
        rmx_size_t size;
        if (!rmx::checked_mul(walk_.N, walk_.R, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = summary_.allocate(size);
        if (ret == 0) {
            ret = last_.allocate_zeroed(walk_.N);
        }
        return ret;
    }

    // Every node gets its summary, also those outside the samples and those no edge ever names,
    // since node mode reports a value for each node even while it stands alone.
    int start() {
        int ret = 0;
        for (rmx_size_t u = 0; ret == 0 && u < walk_.N; u++) {
            const auto v = static_cast<rmx_id_t>(u);
            ret = walk_.summarise(walk_.state(v), summary(v));
        }
        return ret;
    }

    // Every node's integral starts at the first window, not at 0.
    void move_origin(double start) {
        // Without this the first flush would integrate from 0 and credit the first window with the
        // stretch before it. The edges inserted to build the starting tree are flushed at this
        // same position, so their spans are 0.
        for (rmx_size_t u = 0; u < walk_.N; u++) {
            last_[u] = start;
        }
    }
    // The summary still describes the stretch since the last flush, so it has to be integrated up
    // to x before the state and summary change.
    void before_update(rmx_id_t v, double x) { flush(v, x); }
    int after_update(rmx_id_t v) { return walk_.summarise(walk_.state(v), summary(v)); }

    // Closes the windows that end in this tree. With breakpoints 0, 4, 10 and a tree [0, 6), all
    // nodes are flushed at 4 and window 1 stays open; its part from 4 to 6 is added by a later
    // flush. This costs a pass over all nodes per window, while between window ends only changed
    // nodes are touched.
    int interval(rmx_size_t, double, double t_right) {
        const double *windows = walk_.windows;
        while (w_ < walk_.num_windows && windows[w_ + 1] <= t_right) {
            for (rmx_size_t u = 0; u < walk_.N; u++) {
                flush(static_cast<rmx_id_t>(u), windows[w_ + 1]);
            }
            // Comes after the flushes, because flush writes to window w_. Once the last window is
            // closed the walk ends, so no flush sees w_ past the end.
            w_++;
        }
        return 0;
    }

    int finish() {
        rmx_bug_assert(w_ == walk_.num_windows);
        return 0;
    }

  private:
    double *summary(rmx_id_t u) const { return summary_.get() + static_cast<size_t>(u) * walk_.R; }

    // Adds the summary times the distance since the node's last flush: 3 held from 2 to 7 adds 15.
    // Results are laid out by window, then node, then the R values. No window end may lie between
    // the last flush and x, which interval() ensures.
    void flush(rmx_id_t v, double x) {
        const rmx_size_t R = walk_.R;
        const double span = x - last_[static_cast<size_t>(v)];
        const double *s = summary(v);
        double *result = walk_.result + (w_ * walk_.N + static_cast<rmx_size_t>(v)) * R;
        for (rmx_size_t k = 0; k < R; k++) {
            result[k] += s[k] * span;
        }
        last_[static_cast<size_t>(v)] = x;
    }

    rmx_size_t w_ = 0;
    Buffer<double> summary_;
    // Position up to which each node's integral is already in the result.
    Buffer<double> last_;
};

} // namespace

namespace {

// The results of one mode: every window's values, zeroed before the walk and divided by the
// window's length after it when asked.
template <class Mode>
int compute(Walk &walk, Mode &mode, rmx_size_t window_size, bool refuse_uncalibrated,
            bool span_normalise) {
    int ret = mode.allocate();
    if (ret != 0) {
        return ret;
    }
    // Refused before the result is cleared, so the caller's array is untouched by this error, as
    // it is when allocation fails.
    if (refuse_uncalibrated) {
        return RMX_ERR_TIME_UNCALIBRATED;
    }
    std::memset(walk.result, 0, walk.num_windows * window_size * sizeof(double));
    // Summaries must exist before the walk, as its first hooks already integrate or subtract them.
    // An error here skips all later steps through ret.
    ret = mode.start();
    const double start = walk.windows[0], stop = walk.windows[walk.num_windows];
    if (ret == 0 && start > 0) {
        mode.move_origin(start);
    }
    if (ret == 0) {
        // A hook's error comes back unchanged and leaves partial, unnormalised sums in the result.
        ret = rmx::edge_walk(walk.ts, walk.parent(), mode, start, stop);
    }
    if (ret == 0) {
        ret = mode.finish();
    }
    if (ret == 0 && span_normalise) {
        rmx::span_normalise(walk.result, walk.num_windows, walk.windows, window_size);
    }
    return ret;
}

} // namespace

extern "C" {

// Checks the arguments, then runs the walk with the policy of the chosen mode. The order matters:
// window_size depends on the mode, and compute relies on checked windows and a result size that
// fits in memory.
int rmx_treeseq_general_stat(const rmx_treeseq_t *self, rmx_size_t state_dim,
                             const double *sample_weights, rmx_size_t result_dim,
                             rmx_general_stat_func_t *summary_function, void *params,
                             rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                             double *result) {
    if (int bad = rmx::check_required(
            {self,
             {sample_weights, self == nullptr ? 0 : self->num_samples, state_dim},
             summary_function,
             result});
        bad != 0) {
        return bad;
    }
    const rmx_flags_t modes = options & (RMX_STAT_SITE | RMX_STAT_BRANCH | RMX_STAT_NODE);
    // Clearing the lowest set bit leaves something only when two or more flags are set: binary 101
    // & 100 is 100, while 100 & 011 is 0. No flag at all also passes and ends in site mode below.
    if ((modes & (modes - 1)) != 0) {
        return RMX_ERR_MULTIPLE_STAT_MODES;
    }
    if (state_dim == 0) {
        return RMX_ERR_BAD_STATE_DIMS;
    }
    if (result_dim == 0) {
        return RMX_ERR_BAD_RESULT_DIMS;
    }
    // Declared here so that windows, which may point to it, stays valid until compute returns.
    double whole_genome[2];
    int ret = rmx::windows_or_whole_genome(self, &num_windows, &windows, whole_genome,
                                           (options & RMX_STAT_PARTIAL_WINDOWS) == 0);
    if (ret != 0) {
        return ret;
    }
    // The result array is the caller's; a size that does not fit in memory cannot be it.
    const rmx_size_t N = self->tables->nodes.num_rows;
    // Values per window: result_dim in site and branch mode, N times that in node mode.
    rmx_size_t window_size = result_dim;
    size_t bytes;
    if ((modes == RMX_STAT_NODE && !rmx::checked_mul(N, result_dim, &window_size)) ||
        !rmx::result_bytes(num_windows, window_size, 1, &bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    Walk walk(self, state_dim, result_dim, summary_function, params, num_windows, windows, options,
              result);
    ret = walk.allocate(sample_weights);
    if (ret != 0) {
        return ret;
    }
    const bool span_normalise = (options & RMX_STAT_SPAN_NORMALISE) != 0;
    if (modes == RMX_STAT_BRANCH) {
        BranchMode mode(walk);
        // Only branch mode multiplies by differences of node times, so only it cares whether the
        // times are calibrated.
        const bool refuse =
            self->time_uncalibrated && (options & RMX_STAT_ALLOW_TIME_UNCALIBRATED) == 0;
        return compute(walk, mode, window_size, refuse, span_normalise);
    }
    if (modes == RMX_STAT_NODE) {
        NodeMode mode(walk);
        return compute(walk, mode, window_size, false, span_normalise);
    }
    SiteMode mode(walk, (options & RMX_STAT_POLARISED) != 0);
    return compute(walk, mode, window_size, false, span_normalise);
}

// Gives each sample a weight of 1 in the column of every set it belongs to, so a node's state
// becomes the number of samples below it, itself included, from each set. The summary function
// thus gets one count per sample set.
int rmx_treeseq_sample_count_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                  const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                  rmx_size_t result_dim, const rmx_id_t *set_indexes,
                                  rmx_general_stat_func_t *summary_function, rmx_size_t num_windows,
                                  const double *windows, rmx_flags_t options, double *result) {
    if (int bad =
            rmx::check_required({self,
                                 {sample_set_sizes, num_sample_sets},
                                 {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)},
                                 summary_function,
                                 result});
        bad != 0) {
        return bad;
    }
    // Must come before the weights are built, which use the ids as indexes. Repeats within a set
    // are not looked for here; sample_set_weights reports them.
    int ret = rmx_treeseq_check_sample_sets(self->sample_index_map, self->tables->nodes.num_rows,
                                            num_sample_sets, sample_set_sizes, sample_sets);
    if (ret != 0) {
        return ret;
    }
    Buffer<double> weights;
    ret = rmx::sample_set_weights(self, num_sample_sets, sample_set_sizes, sample_sets, weights);
    if (ret != 0) {
        return ret;
    }
    // Lives on this stack frame, which is enough because the summary function is called only
    // during the call below. set_indexes is passed on as given.
    rmx_sample_count_stat_params_t params = {sample_sets, num_sample_sets, sample_set_sizes,
                                             set_indexes};
    return rmx_treeseq_general_stat(self, num_sample_sets, weights.get(), result_dim,
                                    summary_function, &params, num_windows, windows, options,
                                    result);
}

// windows holds num_windows + 1 breakpoints. They must increase strictly, and either span exactly
// [0, L] or, when a partial span is allowed, lie within it. Breakpoints 0, 5, 5 fail at the second
// window, which would be empty.
int rmx_treeseq_check_windows(const rmx_treeseq_t *self, rmx_size_t num_windows,
                              const double *windows, bool require_full_span) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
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
        // Checking the two ends is enough, as the increasing order tested below keeps the inner
        // breakpoints between them.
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

// Walks the concatenated sets and returns the first problem met: an empty set, an id outside the
// node table, or a node that is not a sample.
int rmx_treeseq_check_sample_sets(const rmx_id_t *sample_index_map, rmx_size_t num_nodes,
                                  rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
                                  const rmx_id_t *sample_sets) {
    if (int bad = rmx::check_required(
            {sample_index_map,
             {sample_set_sizes, num_sample_sets},
             {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)}});
        bad != 0) {
        return bad;
    }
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
            // Read only after the range test, since u indexes the map.
            if (sample_index_map[u] == RMX_NULL) {
                return RMX_ERR_BAD_SAMPLES;
            }
        }
        offset += n;
    }
    // With no sets the loop above does nothing, so this case needs its own error.
    if (num_sample_sets == 0) {
        return RMX_ERR_INSUFFICIENT_SAMPLE_SETS;
    }
    return 0;
}

} // extern "C"
