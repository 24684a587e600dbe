// Tree sequence construction: the derived indexes checked against brute force over random
// genealogies, the flags and time range on small collections, ownership, files and every
// error path.
#include "ramix/trees.h"

#include "colvault/colvault.h"
#include "colvault/fault.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using rmx_test::RandomTreesOptions;

namespace {

using rmx_test::TreeSeq;

// Starting values for the brute-force minimum and maximum. With no times folded in they stay inf
// and -inf, which is also what the library reports for a collection without nodes.
const double inf = std::numeric_limits<double>::infinity();

// A table collection of sequence length 10, with row builders.
struct Tables : rmx_test::Collection {
    // Second name for the inherited tc, so the row builders and the tests work on the same
    // collection that get() hands to the library.
    rmx_table_collection_t &t = tc;
    Tables() {
        EXPECT_EQ(init_result, 0);
        t.sequence_length = 10;
    }

    // Ids follow the order of the calls, starting at 0, and the tests below write those ids as
    // literals. Inserting a node in the middle of a test therefore renumbers everything after it.
    rmx_id_t node(double time, bool sample = true, rmx_id_t population = RMX_NULL,
                  rmx_id_t individual = RMX_NULL) {
        return rmx_node_table_add_row(&t.nodes, sample ? RMX_NODE_IS_SAMPLE : 0, time, population,
                                      individual, nullptr, 0);
    }
    // Returns nothing because ASSERT_GE can only be used in a void function. Edge ids must be
    // counted from the order of the calls, and a failed assertion leaves only this helper, not the
    // test that called it.
    void edge(double left, double right, rmx_id_t parent, rmx_id_t child) {
        ASSERT_GE(rmx_edge_table_add_row(&t.edges, left, right, parent, child, nullptr, 0), 0);
    }
    rmx_id_t site(double position, const char *state) {
        return rmx_site_table_add_row(&t.sites, position, state, std::strlen(state), nullptr, 0);
    }
    // Leaving out the time stores RMX_UNKNOWN_TIME, which is skipped when the flags and the time
    // range are derived. The parent is the id of another mutation, or RMX_NULL when the mutation
    // inherits the ancestral state.
    rmx_id_t mutation(rmx_id_t site, rmx_id_t node, rmx_id_t parent, const char *state,
                      double time = RMX_UNKNOWN_TIME) {
        return rmx_mutation_table_add_row(&t.mutations, site, node, parent, time, state,
                                          std::strlen(state), nullptr, 0);
    }
};

// States, units and metadata come with an explicit length and are not read as C strings, so
// comparisons go through a copy of exactly n bytes.
std::string bytes(const char *p, rmx_size_t n) {
    return std::string(p, p + n);
}

// Works for negative values as well, since trunc rounds towards zero: -3.0 is whole and -2.5 is
// not. NaN never equals itself and so is not whole.
bool whole(double x) {
    return x == std::trunc(x);
}

// ------------------------------------------------------------------ random genealogies

void check_against_naive(const rmx_treeseq_t *ts, const std::string &ctx) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_node_table_t &nodes = tables->nodes;
    const rmx_site_table_t &sites = tables->sites;
    const rmx_mutation_table_t &mutations = tables->mutations;
    const rmx_size_t N = nodes.num_rows;

    // Trees and their boundaries.
    const std::vector<double> breaks = rmx_test::naive_breakpoints(tables);
    // Breakpoints include both ends of the genome, so n trees have n + 1 of them: 0, 5, 10 means
    // two trees.
    ASSERT_EQ(rmx_treeseq_get_num_trees(ts), breaks.size() - 1) << ctx;
    ASSERT_EQ(std::vector<double>(ts->breakpoints, ts->breakpoints + ts->num_trees + 1), breaks)
        << ctx;
    ASSERT_EQ(rmx_treeseq_get_breakpoints(ts), ts->breakpoints);

    // Samples and the inverse map.
    std::vector<rmx_id_t> samples;
    // The expected map entry is the number of samples seen so far, read before the node is
    // appended. If nodes 0 and 2 are samples and node 1 is not, the map reads 0, RMX_NULL, 1 and
    // the sample list reads 0, 2.
    for (rmx_size_t u = 0; u < N; u++) {
        const bool is = nodes.flags[u] & RMX_NODE_IS_SAMPLE;
        ASSERT_EQ(rmx_treeseq_is_sample(ts, static_cast<rmx_id_t>(u)), is);
        ASSERT_EQ(ts->sample_index_map[u], is ? static_cast<rmx_id_t>(samples.size()) : RMX_NULL);
        if (is) {
            samples.push_back(static_cast<rmx_id_t>(u));
        }
    }
    ASSERT_EQ(rmx_treeseq_get_num_samples(ts), samples.size());
    ASSERT_EQ(std::vector<rmx_id_t>(ts->samples, ts->samples + ts->num_samples), samples);
    // Ids just outside the node table, on either side, answer false instead of reading past the
    // flags column.
    ASSERT_FALSE(rmx_treeseq_is_sample(ts, -1));
    ASSERT_FALSE(rmx_treeseq_is_sample(ts, static_cast<rmx_id_t>(N)));

    // Sites of each tree, and the mutations of each site with their edges and inherited states.
    rmx_size_t next_site = 0;
    // Each tree covers a half-open interval, left end included. With breakpoints 0, 5, 10, a site
    // at 5 fails the test 5 < 5 for tree 0 and is counted in tree 1. next_site carries on from
    // tree to tree, so one pass over the sorted sites is enough.
    for (rmx_size_t t = 0; t < ts->num_trees; t++) {
        // Pointers are compared, not contents: the per-tree lists are slices of one array in site
        // order. The slice of a tree without sites must still start where the next site would be.
        ASSERT_EQ(ts->tree_sites[t], ts->tree_sites_mem + next_site) << ctx << " tree " << t;
        rmx_size_t count = 0;
        while (next_site < sites.num_rows && sites.position[next_site] < breaks[t + 1]) {
            ASSERT_GE(sites.position[next_site], breaks[t]);
            next_site++;
            count++;
        }
        ASSERT_EQ(ts->tree_sites_length[t], count) << ctx << " tree " << t;
    }
    rmx_size_t first_mutation = 0;
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        rmx_site_t site;
        ASSERT_EQ(rmx_treeseq_get_site(ts, static_cast<rmx_id_t>(s), &site), 0);
        ASSERT_EQ(site.id, static_cast<rmx_id_t>(s));
        ASSERT_EQ(site.position, sites.position[s]);
        rmx_size_t count = 0;
        // Mutations are grouped by site in increasing site id, so those of site s form one run
        // starting at first_mutation. The count may be zero, in which case the run start does not
        // move.
        while (first_mutation + count < mutations.num_rows &&
               mutations.site[first_mutation + count] == static_cast<rmx_id_t>(s)) {
            count++;
        }
        ASSERT_EQ(site.mutations_length, count) << ctx;
        ASSERT_EQ(site.mutations, ts->site_mutations[s]);
        ASSERT_EQ(ts->tree_sites_mem[s].mutations, site.mutations);
        ASSERT_EQ(ts->tree_sites_mem[s].mutations_length, count);
        // A mutation's edge depends on the tree at its site, because the same node can hang from
        // different edges along the genome. The naive tree is therefore rebuilt at each site
        // position.
        const rmx_test::NaiveTree naive = rmx_test::naive_tree_at(tables, sites.position[s], 1, {});
        for (rmx_size_t k = 0; k < count; k++) {
            const rmx_mutation_t &stored = site.mutations[k];
            const rmx_id_t id = static_cast<rmx_id_t>(first_mutation + k);
            ASSERT_EQ(stored.id, id);
            ASSERT_EQ(stored.edge, naive.edge[mutations.node[id]]) << ctx << " mutation " << id;
            // A mutation without a parent inherits the ancestral state of the site; otherwise it
            // inherits the derived state of its parent. That state occupies the bytes from
            // offset[parent] up to offset[parent + 1] in the shared derived_state column.
            const std::string inherited =
                mutations.parent[id] == RMX_NULL
                    ? bytes(site.ancestral_state, site.ancestral_state_length)
                    : bytes(mutations.derived_state +
                                mutations.derived_state_offset[mutations.parent[id]],
                            mutations.derived_state_offset[mutations.parent[id] + 1] -
                                mutations.derived_state_offset[mutations.parent[id]]);
            ASSERT_EQ(bytes(stored.inherited_state, stored.inherited_state_length), inherited);
            rmx_mutation_t row;
            ASSERT_EQ(rmx_treeseq_get_mutation(ts, id, &row), 0);
            ASSERT_EQ(row.edge, stored.edge);
            // Pointer equality on purpose: the single-row getter must return the very state that
            // the site's mutation list refers to, not an equal copy.
            ASSERT_EQ(row.inherited_state, stored.inherited_state);
            ASSERT_EQ(row.inherited_state_length, stored.inherited_state_length);
            ASSERT_EQ(row.node, mutations.node[id]);
        }
        first_mutation += count;
    }
    // The runs of all sites together must use up the mutation table. A leftover row would mean a
    // mutation that no site claimed.
    ASSERT_EQ(first_mutation, mutations.num_rows);

    // Individuals: their nodes in increasing id order, their population and time.
    const rmx_size_t num_individuals = tables->individuals.num_rows;
    std::vector<rmx_id_t> populations(num_individuals);
    std::vector<double> times(num_individuals);
    const int pop_ret = rmx_treeseq_get_individuals_population(ts, populations.data());
    const int time_ret = rmx_treeseq_get_individuals_time(ts, times.data());
    // Both flags accumulate over the individuals and are never reset. From the first individual
    // whose nodes disagree onwards, the output entries are no longer compared, and only the return
    // code is checked after the loop.
    bool pop_mismatch = false, time_mismatch = false;
    for (rmx_size_t i = 0; i < num_individuals; i++) {
        std::vector<rmx_id_t> expected;
        // Scanning nodes in id order makes the expected list ascending, which is the order the
        // library must return even if an individual's nodes are scattered through the table.
        for (rmx_size_t u = 0; u < N; u++) {
            if (nodes.individual[u] == static_cast<rmx_id_t>(i)) {
                expected.push_back(static_cast<rmx_id_t>(u));
            }
        }
        rmx_individual_t ind;
        ASSERT_EQ(rmx_treeseq_get_individual(ts, static_cast<rmx_id_t>(i), &ind), 0);
        ASSERT_EQ(std::vector<rmx_id_t>(ind.nodes, ind.nodes + ind.nodes_length), expected);
        for (rmx_id_t u : expected) {
            pop_mismatch |= nodes.population[u] != nodes.population[expected[0]];
            time_mismatch |= nodes.time[u] != nodes.time[expected[0]];
        }
        // The flag already includes individual i at this point, so a value is compared only while
        // it and every earlier individual have been consistent. An individual without nodes yields
        // RMX_NULL here and the unknown time below.
        if (!pop_mismatch) {
            ASSERT_EQ(populations[i], expected.empty() ? RMX_NULL : nodes.population[expected[0]]);
        }
        if (!time_mismatch) {
            if (expected.empty()) {
                // The unknown time is recognised through its predicate, as everywhere in these
                // tests, and not by comparing with RMX_UNKNOWN_TIME.
                ASSERT_TRUE(rmx_is_unknown_time(times[i]));
            } else {
                ASSERT_EQ(times[i], nodes.time[expected[0]]);
            }
        }
    }
    ASSERT_EQ(pop_ret, pop_mismatch ? RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH : 0) << ctx;
    ASSERT_EQ(time_ret, time_mismatch ? RMX_ERR_INDIVIDUAL_TIME_MISMATCH : 0) << ctx;

    // Flags and the time range.
    bool discrete_genome = true, discrete_time = true;
    double min_time = inf, max_time = -inf;
    for (double b : breaks) {
        discrete_genome &= whole(b);
    }
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        discrete_genome &= whole(sites.position[s]);
    }
    for (rmx_size_t u = 0; u < N; u++) {
        discrete_time &= whole(nodes.time[u]);
        min_time = std::min(min_time, nodes.time[u]);
        max_time = std::max(max_time, nodes.time[u]);
    }
    for (rmx_size_t j = 0; j < mutations.num_rows; j++) {
        // An unknown time is a marker and not a value. Folding it in would disturb the discrete
        // flag and the range for a mutation that says nothing about time.
        if (!rmx_is_unknown_time(mutations.time[j])) {
            discrete_time &= whole(mutations.time[j]);
            min_time = std::min(min_time, mutations.time[j]);
            max_time = std::max(max_time, mutations.time[j]);
        }
    }
    ASSERT_EQ(rmx_treeseq_get_discrete_genome(ts), discrete_genome) << ctx;
    ASSERT_EQ(rmx_treeseq_get_discrete_time(ts), discrete_time) << ctx;
    ASSERT_EQ(rmx_treeseq_get_min_time(ts), min_time) << ctx;
    ASSERT_EQ(rmx_treeseq_get_max_time(ts), max_time) << ctx;

    // Plain reads.
    ASSERT_EQ(rmx_treeseq_get_num_nodes(ts), N);
    ASSERT_EQ(rmx_treeseq_get_num_edges(ts), tables->edges.num_rows);
    ASSERT_EQ(rmx_treeseq_get_num_sites(ts), sites.num_rows);
    ASSERT_EQ(rmx_treeseq_get_num_mutations(ts), mutations.num_rows);
    ASSERT_EQ(rmx_treeseq_get_num_individuals(ts), num_individuals);
    ASSERT_EQ(rmx_treeseq_get_num_populations(ts), tables->populations.num_rows);
    ASSERT_EQ(rmx_treeseq_get_num_migrations(ts), tables->migrations.num_rows);
    ASSERT_EQ(rmx_treeseq_get_num_provenances(ts), tables->provenances.num_rows);
    ASSERT_EQ(rmx_treeseq_get_sequence_length(ts), tables->sequence_length);
    // The last two getters must hand out the stored arrays themselves, hence the comparison of
    // addresses.
    ASSERT_EQ(rmx_treeseq_get_samples(ts), ts->samples);
    ASSERT_EQ(rmx_treeseq_get_sample_index_map(ts), ts->sample_index_map);
}

// Runs 25 seeds for each shape. Passing options 0 to init requires tables that are already
// indexed, so the generator has to leave its index in place.
TEST(TreeSequence, DerivedIndexesMatchBruteForce) {
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 25; seed++) {
            RandomTreesOptions opts = shape.options;
            opts.seed = seed;
            Tables tables;
            ASSERT_EQ(rmx_test::random_trees(opts, tables.get()), 0);
            TreeSeq ts;
            ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
            check_against_naive(ts.get(), shape.name + " seed " + std::to_string(seed));
            // The assertions in check_against_naive end only that function. Without this test the
            // loops would go on and bury the first failing seed under later ones.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

// Adds genealogies from the simulator, with discrete coordinates and finite sites, so that
// recombination rather than the random generator shapes the trees.
TEST(TreeSequence, SimulatedGenealogiesWithFiniteSites) {
    for (uint64_t seed = 1; seed <= 5; seed++) {
        sim::CoalescentParams p;
        p.num_samples = 12;
        p.sequence_length = 50;
        p.recombination_rate = 0.05;
        p.mutation_rate = 0.05;
        p.finite_sites = true;
        p.discrete_genome = true;
        p.seed = seed;
        Tables tables;
        ASSERT_EQ(sim::coalescent(p, tables.get()), 0);
        TreeSeq ts;
        ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
        // Guards the test itself: with a single tree, the checks on breakpoints and on sites per
        // tree would prove very little.
        ASSERT_GT(ts->num_trees, 1u);
        check_against_naive(ts.get(), "simulated seed " + std::to_string(seed));
        ASSERT_TRUE(rmx_treeseq_get_discrete_genome(ts.get()));
    }
}

// ------------------------------------------------------------------ small collections

TEST(TreeSequence, NoEdgesNoSamplesNoSites) {
    Tables tables;
    tables.node(0, false);
    tables.node(1, false);
    // The index is required even when there are no edges, because init with options 0 refuses
    // unindexed tables.
    ASSERT_EQ(rmx_table_collection_build_index(tables.get(), 0), 0);
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    // Without edges nothing splits the genome, so a single tree spans it from 0 to the sequence
    // length of 10.
    EXPECT_EQ(ts->num_trees, 1u);
    EXPECT_EQ(ts->breakpoints[0], 0);
    EXPECT_EQ(ts->breakpoints[1], 10);
    EXPECT_EQ(ts->num_samples, 0u);
    // The sample array is allocated even when it has no entries, so callers can pass the pointer
    // on without a special case for zero samples.
    EXPECT_NE(ts->samples, nullptr);
    EXPECT_EQ(ts->sample_index_map[0], RMX_NULL);
    EXPECT_EQ(ts->sample_index_map[1], RMX_NULL);
    EXPECT_EQ(ts->tree_sites_length[0], 0u);
    // The time range covers all nodes, not just samples: neither node is a sample here, yet the
    // range is 0 to 1.
    EXPECT_EQ(rmx_treeseq_get_min_time(ts.get()), 0);
    EXPECT_EQ(rmx_treeseq_get_max_time(ts.get()), 1);

    // Nothing at all: the time range stays empty.
    Tables empty;
    ASSERT_EQ(rmx_table_collection_build_index(empty.get(), 0), 0);
    TreeSeq ts2;
    ASSERT_EQ(rmx_treeseq_init(ts2.get(), empty.get(), 0), 0);
    EXPECT_EQ(rmx_treeseq_get_min_time(ts2.get()), inf);
    EXPECT_EQ(rmx_treeseq_get_max_time(ts2.get()), -inf);
    EXPECT_TRUE(rmx_treeseq_get_discrete_genome(ts2.get()));
    EXPECT_TRUE(rmx_treeseq_get_discrete_time(ts2.get()));
}

// Two trees, split at 5 where node 1 moves from parent 3 to parent 4. The sites at 2, 5 and 7 fall
// one into the first tree and two into the second, and node 2 is a sample that no edge reaches.
TEST(TreeSequence, SitesAtBreakpointsAndMutationEdges) {
    Tables tables;
    for (int j = 0; j < 3; j++) {
        tables.node(0);
    }
    tables.node(1, false); // 3
    tables.node(2, false); // 4
    // Edges are added in sorted order, by parent time and then child, and get ids 0 to 3. The
    // expected table below refers to these ids.
    tables.edge(0, 10, 3, 0);
    tables.edge(0, 5, 3, 1);
    tables.edge(5, 10, 4, 1);
    tables.edge(0, 10, 4, 3);
    const rmx_id_t s0 = tables.site(2, "A");
    const rmx_id_t s1 = tables.site(5, "G");
    tables.site(7, "T");
    // Site 0: a mutation on the root, one below it on node 3 and one on sample 0.
    const rmx_id_t m0 = tables.mutation(s0, 4, RMX_NULL, "C", 3);
    // Each mutation time lies on the branch above its node: 3 is above the root at 2, 1.5 lies
    // between node 3 at 1 and node 4 at 2, and 0.5 lies between node 0 at 0 and node 3 at 1. Along
    // the parent chain the times decrease.
    const rmx_id_t m1 = tables.mutation(s0, 3, m0, "G", 1.5);
    tables.mutation(s0, 0, m1, "TT", 0.5);
    // Site 1 sits on the breakpoint: node 1 hangs from 4 there.
    tables.mutation(s1, 1, RMX_NULL, "A");
    ASSERT_EQ(rmx_table_collection_build_index(tables.get(), 0), 0);
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    ASSERT_EQ(ts->num_trees, 2u);
    EXPECT_EQ(ts->tree_sites_length[0], 1u);
    EXPECT_EQ(ts->tree_sites_length[1], 2u);
    EXPECT_EQ(ts->tree_sites[1]->id, s1);
    // Mutation 0 sits on the root, so it has no edge and inherits the ancestral A. Mutations 1 and
    // 2 each inherit from the one above: C through edge 3, then G through edge 0. Mutation 3 is at
    // position 5, where edge 1 has just ended, so its edge is 2; it inherits the ancestral G of
    // site 1.
    const struct {
        rmx_id_t edge;
        const char *inherited;
    } expected[] = {{RMX_NULL, "A"}, {3, "C"}, {0, "G"}, {2, "G"}};
    for (rmx_id_t j = 0; j < 4; j++) {
        rmx_mutation_t m;
        ASSERT_EQ(rmx_treeseq_get_mutation(ts.get(), j, &m), 0);
        EXPECT_EQ(m.edge, expected[j].edge) << j;
        EXPECT_EQ(bytes(m.inherited_state, m.inherited_state_length), expected[j].inherited);
    }
    rmx_site_t site;
    // Site 2 has no mutations and must still be retrievable, with an empty list.
    ASSERT_EQ(rmx_treeseq_get_site(ts.get(), 2, &site), 0);
    EXPECT_EQ(site.mutations_length, 0u);
    EXPECT_FALSE(rmx_treeseq_get_discrete_time(ts.get())) << "mutation time 1.5";
    // The maximum comes from mutation 0 at time 3 and not from a node, the oldest of which is at
    // 2.
    EXPECT_EQ(rmx_treeseq_get_max_time(ts.get()), 3);

    // The table's own row carries none of this.
    rmx_mutation_t row;
    ASSERT_EQ(rmx_mutation_table_get_row(&ts->tables->mutations, 1, &row), 0);
    EXPECT_EQ(row.edge, RMX_NULL);

    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_treeseq_print_state(ts.get(), out); });
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the text starts with this prefix.
    EXPECT_EQ(text.rfind("tree_sequence state\nnum_trees = 2\nsamples = (3)\n\t0\n\t1\n\t2\n", 0),
              0u);
    EXPECT_NE(text.find("tree 1\t2 sites\n\tsite 1 pos = 5.000000 ancestral state = G 1 mutations\n"
                        "\t\tmutation 3 node = 1 derived_state = A\n"),
              std::string::npos);
}

// The flags and time range respond to each kind of coordinate and time.
TEST(TreeSequence, DiscreteFlagsAndTimeUnits) {
    // edit changes the base tables before they are indexed. Apart from the first and last cases,
    // each edit introduces one kind of fractional value, so a wrong flag points at the column that
    // was missed.
    struct Case {
        const char *name;
        std::function<void(Tables &)> edit;
        bool discrete_genome;
        bool discrete_time;
    };
    const Case cases[] = {
        {"whole", [](Tables &) {}, true, true},
        {"node time 1.5", [](Tables &t) { t->nodes.time[2] = 1.5; }, true, false},
        {"site position 2.5", [](Tables &t) { t.site(2.5, "A"); }, false, true},
        {"breakpoint 0.5",
         [](Tables &t) {
             // Cuts edge 0 at 0.5 and continues it with a second edge between the same nodes. The
             // genealogy stays the same, but the breakpoints become 0, 0.5, 10. The new row has
             // the same parent and child and a larger left end, so the table remains sorted.
             t->edges.right[0] = 0.5;
             t.edge(0.5, 10, 2, 0);
         },
         false, true},
        {"sequence length 10.5", [](Tables &t) { t->sequence_length = 10.5; }, false, true},
        {"migration left 0.5",
         [](Tables &t) { rmx_migration_table_add_row(&t->migrations, 0.5, 1, 0, 0, 0, 1, 0, 0); },
         false, true},
        {"migration time 0.5",
         [](Tables &t) { rmx_migration_table_add_row(&t->migrations, 0, 1, 0, 0, 0, 0.5, 0, 0); },
         true, false},
        {"mutation time 0.5",
         [](Tables &t) {
             // The site is at a whole position, so only the mutation's time can affect a flag.
             t.site(1, "A");
             t.mutation(0, 0, RMX_NULL, "T", 0.5);
         },
         true, false},
        {"unknown mutation time",
         [](Tables &t) {
             t.site(1, "A");
             t.mutation(0, 0, RMX_NULL, "T");
         },
         true, true},
    };
    for (const Case &c : cases) {
        Tables tables;
        // The migration cases refer to population 0 as source and destination, so that row has to
        // exist.
        rmx_population_table_add_row(&tables->populations, nullptr, 0);
        tables.node(0);
        tables.node(0);
        // The parent's time of 2 leaves room for the edit to 1.5, which still keeps it older than
        // its child at 0.
        tables.node(2, false);
        tables.edge(0, 10, 2, 0);
        c.edit(tables);
        // Keep the edge table sorted after edits that add edges.
        ASSERT_EQ(rmx_table_collection_build_index(tables.get(), 0), 0) << c.name;
        TreeSeq ts;
        ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0) << c.name;
        EXPECT_EQ(rmx_treeseq_get_discrete_genome(ts.get()), c.discrete_genome) << c.name;
        EXPECT_EQ(rmx_treeseq_get_discrete_time(ts.get()), c.discrete_time) << c.name;
    }

    // The units must match "uncalibrated" exactly: a capital letter, a trailing space or a missing
    // last letter each leave the flag unset. The string itself is returned unchanged in every
    // case.
    const struct {
        const char *units;
        bool uncalibrated;
    } units[] = {{"uncalibrated", true},
                 {"Uncalibrated", false},
                 {"uncalibrated ", false},
                 {"uncalibrate", false},
                 {"generations", false}};
    for (const auto &u : units) {
        Tables tables;
        ASSERT_EQ(rmx_table_collection_set_time_units(tables.get(), u.units, std::strlen(u.units)),
                  0);
        ASSERT_EQ(rmx_table_collection_build_index(tables.get(), 0), 0);
        TreeSeq ts;
        ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
        EXPECT_EQ(ts->time_uncalibrated, u.uncalibrated) << u.units;
        EXPECT_EQ(bytes(rmx_treeseq_get_time_units(ts.get()),
                        rmx_treeseq_get_time_units_length(ts.get())),
                  u.units);
    }
}

TEST(TreeSequence, IndividualAttributes) {
    Tables tables;
    // Four individuals, each set up for one situation. They are added before the nodes that name
    // them by id.
    for (int j = 0; j < 4; j++) {
        rmx_individual_table_add_row(&tables->individuals, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    rmx_population_table_add_row(&tables->populations, nullptr, 0);
    rmx_population_table_add_row(&tables->populations, nullptr, 0);
    // Individual 0: nodes 3 and 0 (listed in id order); 1: no nodes; 2: two populations;
    // 3: two times.
    tables.node(0, true, 0, 0);
    // Nodes 1 and 2 share time 0 but differ in population, while nodes 4 and 5 share population 0
    // but differ in time. Each getter thus meets its mismatch at a different individual: 2 for
    // populations, 3 for times.
    tables.node(0, true, 0, 2);
    tables.node(0, true, 1, 2);
    tables.node(0, true, 0, 0);
    tables.node(1, true, 0, 3);
    tables.node(2, true, 0, 3);
    ASSERT_EQ(rmx_table_collection_build_index(tables.get(), 0), 0);
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    rmx_individual_t ind;
    ASSERT_EQ(rmx_treeseq_get_individual(ts.get(), 0, &ind), 0);
    EXPECT_EQ(std::vector<rmx_id_t>(ind.nodes, ind.nodes + ind.nodes_length),
              (std::vector<rmx_id_t>{0, 3}));
    ASSERT_EQ(rmx_treeseq_get_individual(ts.get(), 1, &ind), 0);
    EXPECT_EQ(ind.nodes_length, 0u);
    // Filled with 99, which is neither a population here nor RMX_NULL, so an entry that was never
    // written would show up. Individuals 0 and 1 come before the mismatch and must be filled in
    // despite the error.
    std::vector<rmx_id_t> pops(4, 99);
    EXPECT_EQ(rmx_treeseq_get_individuals_population(ts.get(), pops.data()),
              RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH);
    EXPECT_EQ(pops[0], 0);
    EXPECT_EQ(pops[1], RMX_NULL);
    std::vector<double> times(4, 99);
    EXPECT_EQ(rmx_treeseq_get_individuals_time(ts.get(), times.data()),
              RMX_ERR_INDIVIDUAL_TIME_MISMATCH);
    EXPECT_EQ(times[0], 0);
    EXPECT_TRUE(rmx_is_unknown_time(times[1]));
    // Individual 2 has a population conflict but a single time, so the time getter passes it and
    // fails only at individual 3.
    EXPECT_EQ(times[2], 0);
}

TEST(TreeSequence, RowGettersRefuseOutOfRangeIndexes) {
    RandomTreesOptions o;
    Tables tables;
    ASSERT_EQ(rmx_test::random_trees(o, tables.get()), 0);
    // Adds a migration and a provenance row so that these tables are not empty; the loop below
    // needs at least one row in each table. The edges are untouched, so the index still holds.
    rmx_migration_table_add_row(&tables->migrations, 0, 1, 0, 0, 1, 5, nullptr, 0);
    rmx_provenance_table_add_row(&tables->provenances, "t", 1, "r", 1);
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    // Row counts come from the tree sequence's own tables, the ones its getters read.
    const rmx_table_collection_t *t = ts->tables;
    const struct {
        const char *name;
        rmx_size_t rows;
        int code;
        std::function<int(rmx_id_t)> get;
    } cases[] = {
        {"node", t->nodes.num_rows, RMX_ERR_NODE_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_node_t r;
             return rmx_treeseq_get_node(ts.get(), j, &r);
         }},
        {"edge", t->edges.num_rows, RMX_ERR_EDGE_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_edge_t r;
             return rmx_treeseq_get_edge(ts.get(), j, &r);
         }},
        {"migration", t->migrations.num_rows, RMX_ERR_MIGRATION_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_migration_t r;
             return rmx_treeseq_get_migration(ts.get(), j, &r);
         }},
        {"site", t->sites.num_rows, RMX_ERR_SITE_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_site_t r;
             return rmx_treeseq_get_site(ts.get(), j, &r);
         }},
        {"mutation", t->mutations.num_rows, RMX_ERR_MUTATION_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_mutation_t r;
             return rmx_treeseq_get_mutation(ts.get(), j, &r);
         }},
        {"individual", t->individuals.num_rows, RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_individual_t r;
             return rmx_treeseq_get_individual(ts.get(), j, &r);
         }},
        {"population", t->populations.num_rows, RMX_ERR_POPULATION_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_population_t r;
             return rmx_treeseq_get_population(ts.get(), j, &r);
         }},
        {"provenance", t->provenances.num_rows, RMX_ERR_PROVENANCE_OUT_OF_BOUNDS,
         [&](rmx_id_t j) {
             rmx_provenance_t r;
             return rmx_treeseq_get_provenance(ts.get(), j, &r);
         }},
    };
    // Probes both sides of each boundary: the first and last rows succeed, while one past the end
    // and -1 must give the error code of that particular table.
    for (const auto &c : cases) {
        ASSERT_GT(c.rows, 0u) << c.name;
        EXPECT_EQ(c.get(0), 0) << c.name;
        EXPECT_EQ(c.get(static_cast<rmx_id_t>(c.rows) - 1), 0) << c.name;
        EXPECT_EQ(c.get(static_cast<rmx_id_t>(c.rows)), c.code) << c.name;
        EXPECT_EQ(c.get(-1), c.code) << c.name;
    }
}

// ------------------------------------------------------------------ ownership and errors

TEST(TreeSequence, ConstructionErrorsPassThrough) {
    RandomTreesOptions o;
    // Several mutations per site make it likely that some have parents. The parent check further
    // down needs at least one and asserts it.
    o.num_sites = 30;
    o.max_mutations_per_site = 4;
    {
        // No indexes: only with RMX_TS_INIT_BUILD_INDEXES.
        Tables tables;
        ASSERT_EQ(rmx_test::random_trees(o, tables.get()), 0);
        ASSERT_EQ(rmx_table_collection_drop_index(tables.get()), 0);
        TreeSeq a, b;
        EXPECT_EQ(rmx_treeseq_init(a.get(), tables.get(), 0), RMX_ERR_TABLES_NOT_INDEXED);
        EXPECT_EQ(rmx_treeseq_init(b.get(), tables.get(), RMX_TS_INIT_BUILD_INDEXES), 0);
        // With the flag set, the index is built on the tree sequence's copy; the caller's
        // collection must remain without one.
        EXPECT_FALSE(rmx_table_collection_has_index(tables.get())) << "caller's tables changed";
    }
    {
        // Wrong stored mutation parents: refused unless they are recomputed.
        Tables tables;
        ASSERT_EQ(rmx_test::random_trees(o, tables.get()), 0);
        rmx_size_t changed = 0;
        for (rmx_size_t j = 0; j < tables->mutations.num_rows; j++) {
            // Only mutations that had a parent are altered. RMX_NULL is a legal value in itself,
            // so the error must come from comparing the stored parents with the genealogy.
            if (tables->mutations.parent[j] != RMX_NULL) {
                tables->mutations.parent[j] = RMX_NULL;
                changed++;
            }
        }
        ASSERT_GT(changed, 0u);
        TreeSeq a, b;
        EXPECT_EQ(rmx_treeseq_init(a.get(), tables.get(), 0), RMX_ERR_BAD_MUTATION_PARENT);
        ASSERT_EQ(rmx_treeseq_init(b.get(), tables.get(), RMX_TS_INIT_COMPUTE_MUTATION_PARENTS), 0);
        // Recomputing must give a parent back to as many mutations as lost one, and only in the
        // tree sequence's copy; the caller's rows keep RMX_NULL.
        rmx_size_t fixed = 0;
        for (rmx_size_t j = 0; j < tables->mutations.num_rows; j++) {
            fixed += b->tables->mutations.parent[j] != RMX_NULL;
            EXPECT_EQ(tables->mutations.parent[j], RMX_NULL) << "caller's tables changed";
        }
        EXPECT_EQ(fixed, changed);
    }
    {
        // An integrity failure comes back unchanged.
        Tables tables;
        tables.node(0);
        tables.node(1, false);
        tables.edge(0, 10, 1, 0);
        // The time is spoiled after the rows are added. Asking init to build the index ensures
        // that a missing index cannot be the reason for the failure.
        tables->nodes.time[1] = std::nan("");
        TreeSeq a;
        EXPECT_EQ(rmx_treeseq_init(a.get(), tables.get(), RMX_TS_INIT_BUILD_INDEXES),
                  RMX_ERR_TIME_NONFINITE);
    }
    {
        // Taking ownership of tables without edge metadata: refused, but adopted.
        auto *tables =
            static_cast<rmx_table_collection_t *>(std::malloc(sizeof(rmx_table_collection_t)));
        ASSERT_EQ(rmx_table_collection_init(tables, RMX_TC_NO_EDGE_METADATA), 0);
        tables->sequence_length = 1;
        TreeSeq a;
        EXPECT_EQ(rmx_treeseq_init(a.get(), tables, RMX_TAKE_OWNERSHIP | RMX_TS_INIT_BUILD_INDEXES),
                  RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA);
        // Ownership passes even though init fails, so the caller must not free the tables
        // afterwards. That is why this block has no free of its own.
        EXPECT_EQ(a->tables, tables);
    }
}

TEST(TreeSequence, OwnershipAndCopies) {
    RandomTreesOptions o;
    // Allocated with malloc because RMX_TAKE_OWNERSHIP hands over the struct itself, not just its
    // contents; a collection on the stack could not be given away like this.
    auto *tables =
        static_cast<rmx_table_collection_t *>(std::malloc(sizeof(rmx_table_collection_t)));
    ASSERT_EQ(rmx_table_collection_init(tables, 0), 0);
    ASSERT_EQ(rmx_test::random_trees(o, tables), 0);
    TreeSeq copied;
    ASSERT_EQ(rmx_treeseq_init(copied.get(), tables, 0), 0);
    EXPECT_NE(copied->tables, tables);
    Tables snapshot;
    // Taken while tables is still valid, as it is released together with owner below. RMX_NO_INIT
    // says that the destination has already been initialised, which the Tables constructor did.
    ASSERT_EQ(rmx_table_collection_copy(tables, snapshot.get(), RMX_NO_INIT), 0);
    TreeSeq owner;
    ASSERT_EQ(rmx_treeseq_init(owner.get(), tables, RMX_TAKE_OWNERSHIP), 0);
    EXPECT_EQ(owner->tables, tables);
    // The owner frees them; the copy stays fully usable.
    rmx_treeseq_free(owner.get());
    // Walks every index of the copy after the original tables are gone, so any pointer still
    // leading into them would be used here.
    check_against_naive(copied.get(), "copy");
    Tables out;
    ASSERT_EQ(rmx_treeseq_copy_tables(copied.get(), out.get(), RMX_NO_INIT), 0);
    EXPECT_TRUE(rmx_table_collection_equals(out.get(), snapshot.get(), 0));
    // Without RMX_NO_INIT the copy initialises its destination, so a raw struct is enough. No
    // wrapper owns it, hence the explicit free at the end.
    rmx_table_collection_t fresh;
    ASSERT_EQ(rmx_treeseq_copy_tables(copied.get(), &fresh, 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&fresh, snapshot.get(), 0));
    rmx_table_collection_free(&fresh);
}

TEST(TreeSequence, FilesRoundTrip) {
    const char *path = "test_treeseq_roundtrip.trees";
    RandomTreesOptions o;
    Tables tables;
    ASSERT_EQ(rmx_test::random_trees(o, tables.get()), 0);
    ASSERT_EQ(rmx_table_collection_set_metadata(tables.get(), "meta", 4), 0);
    ASSERT_EQ(rmx_table_collection_set_metadata_schema(tables.get(), "schema", 6), 0);
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    ASSERT_EQ(rmx_treeseq_dump(ts.get(), path, 0), 0);
    TreeSeq loaded;
    ASSERT_EQ(rmx_treeseq_load(loaded.get(), path, 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(loaded->tables, ts->tables, 0));
    ASSERT_NE(rmx_treeseq_get_file_uuid(loaded.get()), nullptr);
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(std::strlen(rmx_treeseq_get_file_uuid(loaded.get())), 36u);
    EXPECT_EQ(bytes(rmx_treeseq_get_metadata(loaded.get()),
                    rmx_treeseq_get_metadata_length(loaded.get())),
              "meta");
    EXPECT_EQ(bytes(rmx_treeseq_get_metadata_schema(loaded.get()),
                    rmx_treeseq_get_metadata_schema_length(loaded.get())),
              "schema");
    EXPECT_FALSE(rmx_treeseq_has_reference_sequence(loaded.get()));
    // The derived indexes are checked again after loading, since equal tables alone would not show
    // that they were built properly.
    check_against_naive(loaded.get(), "loaded");

    // Two tree sequences one after the other in one stream.
    FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(rmx_treeseq_dumpf(ts.get(), stream, 0), 0);
    // Writes the loaded sequence rather than ts a second time, so comparing second with ts covers
    // two trips through a file.
    ASSERT_EQ(rmx_treeseq_dumpf(loaded.get(), stream, 0), 0);
    std::rewind(stream);
    TreeSeq first, second, third;
    ASSERT_EQ(rmx_treeseq_loadf(first.get(), stream, 0), 0);
    ASSERT_EQ(rmx_treeseq_loadf(second.get(), stream, 0), 0);
    // Each load must stop exactly where its own data ends, or the second would fail. At the end of
    // the stream the result is RMX_ERR_EOF, which lets a reader loop until it sees that code.
    EXPECT_EQ(rmx_treeseq_loadf(third.get(), stream, 0), RMX_ERR_EOF);
    std::fclose(stream);
    EXPECT_EQ(first->num_trees, ts->num_trees);
    EXPECT_TRUE(rmx_table_collection_equals(second->tables, ts->tables, 0));

    // Header only: every table empty and one tree over the whole genome.
    TreeSeq header;
    ASSERT_EQ(rmx_treeseq_load(header.get(), path, RMX_LOAD_SKIP_TABLES | RMX_NO_INIT), 0);
    EXPECT_EQ(rmx_treeseq_get_num_nodes(header.get()), 0u);
    EXPECT_EQ(header->num_trees, 1u);
    EXPECT_EQ(rmx_treeseq_get_sequence_length(header.get()), tables->sequence_length);

    // A file without indexes cannot become a tree sequence directly.
    ASSERT_EQ(rmx_table_collection_drop_index(tables.get()), 0);
    // Overwrites the earlier file at the same path, this time without an index. The two loads
    // below read this version.
    ASSERT_EQ(rmx_table_collection_dump(tables.get(), path, 0), 0);
    TreeSeq unindexed;
    EXPECT_EQ(rmx_treeseq_load(unindexed.get(), path, 0), RMX_ERR_TABLES_NOT_INDEXED);
    TreeSeq without_metadata;
    // This file has no index either, yet the edge metadata error is the one reported: loading
    // hands its tables over to the tree sequence, and that refusal comes first.
    EXPECT_EQ(rmx_treeseq_load(without_metadata.get(), path, RMX_TC_NO_EDGE_METADATA),
              RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA);
    std::remove(path);
    TreeSeq missing;
    EXPECT_EQ(rmx_treeseq_load(missing.get(), "no/such/dir/file.trees", 0), RMX_ERR_IO);
    // When the file cannot be opened, no tables are attached to the object.
    EXPECT_EQ(missing->tables, nullptr);
    EXPECT_EQ(rmx_treeseq_dump(ts.get(), "no/such/dir/file.trees", 0), RMX_ERR_IO);
}

TEST(TreeSequence, AllocationFailuresAreReportedWithoutLeaks) {
    RandomTreesOptions o;
    o.num_individuals = 3;
    Tables tables;
    ASSERT_EQ(rmx_test::random_trees(o, tables.get()), 0);
    for (rmx_flags_t options :
         {0u, RMX_TS_INIT_BUILD_INDEXES | RMX_TS_INIT_COMPUTE_MUTATION_PARENTS}) {
        // Fails the first allocation, then the second, and so on until a run finishes without
        // reaching the nth. If init made 12 allocations, n = 1 to 12 would each have to return
        // RMX_ERR_NO_MEMORY, and n = 13 would succeed and end the loop.
        for (int64_t n = 1;; n++) {
            TreeSeq ts;
            cvl_fault_fail_nth_allocation(n);
            const int ret = rmx_treeseq_init(ts.get(), tables.get(), options);
            // Whether the fault fired is read before the next line disarms it. Disarming has to
            // come before anything else allocates, or the checks and the test framework could be
            // hit instead of init.
            const bool fired = cvl_fault_fired();
            cvl_fault_fail_nth_allocation(0);
            if (!fired) {
                ASSERT_EQ(ret, 0);
                // The caller's tables were used by all the failed attempts, so a correct result
                // here also shows that those attempts left them usable.
                check_against_naive(ts.get(), "after allocation failures");
                break;
            }
            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
        }
    }
    const char *path = "test_treeseq_alloc.trees";
    TreeSeq ts;
    ASSERT_EQ(rmx_treeseq_init(ts.get(), tables.get(), 0), 0);
    ASSERT_EQ(rmx_treeseq_dump(ts.get(), path, 0), 0);
    // The same scheme for loading, where allocations are made both by the file store and by the
    // tree sequence code. The fault is armed after the object is declared, so only the load itself
    // is counted.
    for (int64_t n = 1;; n++) {
        TreeSeq loaded;
        cvl_fault_fail_nth_allocation(n);
        const int ret = rmx_treeseq_load(loaded.get(), path, 0);
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            break;
        }
        // The store reports its own out-of-memory code, folded into ours.
        ASSERT_TRUE(ret == RMX_ERR_NO_MEMORY || ret == rmx_set_cvl_error(CVL_ERR_NO_MEMORY))
            << n << " " << ret;
    }
    std::remove(path);
}

} // namespace
