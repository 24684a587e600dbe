// The tree position, the moving tree and tree queries, checked against trees rebuilt from the
// edge table by brute force over many random genealogies and against small worked shapes.
#include "ramix/trees.h"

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
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using rmx_test::ChildOrder;
using rmx_test::compare_tree;
using rmx_test::ListOrderModel;
using rmx_test::naive_tree_at;
using rmx_test::NaiveTree;
using rmx_test::RandomTreesOptions;

namespace {

using rmx_test::Tree;
using rmx_test::TreeSeq;

// ------------------------------------------------------------------ fixtures

std::unique_ptr<TreeSeq> random_treeseq(const RandomTreesOptions &o) {
    // The tables live only in this function: they are filled, handed to the tree sequence and
    // freed below on both the good and the failing path. Callers go on using the returned tree
    // sequence, including its own tables, after that free. A failure is recorded without ending
    // the test, and the null return tells the caller to stop.
    rmx_table_collection_t tables;
    auto holder = std::make_unique<TreeSeq>();
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = rmx_test::random_trees(o, &tables);
    }
    // No index building is asked for here, unlike in small_treeseq, so the generator has to leave
    // the tables ready for use, indexes included.
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, &tables, 0);
    }
    rmx_table_collection_free(&tables);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret) << " seed " << o.seed;
    return ret == 0 ? std::move(holder) : nullptr;
}

// A genealogy over [0, L) from "parent child" pairs covering the whole genome, or with
// explicit intervals.
struct SmallEdge {
    // Intervals are half open: an edge with left 0 and right 3 is in the tree at 2.999 but no
    // longer at 3. Parent and child are positions in the times vector that goes with the edges.
    double left, right;
    rmx_id_t parent, child;
};

// Node u gets time times[u] and is a sample when is_sample[u] is true, so both vectors need the
// same length and node ids follow their order. Edge endpoints index times without a check while
// sorting, so they must be valid node ids. Edges may be given in any order, as they are sorted
// before they are added.
std::unique_ptr<TreeSeq> small_treeseq(const std::vector<double> &times,
                                       const std::vector<bool> &is_sample,
                                       std::vector<SmallEdge> edges, double L = 10) {
    rmx_table_collection_t tables;
    auto holder = std::make_unique<TreeSeq>();
    int ret = rmx_table_collection_init(&tables, 0);
    tables.sequence_length = L;
    // The loop ends at the first failure, and the later steps look at ret as well, so the first
    // error code is the one that gets reported.
    for (size_t u = 0; ret == 0 && u < times.size(); u++) {
        ret = rmx_node_table_add_row(&tables.nodes, is_sample[u] ? RMX_NODE_IS_SAMPLE : 0, times[u],
                                     RMX_NULL, RMX_NULL, nullptr, 0);
        // A non-negative return from adding a row is a success. It is folded to 0 because a
        // positive value left in ret would end this loop early and skip the edges and the
        // initialisation below.
        ret = ret < 0 ? ret : 0;
    }
    // Edges go in by parent time, then parent, child and left, so edge ids follow this order and
    // not the caller's. With times {0, 0, 0, 1, 2} the edge {7, 10, 3, 2}, though listed last
    // after two edges of parent 4, becomes edge 2, since parent 3 is younger than parent 4.
    std::sort(edges.begin(), edges.end(), [&](const SmallEdge &a, const SmallEdge &b) {
        if (times[a.parent] != times[b.parent]) {
            return times[a.parent] < times[b.parent];
        }
        if (a.parent != b.parent) {
            return a.parent < b.parent;
        }
        if (a.child != b.child) {
            return a.child < b.child;
        }
        return a.left < b.left;
    });
    for (const SmallEdge &e : edges) {
        if (ret == 0) {
            ret = rmx_edge_table_add_row(&tables.edges, e.left, e.right, e.parent, e.child, nullptr,
                                         0);
            ret = ret < 0 ? ret : 0;
        }
    }
    if (ret == 0) {
        // The tables were filled row by row and carry no indexes, so the tree sequence is told to
        // build them; the moves take their edge ranges from those orders.
        ret = rmx_treeseq_init(&holder->ts, &tables, RMX_TS_INIT_BUILD_INDEXES);
    }
    rmx_table_collection_free(&tables);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// Each pair is (parent, child) and becomes an edge over [0, L). L has to agree with the sequence
// length given to small_treeseq, which is 10 by default. With such edges alone there is a single
// tree.
std::vector<SmallEdge> whole(double L, std::vector<std::pair<rmx_id_t, rmx_id_t>> pc) {
    std::vector<SmallEdge> out;
    for (auto &e : pc) {
        out.push_back({0, L, e.first, e.second});
    }
    return out;
}

// ------------------------------------------------------------------ the moving tree

class TreeChecker {
  public:
    // With unsorted, the indexes list the edges of a position in no particular order, and
    // child lists follow that order rather than one the coordinates tell.
    TreeChecker(const TreeSeq &ts, rmx_tree_t *tree, std::vector<rmx_id_t> tracked,
                bool unsorted = false)
        : ts_(ts), tree_(tree), tracked_(std::move(tracked)), unsorted_(unsorted) {}

    // Compares everything observable of the tree with a tree rebuilt from the edge table, and
    // the orders of its child lists and root list with those the moves so far imply.
    void check(ChildOrder order, const ListOrderModel &model, const std::string &context) {
        // The model must already have made the same move as the tree, and order is what the caller
        // expects after that move. A failed assertion here returns from this method alone, so
        // callers that loop have to ask for a fatal failure themselves if they want to stop.
        const rmx_treeseq_t *ts = &ts_.ts;
        const rmx_tree_t *t = tree_;
        // The tree and the position inside it each keep an index, and the two have to agree after
        // each kind of move, the ones that end in the null state included.
        ASSERT_EQ(t->tree_pos.index, t->index) << context;
        double x = -1; // null tree: nothing covers it
        if (t->index == -1) {
            ASSERT_EQ(t->interval.left, 0) << context;
            ASSERT_EQ(t->interval.right, 0) << context;
            ASSERT_EQ(t->num_edges, 0u) << context;
            ASSERT_EQ(t->sites_length, 0u) << context;
            check_null_root_order(context);
        } else {
            ASSERT_GE(t->index, 0) << context;
            ASSERT_LT(static_cast<rmx_size_t>(t->index), ts->num_trees) << context;
            // There is one breakpoint more than there are trees, so index + 1 is valid for the
            // last tree too and gives the sequence length there.
            ASSERT_EQ(t->interval.left, ts->breakpoints[t->index]) << context;
            ASSERT_EQ(t->interval.right, ts->breakpoints[t->index + 1]) << context;
            // The left end stands for the whole interval: intervals are half open and no edge
            // starts or stops inside one, so any point in it would rebuild the same tree.
            x = t->interval.left;
            check_sites(context);
        }
        // The rebuilt tree takes its threshold from the tree under test but its tracked samples
        // from the checker. The tracked set given to the constructor must therefore be the one set
        // on the tree, or the counts differ without a wrong move.
        const NaiveTree naive = naive_tree_at(ts->tables, x, t->root_threshold, tracked_);
        // The null tree has no edges to order, and shuffled indexes give orders that coordinates
        // cannot predict. Relaxing to ANY drops just the coordinate rule: the model comparison at
        // the end still demands the exact order of the lists.
        if (t->index == -1 || unsorted_) {
            order = ChildOrder::ANY;
        }
        const std::string diff = compare_tree(t, naive, order);
        ASSERT_EQ(diff, "") << context;
        ASSERT_EQ(model.index(), t->index) << context;
        ASSERT_EQ(rmx_test::compare_list_orders(t, model), "") << context;
    }

  private:
    // Scans the whole site table for positions in [left, right) and expects the same ids in row
    // order. A site that sits on a breakpoint belongs to the tree that starts there, and an
    // interval without sites must give length 0.
    void check_sites(const std::string &context) {
        const rmx_treeseq_t *ts = &ts_.ts;
        const rmx_tree_t *t = tree_;
        const rmx_site_table_t &sites = ts->tables->sites;
        std::vector<rmx_id_t> expected;
        for (rmx_size_t s = 0; s < sites.num_rows; s++) {
            if (t->interval.left <= sites.position[s] && sites.position[s] < t->interval.right) {
                expected.push_back(static_cast<rmx_id_t>(s));
            }
        }
        // The lengths are compared first because a failed assertion returns: the loop below then
        // never reads past the end of the tree's site array.
        ASSERT_EQ(t->sites_length, expected.size()) << context;
        for (size_t j = 0; j < expected.size(); j++) {
            ASSERT_EQ(t->sites[j].id, expected[j]) << context;
        }
    }

    // After a reset with threshold 1 the roots are the samples, in sample order.
    void check_null_root_order(const std::string &context) {
        const rmx_tree_t *t = tree_;
        // Without sample counts there is no root list to look at. At a threshold of 2 or more a
        // lone sample, which counts 1, does not become a root, so the rule about sample order
        // holds for threshold 1 alone.
        if (!rmx_tree_has_sample_counts(t) || t->root_threshold != 1) {
            return;
        }
        std::vector<rmx_id_t> roots;
        // Walks the root list through the sibling links, so a break or a wrong link in the list
        // shows up as a missing or misplaced root.
        for (rmx_id_t r = rmx_tree_get_left_root(t); r != RMX_NULL; r = t->right_sib[r]) {
            roots.push_back(r);
        }
        std::vector<rmx_id_t> samples(t->samples, t->samples + ts_.ts.num_samples);
        ASSERT_EQ(roots, samples) << context;
    }

    // The tree sequence and the tree are borrowed and must outlive the checker. The tree is read
    // afresh at each check, so one checker serves a tree through its moves.
    const TreeSeq &ts_;
    rmx_tree_t *tree_;
    // Fixed at construction: after a change of the tracked samples on the tree, a new checker is
    // needed.
    std::vector<rmx_id_t> tracked_;
    bool unsorted_;
};

// Which child order a move leaves the tree in, given the order it was in before.
ChildOrder after_step(rmx_id_t index_before, ChildOrder before, bool forward) {
    // From the null state a step builds the child lists in one direction, so the order is pure. It
    // stays pure while steps keep that direction. After next, next, prev it is ANY, and a further
    // next does not restore it: that takes a pass through the null state.
    const ChildOrder pure = forward ? ChildOrder::FORWARD : ChildOrder::BACKWARD;
    if (index_before == -1) {
        return pure;
    }
    return before == pure ? pure : ChildOrder::ANY;
}

// Runs one tree through sweeps, seeks from the null state and a random walk, with the list order
// model making the same moves beside it. Each move must be made on both before the check, since
// the check compares their indexes and list orders. The same arguments replay the same walk, so
// the context string is enough to repeat a failure.
void exercise_tree(const TreeSeq &ts, rmx_flags_t options, rmx_size_t threshold, uint64_t seed,
                   const std::string &name, bool unsorted = false) {
    std::mt19937_64 rng(seed);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts.ts, options), 0);
    // The threshold is set straight after initialisation because it can be changed in the null
    // state only; a positioned tree refuses it.
    if (threshold != 1) {
        ASSERT_EQ(rmx_tree_set_root_threshold(tree.get(), threshold), 0);
    }
    std::vector<rmx_id_t> tracked;
    // A tree without counts refuses tracked samples, so the set stays empty there. Otherwise about
    // half of the samples are chosen, and the set may come out empty.
    if (!(options & RMX_NO_SAMPLE_COUNTS)) {
        for (rmx_size_t j = 0; j < ts.ts.num_samples; j++) {
            if (rng() % 2) {
                tracked.push_back(ts.ts.samples[j]);
            }
        }
        // The samples are passed out of order because the resulting counts must not depend on the
        // order of the list.
        std::shuffle(tracked.begin(), tracked.end(), rng);
        ASSERT_EQ(rmx_tree_set_tracked_samples(tree.get(), tracked.size(), tracked.data()), 0);
    }
    TreeChecker checker(ts, tree.get(), tracked, unsorted);
    ListOrderModel model(&ts.ts, threshold);
    const std::string ctx = name + " options " + std::to_string(options) + " threshold " +
                            std::to_string(threshold) + " seed " + std::to_string(seed);
    checker.check(ChildOrder::ANY, model, ctx + " after init");
    const rmx_id_t num_trees = static_cast<rmx_id_t>(ts.ts.num_trees);

    // Full sweeps in both directions.
    rmx_id_t expected_index = 0;
    // The model takes its first step before the loop, to match the call that positions the tree on
    // the first one. At the end of the body it steps again, just before the loop header moves the
    // tree, so both stand on the same tree at each check and both are in the null state
    // afterwards.
    model.clear();
    model.next();
    for (int ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
        ASSERT_EQ(tree->index, expected_index++);
        checker.check(ChildOrder::FORWARD, model, ctx + " forward sweep");
        model.next();
    }
    // The loop also ends on an error code, and this catches it. With three trees the indexes 0, 1
    // and 2 must have been seen, which leaves 3 here.
    ASSERT_EQ(expected_index, num_trees);
    checker.check(ChildOrder::ANY, model, ctx + " after the forward sweep");
    expected_index = num_trees - 1;
    // The mirror image of the forward sweep: it starts from the last tree and counts down, so
    // after tree 0 the expected index is -1. Clearing the model first keeps it on the same path as
    // the tree, whose own first step also starts afresh.
    model.clear();
    model.prev();
    for (int ret = rmx_tree_last(tree.get()); ret == 1; ret = rmx_tree_prev(tree.get())) {
        ASSERT_EQ(tree->index, expected_index--);
        checker.check(ChildOrder::BACKWARD, model, ctx + " backward sweep");
        model.prev();
    }
    ASSERT_EQ(expected_index, -1);
    checker.check(ChildOrder::ANY, model, ctx + " after the backward sweep");

    // Seeks from the null state: the nearer end of the genome decides the direction.
    std::uniform_real_distribution<double> position(0, ts.L());
    // The fixed targets are the limits of the rule: the very start, the exact middle, where the
    // tie goes forward, and the largest double below L, which is the last position a seek accepts.
    std::vector<double> targets{0, ts.L() / 2, std::nextafter(ts.L(), 0)};
    // Each left breakpoint is a target as well. A seek to one must land on the tree that starts
    // there and not on the one that ends there.
    for (rmx_id_t t = 0; t < num_trees; t++) {
        targets.push_back(ts.ts.breakpoints[t]);
    }
    for (int j = 0; j < 6; j++) {
        targets.push_back(position(rng));
    }
    for (double x : targets) {
        // Clearing before each target makes the seek start from the null state, where the choice
        // of direction depends on x alone and not on an earlier tree.
        ASSERT_EQ(rmx_tree_clear(tree.get()), 0);
        const bool skip = rng() % 2;
        ASSERT_EQ(rmx_tree_seek(tree.get(), x, skip ? RMX_SEEK_SKIP : 0), 0);
        ASSERT_LE(tree->interval.left, x);
        ASSERT_LT(x, tree->interval.right);
        model.clear();
        model.seek(x, skip);
        // With L = 10 a seek to 5 builds the tree from the left and one to 5.1 builds it from the
        // right. The skipping seek has to leave the same order as the stepping one, so the
        // expectation does not look at skip.
        checker.check(x <= ts.L() / 2 ? ChildOrder::FORWARD : ChildOrder::BACKWARD, model,
                      ctx + " seek from null to " + std::to_string(x));
    }

    // A random walk mixing every kind of move.
    ChildOrder order = ChildOrder::ANY;
    rmx_tree_clear(tree.get());
    model.clear();
    // Of ten equally likely values, two step forward, two step back, two seek by steps, two seek
    // by jumping, one seeks by index and one copies. The variable order carries the expected child
    // order from each step to the next.
    for (int step = 0; step < 120; step++) {
        const int op = static_cast<int>(rng() % 10);
        const rmx_id_t before = tree->index;
        std::string what;
        if (op <= 1) {
            what = "next";
            const int ret = rmx_tree_next(tree.get());
            // Stepping forward from the last tree returns 0 and leaves the null state; from the
            // null state the step goes to tree 0 and returns 1. With a single tree the walk
            // therefore alternates between the two.
            ASSERT_EQ(ret, before == num_trees - 1 ? 0 : 1);
            model.next();
            order = after_step(before, order, true);
        } else if (op <= 3) {
            what = "prev";
            const int ret = rmx_tree_prev(tree.get());
            // Backward it is tree 0 that leads to the null state with a return of 0, while a step
            // from the null state lands on the last tree.
            ASSERT_EQ(ret, before == 0 ? 0 : 1);
            model.prev();
            order = after_step(before, order, false);
        } else if (op <= 7) {
            const bool skip = op >= 6;
            // About a quarter of the targets lie exactly on a breakpoint. The index stays below
            // num_trees, so the final breakpoint L, which is out of bounds for a seek, is never
            // drawn.
            const double x = rng() % 4 == 0 ? ts.ts.breakpoints[rng() % num_trees] : position(rng);
            what = std::string(skip ? "jump" : "step") + " seek to " + std::to_string(x);
            // The old interval is read before the seek overwrites it; the test for staying put and
            // the distances below both need it.
            const double l = tree->interval.left, r = tree->interval.right;
            const bool inside = before != -1 && l <= x && x < r;
            ASSERT_EQ(rmx_tree_seek(tree.get(), x, skip ? RMX_SEEK_SKIP : 0), 0);
            ASSERT_LE(tree->interval.left, x);
            ASSERT_LT(x, tree->interval.right);
            model.seek(x, skip);
            if (before == -1) {
                order = x <= ts.L() / 2 ? ChildOrder::FORWARD : ChildOrder::BACKWARD;
            } else if (inside) {
                // A seek to a position the current tree already covers must not move it, and order
                // keeps its value since no edge is touched.
                ASSERT_EQ(tree->index, before);
            } else {
                order = ChildOrder::ANY;
                if (!skip) {
                    const double L = ts.L();
                    // The genome is treated as a circle, and the stepping seek goes the shorter
                    // way round. With L = 100 and the tree over [40, 50), x = 10 is 100 - 50 + 10
                    // = 60 away forward and 30 backward, so the direction is -1. For x = 95 both
                    // ways measure 45, and the tie goes forward.
                    const double fwd = x < l ? L - r + x : x - r;
                    const double bwd = x < l ? l - x : L + l - x;
                    ASSERT_EQ(tree->tree_pos.direction, bwd < fwd ? -1 : 1) << what;
                }
            }
        } else if (op == 8) {
            const rmx_id_t t = static_cast<rmx_id_t>(rng() % num_trees);
            what = "seek_index " + std::to_string(t);
            const bool skip = rng() % 2;
            ASSERT_EQ(rmx_tree_seek_index(tree.get(), t, skip ? RMX_SEEK_SKIP : 0), 0);
            ASSERT_EQ(tree->index, t);
            // The model has no seek by index, so it is sent to the left breakpoint of tree t,
            // which lies in that tree. From the null state the same breakpoint decides the
            // direction below.
            model.seek(ts.ts.breakpoints[t], skip);
            if (before == -1) {
                order =
                    ts.ts.breakpoints[t] <= ts.L() / 2 ? ChildOrder::FORWARD : ChildOrder::BACKWARD;
            } else if (t != before) {
                order = ChildOrder::ANY;
            }
        } else {
            what = "copy";
            // A copy is the same tree and moves on like the original.
            Tree copy;
            // The copy is made with the source's own options, so it asks for nothing the source
            // does not maintain. It must then agree with the model, list orders included, before
            // either tree moves.
            ASSERT_EQ(rmx_tree_copy(tree.get(), copy.get(), options), 0);
            TreeChecker copy_checker(ts, copy.get(), tracked, unsorted);
            copy_checker.check(order, model, ctx + " copy at step " + std::to_string(step));
            // Original and copy make the same move, so one step of the model serves both. The copy
            // is checked here and the original by the common check after the branch; if they
            // shared state, the second move would disturb the first.
            const int r1 = rmx_tree_next(tree.get());
            const int r2 = rmx_tree_next(copy.get());
            ASSERT_EQ(r1, r2);
            model.next();
            order = after_step(before, order, true);
            copy_checker.check(order, model,
                               ctx + " copy moved on at step " + std::to_string(step));
        }
        checker.check(order, model, ctx + " step " + std::to_string(step) + " " + what);
        // A fatal failure inside the checker returns from the checker only. Without this test the
        // walk would go on from a wrong state and report the same fault at many later steps.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(TreeMoves, MatchNaiveTreesOverRandomGenealogies) {
    // The four option sets are all the combinations of counts on or off and sample lists on or
    // off, since a move may maintain its arrays differently for each.
    const rmx_flags_t option_sets[] = {0, RMX_SAMPLE_LISTS, RMX_NO_SAMPLE_COUNTS,
                                       RMX_NO_SAMPLE_COUNTS | RMX_SAMPLE_LISTS};
    const rmx_size_t thresholds[] = {1, 2, 3};
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 12; seed++) {
            RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto ts = random_treeseq(o);
            ASSERT_TRUE(ts);
            for (rmx_flags_t options : option_sets) {
                for (rmx_size_t threshold : thresholds) {
                    // Multiplying the seed by 31 keeps the walks apart: thresholds reach 3 at
                    // most, so no two pairs of seed and threshold give the same number. Seed 1
                    // with threshold 2 gives 33.
                    exercise_tree(*ts, options, threshold, seed * 31 + threshold, shape.name);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Takes over the tables: they are freed here whatever happens, and the caller must not use them
// again. An error from building the tables comes in through ret, skips the initialisation and is
// reported in the same place as one from it.
std::unique_ptr<TreeSeq> treeseq_from(rmx_table_collection_t *tables, int ret) {
    auto holder = std::make_unique<TreeSeq>();
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, tables, 0);
    }
    rmx_table_collection_free(tables);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// Simulated genealogies change a few edges per move, as real ones do: the moves a tree with
// sample counts makes in one batch, with roots that come and go at thresholds 1 to 3.
TEST(TreeMoves, MatchNaiveTreesOverSimulatedGenealogies) {
    for (uint64_t seed = 1; seed <= 8; seed++) {
        std::vector<std::pair<std::string, std::unique_ptr<TreeSeq>>> cases;
        {
            sim::CoalescentParams p;
            p.num_samples = 25;
            p.sequence_length = 100;
            p.recombination_rate = 0.02;
            p.mutation_rate = 0.02;
            p.finite_sites = true;
            // Even seeds simulate with a discrete genome and odd ones without, so both settings
            // are covered by the same loop.
            p.discrete_genome = seed % 2 == 0;
            p.seed = seed;
            rmx_table_collection_t tables;
            int ret = rmx_table_collection_init(&tables, 0);
            cases.emplace_back("coalescent",
                               treeseq_from(&tables, ret == 0 ? sim::coalescent(p, &tables) : ret));
        }
        {
            sim::WrightFisherParams p;
            p.population_size = 12;
            p.generations = 30;
            p.sequence_length = 50;
            p.recombination_rate = 0.02;
            p.simplify_interval = 7;
            p.seed = seed;
            rmx_table_collection_t tables;
            int ret = rmx_table_collection_init(&tables, 0);
            cases.emplace_back(
                "wright-fisher",
                treeseq_from(&tables, ret == 0 ? sim::wright_fisher(p, &tables) : ret));
        }
        for (auto &c : cases) {
            ASSERT_TRUE(c.second);
            // With a single tree the moves would have nothing to remove or insert between
            // neighbours, so such a case would pass without testing the batches of edges.
            ASSERT_GT(c.second->ts.num_trees, 1u) << c.first;
            for (rmx_flags_t options : {0u, RMX_SAMPLE_LISTS}) {
                for (rmx_size_t threshold : {1u, 2u, 3u}) {
                    exercise_tree(*c.second, options, threshold, seed, c.first);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Indexes set by the caller may list the edges of one position in any order. A move may then
// remove a child before the parents above it, so that counts on the way differ from those a
// child had before the move: the tree must still match the model that follows the order.
TEST(TreeMoves, MatchNaiveTreesWithEdgesOfAPositionInAnyOrder) {
    for (uint64_t seed = 1; seed <= 6; seed++) {
        std::mt19937_64 rng(seed);
        sim::CoalescentParams p;
        p.num_samples = 20;
        p.sequence_length = 100;
        p.recombination_rate = 0.03;
        p.seed = seed;
        rmx_table_collection_t tables;
        int ret = rmx_table_collection_init(&tables, 0);
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(sim::coalescent(p, &tables), 0);
        // The two orders are read next, so the simulator must have left the tables indexed.
        ASSERT_TRUE(rmx_table_collection_has_index(&tables));
        const rmx_size_t M = tables.edges.num_rows;
        std::vector<rmx_id_t> insertion(tables.indexes.edge_insertion_order,
                                        tables.indexes.edge_insertion_order + M);
        std::vector<rmx_id_t> removal(tables.indexes.edge_removal_order,
                                      tables.indexes.edge_removal_order + M);
        // Shuffles within runs of equal coordinates only. For edges with left ends 0, 0, 0, 3, 3,
        // 7 the runs are the first three, the next two and the last one, so the coordinates still
        // ascend along the index. The key is looked up by edge id, not by place in the order. Each
        // run holds at least its first entry, so the outer loop moves on.
        auto shuffle_runs = [&](std::vector<rmx_id_t> &order, const double *key) {
            for (size_t a = 0; a < order.size();) {
                size_t b = a;
                while (b < order.size() && key[order[b]] == key[order[a]]) {
                    b++;
                }
                std::shuffle(order.begin() + a, order.begin() + b, rng);
                a = b;
            }
        };
        // Insertions are grouped by where edges start and removals by where they end, so each
        // order is shuffled against its own coordinate. Mixing the two up would break the
        // ascending order.
        shuffle_runs(insertion, tables.edges.left);
        shuffle_runs(removal, tables.edges.right);
        ASSERT_EQ(rmx_table_collection_set_indexes(&tables, insertion.data(), removal.data()), 0);
        // This helper does not ask for indexes to be built, so the tree sequence works with the
        // shuffled ones set just above.
        auto ts = treeseq_from(&tables, 0);
        ASSERT_TRUE(ts);
        for (rmx_size_t threshold : {1u, 2u, 3u}) {
            exercise_tree(*ts, 0, threshold, seed, "shuffled indexes", true);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

// ------------------------------------------------------------------ tree position

// Applies a tree position's ranges to an edge-above array, keeping only the candidates the
// filtering rules keep, and checks every removal really leaves the tree.
class PositionFollower {
  public:
    // There is one slot per node, holding the id of the edge above it or null. The virtual root
    // has no slot, as it is never the child of an edge. All slots start empty, which matches a
    // position in the null state.
    explicit PositionFollower(const TreeSeq &ts)
        : ts_(ts), edge_above_(static_cast<rmx_id_t>(ts.num_nodes()), RMX_NULL) {}

    // Between neighbouring trees each edge in the ranges really leaves or enters, so nothing is
    // filtered.
    void step(const rmx_tree_position_t &pos) { apply(pos, Filter::ALL, 0, 0); }
    // A jump passes over trees, so its ranges also hold edges that lived and died in between. The
    // old right end is needed to tell them apart, and the caller must save it before the seek
    // replaces the interval.
    void jump(const rmx_tree_position_t &pos, double old_right) {
        apply(pos, pos.direction > 0 ? Filter::FORWARD_JUMP : Filter::BACKWARD_JUMP, old_right, 0);
    }
    void reset() { std::fill(edge_above_.begin(), edge_above_.end(), RMX_NULL); }
    const std::vector<rmx_id_t> &edge_above() const { return edge_above_; }

  private:
    enum class Filter { ALL, FORWARD_JUMP, BACKWARD_JUMP };

    void apply(const rmx_tree_position_t &pos, Filter filter, double old_right, int) {
        const rmx_edge_table_t &edges = ts_.tables()->edges;
        // Walks a range in the direction of the move. Forward it goes up from start and backward
        // down from start, and stop is excluded both ways, so a backward range that includes entry
        // 0 has stop -1. Equal start and stop mean an empty range.
        auto each = [&](const rmx_edge_range_t &range, const std::function<void(rmx_id_t)> &f) {
            if (pos.direction > 0) {
                for (rmx_id_t k = range.start; k < range.stop; k++) {
                    f(range.order[k]);
                }
            } else {
                for (rmx_id_t k = range.start; k > range.stop; k--) {
                    f(range.order[k]);
                }
            }
        };
        const double new_left = pos.interval.left, new_right = pos.interval.right;
        // Removals come before insertions because a child that changes parent has one edge in each
        // range. Its slot must be empty when the new edge arrives, or the check below would fail.
        each(pos.out, [&](rmx_id_t e) {
            // Only edges that began before the old tree ended can be in it. Jumping from [0, 3) to
            // [7, 10), an edge over [3, 7) is in the range because it ends by 7, but its left end
            // 3 is not below 3, so it is passed over.
            if (filter == Filter::FORWARD_JUMP && !(edges.left[e] < old_right)) {
                return;
            }
            // Backward, an edge of the old tree reaches at least to its right end. Jumping from
            // [7, 10) to [0, 3), an edge over [3, 7) ends at 7, before 10, and so was never in the
            // tree being left.
            if (filter == Filter::BACKWARD_JUMP && !(edges.right[e] >= old_right)) {
                return;
            }
            EXPECT_EQ(edge_above_[edges.child[e]], e) << "removing an edge not in the tree";
            edge_above_[edges.child[e]] = RMX_NULL;
        });
        each(pos.in, [&](rmx_id_t e) {
            // Of the edges that start up to the new left end, just those that still cover it
            // belong in the new tree. One over [3, 7) has ended when the jump lands on [7, 10).
            if (filter == Filter::FORWARD_JUMP &&
                !(edges.left[e] <= new_left && new_left < edges.right[e])) {
                return;
            }
            // Seen from the right, an edge belongs in the new tree when it starts before the new
            // right end and reaches at least that far.
            if (filter == Filter::BACKWARD_JUMP &&
                !(edges.left[e] < new_right && new_right <= edges.right[e])) {
                return;
            }
            // A node has at most one parent in a tree, so a filled slot here means that a removal
            // was missed or that an edge was let in wrongly.
            EXPECT_EQ(edge_above_[edges.child[e]], RMX_NULL) << "inserting over another edge";
            edge_above_[edges.child[e]] = e;
        });
    }

    const TreeSeq &ts_;
    std::vector<rmx_id_t> edge_above_;
};

TEST(TreePosition, RangesRebuildEveryTreeAfterStepsAndJumps) {
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 15; seed++) {
            RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto ts = random_treeseq(o);
            ASSERT_TRUE(ts);
            const rmx_id_t num_trees = static_cast<rmx_id_t>(ts->ts.num_trees);
            std::mt19937_64 rng(seed);
            rmx_tree_position_t pos;
            ASSERT_EQ(rmx_tree_position_init(&pos, &ts->ts), 0);
            PositionFollower follower(*ts);
            for (int step = 0; step < 150; step++) {
                const int op = static_cast<int>(rng() % 4);
                // Index and right end are saved before the move: the first decides what the move
                // must return, the second filters the ranges of a jump. From the null state the
                // old right end is 0 and the range of removals is empty.
                const rmx_id_t before = pos.index;
                const double old_right = pos.interval.right;
                if (op == 0) {
                    const bool more = rmx_tree_position_next(&pos);
                    ASSERT_EQ(more, before != num_trees - 1);
                    follower.step(pos);
                } else if (op == 1) {
                    const bool more = rmx_tree_position_prev(&pos);
                    ASSERT_EQ(more, before != 0);
                    follower.step(pos);
                } else if (op == 2) {
                    // A forward seek may not go behind the current tree, so the target is drawn
                    // from the current one to the last. On tree 2 of 5 that is 2, 3 or 4. At least
                    // one target is always left, so the modulus is never 0.
                    const rmx_id_t lo = before == -1 ? 0 : before;
                    const rmx_id_t t = lo + static_cast<rmx_id_t>(rng() % (num_trees - lo));
                    ASSERT_EQ(rmx_tree_position_seek_forward(&pos, t), 0);
                    ASSERT_EQ(pos.index, t);
                    ASSERT_EQ(pos.direction, 1);
                    if (before == -1) {
                        ASSERT_EQ(pos.out.start, pos.out.stop);
                    }
                    follower.jump(pos, old_right);
                } else {
                    // The mirror image: targets run from 0 to the current tree, or to the last
                    // tree from the null state.
                    const rmx_id_t hi = before == -1 ? num_trees - 1 : before;
                    const rmx_id_t t = static_cast<rmx_id_t>(rng() % (hi + 1));
                    ASSERT_EQ(rmx_tree_position_seek_backward(&pos, t), 0);
                    ASSERT_EQ(pos.index, t);
                    ASSERT_EQ(pos.direction, -1);
                    if (before == -1) {
                        ASSERT_EQ(pos.out.start, pos.out.stop);
                    }
                    follower.jump(pos, old_right);
                }
                // The null state has no breakpoints to compare with, and index -1 would read
                // before the array. The follower is emptied so that it starts the next move as the
                // position does, with no edges.
                if (pos.index == -1) {
                    ASSERT_EQ(pos.interval.left, 0);
                    ASSERT_EQ(pos.interval.right, 0);
                    follower.reset();
                    continue;
                }
                ASSERT_EQ(pos.interval.left, ts->ts.breakpoints[pos.index]);
                ASSERT_EQ(pos.interval.right, ts->ts.breakpoints[pos.index + 1]);
                // Threshold 1 and no tracked samples will do here, because only the edge above
                // each node is compared.
                const NaiveTree naive = naive_tree_at(ts->tables(), pos.interval.left, 1, {});
                ASSERT_EQ(follower.edge_above(), naive.edge)
                    << shape.name << " seed " << seed << " step " << step << " op " << op;
            }
        }
    }
}

// Steps and jumps take their ranges from these counts instead of scanning coordinates.
TEST(TreePosition, StopsCountTheEdgesEndedAndStartedByEachBreakpoint) {
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 5; seed++) {
            RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto ts = random_treeseq(o);
            ASSERT_TRUE(ts);
            const rmx_edge_table_t &edges = ts->tables()->edges;
            // The loop includes i = num_trees, the breakpoint at the end of the genome, where both
            // counts must reach the number of edges.
            for (rmx_size_t i = 0; i <= ts->ts.num_trees; i++) {
                const double b = ts->ts.breakpoints[i];
                // For edges over [0,10), [0,3), [3,10), [3,10) and [7,10) the breakpoints are 0,
                // 3, 7 and 10. The ended counts are then 0, 1, 1, 5 and the started counts 2, 4,
                // 5, 5. The step from the first tree to the second thus removes 1 - 0 = 1 edge and
                // inserts 4 - 2 = 2.
                rmx_id_t ended = 0, started = 0;
                for (rmx_size_t e = 0; e < edges.num_rows; e++) {
                    ended += edges.right[e] <= b;
                    started += edges.left[e] <= b;
                }
                ASSERT_EQ(ts->ts.removal_stops[i], ended) << shape.name << " seed " << seed;
                ASSERT_EQ(ts->ts.insertion_stops[i], started) << shape.name << " seed " << seed;
            }
        }
    }
}

TEST(TreePosition, WithoutEdgesThereIsOneTreeAndNothingMoves) {
    // Two samples and no edges still give one tree over [0, 10), so a step has a place to go
    // although both of its ranges are empty.
    auto ts = small_treeseq({0, 0}, {true, true}, {});
    ASSERT_TRUE(ts);
    rmx_tree_position_t pos;
    rmx_tree_position_init(&pos, &ts->ts);
    EXPECT_EQ(pos.index, -1);
    // The direction is 0 until the first move and 1 or -1 after one.
    EXPECT_EQ(pos.direction, 0);
    ASSERT_TRUE(rmx_tree_position_next(&pos));
    EXPECT_EQ(pos.index, 0);
    EXPECT_EQ(pos.interval.left, 0);
    EXPECT_EQ(pos.interval.right, 10);
    EXPECT_EQ(pos.in.start, pos.in.stop);
    EXPECT_EQ(pos.out.start, pos.out.stop);
    ASSERT_FALSE(rmx_tree_position_next(&pos));
    EXPECT_EQ(pos.index, -1);
    EXPECT_EQ(pos.interval.left, 0);
    EXPECT_EQ(pos.interval.right, 0);
    rmx_tree_position_free(&pos);
}

// A seek index is the caller's: a tree that does not exist, or one behind the direction of the
// seek, is refused with a code and leaves the position where it was.
TEST(TreePosition, SeeksToTreesThatDoNotExistOrLieBehindAreRefused) {
    // Over [0, 3) node 3 joins samples 0 and 1, and sample 2 is alone. Over [3, 7) node 4 joins
    // sample 1 and node 3, which keeps sample 0. Over [7, 10) sample 2 hangs below node 3 as well.
    auto ts =
        small_treeseq({0, 0, 0, 1, 2}, {true, true, true, false, false},
                      {{0, 10, 3, 0}, {0, 3, 3, 1}, {3, 10, 4, 1}, {3, 10, 4, 3}, {7, 10, 3, 2}});
    ASSERT_TRUE(ts);
    ASSERT_EQ(ts->ts.num_trees, 3u);
    struct Case {
        const char *name;
        int forward;        // 1: seek_forward, 0: seek_backward
        rmx_id_t start, to; // start -1: from the null state
        int expected;
    };
    // Two kinds of refusal are told apart: an index outside 0 to 2 is out of bounds, while a real
    // tree on the wrong side of the current one is a bad parameter. Seeking to the current tree is
    // allowed both ways. Index -1 is refused even in the null state, whose own index is -1.
    const Case cases[] = {
        {"forward past the last tree", 1, -1, 3, RMX_ERR_SEEK_OUT_OF_BOUNDS},
        {"forward to a negative index", 1, -1, -1, RMX_ERR_SEEK_OUT_OF_BOUNDS},
        {"forward far out", 1, 0, 1 << 30, RMX_ERR_SEEK_OUT_OF_BOUNDS},
        {"forward to a tree behind", 1, 2, 1, RMX_ERR_BAD_PARAM_VALUE},
        {"backward past the last tree", 0, -1, 3, RMX_ERR_SEEK_OUT_OF_BOUNDS},
        {"backward to a negative index", 0, 1, -2, RMX_ERR_SEEK_OUT_OF_BOUNDS},
        {"backward to a tree ahead", 0, 0, 2, RMX_ERR_BAD_PARAM_VALUE},
        {"forward to the current tree", 1, 1, 1, 0},
        {"backward to the current tree", 0, 1, 1, 0},
    };
    for (const Case &c : cases) {
        rmx_tree_position_t pos;
        ASSERT_EQ(rmx_tree_position_init(&pos, &ts->ts), 0);
        // The starting tree is reached by a forward seek for the backward cases too, so those also
        // cover a change of direction.
        if (c.start >= 0) {
            ASSERT_EQ(rmx_tree_position_seek_forward(&pos, c.start), 0) << c.name;
        }
        const rmx_id_t before = pos.index;
        const int ret = c.forward ? rmx_tree_position_seek_forward(&pos, c.to)
                                  : rmx_tree_position_seek_backward(&pos, c.to);
        EXPECT_EQ(ret, c.expected) << c.name;
        if (ret != 0) {
            EXPECT_EQ(pos.index, before) << c.name;
        }
        rmx_tree_position_free(&pos);
    }
}

TEST(TreePosition, TurningBackRemovesExactlyWhatWasInserted) {
    // Three trees: [0,3), [3,7), [7,10).
    auto ts =
        small_treeseq({0, 0, 0, 1, 2}, {true, true, true, false, false},
                      {{0, 10, 3, 0}, {0, 3, 3, 1}, {3, 10, 4, 1}, {3, 10, 4, 3}, {7, 10, 3, 2}});
    ASSERT_TRUE(ts);
    ASSERT_EQ(ts->ts.num_trees, 3u);
    rmx_tree_position_t pos;
    rmx_tree_position_init(&pos, &ts->ts);
    ASSERT_TRUE(rmx_tree_position_next(&pos));
    ASSERT_TRUE(rmx_tree_position_next(&pos));
    std::vector<rmx_id_t> inserted;
    // After two steps the position is on [3, 7), and the range holds the two edges of parent 4,
    // which start at 3.
    for (rmx_id_t k = pos.in.start; k < pos.in.stop; k++) {
        inserted.push_back(pos.in.order[k]);
    }
    ASSERT_FALSE(inserted.empty());
    ASSERT_TRUE(rmx_tree_position_prev(&pos));
    EXPECT_EQ(pos.index, 0);
    EXPECT_EQ(pos.direction, -1);
    std::vector<rmx_id_t> removed;
    for (rmx_id_t k = pos.out.start; k > pos.out.stop; k--) {
        removed.push_back(pos.out.order[k]);
    }
    // The backward step reads the same stretch of the insertion order from its far end, so the
    // list is reversed before the comparison.
    std::reverse(removed.begin(), removed.end());
    EXPECT_EQ(removed, inserted);
    // And forward again lands on the same tree.
    ASSERT_TRUE(rmx_tree_position_next(&pos));
    EXPECT_EQ(pos.index, 1);
    EXPECT_EQ(pos.interval.left, 3);
    EXPECT_EQ(pos.interval.right, 7);
    std::vector<rmx_id_t> again;
    for (rmx_id_t k = pos.in.start; k < pos.in.stop; k++) {
        again.push_back(pos.in.order[k]);
    }
    EXPECT_EQ(again, inserted);
    // A forward jump to the current tree changes nothing.
    ASSERT_EQ(rmx_tree_position_seek_forward(&pos, 1), 0);
    // The last move was to tree 1 itself, so nothing may leave or enter. A range left over from an
    // earlier step would make a caller apply those edges twice.
    EXPECT_EQ(pos.in.start, pos.in.stop);
    EXPECT_EQ(pos.out.start, pos.out.stop);

    // Backward steps from the null state visit every tree from the last one.
    rmx_tree_position_init(&pos, &ts->ts);
    // With three trees the steps from the null state must give 2, 1 and 0, and the step after that
    // returns to the null state.
    for (rmx_id_t t = 2; t >= 0; t--) {
        ASSERT_TRUE(rmx_tree_position_prev(&pos));
        EXPECT_EQ(pos.index, t);
    }
    EXPECT_FALSE(rmx_tree_position_prev(&pos));

    // The position prints the ranges of its last move, here the step off tree 0. Two edges start
    // at coordinate 0, at entries 1 and 0 of the insertion order, so the backward range runs from
    // 1 to stop -1. Nothing enters, so that range has equal ends.
    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_tree_position_print_state(&pos, out); });
    EXPECT_EQ(text, "Tree position state\nindex = -1\ninterval = [0.000000,\t0.000000)\n"
                    "out   = start=1\tstop=-1\nin    = start=-1\tstop=-1\n");
}

// ------------------------------------------------------------------ tree edge cases

TEST(TreeState, RootsAfterInitFollowCountsAndThreshold) {
    // Node 3 joins samples 0 and 1 over the whole genome, while sample 2 has no edge. The null
    // tree therefore has the three samples as roots, and the first tree has two roots.
    auto ts = small_treeseq({0, 0, 0, 1}, {true, true, true, false}, whole(10, {{3, 0}, {3, 1}}));
    ASSERT_TRUE(ts);
    {
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
        EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 3u);
        EXPECT_EQ(rmx_tree_get_left_root(tree.get()), 0);
        EXPECT_EQ(rmx_tree_get_right_root(tree.get()), 2);
        EXPECT_TRUE(rmx_tree_has_sample_counts(tree.get()));
        EXPECT_FALSE(rmx_tree_has_sample_lists(tree.get()));
        ASSERT_EQ(rmx_tree_first(tree.get()), 1);
        // Root 3 came into being after the reset, so it follows sample 2.
        EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 2u);
        EXPECT_EQ(rmx_tree_get_left_root(tree.get()), 2);
        EXPECT_EQ(rmx_tree_get_right_root(tree.get()), 3);
        // Sample 2 and node 3 are in place as roots by now, so a new threshold is refused until
        // the tree is cleared. A threshold of 0 gives the other code although the tree is
        // positioned too, so the value is judged before the state.
        EXPECT_EQ(rmx_tree_set_root_threshold(tree.get(), 2), RMX_ERR_UNSUPPORTED_OPERATION);
        EXPECT_EQ(rmx_tree_set_root_threshold(tree.get(), 0), RMX_ERR_BAD_PARAM_VALUE);
        ASSERT_EQ(rmx_tree_clear(tree.get()), 0);
        ASSERT_EQ(rmx_tree_set_root_threshold(tree.get(), 2), 0);
        EXPECT_EQ(rmx_tree_get_root_threshold(tree.get()), 2u);
        // In the null state each sample counts just itself, which is below 2, so no root is left.
        EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 0u);
        ASSERT_EQ(rmx_tree_first(tree.get()), 1);
        // Sample 2 is alone and does not reach the threshold.
        EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 1u);
        EXPECT_EQ(rmx_tree_get_left_root(tree.get()), 3);
    }
    {
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, RMX_NO_SAMPLE_COUNTS), 0);
        // Without counts nothing can be compared with the threshold, so the root list stays empty
        // both in the null state and on a real tree.
        EXPECT_EQ(rmx_tree_get_left_root(tree.get()), RMX_NULL);
        EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 0u);
        ASSERT_EQ(rmx_tree_first(tree.get()), 1);
        EXPECT_EQ(rmx_tree_get_left_root(tree.get()), RMX_NULL);
    }
    // With no samples at all, node 1 has a child but a count of 0. It does not reach the threshold
    // of 1, so it is no root.
    auto empty = small_treeseq({0, 1}, {false, false}, whole(10, {{1, 0}}));
    ASSERT_TRUE(empty);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &empty->ts, 0), 0);
    EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 0u);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    EXPECT_EQ(rmx_tree_get_num_roots(tree.get()), 0u);
    rmx_tree_t null_tree;
    // A refused initialisation must still leave the struct fit to be freed, and freeing it twice
    // must be harmless, because clean-up code may run on either path.
    EXPECT_EQ(rmx_tree_init(&null_tree, nullptr, 0), RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(rmx_tree_free(&null_tree), 0);
    EXPECT_EQ(rmx_tree_free(&null_tree), 0);
}

TEST(TreeState, StepsWrapAroundAndSeeksLandOnTheRightTree) {
    auto ts =
        small_treeseq({0, 0, 0, 1, 2}, {true, true, true, false, false},
                      {{0, 10, 3, 0}, {0, 3, 3, 1}, {3, 10, 4, 1}, {3, 10, 4, 3}, {7, 10, 3, 2}});
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
    ASSERT_EQ(rmx_tree_last(tree.get()), 1);
    EXPECT_EQ(tree->index, 2);
    // Leaving the last tree returns 0 and parks the tree in the null state; the next step starts
    // again at tree 0 and does not stay stuck.
    EXPECT_EQ(rmx_tree_next(tree.get()), 0);
    EXPECT_EQ(tree->index, -1);
    EXPECT_EQ(rmx_tree_next(tree.get()), 1);
    EXPECT_EQ(tree->index, 0);

    // Valid positions are 0 up to but not including 10. The value 7 belongs to the tree that
    // starts there and 2.999 to the one before 3. NaN compares false with everything, so a check
    // that only looks for x < 0 or x >= L would let it through; it must be refused like the
    // others.
    const struct {
        double x;
        int ret;
        rmx_id_t index;
    } cases[] = {{10, RMX_ERR_SEEK_OUT_OF_BOUNDS, -1},
                 {-0.5, RMX_ERR_SEEK_OUT_OF_BOUNDS, -1},
                 {std::nan(""), RMX_ERR_SEEK_OUT_OF_BOUNDS, -1},
                 {std::numeric_limits<double>::infinity(), RMX_ERR_SEEK_OUT_OF_BOUNDS, -1},
                 {7, 0, 2},
                 {3, 0, 1},
                 {2.999, 0, 0},
                 {9.999, 0, 2},
                 {0, 0, 0}};
    for (rmx_flags_t flags : {0u, RMX_SEEK_SKIP}) {
        for (bool from_null : {true, false}) {
            for (const auto &c : cases) {
                if (from_null) {
                    rmx_tree_clear(tree.get());
                } else {
                    // Position 5 lies in tree 1, so the targets fall before, inside and after the
                    // current tree.
                    rmx_tree_seek(tree.get(), 5, 0);
                }
                const rmx_id_t before = tree->index;
                EXPECT_EQ(rmx_tree_seek(tree.get(), c.x, flags), c.ret) << c.x;
                // A refused seek leaves the tree where it was, be it the null state or tree 1.
                EXPECT_EQ(tree->index, c.ret == 0 ? c.index : before) << c.x;
            }
        }
    }
    EXPECT_EQ(rmx_tree_seek_index(tree.get(), -1, 0), RMX_ERR_SEEK_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_tree_seek_index(tree.get(), 3, 0), RMX_ERR_SEEK_OUT_OF_BOUNDS);
    ASSERT_EQ(rmx_tree_seek_index(tree.get(), 2, 0), 0);
    EXPECT_EQ(tree->interval.left, 7);

    // The same tree reached by stepping and by jumping.
    Tree other;
    ASSERT_EQ(rmx_tree_init(other.get(), &ts->ts, 0), 0);
    ASSERT_EQ(rmx_tree_first(other.get()), 1);
    ASSERT_EQ(rmx_tree_seek(other.get(), 7.5, RMX_SEEK_SKIP), 0);
    EXPECT_TRUE(rmx_tree_equals(tree.get(), other.get()));
    // The arrays have one entry more than there are nodes, for the virtual root at index
    // num_nodes. Parents and counts must agree however the tree was reached. The sibling arrays
    // are not compared, as the order of children depends on the path.
    const size_t n = static_cast<size_t>(ts->num_nodes()) + 1;
    EXPECT_EQ(std::vector<rmx_id_t>(tree->parent, tree->parent + n),
              std::vector<rmx_id_t>(other->parent, other->parent + n));
    EXPECT_EQ(std::vector<rmx_size_t>(tree->num_samples, tree->num_samples + n),
              std::vector<rmx_size_t>(other->num_samples, other->num_samples + n));
    ASSERT_EQ(rmx_tree_prev(other.get()), 1);
    EXPECT_FALSE(rmx_tree_equals(tree.get(), other.get()));
}

TEST(TreeState, TrackedSamplesAreCheckedAndSurviveResets) {
    auto ts = small_treeseq({0, 0, 0, 1}, {true, true, true, false}, whole(10, {{3, 0}, {3, 1}}));
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
    // The refused lists differ in kind: a sample given twice, node 3, which exists but is no
    // sample, node 4, which is one past the last node, and a negative id.
    const rmx_id_t dup[] = {1, 1};
    const rmx_id_t nonsample[] = {3};
    const rmx_id_t outside[] = {4};
    const rmx_id_t negative[] = {-1};
    EXPECT_EQ(rmx_tree_set_tracked_samples(tree.get(), 2, dup), RMX_ERR_DUPLICATE_SAMPLE);
    EXPECT_EQ(rmx_tree_set_tracked_samples(tree.get(), 1, nonsample), RMX_ERR_BAD_SAMPLES);
    EXPECT_EQ(rmx_tree_set_tracked_samples(tree.get(), 1, outside), RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_tree_set_tracked_samples(tree.get(), 1, negative), RMX_ERR_NODE_OUT_OF_BOUNDS);
    const rmx_id_t tracked[] = {1, 2};
    ASSERT_EQ(rmx_tree_set_tracked_samples(tree.get(), 2, tracked), 0);
    rmx_size_t n;
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    // Samples 1 and 2 are tracked. Node 3 is above 0 and 1 and so counts one of them. Index 4 is
    // the virtual root, which this query accepts, and it counts both; index 5 is out of bounds.
    ASSERT_EQ(rmx_tree_get_num_tracked_samples(tree.get(), 3, &n), 0);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(rmx_tree_get_num_tracked_samples(tree.get(), 4, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rmx_tree_get_num_tracked_samples(tree.get(), 5, &n), RMX_ERR_NODE_OUT_OF_BOUNDS);
    // Set on a positioned tree: ancestors count too, and a reset keeps the samples' counts.
    const rmx_id_t one[] = {0};
    // The new list replaces the old one, and node 3 shows the count at once although no edge has
    // moved. Clearing removes the edges and with them node 3's count, while sample 0 keeps its own
    // 1, from which the next step builds the count up again.
    ASSERT_EQ(rmx_tree_set_tracked_samples(tree.get(), 1, one), 0);
    EXPECT_EQ(tree->num_tracked_samples[3], 1u);
    ASSERT_EQ(rmx_tree_clear(tree.get()), 0);
    EXPECT_EQ(tree->num_tracked_samples[0], 1u);
    EXPECT_EQ(tree->num_tracked_samples[3], 0u);
    ASSERT_EQ(rmx_tree_next(tree.get()), 1);
    EXPECT_EQ(tree->num_tracked_samples[3], 1u);

    Tree no_counts;
    ASSERT_EQ(rmx_tree_init(no_counts.get(), &ts->ts, RMX_NO_SAMPLE_COUNTS), 0);
    EXPECT_EQ(rmx_tree_set_tracked_samples(no_counts.get(), 1, one), RMX_ERR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(rmx_tree_get_num_tracked_samples(no_counts.get(), 0, &n),
              RMX_ERR_UNSUPPORTED_OPERATION);
    // A bad node is reported as such even on a tree without counts, so the node is judged before
    // the missing feature.
    EXPECT_EQ(rmx_tree_get_num_tracked_samples(no_counts.get(), -1, &n),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
}

// Samples that are ancestors of other samples: the order of the list does not matter, a
// repeated sample is refused wherever it sits, and a refused call leaves the counts as they
// were.
TEST(TreeState, TrackedInternalSamples) {
    // 3 (sample) above 2 above samples 0 and 1; node 4 is not a sample.
    auto ts = small_treeseq({0, 0, 1, 2, 3}, {true, true, false, true, false},
                            whole(10, {{2, 0}, {2, 1}, {3, 2}, {4, 3}}));
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    // The six counts are those of nodes 0 to 4 followed by the virtual root at index 5.
    const size_t n = static_cast<size_t>(ts->num_nodes()) + 1;
    auto counts = [&] {
        return std::vector<rmx_size_t>(tree->num_tracked_samples, tree->num_tracked_samples + n);
    };
    // Tracking {0, 3} gives node 0 a 1, which node 2 takes over. Node 3 counts itself as well and
    // has 2, and node 4 and the virtual root pass that 2 on. Adding sample 1 raises node 2 to 2
    // and those above it to 3. Refused lists carry no expected counts.
    const struct {
        std::vector<rmx_id_t> samples;
        int ret;
        std::vector<rmx_size_t> counts; // nodes 0..4 and the virtual root
    } cases[] = {
        {{0, 3}, 0, {1, 0, 1, 2, 2, 2}},
        {{3, 0}, 0, {1, 0, 1, 2, 2, 2}},
        {{3}, 0, {0, 0, 0, 1, 1, 1}},
        {{1, 3, 0}, 0, {1, 1, 2, 3, 3, 3}},
        {{0, 3, 0}, RMX_ERR_DUPLICATE_SAMPLE, {}},
        {{3, 0, 3}, RMX_ERR_DUPLICATE_SAMPLE, {}},
        {{3, 3}, RMX_ERR_DUPLICATE_SAMPLE, {}},
        {{0, 3, 2}, RMX_ERR_BAD_SAMPLES, {}},
        {{3, 0, 5}, RMX_ERR_NODE_OUT_OF_BOUNDS, {}},
        {{}, 0, {0, 0, 0, 0, 0, 0}},
    };
    const rmx_id_t start[] = {1};
    for (const auto &c : cases) {
        // Each case starts from sample 1 alone, that is from counts 0, 1, 1, 1, 1, 1. Since these
        // are not all zero, a refused call that had cleared or partly changed them would be
        // noticed.
        ASSERT_EQ(rmx_tree_set_tracked_samples(tree.get(), 1, start), 0);
        const std::vector<rmx_size_t> before = counts();
        EXPECT_EQ(rmx_tree_set_tracked_samples(tree.get(), c.samples.size(), c.samples.data()),
                  c.ret)
            << ::testing::PrintToString(c.samples);
        EXPECT_EQ(counts(), c.ret == 0 ? c.counts : before) << ::testing::PrintToString(c.samples);
    }
    // Set on a positioned tree, the counts survive a reset and come back as edges do.
    const rmx_id_t both[] = {0, 3};
    ASSERT_EQ(rmx_tree_set_tracked_samples(tree.get(), 2, both), 0);
    ASSERT_EQ(rmx_tree_clear(tree.get()), 0);
    ASSERT_EQ(rmx_tree_next(tree.get()), 1);
    EXPECT_EQ(counts(), (std::vector<rmx_size_t>{1, 0, 1, 2, 2, 2}));
}

// A destination without counts keeps no root list, whatever the source had; it then moves
// and checks out like any tree made without counts.
TEST(TreeState, CopyIntoATreeWithoutCounts) {
    auto ts =
        small_treeseq({0, 0, 0, 1, 2}, {true, true, true, false, false},
                      {{0, 10, 3, 0}, {0, 3, 3, 1}, {3, 10, 4, 1}, {3, 10, 4, 3}, {7, 10, 3, 2}});
    ASSERT_TRUE(ts);
    const size_t n = static_cast<size_t>(ts->num_nodes()) + 1;
    // Copies each structural array with the virtual root's entry included, so a root list left
    // over from the source would show as a child of the virtual root.
    auto arrays = [n](rmx_tree_t *t) {
        std::vector<std::vector<rmx_id_t>> out;
        for (const rmx_id_t *a : {t->parent, t->left_child, t->right_child, t->left_sib,
                                  t->right_sib, t->num_children, t->edge}) {
            out.emplace_back(a, a + n);
        }
        return out;
    };
    const struct {
        const char *name;
        rmx_flags_t source_options;
        rmx_flags_t dest_options;
        // When true, the destination is initialised first and copied into without a new
        // initialisation, so its own options stay in force. When false, the copy does the
        // initialising with the options it is given.
        bool init_first;
    } cases[] = {
        {"copy initialises", 0, RMX_NO_SAMPLE_COUNTS, false},
        {"copy over", 0, RMX_NO_SAMPLE_COUNTS, true},
        {"lists kept", RMX_SAMPLE_LISTS, RMX_NO_SAMPLE_COUNTS | RMX_SAMPLE_LISTS, true},
    };
    // The moves are one step either way, a stepping seek into the last tree and a jump into the
    // first. The starting points 1, 5 and 8 lie in trees 0, 1 and 2, so some moves leave the
    // genome at an end and some seeks stay where they are.
    const std::vector<std::function<int(rmx_tree_t *)>> moves = {
        rmx_tree_next, rmx_tree_prev, [](rmx_tree_t *t) { return rmx_tree_seek(t, 8, 0); },
        [](rmx_tree_t *t) { return rmx_tree_seek(t, 1, RMX_SEEK_SKIP); }};
    for (const auto &c : cases) {
        for (double at : {1.0, 5.0, 8.0}) {
            for (size_t m = 0; m < moves.size(); m++) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at) + " move " +
                             std::to_string(m));
                // The reference never had counts and makes the same seek as the source. The
                // sibling arrays can therefore be compared entry by entry: both trees came the
                // same way and have their children in the same order.
                Tree source, dest, reference;
                ASSERT_EQ(rmx_tree_init(source.get(), &ts->ts, c.source_options), 0);
                ASSERT_EQ(rmx_tree_init(reference.get(), &ts->ts, c.dest_options), 0);
                ASSERT_EQ(rmx_tree_seek(source.get(), at, 0), 0);
                ASSERT_EQ(rmx_tree_seek(reference.get(), at, 0), 0);
                if (c.init_first) {
                    ASSERT_EQ(rmx_tree_init(dest.get(), &ts->ts, c.dest_options), 0);
                    ASSERT_EQ(rmx_tree_copy(source.get(), dest.get(), RMX_NO_INIT), 0);
                } else {
                    ASSERT_EQ(rmx_tree_copy(source.get(), dest.get(), c.dest_options), 0);
                }
                EXPECT_EQ(rmx_tree_get_num_roots(dest.get()), 0u);
                EXPECT_EQ(rmx_tree_get_left_root(dest.get()), RMX_NULL);
                EXPECT_EQ(arrays(dest.get()), arrays(reference.get()));
                // The return values are compared as well as the arrays, because stepping off
                // either end gives 0 and not 1.
                EXPECT_EQ(moves[m](dest.get()), moves[m](reference.get()));
                EXPECT_EQ(arrays(dest.get()), arrays(reference.get()));
                EXPECT_TRUE(rmx_tree_equals(dest.get(), reference.get()));
                // The diagnostic print-out checks every invariant.
                const std::string text =
                    rmx_test::printed([&](FILE *out) { rmx_tree_print_state(dest.get(), out); });
                EXPECT_NE(text.find("Tree state:"), std::string::npos);
            }
        }
    }
}

TEST(TreeState, CopyNeedsWhatTheDestinationMaintains) {
    auto ts = small_treeseq({0, 0, 0, 1}, {true, true, true, false}, whole(10, {{3, 0}, {3, 1}}));
    auto other_ts = small_treeseq({0, 1}, {true, false}, whole(10, {{1, 0}}));
    ASSERT_TRUE(ts && other_ts);
    Tree with_lists;
    ASSERT_EQ(rmx_tree_init(with_lists.get(), &ts->ts, RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(with_lists.get()), 1);
    {
        Tree dest;
        // Asking for less than the source has is fine: the lists are dropped while structure and
        // counts are kept. The trees still compare equal although their options differ.
        ASSERT_EQ(rmx_tree_copy(with_lists.get(), dest.get(), 0), 0);
        EXPECT_TRUE(rmx_tree_equals(with_lists.get(), dest.get()));
        EXPECT_FALSE(rmx_tree_has_sample_lists(dest.get()));
        EXPECT_EQ(dest->parent[0], 3);
        EXPECT_EQ(dest->num_samples[3], 2u);
    }
    Tree without_lists;
    ASSERT_EQ(rmx_tree_init(without_lists.get(), &ts->ts, 0), 0);
    ASSERT_EQ(rmx_tree_first(without_lists.get()), 1);
    {
        Tree dest;
        // Sample lists cannot be taken over from a source that does not keep them, so the copy is
        // refused; they are not rebuilt.
        EXPECT_EQ(rmx_tree_copy(without_lists.get(), dest.get(), RMX_SAMPLE_LISTS),
                  RMX_ERR_UNSUPPORTED_OPERATION);
    }
    {
        Tree no_counts;
        ASSERT_EQ(rmx_tree_init(no_counts.get(), &ts->ts, RMX_NO_SAMPLE_COUNTS), 0);
        Tree dest;
        // The same goes for counts: options 0 mean that the destination keeps them, and this
        // source has none.
        EXPECT_EQ(rmx_tree_copy(no_counts.get(), dest.get(), 0), RMX_ERR_UNSUPPORTED_OPERATION);
    }
    {
        Tree dest;
        ASSERT_EQ(rmx_tree_init(dest.get(), &other_ts->ts, 0), 0);
        // A tree that is already set up can take a copy only from a tree of the same tree
        // sequence, as its arrays are sized for its own nodes.
        EXPECT_EQ(rmx_tree_copy(without_lists.get(), dest.get(), RMX_NO_INIT),
                  RMX_ERR_BAD_PARAM_VALUE);
    }
    {
        Tree dest;
        ASSERT_EQ(rmx_tree_init(dest.get(), &ts->ts, RMX_SAMPLE_LISTS), 0);
        ASSERT_EQ(rmx_tree_copy(with_lists.get(), dest.get(), RMX_NO_INIT), 0);
        EXPECT_EQ(dest->left_sample[3], 0);
        EXPECT_EQ(dest->right_sample[3], 1);
        // The copy keeps moving by itself.
        EXPECT_EQ(rmx_tree_next(dest.get()), 0);
        EXPECT_EQ(with_lists->index, 0);
    }
}

TEST(TreeState, PrintStateListsEveryNode) {
    auto ts = small_treeseq({0, 0, 1}, {true, true, false}, whole(10, {{2, 0}, {2, 1}}));
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_tree_print_state(tree.get(), out); });
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(text.rfind("Tree state:\noptions = 2\nroot_threshold = 1\nleft = 0.000000\n", 0), 0u);
    EXPECT_NE(text.find("node\tedge\tparent\tlchild\trchild\tlsib\trsib\thead\ttail\n"),
              std::string::npos);
    // Node 2 is the root: it has no edge, parent or siblings, its children run from 0 to 1, and so
    // does its sample list. The leading line break ties the match to the start of a row.
    EXPECT_NE(text.find("\n2\t-1\t-1\t0\t1\t-1\t-1\t0\t1\t\t2\t0\n"), std::string::npos);
    EXPECT_NE(text.find("sites = \n"), std::string::npos);
}

TEST(TreeState, AllocationFailuresAreReportedWithoutLeaks) {
    RandomTreesOptions o;
    o.seed = 3;
    auto ts = random_treeseq(o);
    ASSERT_TRUE(ts);
    for (rmx_flags_t options : {0u, RMX_SAMPLE_LISTS}) {
        // Fails the first allocation, then the second, and so on, until an initialisation finishes
        // before the failure is due. The loop thus adapts to the number of allocations, which may
        // differ between the two option sets.
        for (int64_t n = 1;; n++) {
            Tree tree;
            cvl_fault_fail_nth_allocation(n);
            const int ret = rmx_tree_init(tree.get(), &ts->ts, options);
            // Whether the failure struck is read before it is switched off again, and switching
            // off comes before the assertions so that nothing after this call is made to fail.
            const bool fired = cvl_fault_fired();
            cvl_fault_fail_nth_allocation(0);
            if (!fired) {
                ASSERT_EQ(ret, 0);
                break;
            }
            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
        }
    }
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    std::vector<rmx_id_t> nodes(rmx_tree_get_size_bound(tree.get()));
    rmx_size_t n;
    cvl_fault_fail_nth_allocation(1);
    // The failure is armed anew for each query, as each of the two needs working memory of its
    // own.
    EXPECT_EQ(rmx_tree_preorder(tree.get(), nodes.data(), &n), RMX_ERR_NO_MEMORY);
    cvl_fault_fail_nth_allocation(1);
    EXPECT_EQ(rmx_tree_sackin_index(tree.get(), &n), RMX_ERR_NO_MEMORY);
    cvl_fault_fail_nth_allocation(0);
}

// ------------------------------------------------------------------ queries

// Brute-force versions of the queries, on the tree's own child lists.
struct Naive {
    // The tree is borrowed and read live, so the answers follow it as it moves. They rest on its
    // child and sibling links being right, which the comparisons with rebuilt trees cover; here
    // just the queries are judged.
    const rmx_tree_t *t;
    const double *time;

    // The roots are the children of the virtual root, from left to right. A tree without counts
    // has none linked there and gives an empty list.
    std::vector<rmx_id_t> roots() const {
        std::vector<rmx_id_t> out;
        for (rmx_id_t r = t->left_child[t->virtual_root]; r != RMX_NULL; r = t->right_sib[r]) {
            out.push_back(r);
        }
        return out;
    }
    std::vector<rmx_id_t> children(rmx_id_t u) const {
        std::vector<rmx_id_t> out;
        for (rmx_id_t v = t->left_child[u]; v != RMX_NULL; v = t->right_sib[v]) {
            out.push_back(v);
        }
        return out;
    }
    // Appends to the list and does not clear it, so calling it for one root after another yields
    // the order for the whole forest.
    void preorder(rmx_id_t u, std::vector<rmx_id_t> *out) const {
        out->push_back(u);
        for (rmx_id_t v : children(u)) {
            preorder(v, out);
        }
    }
    void postorder(rmx_id_t u, std::vector<rmx_id_t> *out) const {
        for (rmx_id_t v : children(u)) {
            postorder(v, out);
        }
        out->push_back(u);
    }
    // The ancestor lists start at the node itself and go up, so the first entry of u's list that
    // is also in v's is the lowest common one. If u is above v the answer is u. Nodes under
    // different roots share none and give null.
    rmx_id_t mrca(rmx_id_t u, rmx_id_t v) const {
        const auto au = rmx_test::ancestors_of(t, u);
        const auto av = rmx_test::ancestors_of(t, v);
        for (rmx_id_t w : au) {
            if (std::find(av.begin(), av.end(), w) != av.end()) {
                return w;
            }
        }
        return RMX_NULL;
    }
    // A node without children counts as one leaf whether or not it is a sample.
    rmx_size_t leaves(rmx_id_t u) const {
        if (children(u).empty()) {
            return 1;
        }
        rmx_size_t n = 0;
        for (rmx_id_t v : children(u)) {
            n += leaves(v);
        }
        return n;
    }
    // Sums the depths of the leaves below u, counting from the depth passed in. For (((a,b),c),d)
    // that is 3 + 3 + 2 + 1 = 9.
    rmx_size_t sackin(rmx_id_t u, rmx_size_t depth) const {
        if (children(u).empty()) {
            return depth;
        }
        rmx_size_t s = 0;
        for (rmx_id_t v : children(u)) {
            s += sackin(v, depth + 1);
        }
        return s;
    }
    // Colless over u's subtree; -1 when some internal node is not binary.
    long long colless(rmx_id_t u) const {
        const auto c = children(u);
        if (c.empty()) {
            return 0;
        }
        if (c.size() != 2) {
            return -1;
        }
        // Each internal node adds the difference in leaves between its two sides. For
        // (((a,b),c),d) this is 0 + 1 + 2 = 3. A -1 from either side is passed straight up, so one
        // node that is not binary, however deep, decides the result.
        const long long a = colless(c[0]), b = colless(c[1]);
        if (a < 0 || b < 0) {
            return -1;
        }
        // The counts are made signed before subtracting, so one leaf against three gives -2, whose
        // size is then taken.
        const long long d =
            static_cast<long long>(leaves(c[0])) - static_cast<long long>(leaves(c[1]));
        return a + b + (d < 0 ? -d : d);
    }
    // The number of edges down to the farthest leaf, and 0 for a leaf.
    rmx_size_t height(rmx_id_t u) const {
        rmx_size_t h = 0;
        for (rmx_id_t v : children(u)) {
            h = std::max(h, 1 + height(v));
        }
        return h;
    }
    double b1() const {
        double s = 0;
        std::vector<rmx_id_t> all;
        for (rmx_id_t r : roots()) {
            preorder(r, &all);
        }
        for (rmx_id_t u : all) {
            // Roots and leaves are left out. A leaf would have height 0 and divide by it. In
            // (((a,b),c),d) the two inner nodes below the root have heights 1 and 2, which gives 1
            // + 1/2 = 1.5.
            if (t->parent[u] != RMX_NULL && !children(u).empty()) {
                s += 1.0 / static_cast<double>(height(u));
            }
        }
        return s;
    }
    double b2(rmx_id_t u, double p, double base) const {
        const auto c = children(u);
        if (c.empty()) {
            // Here p is the chance of reaching this leaf from the root when each child is equally
            // likely at every node. Four leaves at depth 2 have p = 1/4 and add 1/4 * 2 each in
            // base 2, 2 in all. A root that is itself a leaf has p = 1 and adds 0.
            return -(std::log(p) / std::log(base)) * p;
        }
        double s = 0;
        for (rmx_id_t v : c) {
            s += b2(v, p / static_cast<double>(c.size()), base);
        }
        return s;
    }
};

TEST(TreeQueries, MatchBruteForceOnEveryTree) {
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 6; seed++) {
            RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto ts = random_treeseq(o);
            ASSERT_TRUE(ts);
            std::mt19937_64 rng(seed);
            // N is the number of nodes and also the id of the virtual root, which is why some
            // loops below run up to and including N.
            const rmx_id_t N = static_cast<rmx_id_t>(ts->num_nodes());
            const double *time = ts->tables()->nodes.time;
            Tree tree, bare;
            ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
            ASSERT_EQ(rmx_tree_init(bare.get(), &ts->ts, RMX_NO_SAMPLE_COUNTS), 0);
            int r1 = rmx_tree_first(tree.get());
            int r2 = rmx_tree_first(bare.get());
            // Both trees step together, so at each turn they stand on the same tree. The loop ends
            // when either stops, and the two checks after it tell a normal end from an error.
            for (; r1 == 1 && r2 == 1;
                 r1 = rmx_tree_next(tree.get()), r2 = rmx_tree_next(bare.get())) {
                const std::string ctx = std::string(shape.name) + " seed " + std::to_string(seed) +
                                        " tree " + std::to_string(tree->index);
                const Naive naive{tree.get(), time};
                const rmx_size_t bound = rmx_tree_get_size_bound(tree.get());
                // The bound covers a traversal of the whole forest: a visited node is either the
                // child of an edge or a root, each root has at least one sample below it, and the
                // last 1 is for the virtual root.
                ASSERT_EQ(bound, tree->num_edges + ts->ts.num_samples + 1);
                std::vector<rmx_id_t> nodes(bound);
                rmx_size_t n = 0;

                // Node attributes.
                for (rmx_id_t u = 0; u <= N; u++) {
                    rmx_id_t p;
                    ASSERT_EQ(rmx_tree_get_parent(tree.get(), u, &p), 0);
                    ASSERT_EQ(p, tree->parent[u]);
                    int depth;
                    ASSERT_EQ(rmx_tree_get_depth(tree.get(), u, &depth), 0);
                    // The ancestor list includes the node itself, so a root with a list of one has
                    // depth 0. The virtual root sits one level above the roots, at -1.
                    ASSERT_EQ(depth, u == N ? -1
                                            : static_cast<int>(
                                                  rmx_test::ancestors_of(tree.get(), u).size()) -
                                                  1);
                    double bl;
                    ASSERT_EQ(rmx_tree_get_branch_length(tree.get(), u, &bl), 0);
                    // A root has no branch above it and measures 0, as does the virtual root.
                    ASSERT_EQ(bl, p == RMX_NULL ? 0.0 : time[p] - time[u]);
                    double tu;
                    ASSERT_EQ(rmx_tree_get_time(tree.get(), u, &tu), 0);
                    // The virtual root is given an infinite time, which places it above every real
                    // node.
                    ASSERT_EQ(tu, u == N ? std::numeric_limits<double>::infinity() : time[u]);
                    if (u < N) {
                        rmx_size_t counted;
                        // The tree without counts has to find the number by other means and agree
                        // with the maintained count. The virtual root is left out, as that query
                        // is refused without counts.
                        ASSERT_EQ(rmx_tree_get_num_samples(bare.get(), u, &counted), 0) << ctx;
                        ASSERT_EQ(counted, tree->num_samples[u]) << ctx << " node " << u;
                    }
                }

                // Relations for random pairs, the virtual root included.
                for (int j = 0; j < 40; j++) {
                    const rmx_id_t u = static_cast<rmx_id_t>(rng() % (N + 1));
                    const rmx_id_t v = static_cast<rmx_id_t>(rng() % (N + 1));
                    rmx_id_t w;
                    ASSERT_EQ(rmx_tree_get_mrca(tree.get(), u, v, &w), 0);
                    // The virtual root is above everything, so with it in the pair the answer is
                    // N, and the brute force, which looks at real ancestors, is not asked. Two
                    // real nodes under different roots give null.
                    const rmx_id_t expected =
                        u == N || v == N ? N : (u == v ? u : naive.mrca(u, v));
                    ASSERT_EQ(w, expected) << ctx << " mrca " << u << " " << v;
                    const auto au = rmx_test::ancestors_of(tree.get(), u);
                    // The question is whether u lies at or below v, so the search runs through u's
                    // ancestors. A node counts as its own descendant.
                    const bool desc = u == v || std::find(au.begin(), au.end(), v) != au.end();
                    ASSERT_EQ(rmx_tree_is_descendant(tree.get(), u, v), desc) << ctx;
                }

                // Traversals.
                std::vector<rmx_id_t> expected;
                for (rmx_id_t r : naive.roots()) {
                    naive.preorder(r, &expected);
                }
                ASSERT_EQ(rmx_tree_preorder(tree.get(), nodes.data(), &n), 0);
                ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), expected) << ctx;
                std::vector<rmx_id_t> samples_expected;
                for (rmx_id_t u : expected) {
                    if (rmx_tree_is_sample(tree.get(), u)) {
                        samples_expected.push_back(u);
                    }
                }
                // A null start and the virtual root both mean the whole forest, and they give the
                // same samples in the same order, without an entry for the virtual root.
                for (rmx_id_t root : {RMX_NULL, N}) {
                    ASSERT_EQ(rmx_tree_preorder_samples_from(tree.get(), root, nodes.data(), &n),
                              0);
                    ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n),
                              samples_expected)
                        << ctx;
                }
                // Started at the virtual root, the preorder lists it first and the postorder
                // further down lists it last. Started without a node, neither lists it.
                expected.insert(expected.begin(), N);
                ASSERT_EQ(rmx_tree_preorder_from(tree.get(), N, nodes.data(), &n), 0);
                ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), expected);
                expected.clear();
                for (rmx_id_t r : naive.roots()) {
                    naive.postorder(r, &expected);
                }
                ASSERT_EQ(rmx_tree_postorder(tree.get(), nodes.data(), &n), 0);
                ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), expected) << ctx;
                expected.push_back(N);
                ASSERT_EQ(rmx_tree_postorder_from(tree.get(), N, nodes.data(), &n), 0);
                ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), expected);
                for (int j = 0; j < 5; j++) {
                    const rmx_id_t u = static_cast<rmx_id_t>(rng() % N);
                    std::vector<rmx_id_t> pre, post;
                    naive.preorder(u, &pre);
                    naive.postorder(u, &post);
                    ASSERT_EQ(rmx_tree_preorder_from(tree.get(), u, nodes.data(), &n), 0);
                    ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), pre);
                    ASSERT_EQ(rmx_tree_postorder_from(tree.get(), u, nodes.data(), &n), 0);
                    ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), post);
                    // Without counts the subtree of a node is still reachable.
                    ASSERT_EQ(rmx_tree_preorder_from(bare.get(), u, nodes.data(), &n), 0);
                    ASSERT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n), pre);
                    double length;
                    ASSERT_EQ(rmx_tree_get_total_branch_length(tree.get(), u, &length), 0);
                    double sum = 0;
                    // The sum starts at the second node because the first is u itself, whose own
                    // branch lies above the subtree.
                    for (size_t k = 1; k < pre.size(); k++) {
                        sum += time[tree->parent[pre[k]]] - time[pre[k]];
                    }
                    ASSERT_DOUBLE_EQ(length, sum);

                    // Tracking the samples below u.
                    ASSERT_EQ(rmx_tree_track_descendant_samples(tree.get(), u), 0);
                    std::vector<rmx_id_t> below;
                    for (rmx_id_t v : pre) {
                        if (rmx_tree_is_sample(tree.get(), v)) {
                            below.push_back(v);
                        }
                    }
                    const NaiveTree nt = naive_tree_at(ts->tables(), tree->interval.left, 1, below);
                    // The counts are compared over the whole tree: ancestors of u and the virtual
                    // root must count these samples too, and nodes elsewhere must have dropped
                    // what the previous round tracked.
                    for (rmx_id_t v = 0; v <= N; v++) {
                        ASSERT_EQ(tree->num_tracked_samples[v], nt.num_tracked_samples[v])
                            << ctx << " tracking below " << u << ", node " << v;
                    }
                }
                EXPECT_EQ(rmx_tree_preorder(bare.get(), nodes.data(), &n),
                          RMX_ERR_UNSUPPORTED_OPERATION);
                EXPECT_EQ(rmx_tree_postorder_from(bare.get(), N, nodes.data(), &n),
                          RMX_ERR_UNSUPPORTED_OPERATION);
                EXPECT_EQ(rmx_tree_track_descendant_samples(bare.get(), 0),
                          RMX_ERR_UNSUPPORTED_OPERATION);
                rmx_size_t counted;
                EXPECT_EQ(rmx_tree_get_num_samples(bare.get(), N, &counted),
                          RMX_ERR_UNSUPPORTED_OPERATION);
                // Without counts there is no root list: the indices that only fail for lack
                // of memory see an empty forest, the others see no single root.
                {
                    // The variables start at 99, so the zeros below show that the calls wrote
                    // their results.
                    rmx_size_t s = 99;
                    double b = 99;
                    EXPECT_EQ(rmx_tree_sackin_index(bare.get(), &s), 0);
                    EXPECT_EQ(s, 0u);
                    EXPECT_EQ(rmx_tree_b1_index(bare.get(), &b), 0);
                    EXPECT_EQ(b, 0.0);
                    EXPECT_EQ(rmx_tree_colless_index(bare.get(), &s), RMX_ERR_UNDEFINED_MULTIROOT);
                    EXPECT_EQ(rmx_tree_b2_index(bare.get(), 2, &b), RMX_ERR_UNDEFINED_MULTIROOT);
                }

                // Tracking everything under every root.
                ASSERT_EQ(rmx_tree_track_descendant_samples(tree.get(), RMX_NULL), 0);
                // With each sample under a root tracked, tracked counts and sample counts must
                // agree at the roots, and the virtual root must hold their sum. Naming the virtual
                // root must do the same as naming no node.
                rmx_size_t in_roots = 0;
                for (rmx_id_t r : naive.roots()) {
                    in_roots += tree->num_samples[r];
                    ASSERT_EQ(tree->num_tracked_samples[r], tree->num_samples[r]);
                }
                ASSERT_EQ(tree->num_tracked_samples[N], in_roots);
                ASSERT_EQ(rmx_tree_track_descendant_samples(tree.get(), N), 0);
                ASSERT_EQ(tree->num_tracked_samples[N], in_roots);

                // Total branch length over all roots, and lineages at random times.
                double length;
                ASSERT_EQ(rmx_tree_get_total_branch_length(tree.get(), RMX_NULL, &length), 0);
                double sum = 0;
                std::vector<rmx_id_t> all;
                for (rmx_id_t r : naive.roots()) {
                    naive.preorder(r, &all);
                }
                for (rmx_id_t u : all) {
                    if (tree->parent[u] != RMX_NULL) {
                        sum += time[tree->parent[u]] - time[u];
                    }
                }
                ASSERT_DOUBLE_EQ(length, sum) << ctx;
                // One time is below the nodes and one far above them; then each node's own time is
                // tried, since those are the points where a lineage starts or ends.
                std::vector<double> times{-1.0, 1e9};
                for (rmx_id_t u : all) {
                    times.push_back(time[u]);
                }
                for (double t : times) {
                    rmx_size_t lineages;
                    ASSERT_EQ(rmx_tree_num_lineages(tree.get(), t, &lineages), 0);
                    rmx_size_t count = 0;
                    for (rmx_id_t u : all) {
                        const rmx_id_t p = tree->parent[u];
                        // A branch exists from its child's time up to but not including its
                        // parent's, so at a node's own time the branch above it counts and those
                        // below it do not.
                        if (p != RMX_NULL && time[u] <= t && t < time[p]) {
                            count++;
                        }
                    }
                    ASSERT_EQ(lineages, count) << ctx << " t " << t;
                }

                // Balance indices.
                rmx_size_t sackin;
                ASSERT_EQ(rmx_tree_sackin_index(tree.get(), &sackin), 0);
                rmx_size_t expected_sackin = 0;
                for (rmx_id_t r : naive.roots()) {
                    expected_sackin += naive.sackin(r, 0);
                }
                ASSERT_EQ(sackin, expected_sackin) << ctx;
                double b1;
                ASSERT_EQ(rmx_tree_b1_index(tree.get(), &b1), 0);
                ASSERT_DOUBLE_EQ(b1, naive.b1()) << ctx;
                rmx_size_t colless;
                double b2;
                const auto roots = naive.roots();
                // These two indices need exactly one root. A forest without any root gets the same
                // refusal as one with several.
                if (roots.size() != 1) {
                    ASSERT_EQ(rmx_tree_colless_index(tree.get(), &colless),
                              RMX_ERR_UNDEFINED_MULTIROOT);
                    ASSERT_EQ(rmx_tree_b2_index(tree.get(), 2, &b2), RMX_ERR_UNDEFINED_MULTIROOT);
                } else {
                    const long long c = naive.colless(roots[0]);
                    if (c < 0) {
                        ASSERT_EQ(rmx_tree_colless_index(tree.get(), &colless),
                                  RMX_ERR_UNDEFINED_NONBINARY);
                    } else {
                        ASSERT_EQ(rmx_tree_colless_index(tree.get(), &colless), 0);
                        ASSERT_EQ(colless, static_cast<rmx_size_t>(c)) << ctx;
                    }
                    ASSERT_EQ(rmx_tree_b2_index(tree.get(), 3, &b2), 0);
                    // A tolerance is used because the logarithms may be formed and summed in
                    // another order than in the recursion, which shifts the last digits.
                    ASSERT_NEAR(b2, naive.b2(roots[0], 1.0, 3), 1e-9) << ctx;
                }
            }
            ASSERT_EQ(r1, 0);
            ASSERT_EQ(r2, 0);
        }
    }
}

TEST(TreeQueries, BalanceIndicesOfWorkedShapes) {
    // Nodes 0 to 3 are the leaves and 4 to 6 the possible inner nodes. The ternary shape leaves
    // node 5 without edges; it has no samples below it, so it is not a second root and the indices
    // stay defined.
    const std::vector<double> times{0, 0, 0, 0, 1, 2, 3};
    const std::vector<bool> samples{true, true, true, true, false, false, false};
    struct Case {
        const char *name;
        std::vector<std::pair<rmx_id_t, rmx_id_t>> edges;
        rmx_size_t sackin;
        int colless_ret;
        rmx_size_t colless;
        double b1;
        double b2;
    };
    // In the balanced shape four leaves at depth 2 give a Sackin index of 8. Both sides match at
    // each node, so Colless is 0, and the two inner nodes of height 1 give B1 = 2. In the ternary
    // shape the depths 2, 2, 2 and 1 sum to 7.
    const Case cases[] = {
        {"balanced", {{4, 0}, {4, 1}, {5, 2}, {5, 3}, {6, 4}, {6, 5}}, 8, 0, 0, 2.0, 2.0},
        // ((a,b),c),d) with B1 = 1/1 + 1/2 and B2 = 2 * 1/8 * 3 + 1/4 * 2 + 1/2 * 1.
        {"caterpillar", {{4, 0}, {4, 1}, {5, 4}, {5, 2}, {6, 5}, {6, 3}}, 9, 0, 3, 1.5, 1.75},
        // (a,b,c),d: the ternary node has no Colless index.
        {"ternary",
         {{4, 0}, {4, 1}, {4, 2}, {6, 4}, {6, 3}},
         7,
         RMX_ERR_UNDEFINED_NONBINARY,
         0,
         1.0,
         0.5 + 3 * (1.0 / 6) * std::log2(6.0)},
    };
    for (const Case &c : cases) {
        auto ts = small_treeseq(times, samples, whole(10, c.edges));
        ASSERT_TRUE(ts);
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
        ASSERT_EQ(rmx_tree_first(tree.get()), 1);
        // The odd starting value lets the failing case show that a refused query leaves its output
        // alone.
        rmx_size_t sackin, colless = 12345;
        double b1, b2;
        ASSERT_EQ(rmx_tree_sackin_index(tree.get(), &sackin), 0);
        EXPECT_EQ(sackin, c.sackin) << c.name;
        EXPECT_EQ(rmx_tree_colless_index(tree.get(), &colless), c.colless_ret) << c.name;
        if (c.colless_ret == 0) {
            EXPECT_EQ(colless, c.colless) << c.name;
        } else {
            EXPECT_EQ(colless, 12345u) << "written on failure";
        }
        ASSERT_EQ(rmx_tree_b1_index(tree.get(), &b1), 0);
        EXPECT_DOUBLE_EQ(b1, c.b1) << c.name;
        ASSERT_EQ(rmx_tree_b2_index(tree.get(), 2, &b2), 0);
        EXPECT_DOUBLE_EQ(b2, c.b2) << c.name;
    }
}

TEST(TreeQueries, NullTreeAndBoundaries) {
    auto ts = small_treeseq({0, 0, 0, 1, 2}, {true, true, true, false, false},
                            whole(10, {{3, 0}, {3, 1}, {4, 3}, {4, 2}}));
    ASSERT_TRUE(ts);
    const rmx_id_t N = static_cast<rmx_id_t>(ts->num_nodes());
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), &ts->ts, 0), 0);
    // The buffer is sized in the null state, where no edges count towards the bound. A traversal
    // of the positioned tree could list more nodes, so a caller that adds one has to ask for the
    // bound again after moving.
    std::vector<rmx_id_t> nodes(rmx_tree_get_size_bound(tree.get()));
    rmx_size_t n;
    // Null tree: every sample its own root.
    ASSERT_EQ(rmx_tree_preorder(tree.get(), nodes.data(), &n), 0);
    EXPECT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n),
              (std::vector<rmx_id_t>{0, 1, 2}));
    ASSERT_EQ(rmx_tree_postorder(tree.get(), nodes.data(), &n), 0);
    EXPECT_EQ(std::vector<rmx_id_t>(nodes.begin(), nodes.begin() + n),
              (std::vector<rmx_id_t>{0, 1, 2}));
    double length;
    ASSERT_EQ(rmx_tree_get_total_branch_length(tree.get(), RMX_NULL, &length), 0);
    EXPECT_EQ(length, 0);
    rmx_size_t s;
    ASSERT_EQ(rmx_tree_sackin_index(tree.get(), &s), 0);
    EXPECT_EQ(s, 0u);
    double b2;
    // Three samples that are their own roots leave both indices undefined, while the Sackin index
    // is simply 0, as each leaf has depth 0.
    EXPECT_EQ(rmx_tree_colless_index(tree.get(), &s), RMX_ERR_UNDEFINED_MULTIROOT);
    EXPECT_EQ(rmx_tree_b2_index(tree.get(), 2, &b2), RMX_ERR_UNDEFINED_MULTIROOT);

    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    int depth;
    ASSERT_EQ(rmx_tree_get_depth(tree.get(), 4, &depth), 0);
    EXPECT_EQ(depth, 0);
    ASSERT_EQ(rmx_tree_get_depth(tree.get(), N, &depth), 0);
    EXPECT_EQ(depth, -1);
    double t;
    ASSERT_EQ(rmx_tree_get_time(tree.get(), N - 1, &t), 0);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(rmx_tree_get_time(tree.get(), N + 1, &t), RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_tree_get_time(tree.get(), -1, &t), RMX_ERR_NODE_OUT_OF_BOUNDS);
    rmx_id_t w;
    EXPECT_EQ(rmx_tree_get_mrca(tree.get(), 0, N + 1, &w), RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_tree_get_mrca(tree.get(), -1, 0, &w), RMX_ERR_NODE_OUT_OF_BOUNDS);
    ASSERT_EQ(rmx_tree_get_mrca(tree.get(), 2, N, &w), 0);
    EXPECT_EQ(w, N);
    // Although the virtual root is the common ancestor reported for any pair that includes it, it
    // does not count as an ancestor here: just the virtual root itself is its own descendant.
    for (rmx_id_t u = 0; u < N; u++) {
        EXPECT_FALSE(rmx_tree_is_descendant(tree.get(), u, N));
    }
    EXPECT_TRUE(rmx_tree_is_descendant(tree.get(), N, N));
    // This query returns a truth value and has no error code to give, so ids out of range answer
    // false.
    EXPECT_FALSE(rmx_tree_is_descendant(tree.get(), -1, 0));
    EXPECT_FALSE(rmx_tree_is_descendant(tree.get(), 0, N + 1));
    // The value -2 is used and not null because the traversals and the tracking take null as a
    // request for the whole forest. The parent query has no such meaning for null and refuses it,
    // which is checked by itself just below.
    const struct { rmx_id_t u; } bad[] = {{-2}, {N + 1}};
    rmx_id_t parent;
    EXPECT_EQ(rmx_tree_get_parent(tree.get(), RMX_NULL, &parent), RMX_ERR_NODE_OUT_OF_BOUNDS);
    for (auto b : bad) {
        rmx_id_t p;
        double x;
        rmx_size_t c;
        EXPECT_EQ(rmx_tree_get_parent(tree.get(), b.u, &p), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_get_branch_length(tree.get(), b.u, &x), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_get_depth(tree.get(), b.u, &depth), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_get_num_samples(tree.get(), b.u, &c), RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_preorder_from(tree.get(), b.u, nodes.data(), &c),
                  RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_postorder_from(tree.get(), b.u, nodes.data(), &c),
                  RMX_ERR_NODE_OUT_OF_BOUNDS);
        EXPECT_EQ(rmx_tree_track_descendant_samples(tree.get(), b.u), RMX_ERR_NODE_OUT_OF_BOUNDS);
    }
    // Lineages at a node's time count the branch above it, not those below.
    rmx_size_t lineages;
    // At time 1 the branches from samples 0 and 1 have just ended at node 3, leaving the one above
    // node 3 and the one above sample 2. At time 2 both have ended at node 4, the root, which has
    // no branch above it.
    ASSERT_EQ(rmx_tree_num_lineages(tree.get(), 1, &lineages), 0);
    EXPECT_EQ(lineages, 2u);
    ASSERT_EQ(rmx_tree_num_lineages(tree.get(), 2, &lineages), 0);
    EXPECT_EQ(lineages, 0u);
    EXPECT_EQ(rmx_tree_num_lineages(tree.get(), std::nan(""), &lineages), RMX_ERR_TIME_NONFINITE);
    EXPECT_EQ(rmx_tree_num_lineages(tree.get(), std::numeric_limits<double>::infinity(), &lineages),
              RMX_ERR_TIME_NONFINITE);

    // No roots at all: the postorder from the virtual root is the virtual root alone.
    Tree high;
    ASSERT_EQ(rmx_tree_init(high.get(), &ts->ts, 0), 0);
    // The tree has three samples, so no node can reach a threshold of 5, and the root list stays
    // empty on a positioned tree as well.
    ASSERT_EQ(rmx_tree_set_root_threshold(high.get(), 5), 0);
    ASSERT_EQ(rmx_tree_first(high.get()), 1);
    ASSERT_EQ(rmx_tree_postorder_from(high.get(), N, nodes.data(), &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(nodes[0], N);
    ASSERT_EQ(rmx_tree_preorder(high.get(), nodes.data(), &n), 0);
    EXPECT_EQ(n, 0u);
    rmx_tree_t empty;
    // A struct of zeros stands for a tree that was never initialised; its bound must be 0 and must
    // not be read through a missing tree sequence.
    std::memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(rmx_tree_get_size_bound(&empty), 0u);
}

} // namespace
