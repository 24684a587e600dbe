// Pair coalescence counts on simulated genealogies: two sets of 500 samples over about 10^5
// trees in 20 time bins, with 1 and with 1000 windows, next to a plain walk over the same edge
// differences; and the same call at 200, 2000 and 20000 samples over about 2 x 10^4 trees, to
// show how the cost grows with the number of samples.
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const rmx_treeseq_t *simulate(uint32_t n, double L, double rho, uint64_t seed) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rho;
    p.seed = seed;
    return rmx_bench::coalescent(p);
}

// About `trees` trees over n samples (expected: 4 Ne r L H(n-1)).
const rmx_treeseq_t *with_trees(uint32_t n, double trees, uint64_t seed) {
    const double L = 1e6;
    return simulate(n, L, rmx_bench::rate_for_trees(n, L, trees), seed);
}

const rmx_treeseq_t *large() {
    static const rmx_treeseq_t *ts = with_trees(1000, 1.12e5, 3);
    return ts;
}

const rmx_treeseq_t *scaled(int which) {
    static const rmx_treeseq_t *ts[3] = {};
    static const uint32_t n[] = {200, 2000, 20000};
    if (ts[which] == nullptr) {
        ts[which] = with_trees(n[which], 2e4, 20 + static_cast<uint64_t>(which));
    }
    return ts[which];
}

// The samples in two halves, index pairs (0, 0), (0, 1) and (1, 1), and 20 time bins whose
// edges grow geometrically up to the oldest node.
struct Input {
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> nodes;
    std::vector<rmx_id_t> pairs = {0, 0, 0, 1, 1, 1};
    std::vector<double> windows;
    rmx_size_t num_bins = 20;
    std::vector<rmx_id_t> map;
};

Input input(const rmx_treeseq_t *ts, rmx_size_t num_windows) {
    Input in;
    const rmx_size_t n = ts->num_samples;
    in.sizes = {n / 2, n - n / 2};
    in.nodes.assign(ts->samples, ts->samples + n);
    const double L = ts->tables->sequence_length;
    for (rmx_size_t w = 0; w < num_windows; w++) {
        in.windows.push_back(L * static_cast<double>(w) / static_cast<double>(num_windows));
    }
    in.windows.push_back(L);
    std::vector<double> edges = {0};
    const double top = ts->max_time, low = top * 1e-4;
    for (rmx_size_t b = 1; b < in.num_bins; b++) {
        edges.push_back(low * std::pow(top / low, static_cast<double>(b) / in.num_bins));
    }
    const rmx_size_t N = ts->tables->nodes.num_rows;
    for (rmx_size_t u = 0; u < N; u++) {
        const double t = ts->tables->nodes.time[u];
        in.map.push_back(static_cast<rmx_id_t>(std::upper_bound(edges.begin(), edges.end(), t) -
                                               edges.begin() - 1));
    }
    return in;
}

void run_counts(benchmark::State &state, const rmx_treeseq_t *ts, rmx_size_t num_windows) {
    const Input in = input(ts, num_windows);
    const rmx_size_t T = in.pairs.size() / 2;
    std::vector<double> result(num_windows * T * in.num_bins);
    for (auto _ : state) {
        const int ret = rmx_treeseq_pair_coalescence_counts(
            ts, 2, in.sizes.data(), in.nodes.data(), T, in.pairs.data(), num_windows,
            in.windows.data(), in.num_bins, in.map.data(),
            RMX_STAT_SPAN_NORMALISE | RMX_STAT_PAIR_NORMALISE, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            break;
        }
        benchmark::DoNotOptimize(result.data());
    }
    const double edges = static_cast<double>(ts->tables->edges.num_rows);
    // Every edge is inserted once and removed once.
    state.counters["ns_per_edge_change"] = benchmark::Counter(
        2 * edges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["trees_per_s"] = benchmark::Counter(
        static_cast<double>(ts->num_trees), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["samples"] = static_cast<double>(ts->num_samples);
}

void BM_PairCoalescenceCounts(benchmark::State &state) {
    run_counts(state, large(), static_cast<rmx_size_t>(state.range(0)));
}
BENCHMARK(BM_PairCoalescenceCounts)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

// The baseline: the same edge differences walked with nothing done per edge but setting the
// child's parent.
void BM_PlainEdgeWalk(benchmark::State &state) {
    const rmx_treeseq_t *ts = large();
    std::vector<rmx_id_t> parent(ts->tables->nodes.num_rows);
    const rmx_id_t *edge_parent = ts->tables->edges.parent;
    const rmx_id_t *edge_child = ts->tables->edges.child;
    for (auto _ : state) {
        rmx_tree_position_t pos;
        rmx_tree_position_init(&pos, ts);
        std::fill(parent.begin(), parent.end(), RMX_NULL);
        while (rmx_tree_position_next(&pos)) {
            for (rmx_id_t k = pos.out.start; k < pos.out.stop; k++) {
                parent[edge_child[pos.out.order[k]]] = RMX_NULL;
            }
            for (rmx_id_t k = pos.in.start; k < pos.in.stop; k++) {
                const rmx_id_t e = pos.in.order[k];
                parent[edge_child[e]] = edge_parent[e];
            }
        }
        rmx_tree_position_free(&pos);
        benchmark::DoNotOptimize(parent.data());
    }
    state.counters["ns_per_edge_change"] = benchmark::Counter(
        2 * static_cast<double>(ts->tables->edges.num_rows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainEdgeWalk)->Unit(benchmark::kMillisecond);

void BM_PairCoalescenceBySampleCount(benchmark::State &state) {
    run_counts(state, scaled(static_cast<int>(state.range(0))), 1);
}
BENCHMARK(BM_PairCoalescenceBySampleCount)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
