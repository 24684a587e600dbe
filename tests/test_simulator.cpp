// The genealogy simulators that the other suites and the benchmarks rely on: same seed,
// same tables; valid, sorted, indexed output; coalescent times and tree counts at the scale
// the theory gives; mutations with correct parents and states.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "ramix/tables.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "sim/simulator.h"

namespace {

using Tables = rmx_test::Collection;

// The remaining fields, such as finite_sites, discrete_genome and ploidy, keep the defaults of the
// struct, so a test that needs other values sets them on the returned copy. The population size is
// 1.0 unless the caller overwrites it, as the averages test does.
sim::CoalescentParams params(uint32_t n, double L, double r, double mu, uint64_t seed) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1.0;
    p.recombination_rate = r;
    p.mutation_rate = mu;
    p.seed = seed;
    return p;
}

// All derived states lie end to end in one character array. State j runs from offset[j] to
// offset[j + 1], so the last row reads the extra closing offset and an empty state gives an empty
// string. The caller must rule out RMX_NULL first.
std::string state_at(const rmx_table_collection_t &tc, rmx_id_t mutation) {
    const rmx_mutation_table_t &m = tc.mutations;
    return std::string(m.derived_state + m.derived_state_offset[mutation],
                       m.derived_state_offset[mutation + 1] - m.derived_state_offset[mutation]);
}

// Takes a site id, not a mutation id; the text is cut out of the packed column by a pair of
// neighbouring offsets, as in state_at.
std::string ancestral_state(const rmx_table_collection_t &tc, rmx_id_t site) {
    const rmx_site_table_t &s = tc.sites;
    return std::string(s.ancestral_state + s.ancestral_state_offset[site],
                       s.ancestral_state_offset[site + 1] - s.ancestral_state_offset[site]);
}

// Every tree of the output: one root above all samples, every internal node binary, and
// every internal node is a coalescence somewhere (nodes are shared, never duplicated).
void expect_coalescent_shape(const rmx_table_collection_t &tc, uint32_t n) {
    // N is one past the last node id and doubles as the index of the slot in NaiveTree::children
    // that lists the roots.
    const rmx_size_t N = tc.nodes.num_rows;
    std::vector<bool> used(N, false);
    std::vector<double> points = rmx_test::naive_breakpoints(&tc);
    for (size_t k = 0; k + 1 < points.size(); k++) {
        // The tree is constant between neighbouring breakpoints, so one probe per interval sees
        // every tree. The midpoint keeps the probe away from both boundaries.
        const double x = (points[k] + points[k + 1]) / 2;
        rmx_test::NaiveTree t = rmx_test::naive_tree_at(&tc, x, 1, {});
        // For a single sample the one root is the sample itself, so the count is still 1.
        ASSERT_EQ(t.children[N].size(), n > 0 ? 1u : 0u) << "roots at " << x;
        // Samples hold ids 0 to n - 1, so this visits the other nodes only. A node with no
        // children here is accepted, because it may belong to trees of other intervals; one child
        // would be a unary node and fails.
        for (rmx_size_t u = n; u < N; u++) {
            ASSERT_TRUE(t.children[u].empty() || t.children[u].size() == 2) << "node " << u;
            if (!t.children[u].empty()) {
                used[u] = true;
            }
        }
    }
    for (rmx_size_t u = n; u < N; u++) {
        EXPECT_TRUE(used[u]) << "node " << u << " is never a coalescence";
    }
    // A parent/child pair over adjacent intervals is one edge.
    const rmx_edge_table_t &e = tc.edges;
    // Comparing each row with its predecessor is enough because sorted edges keep rows of one
    // parent and child together, ordered by left. For example, [0, 5) followed by [5, 10) for the
    // same pair must have been written as the single row [0, 10).
    for (rmx_size_t j = 1; j < e.num_rows; j++) {
        EXPECT_FALSE(e.parent[j] == e.parent[j - 1] && e.child[j] == e.child[j - 1] &&
                     e.left[j] == e.right[j - 1])
            << "edge " << j;
    }
}

TEST(Simulator, SameSeedSameTablesOtherSeedOtherTables) {
    for (bool finite : {false, true}) {
        sim::CoalescentParams p = params(20, 100, 0.05, 0.05, 11);
        // Both switches move together, so the loop covers continuous infinite sites and discrete
        // finite sites. The seed is the only parameter that differs between b and c.
        p.finite_sites = finite;
        p.discrete_genome = finite;
        Tables a, b, c;
        ASSERT_EQ(sim::coalescent(p, &a.tc), 0);
        ASSERT_EQ(sim::coalescent(p, &b.tc), 0);
        p.seed = 12;
        ASSERT_EQ(sim::coalescent(p, &c.tc), 0);
        EXPECT_TRUE(rmx_table_collection_equals(&a.tc, &b.tc, 0));
        EXPECT_FALSE(rmx_table_collection_equals(&a.tc, &c.tc, 0));
    }
}

TEST(Simulator, OutputIsValidSortedIndexedAndShared) {
    struct Case {
        uint32_t n;
        double L, r, mu;
        bool finite, discrete;
    };
    // The list includes the edge cases: a lone sample that has nothing to coalesce with, the
    // smallest pair, no recombination and hence a single tree, and no mutation at all.
    const Case cases[] = {
        {1, 10, 0.1, 0.1, false, false},     {2, 10, 0.0, 0.5, false, false},
        {2, 50, 0.2, 0.1, false, true},      {10, 100, 0.0, 0.05, true, true},
        {15, 100, 0.05, 0.05, false, false}, {15, 100, 0.05, 0.05, true, false},
        {30, 200, 0.02, 0.1, true, true},    {40, 1000, 0.01, 0.0, false, true},
    };
    for (const Case &c : cases) {
        for (uint64_t seed = 1; seed <= 8; seed++) {
            sim::CoalescentParams p = params(c.n, c.L, c.r, c.mu, seed);
            p.finite_sites = c.finite;
            p.discrete_genome = c.discrete;
            Tables t;
            ASSERT_EQ(sim::coalescent(p, &t.tc), 0);
            const std::string where = "n=" + std::to_string(c.n) + " seed=" + std::to_string(seed);
            // With RMX_CHECK_TREES the result must be at least 1, so a bare 0 fails here just as
            // an error code does.
            EXPECT_GE(rmx_table_collection_check_integrity(&t.tc, RMX_CHECK_TREES |
                                                                      RMX_CHECK_MUTATION_PARENTS),
                      1)
                << where;
            EXPECT_TRUE(rmx_table_collection_has_index(&t.tc));
            EXPECT_EQ(t.tc.sequence_length, c.L);
            for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
                // The flags are compared as a whole, not masked, so a sample with an extra bit set
                // fails as well. Samples must come first in the table, and they alone have time 0.
                EXPECT_EQ(t.tc.nodes.flags[u] == RMX_NODE_IS_SAMPLE, u < c.n);
                EXPECT_EQ(t.tc.nodes.time[u] == 0.0, u < c.n);
            }
            if (c.discrete) {
                for (double x : rmx_test::naive_breakpoints(&t.tc)) {
                    EXPECT_EQ(x, std::floor(x)) << where;
                }
            }
            for (rmx_size_t s = 0; s < t.tc.sites.num_rows; s++) {
                const double x = t.tc.sites.position[s];
                // Either switch puts sites on whole positions. With finite sites on a continuous
                // genome, only the sites are held to this; the breakpoints above are checked for
                // the discrete genome alone.
                if (c.finite || c.discrete) {
                    EXPECT_EQ(x, std::floor(x));
                }
            }
            expect_coalescent_shape(t.tc, c.n);
        }
    }
}

TEST(Simulator, RefusesParametersOutOfRange) {
    const sim::CoalescentParams good = params(5, 10, 0.1, 0.1, 1);
    // Each entry starts as a copy of the accepted parameters and is spoilt in one respect, so a
    // refusal can be traced to it. Entry 4 needs two assignments, since it pairs a fractional
    // length with a discrete genome.
    std::vector<sim::CoalescentParams> bad(8, good);
    bad[6].ploidy = 0;
    bad[7].ploidy = 2; // 5 samples make no whole number of diploids
    bad[0].sequence_length = 0;
    bad[1].population_size = 0;
    bad[2].recombination_rate = -1;
    bad[3].mutation_rate = NAN;
    bad[4].sequence_length = 10.5;
    bad[4].discrete_genome = true;
    bad[5].sequence_length = INFINITY;
    for (const sim::CoalescentParams &p : bad) {
        Tables t;
        EXPECT_EQ(sim::coalescent(p, &t.tc), RMX_ERR_BAD_PARAM_VALUE);
    }
}

// Ploidy groups consecutive sample genomes into individuals and changes nothing else.
TEST(Simulator, PloidyMakesIndividualsOfConsecutiveSamples) {
    // The values divide 12 samples evenly. The ends of the range matter most: 1 must produce no
    // individuals at all, and 12 must put every sample into a single one.
    for (const uint32_t ploidy : {1u, 2u, 3u, 12u}) {
        SCOPED_TRACE(ploidy);
        sim::CoalescentParams p = params(12, 100, 0.05, 0.05, 5);
        Tables plain, grouped;
        ASSERT_EQ(sim::coalescent(p, &plain.tc), 0);
        p.ploidy = ploidy;
        ASSERT_EQ(sim::coalescent(p, &grouped.tc), 0);
        EXPECT_EQ(grouped.tc.individuals.num_rows, ploidy == 1 ? 0u : 12u / ploidy);
        const rmx_node_table_t &nodes = grouped.tc.nodes;
        for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
            const bool sample = (nodes.flags[u] & RMX_NODE_IS_SAMPLE) != 0;
            // Integer division forms the groups: with ploidy 3, nodes 0 to 2 belong to individual
            // 0 and nodes 9 to 11 to individual 3. Nodes that are not samples have no individual.
            const rmx_id_t want =
                sample && ploidy > 1 ? static_cast<rmx_id_t>(u / ploidy) : RMX_NULL;
            EXPECT_EQ(nodes.individual[u], want) << u;
            // Wiping the reference after it was checked, and the individuals after the loop,
            // removes the only permitted difference, so the final comparison covers everything
            // else in the collection.
            grouped.tc.nodes.individual[u] = RMX_NULL;
        }
        rmx_individual_table_clear(&grouped.tc.individuals);
        EXPECT_TRUE(rmx_table_collection_equals(&plain.tc, &grouped.tc, 0));
    }
}

// Averages over many replicates against the coalescent's expectations: the time to the most
// recent common ancestor of n samples at any position is 4 Ne (1 - 1/n), whatever the
// recombination rate; infinite-sites segregating sites number theta L (1 + ... + 1/(n-1))
// with theta = 4 Ne mu; recombination breakpoints are at most rho (1 + ... + 1/(n-1)).
TEST(Simulator, TimesSitesAndTreesAtTheTheoreticalScale) {
    const uint32_t n = 8;
    const double L = 100, Ne = 2.0, r = 0.01, mu = 0.01;
    double harmonic = 0;
    for (uint32_t j = 1; j < n; j++) {
        // For n = 8 the sum 1 + 1/2 + ... + 1/7 is about 2.593.
        harmonic += 1.0 / j;
    }
    const int reps = 300;
    double tmrca = 0, sites = 0, trees = 0;
    for (int rep = 0; rep < reps; rep++) {
        // Replicates use the fixed seeds 1000 to 1299, so the averages do not change from run to
        // run and the tolerances below cannot fail by chance.
        sim::CoalescentParams p = params(n, L, r, mu, 1000 + rep);
        p.population_size = Ne;
        Tables t;
        ASSERT_EQ(sim::coalescent(p, &t.tc), 0);
        std::vector<double> points = rmx_test::naive_breakpoints(&t.tc);
        for (size_t k = 0; k + 1 < points.size(); k++) {
            rmx_test::NaiveTree tree =
                rmx_test::naive_tree_at(&t.tc, (points[k] + points[k + 1]) / 2, 1, {});
            // Reading element 0 relies on every tree having exactly one root; an empty list would
            // be read out of bounds.
            const rmx_id_t root = tree.children[t.tc.nodes.num_rows][0];
            // Each root time is weighted by the share of the sequence its tree covers. The weights
            // of one replicate add up to 1, so long and short trees contribute in proportion to
            // their span.
            tmrca += t.tc.nodes.time[root] * (points[k + 1] - points[k]) / L;
        }
        sites += static_cast<double>(t.tc.sites.num_rows);
        trees += static_cast<double>(points.size() - 1);
    }
    tmrca /= reps;
    sites /= reps;
    trees /= reps;
    // With these parameters the expected time is 8 * 7/8 = 7, the expected number of sites 8 *
    // 2.593, about 20.7, and the bound on trees about 21.7.
    const double expected_tmrca = 4 * Ne * (1 - 1.0 / n);
    const double expected_sites = 4 * Ne * mu * L * harmonic;
    const double max_trees = 1 + 4 * Ne * r * L * harmonic;
    EXPECT_NEAR(tmrca, expected_tmrca, 0.08 * expected_tmrca);
    EXPECT_NEAR(sites, expected_sites, 0.08 * expected_sites);
    EXPECT_LT(trees, max_trees);
    // The theory gives only an upper bound, since some recombinations leave no visible breakpoint.
    // The lower limit, about 13 trees, catches a simulator that recombines far too rarely.
    EXPECT_GT(trees, 0.6 * max_trees);
}

TEST(Simulator, FiniteSitesCarryRecurrentAndBackMutations) {
    int multiple = 0, back = 0;
    for (uint64_t seed = 1; seed <= 10; seed++) {
        // A mutation rate of 0.5 on only 50 whole positions forces many mutations onto the same
        // site, which the two counters need.
        sim::CoalescentParams p = params(20, 50, 0.02, 0.5, seed);
        p.finite_sites = true;
        p.discrete_genome = true;
        Tables t;
        ASSERT_EQ(sim::coalescent(p, &t.tc), 0);
        const rmx_mutation_table_t &m = t.tc.mutations;
        for (rmx_size_t j = 0; j < m.num_rows; j++) {
            const std::string derived = state_at(t.tc, static_cast<rmx_id_t>(j));
            ASSERT_EQ(derived.size(), 1u);
            ASSERT_NE(std::string("ACGT").find(derived), std::string::npos);
            // A mutation changes the state it finds: that of its parent mutation, or the ancestral
            // state of the site when it has none above it.
            const std::string inherited = m.parent[j] == RMX_NULL ? ancestral_state(t.tc, m.site[j])
                                                                  : state_at(t.tc, m.parent[j]);
            EXPECT_NE(derived, inherited) << "silent mutation " << j;
            // Counts each mutation after the first at its site, so a site with three mutations
            // adds two. This relies on rows being grouped by site.
            if (j > 0 && m.site[j] == m.site[j - 1]) {
                multiple++;
            }
            // A back mutation needs a parent to have left the ancestral state first, as in A to C
            // to A.
            if (m.parent[j] != RMX_NULL && derived == ancestral_state(t.tc, m.site[j])) {
                back++;
            }
        }
    }
    EXPECT_GT(multiple, 50);
    EXPECT_GT(back, 5);
}

TEST(Simulator, WrightFisherRecordsEveryBirth) {
    sim::WrightFisherParams p;
    p.population_size = 30;
    p.generations = 20;
    p.sequence_length = 100;
    p.recombination_rate = 0.02;
    p.discrete_genome = true;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        p.seed = seed;
        Tables t;
        ASSERT_EQ(sim::wright_fisher(p, &t.tc), 0);
        const rmx_size_t N = p.population_size;
        // The founders are a generation of their own, hence the extra one: 30 * 21 = 630 nodes.
        ASSERT_EQ(t.tc.nodes.num_rows, N * (p.generations + 1));
        // Each newborn inherits [0, L) exactly once, from nodes one generation older.
        std::vector<double> covered(t.tc.nodes.num_rows, 0.0);
        const rmx_edge_table_t &e = t.tc.edges;
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            EXPECT_EQ(t.tc.nodes.time[e.parent[j]], t.tc.nodes.time[e.child[j]] + 1);
            EXPECT_EQ(e.left[j], std::floor(e.left[j]));
            // The discrete genome keeps all spans whole, so the sums are exact and can be compared
            // with 100.0 without a tolerance.
            covered[e.child[j]] += e.right[j] - e.left[j];
        }
        for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
            // Nodes are stored oldest generation first. Ids 0 to 29 are founders, which inherit
            // nothing, and ids 600 to 629 are the final generation, the only samples.
            EXPECT_EQ(covered[u], u < N ? 0.0 : 100.0);
            EXPECT_EQ((t.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) != 0, u >= N * p.generations);
        }
        // The simulator's full record is not taken to be sorted or indexed, and the tree check
        // needs both, in this order: the index refers to edge rows, which sorting moves.
        ASSERT_EQ(rmx_table_collection_sort(&t.tc, nullptr, 0), 0);
        ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
        EXPECT_GE(rmx_table_collection_check_integrity(&t.tc, RMX_CHECK_TREES), 1);
    }
}

} // namespace

namespace {

// Simplifying every few generations ends where recording everything and simplifying once
// does: the same tables, node for node.
TEST(Simulator, WrightFisherPeriodicSimplificationMatchesOneAtTheEnd) {
    sim::WrightFisherParams p;
    p.population_size = 25;
    p.generations = 30;
    p.sequence_length = 50;
    p.recombination_rate = 0.04;
    // Simplifying after each generation, at an interval that does not divide 30 and leaves two
    // generations over, and once after the whole run.
    for (uint32_t interval : {1u, 7u, 30u}) {
        p.seed = interval;
        p.simplify_interval = 0;
        Tables once;
        ASSERT_EQ(sim::wright_fisher(p, &once.tc), 0);
        std::vector<rmx_id_t> last;
        for (rmx_size_t u = 0; u < once.tc.nodes.num_rows; u++) {
            if (once.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
                // Ids are gathered in increasing order. Simplification numbers its output samples
                // by their place in this list, so another order would give different node ids and
                // break the comparison.
                last.push_back(static_cast<rmx_id_t>(u));
            }
        }
        ASSERT_EQ(last.size(), p.population_size);
        ASSERT_EQ(rmx_table_collection_sort(&once.tc, nullptr, 0), 0);
        // Simplification expects sorted edges and rewrites the tables, so it stands between the
        // sort and the building of the index.
        ASSERT_EQ(rmx_table_collection_simplify(&once.tc, last.data(), last.size(), 0, nullptr), 0);
        ASSERT_EQ(rmx_table_collection_build_index(&once.tc, 0), 0);

        // Everything else in p, including the seed, is unchanged, so both runs draw the same
        // births. The periodic run must return its tables already simplified, sorted and indexed,
        // as nothing is called on them before the checks.
        p.simplify_interval = interval;
        Tables periodic;
        ASSERT_EQ(sim::wright_fisher(p, &periodic.tc), 0);
        EXPECT_GE(rmx_table_collection_check_integrity(&periodic.tc, RMX_CHECK_TREES), 1);
        EXPECT_TRUE(rmx_table_collection_equals(&once.tc, &periodic.tc, 0)) << interval;
        for (rmx_size_t u = 0; u < p.population_size; u++) {
            EXPECT_EQ(periodic.tc.nodes.flags[u], RMX_NODE_IS_SAMPLE);
            EXPECT_EQ(periodic.tc.nodes.time[u], 0.0);
        }
    }
}

} // namespace
