// Windowed diversity split across threads: 1000 windows over a simulated genealogy of about
// 10^5 trees, site and branch mode, with 1, 2 and 4 threads. Each thread walks its own share
// of the windows over the shared tree sequence; the speed-up is time(1) / time(k).
#include "ramix/internal/parallel_windows.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const rmx_treeseq_t *genealogy() {
    static const rmx_treeseq_t *ts = [] {
        sim::CoalescentParams p;
        p.num_samples = 1000;
        p.sequence_length = 1e5;
        p.population_size = 1;
        p.recombination_rate = 0.12;
        p.seed = 11;
        return rmx_bench::coalescent(p, 0.01, 12, false, RMX_TS_INIT_BUILD_INDEXES);
    }();
    return ts;
}

void BM_WindowedDiversity(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    const int threads = static_cast<int>(state.range(1));
    const rmx_size_t W = 1000;
    std::vector<double> windows(W + 1);
    for (rmx_size_t j = 0; j <= W; j++) {
        windows[j] = ts->tables->sequence_length * static_cast<double>(j) / W;
    }
    windows[W] = ts->tables->sequence_length;
    const rmx_size_t n = ts->num_samples;
    std::vector<double> result(W);
    for (auto _ : state) {
        int ret = rmx::parallel_windows(
            ts, W, windows.data(), 1, mode | RMX_STAT_SPAN_NORMALISE, threads, result.data(),
            [&](rmx_size_t nw, const double *w, rmx_flags_t o, double *r) {
                return rmx_treeseq_diversity(ts, 1, &n, ts->samples, nw, w, o, r);
            });
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            break;
        }
        benchmark::DoNotOptimize(result.data());
    }
    state.SetLabel(mode == RMX_STAT_SITE ? "site" : "branch");
    state.counters["trees"] = static_cast<double>(ts->num_trees);
}

BENCHMARK(BM_WindowedDiversity)
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->ArgNames({"branch", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
