// Speed of the genealogy simulators at the sizes the other benchmarks use: the coalescent
// with recombination for 10^3 and 10^4 samples with about 10^4 and 10^5 trees (with and
// without mutations), and a forward Wright-Fisher population simplified every 50
// generations. Counters give the size of what was made; rates are trees per second.
#include "ramix/tables.h"
#include "sim/simulator.h"

#include <benchmark/benchmark.h>

namespace {

void BM_Coalescent(benchmark::State &state) {
    sim::CoalescentParams p;
    p.num_samples = static_cast<uint32_t>(state.range(0));
    p.population_size = 1e4;
    p.recombination_rate = 1e-8;
    // 4 Ne r L (1 + 1/2 + ... + 1/(n-1)) recombinations: about 10^5 trees for 10^4 samples
    // over 2.5 x 10^7, about 10^4 for 10^3 samples over 3.5 x 10^6.
    p.sequence_length = p.num_samples >= 10000 ? 2.5e7 : 3.5e6;
    p.mutation_rate = state.range(1) != 0 ? 1e-8 : 0;
    p.finite_sites = state.range(1) == 2;
    p.discrete_genome = true;
    double trees = 0, edges = 0, nodes = 0, mutations = 0;
    for (auto _ : state) {
        rmx_table_collection_t t;
        rmx_table_collection_init(&t, 0);
        p.seed++;
        int ret = sim::coalescent(p, &t);
        state.PauseTiming();
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        } else {
            int num_trees = rmx_table_collection_check_integrity(&t, RMX_CHECK_TREES);
            trees += num_trees > 0 ? num_trees : 0;
            edges += static_cast<double>(t.edges.num_rows);
            nodes += static_cast<double>(t.nodes.num_rows);
            mutations += static_cast<double>(t.mutations.num_rows);
        }
        rmx_table_collection_free(&t);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(trees));
    state.counters["trees"] = trees / n;
    state.counters["edges"] = edges / n;
    state.counters["nodes"] = nodes / n;
    state.counters["mutations"] = mutations / n;
}
// Second argument: 0 no mutations, 1 infinite sites, 2 finite sites.
BENCHMARK(BM_Coalescent)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Unit(benchmark::kMillisecond);

void BM_WrightFisherSimplified(benchmark::State &state) {
    sim::WrightFisherParams p;
    p.population_size = static_cast<uint32_t>(state.range(0));
    p.generations = 1000;
    p.sequence_length = 1e8;
    p.recombination_rate = 1e-8;
    p.discrete_genome = true;
    p.simplify_interval = 50;
    double edges = 0;
    for (auto _ : state) {
        rmx_table_collection_t t;
        rmx_table_collection_init(&t, 0);
        p.seed++;
        int ret = sim::wright_fisher(p, &t);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        edges += static_cast<double>(t.edges.num_rows);
        rmx_table_collection_free(&t);
    }
    state.SetItemsProcessed(
        static_cast<int64_t>(state.iterations() * p.population_size * p.generations));
    state.counters["final_edges"] = edges / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WrightFisherSimplified)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
