// Two rewrites of a tree sequence's edges that return a new tree sequence: splitting every
// edge that spans a time through a new node at that time, and extending the spans of
// ancestral nodes into neighbouring trees where their paths there can be merged.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// An rmx_malloc'd table collection, ready to be adopted by a tree sequence.
struct OwnedCollection {
    rmx_table_collection_t *tables = nullptr;
    // Runs on every early return, so callers can bail out with an error code at any point; a null
    // pointer means nothing is owned, either before allocate() or after hand_to().
    ~OwnedCollection() {
        if (tables != nullptr) {
            rmx_table_collection_free(tables);
            rmx_free(tables);
        }
    }
    int allocate() {
        tables = static_cast<rmx_table_collection_t *>(rmx_malloc(sizeof(rmx_table_collection_t)));
        if (tables == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        // Zeroed at once because the destructor frees the collection even when a later step fails
        // before its tables have been filled.
        std::memset(tables, 0, sizeof(*tables));
        return 0;
    }
    // Builds output from the collection, which it adopts whatever happens.
    int hand_to(rmx_treeseq_t *output) {
        rmx_table_collection_t *t = tables;
        // The pointer is dropped before the init call, so a failing init cannot lead to a second
        // free from the destructor.
        tables = nullptr;
        return rmx_treeseq_init(output, t, RMX_TAKE_OWNERSHIP | RMX_TS_INIT_BUILD_INDEXES);
    }
};

struct Metadata {
    const char *data;
    rmx_size_t length;
};

// Returns a view into the table's own buffer, not a copy. The length is the gap between
// neighbouring offsets: with offsets 0, 3, 7, edge 1 starts at 3 and has length 4. A table without
// an offset column gives an empty view.
Metadata edge_metadata(const rmx_edge_table_t &edges, rmx_size_t e) {
    if (edges.metadata_offset == nullptr) {
        return Metadata{nullptr, 0};
    }
    const rmx_size_t start = edges.metadata_offset[e];
    return Metadata{edges.metadata + start, edges.metadata_offset[e + 1] - start};
}

// A mutation whose time is unknown is treated as being as old as the node it sits on.
double mutation_time(const rmx_table_collection_t *tables, rmx_size_t j) {
    const double t = tables->mutations.time[j];
    return rmx_is_unknown_time(t) ? tables->nodes.time[tables->mutations.node[j]] : t;
}

} // namespace

// Copies all tables, then writes the edge table afresh from the input's rows, two rows for each
// edge that crosses the given time and one for the rest. Mutations on the upper part of a split
// edge move to its new node, and the result is sorted and indexed into the output.
extern "C" int rmx_treeseq_split_edges(const rmx_treeseq_t *self, double time, rmx_flags_t flags,
                                       rmx_id_t population, const char *metadata,
                                       rmx_size_t metadata_length, rmx_flags_t options,
                                       rmx_treeseq_t *output) {
    if (int bad = rmx::check_required({output}); bad != 0) {
        return bad;
    }
    (void)options;
    // The output is cleared before the other arguments are checked, so it is in a known state
    // whenever a later check fails.
    std::memset(output, 0, sizeof(*output));
    if (int bad = rmx::check_required({self, {metadata, metadata_length}}); bad != 0) {
        return bad;
    }
    const rmx_table_collection_t *in = self->tables;
    OwnedCollection copy;
    // Maps an input edge id to the node inserted on it, or to null if the edge was not split; the
    // mutation loop below relies on it.
    rmx::Buffer<rmx_id_t> new_node;
    int ret = copy.allocate();
    if (ret == 0) {
        ret = new_node.allocate_filled(in->edges.num_rows, RMX_NULL);
    }
    if (ret == 0) {
        ret = rmx_treeseq_copy_tables(self, copy.tables, 0);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_table_collection_t *tables = copy.tables;
    if (in->migrations.num_rows > 0) {
        return RMX_ERR_MIGRATIONS_NOT_SUPPORTED;
    }
    // A population of -1 passes as "none"; with 3 populations the accepted values are -1, 0, 1 and
    // 2.
    if (population < -1 ||
        (population >= 0 && static_cast<rmx_size_t>(population) >= in->populations.num_rows)) {
        return RMX_ERR_POPULATION_OUT_OF_BOUNDS;
    }
    if (!std::isfinite(time)) {
        return RMX_ERR_TIME_NONFINITE;
    }
    // Only the copy's edges are emptied. The loop reads from the input's tables, so appending
    // nodes and edges to the copy cannot disturb what is being read.
    ret = rmx_edge_table_clear(&tables->edges);
    if (ret != 0) {
        return ret;
    }
    const double *node_time = in->nodes.time;
    for (rmx_size_t e = 0; e < in->edges.num_rows; e++) {
        const double left = in->edges.left[e];
        const double right = in->edges.right[e];
        const rmx_id_t p = in->edges.parent[e];
        rmx_id_t c = in->edges.child[e];
        const Metadata md = edge_metadata(in->edges, e);
        // Both comparisons are strict, so an edge with an end exactly at the time is left whole
        // and no zero-length branch arises. Splitting at 1 an edge from child time 0 to parent
        // time 3 gives one edge from 0 to 1 and another from 1 to 3. Every split edge gets a node
        // of its own, even when edges share a child.
        if (node_time[c] < time && time < node_time[p]) {
            const rmx_id_t u = rmx_node_table_add_row(&tables->nodes, flags, time, population,
                                                      RMX_NULL, metadata, metadata_length);
            if (u < 0) {
                return u;
            }
            const rmx_id_t r =
                rmx_edge_table_add_row(&tables->edges, left, right, u, c, md.data, md.length);
            if (r < 0) {
                return r;
            }
            new_node[e] = u;
            // With the new node as child, the common add below writes the upper half, with the
            // same span and metadata as the lower half.
            c = u;
        }
        const rmx_id_t r =
            rmx_edge_table_add_row(&tables->edges, left, right, p, c, md.data, md.length);
        if (r < 0) {
            return r;
        }
    }
    for (rmx_size_t j = 0; j < tables->mutations.num_rows; j++) {
        rmx_mutation_t mutation;
        // Read from the input sequence, because the edge id it reports must be an input id to
        // index new_node.
        ret = rmx_treeseq_get_mutation(self, static_cast<rmx_id_t>(j), &mutation);
        if (ret != 0) {
            return ret;
        }
        // With a split at 1, a mutation at time 2 or exactly 1 moves to the new node, while one at
        // 0.5 stays on the old child. Mutations without an edge above them are left alone.
        if (mutation.edge != RMX_NULL && new_node[mutation.edge] != RMX_NULL &&
            mutation_time(in, j) >= time) {
            tables->mutations.node[j] = new_node[mutation.edge];
        }
    }
    // Sites and mutations keep their order: only edges need sorting.
    rmx_bookmark_t start;
    // The zeroed bookmark leaves the edge start at 0, so the whole edge table is sorted; this is
    // needed because the new parents were written in input edge order, whatever their times.
    std::memset(&start, 0, sizeof(start));
    start.sites = tables->sites.num_rows;
    start.mutations = tables->mutations.num_rows;
    ret = rmx_table_collection_sort(tables, &start, 0);
    if (ret != 0) {
        return ret;
    }
    return copy.hand_to(output);
}

// ------------------------------------------------------------------ haplotype extension

namespace {

// What the current step did to an edge: nothing, a moved end, or a freshly added row. On the
// entering list, EXTENDED marks an edge whose start was pushed on to the next breakpoint.
enum ItemState : int { UNTOUCHED = 0, EXTENDED = 1, ADDED = 2 };

struct EdgeItem {
    rmx_id_t edge;
    int state;
};

// A growable list of edge items; the pass keeps two, the edges leaving and entering at the
// current breakpoint.
class EdgeList {
  public:
    int append(rmx_id_t edge, int state) {
        if (size_ == items_.size()) {
            // Capacity grows 0, 64, 192, 448 and so on; the constant makes the first append work
            // from an empty buffer.
            const int ret = items_.resize(items_.size() * 2 + 64);
            if (ret != 0) {
                return ret;
            }
        }
        items_[size_++] = EdgeItem{edge, state};
        return 0;
    }
    EdgeItem *begin() const { return items_.get(); }
    EdgeItem *end() const { return items_.get() + size_; }
    rmx_size_t size() const { return size_; }
    // Drops the untouched items and resets the others to untouched.
    void keep_touched() {
        rmx_size_t k = 0;
        for (rmx_size_t j = 0; j < size_; j++) {
            if (items_[j].state != UNTOUCHED) {
                items_[k++] = EdgeItem{items_[j].edge, UNTOUCHED};
            }
        }
        size_ = k;
    }
    // Linear search; null when the edge is absent. Use the pointer before the next append, which
    // may resize the buffer.
    EdgeItem *find(rmx_id_t edge) const {
        for (rmx_size_t j = 0; j < size_; j++) {
            if (items_[j].edge == edge) {
                return &items_[j];
            }
        }
        return nullptr;
    }
    void clear() { size_ = 0; }

  private:
    rmx::Buffer<EdgeItem> items_;
    rmx_size_t size_ = 0;
};

// Sweeps the trees in one direction and, at each breakpoint, carries nodes of the previous tree
// into the current one where the paths can be merged. The last_ arrays describe the previous tree
// and the next_ arrays the current one, including merges already made. parent_out_ and parent_in_
// hold just the links that leave or enter at this breakpoint. Call init() successfully before
// run().
class HaplotypeExtender {
  public:
    // Both pointers are borrowed and must outlive the extender. Trees are walked on the sequence
    // while edges are changed in the collection, so both must describe the same nodes.
    HaplotypeExtender(rmx_table_collection_t *tables, const rmx_treeseq_t *ts)
        : tables_(tables), ts_(ts), num_nodes_(tables->nodes.num_rows) {}

    int init() {
        const rmx_size_t N = num_nodes_;
        int ret = parent_in_.allocate(N);
        if (ret == 0) {
            ret = parent_out_.allocate(N);
        }
        if (ret == 0) {
            ret = last_nodes_edge_.allocate(N);
        }
        if (ret == 0) {
            ret = next_nodes_edge_.allocate(N);
        }
        if (ret == 0) {
            ret = last_degree_.allocate(N);
        }
        if (ret == 0) {
            ret = next_degree_.allocate(N);
        }
        if (ret == 0) {
            ret = not_sample_.allocate(N);
        }
        if (ret == 0) {
            for (rmx_size_t u = 0; u < N; u++) {
                not_sample_[u] = !(tables_->nodes.flags[u] & RMX_NODE_IS_SAMPLE);
            }
        }
        return ret;
    }

    // One pass over the working tree sequence in direction +1 or -1; new and lengthened
    // edges go into the collection's edge table.
    int run(int direction, bool debug) {
        direction_ = direction;
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            parent_in_[u] = RMX_NULL;
            parent_out_[u] = RMX_NULL;
            last_nodes_edge_[u] = RMX_NULL;
            next_nodes_edge_[u] = RMX_NULL;
            last_degree_[u] = 0;
            next_degree_[u] = 0;
        }
        edges_out_.clear();
        edges_in_.clear();
        // Starting from the sequence's own rows makes edge ids in the collection match those in
        // the tree position's order; rows added later get higher ids.
        int ret = rmx_edge_table_copy(&ts_->tables->edges, &tables_->edges, RMX_NO_INIT);
        if (ret != 0) {
            return ret;
        }
        rmx::Record<rmx_tree_position_t, rmx_tree_position_free> pos;
        ret = rmx_tree_position_init(pos.get(), ts_);
        if (ret != 0) {
            return ret;
        }
        while (direction_ > 0 ? rmx_tree_position_next(pos.get())
                              : rmx_tree_position_prev(pos.get())) {
            ret = step(*pos.get());
            if (ret != 0) {
                return ret;
            }
        }
        if (debug) {
            print_state(rmx_get_debug_stream());
        }
        return 0;
    }

  private:
    // The end of an edge that the sweep reaches first: the left one going forward, the right one
    // going backward. It returns a reference so that callers can move that end, and looks the
    // column up anew each time because adding rows may reallocate it.
    double &near_end(rmx_id_t e) const {
        return direction_ > 0 ? tables_->edges.left[e] : tables_->edges.right[e];
    }
    double &far_end(rmx_id_t e) const {
        return direction_ > 0 ? tables_->edges.right[e] : tables_->edges.left[e];
    }
    rmx_id_t child(rmx_id_t e) const { return tables_->edges.child[e]; }
    rmx_id_t parent(rmx_id_t e) const { return tables_->edges.parent[e]; }
    double time(rmx_id_t u) const {
        // A path that has run past its root compares as older than any node, so the other path can
        // go on climbing.
        return u == RMX_NULL ? std::numeric_limits<double>::infinity() : tables_->nodes.time[u];
    }
    // The node has no edges in the current tree, so it can be inserted there without conflicting
    // with another position. Samples are excluded.
    bool eligible_out(rmx_id_t x) const {
        return x != RMX_NULL && next_degree_[x] == 0 && not_sample_[x];
    }
    // The mirror case: a node of the current tree that has no edges in the previous one.
    bool eligible_in(rmx_id_t x) const {
        return x != RMX_NULL && last_degree_[x] == 0 && not_sample_[x];
    }

    // First brings the last_ arrays up to date with the outcome of the previous step, then loads
    // the edges that leave and enter here, and finally looks for merges.
    int step(const rmx_tree_position_t &pos) {
        left_ = pos.interval.left;
        right_ = pos.interval.right;
        for (const EdgeItem &item : edges_out_) {
            const rmx_id_t c = child(item.edge);
            const rmx_id_t p = parent(item.edge);
            parent_out_[c] = RMX_NULL;
            // An added edge became part of the tree just passed and an untouched one left it. An
            // extended edge stayed in place, so the last_ arrays already hold it.
            if (item.state == ADDED) {
                last_nodes_edge_[c] = item.edge;
                last_degree_[c]++;
                last_degree_[p]++;
            } else if (item.state == UNTOUCHED) {
                last_nodes_edge_[c] = RMX_NULL;
                last_degree_[c]--;
                last_degree_[p]--;
            }
        }
        edges_out_.keep_touched();
        for (const EdgeItem &item : edges_in_) {
            const rmx_id_t c = child(item.edge);
            const rmx_id_t p = parent(item.edge);
            parent_in_[c] = RMX_NULL;
            // Edges cut back at the previous step have not entered yet, and edges cut to nothing
            // never will. This loop must follow the one over leaving edges, which nulls the entry
            // of a child that changes parent.
            if (item.state == UNTOUCHED && near_end(item.edge) != far_end(item.edge)) {
                last_nodes_edge_[c] = item.edge;
                last_degree_[c]++;
                last_degree_[p]++;
            }
        }
        edges_in_.keep_touched();

        // Edges emptied by earlier merges are skipped: they were already taken out of the current
        // tree, and removing them again would upset the degrees.
        int ret = append_range(pos.out, &edges_out_, true);
        if (ret != 0) {
            return ret;
        }
        for (const EdgeItem &item : edges_out_) {
            const rmx_id_t c = child(item.edge);
            const rmx_id_t p = parent(item.edge);
            parent_out_[c] = p;
            next_nodes_edge_[c] = RMX_NULL;
            next_degree_[c]--;
            next_degree_[p]--;
        }
        ret = append_range(pos.in, &edges_in_, false);
        if (ret != 0) {
            return ret;
        }
        for (const EdgeItem &item : edges_in_) {
            const rmx_id_t c = child(item.edge);
            const rmx_id_t p = parent(item.edge);
            parent_in_[c] = p;
            next_nodes_edge_[c] = item.edge;
            next_degree_[c]++;
            next_degree_[p]++;
        }
        return extend();
    }

    // Going backward, the range counts down and its stop lies below its start; the stop is
    // excluded in both directions.
    int append_range(const rmx_edge_range_t &range, EdgeList *list, bool skip_empty) {
        const bool forward = direction_ > 0;
        for (rmx_id_t k = range.start; forward ? k < range.stop : k > range.stop;
             k += forward ? 1 : -1) {
            const rmx_id_t e = range.order[k];
            if (skip_empty && near_end(e) == far_end(e)) {
                continue;
            }
            const int ret = list->append(e, UNTOUCHED);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }

    // Rounds of merges, cheapest paths first: a round merges every candidate whose cost is
    // within the threshold and raises the threshold to the least cost left above it.
    int extend() {
        float threshold = 0;
        for (;;) {
            bool above = false;
            float least_above = std::numeric_limits<float>::infinity();
            // Merging appends to edges_out but never to edges_in, so the bound is fixed.
            for (rmx_size_t j = 0; j < edges_in_.size(); j++) {
                const rmx_id_t c = child(edges_in_.begin()[j].edge);
                // A node that is absent from the previous tree has no path there to merge with.
                if (last_degree_[c] < 1) {
                    continue;
                }
                float cost = 0;
                // Scanned again in every round, because merges made since then change the links
                // and degrees it depends on.
                if (!scan(c, &cost)) {
                    continue;
                }
                if (cost <= threshold) {
                    const int ret = merge(c);
                    if (ret != 0) {
                        return ret;
                    }
                } else {
                    above = true;
                    least_above = cost < least_above ? cost : least_above;
                }
            }
            if (!above) {
                return 0;
            }
            // If the remaining costs are 1 and 3, the next rounds run with thresholds 1 and 3,
            // unless merges change the costs on the way.
            threshold = least_above;
        }
    }

    // Walks up the previous tree's path (out) and the next tree's path (in) from c together
    // through eligible nodes; true when they meet at a node after at least one out step.
    bool scan(rmx_id_t c, float *cost) const {
        rmx_id_t a = parent_out_[c];
        rmx_id_t b = parent_in_[c];
        rmx_id_t below = c;
        int out_steps = 0;
        if (a == RMX_NULL && b == RMX_NULL) {
            return false;
        }
        for (;;) {
            if (eligible_out(a) && time(a) < time(b)) {
                if (parent_out_[below] != a) {
                    *cost += 1;
                }
                below = a;
                a = parent_out_[a];
                out_steps++;
            } else if (eligible_in(b) && time(b) < time(a)) {
                if (parent_in_[below] != b) {
                    *cost += 1;
                }
                below = b;
                b = parent_in_[b];
            } else {
                break;
            }
            if (a == RMX_NULL && b == RMX_NULL) {
                return false;
            }
        }
        // Different nodes of equal time stop the walk without a meeting. Without an out step, the
        // previous tree has no node to contribute, so there would be nothing to extend.
        return a == b && a != RMX_NULL && out_steps > 0;
    }

    // Requires that scan(c) has just returned true, and follows the same route: the strict time
    // comparisons exclude each other, so testing the in path first changes nothing. For paths 0,
    // 5, 8 and 0, 6, 8 it lengthens 0 to 5, adds 5 to 6 and keeps 6 to 8.
    int merge(rmx_id_t c) {
        rmx_id_t below = c;
        rmx_id_t a = parent_out_[c];
        rmx_id_t b = parent_in_[c];
        for (;;) {
            if (eligible_in(b) && time(b) < time(a)) {
                const rmx_id_t next = parent_in_[b];
                const int ret = add_or_extend(b, below);
                if (ret != 0) {
                    return ret;
                }
                below = b;
                b = next;
            } else if (eligible_out(a) && time(a) < time(b)) {
                const rmx_id_t next = parent_out_[a];
                const int ret = add_or_extend(a, below);
                if (ret != 0) {
                    return ret;
                }
                below = a;
                a = next;
            } else {
                rmx_bug_assert(a == b);
                return add_or_extend(a, below);
            }
        }
    }

    // Makes q the parent of c on the current tree, lengthening c's edge to q in the previous
    // tree when there is one, and cutting c's entering edge back to the boundary.
    int add_or_extend(rmx_id_t q, rmx_id_t c) {
        const rmx_id_t current = next_nodes_edge_[c];
        // The current tree already has this link, as happens where the merged path follows the
        // entering one.
        if (current != RMX_NULL && parent(current) == q) {
            return 0;
        }
        // The boundary of the current interval that the sweep will reach next.
        const double z = direction_ > 0 ? right_ : left_;
        rmx_id_t e;
        if (q == parent_out_[c]) {
            e = last_nodes_edge_[c];
            // Going forward over the interval 10 to 20, an edge on 0 to 10 now covers 0 to 20. It
            // stays on the leaving list, to leave at 20 instead.
            far_end(e) = z;
            EdgeItem *item = edges_out_.find(e);
            rmx_bug_assert(item != nullptr);
            item->state = EXTENDED;
        } else {
            // No edge of the previous tree links these two nodes, so a new row without metadata
            // covers just the current interval.
            e = rmx_edge_table_add_row(&tables_->edges, left_, right_, q, c, nullptr, 0);
            if (e < 0) {
                return e;
            }
            const int ret = edges_out_.append(e, ADDED);
            if (ret != 0) {
                return ret;
            }
        }
        next_nodes_edge_[c] = e;
        next_degree_[c]++;
        next_degree_[q]++;
        // Clearing the link marks it as used, so that later scans do not follow it again.
        parent_out_[c] = RMX_NULL;
        if (parent_in_[c] != RMX_NULL) {
            rmx_bug_assert(current != RMX_NULL);
            // Going forward over 10 to 20, an entering edge on 10 to 50 becomes 20 to 50 and is
            // marked to enter at 20. One that ended at 20 is now empty, stays unmarked and is
            // dropped after the pass.
            near_end(current) = z;
            if (near_end(current) != far_end(current)) {
                EdgeItem *item = edges_in_.find(current);
                rmx_bug_assert(item != nullptr);
                item->state = EXTENDED;
            }
            // The child swaps one parent for another, so its own degree ends up unchanged, while
            // the old parent loses one and q has gained one.
            next_degree_[c]--;
            next_degree_[parent_in_[c]]--;
            parent_in_[c] = RMX_NULL;
        }
        return 0;
    }

    void print_edge(FILE *out, rmx_id_t e) const {
        if (e == RMX_NULL) {
            std::fprintf(out, "(null);");
        } else {
            std::fprintf(out, "(%d->%d, %.1f-%.1f)", child(e), parent(e), tables_->edges.left[e],
                         tables_->edges.right[e]);
        }
    }

    void print_list(FILE *out, const EdgeList &list) const {
        std::fprintf(out, "Edge list:\n");
        int j = 0;
        for (const EdgeItem &item : list) {
            std::fprintf(out, "  %d: %d (%d); ", j++, item.edge, item.state);
            if (item.edge == RMX_NULL) {
                std::fprintf(out, "(null)");
            } else {
                std::fprintf(out, "%d->%d on [%.1f, %.1f)", child(item.edge), parent(item.edge),
                             tables_->edges.left[item.edge], tables_->edges.right[item.edge]);
            }
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "length = %d\n", static_cast<int>(list.size()));
    }

    void print_state(FILE *out) const {
        std::fprintf(out, "\n======= haplotype extender ===========\n");
        std::fprintf(out, "parent in:\n");
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            std::fprintf(out, "   %d: %d\n", static_cast<int>(u), parent_in_[u]);
        }
        std::fprintf(out, "parent out:\n");
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            std::fprintf(out, "   %d: %d\n", static_cast<int>(u), parent_out_[u]);
        }
        std::fprintf(out, "last nodes edge:\n");
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            std::fprintf(out, "   %d: %d, ", static_cast<int>(u), last_nodes_edge_[u]);
            print_edge(out, last_nodes_edge_[u]);
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "next nodes edge:\n");
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            std::fprintf(out, "   %d: %d, ", static_cast<int>(u), next_nodes_edge_[u]);
            print_edge(out, next_nodes_edge_[u]);
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "edges out:\n");
        print_list(out, edges_out_);
        std::fprintf(out, "edges in:\n");
        print_list(out, edges_in_);
    }

    rmx_table_collection_t *tables_;
    const rmx_treeseq_t *ts_;
    // Stays valid for the whole pass, as a pass adds edges but no nodes.
    rmx_size_t num_nodes_;
    int direction_ = 1;
    double left_ = 0;
    double right_ = 0;
    rmx::Buffer<rmx_id_t> parent_in_, parent_out_, last_nodes_edge_, next_nodes_edge_;
    // Each edge counts at both its child and its parent, so zero means that the node is not
    // connected in that tree.
    rmx::Buffer<int64_t> last_degree_, next_degree_;
    rmx::Buffer<bool> not_sample_;
    EdgeList edges_out_, edges_in_;
};

// Joins consecutive rows of one parent and child that meet, then drops empty rows.
int merge_and_drop_edges(rmx_edge_table_t *edges) {
    const rmx_size_t M = edges->num_rows;
    // Rows on 0 to 10 and 10 to 20 become 0 to 20 and an empty 20 to 20, which the filter below
    // removes. Writing the bound as j + 1 < M keeps an empty table from wrapping the unsigned
    // count.
    for (rmx_size_t j = 0; j + 1 < M; j++) {
        if (edges->parent[j] == edges->parent[j + 1] && edges->child[j] == edges->child[j + 1] &&
            edges->right[j] == edges->left[j + 1]) {
            edges->right[j] = edges->right[j + 1];
            edges->left[j + 1] = edges->right[j + 1];
        }
    }
    rmx::Buffer<rmx_bool_t> keep;
    int ret = keep.allocate(M);
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t j = 0; j < M; j++) {
        // Also removes the edges that the pass cut back to nothing.
        keep[j] = edges->left[j] < edges->right[j];
    }
    return rmx_edge_table_keep_rows(edges, keep.get(), 0, nullptr);
}

// Rebuilds the working tree sequence from the collection after a pass.
int rebuild(rmx_table_collection_t *tables, rmx_treeseq_t *working) {
    int ret = merge_and_drop_edges(&tables->edges);
    // The old sequence is released and zeroed even when the merge failed, so the caller's later
    // cleanup does not free it twice.
    rmx_treeseq_free(working);
    std::memset(working, 0, sizeof(*working));
    if (ret == 0) {
        // The pass moved edge ends and appended rows at the end of the table, so the order has to
        // be restored before indexes are built.
        ret = rmx_table_collection_sort(tables, nullptr, 0);
    }
    if (ret == 0) {
        // Ownership is not passed on, since the caller goes on editing the same collection in the
        // next pass.
        ret = rmx_treeseq_init(working, tables, RMX_TS_INIT_BUILD_INDEXES);
    }
    return ret;
}

// Puts each mutation on the oldest node of its lineage that is not older than it.
int reattach_mutations(rmx_table_collection_t *tables, const rmx_treeseq_t *working) {
    rmx::Record<rmx_tree_t, rmx_tree_free> tree;
    int ret = rmx_tree_init(tree.get(), working, RMX_NO_SAMPLE_COUNTS);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_tree_first(tree.get());
    if (ret < 0) {
        return ret;
    }
    const double *node_time = tables->nodes.time;
    rmx_mutation_table_t &mutations = tables->mutations;
    for (rmx_size_t j = 0; j < mutations.num_rows; j++) {
        const double position = tables->sites.position[mutations.site[j]];
        // Intervals are half-open: a site exactly at the right end belongs to the next tree.
        while (tree->interval.right <= position) {
            ret = rmx_tree_next(tree.get());
            if (ret < 0) {
                return ret;
            }
            rmx_bug_assert(ret == 1);
        }
        const double t = mutations.time[j];
        // Without a time there is no way to choose between the nodes of the lineage, so the call
        // fails.
        if (rmx_is_unknown_time(t)) {
            return RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME;
        }
        rmx_id_t u = mutations.node[j];
        // With nodes of times 0, 1 and 3 up the lineage, a mutation of time 2 placed on the first
        // moves to the second; one of time exactly 1 moves there too.
        while (tree->parent[u] != RMX_NULL && node_time[tree->parent[u]] <= t) {
            u = tree->parent[u];
        }
        rmx_bug_assert(node_time[u] <= t);
        mutations.node[j] = u;
    }
    return 0;
}

} // namespace

// Alternates forward and backward passes over a copy of the tables until the edge count settles or
// max_iter is reached, then places the input's mutations on the extended trees.
extern "C" int rmx_treeseq_extend_haplotypes(const rmx_treeseq_t *self, int max_iter,
                                             rmx_flags_t options, rmx_treeseq_t *output) {
    if (int bad = rmx::check_required({output}); bad != 0) {
        return bad;
    }
    std::memset(output, 0, sizeof(*output));
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    if (max_iter < 1) {
        return RMX_ERR_EXTEND_EDGES_BAD_MAXITER;
    }
    if (self->tables->migrations.num_rows > 0) {
        return RMX_ERR_MIGRATIONS_NOT_SUPPORTED;
    }
    OwnedCollection copy;
    rmx::Record<rmx_treeseq_t, rmx_treeseq_free> working;
    int ret = copy.allocate();
    if (ret == 0) {
        ret = rmx_treeseq_copy_tables(self, copy.tables, 0);
    }
    rmx_table_collection_t *tables = copy.tables;
    if (ret == 0) {
        // The passes change which nodes lie on a lineage, so mutations are left out meanwhile and
        // copied back from the input at the end.
        ret = rmx_mutation_table_clear(&tables->mutations);
    }
    if (ret == 0) {
        ret = rmx_treeseq_init(working.get(), tables, 0);
    }
    if (ret != 0) {
        return ret;
    }
    const bool debug = options & RMX_DEBUG;
    for (int iteration = 0; iteration < max_iter; iteration++) {
        const rmx_size_t num_edges = tables->edges.num_rows;
        // The sequence is rebuilt between the two directions, so the backward pass works on the
        // forward pass's result. Each pass gets a new extender because the edges have changed.
        for (int direction : {1, -1}) {
            HaplotypeExtender extender(tables, working.get());
            ret = extender.init();
            if (ret == 0) {
                ret = extender.run(direction, debug);
            }
            if (ret == 0) {
                ret = rebuild(tables, working.get());
            }
            if (ret != 0) {
                return ret;
            }
        }
        // Compares the row count after both passes with the count before them; an equal count ends
        // the loop early.
        if (tables->edges.num_rows == num_edges) {
            break;
        }
    }
    ret = rmx_mutation_table_copy(&self->tables->mutations, &tables->mutations, RMX_NO_INIT);
    if (ret == 0) {
        // The working sequence was rebuilt after the last pass, so its trees match the
        // collection's final edges.
        ret = reattach_mutations(tables, working.get());
    }
    if (ret != 0) {
        return ret;
    }
    return copy.hand_to(output);
}
