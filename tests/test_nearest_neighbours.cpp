// Genealogical nearest neighbours and mean descendants against their definitions evaluated on
// every tree rebuilt from the edge table, over simulated and awkward genealogies; small
// genealogies whose answers are known; the argument checks in their order.
#include "ramix/trees.h"

#include "sim/simulator.h"
#include "support/allocation_failures.h"
#include "support/expect_near.h"
#include "support/naive_nearest_neighbours.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"
#include "support/treeseq_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using rmx_test::expect_near_all;
using rmx_test::TreeSeq;
using Lists = std::vector<std::vector<rmx_id_t>>;

std::vector<const rmx_id_t *> pointers(const Lists &sets) {
    std::vector<const rmx_id_t *> out;
    for (const auto &s : sets) {
        out.push_back(s.data());
    }
    return out;
}

std::vector<rmx_size_t> sizes(const Lists &sets) {
    std::vector<rmx_size_t> out;
    for (const auto &s : sets) {
        out.push_back(s.size());
    }
    return out;
}

int gnn(const rmx_treeseq_t *ts, const std::vector<rmx_id_t> &focal, const Lists &sets,
        std::vector<double> &out, rmx_flags_t options = 0) {
    out.assign(focal.size() * sets.size(), NAN);
    const auto p = pointers(sets);
    const auto n = sizes(sets);
    return rmx_treeseq_genealogical_nearest_neighbours(ts, focal.data(), focal.size(), p.data(),
                                                       n.data(), sets.size(), options, out.data());
}

int mean_descendants(const rmx_treeseq_t *ts, const Lists &sets, std::vector<double> &out,
                     rmx_flags_t options = 0) {
    out.assign(ts->tables->nodes.num_rows * sets.size(), NAN);
    const auto p = pointers(sets);
    const auto n = sizes(sets);
    return rmx_treeseq_mean_descendants(ts, p.data(), n.data(), sets.size(), options, out.data());
}

struct Genealogy {
    std::string name;
    std::unique_ptr<TreeSeq> t;
};

// Coalescent genealogies with many trees, and random ones with internal samples, unary nodes,
// several roots, isolated nodes and stretches without edges.
std::vector<Genealogy> genealogies() {
    std::vector<Genealogy> out;
    for (uint64_t seed : {1, 2, 3, 4}) {
        sim::CoalescentParams p;
        p.num_samples = 5 + 3 * static_cast<uint32_t>(seed);
        p.sequence_length = 30;
        p.recombination_rate = 0.05;
        p.seed = seed;
        p.discrete_genome = seed % 2 == 0;
        auto t = rmx_test::coalescent_treeseq(p);
        out.push_back({"coalescent seed " + std::to_string(seed), std::move(t)});
    }
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed : {17, 23}) {
            auto o = shape.options;
            o.seed = seed;
            auto t = rmx_test::random_treeseq(o);
            out.push_back({"random " + shape.name + " seed " + std::to_string(seed), std::move(t)});
        }
    }
    return out;
}

// Reference sets in which a node belongs to one set at most: samples only, and any nodes
// (internal, isolated, never in a tree), with some nodes in no set and an empty set.
std::vector<std::pair<std::string, Lists>> disjoint_sets(const TreeSeq &t, std::mt19937_64 &rng) {
    const auto samples = t.samples();
    const auto N = static_cast<rmx_id_t>(t.num_nodes());
    std::vector<std::pair<std::string, Lists>> out;
    Lists halves(2);
    for (size_t j = 0; j < samples.size(); j++) {
        halves[j % 2].push_back(samples[j]);
    }
    out.push_back({"samples in two sets", halves});
    Lists some(3);
    for (rmx_id_t u : samples) {
        const auto k = rng() % 4;
        if (k < 3) {
            some[k].push_back(u);
        }
    }
    out.push_back({"some samples in three sets", some});
    Lists any(4); // the last stays empty
    for (rmx_id_t u = 0; u < N; u++) {
        const auto k = rng() % 5;
        if (k < 3) {
            any[k].push_back(u);
        }
    }
    out.push_back({"any nodes, one empty set", any});
    out.push_back({"one node", Lists{{0}}});
    return out;
}

// Focal nodes: every sample, then nodes of every kind, in and out of the reference sets, one
// of them twice.
std::vector<rmx_id_t> focal_nodes(const TreeSeq &t, std::mt19937_64 &rng) {
    std::vector<rmx_id_t> focal = t.samples();
    for (int j = 0; j < 6; j++) {
        focal.push_back(static_cast<rmx_id_t>(rng() % t.num_nodes()));
    }
    focal.push_back(focal.back());
    return focal;
}

TEST(NearestNeighbours, MatchNaiveOverGenealogies) {
    std::mt19937_64 rng(5);
    for (const auto &g : genealogies()) {
        ASSERT_TRUE(g.t);
        const rmx_treeseq_t *ts = &g.t->ts;
        const auto focal = focal_nodes(*g.t, rng);
        auto all_sets = disjoint_sets(*g.t, rng);
        for (const auto &c : all_sets) {
            const std::string what = g.name + ", " + c.first;
            std::vector<double> got;
            ASSERT_EQ(gnn(ts, focal, c.second, got), 0) << what;
            expect_near_all(got, rmx_test::naive_nearest_neighbours(ts->tables, focal, c.second),
                            what + ": nearest neighbours");
            ASSERT_EQ(mean_descendants(ts, c.second, got), 0) << what;
            expect_near_all(got, rmx_test::naive_mean_descendants(ts->tables, c.second),
                            what + ": mean descendants");
        }
        // Mean descendants also take a node in several sets, and a node twice in one set
        // counts once.
        Lists overlapping = all_sets[2].second;
        overlapping[3] = overlapping[0];
        overlapping[3].push_back(0);
        overlapping[3].push_back(0);
        std::vector<double> got;
        ASSERT_EQ(mean_descendants(ts, overlapping, got), 0) << g.name;
        expect_near_all(got, rmx_test::naive_mean_descendants(ts->tables, overlapping),
                        g.name + ": mean descendants of overlapping sets");
    }
}

using Edge = rmx_test::SmallEdge;

// A genealogy of length 10 from node times (time 0: a sample) and edges.
std::unique_ptr<TreeSeq> build(const std::vector<double> &times, const std::vector<Edge> &edges) {
    std::vector<bool> is_sample;
    for (double t : times) {
        is_sample.push_back(t == 0);
    }
    return rmx_test::small_treeseq(times, is_sample, edges, 10);
}

// 0 and 1 are siblings under 3; 2 joins them under 4 on [0, 5) and is a root alone on [5, 10);
// 5 has no edges.
std::unique_ptr<TreeSeq> small() {
    return build({0, 0, 0, 1, 2, 0}, {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 5, 4, 2}, {0, 5, 4, 3}});
}

TEST(NearestNeighbours, SmallGenealogies) {
    const auto small_one = small(), bare_one = build({0, 0, 1}, {});
    ASSERT_TRUE(small_one && bare_one);
    const TreeSeq &t = *small_one, &bare = *bare_one;
    const struct {
        const char *name;
        const TreeSeq &t;
        Lists sets;
        std::vector<rmx_id_t> focal;
        std::vector<double> nearest;     // focal x sets
        std::vector<double> descendants; // nodes x sets
    } cases[] = {
        {"siblings are each other's neighbours",
         t,
         {{0}, {1}},
         {0, 1},
         {0, 1, 1, 0},
         {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0}},
        // 2 finds both on [0, 5) and nothing on [5, 10), where it is alone.
        {"found only where a neighbourhood exists", t, {{0, 1}}, {2}, {1}, {1, 1, 0, 2, 2, 0}},
        {"the only reference node in its tree",
         t,
         {{5}, {0}},
         {5},
         {0, 0},
         {0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0}},
        // 3 is a reference node with none below it: its neighbours are above, on [0, 5) only.
        {"internal reference nodes",
         t,
         {{3}, {2}},
         {0, 3, 4},
         {1, 0, 0, 1, 0.5, 0.5},
         {0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0}},
        {"no edges at all", bare, {{0, 2}, {1}}, {0, 1, 2}, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 1, 0}},
    };
    for (const auto &c : cases) {
        std::vector<double> got;
        ASSERT_EQ(gnn(&c.t.ts, c.focal, c.sets, got), 0) << c.name;
        expect_near_all(got, c.nearest, std::string(c.name) + ": nearest neighbours");
        ASSERT_EQ(mean_descendants(&c.t.ts, c.sets, got), 0) << c.name;
        expect_near_all(got, c.descendants, std::string(c.name) + ": mean descendants");
    }
}

TEST(NearestNeighbours, ErrorsInTheirOrder) {
    const auto t = small();
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const struct {
        const char *name;
        Lists sets;
        std::vector<rmx_id_t> focal;
        int nearest, descendants;
    } cases[] = {
        {"no reference sets", {}, {0}, RMX_ERR_BAD_PARAM_VALUE, RMX_ERR_BAD_PARAM_VALUE},
        {"reference node below 0",
         {{0}, {-1}},
         {0},
         RMX_ERR_NODE_OUT_OF_BOUNDS,
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"reference node past the last",
         {{6}},
         {0},
         RMX_ERR_NODE_OUT_OF_BOUNDS,
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"node in two sets", {{0, 1}, {2, 1}}, {0}, RMX_ERR_DUPLICATE_SAMPLE, 0},
        {"node twice in a set", {{0, 1, 0}}, {0}, RMX_ERR_DUPLICATE_SAMPLE, 0},
        {"sets are read in order",
         {{0, 0, 7}},
         {0},
         RMX_ERR_DUPLICATE_SAMPLE,
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"reference nodes before focal nodes", {{0, 0}}, {9}, RMX_ERR_DUPLICATE_SAMPLE, 0},
        {"focal node below 0", {{0}}, {0, -1}, RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
        {"focal node past the last", {{0}}, {6}, RMX_ERR_NODE_OUT_OF_BOUNDS, 0},
    };
    for (const auto &c : cases) {
        std::vector<double> got;
        EXPECT_EQ(gnn(ts, c.focal, c.sets, got), c.nearest) << c.name;
        if (c.nearest == RMX_ERR_NODE_OUT_OF_BOUNDS || c.nearest == RMX_ERR_DUPLICATE_SAMPLE) {
            // The node checks come after the result is zeroed.
            EXPECT_EQ(got, std::vector<double>(got.size(), 0)) << c.name;
        }
        EXPECT_EQ(mean_descendants(ts, c.sets, got), c.descendants) << c.name;
    }

    // The number of sets is checked before anything is read.
    EXPECT_EQ(rmx_treeseq_genealogical_nearest_neighbours(ts, nullptr, 1, nullptr, nullptr, 32767,
                                                          0, nullptr),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(rmx_treeseq_mean_descendants(ts, nullptr, nullptr, 2147483647, 0, nullptr),
              RMX_ERR_BAD_PARAM_VALUE);
    // The most sets the nearest neighbours take; mean descendants take more.
    Lists many(32766);
    many[40] = {1};
    many[32765] = {0};
    std::vector<double> got;
    ASSERT_EQ(gnn(ts, {0}, many, got), 0);
    EXPECT_EQ(got[32765], 0);
    EXPECT_EQ(got[40], 1);
    many.emplace_back(std::vector<rmx_id_t>{5});
    EXPECT_EQ(gnn(ts, {0}, many, got), RMX_ERR_BAD_PARAM_VALUE);
    ASSERT_EQ(mean_descendants(ts, many, got), 0);
    EXPECT_EQ(got[5 * 32767 + 32766], 1);
    // A result too large for memory cannot be the caller's; neither array is read before the
    // size is refused.
    const rmx_id_t one = 0;
    const rmx_id_t *sets[] = {&one, &one, &one, &one};
    const rmx_size_t set_sizes[] = {1, 1, 1, 1};
    double unread = 0;
    EXPECT_EQ(rmx_treeseq_genealogical_nearest_neighbours(ts, &one, rmx_size_t(1) << 62, sets,
                                                          set_sizes, 4, 0, &unread),
              RMX_ERR_NO_MEMORY);
}

// Genealogy `which` of genealogies(), its focal nodes and its reference sets of any nodes.
struct Fixture {
    Fixture(size_t which, uint64_t seed) : all(genealogies()) {
        std::mt19937_64 rng(seed);
        focal = focal_nodes(*all[which].t, rng);
        sets = disjoint_sets(*all[which].t, rng)[2].second;
    }
    std::vector<Genealogy> all;
    std::vector<rmx_id_t> focal;
    Lists sets;
};

// Results are written whatever the array held, the same on every call and whatever the
// options; each row of the nearest neighbours is a distribution over the sets, or all zero.
TEST(NearestNeighbours, RepeatedCallsAndOptions) {
    const Fixture f(0, 11);
    const TreeSeq &t = *f.all[0].t;
    const auto &focal = f.focal;
    const Lists &sets = f.sets;
    std::vector<double> first, again;
    ASSERT_EQ(gnn(&t.ts, focal, sets, first), 0);
    ASSERT_EQ(gnn(&t.ts, focal, sets, again, ~0u), 0);
    EXPECT_EQ(first, again);
    ASSERT_EQ(mean_descendants(&t.ts, sets, first), 0);
    ASSERT_EQ(mean_descendants(&t.ts, sets, again, ~0u), 0);
    EXPECT_EQ(first, again);
    ASSERT_EQ(gnn(&t.ts, focal, sets, first), 0);
    for (size_t j = 0; j < focal.size(); j++) {
        double sum = 0;
        for (size_t k = 0; k < sets.size(); k++) {
            EXPECT_GE(first[j * sets.size() + k], 0);
            sum += first[j * sets.size() + k];
        }
        EXPECT_TRUE(sum == 0 || std::fabs(sum - 1) < 1e-12) << "focal " << j << ": " << sum;
    }
}

TEST(NearestNeighbours, AllocationFailures) {
    const Fixture f(1, 3);
    const TreeSeq &t = *f.all[1].t;
    const auto &focal = f.focal;
    const Lists &sets = f.sets;
    std::vector<double> out;
    EXPECT_EQ(rmx_test::check_allocation_failures([&] { return gnn(&t.ts, focal, sets, out); }),
              "");
    EXPECT_EQ(
        rmx_test::check_allocation_failures([&] { return mean_descendants(&t.ts, sets, out); }),
        "");
}

} // namespace
