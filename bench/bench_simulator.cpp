// Speed of the genealogy simulators at the sizes the other benchmarks use: the coalescent
// with recombination for 10^3 and 10^4 samples with about 10^4 and 10^5 trees (with and
// without mutations), and a forward Wright-Fisher population simplified every 50
// generations. Counters give the size of what was made; rates are trees per second.
#include "ramix/tables.h"
#include "sim/demes.h"
#include "sim/simulator.h"

#include "child_command.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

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

// Demographic models at 10^3 samples over 10^7 bp (r = 1e-8, reference size 10^4), against
// scrm on the same model given with ms-style flags. scrm reports only each tree's height and
// length (-L) so that neither side pays for printing trees; both are timed by CPU time.
struct DemesCase {
    const char *yaml;
    std::vector<sim::SampleGroup> samples;
    const char *scrm; // after "scrm 1000 1 -r 4000 10000000"
};

const DemesCase kDemesCases[] = {
    {"time_units: generations\ndemes:\n"
     "  - {name: anc, epochs: [{start_size: 10000, end_time: 5000}]}\n"
     "  - {name: A, ancestors: [anc], epochs: [{start_size: 10000}]}\n"
     "  - {name: B, ancestors: [anc], epochs: [{start_size: 10000}]}\n"
     "migrations:\n  - {demes: [A, B], rate: 0.000025}\n",
     {{1, 500, 0}, {2, 500, 0}},
     "-I 2 500 500 1 -eM 0.125 0 -ej 0.125 2 1"},
    {"time_units: generations\ndemes:\n"
     "  - name: A\n    epochs:\n      - {start_size: 10000, end_time: 3000}\n"
     "      - {start_size: 500, end_time: 2500}\n"
     "      - {start_size: 2000, end_size: 20000}\n",
     {{0, 1000, 0}},
     "-n 1 2 -g 1 36.841361 -eN 0.0625 0.05 -eN 0.075 1"},
    {"time_units: generations\ndemes:\n"
     "  - {name: anc, epochs: [{start_size: 10000, end_time: 20000}]}\n"
     "  - {name: A, ancestors: [anc], epochs: [{start_size: 10000}]}\n"
     "  - {name: B, ancestors: [anc], epochs: [{start_size: 5000}]}\n"
     "pulses:\n  - {sources: [B], dest: A, proportions: [0.3], time: 2000}\n",
     {{1, 500, 0}, {2, 500, 0}},
     "-I 2 500 500 0 -n 2 0.5 -es 0.05 1 0.7 -ej 0.0500001 3 2 -ej 0.5 2 1 -eN 0.5 1"},
};

void BM_DemesModel(benchmark::State &state) {
    const DemesCase &c = kDemesCases[state.range(0)];
    sim::Demography model;
    std::string error;
    if (sim::parse_demes(c.yaml, std::strlen(c.yaml), "model", &model, &error) != 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::CoalescentParams p;
    p.sequence_length = 1e7;
    p.recombination_rate = 1e-8;
    double trees = 0;
    for (auto _ : state) {
        rmx_table_collection_t t;
        rmx_table_collection_init(&t, 0);
        p.seed++;
        int ret = sim::coalescent(p, model, c.samples, &t, &error);
        state.PauseTiming();
        if (ret != 0) {
            state.SkipWithError(error.c_str());
        } else {
            int num_trees = rmx_table_collection_check_integrity(&t, RMX_CHECK_TREES);
            trees += num_trees > 0 ? num_trees : 0;
        }
        rmx_table_collection_free(&t);
        state.ResumeTiming();
    }
    state.counters["trees"] = trees / static_cast<double>(state.iterations());
}
// 0: split with migration, 1: bottleneck then growth, 2: admixture pulse.
BENCHMARK(BM_DemesModel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_DemesModelScrm(benchmark::State &state) {
    if (std::system("command -v scrm >/dev/null 2>&1") != 0) {
        state.SkipWithError("scrm is not installed");
        return;
    }
    const DemesCase &c = kDemesCases[state.range(0)];
    rmx_bench::time_child_command(state, std::string("scrm 1000 1 -r 4000 10000000 ") + c.scrm +
                                             " -L -seed 7 >/dev/null");
}
BENCHMARK(BM_DemesModelScrm)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
