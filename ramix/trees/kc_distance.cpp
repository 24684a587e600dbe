// Kendall-Colijn distance between two trees over the same samples, and its genome-wide mean
// between two tree sequences, where each sequence's vectors follow its tree edge by edge:
// only the pairs of samples below a changed edge are rewritten.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"

#include <cmath>
#include <cstdint>

namespace {

// The topology (m) and branch-length (M) vectors of one tree: one entry per pair of samples
// (row-major upper triangle in samples order), then one per sample.
struct KcVectors {
    rmx_size_t n = 0;
    rmx::Buffer<uint64_t> m;
    rmx::Buffer<double> M;

    int init(rmx_size_t num_samples) {
        n = num_samples;
        rmx_size_t pairs, size;
        if (n > UINT32_MAX || !rmx::checked_mul<rmx_size_t>(n, n > 0 ? n - 1 : 0, &pairs) ||
            !rmx::checked_add<rmx_size_t>(pairs / 2, n, &size)) {
            return RMX_ERR_NO_MEMORY;
        }
        int ret = m.allocate_zeroed(size);
        return ret != 0 ? ret : M.allocate_zeroed(size);
    }

    rmx_size_t pair_index(rmx_size_t i, rmx_size_t j) const {
        if (i > j) {
            const rmx_size_t t = i;
            i = j;
            j = t;
        }
        return j + i * (2 * n - i - 1) / 2 - i - 1;
    }

    void set_pair(rmx_id_t i, rmx_id_t j, uint64_t topology, double length) {
        const rmx_size_t k = pair_index(static_cast<rmx_size_t>(i), static_cast<rmx_size_t>(j));
        m[k] = topology;
        M[k] = length;
    }

    void set_sample(rmx_id_t i, double length) {
        const rmx_size_t k = n * (n - 1) / 2 + static_cast<rmx_size_t>(i);
        m[k] = 1;
        M[k] = length;
    }

    // Every sample is in every tree, a root (no branch above it) until an edge says otherwise.
    void set_unattached_samples() {
        for (rmx_size_t i = 0; i < n; i++) {
            set_sample(static_cast<rmx_id_t>(i), 0);
        }
    }
};

double vector_distance(const KcVectors &a, const KcVectors &b, double lambda) {
    double sum = 0;
    for (rmx_size_t k = 0; k < a.m.size(); k++) {
        const double x = (1 - lambda) * static_cast<double>(a.m[k]) + lambda * a.M[k];
        const double y = (1 - lambda) * static_cast<double>(b.m[k]) + lambda * b.M[k];
        sum += (x - y) * (x - y);
    }
    return std::sqrt(sum);
}

// Calls f(j) for every sample index j in the sample list of u.
template <class F> void for_each_listed(const rmx_tree_t *tree, rmx_id_t u, F f) {
    const rmx_id_t stop = tree->right_sample[u];
    for (rmx_id_t j = tree->left_sample[u]; j != RMX_NULL; j = tree->next_sample[j]) {
        f(j);
        if (j == stop) {
            break;
        }
    }
}

double branch_above(const rmx_tree_t *tree, rmx_id_t u) {
    const double *time = tree->tree_sequence->tables->nodes.time;
    const rmx_id_t p = tree->parent[u];
    return p == RMX_NULL ? 0 : time[p] - time[u];
}

int check_same_samples(const rmx_treeseq_t *a, const rmx_treeseq_t *b) {
    if (a->num_samples != b->num_samples) {
        return RMX_ERR_SAMPLE_SIZE_MISMATCH;
    }
    for (rmx_size_t j = 0; j < a->num_samples; j++) {
        if (a->samples[j] != b->samples[j]) {
            return RMX_ERR_SAMPLES_NOT_EQUAL;
        }
    }
    return 0;
}

int check_admissible(const rmx_tree_t *tree) {
    if (rmx_tree_get_num_roots(tree) != 1) {
        return RMX_ERR_MULTIPLE_ROOTS;
    }
    if (!rmx_tree_has_sample_lists(tree)) {
        return RMX_ERR_NO_SAMPLE_LISTS;
    }
    for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(tree->num_nodes); u++) {
        if (tree->left_child[u] != RMX_NULL && tree->left_child[u] == tree->right_child[u]) {
            return RMX_ERR_UNARY_NODES;
        }
    }
    return 0;
}

// Fills the vectors of an admissible tree from scratch in one walk from its root.
int fill_vectors(const rmx_tree_t *tree, KcVectors *kc) {
    struct Item {
        rmx_id_t node;
        uint64_t depth;
    };
    rmx::Buffer<Item> stack;
    int ret = stack.allocate(rmx_tree_get_size_bound(tree));
    if (ret != 0) {
        return ret;
    }
    const double *time = tree->tree_sequence->tables->nodes.time;
    const rmx_id_t *index = tree->tree_sequence->sample_index_map;
    const rmx_id_t root = tree->left_child[tree->virtual_root];
    const double root_time = time[root];
    rmx_size_t top = 0;
    stack[top++] = Item{root, 0};
    while (top > 0) {
        const Item item = stack[--top];
        const rmx_id_t u = item.node;
        if (index[u] != RMX_NULL) {
            kc->set_sample(index[u], branch_above(tree, u));
        }
        if (tree->left_sample[u] == RMX_NULL) {
            continue;
        }
        const double length = root_time - time[u];
        for (rmx_id_t c1 = tree->left_child[u]; c1 != RMX_NULL; c1 = tree->right_sib[c1]) {
            stack[top++] = Item{c1, item.depth + 1};
            for (rmx_id_t c2 = tree->right_sib[c1]; c2 != RMX_NULL; c2 = tree->right_sib[c2]) {
                for_each_listed(tree, c1, [&](rmx_id_t i) {
                    for_each_listed(tree, c2,
                                    [&](rmx_id_t j) { kc->set_pair(i, j, item.depth, length); });
                });
            }
        }
    }
    return 0;
}

// One tree sequence's tree with its vectors and node depths, brought up to date after each
// move from the edges the move removed and inserted.
struct MovingKc {
    rmx::Record<rmx_tree_t, rmx_tree_free> tree;
    KcVectors kc;
    rmx::Buffer<uint64_t> depth;
    rmx::Buffer<rmx_id_t> stack;

    int init(const rmx_treeseq_t *ts) {
        int ret = rmx_tree_init(tree.get(), ts, RMX_SAMPLE_LISTS);
        if (ret == 0) {
            ret = kc.init(ts->num_samples);
        }
        if (ret == 0) {
            kc.set_unattached_samples();
            ret = depth.allocate_zeroed(tree->num_nodes + 1);
        }
        if (ret == 0) {
            // Every node at most once on the stack.
            ret = stack.allocate(tree->num_nodes + 1);
        }
        return ret;
    }

    // Moves to the next tree, checks it and updates the vectors.
    int next() {
        int ret = rmx_tree_next(tree.get());
        if (ret < 0) {
            return ret;
        }
        // Callers move only while the other sequence still has genome left, and both cover
        // the same length.
        rmx_bug_assert(ret == 1);
        ret = check_admissible(tree.get());
        if (ret != 0) {
            return ret;
        }
        update();
        return 0;
    }

    void update() {
        const rmx_tree_t *t = tree.get();
        const rmx_table_collection_t *tables = t->tree_sequence->tables;
        const double *time = tables->nodes.time;
        const rmx_id_t *parent = tables->edges.parent;
        const rmx_id_t *child = tables->edges.child;
        const rmx_id_t *index = t->tree_sequence->sample_index_map;
        const rmx_tree_position_t &pos = t->tree_pos;
        for (rmx_id_t k = pos.out.stop - 1; k >= pos.out.start; k--) {
            const rmx_id_t c = child[pos.out.order[k]];
            depth[c] = 0;
            if (t->parent[c] == RMX_NULL) {
                rewrite_subtree(c, time[c]);
            }
            // A sample cut from its parent keeps its own entry with no branch above it, unless
            // an insertion below gives it a new one.
            if (index[c] != RMX_NULL) {
                kc.set_sample(index[c], branch_above(t, c));
            }
        }
        for (rmx_id_t k = pos.in.stop - 1; k >= pos.in.start; k--) {
            const rmx_id_t e = pos.in.order[k];
            const rmx_id_t p = parent[e];
            const rmx_id_t c = child[e];
            rmx_bug_assert(depth[c] == 0);
            depth[c] = depth[p] + 1;
            rmx_id_t root = c;
            while (t->parent[root] != RMX_NULL) {
                root = t->parent[root];
            }
            rewrite_subtree(c, time[root]);
            if (index[c] != RMX_NULL) {
                kc.set_sample(index[c], branch_above(t, c));
            }
        }
    }

    // Rewrites every pair entry of a sample below u with every sample elsewhere under the
    // same root, and the depths of u's attached descendants.
    void rewrite_subtree(rmx_id_t u, double root_time) {
        const rmx_tree_t *t = tree.get();
        const double *time = t->tree_sequence->tables->nodes.time;
        const rmx_id_t *index = t->tree_sequence->sample_index_map;
        rmx_size_t top = 0;
        stack[top++] = u;
        while (top > 0) {
            const rmx_id_t a = stack[--top];
            if (index[a] != RMX_NULL) {
                rmx_id_t below = a;
                for (rmx_id_t w = t->parent[a]; w != RMX_NULL; below = w, w = t->parent[w]) {
                    const double length = root_time - time[w];
                    for (rmx_id_t c2 = t->left_child[w]; c2 != RMX_NULL; c2 = t->right_sib[c2]) {
                        if (c2 == below) {
                            continue;
                        }
                        for_each_listed(t, a, [&](rmx_id_t i) {
                            for_each_listed(
                                t, c2, [&](rmx_id_t j) { kc.set_pair(i, j, depth[w], length); });
                        });
                    }
                    // A sample above a sample: the pair has no split, whatever it held when
                    // the two were apart.
                    if (index[w] != RMX_NULL) {
                        for_each_listed(t, a, [&](rmx_id_t i) {
                            if (i != index[w]) {
                                kc.set_pair(i, index[w], 0, 0);
                            }
                        });
                    }
                }
            }
            for (rmx_id_t c = t->left_child[a]; c != RMX_NULL; c = t->right_sib[c]) {
                if (depth[c] != 0) {
                    depth[c] = depth[a] + 1;
                    stack[top++] = c;
                }
            }
        }
    }
};

} // namespace

extern "C" int rmx_tree_kc_distance(const rmx_tree_t *self, const rmx_tree_t *other, double lambda,
                                    double *result) {
    if (int bad = rmx::check_required({self, other, result}); bad != 0) {
        return bad;
    }
    int ret = check_same_samples(self->tree_sequence, other->tree_sequence);
    if (ret == 0) {
        ret = check_admissible(self);
    }
    if (ret == 0) {
        ret = check_admissible(other);
    }
    if (ret != 0) {
        return ret;
    }
    KcVectors a, b;
    ret = a.init(self->tree_sequence->num_samples);
    if (ret == 0) {
        ret = b.init(self->tree_sequence->num_samples);
    }
    if (ret == 0) {
        ret = fill_vectors(self, &a);
    }
    if (ret == 0) {
        ret = fill_vectors(other, &b);
    }
    if (ret != 0) {
        return ret;
    }
    *result = vector_distance(a, b, lambda);
    return 0;
}

extern "C" int rmx_treeseq_kc_distance(const rmx_treeseq_t *self, const rmx_treeseq_t *other,
                                       double lambda, double *result) {
    if (int bad = rmx::check_required({self, other, result}); bad != 0) {
        return bad;
    }
    const double L = rmx_treeseq_get_sequence_length(self);
    if (L != rmx_treeseq_get_sequence_length(other)) {
        return RMX_ERR_SEQUENCE_LENGTH_MISMATCH;
    }
    int ret = check_same_samples(self, other);
    if (ret != 0) {
        return ret;
    }
    MovingKc a, b;
    ret = a.init(self);
    if (ret == 0) {
        ret = b.init(other);
    }
    if (ret == 0) {
        ret = a.next();
    }
    if (ret != 0) {
        return ret;
    }
    double left = 0;
    double total = 0;
    while ((ret = rmx_tree_next(b.tree.get())) == 1) {
        ret = check_admissible(b.tree.get());
        if (ret != 0) {
            return ret;
        }
        b.update();
        const double right = b.tree->interval.right;
        while (a.tree->interval.right < right) {
            total += vector_distance(a.kc, b.kc, lambda) * (a.tree->interval.right - left);
            left = a.tree->interval.right;
            ret = a.next();
            if (ret != 0) {
                return ret;
            }
        }
        total += vector_distance(a.kc, b.kc, lambda) * (right - left);
        left = right;
    }
    if (ret < 0) {
        return ret;
    }
    *result = total / L;
    return 0;
}
