// The divergence matrix between sample sets: every pair of members is compared directly, per
// tree through a constant-time common-ancestor index (branch mode) or per site through the
// decoded genotypes (site mode), rather than through the general engine, whose states would
// need one dimension per pair.
#define RMX_UNIT "ramix/trees"

#include "ramix/genotypes.h"
#include "ramix/trees/stats/stats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using rmx::Buffer;

// The members of all sets, concatenated in set order, with the set of each.
struct Members {
    const rmx_id_t *nodes = nullptr;
    rmx_size_t num = 0;
    rmx_size_t num_sets = 0;
    Buffer<rmx_size_t> set_of; // per member
    Buffer<rmx_size_t> sizes;  // per set
};

// Resolves the defaults (null sets: the samples; null sizes: one set per listed node) and
// checks every listed node: in range, a sample, in no set before.
int resolve_members(const rmx_treeseq_t *ts, rmx_size_t num_sample_sets,
                    const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets, Members &m) {
    const rmx_size_t N = ts->tables->nodes.num_rows;
    m.nodes = sample_sets != nullptr ? sample_sets : ts->samples;
    if (sample_set_sizes == nullptr) {
        m.num_sets = sample_sets == nullptr ? ts->num_samples : num_sample_sets;
        m.num = m.num_sets;
    } else {
        m.num_sets = num_sample_sets;
        for (rmx_size_t i = 0; i < num_sample_sets; i++) {
            if (!rmx::checked_add(m.num, sample_set_sizes[i], &m.num)) {
                return RMX_ERR_BAD_PARAM_VALUE;
            }
        }
        // The sizes then describe the tree sequence's own sample list, which they must not
        // run past.
        if (sample_sets == nullptr && m.num > ts->num_samples) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    int ret = m.sizes.allocate(m.num_sets);
    if (ret == 0) {
        ret = m.set_of.allocate(m.num);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_size_t member = 0;
    for (rmx_size_t i = 0; i < m.num_sets; i++) {
        m.sizes[i] = sample_set_sizes == nullptr ? 1 : sample_set_sizes[i];
        for (rmx_size_t j = 0; j < m.sizes[i]; j++) {
            m.set_of[member++] = i;
        }
    }
    Buffer<uint8_t> seen;
    ret = seen.allocate_zeroed(N);
    if (ret != 0) {
        return ret;
    }
    const rmx_flags_t *flags = ts->tables->nodes.flags;
    for (rmx_size_t j = 0; j < m.num; j++) {
        const rmx_id_t u = m.nodes[j];
        if (u < 0 || static_cast<rmx_size_t>(u) >= N) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        if ((flags[u] & RMX_NODE_IS_SAMPLE) == 0) {
            return RMX_ERR_BAD_SAMPLES;
        }
        if (seen[static_cast<size_t>(u)]) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        seen[static_cast<size_t>(u)] = 1;
    }
    return 0;
}

inline int msb(uint32_t x) {
    return 31 - __builtin_clz(x);
}

inline int ctz(uint32_t x) {
    return __builtin_ctz(x);
}

// Schieber and Vishkin's common-ancestor index over the current tree, with the virtual root
// above all roots: linear preprocessing, constant-time queries. Each node gets its preorder
// number and an "inlabel", the number of its subtree's preorder interval with the most
// trailing zeros; this maps the tree onto a complete binary tree in which the nodes sharing an
// inlabel form one path. The "ascendant" bits of a node are the heights of the inlabels on
// its path to the root, and head[] names the top node of each inlabel's path.
class AncestorIndex {
  public:
    int allocate(rmx_size_t num_nodes) {
        // Preorder numbers start at 1 (the virtual root) and must fit in 31 bits.
        if (num_nodes >= (rmx_size_t{1} << 30)) {
            return RMX_ERR_NO_MEMORY;
        }
        const rmx_size_t n = num_nodes + 1;
        int ret = up_.allocate(n);
        if (ret == 0) {
            ret = root_.allocate(n);
        }
        if (ret == 0) {
            ret = stack_.allocate(n);
        }
        if (ret == 0) {
            ret = visit_.allocate(n);
        }
        if (ret == 0) {
            ret = preorder_.allocate(n);
        }
        if (ret == 0) {
            ret = size_.allocate(n);
        }
        if (ret == 0) {
            ret = inlabel_.allocate(n);
        }
        if (ret == 0) {
            ret = ascendant_.allocate(n);
        }
        if (ret == 0) {
            ret = head_.allocate(n + 1);
        }
        return ret;
    }

    // Touches only the nodes of the tree, which hangs from its virtual root.
    void build(const rmx_tree_t *tree) {
        const rmx_id_t vroot = tree->virtual_root;
        vroot_ = vroot;
        rmx_size_t top = 0, visited = 0;
        stack_[top++] = vroot;
        up_[idx(vroot)] = RMX_NULL;
        root_[idx(vroot)] = vroot;
        while (top > 0) {
            const rmx_id_t u = stack_[--top];
            visit_[visited++] = u;
            preorder_[idx(u)] = static_cast<uint32_t>(visited);
            size_[idx(u)] = 1;
            // Pushed right to left, so that children are numbered left to right.
            for (rmx_id_t c = tree->right_child[u]; c != RMX_NULL; c = tree->left_sib[c]) {
                up_[idx(c)] = u;
                root_[idx(c)] = u == vroot ? c : root_[idx(u)];
                stack_[top++] = c;
            }
        }
        for (rmx_size_t k = visited; k-- > 1;) {
            const rmx_id_t u = visit_[k];
            size_[idx(up_[idx(u)])] += size_[idx(u)];
        }
        for (rmx_size_t k = 0; k < visited; k++) {
            const rmx_id_t u = visit_[k];
            const uint32_t l = preorder_[idx(u)], r = l + size_[idx(u)] - 1;
            const int i = msb((l - 1) ^ r);
            const uint32_t in = (r >> i) << i;
            inlabel_[idx(u)] = in;
            const uint32_t low = in & (~in + 1);
            const rmx_id_t p = up_[idx(u)];
            if (p == RMX_NULL) {
                ascendant_[idx(u)] = low;
                head_[in] = u;
            } else {
                ascendant_[idx(u)] = ascendant_[idx(p)] | low;
                if (inlabel_[idx(p)] != in) {
                    head_[in] = u;
                }
            }
        }
    }

    // The most recent common ancestor of two nodes of the tree; the virtual root when they
    // are under different roots.
    rmx_id_t mrca(rmx_id_t x, rmx_id_t y) const {
        const uint32_t ix = inlabel_[idx(x)], iy = inlabel_[idx(y)];
        // Height, in the complete binary tree, of the common ancestor of the two inlabels.
        int h = ctz(ix);
        if (ix != iy) {
            h = std::max(msb(ix ^ iy), std::max(h, ctz(iy)));
        }
        const uint32_t common = ascendant_[idx(x)] & ascendant_[idx(y)] & (~0u << h);
        rmx_bug_assert(common != 0);
        const int j = ctz(common);
        const rmx_id_t xb = climb(x, j), yb = climb(y, j);
        return preorder_[idx(xb)] < preorder_[idx(yb)] ? xb : yb;
    }

    rmx_id_t virtual_root() const { return vroot_; }
    rmx_id_t root_of(rmx_id_t u) const { return root_[idx(u)]; }

  private:
    static size_t idx(rmx_id_t u) { return static_cast<size_t>(u); }

    // The node nearest to x on its path up whose inlabel has height j.
    rmx_id_t climb(rmx_id_t x, int j) const {
        const uint32_t ix = inlabel_[idx(x)];
        if (ctz(ix) == j) {
            return x;
        }
        const int k = msb(ascendant_[idx(x)] & ((1u << j) - 1));
        const uint32_t iw = ((ix >> (k + 1)) << (k + 1)) | (1u << k);
        return up_[idx(head_[iw])];
    }

    Buffer<rmx_id_t> up_, root_, stack_, visit_, head_;
    Buffer<uint32_t> preorder_, size_, inlabel_, ascendant_;
    rmx_id_t vroot_ = RMX_NULL;
};

class DivergenceMatrix {
  public:
    DivergenceMatrix(const rmx_treeseq_t *ts, const Members &m, rmx_size_t num_windows,
                     const double *windows, double *result)
        : ts_(ts), m_(m), K_(m.num_sets), num_windows_(num_windows), windows_(windows),
          result_(result) {}

    int branch_mode() {
        AncestorIndex index;
        rmx::Record<rmx_tree_t, rmx_tree_free> tree;
        int ret = index.allocate(ts_->tables->nodes.num_rows);
        if (ret == 0) {
            ret = rmx_tree_init(tree.get(), ts_, 0);
        }
        if (ret != 0) {
            return ret;
        }
        const double *time = ts_->tables->nodes.time;
        const rmx_id_t *nodes = m_.nodes;
        const rmx_size_t *set_of = m_.set_of.get();
        rmx_id_t indexed = -1;
        for (rmx_size_t w = 0; w < num_windows_; w++) {
            const double a = windows_[w], b = windows_[w + 1];
            double *out = result_ + w * K_ * K_;
            ret = rmx_tree_seek(tree.get(), a, 0);
            if (ret != 0) {
                return ret;
            }
            while (tree->index != -1 && tree->interval.left < b) {
                if (tree->index != indexed) {
                    index.build(tree.get());
                    indexed = tree->index;
                }
                const double span =
                    std::min(tree->interval.right, b) - std::max(tree->interval.left, a);
                for (rmx_size_t p = 0; p < m_.num; p++) {
                    const rmx_id_t u = nodes[p];
                    const rmx_size_t i = set_of[p];
                    double *row = out + i * K_;
                    for (rmx_size_t q = p + 1; q < m_.num; q++) {
                        const rmx_id_t v = nodes[q];
                        const rmx_id_t c = index.mrca(u, v);
                        double d;
                        if (c == index.virtual_root()) {
                            d = time[index.root_of(u)] - time[u] + time[index.root_of(v)] - time[v];
                        } else {
                            d = 2 * time[c] - time[u] - time[v];
                        }
                        // Members come set by set, so set_of[q] >= i; a pair within one set
                        // stands for both of its orders.
                        const rmx_size_t j = set_of[q];
                        row[j] += (j == i ? 2 : 1) * d * span;
                    }
                }
                if (tree->interval.right >= b) {
                    break;
                }
                ret = rmx_tree_next(tree.get());
                if (ret < 0) {
                    return ret;
                }
            }
        }
        return 0;
    }

    int site_mode() {
        if (m_.num == 0) {
            return 0;
        }
        const rmx_table_collection_t *tables = ts_->tables;
        const rmx_size_t num_sites = tables->sites.num_rows;
        const double *position = tables->sites.position;
        rmx_size_t max_alleles = 1;
        for (rmx_size_t s = 0; s < num_sites; s++) {
            max_alleles = std::max(max_alleles, ts_->site_mutations_length[s] + 1);
        }
        rmx_size_t size;
        if (!rmx::checked_mul(max_alleles, K_, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        Buffer<double> counts, present;
        rmx::Record<rmx_variant_t, rmx_variant_free> variant;
        int ret = counts.allocate(size);
        if (ret == 0) {
            ret = present.allocate(K_);
        }
        if (ret == 0) {
            ret = rmx_variant_init(variant.get(), ts_, m_.nodes, m_.num, nullptr,
                                   RMX_ISOLATED_NOT_MISSING);
        }
        if (ret != 0) {
            return ret;
        }
        const rmx_size_t *set_of = m_.set_of.get();
        rmx_size_t s = static_cast<rmx_size_t>(
            std::lower_bound(position, position + num_sites, windows_[0]) - position);
        rmx_size_t w = 0;
        for (; s < num_sites; s++) {
            while (w < num_windows_ && windows_[w + 1] <= position[s]) {
                w++;
            }
            if (w == num_windows_) {
                break;
            }
            rmx_bug_assert(windows_[w] <= position[s]);
            ret = rmx_variant_decode(variant.get(), static_cast<rmx_id_t>(s), 0);
            if (ret != 0) {
                return ret;
            }
            const rmx_size_t A = variant->num_alleles;
            rmx_bug_assert(A <= max_alleles);
            if (A < 2) {
                continue;
            }
            // Pairs carrying different alleles are all pairs of members with a genotype
            // less those carrying the same allele; a pair within one set counts in both
            // orders.
            std::memset(counts.get(), 0, A * K_ * sizeof(double));
            std::memset(present.get(), 0, K_ * sizeof(double));
            const int32_t *g = variant->genotypes;
            for (rmx_size_t p = 0; p < m_.num; p++) {
                if (g[p] != RMX_MISSING_DATA) {
                    counts[static_cast<size_t>(g[p]) * K_ + set_of[p]] += 1;
                    present[set_of[p]] += 1;
                }
            }
            double *out = result_ + w * K_ * K_;
            for (rmx_size_t i = 0; i < K_; i++) {
                if (present[i] == 0) {
                    continue;
                }
                for (rmx_size_t j = i; j < K_; j++) {
                    double same = 0;
                    for (rmx_size_t a = 0; a < A; a++) {
                        same += counts[a * K_ + i] * counts[a * K_ + j];
                    }
                    out[i * K_ + j] += present[i] * present[j] - same;
                }
            }
        }
        return 0;
    }

    // Means over pairs: ordered pairs of distinct members on the diagonal, cross pairs off
    // it; the upper triangle is then mirrored.
    void normalise() {
        for (rmx_size_t w = 0; w < num_windows_; w++) {
            double *out = result_ + w * K_ * K_;
            for (rmx_size_t i = 0; i < K_; i++) {
                const double ni = static_cast<double>(m_.sizes[i]);
                for (rmx_size_t j = i; j < K_; j++) {
                    const double nj = static_cast<double>(m_.sizes[j]);
                    // Neither a set of one nor an empty set has pairs to average over.
                    const double pairs = i == j ? ni * (ni - 1) : ni * nj;
                    double &x = out[i * K_ + j];
                    if (pairs != 0) {
                        x /= pairs;
                    }
                    out[j * K_ + i] = x;
                }
            }
        }
    }

  private:
    const rmx_treeseq_t *ts_;
    const Members &m_;
    const rmx_size_t K_;
    const rmx_size_t num_windows_;
    const double *windows_;
    double *result_;
};

} // namespace

extern "C" {

int rmx_treeseq_divergence_matrix(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                  const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                  rmx_size_t num_windows, const double *windows,
                                  rmx_flags_t options, double *result) {
    try {
        bool branch;
        double whole_genome[2];
        int ret = rmx::site_or_branch_mode(options, &branch);
        if (ret == 0 && (options & RMX_STAT_POLARISED) != 0) {
            ret = RMX_ERR_STAT_POLARISED_UNSUPPORTED;
        }
        if (ret == 0) {
            ret = rmx::windows_or_whole_genome(self, &num_windows, &windows, whole_genome, false);
        }
        if (ret != 0) {
            return ret;
        }
        Members members;
        ret = resolve_members(self, num_sample_sets, sample_set_sizes, sample_sets, members);
        if (ret != 0) {
            return ret;
        }
        if (branch && self->time_uncalibrated &&
            (options & RMX_STAT_ALLOW_TIME_UNCALIBRATED) == 0) {
            return RMX_ERR_TIME_UNCALIBRATED;
        }
        // The caller's result must hold windows x K x K doubles; a size that does not fit in
        // memory cannot be it.
        const rmx_size_t K = members.num_sets;
        rmx_size_t size;
        size_t bytes;
        if (!rmx::checked_mul(K, K, &size) || !rmx::checked_mul(size, num_windows, &size) ||
            !rmx::bytes_for<double>(size, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        if (bytes > 0) {
            std::memset(result, 0, bytes);
        }
        DivergenceMatrix matrix(self, members, num_windows, windows, result);
        ret = branch ? matrix.branch_mode() : matrix.site_mode();
        if (ret != 0) {
            return ret;
        }
        matrix.normalise();
        if ((options & RMX_STAT_SPAN_NORMALISE) != 0) {
            rmx::span_normalise(result, num_windows, windows, K * K);
        }
        return 0;
    } catch (...) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
