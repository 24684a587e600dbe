// Table algorithms beyond sorting and simplification: mutation times, site deduplication,
// deleting older history, edge squashing, subset, union, canonical form, identity-by-descent
// segments and ancestor linking. The randomized cases compare with brute-force readings of
// simulated genealogies (tests/support/naive_table_algorithms.h); small fixtures pin down the
// edge cases, the errors and their order; allocation failures are injected one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "colvault/fault.h"
#include "ramix/tables.h"
#include "sim/simulator.h"
#include "support/naive_table_algorithms.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_tables.h"

namespace {

using Tables = rmx_test::OwnedTables;

// The same aggregate describes edges for build and the cut pieces in RecoversSplitEdges. Its
// fields run left, right, parent, child, the argument order of rmx_edge_table_add_row, so an
// initialiser such as {0, 10, 2, 0} reads as node 2 over node 0 on [0, 10).
struct EdgeSpec {
    double left, right;
    rmx_id_t parent, child;
};

// A genealogy from node times (the first num_samples nodes are samples) and edges, sorted and
// indexed.
void build(Tables &t, double L, const std::vector<double> &times, int num_samples,
           const std::vector<EdgeSpec> &edges) {
    // The length is set before anything else because the sort and the index build below run on the
    // whole collection, and a length of 0 is one of the faults the BadTables test expects to be
    // refused.
    t.tc.sequence_length = L;
    for (size_t u = 0; u < times.size(); u++) {
        // Adding a row returns its id, or a negative code on failure, hence the comparison with 0.
        // ASSERT leaves just this helper, so it must return void, and the calling test goes on
        // after a failed build.
        ASSERT_GE(rmx_node_table_add_row(&t.tc.nodes,
                                         static_cast<int>(u) < num_samples ? RMX_NODE_IS_SAMPLE : 0,
                                         times[u], RMX_NULL, RMX_NULL, nullptr, 0),
                  0);
    }
    for (const EdgeSpec &e : edges) {
        ASSERT_GE(
            rmx_edge_table_add_row(&t.tc.edges, e.left, e.right, e.parent, e.child, nullptr, 0), 0);
    }
    // Sorting may move edges, and the index refers to edges by row, so the index is built last.
    // Tests that list edges in any convenient order still get a collection that the tree-walking
    // calls accept.
    ASSERT_EQ(rmx_table_collection_sort(&t.tc, nullptr, 0), 0);
    ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
}

// The row is appended exactly as given, after build has already sorted. A test that needs sorted
// sites therefore adds them in ascending position itself, and one that wants duplicates just
// repeats a position.
rmx_id_t add_site(Tables &t, double position, const char *state = "0") {
    return rmx_site_table_add_row(&t.tc.sites, position, state, std::strlen(state), nullptr, 0);
}

// Parent and time default to null and unknown, which suits tests that have the times computed. The
// row goes in as given, so the id of a mutation is the count of mutations added before it, and
// tests name parents by that number.
rmx_id_t add_mutation(Tables &t, rmx_id_t site, rmx_id_t node, rmx_id_t parent = RMX_NULL,
                      double time = RMX_UNKNOWN_TIME, const char *state = "1") {
    return rmx_mutation_table_add_row(&t.tc.mutations, site, node, parent, time, state,
                                      std::strlen(state), nullptr, 0);
}

// Both rates are given for the whole sequence and divided by its length of 20: the default
// recombination of 0.5 becomes 0.025 per unit and the default mutation of 2.0 becomes 0.1. Tests
// that pass a mutation rate of 0 look at edges alone.
void simulate(Tables &t, uint64_t seed, uint32_t n = 12, double recombination = 0.5,
              double mutation = 2.0, bool finite_sites = true) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = 20;
    p.population_size = 1;
    p.recombination_rate = recombination / 20;
    p.mutation_rate = mutation / 20;
    p.seed = seed;
    p.finite_sites = finite_sites;
    // One argument drives both switches, so a caller gets finite sites together with a discrete
    // genome or neither of them.
    p.discrete_genome = finite_sites;
    ASSERT_EQ(sim::coalescent(p, &t.tc), 0);
}

// Runs call with the n-th allocation failing, n = 1, 2, ... until it succeeds; every failure
// must be RMX_ERR_NO_MEMORY. fresh() restores the input before each try.
void inject_failures(const std::function<void()> &fresh, const std::function<int()> &call,
                     const std::function<void()> &check_success) {
    // The loop has no upper bound because the number of allocations isn't known beforehand. A call
    // that allocates three times fails for n = 1, 2 and 3; at n = 4 the armed failure is never
    // reached, the call must succeed, and the loop ends there.
    for (int64_t n = 1;; n++) {
        fresh();
        // Arming comes after fresh(), so allocations made while restoring the input aren't counted
        // and can't be the ones that fail.
        cvl_fault_fail_nth_allocation(n);
        const int ret = call();
        // The outcome is read before the injector is set again, and the injector is disarmed
        // before any assertion. A failing ASSERT returns from here at once, and with the fault
        // still armed it would hit an allocation in some later test.
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            // A success at this point is a run in which no allocation was refused, so
            // check_success compares a complete result and not one that survived a failure by
            // luck.
            ASSERT_EQ(ret, 0);
            check_success();
            return;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

// ---- mutation times ----

TEST(MutationTimes, SpreadAlongBranches) {
    // 0 and 1 under 2 (time 1), 2 and 3 under 4 (time 3).
    Tables t;
    build(t, 10, {0, 0, 1, 0, 3}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    const rmx_id_t s0 = add_site(t, 1);
    const rmx_id_t s1 = add_site(t, 2);
    const rmx_id_t s2 = add_site(t, 3);
    // The branch above node 2 runs from its own time 1 up to its parent's time 3. Mutations
    // sharing a branch at one site divide it into equal parts, so one alone lands in the middle,
    // at 3 - 2/2 = 2.
    add_mutation(t, s0, 2); // one on the branch 1..3
    add_mutation(t, s1, 2); // two on it
    // The literal 1 is the id of the mutation added just above. Rows must list the older mutation
    // first, and the spreading keeps that: the earlier row gets the higher time.
    add_mutation(t, s1, 2, 1);
    add_mutation(t, s2, 4); // on the root
    ASSERT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0), 0);
    const double *time = t.tc.mutations.time;
    EXPECT_DOUBLE_EQ(time[0], 2.0);
    // Two mutations cut the branch of length 2 into three parts, each 2/3 long. Counting down from
    // the parent at 3, the first is at 3 - 2/3 and the second at 3 - 4/3.
    EXPECT_DOUBLE_EQ(time[1], 3 - 2.0 / 3);
    EXPECT_DOUBLE_EQ(time[2], 3 - 4.0 / 3);
    // Node 4 has no parent, so there is no upper end to divide towards, and the mutation takes the
    // time of the root itself.
    EXPECT_DOUBLE_EQ(time[3], 3.0);
    EXPECT_TRUE(rmx_table_collection_has_index(&t.tc)); // nothing needed re-sorting
}

// Rows start in the order node 0, node 0, node 2. Once timed they stand at 2/3, 1/3 and 2, which
// breaks the rule that times descend within a site, so the call has to sort the mutations and
// renumber parents.
TEST(MutationTimes, OutOfOrderTimesResortMutations) {
    Tables t;
    build(t, 10, {0, 0, 1, 0, 3}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    const rmx_id_t s = add_site(t, 5);
    const rmx_id_t a = add_mutation(t, s, 0);
    add_mutation(t, s, 0, a);
    add_mutation(t, s, 2); // older than the two above once timed
    ASSERT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0), 0);
    const rmx_mutation_table_t &m = t.tc.mutations;
    ASSERT_EQ(m.num_rows, 3u);
    // The mutation over node 2 moves from the last row to the first, since its time of 2.0 is the
    // greatest at the site. The pair over node 0 keeps its own relative order behind it.
    EXPECT_EQ(m.node[0], 2);
    EXPECT_DOUBLE_EQ(m.time[0], 2.0);
    EXPECT_EQ(m.node[1], 0);
    EXPECT_DOUBLE_EQ(m.time[1], 1 - 1.0 / 3);
    EXPECT_EQ(m.parent[2], 1); // renumbered with its parent
    EXPECT_DOUBLE_EQ(m.time[2], 1 - 2.0 / 3);
    // The rows moved during the call, so the index is built again before the tree check, which
    // walks the trees. With trees checked a good result is positive, which is why at least 1 is
    // expected and not 0.
    ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
    EXPECT_GE(rmx_table_collection_check_integrity(&t.tc, RMX_CHECK_TREES), 1);
}

TEST(MutationTimes, MatchBranchPositionsOverSimulations) {
    for (uint64_t seed = 1; seed <= 25; seed++) {
        SCOPED_TRACE(seed);
        Tables t;
        // The parameters vary with the seed: 4 to 12 samples and a recombination of 0 to 0.8 over
        // the sequence. Every fifth seed has no recombination and so exercises a single tree.
        simulate(t, seed, 4 + seed % 9, 0.2 * (seed % 5), 3.0);
        // The brute-force times are taken before the call under test, while the rows are in their
        // input order, so that entry m belongs to input mutation m.
        const auto expected = rmx_test::naive_mutation_times(&t.tc);
        // A copy whose mutations carry the expected times, to compare after any re-sort.
        Tables want;
        ASSERT_EQ(want.copy_from(t.tc), 0);
        std::copy(expected.begin(), expected.end(), want.tc.mutations.time);
        ASSERT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0), 0);
        // The reference copy is sorted just when the expected times break the mutation order, as
        // the tested call is meant to do. Sorting in other cases could settle ties differently and
        // make equal results look different.
        if (!rmx_table_collection_has_index(&want.tc) ||
            rmx_table_collection_check_integrity(&want.tc, RMX_CHECK_MUTATION_ORDERING) ==
                RMX_ERR_UNSORTED_MUTATIONS) {
            rmx_bookmark_t start{};
            // The bookmark starts past the last edge, so the sort has no edges to reorder and
            // deals with the sites and mutations alone.
            start.edges = want.tc.edges.num_rows;
            ASSERT_EQ(rmx_table_collection_sort(&want.tc, &start, 0), 0);
        }
        ASSERT_EQ(t.tc.mutations.num_rows, want.tc.mutations.num_rows);
        for (rmx_size_t m = 0; m < t.tc.mutations.num_rows; m++) {
            ASSERT_EQ(t.tc.mutations.node[m], want.tc.mutations.node[m]) << m;
            // Times are compared with a tolerance of a few units in the last place, because the
            // brute-force reading may reach the same fraction of a branch through another order of
            // operations. Nodes and parents are compared exactly.
            ASSERT_DOUBLE_EQ(t.tc.mutations.time[m], want.tc.mutations.time[m]) << m;
            ASSERT_EQ(t.tc.mutations.parent[m], want.tc.mutations.parent[m]) << m;
        }
    }
}

TEST(MutationTimes, Errors) {
    Tables t;
    simulate(t, 3);
    ASSERT_GT(t.tc.mutations.num_rows, 0u);
    const double before = t.tc.mutations.time[0];
    double reserved = 0;
    // The second argument accepts just a null pointer at present. A pointer to real storage must
    // be refused, and the stored time is compared afterwards to show that the refusal came before
    // any work.
    EXPECT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, &reserved, 0),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(t.tc.mutations.time[0], before); // refused before any time is touched
    // The calculation needs the edge index to move along the sequence, and it reports a missing
    // one instead of building it.
    rmx_table_collection_drop_index(&t.tc);
    EXPECT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0),
              RMX_ERR_TABLES_NOT_INDEXED);
}

TEST(MutationTimes, AllocationFailures) {
    Tables input;
    simulate(input, 8);
    Tables t;
    // The reference result comes from one undisturbed run. Each injected try starts from a new
    // copy of the input, since a run that stopped half way may have changed t.
    Tables expected;
    ASSERT_EQ(expected.copy_from(input.tc), 0);
    ASSERT_EQ(rmx_table_collection_compute_mutation_times(&expected.tc, nullptr, 0), 0);
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0); },
                    [&] { EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0)); });
}

// ---- site deduplication ----

TEST(DeduplicateSites, MergesEqualPositions) {
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    add_site(t, 1, "A");
    add_site(t, 1, "C");
    add_site(t, 2, "G");
    add_mutation(t, 0, 0);
    add_mutation(t, 1, 1);
    add_mutation(t, 2, 0);
    ASSERT_EQ(rmx_table_collection_deduplicate_sites(&t.tc, 0), 0);
    const rmx_site_table_t &s = t.tc.sites;
    ASSERT_EQ(s.num_rows, 2u);
    EXPECT_EQ(s.position[0], 1);
    // The state column is one run of characters for all rows, and offset 1 is where row 0 ends, so
    // this reads exactly the first site's state.
    EXPECT_EQ(std::string(s.ancestral_state, s.ancestral_state_offset[1]), "A");
    EXPECT_EQ(s.position[1], 2);
    // The mutations on old sites 0 and 1 now both refer to row 0, and the one on old site 2
    // follows its site to row 1. No mutation is lost by merging.
    EXPECT_EQ(std::vector<rmx_id_t>(t.tc.mutations.site, t.tc.mutations.site + 3),
              (std::vector<rmx_id_t>{0, 0, 1}));

    // Nothing to merge: unchanged. Unsorted sites: refused, unchanged.
    Tables copy;
    ASSERT_EQ(copy.copy_from(t.tc), 0);
    ASSERT_EQ(rmx_table_collection_deduplicate_sites(&t.tc, 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &copy.tc, 0));
    // Moving the first site to 3 puts it behind the one at 2. Merging looks at neighbouring rows,
    // which finds duplicates just when positions ascend, so unsorted input is refused.
    t.tc.sites.position[0] = 3;
    // The copy is taken again after the position was changed; otherwise the comparison would
    // report the test's own edit and not a change made by the call.
    ASSERT_EQ(copy.copy_from(t.tc), 0);
    EXPECT_EQ(rmx_table_collection_deduplicate_sites(&t.tc, 0), RMX_ERR_UNSORTED_SITES);
    EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &copy.tc, 0));

    Tables empty;
    // Even a collection without rows needs a positive sequence length, because this call gives the
    // integrity check's error for a length of 0.
    empty.tc.sequence_length = 1;
    EXPECT_EQ(rmx_table_collection_deduplicate_sites(&empty.tc, 0), 0);
}

TEST(DeduplicateSites, AllocationFailures) {
    Tables input;
    simulate(input, 5);
    // Every odd site takes the position of the even one before it, giving p0, p0, p2, p2 and so
    // on. Even rows aren't touched, so the positions still ascend and each pair is a duplicate to
    // merge.
    for (rmx_size_t s = 1; s < input.tc.sites.num_rows; s += 2) {
        input.tc.sites.position[s] = input.tc.sites.position[s - 1];
    }
    Tables t;
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_deduplicate_sites(&t.tc, 0); },
                    [&] {
                        // One site per pair is left, plus the unpaired last one when the count is
                        // odd: 4 sites become 2 and 5 become 3. Rounding up in the division covers
                        // both.
                        EXPECT_EQ(t.tc.sites.num_rows, (input.tc.sites.num_rows + 1) / 2);
                        EXPECT_EQ(rmx_table_collection_check_integrity(
                                      &t.tc, RMX_CHECK_SITE_DUPLICATES | RMX_CHECK_SITE_ORDERING),
                                  0);
                    });
}

// ---- delete older ----

TEST(DeleteOlder, CutsAtTime) {
    Tables t;
    build(t, 10, {0, 0, 1, 0, 3}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    // These mutation rows are repeated in the second half, where the cut is at 2.0 and their fate
    // is checked. Here the cut is at 1.0, so the row at 1.5 lies above it too, and the checks
    // concern edges, migrations and nodes.
    const rmx_id_t s = add_site(t, 5);
    add_mutation(t, s, 4, RMX_NULL, 3.5); // above the cut
    add_mutation(t, s, 2, 0, 2.0);        // exactly at it: deleted
    add_mutation(t, s, 2, 1, 1.5);        // kept, its parent was deleted
    add_mutation(t, s, 4);                // unknown time, node older than the cut: deleted
    add_mutation(t, s, 0, 2);             // unknown time on a young node: kept, parent kept
    ASSERT_GE(rmx_migration_table_add_row(&t.tc.migrations, 0, 10, 0, 0, 0, 2.0, nullptr, 0), 0);
    ASSERT_GE(rmx_migration_table_add_row(&t.tc.migrations, 0, 10, 0, 0, 0, 1.0, nullptr, 0), 0);
    // The cut at a parent's time keeps that parent's edges.
    ASSERT_EQ(rmx_table_collection_delete_older(&t.tc, 1.0, 0), 0);
    // An edge goes when its parent is strictly older than the cut. With the cut at 1.0 the two
    // edges under node 2 (time 1) stay and the two under node 4 (time 3) go, whereas mutations and
    // migrations exactly at the cut are deleted.
    EXPECT_EQ(t.tc.edges.num_rows, 2u);
    EXPECT_EQ(t.tc.migrations.num_rows, 0u); // the migration at 1.0 is at the cut
    // Nodes stay in the table even when they are older than the cut and no edge names them any
    // more. Their ids therefore keep their meaning for the caller.
    EXPECT_EQ(t.tc.nodes.num_rows, 5u);

    Tables u;
    build(u, 10, {0, 0, 1, 0, 3}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    const rmx_id_t s2 = add_site(u, 5);
    add_mutation(u, s2, 4, RMX_NULL, 3.5);
    add_mutation(u, s2, 2, 0, 2.0);
    add_mutation(u, s2, 2, 1, 1.5);
    add_mutation(u, s2, 4);
    add_mutation(u, s2, 0, 2);
    ASSERT_GE(rmx_migration_table_add_row(&u.tc.migrations, 0, 10, 0, 0, 0, 2.0, nullptr, 0), 0);
    ASSERT_GE(rmx_migration_table_add_row(&u.tc.migrations, 0, 10, 0, 0, 0, 1.0, nullptr, 0), 0);
    // At 2.0 the edges kept are the same as at 1.0, since no node has a time between the two. The
    // difference lies in the mutation at 1.5 and the migration at 1.0, which now survive.
    ASSERT_EQ(rmx_table_collection_delete_older(&u.tc, 2.0, 0), 0);
    EXPECT_EQ(u.tc.edges.num_rows, 2u);
    const rmx_mutation_table_t &m = u.tc.mutations;
    // Old rows 2 and 4 survive and become rows 0 and 1. Row 2 named a deleted parent and gets
    // null; row 4 named old row 2, so its parent is renumbered to 0.
    ASSERT_EQ(m.num_rows, 2u);
    EXPECT_EQ(m.node[0], 2);
    EXPECT_EQ(m.parent[0], RMX_NULL);
    EXPECT_EQ(m.time[0], 1.5);
    EXPECT_EQ(m.node[1], 0);
    EXPECT_EQ(m.parent[1], 0);
    // The unknown time must come through as unknown. The node's own time decided whether the row
    // stays, and that time isn't written into the mutation.
    EXPECT_TRUE(rmx_is_unknown_time(m.time[1]));
    ASSERT_EQ(u.tc.migrations.num_rows, 1u);
    EXPECT_EQ(u.tc.migrations.time[0], 1.0);
}

// Each case breaks one reference and expects its particular code with the tables left as they
// were. The references have to be examined before the first row is removed, or a refusal would
// leave a half-cut collection.
TEST(DeleteOlder, BadReferencesRefusedUnchanged) {
    Tables t;
    simulate(t, 2);
    Tables copy;
    struct Case {
        std::function<void(rmx_table_collection_t &)> spoil;
        int error;
    };
    const Case cases[] = {
        {[](rmx_table_collection_t &c) {
             // The number of rows is the smallest id that names no row, so this case tests the
             // exact upper limit of the range. The mutation parent below uses the same limit,
             // while -5 tests an id below it that isn't null.
             c.edges.parent[0] = static_cast<rmx_id_t>(c.nodes.num_rows);
         },
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {[](rmx_table_collection_t &c) { c.mutations.node[0] = -5; }, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {[](rmx_table_collection_t &c) {
             c.mutations.parent[0] = static_cast<rmx_id_t>(c.mutations.num_rows);
         },
         RMX_ERR_MUTATION_OUT_OF_BOUNDS},
    };
    for (const Case &c : cases) {
        Tables bad;
        ASSERT_EQ(bad.copy_from(t.tc), 0);
        c.spoil(bad.tc);
        // The reference is copied after the damage, so the comparison below asks whether the
        // refused call changed anything and ignores the damage itself.
        ASSERT_EQ(copy.copy_from(bad.tc), 0);
        EXPECT_EQ(rmx_table_collection_delete_older(&bad.tc, 0.5, 0), c.error);
        EXPECT_TRUE(rmx_table_collection_equals(&bad.tc, &copy.tc, 0));
    }
}

TEST(DeleteOlder, AllocationFailures) {
    Tables input;
    simulate(input, 9);
    Tables expected;
    ASSERT_EQ(expected.copy_from(input.tc), 0);
    ASSERT_EQ(rmx_table_collection_delete_older(&expected.tc, 0.3, 0), 0);
    Tables t;
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_delete_older(&t.tc, 0.3, 0); },
                    [&] { EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0)); });
}

// ---- edge squashing ----

rmx_edge_t edge(double left, double right, rmx_id_t parent, rmx_id_t child) {
    return rmx_edge_t{RMX_NULL, parent, child, left, right, nullptr, 0};
}

// Squashing sorts by parent, child and left, then joins neighbours where one ends exactly where
// the next begins. Expected outputs are listed in that order; cases that must fail leave theirs
// empty.
TEST(SquashEdges, Cases) {
    struct Case {
        std::vector<rmx_edge_t> in;
        int ret;
        std::vector<std::tuple<double, double, rmx_id_t, rmx_id_t>> out;
    };
    const Case cases[] = {
        {{edge(0, 1, 5, 1), edge(1, 2, 5, 1)}, 0, {{0, 2, 5, 1}}},
        {{edge(0, 2, 5, 1), edge(1, 3, 5, 1)}, RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN, {}},
        {{edge(0, 1, 5, 1), edge(2, 3, 5, 1)}, 0, {{0, 1, 5, 1}, {2, 3, 5, 1}}},
        // Unsorted input, several children and parents, runs of three.
        {{edge(2, 3, 6, 1), edge(1, 2, 5, 2), edge(0, 1, 5, 2), edge(0, 1, 6, 1), edge(2, 4, 5, 2),
          edge(0, 1, 5, 1)},
         0,
         {{0, 1, 5, 1}, {0, 4, 5, 2}, {0, 1, 6, 1}, {2, 3, 6, 1}}},
        // Abutting but different children stay apart.
        {{edge(0, 1, 5, 1), edge(1, 2, 5, 2)}, 0, {{0, 1, 5, 1}, {1, 2, 5, 2}}},
    };
    for (const Case &c : cases) {
        // The call sorts and compacts the array in place, so it works on a copy of the constant
        // case. After success just the first n records are meaningful.
        std::vector<rmx_edge_t> edges = c.in;
        // The odd starting value shows that the call really writes the count; no case expects 99
        // records.
        rmx_size_t n = 99;
        ASSERT_EQ(rmx_squash_edges(edges.data(), edges.size(), &n), c.ret);
        if (c.ret != 0) {
            continue;
        }
        ASSERT_EQ(n, c.out.size());
        for (rmx_size_t j = 0; j < n; j++) {
            EXPECT_EQ(
                std::make_tuple(edges[j].left, edges[j].right, edges[j].parent, edges[j].child),
                c.out[j]);
        }
    }
}

TEST(SquashEdges, Metadata) {
    const char md[] = "x";
    // A single record comes back unchanged, metadata and all.
    rmx_edge_t one = edge(0, 1, 2, 3);
    // The record holds a plain pointer and a length and does not own the text. The array md must
    // therefore outlive every record that points to it in this test.
    one.metadata = md;
    one.metadata_length = 1;
    rmx_size_t n = 0;
    ASSERT_EQ(rmx_squash_edges(&one, 1, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one.metadata_length, 1u);
    // With several, metadata is refused on every record after the first in sorted order,
    // wherever the records stood before sorting. The first one's metadata stays with its run.
    struct MetadataCase {
        std::vector<rmx_edge_t> edges;
        // This index counts positions in the unsorted input. What decides the result is where that
        // record ends up after sorting, which is why the same index gives success in one case and
        // an error in another.
        size_t with_metadata;
        int ret;
    };
    const MetadataCase cases[] = {
        {{edge(0, 1, 2, 3), edge(1, 2, 2, 3)}, 0, 0},
        {{edge(1, 2, 2, 3), edge(0, 1, 2, 3)}, 1, 0},
        {{edge(0, 1, 2, 3), edge(1, 2, 2, 3)}, 1, RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA},
        {{edge(1, 2, 2, 3), edge(0, 1, 2, 3)}, 0, RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA},
        {{edge(0, 1, 4, 3), edge(0, 1, 2, 3), edge(0, 1, 2, 1)}, 2, 0},
        {{edge(0, 1, 4, 3), edge(0, 1, 2, 3), edge(0, 1, 2, 1)},
         1,
         RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA},
        // Metadata is refused before the contradiction that follows it is seen.
        {{edge(0, 2, 2, 3), edge(1, 3, 2, 3)}, 1, RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA},
        {{edge(0, 2, 2, 3), edge(1, 3, 2, 3)}, 0, RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN},
    };
    for (const MetadataCase &c : cases) {
        std::vector<rmx_edge_t> edges = c.edges;
        edges[c.with_metadata].metadata = md;
        edges[c.with_metadata].metadata_length = 1;
        const std::vector<rmx_edge_t> before = edges;
        n = 99;
        ASSERT_EQ(rmx_squash_edges(edges.data(), edges.size(), &n), c.ret) << c.with_metadata;
        if (c.ret == 0) {
            // The first sorted record heads the first output record, metadata and all.
            EXPECT_EQ(edges[0].metadata, md);
            EXPECT_EQ(edges[0].metadata_length, 1u);
            for (rmx_size_t j = 1; j < n; j++) {
                EXPECT_EQ(edges[j].metadata_length, 0u);
            }
        } else {
            // On an error the output count isn't written, so a caller must look at the return code
            // before using it.
            EXPECT_EQ(n, 99u);
        }
    }
    Tables t;
    build(t, 10, {0, 1}, 1, {{0, 10, 1, 0}});
    // The row is appended directly to the table after build, which adds edges without metadata.
    // The table form of squashing must refuse just as the array form does, and keep both rows.
    ASSERT_GE(rmx_edge_table_add_row(&t.tc.edges, 0, 1, 1, 0, md, 1), 0);
    EXPECT_EQ(rmx_edge_table_squash(&t.tc.edges), RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA);
    EXPECT_EQ(t.tc.edges.num_rows, 2u);
}

// Simulated edges cut into pieces at random points and shuffled squash back to the original.
TEST(SquashEdges, RecoversSplitEdges) {
    for (uint64_t seed = 1; seed <= 10; seed++) {
        Tables t;
        simulate(t, seed, 10, 2.0, 0);
        Tables split;
        ASSERT_EQ(split.copy_from(t.tc), 0);
        // Just the edges are removed from the copy. The nodes stay, because the later sort needs
        // their times to order the edges.
        rmx_edge_table_clear(&split.tc.edges);
        std::mt19937_64 rng(seed);
        std::vector<EdgeSpec> pieces;
        const rmx_edge_table_t &e = t.tc.edges;
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            double left = e.left[j];
            while (true) {
                // The next cut lies at 0.2 to 1.5 times what is left of the edge, and a factor of
                // 1 or more ends it. For [0, 10) the factors 0.5 and 1.2 give the pieces [0, 5)
                // and [5, 10).
                const double cut =
                    left + (e.right[j] - left) * std::uniform_real_distribution<>(0.2, 1.5)(rng);
                if (cut >= e.right[j]) {
                    pieces.push_back({left, e.right[j], e.parent[j], e.child[j]});
                    break;
                }
                pieces.push_back({left, cut, e.parent[j], e.child[j]});
                // The same double ends one piece and starts the next. Squashing joins pieces whose
                // ends are exactly equal, so recomputing the point here could leave a gap of one
                // rounding step.
                left = cut;
            }
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (const EdgeSpec &p : pieces) {
            ASSERT_GE(rmx_edge_table_add_row(&split.tc.edges, p.left, p.right, p.parent, p.child,
                                             nullptr, 0),
                      0);
        }
        ASSERT_EQ(rmx_edge_table_squash(&split.tc.edges), 0);
        // Squashing leaves the edges ordered by node ids, while a sorted collection also takes the
        // nodes' times into account. The collection sort brings back the order of the simulated
        // table, so that rows can be compared one by one.
        ASSERT_EQ(rmx_table_collection_sort(&split.tc, nullptr, 0), 0);
        ASSERT_EQ(split.tc.edges.num_rows, e.num_rows);
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            ASSERT_EQ(split.tc.edges.left[j], e.left[j]);
            ASSERT_EQ(split.tc.edges.right[j], e.right[j]);
            ASSERT_EQ(split.tc.edges.parent[j], e.parent[j]);
            ASSERT_EQ(split.tc.edges.child[j], e.child[j]);
        }
    }
}

TEST(SquashEdges, AllocationFailures) {
    Tables input;
    // The two edges abut at 3 and have the same parent and child, so a successful run must leave
    // exactly one row.
    build(input, 10, {0, 1}, 1, {{0, 3, 1, 0}, {3, 10, 1, 0}});
    Tables t;
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_edge_table_squash(&t.tc.edges); },
                    [&] { EXPECT_EQ(t.tc.edges.num_rows, 1u); });
}

// ---- subset, union, canonical form ----

// A valid random collection with individuals (with parents), populations, metadata on every
// table, no migrations.
void random_collection(Tables &t, uint64_t seed, int num_samples = 8, int num_trees = 6) {
    rmx_test::RandomTablesOptions options;
    // Migrations are switched off because canonicalising and union refuse collections that have
    // any, as their error tests show.
    options.migrations = false;
    options.num_sites = 12;
    ASSERT_EQ(rmx_test::random_tables(&t.tc, seed, num_samples, num_trees, options), 0);
}

// Reads row j of a variable-length column: its bytes run from offset[j] up to offset[j + 1], and
// equal offsets give an empty string. The offset column has one entry more than the table has
// rows, so the last row needs no special case.
std::string bytes(const char *data, const rmx_size_t *offset, rmx_size_t j) {
    return std::string(data + offset[j], data + offset[j + 1]);
}

// The same genealogy with the rows of every table but the nodes in a random order.
void shuffle_rows(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    // Returns the old ids in their new order and fills new_id with the reverse map. With the order
    // {2, 0, 1}, old row 2 becomes 0, old 0 becomes 1 and old 1 becomes 2.
    auto permutation = [&](rmx_size_t n, std::vector<rmx_id_t> &new_id) {
        std::vector<rmx_id_t> order(n);
        for (rmx_size_t j = 0; j < n; j++) {
            order[j] = static_cast<rmx_id_t>(j);
        }
        std::shuffle(order.begin(), order.end(), rng);
        new_id.assign(n, RMX_NULL);
        for (rmx_size_t j = 0; j < n; j++) {
            new_id[order[j]] = static_cast<rmx_id_t>(j);
        }
        return order;
    };
    // The target tables are cleared and refilled below, so every value is read from this copy.
    // Reading from tc would find rows that are already gone or renumbered.
    Tables c;
    ASSERT_EQ(c.copy_from(*tc), 0);
    const rmx_table_collection_t &in = c.tc;
    std::vector<rmx_id_t> ind_id, pop_id, site_id, mut_id, edge_id;
    // All the maps are made before any table is rewritten. Individuals and mutations can name
    // parents in their own table that will be added later, so the new ids must be known in
    // advance.
    const auto ind_order = permutation(in.individuals.num_rows, ind_id);
    const auto pop_order = permutation(in.populations.num_rows, pop_id);
    const auto site_order = permutation(in.sites.num_rows, site_id);
    const auto mut_order = permutation(in.mutations.num_rows, mut_id);
    const auto edge_order = permutation(in.edges.num_rows, edge_id);
    rmx_individual_table_clear(&tc->individuals);
    for (rmx_id_t i : ind_order) {
        std::vector<rmx_id_t> parents;
        for (rmx_size_t k = in.individuals.parents_offset[i];
             k < in.individuals.parents_offset[i + 1]; k++) {
            const rmx_id_t p = in.individuals.parents[k];
            // A null parent means unknown and has no entry in the map, so it is passed through.
            // Using it as an index would read in front of the vector.
            parents.push_back(p == RMX_NULL ? RMX_NULL : ind_id[p]);
        }
        const rmx_size_t lo = in.individuals.location_offset[i];
        const std::string md = bytes(in.individuals.metadata, in.individuals.metadata_offset, i);
        ASSERT_GE(rmx_individual_table_add_row(
                      &tc->individuals, in.individuals.flags[i], in.individuals.location + lo,
                      in.individuals.location_offset[i + 1] - lo, parents.data(), parents.size(),
                      md.data(), md.size()),
                  0);
    }
    rmx_population_table_clear(&tc->populations);
    for (rmx_id_t p : pop_order) {
        const std::string md = bytes(in.populations.metadata, in.populations.metadata_offset, p);
        ASSERT_GE(rmx_population_table_add_row(&tc->populations, md.data(), md.size()), 0);
    }
    for (rmx_size_t u = 0; u < in.nodes.num_rows; u++) {
        const rmx_id_t i = in.nodes.individual[u];
        const rmx_id_t p = in.nodes.population[u];
        // Nodes are changed in place, since their rows don't move. Just the individual and
        // population they name have new ids.
        tc->nodes.individual[u] = i == RMX_NULL ? RMX_NULL : ind_id[i];
        tc->nodes.population[u] = p == RMX_NULL ? RMX_NULL : pop_id[p];
    }
    rmx_site_table_clear(&tc->sites);
    for (rmx_id_t s : site_order) {
        const std::string a = bytes(in.sites.ancestral_state, in.sites.ancestral_state_offset, s);
        const std::string md = bytes(in.sites.metadata, in.sites.metadata_offset, s);
        ASSERT_GE(rmx_site_table_add_row(&tc->sites, in.sites.position[s], a.data(), a.size(),
                                         md.data(), md.size()),
                  0);
    }
    rmx_mutation_table_clear(&tc->mutations);
    for (rmx_id_t m : mut_order) {
        const rmx_id_t p = in.mutations.parent[m];
        const std::string d =
            bytes(in.mutations.derived_state, in.mutations.derived_state_offset, m);
        const std::string md = bytes(in.mutations.metadata, in.mutations.metadata_offset, m);
        ASSERT_GE(rmx_mutation_table_add_row(
                      &tc->mutations, site_id[in.mutations.site[m]], in.mutations.node[m],
                      p == RMX_NULL ? RMX_NULL : mut_id[p], in.mutations.time[m], d.data(),
                      d.size(), md.data(), md.size()),
                  0);
    }
    rmx_edge_table_clear(&tc->edges);
    for (rmx_id_t e : edge_order) {
        const std::string md = bytes(in.edges.metadata, in.edges.metadata_offset, e);
        ASSERT_GE(rmx_edge_table_add_row(&tc->edges, in.edges.left[e], in.edges.right[e],
                                         in.edges.parent[e], in.edges.child[e], md.data(),
                                         md.size()),
                  0);
    }
    // The index holds positions of edges that have since moved, so it no longer describes the
    // table and is dropped.
    rmx_table_collection_drop_index(tc);
}

TEST(Canonicalise, IdempotentAndInvariantUnderShuffles) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        for (rmx_flags_t options : {0u, static_cast<rmx_flags_t>(RMX_SUBSET_KEEP_UNREFERENCED)}) {
            Tables t;
            random_collection(t, seed);
            // The generator starts from the seed again for each option, so both settings see the
            // same shuffle and a failure can be reproduced from the seed alone.
            std::mt19937_64 rng(seed);
            Tables shuffled;
            ASSERT_EQ(shuffled.copy_from(t.tc), 0);
            shuffle_rows(&shuffled.tc, rng);
            ASSERT_EQ(rmx_table_collection_canonicalise(&t.tc, options), 0);
            ASSERT_EQ(rmx_table_collection_canonicalise(&shuffled.tc, options), 0);
            // Equal canonical forms from the original and the shuffled rows show that the result
            // depends on the genealogy and not on the input order. The second call on a copy then
            // shows that a canonical collection is left unchanged.
            EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &shuffled.tc, 0));
            Tables twice;
            ASSERT_EQ(twice.copy_from(t.tc), 0);
            ASSERT_EQ(rmx_table_collection_canonicalise(&twice.tc, options), 0);
            EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &twice.tc, 0));
            // The mutation parent check compares against the trees and so needs an index, which is
            // built for the sorted edges first.
            ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
            EXPECT_GE(rmx_table_collection_check_integrity(
                          &t.tc, RMX_CHECK_MUTATION_PARENTS | RMX_CHECK_INDIVIDUAL_ORDERING),
                      1);
        }
    }
}

TEST(Canonicalise, UnreferencedIndividualsAndOrder) {
    // Individuals: 0 (parents 2 and 1), 1 (parent 2), 2 (unreferenced by nodes), 3 (nobody's
    // parent, named by node 0). Node 1 names individual 0, node 2 individual 1.
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    const rmx_id_t p0[] = {2, 1};
    const rmx_id_t p1[] = {2};
    ASSERT_EQ(rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, p0, 2, "a", 1), 0);
    ASSERT_EQ(rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, p1, 1, "b", 1), 1);
    ASSERT_EQ(rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, nullptr, 0, "c", 1),
              2);
    ASSERT_EQ(rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, nullptr, 0, "d", 1),
              3);
    // The individuals are assigned so that the order of first use by nodes, 3, 0, 1, differs from
    // their row order. This separates the rules: descendants decide first, then the first node
    // that names the individual.
    t.tc.nodes.individual[0] = 3;
    t.tc.nodes.individual[1] = 0;
    t.tc.nodes.individual[2] = 1;
    Tables keep;
    ASSERT_EQ(keep.copy_from(t.tc), 0);

    // No node names "c" directly, so without the keep option it goes, although "a" and "b" have it
    // as a parent. Being a parent does not count as a reference here.
    ASSERT_EQ(rmx_table_collection_canonicalise(&t.tc, 0), 0);
    const rmx_individual_table_t &ind = t.tc.individuals;
    ASSERT_EQ(ind.num_rows, 3u);
    // b has one descendant (a): first; then d (first node 0) before a (first node 1).
    EXPECT_EQ(std::string(ind.metadata, ind.metadata_length), "bda");
    EXPECT_EQ(std::vector<rmx_id_t>(ind.parents, ind.parents + ind.parents_length),
              std::vector<rmx_id_t>{0}); // a keeps b only; b lost c
    // Four offsets describe three rows: "b" and "d" have no parents and "a" has one. The entries
    // for the lost "c" are taken out and not replaced by null, so the list of "a" shrinks from two
    // to one.
    EXPECT_EQ(std::vector<rmx_size_t>(ind.parents_offset, ind.parents_offset + 4),
              (std::vector<rmx_size_t>{0, 0, 0, 1}));
    // Node 0 named "d", which is now row 1, node 1 named "a", now row 2, and node 2 named "b", now
    // row 0.
    EXPECT_EQ(std::vector<rmx_id_t>(t.tc.nodes.individual, t.tc.nodes.individual + 3),
              (std::vector<rmx_id_t>{1, 2, 0}));

    ASSERT_EQ(rmx_table_collection_canonicalise(&keep.tc, RMX_SUBSET_KEEP_UNREFERENCED), 0);
    const rmx_individual_table_t &all = keep.tc.individuals;
    ASSERT_EQ(all.num_rows, 4u);
    // c: 3 descendants (a twice, b); b: 1; then d, a.
    EXPECT_EQ(std::string(all.metadata, all.metadata_length), "cbda");
    // In the order c, b, d, a the lists are: none for "c", {0} for "b", none for "d" and {0, 1}
    // for "a". The order within the list of "a" is kept, with "c" before "b".
    EXPECT_EQ(std::vector<rmx_id_t>(all.parents, all.parents + all.parents_length),
              (std::vector<rmx_id_t>{0, 0, 1}));
}

TEST(Canonicalise, Errors) {
    Tables t;
    random_collection(t, 3);
    Tables copy;
    // The copy is taken before the edge is damaged, so that it can serve as a valid collection for
    // the migration case below.
    ASSERT_EQ(copy.copy_from(t.tc), 0);
    t.tc.edges.child[0] = static_cast<rmx_id_t>(t.tc.nodes.num_rows);
    EXPECT_EQ(rmx_table_collection_canonicalise(&t.tc, 0), RMX_ERR_NODE_OUT_OF_BOUNDS);
    ASSERT_EQ(rmx_migration_table_add_row(&copy.tc.migrations, 0, 1, 0, 0, 0, 0.5, nullptr, 0), 0);
    Tables before;
    ASSERT_EQ(before.copy_from(copy.tc), 0);
    EXPECT_EQ(rmx_table_collection_canonicalise(&copy.tc, 0), RMX_ERR_MIGRATIONS_NOT_SUPPORTED);
    EXPECT_TRUE(rmx_table_collection_equals(&copy.tc, &before.tc, 0));
    // A parent cycle among individuals is found by the individual sort.
    Tables cyc;
    build(cyc, 10, {0, 1}, 1, {{0, 10, 1, 0}});
    const rmx_id_t p0[] = {1};
    const rmx_id_t p1[] = {0};
    ASSERT_EQ(rmx_individual_table_add_row(&cyc.tc.individuals, 0, nullptr, 0, p0, 1, nullptr, 0),
              0);
    ASSERT_EQ(rmx_individual_table_add_row(&cyc.tc.individuals, 0, nullptr, 0, p1, 1, nullptr, 0),
              1);
    // No node names the two individuals, so without the keep option they would be removed before
    // the sort could see the cycle.
    EXPECT_EQ(rmx_table_collection_canonicalise(&cyc.tc, RMX_SUBSET_KEEP_UNREFERENCED),
              RMX_ERR_INDIVIDUAL_PARENT_CYCLE);
}

// Everything the subset holds, read back in input terms, against a scan of the input.
void check_subset(const rmx_table_collection_t &in, const std::vector<rmx_id_t> &list,
                  const rmx_table_collection_t &out) {
    ASSERT_EQ(out.nodes.num_rows, list.size());
    std::vector<rmx_id_t> node_map(in.nodes.num_rows, RMX_NULL);
    std::set<rmx_id_t> individuals, populations;
    for (size_t k = 0; k < list.size(); k++) {
        const rmx_id_t u = list[k];
        node_map[u] = static_cast<rmx_id_t>(k);
        EXPECT_EQ(out.nodes.time[k], in.nodes.time[u]);
        EXPECT_EQ(out.nodes.flags[k], in.nodes.flags[u]);
        EXPECT_EQ(bytes(out.nodes.metadata, out.nodes.metadata_offset, k),
                  bytes(in.nodes.metadata, in.nodes.metadata_offset, u));
        const rmx_id_t i = in.nodes.individual[u];
        // Nullness must match on both sides before the rows are compared. ASSERT stops here on a
        // mismatch, since the metadata lookup below would otherwise use a null id as an index.
        ASSERT_EQ(out.nodes.individual[k] == RMX_NULL, i == RMX_NULL);
        if (i != RMX_NULL) {
            individuals.insert(i);
            EXPECT_EQ(bytes(out.individuals.metadata, out.individuals.metadata_offset,
                            out.nodes.individual[k]),
                      bytes(in.individuals.metadata, in.individuals.metadata_offset, i));
        }
        const rmx_id_t p = in.nodes.population[u];
        ASSERT_EQ(out.nodes.population[k] == RMX_NULL, p == RMX_NULL);
        if (p != RMX_NULL) {
            populations.insert(p);
            EXPECT_EQ(bytes(out.populations.metadata, out.populations.metadata_offset,
                            out.nodes.population[k]),
                      bytes(in.populations.metadata, in.populations.metadata_offset, p));
        }
    }
    // The sets hold each individual and population once, however many nodes name it. The equal
    // counts show that nothing else was kept and that shared rows weren't copied.
    EXPECT_EQ(out.individuals.num_rows, individuals.size());
    EXPECT_EQ(out.populations.num_rows, populations.size());
    std::vector<std::tuple<double, double, rmx_id_t, rmx_id_t>> want_edges, got_edges;
    for (rmx_size_t e = 0; e < in.edges.num_rows; e++) {
        const rmx_id_t p = node_map[in.edges.parent[e]];
        const rmx_id_t c = node_map[in.edges.child[e]];
        // An edge survives just when both of its ends are listed; one listed end isn't enough.
        if (p != RMX_NULL && c != RMX_NULL) {
            want_edges.emplace_back(in.edges.left[e], in.edges.right[e], p, c);
        }
    }
    for (rmx_size_t e = 0; e < out.edges.num_rows; e++) {
        got_edges.emplace_back(out.edges.left[e], out.edges.right[e], out.edges.parent[e],
                               out.edges.child[e]);
    }
    // Neither list is sorted before the comparison, so this also checks that the remaining edges
    // keep their input order, even when the nodes were given in another order.
    EXPECT_EQ(got_edges, want_edges);
    // Mutations as (position, node, derived state, parent's input id).
    std::vector<rmx_id_t> kept;
    std::set<rmx_id_t> sites;
    for (rmx_size_t m = 0; m < in.mutations.num_rows; m++) {
        // A mutation depends on its own node alone, and a site stays when at least one of its
        // mutations does. The position in kept is the mutation's expected new id.
        if (node_map[in.mutations.node[m]] != RMX_NULL) {
            kept.push_back(static_cast<rmx_id_t>(m));
            sites.insert(in.mutations.site[m]);
        }
    }
    EXPECT_EQ(out.sites.num_rows, sites.size());
    ASSERT_EQ(out.mutations.num_rows, kept.size());
    for (size_t k = 0; k < kept.size(); k++) {
        const rmx_id_t m = kept[k];
        EXPECT_EQ(out.sites.position[out.mutations.site[k]],
                  in.sites.position[in.mutations.site[m]]);
        EXPECT_EQ(out.mutations.node[k], node_map[in.mutations.node[m]]);
        EXPECT_EQ(bytes(out.mutations.derived_state, out.mutations.derived_state_offset, k),
                  bytes(in.mutations.derived_state, in.mutations.derived_state_offset, m));
        const rmx_id_t p = in.mutations.parent[m];
        // The place of the input parent among the kept mutations is its new id. If it isn't there,
        // its node was left out and the mutation must end with a null parent.
        const auto at = std::find(kept.begin(), kept.end(), p);
        const rmx_id_t want =
            p == RMX_NULL || at == kept.end() ? RMX_NULL : static_cast<rmx_id_t>(at - kept.begin());
        EXPECT_EQ(out.mutations.parent[k], want);
    }
}

TEST(Subset, KeepsExactlyWhatTheNodesNeed) {
    for (uint64_t seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE(seed);
        Tables t;
        random_collection(t, seed, 6 + seed % 5);
        std::mt19937_64 rng(seed);
        std::vector<rmx_id_t> list;
        for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
            // Roughly two nodes in three are taken, which leaves many edges with one end missing
            // and many mutations without their parent.
            if (rng() % 3 != 0) {
                list.push_back(static_cast<rmx_id_t>(u));
            }
        }
        // Odd seeds keep ascending ids and even seeds try an arbitrary order, since the list's
        // order also sets the new node ids.
        if (seed % 2 == 0) {
            std::shuffle(list.begin(), list.end(), rng);
        }
        Tables out;
        ASSERT_EQ(out.copy_from(t.tc), 0);
        ASSERT_EQ(rmx_table_collection_subset(&out.tc, list.data(), list.size(), 0), 0);
        check_subset(t.tc, list, out.tc);
        EXPECT_EQ(out.tc.provenances.num_rows, t.tc.provenances.num_rows);
        // No ordering flags are passed, because a shuffled list may leave the rows out of order.
        // What must still hold is that every reference and value is valid.
        EXPECT_GE(rmx_table_collection_check_integrity(&out.tc, 0), 0);
    }
}

TEST(Subset, SmallCases) {
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    ASSERT_EQ(rmx_population_table_add_row(&t.tc.populations, "p", 1), 0);
    ASSERT_EQ(rmx_population_table_add_row(&t.tc.populations, "q", 1), 1);
    // Node 2 uses "q" and node 0 uses "p", so a list that starts with node 2 must reverse the two
    // populations. The second site, at 6, has no mutation and shows what happens to unreferenced
    // sites.
    t.tc.nodes.population[2] = 1;
    t.tc.nodes.population[0] = 0;
    const rmx_id_t s = add_site(t, 4);
    add_site(t, 6);
    const rmx_id_t m0 = add_mutation(t, s, 2, RMX_NULL, 1.5);
    add_mutation(t, s, 0, m0, 0.2);
    // Nodes 2, 0: old 2 is new 0, old 0 new 1; the edge 2 -> 0 becomes 0 -> 1; populations
    // in order of first use.
    {
        Tables u;
        ASSERT_EQ(u.copy_from(t.tc), 0);
        const rmx_id_t list[] = {2, 0};
        ASSERT_EQ(rmx_table_collection_subset(&u.tc, list, 2, 0), 0);
        ASSERT_EQ(u.tc.edges.num_rows, 1u);
        EXPECT_EQ(u.tc.edges.parent[0], 0);
        EXPECT_EQ(u.tc.edges.child[0], 1);
        EXPECT_EQ(std::string(u.tc.populations.metadata, 2), "qp");
        EXPECT_EQ(u.tc.sites.num_rows, 1u);
        // Both nodes are listed, so both mutations stay, and the second still names the first as
        // its parent.
        EXPECT_EQ(u.tc.mutations.parent[1], 0);
    }
    // Node 0 alone: its mutation loses its parent (on a removed node).
    {
        Tables u;
        ASSERT_EQ(u.copy_from(t.tc), 0);
        const rmx_id_t list[] = {0};
        // With this option the population table is left alone, so both rows stay although node 0
        // uses just one, and the node's population id needs no translation.
        ASSERT_EQ(rmx_table_collection_subset(&u.tc, list, 1, RMX_SUBSET_NO_CHANGE_POPULATIONS), 0);
        ASSERT_EQ(u.tc.mutations.num_rows, 1u);
        EXPECT_EQ(u.tc.mutations.parent[0], RMX_NULL);
        EXPECT_EQ(u.tc.populations.num_rows, 2u);
        EXPECT_EQ(u.tc.nodes.population[0], 0);
    }
    // An empty list keeps only provenances; populations with NO_CHANGE; everything but
    // nodes, edges and mutations with KEEP_UNREFERENCED.
    struct Case {
        rmx_flags_t options;
        rmx_size_t populations, sites;
    };
    for (const Case &c : {Case{0, 0, 0}, Case{RMX_SUBSET_NO_CHANGE_POPULATIONS, 2, 0},
                          Case{RMX_SUBSET_KEEP_UNREFERENCED, 2, 2}}) {
        Tables u;
        ASSERT_EQ(u.copy_from(t.tc), 0);
        // A null list with a length of 0 is valid and means that no nodes are kept. It isn't taken
        // as a request for all nodes or for the samples.
        ASSERT_EQ(rmx_table_collection_subset(&u.tc, nullptr, 0, c.options), 0);
        EXPECT_EQ(u.tc.nodes.num_rows, 0u);
        EXPECT_EQ(u.tc.edges.num_rows, 0u);
        EXPECT_EQ(u.tc.mutations.num_rows, 0u);
        EXPECT_EQ(u.tc.populations.num_rows, c.populations);
        EXPECT_EQ(u.tc.sites.num_rows, c.sites);
    }
    // A node listed twice is added twice; an id out of range is refused, nothing changed.
    {
        Tables u;
        ASSERT_EQ(u.copy_from(t.tc), 0);
        const rmx_id_t list[] = {0, 2, 0};
        ASSERT_EQ(rmx_table_collection_subset(&u.tc, list, 3, 0), 0);
        EXPECT_EQ(u.tc.nodes.num_rows, 3u);
        // Node 3 is one past the last id. The valid entry in front of it shows that the whole list
        // is examined before any table is changed.
        const rmx_id_t bad[] = {0, 3};
        ASSERT_EQ(u.copy_from(t.tc), 0);
        EXPECT_EQ(rmx_table_collection_subset(&u.tc, bad, 2, 0), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_TRUE(rmx_table_collection_equals(&u.tc, &t.tc, 0));
    }
}

TEST(Subset, IndividualParentsNotKeptAreDropped) {
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    // The list mixes an entry that is already null with one that names individual 1. Node 2, which
    // uses individual 1, isn't kept, so that entry is removed, while the null entry stays as it
    // was.
    const rmx_id_t parents[] = {RMX_NULL, 1};
    ASSERT_EQ(
        rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, parents, 2, nullptr, 0), 0);
    ASSERT_EQ(
        rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, nullptr, 0, nullptr, 0), 1);
    t.tc.nodes.individual[0] = 0;
    t.tc.nodes.individual[2] = 1;
    const rmx_id_t list[] = {0};
    ASSERT_EQ(rmx_table_collection_subset(&t.tc, list, 1, 0), 0);
    ASSERT_EQ(t.tc.individuals.num_rows, 1u);
    EXPECT_EQ(std::vector<rmx_id_t>(t.tc.individuals.parents,
                                    t.tc.individuals.parents + t.tc.individuals.parents_length),
              std::vector<rmx_id_t>{RMX_NULL});
}

// A simulated genealogy cut at a time into an older and a younger part that overlap in the
// children of the older part's edges; the union of the two recovers the whole.
TEST(Union, RecoversGenealogySplitInTwo) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Tables whole;
        simulate(whole, seed, 8 + seed % 7, 1.0, 2.0);
        const rmx_table_collection_t &w = whole.tc;
        const rmx_size_t N = w.nodes.num_rows;
        // Half of the nodes have ids below N / 2, and their times aren't above the cut, so both
        // parts get a share of the history whatever the sample count.
        const double cut = w.nodes.time[N / 2];
        // Younger part: every node up to the cut (node ids increase with time).
        std::vector<rmx_id_t> young, old;
        std::vector<uint8_t> in_old(N, 0);
        for (rmx_size_t u = 0; u < N; u++) {
            if (w.nodes.time[u] <= cut) {
                young.push_back(static_cast<rmx_id_t>(u));
            } else {
                in_old[u] = 1;
            }
        }
        // One pass is enough because the edges run from younger to older parents. A young child
        // marked here has its own edges earlier in the table, already passed, so the overlap
        // doesn't spread down towards the samples.
        for (rmx_size_t e = 0; e < w.edges.num_rows; e++) {
            if (in_old[w.edges.parent[e]]) {
                in_old[w.edges.child[e]] = 1;
            }
        }
        for (rmx_size_t u = 0; u < N; u++) {
            if (in_old[u]) {
                old.push_back(static_cast<rmx_id_t>(u));
            }
        }
        Tables a, b;
        ASSERT_EQ(a.copy_from(w), 0);
        ASSERT_EQ(b.copy_from(w), 0);
        ASSERT_EQ(rmx_table_collection_subset(&a.tc, young.data(), young.size(), 0), 0);
        ASSERT_EQ(rmx_table_collection_subset(&b.tc, old.data(), old.size(), 0), 0);
        // Entry k gives the id in the younger part for node k of the older part. Null marks a node
        // that the union has to add.
        std::vector<rmx_id_t> map(old.size(), RMX_NULL);
        for (size_t k = 0; k < old.size(); k++) {
            if (w.nodes.time[old[k]] <= cut) {
                // The nodes up to the cut are the first ids and were listed in ascending order, so
                // taking the subset left their ids unchanged. The id in the whole genealogy is
                // therefore also the id in the younger part.
                map[k] = old[k]; // young holds a prefix of the ids
            }
        }
        // Both parts come from one genealogy, so the population ids already mean the same. Without
        // this flag the added nodes would bring copies of their populations with them.
        ASSERT_EQ(
            rmx_table_collection_union(&a.tc, &b.tc, map.data(), RMX_UNION_KEEP_POPULATION_IDS), 0);
        EXPECT_TRUE(rmx_table_collection_has_index(&a.tc));
        EXPECT_GE(rmx_table_collection_check_integrity(&a.tc, RMX_CHECK_MUTATION_PARENTS), 1);
        Tables want;
        ASSERT_EQ(want.copy_from(w), 0);
        ASSERT_EQ(rmx_table_collection_canonicalise(&want.tc, 0), 0);
        // The union adds rows in another order than the simulated tables have, so both sides are
        // put into canonical form before they are compared.
        ASSERT_EQ(rmx_table_collection_canonicalise(&a.tc, 0), 0);
        EXPECT_TRUE(rmx_table_collection_equals(&a.tc, &want.tc, RMX_CMP_IGNORE_PROVENANCE));
    }
}

TEST(Union, WithItselfAddsNothing) {
    Tables t;
    simulate(t, 4);
    std::vector<rmx_id_t> map(t.tc.nodes.num_rows);
    for (size_t u = 0; u < map.size(); u++) {
        // The identity map declares every node shared, so there is nothing to add, and a second
        // copy of any edge, site or mutation would show up in the comparison.
        map[u] = static_cast<rmx_id_t>(u);
    }
    Tables before;
    ASSERT_EQ(before.copy_from(t.tc), 0);
    // The very same collection as other is read from a copy.
    ASSERT_EQ(rmx_table_collection_union(&t.tc, &t.tc, map.data(), 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &before.tc, 0));
    EXPECT_TRUE(rmx_table_collection_has_index(&t.tc));
}

TEST(Union, IndividualsAndPopulations) {
    // This: samples 0, 1 under 2. Other: the same plus 3 above 2 with an individual whose
    // parent is a shared node's individual and one whose parent is neither shared nor added.
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    ASSERT_EQ(rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, nullptr, 0, "s", 1),
              0);
    t.tc.nodes.individual[2] = 0;
    ASSERT_EQ(rmx_population_table_add_row(&t.tc.populations, "p", 1), 0);
    Tables o;
    ASSERT_EQ(o.copy_from(t.tc), 0);
    const rmx_id_t parents[] = {0, 2};
    ASSERT_EQ(rmx_individual_table_add_row(&o.tc.individuals, 0, nullptr, 0, parents, 2, "n", 1),
              1);
    ASSERT_EQ(rmx_individual_table_add_row(&o.tc.individuals, 0, nullptr, 0, nullptr, 0, "x", 1),
              2);
    ASSERT_EQ(rmx_node_table_add_row(&o.tc.nodes, 0, 2, 0, 1, nullptr, 0), 3);
    // Node 3 is older than every other node, so its edge may be appended at the end without
    // breaking the edge order, and a new index is all that is needed.
    ASSERT_GE(rmx_edge_table_add_row(&o.tc.edges, 0, 10, 3, 2, nullptr, 0), 0);
    ASSERT_EQ(rmx_table_collection_build_index(&o.tc, 0), 0);
    const rmx_id_t map[] = {0, 1, 2, RMX_NULL};
    for (rmx_flags_t options : {0u, static_cast<rmx_flags_t>(RMX_UNION_KEEP_POPULATION_IDS)}) {
        Tables u;
        ASSERT_EQ(u.copy_from(t.tc), 0);
        ASSERT_EQ(rmx_table_collection_union(&u.tc, &o.tc, map, options), 0);
        ASSERT_EQ(u.tc.nodes.num_rows, 4u);
        // Individual "n" is added because the new node names it. "x" isn't named by any added node
        // and stays out, so there are two and not three.
        ASSERT_EQ(u.tc.individuals.num_rows, 2u);
        EXPECT_EQ(std::vector<rmx_id_t>(u.tc.individuals.parents,
                                        u.tc.individuals.parents + u.tc.individuals.parents_length),
                  (std::vector<rmx_id_t>{0, RMX_NULL}));
        // Without the flag, the new node's population is added as a new row with id 1 even though
        // its metadata equals that of row 0. With the flag the id 0 is kept and no row is added.
        EXPECT_EQ(u.tc.nodes.population[3], options ? 0 : 1);
        EXPECT_EQ(u.tc.populations.num_rows, options ? 1u : 2u);
        EXPECT_EQ(u.tc.edges.num_rows, 3u);
    }
}

TEST(Union, Errors) {
    Tables t;
    simulate(t, 6);
    Tables o;
    ASSERT_EQ(o.copy_from(t.tc), 0);
    const rmx_size_t N = t.tc.nodes.num_rows;
    std::vector<rmx_id_t> map(N, RMX_NULL);
    for (rmx_size_t u = 0; u < N; u++) {
        // All nodes are mapped to themselves, so the whole history counts as shared and a single
        // altered edge in the other collection is enough to make the histories differ.
        map[u] = static_cast<rmx_id_t>(u);
    }
    Tables before;
    ASSERT_EQ(before.copy_from(t.tc), 0);
    struct Case {
        std::function<void(rmx_table_collection_t &, rmx_table_collection_t &,
                           std::vector<rmx_id_t> &)>
            spoil;
        int error;
    };
    const Case cases[] = {
        {[](rmx_table_collection_t &self, rmx_table_collection_t &, std::vector<rmx_id_t> &) {
             self.edges.parent[0] = RMX_NULL;
         },
         RMX_ERR_NULL_PARENT},
        {[](rmx_table_collection_t &, rmx_table_collection_t &other, std::vector<rmx_id_t> &) {
             other.mutations.site[0] = 100000;
         },
         RMX_ERR_SITE_OUT_OF_BOUNDS},
        {[N](rmx_table_collection_t &, rmx_table_collection_t &, std::vector<rmx_id_t> &m) {
             // N is one past the last node id of the receiving collection, the smallest entry that
             // is out of range without being null.
             m[1] = static_cast<rmx_id_t>(N);
         },
         RMX_ERR_UNION_BAD_MAP},
        {[](rmx_table_collection_t &, rmx_table_collection_t &other, std::vector<rmx_id_t> &) {
             // Halving the interval keeps the edge valid in itself, so the integrity check passes
             // and the comparison of the shared parts is what must catch it.
             other.edges.right[0] =
                 other.edges.left[0] + (other.edges.right[0] - other.edges.left[0]) / 2;
         },
         RMX_ERR_UNION_DIFF_HISTORIES},
        {[](rmx_table_collection_t &, rmx_table_collection_t &other, std::vector<rmx_id_t> &) {
             rmx_migration_table_add_row(&other.migrations, 0, 1, 0, 0, 0, 0.5, nullptr, 0);
         },
         RMX_ERR_MIGRATIONS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        Tables self, other;
        ASSERT_EQ(self.copy_from(t.tc), 0);
        ASSERT_EQ(other.copy_from(o.tc), 0);
        std::vector<rmx_id_t> m = map;
        c.spoil(self.tc, other.tc, m);
        Tables kept;
        // The receiving collection is copied after it was spoiled. Whichever argument is at fault,
        // it must come back exactly as it went in.
        ASSERT_EQ(kept.copy_from(self.tc), 0);
        EXPECT_EQ(rmx_table_collection_union(&self.tc, &other.tc, m.data(), 0), c.error);
        EXPECT_TRUE(rmx_table_collection_equals(&self.tc, &kept.tc, 0));
    }
    // RMX_NULL entries are allowed; unchecked, differing histories are merged as told.
    Tables self, other;
    ASSERT_EQ(self.copy_from(t.tc), 0);
    ASSERT_EQ(other.copy_from(o.tc), 0);
    other.tc.edges.right[0] =
        other.tc.edges.left[0] + (other.tc.edges.right[0] - other.tc.edges.left[0]) / 2;
    EXPECT_EQ(
        rmx_table_collection_union(&self.tc, &other.tc, map.data(), RMX_UNION_SKIP_SHARED_CHECK),
        0);
}

TEST(SubsetUnionCanonicalise, AllocationFailures) {
    Tables input;
    random_collection(input, 11, 5, 3);
    Tables t;
    std::vector<rmx_id_t> list;
    // Counts down over an unsigned type: the test happens before the decrement, so the last round
    // has u = 0 and the loop ends without wrapping into the body. The list holds every node, the
    // last one first, so each row has to be renumbered.
    for (rmx_size_t u = input.tc.nodes.num_rows; u-- > 0;) {
        list.push_back(static_cast<rmx_id_t>(u));
    }
    Tables expected;
    ASSERT_EQ(expected.copy_from(input.tc), 0);
    ASSERT_EQ(rmx_table_collection_subset(&expected.tc, list.data(), list.size(), 0), 0);
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_subset(&t.tc, list.data(), list.size(), 0); },
                    [&] { EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0)); });
    ASSERT_EQ(expected.copy_from(input.tc), 0);
    ASSERT_EQ(rmx_table_collection_canonicalise(&expected.tc, 0), 0);
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_canonicalise(&t.tc, 0); },
                    [&] { EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0)); });
    // The samples alone, joined by the rest of their history.
    Tables sim_input;
    simulate(sim_input, 2, 6);
    Tables samples_only;
    ASSERT_EQ(samples_only.copy_from(sim_input.tc), 0);
    // The simulated genealogy has its six samples at ids 0 to 5. No edge joins two of them, so the
    // subset starts the union with bare samples, and almost every row must then be added, which
    // exercises many allocations.
    const rmx_id_t samples[] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(rmx_table_collection_subset(&samples_only.tc, samples, 6, 0), 0);
    std::vector<rmx_id_t> map(sim_input.tc.nodes.num_rows, RMX_NULL);
    for (rmx_size_t u = 0; u < 6; u++) {
        map[u] = static_cast<rmx_id_t>(u);
    }
    ASSERT_EQ(expected.copy_from(samples_only.tc), 0);
    ASSERT_EQ(rmx_table_collection_union(&expected.tc, &sim_input.tc, map.data(), 0), 0);
    inject_failures([&] { ASSERT_EQ(t.copy_from(samples_only.tc), 0); },
                    [&] { return rmx_table_collection_union(&t.tc, &sim_input.tc, map.data(), 0); },
                    [&] { EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0)); });
}

// ---- identity-by-descent segments ----

struct Ibd {
    // Zeroing the record lets the destructor run on a result that no call has filled, for instance
    // when a test ends early.
    Ibd() { std::memset(&result, 0, sizeof(result)); }
    ~Ibd() { rmx_identity_segments_free(&result); }
    // The record owns memory that the destructor frees, so a copy would free it a second time.
    // Tests that need a new result for each try hold the object through a pointer instead.
    Ibd(const Ibd &) = delete;
    Ibd &operator=(const Ibd &) = delete;
    // Every stored segment, read through the accessors.
    std::vector<rmx_test::NaiveIbdSegment> segments() const {
        std::vector<rmx_test::NaiveIbdSegment> out;
        const rmx_size_t n = rmx_identity_segments_get_num_pairs(&result);
        // Pairs come back in one flat array, pair j at 2j and 2j + 1, so it needs twice as many
        // entries as there are lists. The lists still belong to the result and aren't freed here.
        std::vector<rmx_id_t> pairs(2 * n);
        std::vector<rmx_identity_segment_list_t *> lists(n);
        EXPECT_EQ(rmx_identity_segments_get_items(&result, pairs.data(), lists.data()), 0);
        for (rmx_size_t j = 0; j < n; j++) {
            for (const rmx_identity_segment_t *s = lists[j]->head; s != nullptr; s = s->next) {
                out.push_back({pairs[2 * j], pairs[2 * j + 1], s->left, s->right, s->node});
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    rmx_identity_segments_t result;
};

// Within and between, against the position-by-position reading, over simulated genealogies
// with random searched nodes (internal nodes too), spans and time limits.
TEST(Ibd, MatchesBruteForce) {
    for (uint64_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        Tables t;
        if (seed % 4 == 0) {
            sim::WrightFisherParams p;
            p.population_size = 8;
            p.generations = 12;
            p.sequence_length = 20;
            p.recombination_rate = 0.02;
            p.seed = seed;
            // Every fourth seed uses this simulator in place of the coalescent one, with times
            // measured in generations and simplification every 4 generations.
            p.simplify_interval = 4;
            ASSERT_EQ(sim::wright_fisher(p, &t.tc), 0);
        } else {
            simulate(t, seed, 4 + seed % 7, 1.0 + seed % 3, 0);
        }
        const rmx_size_t N = t.tc.nodes.num_rows;
        std::mt19937_64 rng(seed);
        std::vector<double> times(t.tc.nodes.time, t.tc.nodes.time + N);
        std::sort(times.begin(), times.end());
        for (int round = 0; round < 6; round++) {
            // Six rounds mix the settings: the minimum span cycles through 0, 0.5 and 3, the last
            // three rounds limit the time to that of the median node, and odd rounds compare
            // between sets. Round 4, for example, searches within one set, above 0.5, up to the
            // median time.
            const double min_span = round % 3 == 0 ? 0.0 : round % 3 == 1 ? 0.5 : 3.0;
            const double max_time = round < 3 ? DBL_MAX : times[N / 2];
            const bool between = round % 2 == 1;
            const int num_sets = between ? 2 + static_cast<int>(rng() % 2) : 1;
            std::vector<std::vector<rmx_id_t>> sets(num_sets);
            std::vector<rmx_id_t> set(N, RMX_NULL);
            for (rmx_size_t u = 0; u < N; u++) {
                // Nodes 0 and 1 are always searched, so there are at least two nodes in total. The
                // others join with a chance of two in three, internal nodes among them.
                if (rng() % 3 != 0 || u < 2) {
                    const int k = static_cast<int>(rng() % num_sets);
                    sets[k].push_back(static_cast<rmx_id_t>(u));
                    // The same choice is stored twice: as lists for the library and as a set
                    // number per node, null for nodes not searched, for the brute-force reading.
                    set[u] = k;
                }
            }
            SCOPED_TRACE("round " + std::to_string(round));
            const auto want = rmx_test::naive_ibd(&t.tc, set, between, min_span, max_time);
            double want_span = 0;
            for (const auto &w : want) {
                want_span += w.right - w.left;
            }
            // Each storage option runs against the same expectation. The number of segments and
            // the total span must be right even when nothing is stored, so they are checked before
            // the options part ways.
            for (rmx_flags_t options : {0u, static_cast<rmx_flags_t>(RMX_IBD_STORE_PAIRS),
                                        static_cast<rmx_flags_t>(RMX_IBD_STORE_SEGMENTS)}) {
                Ibd ibd;
                int ret;
                if (between) {
                    std::vector<rmx_size_t> sizes;
                    std::vector<rmx_id_t> flat;
                    for (const auto &s : sets) {
                        sizes.push_back(s.size());
                        // The sets are joined into one array and told apart by their sizes: {0, 1}
                        // and {2} are passed as sizes {2, 1} and nodes {0, 1, 2}.
                        flat.insert(flat.end(), s.begin(), s.end());
                    }
                    ret = rmx_table_collection_ibd_between(&t.tc, &ibd.result, sizes.size(),
                                                           sizes.data(), flat.data(), min_span,
                                                           max_time, options);
                } else {
                    ret = rmx_table_collection_ibd_within(&t.tc, &ibd.result, sets[0].data(),
                                                          sets[0].size(), min_span, max_time,
                                                          options);
                }
                ASSERT_EQ(ret, 0);
                EXPECT_EQ(rmx_identity_segments_get_num_segments(&ibd.result), want.size());
                // The spans are added up in different orders on the two sides, so the sums may
                // differ in their last digits and a small tolerance is needed.
                EXPECT_NEAR(rmx_identity_segments_get_total_span(&ibd.result), want_span, 1e-9);
                if (options & RMX_IBD_STORE_SEGMENTS) {
                    EXPECT_EQ(ibd.segments(), want);
                } else if (options & RMX_IBD_STORE_PAIRS) {
                    // An ordered map keeps the pairs ascending by first and then second node. The
                    // library's keys are expected in the same order, so both can be walked side by
                    // side with one counter.
                    std::map<std::pair<rmx_id_t, rmx_id_t>, std::pair<rmx_size_t, double>> per_pair;
                    for (const auto &w : want) {
                        auto &entry = per_pair[{w.a, w.b}];
                        entry.first++;
                        entry.second += w.right - w.left;
                    }
                    ASSERT_EQ(rmx_identity_segments_get_num_pairs(&ibd.result), per_pair.size());
                    std::vector<rmx_id_t> keys(2 * per_pair.size());
                    ASSERT_EQ(rmx_identity_segments_get_keys(&ibd.result, keys.data()), 0);
                    size_t j = 0;
                    for (const auto &entry : per_pair) {
                        EXPECT_EQ(keys[2 * j], entry.first.first);
                        EXPECT_EQ(keys[2 * j + 1], entry.first.second);
                        rmx_identity_segment_list_t *list = nullptr;
                        // The pair is asked for with its nodes swapped on purpose; the lookup must
                        // find the entry whichever node comes first.
                        ASSERT_EQ(rmx_identity_segments_get(&ibd.result, entry.first.second,
                                                            entry.first.first, &list),
                                  0);
                        ASSERT_NE(list, nullptr);
                        EXPECT_EQ(list->num_segments, entry.second.first);
                        EXPECT_NEAR(list->total_span, entry.second.second, 1e-9);
                        // With pairs stored but not segments, each list holds its count and total
                        // span and has no segments linked to it.
                        EXPECT_EQ(list->head, nullptr);
                        j++;
                    }
                } else {
                    EXPECT_EQ(rmx_identity_segments_get_num_pairs(&ibd.result), 0u);
                }
            }
        }
    }
}

TEST(Ibd, SmallCases) {
    // Samples 0 and 1 under 2 (time 1) over [0, 10); sample 3 is an ancestor of 0 on [0, 5)
    // in a second genealogy below.
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    {
        Ibd ibd;
        // A null list of length 0 stands for the flagged samples, here 0 and 1. The minimum span
        // of 9.5 lets the segment of length 10 through.
        ASSERT_EQ(rmx_table_collection_ibd_within(&t.tc, &ibd.result, nullptr, 0, 9.5, DBL_MAX,
                                                  RMX_IBD_STORE_SEGMENTS),
                  0);
        EXPECT_EQ(ibd.segments(), (std::vector<rmx_test::NaiveIbdSegment>{{0, 1, 0, 10, 2}}));
        rmx_identity_segment_list_t *a = nullptr;
        rmx_identity_segment_list_t *b = nullptr;
        ASSERT_EQ(rmx_identity_segments_get(&ibd.result, 0, 1, &a), 0);
        ASSERT_EQ(rmx_identity_segments_get(&ibd.result, 1, 0, &b), 0);
        EXPECT_EQ(a, b);
        // Both nodes exist but share no stored segment. That is a successful lookup with a null
        // list, unlike the errors below for equal nodes and for ids outside the table.
        ASSERT_EQ(rmx_identity_segments_get(&ibd.result, 0, 2, &a), 0);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(rmx_identity_segments_get(&ibd.result, 1, 1, &a), RMX_ERR_SAME_NODES_IN_PAIR);
        EXPECT_EQ(rmx_identity_segments_get(&ibd.result, 0, 3, &a), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_identity_segments_get(&ibd.result, -1, 0, &a), RMX_ERR_NODE_OUT_OF_BOUNDS);
        const std::string printed = rmx_test::printed(
            [&](FILE *out) { rmx_identity_segments_print_state(&ibd.result, out); });
        // The text is searched for and not compared as a whole, since what follows the last
        // heading describes memory use and is left open.
        EXPECT_NE(printed.find("===\nIBD Result\n===\ntotal_span     = 10.000000\n"
                               "num_segments   = 1\nstore_pairs    = 1\nstore_segments = 1\n"
                               "num_keys       = 1\n1\t(0,1) n=1 total_span=10.000000\t"
                               "(0.000000, 10.000000)->2, \nSegment memory\n"),
                  std::string::npos);
    }
    {
        // A segment exactly min_span long is not reported; a parent above max_time is not.
        Ibd ibd;
        // The span must be strictly greater than the limit: the same segment that passed at 9.5 is
        // dropped at 10.
        ASSERT_EQ(rmx_table_collection_ibd_within(&t.tc, &ibd.result, nullptr, 0, 10, DBL_MAX, 0),
                  0);
        EXPECT_EQ(rmx_identity_segments_get_num_segments(&ibd.result), 0u);
        Ibd young;
        // The shared parent has time 1, which is above the limit of 0.5, so its edges aren't used
        // and no segment arises.
        ASSERT_EQ(rmx_table_collection_ibd_within(&t.tc, &young.result, nullptr, 0, 0, 0.5, 0), 0);
        EXPECT_EQ(rmx_identity_segments_get_num_segments(&young.result), 0u);
        EXPECT_EQ(rmx_identity_segments_get_num_pairs(&young.result), 0u);
        rmx_id_t keys[2];
        EXPECT_EQ(rmx_identity_segments_get_keys(&young.result, keys),
                  RMX_ERR_IBD_PAIRS_NOT_STORED);
        rmx_identity_segment_list_t *list;
        EXPECT_EQ(rmx_identity_segments_get(&young.result, 0, 1, &list),
                  RMX_ERR_IBD_PAIRS_NOT_STORED);
    }
    {
        // Between: pairs within one set are never reported.
        Ibd ibd;
        const rmx_size_t sizes[] = {2, 1};
        const rmx_id_t sets[] = {0, 1, 2};
        ASSERT_EQ(rmx_table_collection_ibd_between(&t.tc, &ibd.result, 2, sizes, sets, 0, DBL_MAX,
                                                   RMX_IBD_STORE_SEGMENTS),
                  0);
        // Node 2 is searched and is also the ancestor. Its pairs with 0 and 1 are segments that
        // end in node 2 itself, while the pair 0 and 1, joined by the same node, lies within one
        // set.
        EXPECT_EQ(ibd.segments(),
                  (std::vector<rmx_test::NaiveIbdSegment>{{0, 2, 0, 10, 2}, {1, 2, 0, 10, 2}}));
    }
}

TEST(Ibd, ErrorsInOrder) {
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    const rmx_id_t dup[] = {0, 1, 0};
    const rmx_id_t out_of_range[] = {0, 3};
    const rmx_size_t sizes[] = {2, 1};
    // With sizes {2, 1} this gives the sets {0, 1} and {1}. A node that appears in two sets counts
    // as a duplicate just as one repeated within a set does.
    const rmx_id_t two_sets[] = {0, 1, 1};
    struct Case {
        std::function<int(rmx_identity_segments_t *)> call;
        int error;
    };
    const Case cases[] = {
        // Parameters before samples.
        {[&](rmx_identity_segments_t *r) {
             // This call has two things wrong, a negative span and a node out of range. The
             // expected code shows that the span is examined first.
             return rmx_table_collection_ibd_within(&t.tc, r, out_of_range, 2, -1, 1, 0);
         },
         RMX_ERR_BAD_PARAM_VALUE},
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_within(&t.tc, r, nullptr, 0, 0, -1, 0);
         },
         RMX_ERR_BAD_PARAM_VALUE},
        // NaN limits are refused too: no comparison with them would mean anything.
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_within(&t.tc, r, nullptr, 0, NAN, 1, 0);
         },
         RMX_ERR_BAD_PARAM_VALUE},
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_within(&t.tc, r, nullptr, 0, 0, NAN, 0);
         },
         RMX_ERR_BAD_PARAM_VALUE},
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_within(&t.tc, r, out_of_range, 2, 0, 1, 0);
         },
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_within(&t.tc, r, dup, 3, 0, 1, 0);
         },
         RMX_ERR_DUPLICATE_SAMPLE},
        {[&](rmx_identity_segments_t *r) {
             return rmx_table_collection_ibd_between(&t.tc, r, 2, sizes, two_sets, 0, 1, 0);
         },
         RMX_ERR_DUPLICATE_SAMPLE},
    };
    for (const Case &c : cases) {
        Ibd ibd;
        EXPECT_EQ(c.call(&ibd.result), c.error);
        EXPECT_EQ(ibd.result.num_nodes, 3u); // initialised before anything was examined
    }
    // An edge naming a node outside the table is refused, not followed.
    t.tc.edges.child[0] = 7;
    Ibd ibd;
    EXPECT_EQ(rmx_table_collection_ibd_within(&t.tc, &ibd.result, nullptr, 0, 0, DBL_MAX, 0),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
}

TEST(Ibd, DebugPrintAndAllocationFailures) {
    Tables t;
    simulate(t, 3, 6, 1.0, 0);
    const std::string printed = rmx_test::printed([&](FILE *out) {
        // The debug stream is shared by the whole program, so the previous one is kept and put
        // back before the captured output is closed.
        FILE *old = rmx_get_debug_stream();
        rmx_set_debug_stream(out);
        Ibd ibd;
        EXPECT_EQ(rmx_table_collection_ibd_within(&t.tc, &ibd.result, nullptr, 0, 0, DBL_MAX,
                                                  RMX_DEBUG | RMX_IBD_STORE_SEGMENTS),
                  0);
        rmx_set_debug_stream(old);
    });
    // Searching backwards from position 0 can match at the very start alone, so this requires the
    // statistics heading to come first in the output.
    EXPECT_EQ(printed.rfind("--ibd-finder stats--\nmax_time = ", 0), 0u);
    EXPECT_NE(printed.find("===\nAncestral map\n===\nNode 0: (0.000000,"), std::string::npos);
    EXPECT_NE(printed.find("===\nIBD Result\n===\n"), std::string::npos);

    Ibd expected;
    ASSERT_EQ(rmx_table_collection_ibd_within(&t.tc, &expected.result, nullptr, 0, 0, DBL_MAX,
                                              RMX_IBD_STORE_SEGMENTS),
              0);
    const auto want = expected.segments();
    std::unique_ptr<Ibd> ibd;
    // Each try gets a new zeroed record, and resetting the pointer frees the one left by the
    // failed try. What a failed search leaves behind is thereby also passed through the free
    // function.
    inject_failures([&] { ibd.reset(new Ibd()); },
                    [&] {
                        return rmx_table_collection_ibd_within(&t.tc, &ibd->result, nullptr, 0, 0,
                                                               DBL_MAX, RMX_IBD_STORE_SEGMENTS);
                    },
                    [&] { EXPECT_EQ(ibd->segments(), want); });
}

// ---- ancestor linking ----

struct EdgeTable {
    EdgeTable() { rmx_edge_table_init(&table, 0); }
    ~EdgeTable() { rmx_edge_table_free(&table); }
    EdgeTable(const EdgeTable &) = delete;
    EdgeTable &operator=(const EdgeTable &) = delete;
    // Rows are returned in table order without sorting, so that callers can check the order the
    // library wrote. Tests that compare with the brute-force links sort the result themselves.
    std::vector<rmx_test::NaiveLink> links() const {
        std::vector<rmx_test::NaiveLink> out;
        for (rmx_size_t e = 0; e < table.num_rows; e++) {
            out.push_back({table.parent[e], table.child[e], table.left[e], table.right[e]});
        }
        return out;
    }
    rmx_edge_table_t table;
};

TEST(LinkAncestors, MatchesNearestListedAncestors) {
    for (uint64_t seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE(seed);
        Tables t;
        simulate(t, seed, 4 + seed % 9, 0.5 + seed % 4, 0);
        const rmx_size_t N = t.tc.nodes.num_rows;
        std::mt19937_64 rng(seed);
        for (int round = 0; round < 4; round++) {
            std::vector<rmx_id_t> samples, ancestors;
            for (rmx_size_t u = 0; u < N; u++) {
                const uint64_t r = rng() % 6;
                // Some nodes in both lists, internal nodes among the samples now and then.
                if ((t.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) ? r != 0 : r == 0) {
                    samples.push_back(static_cast<rmx_id_t>(u));
                }
                if (r >= 3 || (round == 3 && r == 2)) {
                    ancestors.push_back(static_cast<rmx_id_t>(u));
                }
            }
            // Empty lists are an error for this call, tested separately, so such a draw is
            // skipped.
            if (samples.empty() || ancestors.empty()) {
                continue;
            }
            // The order in which ancestors are listed must not affect the links, so it is made
            // random before the call.
            std::shuffle(ancestors.begin(), ancestors.end(), rng);
            EdgeTable result;
            // Stale rows from an earlier call go first.
            ASSERT_GE(rmx_edge_table_add_row(&result.table, 0, 1, 5, 6, nullptr, 0), 0);
            ASSERT_EQ(rmx_table_collection_link_ancestors(&t.tc, samples.data(), samples.size(),
                                                          ancestors.data(), ancestors.size(), 0,
                                                          &result.table),
                      0);
            auto got = result.links();
            // Within one parent, children ascend and each child's intervals ascend.
            for (size_t e = 1; e < got.size(); e++) {
                if (got[e].parent == got[e - 1].parent) {
                    EXPECT_GE(got[e].child, got[e - 1].child);
                    if (got[e].child == got[e - 1].child) {
                        // The left end must lie strictly beyond the previous right end. Equality
                        // would mean two abutting intervals for one parent and child, which should
                        // have been joined into a single row.
                        EXPECT_GT(got[e].left, got[e - 1].right);
                    }
                }
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, rmx_test::naive_link_ancestors(&t.tc, samples, ancestors))
                << "round " << round;
        }
    }
}

TEST(LinkAncestors, SmallCases) {
    // Samples 0 and 1 under 2 (time 1) under root 3 (time 2), with 4 a sample below 3 too.
    Tables t;
    build(t, 10, {0, 0, 1, 2, 0}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 3, 2}, {0, 10, 3, 4}});
    const rmx_id_t samples[] = {0, 1};
    struct Case {
        std::vector<rmx_id_t> ancestors;
        std::vector<rmx_test::NaiveLink> want;
    };
    const Case cases[] = {
        {{3}, {{3, 0, 0, 10}, {3, 1, 0, 10}}},
        {{2, 3}, {{2, 0, 0, 10}, {2, 1, 0, 10}, {3, 2, 0, 10}}},
        {{3, 2}, {{2, 0, 0, 10}, {2, 1, 0, 10}, {3, 2, 0, 10}}},
        // An ancestor also a sample; a listed node with no sample below gets no edge.
        {{1, 2, 4}, {{2, 0, 0, 10}, {2, 1, 0, 10}}},
    };
    for (const Case &c : cases) {
        EdgeTable result;
        ASSERT_EQ(rmx_table_collection_link_ancestors(&t.tc, samples, 2, c.ancestors.data(),
                                                      c.ancestors.size(), 0, &result.table),
                  0);
        // The rows are compared in table order, so these cases also fix the order of parents: node
        // 2 at time 1 comes before node 3 at time 2, whichever is listed first.
        EXPECT_EQ(result.links(), c.want);
    }
    // A sample above another sample gets edges to it.
    {
        const rmx_id_t s2[] = {0, 2};
        const rmx_id_t a[] = {3};
        EdgeTable result;
        ASSERT_EQ(rmx_table_collection_link_ancestors(&t.tc, s2, 2, a, 1, 0, &result.table), 0);
        // Node 2 isn't among the ancestors, yet as a sample it still ends the path above node 0.
        // Node 3 therefore links to 2 and not past it to 0.
        EXPECT_EQ(result.links(), (std::vector<rmx_test::NaiveLink>{{2, 0, 0, 10}, {3, 2, 0, 10}}));
    }
}

TEST(LinkAncestors, ErrorsInOrder) {
    Tables t;
    build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    const rmx_id_t ok[] = {0, 1};
    const rmx_id_t anc[] = {2};
    const rmx_id_t dup[] = {2, 2};
    const rmx_id_t bad[] = {0, 3};
    struct Case {
        const rmx_id_t *samples;
        rmx_size_t num_samples;
        const rmx_id_t *ancestors;
        rmx_size_t num_ancestors;
        int error;
    };
    const Case cases[] = {
        {nullptr, 0, anc, 1, RMX_ERR_BAD_PARAM_VALUE}, {ok, 2, anc, 0, RMX_ERR_BAD_PARAM_VALUE},
        {ok, 2, nullptr, 1, RMX_ERR_BAD_PARAM_VALUE},  {bad, 2, anc, 1, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {dup, 2, anc, 1, RMX_ERR_DUPLICATE_SAMPLE},    {ok, 2, dup, 2, RMX_ERR_DUPLICATE_SAMPLE},
        {ok, 2, bad, 2, RMX_ERR_NODE_OUT_OF_BOUNDS},
    };
    for (const Case &c : cases) {
        EdgeTable result;
        ASSERT_GE(rmx_edge_table_add_row(&result.table, 0, 1, 5, 6, nullptr, 0), 0);
        EXPECT_EQ(rmx_table_collection_link_ancestors(&t.tc, c.samples, c.num_samples, c.ancestors,
                                                      c.num_ancestors, 0, &result.table),
                  c.error);
        EXPECT_EQ(result.table.num_rows, 1u); // raised before result is cleared
    }
    // Edge metadata is refused first of all; an edge naming no node is refused, not followed.
    Tables m;
    ASSERT_EQ(m.copy_from(t.tc), 0);
    ASSERT_GE(rmx_edge_table_add_row(&m.tc.edges, 0, 10, 2, 0, "x", 1), 0);
    EdgeTable result;
    // The null and empty lists would give RMX_ERR_BAD_PARAM_VALUE by themselves. Getting the
    // metadata error instead shows that the edges' metadata is examined first.
    EXPECT_EQ(rmx_table_collection_link_ancestors(&m.tc, nullptr, 0, nullptr, 0, 0, &result.table),
              RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA);
    t.tc.edges.child[1] = 9;
    EXPECT_EQ(rmx_table_collection_link_ancestors(&t.tc, ok, 2, anc, 1, 0, &result.table),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
}

// A broken interval is refused with the integrity check's code before result is touched;
// a reversed one used to reach the walk, build a backwards segment and abort.
TEST(LinkAncestors, BadCoordinatesRefused) {
    struct Case {
        double left, right;
        int error;
    };
    const Case cases[] = {
        {7, 3, RMX_ERR_BAD_EDGE_INTERVAL},
        {5, 5, RMX_ERR_BAD_EDGE_INTERVAL},
        {std::nan(""), 3, RMX_ERR_GENOME_COORDS_NONFINITE},
        {-1, 3, RMX_ERR_LEFT_LESS_ZERO},
        {0, 11, RMX_ERR_RIGHT_GREATER_SEQ_LENGTH},
    };
    const rmx_id_t samples[] = {0, 1};
    const rmx_id_t ancestors[] = {2};
    for (const Case &c : cases) {
        Tables t;
        build(t, 10, {0, 0, 1}, 2, {{0, 10, 2, 0}, {0, 10, 2, 1}});
        // The values are written straight into the columns after build, because sorting or
        // indexing a broken interval could already fail there and the call under test would not be
        // reached.
        t.tc.edges.left[0] = c.left;
        t.tc.edges.right[0] = c.right;
        // The integrity check's own code is confirmed first, so the later comparison shows that
        // linking reports the same code and not merely some error.
        ASSERT_EQ(rmx_table_collection_check_integrity(&t.tc, 0), c.error);
        EdgeTable result;
        ASSERT_GE(rmx_edge_table_add_row(&result.table, 0, 1, 5, 6, nullptr, 0), 0);
        EXPECT_EQ(
            rmx_table_collection_link_ancestors(&t.tc, samples, 2, ancestors, 1, 0, &result.table),
            c.error)
            << c.left << " " << c.right;
        EXPECT_EQ(result.table.num_rows, 1u);
    }
}

TEST(LinkAncestors, AllocationFailures) {
    Tables t;
    simulate(t, 12, 10, 3.0, 0);
    std::vector<rmx_id_t> samples, ancestors;
    for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
        (u < 10 ? samples : ancestors).push_back(static_cast<rmx_id_t>(u));
    }
    // The first half of the internal nodes is kept, which are the younger ones, since ids increase
    // with time. Paths that reach beyond them have no listed ancestor there and must give no link.
    ancestors.resize(ancestors.size() / 2);
    const auto want = rmx_test::naive_link_ancestors(&t.tc, samples, ancestors);
    std::unique_ptr<EdgeTable> result;
    inject_failures([&] { result.reset(new EdgeTable()); },
                    [&] {
                        return rmx_table_collection_link_ancestors(
                            &t.tc, samples.data(), samples.size(), ancestors.data(),
                            ancestors.size(), 0, &result->table);
                    },
                    [&] {
                        auto got = result->links();
                        // The brute-force links come sorted, so the table's rows are put into the
                        // same order before they are compared.
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, want);
                    });
}

// ---- a caller's bad tables ----

// Every table algorithm refuses a collection the integrity check would refuse, or works on
// it, with a code: none of them may abort or read outside the tables. The algorithms that
// run the integrity check, or follow the edges as indexes and intervals, give exactly the
// check's code for a broken edge row or sequence length.
TEST(BadTables, EveryAlgorithmGivesACode) {
    Tables good;
    simulate(good, 5, 8, 2.0, 2.0);
    // The starting collection gets an index and correct mutation parents, so that each failure
    // below can be traced to the one fault that was applied.
    ASSERT_EQ(rmx_table_collection_build_index(&good.tc, 0), 0);
    ASSERT_EQ(rmx_table_collection_compute_mutation_parents(&good.tc, 0), 0);
    // The broken edge sits in the middle of the table, so a walk along the edges meets valid rows
    // first and has to notice the fault on the way.
    const rmx_size_t mid_edge = good.tc.edges.num_rows / 2;
    const rmx_size_t N = good.tc.nodes.num_rows;
    ASSERT_GT(good.tc.mutations.num_rows, 0u);

    struct Fault {
        const char *name;
        // True when the fault lies in an edge row or the sequence length, which every walk
        // along the edges refuses.
        bool edge_row;
        // Changes one aspect of a private copy of the good collection. The functions capture
        // mid_edge, N and nan by reference, so they can be used just within this test.
        std::function<void(rmx_table_collection_t &)> apply;
    };
    const double nan = std::nan("");
    const Fault faults[] = {
        {"left equals right", true,
         [&](auto &tc) { tc.edges.right[mid_edge] = tc.edges.left[mid_edge]; }},
        {"left above right", true,
         [&](auto &tc) { std::swap(tc.edges.left[mid_edge], tc.edges.right[mid_edge]); }},
        {"left NaN", true, [&](auto &tc) { tc.edges.left[mid_edge] = nan; }},
        {"right infinite", true, [&](auto &tc) { tc.edges.right[mid_edge] = INFINITY; }},
        {"left negative", true, [&](auto &tc) { tc.edges.left[mid_edge] = -1; }},
        {"right beyond L", true,
         [&](auto &tc) { tc.edges.right[mid_edge] = tc.sequence_length + 1; }},
        {"parent null", true, [&](auto &tc) { tc.edges.parent[mid_edge] = RMX_NULL; }},
        {"child null", true, [&](auto &tc) { tc.edges.child[mid_edge] = RMX_NULL; }},
        {"child beyond nodes", true,
         [&](auto &tc) { tc.edges.child[mid_edge] = static_cast<rmx_id_t>(N); }},
        {"parent negative", true, [&](auto &tc) { tc.edges.parent[mid_edge] = -7; }},
        {"sequence length NaN", true, [&](auto &tc) { tc.sequence_length = nan; }},
        {"sequence length 0", true, [&](auto &tc) { tc.sequence_length = 0; }},
        {"sequence length below edges", true, [&](auto &tc) { tc.sequence_length /= 2; }},
        {"parent younger than child", false,
         [&](auto &tc) { tc.nodes.time[tc.edges.parent[mid_edge]] = -1; }},
        {"node time NaN", false, [&](auto &tc) { tc.nodes.time[tc.edges.parent[mid_edge]] = nan; }},
        {"edges reversed", false,
         [&](auto &tc) {
             // The four columns are reversed in the same way, so every row stays intact and just
             // the order of the rows is wrong.
             std::reverse(tc.edges.left, tc.edges.left + tc.edges.num_rows);
             std::reverse(tc.edges.right, tc.edges.right + tc.edges.num_rows);
             std::reverse(tc.edges.parent, tc.edges.parent + tc.edges.num_rows);
             std::reverse(tc.edges.child, tc.edges.child + tc.edges.num_rows);
         }},
        {"indexes dropped", false, [&](auto &tc) { rmx_table_collection_drop_index(&tc); }},
        {"mutation node beyond nodes", false,
         [&](auto &tc) { tc.mutations.node[0] = static_cast<rmx_id_t>(N); }},
        {"mutation site beyond sites", false,
         [&](auto &tc) { tc.mutations.site[0] = static_cast<rmx_id_t>(tc.sites.num_rows); }},
        {"mutation parent beyond mutations", false,
         [&](auto &tc) {
             tc.mutations.parent[0] = static_cast<rmx_id_t>(tc.mutations.num_rows + 3);
         }},
        {"mutation parent itself", false, [&](auto &tc) { tc.mutations.parent[0] = 0; }},
        {"site position beyond L", false,
         [&](auto &tc) { tc.sites.position[0] = tc.sequence_length; }},
        {"site position NaN", false, [&](auto &tc) { tc.sites.position[0] = nan; }},
        {"node population beyond populations", false,
         [&](auto &tc) { tc.nodes.population[0] = 99; }},
        {"node individual beyond individuals", false,
         [&](auto &tc) { tc.nodes.individual[0] = 99; }},
    };

    std::vector<rmx_id_t> samples, ancestors, all_nodes, other_map;
    for (rmx_size_t u = 0; u < N; u++) {
        const bool is_sample = good.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE;
        (is_sample ? samples : ancestors).push_back(static_cast<rmx_id_t>(u));
        all_nodes.push_back(static_cast<rmx_id_t>(u));
        // Just the samples count as shared in the unions; every other node of the second
        // collection is to be added, so its edges really have to be read.
        other_map.push_back(is_sample ? static_cast<rmx_id_t>(u) : RMX_NULL);
    }
    const rmx_size_t half = samples.size() / 2;
    // The eight samples are split into two sets of four, taken in turn from the same array that
    // the other algorithms use.
    const rmx_size_t set_sizes[] = {half, samples.size() - half};

    struct Algorithm {
        const char *name;
        // Runs the integrity check, or checks every edge row, before it follows the edges.
        bool checks_edges;
        std::function<int(rmx_table_collection_t &)> run;
    };
    const Algorithm algorithms[] = {
        {"link ancestors", true,
         [&](auto &tc) {
             EdgeTable result;
             return rmx_table_collection_link_ancestors(&tc, samples.data(), samples.size(),
                                                        ancestors.data(), ancestors.size(), 0,
                                                        &result.table);
         }},
        {"ibd within", true,
         [&](auto &tc) {
             rmx::Record<rmx_identity_segments_t, rmx_identity_segments_free> result;
             return rmx_table_collection_ibd_within(&tc, result.get(), nullptr, 0, 0, DBL_MAX,
                                                    RMX_IBD_STORE_SEGMENTS);
         }},
        {"ibd between", true,
         [&](auto &tc) {
             rmx::Record<rmx_identity_segments_t, rmx_identity_segments_free> result;
             return rmx_table_collection_ibd_between(&tc, result.get(), 2, set_sizes,
                                                     samples.data(), 0, DBL_MAX,
                                                     RMX_IBD_STORE_SEGMENTS);
         }},
        {"subset", true,
         [&](auto &tc) {
             return rmx_table_collection_subset(&tc, all_nodes.data(), all_nodes.size(), 0);
         }},
        {"union into bad", true,
         [&](auto &tc) { return rmx_table_collection_union(&tc, &good.tc, other_map.data(), 0); }},
        {"union of bad", true,
         [&](auto &tc) {
             // Here the damaged collection is the source and the receiver is an intact copy.
             // Together with the case above, the fault is tried on either side of the union.
             Tables into;
             EXPECT_EQ(into.copy_from(good.tc), 0);
             return rmx_table_collection_union(&into.tc, &tc, other_map.data(), 0);
         }},
        {"canonicalise", true, [&](auto &tc) { return rmx_table_collection_canonicalise(&tc, 0); }},
        {"simplify", true,
         [&](auto &tc) {
             return rmx_table_collection_simplify(&tc, samples.data(), samples.size(), 0, nullptr);
         }},
        {"sort", true, [&](auto &tc) { return rmx_table_collection_sort(&tc, nullptr, 0); }},
        {"mutation times", true,
         [&](auto &tc) { return rmx_table_collection_compute_mutation_times(&tc, nullptr, 0); }},
        {"mutation parents", true,
         [&](auto &tc) { return rmx_table_collection_compute_mutation_parents(&tc, 0); }},
        {"deduplicate sites", true,
         [&](auto &tc) { return rmx_table_collection_deduplicate_sites(&tc, 0); }},
        {"tree sequence", true,
         [&](auto &tc) {
             rmx_test::TreeSeq ts;
             return rmx_treeseq_init(ts.get(), &tc, RMX_TS_INIT_BUILD_INDEXES);
         }},
        {"delete older", false,
         [&](auto &tc) { return rmx_table_collection_delete_older(&tc, 0.5, 0); }},
        {"squash edges", false, [&](auto &tc) { return rmx_edge_table_squash(&tc.edges); }},
        {"build index", false, [&](auto &tc) { return rmx_table_collection_build_index(&tc, 0); }},
        {"individual order", false,
         [&](auto &tc) { return rmx_table_collection_individual_topological_sort(&tc, 0); }},
    };

    for (const Fault &fault : faults) {
        Tables bad;
        ASSERT_EQ(bad.copy_from(good.tc), 0);
        fault.apply(bad.tc);
        const int integrity = rmx_table_collection_check_integrity(&bad.tc, 0);
        if (fault.edge_row) {
            ASSERT_LT(integrity, 0) << fault.name;
        }
        // The algorithms change their input in place, so each gets its own copy of the damaged
        // tables. A change made by one can't hide or add a fault for the next.
        for (const Algorithm &algorithm : algorithms) {
            Tables t;
            ASSERT_EQ(t.copy_from(bad.tc), 0);
            const int ret = algorithm.run(t.tc);
            // Zero is allowed because some faults don't concern every algorithm: squashing edges,
            // for instance, doesn't look at site positions. A positive value would be neither
            // success nor an error code.
            EXPECT_LE(ret, 0) << fault.name << " / " << algorithm.name;
            if (fault.edge_row && algorithm.checks_edges) {
                // For faults in an edge row or the length, algorithms that check edges must give
                // the very code of the integrity check. For the other faults any code will do, so
                // nothing more is compared.
                EXPECT_EQ(ret, integrity) << fault.name << " / " << algorithm.name;
            }
        }
    }
}

} // namespace
