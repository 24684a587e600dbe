// Table algorithms beyond sorting and simplification: mutation times, site deduplication,
// deleting older history, edge squashing, subset, union, canonical form, identity-by-descent
// segments and ancestor linking. The randomized cases compare with brute-force readings of
// simulated genealogies (tests/support/naive_table_algorithms.h); small fixtures pin down the
// edge cases, the errors and their order; allocation failures are injected one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "colvault/fault.h"
#include "ramix/tables.h"
#include "sim/simulator.h"
#include "support/naive_table_algorithms.h"
#include "support/owned_tables.h"

namespace {

using Tables = rmx_test::OwnedTables;

struct EdgeSpec {
    double left, right;
    rmx_id_t parent, child;
};

// A genealogy from node times (the first num_samples nodes are samples) and edges, sorted and
// indexed.
void build(Tables &t, double L, const std::vector<double> &times, int num_samples,
           const std::vector<EdgeSpec> &edges) {
    t.tc.sequence_length = L;
    for (size_t u = 0; u < times.size(); u++) {
        ASSERT_GE(rmx_node_table_add_row(&t.tc.nodes,
                                         static_cast<int>(u) < num_samples ? RMX_NODE_IS_SAMPLE : 0,
                                         times[u], RMX_NULL, RMX_NULL, nullptr, 0),
                  0);
    }
    for (const EdgeSpec &e : edges) {
        ASSERT_GE(
            rmx_edge_table_add_row(&t.tc.edges, e.left, e.right, e.parent, e.child, nullptr, 0), 0);
    }
    ASSERT_EQ(rmx_table_collection_sort(&t.tc, nullptr, 0), 0);
    ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
}

rmx_id_t add_site(Tables &t, double position, const char *state = "0") {
    return rmx_site_table_add_row(&t.tc.sites, position, state, std::strlen(state), nullptr, 0);
}

rmx_id_t add_mutation(Tables &t, rmx_id_t site, rmx_id_t node, rmx_id_t parent = RMX_NULL,
                      double time = RMX_UNKNOWN_TIME, const char *state = "1") {
    return rmx_mutation_table_add_row(&t.tc.mutations, site, node, parent, time, state,
                                      std::strlen(state), nullptr, 0);
}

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
    p.discrete_genome = finite_sites;
    ASSERT_EQ(sim::coalescent(p, &t.tc), 0);
}

// Runs call with the n-th allocation failing, n = 1, 2, ... until it succeeds; every failure
// must be RMX_ERR_NO_MEMORY. fresh() restores the input before each try.
void inject_failures(const std::function<void()> &fresh, const std::function<int()> &call,
                     const std::function<void()> &check_success) {
    for (int64_t n = 1;; n++) {
        fresh();
        cvl_fault_fail_nth_allocation(n);
        const int ret = call();
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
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
    add_mutation(t, s0, 2); // one on the branch 1..3
    add_mutation(t, s1, 2); // two on it
    add_mutation(t, s1, 2, 1);
    add_mutation(t, s2, 4); // on the root
    ASSERT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0), 0);
    const double *time = t.tc.mutations.time;
    EXPECT_DOUBLE_EQ(time[0], 2.0);
    EXPECT_DOUBLE_EQ(time[1], 3 - 2.0 / 3);
    EXPECT_DOUBLE_EQ(time[2], 3 - 4.0 / 3);
    EXPECT_DOUBLE_EQ(time[3], 3.0);
    EXPECT_TRUE(rmx_table_collection_has_index(&t.tc)); // nothing needed re-sorting
}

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
    EXPECT_EQ(m.node[0], 2);
    EXPECT_DOUBLE_EQ(m.time[0], 2.0);
    EXPECT_EQ(m.node[1], 0);
    EXPECT_DOUBLE_EQ(m.time[1], 1 - 1.0 / 3);
    EXPECT_EQ(m.parent[2], 1); // renumbered with its parent
    EXPECT_DOUBLE_EQ(m.time[2], 1 - 2.0 / 3);
    ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
    EXPECT_GE(rmx_table_collection_check_integrity(&t.tc, RMX_CHECK_TREES), 1);
}

TEST(MutationTimes, MatchBranchPositionsOverSimulations) {
    for (uint64_t seed = 1; seed <= 25; seed++) {
        SCOPED_TRACE(seed);
        Tables t;
        simulate(t, seed, 4 + seed % 9, 0.2 * (seed % 5), 3.0);
        const auto expected = rmx_test::naive_mutation_times(&t.tc);
        // A copy whose mutations carry the expected times, to compare after any re-sort.
        Tables want;
        ASSERT_EQ(want.copy_from(t.tc), 0);
        std::copy(expected.begin(), expected.end(), want.tc.mutations.time);
        ASSERT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0), 0);
        if (!rmx_table_collection_has_index(&want.tc) ||
            rmx_table_collection_check_integrity(&want.tc, RMX_CHECK_MUTATION_ORDERING) ==
                RMX_ERR_UNSORTED_MUTATIONS) {
            rmx_bookmark_t start{};
            start.edges = want.tc.edges.num_rows;
            ASSERT_EQ(rmx_table_collection_sort(&want.tc, &start, 0), 0);
        }
        ASSERT_EQ(t.tc.mutations.num_rows, want.tc.mutations.num_rows);
        for (rmx_size_t m = 0; m < t.tc.mutations.num_rows; m++) {
            ASSERT_EQ(t.tc.mutations.node[m], want.tc.mutations.node[m]) << m;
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
    EXPECT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, &reserved, 0),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(t.tc.mutations.time[0], before); // refused before any time is touched
    rmx_table_collection_drop_index(&t.tc);
    EXPECT_EQ(rmx_table_collection_compute_mutation_times(&t.tc, nullptr, 0),
              RMX_ERR_TABLES_NOT_INDEXED);
}

TEST(MutationTimes, AllocationFailures) {
    Tables input;
    simulate(input, 8);
    Tables t;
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
    EXPECT_EQ(std::string(s.ancestral_state, s.ancestral_state_offset[1]), "A");
    EXPECT_EQ(s.position[1], 2);
    EXPECT_EQ(std::vector<rmx_id_t>(t.tc.mutations.site, t.tc.mutations.site + 3),
              (std::vector<rmx_id_t>{0, 0, 1}));

    // Nothing to merge: unchanged. Unsorted sites: refused, unchanged.
    Tables copy;
    ASSERT_EQ(copy.copy_from(t.tc), 0);
    ASSERT_EQ(rmx_table_collection_deduplicate_sites(&t.tc, 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &copy.tc, 0));
    t.tc.sites.position[0] = 3;
    ASSERT_EQ(copy.copy_from(t.tc), 0);
    EXPECT_EQ(rmx_table_collection_deduplicate_sites(&t.tc, 0), RMX_ERR_UNSORTED_SITES);
    EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &copy.tc, 0));

    Tables empty;
    empty.tc.sequence_length = 1;
    EXPECT_EQ(rmx_table_collection_deduplicate_sites(&empty.tc, 0), 0);
}

TEST(DeduplicateSites, AllocationFailures) {
    Tables input;
    simulate(input, 5);
    for (rmx_size_t s = 1; s < input.tc.sites.num_rows; s += 2) {
        input.tc.sites.position[s] = input.tc.sites.position[s - 1];
    }
    Tables t;
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_table_collection_deduplicate_sites(&t.tc, 0); },
                    [&] {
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
    EXPECT_EQ(t.tc.edges.num_rows, 2u);
    EXPECT_EQ(t.tc.migrations.num_rows, 0u); // the migration at 1.0 is at the cut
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
    ASSERT_EQ(rmx_table_collection_delete_older(&u.tc, 2.0, 0), 0);
    EXPECT_EQ(u.tc.edges.num_rows, 2u);
    const rmx_mutation_table_t &m = u.tc.mutations;
    ASSERT_EQ(m.num_rows, 2u);
    EXPECT_EQ(m.node[0], 2);
    EXPECT_EQ(m.parent[0], RMX_NULL);
    EXPECT_EQ(m.time[0], 1.5);
    EXPECT_EQ(m.node[1], 0);
    EXPECT_EQ(m.parent[1], 0);
    EXPECT_TRUE(rmx_is_unknown_time(m.time[1]));
    ASSERT_EQ(u.tc.migrations.num_rows, 1u);
    EXPECT_EQ(u.tc.migrations.time[0], 1.0);
}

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
        std::vector<rmx_edge_t> edges = c.in;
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
    one.metadata = md;
    one.metadata_length = 1;
    rmx_size_t n = 0;
    ASSERT_EQ(rmx_squash_edges(&one, 1, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one.metadata_length, 1u);
    // With several, metadata on any record is refused, the first after sorting included.
    for (int j = 0; j < 2; j++) {
        std::vector<rmx_edge_t> edges = {edge(0, 1, 2, 3), edge(1, 2, 2, 3)};
        edges[j].metadata = md;
        edges[j].metadata_length = 1;
        EXPECT_EQ(rmx_squash_edges(edges.data(), 2, &n), RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA)
            << j;
    }
    Tables t;
    build(t, 10, {0, 1}, 1, {{0, 10, 1, 0}});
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
        rmx_edge_table_clear(&split.tc.edges);
        std::mt19937_64 rng(seed);
        std::vector<EdgeSpec> pieces;
        const rmx_edge_table_t &e = t.tc.edges;
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            double left = e.left[j];
            while (true) {
                const double cut =
                    left + (e.right[j] - left) * std::uniform_real_distribution<>(0.2, 1.5)(rng);
                if (cut >= e.right[j]) {
                    pieces.push_back({left, e.right[j], e.parent[j], e.child[j]});
                    break;
                }
                pieces.push_back({left, cut, e.parent[j], e.child[j]});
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
    build(input, 10, {0, 1}, 1, {{0, 3, 1, 0}, {3, 10, 1, 0}});
    Tables t;
    inject_failures([&] { ASSERT_EQ(t.copy_from(input.tc), 0); },
                    [&] { return rmx_edge_table_squash(&t.tc.edges); },
                    [&] { EXPECT_EQ(t.tc.edges.num_rows, 1u); });
}

} // namespace
