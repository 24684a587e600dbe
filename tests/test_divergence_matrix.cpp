// The divergence matrix against pairwise genotype differences and pairwise tree distances
// computed the slow way, and the relatedness vector against the relatedness matrix written
// out and multiplied by the weights.
#include "ramix/trees.h"

#include "sim/simulator.h"
#include "support/allocation_failures.h"
#include "support/expect_near.h"
#include "support/naive_matrix_stats.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"
#include "support/treeseq_fixtures.h"
#include "support/weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using rmx_test::Collection;
using rmx_test::expect_near_all;
using rmx_test::flat;
using rmx_test::random_weights;
using rmx_test::TreeSeq;

// Builds a tree sequence from hand-made or edited tables, indexes included. A failure is recorded
// with a non-fatal EXPECT and comes back as null, so callers follow up with ASSERT_NE before they
// touch the result.
std::unique_ptr<TreeSeq> from_tables(const rmx_table_collection_t &tables) {
    auto holder = std::make_unique<TreeSeq>();
    // The init function takes a non-const pointer, hence the cast; callers keep a const view of
    // their tables.
    const int ret = rmx_treeseq_init(&holder->ts, const_cast<rmx_table_collection_t *>(&tables),
                                     RMX_TS_INIT_BUILD_INDEXES);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// One seed fixes the whole case: the second seed passed on is derived from it as seed + 7, so a
// failing case can be rebuilt from the arguments alone.
std::unique_ptr<TreeSeq> simulated(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                   bool finite_sites) {
    return rmx_test::mutated_coalescent_treeseq(n, L, rho, mu, seed, seed + 7, finite_sites);
}

// The name goes into failure messages. The pointer may be null when building the genealogy failed,
// so tests check it before use.
struct Case {
    std::string name;
    std::unique_ptr<TreeSeq> t;
};

// Simulated genealogies of several sizes, and the awkward shapes: internal samples, several
// roots, isolated samples, stretches without edges, no samples at all.
std::vector<Case> genealogies() {
    std::vector<Case> out;
    for (uint64_t seed : {1, 2, 3, 4}) {
        // Seeds 1 to 4 give 7, 11, 15 and 19 samples. The even seeds also turn on finite_sites, so
        // both settings are covered.
        const auto n = static_cast<uint32_t>(3 + 4 * seed);
        out.push_back({"coalescent seed " + std::to_string(seed),
                       simulated(n, 30, 0.06, 0.1, seed, seed % 2 == 0)});
    }
    // With rho 0 there is no recombination, so a window boundary can cut this genealogy only
    // inside its single tree.
    out.push_back({"coalescent one tree", simulated(6, 10, 0, 0.5, 9, true)});
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        auto o = shape.options;
        // The same seed replaces whatever each shape's options held, so that the shapes are
        // reproducible between runs.
        o.seed = 23;
        out.push_back({"random " + shape.name, rmx_test::random_treeseq(o)});
    }
    return out;
}

// Windows over all of the genome, cutting trees at fractional positions, and over parts of it.
std::vector<std::vector<double>> window_lists(double L, std::mt19937_64 &rng) {
    // For L = 30 these are {0, 30}, {0, 10.25, 15, 30}, {15, 30} and {8, 18}: the full genome,
    // three uneven windows, the right half, and a stretch that touches neither end.
    std::vector<std::vector<double>> out = {
        {0, L}, {0, L / 3 + 0.25, L / 2, L}, {L / 2, L}, {L / 4 + 0.5, 0.6 * L}};
    // The random list starts at 0.1, not 0, and normally ends short of L, so sequence is left out
    // on both sides.
    std::vector<double> w = {0.1};
    while (true) {
        // The step is at least 0.5, which keeps the breakpoints strictly increasing. The
        // distribution needs 0.5 <= L / 4, so L must be 2 or more.
        const double next = w.back() + std::uniform_real_distribution<double>(0.5, L / 4)(rng);
        if (next >= L) {
            break;
        }
        w.push_back(next);
    }
    if (w.size() == 1) {
        w.push_back(L);
    }
    out.push_back(w);
    return out;
}

// Sample sets over the samples: one per sample, and several sets of several members (one
// member left out).
std::vector<std::vector<std::vector<rmx_id_t>>> set_layouts(const TreeSeq &t,
                                                            std::mt19937_64 &rng) {
    // This is a local copy, so the shuffle below does not disturb the tree sequence. The
    // singletons are collected first and therefore keep the tree sequence's own sample order.
    auto samples = t.samples();
    std::vector<std::vector<std::vector<rmx_id_t>>> out;
    std::vector<std::vector<rmx_id_t>> singletons;
    for (rmx_id_t u : samples) {
        singletons.push_back({u});
    }
    out.push_back(singletons);
    std::shuffle(samples.begin(), samples.end(), rng);
    // Below four samples the split could leave a set with no members, so only the singleton layout
    // is returned. With no samples at all that layout holds zero sets.
    if (samples.size() >= 4) {
        // With 7 samples a = 2 and b = 6: the first layout has sets of 2 and 4 and leaves out the
        // sample at index 6. The next layout uses that sample as a set of its own against the
        // first two, so big and small sets appear in both positions.
        const size_t a = samples.size() / 3, b = samples.size() - 1;
        out.push_back(
            {{samples.begin(), samples.begin() + a}, {samples.begin() + a, samples.begin() + b}});
        out.push_back({{samples[b]}, {samples.begin(), samples.begin() + a}});
    }
    return out;
}

// Result arrays are filled with this before a call. NaN compares unequal to everything, itself
// included, so an entry that was not written cannot pass an equality check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ divergence matrix

TEST(DivergenceMatrix, MatchesPairwiseDifferencesAndTreeDistances) {
    // One generator feeds both the windows and the set layouts. Its draws depend on the loop
    // order, so adding or moving a case changes the random inputs of the cases after it.
    std::mt19937_64 rng(5);
    for (const auto &c : genealogies()) {
        ASSERT_NE(c.t, nullptr) << c.name;
        const TreeSeq &t = *c.t;
        for (const auto &windows : window_lists(t.L(), rng)) {
            // W windows are given by W + 1 breakpoints.
            const rmx_size_t W = windows.size() - 1;
            // The layouts are drawn again for each window list, so the shuffled sets differ from
            // one list to the next.
            for (const auto &sets : set_layouts(t, rng)) {
                const size_t K = sets.size();
                std::vector<rmx_size_t> sizes;
                for (const auto &s : sets) {
                    sizes.push_back(s.size());
                }
                // The function takes the sets as one concatenated node list, and the sizes say
                // where to cut it. The order of sets in both vectors must therefore agree.
                const auto nodes = flat(sets);
                for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
                    for (bool span : {false, true}) {
                        const rmx_flags_t options = mode | (span ? RMX_STAT_SPAN_NORMALISE : 0);
                        const auto want = rmx_test::naive_divergence_matrix(
                            t.tables(), sets, windows, mode == RMX_STAT_BRANCH, span);
                        // The result starts as garbage: every value must be written.
                        std::vector<double> got(W * K * K, kNaN);
                        const std::string where =
                            c.name + " mode " + std::to_string(mode) + " K " + std::to_string(K) +
                            " windows " + std::to_string(W) + " span " + std::to_string(span);
                        // The output is W matrices of K x K, one after another. When a genealogy
                        // has no samples K is 0 and the output is empty; the call must still
                        // return 0.
                        ASSERT_EQ(rmx_treeseq_divergence_matrix(&t.ts, K, sizes.data(),
                                                                nodes.data(), W, windows.data(),
                                                                options, got.data()),
                                  0)
                            << where;
                        expect_near_all(got, want, where);
                    }
                }
            }
        }
    }
}

// Checks the three shorthand forms of the set arguments: both lists null, only the sizes null, and
// only the nodes null. The first two must give the same answer as singleton sets spelled out in
// sample order.
TEST(DivergenceMatrix, NullSetsAndSizesMeanTheSamplesOneByOne) {
    auto t = simulated(7, 20, 0.1, 0.2, 3, true);
    ASSERT_NE(t, nullptr);
    const auto samples = t->samples();
    const rmx_size_t n = samples.size();
    std::vector<std::vector<rmx_id_t>> singletons;
    for (rmx_id_t u : samples) {
        singletons.push_back({u});
    }
    const double L = t->L();
    const double windows[] = {0, L / 2, L};
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        // Computed once per mode, since both the first and the second call below have to reproduce
        // this matrix.
        const auto want = rmx_test::naive_divergence_matrix(t->tables(), singletons, {0, L / 2, L},
                                                            mode == RMX_STAT_BRANCH, false);
        std::vector<double> got(2 * n * n, kNaN);
        // num_sample_sets is not read when both lists are null.
        ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 999, nullptr, nullptr, 2, windows, mode,
                                                got.data()),
                  0);
        expect_near_all(got, want, "null sets and sizes");
        // A set with one member has no pair of distinct members, so its diagonal must be exactly 0
        // rather than 0 / 0. The index carries no window offset, so this looks at the first
        // window; the comparison above covers both.
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(got[i * n + i], 0);
        }
        // Explicit nodes, each its own set.
        std::fill(got.begin(), got.end(), kNaN);
        // Unlike the 999 above, the count has a meaning here: it tells how many nodes the list
        // holds.
        ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, n, nullptr, samples.data(), 2, windows,
                                                mode, got.data()),
                  0);
        expect_near_all(got, want, "null sizes");
        // Sizes over the tree sequence's own samples: {first three}, {the rest}.
        const rmx_size_t sizes[] = {3, n - 3};
        // The expected values use the single window {0, L}, because the call below passes zero
        // windows and a null pointer, which stands for the whole genome.
        const auto two = rmx_test::naive_divergence_matrix(
            t->tables(),
            {{samples.begin(), samples.begin() + 3}, {samples.begin() + 3, samples.end()}}, {0, L},
            mode == RMX_STAT_BRANCH, false);
        std::vector<double> got2(4, kNaN);
        // A null node list with sizes cuts up the tree sequence's own samples in order: 3 and then
        // 4 of the 7.
        ASSERT_EQ(
            rmx_treeseq_divergence_matrix(&t->ts, 2, sizes, nullptr, 0, nullptr, mode, got2.data()),
            0);
        expect_near_all(got2, two, "null sets");
    }
}

// Two samples under different roots, an internal sample, and an isolated sample:
//
//   time 3      4
//   time 2      |     3
//   time 1      2     |
//   time 0    0   1   5     6 (isolated)
//
// node 2 (a sample) has children 0 and 1; node 4 is above 2; node 3 above 5.
TEST(DivergenceMatrix, DistancesAcrossRootsAndInternalSamples) {
    Collection tables;
    tables.tc.sequence_length = 10;
    // Indexed by node id, so node 3 has time 2 and node 4 has time 3, as in the drawing.
    const double times[] = {0, 0, 1, 2, 3, 0, 0};
    const bool sample[] = {true, true, true, false, false, true, true};
    for (int u = 0; u < 7; u++) {
        // Adding a row returns the new row's id, or a negative error code, so the check is for 0
        // or more rather than for equality with 0.
        ASSERT_GE(rmx_node_table_add_row(&tables.tc.nodes, sample[u] ? RMX_NODE_IS_SAMPLE : 0,
                                         times[u], RMX_NULL, RMX_NULL, nullptr, 0),
                  0);
    }
    // Each pair is parent, then child. Node 6 is in no pair, which is what makes it isolated.
    const int edges[][2] = {{2, 0}, {2, 1}, {4, 2}, {3, 5}};
    for (const auto &e : edges) {
        ASSERT_GE(rmx_edge_table_add_row(&tables.tc.edges, 0, 10, e[0], e[1], nullptr, 0), 0);
    }
    // A mutation above 5 only: 5 differs from everyone, 6 (isolated) carries the ancestral
    // state like 0, 1 and 2.
    ASSERT_GE(rmx_site_table_add_row(&tables.tc.sites, 4, "A", 1, nullptr, 0), 0);
    // The mutation's time 1 lies between node 5 at time 0 and its parent, node 3, at time 2.
    ASSERT_GE(
        rmx_mutation_table_add_row(&tables.tc.mutations, 0, 5, RMX_NULL, 1, "T", 1, nullptr, 0), 0);
    // The edge under parent 4 (time 3) was added before the one under parent 3 (time 2), so the
    // rows are put in order before the tree sequence is built.
    ASSERT_EQ(rmx_table_collection_sort(&tables.tc, nullptr, 0), 0);
    auto t = from_tables(tables.tc);
    ASSERT_NE(t, nullptr);
    // Samples in id order: 0, 1, 2, 5, 6.
    const double d_branch[5][5] = {
        {0, 2, 1, 5, 3}, {2, 0, 1, 5, 3}, {1, 1, 0, 4, 2}, {5, 5, 4, 0, 2}, {3, 3, 2, 2, 0}};
    // The single site splits the samples into 5 and the rest. The row and column of sample 5, at
    // index 3, are therefore 1 and all other entries 0.
    const double d_site[5][5] = {
        {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {1, 1, 1, 0, 1}, {0, 0, 0, 1, 0}};
    std::vector<double> got(25, kNaN);
    // Span normalising divides by the length 10, which leaves plain tree distances. Samples under
    // different roots add up their paths to their own roots: 0 to 5 is 3 + 2 = 5. An isolated
    // sample contributes nothing, so 0 to 6 is 3 + 0 = 3. For an internal sample, 0 to 2 is just
    // the branch of length 1.
    ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 0, nullptr,
                                            RMX_STAT_BRANCH | RMX_STAT_SPAN_NORMALISE, got.data()),
              0);
    for (int i = 0; i < 5; i++) {
        for (int j = 0; j < 5; j++) {
            EXPECT_DOUBLE_EQ(got[i * 5 + j], d_branch[i][j]) << i << "," << j;
        }
    }
    // Options 0 means site mode without span normalising, so the one site counts as 1; normalised
    // it would be 1 / 10.
    ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 0, nullptr, 0, got.data()),
              0);
    for (int i = 0; i < 5; i++) {
        for (int j = 0; j < 5; j++) {
            EXPECT_DOUBLE_EQ(got[i * 5 + j], d_site[i][j]) << i << "," << j;
        }
    }
    // Sets {0, 1, 2} and {5, 6}: the diagonal averages ordered pairs of distinct members.
    const rmx_id_t nodes[] = {0, 1, 2, 5, 6};
    const rmx_size_t sizes[] = {3, 2};
    std::vector<double> two(4, kNaN);
    // Without span normalising the distances are multiplied by the sequence length 10, which is
    // the factor in the expected values below.
    ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 2, sizes, nodes, 0, nullptr, RMX_STAT_BRANCH,
                                            two.data()),
              0);
    // The distances are 2 for 0 and 1, and 1 each for 0 and 2 and for 1 and 2. Ordered pairs
    // double both the sum and the count, so 8 / 6 equals the 4 / 3 written here.
    EXPECT_DOUBLE_EQ(two[0], 10 * (2 + 1 + 1) / 3.0);
    // Between two sets, all 3 x 2 pairs count: 0 and 1 are each 5 from sample 5 and 3 from sample
    // 6, and sample 2 is 4 and 2 away.
    EXPECT_DOUBLE_EQ(two[1], 10 * (5 + 3 + 5 + 3 + 4 + 2) / 6.0);
    EXPECT_DOUBLE_EQ(two[2], two[1]);
    EXPECT_DOUBLE_EQ(two[3], 10 * 2);
}

TEST(DivergenceMatrix, EmptySetsGiveZeroNotNaN) {
    auto t = simulated(5, 10, 0.1, 0.5, 2, true);
    ASSERT_NE(t, nullptr);
    const rmx_id_t nodes[] = {0, 1, 2};
    // The sets are {0, 1}, {} and {2}. The empty one sits in the middle, so the set after it must
    // still start at the right place in the node list.
    const rmx_size_t sizes[] = {2, 0, 1};
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        std::vector<double> got(9, kNaN);
        ASSERT_EQ(
            rmx_treeseq_divergence_matrix(&t->ts, 3, sizes, nodes, 0, nullptr, mode, got.data()),
            0);
        // Column 1 and then row 1, all the entries that involve the empty set. They have no pairs
        // to average, so they must be 0 instead of 0 / 0.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got[i * 3 + 1], 0);
            EXPECT_EQ(got[3 + i], 0);
        }
        // Guards against a result that is zero throughout: {0, 1} against {2} has real pairs and
        // must stay positive.
        EXPECT_GT(got[0 * 3 + 2], 0);
    }
}

// Checks which error wins when several apply. Many cases carry faults that belong to later checks
// as well, so the expected code also pins the order: mode, polarisation, windows, node bounds,
// then sample status and duplicates.
TEST(DivergenceMatrix, ErrorsInOrder) {
    auto t = simulated(5, 10, 0.1, 0.5, 2, true);
    ASSERT_NE(t, nullptr);
    const double L = t->L();
    const double good[] = {0, L};
    // Valid although it covers neither end of the genome, so the case that uses it must get past
    // the window checks and fail on the node.
    const double partial[] = {1, L / 2};
    const double past_end[] = {0, L + 1};
    const double backwards[] = {0, L / 2, L / 4, L};
    struct ErrorCase {
        const char *name;
        rmx_flags_t options;
        rmx_size_t num_windows;
        const double *windows;
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> nodes;
        int expected;
    };
    const rmx_flags_t both = RMX_STAT_SITE | RMX_STAT_BRANCH;
    // The first case has an unsupported mode, two further modes, polarisation, no windows and a
    // negative node, yet must report the mode. Each of the next cases drops the leading fault,
    // which uncovers the next one. In the sample cases, node 5 is the first internal node, since
    // the 5 samples are nodes 0 to 4.
    const ErrorCase cases[] = {
        {"node mode first",
         RMX_STAT_NODE | both | RMX_STAT_POLARISED,
         0,
         good,
         {1},
         {-1},
         RMX_ERR_UNSUPPORTED_STAT_MODE},
        {"two modes", both | RMX_STAT_POLARISED, 0, good, {1}, {-1}, RMX_ERR_MULTIPLE_STAT_MODES},
        {"polarised", RMX_STAT_POLARISED, 0, good, {1}, {-1}, RMX_ERR_STAT_POLARISED_UNSUPPORTED},
        {"no windows", 0, 0, good, {1}, {-1}, RMX_ERR_BAD_NUM_WINDOWS},
        {"window past the end", 0, 1, past_end, {1}, {-1}, RMX_ERR_BAD_WINDOWS},
        {"windows backwards", 0, 3, backwards, {1}, {-1}, RMX_ERR_BAD_WINDOWS},
        {"node out of bounds", 0, 1, partial, {2}, {0, 1000}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"negative node", 0, 1, good, {2}, {0, -1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"not a sample", RMX_STAT_BRANCH, 1, good, {1, 1}, {0, 5}, RMX_ERR_BAD_SAMPLES},
        {"in two sets", 0, 1, good, {2, 1}, {0, 1, 0}, RMX_ERR_DUPLICATE_SAMPLE},
        {"twice in a set", RMX_STAT_BRANCH, 1, good, {3}, {2, 1, 2}, RMX_ERR_DUPLICATE_SAMPLE},
    };
    for (const auto &c : cases) {
        // Sized for four windows, more than the three that the largest case asks for.
        std::vector<double> result(c.sizes.size() * c.sizes.size() * 4, 0);
        EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, c.sizes.size(), c.sizes.data(),
                                                c.nodes.data(), c.num_windows, c.windows, c.options,
                                                result.data()),
                  c.expected)
            << c.name;
    }
    // Sizes that run past the tree sequence's own sample list are refused.
    const rmx_size_t too_many[] = {3, 3};
    // The tree sequence has 5 samples, and sizes 3 and 3 need 6.
    std::vector<double> result(4, 0);
    EXPECT_EQ(
        rmx_treeseq_divergence_matrix(&t->ts, 2, too_many, nullptr, 0, nullptr, 0, result.data()),
        RMX_ERR_BAD_PARAM_VALUE);
    // In 64-bit arithmetic UINT64_MAX + 2 wraps to 1, which is below 5. A check that only compared
    // the total of the sizes with the sample count would let this through.
    const rmx_size_t huge[] = {UINT64_MAX, 2};
    EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 2, huge, nullptr, 0, nullptr, 0, result.data()),
              RMX_ERR_BAD_PARAM_VALUE);
}

// Branch mode measures time, so it is refused when the time units are marked uncalibrated, unless
// the caller passes the permission flag. Site mode counts differences and needs no permission.
TEST(DivergenceMatrix, TimeUncalibratedBranchModeNeedsPermission) {
    Collection tables;
    sim::CoalescentParams p;
    p.num_samples = 4;
    p.sequence_length = 10;
    p.recombination_rate = 0.1;
    ASSERT_EQ(sim::coalescent(p, tables.get()), 0);
    ASSERT_EQ(sim::mutate(tables.get(), 0.5, 3, false), 0);
    // The length 12 is that of the word, without a terminator.
    ASSERT_EQ(rmx_table_collection_set_time_units(tables.get(), "uncalibrated", 12), 0);
    auto t = from_tables(tables.tc);
    ASSERT_NE(t, nullptr);
    // Four samples, each its own set, in one window: 4 x 4 values.
    std::vector<double> result(16, 0);
    EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 0, nullptr,
                                            RMX_STAT_BRANCH, result.data()),
              RMX_ERR_TIME_UNCALIBRATED);
    EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 0, nullptr,
                                            RMX_STAT_BRANCH | RMX_STAT_ALLOW_TIME_UNCALIBRATED,
                                            result.data()),
              0);
    EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 0, nullptr, RMX_STAT_SITE,
                                            result.data()),
              0);
    // The sets are checked before the time units.
    const rmx_id_t not_a_sample[] = {0, 6};
    // Both faults apply to this call, since node 6 is internal with 4 samples and the permission
    // flag is absent. The sample error must be the one returned.
    EXPECT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 2, nullptr, not_a_sample, 0, nullptr,
                                            RMX_STAT_BRANCH, result.data()),
              RMX_ERR_BAD_SAMPLES);
}

// ------------------------------------------------------------------ relatedness vector

TEST(RelatednessVector, MatchesTheRelatednessMatrixTimesTheWeights) {
    // A separate fixed seed drives the focal nodes, the windows and the weights, all drawn from
    // the same generator in loop order.
    std::mt19937_64 rng(11);
    for (const auto &c : genealogies()) {
        ASSERT_NE(c.t, nullptr) << c.name;
        const TreeSeq &t = *c.t;
        const auto samples = t.samples();
        // Focal nodes: the samples, and a mix of internal nodes, samples and a repeat.
        std::vector<std::vector<rmx_id_t>> focal_lists;
        if (!samples.empty()) {
            focal_lists.push_back(samples);
        }
        std::vector<rmx_id_t> mixed;
        // The test comes before the decrement, so the unsigned counter reaches 0 without wrapping.
        // Nodes are collected from the highest id down, which makes the focal list unsorted with
        // respect to the samples.
        for (rmx_size_t u = t.num_nodes(); u-- > 0;) {
            if (rng() % 3 == 0) {
                mixed.push_back(static_cast<rmx_id_t>(u));
            }
        }
        // Keeps the list from being empty. When the first draw already picked the last node, this
        // is also the repeat, and both entries must get the same values.
        mixed.push_back(static_cast<rmx_id_t>(t.num_nodes() - 1));
        focal_lists.push_back(mixed);
        for (const auto &windows : window_lists(t.L(), rng)) {
            const rmx_size_t num_windows = windows.size() - 1;
            // W is the number of weight columns here, not the number of windows as in the
            // divergence test.
            for (size_t W : {1, 3}) {
                // One row per sample with W columns, flattened row by row. The slow version takes
                // the rows and the library the flat array.
                const auto weights = random_weights(samples.size(), W, rng);
                const auto flat_weights = flat(weights);
                for (const auto &focal : focal_lists) {
                    // The first two entries name no mode, yet are compared with the same branch
                    // values as the third, so branch is the default of this function; for the
                    // divergence matrix the default is site. Centring is on unless
                    // RMX_STAT_NONCENTRED is set.
                    for (rmx_flags_t options :
                         {0u, RMX_STAT_NONCENTRED, RMX_STAT_BRANCH | RMX_STAT_SPAN_NORMALISE,
                          RMX_STAT_NONCENTRED | RMX_STAT_SPAN_NORMALISE}) {
                        const auto want = rmx_test::naive_relatedness_vector(
                            t.tables(), samples, weights, W, windows, focal,
                            (options & RMX_STAT_NONCENTRED) == 0,
                            (options & RMX_STAT_SPAN_NORMALISE) != 0);
                        // The layout is windows, then focal nodes, then weight columns.
                        std::vector<double> got(num_windows * focal.size() * W, kNaN);
                        const std::string where =
                            c.name + " windows " + std::to_string(num_windows) + " W " +
                            std::to_string(W) + " focal " + std::to_string(focal.size()) +
                            " options " + std::to_string(options);
                        ASSERT_EQ(rmx_treeseq_genetic_relatedness_vector(
                                      &t.ts, W, flat_weights.data(), num_windows, windows.data(),
                                      focal.size(), focal.data(), got.data(), options),
                                  0)
                            << where;
                        expect_near_all(got, want, where);
                    }
                }
            }
        }
    }
}

TEST(RelatednessVector, OnesNonCentredGiveTheBranchAreaAbove) {
    // 0 and 1 below 2 (time 1) below 3 (time 4) over [0, 10); 1 moves under 3 on [6, 10).
    Collection tables;
    tables.tc.sequence_length = 10;
    const double times[] = {0, 0, 1, 4};
    for (int u = 0; u < 4; u++) {
        ASSERT_GE(rmx_node_table_add_row(&tables.tc.nodes, u < 2 ? RMX_NODE_IS_SAMPLE : 0, times[u],
                                         RMX_NULL, RMX_NULL, nullptr, 0),
                  0);
    }
    // Only the edge above node 1 changes, at position 6. Node 2 keeps child 0 and stays below 3
    // throughout, but on [6, 10) it has one sample below it instead of two.
    ASSERT_GE(rmx_edge_table_add_row(&tables.tc.edges, 0, 10, 2, 0, nullptr, 0), 0);
    ASSERT_GE(rmx_edge_table_add_row(&tables.tc.edges, 0, 6, 2, 1, nullptr, 0), 0);
    ASSERT_GE(rmx_edge_table_add_row(&tables.tc.edges, 6, 10, 3, 1, nullptr, 0), 0);
    ASSERT_GE(rmx_edge_table_add_row(&tables.tc.edges, 0, 10, 3, 2, nullptr, 0), 0);
    ASSERT_EQ(rmx_table_collection_sort(&tables.tc, nullptr, 0), 0);
    auto t = from_tables(tables.tc);
    ASSERT_NE(t, nullptr);
    const double ones[] = {1, 1};
    // The boundary at 5 falls inside the first tree, and the tree change at 6 falls inside the
    // second window, so the sums have to be split at both places.
    const double windows[] = {0, 5, 10};
    // Node 2 is not a sample: focal nodes may be internal, while the weights belong to the samples
    // 0 and 1.
    const rmx_id_t focal[] = {0, 1, 2};
    std::vector<double> got(6, kNaN);
    // With weights of 1 and no centring, each branch above a focal node counts its length times
    // the number of samples below it, summed over the window.
    ASSERT_EQ(rmx_treeseq_genetic_relatedness_vector(&t->ts, 1, ones, 2, windows, 3, focal,
                                                     got.data(), RMX_STAT_NONCENTRED),
              0);
    // [0, 5): 0 and 1 each: 1 x 1 + 3 x 2 = 7 per unit; node 2: 3 x 2.
    EXPECT_DOUBLE_EQ(got[0], 35);
    EXPECT_DOUBLE_EQ(got[1], 35);
    EXPECT_DOUBLE_EQ(got[2], 30);
    // [5, 10): on [5, 6) as before; on [6, 10) 0: 1 x 1 + 3 x 1 = 4, 1: 4 x 1, 2: 3 x 1.
    EXPECT_DOUBLE_EQ(got[3], 7 + 16);
    EXPECT_DOUBLE_EQ(got[4], 7 + 16);
    EXPECT_DOUBLE_EQ(got[5], 6 + 12);
}

// As for the divergence matrix, the faults are stacked: nearly every case also has the focal node
// -1, so the expected codes show that the mode is checked first, then the windows, then the focal
// nodes.
TEST(RelatednessVector, Errors) {
    auto t = simulated(5, 10, 0.1, 0.5, 2, true);
    ASSERT_NE(t, nullptr);
    const double L = t->L();
    const double good[] = {0, L};
    const double past_end[] = {-1, L};
    const double weights[5] = {1, 2, 3, 4, 5};
    struct ErrorCase {
        const char *name;
        rmx_flags_t options;
        rmx_size_t num_windows;
        const double *windows;
        rmx_id_t focal;
        int expected;
    };
    // A count of 0 with a non-null pointer and a count of 1 with a null pointer are different
    // errors. The last case uses num_nodes itself, the smallest id that is out of bounds.
    const ErrorCase cases[] = {
        {"site mode", RMX_STAT_SITE, 0, nullptr, -1, RMX_ERR_UNSUPPORTED_STAT_MODE},
        {"node mode", RMX_STAT_NODE | RMX_STAT_BRANCH, 0, nullptr, -1,
         RMX_ERR_UNSUPPORTED_STAT_MODE},
        {"no windows", 0, 0, good, -1, RMX_ERR_BAD_NUM_WINDOWS},
        {"null windows", 0, 1, nullptr, -1, RMX_ERR_BAD_WINDOWS},
        {"window before 0", RMX_STAT_BRANCH, 1, past_end, -1, RMX_ERR_BAD_WINDOWS},
        {"focal node negative", 0, 1, good, -1, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"focal node too big", 0, 1, good, static_cast<rmx_id_t>(t->num_nodes()),
         RMX_ERR_NODE_OUT_OF_BOUNDS},
    };
    for (const auto &c : cases) {
        double result[2] = {kNaN, kNaN};
        // The first focal node is valid, so the bad one is found only if the whole list is
        // checked.
        const rmx_id_t focal[] = {0, c.focal};
        EXPECT_EQ(rmx_treeseq_genetic_relatedness_vector(&t->ts, 1, weights, c.num_windows,
                                                         c.windows, 2, focal, result, c.options),
                  c.expected)
            << c.name;
    }
}

TEST(RelatednessVector, DebugDumpShowsTheStateAtTheStartAndAfterEachWindow) {
    auto t = simulated(4, 10, 0.1, 0, 2, true);
    ASSERT_NE(t, nullptr);
    const double weights[] = {1, 0, 0, 0};
    const double windows[] = {0, 5, 10};
    const rmx_id_t focal[] = {0, 3};
    // Two windows times two focal nodes with one weight column.
    double plain[4], debug[4];
    ASSERT_EQ(
        rmx_treeseq_genetic_relatedness_vector(&t->ts, 1, weights, 2, windows, 2, focal, plain, 0),
        0);
    // Starts as a failure, so the check below passes only if the lambda ran and the call returned
    // 0.
    int ret = -1;
    const std::string text = rmx_test::printed([&](FILE *out) {
        // The debug stream is shared by the library, so the old one is put back before the lambda
        // returns; otherwise later debug output would go to a stream meant for this capture.
        FILE *old = rmx_get_debug_stream();
        rmx_set_debug_stream(out);
        ret = rmx_treeseq_genetic_relatedness_vector(&t->ts, 1, weights, 2, windows, 2, focal,
                                                     debug, RMX_DEBUG);
        rmx_set_debug_stream(old);
    });
    ASSERT_EQ(ret, 0);
    // Exact equality on purpose: printing the state must not change the arithmetic.
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(plain[k], debug[k]);
    }
    size_t count = 0;
    // Restarting one character after each match finds every occurrence of the heading.
    for (size_t at = text.find("Matvec state:\n"); at != std::string::npos;
         at = text.find("Matvec state:\n", at + 1)) {
        count++;
    }
    // One dump at the start and one after each of the two windows.
    EXPECT_EQ(count, 3u) << text;
    const std::string options = "options = " + std::to_string(static_cast<int>(RMX_DEBUG));
    // Each fragment is searched for on its own, so this checks the layout and the positions 0, 5
    // and 10 but not the order of the dumps. The numbers in the node table are left open.
    for (const std::string &part :
         {options + "\nposition = 0.000000\nfocal nodes = 2: [",
          std::string("position = 5.000000\n"), std::string("position = 10.000000\n"),
          std::string("tree_pos:\nTree position state\nindex = 0\n"), std::string("samples = 4: ["),
          std::string("]\nnode\tparent\tx\tv\tw\n0\t")}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

// ------------------------------------------------------------------ shared

TEST(MatrixStats, ReusedResultsAndEditedTables) {
    // The same result arrays across calls with different options, then the tables edited
    // (a sample made internal, sites dropped) and the statistics run again.
    auto t = simulated(8, 30, 0.1, 0.3, 6, true);
    ASSERT_NE(t, nullptr);
    const double L = t->L();
    const std::vector<double> windows = {0, L / 3, L};
    // Sized for the second round, when there are 9 samples: two windows of 9 x 9 values and two
    // windows of 9. The first round has 8 samples and fills only the front part.
    std::vector<double> matrix(2 * 81), vec(2 * 9);
    std::mt19937_64 rng(2);
    const auto weights = random_weights(8, 1, rng);
    for (int round = 0; round < 2; round++) {
        const auto samples = t->samples();
        std::vector<std::vector<rmx_id_t>> singletons;
        for (rmx_id_t u : samples) {
            singletons.push_back({u});
        }
        const rmx_size_t n = samples.size();
        // Branch mode comes back after site mode, and the array is not cleared in between. Values
        // left by the previous call would show up as a mismatch if a call added to them instead of
        // overwriting.
        for (rmx_flags_t mode : {RMX_STAT_BRANCH, RMX_STAT_SITE, RMX_STAT_BRANCH}) {
            ASSERT_EQ(rmx_treeseq_divergence_matrix(&t->ts, 0, nullptr, nullptr, 2, windows.data(),
                                                    mode, matrix.data()),
                      0);
            // Results are packed by the current n, so only the first 2 * n * n values belong to
            // this call: 128 of 162 in the first round.
            expect_near_all({matrix.begin(), matrix.begin() + 2 * n * n},
                            rmx_test::naive_divergence_matrix(t->tables(), singletons, windows,
                                                              mode == RMX_STAT_BRANCH, false),
                            "round " + std::to_string(round));
        }
        // Drawn anew each round, since the number of rows has to follow the number of samples.
        const auto w = flat(random_weights(n, 1, rng));
        // The centred form runs before and after the non-centred one, so a leftover from either
        // would be noticed.
        for (rmx_flags_t options : {0u, RMX_STAT_NONCENTRED, 0u}) {
            ASSERT_EQ(rmx_treeseq_genetic_relatedness_vector(&t->ts, 1, w.data(), 2, windows.data(),
                                                             n, samples.data(), vec.data(),
                                                             options),
                      0);
            // The slow version wants one row per sample, so the flat single column is turned back
            // into rows of one value.
            std::vector<std::vector<double>> rows;
            for (double x : w) {
                rows.push_back({x});
            }
            expect_near_all(
                {vec.begin(), vec.begin() + 2 * n},
                rmx_test::naive_relatedness_vector(t->tables(), samples, rows, 1, windows, samples,
                                                   (options & RMX_STAT_NONCENTRED) == 0, false),
                "round " + std::to_string(round));
        }
        // Node 8 (the first internal node) becomes a sample; the sites go.
        Collection edited;
        // The edit is made on a copy, because the current tree sequence is still alive and its
        // tables must not change under it.
        ASSERT_EQ(edited.copy_from(*t->tables()), 0);
        edited.tc.nodes.flags[8] |= RMX_NODE_IS_SAMPLE;
        // Mutations refer to sites by id, so they go first. With no sites left, site mode must
        // give zeros in the next round.
        ASSERT_EQ(rmx_mutation_table_clear(&edited.tc.mutations), 0);
        ASSERT_EQ(rmx_site_table_clear(&edited.tc.sites), 0);
        // The new tree sequence is used in the next round, after the edited tables have been
        // destroyed, so it must not depend on them.
        t = from_tables(edited.tc);
        ASSERT_NE(t, nullptr);
    }
    (void)weights;
}

// Runs each statistic under simulated allocation failures. The inputs and the result array are set
// up outside the lambdas, so the allocations made during a call are the library's own.
TEST(MatrixStats, AllocationFailuresAreReportedAndLeakNothing) {
    auto t = simulated(6, 20, 0.1, 0.3, 4, true);
    ASSERT_NE(t, nullptr);
    const double L = t->L();
    // Starting at 1 makes the calls handle a stretch before the first window too.
    const double windows[] = {1, L / 2, L};
    const rmx_id_t nodes[] = {0, 1, 2, 3, 4};
    const rmx_size_t sizes[] = {2, 3};
    // Six samples with two weight columns each.
    const double weights[] = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
    const rmx_id_t focal[] = {0, 7, 10};
    // Two windows, three focal nodes and two columns give 12 values, which also leaves room for
    // the 2 x 2 x 2 of the divergence matrix.
    std::vector<double> result(2 * 3 * 2);
    auto each = [](const std::function<int()> &call) {
        EXPECT_EQ(rmx_test::check_allocation_failures(call), "");
    };
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        each([&] {
            return rmx_treeseq_divergence_matrix(&t->ts, 2, sizes, nodes, 2, windows, mode,
                                                 result.data());
        });
    }
    each([&] {
        return rmx_treeseq_genetic_relatedness_vector(&t->ts, 2, weights, 2, windows, 3, focal,
                                                      result.data(), 0);
    });
}

} // namespace
