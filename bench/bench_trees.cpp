// Moving a tree along a simulated genealogy of 10^4 samples and about 10^5 trees: full sweeps
// in both directions and random seeks, with and without sample counts and sample lists. Sweeps
// report ns per edge change (every edge enters and leaves once: 2M changes) next to a plain
// pass over the two edge index arrays reading each edge's parent and child.
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

const rmx_treeseq_t *genealogy() {
    static const rmx_treeseq_t *ts = [] {
        sim::CoalescentParams p;
        p.num_samples = 10000;
        p.sequence_length = 1e5;
        p.population_size = 1;
        p.recombination_rate = 0.03;
        p.seed = 7;
        return rmx_bench::coalescent(p);
    }();
    return ts;
}

void report_edge_changes(benchmark::State &state) {
    const double changes = 2.0 * static_cast<double>(genealogy()->tables->edges.num_rows);
    // Seconds per edge change, printed with an SI prefix ("44.5n" is 44.5 ns).
    state.counters["per_edge_change"] = benchmark::Counter(
        changes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["trees"] = static_cast<double>(genealogy()->num_trees);
}

// The floor: every edge id read from both index arrays with its parent and child.
void BM_EdgeIndexPass(benchmark::State &state) {
    const rmx_table_collection_t *t = genealogy()->tables;
    const rmx_size_t M = t->edges.num_rows;
    const rmx_id_t *I = t->indexes.edge_insertion_order;
    const rmx_id_t *O = t->indexes.edge_removal_order;
    const rmx_id_t *parent = t->edges.parent;
    const rmx_id_t *child = t->edges.child;
    for (auto _ : state) {
        int64_t sum = 0;
        for (rmx_size_t k = 0; k < M; k++) {
            sum += parent[O[k]] - child[O[k]];
        }
        for (rmx_size_t k = 0; k < M; k++) {
            sum += parent[I[k]] + child[I[k]];
        }
        benchmark::DoNotOptimize(sum);
    }
    report_edge_changes(state);
}
BENCHMARK(BM_EdgeIndexPass)->Unit(benchmark::kMillisecond);

// Arg 0: tree options; arg 1: 1 forward, 0 backward.
void BM_Sweep(benchmark::State &state) {
    const rmx_flags_t options = static_cast<rmx_flags_t>(state.range(0));
    const bool forward = state.range(1) == 1;
    rmx_tree_t tree;
    if (rmx_tree_init(&tree, genealogy(), options) != 0) {
        state.SkipWithError("tree init failed");
        return;
    }
    for (auto _ : state) {
        rmx_size_t trees = 0;
        if (forward) {
            for (int ret = rmx_tree_first(&tree); ret == 1; ret = rmx_tree_next(&tree)) {
                trees++;
            }
        } else {
            for (int ret = rmx_tree_last(&tree); ret == 1; ret = rmx_tree_prev(&tree)) {
                trees++;
            }
        }
        benchmark::DoNotOptimize(trees);
    }
    rmx_tree_free(&tree);
    report_edge_changes(state);
}
BENCHMARK(BM_Sweep)
    ->ArgNames({"options", "forward"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({RMX_NO_SAMPLE_COUNTS, 1})
    ->Args({RMX_NO_SAMPLE_COUNTS, 0})
    ->Args({RMX_SAMPLE_LISTS, 1})
    ->Args({RMX_SAMPLE_LISTS, 0})
    ->Unit(benchmark::kMillisecond);

// Seeks a tree to random positions, each from where the previous seek left it or, with
// from_null, from the null state (a jump from the nearer end of the genome).
void run_seeks(benchmark::State &state, rmx_flags_t options, rmx_flags_t seek_options,
               size_t num_seeks, bool from_null) {
    const rmx_treeseq_t *ts = genealogy();
    rmx_tree_t tree;
    if (rmx_tree_init(&tree, ts, options) != 0) {
        state.SkipWithError("tree init failed");
        return;
    }
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> position(0, ts->tables->sequence_length);
    std::vector<double> targets(num_seeks);
    for (double &x : targets) {
        x = position(rng);
    }
    for (auto _ : state) {
        for (double x : targets) {
            if (from_null) {
                rmx_tree_clear(&tree);
            }
            if (rmx_tree_seek(&tree, x, seek_options) != 0) {
                state.SkipWithError("seek failed");
                break;
            }
        }
    }
    rmx_tree_free(&tree);
    state.counters["per_seek"] = benchmark::Counter(static_cast<double>(targets.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Arg 0: tree options; arg 1: seek options.
void BM_RandomSeeks(benchmark::State &state) {
    run_seeks(state, static_cast<rmx_flags_t>(state.range(0)),
              static_cast<rmx_flags_t>(state.range(1)), 200, false);
}
BENCHMARK(BM_RandomSeeks)
    ->ArgNames({"options", "seek"})
    ->Args({0, 0})
    ->Args({0, RMX_SEEK_SKIP})
    ->Args({RMX_SAMPLE_LISTS, 0})
    ->Args({RMX_SAMPLE_LISTS, RMX_SEEK_SKIP})
    ->Unit(benchmark::kMillisecond);

void BM_SeekFromNull(benchmark::State &state) {
    run_seeks(state, static_cast<rmx_flags_t>(state.range(0)), 0, 20, true);
}
BENCHMARK(BM_SeekFromNull)
    ->ArgNames({"options"})
    ->Arg(0)
    ->Arg(RMX_SAMPLE_LISTS)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
