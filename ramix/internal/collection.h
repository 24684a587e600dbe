// Helpers shared by the table collection, its integrity checks and its file code.
#ifndef RAMIX_INTERNAL_COLLECTION_H
#define RAMIX_INTERNAL_COLLECTION_H

#include "ramix/tables.h"

#include <cstdint>
#include <cstring>

namespace rmx {

// Replaces an owned byte string by a copy of source; length 0 stores null. On failure the
// old string is kept.
inline int replace_bytes(char **field, rmx_size_t *field_length, const char *source,
                         rmx_size_t length) {
    char *copy = nullptr;
    if (length > 0) {
        if (source == nullptr) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        if (length > SIZE_MAX) {
            return RMX_ERR_NO_MEMORY;
        }
        copy = static_cast<char *>(rmx_malloc(static_cast<size_t>(length)));
        if (copy == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        std::memcpy(copy, source, static_cast<size_t>(length));
    }
    rmx_free(*field);
    *field = copy;
    *field_length = length;
    return 0;
}

// Frees the old string and adopts buffer (from rmx_malloc) with its length.
inline int adopt_bytes(char **field, rmx_size_t *field_length, char *buffer, rmx_size_t length) {
    if (buffer == nullptr && length > 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    rmx_free(*field);
    *field = buffer;
    *field_length = length;
    return 0;
}

inline bool bytes_equal(const char *a, rmx_size_t a_length, const char *b, rmx_size_t b_length) {
    return a_length == b_length &&
           (a_length == 0 || std::memcmp(a, b, static_cast<size_t>(a_length)) == 0);
}

// Walks the trees from left to right with the edge indexes, keeping parent[] (one entry per
// node, RMX_NULL at the start) up to date, and calls visit_site(site, first mutation, end
// of its mutations) for every site in the tree that covers it. The mutations of a site are
// the consecutive ones, from where the previous site's ended, that name it.
//
// With kChecked the walk also validates the indexes as it goes (each edge inserted once
// and removed once after its insertion, one parent per child) using one state byte per
// edge, and counts the trees. Without it the tables are trusted, but a walk that stops
// making progress still ends with an error rather than looping. Returns the number of
// trees or a negative code. Shared by the integrity sweep and the mutation-parent
// computation, and usable by any pass that needs each site's tree without building a tree
// sequence (mutation times, for one).
//
// walk_trees_above is the general form: with kEdgeAbove the array holds the id of the edge
// above each node instead of its parent, and visit_tree(tree index, tree left, first site,
// edges removed so far, edges inserted so far) is called as each tree starts, before its
// sites. Tree-sequence construction uses it.
constexpr rmx_size_t kMaxTrees = 2147483646;
constexpr rmx_size_t kPrefetchDistance = 16;

template <bool kChecked, bool kEdgeAbove, class VisitTree, class VisitSite>
int walk_trees_above(const rmx_table_collection_t *tc, rmx_id_t *above, uint8_t *edge_state,
                     VisitTree &&visit_tree, VisitSite &&visit_site) {
    rmx_id_t *parent = above;
    const rmx_edge_table_t &edges = tc->edges;
    const rmx_size_t M = edges.num_rows;
    const rmx_id_t *insertion = tc->indexes.edge_insertion_order;
    const rmx_id_t *removal = tc->indexes.edge_removal_order;
    const double *left = edges.left;
    const double *right = edges.right;
    const rmx_id_t *edge_parent = edges.parent;
    const rmx_id_t *edge_child = edges.child;
    const double L = tc->sequence_length;
    const rmx_size_t num_sites = tc->sites.num_rows;
    const double *position = tc->sites.position;
    const rmx_size_t num_mutations = tc->mutations.num_rows;
    const rmx_id_t *mutation_site = tc->mutations.site;

    rmx_size_t i = 0;
    rmx_size_t r = 0;
    rmx_size_t s = 0;
    rmx_size_t m = 0;
    double tree_left = 0;
    rmx_size_t num_trees = 0;
    while (i < M || tree_left < L) {
        while (r < M && right[removal[r]] == tree_left) {
            const rmx_id_t e = removal[r];
            if (r + kPrefetchDistance < M) {
                // The indexes visit the edge columns in no useful memory order.
                const rmx_id_t ahead = removal[r + kPrefetchDistance];
                __builtin_prefetch(&right[ahead]);
                __builtin_prefetch(&edge_child[ahead]);
                if (kChecked) {
                    __builtin_prefetch(&edge_state[ahead]);
                }
            }
            if (kChecked) {
                if (edge_state[e] != 1) {
                    return RMX_ERR_TABLES_BAD_INDEXES;
                }
                edge_state[e] = 2;
            }
            parent[edge_child[e]] = RMX_NULL;
            r++;
        }
        while (i < M && left[insertion[i]] == tree_left) {
            const rmx_id_t e = insertion[i];
            if (i + kPrefetchDistance < M) {
                const rmx_id_t ahead = insertion[i + kPrefetchDistance];
                __builtin_prefetch(&left[ahead]);
                __builtin_prefetch(&edge_child[ahead]);
                __builtin_prefetch(&edge_parent[ahead]);
                if (kChecked) {
                    __builtin_prefetch(&edge_state[ahead]);
                }
            }
            if (kChecked) {
                if (edge_state[e] != 0) {
                    return RMX_ERR_TABLES_BAD_INDEXES;
                }
                edge_state[e] = 1;
                if (parent[edge_child[e]] != RMX_NULL) {
                    return RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN;
                }
            }
            parent[edge_child[e]] = kEdgeAbove ? e : edge_parent[e];
            i++;
        }
        double tree_right = L;
        if (i < M && left[insertion[i]] < tree_right) {
            tree_right = left[insertion[i]];
        }
        if (r < M && right[removal[r]] < tree_right) {
            tree_right = right[removal[r]];
        }
        visit_tree(num_trees, tree_left, s, r, i);
        while (s < num_sites && position[s] < tree_right) {
            const rmx_size_t first = m;
            while (m < num_mutations && static_cast<rmx_size_t>(mutation_site[m]) == s) {
                m++;
            }
            int ret = visit_site(static_cast<rmx_id_t>(s), first, m);
            if (ret != 0) {
                return ret;
            }
            s++;
        }
        // Also what ends a walk over indexes that do not describe these edges: the
        // coordinates it moves to are finitely many, and each step must move right.
        if (!(tree_left < tree_right)) {
            return RMX_ERR_TABLES_BAD_INDEXES;
        }
        if (kChecked && num_trees == kMaxTrees) {
            return RMX_ERR_TREE_OVERFLOW;
        }
        num_trees++;
        tree_left = tree_right;
    }
    if (kChecked) {
        // The removals left over close the last tree; each must still be one of its edges,
        // met once, or a backward walk would put in one edge twice and another never.
        for (; r < M; r++) {
            const rmx_id_t e = removal[r];
            if (right[e] != L || edge_state[e] != 1) {
                return RMX_ERR_TABLES_BAD_INDEXES;
            }
            edge_state[e] = 2;
        }
    }
    return static_cast<int>(num_trees);
}

template <bool kChecked, class VisitSite>
int walk_trees(const rmx_table_collection_t *tc, rmx_id_t *parent, uint8_t *edge_state,
               VisitSite &&visit_site) {
    return walk_trees_above<kChecked, false>(
        tc, parent, edge_state, [](rmx_size_t, double, rmx_size_t, rmx_size_t, rmx_size_t) {},
        visit_site);
}

// The checks the integrity check makes of edge row j on its own: parent and child present
// and in range, coordinates finite and inside [0, sequence length), left below right. 0 or
// the code the integrity check gives for the fault.
int check_edge_row(const rmx_table_collection_t *tc, rmx_size_t j);

// The sequence length and every edge row as above, for the walks that run no integrity
// check yet follow edges as indexes and intervals: a caller's bad row is refused with the
// code the integrity check would give, never reached as an index or a broken interval.
int check_edge_rows(const rmx_table_collection_t *tc);

// The mutation parents of every mutation computed from the trees, written to parent_out
// (one entry per mutation, all RMX_NULL before the walk). The collection must be indexed
// and valid: references are not checked here, only that the walk makes progress.
int compute_mutation_parents_into(const rmx_table_collection_t *tables, rmx_id_t *parent_out);

} // namespace rmx

#endif
