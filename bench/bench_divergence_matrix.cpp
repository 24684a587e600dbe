// The divergence matrix and the relatedness vector on simulated genealogies: the branch-mode
// matrix of 100 samples over about 10^5 trees (and site mode over the same genealogy), the
// relatedness vector of 10^4 samples x 10 weight columns over about 10^5 trees, and how each
// grows with the number of samples at a fixed number of trees (50/100/200 samples; 2500/5000/
// 10^4 samples). A plain pass of the moving tree over the same genealogy is the baseline: the
// matrix adds n (n - 1) / 2 constant-time pair queries per tree to it, the vector a walk to
// the root per edge change with 10 values per node.
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

// n samples over a genome of 10^5 with about `trees` trees (expected: 4 Ne r L H(n - 1)) and
// as many sites; built once per shape.
const rmx_treeseq_t *genealogy(uint32_t n, double trees) {
    static std::map<std::pair<uint32_t, double>, rmx_treeseq_t *> cache;
    auto &ts = cache[{n, trees}];
    if (ts != nullptr) {
        return ts;
    }
    const double L = 1e5, rate = rmx_bench::rate_for_trees(n, L, trees);
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rate;
    p.seed = 7 + n;
    ts = rmx_bench::coalescent(p, rate, p.seed + 1);
    return ts;
}

void report(benchmark::State &state, const rmx_treeseq_t *ts) {
    state.counters["samples"] = static_cast<double>(ts->num_samples);
    state.counters["trees"] = static_cast<double>(ts->num_trees);
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(ts->tables->edges.num_rows),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: samples, thousands of trees.
void BM_TreePass(benchmark::State &state) {
    const rmx_treeseq_t *ts =
        genealogy(static_cast<uint32_t>(state.range(0)), static_cast<double>(state.range(1)) * 1e3);
    rmx_tree_t tree;
    if (rmx_tree_init(&tree, ts, 0) != 0) {
        state.SkipWithError("tree init");
    }
    for (auto _ : state) {
        for (int ret = rmx_tree_first(&tree); ret == 1; ret = rmx_tree_next(&tree)) {
            benchmark::DoNotOptimize(tree.parent);
        }
    }
    rmx_tree_free(&tree);
    report(state, ts);
}
BENCHMARK(BM_TreePass)->Args({100, 100})->Args({10000, 100})->Unit(benchmark::kMillisecond);

// Arguments: samples, thousands of trees, mode (0 site, 1 branch). Every sample a set of its
// own.
void BM_DivergenceMatrix(benchmark::State &state) {
    const rmx_treeseq_t *ts =
        genealogy(static_cast<uint32_t>(state.range(0)), static_cast<double>(state.range(1)) * 1e3);
    const rmx_flags_t mode = state.range(2) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    const rmx_size_t n = ts->num_samples;
    std::vector<double> result(n * n);
    for (auto _ : state) {
        const int ret =
            rmx_treeseq_divergence_matrix(ts, 0, nullptr, nullptr, 0, nullptr, mode, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
    const double pairs = static_cast<double>(n * (n - 1) / 2);
    const double units = mode == RMX_STAT_BRANCH ? static_cast<double>(ts->num_trees)
                                                 : static_cast<double>(ts->tables->sites.num_rows);
    state.counters[mode == RMX_STAT_BRANCH ? "pair-trees/s" : "pair-sites/s"] =
        benchmark::Counter(pairs * units, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DivergenceMatrix)
    ->Args({100, 100, 1})
    ->Args({100, 100, 0})
    ->Args({50, 20, 1})
    ->Args({100, 20, 1})
    ->Args({200, 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Arguments: samples, thousands of trees, number of windows. Ten weight columns, every
// sample focal.
void BM_RelatednessVector(benchmark::State &state) {
    const rmx_treeseq_t *ts =
        genealogy(static_cast<uint32_t>(state.range(0)), static_cast<double>(state.range(1)) * 1e3);
    const rmx_size_t n = ts->num_samples, W = 10;
    const auto num_windows = static_cast<rmx_size_t>(state.range(2));
    std::vector<double> windows(num_windows + 1);
    for (rmx_size_t j = 0; j <= num_windows; j++) {
        windows[j] =
            ts->tables->sequence_length * static_cast<double>(j) / static_cast<double>(num_windows);
    }
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> weights(n * W);
    for (double &x : weights) {
        x = normal(rng);
    }
    std::vector<double> result(num_windows * n * W);
    for (auto _ : state) {
        const int ret = rmx_treeseq_genetic_relatedness_vector(
            ts, W, weights.data(), num_windows, windows.data(), n, ts->samples, result.data(), 0);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_RelatednessVector)
    ->Args({10000, 100, 1})
    ->Args({10000, 100, 100})
    ->Args({2500, 20, 1})
    ->Args({5000, 20, 1})
    ->Args({10000, 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
