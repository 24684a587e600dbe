// Pair coalescence counts, quantiles and rates against the most recent common ancestor of every
// pair found in trees rebuilt from the edge table, over simulated and awkward genealogies.
#include "ramix/trees.h"

#include "support/allocation_failures.h"
#include "support/naive_pair_coalescence.h"
#include "support/owned_tables.h"
#include "support/treeseq_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using rmx_test::NaivePairCoalescence;
using rmx_test::TreeSeq;

// The sets as the library takes them.
struct FlatSets {
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> nodes;
};

FlatSets flatten(const std::vector<std::vector<rmx_id_t>> &sets) {
    FlatSets f;
    for (const auto &s : sets) {
        f.sizes.push_back(s.size());
        f.nodes.insert(f.nodes.end(), s.begin(), s.end());
    }
    return f;
}

// The engine's weights and times of every (window, pair), side by side.
int capture(rmx_size_t num_bins, const double *weights, const double *times, rmx_size_t,
            double *output, void *) {
    std::copy(weights, weights + num_bins, output);
    std::copy(times, times + num_bins, output + num_bins);
    return 0;
}

rmx_flags_t options_of(const NaivePairCoalescence &r) {
    return (r.span_normalise ? RMX_STAT_SPAN_NORMALISE : 0) |
           (r.pair_normalise ? RMX_STAT_PAIR_NORMALISE : 0);
}

rmx_test::PairCoalescenceValues engine(const TreeSeq &t, const NaivePairCoalescence &r) {
    const FlatSets f = flatten(r.sets);
    const size_t W = r.windows.size() - 1, T = r.pairs.size() / 2, B = r.num_bins;
    std::vector<double> out(W * T * 2 * B, -1);
    const int ret = rmx_treeseq_pair_coalescence_stat(
        &t.ts, f.sizes.size(), f.sizes.data(), f.nodes.data(), T, r.pairs.data(), W,
        r.windows.data(), B, r.bin_map.data(), capture, 2 * B, nullptr, options_of(r), out.data());
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    rmx_test::PairCoalescenceValues v;
    for (size_t k = 0; k < W * T; k++) {
        v.weights.insert(v.weights.end(), out.begin() + 2 * B * k, out.begin() + 2 * B * k + B);
        v.times.insert(v.times.end(), out.begin() + 2 * B * k + B, out.begin() + 2 * B * (k + 1));
    }
    return v;
}

// Values agree to rounding; where the naive value is exactly 0 or NaN, so is the engine's (a bin
// without pairs must not pick up a rounding residue and a made-up mean time).
void expect_same(const std::vector<double> &got, const std::vector<double> &want,
                 const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " value " << i << ": " << got[i];
        } else if (want[i] == 0 || std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << what << " value " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[i])) << what << " value " << i;
        }
    }
}

std::vector<double> tree_breakpoints(const TreeSeq &t) {
    const double *b = rmx_treeseq_get_breakpoints(&t.ts);
    return std::vector<double>(b, b + rmx_treeseq_get_num_trees(&t.ts) + 1);
}

// Whole genome, cuts that fall inside trees (one at a third of the genome, not a breakpoint in
// general) and one window per tree, so that every window boundary is a breakpoint.
std::vector<std::vector<double>> window_cases(const TreeSeq &t) {
    const double L = t.L();
    std::vector<std::vector<double>> out = {{0, L}, {0, L / 3, L * 0.71, L}};
    out.push_back(tree_breakpoints(t));
    return out;
}

// Each node its own bin; bins by time with some nodes ignored; everything in one bin.
std::vector<std::pair<rmx_size_t, std::vector<rmx_id_t>>> bin_cases(const TreeSeq &t) {
    const rmx_size_t N = t.num_nodes();
    const double *time = t.tables()->nodes.time;
    std::vector<rmx_id_t> by_node(N), by_time(N), one(N, 0);
    const double top = rmx_treeseq_get_max_time(&t.ts);
    for (rmx_size_t u = 0; u < N; u++) {
        by_node[u] = static_cast<rmx_id_t>(u);
        by_time[u] = u % 5 == 3 ? RMX_NULL : std::min(3, static_cast<rmx_id_t>(time[u] / top * 3));
    }
    return {{N, by_node}, {4, by_time}, {1, one}};
}

// Sets dealt round-robin from the samples (internal samples included), with pairs within and
// between sets in both orders.
NaivePairCoalescence dealt(const TreeSeq &t, size_t num_sets) {
    NaivePairCoalescence r;
    r.sets.resize(num_sets);
    const auto samples = t.samples();
    for (size_t j = 0; j < samples.size(); j++) {
        r.sets[j % num_sets].push_back(samples[j]);
    }
    r.pairs = {0, 0};
    if (num_sets > 1) {
        r.pairs.insert(r.pairs.end(), {0, 1, 1, 0, 1, 1});
    }
    if (num_sets > 2) {
        r.pairs.insert(r.pairs.end(), {2, 0, 2, 2});
    }
    return r;
}

std::unique_ptr<TreeSeq> coalescent(uint32_t n, double L, double rho, uint64_t seed,
                                    bool discrete) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rho;
    p.seed = seed;
    p.discrete_genome = discrete;
    return rmx_test::coalescent_treeseq(p);
}

struct Genealogy {
    std::string name;
    std::unique_ptr<TreeSeq> t;
};

std::vector<Genealogy> genealogies() {
    std::vector<Genealogy> out;
    for (uint64_t seed : {1, 2, 3}) {
        out.push_back({"discrete coalescent " + std::to_string(seed),
                       coalescent(5 + 4 * static_cast<uint32_t>(seed), 60, 0.03, seed, true)});
    }
    // Continuous breakpoints over a long genome: windows per tree meet the accumulators at
    // positions that are not round numbers.
    out.push_back({"continuous coalescent", coalescent(9, 1e6, 1e-5, 7, false)});
    out.push_back({"one tree", coalescent(6, 10, 0, 4, false)});
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        auto o = shape.options;
        o.seed = 23;
        out.push_back({"random " + shape.name, rmx_test::random_treeseq(o)});
    }
    return out;
}

TEST(PairCoalescence, MatchesNaiveOverGenealogies) {
    for (const auto &g : genealogies()) {
        ASSERT_TRUE(g.t) << g.name;
        const TreeSeq &t = *g.t;
        for (size_t num_sets : {1, 2, 3}) {
            if (num_sets > t.num_samples()) {
                continue;
            }
            NaivePairCoalescence r = dealt(t, num_sets);
            for (const auto &windows : window_cases(t)) {
                r.windows = windows;
                for (const auto &bins : bin_cases(t)) {
                    r.num_bins = bins.first;
                    r.bin_map = bins.second;
                    for (int norm = 0; norm < 4; norm++) {
                        r.span_normalise = (norm & 1) != 0;
                        r.pair_normalise = (norm & 2) != 0;
                        const std::string what = g.name + ", " + std::to_string(num_sets) +
                                                 " sets, " + std::to_string(windows.size() - 1) +
                                                 " windows, " + std::to_string(r.num_bins) +
                                                 " bins, normalisation " + std::to_string(norm);
                        const auto want = rmx_test::naive_pair_coalescence(t.tables(), r);
                        const auto got = engine(t, r);
                        expect_same(got.weights, want.weights, what + " weights");
                        expect_same(got.times, want.times, what + " times");
                        if (HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

// The counts front end is the engine's weights; quantiles and rates are their summaries under
// both normalisations, whatever the caller's options.
TEST(PairCoalescence, FrontEndsSummariseTheNaiveDistribution) {
    for (uint64_t seed : {3, 8, 13}) {
        auto g = coalescent(10, 80, 0.02, seed, seed % 2 == 0);
        ASSERT_TRUE(g);
        const TreeSeq &t = *g;
        const rmx_size_t N = t.num_nodes();
        const double *time = t.tables()->nodes.time;
        const double top = rmx_treeseq_get_max_time(&t.ts);
        const std::vector<double> time_windows = {0, top / 8, top / 3, top * 0.6, INFINITY};
        const rmx_size_t B = time_windows.size() - 1;
        NaivePairCoalescence r = dealt(t, 2);
        r.num_bins = B;
        r.bin_map.resize(N);
        for (rmx_size_t u = 0; u < N; u++) {
            r.bin_map[u] = static_cast<rmx_id_t>(
                std::upper_bound(time_windows.begin(), time_windows.end(), time[u]) -
                time_windows.begin() - 1);
        }
        const FlatSets f = flatten(r.sets);
        const rmx_size_t T = r.pairs.size() / 2;
        for (const auto &windows : window_cases(t)) {
            r.windows = windows;
            const rmx_size_t W = windows.size() - 1;
            for (rmx_flags_t options : {0u, RMX_STAT_SPAN_NORMALISE | RMX_STAT_PAIR_NORMALISE}) {
                r.span_normalise = r.pair_normalise = options != 0;
                std::vector<double> counts(W * T * B);
                ASSERT_EQ(rmx_treeseq_pair_coalescence_counts(
                              &t.ts, 2, f.sizes.data(), f.nodes.data(), T, r.pairs.data(), W,
                              windows.data(), B, r.bin_map.data(), options, counts.data()),
                          0);
                expect_same(counts, rmx_test::naive_pair_coalescence(t.tables(), r).weights,
                            "counts");
            }
            // The caller's options do not matter to the summaries.
            r.span_normalise = r.pair_normalise = true;
            const auto naive = rmx_test::naive_pair_coalescence(t.tables(), r);
            // Away from the simple fractions that a few pairs make, where rounding could tip a tie.
            const std::vector<double> quantiles = {0, 0.1234, 0.4321, 0.7777, 0.99, 1};
            std::vector<double> got(W * T * quantiles.size()), rates(W * T * B);
            ASSERT_EQ(rmx_treeseq_pair_coalescence_quantiles(
                          &t.ts, 2, f.sizes.data(), f.nodes.data(), T, r.pairs.data(), W,
                          windows.data(), B, r.bin_map.data(), quantiles.size(), quantiles.data(),
                          0, got.data()),
                      0);
            ASSERT_EQ(rmx_treeseq_pair_coalescence_rates(&t.ts, 2, f.sizes.data(), f.nodes.data(),
                                                         T, r.pairs.data(), W, windows.data(), B,
                                                         r.bin_map.data(), time_windows.data(),
                                                         RMX_STAT_SPAN_NORMALISE, rates.data()),
                      0);
            std::vector<double> want_q, want_r;
            for (rmx_size_t k = 0; k < W * T; k++) {
                const auto q = rmx_test::naive_coalescence_quantiles(
                    &naive.weights[k * B], &naive.times[k * B], B, quantiles);
                const auto c = rmx_test::naive_coalescence_rates(&naive.weights[k * B],
                                                                 &naive.times[k * B], time_windows);
                want_q.insert(want_q.end(), q.begin(), q.end());
                want_r.insert(want_r.end(), c.begin(), c.end());
            }
            expect_same(got, want_q, "quantiles seed " + std::to_string(seed));
            expect_same(rates, want_r, "rates seed " + std::to_string(seed));
        }
    }
}

// ---------------------------------------------------------------- small genealogies

using Edge = rmx_test::SmallEdge;

// Nodes of the given times (sample flags where asked) and edges, over [0, L).
std::unique_ptr<TreeSeq> build(double L, const std::vector<double> &times,
                               const std::vector<bool> &sample, const std::vector<Edge> &edges) {
    auto t = rmx_test::small_treeseq(times, sample, edges, L);
    EXPECT_TRUE(t);
    return t;
}

std::vector<double> counts(const TreeSeq &t, const std::vector<std::vector<rmx_id_t>> &sets,
                           const std::vector<rmx_id_t> &pairs, const std::vector<double> &windows,
                           rmx_size_t num_bins, const std::vector<rmx_id_t> &bin_map,
                           rmx_flags_t options) {
    const FlatSets f = flatten(sets);
    const rmx_size_t T = pairs.size() / 2, W = windows.size() - 1;
    std::vector<double> out(W * T * num_bins, -1);
    const int ret = rmx_treeseq_pair_coalescence_counts(
        &t.ts, f.sizes.size(), f.sizes.data(), f.nodes.data(), T, pairs.data(), W, windows.data(),
        num_bins, bin_map.data(), options, out.data());
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return out;
}

constexpr rmx_flags_t kBoth = RMX_STAT_SPAN_NORMALISE | RMX_STAT_PAIR_NORMALISE;

TEST(PairCoalescence, OnePairOneTree) {
    auto t = build(10, {0, 0, 1}, {true, true, false}, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    ASSERT_TRUE(t);
    const std::vector<rmx_id_t> map = {RMX_NULL, RMX_NULL, 0};
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 10}, 1, map, 0), std::vector<double>{10});
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 10}, 1, map, kBoth), std::vector<double>{1});
    // Mode bits mean nothing here, all three at once included.
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 10}, 1, map,
                     RMX_STAT_SITE | RMX_STAT_BRANCH | RMX_STAT_NODE | RMX_STAT_POLARISED),
              std::vector<double>{10});
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 4, 10}, 1, map, 0), (std::vector<double>{4, 6}));
    // One sample per set: the pair between them; none within either.
    EXPECT_EQ(counts(*t, {{0}, {1}}, {0, 1, 0, 0}, {0, 10}, 1, map, kBoth),
              (std::vector<double>{1, 0}));
}

// Within a set the pairs are unordered, n (n - 1) / 2 of them; between sets n_i n_j.
TEST(PairCoalescence, PairsWithinAndBetweenSets) {
    std::vector<Edge> edges;
    for (rmx_id_t c = 0; c < 5; c++) {
        edges.push_back({0, 4, 5, c});
    }
    auto t = build(4, {0, 0, 0, 0, 0, 3}, {true, true, true, true, true, false}, edges);
    ASSERT_TRUE(t);
    const std::vector<rmx_id_t> map = {RMX_NULL, RMX_NULL, RMX_NULL, RMX_NULL, RMX_NULL, 0};
    const std::vector<rmx_id_t> pairs = {0, 0, 0, 1, 1, 0, 1, 1};
    EXPECT_EQ(counts(*t, {{0, 1, 2}, {3, 4}}, pairs, {0, 4}, 1, map, 0),
              (std::vector<double>{12, 24, 24, 4}));
    EXPECT_EQ(counts(*t, {{0, 1, 2}, {3, 4}}, pairs, {0, 4}, 1, map, RMX_STAT_PAIR_NORMALISE),
              (std::vector<double>{4, 4, 4, 4}));
}

// Node 2 is a sample above samples 0 and 1: its pairs with them have no two lineages meeting
// and are not counted anywhere, so the pair-normalised weights add up to less than 1.
TEST(PairCoalescence, InternalSampleDoesNotCoalesceWithItsDescendants) {
    auto t = build(10, {0, 0, 1, 0, 2}, {true, true, true, true, false},
                   {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    ASSERT_TRUE(t);
    const std::vector<rmx_id_t> by_node = {0, 1, 2, 3, 4};
    // Pairs of {0, 1, 2, 3}: (0,1) at node 2; (0,3) (1,3) (2,3) at node 4; (0,2) (1,2) nowhere.
    for (const std::vector<double> &windows :
         std::vector<std::vector<double>>{{0, 10}, {0, 2.5, 10}}) {
        const auto got = counts(*t, {{0, 1, 2, 3}}, {0, 0}, windows, 5, by_node, kBoth);
        for (size_t w = 0; w + 1 < windows.size(); w++) {
            EXPECT_DOUBLE_EQ(got[w * 5 + 2], 1.0 / 6);
            EXPECT_DOUBLE_EQ(got[w * 5 + 4], 0.5);
        }
    }
    // Between sets: 2 against {0, 1} nowhere, against 3 at node 4.
    EXPECT_EQ(counts(*t, {{2}, {0, 1, 3}}, {0, 1}, {0, 10}, 5, by_node, RMX_STAT_PAIR_NORMALISE),
              (std::vector<double>{0, 0, 0, 0, 10.0 / 3}));
    // Only the sample and its descendants: nothing coalesces, in one window or several.
    EXPECT_EQ(counts(*t, {{0, 2}}, {0, 0}, {0, 5, 10}, 5, by_node, 0),
              (std::vector<double>(10, 0)));
}

// Stretches without edges leave the span normalisation; a window entirely without edges
// normalises to 0 weights and NaN times.
TEST(PairCoalescence, EmptyTrees) {
    auto t = build(10, {0, 0, 1}, {true, true, false},
                   {{2, 5, 2, 0}, {2, 5, 2, 1}, {7, 9, 2, 0}, {7, 9, 2, 1}});
    ASSERT_TRUE(t);
    const std::vector<rmx_id_t> map = {RMX_NULL, RMX_NULL, 0};
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 3, 8, 10}, 1, map, kBoth),
              (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 10}, 1, map, RMX_STAT_SPAN_NORMALISE),
              std::vector<double>{1});
    EXPECT_EQ(counts(*t, {{0, 1}}, {0, 0}, {0, 1, 5.5, 6, 10}, 1, map, kBoth),
              (std::vector<double>{0, 1, 0, 1}));
    const FlatSets f = flatten({{0, 1}});
    const rmx_id_t pair[] = {0, 0};
    const double windows[] = {0, 1, 10};
    double out[4];
    ASSERT_EQ(rmx_treeseq_pair_coalescence_stat(&t->ts, 1, f.sizes.data(), f.nodes.data(), 1, pair,
                                                2, windows, 1, map.data(), capture, 2, nullptr,
                                                kBoth, out),
              0);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 1);
}

int fail_with_seven(rmx_size_t, const double *, const double *, rmx_size_t, double *, void *) {
    return 7;
}

TEST(PairCoalescence, SummaryErrorStopsTheStatistic) {
    auto t = build(10, {0, 0, 1}, {true, true, false}, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    ASSERT_TRUE(t);
    const rmx_size_t size[] = {2};
    const rmx_id_t nodes[] = {0, 1}, pair[] = {0, 0}, map[] = {0, 0, 0};
    const double windows[] = {0, 10};
    double out[1];
    EXPECT_EQ(rmx_treeseq_pair_coalescence_stat(&t->ts, 1, size, nodes, 1, pair, 1, windows, 1, map,
                                                fail_with_seven, 1, nullptr, 0, out),
              7);
}

// Quantile 1 takes the last bin with weight even though ten weights of 0.1 add up to just
// below 1; a quantile between two bins takes the later one.
TEST(PairCoalescence, QuantilesAtTheTop) {
    std::vector<double> times = {0, 0};
    std::vector<bool> sample = {true, true};
    std::vector<Edge> edges;
    std::vector<rmx_id_t> map = {RMX_NULL, RMX_NULL};
    for (int k = 0; k < 10; k++) {
        times.push_back(k + 1);
        sample.push_back(false);
        edges.push_back({double(k), k + 1.0, 2 + k, 0});
        edges.push_back({double(k), k + 1.0, 2 + k, 1});
        map.push_back(k);
    }
    auto t = build(10, times, sample, edges);
    ASSERT_TRUE(t);
    const rmx_size_t size[] = {2};
    const rmx_id_t nodes[] = {0, 1}, pair[] = {0, 0};
    const double windows[] = {0, 10}, quantiles[] = {0, 0.45, 0.5001, 1};
    double out[4];
    ASSERT_EQ(rmx_treeseq_pair_coalescence_quantiles(&t->ts, 1, size, nodes, 1, pair, 1, windows,
                                                     10, map.data(), 4, quantiles, 0, out),
              0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(out[2], 6);
    EXPECT_EQ(out[3], 10);
    // Without any coalescence every quantile is unknown.
    const std::vector<rmx_id_t> none(12, RMX_NULL);
    ASSERT_EQ(rmx_treeseq_pair_coalescence_quantiles(&t->ts, 1, size, nodes, 1, pair, 1, windows,
                                                     10, none.data(), 4, quantiles, 0, out),
              0);
    for (double q : out) {
        EXPECT_TRUE(std::isnan(q));
    }
}

TEST(PairCoalescence, Rates) {
    auto t = build(10, {0, 0, 1}, {true, true, false}, {{0, 10, 2, 0}, {0, 10, 2, 1}});
    ASSERT_TRUE(t);
    const rmx_size_t size[] = {2};
    const rmx_id_t nodes[] = {0, 1}, pair[] = {0, 0};
    const double windows[] = {0, 10};
    // One time window: the rate is 1 / mean time; the root in the second of three: no
    // coalescence before it, 1 / (1 - 0.5) in it, nothing after it.
    const rmx_id_t map_one[] = {0, 0, 0}, map_three[] = {0, 0, 1};
    const double one[] = {0, INFINITY}, three[] = {0, 0.5, 4, INFINITY};
    double out[3];
    ASSERT_EQ(rmx_treeseq_pair_coalescence_rates(&t->ts, 1, size, nodes, 1, pair, 1, windows, 1,
                                                 map_one, one, 0, out),
              0);
    EXPECT_EQ(out[0], 1);
    ASSERT_EQ(rmx_treeseq_pair_coalescence_rates(&t->ts, 1, size, nodes, 1, pair, 1, windows, 3,
                                                 map_three, three, 0, out),
              0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 2);
    EXPECT_TRUE(std::isnan(out[2]));
}

// ---------------------------------------------------------------- errors

// Every argument of a call, valid to begin with; each error case spoils some of them.
struct Call {
    explicit Call(const TreeSeq *ts) : t(ts) {}
    const TreeSeq *t;
    std::vector<rmx_size_t> sizes = {2, 1};
    std::vector<rmx_id_t> nodes = {0, 1, 2};
    std::vector<rmx_id_t> pairs = {0, 1, 1, 1};
    std::vector<double> windows;
    rmx_size_t num_bins = 2;
    std::vector<rmx_id_t> map;
    std::vector<double> quantiles = {0.25, 0.5};
    std::vector<double> time_windows = {0, 1.5, INFINITY};
    rmx_size_t num_time_windows = 2;

    rmx_size_t num_windows() const { return windows.size() - 1; }
    int stat() {
        std::vector<double> out(num_windows() * pairs.size() / 2 * 2 * num_bins);
        return rmx_treeseq_pair_coalescence_stat(&t->ts, sizes.size(), sizes.data(), nodes.data(),
                                                 pairs.size() / 2, pairs.data(), num_windows(),
                                                 windows.data(), num_bins, map.data(), capture,
                                                 2 * num_bins, nullptr, 0, out.data());
    }
    int quantile() {
        std::vector<double> out(num_windows() * pairs.size() / 2 * quantiles.size());
        return rmx_treeseq_pair_coalescence_quantiles(
            &t->ts, sizes.size(), sizes.data(), nodes.data(), pairs.size() / 2, pairs.data(),
            num_windows(), windows.data(), num_bins, map.data(), quantiles.size(), quantiles.data(),
            0, out.data());
    }
    int rates() {
        std::vector<double> out(num_windows() * pairs.size() / 2 * num_time_windows);
        return rmx_treeseq_pair_coalescence_rates(&t->ts, sizes.size(), sizes.data(), nodes.data(),
                                                  pairs.size() / 2, pairs.data(), num_windows(),
                                                  windows.data(), num_time_windows, map.data(),
                                                  time_windows.data(), 0, out.data());
    }
};

// Four samples at time 0, an internal node at 1 and a root at 2, in one tree.
std::unique_ptr<TreeSeq> error_fixture() {
    return build(8, {0, 0, 0, 0, 1, 2}, {true, true, true, true, false, false},
                 {{0, 8, 4, 0}, {0, 8, 4, 1}, {0, 8, 5, 2}, {0, 8, 5, 3}, {0, 8, 5, 4}});
}

// Each step makes one more argument good: the call reports the first bad argument in order,
// and once all are good it succeeds.
void expect_in_order(Call c, const std::function<int(Call &)> &run,
                     const std::vector<std::pair<int, std::function<void(Call &)>>> &steps) {
    for (const auto &step : steps) {
        EXPECT_EQ(run(c), step.first) << rmx_strerror(run(c));
        step.second(c);
    }
    EXPECT_EQ(run(c), 0);
}

TEST(PairCoalescence, EngineErrorsInOrder) {
    auto t = error_fixture();
    ASSERT_TRUE(t);
    Call c(t.get());
    // All bad at once.
    c.windows = {0, 4, 7};
    c.pairs = {0, 2, 1, 1};
    c.sizes = {2, 0};
    c.map = {0, 0, -2, 0, 1, 5};
    c.num_bins = 0;
    c.nodes = {0, 0};
    expect_in_order(c, [](Call &x) { return x.stat(); },
                    {
                        {RMX_ERR_BAD_WINDOWS,
                         [](Call &x) {
                             x.windows = {0, 4, 4};
                         }},
                        {RMX_ERR_BAD_WINDOWS,
                         [](Call &x) {
                             x.windows = {0, 4, 8};
                         }},
                        {RMX_ERR_BAD_SAMPLE_SET_INDEX,
                         [](Call &x) {
                             x.pairs = {0, -1};
                         }},
                        {RMX_ERR_BAD_SAMPLE_SET_INDEX,
                         [](Call &x) {
                             x.pairs = {0, 1, 1, 1};
                         }},
                        {RMX_ERR_EMPTY_SAMPLE_SET,
                         [](Call &x) {
                             x.sizes = {1, 1};
                         }},
                        {RMX_ERR_BAD_NODE_BIN_MAP, [](Call &x) { x.map[2] = RMX_NULL; }},
                        {RMX_ERR_BAD_NODE_BIN_MAP_DIM, [](Call &x) { x.num_bins = 5; }},
                        {RMX_ERR_BAD_NODE_BIN_MAP_DIM, [](Call &x) { x.num_bins = 6; }},
                        {RMX_ERR_DUPLICATE_SAMPLE,
                         [](Call &x) {
                             x.nodes = {0, 1};
                         }},
                    });
    // The sample-set check itself: bounds, samples, at least one set.
    c = Call(t.get());
    c.windows = {0, 8};
    c.map = {0, 0, 0, 0, 1, 1};
    c.nodes = {0, 6, 2};
    expect_in_order(c, [](Call &x) { return x.stat(); },
                    {
                        {RMX_ERR_NODE_OUT_OF_BOUNDS, [](Call &x) { x.nodes[1] = 4; }},
                        {RMX_ERR_BAD_SAMPLES, [](Call &x) { x.nodes[1] = 1; }},
                    });
    c.sizes.clear();
    c.pairs.clear();
    EXPECT_EQ(c.stat(), RMX_ERR_INSUFFICIENT_SAMPLE_SETS);
    // Windows are required; a node twice in one set is a duplicate too.
    c = Call(t.get());
    c.windows = {0, 8};
    c.map = {0, 0, 0, 0, 1, 1};
    std::vector<double> out(4);
    EXPECT_EQ(rmx_treeseq_pair_coalescence_counts(&t->ts, 2, c.sizes.data(), c.nodes.data(), 1,
                                                  c.pairs.data(), 1, nullptr, 2, c.map.data(), 0,
                                                  out.data()),
              RMX_ERR_BAD_WINDOWS);
    EXPECT_EQ(rmx_treeseq_pair_coalescence_counts(&t->ts, 2, c.sizes.data(), c.nodes.data(), 1,
                                                  c.pairs.data(), 0, c.windows.data(), 2,
                                                  c.map.data(), 0, out.data()),
              RMX_ERR_BAD_NUM_WINDOWS);
    c.nodes = {1, 1, 2};
    EXPECT_EQ(c.stat(), RMX_ERR_DUPLICATE_SAMPLE);
}

TEST(PairCoalescence, QuantileErrorsInOrder) {
    auto t = error_fixture();
    ASSERT_TRUE(t);
    Call c(t.get());
    c.windows = {0, 8};
    c.quantiles = {0.5, 0.5};
    c.map = {1, 1, 1, 1, 0, 1}; // the node at time 1 after the samples at time 0
    c.nodes = {0, 0, 2};
    expect_in_order(c, [](Call &x) { return x.quantile(); },
                    {
                        {RMX_ERR_BAD_QUANTILES,
                         [](Call &x) {
                             x.quantiles = {-0.1, 0.5};
                         }},
                        {RMX_ERR_BAD_QUANTILES,
                         [](Call &x) {
                             x.quantiles = {0.5, 1.5};
                         }},
                        {RMX_ERR_BAD_QUANTILES,
                         [](Call &x) {
                             x.quantiles = {0.5, NAN};
                         }},
                        {RMX_ERR_BAD_QUANTILES,
                         [](Call &x) {
                             x.quantiles = {0, 0.5, 1};
                         }},
                        {RMX_ERR_UNSORTED_TIMES, [](Call &x) { x.map = {0, 0, 0, 0, 1, 1}; }},
                        {RMX_ERR_DUPLICATE_SAMPLE,
                         [](Call &x) {
                             x.nodes = {0, 1, 2};
                         }},
                    });
    // Equal times in neighbouring bins are in order; bins without nodes are passed over, and
    // entries the engine will refuse are not looked at here.
    c.quantiles = {0, 0.5, 1};
    c.nodes = {0, 1, 2};
    c.num_bins = 4;
    c.map = {0, 1, 1, 0, 3, 3};
    EXPECT_EQ(c.quantile(), 0);
    c.map = {0, 1, 1, 0, 9, -7};
    EXPECT_EQ(c.quantile(), RMX_ERR_BAD_NODE_BIN_MAP);
}

TEST(PairCoalescence, RateErrorsInOrder) {
    auto t = error_fixture();
    ASSERT_TRUE(t);
    Call c(t.get());
    c.windows = {0, 8};
    c.num_time_windows = 0;
    c.time_windows = {1, 1, 2};
    c.nodes = {0, 1, 9};
    c.map = {0, 0, 0, 0, 2, -3};
    expect_in_order(
        c, [](Call &x) { return x.rates(); },
        {
            {RMX_ERR_BAD_TIME_WINDOWS_DIM, [](Call &x) { x.num_time_windows = 2; }},
            {RMX_ERR_BAD_TIME_WINDOWS, [](Call &x) { x.time_windows[1] = 1.5; }},
            {RMX_ERR_BAD_TIME_WINDOWS_END, [](Call &x) { x.time_windows[2] = INFINITY; }},
            // A node out of range is the sample-set check's to report, later.
            {RMX_ERR_BAD_SAMPLE_PAIR_TIMES, [](Call &x) { x.time_windows[0] = 0; }},
            {RMX_ERR_BAD_NODE_BIN_MAP_DIM, [](Call &x) { x.map[4] = 1; }},
            {RMX_ERR_BAD_NODE_TIME_WINDOW, [](Call &x) { x.map[4] = 0; }},
            {RMX_ERR_NODE_OUT_OF_BOUNDS, [](Call &x) { x.nodes[2] = 2; }},
            {RMX_ERR_BAD_NODE_BIN_MAP, [](Call &x) { x.map[5] = 1; }},
        });
    // Samples at time 1 against time windows from 0.
    auto older = build(4, {1, 1, 2}, {true, true, false}, {{0, 4, 2, 0}, {0, 4, 2, 1}});
    ASSERT_TRUE(older);
    Call d(older.get());
    d.windows = {0, 4};
    d.sizes = {2};
    d.nodes = {0, 1};
    d.pairs = {0, 0};
    d.map = {0, 0, 1};
    EXPECT_EQ(d.rates(), RMX_ERR_BAD_SAMPLE_PAIR_TIMES);
    d.time_windows = {1, 1.5, INFINITY};
    EXPECT_EQ(d.rates(), 0);
}

// Every allocation may fail: the call reports it and leaks nothing.
TEST(PairCoalescence, AllocationFailures) {
    auto t = coalescent(8, 30, 0.05, 5, true);
    ASSERT_TRUE(t);
    Call c(t.get());
    c.sizes = {4, 4};
    c.nodes = {0, 1, 2, 3, 4, 5, 6, 7};
    c.windows = {0, 10, 30};
    c.num_bins = 2;
    c.map.assign(t->num_nodes(), 1);
    std::fill(c.map.begin(), c.map.begin() + 8, 0);
    c.time_windows = {0, 1e-9, INFINITY};
    EXPECT_EQ(rmx_test::check_allocation_failures([&] { return c.stat(); }), "");
    EXPECT_EQ(rmx_test::check_allocation_failures([&] { return c.quantile(); }), "");
    EXPECT_EQ(rmx_test::check_allocation_failures([&] { return c.rates(); }), "");
}

} // namespace
