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
// above all roots: linear preprocessing, constant-time queries. Nodes are known by their
// preorder number (the virtual root is 1), so that every array of the index is as small as
// the tree and the common ancestor of two nodes is simply the smaller of two numbers. Each
// node gets an "inlabel", the number of its subtree's preorder interval with the most trailing
// zeros; this maps the tree onto a complete binary tree in which the nodes sharing an inlabel
// form one path. The "ascendant" bits of a node are the heights of the inlabels on its path
// up, and head[] names the top node of each inlabel's path.
class AncestorIndex {
  public:
    int allocate(rmx_size_t num_nodes) {
        // Preorder numbers run to num_nodes + 1 and must fit in 31 bits.
        if (num_nodes >= (rmx_size_t{1} << 30)) {
            return RMX_ERR_NO_MEMORY;
        }
        const rmx_size_t n = num_nodes + 2;
        int ret = number_.allocate(num_nodes + 1);
        if (ret == 0) {
            ret = stack_.allocate(n);
        }
        if (ret == 0) {
            ret = up_.allocate(n);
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
            ret = head_.allocate(n);
        }
        if (ret == 0) {
            ret = height_.allocate(n);
        }
        return ret;
    }

    // Touches only the nodes of the tree, which hang from its virtual root.
    void build(const rmx_tree_t *tree, const double *time) {
        const rmx_id_t vroot = tree->virtual_root;
        // Preorder by an explicit stack of (node, number of its parent); children pushed
        // right to left come off left to right.
        uint32_t count = 0;
        rmx_size_t top = 0;
        stack_[top++] = {vroot, 0};
        while (top > 0) {
            const Entry e = stack_[--top];
            const uint32_t x = ++count;
            number_[static_cast<size_t>(e.node)] = x;
            up_[x] = e.up;
            size_[x] = 1;
            // Height below the root (the distance from the root down to the node's time):
            // 0 for roots and for the virtual root.
            height_[x] = e.up <= 1 ? 0 : height_[e.up] + time[tree->parent[e.node]] - time[e.node];
            for (rmx_id_t c = tree->right_child[e.node]; c != RMX_NULL; c = tree->left_sib[c]) {
                stack_[top++] = {c, x};
            }
        }
        for (uint32_t x = count; x > 1; x--) {
            size_[up_[x]] += size_[x];
        }
        for (uint32_t x = 1; x <= count; x++) {
            const uint32_t r = x + size_[x] - 1;
            const int i = msb((x - 1) ^ r);
            const uint32_t in = (r >> i) << i;
            inlabel_[x] = in;
            const uint32_t low = in & (~in + 1);
            const uint32_t p = up_[x];
            if (p == 0) {
                ascendant_[x] = low;
                head_[in] = x;
            } else {
                ascendant_[x] = ascendant_[p] | low;
                if (inlabel_[p] != in) {
                    head_[in] = x;
                }
            }
        }
    }

    // The preorder number of a node of the tree.
    uint32_t number(rmx_id_t u) const { return number_[static_cast<size_t>(u)]; }

    // The branch length between two nodes of the tree (by number): through their most recent
    // common ancestor, or, under different roots, through the virtual root, which stands at
    // height 0 like the roots.
    double distance(uint32_t x, uint32_t y) const {
        return height_[x] + height_[y] - 2 * height_[mrca(x, y)];
    }

    uint32_t mrca(uint32_t x, uint32_t y) const {
        const uint32_t ix = inlabel_[x], iy = inlabel_[y];
        // Height, in the complete binary tree, of the common ancestor of the two inlabels.
        int h = ctz(ix);
        if (ix != iy) {
            h = std::max(msb(ix ^ iy), std::max(h, ctz(iy)));
        }
        const uint32_t common = ascendant_[x] & ascendant_[y] & (~0u << h);
        rmx_bug_assert(common != 0);
        const int j = ctz(common);
        return std::min(climb(x, j), climb(y, j));
    }

  private:
    struct Entry {
        rmx_id_t node;
        uint32_t up;
    };

    // The node nearest to x on its path up whose inlabel has height j.
    uint32_t climb(uint32_t x, int j) const {
        const uint32_t ix = inlabel_[x];
        if (ctz(ix) == j) {
            return x;
        }
        const int k = msb(ascendant_[x] & ((1u << j) - 1));
        const uint32_t iw = ((ix >> (k + 1)) << (k + 1)) | (1u << k);
        return up_[head_[iw]];
    }

    Buffer<uint32_t> number_; // by node id
    Buffer<Entry> stack_;
    // By preorder number.
    Buffer<uint32_t> up_, size_, inlabel_, ascendant_, head_;
    Buffer<double> height_;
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
        Buffer<uint32_t> number;
        ret = number.allocate(m_.num);
        if (ret != 0) {
            return ret;
        }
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
                    index.build(tree.get(), time);
                    for (rmx_size_t p = 0; p < m_.num; p++) {
                        number[p] = index.number(nodes[p]);
                    }
                    indexed = tree->index;
                }
                const double span =
                    std::min(tree->interval.right, b) - std::max(tree->interval.left, a);
                for (rmx_size_t p = 0; p < m_.num; p++) {
                    const uint32_t x = number[p];
                    const rmx_size_t i = set_of[p];
                    double *row = out + i * K_;
                    for (rmx_size_t q = p + 1; q < m_.num; q++) {
                        // Members come set by set, so set_of[q] >= i; a pair within one set
                        // stands for both of its orders.
                        const rmx_size_t j = set_of[q];
                        row[j] += (j == i ? 2 : 1) * span * index.distance(x, number[q]);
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
        Buffer<rmx_size_t> start, order;
        rmx::Record<rmx_variant_t, rmx_variant_free> variant;
        int ret = counts.allocate(size);
        if (ret == 0) {
            ret = present.allocate(K_);
        }
        if (ret == 0) {
            ret = start.allocate(max_alleles + 1);
        }
        if (ret == 0) {
            ret = order.allocate(m_.num);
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
            const int32_t *g = variant->genotypes;
            // Members grouped by allele (missing data in no group).
            std::fill(start.get(), start.get() + A + 1, 0);
            for (rmx_size_t p = 0; p < m_.num; p++) {
                if (g[p] != RMX_MISSING_DATA) {
                    start[static_cast<size_t>(g[p]) + 1]++;
                }
            }
            double pairs = 0, seen = 0;
            for (rmx_size_t a = 1; a <= A; a++) {
                const double n = static_cast<double>(start[a]);
                pairs += seen * n;
                seen += n;
                start[a] += start[a - 1];
            }
            double *out = result_ + w * K_ * K_;
            // Either every pair of members carrying different alleles, or per pair of sets
            // the pairs with a genotype less those carrying the same allele, whichever is
            // less work: many small sets with rare alleles favour the first, few large sets
            // the second.
            if (pairs <= static_cast<double>(A) * static_cast<double>(K_) * K_ / 2) {
                for (rmx_size_t p = 0; p < m_.num; p++) {
                    if (g[p] != RMX_MISSING_DATA) {
                        order[start[static_cast<size_t>(g[p])]++] = p;
                    }
                }
                // start[a] is now where group a ends.
                for (rmx_size_t a = 0; a < A; a++) {
                    const rmx_size_t a_begin = a == 0 ? 0 : start[a - 1];
                    for (rmx_size_t k = a_begin; k < start[a]; k++) {
                        const rmx_size_t i = set_of[order[k]];
                        for (rmx_size_t l = start[a]; l < start[A - 1]; l++) {
                            const rmx_size_t j = set_of[order[l]];
                            if (i == j) {
                                out[i * K_ + i] += 2;
                            } else {
                                out[std::min(i, j) * K_ + std::max(i, j)] += 1;
                            }
                        }
                    }
                }
                continue;
            }
            std::memset(counts.get(), 0, A * K_ * sizeof(double));
            std::memset(present.get(), 0, K_ * sizeof(double));
            for (rmx_size_t p = 0; p < m_.num; p++) {
                if (g[p] != RMX_MISSING_DATA) {
                    counts[static_cast<size_t>(g[p]) * K_ + set_of[p]] += 1;
                    present[set_of[p]] += 1;
                }
            }
            for (rmx_size_t i = 0; i < K_; i++) {
                if (present[i] == 0) {
                    continue;
                }
                for (rmx_size_t j = i; j < K_; j++) {
                    double same = 0;
                    for (rmx_size_t a = 0; a < A; a++) {
                        same += counts[a * K_ + i] * counts[a * K_ + j];
                    }
                    // Ordered pairs within a set, so each unordered one counts twice.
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
        if (int bad = rmx::check_required({self}); bad != 0) {
            return bad;
        }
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
        size_t bytes;
        if (!rmx::result_bytes(K, K, num_windows, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        // Its size is known only now: with no sets (no samples) there is nothing to write.
        if (int bad = rmx::check_required({{result, bytes}}); bad != 0) {
            return bad;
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
