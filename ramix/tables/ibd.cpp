// Identity-by-descent segments: for pairs of sample nodes, the intervals over which their
// lineages meet at a common ancestor, found by walking the edges from the youngest parent up
// and carrying, per node, the pieces of sample genomes known to lie below it.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// Searches for shared segments and lets callers read the result back. The two search functions
// differ only in how they assign samples to sets: both go through find_ibd, which initialises the
// result, sets up an IbdFinder, has a callback mark the samples and then runs the walk. The finder
// keeps its ancestry lists in a heap of its own that goes away with it, while pairs, lists and
// segments live in the result's heap until rmx_identity_segments_free. Totals are kept for every
// search; pairs and single segments are kept only when the options ask for them.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

constexpr size_t kFinderChunkSize = 8192;
constexpr size_t kResultChunkSize = 1048576;

// A stretch of sample's genome that the node owning the list carries. Lists are in order of
// arrival, not sorted by position, and their pieces may overlap. Records come from the finder's
// heap and are released only with it.
struct AncestralSegment {
    double left;
    double right;
    AncestralSegment *next;
    rmx_id_t sample;
};

// A child's piece clipped to the current edge. It waits here until it has been compared with the
// parent's list and is only then appended to that list.
struct QueuedPiece {
    double left;
    double right;
    rmx_id_t sample;
};

// The sign is tested first, so a negative id never reaches the cast to a size.
bool in_range(rmx_id_t id, rmx_size_t n) {
    return id >= 0 && static_cast<rmx_size_t>(id) < n;
}

// Packs a pair into one integer. With 10 nodes, (2, 7) gives 10 * 2 + 7 = 27, and 27 / 10 and 27 %
// 10 give the pair back. This needs 0 <= b < num_nodes, and callers put the smaller id first so
// that a pair has a single key. The cast makes the multiplication 64 bits wide.
int64_t pair_key(const rmx_identity_segments_t *result, rmx_id_t a, rmx_id_t b) {
    return static_cast<int64_t>(result->num_nodes) * a + b;
}

int init_result(rmx_identity_segments_t *self, rmx_size_t num_nodes, rmx_flags_t options) {
    std::memset(self, 0, sizeof(*self));
    self->num_nodes = num_nodes;
    self->store_segments = (options & RMX_IBD_STORE_SEGMENTS) != 0;
    // Segments hang off the list of their pair, so storing segments implies storing pairs.
    self->store_pairs = self->store_segments || (options & RMX_IBD_STORE_PAIRS) != 0;
    rmx_avl_tree_int_init(&self->pairs);
    return rmx_blkalloc_init(&self->heap, kResultChunkSize);
}

// Adds one segment to the totals and, if pairs are stored, to the list of its pair, creating that
// list on first use. The samples a and b must differ; node is the ancestor at which they meet.
int record_segment(rmx_identity_segments_t *self, rmx_id_t a, rmx_id_t b, double left, double right,
                   rmx_id_t node) {
    const double span = right - left;
    if (self->store_pairs) {
        // The samples arrive in whatever order the walk met them. Without the swap, (2, 7) and (7,
        // 2) would become two entries.
        if (a > b) {
            std::swap(a, b);
        }
        const int64_t key = pair_key(self, a, b);
        rmx_avl_node_int_t *avl = rmx_avl_tree_int_search(&self->pairs, key);
        rmx_identity_segment_list_t *list;
        if (avl == nullptr) {
            // Tree node and list both come from the result's heap, so neither is ever freed
            // singly.
            avl = static_cast<rmx_avl_node_int_t *>(
                rmx_blkalloc_get(&self->heap, sizeof(rmx_avl_node_int_t)));
            list = static_cast<rmx_identity_segment_list_t *>(
                rmx_blkalloc_get(&self->heap, sizeof(rmx_identity_segment_list_t)));
            if (avl == nullptr || list == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            std::memset(avl, 0, sizeof(*avl));
            std::memset(list, 0, sizeof(*list));
            avl->key = key;
            avl->value = list;
            // The search above found no node with this key, so a failing insert could only be a
            // programming error.
            int ret = rmx_avl_tree_int_insert(&self->pairs, avl);
            rmx_bug_assert(ret == 0);
        } else {
            list = static_cast<rmx_identity_segment_list_t *>(avl->value);
        }
        // The count and span of a pair are kept even when its segments are not stored.
        list->num_segments++;
        list->total_span += span;
        if (self->store_segments) {
            // run only passes overlaps longer than min_span, which is not negative, so right >
            // left holds here.
            rmx_bug_assert(in_range(node, self->num_nodes) && right > left);
            rmx_identity_segment_t *seg = static_cast<rmx_identity_segment_t *>(
                rmx_blkalloc_get(&self->heap, sizeof(rmx_identity_segment_t)));
            if (seg == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            *seg = rmx_identity_segment_t{left, right, nullptr, node};
            // Appending at the tail keeps segments in the order they were found without walking
            // the list.
            if (list->tail == nullptr) {
                list->head = seg;
            } else {
                list->tail->next = seg;
            }
            list->tail = seg;
        }
    }
    // Updated whatever the storage options, so the overall totals are available even when no pairs
    // are kept.
    self->num_segments++;
    self->total_span += span;
    return 0;
}

// Holds the state of one search. Call setup first, then mark the samples, then call run once;
// print_state may follow. The tables and the result are borrowed and must outlive the finder,
// while the heap and the buffers belong to it.
class IbdFinder {
  public:
    IbdFinder(const rmx_table_collection_t *tables, rmx_identity_segments_t *result,
              double min_span, double max_time, bool finding_between)
        : tables_(tables), result_(result), min_span_(min_span), max_time_(max_time),
          finding_between_(finding_between) {
        // The destructor frees the heap even if setup never ran or failed, so it needs a defined
        // state from the start.
        std::memset(&heap_, 0, sizeof(heap_));
    }
    ~IbdFinder() { rmx_blkalloc_free(&heap_); }
    // A copy would free the same heap a second time.
    IbdFinder(const IbdFinder &) = delete;
    IbdFinder &operator=(const IbdFinder &) = delete;

    // Marks every node as belonging to no set and gives it an empty list. The queue must start
    // with a size above zero because it grows by doubling.
    int setup() {
        const rmx_size_t N = tables_->nodes.num_rows;
        if (rmx_blkalloc_init(&heap_, kFinderChunkSize) != 0 ||
            sample_set_.allocate_filled(N, RMX_NULL) != 0 || head_.allocate_zeroed(N) != 0 ||
            tail_.allocate_zeroed(N) != 0 || queue_.allocate(64) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        return 0;
    }

    // Puts node u in a set. A node can be listed once in a search: naming it again is an error,
    // whether in the same set or in another one.
    int add_sample(rmx_id_t u, rmx_id_t set) {
        if (!in_range(u, tables_->nodes.num_rows)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        if (sample_set_[u] != RMX_NULL) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        sample_set_[u] = set;
        return 0;
    }

    // Puts every node flagged as a sample in set 0. Each node is visited once, so no duplicate
    // check is needed.
    int add_flagged_samples() {
        const rmx_node_table_t &nodes = tables_->nodes;
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            if (nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
                sample_set_[u] = 0;
            }
        }
        return 0;
    }

    // Needs edges ordered by non-decreasing parent time, so that a child's list is complete before
    // it is passed upwards. Example: samples 0 and 1, length 10, edges (0, 10, parent 2, child 0)
    // and (4, 10, parent 2, child 1). The first edge finds node 2 empty and appends (0, 10) for
    // sample 0. The second queues (4, 10) for sample 1, overlaps it with that piece and records
    // (4, 10) for the pair 0, 1 at node 2.
    int run() {
        const rmx_size_t N = tables_->nodes.num_rows;
        const double L = tables_->sequence_length;
        // Each sample starts out carrying its own whole genome. A sample that is also a parent can
        // therefore meet its descendants at itself.
        for (rmx_size_t u = 0; u < N; u++) {
            if (sample_set_[u] != RMX_NULL) {
                int ret = append(static_cast<rmx_id_t>(u), 0, L, static_cast<rmx_id_t>(u));
                if (ret != 0) {
                    return ret;
                }
            }
        }
        const rmx_edge_table_t &edges = tables_->edges;
        const double *time = tables_->nodes.time;
        // No integrity check runs here: an edge naming a node outside the table, or with a
        // broken interval, is refused rather than followed.
        int check = check_edge_rows(tables_);
        if (check != 0) {
            return check;
        }
        for (rmx_size_t e = 0; e < edges.num_rows; e++) {
            const rmx_id_t p = edges.parent[e];
            const rmx_id_t c = edges.child[e];
            // Later edges have parents at least as old, so the walk can stop here. A parent
            // exactly at max_time is still used.
            if (time[p] > max_time_) {
                break;
            }
            const double left = edges.left[e];
            const double right = edges.right[e];
            // Counts the filled part of the queue. It restarts for every edge, while the buffer
            // keeps the size it has grown to.
            size_t n = 0;
            for (const AncestralSegment *x = head_[c]; x != nullptr; x = x->next) {
                const double l = std::max(x->left, left);
                const double r = std::min(x->right, right);
                // Going further up can only shorten a piece, so one that is already too short can
                // never give a segment and is dropped early. The test is strict: with min_span 2,
                // a piece from 3 to 5 is dropped. Pieces outside the edge have r <= l and fail as
                // well.
                if (r - l > min_span_) {
                    // size() is the capacity here, not the number of queued pieces. Entries
                    // already queued must survive the resize.
                    if (n == queue_.size() && queue_.resize(2 * queue_.size()) != 0) {
                        return RMX_ERR_NO_MEMORY;
                    }
                    queue_[n++] = QueuedPiece{l, r, x->sample};
                }
            }
            if (n == 0) {
                continue;
            }
            // The parent's list still holds only what was there before this edge. Pieces arriving
            // together through one child are thus not compared with each other here; where they
            // overlap, they already met at the child or below it.
            for (const AncestralSegment *y = head_[p]; y != nullptr; y = y->next) {
                for (size_t k = 0; k < n; k++) {
                    const QueuedPiece &q = queue_[k];
                    // A sample can reach the same parent along several edges, but it is not paired
                    // with itself.
                    if (q.sample == y->sample) {
                        continue;
                    }
                    const double l = std::max(y->left, q.left);
                    const double r = std::min(y->right, q.right);
                    if (!(r - l > min_span_)) {
                        continue;
                    }
                    // Only samples from different sets count in this mode. Both lookups give a
                    // real set, because only marked nodes start a piece.
                    if (finding_between_ && sample_set_[q.sample] == sample_set_[y->sample]) {
                        continue;
                    }
                    int ret = record_segment(result_, q.sample, y->sample, l, r, p);
                    if (ret != 0) {
                        return ret;
                    }
                }
            }
            // Appended only after the comparison, and whether or not anything matched, since a
            // piece may still meet other samples here or higher up.
            for (size_t k = 0; k < n; k++) {
                int ret = append(p, queue_[k].left, queue_[k].right, queue_[k].sample);
                if (ret != 0) {
                    return ret;
                }
            }
        }
        return 0;
    }

    // Needs a successful setup, because it reads the set and the list of every node.
    void print_state(FILE *out) const {
        std::fprintf(out, "--ibd-finder stats--\n");
        std::fprintf(out, "max_time = %f\n", max_time_);
        std::fprintf(out, "min_span = %f\n", min_span_);
        std::fprintf(out, "finding_between = %d\n", finding_between_ ? 1 : 0);
        std::fprintf(out, "===\nEdges\n===\n");
        const rmx_edge_table_t &edges = tables_->edges;
        for (rmx_size_t e = 0; e < edges.num_rows; e++) {
            std::fprintf(out, "L:%f, R:%f, P:%lld, C:%lld\n", edges.left[e], edges.right[e],
                         static_cast<long long>(edges.parent[e]),
                         static_cast<long long>(edges.child[e]));
        }
        std::fprintf(out, "===\nNodes\n===\n");
        const rmx_node_table_t &nodes = tables_->nodes;
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            std::fprintf(out, "ID:%d, Time:%f, Flag:%lld Sample set:%d\n", static_cast<int>(u),
                         nodes.time[u], static_cast<long long>(nodes.flags[u]),
                         static_cast<int>(sample_set_[u]));
        }
        std::fprintf(out, "===\nAncestral map\n===\n");
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            std::fprintf(out, "Node %lld: ", static_cast<long long>(u));
            for (const AncestralSegment *x = head_[u]; x != nullptr; x = x->next) {
                std::fprintf(out, "(%f,%f->%lld)", x->left, x->right,
                             static_cast<long long>(x->sample));
            }
            std::fprintf(out, "\n");
        }
        rmx_identity_segments_print_state(result_, out);
    }

  private:
    // Adds a piece at the end of u's list; u must be a valid node, which is not checked here.
    // Touching pieces are not merged: (0, 4) and (4, 10) of one sample stay apart, are each
    // measured against min_span and can give two segments.
    int append(rmx_id_t u, double left, double right, rmx_id_t sample) {
        AncestralSegment *x =
            static_cast<AncestralSegment *>(rmx_blkalloc_get(&heap_, sizeof(AncestralSegment)));
        if (x == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        *x = AncestralSegment{left, right, nullptr, sample};
        if (tail_[u] == nullptr) {
            head_[u] = x;
        } else {
            tail_[u]->next = x;
        }
        tail_[u] = x;
        return 0;
    }

    const rmx_table_collection_t *tables_;
    rmx_identity_segments_t *result_;
    // Exclusive: an overlap must be longer than this.
    const double min_span_;
    // Inclusive: parents of exactly this age still count.
    const double max_time_;
    const bool finding_between_;
    rmx_blkalloc_t heap_;
    // The set number of each node, or RMX_NULL for nodes that are not samples in this search.
    Buffer<rmx_id_t> sample_set_;
    // First and last piece per node. Both are null for an empty list, and append keeps them in
    // step.
    Buffer<AncestralSegment *> head_;
    Buffer<AncestralSegment *> tail_;
    Buffer<QueuedPiece> queue_;
};

template <class AssignSets>
int find_ibd(const rmx_table_collection_t *tables, rmx_identity_segments_t *result, double min_span,
             double max_time, rmx_flags_t options, bool between, AssignSets assign_sets) {
    // The result is initialised before anything else is looked at, so that it can be freed
    // after any failure.
    if (int bad = rmx::check_required({result}); bad != 0) {
        // A null result cannot be initialised, so this is the one failure that leaves nothing to
        // free.
        return bad;
    }
    // Null tables are tolerated for this one step, with a node count of zero, and refused right
    // after it.
    int ret = init_result(result, tables == nullptr ? 0 : tables->nodes.num_rows, options);
    if (ret == 0) {
        ret = rmx::check_required({tables});
    }
    if (ret != 0) {
        return ret;
    }
    // Written so that NaN fails too.
    if (!(min_span >= 0) || !(max_time >= 0)) {
        // An infinite max_time passes this check and means no time limit, since no parent is
        // older.
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    IbdFinder finder(tables, result, min_span, max_time, between);
    ret = finder.setup();
    if (ret == 0) {
        // Samples can be marked only after setup has created the per-node arrays, and must be
        // marked before run reads them.
        ret = assign_sets(finder);
    }
    if (ret == 0) {
        ret = finder.run();
    }
    if (ret == 0 && (options & RMX_DEBUG)) {
        finder.print_state(rmx_get_debug_stream());
    }
    return ret;
}

rmx_identity_segment_list_t *list_of(const rmx_avl_node_int_t *node) {
    return static_cast<rmx_identity_segment_list_t *>(node->value);
}

// The stored pairs in key order, through an array of tree nodes taken for the call.
template <class Visit> int visit_pairs(const rmx_identity_segments_t *self, Visit visit) {
    // Without stored pairs the tree is empty, which would look like a search that found nothing,
    // so this is reported as an error.
    if (!self->store_pairs) {
        return RMX_ERR_IBD_PAIRS_NOT_STORED;
    }
    Buffer<rmx_avl_node_int_t *> nodes;
    if (nodes.allocate(self->pairs.size) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    rmx_avl_tree_int_ordered_nodes(&self->pairs, nodes.get());
    const int64_t n = static_cast<int64_t>(self->num_nodes);
    // With zero nodes there are no pairs either, so the divisions by n are never reached.
    for (size_t j = 0; j < self->pairs.size; j++) {
        const int64_t key = nodes[j]->key;
        // Undoes pair_key: with n = 10, key 27 is visited as (2, 7). The smaller id comes first,
        // and key order sorts by the first id, then by the second.
        visit(j, static_cast<rmx_id_t>(key / n), static_cast<rmx_id_t>(key % n), nodes[j]);
    }
    return 0;
}

} // namespace
} // namespace rmx

extern "C" {

// Compares all chosen samples with each other. Null samples selects the flagged nodes and ignores
// num_samples; a non-null array with num_samples 0 selects none and gives an empty result.
RMX_API int rmx_table_collection_ibd_within(const rmx_table_collection_t *self,
                                            rmx_identity_segments_t *result,
                                            const rmx_id_t *samples, rmx_size_t num_samples,
                                            double min_span, double max_time, rmx_flags_t options) {
    try {
        return rmx::find_ibd(self, result, min_span, max_time, options, false,
                             [&](rmx::IbdFinder &finder) {
                                 if (samples == nullptr) {
                                     return finder.add_flagged_samples();
                                 }
                                 for (rmx_size_t j = 0; j < num_samples; j++) {
                                     int ret = finder.add_sample(samples[j], 0);
                                     if (ret != 0) {
                                         return ret;
                                     }
                                 }
                                 return 0;
                             });
    } catch (const std::bad_alloc &) {
        // C callers cannot handle a C++ exception, so it is turned into an error code at this
        // boundary.
        return RMX_ERR_NO_MEMORY;
    }
}

// Compares samples of different sets only. The sets lie end to end in sample_sets: sizes {2, 1}
// with nodes {4, 7, 9} put 4 and 7 in set 0 and 9 in set 1, so only (4, 9) and (7, 9) can be
// reported.
RMX_API int rmx_table_collection_ibd_between(const rmx_table_collection_t *self,
                                             rmx_identity_segments_t *result,
                                             rmx_size_t num_sample_sets,
                                             const rmx_size_t *sample_set_sizes,
                                             const rmx_id_t *sample_sets, double min_span,
                                             double max_time, rmx_flags_t options) {
    try {
        return rmx::find_ibd(
            self, result, min_span, max_time, options, true, [&](rmx::IbdFinder &finder) {
                if (num_sample_sets > 0 && (sample_set_sizes == nullptr)) {
                    return RMX_ERR_BAD_PARAM_VALUE;
                }
                // Runs on across the sets and is not reset, because the node array is one flat
                // sequence.
                rmx_size_t k = 0;
                for (rmx_size_t i = 0; i < num_sample_sets; i++) {
                    // Empty sets are allowed, so a null node array is refused only once a set
                    // needs a node from it.
                    if (sample_set_sizes[i] > 0 && sample_sets == nullptr) {
                        return RMX_ERR_BAD_PARAM_VALUE;
                    }
                    for (rmx_size_t j = 0; j < sample_set_sizes[i]; j++) {
                        int ret = finder.add_sample(sample_sets[k++], static_cast<rmx_id_t>(i));
                        if (ret != 0) {
                            return ret;
                        }
                    }
                }
                return 0;
            });
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

RMX_API rmx_size_t rmx_identity_segments_get_num_segments(const rmx_identity_segments_t *self) {
    return self->num_segments;
}

RMX_API double rmx_identity_segments_get_total_span(const rmx_identity_segments_t *self) {
    return self->total_span;
}

// Stays at zero when pairs are not stored, whereas get_keys and get_items return an error in that
// case.
RMX_API rmx_size_t rmx_identity_segments_get_num_pairs(const rmx_identity_segments_t *self) {
    return self->pairs.size;
}

// Fills pairs with two ids per stored pair, so the array needs room for twice the number of pairs.
RMX_API int rmx_identity_segments_get_keys(const rmx_identity_segments_t *self, rmx_id_t *pairs) {
    try {
        // The argument list is evaluated before check_required can refuse a null self, hence the
        // conditional around the size.
        if (int bad = rmx::check_required({self, {pairs, self == nullptr ? 0 : self->pairs.size}});
            bad != 0) {
            return bad;
        }
        return rmx::visit_pairs(self,
                                [&](size_t j, rmx_id_t a, rmx_id_t b, const rmx_avl_node_int_t *) {
                                    pairs[2 * j] = a;
                                    pairs[2 * j + 1] = b;
                                });
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Entry j of lists belongs to the ids at 2 * j and 2 * j + 1. The lists are not copied: they stay
// in the result's heap and become invalid when it is freed.
RMX_API int rmx_identity_segments_get_items(const rmx_identity_segments_t *self, rmx_id_t *pairs,
                                            rmx_identity_segment_list_t **lists) {
    try {
        if (int bad = rmx::check_required({self,
                                           {pairs, self == nullptr ? 0 : self->pairs.size},
                                           {lists, self == nullptr ? 0 : self->pairs.size}});
            bad != 0) {
            return bad;
        }
        return rmx::visit_pairs(
            self, [&](size_t j, rmx_id_t a, rmx_id_t b, const rmx_avl_node_int_t *node) {
                pairs[2 * j] = a;
                pairs[2 * j + 1] = b;
                lists[j] = rmx::list_of(node);
            });
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Looks up one pair, in either order of its ids. A pair without segments is not an error: the call
// returns 0 and sets *list to null. On an error *list is left untouched.
RMX_API int rmx_identity_segments_get(const rmx_identity_segments_t *self, rmx_id_t a, rmx_id_t b,
                                      rmx_identity_segment_list_t **list) {
    if (int bad = rmx::check_required({self, list}); bad != 0) {
        return bad;
    }
    // Negative ids are ruled out first, so the cast of the larger one is exact.
    if (a < 0 || b < 0 || static_cast<rmx_size_t>(std::max(a, b)) >= self->num_nodes) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    if (a == b) {
        return RMX_ERR_SAME_NODES_IN_PAIR;
    }
    // Must match the order record_segment uses, or the key would not be found.
    if (a > b) {
        std::swap(a, b);
    }
    if (!self->store_pairs) {
        return RMX_ERR_IBD_PAIRS_NOT_STORED;
    }
    const rmx_avl_node_int_t *node =
        rmx_avl_tree_int_search(&self->pairs, rmx::pair_key(self, a, b));
    *list = node == nullptr ? nullptr : rmx::list_of(node);
    return 0;
}

// Also ends the life of every list and segment handed out by get and get_items. The totals and
// storage flags keep their values.
RMX_API int rmx_identity_segments_free(rmx_identity_segments_t *self) {
    rmx_blkalloc_free(&self->heap);
    rmx_avl_tree_int_free(&self->pairs);
    // The tree's nodes lived in the allocator just released.
    rmx_avl_tree_int_init(&self->pairs);
    return 0;
}

RMX_API void rmx_identity_segments_print_state(const rmx_identity_segments_t *self, FILE *out) {
    std::fprintf(out, "===\nIBD Result\n===\n");
    std::fprintf(out, "total_span     = %f\n", self->total_span);
    std::fprintf(out, "num_segments   = %lld\n", static_cast<long long>(self->num_segments));
    std::fprintf(out, "store_pairs    = %d\n", self->store_pairs ? 1 : 0);
    std::fprintf(out, "store_segments = %d\n", self->store_segments ? 1 : 0);
    if (self->store_pairs) {
        std::fprintf(out, "num_keys       = %d\n", static_cast<int>(self->pairs.size));
        // Printed without an index array, so that printing needs no allocation.
        struct Walk {
            // Visits the left subtree, the node, then the right subtree, which prints pairs in
            // ascending key order. The recursion goes no deeper than the height of the balanced
            // tree.
            static void in_order(const rmx_identity_segments_t *self,
                                 const rmx_avl_node_int_t *node, FILE *out) {
                if (node == nullptr) {
                    return;
                }
                in_order(self, node->llink, out);
                const int64_t n = static_cast<int64_t>(self->num_nodes);
                const rmx_identity_segment_list_t *list = rmx::list_of(node);
                std::fprintf(out, "%lld\t(%d,%d) n=%d total_span=%f\t",
                             static_cast<long long>(node->key), static_cast<int>(node->key / n),
                             static_cast<int>(node->key % n), static_cast<int>(list->num_segments),
                             list->total_span);
                if (self->store_segments) {
                    for (const rmx_identity_segment_t *s = list->head; s != nullptr; s = s->next) {
                        std::fprintf(out, "(%f, %f)->%d, ", s->left, s->right,
                                     static_cast<int>(s->node));
                    }
                }
                std::fprintf(out, "\n");
                in_order(self, node->rlink, out);
            }
        };
        Walk::in_order(self, rmx_avl_tree_int_get_root(&self->pairs), out);
    }
    std::fprintf(out, "Segment memory\n");
    rmx_blkalloc_print_state(&self->heap, out);
}

} // extern "C"
