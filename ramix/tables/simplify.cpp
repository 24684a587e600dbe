// Simplification: the genealogy reduced to the history of a list of sample nodes.
//
// Parents are processed from the youngest to the oldest. Every input node carries a list of
// ancestry segments, each labelled with the output node whose sample material lies below
// it on that interval. A parent gathers the segments its edges cover; where two or more
// overlap the parent is a coalescence and becomes an output node, elsewhere the material
// passes through it unchanged.
//
// The edges and nodes are read from the caller's own columns, moved aside while the output
// grows in fresh ones; sites, mutations, populations and individuals keep their rows in order,
// so they are compacted where they are. Together with segments reused as lists give them up,
// the call needs little beyond the output itself.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/tables/columns.h"
#include "ramix/tables/segments.h"
#include "ramix/tables.h"
#include "ramix/trees.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

// One rmx_simplifier_t does the work of one call. It makes its checks, moves the input edges and
// nodes aside, gives each sample its whole genome, and passes each run of edges with one parent to
// resolve_parent. That step takes ancestry from the children, buffers edges where they are needed
// and leaves the result as the parent's own ancestry, so whatever is still listed at the end had
// no parent to take it. Mutations follow along, as each appended piece also assigns the mutations
// on it. The remaining tables are compacted once the output nodes are final.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

// Each of the two options is valid alone; run refuses them when both bits are set.
constexpr rmx_flags_t kKeepUnaryBoth =
    RMX_SIMPLIFY_KEEP_UNARY | RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS;

// Built for a single run: its buffers are sized for the input tables, and the tables it points to
// are changed in place. The collection must outlive it, because the destructor writes to it.
class rmx_simplifier_t {
  public:
    rmx_simplifier_t(rmx_table_collection_t *tables, rmx_flags_t options)
        : tables_(tables), options_(options) {}
    // The growth steps the rebuilt tables borrowed are the caller's again, whatever happened.
    ~rmx_simplifier_t() {
        // The marker tells a step that was saved from a table that was never moved, so an early
        // error return leaves the caller's value alone.
        if (edge_increment_ != kNotTaken) {
            tables_->edges.max_rows_increment = edge_increment_;
        }
        if (node_increment_ != kNotTaken) {
            tables_->nodes.max_rows_increment = node_increment_;
        }
    }
    rmx_simplifier_t(const rmx_simplifier_t &) = delete;
    rmx_simplifier_t &operator=(const rmx_simplifier_t &) = delete;

    int run(const rmx_id_t *samples, rmx_size_t num_samples, rmx_id_t *node_map);

  private:
    bool option(rmx_flags_t bit) const { return (options_ & bit) != 0; }

    int setup();
    int mark_samples();
    int take_input();
    void release_input();
    int build_mutation_lists();
    int enter_samples();
    int build_position_lookup();
    int process_edges();
    int resolve_parent(rmx_id_t u, rmx_size_t first_edge, rmx_size_t end_edge);
    int keep_input_roots(rmx_size_t *insertion_point, bool *wrote_edges);
    int write_sites_and_mutations();
    int filter_populations();
    int filter_individuals();
    void print_state(FILE *out) const;
    void check_state() const;

    int add_output_node(rmx_id_t u, rmx_id_t *v);
    int append_ancestry(rmx_id_t u, double left, double right, rmx_id_t v);
    void map_mutations(rmx_id_t u, double left, double right, rmx_id_t v);
    int take_overlapping_ancestry(rmx_id_t child, double left, double right);
    int buffer_edge(double left, double right, rmx_id_t child);
    int write_buffered_edges(rmx_id_t parent, rmx_size_t *num_written);

    rmx_table_collection_t *tables_;
    const rmx_flags_t options_;
    // Points either to the caller's array or into collected_samples_, so it is not freed through
    // this pointer.
    const rmx_id_t *samples_ = nullptr;
    rmx_size_t num_samples_ = 0;
    Buffer<rmx_id_t> collected_samples_;

    // The caller's edges and (unless every node stays) nodes, read while the output is
    // written in their place.
    Record<rmx_edge_table_t, rmx_edge_table_free> input_edges_;
    // Stays empty when nodes are not filtered; read the input nodes through in_nodes_, which
    // covers both cases.
    Record<rmx_node_table_t, rmx_node_table_free> input_nodes_;
    // Either the moved rows or the collection's own node table, and null once the input has been
    // released.
    const rmx_node_table_t *in_nodes_ = nullptr;
    static constexpr rmx_size_t kNotTaken = ~rmx_size_t(0);
    rmx_size_t edge_increment_ = kNotTaken;
    rmx_size_t node_increment_ = kNotTaken;
    // The input counts are saved here because the row counts in the collection change as the
    // output grows.
    rmx_size_t num_nodes_ = 0;
    rmx_size_t num_mutations_ = 0;
    double sequence_length_ = 0;

    // What each input node still holds: a piece leaves the child's list when a parent takes it, so
    // no piece is handed on twice over the same edge path.
    SegmentLists ancestry_;
    // Input node to output node, RMX_NULL for a node that has no output row.
    Buffer<rmx_id_t> node_id_map_;
    Buffer<uint8_t> is_sample_;

    SegmentQueue segment_queue_;
    OverlapIterator overlap_iterator_;
    // Holds the edges of the parent at hand and is emptied by each write, before the next parent
    // starts.
    EdgeBuffer buffered_;

    // The mutations of each input node in id order, with their positions.
    Buffer<rmx_size_t> node_mutation_offset_;
    // The mutations of node u sit at [offset[u], offset[u + 1]) here and, at the same indexes, in
    // the position column.
    Buffer<rmx_id_t> node_mutation_list_map_;
    Buffer<double> node_mutation_position_;
    // One flag for all nodes: a single list that is out of position order switches each lookup
    // from binary search to a full scan of the node's list.
    bool node_mutations_by_position_ = true;
    // The output node each input mutation ends up on; an entry still RMX_NULL after the edge walk
    // means the mutation is dropped.
    Buffer<rmx_id_t> mutation_node_map_;

    // Filled only when reducing to site topology: 0, the site positions, then the sequence length.
    Buffer<double> position_lookup_;
};

// Allocates what the walk needs while the collection is still untouched. It must come before
// mark_samples, which writes to is_sample_.
int rmx_simplifier_t::setup() {
    const rmx_size_t N = tables_->nodes.num_rows;
    num_nodes_ = N;
    num_mutations_ = tables_->mutations.num_rows;
    sequence_length_ = tables_->sequence_length;
    if (ancestry_.init(N) != 0 || buffered_.init() != 0 ||
        node_id_map_.allocate_filled(N, RMX_NULL) != 0 || is_sample_.allocate_zeroed(N) != 0 ||
        segment_queue_.init() != 0 ||
        mutation_node_map_.allocate_filled(num_mutations_, RMX_NULL) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    return 0;
}

// Each sample may appear once only: a repeat would add a second output node and lay a second whole
// genome over the first, breaking the rule that a node's segments do not overlap.
int rmx_simplifier_t::mark_samples() {
    for (rmx_size_t j = 0; j < num_samples_; j++) {
        const rmx_id_t u = samples_[j];
        if (u < 0 || static_cast<rmx_size_t>(u) >= num_nodes_) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        if (is_sample_[u]) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        is_sample_[u] = 1;
    }
    return 0;
}

// Moves the rows of table into taken, leaving table empty with its schema and growth steps.
// Its first growth makes room for as many rows as it had: the output rarely needs more, and
// room that is never written costs no memory, while growing by doubling copies every column
// and holds both copies at once. The caller's row step is kept in *increment for afterwards.
template <class Table, int (*Init)(Table *, rmx_flags_t),
          int (*SetSchema)(Table *, const char *, rmx_size_t)>
int move_rows(Table *table, Table *taken, rmx_flags_t init_options, rmx_size_t *increment) {
    *taken = *table;
    *increment = taken->max_rows_increment;
    // The old column pointers now live on in taken, which has to free them; the table must be set
    // up anew before rows are added, or the output would overwrite the input being read.
    int ret = Init(table, init_options);
    // The table starts with room for one row, and may hold no more than kMaxRows.
    table->max_rows_increment =
        std::min<rmx_size_t>(std::max<rmx_size_t>(taken->num_rows, 1), columns::kMaxRows - 1);
    table->max_metadata_length_increment = taken->max_metadata_length_increment;
    if (ret == 0 && taken->metadata_schema_length > 0) {
        ret = SetSchema(table, taken->metadata_schema, taken->metadata_schema_length);
    }
    return ret;
}

// Edges are moved in each case, nodes only when they are filtered. Without filtering, input and
// output nodes are the same rows, and in_nodes_ points at the collection itself.
int rmx_simplifier_t::take_input() {
    // The output has no index; dropping it now keeps it out of the peak.
    int ret = rmx_table_collection_drop_index(tables_);
    if (ret == 0) {
        ret = move_rows<rmx_edge_table_t, rmx_edge_table_init, rmx_edge_table_set_metadata_schema>(
            &tables_->edges, input_edges_.get(), tables_->edges.options, &edge_increment_);
    }
    in_nodes_ = &tables_->nodes;
    if (ret == 0 && !option(RMX_SIMPLIFY_NO_FILTER_NODES)) {
        ret = move_rows<rmx_node_table_t, rmx_node_table_init, rmx_node_table_set_metadata_schema>(
            &tables_->nodes, input_nodes_.get(), 0, &node_increment_);
        in_nodes_ = input_nodes_.get();
    }
    return ret;
}

// The input's rows and the ancestry lists once nothing reads them, before the last steps
// (sites, mutations and the sort of input roots) need memory of their own.
void rmx_simplifier_t::release_input() {
    rmx_edge_table_free(input_edges_.get());
    rmx_node_table_free(input_nodes_.get());
    in_nodes_ = nullptr;
    ancestry_.release();
}

// Groups the mutations by node with a counting sort. For mutations on nodes 2, 0, 2 of three nodes
// the offsets become 0, 1, 1, 3 and the list 1, 0, 2. Ids within a node stay ascending because the
// rows are visited in order.
int rmx_simplifier_t::build_mutation_lists() {
    const rmx_size_t N = num_nodes_;
    const rmx_size_t M = num_mutations_;
    // The offsets stay unallocated here, so readers must test num_mutations_ before touching them.
    if (M == 0) {
        return 0;
    }
    if (node_mutation_offset_.allocate_zeroed(N + 1) != 0 ||
        node_mutation_list_map_.allocate(M) != 0 || node_mutation_position_.allocate(M) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const rmx_mutation_table_t &mutations = tables_->mutations;
    for (rmx_size_t m = 0; m < M; m++) {
        // Counting one place to the right lets the running sum below turn the counts directly into
        // start offsets.
        node_mutation_offset_[mutations.node[m] + 1]++;
    }
    for (rmx_size_t u = 0; u < N; u++) {
        node_mutation_offset_[u + 1] += node_mutation_offset_[u];
    }
    Buffer<rmx_size_t> fill;
    if (fill.allocate(N) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // The fill positions advance as rows are placed, so they work on a copy and leave the offsets
    // whole.
    std::memcpy(fill.get(), node_mutation_offset_.get(), N * sizeof(rmx_size_t));
    for (rmx_size_t m = 0; m < M; m++) {
        const rmx_size_t k = fill[mutations.node[m]]++;
        node_mutation_list_map_[k] = static_cast<rmx_id_t>(m);
        node_mutation_position_[k] = tables_->sites.position[mutations.site[m]];
        // Only neighbours within one node are compared; the first entry of a node has none before
        // it. Equal positions still count as ordered.
        if (k > node_mutation_offset_[mutations.node[m]] &&
            node_mutation_position_[k] < node_mutation_position_[k - 1]) {
            node_mutations_by_position_ = false;
        }
    }
    return 0;
}

// Copies input node u to a new output row and records the id. It is reached only when nodes are
// filtered: otherwise the id map is the identity from the start, and no caller finds a null entry
// to fill.
int rmx_simplifier_t::add_output_node(rmx_id_t u, rmx_id_t *v) {
    const rmx_node_table_t &nodes = *in_nodes_;
    rmx_flags_t flags = nodes.flags[u];
    // By default the sample flag is rewritten to match this call's sample list, whatever the input
    // said; the other flag bits are kept.
    if (!option(RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS)) {
        flags = is_sample_[u] ? (flags | RMX_NODE_IS_SAMPLE) : (flags & ~RMX_NODE_IS_SAMPLE);
    }
    const rmx_size_t md = nodes.metadata_offset[u];
    rmx_id_t id = rmx_node_table_add_row(&tables_->nodes, flags, nodes.time[u], nodes.population[u],
                                         nodes.individual[u], nodes.metadata + md,
                                         nodes.metadata_offset[u + 1] - md);
    if (id < 0) {
        return id;
    }
    node_id_map_[u] = id;
    *v = id;
    return 0;
}

// Assigns the mutations of input node u with position in [left, right) to output node v. A later
// call for the same interval replaces the earlier choice, which keep_input_roots depends on.
void rmx_simplifier_t::map_mutations(rmx_id_t u, double left, double right, rmx_id_t v) {
    if (num_mutations_ == 0) {
        return;
    }
    rmx_size_t first = node_mutation_offset_[u];
    const rmx_size_t end = node_mutation_offset_[u + 1];
    if (first == end) {
        return;
    }
    const double *position = node_mutation_position_.get();
    if (node_mutations_by_position_) {
        // Finds the first mutation at or right of left; the loop then stops at the first one at or
        // beyond right, so a mutation exactly at right belongs to the next piece.
        first = static_cast<rmx_size_t>(std::lower_bound(position + first, position + end, left) -
                                        position);
        for (rmx_size_t k = first; k < end && position[k] < right; k++) {
            mutation_node_map_[node_mutation_list_map_[k]] = v;
        }
    } else {
        for (rmx_size_t k = first; k < end; k++) {
            if (left <= position[k] && position[k] < right) {
                mutation_node_map_[node_mutation_list_map_[k]] = v;
            }
        }
    }
}

// The way the walk adds to a node's ancestry. Joining the append and the mutation step ensures
// that the mutations on a piece are assigned whenever the piece is. Pieces for one node must come
// from left to right, as they go on the tail of the list.
int rmx_simplifier_t::append_ancestry(rmx_id_t u, double left, double right, rmx_id_t v) {
    rmx_bug_assert(left < right);
    int ret = ancestry_.append(u, left, right, v);
    if (ret != 0) {
        return ret;
    }
    map_mutations(u, left, right, v);
    return 0;
}

// Moves the child's material on [left, right) into the segment queue and leaves the child with the
// rest. prev trails x as the last segment that stays, so that x can be unlinked from the singly
// linked list.
int rmx_simplifier_t::take_overlapping_ancestry(rmx_id_t child, double left, double right) {
    rmx_segment_t *prev = nullptr;
    rmx_segment_t *x = ancestry_.head(child);
    while (x != nullptr && x->right <= left) {
        prev = x;
        x = x->next;
    }
    while (x != nullptr && x->left < right) {
        // The queued piece is clipped to the edge before the segment is changed below.
        int ret = segment_queue_.push(std::max(x->left, left), std::min(x->right, right), x->node);
        if (ret != 0) {
            return ret;
        }
        if (x->left < left && x->right > right) {
            // [left, right) is cut out of the middle: both ends stay.
            rmx_segment_t *y = ancestry_.take();
            if (y == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            *y = rmx_segment_t{right, x->right, x->next, x->node};
            // y has already copied the old right end and next pointer, so x may be shortened now.
            // Taking [3, 6) from [0, 10) leaves x as [0, 3) and y as [6, 10).
            x->right = left;
            x->next = y;
            if (ancestry_.tail(child) == x) {
                ancestry_.tail(child) = y;
            }
            // The segment reached past right, and later ones start further right still, so nothing
            // else can overlap.
            break;
        }
        // Only the left part stays: taking [6, 20) from [0, 10) leaves [0, 6), and the search goes
        // on with the next segment.
        if (x->left < left) {
            x->right = left;
            prev = x;
            x = x->next;
        } else if (x->right > right) {
            // Only the right part stays: taking [0, 4) from [2, 10) leaves [4, 10).
            x->left = right;
            break;
        } else {
            // The segment is used up. Its next pointer is read first because give_back overwrites
            // it, and prev stays put because x leaves the list.
            rmx_segment_t *next = x->next;
            if (prev == nullptr) {
                ancestry_.head(child) = next;
            } else {
                prev->next = next;
            }
            // Removing the last segment moves the tail back; when it was also the only one, head
            // and tail both become null.
            if (ancestry_.tail(child) == x) {
                ancestry_.tail(child) = prev;
            }
            ancestry_.give_back(x);
            x = next;
        }
    }
    return 0;
}

// Queues an output edge for the current parent. When reducing to site topology the ends are first
// moved to breakpoints at sites, which lets pieces that differ only between sites join when they
// are written.
int rmx_simplifier_t::buffer_edge(double left, double right, rmx_id_t child) {
    if (option(RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY)) {
        const double *X = position_lookup_.get();
        const rmx_size_t n = position_lookup_.size();
        // The steps below rely on the index of the first entry that is not below the value. With
        // sites at 10 and 20 and length 100 the table is 0, 10, 20, 100; the edge [5, 15) gives a
        // = 1 and b = 2 and becomes [0, 20).
        const rmx_size_t a = rmx_search_sorted(X, n, left);
        const rmx_size_t b = rmx_search_sorted(X, n, right);
        // No site lies in the interval, so the edge is left out: in the same table [12, 18) gives
        // 2 and 2, and [0, 10) gives 0 and 1.
        if (a == b || (a == 0 && b == 1)) {
            return 0;
        }
        // An edge that reaches the first site is extended to 0, as nothing to the left of that
        // site could tell two trees apart.
        left = a == 1 ? 0 : X[a];
        right = X[b];
    }
    return buffered_.add(left, right, child);
}

int rmx_simplifier_t::write_buffered_edges(rmx_id_t parent, rmx_size_t *num_written) {
    return buffered_.write(&tables_->edges, parent, num_written);
}

// Runs after build_mutation_lists, because appending the samples' ancestry already assigns
// mutations.
int rmx_simplifier_t::enter_samples() {
    if (option(RMX_SIMPLIFY_NO_FILTER_NODES)) {
        rmx_flags_t *flags = tables_->nodes.flags;
        for (rmx_size_t u = 0; u < num_nodes_; u++) {
            // Each node keeps its id, so parents find their output id already set, and only the
            // sample flags need changing.
            node_id_map_[u] = static_cast<rmx_id_t>(u);
            if (!option(RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS)) {
                flags[u] = is_sample_[u] ? (flags[u] | RMX_NODE_IS_SAMPLE)
                                         : (flags[u] & ~RMX_NODE_IS_SAMPLE);
            }
        }
    } else {
        // The output node table is still empty, so sample j becomes output node j, in the order
        // the samples were given.
        for (rmx_size_t j = 0; j < num_samples_; j++) {
            rmx_id_t v;
            int ret = add_output_node(samples_[j], &v);
            if (ret != 0) {
                return ret;
            }
        }
    }
    for (rmx_size_t j = 0; j < num_samples_; j++) {
        const rmx_id_t u = samples_[j];
        int ret = append_ancestry(u, 0, sequence_length_, node_id_map_[u]);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Must run before the first edge is buffered, and while the site table still has all its rows.
int rmx_simplifier_t::build_position_lookup() {
    const rmx_size_t S = tables_->sites.num_rows;
    if (position_lookup_.allocate(S + 2) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    position_lookup_[0] = 0;
    std::memcpy(position_lookup_.get() + 1, tables_->sites.position, S * sizeof(double));
    position_lookup_[S + 1] = sequence_length_;
    return 0;
}

// Builds the output for one input parent from its edges [first_edge, end_edge). It first collects
// what the children hold under those edges, then walks the overlaps, buffering edges to the labels
// found and appending u's own ancestry, and finally writes the buffer.
int rmx_simplifier_t::resolve_parent(rmx_id_t u, rmx_size_t first_edge, rmx_size_t end_edge) {
    const rmx_edge_table_t &edges = *input_edges_;
    int ret;
    segment_queue_.clear();
    for (rmx_size_t e = first_edge; e < end_edge; e++) {
        rmx_bug_assert(edges.parent[e] == u);
        ret = take_overlapping_ancestry(edges.child[e], edges.left[e], edges.right[e]);
        if (ret != 0) {
            return ret;
        }
    }
    // Already set for samples, and for each node when nodes are not filtered; otherwise null until
    // something calls for an output row.
    rmx_id_t v = node_id_map_[u];
    const bool keep_unary =
        option(RMX_SIMPLIFY_KEEP_UNARY) ||
        (option(RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS) && in_nodes_->individual[u] != RMX_NULL);
    const bool is_sample = is_sample_[u] != 0;
    if (is_sample) {
        // A sample is entered with its whole genome and parents come after their children,
        // so nothing can have taken any of it yet.
        const rmx_segment_t *x = ancestry_.head(u);
        rmx_bug_assert(x != nullptr && x->next == nullptr && x->left == 0 &&
                       x->right == sequence_length_);
        // The whole-genome segment goes because the loop below lays the same genome down again in
        // pieces, and appending behind it would overlap.
        ancestry_.give_back_all(u);
    }
    ret = overlap_iterator_.start(segment_queue_);
    if (ret != 0) {
        return ret;
    }
    // The end of the last interval handled, used to fill the stretches of a sample's genome that
    // no child covers.
    double prev = 0;
    double l, r;
    while (overlap_iterator_.next(&l, &r)) {
        if (overlap_iterator_.size() == 1) {
            const rmx_id_t c = overlap_iterator_[0].node;
            // A sample always stands between its descendants and its ancestors, so even a single
            // child gets an edge and the material passes on under the sample's label. With length
            // 100 and a child on [20, 50), the pieces [0, 20), [20, 50) and [50, 100) join into
            // one segment.
            if (is_sample) {
                ret = buffer_edge(l, r, c);
                if (ret == 0 && prev != l) {
                    ret = append_ancestry(u, prev, l, v);
                }
                if (ret == 0) {
                    ret = append_ancestry(u, l, r, v);
                }
            } else if (keep_unary) {
                // The output row is made on first need, so a parent that gathers no material gets
                // none.
                if (v == RMX_NULL) {
                    ret = add_output_node(u, &v);
                }
                if (ret == 0) {
                    ret = buffer_edge(l, r, c);
                }
                if (ret == 0) {
                    ret = append_ancestry(u, l, r, v);
                }
            } else {
                // The label stays c, so the next parent up links straight to c and u is skipped;
                // mutations on u move to c as well.
                ret = append_ancestry(u, l, r, c);
            }
        } else {
            // Two or more lineages meet here. Each gets an edge to v on the interval, and above it
            // they continue as the single label v.
            if (v == RMX_NULL) {
                ret = add_output_node(u, &v);
            }
            for (size_t k = 0; k < overlap_iterator_.size() && ret == 0; k++) {
                ret = buffer_edge(l, r, overlap_iterator_[k].node);
            }
            if (ret == 0 && is_sample && prev != l) {
                ret = append_ancestry(u, prev, l, v);
            }
            if (ret == 0) {
                ret = append_ancestry(u, l, r, v);
            }
        }
        if (ret != 0) {
            return ret;
        }
        prev = r;
    }
    // Covers the end of the sample's genome beyond the last overlap, or all of it when the queue
    // was empty.
    if (is_sample && prev != sequence_length_) {
        ret = append_ancestry(u, prev, sequence_length_, v);
        if (ret != 0) {
            return ret;
        }
    }
    // With v null nothing was buffered, because each edge above is added only once v is known.
    if (v != RMX_NULL) {
        rmx_size_t written;
        ret = write_buffered_edges(v, &written);
        if (ret != 0) {
            return ret;
        }
        // A newly added node can end without edges only when the reduction to site topology
        // dropped them all. It is then the last row, so truncating to v removes just that node.
        // Samples stay, and unfiltered nodes must keep their ids.
        if (written == 0 && !is_sample && !option(RMX_SIMPLIFY_NO_FILTER_NODES)) {
            node_id_map_[u] = RMX_NULL;
            ret = rmx_node_table_truncate(&tables_->nodes, static_cast<rmx_size_t>(v));
            if (ret != 0) {
                return ret;
            }
        }
    }
    return 0;
}

// Relies on the edge ordering check: the edges of one parent stand together, and children are
// finished before their parents. A parent split over two runs would be resolved twice.
int rmx_simplifier_t::process_edges() {
    const rmx_edge_table_t &edges = *input_edges_;
    const rmx_size_t E = edges.num_rows;
    rmx_size_t j = 0;
    while (j < E) {
        const rmx_id_t u = edges.parent[j];
        const rmx_size_t first = j;
        while (j < E && edges.parent[j] == u) {
            j++;
        }
        int ret = resolve_parent(u, first, j);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Turns ancestry left over after the walk into edges from the input roots. Where a root's material
// carries another node's label, the root gets an output row and an edge down to that label; where
// it already carries its own, nothing is missing.
int rmx_simplifier_t::keep_input_roots(rmx_size_t *insertion_point, bool *wrote_edges) {
    double min_time = INFINITY;
    bool handled = false;
    *wrote_edges = false;
    for (rmx_size_t j = 0; j < num_nodes_; j++) {
        const rmx_id_t u = static_cast<rmx_id_t>(j);
        if (ancestry_.head(u) == nullptr) {
            continue;
        }
        handled = true;
        rmx_id_t v = node_id_map_[u];
        int ret = 0;
        if (v == RMX_NULL) {
            ret = add_output_node(u, &v);
            if (ret != 0) {
                return ret;
            }
        }
        for (const rmx_segment_t *x = ancestry_.head(u); x != nullptr; x = x->next) {
            if (x->node != v) {
                ret = buffer_edge(x->left, x->right, x->node);
                if (ret != 0) {
                    return ret;
                }
                // While the material passed through, the root's mutations went to the node below;
                // now that the root is in the output they move to it.
                map_mutations(u, x->left, x->right, v);
            }
        }
        rmx_size_t written;
        ret = write_buffered_edges(v, &written);
        if (ret != 0) {
            return ret;
        }
        *wrote_edges = *wrote_edges || written > 0;
        // The youngest root decides how much of the edge table may be out of order.
        min_time = std::min(min_time, tables_->nodes.time[v]);
    }
    const rmx_edge_table_t &edges = tables_->edges;
    *insertion_point = edges.num_rows;
    if (handled) {
        // Root edges were added behind all others, although older parents may precede them. Edges
        // before the first parent at least as old as the youngest root are already in place, so
        // sorting can start at this row.
        for (rmx_size_t e = 0; e < edges.num_rows; e++) {
            if (tables_->nodes.time[edges.parent[e]] >= min_time) {
                *insertion_point = e;
                break;
            }
        }
    }
    return 0;
}

// The mutations that found a node below, in order, each on its new node; a parent that is
// gone or does not come first is dropped. Sites no kept mutation refers to go when asked.
int rmx_simplifier_t::write_sites_and_mutations() {
    rmx_site_table_t &sites = tables_->sites;
    rmx_mutation_table_t &mutations = tables_->mutations;
    const rmx_size_t S = sites.num_rows;
    const rmx_size_t M = num_mutations_;
    Buffer<rmx_bool_t> keep;
    // One array serves sites first and mutations afterwards, hence the larger of both sizes.
    if (keep.allocate(std::max(S, M)) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    if (option(RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES)) {
        Buffer<rmx_id_t> site_map;
        if (site_map.allocate(S) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        std::fill(keep.get(), keep.get() + S, 0);
        for (rmx_size_t m = 0; m < M; m++) {
            if (mutation_node_map_[m] != RMX_NULL) {
                keep[mutations.site[m]] = 1;
            }
        }
        int ret = rmx_site_table_keep_rows(&sites, keep.get(), 0, site_map.get());
        if (ret != 0) {
            return ret;
        }
        // Dropped mutations get the map's entry for a site that may be gone too; that does no
        // harm, as those rows are removed below.
        for (rmx_size_t m = 0; m < M; m++) {
            mutations.site[m] = site_map[mutations.site[m]];
        }
    }
    for (rmx_size_t m = 0; m < M; m++) {
        const rmx_id_t node = mutation_node_map_[m];
        keep[m] = node != RMX_NULL;
        if (node == RMX_NULL) {
            continue;
        }
        mutations.node[m] = node;
        const rmx_id_t parent = mutations.parent[m];
        // keep is filled in row order, so only entries before m are decided; a parent at or behind
        // m cannot be looked up yet. A parent that stays is still an input row number when the
        // table is compacted.
        if (parent != RMX_NULL &&
            (parent < 0 || static_cast<rmx_size_t>(parent) >= m || !keep[parent])) {
            mutations.parent[m] = RMX_NULL;
        }
    }
    return rmx_mutation_table_keep_rows(&mutations, keep.get(), 0, nullptr);
}

// Runs on the finished output nodes: their populations are marked, the unmarked rows removed and
// the nodes renumbered. With three populations of which 0 and 2 are used, 2 becomes 1.
int rmx_simplifier_t::filter_populations() {
    rmx_population_table_t &populations = tables_->populations;
    const rmx_size_t P = populations.num_rows;
    Buffer<rmx_bool_t> keep;
    Buffer<rmx_id_t> map;
    if (keep.allocate_zeroed(P) != 0 || map.allocate(P) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    rmx_node_table_t &nodes = tables_->nodes;
    for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
        if (nodes.population[u] != RMX_NULL) {
            keep[nodes.population[u]] = 1;
        }
    }
    int ret = rmx_population_table_keep_rows(&populations, keep.get(), 0, map.get());
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
        if (nodes.population[u] != RMX_NULL) {
            nodes.population[u] = map[nodes.population[u]];
        }
    }
    return 0;
}

// Individuals no output node refers to go; a kept individual's parents among them become null.
int rmx_simplifier_t::filter_individuals() {
    rmx_individual_table_t &individuals = tables_->individuals;
    const rmx_size_t I = individuals.num_rows;
    Buffer<rmx_bool_t> keep;
    Buffer<rmx_id_t> map;
    if (keep.allocate_zeroed(I) != 0 || map.allocate(I) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    rmx_node_table_t &nodes = tables_->nodes;
    for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
        if (nodes.individual[u] != RMX_NULL) {
            keep[nodes.individual[u]] = 1;
        }
    }
    // Done before the rows are compacted, while the parent ids and keep still use the same
    // numbering. Being the parent of a kept individual does not itself keep a row.
    for (rmx_size_t i = 0; i < I; i++) {
        if (!keep[i]) {
            continue;
        }
        for (rmx_size_t k = individuals.parents_offset[i]; k < individuals.parents_offset[i + 1];
             k++) {
            const rmx_id_t parent = individuals.parents[k];
            if (parent != RMX_NULL && !keep[parent]) {
                individuals.parents[k] = RMX_NULL;
            }
        }
    }
    int ret = rmx_individual_table_keep_rows(&individuals, keep.get(), 0, map.get());
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
        if (nodes.individual[u] != RMX_NULL) {
            nodes.individual[u] = map[nodes.individual[u]];
        }
    }
    return 0;
}

// Reads the input tables and ancestry lists as well as the output, so it needs a run in which
// release_input was skipped.
void rmx_simplifier_t::print_state(FILE *out) const {
    auto bit = [&](rmx_flags_t b) { return option(b) ? 1 : 0; };
    std::fprintf(out, "--simplifier state--\n");
    std::fprintf(out, "options:\n");
    std::fprintf(out, "\tfilter_unreferenced_sites   : %d\n",
                 bit(RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES));
    std::fprintf(out, "\tno_filter_nodes   : %d\n", bit(RMX_SIMPLIFY_NO_FILTER_NODES));
    std::fprintf(out, "\treduce_to_site_topology : %d\n",
                 bit(RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY));
    std::fprintf(out, "\tkeep_unary              : %d\n", bit(RMX_SIMPLIFY_KEEP_UNARY));
    std::fprintf(out, "\tkeep_input_roots        : %d\n", bit(RMX_SIMPLIFY_KEEP_INPUT_ROOTS));
    std::fprintf(out, "\tkeep_unary_in_individuals : %d\n",
                 bit(RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS));
    std::fprintf(out, "===\nInput tables\n==\n");
    rmx_edge_table_print_state(input_edges_.get(), out);
    if (in_nodes_ != nullptr) {
        rmx_node_table_print_state(in_nodes_, out);
    }
    std::fprintf(out, "===\nOutput tables\n==\n");
    rmx_table_collection_print_state(tables_, out);
    std::fprintf(out, "===\nmemory heaps\n==\n");
    std::fprintf(out, "segment_heap:\n");
    rmx_blkalloc_print_state(ancestry_.heap(), out);
    std::fprintf(out, "===\nancestors\n==\n");
    for (rmx_size_t u = 0; u < num_nodes_; u++) {
        std::fprintf(out, "%lld:\t", static_cast<long long>(u));
        for (const rmx_segment_t *x = ancestry_.head(u); x != nullptr; x = x->next) {
            std::fprintf(out, "(%f,%f->%lld)", x->left, x->right, static_cast<long long>(x->node));
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "===\nnode_id map (input->output)\n==\n");
    for (rmx_size_t u = 0; u < num_nodes_; u++) {
        if (node_id_map_[u] != RMX_NULL) {
            std::fprintf(out, "%lld->%lld\n", static_cast<long long>(u),
                         static_cast<long long>(node_id_map_[u]));
        }
    }
    std::fprintf(out, "===\nsegment queue\n==\n");
    for (size_t j = 0; j < segment_queue_.size(); j++) {
        std::fprintf(out, "(%f,%f->%lld)\n", segment_queue_[j].left, segment_queue_[j].right,
                     static_cast<long long>(segment_queue_[j].node));
    }
    std::fprintf(out, "===\nbuffered edges\n==\n");
    for (size_t j = 0; j < buffered_.size(); j++) {
        std::fprintf(out, "%lld -> (%f, %f)\n", static_cast<long long>(buffered_[j].child),
                     buffered_[j].left, buffered_[j].right);
    }
    std::fprintf(out, "===\nmutation node map\n==\n");
    for (rmx_size_t m = 0; m < num_mutations_; m++) {
        std::fprintf(out, "%lld\t-> %lld\n", static_cast<long long>(m),
                     static_cast<long long>(mutation_node_map_[m]));
    }
    std::fprintf(out, "===\nnode mutation id list map\n==\n");
    // The mutation count is part of the condition because the offsets are allocated only when
    // there are mutations.
    for (rmx_size_t u = 0; u < num_nodes_ && num_mutations_ > 0; u++) {
        if (node_mutation_offset_[u] == node_mutation_offset_[u + 1]) {
            continue;
        }
        std::fprintf(out, "%lld\t-> [", static_cast<long long>(u));
        for (rmx_size_t k = node_mutation_offset_[u]; k < node_mutation_offset_[u + 1]; k++) {
            std::fprintf(out, "%lld,", static_cast<long long>(node_mutation_list_map_[k]));
        }
        std::fprintf(out, "]\n");
    }
    if (option(RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY)) {
        std::fprintf(out, "===\nposition_lookup\n==\n");
        for (rmx_size_t j = 0; j < position_lookup_.size(); j++) {
            std::fprintf(out, "%lld\t-> %f\n", static_cast<long long>(j), position_lookup_[j]);
        }
    }
}

// Asserts what take_overlapping_ancestry and append depend on: each list is ordered and free of
// overlaps and empty segments, and its tail is the last segment, or null for an empty list.
void rmx_simplifier_t::check_state() const {
    for (rmx_size_t u = 0; u < num_nodes_; u++) {
        const rmx_segment_t *last = nullptr;
        for (const rmx_segment_t *x = ancestry_.head(u); x != nullptr; x = x->next) {
            rmx_bug_assert(x->left < x->right);
            rmx_bug_assert(last == nullptr || last->right <= x->left);
            last = x;
        }
        rmx_bug_assert(ancestry_.tail(u) == last);
    }
    // Every family is written out as soon as it is complete.
    rmx_bug_assert(buffered_.size() == 0);
}

// The order matters: whatever can be refused is tested before take_input, the mutation lists and
// position table are ready before the walk uses them, and filtering waits until no more nodes can
// be added. A negative result from a step is handed to the caller.
int rmx_simplifier_t::run(const rmx_id_t *samples, rmx_size_t num_samples, rmx_id_t *node_map) {
    if ((options_ & kKeepUnaryBoth) == kKeepUnaryBoth) {
        return RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE;
    }
    // Output edges are cut, joined and written with no metadata, so input metadata could not be
    // carried over.
    if (tables_->edges.metadata_length > 0) {
        return RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA;
    }
    samples_ = samples;
    num_samples_ = num_samples;
    // With no list given the nodes flagged as samples are used, in id order, and num_samples is
    // ignored. An empty list with a non-null pointer means no samples at all.
    if (samples == nullptr) {
        const rmx_node_table_t &nodes = tables_->nodes;
        rmx_size_t count = 0;
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            count += (nodes.flags[u] & RMX_NODE_IS_SAMPLE) ? 1 : 0;
        }
        if (collected_samples_.allocate(count) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        count = 0;
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            if (nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
                collected_samples_[count++] = static_cast<rmx_id_t>(u);
            }
        }
        samples_ = collected_samples_.get();
        num_samples_ = count;
    }
    // Edge order gives process_edges whole families with children first, and site order gives the
    // position table sorted entries for its searches.
    int ret = rmx_table_collection_check_integrity(
        tables_, RMX_CHECK_EDGE_ORDERING | RMX_CHECK_SITE_ORDERING | RMX_CHECK_SITE_DUPLICATES);
    if (ret < 0) {
        return ret;
    }
    ret = setup();
    if (ret != 0) {
        return ret;
    }
    ret = mark_samples();
    if (ret != 0) {
        return ret;
    }
    // Refused before anything is rewritten, so the caller keeps the collection intact.
    if (tables_->migrations.num_rows > 0) {
        return RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED;
    }
    ret = take_input();
    // From here on a failure skips the later steps instead of returning at once, so that the input
    // is released first.
    if (ret == 0) {
        ret = build_mutation_lists();
    }
    if (ret == 0) {
        ret = enter_samples();
    }
    if (ret == 0 && option(RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY)) {
        ret = build_position_lookup();
    }
    if (ret == 0) {
        ret = process_edges();
    }
    rmx_size_t insertion_point = 0;
    bool root_edges = false;
    if (ret == 0 && option(RMX_SIMPLIFY_KEEP_INPUT_ROOTS)) {
        ret = keep_input_roots(&insertion_point, &root_edges);
    }
    if (!option(RMX_DEBUG)) {
        release_input();
    }
    if (ret == 0) {
        ret = write_sites_and_mutations();
    }
    if (ret == 0 && option(RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS)) {
        ret = filter_populations();
    }
    if (ret == 0 && option(RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS)) {
        ret = filter_individuals();
    }
    if (ret != 0) {
        return ret;
    }
    // The caller's array needs room for one entry per input node, not per output node.
    if (node_map != nullptr) {
        std::memcpy(node_map, node_id_map_.get(), num_nodes_ * sizeof(rmx_id_t));
    }
    if (root_edges) {
        rmx_bookmark_t start;
        std::memset(&start, 0, sizeof(start));
        // Sites and mutations start at their row counts, which leaves them out of the sort; they
        // were compacted in order and only the edges from the insertion point on need work.
        start.edges = insertion_point;
        start.sites = tables_->sites.num_rows;
        start.mutations = tables_->mutations.num_rows;
        ret = rmx_table_collection_sort(tables_, &start, 0);
        if (ret != 0) {
            return ret;
        }
    }
    if (options_ & RMX_DEBUG) {
        print_state(rmx_get_debug_stream());
        check_state();
    }
    rmx_table_collection_drop_index(tables_);
    return 0;
}

} // namespace
} // namespace rmx

extern "C" {

RMX_API int rmx_table_collection_simplify(rmx_table_collection_t *self, const rmx_id_t *samples,
                                          rmx_size_t num_samples, rmx_flags_t options,
                                          rmx_id_t *node_map) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    try {
        rmx::rmx_simplifier_t simplifier(self, options);
        return simplifier.run(samples, num_samples, node_map);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Leaves self unchanged by simplifying a copy of its tables, then builds output from them. The
// copy lives on the heap because output takes it over.
RMX_API int rmx_treeseq_simplify(const rmx_treeseq_t *self, const rmx_id_t *samples,
                                 rmx_size_t num_samples, rmx_flags_t options, rmx_treeseq_t *output,
                                 rmx_id_t *node_map) {
    if (int bad = rmx::check_required({output}); bad != 0) {
        return bad;
    }
    // A zeroed output is safe to free whatever happens below.
    std::memset(output, 0, sizeof(*output));
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_table_collection_t *tables =
        static_cast<rmx_table_collection_t *>(rmx_calloc(1, sizeof(rmx_table_collection_t)));
    if (tables == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = rmx_treeseq_copy_tables(self, tables, 0);
    if (ret == 0) {
        ret = rmx_table_collection_simplify(tables, samples, num_samples, options, node_map);
    }
    // Ownership has not passed on yet, so both the table contents and the struct are freed here.
    if (ret != 0) {
        rmx_table_collection_free(tables);
        rmx_free(tables);
        return ret;
    }
    // Simplification dropped the index, so it is built here. The tables are handed over with this
    // call and must not be freed afterwards in this function.
    return rmx_treeseq_init(output, tables, RMX_TAKE_OWNERSHIP | RMX_TS_INIT_BUILD_INDEXES);
}

} // extern "C"
