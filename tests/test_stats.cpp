// Statistics: the general engine in its three modes and the summary statistics on it,
// checked against naive computations over simulated genealogies.
#include "ramix/trees.h"

#include "ramix/internal/parallel_windows.h"

#include "sim/simulator.h"
#include "support/naive_stats.h"
#include "support/allocation_failures.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"
#include "support/weights.h"
#include "support/treeseq_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using rmx_test::NaiveStat;

namespace {

// ------------------------------------------------------------------ fixtures

using rmx_test::TreeSeq;

// A coalescent genealogy; finite sites give multi-allelic sites and back mutations.
std::unique_ptr<TreeSeq> simulated(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                   bool finite_sites) {
    // One number fixes the whole case: the same seed goes in as it is and again shifted by 11, so
    // seed 3 passes 3 and 14. A failing comparison can therefore be rerun from the seed in its
    // name.
    return rmx_test::mutated_coalescent_treeseq(n, L, rho, mu, seed, seed + 11, finite_sites);
}

// The genealogies every comparison runs over.
struct Case {
    std::string name;
    // Owns the tree sequence, so pointers taken from it, such as &t->ts, hold as long as the Case
    // lives. A null pointer means that building failed, which is why the loops over genealogies()
    // assert it before they use it.
    std::unique_ptr<TreeSeq> t;
};

// Builds the list afresh on each call, from fixed seeds, so two tests that call it compare against
// the same inputs. The tests that draw sample sets or weights skip the entries with too few
// samples for their formulas instead of expecting every shape to suit them.
std::vector<Case> genealogies() {
    std::vector<Case> out;
    for (uint64_t seed : {1, 2, 3}) {
        // The sample count grows with the seed: seeds 1, 2 and 3 give 11, 14 and 17 samples.
        out.push_back({"coalescent finite sites seed " + std::to_string(seed),
                       simulated(8 + 3 * static_cast<uint32_t>(seed), 40, 0.05, 0.08, seed, true)});
    }
    out.push_back({"coalescent infinite sites", simulated(10, 5, 0.4, 1.0, 9, false)});
    out.push_back({"coalescent one tree", simulated(7, 10, 0, 0.6, 5, true)});
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        // Works on a copy of the shape's options, so the one seed used here does not change the
        // shared shape.
        auto o = shape.options;
        o.seed = 17;
        out.push_back({"random " + shape.name, rmx_test::random_treeseq(o)});
    }
    return out;
}

// Window lists over [0, L]: the whole genome, one cut, and many windows, some of whose
// breakpoints fall on tree breakpoints and on sites.
std::vector<std::vector<double>> window_lists(const rmx_treeseq_t *ts, std::mt19937_64 &rng) {
    const double L = ts->tables->sequence_length;
    std::vector<std::vector<double>> out = {{0, L}, {0, L / 3, L}};
    // Collects candidate breakpoints in arbitrary order and with possible repeats; the sort and
    // unique below turn them into a valid list. The draws from rng happen in a fixed order, so
    // adding or moving one changes the windows of every later case that shares the generator.
    std::vector<double> points;
    // Starts at 1 because the breakpoint of tree 0 is the start of the genome, which is added
    // below for every list. About one in three of the remaining tree breakpoints is kept.
    for (rmx_size_t t = 1; t < ts->num_trees; t++) {
        if (rng() % 3 == 0) {
            points.push_back(ts->breakpoints[t]);
        }
    }
    for (rmx_size_t s = 0; s < ts->tables->sites.num_rows; s++) {
        if (rng() % 4 == 0) {
            points.push_back(ts->tables->sites.position[s]);
        }
    }
    for (int j = 0; j < 4; j++) {
        points.push_back(std::uniform_real_distribution<double>(0, L)(rng));
    }
    points.push_back(0);
    points.push_back(L);
    std::sort(points.begin(), points.end());
    // Repeats must go because the engine refuses windows of zero width. A site at position 0 or a
    // point drawn twice would make one: {3, 0, 3, 0, 10} is sorted to {0, 0, 3, 3, 10} and becomes
    // {0, 3, 10}, which is two windows.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // This list has to stay last, because the partial windows test takes it with back().
    out.push_back(points);
    return out;
}

using rmx_test::flat;
using rmx_test::random_weights;

rmx_flags_t mode_bit(int m) {
    // Indexed by the loop counter m of the tests, which runs from 0 to 2. There is no range check,
    // so a further mode needs both an entry here and a higher loop bound.
    static const rmx_flags_t bits[] = {RMX_STAT_SITE, RMX_STAT_BRANCH, RMX_STAT_NODE};
    return bits[m];
}

const char *mode_name(rmx_flags_t options) {
    return (options & RMX_STAT_BRANCH) ? "branch" : (options & RMX_STAT_NODE) ? "node" : "site";
}

// The naive value of the statistic in the options' mode.
std::vector<double> naive(NaiveStat s, rmx_flags_t options) {
    // s is a copy, so these two fields can be overwritten for one set of options while the caller
    // reuses its NaiveStat for the next. Callers leave both fields out and rely on this function
    // to fill them from the same options the engine got.
    s.polarised = (options & RMX_STAT_POLARISED) != 0;
    s.span_normalise = (options & RMX_STAT_SPAN_NORMALISE) != 0;
    if (options & RMX_STAT_BRANCH) {
        return rmx_test::naive_branch_stat(s);
    }
    if (options & RMX_STAT_NODE) {
        return rmx_test::naive_node_stat(s);
    }
    // Options without a mode bit land here, which agrees with the engine's default of site mode.
    return rmx_test::naive_site_stat(s);
}

// Equal up to rounding relative to the largest value of the result.
::testing::AssertionResult close(const std::vector<double> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    }
    double scale = 1;
    for (double x : want) {
        // The argument order matters for NaN: std::max returns its first argument when the
        // comparison is false, so an expected NaN leaves scale as it was instead of spoiling the
        // tolerance for the other entries.
        scale = std::max(scale, std::fabs(x));
    }
    for (size_t j = 0; j < got.size(); j++) {
        const bool both_nan = std::isnan(got[j]) && std::isnan(want[j]);
        // Written as a negated <= because a comparison with NaN is false. A NaN on one side alone
        // therefore fails, while NaN on both sides is let through by both_nan.
        if (!both_nan && !(std::fabs(got[j] - want[j]) <= 1e-9 * scale)) {
            return ::testing::AssertionFailure()
                   << "value " << j << ": " << got[j] << " vs " << want[j];
        }
    }
    return ::testing::AssertionSuccess();
}

// A summary that is not symmetric under folding and is not zero at the zero state, so that
// folding, empty alleles and nodes outside every tree all show: value k is
// 0.25 + (k + 1) x[k mod K]^2 + x[(k + 1) mod K].
int test_summary(rmx_size_t K, const double *x, rmx_size_t R, double *out, void *) {
    // R may be larger than K, as the indexes wrap. With K = 2, R = 3 and x = {1, 2} the outputs
    // are 0.25 + 1 + 2 = 3.25, 0.25 + 2 * 4 + 1 = 9.25 and 0.25 + 3 * 1 + 2 = 5.25. With K = 1
    // both indexes are 0 and the value is 0.25 + x^2 + x.
    for (rmx_size_t k = 0; k < R; k++) {
        out[k] = 0.25 + static_cast<double>(k + 1) * x[k % K] * x[k % K] + x[(k + 1) % K];
    }
    return 0;
}

// Gives the naive code the same summary the engine calls, in the vector form that NaiveStat takes.
// A mismatch in a test then comes from the states or the summing, not from two versions of the
// formula. The return code is dropped because test_summary returns 0 on every path.
std::vector<double> test_summary_naive(const std::vector<double> &x, size_t R) {
    std::vector<double> out(R);
    test_summary(x.size(), x.data(), R, out.data(), nullptr);
    return out;
}

// Number of doubles the engine writes. Node mode gives a value for each node in each window: 2
// windows, 3 outputs and 10 nodes make 60 values, where site and branch mode make 6. Buffers that
// serve several modes are sized with RMX_STAT_NODE for this reason.
rmx_size_t result_size(const rmx_treeseq_t *ts, rmx_size_t num_windows, rmx_size_t R,
                       rmx_flags_t options) {
    return num_windows * R * ((options & RMX_STAT_NODE) ? ts->tables->nodes.num_rows : 1);
}

// ------------------------------------------------------------------ argument checks

TEST(StatChecks, Windows) {
    // The length of 10 is what the window lists below are written against, so changing it would
    // turn the accepted rows into refused ones. The mutation rate is 0 because the check looks at
    // windows alone.
    auto t = simulated(6, 10, 0.1, 0, 1, false);
    ASSERT_TRUE(t);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> windows; // empty: null array
        rmx_size_t num_windows;
        // When true, the first breakpoint must be 0 and the last the sequence length. When false,
        // the windows may start and end inside the genome but not outside it, which is what tells
        // {0.5, 9.5} from {-0.5, 9.5} in the rows below.
        bool full_span;
        int expected;
    };
    const Case cases[] = {
        {{0, 10}, 0, true, RMX_ERR_BAD_NUM_WINDOWS},
        {{}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0, 10}, 1, true, 0},
        {{0, 2.5, 10}, 2, true, 0},
        {{0, 2.5, 10}, 2, false, 0},
        {{0.5, 10}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0, 9.5}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0.5, 9.5}, 1, false, 0},
        {{-0.5, 9.5}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{0, 10.5}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{0, 5, 5, 10}, 3, true, RMX_ERR_BAD_WINDOWS},
        {{0, 6, 5, 10}, 3, true, RMX_ERR_BAD_WINDOWS},
        {{0, nan, 10}, 2, true, RMX_ERR_BAD_WINDOWS},
        {{nan, 10}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{1, 2}, 1, false, 0},
    };
    for (const auto &c : cases) {
        // An empty vector is turned into an explicit null, since data() of an empty vector may or
        // may not be null.
        EXPECT_EQ(rmx_treeseq_check_windows(&t->ts, c.num_windows,
                                            c.windows.empty() ? nullptr : c.windows.data(),
                                            c.full_span),
                  c.expected)
            << "case " << (&c - cases);
    }
}

TEST(StatChecks, SampleSets) {
    // Sample nodes 0 and 2; 1 and 3 are not samples; 4 nodes.
    const rmx_id_t map[] = {0, RMX_NULL, 1, RMX_NULL};
    struct Case {
        std::vector<rmx_size_t> sizes;
        // The node ids of all sets, one set after another, cut up by sizes: sizes {2, 1} with ids
        // {0, 2, 2} mean the sets {0, 2} and {2}. A sample may therefore be in two sets at once.
        std::vector<rmx_id_t> sets;
        int expected;
    };
    // The rows with two faults pin the order. In {2, 0} with {1, 0} the non-sample node 1 is met
    // before the empty second set, so it decides; in {1, 0, 1} with {0, 3} the empty second set
    // comes before node 3, so the answer is the empty set.
    const Case cases[] = {
        {{}, {}, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {{1}, {0}, 0},
        {{2, 1}, {0, 2, 2}, 0},
        {{2}, {0, 0}, 0}, // duplicates are found when the weights are filled
        {{1, 0}, {0}, RMX_ERR_EMPTY_SAMPLE_SET},
        {{1}, {-1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1}, {4}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1}, {1}, RMX_ERR_BAD_SAMPLES},
        // Visited in order: the first fault met decides.
        {{2, 0}, {1, 0}, RMX_ERR_BAD_SAMPLES},
        {{2, 1}, {0, 7, 1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1, 1, 0}, {0, 3}, RMX_ERR_BAD_SAMPLES},
        {{1, 0, 1}, {0, 3}, RMX_ERR_EMPTY_SAMPLE_SET},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            rmx_treeseq_check_sample_sets(map, 4, c.sizes.size(), c.sizes.data(), c.sets.data()),
            c.expected)
            << "case " << (&c - cases);
    }
}

// ------------------------------------------------------------------ the engine

// Every mode with every combination of folding and span normalisation, over every window list,
// against the naive computation.
TEST(GeneralStat, MatchesNaiveInEveryModeAndOption) {
    std::mt19937_64 rng(42);
    // More outputs than state columns, so that a mix-up of the two dimensions in the engine's
    // indexing would show.
    const rmx_size_t K = 2, R = 3;
    for (auto &c : genealogies()) {
        ASSERT_TRUE(c.t) << c.name;
        const rmx_treeseq_t *ts = &c.t->ts;
        const auto weights = random_weights(ts->num_samples, K, rng);
        // The same weights in two layouts: nested by sample for the naive code, and one flat array
        // for the engine.
        const std::vector<double> w = flat(weights);
        for (const auto &windows : window_lists(ts, rng)) {
            // The fields given here do not depend on the options, so one object serves the twelve
            // combinations of mode and flags below; naive() fills in the rest on its own copy. The
            // lambda refers to R in this scope, so s must not outlive it.
            NaiveStat s{ts->tables,
                        c.t->samples(),
                        weights,
                        K,
                        windows,
                        R,
                        [&](const std::vector<double> &x) { return test_summary_naive(x, R); }};
            // A list of breakpoints describes one window fewer than its length: {0, L / 3, L} is
            // two windows.
            const rmx_size_t W = windows.size() - 1;
            for (int m = 0; m < 3; m++) {
                for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED, RMX_STAT_SPAN_NORMALISE,
                                          RMX_STAT_POLARISED | RMX_STAT_SPAN_NORMALISE}) {
                    const rmx_flags_t options = mode_bit(m) | extra;
                    // The -1 fill makes leftovers visible. If the engine added to the buffer
                    // instead of setting it, or skipped an entry, the -1 would remain in the value
                    // and the comparison would very likely fail.
                    std::vector<double> got(result_size(ts, W, R, options), -1.0);
                    ASSERT_EQ(rmx_treeseq_general_stat(ts, K, w.data(), R, test_summary, nullptr, W,
                                                       windows.data(), options, got.data()),
                              0);
                    EXPECT_TRUE(close(got, naive(s, options)))
                        << c.name << ", " << mode_name(options) << ", options " << options << ", "
                        << W << " windows";
                }
            }
        }
    }
}

// A run of windows inside the genome, computed alone, gives the values of the same windows in
// a whole-genome call: this is how threads share the windows of one statistic.
TEST(GeneralStat, PartialWindowsGiveTheirShareOfTheWholeGenome) {
    std::mt19937_64 rng(7);
    const rmx_size_t K = 2, R = 3;
    for (auto &c : genealogies()) {
        ASSERT_TRUE(c.t) << c.name;
        const rmx_treeseq_t *ts = &c.t->ts;
        const std::vector<double> w = flat(random_weights(ts->num_samples, K, rng));
        // Takes the list with many windows, as the short ones leave few inner runs to cut out.
        const std::vector<double> windows = window_lists(ts, rng).back();
        const rmx_size_t W = windows.size() - 1;
        for (int m = 0; m < 3; m++) {
            for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED | RMX_STAT_SPAN_NORMALISE}) {
                const rmx_flags_t options = mode_bit(m) | extra;
                // Windows are the outermost dimension of the result, so this is the distance
                // between the first values of two neighbouring windows, in node mode too.
                const rmx_size_t per_window = result_size(ts, 1, R, options);
                std::vector<double> whole(W * per_window);
                ASSERT_EQ(rmx_treeseq_general_stat(ts, K, w.data(), R, test_summary, nullptr, W,
                                                   windows.data(), options, whole.data()),
                          0);
                for (rmx_size_t a = 0; a < W; a++) {
                    // For each start a: a single window, everything up to the end, and about half
                    // of the rest. With W = 5 and a = 1 the ends are 2, 5 and 3. Since a < W, the
                    // half is at least 1 and the end stays within W, so a run is not empty and
                    // does not pass the last window.
                    for (rmx_size_t b : {a + 1, W, a + (W - a + 1) / 2}) {
                        std::vector<double> part((b - a) * per_window, -1.0);
                        // Passing windows.data() + a hands over the run in place: b - a windows
                        // need the breakpoints a to b, and b is at most W, the last index. The
                        // partial option is what lets the run start after 0 or end before L.
                        ASSERT_EQ(rmx_treeseq_general_stat(ts, K, w.data(), R, test_summary,
                                                           nullptr, b - a, windows.data() + a,
                                                           options | RMX_STAT_PARTIAL_WINDOWS,
                                                           part.data()),
                                  0);
                        // Cuts the values of windows a to b - 1 out of the full result. Comparison
                        // is by close() and not exact, because a run that starts midway reaches
                        // its states through a different series of additions.
                        const std::vector<double> want(whole.begin() + a * per_window,
                                                       whole.begin() + b * per_window);
                        EXPECT_TRUE(close(part, want))
                            << c.name << ", " << mode_name(options) << ", windows " << a << " to "
                            << b << " of " << W;
                    }
                }
            }
        }
    }
    // Without the option, windows must still span the genome; with it, they must lie inside.
    const auto t = simulated(9, 20, 0.1, 0.3, 4, true);
    ASSERT_TRUE(t);
    const double L = t->L();
    const std::vector<double> w(t->ts.num_samples, 1.0);
    double out[3];
    const double inner[] = {L / 4, L / 2};
    const double outside[] = {-1, L / 2};
    // One list starts before the genome and the other ends after it, so both ends of the partial
    // check are exercised.
    const double beyond[] = {L / 2, L * 2};
    EXPECT_EQ(rmx_treeseq_general_stat(&t->ts, 1, w.data(), 1, test_summary, nullptr, 1, inner,
                                       RMX_STAT_BRANCH, out),
              RMX_ERR_BAD_WINDOWS);
    for (const double *bad : {outside, beyond}) {
        EXPECT_EQ(rmx_treeseq_general_stat(&t->ts, 1, w.data(), 1, test_summary, nullptr, 1, bad,
                                           RMX_STAT_BRANCH | RMX_STAT_PARTIAL_WINDOWS, out),
                  RMX_ERR_BAD_WINDOWS);
    }
}

// Splitting the windows across threads accepts and refuses exactly what one call does, and
// gives its values: the caller's list is judged whole, not run by run.
TEST(GeneralStat, ThreadsChangeNothingAcceptedOrRefused) {
    const auto t = simulated(9, 20, 0.1, 0.3, 4, true);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const double L = t->L();
    const std::vector<rmx_id_t> all = t->samples();
    // The first set takes the first four samples and the second takes the remainder.
    const std::vector<rmx_size_t> sizes = {4, all.size() - 4};
    std::vector<rmx_id_t> bad_sets = all;
    // Position 5 of the flat list lies in the second set, so the first set is still good and the
    // fault must be found beyond it.
    bad_sets[5] = RMX_NULL;
    struct Case {
        const char *name;
        std::vector<double> windows;
        rmx_flags_t options;
        const std::vector<rmx_id_t> *sets;
    };
    // Several rows would look acceptable if a thread judged its own run alone. In "unsorted", the
    // pair 0 to L / 2 is fine by itself and the fault lies between two later breakpoints; in
    // "starts inside", a run with the partial option would pass although the caller did not ask
    // for partial windows.
    const Case cases[] = {
        {"whole genome", {0, L / 4, L / 2, L}, 0, &all},
        {"many windows", {0, 1, 2, 3, 5, 8, 13, L}, RMX_STAT_BRANCH, &all},
        {"starts inside", {L / 4, L / 2, L}, 0, &all},
        {"ends inside", {0, L / 4, L / 2, 3 * L / 4}, RMX_STAT_BRANCH, &all},
        {"unsorted", {0, L / 2, L / 4, 3 * L / 4, L}, 0, &all},
        {"repeated", {0, L / 2, L / 2, 3 * L / 4, L}, 0, &all},
        {"NaN", {0, L / 4, NAN, 3 * L / 4, L}, 0, &all},
        {"beyond", {0, L / 4, L / 2, 2 * L}, RMX_STAT_PARTIAL_WINDOWS, &all},
        {"a run inside, allowed", {L / 4, L / 3, L / 2, 3 * L / 4}, RMX_STAT_PARTIAL_WINDOWS, &all},
        {"windows fine, sets not", {0, L / 4, L / 2, L}, 0, &bad_sets},
        {"both wrong", {L / 4, L / 2, L}, 0, &bad_sets},
    };
    using Stat = decltype(&rmx_treeseq_diversity);
    for (Stat stat : {rmx_treeseq_diversity, rmx_treeseq_segregating_sites}) {
        for (const Case &c : cases) {
            const rmx_size_t W = c.windows.size() - 1;
            // The same call serves as the reference over the full list and as the work function of
            // parallel_windows, which supplies the number of windows, their start, the options and
            // the place for the results. It captures by reference, which holds because it is used
            // within this iteration.
            auto compute = [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                return stat(ts, 2, sizes.data(), c.sets->data(), n, w, o, r);
            };
            std::vector<double> one(W * 2, -1.0);
            // The single call sets both the return code and the values that the threaded runs have
            // to reproduce, so the table needs no expected codes of its own.
            const int want = compute(W, c.windows.data(), c.options, one.data());
            // Seven threads are more than most rows have windows, so the case of fewer windows
            // than threads is covered; "whole genome" has 3 windows for 7 threads.
            for (int threads : {1, 2, 7}) {
                std::vector<double> got(W * 2, -1.0);
                EXPECT_EQ(rmx::parallel_windows(ts, W, c.windows.data(), 2, c.options, threads,
                                                got.data(), compute),
                          want)
                    << c.name << ", " << threads << " threads";
                // After a refusal there are no values to compare, and the return code is the whole
                // contract checked here.
                if (want == 0) {
                    EXPECT_TRUE(close(got, one)) << c.name << ", " << threads << " threads";
                }
            }
        }
    }
}

// Null windows are the whole genome whatever num_windows says; no mode bit is site mode;
// bits the engine does not know change nothing.
TEST(GeneralStat, DefaultsAndIgnoredBits) {
    auto t = simulated(9, 20, 0.1, 0.3, 4, true);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    std::mt19937_64 rng(3);
    const auto w = flat(random_weights(ts->num_samples, 2, rng));
    const double whole[] = {0, t->L()};
    for (rmx_flags_t mode : {0u, RMX_STAT_BRANCH, RMX_STAT_NODE}) {
        // The reference run names its mode explicitly. For mode 0 that is RMX_STAT_SITE, so the
        // later runs with no mode bit are held against a true site mode result.
        const rmx_flags_t site_or_mode = mode == 0 ? RMX_STAT_SITE : mode;
        const rmx_size_t size = result_size(ts, 1, 3, mode);
        std::vector<double> a(size), b(size), c(size);
        ASSERT_EQ(rmx_treeseq_general_stat(ts, 2, w.data(), 3, test_summary, nullptr, 1, whole,
                                           site_or_mode, a.data()),
                  0);
        // The buffer holds one window only, so if the count of 12345 were believed the engine
        // would write far past its end.
        ASSERT_EQ(rmx_treeseq_general_stat(ts, 2, w.data(), 3, test_summary, nullptr, 12345,
                                           nullptr, mode, b.data()),
                  0);
        // The other extreme: a count of 0, which is an error with a real window list, is accepted
        // when the list is null. The added bits include two that mean something to other
        // statistics and one set by position.
        ASSERT_EQ(rmx_treeseq_general_stat(
                      ts, 2, w.data(), 3, test_summary, nullptr, 0, nullptr,
                      mode | RMX_STAT_NONCENTRED | RMX_STAT_PAIR_NORMALISE | (1u << 20), c.data()),
                  0);
        // Exact equality is asked for, because the ignored arguments should leave the arithmetic
        // the same down to the last bit.
        EXPECT_EQ(a, b) << mode;
        EXPECT_EQ(a, c) << mode;
    }
}

// Argument errors come in a fixed order and leave the result untouched.
TEST(GeneralStat, ArgumentErrorsInOrder) {
    auto t = simulated(6, 10, 0.1, 0.5, 2, false);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<double> w(ts->num_samples * 2, 1.0);
    // All four lists are written for the length of 10 given above. short_end stops at 9 and
    // late_start begins at 1, so each breaks one end of the full span rule.
    const double good[] = {0, 5, 10}, short_end[] = {0, 5, 9}, late_start[] = {1, 5, 10};
    const double unsorted[] = {0, 6, 5, 10};
    struct Case {
        rmx_size_t state_dim, result_dim, num_windows;
        const double *windows;
        rmx_flags_t options;
        int expected;
    };
    // Rows carry later faults on purpose, and the expected code shows which check runs first. The
    // row with dimensions 0 and 0, no windows and an unsorted list expects the state dimension
    // error; setting the state dimension to 2 uncovers the result dimension error. Mode conflicts
    // come before both.
    const Case cases[] = {
        {2, 3, 2, good, RMX_STAT_SITE | RMX_STAT_BRANCH, RMX_ERR_MULTIPLE_STAT_MODES},
        {0, 0, 0, unsorted, RMX_STAT_BRANCH | RMX_STAT_NODE, RMX_ERR_MULTIPLE_STAT_MODES},
        {0, 0, 0, unsorted, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_MULTIPLE_STAT_MODES},
        {0, 0, 0, unsorted, RMX_STAT_NODE, RMX_ERR_BAD_STATE_DIMS},
        {2, 0, 0, unsorted, RMX_STAT_NODE, RMX_ERR_BAD_RESULT_DIMS},
        {2, 3, 0, good, RMX_STAT_BRANCH, RMX_ERR_BAD_NUM_WINDOWS},
        {2, 3, 2, short_end, 0, RMX_ERR_BAD_WINDOWS},
        {2, 3, 2, late_start, RMX_STAT_BRANCH, RMX_ERR_BAD_WINDOWS},
        {2, 3, 3, unsorted, RMX_STAT_NODE, RMX_ERR_BAD_WINDOWS},
        {2, 3, 2, good, RMX_STAT_NODE, 0},
    };
    for (const auto &c : cases) {
        // Large enough for three windows of three outputs in node mode, the biggest shape in the
        // table. The -2 fill is what the check after a refusal looks for.
        std::vector<double> result(result_size(ts, 3, 3, RMX_STAT_NODE), -2.0);
        EXPECT_EQ(rmx_treeseq_general_stat(ts, c.state_dim, w.data(), c.result_dim, test_summary,
                                           nullptr, c.num_windows, c.windows, c.options,
                                           result.data()),
                  c.expected)
            << "case " << (&c - cases);
        if (c.expected != 0) {
            // Looks at the whole buffer, so an engine that cleared the result before it checked
            // its arguments would be caught.
            EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](double x) { return x == -2; }))
                << "case " << (&c - cases);
        }
    }
}

// Branch mode refuses uncalibrated time units unless allowed; the other modes never ask.
TEST(GeneralStat, UncalibratedTimeRefusedInBranchModeOnly) {
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    sim::CoalescentParams p;
    p.num_samples = 6;
    p.sequence_length = 10;
    p.recombination_rate = 0.1;
    p.seed = 8;
    // The error code is threaded through the steps: a step runs when the ones before it succeeded,
    // and the first failure is kept. It is passed on with the tables to treeseq_from_tables, and
    // the assertion on t below then stops the test.
    int ret = sim::coalescent(p, &tables);
    if (ret == 0) {
        ret = sim::mutate(&tables, 0.5, 9, false);
    }
    if (ret == 0) {
        // 12 is the length of the string, passed explicitly.
        ret = rmx_table_collection_set_time_units(&tables, "uncalibrated", 12);
    }
    auto t = rmx_test::treeseq_from_tables(&tables, ret);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    // Checks the premise. Without the flag set, branch mode would have no reason to refuse and the
    // rows below would test nothing about time units.
    ASSERT_TRUE(ts->time_uncalibrated);
    const std::vector<double> w(ts->num_samples, 1.0);
    struct Case {
        rmx_flags_t options;
        int expected;
    };
    // The second row shows that other branch options do not lift the refusal; the third shows the
    // one that does. The rest, including no mode bit at all, must succeed on the same tables.
    const Case cases[] = {
        {RMX_STAT_BRANCH, RMX_ERR_TIME_UNCALIBRATED},
        {RMX_STAT_BRANCH | RMX_STAT_POLARISED | RMX_STAT_SPAN_NORMALISE, RMX_ERR_TIME_UNCALIBRATED},
        {RMX_STAT_BRANCH | RMX_STAT_ALLOW_TIME_UNCALIBRATED, 0},
        {RMX_STAT_SITE, 0},
        {0, 0},
        {RMX_STAT_NODE, 0},
    };
    for (const auto &c : cases) {
        std::vector<double> result(result_size(ts, 1, 1, RMX_STAT_NODE), -2.0);
        EXPECT_EQ(rmx_treeseq_general_stat(ts, 1, w.data(), 1, test_summary, nullptr, 1, nullptr,
                                           c.options, result.data()),
                  c.expected)
            << c.options;
        if (c.expected == 0) {
            // A weight of 1 for each sample and a single column make the state a count of the
            // samples below a node.
            NaiveStat s{ts->tables,
                        t->samples(),
                        std::vector<std::vector<double>>(ts->num_samples, {1.0}),
                        1,
                        {0, t->L()},
                        1,
                        [](const std::vector<double> &x) { return test_summary_naive(x, 1); }};
            // The buffer was sized for node mode before the mode was known. It is cut to the size
            // of this mode, keeping the leading values, because close() compares the sizes first:
            // in site mode one value per node shrinks to a single value.
            result.resize(result_size(ts, 1, 1, c.options));
            EXPECT_TRUE(close(result, naive(s, c.options))) << c.options;
        }
    }
}

// A summary function's failure stops the walk wherever it happens (at the start, on an edge,
// at a site, in the folded second call) and comes back unchanged, positive or negative.
struct FailingSummary {
    // Number of calls that still succeed before the failing one. A start below 0 moves away from 0
    // with every call, so it does not fail and serves as a counter.
    int64_t calls_left;
    int code;
};

int failing_summary(rmx_size_t K, const double *x, rmx_size_t R, double *out, void *params) {
    auto *p = static_cast<FailingSummary *>(params);
    // Tested before it is decremented, so a start of 0 fails the first call and a start of n fails
    // call n + 1. After the failure the counter is -1 and further calls would succeed; an engine
    // that ignored the code would thus run to the end and return 0, which the test notices.
    if (p->calls_left-- == 0) {
        return p->code;
    }
    return test_summary(K, x, R, out, nullptr);
}

TEST(GeneralStat, SummaryErrorsReturnedUnchanged) {
    auto t = simulated(7, 10, 0.2, 0.5, 6, true);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<double> w(ts->num_samples * 2, 0.5);
    for (int m = 0; m < 3; m++) {
        for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED}) {
            const rmx_flags_t options = mode_bit(m) | extra;
            std::vector<double> result(result_size(ts, 1, 2, options));
            // Count the calls of a full run, then fail at a spread of them.
            FailingSummary count{-1, 0};
            ASSERT_EQ(rmx_treeseq_general_stat(ts, 2, w.data(), 2, failing_summary, &count, 1,
                                               nullptr, options, result.data()),
                      0);
            // The counter started at -1 and went down by one for each call: after 40 calls it is
            // -41, and -1 - (-41) = 40.
            const int64_t calls = -1 - count.calls_left;
            // With at least 4 calls, the positions tried below are all reached: for 4 they are 0,
            // 1, 2, 3 and 3. With 2 calls, calls / 2 + 1 would be 2, which is past the last one,
            // and no failure would occur.
            ASSERT_GT(calls, 3);
            // The two middle positions are neighbours, so that when folding calls the summary
            // twice in a row, either call of such a pair can be the one that fails.
            for (int64_t n : {int64_t{0}, int64_t{1}, calls / 2, calls / 2 + 1, calls - 1}) {
                // A positive code is included so that a test for negative values alone in the
                // engine would not be enough.
                for (int code : {7, -123}) {
                    FailingSummary f{n, code};
                    EXPECT_EQ(rmx_treeseq_general_stat(ts, 2, w.data(), 2, failing_summary, &f, 1,
                                                       nullptr, options, result.data()),
                              code)
                        << mode_name(options) << " call " << n;
                }
            }
        }
    }
}

// A site without mutations adds f(T) in site mode, and nothing when polarised; a site with
// only a silent mutation the same.
TEST(GeneralStat, SiteWithoutMutations) {
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    sim::CoalescentParams p;
    p.num_samples = 5;
    p.sequence_length = 10;
    p.seed = 3;
    int ret = sim::coalescent(p, &tables);
    // Adding a row returns its id, or a negative number on failure. The test does not tell
    // failures apart and records each as out of memory, which is enough to stop the steps after
    // it.
    if (ret == 0 && rmx_site_table_add_row(&tables.sites, 2, "A", 1, nullptr, 0) < 0) {
        ret = RMX_ERR_NO_MEMORY;
    }
    if (ret == 0 && rmx_site_table_add_row(&tables.sites, 7, "G", 1, nullptr, 0) < 0) {
        ret = RMX_ERR_NO_MEMORY;
    }
    // Silent because the new state "G" equals the ancestral state of site 1. The row exists, but
    // no sample ends up with a different allele.
    if (ret == 0 && rmx_mutation_table_add_row(&tables.mutations, 1, 0, RMX_NULL, 0.0, "G", 1,
                                               nullptr, 0) < 0) {
        ret = RMX_ERR_NO_MEMORY;
    }
    auto t = rmx_test::treeseq_from_tables(&tables, ret);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<double> w = {1, 2, 3, 4, 5};
    // The cut at 5 puts one site in each window, the one at 2 without a mutation and the one at 7
    // with the silent one, so the two are checked apart.
    const double windows[] = {0, 5, 10};
    double result[2];
    ASSERT_EQ(
        rmx_treeseq_general_stat(ts, 1, w.data(), 1, test_summary, nullptr, 2, windows, 0, result),
        0);
    // f(15) = 0.25 + 225 + 15 per site.
    EXPECT_EQ(result[0], 240.25);
    // The carrier of the silent mutation must be counted with the ancestral allele. If weight 1 of
    // node 0 were split off, the site would give f(1) + f(14) = 2.25 + 210.25 = 212.5 instead.
    EXPECT_EQ(result[1], 240.25);
    // Polarised mode leaves the ancestral allele out, and here it is the one allele there is. Had
    // the silent mutation been taken for a derived allele, the second window would not be 0.
    ASSERT_EQ(rmx_treeseq_general_stat(ts, 1, w.data(), 1, test_summary, nullptr, 2, windows,
                                       RMX_STAT_POLARISED, result),
              0);
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 0);
}

// A summary that is infinite at a root, where there is no branch, leaves branch mode finite:
// a root adds nothing rather than infinity times zero.
int inverse_of_rest(rmx_size_t, const double *x, rmx_size_t, double *out, void *params) {
    // params points at the total weight. With six samples of weight 1, a node above two of them
    // gives 1 / (6 - 2) = 0.25, and a root above all six gives 1 / 0, which is infinity in
    // floating point.
    out[0] = 1 / (*static_cast<const double *>(params) - x[0]);
    return 0;
}

TEST(GeneralStat, RootsAddNothingInBranchMode) {
    auto t = simulated(6, 10, 0.2, 0, 7, false);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<double> w(ts->num_samples, 1.0);
    // Must equal the sum of the weights exactly for the summary to be infinite at a root; whole
    // numbers this small add up without rounding.
    double total = static_cast<double>(ts->num_samples);
    double got;
    ASSERT_EQ(rmx_treeseq_general_stat(ts, 1, w.data(), 1, inverse_of_rest, &total, 1, nullptr,
                                       RMX_STAT_BRANCH | RMX_STAT_POLARISED, &got),
              0);
    NaiveStat s{
        ts->tables,
        t->samples(),
        std::vector<std::vector<double>>(ts->num_samples, {1.0}),
        1,
        {0, t->L()},
        1,
        [&](const std::vector<double> &x) { return std::vector<double>{1 / (total - x[0])}; }};
    // Needed besides the comparison: infinity times a zero branch length is NaN, and close()
    // accepts NaN on both sides, so a mistake shared with the naive code would go through unseen.
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_TRUE(close({got}, naive(s, RMX_STAT_BRANCH | RMX_STAT_POLARISED)));
}

// Windows on a stretch without edges have no branch to sum over: exactly 0, not the rounding
// left in a running sum by the many branches that came and went before the stretch.
TEST(GeneralStat, BranchModeIsExactlyZeroWithoutEdges) {
    std::mt19937_64 rng(7);
    const rmx_size_t K = 2, R = 3;
    for (uint64_t seed = 1; seed <= 6; seed++) {
        sim::CoalescentParams p;
        // Samples and recombination grow with the seed: seed 1 has 7 samples and rate 0.05, seed 6
        // has 12 and 0.3. A higher rate means more trees before the gap, and so more additions and
        // subtractions that could leave a remainder.
        p.num_samples = 6 + static_cast<uint32_t>(seed);
        p.sequence_length = 100;
        p.recombination_rate = 0.05 * static_cast<double>(seed);
        p.seed = seed;
        // The last two arguments are the ends of the stretch without edges, from 40 to 60. The
        // windows below are placed around these numbers, so the two must change together.
        auto t = rmx_test::coalescent_with_gap(p, 40, 60);
        ASSERT_TRUE(t);
        const rmx_treeseq_t *ts = &t->ts;
        const auto weights = random_weights(ts->num_samples, K, rng);
        const std::vector<double> w = flat(weights);
        // Windows 2, 3 and 4, that is 40 to 41.5, 41.5 to 50 and 50 to 60, lie wholly in the gap.
        // Their inner cuts do not fall on its ends, so a window that begins and ends within it is
        // covered as well.
        const std::vector<double> windows = {0, 30, 40, 41.5, 50, 60, 100};
        const rmx_size_t W = windows.size() - 1;
        for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED, RMX_STAT_SPAN_NORMALISE}) {
            const rmx_flags_t options = RMX_STAT_BRANCH | extra;
            std::vector<double> got(W * R, -1.0);
            ASSERT_EQ(rmx_treeseq_general_stat(ts, K, w.data(), R, test_summary, nullptr, W,
                                               windows.data(), options, got.data()),
                      0);
            NaiveStat s{ts->tables,
                        t->samples(),
                        weights,
                        K,
                        windows,
                        R,
                        [&](const std::vector<double> &x) { return test_summary_naive(x, R); }};
            EXPECT_TRUE(close(got, naive(s, options))) << "seed " << seed;
            // R values per window, so with R = 3 this runs over the entries 6 to 14, which belong
            // to the three windows in the gap.
            for (rmx_size_t j = 2 * R; j < 5 * R; j++) {
                // Exact comparison is the point: close() would accept a remainder of up to 1e-9
                // times the largest value. The summary is 0.25 at the zero state, so a zero here
                // also shows that nodes without a branch add nothing.
                EXPECT_EQ(got[j], 0) << "seed " << seed << " options " << options << " value " << j;
            }
        }
    }
}

// Sample-count statistics: state i counts the members of set i, and the summary sees the
// sets through its params.
struct CountParamsSeen {
    // The pointers are kept as addresses and not as copies of the arrays, so the test can check
    // that the caller's own arrays reached the summary. They are compared but not read through.
    rmx_size_t num_sample_sets = 0;
    const rmx_size_t *sizes = nullptr;
    const rmx_id_t *indexes = nullptr;
};
// Holds what the latest call of count_summary on this thread saw. A global is used since params is
// taken up by the engine's own structure and leaves the summary no other way to report back.
thread_local CountParamsSeen params_seen;

int count_summary(rmx_size_t K, const double *x, rmx_size_t R, double *out, void *params) {
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    params_seen = {p->num_sample_sets, p->sample_set_sizes, p->set_indexes};
    for (rmx_size_t k = 0; k < R; k++) {
        // The set size comes from params and not from the state. With sizes {4, 5, 3}, x = {1, 2,
        // 0} and R = 4 the outputs are 1 * 3 + 1 = 4, 2 * 3 + 0 = 6, 0 + 0.5 = 0.5, and 4 again,
        // as k = 3 wraps to set 0.
        const double n = static_cast<double>(p->sample_set_sizes[k % K]);
        out[k] = x[k % K] * (n - x[k % K]) + 0.5 * x[(k + 1) % K];
    }
    return 0;
}

TEST(SampleCountStat, CountsMembersOfEachSet) {
    std::mt19937_64 rng(5);
    for (auto &c : genealogies()) {
        ASSERT_TRUE(c.t) << c.name;
        const rmx_treeseq_t *ts = &c.t->ts;
        // Without samples the size draw below would take a remainder by zero, and no set could be
        // filled.
        if (ts->num_samples == 0) {
            continue;
        }
        std::vector<rmx_id_t> all = c.t->samples();
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> sets;
        const size_t K = 3;
        std::vector<std::vector<double>> weights(all.size(), std::vector<double>(K, 0.0));
        for (size_t i = 0; i < K; i++) {
            // A shuffle followed by taking the first few gives a set without repeats, as the
            // engine demands. Each set is drawn from all samples anew, so sets may overlap.
            std::shuffle(all.begin(), all.end(), rng);
            const size_t size = 1 + rng() % all.size();
            sizes.push_back(size);
            for (size_t j = 0; j < size; j++) {
                sets.push_back(all[j]);
                // Rows of the weights follow the sample index, not the node id, so the id goes
                // through sample_index_map first. The entry is 1 for a member and stays 0
                // otherwise, which makes column i of a summed state the number of members of set
                // i.
                weights[static_cast<size_t>(ts->sample_index_map[all[j]])][i] = 1;
            }
        }
        const rmx_size_t R = 4;
        // count_summary does not use these for its values; they are passed to check that the same
        // pointer arrives in params.
        const std::vector<rmx_id_t> indexes = {0, 1};
        NaiveStat s{ts->tables,
                    c.t->samples(),
                    weights,
                    K,
                    {0, c.t->L()},
                    R,
                    [&](const std::vector<double> &x) {
                        // The formula of count_summary again, but with sizes taken from this test,
                        // so a wrong set size in the engine's params shows up as a wrong value.
                        std::vector<double> out(R);
                        for (rmx_size_t k = 0; k < R; k++) {
                            const double n = static_cast<double>(sizes[k % K]);
                            out[k] = x[k % K] * (n - x[k % K]) + 0.5 * x[(k + 1) % K];
                        }
                        return out;
                    }};
        for (int m = 0; m < 3; m++) {
            const rmx_flags_t options = mode_bit(m);
            std::vector<double> got(result_size(ts, 1, R, options));
            // Cleared for each mode; otherwise the pointers left by the previous mode would
            // satisfy the checks below even if the summary had not been called.
            params_seen = {};
            ASSERT_EQ(rmx_treeseq_sample_count_stat(ts, K, sizes.data(), sets.data(), R,
                                                    indexes.data(), count_summary, 1, nullptr,
                                                    options, got.data()),
                      0);
            EXPECT_TRUE(close(got, naive(s, options))) << c.name << ", " << mode_name(options);
            EXPECT_EQ(params_seen.num_sample_sets, K);
            EXPECT_EQ(params_seen.sizes, sizes.data());
            EXPECT_EQ(params_seen.indexes, indexes.data());
        }
    }
}

// Sample-set errors come before the engine's own; duplicates are found while the weights
// are filled, after every set has been checked.
TEST(SampleCountStat, ErrorsInOrder) {
    auto t = simulated(6, 10, 0.1, 0.5, 2, false);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    // Nodes are numbered with the samples first in this genealogy, so the last one is an internal
    // node and can stand for an id that is in range but not a sample.
    const rmx_id_t not_sample = static_cast<rmx_id_t>(t->num_nodes() - 1);
    struct Case {
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> sets;
        rmx_size_t result_dim;
        rmx_flags_t options;
        int expected;
    };
    // The two rows starting with {1, 1} show the two stages. With a non-sample in the second set
    // the answer is bad samples, although the duplicate comes earlier in the list; with good nodes
    // the duplicate is reported, still ahead of the conflicting modes. The sets {1, 2} and {2, 1}
    // share their samples, which is allowed.
    const Case cases[] = {
        {{}, {}, 0, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {{2, 0}, {0, 1}, 0, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_EMPTY_SAMPLE_SET},
        {{1}, {not_sample}, 0, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_BAD_SAMPLES},
        {{1}, {-1}, 0, 0, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{2, 1}, {1, 1, not_sample}, 1, 0, RMX_ERR_BAD_SAMPLES},
        {{2, 1}, {1, 1, 2}, 0, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_DUPLICATE_SAMPLE},
        {{2, 2}, {1, 2, 2, 1}, 0, RMX_STAT_SITE | RMX_STAT_NODE, RMX_ERR_MULTIPLE_STAT_MODES},
        {{2, 2}, {1, 2, 2, 1}, 0, RMX_STAT_NODE, RMX_ERR_BAD_RESULT_DIMS},
        {{2, 2}, {1, 2, 2, 1}, 2, RMX_STAT_NODE, 0},
    };
    for (const auto &c : cases) {
        std::vector<double> result(result_size(ts, 1, 2, RMX_STAT_NODE));
        EXPECT_EQ(rmx_treeseq_sample_count_stat(ts, c.sizes.size(), c.sizes.data(), c.sets.data(),
                                                c.result_dim, nullptr, count_summary, 1, nullptr,
                                                c.options, result.data()),
                  c.expected)
            << "case " << (&c - cases);
    }
}

// Runs op with the n-th allocation failing for n = 1, 2, ... until it succeeds; every failure
// must be reported as out of memory (the sanitizer build checks that nothing leaks).
void for_each_failing_allocation(const std::function<int()> &op) {
    // The helper returns its complaint as text, so comparing it as a string prints the reason when
    // the check fails.
    EXPECT_EQ(rmx_test::check_allocation_failures(op), "");
}

TEST(GeneralStat, AllocationFailuresInEveryMode) {
    auto t = simulated(8, 10, 0.2, 0.5, 3, true);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<double> w(ts->num_samples * 2, 1.0);
    const std::vector<rmx_size_t> sizes = {3, 4};
    const std::vector<rmx_id_t> sets = {0, 1, 2, 3, 4, 5, 6};
    for (int m = 0; m < 3; m++) {
        const rmx_flags_t options = mode_bit(m);
        // Shared by the repeated runs below, which is harmless since a run that fails leaves
        // nothing that the next one depends on.
        std::vector<double> result(result_size(ts, 1, 2, options));
        for_each_failing_allocation([&] {
            return rmx_treeseq_general_stat(ts, 2, w.data(), 2, test_summary, nullptr, 1, nullptr,
                                            options, result.data());
        });
        // Tested apart from the general call because this front end has its own work to do, the
        // weights built from the sets, before it reaches the engine.
        for_each_failing_allocation([&] {
            return rmx_treeseq_sample_count_stat(ts, 2, sizes.data(), sets.data(), 2, nullptr,
                                                 count_summary, 1, nullptr, options, result.data());
        });
    }
}

// ------------------------------------------------------------------ summary statistics

// Every sample-set front end through one signature; statistics without tuples ignore them.
using SetStatFn = std::function<int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *,
                                    const rmx_id_t *, rmx_size_t, const rmx_id_t *, rmx_size_t,
                                    const double *, rmx_flags_t, double *)>;
// The value of one output from the counts x and set sizes n, for tuple t (arity 0: t = {set}).
using SetFormula = std::function<double(const std::vector<double> &x, const std::vector<double> &n,
                                        const rmx_id_t *t)>;

// Adapts a statistic without tuples to SetStatFn by leaving out the tuple count and the tuples.
// The function is a template argument, so the lambda captures nothing and each statistic gets its
// own adapter.
template <auto F> SetStatFn per_set() {
    return
        [](const rmx_treeseq_t *ts, rmx_size_t K, const rmx_size_t *sizes, const rmx_id_t *sets,
           rmx_size_t, const rmx_id_t *, rmx_size_t W, const double *windows, rmx_flags_t options,
           double *result) { return F(ts, K, sizes, sets, W, windows, options, result); };
}

struct SetStat {
    const char *name;
    int arity; // 0: one value per set
    // Called with the tuple arguments for all statistics; those of arity 0 come wrapped in
    // per_set.
    SetStatFn fn;
    SetFormula formula;
    // Options that select the variant of the statistic. They have to be added to every call of fn,
    // or the noncentred entry would be compared with the centred values.
    rmx_flags_t extra = 0;
};

std::vector<SetStat> set_stats() {
    return {
        {"diversity", 0, per_set<rmx_treeseq_diversity>(),
         [](auto &x, auto &n, const rmx_id_t *t) {
             // The chance that an ordered pair of distinct members has this allele first and
             // another one second. With 2 carriers out of 6 it is 2 * 4 / (6 * 5); the other
             // allele adds the same amount unless the call is polarised.
             const double a = x[t[0]], b = n[t[0]];
             return a * (b - a) / (b * (b - 1));
         }},
        {"segregating sites", 0, per_set<rmx_treeseq_segregating_sites>(),
         [](auto &x, auto &n, const rmx_id_t *t) {
             // Summed over the alleles present this is their number less one. Alleles with 3, 2
             // and 1 carriers out of 6 give 1/2 + 2/3 + 5/6 = 2. An allele that no member carries
             // must count 0, not 1, hence the test on x.
             return x[t[0]] > 0 ? 1 - x[t[0]] / n[t[0]] : 0.0;
         }},
        {"Y1", 0, per_set<rmx_treeseq_Y1>(),
         [](auto &x, auto &n, const rmx_id_t *t) {
             const double a = x[t[0]], b = n[t[0]];
             // One carrier against two distinct non-carriers: with 1 carrier out of 4 it is 1 * 3
             // * 2 / (4 * 3 * 2) = 0.25. The factor b - 2 needs a set of at least 3, which
             // random_sets provides.
             return a * (b - a) * (b - a - 1) / (b * (b - 1) * (b - 2));
         }},
        {"divergence", 2, rmx_treeseq_divergence,
         [](auto &x, auto &n, const rmx_id_t *t) {
             // For a set paired with itself the two members must differ, so the second is drawn
             // from n - 1. This makes the value equal to diversity, which the identities test
             // relies on.
             const double other = t[0] == t[1] ? n[t[1]] - 1 : n[t[1]];
             return x[t[0]] * (n[t[1]] - x[t[1]]) / (n[t[0]] * other);
         }},
        {"genetic relatedness", 2, rmx_treeseq_genetic_relatedness,
         [](auto &x, auto &n, const rmx_id_t *t) {
             double m = 0;
             for (size_t k = 0; k < x.size(); k++) {
                 // m is the mean of the allele's frequency over all K sets, not just the two in
                 // the tuple. Frequencies 0.5, 0.25 and 0 give m = 0.25, so the pair of the first
                 // and last set contributes 0.25 * -0.25.
                 m += x[k] / n[k] / static_cast<double>(x.size());
             }
             return (x[t[0]] / n[t[0]] - m) * (x[t[1]] / n[t[1]] - m);
         }},
        {"genetic relatedness noncentred", 2, rmx_treeseq_genetic_relatedness,
         [](auto &x, auto &n, const rmx_id_t *t) { return x[t[0]] / n[t[0]] * x[t[1]] / n[t[1]]; },
         RMX_STAT_NONCENTRED},
        {"Y2", 2, rmx_treeseq_Y2,
         [](auto &x, auto &n, const rmx_id_t *t) {
             const double xi = x[t[0]], ni = n[t[0]], xj = x[t[1]], nj = n[t[1]];
             // One carrier from set i against two distinct non-carriers from set j. With 1 of 2
             // and 1 of 3 carriers it is 1 * 2 * 1 / (2 * 3 * 2) = 1/6.
             return xi * (nj - xj) * (nj - xj - 1) / (ni * nj * (nj - 1));
         }},
        {"f2", 2, rmx_treeseq_f2,
         [](auto &x, auto &n, const rmx_id_t *t) {
             const double xi = x[t[0]], ni = n[t[0]], xj = x[t[1]], nj = n[t[1]];
             // An allele carried by all of set i and none of set j gives 1: for sizes 3 and 4 the
             // first product is 3 * 2 * 4 * 3 = 72, the second is 0, and the divisor is 72. Equal
             // mixing makes the second product larger, so single terms can be negative.
             return (xi * (xi - 1) * (nj - xj) * (nj - xj - 1) - xi * (ni - xi) * (nj - xj) * xj) /
                    (ni * (ni - 1) * nj * (nj - 1));
         }},
        {"Y3", 3, rmx_treeseq_Y3,
         [](auto &x, auto &n, const rmx_id_t *t) {
             // No correction is made when sets in the tuple coincide, unlike divergence, so
             // repeated sets go through the plain formula.
             return x[t[0]] * (n[t[1]] - x[t[1]]) * (n[t[2]] - x[t[2]]) /
                    (n[t[0]] * n[t[1]] * n[t[2]]);
         }},
        {"f3", 3, rmx_treeseq_f3,
         [](auto &x, auto &n, const rmx_id_t *t) {
             const double xi = x[t[0]], ni = n[t[0]], xj = x[t[1]], nj = n[t[1]];
             const double xk = x[t[2]], nk = n[t[2]];
             // Set i is drawn from twice without replacement, hence ni * (ni - 1), while j and k
             // are drawn from once each. Swapping j and k changes the second product, so the order
             // of the tuple matters within one term.
             return (xi * (xi - 1) * (nj - xj) * (nk - xk) - xi * (ni - xi) * (nj - xj) * xk) /
                    (ni * (ni - 1) * nj * nk);
         }},
        {"f4", 4, rmx_treeseq_f4,
         [](auto &x, auto &n, const rmx_id_t *t) {
             const double xi = x[t[0]], ni = n[t[0]], xj = x[t[1]], nj = n[t[1]];
             const double xk = x[t[2]], nk = n[t[2]], xl = x[t[3]], nl = n[t[3]];
             // Sets i and k carrying the allele with j and l free of it give 1; i and l carrying
             // it with j and k free of it give -1. The sign therefore depends on the order of the
             // tuple.
             return (xi * xk * (nj - xj) * (nl - xl) - xi * xl * (nj - xj) * (nk - xk)) /
                    (ni * nj * nk * nl);
         }},
    };
}

// K random sets of at least 3 samples (sets may share samples), as sizes, flat node ids and
// membership weights per sample index.
struct Sets {
    // The sizes cut up flat, set after set, in the form the library takes. weights says the same
    // by sample index and set, in the form the naive code takes, so the two must be built
    // together.
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> flat;
    std::vector<std::vector<double>> weights;
};

Sets random_sets(const TreeSeq &t, size_t K, std::mt19937_64 &rng) {
    Sets s;
    std::vector<rmx_id_t> all = t.samples();
    s.weights.assign(all.size(), std::vector<double>(K, 0.0));
    for (size_t i = 0; i < K; i++) {
        std::shuffle(all.begin(), all.end(), rng);
        // Sizes run from 3 to the number of samples: with 5 samples the remainder is 0 to 2 and
        // the size 3 to 5. At least 3 samples are required, as with 2 the remainder is by zero and
        // with fewer the subtraction wraps around; the caller skips such genealogies.
        const size_t size = 3 + rng() % (all.size() - 2);
        s.sizes.push_back(size);
        for (size_t j = 0; j < size; j++) {
            s.flat.push_back(all[j]);
            s.weights[static_cast<size_t>(t.ts.sample_index_map[all[j]])][i] = 1;
        }
    }
    return s;
}

// Random tuples of the arity over K sets, with one tuple repeating a single set.
std::vector<rmx_id_t> random_tuples(size_t K, int arity, std::mt19937_64 &rng) {
    std::vector<rmx_id_t> out;
    // Three random tuples, followed below by one made of the last set alone. For K = 3 and arity 2
    // that is eight ids ending in 2, 2, so the formulas with a special case for equal sets meet it
    // on every run.
    for (int j = 0; j < 3 * arity; j++) {
        out.push_back(static_cast<rmx_id_t>(rng() % K));
    }
    for (int j = 0; j < arity; j++) {
        out.push_back(static_cast<rmx_id_t>(K - 1));
    }
    return out;
}

TEST(SummaryStats, SampleSetStatisticsMatchNaive) {
    std::mt19937_64 rng(11);
    auto cases = genealogies();
    const size_t K = 3;
    for (auto &c : cases) {
        ASSERT_TRUE(c.t) << c.name;
        const rmx_treeseq_t *ts = &c.t->ts;
        if (ts->num_samples < 3) {
            continue;
        }
        const Sets sets = random_sets(*c.t, K, rng);
        const std::vector<double> n(sets.sizes.begin(), sets.sizes.end());
        const auto window_list = window_lists(ts, rng);
        for (const auto &stat : set_stats()) {
            const std::vector<rmx_id_t> tuples =
                stat.arity == 0 ? std::vector<rmx_id_t>{} : random_tuples(K, stat.arity, rng);
            // The number of outputs: one per set without tuples, otherwise one per tuple, which is
            // 4 with random_tuples.
            const size_t R = stat.arity == 0 ? K : tuples.size() / static_cast<size_t>(stat.arity);
            // One list is drawn for each statistic rather than running all three, which keeps the
            // time down while the many statistics and genealogies together still meet the
            // different lists.
            const auto &windows = window_list[rng() % window_list.size()];
            NaiveStat s{ts->tables,
                        c.t->samples(),
                        sets.weights,
                        K,
                        windows,
                        R,
                        [&](const std::vector<double> &x) {
                            std::vector<double> out(R);
                            for (size_t k = 0; k < R; k++) {
                                const rmx_id_t own = static_cast<rmx_id_t>(k);
                                // For arity 0 the formula gets a tuple of one, the output's own
                                // index, so both kinds of statistic share one lambda. Otherwise
                                // tuple k starts at k times the arity.
                                out[k] = stat.formula(
                                    x, n,
                                    stat.arity == 0
                                        ? &own
                                        : tuples.data() + k * static_cast<size_t>(stat.arity));
                            }
                            return out;
                        }};
            const rmx_size_t W = windows.size() - 1;
            for (int m = 0; m < 3; m++) {
                for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED, RMX_STAT_SPAN_NORMALISE}) {
                    const rmx_flags_t options = mode_bit(m) | extra | stat.extra;
                    std::vector<double> got(result_size(ts, W, R, options));
                    // The factor makes the tuple count 0 for the statistics without tuples, whose
                    // adapter drops it anyway.
                    ASSERT_EQ(stat.fn(ts, K, sets.sizes.data(), sets.flat.data(),
                                      R * (stat.arity == 0 ? 0 : 1), tuples.data(), W,
                                      windows.data(), options, got.data()),
                              0)
                        << stat.name;
                    EXPECT_TRUE(close(got, naive(s, options)))
                        << c.name << ", " << stat.name << ", " << mode_name(options) << ", "
                        << options;
                }
            }
        }
    }
}

// The tuple checks come before the sample sets are looked at, in their own order.
TEST(SummaryStats, TupleChecksInOrder) {
    auto t = simulated(6, 10, 0.1, 0.5, 2, false);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const std::vector<rmx_size_t> sizes = {3, 3};
    const std::vector<rmx_id_t> sets = {0, 1, 2, 3, 4, 5};
    const std::vector<rmx_size_t> empty_set = {3, 0};
    std::vector<double> result(64);
    for (const auto &stat : set_stats()) {
        if (stat.arity == 0) {
            continue;
        }
        // Two tuples; the bad entry is the last one, or a negative one.
        const auto arity = static_cast<size_t>(stat.arity);
        const std::vector<rmx_id_t> all_tuples = {0, 1, 1, 0, 1, 1, 0, 0};
        // The first 2 * arity ids make two tuples for any arity: {0, 1}, {1, 0} for pairs, and all
        // eight ids for tuples of four.
        const std::vector<rmx_id_t> tuples(all_tuples.begin(),
                                           all_tuples.begin() + static_cast<long>(2 * arity));
        std::vector<rmx_id_t> bad_last = tuples, negative = tuples;
        // There are two sets, so 2 is the smallest index out of range, and it sits at the very
        // end, where a check that stops one short would miss it.
        bad_last.back() = 2;
        negative[1] = -1;
        const rmx_size_t tuples_of = 2;
        struct Case {
            rmx_size_t num_sets;
            const std::vector<rmx_size_t> *sizes;
            rmx_size_t num_tuples;
            const std::vector<rmx_id_t> *tuples;
            rmx_flags_t options;
            int expected;
        };
        // Each row adds faults that come later in the order. The empty second set is present in
        // the rows that expect an index error, so the tuples must have been checked first; with
        // good tuples the same set is reported, ahead of the conflicting modes. With one set, the
        // index 1 in the first tuple is out of range.
        const Case cases[] = {
            {0, &sizes, 0, &tuples, RMX_STAT_SITE | RMX_STAT_BRANCH,
             RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
            {2, &empty_set, 0, &bad_last, RMX_STAT_SITE | RMX_STAT_BRANCH,
             RMX_ERR_INSUFFICIENT_INDEX_TUPLES},
            {2, &empty_set, tuples_of, &bad_last, 0, RMX_ERR_BAD_SAMPLE_SET_INDEX},
            {2, &empty_set, tuples_of, &negative, 0, RMX_ERR_BAD_SAMPLE_SET_INDEX},
            {1, &sizes, 1, &tuples, 0, RMX_ERR_BAD_SAMPLE_SET_INDEX},
            {2, &empty_set, tuples_of, &tuples, RMX_STAT_SITE | RMX_STAT_BRANCH,
             RMX_ERR_EMPTY_SAMPLE_SET},
            {2, &sizes, tuples_of, &tuples, RMX_STAT_SITE | RMX_STAT_BRANCH,
             RMX_ERR_MULTIPLE_STAT_MODES},
            {2, &sizes, tuples_of, &tuples, RMX_STAT_BRANCH, 0},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(stat.fn(ts, c.num_sets, c.sizes->data(), sets.data(), c.num_tuples,
                              c.tuples->data(), 1, nullptr, c.options | stat.extra, result.data()),
                      c.expected)
                << stat.name << " case " << (&c - cases);
        }
    }
    // Statistics without tuples still need a set.
    for (auto fn : {rmx_treeseq_diversity, rmx_treeseq_segregating_sites, rmx_treeseq_Y1}) {
        EXPECT_EQ(fn(ts, 0, sizes.data(), sets.data(), 1, nullptr, 0, result.data()),
                  RMX_ERR_INSUFFICIENT_SAMPLE_SETS);
    }
}

// Identities that hold whatever the genealogy: divergence of a set with itself is its
// diversity, and Y3 of one set with itself is accepted.
TEST(SummaryStats, Identities) {
    std::mt19937_64 rng(12);
    for (uint64_t seed : {21, 22}) {
        auto t = simulated(12, 30, 0.1, 0.2, seed, true);
        ASSERT_TRUE(t);
        const rmx_treeseq_t *ts = &t->ts;
        const Sets sets = random_sets(*t, 2, rng);
        // The pairs are in the order of the sets, so output k of divergence lines up with output k
        // of diversity and the two vectors can be compared whole.
        const std::vector<rmx_id_t> self_pairs = {0, 0, 1, 1};
        for (int m = 0; m < 3; m++) {
            for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED}) {
                const rmx_flags_t options = mode_bit(m) | extra;
                const rmx_size_t size = result_size(ts, 1, 2, options);
                std::vector<double> pi(size), div(size), y3(size);
                ASSERT_EQ(rmx_treeseq_diversity(ts, 2, sets.sizes.data(), sets.flat.data(), 1,
                                                nullptr, options, pi.data()),
                          0);
                ASSERT_EQ(rmx_treeseq_divergence(ts, 2, sets.sizes.data(), sets.flat.data(), 2,
                                                 self_pairs.data(), 1, nullptr, options,
                                                 div.data()),
                          0);
                // Exact equality is meant: for equal sets both should reach the same products and
                // divisors, not just close values.
                EXPECT_EQ(pi, div) << mode_name(options);
                const rmx_id_t triple[] = {0, 0, 0};
                EXPECT_EQ(rmx_treeseq_Y3(ts, 2, sets.sizes.data(), sets.flat.data(), 1, triple, 1,
                                         nullptr, options, y3.data()),
                          0);
            }
        }
    }
}

// Hand-made sites: diversity of a biallelic site with k of n carriers, and segregating sites
// with one allele and with three.
TEST(SummaryStats, SmallSites) {
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    sim::CoalescentParams p;
    p.num_samples = 6;
    p.sequence_length = 10;
    p.seed = 5;
    int ret = sim::coalescent(p, &tables);
    // Site 0: samples 0 and 1 carry T. Site 1: nobody differs. Site 2: samples 2 and 3 carry
    // C, sample 4 carries G.
    auto site = [&](double x) {
        // ret is captured by reference and checked first, so after one failure the later calls of
        // either helper do nothing. Sites get their ids in the order they are added, which is what
        // the first argument of mutation refers to.
        if (ret == 0 && rmx_site_table_add_row(&tables.sites, x, "A", 1, nullptr, 0) < 0) {
            ret = RMX_ERR_NO_MEMORY;
        }
    };
    auto mutation = [&](rmx_id_t s, rmx_id_t node, const char *state) {
        if (ret == 0 && rmx_mutation_table_add_row(&tables.mutations, s, node, RMX_NULL, 0.0, state,
                                                   1, nullptr, 0) < 0) {
            ret = RMX_ERR_NO_MEMORY;
        }
    };
    // The mutations sit directly on sample nodes, so each one changes the allele of a single
    // sample whatever tree the simulation drew. That is what lets the expected values be worked
    // out by hand.
    site(1);
    mutation(0, 0, "T");
    mutation(0, 1, "T");
    site(4);
    site(8);
    mutation(2, 2, "C");
    mutation(2, 3, "C");
    mutation(2, 4, "G");
    auto t = rmx_test::treeseq_from_tables(&tables, ret);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    const rmx_size_t sizes[] = {6};
    const rmx_id_t all[] = {0, 1, 2, 3, 4, 5};
    // One site per window: the one at 1 lies in 0 to 3, the one at 4 in 3 to 6, and the one at 8
    // in 6 to 10.
    const double windows[] = {0, 3, 6, 10};
    double r[3];
    ASSERT_EQ(rmx_treeseq_diversity(ts, 1, sizes, all, 3, windows, 0, r), 0);
    // Both alleles count, T with 2 carriers and A with 4, and each adds 2 * 4 / 30, which gives 16
    // / 30.
    EXPECT_DOUBLE_EQ(r[0], 2.0 * 2 * 4 / (6 * 5));
    EXPECT_DOUBLE_EQ(r[1], 0);
    ASSERT_EQ(rmx_treeseq_diversity(ts, 1, sizes, all, 3, windows, RMX_STAT_POLARISED, r), 0);
    // Polarised drops the ancestral A, leaving the 8 / 30 of T.
    EXPECT_DOUBLE_EQ(r[0], 2.0 * 4 / (6 * 5));
    ASSERT_EQ(rmx_treeseq_segregating_sites(ts, 1, sizes, all, 3, windows, 0, r), 0);
    // A adds 1 - 4/6 and T adds 1 - 2/6, together 1. At the site where nobody differs, A adds 1 -
    // 6/6 = 0.
    EXPECT_DOUBLE_EQ(r[0], 1);
    EXPECT_DOUBLE_EQ(r[1], 0);
    // Three alleles with 3, 2 and 1 carriers add 1/2, 2/3 and 5/6.
    EXPECT_DOUBLE_EQ(r[2], 2);
    ASSERT_EQ(rmx_treeseq_segregating_sites(ts, 1, sizes, all, 3, windows,
                                            RMX_STAT_SITE | RMX_STAT_SPAN_NORMALISE, r),
              0);
    // The counts 1 and 2 are divided by the widths of their windows, 3 and 4.
    EXPECT_DOUBLE_EQ(r[0], 1.0 / 3);
    EXPECT_DOUBLE_EQ(r[2], 2.0 / 4);
}

// The weighted statistics: the engine weights each builds, written out here from their
// definitions, fed to the naive computation with the summary.
struct Weighted {
    const char *name;
    // K is the number of weight columns the caller passes and q the number of covariates, which is
    // 0 for the statistics that take none. The linear model is run with q = 0, 1 and 2.
    size_t K, q;
    rmx_flags_t extra;
};

TEST(SummaryStats, WeightedStatisticsMatchNaive) {
    std::mt19937_64 rng(13);
    auto cases = genealogies();
    const Weighted stats[] = {
        {"trait covariance", 2, 0, 0},
        {"trait correlation", 3, 0, 0},
        {"trait linear model", 2, 0, 0},
        {"trait linear model", 2, 1, 0},
        {"trait linear model", 1, 2, 0},
        {"weighted relatedness", 3, 0, 0},
        {"weighted relatedness", 2, 0, RMX_STAT_NONCENTRED},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(c.t) << c.name;
        const rmx_treeseq_t *ts = &c.t->ts;
        const size_t n = ts->num_samples;
        // The standard deviation and two of the summaries divide by n - 1, so two samples are the
        // least that works.
        if (n < 2) {
            continue;
        }
        const double nd = static_cast<double>(n);
        const auto window_list = window_lists(ts, rng);
        for (const auto &stat : stats) {
            const std::string name = stat.name;
            const size_t K = stat.K, q = stat.q;
            const auto W = random_weights(n, K, rng);
            const auto Z = random_weights(n, q, rng);
            // The last pair depends on K to stay in range: {2, 0} for K = 3 and {0, 0} for K = 2.
            // The pairs are used by weighted relatedness alone, whose rows in the table have K of
            // 2 or 3.
            const std::vector<rmx_id_t> tuples = {0, 1, 1, 1, 2 % static_cast<rmx_id_t>(K), 0};
            std::vector<double> mean(K, 0), sd(K, 0), total(K + 1, 0);
            for (size_t s = 0; s < n; s++) {
                for (size_t j = 0; j < K; j++) {
                    mean[j] += W[s][j] / nd;
                    total[j] += W[s][j];
                }
            }
            total[K] = 1;
            for (size_t j = 0; j < K; j++) {
                double ss = 0;
                for (size_t s = 0; s < n; s++) {
                    ss += (W[s][j] - mean[j]) * (W[s][j] - mean[j]);
                }
                sd[j] = std::sqrt(ss / (nd - 1));
            }
            // V[j][k] is the sum over samples of trait j times covariate k. The linear model's
            // summary needs it as a constant, since it covers all samples and not just those below
            // a node.
            std::vector<std::vector<double>> V(K, std::vector<double>(q, 0));
            for (size_t s = 0; s < n; s++) {
                for (size_t j = 0; j < K; j++) {
                    for (size_t k = 0; k < q; k++) {
                        V[j][k] += W[s][j] * Z[s][k];
                    }
                }
            }
            // The weights that the engine sums, one row per sample. Its width differs by
            // statistic, because some append a column that counts samples, and each f below relies
            // on the column order laid down just before it.
            std::vector<std::vector<double>> rows(n);
            size_t R = K;
            rmx_test::NaiveStatSummary f;
            if (name == "trait covariance") {
                for (size_t s = 0; s < n; s++) {
                    for (size_t j = 0; j < K; j++) {
                        rows[s].push_back(W[s][j] - mean[j]);
                    }
                }
                // Captures by copy, since f is called after this block has ended. The centred
                // columns sum to 0 over all samples, so the samples not below a node have state -x
                // and the same square.
                f = [=](const std::vector<double> &x) {
                    std::vector<double> r(K);
                    for (size_t j = 0; j < K; j++) {
                        r[j] = x[j] * x[j] / (2 * (nd - 1) * (nd - 1));
                    }
                    return r;
                };
            } else if (name == "trait correlation") {
                for (size_t s = 0; s < n; s++) {
                    for (size_t j = 0; j < K; j++) {
                        rows[s].push_back((W[s][j] - mean[j]) / sd[j]);
                    }
                    // The extra column sums to the share of samples below a node: 3 of 12 give p =
                    // 0.25.
                    rows[s].push_back(1 / nd);
                }
                f = [=](const std::vector<double> &x) {
                    std::vector<double> r(K, 0.0);
                    const double p = x[K];
                    // The range test on p sits in the loop condition, so outside 0 to 1 the zeros
                    // set above are returned and the division by p * (1 - p) is not reached. At
                    // those ends nothing separates the samples, so there is nothing to correlate.
                    for (size_t j = 0; p > 0 && p < 1 && j < K; j++) {
                        r[j] = x[j] * x[j] / (2 * p * (1 - p) * nd * (nd - 1));
                    }
                    return r;
                };
            } else if (name == "trait linear model") {
                for (size_t s = 0; s < n; s++) {
                    rows[s] = W[s];
                    rows[s].insert(rows[s].end(), Z[s].begin(), Z[s].end());
                    // Column order is the K traits, the q covariates, then a 1 that makes the last
                    // state a plain count of samples. f below reads them at j, K + k and K + q.
                    rows[s].push_back(1);
                }
                f = [=](const std::vector<double> &x) {
                    std::vector<double> r(K, 0.0);
                    const double p = x[K + q];
                    if (p <= 0 || p >= nd) {
                        return r;
                    }
                    // e is what remains of the count after the part explained by the covariates is
                    // taken off. Without covariates it is the count itself: p = 2 and x = 4 give
                    // 16 / (2 * 2 * 2) = 2.
                    double e = p;
                    for (size_t k = 0; k < q; k++) {
                        e -= x[K + k] * x[K + k];
                    }
                    // A remainder under 1e-8 means that the covariates explain nearly all of the
                    // split; dividing by its square would blow up rounding, so the outputs stay 0.
                    for (size_t j = 0; j < K && e >= 1e-8; j++) {
                        double d = x[j];
                        for (size_t k = 0; k < q; k++) {
                            d -= V[j][k] * x[K + k];
                        }
                        r[j] = d * d / (2 * e * e);
                    }
                    return r;
                };
            } else {
                for (size_t s = 0; s < n; s++) {
                    // The raw weights go in uncentred; the summary does the centring itself, with
                    // the share of samples from the last column.
                    rows[s] = W[s];
                    rows[s].push_back(1 / nd);
                }
                R = tuples.size() / 2;
                const bool noncentred = stat.extra & RMX_STAT_NONCENTRED;
                f = [=](const std::vector<double> &x) {
                    std::vector<double> r(R);
                    for (size_t k = 0; k < R; k++) {
                        const auto i = static_cast<size_t>(tuples[2 * k]);
                        const auto j = static_cast<size_t>(tuples[2 * k + 1]);
                        // Centring takes off what the node would get if the weight were spread
                        // evenly. With a total of 6, a share of 0.25 and x = 2 that leaves 2 - 1.5
                        // = 0.5. The noncentred form is the bare product.
                        r[k] = noncentred ? x[i] * x[j]
                                          : (x[i] - total[i] * x[K]) * (x[j] - total[j] * x[K]);
                    }
                    return r;
                };
            }
            const auto &windows = window_list[rng() % window_list.size()];
            const rmx_size_t num_windows = windows.size() - 1;
            NaiveStat s{ts->tables, c.t->samples(), rows, rows[0].size(), windows, R, f};
            // The library gets the raw W and Z, not rows. Means, deviations and extra columns are
            // its own work, and this is what the comparison puts to the test.
            const std::vector<double> w = flat(W), z = flat(Z);
            for (int m = 0; m < 3; m++) {
                for (rmx_flags_t extra : {0u, RMX_STAT_POLARISED, RMX_STAT_SPAN_NORMALISE}) {
                    const rmx_flags_t options = mode_bit(m) | extra | stat.extra;
                    std::vector<double> got(result_size(ts, num_windows, R, options));
                    int ret;
                    if (name == "trait covariance") {
                        ret = rmx_treeseq_trait_covariance(ts, K, w.data(), num_windows,
                                                           windows.data(), options, got.data());
                    } else if (name == "trait correlation") {
                        ret = rmx_treeseq_trait_correlation(ts, K, w.data(), num_windows,
                                                            windows.data(), options, got.data());
                    } else if (name == "trait linear model") {
                        ret = rmx_treeseq_trait_linear_model(ts, K, w.data(), q, z.data(),
                                                             num_windows, windows.data(), options,
                                                             got.data());
                    } else {
                        // This function takes the result before the options, the reverse of the
                        // other three.
                        ret = rmx_treeseq_genetic_relatedness_weighted(
                            ts, K, w.data(), R, tuples.data(), num_windows, windows.data(),
                            got.data(), options);
                    }
                    ASSERT_EQ(ret, 0) << name;
                    EXPECT_TRUE(close(got, naive(s, options)))
                        << c.name << ", " << name << " q=" << q << ", " << mode_name(options)
                        << ", " << options;
                }
            }
        }
    }
}

TEST(SummaryStats, WeightedArgumentErrors) {
    auto t = simulated(6, 10, 0.1, 0.5, 2, false);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    // Two columns for six samples; the same array also stands in for the covariates.
    const std::vector<double> w(12, 1.0);
    // The second pair names index 2, which is out of range for two weights. A call that passes one
    // pair does not reach it, so the same array serves as a good and a bad argument.
    const rmx_id_t pairs[] = {0, 1, 1, 2};
    std::vector<double> r(16);
    // A fault that the engine would report, present in most calls below to show that the front
    // ends' own checks come first.
    const rmx_flags_t two_modes = RMX_STAT_SITE | RMX_STAT_NODE;
    EXPECT_EQ(rmx_treeseq_trait_covariance(ts, 0, w.data(), 1, nullptr, two_modes, r.data()),
              RMX_ERR_INSUFFICIENT_WEIGHTS);
    EXPECT_EQ(rmx_treeseq_trait_correlation(ts, 0, w.data(), 1, nullptr, two_modes, r.data()),
              RMX_ERR_INSUFFICIENT_WEIGHTS);
    EXPECT_EQ(rmx_treeseq_trait_linear_model(ts, 0, w.data(), 1, w.data(), 1, nullptr, two_modes,
                                             r.data()),
              RMX_ERR_INSUFFICIENT_WEIGHTS);
    EXPECT_EQ(rmx_treeseq_genetic_relatedness_weighted(ts, 0, w.data(), 2, pairs, 1, nullptr,
                                                       r.data(), two_modes),
              RMX_ERR_INSUFFICIENT_WEIGHTS);
    EXPECT_EQ(rmx_treeseq_genetic_relatedness_weighted(ts, 2, w.data(), 2, pairs, 1, nullptr,
                                                       r.data(), two_modes),
              RMX_ERR_BAD_SAMPLE_SET_INDEX);
    // With one pair the indexes are good, so the mode conflict finally comes through.
    EXPECT_EQ(rmx_treeseq_genetic_relatedness_weighted(ts, 2, w.data(), 1, pairs, 1, nullptr,
                                                       r.data(), two_modes),
              RMX_ERR_MULTIPLE_STAT_MODES);
    EXPECT_EQ(rmx_treeseq_genetic_relatedness_weighted(ts, 2, w.data(), 0, pairs, 1, nullptr,
                                                       r.data(), 0),
              RMX_ERR_BAD_RESULT_DIMS);
    EXPECT_EQ(rmx_treeseq_trait_covariance(ts, 2, w.data(), 1, nullptr, two_modes, r.data()),
              RMX_ERR_MULTIPLE_STAT_MODES);
    // Every option of the engine is accepted.
    const rmx_flags_t all = RMX_STAT_NODE | RMX_STAT_POLARISED | RMX_STAT_SPAN_NORMALISE |
                            RMX_STAT_ALLOW_TIME_UNCALIBRATED | RMX_STAT_NONCENTRED;
    std::vector<double> node_result(result_size(ts, 1, 2, RMX_STAT_NODE));
    // A null covariate array is accepted when their number is 0.
    EXPECT_EQ(rmx_treeseq_trait_linear_model(ts, 2, w.data(), 0, nullptr, 1, nullptr, all,
                                             node_result.data()),
              0);
}

TEST(SummaryStats, AllocationFailures) {
    auto t = simulated(8, 10, 0.2, 0.5, 3, true);
    ASSERT_TRUE(t);
    const rmx_treeseq_t *ts = &t->ts;
    // Two columns of weights and one of covariates for eight samples.
    const std::vector<double> w(16, 0.5), z(8, 0.25);
    const rmx_size_t sizes[] = {4, 4};
    const rmx_id_t sets[] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Read as one tuple of four by f4 and as two pairs, {0, 1} and {1, 0}, by weighted
    // relatedness.
    const rmx_id_t quad[] = {0, 1, 1, 0};
    double r[2];
    // Node mode is left out because r holds two values, enough for two outputs over one window but
    // not for a value per node.
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        for_each_failing_allocation(
            [&] { return rmx_treeseq_diversity(ts, 2, sizes, sets, 1, nullptr, mode, r); });
        for_each_failing_allocation(
            [&] { return rmx_treeseq_f4(ts, 2, sizes, sets, 1, quad, 1, nullptr, mode, r); });
        for_each_failing_allocation(
            [&] { return rmx_treeseq_trait_correlation(ts, 2, w.data(), 1, nullptr, mode, r); });
        for_each_failing_allocation([&] {
            return rmx_treeseq_trait_linear_model(ts, 2, w.data(), 1, z.data(), 1, nullptr, mode,
                                                  r);
        });
        for_each_failing_allocation([&] {
            return rmx_treeseq_genetic_relatedness_weighted(ts, 2, w.data(), 2, quad, 1, nullptr, r,
                                                            mode);
        });
    }
}

} // namespace
