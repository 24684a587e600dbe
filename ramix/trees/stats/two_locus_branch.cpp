// Two-locus statistics in branch mode. Every branch of the tree at the row position pairs with
// every branch of the tree at the column position; all positions inside one tree share the
// value, so the work runs over pairs of trees. The value of a pair is kept up to date as
// either tree moves by taking out the old contributions of the nodes whose subtree or branch
// a move touches, and putting in their new ones.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/two_locus.h"

#include "ramix/internal/buffer.h"

#include <cmath>
#include <cstring>

namespace {

using rmx::Buffer;
using rmx::Record;
using Bitset = Record<rmx_bitset_t, rmx_bitset_free>;

// One of the two trees, with the members of every sample set below each node (row u * K + k)
// and the branch above each node.
struct BranchState {
    Record<rmx_tree_t, rmx_tree_free> tree;
    Bitset below;
    Buffer<rmx_id_t> parent;
    Buffer<rmx_id_t> removed;
    Buffer<rmx_id_t> inserted;
    rmx_size_t num_removed = 0;
    rmx_size_t num_inserted = 0;
    Buffer<double> length;
    rmx_size_t num_branches = 0; // nodes whose length is not 0
};

// The value of one output for the current pair of trees. Contributions leave it again as the
// trees move on, so a NaN or an infinity that entered must be able to leave too: they are
// counted apart from the finite part instead of being added to it.
struct Sum {
    double finite;
    double nonfinite[3]; // NaN, +inf, -inf contributions present
    double value() const {
        if (nonfinite[0] > 0 || (nonfinite[1] > 0 && nonfinite[2] > 0)) {
            return std::nan("");
        }
        if (nonfinite[1] > 0) {
            return INFINITY;
        }
        if (nonfinite[2] > 0) {
            return -INFINITY;
        }
        return finite;
    }
};

class BranchStat {
  public:
    BranchStat(const rmx_treeseq_t *ts, rmx_size_t K, const rmx_size_t *sizes, const rmx_id_t *sets,
               rmx_size_t result_dim, rmx_two_locus_func_t *f, void *params)
        : ts_(ts), N_(ts->tables->nodes.num_rows), K_(K), sizes_(sizes), sets_(sets),
          result_dim_(result_dim), f_(f), params_(params), and_count_(rmx::and_count_function()) {}

    int check_duplicates();
    int allocate();
    int run(rmx_size_t num_rows, const double *row_positions, rmx_size_t num_cols,
            const double *col_positions, double *result);

  private:
    int init_state(BranchState *s);
    void reset(BranchState *s);
    int move_to(BranchState *s, rmx_id_t t);
    int apply_move(BranchState *moving, const BranchState &fixed, bool moving_is_row);
    int contribution(const BranchState &moving, rmx_id_t z, double sign, bool moving_is_row);
    void mark(rmx_id_t u);
    void clear_value() {
        for (rmx_size_t k = 0; k < result_dim_; k++) {
            value_[k] = Sum{0, {0, 0, 0}};
        }
    }
    int tree_indexes(rmx_size_t n, const double *positions, Buffer<rmx_id_t> *trees) const;
    const uint32_t *below(const BranchState &s, rmx_id_t u, rmx_size_t k) const {
        return s.below->data + (static_cast<rmx_size_t>(u) * K_ + k) * s.below->row_len;
    }
    uint32_t *below(BranchState &s, rmx_id_t u, rmx_size_t k) {
        return s.below->data + (static_cast<rmx_size_t>(u) * K_ + k) * s.below->row_len;
    }

    const rmx_treeseq_t *ts_;
    const rmx_size_t N_;
    const rmx_size_t K_;
    const rmx_size_t *sizes_;
    const rmx_id_t *sets_;
    const rmx_size_t result_dim_;
    rmx_two_locus_func_t *f_;
    void *params_;
    const rmx::AndCountFn and_count_;
    size_t words_ = 0;
    BranchState row_, col_;
    // Nodes whose contribution a move changes, each listed once.
    Buffer<uint8_t> is_marked_;
    Buffer<rmx_id_t> marked_;
    rmx_size_t num_marked_ = 0;
    // The fixed state's nodes with a branch, and their set counts.
    Buffer<rmx_id_t> branches_;
    rmx_size_t num_branches_ = 0;
    Buffer<double> branch_counts_;
    Buffer<double> moving_counts_;
    Buffer<double> counts_;
    Buffer<double> out_;
    Buffer<Sum> value_;
};

int BranchStat::check_duplicates() {
    Bitset members;
    int ret = rmx_bitset_init(members.get(), ts_->num_samples, K_);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t offset = 0;
    for (rmx_size_t k = 0; k < K_; k++) {
        for (rmx_size_t m = 0; m < sizes_[k]; m++) {
            const auto s = static_cast<uint32_t>(ts_->sample_index_map[sets_[offset + m]]);
            if (rmx_bitset_contains(members.get(), k, s)) {
                return RMX_ERR_DUPLICATE_SAMPLE;
            }
            rmx_bitset_set_bit(members.get(), k, s);
        }
        offset += sizes_[k];
    }
    return 0;
}

int BranchStat::init_state(BranchState *s) {
    rmx_size_t rows;
    if (!rmx::checked_mul(N_, K_, &rows)) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = rmx_tree_init(s->tree.get(), ts_, RMX_NO_SAMPLE_COUNTS);
    if (ret == 0) {
        ret = rmx_bitset_init(s->below.get(), rmx::bits_in_words64(ts_->num_samples), rows);
    }
    if (ret == 0) {
        ret = s->parent.allocate(N_);
    }
    if (ret == 0) {
        ret = s->removed.allocate(ts_->tables->edges.num_rows);
    }
    if (ret == 0) {
        ret = s->inserted.allocate(ts_->tables->edges.num_rows);
    }
    if (ret == 0) {
        ret = s->length.allocate(N_);
    }
    return ret;
}

int BranchStat::allocate() {
    int ret = init_state(&row_);
    if (ret == 0) {
        ret = init_state(&col_);
    }
    if (ret == 0) {
        ret = is_marked_.allocate_zeroed(N_);
    }
    if (ret == 0) {
        ret = marked_.allocate(N_);
    }
    if (ret == 0) {
        ret = branches_.allocate(N_);
    }
    rmx_size_t rows = 0;
    if (ret == 0 && !rmx::checked_mul(N_, K_, &rows)) {
        ret = RMX_ERR_NO_MEMORY;
    }
    if (ret == 0) {
        ret = branch_counts_.allocate(rows);
    }
    if (ret == 0) {
        ret = moving_counts_.allocate(K_);
    }
    if (ret == 0) {
        ret = counts_.allocate(3 * K_);
    }
    if (ret == 0) {
        ret = out_.allocate(result_dim_);
    }
    if (ret == 0) {
        ret = value_.allocate(result_dim_);
    }
    if (ret != 0) {
        return ret;
    }
    words_ = row_.below->row_len;
    reset(&row_);
    reset(&col_);
    return 0;
}

// The empty tree: no branches, each sample only below itself.
void BranchStat::reset(BranchState *s) {
    rmx_tree_clear(s->tree.get());
    for (rmx_size_t u = 0; u < N_; u++) {
        s->parent[u] = RMX_NULL;
        s->length[u] = 0;
    }
    s->num_branches = 0;
    s->num_removed = 0;
    s->num_inserted = 0;
    std::memset(s->below->data, 0, N_ * K_ * words_ * sizeof(uint32_t));
    rmx_size_t offset = 0;
    for (rmx_size_t k = 0; k < K_; k++) {
        for (rmx_size_t m = 0; m < sizes_[k]; m++) {
            const rmx_id_t u = sets_[offset + m];
            rmx_bitset_set_bit(s->below.get(), static_cast<rmx_size_t>(u) * K_ + k,
                               static_cast<uint32_t>(ts_->sample_index_map[u]));
        }
        offset += sizes_[k];
    }
}

// Moves the state to tree t, which is the next tree unless the state is empty, and records
// the edges that left and entered.
int BranchStat::move_to(BranchState *s, rmx_id_t t) {
    rmx_tree_t *tree = s->tree.get();
    s->num_removed = 0;
    s->num_inserted = 0;
    if (tree->index == -1 && t > 0) {
        int ret = rmx_tree_seek_index(tree, t, 0);
        if (ret != 0) {
            return ret;
        }
        for (rmx_size_t u = 0; u < N_; u++) {
            if (tree->edge[u] != RMX_NULL) {
                s->inserted[s->num_inserted++] = tree->edge[u];
            }
        }
        return 0;
    }
    int ret = rmx_tree_next(tree);
    if (ret < 0) {
        return ret;
    }
    rmx_bug_assert(ret == 1 && tree->index == t);
    const rmx_tree_position_t &pos = tree->tree_pos;
    for (rmx_id_t k = pos.out.start; k < pos.out.stop; k++) {
        s->removed[s->num_removed++] = pos.out.order[k];
    }
    for (rmx_id_t k = pos.in.start; k < pos.in.stop; k++) {
        s->inserted[s->num_inserted++] = pos.in.order[k];
    }
    return 0;
}

void BranchStat::mark(rmx_id_t u) {
    if (!is_marked_[static_cast<size_t>(u)]) {
        is_marked_[static_cast<size_t>(u)] = 1;
        marked_[num_marked_++] = u;
    }
}

// Adds sign times the branch of z against every branch of the fixed state.
int BranchStat::contribution(const BranchState &moving, rmx_id_t z, double sign,
                             bool moving_is_row) {
    const double b = sign * moving.length[static_cast<size_t>(z)];
    if (b == 0) {
        return 0;
    }
    const BranchState &fixed = moving_is_row ? col_ : row_;
    double *zc = moving_counts_.get();
    for (rmx_size_t k = 0; k < K_; k++) {
        const uint32_t *row = below(moving, z, k);
        zc[k] = static_cast<double>(and_count_(row, row, words_));
    }
    double *w = counts_.get();
    const double *uc = branch_counts_.get();
    // The fixed branches were listed by apply_move in branches_[0, num_branches_).
    for (rmx_size_t q = 0; q < num_branches_; q++) {
        const rmx_id_t u = branches_[q];
        for (rmx_size_t k = 0; k < K_; k++) {
            const double both =
                static_cast<double>(and_count_(below(fixed, u, k), below(moving, z, k), words_));
            const double only_u = uc[q * K_ + k] - both;
            const double only_z = zc[k] - both;
            w[3 * k] = both;
            w[3 * k + 1] = moving_is_row ? only_z : only_u;
            w[3 * k + 2] = moving_is_row ? only_u : only_z;
        }
        int ret = f_(K_, w, result_dim_, out_.get(), params_);
        if (ret != 0) {
            return ret;
        }
        const double scale = fixed.length[static_cast<size_t>(u)] * b;
        const double step = b > 0 ? 1 : -1;
        for (rmx_size_t k = 0; k < result_dim_; k++) {
            const double x = out_[k] * scale;
            if (std::isfinite(x)) {
                value_[k].finite += x;
            } else {
                // Taken back by the same value later, which a running sum could not do.
                // NaN, +inf, -inf: kept as counts.
                const int kind = std::isnan(x) ? 0 : x * step > 0 ? 1 : 2;
                value_[k].nonfinite[kind] += step;
            }
        }
    }
    return 0;
}

int BranchStat::apply_move(BranchState *moving, const BranchState &fixed, bool moving_is_row) {
    const rmx_id_t *edge_parent = ts_->tables->edges.parent;
    const rmx_id_t *edge_child = ts_->tables->edges.child;
    const double *time = ts_->tables->nodes.time;
    rmx_id_t *parent = moving->parent.get();

    num_branches_ = 0;
    for (rmx_size_t u = 0; u < N_; u++) {
        if (fixed.length[u] != 0) {
            const auto q = num_branches_++;
            branches_[q] = static_cast<rmx_id_t>(u);
            for (rmx_size_t k = 0; k < K_; k++) {
                const uint32_t *row = below(fixed, static_cast<rmx_id_t>(u), k);
                branch_counts_[q * K_ + k] = static_cast<double>(and_count_(row, row, words_));
            }
        }
    }
    // Against a tree without branches nothing is added or taken: only the subtrees change.
    const bool score = num_branches_ > 0;
    int ret = 0;
    num_marked_ = 0;
    if (score) {
        auto mark_path = [&](rmx_id_t e) {
            mark(edge_child[e]);
            for (rmx_id_t v = edge_parent[e]; parent[v] != RMX_NULL; v = parent[v]) {
                mark(v);
            }
        };
        for (rmx_size_t j = 0; j < moving->num_removed; j++) {
            mark_path(moving->removed[j]);
        }
        for (rmx_size_t j = 0; j < moving->num_inserted; j++) {
            mark_path(moving->inserted[j]);
        }
        for (rmx_size_t j = 0; j < num_marked_ && ret == 0; j++) {
            ret = contribution(*moving, marked_[j], -1, moving_is_row);
        }
    }
    for (rmx_size_t j = 0; j < moving->num_removed && ret == 0; j++) {
        const rmx_id_t e = moving->removed[j];
        const rmx_id_t z = edge_child[e];
        for (rmx_id_t v = edge_parent[e]; v != RMX_NULL; v = parent[v]) {
            for (rmx_size_t k = 0; k < K_; k++) {
                rmx_bitset_subtract(moving->below.get(), static_cast<rmx_size_t>(v) * K_ + k,
                                    moving->below.get(), static_cast<rmx_size_t>(z) * K_ + k);
            }
        }
        moving->num_branches -= moving->length[static_cast<size_t>(z)] != 0;
        moving->length[static_cast<size_t>(z)] = 0;
        parent[z] = RMX_NULL;
    }
    for (rmx_size_t j = 0; j < moving->num_inserted && ret == 0; j++) {
        const rmx_id_t e = moving->inserted[j];
        const rmx_id_t z = edge_child[e];
        const rmx_id_t p = edge_parent[e];
        moving->length[static_cast<size_t>(z)] = time[p] - time[z];
        moving->num_branches += moving->length[static_cast<size_t>(z)] != 0;
        parent[z] = p;
        for (rmx_id_t v = z; parent[v] != RMX_NULL; v = parent[v]) {
            if (score) {
                mark(v);
            }
            for (rmx_size_t k = 0; k < K_; k++) {
                rmx_bitset_union(moving->below.get(), static_cast<rmx_size_t>(parent[v]) * K_ + k,
                                 moving->below.get(), static_cast<rmx_size_t>(z) * K_ + k);
            }
        }
    }
    for (rmx_size_t j = 0; j < num_marked_ && ret == 0; j++) {
        ret = contribution(*moving, marked_[j], +1, moving_is_row);
    }
    for (rmx_size_t j = 0; j < num_marked_; j++) {
        is_marked_[static_cast<size_t>(marked_[j])] = 0;
    }
    if (ret == 0 && (moving->num_branches == 0 || fixed.num_branches == 0)) {
        // A pair of trees one of which has no branch has no pair of branches: exactly 0, not
        // the rounding the contributions leave behind when they are taken out again.
        clear_value();
    }
    return ret;
}

// The tree holding each position: the last tree whose left end is not after it.
int BranchStat::tree_indexes(rmx_size_t n, const double *positions, Buffer<rmx_id_t> *trees) const {
    int ret = trees->allocate(n);
    if (ret != 0) {
        return ret;
    }
    const double *breakpoints = ts_->breakpoints;
    rmx_size_t t = 0;
    for (rmx_size_t j = 0; j < n; j++) {
        while (t < ts_->num_trees && breakpoints[t + 1] <= positions[j]) {
            t++;
        }
        rmx_bug_assert(t < ts_->num_trees);
        (*trees)[j] = static_cast<rmx_id_t>(t);
    }
    return 0;
}

int BranchStat::run(rmx_size_t num_rows, const double *row_positions, rmx_size_t num_cols,
                    const double *col_positions, double *result) {
    Buffer<rmx_id_t> row_tree, col_tree;
    int ret = tree_indexes(num_rows, row_positions, &row_tree);
    if (ret == 0) {
        ret = tree_indexes(num_cols, col_positions, &col_tree);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_size_t i = 0;
    for (rmx_id_t r = row_tree[0]; r <= row_tree[num_rows - 1]; r++) {
        const rmx_size_t first_row = i;
        while (i < num_rows && row_tree[i] == r) {
            i++;
        }
        // The column state is empty between column sweeps, so this only moves the row state's
        // subtrees.
        ret = move_to(&row_, r);
        if (ret == 0) {
            ret = apply_move(&row_, col_, true);
        }
        if (ret != 0) {
            return ret;
        }
        if (first_row == i) {
            // No row position falls in this tree: its pairs are never read.
            continue;
        }
        clear_value();
        rmx_size_t j = 0;
        for (rmx_id_t c = col_tree[0]; c <= col_tree[num_cols - 1]; c++) {
            ret = move_to(&col_, c);
            if (ret == 0) {
                ret = apply_move(&col_, row_, false);
            }
            if (ret != 0) {
                return ret;
            }
            const rmx_size_t first_col = j;
            while (j < num_cols && col_tree[j] == c) {
                j++;
            }
            for (rmx_size_t ii = first_row; ii < i; ii++) {
                for (rmx_size_t jj = first_col; jj < j; jj++) {
                    double *cell = result + (ii * num_cols + jj) * result_dim_;
                    for (rmx_size_t k = 0; k < result_dim_; k++) {
                        cell[k] = value_[k].value();
                    }
                }
            }
        }
        reset(&col_);
    }
    return 0;
}

} // namespace

namespace rmx {

int two_locus_branch_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                          const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                          rmx_size_t result_dim, rmx_two_locus_func_t *summary_function,
                          void *params, rmx_size_t num_rows, const double *row_positions,
                          rmx_size_t num_cols, const double *col_positions, double *result) {
    BranchStat stat(self, num_sample_sets, sample_set_sizes, sample_sets, result_dim,
                    summary_function, params);
    int ret = stat.check_duplicates();
    if (ret != 0 || num_rows == 0 || num_cols == 0) {
        return ret;
    }
    ret = stat.allocate();
    if (ret != 0) {
        return ret;
    }
    return stat.run(num_rows, row_positions, num_cols, col_positions, result);
}

} // namespace rmx
