// Sorting and simplifying the full record of a forward Wright-Fisher simulation (every birth
// kept, 10^4 genomes per generation, about two edges per birth), at two and four times 5 x 10^6
// edges, to 10^3 and 10^4 samples of the last generation. Rates are input edges per second;
// the baseline is one plain pass over the same edge columns. peak_MB is the resident memory
// the operation added at its peak; vs_sort is simplification time over sorting time for the
// same input. input_MB is what the edge, node, site and mutation columns of the input take, and
// vs_input the peak over it.
#include "ramix/tables.h"
#include "sim/simulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One generation writes this many births, so 250 generations at about two edges per birth give 250
// x 10000 x 2 = 5 million edges. BM_Simplify takes up to 10000 ids of the last generation, so this
// must not fall below the largest sample count in register_all.
constexpr uint32_t kPopulation = 10000;

// Resident memory in kB (VmRSS), and its peak since the last reset (VmHWM).
long status_kb(const char *key) {
    // The key is matched as a prefix and includes its colon. std::stol skips the padding after it
    // and stops before the unit, so "VmRSS:   2048 kB" gives 2048. A missing file or key gives 0.
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line)) {
        if (line.compare(0, n, key) == 0) {
            return std::stol(line.substr(n));
        }
    }
    return 0;
}

void reset_peak() {
    // On Linux, writing 5 here sets VmHWM back to the current resident size. Without it the peak
    // would still include the simulation or an earlier iteration. The stream's destructor flushes
    // the write before the function returns.
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Owns both table collections. The constructor initialises them at once, so the destructor can
// free them even when input_for gives up halfway.
struct Input {
    rmx_table_collection_t raw;
    rmx_table_collection_t sorted;
    std::vector<rmx_id_t> last_generation;
    Input() {
        rmx_table_collection_init(&raw, 0);
        rmx_table_collection_init(&sorted, 0);
    }
    ~Input() {
        rmx_table_collection_free(&raw);
        rmx_table_collection_free(&sorted);
    }
};

// One input alive at a time: the benchmarks of one size run together.
Input *input_for(uint32_t generations, std::string *error) {
    // The returned pointer belongs to this static and dies at the next call with another number of
    // generations.
    static std::unique_ptr<Input> current;
    static uint32_t current_generations = 0;
    if (current && current_generations == generations) {
        return current.get();
    }
    // Freed before the new input is built, so that two large inputs are never held together. If
    // building then fails, current stays null and the next call tries again.
    current.reset();
    auto in = std::make_unique<Input>();
    sim::WrightFisherParams p;
    p.population_size = kPopulation;
    p.generations = generations;
    p.sequence_length = 1e8;
    p.recombination_rate = 1e-8;
    p.discrete_genome = true;
    p.seed = 1;
    int ret = sim::wright_fisher(p, &in->raw);
    if (ret == 0) {
        // The constructor has already initialised the target, hence RMX_NO_INIT.
        ret = rmx_table_collection_copy(&in->raw, &in->sorted, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_table_collection_sort(&in->sorted, nullptr, 0);
    }
    if (ret != 0) {
        *error = rmx_strerror(ret);
        return nullptr;
    }
    // Ids are collected from the raw tables but used by BM_Simplify on the sorted ones, which
    // relies on sorting leaving node ids as they are.
    for (rmx_size_t u = 0; u < in->raw.nodes.num_rows; u++) {
        if (in->raw.nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
            in->last_generation.push_back(static_cast<rmx_id_t>(u));
        }
    }
    current = std::move(in);
    current_generations = generations;
    return current.get();
}

// Bytes of the edge, node, site and mutation columns.
double column_bytes(const rmx_table_collection_t &t) {
    const double id = sizeof(rmx_id_t), size = sizeof(rmx_size_t), flags = sizeof(rmx_flags_t);
    // The 16 bytes are the left and right doubles. With 4-byte ids, an edge without a metadata
    // offset column comes to 16 + 2 x 4 = 24 bytes. Rows in use are counted, not allocated
    // capacity.
    const double edge_row = 16 + 2 * id + (t.edges.metadata_offset != nullptr ? size : 0);
    double bytes = static_cast<double>(t.edges.num_rows) * edge_row +
                   static_cast<double>(t.edges.metadata_length);
    bytes += static_cast<double>(t.nodes.num_rows) * (flags + 8 + 2 * id + size) +
             static_cast<double>(t.nodes.metadata_length);
    bytes += static_cast<double>(t.sites.num_rows) * (8 + 2 * size) +
             static_cast<double>(t.sites.ancestral_state_length + t.sites.metadata_length);
    bytes += static_cast<double>(t.mutations.num_rows) * (3 * id + 8 + 2 * size) +
             static_cast<double>(t.mutations.derived_state_length + t.mutations.metadata_length);
    return bytes;
}

// Carries the mean sorting time from BM_Sort to BM_Simplify, keyed by generations.
std::map<uint32_t, double> &sort_seconds() {
    static std::map<uint32_t, double> seconds;
    return seconds;
}

void BM_ReadEdgeColumns(benchmark::State &state) {
    std::string error;
    Input *in = input_for(static_cast<uint32_t>(state.range(0)), &error);
    if (in == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const rmx_edge_table_t &e = in->raw.edges;
    for (auto _ : state) {
        double sum = 0;
        int64_t ids = 0;
        // Touches four edge columns in row order. Both sums are handed to DoNotOptimize, otherwise
        // the compiler could drop the loop.
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            sum += e.right[j] - e.left[j];
            ids += e.parent[j] - e.child[j];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * e.num_rows));
    state.counters["edges"] = static_cast<double>(e.num_rows);
}

void BM_Sort(benchmark::State &state) {
    const uint32_t generations = static_cast<uint32_t>(state.range(0));
    std::string error;
    Input *in = input_for(generations, &error);
    if (in == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    double seconds = 0, peak_mb = 0;
    for (auto _ : state) {
        // Sorting works in place, so each iteration needs a fresh copy of the raw tables, made
        // with the clock stopped.
        state.PauseTiming();
        rmx_table_collection_t t;
        rmx_table_collection_init(&t, 0);
        rmx_table_collection_copy(&in->raw, &t, RMX_NO_INIT);
        // Taken after the copy, so the input itself is not counted in the peak. The reset follows
        // directly, so VmHWM then covers the sort alone.
        const long before = status_kb("VmRSS:");
        reset_peak();
        state.ResumeTiming();
        // A second clock beside the library's own, because the mean time has to be available
        // inside the program for vs_sort.
        auto start = std::chrono::steady_clock::now();
        int ret = rmx_table_collection_sort(&t, nullptr, 0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // Keeps the worst iteration, in units of 1024 kB: a rise from 500000 to 807200 kB is
        // 307200 / 1024 = 300. It is read before the tables are freed.
        peak_mb = std::max(peak_mb, (status_kb("VmHWM:") - before) / 1024.0);
        rmx_table_collection_free(&t);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        state.ResumeTiming();
    }
    sort_seconds()[generations] = seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->raw.edges.num_rows));
    state.counters["edges"] = static_cast<double>(in->raw.edges.num_rows);
    state.counters["peak_MB"] = peak_mb;
}

// Same measuring scheme as BM_Sort, but starting from the sorted tables, so that the time holds no
// sorting. The samples are the first num_samples ids of the last generation.
void BM_Simplify(benchmark::State &state) {
    const uint32_t generations = static_cast<uint32_t>(state.range(0));
    const size_t num_samples = static_cast<size_t>(state.range(1));
    std::string error;
    Input *in = input_for(generations, &error);
    if (in == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<rmx_id_t> samples(in->last_generation.begin(),
                                  in->last_generation.begin() + num_samples);
    double seconds = 0, peak_mb = 0, out_edges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rmx_table_collection_t t;
        rmx_table_collection_init(&t, 0);
        rmx_table_collection_copy(&in->sorted, &t, RMX_NO_INIT);
        const long before = status_kb("VmRSS:");
        reset_peak();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        int ret = rmx_table_collection_simplify(&t, samples.data(), samples.size(), 0, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        peak_mb = std::max(peak_mb, (status_kb("VmHWM:") - before) / 1024.0);
        // Simplification rewrites t in place, so the output size must be read before t is freed.
        out_edges = static_cast<double>(t.edges.num_rows);
        rmx_table_collection_free(&t);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        state.ResumeTiming();
    }
    // Turned into a mean per iteration here, to match what BM_Sort stored.
    seconds /= static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->sorted.edges.num_rows));
    state.counters["edges"] = static_cast<double>(in->sorted.edges.num_rows);
    state.counters["out_edges"] = out_edges;
    state.counters["peak_MB"] = peak_mb;
    const double input_mb = column_bytes(in->sorted) / (1024.0 * 1024.0);
    state.counters["input_MB"] = input_mb;
    state.counters["vs_input"] = peak_mb / input_mb;
    // Looked up with find, since indexing would insert a zero. When BM_Sort has not run for this
    // size, for example because a filter left it out, vs_sort is simply not reported.
    auto sorted = sort_seconds().find(generations);
    if (sorted != sort_seconds().end() && sorted->second > 0) {
        state.counters["vs_sort"] = seconds / sorted->second;
    }
}

// The order matters. Grouping by generations lets input_for build each input once instead of
// rebuilding it whenever the size changes, and BM_Sort comes before BM_Simplify so that its time
// is there to compare with.
void register_all() {
    // 250 generations give about 5 x 10^6 edges; 500 and 1000 double and redouble that.
    for (int64_t generations : {250, 500, 1000}) {
        benchmark::RegisterBenchmark("BM_ReadEdgeColumns", BM_ReadEdgeColumns)
            ->Arg(generations)
            ->Unit(benchmark::kMillisecond);
        // A fixed count avoids the library's trial runs to choose one, which would be slow with a
        // full table copy per iteration.
        benchmark::RegisterBenchmark("BM_Sort", BM_Sort)
            ->Arg(generations)
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        for (int64_t samples : {1000, 10000}) {
            benchmark::RegisterBenchmark("BM_Simplify", BM_Simplify)
                ->Args({generations, samples})
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

// Written out instead of using BENCHMARK_MAIN because the benchmarks are registered at run time,
// which must happen before RunSpecifiedBenchmarks.
int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
