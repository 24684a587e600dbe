// Integrity checks: every check with the code it gives and the options that enable it, the
// order in which coexisting violations are reported, the tree sweep on valid and on broken
// indexes, and mutation parents against a brute-force computation.
#include "ramix/tables.h"

#include "colvault/fault.h"
#include "support/naive_trees.h"
#include "support/random_tables.h"
#include "support/random_trees_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using rmx_test::Collection;

// Runs the integrity checker and the mutation parent computation on small table collections and
// compares return codes, tree counts and parent columns with expected ones. The table-driven tests
// build the valid collection of build_base afresh for each case, let a lambda damage it through
// the raw column pointers, and then call the checker with that case's options. The list in kCases
// is shared: one test runs it directly, another repeats it through the variant that locates the
// violation, and a third picks cases from it to show which options switch on others. The later
// tests use random collections and compare with slow, independent computations, and the last one
// makes allocations fail one after another.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The fields stand in the order in which the edge table takes them, so a braced row reads as
// interval, parent, child: {0, 5, 2, 1} puts node 1 below node 2 over [0, 5).
struct EdgeRow {
    double left, right;
    rmx_id_t parent, child;
};

// Replaces the whole edge table, so row ids start again at 0 and an index made for the old rows no
// longer describes the new ones. A caller that wants trees afterwards has to build or set the
// index itself. The assertion inside leaves only this helper when it fails, not the calling test.
void set_edges(rmx_table_collection_t *tc, const std::vector<EdgeRow> &edges) {
    rmx_edge_table_clear(&tc->edges);
    for (const EdgeRow &e : edges) {
        ASSERT_GE(
            rmx_edge_table_add_row(&tc->edges, e.left, e.right, e.parent, e.child, nullptr, 0), 0);
    }
}

// L = 10. Nodes 0 and 1 are samples at time 0, node 2 at time 1, node 3 at time 2. Over
// [0, 5) node 1 hangs from 2, over [5, 10) from 3; node 0 always from 2, and 2 from 3: two
// trees. Sites at 2 and 7; mutations m0 (site 0, node 2), m1 (site 0, node 0, parent m0),
// m2 (site 1, node 1). Two populations, two individuals (1 has parent 0), two migrations
// and a provenance. Indexed.
void build_base(rmx_table_collection_t *tc) {
    // The length is the exclusive end of the coordinates: an edge may have its right end at 10,
    // while a site at 10 is rejected, as the case "site at L" shows.
    tc->sequence_length = 10;
    ASSERT_EQ(rmx_population_table_add_row(&tc->populations, nullptr, 0), 0);
    ASSERT_EQ(rmx_population_table_add_row(&tc->populations, nullptr, 0), 1);
    ASSERT_EQ(rmx_individual_table_add_row(&tc->individuals, 0, nullptr, 0, nullptr, 0, "a", 1), 0);
    // Individual 0 has no parents, so the ragged parents column holds a single entry, and it
    // belongs to individual 1. The cases that write individuals.parents[0] therefore change row 1.
    const rmx_id_t parent0 = 0;
    ASSERT_EQ(rmx_individual_table_add_row(&tc->individuals, 0, nullptr, 0, &parent0, 1, "b", 1),
              1);
    // Only node 0 has metadata, one byte, so the node metadata offsets are 0, 1, 1, 1, 1.
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, 0, 0, "x", 1), 0);
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, 1, 1, nullptr, 0), 1);
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0), 2);
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, 0, 2, RMX_NULL, RMX_NULL, nullptr, 0), 3);
    // The rows are in the order the checker asks for: parents by increasing time (node 2 at time 1
    // before node 3 at time 2), each parent's rows together, and children increasing within a
    // parent. The breakpoints 0, 5 and 10 give the two trees that the checks count.
    set_edges(tc, {{0, 10, 2, 0}, {0, 5, 2, 1}, {5, 10, 3, 1}, {0, 10, 3, 2}});
    // The site metadata offsets become 0, 1, 1 once both sites are in. Writing 2 into the middle
    // one, as a case does, makes the sequence fall from 2 to 1.
    ASSERT_EQ(rmx_site_table_add_row(&tc->sites, 2, "A", 1, "s", 1), 0);
    ASSERT_EQ(rmx_site_table_add_row(&tc->sites, 7, "G", 1, nullptr, 0), 1);
    // The time has to lie on the branch above the node. Node 2 is at time 1 and its parent 3 at
    // time 2, so 1.5 fits. The cases move it just past a bound, such as 0.9, which is below the
    // node.
    ASSERT_EQ(rmx_mutation_table_add_row(&tc->mutations, 0, 2, RMX_NULL, 1.5, "T", 1, nullptr, 0),
              0);
    // Above node 0 at position 2 comes node 2, which carries m0, so 0 is the parent that the
    // computation finds as well. The branch runs from time 0 to 1, and 0.5 lies on it.
    ASSERT_EQ(rmx_mutation_table_add_row(&tc->mutations, 0, 0, 0, 0.5, "C", 1, "m", 1), 1);
    // This is the only mutation at its site, so it has no parent. Several cases change row 2
    // because nothing else refers to it.
    ASSERT_EQ(rmx_mutation_table_add_row(&tc->mutations, 1, 1, RMX_NULL, 0.5, "A", 1, nullptr, 0),
              2);
    ASSERT_EQ(rmx_migration_table_add_row(&tc->migrations, 0, 10, 0, 0, 1, 0.5, nullptr, 0), 0);
    // Migrations are sorted by time, here 0.5 and then 1.0. Lowering the second to 0.1 is enough
    // to break the order.
    ASSERT_EQ(rmx_migration_table_add_row(&tc->migrations, 2, 4, 1, 1, 0, 1.0, nullptr, 0), 1);
    ASSERT_EQ(rmx_provenance_table_add_row(&tc->provenances, "t", 1, "r", 1), 0);
    // The index is built last because it describes the edges as they stand at this point. Cases
    // that replace the edges and still need the sweep build it again.
    ASSERT_EQ(rmx_table_collection_build_index(tc, 0), 0);
}

// Checking mutation parents brings in the tree sweep and the table orderings. Individual ordering
// is implied by no other option, so it has to be named.
constexpr rmx_flags_t kAll = RMX_CHECK_MUTATION_PARENTS | RMX_CHECK_INDIVIDUAL_ORDERING;

// The checker returns 0 on success when the trees are not swept and the number of trees when they
// are, so success under RMX_CHECK_TREES is a positive number and not 0.
TEST(Integrity, BaseCollectionIsValidAtEveryStrength) {
    Collection tc;
    build_base(tc.get());
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), 0), 0);
    EXPECT_EQ(rmx_table_collection_check_integrity(
                  tc.get(), RMX_CHECK_EDGE_ORDERING | RMX_CHECK_SITE_ORDERING | RMX_CHECK_INDEXES),
              0);
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES), 2);
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), kAll), 2);
}

// One way of damaging the base collection and what the checker must then return.
struct Case {
    const char *name;
    // Works on a fresh build_base collection and may write any column directly. It should break
    // one rule at a time, because an earlier check would otherwise hide the one under test.
    std::function<void(rmx_table_collection_t *)> change;
    rmx_flags_t options;
    // A negative error code, or the success value for these options: 0 without the tree sweep, 2
    // with it, as the base has two trees.
    int expected;
};

// Each check in the order the checker runs them, with the options that enable it; where a
// check depends on an option, the case without it follows and passes.
const Case kCases[] = {
    // 1. sequence length
    {"zero length", [](rmx_table_collection_t *t) { t->sequence_length = 0; }, 0,
     RMX_ERR_BAD_SEQUENCE_LENGTH},
    {"infinite length", [](rmx_table_collection_t *t) { t->sequence_length = kInf; }, 0,
     RMX_ERR_BAD_SEQUENCE_LENGTH},
    {"NaN length", [](rmx_table_collection_t *t) { t->sequence_length = kNaN; }, 0,
     RMX_ERR_BAD_SEQUENCE_LENGTH},
    {"negative length", [](rmx_table_collection_t *t) { t->sequence_length = -1; }, 0,
     RMX_ERR_BAD_SEQUENCE_LENGTH},
    // 2. offsets
    {"node metadata start", [](rmx_table_collection_t *t) { t->nodes.metadata_offset[0] = 1; }, 0,
     RMX_ERR_BAD_OFFSET},
    {"ancestral state end", [](rmx_table_collection_t *t) { t->sites.ancestral_state_length++; }, 0,
     RMX_ERR_BAD_OFFSET},
    {"site metadata decreasing", [](rmx_table_collection_t *t) { t->sites.metadata_offset[1] = 2; },
     0, RMX_ERR_BAD_OFFSET},
    {"derived state end",
     [](rmx_table_collection_t *t) { t->mutations.derived_state_offset[3] = 2; }, 0,
     RMX_ERR_BAD_OFFSET},
    {"mutation metadata", [](rmx_table_collection_t *t) { t->mutations.metadata_offset[3] = 0; }, 0,
     RMX_ERR_BAD_OFFSET},
    {"individual metadata",
     [](rmx_table_collection_t *t) { t->individuals.metadata_offset[1] = 3; }, 0,
     RMX_ERR_BAD_OFFSET},
    {"provenance timestamp", [](rmx_table_collection_t *t) { t->provenances.timestamp_length = 0; },
     0, RMX_ERR_BAD_OFFSET},
    {"provenance record", [](rmx_table_collection_t *t) { t->provenances.record_offset[0] = 1; }, 0,
     RMX_ERR_BAD_OFFSET},
    // 3. nodes
    {"node time NaN", [](rmx_table_collection_t *t) { t->nodes.time[3] = kNaN; }, 0,
     RMX_ERR_TIME_NONFINITE},
    {"node time infinite", [](rmx_table_collection_t *t) { t->nodes.time[3] = kInf; }, 0,
     RMX_ERR_TIME_NONFINITE},
    {"node population", [](rmx_table_collection_t *t) { t->nodes.population[1] = 5; }, 0,
     RMX_ERR_POPULATION_OUT_OF_BOUNDS},
    {"node population unchecked", [](rmx_table_collection_t *t) { t->nodes.population[1] = 5; },
     RMX_NO_CHECK_POPULATION_REFS, 0},
    {"node population -2", [](rmx_table_collection_t *t) { t->nodes.population[1] = -2; }, 0,
     RMX_ERR_POPULATION_OUT_OF_BOUNDS},
    {"node individual", [](rmx_table_collection_t *t) { t->nodes.individual[0] = 2; }, 0,
     RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS},
    // 4. edges
    {"edge null parent", [](rmx_table_collection_t *t) { t->edges.parent[1] = RMX_NULL; }, 0,
     RMX_ERR_NULL_PARENT},
    {"edge parent out of bounds", [](rmx_table_collection_t *t) { t->edges.parent[1] = 4; }, 0,
     RMX_ERR_NODE_OUT_OF_BOUNDS},
    {"edge null child", [](rmx_table_collection_t *t) { t->edges.child[1] = RMX_NULL; }, 0,
     RMX_ERR_NULL_CHILD},
    {"edge child out of bounds", [](rmx_table_collection_t *t) { t->edges.child[1] = -5; }, 0,
     RMX_ERR_NODE_OUT_OF_BOUNDS},
    {"edge left NaN", [](rmx_table_collection_t *t) { t->edges.left[1] = kNaN; }, 0,
     RMX_ERR_GENOME_COORDS_NONFINITE},
    {"edge right infinite", [](rmx_table_collection_t *t) { t->edges.right[1] = kInf; }, 0,
     RMX_ERR_GENOME_COORDS_NONFINITE},
    {"edge left negative", [](rmx_table_collection_t *t) { t->edges.left[1] = -1; }, 0,
     RMX_ERR_LEFT_LESS_ZERO},
    {"edge right beyond L", [](rmx_table_collection_t *t) { t->edges.right[1] = 11; }, 0,
     RMX_ERR_RIGHT_GREATER_SEQ_LENGTH},
    {"edge empty interval",
     [](rmx_table_collection_t *t) {
         // Both ends are finite and inside [0, 10], so the earlier coordinate checks pass and what
         // remains wrong is that left is not smaller than right.
         t->edges.left[1] = 5;
         t->edges.right[1] = 5;
     },
     0, RMX_ERR_BAD_EDGE_INTERVAL},
    {"edge parent not older", [](rmx_table_collection_t *t) { t->nodes.time[2] = 0; }, 0,
     RMX_ERR_BAD_NODE_TIME_ORDERING},
    {"edges noncontiguous parents",
     [](rmx_table_collection_t *t) {
         // With nodes 2 and 3 both at time 1, the parent sequence 2, 3, 2 does not go back in
         // time. The check on parent times stays quiet and the return to parent 2 is what gets
         // reported.
         t->nodes.time[3] = 1;
         set_edges(t, {{0, 5, 2, 0}, {0, 5, 3, 1}, {5, 10, 2, 0}});
     },
     RMX_CHECK_EDGE_ORDERING, RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS},
    {"edges noncontiguous parents unchecked",
     [](rmx_table_collection_t *t) {
         // Taken one by one these rows are valid. Their order matters only when an option asks for
         // it.
         t->nodes.time[3] = 1;
         set_edges(t, {{0, 5, 2, 0}, {0, 5, 3, 1}, {5, 10, 2, 0}});
     },
     0, 0},
    {"edges parent time",
     [](rmx_table_collection_t *t) {
         // Parent 3 has time 2 and the next row's parent 2 has time 1, so the parent times
         // decrease.
         set_edges(t, {{0, 10, 3, 2}, {0, 10, 2, 0}});
     },
     RMX_CHECK_EDGE_ORDERING, RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME},
    {"edges child",
     [](rmx_table_collection_t *t) {
         // The parent is the same in both rows, so the comparison moves on to the children, which
         // go from 1 down to 0.
         set_edges(t, {{0, 10, 2, 1}, {0, 10, 2, 0}});
     },
     RMX_CHECK_EDGE_ORDERING, RMX_ERR_EDGES_NOT_SORTED_CHILD},
    {"edges duplicate",
     [](rmx_table_collection_t *t) {
         // Rows count as duplicates when parent, child and left agree. The right end plays no
         // part: the "edge order" case further down gets the same code from [0, 10) and [0, 5).
         set_edges(t, {{0, 5, 2, 0}, {0, 5, 2, 0}});
     },
     RMX_CHECK_EDGE_ORDERING, RMX_ERR_DUPLICATE_EDGES},
    {"edges duplicate unchecked",
     [](rmx_table_collection_t *t) {
         set_edges(t, {{0, 5, 2, 0}, {0, 5, 2, 0}});
     },
     0, 0},
    {"edges left",
     [](rmx_table_collection_t *t) {
         // Parent and child agree here, so the left ends decide, and they go from 5 down to 0.
         set_edges(t, {{5, 10, 2, 0}, {0, 5, 2, 0}});
     },
     RMX_CHECK_EDGE_ORDERING, RMX_ERR_EDGES_NOT_SORTED_LEFT},
    // 5. sites
    {"site negative", [](rmx_table_collection_t *t) { t->sites.position[0] = -1; }, 0,
     RMX_ERR_BAD_SITE_POSITION},
    {"site at L", [](rmx_table_collection_t *t) { t->sites.position[1] = 10; }, 0,
     RMX_ERR_BAD_SITE_POSITION},
    {"site NaN", [](rmx_table_collection_t *t) { t->sites.position[1] = kNaN; }, 0,
     RMX_ERR_BAD_SITE_POSITION},
    {"site duplicate", [](rmx_table_collection_t *t) { t->sites.position[1] = 2; },
     RMX_CHECK_SITE_DUPLICATES, RMX_ERR_DUPLICATE_SITE_POSITION},
    {"site duplicate passes ordering", [](rmx_table_collection_t *t) { t->sites.position[1] = 2; },
     RMX_CHECK_SITE_ORDERING, 0},
    {"site unsorted", [](rmx_table_collection_t *t) { t->sites.position[1] = 1; },
     RMX_CHECK_SITE_ORDERING, RMX_ERR_UNSORTED_SITES},
    {"site unsorted unchecked", [](rmx_table_collection_t *t) { t->sites.position[1] = 1; }, 0, 0},
    // 6. mutations
    {"mutation site", [](rmx_table_collection_t *t) { t->mutations.site[2] = 2; }, 0,
     RMX_ERR_SITE_OUT_OF_BOUNDS},
    {"mutation null site", [](rmx_table_collection_t *t) { t->mutations.site[2] = RMX_NULL; }, 0,
     RMX_ERR_SITE_OUT_OF_BOUNDS},
    {"mutation node", [](rmx_table_collection_t *t) { t->mutations.node[2] = 4; }, 0,
     RMX_ERR_NODE_OUT_OF_BOUNDS},
    {"mutation parent", [](rmx_table_collection_t *t) { t->mutations.parent[2] = 3; }, 0,
     RMX_ERR_MUTATION_OUT_OF_BOUNDS},
    {"mutation parent self", [](rmx_table_collection_t *t) { t->mutations.parent[2] = 2; }, 0,
     RMX_ERR_MUTATION_PARENT_EQUAL},
    {"mutation time NaN", [](rmx_table_collection_t *t) { t->mutations.time[2] = kNaN; }, 0,
     RMX_ERR_TIME_NONFINITE},
    {"mutation time below node", [](rmx_table_collection_t *t) { t->mutations.time[0] = 0.9; }, 0,
     RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE},
    {"mutation times mixed",
     [](rmx_table_collection_t *t) { t->mutations.time[1] = RMX_UNKNOWN_TIME; }, 0,
     RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN},
    {"mutation times all unknown",
     [](rmx_table_collection_t *t) {
         // Known and unknown times may not be mixed within a site. Both mutations of site 0 become
         // unknown, while m2 at site 1 keeps 0.5, and the table is still valid under the strongest
         // options.
         t->mutations.time[0] = RMX_UNKNOWN_TIME;
         t->mutations.time[1] = RMX_UNKNOWN_TIME;
     },
     kAll, 2},
    {"mutation parent other site", [](rmx_table_collection_t *t) { t->mutations.parent[2] = 0; }, 0,
     RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE},
    {"mutation older than parent", [](rmx_table_collection_t *t) { t->mutations.time[1] = 1.6; }, 0,
     RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION},
    // m0 (unknown time) and m2 (known) share site 1 but not a run of consecutive mutations.
    {"mutation older than unknown parent",
     [](rmx_table_collection_t *t) {
         t->mutations.site[0] = 1;
         t->mutations.time[0] = RMX_UNKNOWN_TIME;
         // m0 has moved to site 1, so m1, still at site 0, has to let go of it. Otherwise the
         // check for a parent at a different site would fire first.
         t->mutations.parent[1] = RMX_NULL;
         // The parent's time is unknown, so there is nothing to compare the 0.5 of m2 with. The
         // site column now reads 1, 0, 1, which passes because no ordering option is set.
         t->mutations.parent[2] = 0;
     },
     0, 0},
    {"mutations unsorted sites",
     [](rmx_table_collection_t *t) {
         // m0 and m1 move together, so the parent link between them stays within one site. The
         // site column 1, 1, 0 is then the one thing out of order.
         t->mutations.site[0] = 1;
         t->mutations.site[1] = 1;
         t->mutations.site[2] = 0;
     },
     RMX_CHECK_MUTATION_ORDERING, RMX_ERR_UNSORTED_MUTATIONS},
    {"mutations unsorted sites unchecked",
     [](rmx_table_collection_t *t) {
         t->mutations.site[0] = 1;
         t->mutations.site[1] = 1;
         t->mutations.site[2] = 0;
     },
     0, 0},
    {"mutation parent after child",
     [](rmx_table_collection_t *t) {
         // With known times, m0 at 1.5 would be older than its new parent m1 at 0.5, and that
         // error would be reported instead. Unknown times leave the position in the table as the
         // only fault.
         t->mutations.time[0] = RMX_UNKNOWN_TIME;
         t->mutations.time[1] = RMX_UNKNOWN_TIME;
         t->mutations.parent[0] = 1;
         // Clearing this link keeps m0 and m1 from being each other's parent.
         t->mutations.parent[1] = RMX_NULL;
     },
     RMX_CHECK_MUTATION_ORDERING, RMX_ERR_MUTATION_PARENT_AFTER_CHILD},
    {"mutation times increasing",
     [](rmx_table_collection_t *t) {
         // Within a site known times must not increase down the table, and 1.2 followed by 1.4
         // does. The parent link has to go first, or m1 would be reported as older than its parent
         // mutation.
         t->mutations.parent[1] = RMX_NULL;
         t->mutations.time[0] = 1.2;
         t->mutations.time[1] = 1.4;
         // On node 2, whose branch spans times 1 to 2, a time of 1.4 is in range.
         t->mutations.node[1] = 2;
     },
     RMX_CHECK_MUTATION_ORDERING, RMX_ERR_UNSORTED_MUTATIONS},
    {"mutation times increasing unchecked",
     [](rmx_table_collection_t *t) {
         // This is the same damage as in the case before, now without the ordering option. No
         // single row is wrong, so the table passes.
         t->mutations.parent[1] = RMX_NULL;
         t->mutations.time[0] = 1.2;
         t->mutations.time[1] = 1.4;
         t->mutations.node[1] = 2;
     },
     0, 0},
    // 7. migrations
    {"migration node", [](rmx_table_collection_t *t) { t->migrations.node[1] = 4; }, 0,
     RMX_ERR_NODE_OUT_OF_BOUNDS},
    {"migration null node", [](rmx_table_collection_t *t) { t->migrations.node[1] = RMX_NULL; }, 0,
     RMX_ERR_NODE_OUT_OF_BOUNDS},
    {"migration source", [](rmx_table_collection_t *t) { t->migrations.source[1] = 2; }, 0,
     RMX_ERR_POPULATION_OUT_OF_BOUNDS},
    {"migration null dest", [](rmx_table_collection_t *t) { t->migrations.dest[1] = RMX_NULL; }, 0,
     RMX_ERR_POPULATION_OUT_OF_BOUNDS},
    {"migration dest unchecked",
     [](rmx_table_collection_t *t) { t->migrations.dest[1] = RMX_NULL; },
     RMX_NO_CHECK_POPULATION_REFS, 0},
    {"migration time", [](rmx_table_collection_t *t) { t->migrations.time[1] = kInf; }, 0,
     RMX_ERR_TIME_NONFINITE},
    {"migrations unsorted", [](rmx_table_collection_t *t) { t->migrations.time[1] = 0.1; },
     RMX_CHECK_MIGRATION_ORDERING, RMX_ERR_UNSORTED_MIGRATIONS},
    {"migrations unsorted unchecked",
     [](rmx_table_collection_t *t) { t->migrations.time[1] = 0.1; }, 0, 0},
    {"migration left NaN", [](rmx_table_collection_t *t) { t->migrations.left[1] = kNaN; }, 0,
     RMX_ERR_GENOME_COORDS_NONFINITE},
    {"migration left negative", [](rmx_table_collection_t *t) { t->migrations.left[1] = -2; }, 0,
     RMX_ERR_LEFT_LESS_ZERO},
    {"migration right beyond L", [](rmx_table_collection_t *t) { t->migrations.right[1] = 10.5; },
     0, RMX_ERR_RIGHT_GREATER_SEQ_LENGTH},
    {"migration empty interval", [](rmx_table_collection_t *t) { t->migrations.left[1] = 4; }, 0,
     RMX_ERR_BAD_EDGE_INTERVAL},
    // 8. individuals
    {"individual parent", [](rmx_table_collection_t *t) { t->individuals.parents[0] = 2; }, 0,
     RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS},
    {"individual self parent", [](rmx_table_collection_t *t) { t->individuals.parents[0] = 1; }, 0,
     RMX_ERR_INDIVIDUAL_SELF_PARENT},
    {"individual later parent",
     [](rmx_table_collection_t *t) {
         // Individual 0 now names a parent that comes after it in the table.
         const rmx_id_t later = 1;
         rmx_individual_table_update_row(&t->individuals, 0, 0, nullptr, 0, &later, 1, "a", 1);
         // Row 0 has gained an entry, so individual 1's parent has shifted from parents[0] to
         // parents[1]. It is set to null so that the two individuals are not each other's parents.
         t->individuals.parents[1] = RMX_NULL;
     },
     RMX_CHECK_INDIVIDUAL_ORDERING, RMX_ERR_UNSORTED_INDIVIDUALS},
    {"individual later parent unchecked",
     [](rmx_table_collection_t *t) {
         // The full tree sweep still gives 2 for this table, because it does not ask for
         // individuals to be ordered.
         const rmx_id_t later = 1;
         rmx_individual_table_update_row(&t->individuals, 0, 0, nullptr, 0, &later, 1, "a", 1);
         t->individuals.parents[1] = RMX_NULL;
     },
     RMX_CHECK_TREES, 2},
    // 9. indexes
    {"not indexed", [](rmx_table_collection_t *t) { rmx_table_collection_drop_index(t); },
     RMX_CHECK_INDEXES, RMX_ERR_TABLES_NOT_INDEXED},
    {"not indexed unchecked", [](rmx_table_collection_t *t) { rmx_table_collection_drop_index(t); },
     0, 0},
    {"stale index", [](rmx_table_collection_t *t) { t->indexes.num_edges = 3; }, RMX_CHECK_INDEXES,
     RMX_ERR_TABLES_NOT_INDEXED},
    {"index entry", [](rmx_table_collection_t *t) { t->indexes.edge_removal_order[3] = 4; },
     RMX_CHECK_INDEXES, RMX_ERR_EDGE_OUT_OF_BOUNDS},
    {"index entry negative",
     [](rmx_table_collection_t *t) { t->indexes.edge_insertion_order[0] = -1; }, RMX_CHECK_TREES,
     RMX_ERR_EDGE_OUT_OF_BOUNDS},
    // 10. trees
    {"trees need indexes", [](rmx_table_collection_t *t) { rmx_table_collection_drop_index(t); },
     RMX_CHECK_TREES, RMX_ERR_TABLES_NOT_INDEXED},
    {"contradictory children",
     [](rmx_table_collection_t *t) {
         // Over [5, 6) node 1 is a child of both 2 and 3. Each row is valid and the rows are
         // sorted, so the overlap shows up only when the sweep inserts the edge from 3 while the
         // one from 2 is still in place.
         set_edges(t, {{0, 10, 2, 0}, {0, 6, 2, 1}, {5, 10, 3, 1}, {0, 10, 3, 2}});
         // The index must match the new right end of 6, so that the sweep fails because of the
         // edges themselves and not because of an outdated index.
         rmx_table_collection_build_index(t, 0);
     },
     RMX_CHECK_TREES, RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN},
    {"contradictory children unchecked",
     [](rmx_table_collection_t *t) {
         // These are the same overlapping edges, checked for order and index entries but not
         // swept, which is why they pass.
         set_edges(t, {{0, 10, 2, 0}, {0, 6, 2, 1}, {5, 10, 3, 1}, {0, 10, 3, 2}});
         rmx_table_collection_build_index(t, 0);
     },
     RMX_CHECK_EDGE_ORDERING | RMX_CHECK_INDEXES, 0},
    {"mutation at parent node time", [](rmx_table_collection_t *t) { t->mutations.time[1] = 1; },
     RMX_CHECK_TREES, RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE},
    {"mutation at parent node time unchecked",
     [](rmx_table_collection_t *t) { t->mutations.time[1] = 1; }, 0, 0},
    // 11. mutation parents
    {"stored parent wrong", [](rmx_table_collection_t *t) { t->mutations.parent[1] = RMX_NULL; },
     RMX_CHECK_MUTATION_PARENTS, RMX_ERR_BAD_MUTATION_PARENT},
    {"stored parent wrong unchecked",
     [](rmx_table_collection_t *t) { t->mutations.parent[1] = RMX_NULL; }, RMX_CHECK_TREES, 2},
    {"parent computation fails",
     [](rmx_table_collection_t *t) {
         // Unknown times leave the order within the site free, so the ordering checks accept the
         // table.
         t->mutations.time[0] = RMX_UNKNOWN_TIME;
         t->mutations.time[1] = RMX_UNKNOWN_TIME;
         t->mutations.node[0] = 0;
         // m1 now sits on node 2, the parent of m0's node 0, but comes later in the table. The
         // right parent of row 0 would be row 1, which the computation refuses. The stored parents
         // are both null, so no earlier check notices.
         t->mutations.node[1] = 2;
         t->mutations.parent[1] = RMX_NULL;
     },
     RMX_CHECK_MUTATION_PARENTS, RMX_ERR_MUTATION_PARENT_AFTER_CHILD},
};

// Pairs of coexisting violations: the earlier check decides, and fixing it reveals the later
// one.
struct OrderCase {
    const char *name;
    // "First" means the check that runs earlier. The test applies this change last, on top of the
    // other one.
    std::function<void(rmx_table_collection_t *)> first;
    int first_code;
    // The violation hidden behind the first. It has to be reported by itself under the same
    // options, or the pair would say nothing about order.
    std::function<void(rmx_table_collection_t *)> second;
    int second_code;
    rmx_flags_t options;
};

// Within a table the rows are checked one after another, each with its own list of checks. In
// "earlier edge row first", the empty interval of row 0, a late check, wins over the null parent
// of row 1, an early one.
const OrderCase kOrderCases[] = {
    {"length before offsets", [](rmx_table_collection_t *t) { t->sequence_length = 0; },
     RMX_ERR_BAD_SEQUENCE_LENGTH,
     [](rmx_table_collection_t *t) { t->nodes.metadata_offset[0] = 1; }, RMX_ERR_BAD_OFFSET, 0},
    {"offsets before nodes", [](rmx_table_collection_t *t) { t->provenances.record_offset[0] = 1; },
     RMX_ERR_BAD_OFFSET, [](rmx_table_collection_t *t) { t->nodes.time[0] = kNaN; },
     RMX_ERR_TIME_NONFINITE, 0},
    {"nodes before edges", [](rmx_table_collection_t *t) { t->nodes.individual[3] = 9; },
     RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS, [](rmx_table_collection_t *t) { t->edges.child[0] = 9; },
     RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
    {"earlier edge row first", [](rmx_table_collection_t *t) { t->edges.right[0] = 0; },
     RMX_ERR_BAD_EDGE_INTERVAL, [](rmx_table_collection_t *t) { t->edges.parent[1] = RMX_NULL; },
     RMX_ERR_NULL_PARENT, 0},
    {"left before right", [](rmx_table_collection_t *t) { t->edges.left[1] = -1; },
     RMX_ERR_LEFT_LESS_ZERO, [](rmx_table_collection_t *t) { t->edges.right[1] = 11; },
     RMX_ERR_RIGHT_GREATER_SEQ_LENGTH, 0},
    {"edge values before ordering", [](rmx_table_collection_t *t) { t->edges.right[1] = 12; },
     RMX_ERR_RIGHT_GREATER_SEQ_LENGTH,
     [](rmx_table_collection_t *t) {
         // This leaves two edges, both of which the other change can still reach: it sets right[1]
         // to 12. Row 1 then has a bad coordinate and also a parent younger than the one before
         // it, and the coordinate is reported.
         set_edges(t, {{0, 10, 3, 2}, {0, 10, 2, 0}});
     },
     RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME, RMX_CHECK_EDGE_ORDERING},
    {"edges before sites", [](rmx_table_collection_t *t) { t->edges.child[3] = RMX_NULL; },
     RMX_ERR_NULL_CHILD, [](rmx_table_collection_t *t) { t->sites.position[0] = 10; },
     RMX_ERR_BAD_SITE_POSITION, 0},
    {"sites before mutations", [](rmx_table_collection_t *t) { t->sites.position[1] = -3; },
     RMX_ERR_BAD_SITE_POSITION, [](rmx_table_collection_t *t) { t->mutations.node[0] = 7; },
     RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
    {"mutation site before node", [](rmx_table_collection_t *t) { t->mutations.site[0] = 5; },
     RMX_ERR_SITE_OUT_OF_BOUNDS, [](rmx_table_collection_t *t) { t->mutations.node[0] = 7; },
     RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
    {"mutations before migrations", [](rmx_table_collection_t *t) { t->mutations.parent[0] = 0; },
     RMX_ERR_MUTATION_PARENT_EQUAL, [](rmx_table_collection_t *t) { t->migrations.node[0] = 9; },
     RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
    {"migration population before time",
     [](rmx_table_collection_t *t) { t->migrations.source[0] = 3; },
     RMX_ERR_POPULATION_OUT_OF_BOUNDS,
     [](rmx_table_collection_t *t) { t->migrations.time[0] = kNaN; }, RMX_ERR_TIME_NONFINITE, 0},
    {"migrations before individuals", [](rmx_table_collection_t *t) { t->migrations.left[0] = -1; },
     RMX_ERR_LEFT_LESS_ZERO, [](rmx_table_collection_t *t) { t->individuals.parents[0] = 1; },
     RMX_ERR_INDIVIDUAL_SELF_PARENT, 0},
    {"individuals before indexes", [](rmx_table_collection_t *t) { t->individuals.parents[0] = 5; },
     RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS,
     [](rmx_table_collection_t *t) { rmx_table_collection_drop_index(t); },
     RMX_ERR_TABLES_NOT_INDEXED, RMX_CHECK_INDEXES},
    {"indexes before trees",
     [](rmx_table_collection_t *t) { t->indexes.edge_insertion_order[1] = 17; },
     RMX_ERR_EDGE_OUT_OF_BOUNDS, [](rmx_table_collection_t *t) { t->mutations.time[1] = 1.0; },
     RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE, RMX_CHECK_TREES},
    {"trees before mutation parents", [](rmx_table_collection_t *t) { t->mutations.time[1] = 1.0; },
     RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE,
     [](rmx_table_collection_t *t) { t->mutations.parent[1] = RMX_NULL; },
     RMX_ERR_BAD_MUTATION_PARENT, RMX_CHECK_MUTATION_PARENTS},
};

// The collection is built again for each case because the changes write straight into the columns
// and are not undone. The case name in the message tells which entry failed.
TEST(Integrity, EachCheckGivesItsCode) {
    for (const Case &c : kCases) {
        Collection tc;
        build_base(tc.get());
        c.change(tc.get());
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), c.options), c.expected) << c.name;
    }
}

// Where the first violation is: its table and row, or no row for what is not one row's.
TEST(Integrity, ViolationNamesTableAndRow) {
    struct Where {
        const char *name;
        std::function<void(rmx_table_collection_t *)> change;
        rmx_flags_t options;
        int expected;
        // Null when the violation belongs to no table, such as a bad sequence length. A missing
        // index is charged to "edges", but without a row.
        const char *table;
        rmx_id_t row;
    };
    // The damaged rows are 1 or 2 and never 0, so a row number that was merely left at zero could
    // not pass. For "individual parent" the expected row is 1 because parents[0] belongs to
    // individual 1.
    const Where cases[] = {
        {"valid", [](rmx_table_collection_t *) {}, RMX_CHECK_TREES, 2, nullptr, RMX_NULL},
        {"sequence length", [](rmx_table_collection_t *t) { t->sequence_length = 0; }, 0,
         RMX_ERR_BAD_SEQUENCE_LENGTH, nullptr, RMX_NULL},
        {"node time", [](rmx_table_collection_t *t) { t->nodes.time[1] = kNaN; }, 0,
         RMX_ERR_TIME_NONFINITE, "nodes", 1},
        {"edge parent", [](rmx_table_collection_t *t) { t->edges.parent[2] = RMX_NULL; }, 0,
         RMX_ERR_NULL_PARENT, "edges", 2},
        {"edge order", [](rmx_table_collection_t *t) { t->edges.child[1] = 0; },
         RMX_CHECK_EDGE_ORDERING, RMX_ERR_DUPLICATE_EDGES, "edges", 1},
        {"site position", [](rmx_table_collection_t *t) { t->sites.position[1] = -3; }, 0,
         RMX_ERR_BAD_SITE_POSITION, "sites", 1},
        {"mutation node", [](rmx_table_collection_t *t) { t->mutations.node[2] = 7; }, 0,
         RMX_ERR_NODE_OUT_OF_BOUNDS, "mutations", 2},
        {"migration node", [](rmx_table_collection_t *t) { t->migrations.node[1] = 9; }, 0,
         RMX_ERR_NODE_OUT_OF_BOUNDS, "migrations", 1},
        {"individual parent", [](rmx_table_collection_t *t) { t->individuals.parents[0] = 5; }, 0,
         RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS, "individuals", 1},
        {"no index", [](rmx_table_collection_t *t) { rmx_table_collection_drop_index(t); },
         RMX_CHECK_INDEXES, RMX_ERR_TABLES_NOT_INDEXED, "edges", RMX_NULL},
        {"mutation above its node's parent",
         [](rmx_table_collection_t *t) { t->mutations.time[1] = 1.0; }, RMX_CHECK_TREES,
         RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE, "mutations", 1},
        {"mutation parent", [](rmx_table_collection_t *t) { t->mutations.parent[1] = RMX_NULL; },
         RMX_CHECK_MUTATION_PARENTS, RMX_ERR_BAD_MUTATION_PARENT, "mutations", 1},
    };
    for (const Where &c : cases) {
        Collection tc;
        build_base(tc.get());
        c.change(tc.get());
        // Starts with values that no case expects, which shows that the call overwrites both
        // fields, even when the collection is valid.
        rmx_integrity_violation_t where{"stale", 99};
        EXPECT_EQ(rmx_table_collection_check_integrity_at(tc.get(), c.options, &where), c.expected)
            << c.name;
        // This comparison takes two null pointers as equal, which the entries without a table rely
        // on.
        EXPECT_STREQ(where.table, c.table) << c.name;
        EXPECT_EQ(where.row, c.row) << c.name;
    }
    // Locating the violation changes nothing about which one is reported.
    for (const Case &c : kCases) {
        Collection tc;
        build_base(tc.get());
        c.change(tc.get());
        // Left unset because only the two return codes are compared here. Both calls use the same
        // collection, which works because checking does not change it.
        rmx_integrity_violation_t where;
        EXPECT_EQ(rmx_table_collection_check_integrity_at(tc.get(), c.options, &where),
                  rmx_table_collection_check_integrity(tc.get(), c.options))
            << c.name;
    }
}

// The later violation is applied alone first, to prove that it is detected under these options.
// Then the earlier one is added, and the result must switch to its code although the later
// violation is still there.
TEST(Integrity, FirstViolationInCheckOrderDecides) {
    for (const OrderCase &c : kOrderCases) {
        Collection tc;
        build_base(tc.get());
        c.second(tc.get());
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), c.options), c.second_code)
            << c.name;
        c.first(tc.get());
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), c.options), c.first_code)
            << c.name;
    }
}

// For each pair, takes the failing cases written for the weaker option and runs them under the
// stronger one. Getting the same code shows that the stronger option really includes the weaker
// check.
TEST(Integrity, OptionsImplyTheirPrerequisites) {
    struct Implication {
        rmx_flags_t options;
        rmx_flags_t implied;
    };
    const Implication implications[] = {
        {RMX_CHECK_TREES, RMX_CHECK_EDGE_ORDERING},
        {RMX_CHECK_TREES, RMX_CHECK_SITE_ORDERING},
        {RMX_CHECK_TREES, RMX_CHECK_SITE_DUPLICATES},
        {RMX_CHECK_TREES, RMX_CHECK_MUTATION_ORDERING},
        {RMX_CHECK_TREES, RMX_CHECK_MIGRATION_ORDERING},
        {RMX_CHECK_TREES, RMX_CHECK_INDEXES},
        {RMX_CHECK_MUTATION_PARENTS, RMX_CHECK_TREES},
        {RMX_CHECK_MUTATION_PARENTS, RMX_CHECK_SITE_DUPLICATES},
    };
    for (const Implication &imp : implications) {
        // Guards against a pair for which no case matches, where the inner loop would compare
        // nothing and the test would still pass.
        bool found = false;
        for (const Case &c : kCases) {
            // Cases that pass are left out because the stronger option may rightly reject them. A
            // duplicate site passes RMX_CHECK_SITE_ORDERING, for example, but not RMX_CHECK_TREES.
            // The options must match exactly, so cases that combine flags are skipped too.
            if (c.options != imp.implied || c.expected >= 0) {
                continue;
            }
            found = true;
            Collection tc;
            build_base(tc.get());
            c.change(tc.get());
            // Several of these cases replace the edges without rebuilding the index. The expected
            // code still comes out, because edge ordering is checked before the index is looked
            // at.
            EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), imp.options), c.expected)
                << c.name << " under " << imp.options;
        }
        EXPECT_TRUE(found) << imp.implied;
    }
    // Individual ordering is implied by nothing.
    Collection tc;
    build_base(tc.get());
    const rmx_id_t later = 1;
    rmx_individual_table_update_row(&tc->individuals, 0, 0, nullptr, 0, &later, 1, "a", 1);
    tc->individuals.parents[1] = RMX_NULL;
    // The damage is that of "individual later parent", and the result is still the plain tree
    // count.
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_MUTATION_PARENTS), 2);
}

// Checking mutation parents means computing them, so the stored column is the one most at risk.
// The comparison with a copy covers the whole collection.
TEST(Integrity, CheckNeverChangesTheCollection) {
    for (uint64_t seed = 1; seed <= 10; seed++) {
        Collection tc;
        ASSERT_EQ(rmx_test::random_tables(tc.get(), seed, 6, 6), 0);
        tc->mutations.parent[tc->mutations.num_rows / 2] = RMX_NULL; // maybe wrong now
        // The copy sets up its own destination, so the wrapper must not have initialised this one
        // beforehand.
        Collection before(Collection::Uninitialised{});
        ASSERT_EQ(rmx_table_collection_copy(tc.get(), before.get(), 0), 0);
        // The result is ignored on purpose: whether the cleared parent makes the check fail
        // depends on the seed, and the tables must stay the same either way.
        rmx_table_collection_check_integrity(tc.get(), kAll);
        EXPECT_TRUE(rmx_table_collection_equals(tc.get(), before.get(), 0));
    }
}

// ------------------------------------------------------------------ tree sweep

TEST(TreeSweep, CountsTreesOfRandomCollections) {
    for (uint64_t seed = 1; seed <= 60; seed++) {
        Collection tc;
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        // Cycles through 1 to 17 intervals, so collections with a single interval are covered as
        // well.
        o.num_intervals = 1 + static_cast<int>(seed % 17);
        o.integer_coordinates = seed % 2 == 0;
        ASSERT_EQ(rmx_test::random_trees(o, tc.get()), 0);
        // The breakpoints include both ends of the sequence, so there is one tree fewer than there
        // are breakpoints: 0, 5, 10 makes two.
        const int expected = static_cast<int>(rmx_test::naive_breakpoints(tc.get()).size()) - 1;
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES), expected)
            << seed;
        // The stronger checks may add errors but must not alter the count.
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), kAll), expected) << seed;
    }
}

TEST(TreeSweep, SimpleShapes) {
    // Two edges of one parent over [0, 5) and [5, 10): two trees.
    Collection tc;
    // Both edges join the same two nodes, so the tree looks alike on either side of 5. It still
    // counts as two, since trees are delimited by the ends of edges and not by changes of shape.
    tc->sequence_length = 10;
    rmx_node_table_add_row(&tc->nodes, 0, 0, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tc->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    set_edges(tc.get(), {{0, 5, 1, 0}, {5, 10, 1, 0}});
    // The sweep walks the edges through the index, so without one it must refuse and not count.
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES),
              RMX_ERR_TABLES_NOT_INDEXED);
    ASSERT_EQ(rmx_table_collection_build_index(tc.get(), 0), 0);
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES), 2);

    // No edges at all: one tree.
    Collection empty;
    empty->sequence_length = 3;
    // An index is built even with no edges, since the sweep asks for one. The single tree then
    // spans [0, 3).
    ASSERT_EQ(rmx_table_collection_build_index(empty.get(), 0), 0);
    EXPECT_EQ(rmx_table_collection_check_integrity(empty.get(), RMX_CHECK_TREES), 1);
}

// Indexes that do not describe the edges: the sweep reports them instead of building
// wrong trees.
TEST(TreeSweep, BadlyIndexedEdges) {
    struct IndexCase {
        const char *name;
        // Edge ids by non-decreasing left end. In 0, 1, 3, 2 the left ends are 0, 0, 0, 5, and the
        // first three may swap places freely.
        std::vector<rmx_id_t> insertion;
        // Edge ids by non-decreasing right end. In 1, 3, 2, 0 the right ends are 5, 10, 10, 10.
        std::vector<rmx_id_t> removal;
        int expected;
    };
    // Base edges: e0 [0,10) 2->0, e1 [0,5) 2->1, e2 [5,10) 3->1, e3 [0,10) 3->2.
    const IndexCase cases[] = {
        {"as built", {0, 1, 3, 2}, {1, 3, 2, 0}, 2},
        {"equal lefts in any order", {3, 1, 0, 2}, {1, 3, 2, 0}, 2},
        {"insertion out of left order", {2, 1, 3, 0}, {1, 3, 2, 0}, RMX_ERR_TABLES_BAD_INDEXES},
        {"edge inserted twice", {0, 0, 3, 2}, {1, 3, 2, 0}, RMX_ERR_TABLES_BAD_INDEXES},
        {"edge removed twice", {0, 1, 3, 2}, {1, 1, 2, 0}, RMX_ERR_TABLES_BAD_INDEXES},
        // Among the removals left over at L: the forward trees look right, but a backward
        // walk would put e3 in twice and e2 never, and its traversals overrun their stacks.
        {"edge removed twice at the end", {0, 1, 3, 2}, {1, 3, 3, 0}, RMX_ERR_TABLES_BAD_INDEXES},
        {"removal too late", {0, 1, 3, 2}, {0, 1, 2, 3}, RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN},
    };
    // In "removal too late", e0 with right end 10 stands before e1 with right end 5, so e1 is not
    // taken out at 5. When e2 is then inserted, node 1 still has parent 2, and the sweep reports
    // contradictory children instead of a bad index.
    for (const IndexCase &c : cases) {
        Collection tc;
        build_base(tc.get());
        ASSERT_EQ(rmx_table_collection_set_indexes(tc.get(), c.insertion.data(), c.removal.data()),
                  0);
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES), c.expected)
            << c.name;
    }

    // A removal that was skipped, of an edge whose child no later edge needs, is caught
    // after the sweep: A [0,5) 1->0 and B [0,10) 2->3 with B listed first for removal.
    Collection tc;
    tc->sequence_length = 10;
    rmx_node_table_add_row(&tc->nodes, 0, 0, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tc->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tc->nodes, 0, 2, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tc->nodes, 0, 0, RMX_NULL, RMX_NULL, nullptr, 0);
    set_edges(tc.get(), {{0, 5, 1, 0}, {0, 10, 2, 3}});
    const rmx_id_t insertion[] = {0, 1};
    // The right ends read 10, 5. Unlike in "removal too late", node 0 gets no second parent, so no
    // contradiction can give the mistake away during the sweep.
    const rmx_id_t removal[] = {1, 0};
    ASSERT_EQ(rmx_table_collection_set_indexes(tc.get(), insertion, removal), 0);
    EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES),
              RMX_ERR_TABLES_BAD_INDEXES);
}

// Puts one of the two orders of a valid index out of sequence and expects the sweep to reject it.
// The generator has a fixed seed, so the same swaps are made on every run of the same library.
TEST(TreeSweep, ShuffledIndexesOfRandomCollectionsNeverPass) {
    std::mt19937_64 rng(5);
    int rejected = 0;
    for (uint64_t seed = 1; seed <= 60; seed++) {
        Collection tc;
        ASSERT_EQ(rmx_test::random_tables(tc.get(), seed, 6, 8), 0);
        const rmx_size_t n = tc->edges.num_rows;
        if (n < 2) {
            continue;
        }
        // Odd seeds disturb the insertion order and even seeds the removal order. The key below
        // has to go with it: insertions are sorted by left end, removals by right end.
        rmx_id_t *order =
            (seed % 2) ? tc->indexes.edge_insertion_order : tc->indexes.edge_removal_order;
        const double *key = (seed % 2) ? tc->edges.left : tc->edges.right;
        // Swap two entries whose coordinates differ: the indexes are then out of order.
        rmx_size_t a = rng() % n;
        rmx_size_t b = rng() % n;
        // Swapping entries with equal coordinates leaves a valid index, so such draws are skipped.
        // This also covers a and b being the same position.
        if (key[order[a]] == key[order[b]]) {
            continue;
        }
        std::swap(order[a], order[b]);
        int ret = rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES);
        // Which code appears depends on whether the sweep first notices the order itself or a
        // child that still has its old parent.
        EXPECT_TRUE(ret == RMX_ERR_TABLES_BAD_INDEXES ||
                    ret == RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN)
            << seed << " " << ret;
        rejected++;
    }
    // Draws can be skipped, so this makes sure that enough of the 60 seeds really tested
    // something.
    EXPECT_GT(rejected, 20);
}

// ------------------------------------------------------------------ mutation parents

// The parent of every mutation from the trees rebuilt by scanning all edges at each site;
// sets *after_child when some parent would come later in the table.
std::vector<rmx_id_t> naive_mutation_parents(const rmx_table_collection_t *tc, bool *after_child) {
    const rmx_mutation_table_t &m = tc->mutations;
    // Rows whose site is not in the site table would keep null here, as results are filled in site
    // by site.
    std::vector<rmx_id_t> result(m.num_rows, RMX_NULL);
    *after_child = false;
    for (rmx_size_t s = 0; s < tc->sites.num_rows; s++) {
        const double x = tc->sites.position[s];
        // Maps each node to its parent in the tree at x. It is made anew for each site, so nothing
        // carries over from the previous one.
        std::vector<rmx_id_t> parent(tc->nodes.num_rows, RMX_NULL);
        for (rmx_size_t e = 0; e < tc->edges.num_rows; e++) {
            // Intervals are half open. At x = 5 an edge over [0, 5) no longer applies and one over
            // [5, 10) does.
            if (tc->edges.left[e] <= x && x < tc->edges.right[e]) {
                parent[tc->edges.child[e]] = tc->edges.parent[e];
            }
        }
        std::vector<rmx_size_t> muts;
        for (rmx_size_t j = 0; j < m.num_rows; j++) {
            if (static_cast<rmx_size_t>(m.site[j]) == s) {
                muts.push_back(j);
            }
        }
        // Gives the highest row below "before" among this site's mutations on the node, or null.
        // It keeps the last match, which is the highest because muts is filled in increasing row
        // order.
        auto last_on = [&](rmx_id_t node, rmx_size_t before) {
            rmx_id_t found = RMX_NULL;
            for (rmx_size_t j : muts) {
                if (j < before && m.node[j] == node) {
                    found = static_cast<rmx_id_t>(j);
                }
            }
            return found;
        };
        for (rmx_size_t u : muts) {
            // Mutations on the same node come first, and just the earlier rows count. Of rows 1
            // and 2 on one node, row 2 gets parent 1 and row 1 has to look further up.
            rmx_id_t p = last_on(m.node[u], u);
            // A site's only mutation cannot have a parent, so the climb is skipped.
            if (p == RMX_NULL && muts.size() > 1) {
                for (rmx_id_t v = parent[m.node[u]]; v != RMX_NULL; v = parent[v]) {
                    // On an ancestor any row is accepted, even one after u. That is how a parent
                    // that comes too late is found. In the base collection, m1 on node 0 climbs to
                    // node 2 and gets row 0.
                    p = last_on(v, std::numeric_limits<rmx_size_t>::max());
                    if (p != RMX_NULL) {
                        break;
                    }
                }
            }
            result[u] = p;
            if (p != RMX_NULL && static_cast<rmx_size_t>(p) > u) {
                *after_child = true;
            }
        }
    }
    return result;
}

// Shuffles the mutations of each site (keeping sites in order) with probability p.
void shuffle_within_sites(rmx_table_collection_t *tc, std::mt19937_64 &rng, double p) {
    // Filled by the copy below and released at the end. The rows are read back from it because the
    // original table is cleared in between.
    rmx_mutation_table_t copy;
    ASSERT_EQ(rmx_mutation_table_copy(&tc->mutations, &copy, 0), 0);
    std::vector<rmx_id_t> order;
    rmx_size_t j = 0;
    // Each round takes one run of rows with the same site: sites 0, 0, 2 give the groups {0, 1}
    // and {2}. Groups are appended in their old order, so the table stays sorted by site.
    while (j < copy.num_rows) {
        rmx_size_t k = j;
        while (k < copy.num_rows && copy.site[k] == copy.site[j]) {
            k++;
        }
        std::vector<rmx_id_t> group;
        for (rmx_size_t u = j; u < k; u++) {
            group.push_back(static_cast<rmx_id_t>(u));
        }
        if (std::uniform_real_distribution<double>(0, 1)(rng) < p) {
            std::shuffle(group.begin(), group.end(), rng);
        }
        order.insert(order.end(), group.begin(), group.end());
        j = k;
    }
    rmx_mutation_table_clear(&tc->mutations);
    ASSERT_EQ(rmx_mutation_table_extend(&tc->mutations, &copy, order.size(), order.data(), 0), 0);
    for (rmx_size_t u = 0; u < tc->mutations.num_rows; u++) {
        // Row numbers have changed, so an old parent id may now mean another mutation.
        tc->mutations.parent[u] = RMX_NULL;
    }
    rmx_mutation_table_free(&copy);
}

// Compares the computed column with naive_mutation_parents, and on failure with the column as it
// was before the call. Both outcomes have to occur often enough, which the two counters check at
// the end.
TEST(MutationParents, MatchBruteForceOnRandomCollections) {
    std::mt19937_64 rng(11);
    int failures_seen = 0;
    int successes_seen = 0;
    for (uint64_t seed = 1; seed <= 150; seed++) {
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        o.num_sites = 25;
        o.max_mutations_per_site = 5;
        // One seed in three gets known times. Those tables keep their order, because shuffling
        // could make times increase within a site.
        o.known_mutation_times = seed % 3 == 0;
        Collection tc;
        ASSERT_EQ(rmx_test::random_trees(o, tc.get()), 0);
        if (!o.known_mutation_times) {
            // Unknown times leave the order within a site free, so parents may come later.
            shuffle_within_sites(tc.get(), rng, 0.3);
        }
        bool after_child;
        const std::vector<rmx_id_t> expected = naive_mutation_parents(tc.get(), &after_child);
        // Stored parents that are in range but wrong.
        const rmx_size_t n = tc->mutations.num_rows;
        for (rmx_size_t u = 0; u < n; u++) {
            // Row u claims u - 1 as parent: in range and never itself, but unrelated to the trees.
            // A result that matches must therefore have been computed and not left over.
            tc->mutations.parent[u] = u > 0 ? static_cast<rmx_id_t>(u - 1) : RMX_NULL;
        }
        const std::vector<rmx_id_t> stored(tc->mutations.parent, tc->mutations.parent + n);
        int ret = rmx_table_collection_compute_mutation_parents(tc.get(), 0);
        const std::vector<rmx_id_t> got(tc->mutations.parent, tc->mutations.parent + n);
        if (after_child) {
            EXPECT_EQ(ret, RMX_ERR_MUTATION_PARENT_AFTER_CHILD) << seed;
            // After a failure the column must hold the stored values again, not a half-written
            // result.
            EXPECT_EQ(got, stored) << seed;
            failures_seen++;
        } else {
            ASSERT_EQ(ret, 0) << seed;
            EXPECT_EQ(got, expected) << seed;
            // The checker computes the parents once more and compares them with the column just
            // written, so this also shows that the two functions agree.
            EXPECT_GT(rmx_table_collection_check_integrity(tc.get(), kAll), 0) << seed;
            successes_seen++;
        }
    }
    // Fails if the shuffling hardly ever moved a parent behind its child, in which case the error
    // branch above would be almost untested.
    EXPECT_GT(failures_seen, 5);
    EXPECT_GT(successes_seen, 50);
}

// One tree over [0, 10): 4 -> {3, 2}, 3 -> {0, 1}; node 2 a leaf. Times 0, 0, 0, 1, 2.
void build_one_tree(rmx_table_collection_t *tc) {
    tc->sequence_length = 10;
    const double times[] = {0, 0, 0, 1, 2};
    for (double t : times) {
        rmx_node_table_add_row(&tc->nodes, 0, t, RMX_NULL, RMX_NULL, nullptr, 0);
    }
    // Sorted by parent time, then by child. Node 3 at time 1 therefore comes before node 4 at time
    // 2.
    set_edges(tc, {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    ASSERT_EQ(rmx_table_collection_build_index(tc, 0), 0);
    // Site ids 0 to 3 lie at positions 1 to 4, all in the one tree. No mutations are added, so a
    // test can choose its own.
    for (double x : {1.0, 2.0, 3.0, 4.0}) {
        rmx_site_table_add_row(&tc->sites, x, "A", 1, nullptr, 0);
    }
}

TEST(MutationParents, HandBuiltShapes) {
    struct Mut {
        rmx_id_t site, node;
        double time;
        const char *state;
    };
    struct ShapeCase {
        const char *name;
        std::vector<Mut> mutations;
        // One expected parent for each entry of mutations, in the same order. The values are row
        // numbers in the mutation table.
        std::vector<rmx_id_t> parents;
    };
    // In "back mutation", rows 1 and 2 are both on node 3, so row 2 has parent 1. Rows 3 and 4 on
    // nodes 0 and 1 climb to node 3 and take its last mutation, row 2. Row 1 has parent 0, found
    // on node 4. The times decrease down each site so that the full check passes too.
    const ShapeCase cases[] = {
        {"stacked on one node", {{0, 0, 0.8, "T"}, {0, 0, 0.3, "G"}}, {RMX_NULL, 0}},
        {"node then child", {{0, 3, 1.5, "T"}, {0, 0, 0.5, "C"}}, {RMX_NULL, 0}},
        {"back mutation",
         {{0, 4, 2.5, "T"}, {0, 3, 1.5, "A"}, {0, 3, 1.2, "G"}, {0, 0, 0.5, "C"}, {0, 1, 0.5, "A"}},
         {RMX_NULL, 0, 1, 2, 2}},
        {"siblings are not parents", {{0, 0, 0.5, "T"}, {0, 1, 0.5, "T"}}, {RMX_NULL, RMX_NULL}},
        {"sites stay apart",
         {{0, 3, 1.5, "T"}, {1, 0, 0.5, "C"}, {2, 4, 2.5, "G"}, {2, 2, 0.5, "C"}},
         {RMX_NULL, RMX_NULL, RMX_NULL, 2}},
        {"single mutation per site", {{0, 0, 0.5, "T"}, {1, 3, 1.5, "G"}}, {RMX_NULL, RMX_NULL}},
        {"last of the ancestor's mutations",
         {{1, 3, 1.8, "T"}, {1, 3, 1.1, "C"}, {1, 1, 0.2, "A"}},
         {RMX_NULL, 0, 1}},
    };
    for (const ShapeCase &c : cases) {
        Collection tc;
        build_one_tree(tc.get());
        for (const Mut &m : c.mutations) {
            ASSERT_GE(rmx_mutation_table_add_row(&tc->mutations, m.site, m.node, RMX_NULL, m.time,
                                                 m.state, 1, nullptr, 0),
                      0);
        }
        ASSERT_EQ(rmx_table_collection_compute_mutation_parents(tc.get(), 0), 0) << c.name;
        std::vector<rmx_id_t> got(tc->mutations.parent,
                                  tc->mutations.parent + tc->mutations.num_rows);
        EXPECT_EQ(got, c.parents) << c.name;
        // The result is the tree count, 1. The sweep compares the times with the branches as well,
        // so the times in the table above have to be consistent.
        EXPECT_EQ(rmx_table_collection_check_integrity(tc.get(), kAll), 1) << c.name;
    }
}

TEST(MutationParents, AfterChildFailureRestoresParents) {
    Collection tc;
    build_one_tree(tc.get());
    // The ancestor's mutation is listed after its descendant's (unknown times allow it).
    rmx_mutation_table_add_row(&tc->mutations, 0, 0, RMX_NULL, RMX_UNKNOWN_TIME, "C", 1, nullptr,
                               0);
    rmx_mutation_table_add_row(&tc->mutations, 0, 3, RMX_NULL, RMX_UNKNOWN_TIME, "T", 1, nullptr,
                               0);
    rmx_mutation_table_add_row(&tc->mutations, 1, 2, RMX_NULL, RMX_UNKNOWN_TIME, "T", 1, nullptr,
                               0);
    // Row 2 is at another site than row 0, so this would fail an ordinary check. It serves as a
    // mark that shows whether the old column came back.
    tc->mutations.parent[2] = 0; // wrong, yet kept on failure
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(tc.get(), 0),
              RMX_ERR_MUTATION_PARENT_AFTER_CHILD);
    EXPECT_EQ(tc->mutations.parent[0], RMX_NULL);
    EXPECT_EQ(tc->mutations.parent[1], RMX_NULL);
    EXPECT_EQ(tc->mutations.parent[2], 0);

    // Without the check the column is written as far as the walk went.
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(tc.get(), RMX_NO_CHECK_INTEGRITY),
              RMX_ERR_MUTATION_PARENT_AFTER_CHILD);
    // Row 0 on node 0 finds its parent on node 3, which is row 1. With RMX_NO_CHECK_INTEGRITY the
    // value is written even though it breaks the order and an error is returned.
    EXPECT_EQ(tc->mutations.parent[0], 1);

    // An integrity failure restores the column too.
    tc->mutations.parent[2] = 0;
    // The integrity check now fails at the nodes, so the error comes from there and not from the
    // order of the mutations.
    tc->nodes.time[4] = kNaN;
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(tc.get(), 0), RMX_ERR_TIME_NONFINITE);
    EXPECT_EQ(tc->mutations.parent[2], 0);
}

TEST(MutationParents, StoredParentsNeverFailTheCheck) {
    // Out-of-range stored parents are ignored: they are what is being recomputed.
    Collection tc;
    build_one_tree(tc.get());
    // There is no row 77, and the next mutation names itself as its parent. Either would be an
    // error in an ordinary integrity check.
    rmx_mutation_table_add_row(&tc->mutations, 0, 3, 77, 1.5, "T", 1, nullptr, 0);
    rmx_mutation_table_add_row(&tc->mutations, 0, 1, 1, 0.5, "C", 1, nullptr, 0);
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(tc.get(), 0), 0);
    // Node 4 above node 3 has no mutation, so row 0 ends up without a parent. Row 1 on node 1
    // climbs to node 3 and gets row 0.
    EXPECT_EQ(tc->mutations.parent[0], RMX_NULL);
    EXPECT_EQ(tc->mutations.parent[1], 0);

    // Without mutations only the check runs.
    Collection bare;
    build_one_tree(bare.get());
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(bare.get(), 0), 0);
    // Even with nothing to compute, a missing index is still an error.
    rmx_table_collection_drop_index(bare.get());
    EXPECT_EQ(rmx_table_collection_compute_mutation_parents(bare.get(), 0),
              RMX_ERR_TABLES_NOT_INDEXED);
}

// ------------------------------------------------------------------ allocation failures

TEST(Integrity, AllocationFailures) {
    Collection tc;
    ASSERT_EQ(rmx_test::random_tables(tc.get(), 21, 8, 8), 0);
    // The count without a failed allocation, used as the reference. Its success also means that
    // the stored parents are the right ones, which the second half builds on.
    const int trees = rmx_table_collection_check_integrity(tc.get(), kAll);
    ASSERT_GT(trees, 0);
    // Makes the first allocation fail, then the second, and so on, until n is larger than the
    // number of allocations in the call. Then nothing fails, and the result must be the normal
    // one.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_check_integrity(tc.get(), kAll);
        bool fired = cvl_fault_fired();
        // Turns the failure off before anything else runs, so that it cannot hit an allocation
        // outside the call under test.
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            EXPECT_EQ(ret, trees);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
    }
    const std::vector<rmx_id_t> right(tc->mutations.parent,
                                      tc->mutations.parent + tc->mutations.num_rows);
    for (int64_t n = 1;; n++) {
        for (rmx_size_t u = 0; u < tc->mutations.num_rows; u++) {
            // Starts each round from nulls, so that a restored column can be told from a computed
            // one.
            tc->mutations.parent[u] = RMX_NULL;
        }
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_compute_mutation_parents(tc.get(), 0);
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        std::vector<rmx_id_t> got(tc->mutations.parent,
                                  tc->mutations.parent + tc->mutations.num_rows);
        if (!fired) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(got, right);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
        // Running out of memory must leave the column as it was before the call, which here means
        // all null.
        EXPECT_EQ(got, std::vector<rmx_id_t>(got.size(), RMX_NULL)) << n;
    }
}

} // namespace
