// Integrity checks of a table collection, the walk along its trees, and the computation of
// mutation parents from those trees.
#define RMX_UNIT "ramix/tables"

#include "ramix/internal/arguments.h"
#include "ramix/tables.h"

#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/tables/columns.h"

#include <cstring>

namespace {

// The lower bound is inclusive and the upper one exclusive: with 5 rows, 0 to 4 pass, while -1 and
// 5 fail. With no rows nothing passes. The checks below call this before they use an id as an
// array index.
bool in_range(rmx_id_t value, rmx_size_t num_rows) {
    return value >= 0 && static_cast<rmx_size_t>(value) < num_rows;
}

// For references that may be absent, such as a node's population or a mutation's parent. A caller
// that gets true must still test for RMX_NULL before indexing with the value.
bool null_or_in_range(rmx_id_t value, rmx_size_t num_rows) {
    return value == RMX_NULL || in_range(value, num_rows);
}

// The two steps run from the widest option to the narrower ones, so asking for mutation parents
// also brings in the trees and then all that the trees need. Swapping the two blocks would leave
// RMX_CHECK_MUTATION_PARENTS without the ordering and index checks.
rmx_flags_t implied_options(rmx_flags_t options) {
    if (options & RMX_CHECK_MUTATION_PARENTS) {
        options |= RMX_CHECK_TREES;
    }
    if (options & RMX_CHECK_TREES) {
        options |= RMX_CHECK_EDGE_ORDERING | RMX_CHECK_SITE_ORDERING | RMX_CHECK_SITE_DUPLICATES |
                   RMX_CHECK_MUTATION_ORDERING | RMX_CHECK_MIGRATION_ORDERING | RMX_CHECK_INDEXES;
    }
    return options;
}

// An offset column has num_rows + 1 entries, and row j owns the values from offset[j] up to
// offset[j + 1]. For lengths 2, 0 and 3 the valid array is 0, 2, 2, 5 with length 5. Equal
// neighbours are fine and mean an empty row. A table without rows still needs the single entry 0,
// and its length must then be 0.
int check_offsets(const rmx_size_t *offset, rmx_size_t num_rows, rmx_size_t length) {
    if (offset == nullptr || offset[0] != 0) {
        return RMX_ERR_BAD_OFFSET;
    }
    for (rmx_size_t j = 0; j < num_rows; j++) {
        if (offset[j + 1] < offset[j]) {
            return RMX_ERR_BAD_OFFSET;
        }
    }
    return offset[num_rows] == length ? 0 : RMX_ERR_BAD_OFFSET;
}

// The offsets of every ragged column its description marks as checked, table by table.
int check_all_offsets(const rmx_table_collection_t *tc) {
    using namespace rmx::columns;
    return for_each_table(tc, [](const TableDesc &d, const void *table) {
        for (size_t k = 0; k < d.num_columns; k++) {
            const Column &c = d.columns[k];
            // A column that is not enabled in this table is passed over, so the absence of its
            // arrays is not an error.
            if (c.kind == Kind::Ragged && c.offsets_checked && column_enabled(d, table, c)) {
                int ret =
                    check_offsets(offsets_of(table, c), num_rows_of(table), length_of(table, c));
                if (ret != 0) {
                    return ret;
                }
            }
        }
        return 0;
    });
}

// Takes the row counter by reference, as the other row checks do, so that the caller can read it
// after an early return. The finite times established here are what the time comparisons for
// edges, mutations and trees rely on, so this check has to come first.
int check_nodes(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_node_table_t &nodes = tc->nodes;
    const rmx_size_t num_populations = tc->populations.num_rows;
    const rmx_size_t num_individuals = tc->individuals.num_rows;
    const bool check_populations = !(options & RMX_NO_CHECK_POPULATION_REFS);
    for (j = 0; j < nodes.num_rows; j++) {
        if (!rmx_isfinite(nodes.time[j])) {
            return RMX_ERR_TIME_NONFINITE;
        }
        // RMX_NO_CHECK_POPULATION_REFS lifts this test alone; the individual reference below is
        // tested whatever the options.
        if (check_populations && !null_or_in_range(nodes.population[j], num_populations)) {
            return RMX_ERR_POPULATION_OUT_OF_BOUNDS;
        }
        if (!null_or_in_range(nodes.individual[j], num_individuals)) {
            return RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS;
        }
    }
    return 0;
}

// Shared by edges and migrations, so a bad migration interval also yields
// RMX_ERR_BAD_EDGE_INTERVAL. Finiteness comes first because comparisons with NaN are false and
// would let it through. With a sequence length of 100, the interval 0 to 100 passes, while 40 to
// 40 fails as empty.
int check_interval(double left, double right, double sequence_length) {
    if (!rmx_isfinite(left) || !rmx_isfinite(right)) {
        return RMX_ERR_GENOME_COORDS_NONFINITE;
    }
    if (left < 0) {
        return RMX_ERR_LEFT_LESS_ZERO;
    }
    if (right > sequence_length) {
        return RMX_ERR_RIGHT_GREATER_SEQ_LENGTH;
    }
    if (left >= right) {
        return RMX_ERR_BAD_EDGE_INTERVAL;
    }
    return 0;
}

} // namespace

namespace rmx {

// Checks a row without looking at node times or neighbouring rows; check_edges adds those. The
// caller must pass j below the number of edges. Null is tested ahead of the range so that a
// missing node gets its own error code and not the out of bounds one.
int check_edge_row(const rmx_table_collection_t *tc, rmx_size_t j) {
    const rmx_edge_table_t &edges = tc->edges;
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    const rmx_id_t parent = edges.parent[j];
    const rmx_id_t child = edges.child[j];
    if (parent == RMX_NULL) {
        return RMX_ERR_NULL_PARENT;
    }
    if (!in_range(parent, num_nodes)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    if (child == RMX_NULL) {
        return RMX_ERR_NULL_CHILD;
    }
    if (!in_range(child, num_nodes)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    return check_interval(edges.left[j], edges.right[j], tc->sequence_length);
}

// Uses the row test alone, for callers that need valid references and intervals but no ordering.
// The sequence length is tested first because the right end of each interval is compared with it,
// and against a NaN length that comparison would reject nothing.
int check_edge_rows(const rmx_table_collection_t *tc) {
    const double L = tc->sequence_length;
    if (!rmx_isfinite(L) || L <= 0) {
        return RMX_ERR_BAD_SEQUENCE_LENGTH;
    }
    for (rmx_size_t j = 0; j < tc->edges.num_rows; j++) {
        int ret = check_edge_row(tc, j);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

} // namespace rmx

namespace {

// Needs node times already found finite by check_nodes. With RMX_CHECK_EDGE_ORDERING the rows must
// be sorted by parent time, then by child, then by left, and the edges of one parent must stand
// together. Without the option, each row is judged on its own.
int check_edges(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_edge_table_t &edges = tc->edges;
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    const double *node_time = tc->nodes.time;
    const bool check_ordering = options & RMX_CHECK_EDGE_ORDERING;
    // One byte per node marking parents whose edges are complete.
    rmx::Buffer<uint8_t> finished;
    // Allocated only when ordering is checked; the loop skips to the next row before touching this
    // buffer otherwise. A failure here happens before j is set, so the caller reports no row.
    if (check_ordering && finished.allocate_zeroed(num_nodes) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    rmx_id_t last_parent = RMX_NULL;
    rmx_id_t last_child = RMX_NULL;
    double last_left = 0;
    for (j = 0; j < edges.num_rows; j++) {
        const rmx_id_t parent = edges.parent[j];
        const rmx_id_t child = edges.child[j];
        int ret = rmx::check_edge_row(tc, j);
        if (ret != 0) {
            return ret;
        }
        // A parent must be strictly older than its child, so equal times fail too. This is tested
        // even when ordering is not, and it comes after check_edge_row because both ids are used
        // as indexes here.
        if (node_time[parent] <= node_time[child]) {
            return RMX_ERR_BAD_NODE_TIME_ORDERING;
        }
        if (!check_ordering) {
            continue;
        }
        if (finished[static_cast<size_t>(parent)]) {
            return RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS;
        }
        if (j > 0) {
            const double time = node_time[parent];
            const double last_time = node_time[last_parent];
            if (time < last_time) {
                return RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME;
            }
            // Parents of equal time may come in any order as long as each one's edges are
            // contiguous. When the time rises, the previous parent needs no mark, since a later
            // return to it would already fail the time test above.
            if (time == last_time) {
                if (parent == last_parent) {
                    if (child < last_child) {
                        return RMX_ERR_EDGES_NOT_SORTED_CHILD;
                    }
                    // For the same parent and child, left must strictly increase. After a row with
                    // left 10, another with left 10 is a duplicate and one with left 5 is
                    // unsorted.
                    if (child == last_child) {
                        if (edges.left[j] == last_left) {
                            return RMX_ERR_DUPLICATE_EDGES;
                        }
                        if (edges.left[j] < last_left) {
                            return RMX_ERR_EDGES_NOT_SORTED_LEFT;
                        }
                    }
                } else {
                    // Closes the previous parent. If parents 5 and 6 share a time and the rows
                    // name 5, 6, 5, the second row marks 5 as finished and the third is refused.
                    finished[static_cast<size_t>(last_parent)] = 1;
                }
            }
        }
        last_parent = parent;
        last_child = child;
        last_left = edges.left[j];
    }
    return 0;
}

// Both optional tests look just at the row before. Duplicates that are not adjacent are therefore
// caught only together with the ordering option, and ordering alone accepts equal positions.
int check_sites(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_site_table_t &sites = tc->sites;
    const double L = tc->sequence_length;
    for (j = 0; j < sites.num_rows; j++) {
        const double position = sites.position[j];
        // A site must lie strictly below the sequence length, unlike the right end of an edge.
        // With a length of 100, a site at 100 is refused although an edge may end there.
        if (!rmx_isfinite(position) || position < 0 || !(position < L)) {
            return RMX_ERR_BAD_SITE_POSITION;
        }
        if (j > 0) {
            if ((options & RMX_CHECK_SITE_DUPLICATES) && position == sites.position[j - 1]) {
                return RMX_ERR_DUPLICATE_SITE_POSITION;
            }
            if ((options & RMX_CHECK_SITE_ORDERING) && position < sites.position[j - 1]) {
                return RMX_ERR_UNSORTED_SITES;
            }
        }
    }
    return 0;
}

// Runs after the node and site checks and reads node times directly. References, times and parent
// links are tested for each row; the order of rows only on request. Whether the parent is the
// right one for the trees is left to check_mutation_parents.
int check_mutations(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_mutation_table_t &mutations = tc->mutations;
    const rmx_size_t num_mutations = mutations.num_rows;
    const rmx_size_t num_sites = tc->sites.num_rows;
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    const double *node_time = tc->nodes.time;
    const bool check_ordering = options & RMX_CHECK_MUTATION_ORDERING;
    // Tells whether the current run of rows with the same site has unknown times. The first row of
    // a run sets it and the following rows must agree with it.
    bool run_unknown = false;
    for (j = 0; j < num_mutations; j++) {
        const rmx_id_t id = static_cast<rmx_id_t>(j);
        const rmx_id_t site = mutations.site[j];
        const rmx_id_t node = mutations.node[j];
        const rmx_id_t parent = mutations.parent[j];
        const double time = mutations.time[j];
        if (!in_range(site, num_sites)) {
            return RMX_ERR_SITE_OUT_OF_BOUNDS;
        }
        if (!in_range(node, num_nodes)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        if (!null_or_in_range(parent, num_mutations)) {
            return RMX_ERR_MUTATION_OUT_OF_BOUNDS;
        }
        if (parent == id) {
            return RMX_ERR_MUTATION_PARENT_EQUAL;
        }
        // An unknown time is a marker and not a number to compare, so it has to be recognised
        // before the finiteness test and kept out of the time comparisons below.
        const bool unknown = rmx_is_unknown_time(time);
        if (!unknown) {
            if (!rmx_isfinite(time)) {
                return RMX_ERR_TIME_NONFINITE;
            }
            // A mutation may be exactly as old as its node but not younger. The upper limit, the
            // node's parent, differs from tree to tree and is tested in check_trees.
            if (time < node_time[node]) {
                return RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE;
            }
        }
        const bool same_site_as_previous = j > 0 && site == mutations.site[j - 1];
        if (same_site_as_previous) {
            if (unknown != run_unknown) {
                return RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN;
            }
        } else {
            run_unknown = unknown;
        }
        if (parent != RMX_NULL) {
            // The parent id was range checked above, so it can serve as an index even when it
            // names a later row. Later parents are refused only under the ordering option.
            if (mutations.site[parent] != site) {
                return RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE;
            }
            const double parent_time = mutations.time[parent];
            // Both times must be known, as the parent's row may not have been visited yet and may
            // hold the unknown marker. Equal times are accepted.
            if (!unknown && !rmx_is_unknown_time(parent_time) && time > parent_time) {
                return RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION;
            }
        }
        if (check_ordering) {
            if (j > 0 && site < mutations.site[j - 1]) {
                return RMX_ERR_UNSORTED_MUTATIONS;
            }
            if (parent > id) {
                return RMX_ERR_MUTATION_PARENT_AFTER_CHILD;
            }
            // Within a site, known times must not increase from row to row, so older mutations
            // come first: 5, 3, 3 passes and 3, 5 fails.
            if (!unknown && same_site_as_previous && time > mutations.time[j - 1]) {
                return RMX_ERR_UNSORTED_MUTATIONS;
            }
        }
    }
    return 0;
}

int check_migrations(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_migration_table_t &migrations = tc->migrations;
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    const rmx_size_t num_populations = tc->populations.num_rows;
    const bool check_populations = !(options & RMX_NO_CHECK_POPULATION_REFS);
    for (j = 0; j < migrations.num_rows; j++) {
        if (!in_range(migrations.node[j], num_nodes)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        // Source and destination must both be real populations; null is not accepted here, unlike
        // for a node's population.
        if (check_populations && (!in_range(migrations.source[j], num_populations) ||
                                  !in_range(migrations.dest[j], num_populations))) {
            return RMX_ERR_POPULATION_OUT_OF_BOUNDS;
        }
        const double time = migrations.time[j];
        if (!rmx_isfinite(time)) {
            return RMX_ERR_TIME_NONFINITE;
        }
        // Migrations go from the most recent to the oldest, the reverse of mutations within a
        // site. Equal times are allowed.
        if ((options & RMX_CHECK_MIGRATION_ORDERING) && j > 0 && time < migrations.time[j - 1]) {
            return RMX_ERR_UNSORTED_MIGRATIONS;
        }
        int ret = check_interval(migrations.left[j], migrations.right[j], tc->sequence_length);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Each individual lists its parents in a ragged column, where null entries are allowed and
// skipped. An individual may never name itself, and with RMX_CHECK_INDIVIDUAL_ORDERING each parent
// must have a lower row than its child.
int check_individuals(const rmx_table_collection_t *tc, rmx_flags_t options, rmx_size_t &j) {
    const rmx_individual_table_t &individuals = tc->individuals;
    const rmx_size_t n = individuals.num_rows;
    const rmx_size_t *offset = individuals.parents_offset;
    // An empty table may come without an offsets array, since the loop then reads nothing.
    if (n > 0 && offset == nullptr) {
        return RMX_ERR_BAD_OFFSET;
    }
    for (j = 0; j < n; j++) {
        // The parents offsets are not part of the offset checks above, yet they decide
        // what is read here: a broken array must not lead outside the column.
        if (offset[j + 1] < offset[j] || offset[j + 1] > individuals.parents_length) {
            return RMX_ERR_BAD_OFFSET;
        }
        for (rmx_size_t k = offset[j]; k < offset[j + 1]; k++) {
            const rmx_id_t parent = individuals.parents[k];
            if (parent == RMX_NULL) {
                continue;
            }
            if (!in_range(parent, n)) {
                return RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS;
            }
            if (static_cast<rmx_size_t>(parent) == j) {
                return RMX_ERR_INDIVIDUAL_SELF_PARENT;
            }
            if ((options & RMX_CHECK_INDIVIDUAL_ORDERING) && static_cast<rmx_size_t>(parent) > j) {
                return RMX_ERR_UNSORTED_INDIVIDUALS;
            }
        }
    }
    return 0;
}

// Makes sure that both edge orders can be used to index the edge table before check_trees follows
// them. It has no row counter to set, so a failure is reported against the edges without a row.
int check_indexes(const rmx_table_collection_t *tc) {
    if (!rmx_table_collection_has_index(tc)) {
        return RMX_ERR_TABLES_NOT_INDEXED;
    }
    const rmx_size_t n = tc->edges.num_rows;
    for (rmx_size_t k = 0; k < n; k++) {
        if (!in_range(tc->indexes.edge_insertion_order[k], n) ||
            !in_range(tc->indexes.edge_removal_order[k], n)) {
            return RMX_ERR_EDGE_OUT_OF_BOUNDS;
        }
    }
    return 0;
}

// Walks along the trees and tests each mutation against the node above its own in the tree where
// its site lies. Returns the walk's result: negative is an error, and the caller uses any other
// value as the number of trees. Row is set only when a mutation is at fault, which lets the caller
// tell that case from a problem with the edges.
int check_trees(const rmx_table_collection_t *tc, rmx_size_t &row) {
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    rmx::Buffer<rmx_id_t> parent;
    rmx::Buffer<uint8_t> edge_state;
    if (parent.allocate_filled(num_nodes, RMX_NULL) != 0 ||
        edge_state.allocate_zeroed(tc->edges.num_rows) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const rmx_mutation_table_t &mutations = tc->mutations;
    const double *node_time = tc->nodes.time;
    // The callback reads through this pointer the same array that is handed to the walk, so it
    // sees the parents as they stand at the moment of each call.
    const rmx_id_t *p = parent.get();
    return rmx::walk_trees<true>(
        tc, parent.get(), edge_state.get(), [&](rmx_id_t, rmx_size_t first, rmx_size_t end) {
            for (rmx_size_t u = first; u < end; u++) {
                const double time = mutations.time[u];
                const rmx_id_t above = p[mutations.node[u]];
                // Together with check_mutations this keeps a known time from the node's own time
                // up to, but not including, that of the node above. With times 1 and 3 for the two
                // nodes, 1 passes and 3 fails. Above a root there is no upper limit.
                if (!rmx_is_unknown_time(time) && above != RMX_NULL && time >= node_time[above]) {
                    row = u;
                    return RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE;
                }
            }
            return 0;
        });
}

// Recomputes the parents into a separate buffer and compares them with the stored column, leaving
// the tables unchanged. If the computation itself fails, j has not been touched and no row is
// reported.
int check_mutation_parents(const rmx_table_collection_t *tc, rmx_size_t &j) {
    const rmx_size_t n = tc->mutations.num_rows;
    rmx::Buffer<rmx_id_t> computed;
    if (computed.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = rmx::compute_mutation_parents_into(tc, computed.get());
    if (ret != 0) {
        return ret;
    }
    for (j = 0; j < n; j++) {
        if (computed[j] != tc->mutations.parent[j]) {
            return RMX_ERR_BAD_MUTATION_PARENT;
        }
    }
    return 0;
}

} // namespace

namespace rmx {

// The parent of a mutation is the nearest earlier one on its own node or else the last one on the
// closest ancestor that carries any at the same site. The output needs room for one id per
// mutation and is set to null at the start, so an early error still leaves it overwritten.
int compute_mutation_parents_into(const rmx_table_collection_t *tables, rmx_id_t *parent_out) {
    const rmx_size_t num_mutations = tables->mutations.num_rows;
    for (rmx_size_t j = 0; j < num_mutations; j++) {
        parent_out[j] = RMX_NULL;
    }
    if (!rmx_table_collection_has_index(tables)) {
        return RMX_ERR_TABLES_NOT_INDEXED;
    }
    const rmx_size_t num_nodes = tables->nodes.num_rows;
    rmx::Buffer<rmx_id_t> parent;
    // For each node, the last mutation on it among the rows being handled. It must be entirely
    // null between two calls of the callback, or mutations of one group would become parents in
    // the next.
    rmx::Buffer<rmx_id_t> bottom_mutation;
    if (parent.allocate_filled(num_nodes, RMX_NULL) != 0 ||
        bottom_mutation.allocate_filled(num_nodes, RMX_NULL) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const rmx_id_t *tree_parent = parent.get();
    rmx_id_t *bottom = bottom_mutation.get();
    const rmx_id_t *node = tables->mutations.node;
    int ret = rmx::walk_trees<false>(
        tables, parent.get(), nullptr, [&](rmx_id_t, rmx_size_t first, rmx_size_t end) {
            for (rmx_size_t u = first; u < end; u++) {
                // Chains the mutations on one node in row order. If rows 4 and 5 are both on node
                // 3, row 4 finds nothing, row 5 gets parent 4, and the entry for node 3 ends as 5.
                if (bottom[node[u]] != RMX_NULL) {
                    parent_out[u] = bottom[node[u]];
                }
                bottom[node[u]] = static_cast<rmx_id_t>(u);
            }
            // A lone mutation has no other that could be its parent, so the climb is skipped. The
            // climb needs a loop of its own because the entries of all nodes in the group must be
            // complete first.
            if (end - first >= 2) {
                for (rmx_size_t u = first; u < end; u++) {
                    if (parent_out[u] != RMX_NULL) {
                        continue;
                    }
                    // A valid tree has no cycle; the step bound keeps trusted but broken
                    // tables from looping.
                    rmx_size_t steps = 0;
                    // Starts above the mutation's own node, because the entry there already holds
                    // this row or a later one. In the example with rows 4 and 5, starting at the
                    // node itself would make 5 the parent of 4.
                    rmx_id_t v = tree_parent[node[u]];
                    while (v != RMX_NULL && bottom[v] == RMX_NULL) {
                        if (++steps > num_nodes) {
                            return RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN;
                        }
                        v = tree_parent[v];
                    }
                    if (v != RMX_NULL) {
                        parent_out[u] = bottom[v];
                    }
                }
            }
            int status = 0;
            for (rmx_size_t u = first; u < end; u++) {
                // Resets just the entries this group used, which costs less than clearing the
                // whole array at each site. The loop runs on after an error is found, so the
                // clearing is complete either way.
                bottom[node[u]] = RMX_NULL;
                // The ancestor's mutation can have a higher row. If row 4 is on a node below the
                // one that carries row 5, row 4 gets parent 5, which breaks the rule that parents
                // come first.
                if (status == 0 && parent_out[u] > static_cast<rmx_id_t>(u)) {
                    status = RMX_ERR_MUTATION_PARENT_AFTER_CHILD;
                }
            }
            return status;
        });
    // The walk can return a positive value, which is dropped here so that callers see zero on
    // success.
    return ret < 0 ? ret : 0;
}

} // namespace rmx

extern "C" {

// The variant with a violation refuses a null pointer for it, so a local one is passed and its
// contents are dropped.
int rmx_table_collection_check_integrity(const rmx_table_collection_t *self, rmx_flags_t options) {
    rmx_integrity_violation_t unused;
    return rmx_table_collection_check_integrity_at(self, options, &unused);
}

// Runs the checks in a fixed order and stops at the first failure, since later ones index with ids
// that earlier ones have validated. Success returns the number of trees if they were checked and 0
// otherwise. The violation is filled in on both outcomes, except when a required pointer is null.
int rmx_table_collection_check_integrity_at(const rmx_table_collection_t *self, rmx_flags_t options,
                                            rmx_integrity_violation_t *violation) {
    if (int ret = rmx::check_required({self, violation})) {
        return ret;
    }
    options = implied_options(options);
    // Each check runs its loop on `row`, so a failure leaves it on the offending row; a
    // failure outside those loops leaves the sentinel.
    constexpr rmx_size_t kNoRow = ~static_cast<rmx_size_t>(0);
    rmx_size_t row = kNoRow;
    const char *table = nullptr;
    // Sets the table name and clears the row before each check, so that the final row count of a
    // check that passed is not mistaken for the place of a later failure.
    auto run = [&](const char *name, auto check) {
        table = name;
        row = kNoRow;
        return check();
    };
    int ret = 0;
    const double L = self->sequence_length;
    if (!rmx_isfinite(L) || L <= 0) {
        ret = RMX_ERR_BAD_SEQUENCE_LENGTH;
    }
    if (ret == 0) {
        // The offsets checks cover every table; which one failed is not kept.
        ret = check_all_offsets(self);
    }
    if (ret == 0) {
        ret = run("nodes", [&] { return check_nodes(self, options, row); });
    }
    if (ret == 0) {
        ret = run("edges", [&] { return check_edges(self, options, row); });
    }
    if (ret == 0) {
        ret = run("sites", [&] { return check_sites(self, options, row); });
    }
    if (ret == 0) {
        ret = run("mutations", [&] { return check_mutations(self, options, row); });
    }
    if (ret == 0) {
        ret = run("migrations", [&] { return check_migrations(self, options, row); });
    }
    if (ret == 0) {
        ret = run("individuals", [&] { return check_individuals(self, options, row); });
    }
    if (ret == 0 && (options & RMX_CHECK_INDEXES)) {
        ret = run("edges", [&] { return check_indexes(self); });
    }
    int num_trees = 0;
    if (ret == 0 && (options & RMX_CHECK_TREES)) {
        // The sweep blames the edges unless a mutation sits above its parent node.
        ret = run("edges", [&] { return check_trees(self, row); });
        if (ret < 0 && row != kNoRow) {
            table = "mutations";
        }
        num_trees = ret;
    }
    if (ret >= 0 && (options & RMX_CHECK_MUTATION_PARENTS)) {
        int parents = run("mutations", [&] { return check_mutation_parents(self, row); });
        // The parent check gives 0 on success, which must not replace the earlier result; only its
        // error takes over.
        ret = parents != 0 ? parents : ret;
    }
    if (ret < 0) {
        // The name is still null when the sequence length or the offsets failed, as those do not
        // go through run. The sentinel becomes RMX_NULL, meaning that no single row is to blame.
        violation->table = table;
        violation->row = row == kNoRow ? RMX_NULL : static_cast<rmx_id_t>(row);
    } else {
        violation->table = nullptr;
        violation->row = RMX_NULL;
    }
    return ret < 0 ? ret : num_trees;
}

// Replaces the parent column with parents derived from the trees. On the checked path a failure
// puts the old column back, so callers get either the full result or their previous data.
int rmx_table_collection_compute_mutation_parents(rmx_table_collection_t *self,
                                                  rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_mutation_table_t &mutations = self->mutations;
    // Writes straight into the column, with no copy kept. Here the caller vouches for the
    // references, which are used as indexes without being tested.
    if (options & RMX_NO_CHECK_INTEGRITY) {
        return rmx::compute_mutation_parents_into(self, mutations.parent);
    }
    const rmx_size_t n = mutations.num_rows;
    // Without mutations there is nothing to save or compute, but the tables are still checked, so
    // the caller gets the same errors as with a filled table.
    if (n == 0) {
        int ret = rmx_table_collection_check_integrity(self, RMX_CHECK_TREES);
        return ret < 0 ? ret : 0;
    }
    rmx::Buffer<rmx_id_t> saved;
    if (saved.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    std::memcpy(saved.get(), mutations.parent, n * sizeof(rmx_id_t));
    // The stored parents may be what is wrong; they must not fail the check.
    for (rmx_size_t j = 0; j < n; j++) {
        // Null parents pass check_mutations whatever the row, so the check judges the rest of the
        // tables only.
        mutations.parent[j] = RMX_NULL;
    }
    // RMX_CHECK_TREES brings in the ordering and index checks that the computation builds on.
    // RMX_CHECK_MUTATION_PARENTS would not work here, because it would compare against the nulls
    // just written.
    int ret = rmx_table_collection_check_integrity(self, RMX_CHECK_TREES);
    if (ret >= 0) {
        ret = rmx::compute_mutation_parents_into(self, mutations.parent);
    }
    // Covers a failed check as well as a failed computation, which may already have written part
    // of the column.
    if (ret < 0) {
        std::memcpy(mutations.parent, saved.get(), n * sizeof(rmx_id_t));
        return ret;
    }
    return 0;
}

} // extern "C"
