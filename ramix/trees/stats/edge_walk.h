// The one left-to-right pass over the edge differences that the tree-walking statistics share.
// It keeps the current tree as a parent array and, for every node, a vector (weights, counts)
// that is the sum over the node's subtree; a policy sees each change and each stretch of
// constant tree.
#ifndef RAMIX_TREES_STATS_EDGE_WALK_H
#define RAMIX_TREES_STATS_EDGE_WALK_H

#include "ramix/internal/collection.h"
#include "ramix/trees.h"
#include "ramix/trees/tree_at.h"

namespace rmx {

// The hooks a walk policy may hide with its own; those it leaves cost nothing.
struct EdgeWalkHooks {
    // c is about to lose its parent p (parent[c] is still p), or to gain parent p (parent[c] is
    // still RMX_NULL), at position x.
    void detach(rmx_id_t, rmx_id_t, double) {}
    void attach(rmx_id_t, rmx_id_t, double) {}
    // v's vector is about to change at position x; has just changed (a non-zero return stops
    // the walk and is returned).
    void before_update(rmx_id_t, double) {}
    int after_update(rmx_id_t) { return 0; }
};

// Adds (Sign = +1) or subtracts (Sign = -1) c's vector on the path from p to its root.
template <int Sign, class Policy>
int edge_walk_update_path(const rmx_id_t *parent, Policy &policy, rmx_id_t p, rmx_id_t c,
                          double x) {
    const auto *xc = policy.vector(c);
    const rmx_size_t D = policy.dim();
    for (rmx_id_t v = p; v != RMX_NULL; v = parent[v]) {
        policy.before_update(v, x);
        auto *xv = policy.vector(v);
        for (rmx_size_t k = 0; k < D; k++) {
            if (Sign > 0) {
                xv[k] += xc[k];
            } else {
                xv[k] -= xc[k];
            }
        }
        const int ret = policy.after_update(v);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Walks [start, stop) of the genome. parent holds RMX_NULL for every node and the vectors their
// starting values (each node alone). The policy provides, besides the hooks:
//   T *vector(rmx_id_t u)          the node's vector of dim() values;
//   rmx_size_t dim() const;
//   int interval(rmx_size_t tree_index, double left, double right)
//                                  after the edges at left changed, for [left, right).
// A start inside the genome builds the tree there from the edges alive at start, without
// visiting the trees before it. Returns 0 or the first non-zero return of a hook.
template <class Policy>
int edge_walk(const rmx_treeseq_t *ts, rmx_id_t *parent, Policy &policy, double start,
              double stop) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_size_t M = tables->edges.num_rows;
    const double *edge_left = tables->edges.left;
    const double *edge_right = tables->edges.right;
    const rmx_id_t *edge_parent = tables->edges.parent;
    const rmx_id_t *edge_child = tables->edges.child;
    const rmx_id_t *I = tables->indexes.edge_insertion_order;
    const rmx_id_t *O = tables->indexes.edge_removal_order;
    auto remove = [&](rmx_id_t e, double x) {
        const rmx_id_t p = edge_parent[e], c = edge_child[e];
        policy.detach(p, c, x);
        parent[c] = RMX_NULL;
        return edge_walk_update_path<-1>(parent, policy, p, c, x);
    };
    auto insert = [&](rmx_id_t e, double x) {
        const rmx_id_t p = edge_parent[e], c = edge_child[e];
        policy.attach(p, c, x);
        parent[c] = p;
        return edge_walk_update_path<+1>(parent, policy, p, c, x);
    };
    rmx_size_t j = 0, k = 0, tree_index = 0;
    double t_left = 0;
    int ret;
    if (start > 0) {
        for (; j < M && edge_left[I[j]] <= start; j++) {
            if (edge_right[I[j]] > start && (ret = insert(I[j], start)) != 0) {
                return ret;
            }
        }
        tree_index = static_cast<rmx_size_t>(tree_at(ts, start));
        // Every edge end is a breakpoint, so those ended by start ended by its tree's left end.
        k = static_cast<rmx_size_t>(ts->removal_stops[tree_index]);
        t_left = start;
    }
    // Each tree's edges end where the tree sequence's stops say, so the walk never compares
    // coordinates; the edge rows the indexes name are scattered and fetched ahead.
    const rmx_id_t *removal_stops = ts->removal_stops;
    const rmx_id_t *insertion_stops = ts->insertion_stops;
    const double *tree_breaks = ts->breakpoints;
    auto fetch_ahead = [&](const rmx_id_t *order, rmx_size_t k) {
        if (k + kPrefetchDistance < M) {
            const rmx_id_t e = order[k + kPrefetchDistance];
            __builtin_prefetch(&edge_parent[e]);
            __builtin_prefetch(&edge_child[e]);
        }
    };
    for (; tree_index < ts->num_trees && t_left < stop; tree_index++) {
        for (const rmx_size_t k_stop = static_cast<rmx_size_t>(removal_stops[tree_index]);
             k < k_stop; k++) {
            fetch_ahead(O, k);
            if ((ret = remove(O[k], t_left)) != 0) {
                return ret;
            }
        }
        for (const rmx_size_t j_stop = static_cast<rmx_size_t>(insertion_stops[tree_index]);
             j < j_stop; j++) {
            fetch_ahead(I, j);
            if ((ret = insert(I[j], t_left)) != 0) {
                return ret;
            }
        }
        const double t_right = tree_breaks[tree_index + 1];
        ret = policy.interval(tree_index, t_left, t_right);
        if (ret != 0) {
            return ret;
        }
        t_left = t_right;
    }
    return 0;
}

} // namespace rmx

#endif
