// Table algorithms at scale, on coalescent genealogies of the project's simulator.
//
// IBD: all pairs within 1000 samples of a genealogy with about 10^5 trees, up to a time limit
// (every pair meets somewhere further back, which makes the unlimited search quadratic in the
// number of trees); once counting only, once storing every segment. Rates are edges walked per
// second; segments/s is the number found per second. The baseline is one pass over the edge
// columns.
//
// Canonicalise and union at about 10^6 edges: canonicalise rewrites every table into its fixed
// order (the baseline is the plain table sort of the same collection); union joins the younger
// and older halves of the genealogy (cut at a node time, sharing the older half's children)
// with the shared-history check, against a plain copy of the whole collection. Rates are input
// edges per second.
#include "ramix/tables.h"
#include "sim/simulator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Tables {
    Tables() { rmx_table_collection_init(&tc, 0); }
    ~Tables() { rmx_table_collection_free(&tc); }
    Tables(const Tables &) = delete;
    Tables &operator=(const Tables &) = delete;
    rmx_table_collection_t tc;
};

std::unique_ptr<Tables> simulate(uint32_t n, double length, double rho, std::string *error) {
    auto t = std::make_unique<Tables>();
    sim::CoalescentParams p;
    p.num_samples = n;
    p.population_size = 1e4;
    p.sequence_length = length;
    p.recombination_rate = rho;
    p.mutation_rate = 1e-8;
    p.seed = 7;
    p.discrete_genome = true;
    p.finite_sites = true;
    int ret = sim::coalescent(p, &t->tc);
    if (ret != 0) {
        *error = rmx_strerror(ret);
        return nullptr;
    }
    return t;
}

// 1000 samples, about 10^5 trees.
const rmx_table_collection_t *ibd_input(std::string *error) {
    static std::unique_ptr<Tables> t = simulate(1000, 1.4e7, 2.5e-8, error);
    return t ? &t->tc : nullptr;
}

// About 10^6 edges.
const rmx_table_collection_t *large_input(std::string *error) {
    static std::unique_ptr<Tables> t = simulate(10000, 4e7, 4e-8, error);
    return t ? &t->tc : nullptr;
}

double edge_pass(const rmx_table_collection_t *tc) {
    double sum = 0;
    const rmx_edge_table_t &e = tc->edges;
    for (rmx_size_t j = 0; j < e.num_rows; j++) {
        sum += e.right[j] - e.left[j] + e.parent[j] + e.child[j];
    }
    return sum;
}

void BM_EdgePassBaseline(benchmark::State &state) {
    std::string error;
    const rmx_table_collection_t *tc =
        state.range(0) == 0 ? ibd_input(&error) : large_input(&error);
    if (tc == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(edge_pass(tc));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tc->edges.num_rows));
    state.counters["edges"] = static_cast<double>(tc->edges.num_rows);
}
BENCHMARK(BM_EdgePassBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_IbdWithin(benchmark::State &state) {
    std::string error;
    const rmx_table_collection_t *tc = ibd_input(&error);
    if (tc == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const rmx_flags_t options = static_cast<rmx_flags_t>(state.range(0));
    const double max_time = static_cast<double>(state.range(1));
    rmx_size_t found = 0;
    rmx_size_t pairs = 0;
    for (auto _ : state) {
        rmx_identity_segments_t result;
        int ret = rmx_table_collection_ibd_within(tc, &result, nullptr, 0, 0, max_time, options);
        found = rmx_identity_segments_get_num_segments(&result);
        pairs = rmx_identity_segments_get_num_pairs(&result);
        rmx_identity_segments_free(&result);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tc->edges.num_rows));
    state.counters["segments"] = static_cast<double>(found);
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["segments/s"] = benchmark::Counter(
        static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
    int ret = rmx_table_collection_check_integrity(tc, RMX_CHECK_TREES);
    state.counters["trees"] = ret;
}
// Count only, then storing every segment; two time limits (generations).
BENCHMARK(BM_IbdWithin)
    ->Args({0, 50})
    ->Args({RMX_IBD_STORE_SEGMENTS, 50})
    ->Args({0, 200})
    ->Args({RMX_IBD_STORE_SEGMENTS, 200})
    ->Unit(benchmark::kMillisecond);

// Times op on a fresh copy of the large input each iteration; making the copy is not timed.
template <class Op> void time_on_copies(benchmark::State &state, Op op) {
    std::string error;
    const rmx_table_collection_t *tc = large_input(&error);
    if (tc == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        Tables t;
        int ret = rmx_table_collection_copy(tc, &t.tc, RMX_NO_INIT);
        state.ResumeTiming();
        if (ret == 0) {
            ret = op(&t.tc);
        }
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tc->edges.num_rows));
    state.counters["edges"] = static_cast<double>(tc->edges.num_rows);
}

void BM_SortBaseline(benchmark::State &state) {
    time_on_copies(
        state, [](rmx_table_collection_t *t) { return rmx_table_collection_sort(t, nullptr, 0); });
}
BENCHMARK(BM_SortBaseline)->Unit(benchmark::kMillisecond);

void BM_Canonicalise(benchmark::State &state) {
    time_on_copies(
        state, [](rmx_table_collection_t *t) { return rmx_table_collection_canonicalise(t, 0); });
}
BENCHMARK(BM_Canonicalise)->Unit(benchmark::kMillisecond);

void BM_CopyBaseline(benchmark::State &state) {
    std::string error;
    const rmx_table_collection_t *tc = large_input(&error);
    if (tc == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        Tables t;
        rmx_table_collection_copy(tc, &t.tc, RMX_NO_INIT);
        benchmark::DoNotOptimize(t.tc.edges.num_rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tc->edges.num_rows));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);

// The younger part (every node up to the median node time) and the older part (the rest with
// the children of its edges), and the map from the older part's nodes to the younger's.
struct UnionInput {
    Tables young;
    Tables old;
    std::vector<rmx_id_t> map;
};

const UnionInput *union_input(std::string *error) {
    static std::unique_ptr<UnionInput> in;
    if (in) {
        return in.get();
    }
    const rmx_table_collection_t *tc = large_input(error);
    if (tc == nullptr) {
        return nullptr;
    }
    auto u = std::make_unique<UnionInput>();
    const rmx_size_t N = tc->nodes.num_rows;
    const double cut = tc->nodes.time[N / 2];
    std::vector<rmx_id_t> young, old;
    std::vector<uint8_t> in_old(N, 0);
    for (rmx_size_t v = 0; v < N; v++) {
        if (tc->nodes.time[v] <= cut) {
            young.push_back(static_cast<rmx_id_t>(v));
        } else {
            in_old[v] = 1;
        }
    }
    for (rmx_size_t e = 0; e < tc->edges.num_rows; e++) {
        if (in_old[tc->edges.parent[e]]) {
            in_old[tc->edges.child[e]] = 1;
        }
    }
    for (rmx_size_t v = 0; v < N; v++) {
        if (in_old[v]) {
            old.push_back(static_cast<rmx_id_t>(v));
            u->map.push_back(tc->nodes.time[v] <= cut ? static_cast<rmx_id_t>(v) : RMX_NULL);
        }
    }
    int ret = rmx_table_collection_copy(tc, &u->young.tc, RMX_NO_INIT);
    if (ret == 0) {
        ret = rmx_table_collection_copy(tc, &u->old.tc, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_table_collection_subset(&u->young.tc, young.data(), young.size(), 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_subset(&u->old.tc, old.data(), old.size(), 0);
    }
    if (ret != 0) {
        *error = rmx_strerror(ret);
        return nullptr;
    }
    in = std::move(u);
    return in.get();
}

void BM_Union(benchmark::State &state) {
    std::string error;
    const UnionInput *in = union_input(&error);
    if (in == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const rmx_flags_t options = static_cast<rmx_flags_t>(state.range(0));
    rmx_size_t edges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tables t;
        rmx_table_collection_copy(&in->young.tc, &t.tc, RMX_NO_INIT);
        state.ResumeTiming();
        int ret = rmx_table_collection_union(&t.tc, &in->old.tc, in->map.data(),
                                             options | RMX_UNION_KEEP_POPULATION_IDS);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            return;
        }
        edges = t.tc.edges.num_rows;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
    state.counters["edges"] = static_cast<double>(edges);
    state.counters["shared_nodes"] = static_cast<double>(
        in->map.size() - static_cast<size_t>(std::count(in->map.begin(), in->map.end(), RMX_NULL)));
}
// With the shared-history check, and without it.
BENCHMARK(BM_Union)->Arg(0)->Arg(RMX_UNION_SKIP_SHARED_CHECK)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
