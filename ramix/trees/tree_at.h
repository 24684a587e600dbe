// Which tree of a tree sequence covers a position: what seeks and walks that start inside the
// genome ask first.
#ifndef RAMIX_TREES_TREE_AT_H
#define RAMIX_TREES_TREE_AT_H

#include "ramix/trees.h"

namespace rmx {

// The index of the tree whose interval [breakpoints[t], breakpoints[t + 1]) holds x, for
// 0 <= x < the sequence length.
inline rmx_id_t tree_at(const rmx_treeseq_t *ts, double x) {
    rmx_size_t t = rmx_search_sorted(ts->breakpoints, ts->num_trees + 1, x);
    if (ts->breakpoints[t] > x) {
        t--;
    }
    return static_cast<rmx_id_t>(t);
}

} // namespace rmx

#endif
