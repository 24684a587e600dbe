// The allele frequency spectrum against the spectrum counted from the genotype matrix (site
// mode) and from every tree's branches rebuilt from the edge table (branch mode).
#include "ramix/trees.h"

#include "colvault/fault.h"
#include "sim/simulator.h"
#include "support/expect_near.h"
#include "support/naive_genotypes.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/treeseq_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using rmx_test::expect_near_all;
using rmx_test::TreeSeq;

// Recounts the allele frequency spectrum the slow way and compares it with the library's, cell by
// cell. A test simulates a genealogy on whole positions, where one site may hold several alleles,
// turns lists of samples into Sets, and passes the same Sets to afs() and to a naive count. Both
// sides must agree on the layout: window first, then time window, then the cell that naive_cell()
// works out from the counts per set. Further tests cover runs of windows, a branch with a gap,
// refused arguments and failing allocations. A genealogy can come back null, so each test asserts
// it before use.
std::unique_ptr<TreeSeq> simulated(uint32_t n, uint64_t seed) {
    return rmx_test::mutated_coalescent_treeseq(n, 50, 0.04, 0.1, seed, seed + 5, true);
}

// The same sample sets in two forms: sizes and nodes are the flat arrays the library takes, lists
// is what the naive counts search. Entry j of sizes must equal the length of lists[j], and the
// sizes must add up to the length of nodes.
struct Sets {
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> nodes;
    std::vector<std::vector<rmx_id_t>> lists;
};

// Lists {0, 2, 4} and {1, 3, 5, 6} give sizes {3, 4} and nodes {0, 2, 4, 1, 3, 5, 6}. A sample in
// two lists is kept twice in nodes, which is how overlapping sets are passed.
Sets make_sets(const std::vector<std::vector<rmx_id_t>> &lists) {
    Sets s;
    s.lists = lists;
    for (const auto &l : lists) {
        s.sizes.push_back(l.size());
        s.nodes.insert(s.nodes.end(), l.begin(), l.end());
    }
    return s;
}

// The cell of a count vector, folded onto the minor side unless polarised.
size_t naive_cell(const Sets &s, std::vector<double> x, bool polarised) {
    // Folding compares the total count with half the total set size and replaces a count vector
    // above half by its complement. x is a copy, so it can be changed in place.
    if (!polarised) {
        double sum = 0, half = 0;
        for (size_t j = 0; j < x.size(); j++) {
            sum += x[j];
            half += s.sizes[j] / 2.0;
        }
        // On a tie the last set is dropped from both totals until they differ, so the earlier sets
        // decide. With sizes {4, 2}, counts {3, 0} and {1, 2} both total 3 of 6; without the last
        // set they compare as 3 > 2 and 1 < 2, so the first is complemented to {1, 2} and both
        // land in one cell. Halves are exact in a double, which makes the equality test reliable.
        for (size_t j = x.size(); j > 0 && sum == half; j--) {
            sum -= x[j - 1];
            half -= s.sizes[j - 1] / 2.0;
        }
        if (sum > half) {
            for (size_t j = 0; j < x.size(); j++) {
                x[j] = s.sizes[j] - x[j];
            }
        }
    }
    // The counts are the digits of a mixed-radix number, the first set being the most significant.
    // Sizes {3, 4} with counts {2, 1} give 2 * 5 + 1 = 11.
    size_t cell = 0;
    for (size_t j = 0; j < x.size(); j++) {
        cell = cell * (s.sizes[j] + 1) + static_cast<size_t>(x[j]);
    }
    return cell;
}

// A set of n samples has n + 1 possible counts, 0 to n, so sizes {3, 4} need 4 * 5 = 20 cells.
// Folding does not shrink the array: cells it cannot reach stay zero and are compared as well.
size_t cells(const Sets &s) {
    size_t S = 1;
    for (rmx_size_t n : s.sizes) {
        S *= n + 1;
    }
    return S;
}

// Goes through each allele of each site, counts its carriers in every set and adds to one cell of
// the window holding the site. There is no time dimension, so this matches an afs() call with a
// single time window.
std::vector<double> naive_site_afs(const TreeSeq &t, const Sets &s,
                                   const std::vector<double> &windows, bool polarised) {
    const size_t S = cells(s), K = s.sizes.size();
    std::vector<double> out((windows.size() - 1) * S, 0);
    const auto samples = t.samples();
    const auto variants = rmx_test::naive_variants(t.tables(), samples, true);
    for (size_t site = 0; site < variants.size(); site++) {
        const double x = t.tables()->sites.position[site];
        // The first edge greater than x closes the window, so a site exactly on an edge belongs to
        // the window starting there: with edges 0, 7.5, 20, 33.25, 50 a site at 20 gets w = 2.
        const size_t w = std::upper_bound(windows.begin(), windows.end(), x) - windows.begin() - 1;
        const auto &v = variants[site];
        // Polarised counting leaves out allele 0 and gives the others weight 1. Folded counting
        // takes every allele at weight 0.5: with two alleles the count vectors are complements,
        // fold to the same cell and add up to 1.
        for (size_t a = polarised ? 1 : 0; a < v.alleles.size(); a++) {
            std::vector<double> counts(K, 0);
            double m = 0;
            for (size_t i = 0; i < samples.size(); i++) {
                if (v.genotypes[i] != static_cast<int32_t>(a)) {
                    continue;
                }
                m++;
                for (size_t j = 0; j < K; j++) {
                    const auto &l = s.lists[j];
                    counts[j] += std::count(l.begin(), l.end(), samples[i]);
                }
            }
            // m runs over all samples of the tree sequence, not just those in the sets. An allele
            // that no set carries still counts, in cell 0, as long as some sample has it and
            // another lacks it.
            if (m > 0 && m < samples.size()) {
                out[w * S + naive_cell(s, counts, polarised)] += polarised ? 1 : 0.5;
            }
        }
    }
    return out;
}

// Cuts the genome into pieces with one tree and one window each, and adds branch length times span
// for each branch above some but not all samples. Each tree is rebuilt from the edge table, so no
// state carries over from one piece to the next.
std::vector<double> naive_branch_afs(const TreeSeq &t, const Sets &s,
                                     const std::vector<double> &windows,
                                     const std::vector<double> &time_windows, bool polarised) {
    const size_t S = cells(s), K = s.sizes.size(), T = time_windows.size() - 1;
    std::vector<double> out((windows.size() - 1) * T * S, 0);
    const double *time = t.tables()->nodes.time;
    auto points = rmx_test::naive_breakpoints(t.tables());
    // Window edges join the tree breakpoints so that no piece straddles two windows. The sort must
    // come before unique, which removes only neighbouring duplicates.
    points.insert(points.end(), windows.begin(), windows.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (size_t b = 0; b + 1 < points.size(); b++) {
        const double left = points[b], span = points[b + 1] - left;
        const size_t w =
            std::upper_bound(windows.begin(), windows.end(), left) - windows.begin() - 1;
        const auto tree = rmx_test::naive_tree_at(t.tables(), left, 1, {});
        std::vector<std::vector<double>> counts(t.num_nodes(), std::vector<double>(K, 0));
        for (size_t j = 0; j < K; j++) {
            // Climbing from each listed sample to its root adds one at every node on the way, the
            // sample included. Afterwards counts[v][j] is the number of samples of set j at or
            // below v.
            for (rmx_id_t u : s.lists[j]) {
                for (rmx_id_t v = u; v != RMX_NULL; v = tree.parent[v]) {
                    counts[v][j]++;
                }
            }
        }
        for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(t.num_nodes()); u++) {
            const rmx_id_t p = tree.parent[u];
            const rmx_size_t m = tree.num_samples[u];
            // A root has no branch above it, and a branch over none or all of the samples does not
            // separate them. The comparison is with the whole sample, as in the site count.
            if (p == RMX_NULL || m == 0 || m == t.num_samples()) {
                continue;
            }
            const size_t cell = naive_cell(s, counts[u], polarised);
            // The branch is shared out by its overlap with each time window, which comes out
            // negative when they are disjoint. A branch from 0.2 to 1.5 under windows 0, 0.3, 1.1,
            // infinity adds lengths 0.1, 0.8 and 0.4.
            for (size_t k = 0; k < T; k++) {
                const double length =
                    std::min(time_windows[k + 1], time[p]) - std::max(time_windows[k], time[u]);
                if (length > 0) {
                    out[(w * T + k) * S + cell] += length * span;
                }
            }
        }
    }
    return out;
}

std::vector<double> afs(const TreeSeq &t, const Sets &s, const std::vector<double> &windows,
                        const std::vector<double> &time_windows, rmx_flags_t options) {
    const size_t size = (windows.size() - 1) * (time_windows.size() - 1) * cells(s);
    // Filled with -1, which no spectrum contains, so that a cell the library leaves unwritten
    // shows up as a mismatch and not as a plausible zero.
    std::vector<double> out(size, -1);
    const int ret = rmx_treeseq_allele_frequency_spectrum(
        &t.ts, s.sizes.size(), s.sizes.data(), s.nodes.data(), windows.size() - 1, windows.data(),
        time_windows.size() - 1, time_windows.data(), options, out.data());
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return out;
}

TEST(AlleleFrequencySpectrum, MatchesNaiveOverSimulations) {
    const double inf = INFINITY;
    for (uint64_t seed : {1, 2, 3, 4}) {
        auto t = simulated(7, seed);
        ASSERT_TRUE(t);
        const double L = t->L();
        // One set of all samples, two disjoint sets, and two overlapping sets.
        const std::vector<Sets> set_cases = {
            make_sets({{0, 1, 2, 3, 4, 5, 6}}),
            make_sets({{0, 2, 4}, {1, 3, 5, 6}}),
            make_sets({{0, 1, 2, 3}, {2, 3}}),
        };
        // The edges 7.5 and 33.25 lie between whole positions, while 20 is one itself, so a site
        // or breakpoint may fall exactly on it.
        const std::vector<std::vector<double>> window_cases = {{0, L}, {0, 7.5, 20, 33.25, L}};
        for (const auto &s : set_cases) {
            for (const auto &windows : window_cases) {
                for (bool polarised : {false, true}) {
                    const rmx_flags_t pol = polarised ? RMX_STAT_POLARISED : 0;
                    SCOPED_TRACE(testing::Message()
                                 << "seed " << seed << " sets " << s.sizes.size() << " windows "
                                 << windows.size() - 1 << " pol " << polarised);
                    expect_near_all(afs(*t, s, windows, {0, inf}, pol),
                                    naive_site_afs(*t, s, windows, polarised), "site");
                    // All of time, a full partition of it, and windows that stop at 0.9, where the
                    // parts of branches further back must be dropped.
                    for (const auto &tw : std::vector<std::vector<double>>{
                             {0, inf}, {0, 0.3, 1.1, inf}, {0, 0.5, 0.9}}) {
                        expect_near_all(afs(*t, s, windows, tw, RMX_STAT_BRANCH | pol),
                                        naive_branch_afs(*t, s, windows, tw, polarised), "branch");
                    }
                    // Span normalisation divides each window's values by its length.
                    const auto raw = afs(*t, s, windows, {0, 0.5, inf}, RMX_STAT_BRANCH | pol);
                    const auto norm = afs(*t, s, windows, {0, 0.5, inf},
                                          RMX_STAT_BRANCH | RMX_STAT_SPAN_NORMALISE | pol);
                    // The values of one window are contiguous, time windows times cells of them,
                    // so i / row recovers the window index.
                    const size_t row = raw.size() / (windows.size() - 1);
                    for (size_t i = 0; i < raw.size(); i++) {
                        const size_t w = i / row;
                        EXPECT_NEAR(norm[i], raw[i] / (windows[w + 1] - windows[w]), 1e-12);
                    }
                }
            }
        }
    }
}

// Any run of consecutive windows, computed alone with RMX_STAT_PARTIAL_WINDOWS, gives the
// values of the whole-genome call: the walk starts from the tree at the run's first breakpoint
// (which may fall inside a tree or on a breakpoint) and stops at its last.
TEST(AlleleFrequencySpectrum, RunsOfWindowsMatchTheWholeGenome) {
    for (uint64_t seed : {11, 12, 13}) {
        auto t = simulated(6, seed);
        ASSERT_TRUE(t);
        const double L = t->L();
        const double *b = t->ts.breakpoints;
        // Breakpoints of trees among the window edges, so runs start both on and inside trees.
        std::vector<double> windows = {0, 3.5, b[1], 17, 25, 31.5, L};
        // b[1] depends on the simulation: it may fall anywhere among the fixed edges or equal one
        // of them, so the list is sorted and duplicates are removed to keep the windows strictly
        // increasing.
        std::sort(windows.begin(), windows.end());
        windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
        const size_t W = windows.size() - 1;
        // Sample 4 is in neither set, so alleles and branches that reach it alone fall in cell 0.
        const Sets s = make_sets({{0, 1, 2}, {3, 5}});
        const size_t S = cells(s);
        for (rmx_flags_t options : {0u, RMX_STAT_POLARISED | RMX_STAT_SPAN_NORMALISE,
                                    RMX_STAT_BRANCH, RMX_STAT_BRANCH | RMX_STAT_POLARISED}) {
            const std::vector<double> tw = (options & RMX_STAT_BRANCH) != 0
                                               ? std::vector<double>{0, 0.4, INFINITY}
                                               : std::vector<double>{0, INFINITY};
            const size_t row = (tw.size() - 1) * S;
            const auto whole = afs(*t, s, windows, tw, options);
            // Takes each pair a < z, so single windows, longer runs and the full range are all
            // tried. Each run is compared with rows a up to z of the whole result.
            for (size_t a = 0; a < W; a++) {
                for (size_t z = a + 1; z <= W; z++) {
                    std::vector<double> part((z - a) * row, -1);
                    ASSERT_EQ(rmx_treeseq_allele_frequency_spectrum(
                                  &t->ts, 2, s.sizes.data(), s.nodes.data(), z - a,
                                  windows.data() + a, tw.size() - 1, tw.data(),
                                  options | RMX_STAT_PARTIAL_WINDOWS, part.data()),
                              0);
                    const std::vector<double> want(whole.begin() + a * row,
                                                   whole.begin() + z * row);
                    SCOPED_TRACE(testing::Message() << "seed " << seed << " options " << options
                                                    << " windows " << a << " to " << z);
                    expect_near_all(part, want, "run");
                }
            }
        }
        // The option lets windows lie inside the genome, never outside it.
        std::vector<double> out(S);
        const double outside[] = {-1, L / 2}, beyond[] = {L / 2, 2 * L};
        for (const double *bad : {outside, beyond}) {
            EXPECT_EQ(rmx_treeseq_allele_frequency_spectrum(&t->ts, 2, s.sizes.data(),
                                                            s.nodes.data(), 1, bad, 1, nullptr,
                                                            RMX_STAT_PARTIAL_WINDOWS, out.data()),
                      RMX_ERR_BAD_WINDOWS);
        }
    }
}

// Sample 2 loses its parent over [4, 7) and regains it: that stretch has no branch above it
// and must not be credited to the branch it gains at 7.
TEST(AlleleFrequencySpectrum, NodeRegainingAParentAfterAGap) {
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 10;
    for (double time : {0.0, 0.0, 0.0, 1.0, 2.0}) {
        ASSERT_GE(rmx_node_table_add_row(&tables.nodes, time == 0 ? RMX_NODE_IS_SAMPLE : 0, time,
                                         RMX_NULL, RMX_NULL, nullptr, 0),
                  0);
    }
    const struct {
        double left, right;
        rmx_id_t parent, child;
    } edges[] = {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 4, 4, 2}, {7, 10, 4, 2}, {0, 10, 4, 3}};
    for (const auto &e : edges) {
        ASSERT_GE(
            rmx_edge_table_add_row(&tables.edges, e.left, e.right, e.parent, e.child, nullptr, 0),
            0);
    }
    // treeseq_from_tables() builds the missing edge index and frees the tables whether it succeeds
    // or not, so they must not be freed or used here afterwards.
    auto t = rmx_test::treeseq_from_tables(&tables, 0);
    ASSERT_TRUE(t);
    const Sets s = make_sets({{0, 1, 2}});
    // The edge at 5 lies inside the gap [4, 7), so with two windows the gap runs across a window
    // boundary.
    for (const std::vector<double> &windows :
         std::vector<std::vector<double>>{{0, 10}, {0, 5, 10}}) {
        for (rmx_flags_t pol : {0u, RMX_STAT_POLARISED}) {
            const auto got = afs(*t, s, windows, {0, INFINITY}, RMX_STAT_BRANCH | pol);
            expect_near_all(got, naive_branch_afs(*t, s, windows, {0, INFINITY}, pol != 0), "gap");
        }
    }
    // Polarised, one window: singletons 1 x 10 (sample 0) + 1 x 10 (1) + 2 x 7 (2, only where
    // it has a parent), and the pair {0, 1} below node 3 throughout.
    const auto got = afs(*t, s, {0, 10}, {0, INFINITY}, RMX_STAT_BRANCH | RMX_STAT_POLARISED);
    // Crediting the gap to the branch above sample 2 would make this 10 + 10 + 2 * 10 = 40.
    EXPECT_DOUBLE_EQ(got[1], 34);
    EXPECT_DOUBLE_EQ(got[2], 10);
}

TEST(AlleleFrequencySpectrum, ArgumentErrors) {
    auto t = simulated(4, 9);
    ASSERT_TRUE(t);
    const double L = t->L(), inf = INFINITY;
    const rmx_size_t one[] = {2}, empty[] = {0};
    const rmx_id_t pair[] = {0, 1}, twice[] = {1, 1}, outside[] = {0, 1000};
    const double whole[] = {0, L}, short_windows[] = {0, L - 1}, t_ok[] = {0, 10, inf},
                 t_start[] = {1, inf}, t_down[] = {0, 5, 5}, all_time[] = {0, inf};
    // Rows differ from a valid call in what their code names. The time windows t_ok appear twice:
    // refused in site mode and accepted, with code 0, in branch mode, which shows that the mode is
    // the reason.
    const struct {
        rmx_size_t num_sets;
        const rmx_size_t *sizes;
        const rmx_id_t *nodes;
        const double *windows;
        rmx_size_t num_time_windows;
        const double *time_windows;
        rmx_flags_t options;
        int code;
    } cases[] = {
        {1, one, pair, whole, 1, all_time, RMX_STAT_NODE, RMX_ERR_UNSUPPORTED_STAT_MODE},
        {1, one, pair, whole, 1, all_time, RMX_STAT_SITE | RMX_STAT_BRANCH,
         RMX_ERR_MULTIPLE_STAT_MODES},
        {1, one, pair, short_windows, 1, all_time, 0, RMX_ERR_BAD_WINDOWS},
        {1, one, pair, whole, 0, all_time, RMX_STAT_BRANCH, RMX_ERR_BAD_TIME_WINDOWS_DIM},
        {1, one, pair, whole, 1, t_start, RMX_STAT_BRANCH, RMX_ERR_BAD_TIME_WINDOWS},
        {1, one, pair, whole, 2, t_down, RMX_STAT_BRANCH, RMX_ERR_BAD_TIME_WINDOWS},
        {1, one, pair, whole, 2, t_ok, RMX_STAT_SITE, RMX_ERR_UNSUPPORTED_STAT_MODE},
        {1, one, pair, whole, 2, t_ok, RMX_STAT_BRANCH, 0},
        {0, one, pair, whole, 1, all_time, 0, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {1, empty, pair, whole, 1, all_time, 0, RMX_ERR_EMPTY_SAMPLE_SET},
        {1, one, outside, whole, 1, all_time, 0, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {1, one, twice, whole, 1, all_time, RMX_STAT_BRANCH, RMX_ERR_DUPLICATE_SAMPLE},
    };
    // Large enough for the accepted row, which writes two time windows of three cells (one set of
    // two samples).
    std::vector<double> result(2 * 3 * 3, 0);
    for (const auto &c : cases) {
        EXPECT_EQ(rmx_treeseq_allele_frequency_spectrum(&t->ts, c.num_sets, c.sizes, c.nodes, 1,
                                                        c.windows, c.num_time_windows,
                                                        c.time_windows, c.options, result.data()),
                  c.code)
            << "options " << c.options;
    }
    // Null windows and time windows: the whole genome and all of time.
    EXPECT_EQ(rmx_treeseq_allele_frequency_spectrum(&t->ts, 1, one, pair, 0, nullptr, 0, nullptr,
                                                    RMX_STAT_BRANCH, result.data()),
              0);
}

// Every allocation of either mode may fail: the call reports it and leaks nothing.
TEST(AlleleFrequencySpectrum, AllocationFailures) {
    auto t = simulated(6, 5);
    ASSERT_TRUE(t);
    const Sets s = make_sets({{0, 1, 2}, {3, 4}});
    const double windows[] = {0, 20, t->L()}, time_windows[] = {0, 0.5, INFINITY};
    std::vector<double> result(2 * 2 * cells(s));
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        // Site mode takes a single time window, here the null default; ArgumentErrors shows that
        // it refuses two.
        const rmx_size_t num_time_windows = mode == RMX_STAT_SITE ? 1 : 2;
        // Fails the first allocation, then the second, and so on. The loop ends at the first n
        // beyond the number of allocations the call makes, where nothing fires and the call must
        // succeed.
        for (int64_t n = 1;; n++) {
            cvl_fault_fail_nth_allocation(n);
            const int ret = rmx_treeseq_allele_frequency_spectrum(
                &t->ts, 2, s.sizes.data(), s.nodes.data(), 2, windows, num_time_windows,
                mode == RMX_STAT_SITE ? nullptr : time_windows, mode, result.data());
            // Read before the fault is disarmed, so the answer belongs to this call. Disarming
            // follows at once, so a fault that did not fire cannot hit later work.
            const bool fired = cvl_fault_fired();
            cvl_fault_fail_nth_allocation(0);
            if (!fired) {
                ASSERT_EQ(ret, 0) << rmx_strerror(ret);
                break;
            }
            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
        }
    }
}

} // namespace
