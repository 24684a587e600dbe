// The moving tree: per-node arrays updated edge by edge as the tree moves along the genome.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/trees/tree_at.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Counting is on unless the option bit turns it off, while sample lists are off unless their bit
// turns them on. With options of 0 a tree therefore keeps counts and a root list but no sample
// lists.
inline bool has_counts(const rmx_tree_t *self) {
    return !(self->options & RMX_NO_SAMPLE_COUNTS);
}
inline bool has_lists(const rmx_tree_t *self) {
    return self->options & RMX_SAMPLE_LISTS;
}

// The edge table columns a move reads, gathered once per move.
struct EdgeColumns {
    // The pointers are borrowed from the tree sequence's edge table and are indexed by edge id.
    // num_edges does not bound a move: it bounds how far apply_range may look ahead in an order
    // array, past the stop of the current range.
    const rmx_id_t *parent;
    const rmx_id_t *child;
    const double *left;
    const double *right;
    rmx_id_t num_edges;
};

EdgeColumns edge_columns(const rmx_tree_t *self) {
    const rmx_edge_table_t &edges = self->tree_sequence->tables->edges;
    return EdgeColumns{edges.parent, edges.child, edges.left, edges.right,
                       static_cast<rmx_id_t>(edges.num_rows)};
}

// Edges are applied in index order, so the edge table rows they name are scattered: their
// parent and child are fetched rmx::kPrefetchDistance edges ahead, across the end of the
// current move.
constexpr rmx_id_t kEdgeLookahead = static_cast<rmx_id_t>(rmx::kPrefetchDistance);
// A few edges ahead, whose rows have arrived by then, the nodes they name are fetched too.
constexpr rmx_id_t kNodeLookahead = 8;
// And nearer still, the parent's own parent: the first steps of a count walk.
constexpr rmx_id_t kPathLookahead = 3;

// The operations of a tree on its arrays. The arrays are cached in locals so that the
// compiler knows they do not alias the record. What a tree maintains is fixed for a whole
// move, so each combination gets its own code: the per-edge work then tests no option.
template <bool Counts, bool Tracked, bool Lists> class TreeOps {
  public:
    // Construction copies pointers and the edge count out of the record, so the record's own
    // num_edges is stale until the destructor runs. The count and list arrays are copied even when
    // the tree does not maintain them; the template flags keep the methods from touching them in
    // that case.
    explicit TreeOps(rmx_tree_t *t)
        : t_(t), parent_(t->parent), left_child_(t->left_child), right_child_(t->right_child),
          left_sib_(t->left_sib), right_sib_(t->right_sib), num_children_(t->num_children),
          edge_(t->edge), num_samples_(t->num_samples), num_tracked_(t->num_tracked_samples),
          left_sample_(t->left_sample), right_sample_(t->right_sample),
          next_sample_(t->next_sample), sample_index_map_(t->tree_sequence->sample_index_map),
          vroot_(t->virtual_root), threshold_(t->root_threshold), num_edges_(t->num_edges) {}
    // The edge count is kept in a local during the move.
    ~TreeOps() { t_->num_edges = num_edges_; }
    // A copy would write its own edge count back when destroyed, and whichever object died last
    // would win, so one object has to carry the count through the whole move.
    TreeOps(const TreeOps &) = delete;
    TreeOps &operator=(const TreeOps &) = delete;

    // Roots form the child list of the virtual root, but their parent entry stays RMX_NULL rather
    // than naming it. This is what lets a walk up the parents stop at the real root and never
    // reach the virtual one.
    void append_root(rmx_id_t u) { link_last(vroot_, u); }

    static constexpr bool kCounts = Counts;

    // This does a real load of p's parent, so it pays off only once prefetch has brought that
    // entry in. p must be a valid node; a p without a parent has no further step to fetch.
    void prefetch_path(rmx_id_t p) const {
        const rmx_id_t g = parent_[p];
        if (g != RMX_NULL) {
            __builtin_prefetch(&parent_[g]);
            __builtin_prefetch(&num_samples_[g]);
        }
    }

    // These are the entries that unlinking or linking c under p reads or writes first, and the
    // parent entry of p that starts the walk. The count entries are touched only by operations
    // that maintain counts.
    void prefetch(rmx_id_t p, rmx_id_t c) const {
        __builtin_prefetch(&parent_[c]);
        __builtin_prefetch(&left_sib_[c]);
        __builtin_prefetch(&right_sib_[c]);
        __builtin_prefetch(&right_child_[p]);
        __builtin_prefetch(&parent_[p]);
        if (Counts) {
            __builtin_prefetch(&num_samples_[c]);
            __builtin_prefetch(&num_samples_[p]);
        }
    }

    // Takes u out of the child list of p, where p is either its real parent or the virtual root.
    // The neighbours are joined to each other, and a missing neighbour means that p's end pointer
    // moves instead. With children a, u, b the list becomes a, b; with u alone both ends of p
    // become RMX_NULL. u must really be in p's list, because num_children drops without a check.
    // u's own links are cleared so that it can be linked elsewhere.
    void unlink(rmx_id_t p, rmx_id_t u) {
        const rmx_id_t l = left_sib_[u];
        const rmx_id_t r = right_sib_[u];
        if (l == RMX_NULL) {
            left_child_[p] = r;
        } else {
            right_sib_[l] = r;
        }
        if (r == RMX_NULL) {
            right_child_[p] = l;
        } else {
            left_sib_[r] = l;
        }
        left_sib_[u] = RMX_NULL;
        right_sib_[u] = RMX_NULL;
        parent_[u] = RMX_NULL;
        num_children_[p]--;
    }

    // The counts are walked up first, then the root list is corrected, and c is linked under p
    // last. c may still sit in the root list, which uses the same sibling links as a child list,
    // so it has to leave that list before link_last overwrites them. Sample lists are rebuilt
    // after linking, as they are gathered from the children of p.
    __attribute__((always_inline)) void insert_edge(rmx_id_t e, rmx_id_t p, rmx_id_t c) {
        // A subtree without samples changes no count and no root: its walk is skipped.
        if (Counts && num_samples_[c] > 0) {
            // The walk has already added ns, so taking it off again tells whether top was a root
            // before. With a threshold of 1, a sample c with count 1 put under an empty p gives p
            // count 1: 1 - 1 = 0 is below the threshold, so p was no root. c leaves the root list
            // and p enters it. Had p already held 2 samples, its count would be 3 and 3 - 1 = 2
            // would show that it is listed already.
            const rmx_size_t ns = num_samples_[c];
            const rmx_id_t top = walk_up<true>(p, ns, Tracked ? num_tracked_[c] : 0);
            const bool top_was_root = num_samples_[top] - ns >= threshold_;
            if (ns >= threshold_) {
                unlink(vroot_, c);
            }
            if (!top_was_root && num_samples_[top] >= threshold_) {
                append_root(top);
            }
        }
        parent_[c] = p;
        link_last(p, c);
        num_edges_++;
        edge_[c] = e;
        if (Lists) {
            update_sample_lists(p);
        }
    }

    // Mirrors insert_edge with the order turned round: c is unlinked first, which frees its
    // sibling links for the root list. The counts of c's own subtree do not change, so they can
    // still be read afterwards as the amount to subtract above it.
    __attribute__((always_inline)) void remove_edge(rmx_id_t, rmx_id_t p, rmx_id_t c) {
        // Only an edge of the current tree can leave it.
        rmx_bug_assert(parent_[c] == p);
        unlink(p, c);
        num_edges_--;
        edge_[c] = RMX_NULL;
        if (Counts && num_samples_[c] > 0) {
            // After the walk, top holds its reduced count, and adding ns restores the old one.
            // With a threshold of 2, take a top with count 3 that loses a c with count 2: 1 + 2 =
            // 3 shows it was a root, and 1 is now too few, so top leaves the root list. c has 2,
            // no parent any more, and enters it.
            const rmx_size_t ns = num_samples_[c];
            const rmx_id_t top = walk_up<false>(p, ns, Tracked ? num_tracked_[c] : 0);
            const bool top_was_root = num_samples_[top] + ns >= threshold_;
            if (top_was_root && num_samples_[top] < threshold_) {
                unlink(vroot_, top);
            }
            if (ns >= threshold_) {
                append_root(c);
            }
        }
        if (Lists) {
            update_sample_lists(p);
        }
    }

  private:
    // Adds (or subtracts) a subtree's counts on the path from start to its root, which it
    // returns. Tracked counts are skipped while nothing is tracked: they are all zero then.
    // The walk is a chain of dependent loads. Node ids are used as unsigned 32-bit values
    // (the null id becomes the largest one) so that each loaded parent indexes the arrays
    // as it is, without a sign extension and address computation on the chain.
    template <bool Add> rmx_id_t walk_up(rmx_id_t start, rmx_size_t ns, rmx_size_t nt) {
        // The cast below reads the parent array through an unsigned type of the same width, which
        // would misread the entries if ids were wider or narrower.
        static_assert(sizeof(rmx_id_t) == sizeof(uint32_t), "node ids are 32-bit");
        const uint32_t null = static_cast<uint32_t>(RMX_NULL);
        const uint32_t *parent = reinterpret_cast<const uint32_t *>(parent_);
        uint32_t u = static_cast<uint32_t>(start);
        uint32_t top;
        // The start node is always updated, so it must not be null. The last node visited before
        // the null id is the root that gets returned. The virtual root is not on this path, and
        // its entries keep the totals set elsewhere.
        do {
            top = u;
            if (Add) {
                num_samples_[u] += ns;
            } else {
                num_samples_[u] -= ns;
            }
            if (Tracked) {
                if (Add) {
                    num_tracked_[u] += nt;
                } else {
                    num_tracked_[u] -= nt;
                }
            }
            u = parent[u];
        } while (u != null);
        return static_cast<rmx_id_t>(top);
    }

    // Appends c at the right end, so children stand in the order in which they were linked. c's
    // old sibling links are overwritten without being read: it must not be in another list at this
    // point. The parent entry is left alone, since the same code also appends to the root list.
    void link_last(rmx_id_t p, rmx_id_t c) {
        const rmx_id_t r = right_child_[p];
        if (r == RMX_NULL) {
            left_child_[p] = c;
        } else {
            right_sib_[r] = c;
        }
        left_sib_[c] = r;
        right_sib_[c] = RMX_NULL;
        right_child_[p] = c;
        num_children_[p]++;
    }

    // Rebuilds the sample lists of u and its ancestors from their children's lists.
    void update_sample_lists(rmx_id_t u) {
        // A list is a run through next_sample from left_sample to right_sample, both given as
        // sample indexes and not node ids. If u is no sample and its children hold the runs 0 to 1
        // and 2 to 2, then u gets left 0 and right 2, and next_sample[1] becomes 2. The entry
        // after the right end is not reset and may hold an old link, so readers have to stop at
        // right_sample instead of waiting for RMX_NULL.
        for (; u != RMX_NULL; u = parent_[u]) {
            const rmx_id_t old_left = left_sample_[u];
            const rmx_id_t old_right = right_sample_[u];
            if (sample_index_map_[u] != RMX_NULL) {
                // A sample's own index always stays in left_sample.
                right_sample_[u] = left_sample_[u];
            } else {
                left_sample_[u] = RMX_NULL;
                right_sample_[u] = RMX_NULL;
            }
            for (rmx_id_t v = left_child_[u]; v != RMX_NULL; v = right_sib_[v]) {
                // Children without samples below them have null ends and are passed over, so they
                // leave no gap in the chain.
                if (left_sample_[v] != RMX_NULL) {
                    rmx_bug_assert(right_sample_[v] != RMX_NULL);
                    if (left_sample_[u] == RMX_NULL) {
                        left_sample_[u] = left_sample_[v];
                    } else {
                        next_sample_[right_sample_[u]] = left_sample_[v];
                    }
                    right_sample_[u] = right_sample_[v];
                }
            }
            // A parent's list reaches into u's only through u's two ends: when they stay,
            // rebuilding the ancestors would write back exactly what they hold.
            if (left_sample_[u] == old_left && right_sample_[u] == old_right) {
                break;
            }
        }
    }

    rmx_tree_t *t_;
    rmx_id_t *parent_;
    rmx_id_t *left_child_;
    rmx_id_t *right_child_;
    rmx_id_t *left_sib_;
    rmx_id_t *right_sib_;
    rmx_id_t *num_children_;
    rmx_id_t *edge_;
    rmx_size_t *num_samples_;
    rmx_size_t *num_tracked_;
    rmx_id_t *left_sample_;
    rmx_id_t *right_sample_;
    rmx_id_t *next_sample_;
    const rmx_id_t *sample_index_map_;
    rmx_id_t vroot_;
    rmx_size_t threshold_;
    rmx_size_t num_edges_;
};

// Runs f on the operations that fit what the tree maintains.
template <class F> void with_ops(rmx_tree_t *self, F f) {
    // f receives a differently typed object in each branch, so callers pass a generic lambda. The
    // object lives just for its branch, which means that num_edges is back in the record by the
    // time with_ops returns.
    const bool lists = has_lists(self);
    if (!has_counts(self)) {
        if (lists) {
            TreeOps<false, false, true> ops(self);
            f(ops);
        } else {
            TreeOps<false, false, false> ops(self);
            f(ops);
        }
        return;
    }
    // Tracked counts are all zero while nothing is tracked, and then need no updates.
    const bool tracked = self->num_tracked_samples[self->virtual_root] != 0;
    // The total in the virtual root decides this once per move. It can stand for the entire tree
    // because walks never alter it and rmx_tree_set_tracked_samples writes it directly.
    if (tracked && lists) {
        TreeOps<true, true, true> ops(self);
        f(ops);
    } else if (tracked) {
        TreeOps<true, true, false> ops(self);
        f(ops);
    } else if (lists) {
        TreeOps<true, false, true> ops(self);
        f(ops);
    } else {
        TreeOps<true, false, false> ops(self);
        f(ops);
    }
}

// The filter of a step, which applies every edge of its ranges.
struct AllEdges {
    bool operator()(rmx_id_t) const { return true; }
};

// Applies the edges of a range in its order, those that keep() accepts: increasing
// positions after a forward move, decreasing ones after a backward move.
template <bool Insert, bool Forward, class Ops, class Keep>
void apply_range(Ops &ops, const EdgeColumns &ec, const rmx_edge_range_t &range, Keep keep) {
    // A jump's ranges are candidates, many of which its filter drops on their coordinates:
    // those are fetched ahead instead of the nodes.
    constexpr bool kFetchAhead = std::is_same<Keep, AllEdges>::value;
    // start is included and stop is not, in either direction: a backward range with start 5 and
    // stop 2 visits 5, 4 and 3, and a stop of -1 lets it reach entry 0.
    const rmx_id_t *order = range.order;
    const rmx_id_t stop = range.stop;
    const rmx_id_t ahead_limit = ec.num_edges;
    for (rmx_id_t k = range.start; Forward ? k < stop : k > stop; Forward ? k++ : k--) {
        const rmx_id_t a = Forward ? k + kEdgeLookahead : k - kEdgeLookahead;
        if (Forward ? a < ahead_limit : a >= 0) {
            const rmx_id_t f = order[a];
            if (kFetchAhead) {
                __builtin_prefetch(&ec.parent[f]);
                __builtin_prefetch(&ec.child[f]);
            } else {
                __builtin_prefetch(&ec.left[f]);
                __builtin_prefetch(&ec.right[f]);
            }
        }
        // The three distances stage the loads, each relying on the one before. Going forward at k
        // = 10, the nodes of the edge at position 18 are fetched through edge rows requested
        // earlier, and the edge at position 13 has its parent's parent looked up. Prefetching
        // changes no result, but the order entries it goes through are really read, hence the
        // bounds tests.
        const rmx_id_t b = Forward ? k + kNodeLookahead : k - kNodeLookahead;
        if (kFetchAhead && (Forward ? b < ahead_limit : b >= 0)) {
            const rmx_id_t f = order[b];
            ops.prefetch(ec.parent[f], ec.child[f]);
        }
        if (kFetchAhead && Ops::kCounts) {
            const rmx_id_t g = Forward ? k + kPathLookahead : k - kPathLookahead;
            if (Forward ? g < ahead_limit : g >= 0) {
                ops.prefetch_path(ec.parent[order[g]]);
            }
        }
        // keep sees the edge before anything is changed, so a rejected candidate leaves the tree
        // as it was. Accepted edges are applied one at a time, and each sees the counts and links
        // left by the ones before it.
        const rmx_id_t e = order[k];
        if (keep(e)) {
            if (Insert) {
                ops.insert_edge(e, ec.parent[e], ec.child[e]);
            } else {
                ops.remove_edge(e, ec.parent[e], ec.child[e]);
            }
        }
    }
}

// Together with insert_range this fixes the insert flag by name, leaving callers to state the
// direction, which has to match the direction in which the position was moved.
template <bool Forward, class Ops, class Keep>
void remove_range(Ops &ops, const EdgeColumns &ec, const rmx_edge_range_t &range, Keep keep) {
    apply_range<false, Forward>(ops, ec, range, keep);
}

template <bool Forward, class Ops, class Keep>
void insert_range(Ops &ops, const EdgeColumns &ec, const rmx_edge_range_t &range, Keep keep) {
    apply_range<true, Forward>(ops, ec, range, keep);
}

// Index, interval and sites follow the position after every move.
void take_position(rmx_tree_t *self) {
    // Has to follow the position's own move, because it copies the index and interval from there.
    // In a sequence without sites the per-tree site arrays are not read, and sites stays at the
    // null value that rmx_tree_clear gave it.
    const rmx_treeseq_t *ts = self->tree_sequence;
    self->index = self->tree_pos.index;
    self->interval.left = self->tree_pos.interval.left;
    self->interval.right = self->tree_pos.interval.right;
    if (ts->tables->sites.num_rows > 0) {
        self->sites = ts->tree_sites[self->index];
        self->sites_length = ts->tree_sites_length[self->index];
    }
}

// Moves by one tree: the position advances first and provides the ranges of edges that leave and
// enter, the operations apply them to the arrays, and the record then takes over the new index and
// interval. Returns 1 on a tree and 0 when the move ran off the end.
int step(rmx_tree_t *self, bool forward) {
    const bool moved =
        forward ? rmx_tree_position_next(&self->tree_pos) : rmx_tree_position_prev(&self->tree_pos);
    // Running off either end leaves the null tree, not the last tree visited. A further call then
    // starts from that null state.
    if (!moved) {
        rmx_tree_clear(self);
        return 0;
    }
    const EdgeColumns ec = edge_columns(self);
    const rmx_tree_position_t &pos = self->tree_pos;
    const AllEdges all;
    with_ops(self, [&](auto &ops) {
        // Leaving edges go first. A node has one parent entry and one set of sibling links, so
        // inserting the new edge of a child whose old edge is still in place would overwrite the
        // old parent and trip the assertion in remove_edge.
        if (forward) {
            remove_range<true>(ops, ec, pos.out, all);
            insert_range<true>(ops, ec, pos.in, all);
        } else {
            remove_range<false>(ops, ec, pos.out, all);
            insert_range<false>(ops, ec, pos.in, all);
        }
    });
    take_position(self);
    return 1;
}

// Builds the target tree straight from the null tree. There is nothing to remove, so only the
// entering range is applied, approached from the end of the genome that is nearer to x.
void seek_from_null(rmx_tree_t *self, double x) {
    const rmx_treeseq_t *ts = self->tree_sequence;
    const double L = ts->tables->sequence_length;
    const rmx_id_t t = rmx::tree_at(ts, x);
    const EdgeColumns ec = edge_columns(self);
    rmx_tree_position_t *pos = &self->tree_pos;
    with_ops(self, [&](auto &ops) {
        if (x <= 0.5 * L) {
            // The position has to move before its interval and range are read. The filter keeps
            // the edges that cover the new left end: with new_left 20, an edge over [0, 30) is
            // kept since 0 <= 20 < 30, and one over [0, 20) is dropped since it ends exactly
            // there.
            rmx_tree_position_seek_forward(pos, t);
            const double new_left = pos->interval.left;
            insert_range<true>(ops, ec, pos->in, [&](rmx_id_t e) {
                return ec.left[e] <= new_left && new_left < ec.right[e];
            });
        } else {
            // Coming from the right, the test uses the right end of the new tree, so the strict
            // and non-strict comparisons change sides. With new_right 80, an edge over [60, 80) is
            // kept because 60 < 80 <= 80, while one over [80, 100) is dropped.
            rmx_tree_position_seek_backward(pos, t);
            const double new_right = pos->interval.right;
            insert_range<false>(ops, ec, pos->in, [&](rmx_id_t e) {
                return ec.left[e] < new_right && new_right <= ec.right[e];
            });
        }
    });
    take_position(self);
}

// Goes from the current tree to a distant one without building those in between. The old interval
// is needed to tell which leaving candidates are in the tree now; the new interval tells which
// entering candidates belong to the target.
void seek_jump(rmx_tree_t *self, double x) {
    const rmx_treeseq_t *ts = self->tree_sequence;
    const rmx_id_t t = rmx::tree_at(ts, x);
    const EdgeColumns ec = edge_columns(self);
    rmx_tree_position_t *pos = &self->tree_pos;
    const double old_left = self->interval.left;
    const double old_right = self->interval.right;
    with_ops(self, [&](auto &ops) {
        if (x < old_left) {
            // For leaving edges the test is on the old right end: an edge that ends before it
            // cannot be in the current tree. With a current interval of [40, 50), an edge over
            // [30, 50) passes and is removed, whereas one over [20, 35) was never inserted and
            // must not reach remove_edge, which asserts on the parent.
            rmx_tree_position_seek_backward(pos, t);
            const double new_right = pos->interval.right;
            remove_range<false>(ops, ec, pos->out,
                                [&](rmx_id_t e) { return ec.right[e] >= old_right; });
            insert_range<false>(ops, ec, pos->in, [&](rmx_id_t e) {
                return ec.left[e] < new_right && new_right <= ec.right[e];
            });
        } else {
            // Here an edge that starts at or after the old right end was never inserted. Leaving
            // [10, 20) for a tree at 35, an edge over [5, 30) passes as 5 < 20, but one over [25,
            // 30) lies wholly in the skipped part and is dropped.
            rmx_tree_position_seek_forward(pos, t);
            const double new_left = pos->interval.left;
            remove_range<true>(ops, ec, pos->out,
                               [&](rmx_id_t e) { return ec.left[e] < old_right; });
            insert_range<true>(ops, ec, pos->in, [&](rmx_id_t e) {
                return ec.left[e] <= new_left && new_left < ec.right[e];
            });
        }
    });
    take_position(self);
    rmx_bug_assert(self->interval.left <= x && x < self->interval.right);
}

// Walks tree by tree in the direction with less genome to cross, where a route may run off one end
// and come in at the other. It ends at once if x already lies in the current interval.
void seek_step(rmx_tree_t *self, double x) {
    const double L = self->tree_sequence->tables->sequence_length;
    const double l = self->interval.left;
    const double r = self->interval.right;
    // With a length of 100 and a current tree over [40, 50), x = 10 costs 100 - 50 + 10 = 60
    // forward and 40 - 10 = 30 backward, so it goes back. For x = 90 it is 90 - 50 = 40 forward
    // against 100 + 40 - 90 = 50 backward. A tie goes forward.
    const double forward_cost = x < l ? L - r + x : x - r;
    const double backward_cost = x < l ? l - x : L + l - x;
    const bool forward = !(backward_cost < forward_cost);
    // A wrap passes through the null tree, whose interval [0, 0) contains no position. The loop
    // therefore goes on, and the next step enters at the opposite end. The direction is fixed
    // before the loop so that the walk cannot turn back and forth.
    while (!(self->interval.left <= x && x < self->interval.right)) {
        if (forward) {
            rmx_tree_next(self);
        } else {
            rmx_tree_prev(self);
        }
    }
}

// Before a reset: a sample keeps only its own tracked mark. A sample that is an internal
// node also counts the tracked samples below it, which the reset detaches; its own mark is
// its count less its children's. The sample counts, reset right after, hold these
// differences meanwhile so that no child's count is read after it was rewritten.
void keep_own_tracked_marks(rmx_tree_t *self) {
    // If samples u and v are both tracked and v is a child of u, the counts are 2 and 1, and u's
    // own mark is 2 - 1 = 1. If only v is tracked, u counts 1 and its own mark is 1 - 1 = 0. The
    // child lists must still be intact here.
    const rmx_treeseq_t *ts = self->tree_sequence;
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        const rmx_id_t u = ts->samples[j];
        rmx_size_t own = self->num_tracked_samples[u];
        for (rmx_id_t c = self->left_child[u]; c != RMX_NULL; c = self->right_sib[c]) {
            own -= self->num_tracked_samples[c];
        }
        self->num_samples[u] = own;
    }
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        const rmx_id_t u = ts->samples[j];
        self->num_tracked_samples[u] = self->num_samples[u];
    }
}

// The invariants of a tree, verified by brute force for the diagnostic print-out.
void check_state(const rmx_tree_t *self) {
    // The virtual root is included in this first pass, as its child list obeys the same link
    // rules. Its children are the exception in one point: their parent must be RMX_NULL.
    const rmx_id_t N = self->virtual_root;
    const rmx_treeseq_t *ts = self->tree_sequence;
    for (rmx_id_t u = 0; u <= N; u++) {
        rmx_id_t count = 0;
        rmx_id_t prev = RMX_NULL;
        for (rmx_id_t v = self->left_child[u]; v != RMX_NULL; v = self->right_sib[v]) {
            rmx_bug_assert(self->left_sib[v] == prev);
            rmx_bug_assert(self->parent[v] == (u == N ? RMX_NULL : u));
            // Bounds the loop, so a list that runs in a circle ends in a failed check instead of
            // going on for ever.
            rmx_bug_assert(count <= N);
            prev = v;
            count++;
        }
        rmx_bug_assert(self->right_child[u] == prev);
        rmx_bug_assert(self->num_children[u] == count);
    }
    rmx::Buffer<rmx_size_t> expected;
    if (has_counts(self) && expected.allocate_zeroed(static_cast<rmx_size_t>(N) + 1) == 0) {
        // Recounts from scratch by walking from each sample to its root. These walks do not reach
        // the virtual root, which is why its total is compared separately. If the buffer cannot be
        // allocated, the count and root checks are skipped.
        for (rmx_size_t j = 0; j < ts->num_samples; j++) {
            for (rmx_id_t v = ts->samples[j]; v != RMX_NULL; v = self->parent[v]) {
                expected[v]++;
            }
        }
        rmx_bug_assert(self->num_samples[N] == ts->num_samples);
        for (rmx_id_t u = 0; u < N; u++) {
            rmx_bug_assert(self->num_samples[u] == expected[u]);
        }
        // Reuse the counts as root-list marks.
        rmx_size_t *in_root_list = expected.get();
        std::memset(in_root_list, 0, (static_cast<size_t>(N) + 1) * sizeof(rmx_size_t));
        for (rmx_id_t r = self->left_child[N]; r != RMX_NULL; r = self->right_sib[r]) {
            in_root_list[r] = 1;
        }
        // Tests both directions at once: a parentless node with enough samples must be listed, and
        // a listed node must be parentless with enough samples.
        for (rmx_id_t u = 0; u < N; u++) {
            const bool is_root =
                self->parent[u] == RMX_NULL && self->num_samples[u] >= self->root_threshold;
            rmx_bug_assert(is_root == (in_root_list[u] == 1));
        }
    }
    if (has_lists(self)) {
        for (rmx_id_t u = 0; u < N; u++) {
            rmx_size_t length = 0;
            rmx_id_t j = self->left_sample[u];
            rmx_bug_assert((j == RMX_NULL) == (self->right_sample[u] == RMX_NULL));
            // Follows each list by its two ends. The right end is tested before next_sample is
            // read, because the link behind it may be left over from an earlier tree. The length
            // limit stops a chain that never meets its right end.
            while (j != RMX_NULL) {
                rmx_bug_assert(length < ts->num_samples);
                rmx_bug_assert(rmx_tree_is_descendant(self, ts->samples[j], u));
                length++;
                if (j == self->right_sample[u]) {
                    break;
                }
                j = self->next_sample[j];
            }
            if (has_counts(self)) {
                rmx_bug_assert(length == self->num_samples[u]);
            }
        }
    }
}

} // namespace

extern "C" {

int rmx_tree_init(rmx_tree_t *self, const rmx_treeseq_t *tree_sequence, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Zeroed before tree_sequence is checked. Since the arrays are handed over only after the last
    // allocation has succeeded, an error return from here on leaves the array pointers null.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    // The per-node arrays have one slot more than there are nodes: the last, with index N, belongs
    // to the virtual root. With 5 nodes the real ids are 0 to 4, the virtual root is 5 and each
    // array holds 6 entries.
    const rmx_size_t N = tree_sequence->tables->nodes.num_rows;
    const rmx_size_t n = N + 1;
    self->tree_sequence = tree_sequence;
    self->virtual_root = static_cast<rmx_id_t>(N);
    self->num_nodes = N;
    self->samples = tree_sequence->samples;
    self->options = options;
    self->root_threshold = 1;

    rmx::Buffer<rmx_id_t> parent, left_child, right_child, left_sib, right_sib, num_children, edge,
        left_sample, right_sample, next_sample;
    rmx::Buffer<rmx_size_t> num_samples, num_tracked;
    // Links start empty: the reset below reads the child lists it is about to clear.
    if (parent.allocate_filled(n, RMX_NULL) != 0 || left_child.allocate_filled(n, RMX_NULL) != 0 ||
        right_child.allocate_filled(n, RMX_NULL) != 0 ||
        left_sib.allocate_filled(n, RMX_NULL) != 0 || right_sib.allocate_filled(n, RMX_NULL) != 0 ||
        edge.allocate(n) != 0 || num_children.allocate_zeroed(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // These must start at zero, because the first rmx_tree_clear reads the tracked counts of the
    // samples before it rewrites them.
    if (!(options & RMX_NO_SAMPLE_COUNTS)) {
        if (num_samples.allocate_zeroed(n) != 0 || num_tracked.allocate_zeroed(n) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
    }
    // The ends are kept per node, but next_sample is indexed by sample index and so needs one
    // entry per sample. No initial values are needed, as rmx_tree_clear fills all three before
    // they are read.
    if (options & RMX_SAMPLE_LISTS) {
        if (left_sample.allocate(n) != 0 || right_sample.allocate(n) != 0 ||
            next_sample.allocate(tree_sequence->num_samples) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
    }
    self->parent = parent.release();
    self->left_child = left_child.release();
    self->right_child = right_child.release();
    self->left_sib = left_sib.release();
    self->right_sib = right_sib.release();
    self->num_children = num_children.release();
    self->edge = edge.release();
    self->num_samples = num_samples.release();
    self->num_tracked_samples = num_tracked.release();
    self->left_sample = left_sample.release();
    self->right_sample = right_sample.release();
    self->next_sample = next_sample.release();
    // The position must exist before the reset, which writes its index and interval. The reset
    // then turns the fresh arrays into a valid null tree.
    rmx_tree_position_init(&self->tree_pos, tree_sequence);
    return rmx_tree_clear(self);
}

int rmx_tree_free(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Releases what rmx_tree_init allocated. The tree sequence, the samples and the sites are
    // borrowed from elsewhere and are left alone.
    rmx_safe_free(self->parent);
    rmx_safe_free(self->left_child);
    rmx_safe_free(self->right_child);
    rmx_safe_free(self->left_sib);
    rmx_safe_free(self->right_sib);
    rmx_safe_free(self->num_children);
    rmx_safe_free(self->edge);
    rmx_safe_free(self->num_samples);
    rmx_safe_free(self->num_tracked_samples);
    rmx_safe_free(self->left_sample);
    rmx_safe_free(self->right_sample);
    rmx_safe_free(self->next_sample);
    rmx_tree_position_free(&self->tree_pos);
    return 0;
}

// Brings the tree to its null state: no edges, index -1 and an empty interval, with each sample
// standing alone. The options, the root threshold and the tracked marks of samples are kept.
int rmx_tree_clear(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    const rmx_size_t N = self->num_nodes;
    const rmx_size_t n = N + 1;
    const rmx_treeseq_t *ts = self->tree_sequence;
    const rmx_size_t num_samples = ts->num_samples;
    const rmx_id_t *samples = ts->samples;

    // The index of -1 is what rmx_tree_seek and rmx_tree_set_root_threshold test for. The position
    // gets the same values as the record, so that the next move starts from outside the genome and
    // not from the old tree.
    self->num_edges = 0;
    self->index = -1;
    self->interval.left = 0;
    self->interval.right = 0;
    self->tree_pos.index = -1;
    self->tree_pos.interval.left = 0;
    self->tree_pos.interval.right = 0;
    // A null tree covers no part of the genome, so it has no sites either.
    self->sites = nullptr;
    self->sites_length = 0;

    // Must run before the loop below, which wipes the child lists it reads, and before num_samples
    // is cleared, since it uses that array as scratch space.
    if (has_counts(self)) {
        keep_own_tracked_marks(self);
    }
    for (rmx_size_t u = 0; u < n; u++) {
        self->parent[u] = RMX_NULL;
        self->left_child[u] = RMX_NULL;
        self->right_child[u] = RMX_NULL;
        self->left_sib[u] = RMX_NULL;
        self->right_sib[u] = RMX_NULL;
        self->edge[u] = RMX_NULL;
    }
    std::memset(self->num_children, 0, n * sizeof(rmx_id_t));
    if (has_counts(self)) {
        std::memset(self->num_samples, 0, n * sizeof(rmx_size_t));
        // Tracked counts of samples (and their total) survive resets; the rest are
        // recomputed as edges come in.
        const rmx_id_t *sample_index_map = ts->sample_index_map;
        for (rmx_size_t u = 0; u < N; u++) {
            if (sample_index_map[u] == RMX_NULL) {
                self->num_tracked_samples[u] = 0;
            }
        }
        // The virtual root's total is set by hand because no count walk arrives there. The loop
        // above stops before N for the same reason, leaving the tracked total in place.
        self->num_samples[N] = num_samples;
    }
    if (has_lists(self)) {
        for (rmx_size_t u = 0; u < n; u++) {
            self->left_sample[u] = RMX_NULL;
            self->right_sample[u] = RMX_NULL;
        }
        for (rmx_size_t j = 0; j < num_samples; j++) {
            self->next_sample[j] = RMX_NULL;
        }
    }
    // Each sample begins as a one-element list and counts itself, which is the starting point that
    // the edge updates build on.
    for (rmx_size_t j = 0; j < num_samples; j++) {
        const rmx_id_t u = samples[j];
        if (has_counts(self)) {
            self->num_samples[u] = 1;
        }
        if (has_lists(self)) {
            self->left_sample[u] = static_cast<rmx_id_t>(j);
            self->right_sample[u] = static_cast<rmx_id_t>(j);
        }
    }
    // In the null tree every sample has a count of 1 and everything else 0, so samples are roots
    // for a threshold of 1, and for a higher threshold the root list starts empty. The edge count
    // was zeroed above, so the destructor of ops writes back 0.
    if (has_counts(self) && self->root_threshold == 1) {
        TreeOps<true, false, false> ops(self);
        for (rmx_size_t j = 0; j < num_samples; j++) {
            ops.append_root(samples[j]);
        }
    }
    return 0;
}

int rmx_tree_first(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // The reset makes the result independent of where the tree was, since a step forward from the
    // null tree enters at the left end. The result is that of the step: 1 on a tree, 0 otherwise.
    rmx_tree_clear(self);
    return rmx_tree_next(self);
}

int rmx_tree_last(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_tree_clear(self);
    return rmx_tree_prev(self);
}

int rmx_tree_next(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    return step(self, true);
}

int rmx_tree_prev(rmx_tree_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    return step(self, false);
}

// Positions are half-open, so 0 is accepted and the sequence length is refused. A refused seek
// leaves the tree where it was. From the null tree the skip option makes no difference, as there
// is no current tree to step or jump from.
int rmx_tree_seek(rmx_tree_t *self, double position, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    const double L = self->tree_sequence->tables->sequence_length;
    // Written so that a NaN position is refused too.
    if (!(position >= 0 && position < L)) {
        return RMX_ERR_SEEK_OUT_OF_BOUNDS;
    }
    if (self->index == -1) {
        seek_from_null(self, position);
    } else if (options & RMX_SEEK_SKIP) {
        seek_jump(self, position);
    } else {
        seek_step(self, position);
    }
    return 0;
}

int rmx_tree_seek_index(rmx_tree_t *self, rmx_id_t tree_index, rmx_flags_t options) {
    const rmx_treeseq_t *ts = self->tree_sequence;
    // The index is checked before it is used to read the breakpoints, with the sign tested before
    // the cast to unsigned. The seek itself is then an ordinary one by position, and the options
    // act in the same way.
    if (tree_index < 0 || static_cast<rmx_size_t>(tree_index) >= ts->num_trees) {
        return RMX_ERR_SEEK_OUT_OF_BOUNDS;
    }
    return rmx_tree_seek(self, ts->breakpoints[tree_index], options);
}

// Copies the state of self into dest, which is initialised here unless RMX_NO_INIT says that the
// caller has done so. In that case dest keeps its own options, so it may maintain less than self
// but not more. If a check after the initialisation refuses the copy, dest keeps its arrays and
// still has to be freed.
int rmx_tree_copy(const rmx_tree_t *self, rmx_tree_t *dest, rmx_flags_t options) {
    if (int bad = rmx::check_required({dest}); bad != 0) {
        return bad;
    }
    if (!(options & RMX_NO_INIT)) {
        int ret = rmx_tree_init(dest, self->tree_sequence, options);
        if (ret != 0) {
            return ret;
        }
    }
    // The arrays are sized by the number of nodes and samples, so the copies below fit only if
    // both trees share one tree sequence.
    if (dest->tree_sequence != self->tree_sequence) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    if (dest == self) {
        return 0;
    }
    if (has_counts(dest) && !has_counts(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    if (has_lists(dest) && !has_lists(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    const rmx_size_t n = self->num_nodes + 1;
    dest->interval.left = self->interval.left;
    dest->interval.right = self->interval.right;
    dest->index = self->index;
    dest->sites = self->sites;
    dest->sites_length = self->sites_length;
    // The threshold goes along with the root list copied below, which was built for it. With the
    // position copied too, dest can move on from the same place independently of self.
    dest->root_threshold = self->root_threshold;
    dest->num_edges = self->num_edges;
    dest->tree_pos = self->tree_pos;
    std::memcpy(dest->parent, self->parent, n * sizeof(rmx_id_t));
    std::memcpy(dest->left_child, self->left_child, n * sizeof(rmx_id_t));
    std::memcpy(dest->right_child, self->right_child, n * sizeof(rmx_id_t));
    std::memcpy(dest->left_sib, self->left_sib, n * sizeof(rmx_id_t));
    std::memcpy(dest->right_sib, self->right_sib, n * sizeof(rmx_id_t));
    std::memcpy(dest->num_children, self->num_children, n * sizeof(rmx_id_t));
    std::memcpy(dest->edge, self->edge, n * sizeof(rmx_id_t));
    if (has_counts(dest)) {
        std::memcpy(dest->num_samples, self->num_samples, n * sizeof(rmx_size_t));
        std::memcpy(dest->num_tracked_samples, self->num_tracked_samples, n * sizeof(rmx_size_t));
    } else if (has_counts(self)) {
        // Without counts dest keeps no root list: the source's roots become plain parentless
        // nodes, or the first move would relink them under a list nobody maintains.
        const rmx_id_t vroot = dest->virtual_root;
        for (rmx_id_t r = self->left_child[vroot]; r != RMX_NULL; r = self->right_sib[r]) {
            dest->left_sib[r] = RMX_NULL;
            dest->right_sib[r] = RMX_NULL;
        }
        dest->left_child[vroot] = RMX_NULL;
        dest->right_child[vroot] = RMX_NULL;
        dest->num_children[vroot] = 0;
    }
    if (has_lists(dest)) {
        std::memcpy(dest->left_sample, self->left_sample, n * sizeof(rmx_id_t));
        std::memcpy(dest->right_sample, self->right_sample, n * sizeof(rmx_id_t));
        std::memcpy(dest->next_sample, self->next_sample,
                    self->tree_sequence->num_samples * sizeof(rmx_id_t));
    }
    return 0;
}

int rmx_tree_set_root_threshold(rmx_tree_t *self, rmx_size_t root_threshold) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Counts are unsigned, so a threshold of 0 would be met by every node, and the skipped walks
    // for subtrees without samples in insert_edge and remove_edge would no longer be right.
    if (root_threshold == 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // The root list is kept up to date by comparing counts before and after each edge against one
    // fixed threshold. Changing it is therefore allowed only in the null tree, where the reset
    // below rebuilds the list from the samples.
    if (self->index != -1) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    self->root_threshold = root_threshold;
    return rmx_tree_clear(self);
}

rmx_size_t rmx_tree_get_root_threshold(const rmx_tree_t *self) {
    return self->root_threshold;
}

int rmx_tree_set_tracked_samples(rmx_tree_t *self, rmx_size_t num_tracked_samples,
                                 const rmx_id_t *tracked_samples) {
    if (int bad = rmx::check_required({{tracked_samples, num_tracked_samples}}); bad != 0) {
        return bad;
    }
    if (!has_counts(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    const rmx_size_t N = self->num_nodes;
    const rmx_treeseq_t *ts = self->tree_sequence;
    const rmx_id_t *sample_index_map = ts->sample_index_map;
    // The whole list is checked before any count changes, so a refused call changes nothing.
    // Duplicates are found in the list itself: the counts cannot tell, as a sample that is an
    // ancestor of another already counts it.
    rmx::Buffer<uint8_t> listed;
    // One mark per sample index, not per node, which is why each id is first turned into its index
    // through the map.
    if (listed.allocate_zeroed(ts->num_samples) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t j = 0; j < num_tracked_samples; j++) {
        const rmx_id_t u = tracked_samples[j];
        if (u < 0 || static_cast<rmx_size_t>(u) >= N) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        const rmx_id_t index = sample_index_map[u];
        if (index == RMX_NULL) {
            return RMX_ERR_BAD_SAMPLES;
        }
        if (listed[static_cast<size_t>(index)] != 0) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        listed[static_cast<size_t>(index)] = 1;
    }
    rmx_size_t *tracked = self->num_tracked_samples;
    // The old marks are dropped and the counts are built for the tree as it stands now, so this
    // can be called on any tree and not just the null one. The total goes into the virtual root by
    // hand, since the walks below end at the real roots. Two tracked samples under one parent give
    // that parent 2. A total of 0 makes later moves skip tracked counts altogether.
    std::memset(tracked, 0, (N + 1) * sizeof(rmx_size_t));
    tracked[N] = num_tracked_samples;
    for (rmx_size_t j = 0; j < num_tracked_samples; j++) {
        for (rmx_id_t v = tracked_samples[j]; v != RMX_NULL; v = self->parent[v]) {
            tracked[v]++;
        }
    }
    return 0;
}

void rmx_tree_print_state(const rmx_tree_t *self, FILE *out) {
    const rmx_size_t n = self->num_nodes + 1;
    std::fprintf(out, "Tree state:\n");
    std::fprintf(out, "options = %d\n", static_cast<int>(self->options));
    std::fprintf(out, "root_threshold = %lld\n", static_cast<long long>(self->root_threshold));
    std::fprintf(out, "left = %f\n", self->interval.left);
    std::fprintf(out, "right = %f\n", self->interval.right);
    std::fprintf(out, "index = %lld\n", static_cast<long long>(self->index));
    std::fprintf(out, "num_edges = %d\n", static_cast<int>(self->num_edges));
    std::fprintf(out, "node\tedge\tparent\tlchild\trchild\tlsib\trsib");
    if (has_lists(self)) {
        std::fprintf(out, "\thead\ttail");
    }
    std::fprintf(out, "\n");
    for (rmx_size_t u = 0; u < n; u++) {
        std::fprintf(out, "%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld", static_cast<long long>(u),
                     static_cast<long long>(self->edge[u]), static_cast<long long>(self->parent[u]),
                     static_cast<long long>(self->left_child[u]),
                     static_cast<long long>(self->right_child[u]),
                     static_cast<long long>(self->left_sib[u]),
                     static_cast<long long>(self->right_sib[u]));
        if (has_lists(self)) {
            std::fprintf(out, "\t%lld\t%lld\t", static_cast<long long>(self->left_sample[u]),
                         static_cast<long long>(self->right_sample[u]));
        }
        if (has_counts(self)) {
            std::fprintf(out, "\t%lld\t%lld", static_cast<long long>(self->num_samples[u]),
                         static_cast<long long>(self->num_tracked_samples[u]));
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "sites = \n");
    for (rmx_size_t j = 0; j < self->sites_length; j++) {
        std::fprintf(out, "\t%lld\t%f\n", static_cast<long long>(self->sites[j].id),
                     self->sites[j].position);
    }
    // The checks come last, so the state has been printed before an assertion can fail.
    check_state(self);
}

// The first root is the first child of the virtual root. It is RMX_NULL if the root list is empty,
// as in a tree without sample counts or in a null tree with a threshold above 1.
rmx_id_t rmx_tree_get_left_root(const rmx_tree_t *self) {
    return self->left_child[self->virtual_root];
}

rmx_id_t rmx_tree_get_right_root(const rmx_tree_t *self) {
    return self->right_child[self->virtual_root];
}

// The number is kept current by linking and unlinking roots, so nothing is counted here. A tree
// without sample counts reports 0, as it maintains no root list.
rmx_size_t rmx_tree_get_num_roots(const rmx_tree_t *self) {
    return static_cast<rmx_size_t>(self->num_children[self->virtual_root]);
}

// Hands out the tree's pointer and not a copy, so the caller must not free the sites. The pair
// describes the tree at the time of the call and does not follow later moves; for a null tree it
// is a null pointer with length 0.
int rmx_tree_get_sites(const rmx_tree_t *self, const rmx_site_t **sites, rmx_size_t *sites_length) {
    if (int bad = rmx::check_required({sites, sites_length}); bad != 0) {
        return bad;
    }
    *sites = self->sites;
    *sites_length = self->sites_length;
    return 0;
}

bool rmx_tree_has_sample_lists(const rmx_tree_t *self) {
    return has_lists(self);
}

bool rmx_tree_has_sample_counts(const rmx_tree_t *self) {
    return has_counts(self);
}

bool rmx_tree_is_sample(const rmx_tree_t *self, rmx_id_t u) {
    return rmx_treeseq_is_sample(self->tree_sequence, u);
}

bool rmx_tree_equals(const rmx_tree_t *self, const rmx_tree_t *other) {
    // Compares the identity of the tree sequence and the index, not the arrays. Two trees at the
    // same index are equal even if their options, root thresholds or tracked samples differ, and
    // so are two null trees of one sequence.
    return self->tree_sequence == other->tree_sequence && self->index == other->index;
}

} // extern "C"
