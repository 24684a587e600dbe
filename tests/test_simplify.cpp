// Simplification: compared position by position with a brute-force reading of the input over
// many simulated and awkwardly shaped genealogies, random sample lists and every option;
// plus the behaviours of each option on small fixtures, the errors and their order, the
// tree-sequence front end, the debug print and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "colvault/fault.h"
#include "ramix/tables.h"
#include "ramix/trees.h"
#include "support/naive_simplify.h"
#include "support/naive_trees.h"
#include "support/random_trees_gen.h"
#include "support/owned_tables.h"
#include "sim/simulator.h"

namespace {

using Tables = rmx_test::Collection;

// The three filters act on the tables around the nodes. RMX_SIMPLIFY_NO_FILTER_NODES is a separate
// option that works the other way round, so tests add it by hand where they want it.
constexpr rmx_flags_t FILTER_ALL = RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES |
                                   RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS |
                                   RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS;

// The two unary options must never share an entry: the call refuses the pair with
// RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE, while check_case expects each set to succeed. An entry
// added here runs for each random sample list, so it multiplies through all the simulated, awkward
// and forward genealogies.
const rmx_flags_t OPTION_SETS[] = {
    0,
    RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES,
    RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS,
    RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS,
    FILTER_ALL,
    RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY,
    RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY | RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES,
    RMX_SIMPLIFY_KEEP_UNARY,
    RMX_SIMPLIFY_KEEP_UNARY | FILTER_ALL,
    RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS,
    RMX_SIMPLIFY_KEEP_INPUT_ROOTS,
    RMX_SIMPLIFY_KEEP_INPUT_ROOTS | RMX_SIMPLIFY_KEEP_UNARY,
    RMX_SIMPLIFY_KEEP_INPUT_ROOTS | RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES,
    RMX_SIMPLIFY_KEEP_INPUT_ROOTS | RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY,
    RMX_SIMPLIFY_NO_FILTER_NODES,
    RMX_SIMPLIFY_NO_FILTER_NODES | RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS,
    RMX_SIMPLIFY_NO_FILTER_NODES | RMX_SIMPLIFY_KEEP_UNARY | FILTER_ALL,
    RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS,
    RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS | RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS | FILTER_ALL,
};

// Simplifies a copy of `input`; the result goes to `out`.
int simplify_copy(const rmx_table_collection_t &input, const std::vector<rmx_id_t> &samples,
                  rmx_flags_t options, Tables &out, std::vector<rmx_id_t> &node_map) {
    // Simplification rewrites its tables in place, so the work is done on a copy and input stays
    // available to compare with. Some tests pass the same out several times and count on the copy
    // replacing what was there.
    int ret = out.copy_from(input);
    if (ret != 0) {
        return ret;
    }
    // No node has id -7, so an entry that the call does not write stands out when the map is
    // compared. The map needs one entry per input node, whatever the number of samples.
    node_map.assign(input.nodes.num_rows, -7);
    // An empty list is not a missing one: the pointer must not be null.
    static const rmx_id_t none = 0;
    // A null pointer would select the flagged nodes instead, and data() of an empty vector may be
    // null. With a length of 0 the value of none plays no part.
    return rmx_table_collection_simplify(&out.tc, samples.empty() ? &none : samples.data(),
                                         samples.size(), options, node_map.data());
}

// Simplifies, checks against the naive reading, checks the output is a valid indexed
// genealogy, and checks that simplifying the output again changes nothing.
void check_case(const rmx_table_collection_t &input, const std::vector<rmx_id_t> &samples,
                rmx_flags_t options, const std::string &where) {
    // The assertions below return from this function only, so the callers' loops go on to the next
    // case. The trace is what ties a failure to its genealogy and option word.
    SCOPED_TRACE(where + " options=" + std::to_string(options));
    Tables out;
    std::vector<rmx_id_t> node_map;
    ASSERT_EQ(simplify_copy(input, samples, options, out, node_map), 0);
    // The checker returns its findings as text, so comparing with an empty string makes a failure
    // print what differed.
    ASSERT_EQ(rmx_test::check_simplify(&input, samples, options, &out.tc, node_map), "");
    // The result has to come back without an index. One is built on a second copy, so that out
    // stays as the call returned it for the repeat run below.
    ASSERT_FALSE(rmx_table_collection_has_index(&out.tc));
    Tables indexed;
    ASSERT_EQ(indexed.copy_from(out.tc), 0);
    ASSERT_EQ(rmx_table_collection_build_index(&indexed.tc, 0), 0);
    // The bound is 1 rather than 0, so the absence of an error code is not enough to pass.
    ASSERT_GE(rmx_table_collection_check_integrity(&indexed.tc, RMX_CHECK_MUTATION_PARENTS), 1);

    // Filtering sites out changes the sites that the topology is reduced to next time, and
    // an input root kept without edges carries no ancestry next time.
    const rmx_flags_t moving_sites =
        RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY | RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES;
    const rmx_flags_t edgeless_roots =
        RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY | RMX_SIMPLIFY_KEEP_INPUT_ROOTS;
    // Comparing with the whole mask asks for both bits of a pair. Reducing to site topology alone
    // gives only one bit of each mask, so that case still goes on to the repeat run.
    if ((options & moving_sites) == moving_sites || (options & edgeless_roots) == edgeless_roots) {
        return;
    }
    std::vector<rmx_id_t> again_samples;
    // The second run must name the same samples by their output ids. Samples {4, 0} become {0, 1}
    // when nodes are filtered, and stay {4, 0} under RMX_SIMPLIFY_NO_FILTER_NODES.
    for (rmx_id_t s : samples) {
        again_samples.push_back(node_map[s]);
    }
    Tables again;
    std::vector<rmx_id_t> again_map;
    ASSERT_EQ(simplify_copy(out.tc, again_samples, options, again, again_map), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&out.tc, &again.tc, 0)) << "not idempotent";
    // Equal tables do not say what the map holds, so it is checked apart: each output node must be
    // kept and keep its own id.
    for (rmx_size_t w = 0; w < out.tc.nodes.num_rows; w++) {
        EXPECT_EQ(again_map[w], static_cast<rmx_id_t>(w));
    }
}

// A random list of distinct nodes in random order: leaves, internal nodes, nodes not flagged
// as samples; sometimes empty, sometimes exactly the flagged samples.
std::vector<rmx_id_t> random_samples(const rmx_table_collection_t &tc, std::mt19937_64 &rng) {
    const rmx_size_t N = tc.nodes.num_rows;
    std::vector<rmx_id_t> all(N);
    for (rmx_size_t u = 0; u < N; u++) {
        all[u] = static_cast<rmx_id_t>(u);
    }
    // Of six outcomes, 0 gives the empty list and 1 the flagged samples; the other four give a
    // shuffled pick, so about two lists in three are of that kind.
    const int kind = static_cast<int>(rng() % 6);
    if (kind == 0) {
        return {};
    }
    if (kind == 1) {
        std::vector<rmx_id_t> flagged;
        for (rmx_size_t u = 0; u < N; u++) {
            if (tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
                flagged.push_back(static_cast<rmx_id_t>(u));
            }
        }
        return flagged;
    }
    // The engine's numbers are fixed by the C++ standard but the way std::shuffle uses them is
    // not, so the same seed can give other lists with another standard library.
    std::shuffle(all.begin(), all.end(), rng);
    // The size runs from 1 to the smaller of N and 14: with 6 nodes it is 1 to 6, with 200 it is 1
    // to 14. The table must have at least one node, since that minimum is the divisor.
    size_t k = 1 + static_cast<size_t>(rng() % std::min<rmx_size_t>(N, 14));
    all.resize(k);
    return all;
}

// Three random sample lists for one genealogy, each simplified under every option set.
void check_random_sample_lists(const rmx_table_collection_t &input, std::mt19937_64 &rng,
                               const std::string &label) {
    for (int rep = 0; rep < 3; rep++) {
        // The list is drawn once and held while the options change, so two failures with the same
        // label can differ in the options alone. The generator comes by reference, so the next
        // call goes on to new lists.
        std::vector<rmx_id_t> samples = random_samples(input, rng);
        for (rmx_flags_t options : OPTION_SETS) {
            check_case(input, samples, options, label);
        }
    }
}

TEST(Simplify, MatchesNaiveReadingOfSimulatedGenealogies) {
    // One generator serves the whole loop, so the lists for a seed depend on the draws made for
    // the seeds before it. Running a single seed by itself gives it different sample lists.
    std::mt19937_64 rng(42);
    for (uint64_t seed = 1; seed <= 12; seed++) {
        sim::CoalescentParams p;
        // Seeds 1 to 12 give between 6 samples (seed 7) and 12 samples (seed 6).
        p.num_samples = 6 + static_cast<uint32_t>(seed % 7);
        p.sequence_length = 40;
        p.recombination_rate = 0.03;
        p.mutation_rate = 0.08;
        p.seed = seed;
        // Taking one switch by halves and the other by thirds reaches all four combinations: seed
        // 1 has only a discrete genome, 2 has both, 3 has neither and 6 has only finite sites.
        p.finite_sites = seed % 2 == 0;
        p.discrete_genome = seed % 3 != 0;
        Tables input;
        ASSERT_EQ(sim::coalescent(p, &input.tc), 0);
        check_random_sample_lists(input.tc, rng, "sim seed " + std::to_string(seed));
    }
}

TEST(Simplify, MatchesNaiveReadingOfAwkwardGenealogies) {
    std::mt19937_64 rng(7);
    for (uint64_t seed = 1; seed <= 25; seed++) {
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        // The periods 2, 3 and 4 mix the switches, though not fully: a multiple of 4 is even, so
        // known_mutation_times is off only together with integer coordinates. Seed 12 has integer
        // coordinates, integer times and mutation times not known.
        o.integer_coordinates = seed % 2 == 0;
        o.integer_times = seed % 3 == 0;
        o.known_mutation_times = seed % 4 != 0;
        Tables input;
        ASSERT_EQ(rmx_test::random_trees(o, &input.tc), 0);
        check_random_sample_lists(input.tc, rng, "awkward seed " + std::to_string(seed));
    }
}

// Every combination of the option bits (but the exclusive pair), one random word per
// genealogy, over each awkward shape.
TEST(Simplify, MatchesNaiveReadingUnderRandomOptionWords) {
    std::mt19937_64 rng(13);
    for (const rmx_test::RandomTreesShape &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 12; seed++) {
            // The shape is copied before its seed is set, so each round starts from the shape's
            // own options. The offset of 1000 keeps these seeds apart from the 1 to 25 of the test
            // above.
            rmx_test::RandomTreesOptions o = shape.options;
            o.seed = 1000 + seed;
            Tables input;
            ASSERT_EQ(rmx_test::random_trees(o, &input.tc), 0);
            // The word covers the low nine bits, 0 to 511, one for each of the nine simplify
            // options used in these tests. An option on a higher bit would not be drawn until this
            // bound is raised.
            rmx_flags_t options = static_cast<rmx_flags_t>(rng() % 512);
            // When both unary bits are drawn the narrower one is cleared, because the call would
            // return an error for the pair and check_case expects success.
            if (options & RMX_SIMPLIFY_KEEP_UNARY) {
                options &= ~RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS;
            }
            check_case(input.tc, random_samples(input.tc, rng), options,
                       shape.name + " seed " + std::to_string(seed));
        }
    }
}

// The full record of a small forward simulation, sorted: long runs of parents, each
// finishing before the next, so segments and buffered edges are given up and taken again
// many times over.
void forward_history(uint64_t seed, uint32_t population, uint32_t generations, Tables &t) {
    sim::WrightFisherParams p;
    p.population_size = population;
    p.generations = generations;
    p.sequence_length = 50;
    p.recombination_rate = 0.02;
    p.discrete_genome = seed % 2 == 0;
    p.seed = seed;
    // An assertion that fails here leaves this helper only; the caller carries on with whatever t
    // holds by then.
    ASSERT_EQ(sim::wright_fisher(p, &t.tc), 0);
    // Simplification refuses edges whose parents are out of time order, so the record has to be
    // put in order before it is used as input.
    ASSERT_EQ(rmx_table_collection_sort(&t.tc, nullptr, 0), 0);
}

TEST(Simplify, MatchesNaiveReadingOfLongForwardHistories) {
    std::mt19937_64 rng(3);
    for (uint64_t seed = 1; seed <= 4; seed++) {
        Tables input;
        // The population is 16, 20, 24 and 28 for seeds 1 to 4, over 25 generations each.
        forward_history(seed, 12 + 4 * static_cast<uint32_t>(seed), 25, input);
        check_random_sample_lists(input.tc, rng, "forward seed " + std::to_string(seed));
    }
}

// ------------------------------------------------------------------ small fixtures

struct Fixture {
    Tables t;
    // Only the length is set here, and the helpers below append rows without checking the
    // genealogy as a whole. The error cases depend on that to build tables that simplification
    // must refuse.
    explicit Fixture(double L) { t.tc.sequence_length = L; }
    // Ids are row numbers, so the first node added is 0, the next 1, and so on. The tests name
    // nodes by these numbers, which makes the order of the calls part of each fixture.
    rmx_id_t node(double time, rmx_flags_t flags = 0, rmx_id_t individual = RMX_NULL) {
        return rmx_node_table_add_row(&t.tc.nodes, flags, time, RMX_NULL, individual, nullptr, 0);
    }
    void edge(double l, double r, rmx_id_t parent, rmx_id_t child) {
        // A fatal assertion needs a function that returns void, so this helper checks the result
        // itself, while node, site and mutation hand their new id back to the caller.
        ASSERT_GE(rmx_edge_table_add_row(&t.tc.edges, l, r, parent, child, nullptr, 0), 0);
    }
    rmx_id_t site(double x) { return rmx_site_table_add_row(&t.tc.sites, x, "0", 1, nullptr, 0); }
    rmx_id_t mutation(rmx_id_t site, rmx_id_t node, rmx_id_t parent = RMX_NULL) {
        // With the time marked unknown, a test can place a mutation on any node without choosing a
        // time that agrees with the times of the nodes around it.
        return rmx_mutation_table_add_row(&t.tc.mutations, site, node, parent, RMX_UNKNOWN_TIME,
                                          "1", 1, nullptr, 0);
    }
    rmx_table_collection_t &tc() { return t.tc; }
};

// Leaves 0, 1, 2 (samples). Node 3 (t=1) joins 0 and 1 on [0, 10); node 4 (t=2) sits above 2
// alone on [0, 10) and above 3 on [5, 10), so it is a coalescence only on [5, 10); node 5
// (t=3) joins 3 and 4 on [0, 5).
void build_partial(Fixture &f, rmx_id_t individual_of_4 = RMX_NULL) {
    // The three leaves come first so that they get ids 0 to 2, which the edges below and the
    // expected maps take for granted.
    for (int j = 0; j < 3; j++) {
        f.node(0, RMX_NODE_IS_SAMPLE);
    }
    f.node(1);
    // The individual is only a reference here. A caller that passes one adds the individual's row
    // first, so that id 0 exists when the tables are checked.
    f.node(2, 0, individual_of_4);
    f.node(3);
    // Edges go in by rising parent time, 3 (t=1), then 4 (t=2), then 5 (t=3), and by child within
    // a parent. Simplification needs this order, and an edge of node 3 added after those of node 5
    // makes it fail.
    f.edge(0, 10, 3, 0);
    f.edge(0, 10, 3, 1);
    f.edge(0, 10, 4, 2);
    f.edge(5, 10, 4, 3);
    f.edge(0, 5, 5, 3);
    f.edge(0, 5, 5, 4);
}

// A copy of source in a collection initialised with init.
void copy_initialised_with(const rmx_table_collection_t &source, rmx_flags_t init, Tables &out) {
    // A Collection is ready for use once constructed, so it already owns tables. They are released
    // first, as a second init over them would lose them.
    rmx_table_collection_free(&out.tc);
    ASSERT_EQ(rmx_table_collection_init(&out.tc, init), 0);
    // RMX_NO_INIT makes the copy fill the collection just initialised, so its init flags stay in
    // force. That is how the edge table ends up without a metadata column although the source has
    // one.
    ASSERT_EQ(rmx_table_collection_copy(&source, &out.tc, RMX_NO_INIT), 0);
}

TEST(Simplify, SamplesBecomeTheFirstNodesInTheOrderGiven) {
    Fixture f(10);
    build_partial(f);
    Tables out;
    std::vector<rmx_id_t> node_map;
    ASSERT_EQ(simplify_copy(f.tc(), {4, 0}, 0, out, node_map), 0);
    // The list {4, 0} gives 4 the id 0 and 0 the id 1. Node 5, where the two lineages meet on [0,
    // 5), comes next as 2. Node 3 carries sample 0 alone and is dropped; 1 and 2 are neither
    // samples nor ancestors of one.
    EXPECT_EQ(node_map, (std::vector<rmx_id_t>{1, RMX_NULL, RMX_NULL, RMX_NULL, 0, 2}));
    ASSERT_EQ(out.tc.nodes.num_rows, 3u);
    // The row order follows the list and not the times: node 4, at time 2, precedes the leaf at
    // time 0. It was not flagged in the input and gains the sample flag by being listed.
    EXPECT_EQ(out.tc.nodes.time[0], 2.0);
    EXPECT_EQ(out.tc.nodes.flags[0], RMX_NODE_IS_SAMPLE);
    EXPECT_EQ(out.tc.nodes.flags[1], RMX_NODE_IS_SAMPLE);
    EXPECT_EQ(out.tc.nodes.flags[2], 0u);
    // Sample 4 is the parent of sample 0 on [5, 10) and keeps that edge; on [0, 5) the two
    // meet at 5.
    struct E {
        double left, right;
        rmx_id_t parent, child;
        bool operator==(const E &o) const {
            return left == o.left && right == o.right && parent == o.parent && child == o.child;
        }
    };
    std::vector<E> edges;
    for (rmx_size_t e = 0; e < out.tc.edges.num_rows; e++) {
        edges.push_back(E{out.tc.edges.left[e], out.tc.edges.right[e], out.tc.edges.parent[e],
                          out.tc.edges.child[e]});
    }
    // The order is by parent time, not by parent id or left end: output node 0 has time 2 and node
    // 2 has time 3. The edge from 0 to 1 skips input node 3, which lay between them.
    EXPECT_EQ(edges, (std::vector<E>{{5, 10, 0, 1}, {0, 5, 2, 0}, {0, 5, 2, 1}}));
}

TEST(Simplify, UnaryNodesKeptOnlyWhereAnOptionAsks) {
    struct Case {
        rmx_flags_t options;
        rmx_id_t individual_of_4;
        bool four_has_unary_edge;
    };
    // Samples 0 and 2: their lineages meet at 4 on [5, 10) and at 5 on [0, 5); node 3 carries
    // 0 alone everywhere, node 4 carries 2 alone on [0, 5).
    const Case cases[] = {
        {0, RMX_NULL, false},
        {RMX_SIMPLIFY_KEEP_UNARY, RMX_NULL, true},
        {RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS, RMX_NULL, false},
        {RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS, 0, true},
    };
    for (const Case &c : cases) {
        Fixture f(10);
        if (c.individual_of_4 != RMX_NULL) {
            // The case names individual 0, so this must be the first row added to the table.
            ASSERT_EQ(rmx_individual_table_add_row(&f.tc().individuals, 0, nullptr, 0, nullptr, 0,
                                                   nullptr, 0),
                      0);
        }
        build_partial(f, c.individual_of_4);
        Tables out;
        std::vector<rmx_id_t> node_map;
        ASSERT_EQ(simplify_copy(f.tc(), {0, 2}, c.options, out, node_map), 0);
        // Node 3 has no individual and no coalescence of these samples, so only the general unary
        // option can keep it.
        EXPECT_EQ(node_map[3] != RMX_NULL, c.options == RMX_SIMPLIFY_KEEP_UNARY);
        // Node 4 is kept in all four cases because the samples meet there on [5, 10). Its presence
        // therefore says nothing about the unary stretch, and the edges have to be searched.
        ASSERT_NE(node_map[4], RMX_NULL);
        bool unary_edge = false;
        for (rmx_size_t e = 0; e < out.tc.edges.num_rows; e++) {
            // The coalescence gives node 4 edges that start at 5. One that starts before 5 can
            // only come from [0, 5), where the node carries sample 2 alone.
            if (out.tc.edges.parent[e] == node_map[4] && out.tc.edges.left[e] < 5) {
                unary_edge = true;
            }
        }
        EXPECT_EQ(unary_edge, c.four_has_unary_edge) << "options " << c.options;
        EXPECT_EQ(rmx_test::check_simplify(&f.tc(), {0, 2}, c.options, &out.tc, node_map), "");
    }
}

TEST(Simplify, MutationsMoveDownAreDroppedAboveAndLoseDroppedParents) {
    Fixture f(10);
    build_partial(f);
    const rmx_id_t s0 = f.site(2);
    const rmx_id_t s1 = f.site(7);
    f.mutation(s0, 5);    // 0: above 3 and 4 on [0, 5); with samples 0, 1 it moves to 3
    f.mutation(s0, 4);    // 1: on 4, above sample 2 only: dropped
    f.mutation(s1, 4);    // 2: on 4 above 3 on [5, 10): moves to 3
    f.mutation(s1, 3, 2); // 3: child of 2, stays on 3
    f.mutation(s1, 2);    // 4: on sample 2: dropped
    Tables out;
    std::vector<rmx_id_t> node_map;
    ASSERT_EQ(simplify_copy(f.tc(), {0, 1}, RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES, out, node_map),
              0);
    // Input mutations 0, 2 and 3 remain and are renumbered 0, 1 and 2.
    ASSERT_EQ(out.tc.mutations.num_rows, 3u);
    const rmx_id_t three = node_map[3];
    // Samples 0 and 1 take the first two ids, so node 3, their only common ancestor kept, is 2.
    ASSERT_EQ(three, 2);
    EXPECT_EQ(std::vector<rmx_id_t>(out.tc.mutations.node, out.tc.mutations.node + 3),
              (std::vector<rmx_id_t>{three, three, three}));
    // Mutation 3 had parent 2 in the input. Mutation 1 was dropped, so the parent is now row 1 and
    // the reference has to follow it; copying the old id would make the mutation its own parent.
    EXPECT_EQ(std::vector<rmx_id_t>(out.tc.mutations.parent, out.tc.mutations.parent + 3),
              (std::vector<rmx_id_t>{RMX_NULL, RMX_NULL, 1}));
    // Each site still has a mutation, so the filter that was asked for has nothing to remove.
    EXPECT_EQ(out.tc.sites.num_rows, 2u);

    // A parent that is not kept leaves its child without one.
    Fixture g(10);
    build_partial(g);
    const rmx_id_t s = g.site(2);
    // The parent sits on node 2, which is outside the ancestry of samples 0 and 1, while its child
    // is on sample 0 and stays.
    g.mutation(s, 2);
    g.mutation(s, 0, 0);
    ASSERT_EQ(simplify_copy(g.tc(), {0, 1}, 0, out, node_map), 0);
    ASSERT_EQ(out.tc.mutations.num_rows, 1u);
    EXPECT_EQ(out.tc.mutations.parent[0], RMX_NULL);

    // Nor does one listed after it, though both are kept.
    Fixture h(10);
    build_partial(h);
    const rmx_id_t t = h.site(2);
    // Mutation 0 names as its parent row 1, which is only added by the next call.
    h.mutation(t, 0, 1);
    h.mutation(t, 3);
    ASSERT_EQ(simplify_copy(h.tc(), {0, 1}, 0, out, node_map), 0);
    ASSERT_EQ(out.tc.mutations.num_rows, 2u);
    EXPECT_EQ(out.tc.mutations.parent[0], RMX_NULL);
    EXPECT_EQ(out.tc.mutations.parent[1], RMX_NULL);
}

// The edge and node tables are rebuilt during the call: their schemas, growth steps and the
// edge table's lack of a metadata column must come through, and the filtered tables keep
// their metadata and their schema.
TEST(Simplify, TableSettingsAndSchemasSurvive) {
    const std::string schema = "{\"codec\":\"json\"}";
    for (rmx_flags_t init : {rmx_flags_t(0), rmx_flags_t(RMX_TC_NO_EDGE_METADATA)}) {
        for (rmx_flags_t options :
             {rmx_flags_t(0), rmx_flags_t(RMX_SIMPLIFY_NO_FILTER_NODES | FILTER_ALL), FILTER_ALL}) {
            Fixture f(10);
            build_partial(f);
            Tables t;
            // The edge metadata column is decided when a collection is initialised, and the
            // fixture's own collection has one. The settings are therefore tried on a copy made
            // with the flags under test.
            copy_initialised_with(f.tc(), init, t);
            // The names differ in length, so keeping only the third row also shows whether its
            // metadata offsets were moved: three bytes read from the start must be "ccc".
            for (const char *p : {"a", "bb", "ccc"}) {
                ASSERT_GE(rmx_population_table_add_row(&t.tc.populations, p, strlen(p)), 0);
            }
            const rmx_id_t parents[] = {0};
            ASSERT_EQ(
                rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, nullptr, 0, "i0", 2),
                0);
            ASSERT_EQ(
                rmx_individual_table_add_row(&t.tc.individuals, 0, nullptr, 0, parents, 1, "i1", 2),
                1);
            // Node 0 is the only node to refer to a population or an individual, so the filters
            // should leave population 2 and individual 1 alone.
            t.tc.nodes.population[0] = 2;
            t.tc.nodes.individual[0] = 1;
            ASSERT_EQ(rmx_node_table_set_metadata_schema(&t.tc.nodes, schema.data(), schema.size()),
                      0);
            ASSERT_EQ(rmx_edge_table_set_metadata_schema(&t.tc.edges, schema.data(), schema.size()),
                      0);
            ASSERT_EQ(rmx_population_table_set_metadata_schema(&t.tc.populations, schema.data(),
                                                               schema.size()),
                      0);
            // The three steps differ from one another, so a value restored to the wrong table or
            // column would show in the checks after the call.
            ASSERT_EQ(rmx_edge_table_set_max_rows_increment(&t.tc.edges, 7), 0);
            ASSERT_EQ(rmx_node_table_set_max_rows_increment(&t.tc.nodes, 9), 0);
            ASSERT_EQ(rmx_node_table_set_max_metadata_length_increment(&t.tc.nodes, 11), 0);
            // The call below works directly on t, so the naive check needs its own copy of the
            // tables as they were.
            Tables input;
            ASSERT_EQ(input.copy_from(t.tc), 0);
            std::vector<rmx_id_t> node_map(6);
            // The null list stands for the flagged nodes 0, 1 and 2, which is why the check that
            // follows names those three.
            ASSERT_EQ(rmx_table_collection_simplify(&t.tc, nullptr, 0, options, node_map.data()),
                      0);
            SCOPED_TRACE("init " + std::to_string(init) + " options " + std::to_string(options));
            EXPECT_EQ(rmx_test::check_simplify(&input.tc, {0, 1, 2}, options, &t.tc, node_map), "");
            EXPECT_EQ(std::string(t.tc.nodes.metadata_schema, t.tc.nodes.metadata_schema_length),
                      schema);
            EXPECT_EQ(std::string(t.tc.edges.metadata_schema, t.tc.edges.metadata_schema_length),
                      schema);
            EXPECT_EQ(std::string(t.tc.populations.metadata_schema,
                                  t.tc.populations.metadata_schema_length),
                      schema);
            EXPECT_EQ(t.tc.edges.max_rows_increment, 7u);
            EXPECT_EQ(t.tc.nodes.max_rows_increment, 9u);
            EXPECT_EQ(t.tc.nodes.max_metadata_length_increment, 11u);
            EXPECT_EQ(t.tc.edges.metadata_offset == nullptr, init == RMX_TC_NO_EDGE_METADATA);
            // Of the option sets used here, those that filter populations filter individuals too,
            // so the individual table can be checked under the same condition.
            if (options & RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS) {
                ASSERT_EQ(t.tc.populations.num_rows, 1u);
                EXPECT_EQ(std::string(t.tc.populations.metadata, 3), "ccc");
                // The node's reference follows the row from 2 to 0. Node 0 is the first sample and
                // keeps its id under both option sets.
                EXPECT_EQ(t.tc.nodes.population[0], 0);
                // Individual 1 stays, its parent 0 goes.
                ASSERT_EQ(t.tc.individuals.num_rows, 1u);
                EXPECT_EQ(std::string(t.tc.individuals.metadata, 2), "i1");
                // The entry in the parents list stays and becomes null; it must not go on pointing
                // at row 0, which is now i1 itself.
                EXPECT_EQ(t.tc.individuals.parents[0], RMX_NULL);
                EXPECT_EQ(t.tc.nodes.individual[0], 0);
            }
            // Rows added afterwards grow the rebuilt tables as before.
            EXPECT_GE(rmx_edge_table_add_row(&t.tc.edges, 0, 1, 3, 0, nullptr, 0), 0);
            EXPECT_GE(rmx_node_table_add_row(&t.tc.nodes, 0, 5, RMX_NULL, RMX_NULL, "m", 1), 0);
        }
    }
}

TEST(Simplify, EmptySampleListKeepsOnlyWhatFiltersAllow) {
    for (rmx_flags_t options : {rmx_flags_t(0), FILTER_ALL}) {
        Fixture f(10);
        ASSERT_EQ(rmx_population_table_add_row(&f.tc().populations, "p", 1), 0);
        ASSERT_EQ(rmx_individual_table_add_row(&f.tc().individuals, 0, nullptr, 0, nullptr, 0,
                                               nullptr, 0),
                  0);
        build_partial(f);
        // The site has to exist before the mutation names it. With no samples the mutation is
        // dropped, which leaves the site unreferenced and thus up to the filter.
        f.mutation(f.site(3), 0);
        Tables out;
        std::vector<rmx_id_t> node_map;
        ASSERT_EQ(simplify_copy(f.tc(), {}, options, out, node_map), 0);
        EXPECT_EQ(out.tc.nodes.num_rows, 0u);
        EXPECT_EQ(out.tc.edges.num_rows, 0u);
        EXPECT_EQ(out.tc.mutations.num_rows, 0u);
        // There is one site, one population and one individual, and no output row refers to them.
        // Each count is 1 without filters and 0 with all three.
        const rmx_size_t kept = options == 0 ? 1 : 0;
        EXPECT_EQ(out.tc.sites.num_rows, kept);
        EXPECT_EQ(out.tc.populations.num_rows, kept);
        EXPECT_EQ(out.tc.individuals.num_rows, kept);
        EXPECT_EQ(node_map, std::vector<rmx_id_t>(6, RMX_NULL));
    }
}

TEST(Simplify, NoFilterNodesKeepsEveryRowAndResetsSampleFlags) {
    for (bool keep_flags : {false, true}) {
        Fixture f(10);
        build_partial(f);
        const rmx_flags_t options =
            RMX_SIMPLIFY_NO_FILTER_NODES | (keep_flags ? RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS : 0);
        Tables out;
        std::vector<rmx_id_t> node_map;
        // The list {1, 2, 4} differs from the flagged nodes {0, 1, 2} at both ends, so it shows a
        // flag being taken away as well as one being given.
        ASSERT_EQ(simplify_copy(f.tc(), {1, 2, 4}, options, out, node_map), 0);
        ASSERT_EQ(out.tc.nodes.num_rows, 6u);
        for (rmx_id_t u = 0; u < 6; u++) {
            EXPECT_EQ(node_map[u], u);
            EXPECT_EQ(out.tc.nodes.time[u], f.tc().nodes.time[u]);
        }
        const std::vector<rmx_flags_t> flags(out.tc.nodes.flags, out.tc.nodes.flags + 6);
        // A 1 marks a sample. Keeping the flags leaves 0, 1 and 2 marked as in the input, and
        // listed node 4 gains nothing; otherwise node 0 loses its mark and 4 gets one.
        const std::vector<rmx_flags_t> kept{1, 1, 1, 0, 0, 0};
        const std::vector<rmx_flags_t> listed{0, 1, 1, 0, 1, 0};
        EXPECT_EQ(flags, keep_flags ? kept : listed);
    }
}

TEST(Simplify, SiteTopologyWithoutSitesHasNoEdges) {
    Fixture f(10);
    build_partial(f);
    Tables out;
    std::vector<rmx_id_t> node_map;
    ASSERT_EQ(simplify_copy(f.tc(), {0, 1, 2}, RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY, out, node_map),
              0);
    EXPECT_EQ(out.tc.edges.num_rows, 0u);
    // The samples stay as nodes even though nothing joins them.
    EXPECT_EQ(out.tc.nodes.num_rows, 3u);

    // With a site at 7 only, the edges are those of the tree there, over [0, 10).
    f.site(7);
    ASSERT_EQ(simplify_copy(f.tc(), {0, 1, 2}, RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY, out, node_map),
              0);
    // At position 7, node 3 joins 0 and 1, and node 4 joins 2 and 3, which makes four edges. The
    // edge from 4 to 3 covers only [5, 10) in the input and is widened to the full length; node 5
    // has no part in that tree.
    ASSERT_EQ(out.tc.edges.num_rows, 4u);
    for (rmx_size_t e = 0; e < 4; e++) {
        EXPECT_EQ(out.tc.edges.left[e], 0.0);
        EXPECT_EQ(out.tc.edges.right[e], 10.0);
    }
}

TEST(Simplify, InputRootsStayWithUnaryEdgesAndSortedEdges) {
    Fixture f(10);
    build_partial(f);
    Tables out;
    std::vector<rmx_id_t> node_map;
    ASSERT_EQ(simplify_copy(f.tc(), {0, 1}, RMX_SIMPLIFY_KEEP_INPUT_ROOTS, out, node_map), 0);
    // 3 is the MRCA everywhere; the roots above it are 5 on [0, 5) and 4 on [5, 10).
    ASSERT_NE(node_map[5], RMX_NULL);
    ASSERT_NE(node_map[4], RMX_NULL);
    // Position 2 lies in [0, 5) and 7 in [5, 10), one on each side of the change of root. The
    // parents are read from the output, so both sides of the comparison go through node_map.
    EXPECT_EQ(rmx_test::parents_at(&out.tc, 2)[node_map[3]], node_map[5]);
    EXPECT_EQ(rmx_test::parents_at(&out.tc, 7)[node_map[3]], node_map[4]);
    // Node 3 now has a root edge to 4 (t=2) and another to 5 (t=3), found in different intervals.
    // They must still come out in the order of parent time that simplification demands of its own
    // input.
    EXPECT_GE(rmx_table_collection_check_integrity(&out.tc, RMX_CHECK_EDGE_ORDERING), 0);
}

TEST(Simplify, ErrorsComeInOrderAndEarlyOnesChangeNothing) {
    auto base = [](Fixture &f) {
        build_partial(f);
        // The site cases build on this row at position 1: one appended at 0.5 leaves the table
        // unsorted, and one at 1 repeats a position.
        f.mutation(f.site(1), 0);
    };
    struct Case {
        const char *name;
        // A plain function pointer is enough because none of the lambdas captures anything. They
        // return void so that assertions can be used inside them.
        void (*prepare)(Fixture &);
        std::vector<rmx_id_t> samples;
        rmx_flags_t options;
        int error;
    };
    // The first three cases each break several rules at once, and the expected error is that of
    // the check that must come first. In the third, an edge of node 3 (t=1) follows those of node
    // 5 (t=3) and sample 9 does not exist; the edge order has to be reported.
    const Case cases[] = {
        {"both unary options, edge metadata, duplicate sample",
         [](Fixture &f) {
             // Row 0 is written again with the values it had, and only the metadata byte is new.
             ASSERT_EQ(rmx_edge_table_update_row(&f.tc().edges, 0, 0, 10, 3, 0, "m", 1), 0);
         },
         {0, 0},
         RMX_SIMPLIFY_KEEP_UNARY | RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS,
         RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE},
        {"edge metadata before bad edges",
         [](Fixture &f) {
             ASSERT_EQ(rmx_edge_table_update_row(&f.tc().edges, 0, 0, 10, 3, 0, "m", 1), 0);
             f.edge(0, 10, 0, 5);
         },
         {0},
         0,
         RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA},
        {"integrity before samples",
         [](Fixture &f) { f.edge(0, 1, 3, 2); },
         {9},
         0,
         RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME},
        {"unsorted sites", [](Fixture &f) { f.site(0.5); }, {0}, 0, RMX_ERR_UNSORTED_SITES},
        {"duplicate sites", [](Fixture &f) { f.site(1); }, {0}, 0, RMX_ERR_DUPLICATE_SITE_POSITION},
        {"sample out of range", [](Fixture &) {}, {0, 6}, 0, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"negative sample", [](Fixture &) {}, {-1}, 0, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"duplicate sample", [](Fixture &) {}, {1, 2, 1}, 0, RMX_ERR_DUPLICATE_SAMPLE},
        {"migrations",
         [](Fixture &f) {
             // The migration goes from population 0 to population 0, so that row must exist or the
             // reference itself would be out of bounds.
             ASSERT_EQ(rmx_population_table_add_row(&f.tc().populations, nullptr, 0), 0);
             ASSERT_EQ(
                 rmx_migration_table_add_row(&f.tc().migrations, 0, 1, 0, 0, 0, 0.5, nullptr, 0),
                 0);
         },
         {0, 1},
         0,
         RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        Fixture f(10);
        base(f);
        c.prepare(f);
        Tables before;
        ASSERT_EQ(before.copy_from(f.tc()), 0);
        // No node has id 99, so the comparison at the end shows that a refused call has not
        // written to the map.
        std::vector<rmx_id_t> node_map(6, 99);
        EXPECT_EQ(rmx_table_collection_simplify(&f.tc(), c.samples.data(), c.samples.size(),
                                                c.options, node_map.data()),
                  c.error)
            << c.name;
        // The call works in place, so a refused input must be found equal to the copy taken before
        // it.
        EXPECT_TRUE(rmx_table_collection_equals(&f.tc(), &before.tc, 0)) << c.name;
        EXPECT_EQ(node_map, std::vector<rmx_id_t>(6, 99)) << c.name;
    }
}

TEST(Simplify, NullSamplesMeansFlaggedNodes) {
    Fixture f(10);
    build_partial(f);
    // Moving flags leaves 0, 2 and 4 marked. A call that took the leaves, or the first three
    // nodes, would give a different result.
    f.tc().nodes.flags[4] = RMX_NODE_IS_SAMPLE;
    f.tc().nodes.flags[1] = 0;
    std::vector<rmx_id_t> node_map(6);
    Tables out;
    ASSERT_EQ(out.copy_from(f.tc()), 0);
    // The length goes unused when the list is null: 123 is more than the six nodes there are, and
    // the result must still be that of the flagged ones.
    ASSERT_EQ(rmx_table_collection_simplify(&out.tc, nullptr, 123, 0, node_map.data()), 0);
    EXPECT_EQ(rmx_test::check_simplify(&f.tc(), {0, 2, 4}, 0, &out.tc, node_map), "");
}

TEST(Simplify, TreeSequenceFrontEnd) {
    sim::CoalescentParams p;
    p.num_samples = 12;
    p.sequence_length = 50;
    p.recombination_rate = 0.05;
    p.mutation_rate = 0.1;
    p.finite_sites = true;
    p.discrete_genome = true;
    Tables input;
    ASSERT_EQ(sim::coalescent(p, &input.tc), 0);
    rmx_treeseq_t ts;
    ASSERT_GE(rmx_treeseq_init(&ts, &input.tc, 0), 0);
    const std::vector<rmx_id_t> samples{3, 7, 1, 11};
    rmx_treeseq_t out;
    std::vector<rmx_id_t> node_map(input.tc.nodes.num_rows);
    ASSERT_EQ(rmx_treeseq_simplify(&ts, samples.data(), samples.size(),
                                   RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES, &out, node_map.data()),
              0);
    EXPECT_EQ(rmx_treeseq_get_num_samples(&out), 4u);
    EXPECT_EQ(rmx_test::check_simplify(&input.tc, samples, RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES,
                                       out.tables, node_map),
              "");
    // Unlike the call on bare tables, which returns without an index, the front end has to deliver
    // tables that are already indexed.
    EXPECT_TRUE(rmx_table_collection_has_index(out.tables));
    rmx_treeseq_free(&out);

    // A failure leaves an output that can be freed.
    const rmx_id_t bad[] = {3, 3};
    // The map is optional, so null is passed here. The output was freed just before, and the
    // failing call must leave it in a state that the next free can handle.
    EXPECT_EQ(rmx_treeseq_simplify(&ts, bad, 2, 0, &out, nullptr), RMX_ERR_DUPLICATE_SAMPLE);
    rmx_treeseq_free(&out);

    // So does a failed allocation anywhere on the way, in the copy, the simplification or
    // the new tree sequence.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        const int ret = rmx_treeseq_simplify(&ts, samples.data(), samples.size(), 0, &out, nullptr);
        // The flag is read before the injection is switched off with 0, and both come before any
        // assertion, so a failed check cannot leave the injection armed for later tests.
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        // The count is only read after success and has to be taken before the free, which runs in
        // each round whether or not the call succeeded.
        const rmx_size_t num_samples = ret == 0 ? rmx_treeseq_get_num_samples(&out) : 0;
        rmx_treeseq_free(&out);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(num_samples, 4u);
            break;
        }
        // Each failed allocation has to reach the caller as this error; a run that succeeds in
        // spite of one counts as a failure too.
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
    rmx_treeseq_free(&ts);
}

// What a call prints to the debug stream.
std::string debug_output(const std::function<void()> &call) {
    return rmx_test::printed([&](FILE *out) {
        // The debug stream is a global setting, so the old one is put back for the tests that
        // follow. An assertion that fails inside call returns from that lambda only, and the
        // stream is still restored.
        FILE *old = rmx_get_debug_stream();
        rmx_set_debug_stream(out);
        call();
        rmx_set_debug_stream(old);
    });
}

TEST(Simplify, DebugPrintShowsTheStateAndChangesNothing) {
    Fixture f(10);
    build_partial(f);
    f.mutation(f.site(3), 0);
    Tables plain, debug;
    std::vector<rmx_id_t> map_plain, map_debug;
    const rmx_flags_t options = RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY;
    ASSERT_EQ(simplify_copy(f.tc(), {0, 1, 2}, options, plain, map_plain), 0);
    // The starting value is no success code, so the check below also proves that the lambda ran.
    int ret = -1;
    const std::string text = debug_output([&] {
        ret = simplify_copy(f.tc(), {0, 1, 2}, options | RMX_DEBUG, debug, map_debug);
    });
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(rmx_table_collection_equals(&plain.tc, &debug.tc, 0));
    // The last pieces follow from the fixture: samples {0, 1, 2} map to themselves, mutation 0
    // sits on node 0, and the lookup holds 0 followed by the only site, at 3. It is printed only
    // because the topology is reduced to sites.
    const char *expected[] = {"--simplifier state--\noptions:\n",
                              "\treduce_to_site_topology : 1\n",
                              "===\nInput tables\n==\n",
                              "===\nOutput tables\n==\n",
                              "segment_heap:\n",
                              "===\nancestors\n==\n",
                              "===\nnode_id map (input->output)\n==\n0->0\n1->1\n2->2\n",
                              "===\nmutation node map\n==\n0\t-> 0\n",
                              "===\nnode mutation id list map\n==\n0\t-> [0,]\n",
                              "===\nposition_lookup\n==\n0\t-> 0.000000\n1\t-> 3.000000\n"};
    size_t at = 0;
    for (const char *piece : expected) {
        // Searching on from the last match makes the order of the sections part of the test, while
        // leaving the text between them free to change.
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found;
    }
}

// The header names six options, each with its own bit. Mutations need not be sorted for
// simplification, so a node's mutations out of position order must not trip the check of
// the state that follows the print.
TEST(Simplify, DebugHeaderShowsEachOptionBit) {
    Fixture f(10);
    ASSERT_EQ(
        rmx_individual_table_add_row(&f.tc().individuals, 0, nullptr, 0, nullptr, 0, nullptr, 0),
        0);
    // Giving node 4 an individual lets the case with RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS act on
    // something.
    build_partial(f, 0);
    const rmx_id_t early = f.site(3);
    const rmx_id_t late = f.site(7);
    // The mutation at 7 is added before the one at 3, both on node 0, so that node's list runs
    // against position order.
    f.mutation(late, 0);
    f.mutation(early, 0);
    f.mutation(early, 3);
    struct Case {
        rmx_flags_t options;
        const char *bits; // sites, no_filter_nodes, reduce, keep_unary, roots, unary_in_ind
    };
    // The digits follow the order in which the header prints the options. In the last case the
    // filters for populations and individuals and the kept sample flags have no line of their own,
    // so only the first and the last digit are 1.
    const Case cases[] = {
        {0, "000000"},
        {RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES, "100000"},
        {RMX_SIMPLIFY_NO_FILTER_NODES | RMX_SIMPLIFY_KEEP_UNARY, "010100"},
        {RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY | RMX_SIMPLIFY_KEEP_INPUT_ROOTS, "001010"},
        {RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS | FILTER_ALL | RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS,
         "100001"},
    };
    for (const Case &c : cases) {
        Tables out;
        std::vector<rmx_id_t> node_map;
        int ret = -1;
        const std::string text = debug_output([&] {
            ret = simplify_copy(f.tc(), {1, 0, 2}, c.options | RMX_DEBUG, out, node_map);
        });
        EXPECT_EQ(ret, 0);
        // The uneven spacing before the colons is part of the expected text, since the start of
        // the output is compared character by character.
        const std::string expected =
            std::string("--simplifier state--\noptions:\n") +
            "\tfilter_unreferenced_sites   : " + c.bits[0] +
            "\n\tno_filter_nodes   : " + c.bits[1] + "\n\treduce_to_site_topology : " + c.bits[2] +
            "\n\tkeep_unary              : " + c.bits[3] +
            "\n\tkeep_input_roots        : " + c.bits[4] +
            "\n\tkeep_unary_in_individuals : " + c.bits[5] + "\n===\nInput tables\n==\n";
        EXPECT_EQ(text.substr(0, expected.size()), expected) << c.options;
        // The position lookup belongs to the reduction to sites, so its section must appear
        // exactly when the third digit is 1.
        EXPECT_EQ(text.find("===\nposition_lookup\n==\n") != std::string::npos, c.bits[2] == '1');
        // The print must not disturb the result either, so the tables are checked against the
        // options without the debug bit.
        EXPECT_EQ(rmx_test::check_simplify(&f.tc(), {1, 0, 2}, c.options, &out.tc, node_map), "");
    }
}

TEST(Simplify, EdgesWithoutAMetadataColumn) {
    Fixture f(10);
    build_partial(f);
    Tables input;
    copy_initialised_with(f.tc(), RMX_TC_NO_EDGE_METADATA, input);
    // This confirms that the column really is absent; with it present, the test would pass without
    // trying what it is meant to try.
    ASSERT_EQ(input.tc.edges.metadata_offset, nullptr);
    std::vector<rmx_id_t> node_map(f.tc().nodes.num_rows);
    ASSERT_EQ(rmx_table_collection_simplify(&input.tc, nullptr, 0, RMX_SIMPLIFY_KEEP_INPUT_ROOTS,
                                            node_map.data()),
              0);
    // The fixture still holds the same genealogy, with the column, and serves as the reference
    // because input has been overwritten by the call.
    EXPECT_EQ(rmx_test::check_simplify(&f.tc(), {0, 1, 2}, RMX_SIMPLIFY_KEEP_INPUT_ROOTS, &input.tc,
                                       node_map),
              "");
}

TEST(Simplify, AllocationFailuresReportNoMemory) {
    sim::CoalescentParams p;
    p.num_samples = 8;
    p.sequence_length = 20;
    p.recombination_rate = 0.05;
    p.mutation_rate = 0.1;
    p.finite_sites = true;
    p.discrete_genome = true;
    Tables coalescent;
    ASSERT_EQ(sim::coalescent(p, &coalescent.tc), 0);
    // Enough segments for several blocks, so failures also hit while given-back segments are
    // being taken again.
    Tables forward;
    forward_history(5, 40, 40, forward);
    std::vector<rmx_id_t> last_generation;
    // The samples are picked by flag rather than by id, so nothing here depends on where the
    // simulator puts them among its rows.
    for (rmx_size_t u = 0; u < forward.tc.nodes.num_rows; u++) {
        if (forward.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
            last_generation.push_back(static_cast<rmx_id_t>(u));
        }
    }
    struct Case {
        // The cases refer to the tables instead of copying them, so coalescent and forward have to
        // outlive the array.
        const rmx_table_collection_t &input;
        std::vector<rmx_id_t> samples;
        rmx_flags_t options;
    };
    const Case cases[] = {
        {coalescent.tc, {0, 2, 4, 6, 9}, RMX_SIMPLIFY_KEEP_INPUT_ROOTS | FILTER_ALL},
        {coalescent.tc,
         {0, 2, 4, 6, 9},
         RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY | RMX_SIMPLIFY_KEEP_UNARY | RMX_DEBUG},
        {forward.tc, last_generation, RMX_SIMPLIFY_KEEP_INPUT_ROOTS},
        {forward.tc, {3, 1, 4, 15, 9, 2, 6}, RMX_SIMPLIFY_KEEP_UNARY | FILTER_ALL},
    };
    for (const Case &c : cases) {
        const rmx_table_collection_t &input = c.input;
        const std::vector<rmx_id_t> &samples = c.samples;
        const rmx_flags_t options = c.options;
        Tables expected;
        std::vector<rmx_id_t> node_map;
        // The reference run leaves out the debug bit, as it is not wrapped in debug_output and
        // would print to the real stream. The tables come out the same either way.
        ASSERT_EQ(simplify_copy(input, samples, options & ~RMX_DEBUG, expected, node_map), 0);
        for (int64_t n = 1;; n++) {
            Tables t;
            // Each round needs a new copy because the call works in place and a failed one may
            // leave the tables half changed. It is made before the injection is armed, so its own
            // allocations are not counted.
            ASSERT_EQ(t.copy_from(input), 0);
            int ret = 0;
            bool fired = false;
            debug_output([&] {
                // Arming inside the lambda, after the stream has been redirected, keeps the count
                // to the allocations of the simplification and its debug print.
                cvl_fault_fail_nth_allocation(n);
                ret = rmx_table_collection_simplify(&t.tc, samples.data(), samples.size(), options,
                                                    nullptr);
                fired = cvl_fault_fired();
                cvl_fault_fail_nth_allocation(0);
            });
            if (!fired) {
                ASSERT_EQ(ret, 0);
                // The first round in which nothing failed must give the same tables as the
                // undisturbed run, which shows that the sweep was over the same work.
                EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &expected.tc, 0));
                break;
            }
            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n << " options " << options;
            // The rebuilt tables grow by the caller's steps again, even after a failure.
            EXPECT_EQ(t.tc.edges.max_rows_increment, input.edges.max_rows_increment);
            EXPECT_EQ(t.tc.nodes.max_rows_increment, input.nodes.max_rows_increment);
        }
    }
}

} // namespace
