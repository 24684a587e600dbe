// Simulated genealogies for the benchmarks. The tree sequence adopts the simulator's tables
// (allocated with the library's allocator, which frees them) and prints its size on stderr, so
// that every figure comes with the shape it was measured on. A failure ends the program: a
// benchmark without its input measures nothing.
#ifndef RMX_BENCH_GENEALOGY_H
#define RMX_BENCH_GENEALOGY_H

#include "ramix/trees.h"
#include "sim/simulator.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace rmx_bench {

// fill(tables) writes the genealogy into empty tables and returns 0 or an error code.
template <class Fill> rmx_treeseq_t *adopt_simulated(Fill fill, rmx_flags_t init_options = 0) {
    auto *ts = new rmx_treeseq_t();
    auto *tables =
        static_cast<rmx_table_collection_t *>(rmx_malloc(sizeof(rmx_table_collection_t)));
    int ret = tables == nullptr ? RMX_ERR_NO_MEMORY : rmx_table_collection_init(tables, 0);
    if (ret == 0) {
        ret = fill(tables);
    }
    if (ret == 0) {
        ret = rmx_treeseq_init(ts, tables, RMX_TAKE_OWNERSHIP | init_options);
    }
    if (ret != 0) {
        std::fprintf(stderr, "cannot build the genealogy: %s\n", rmx_strerror(ret));
        std::exit(1);
    }
    std::fprintf(stderr,
                 "genealogy: %llu samples, %llu nodes, %llu edges, %llu trees, %llu sites\n",
                 static_cast<unsigned long long>(ts->num_samples),
                 static_cast<unsigned long long>(ts->tables->nodes.num_rows),
                 static_cast<unsigned long long>(ts->tables->edges.num_rows),
                 static_cast<unsigned long long>(ts->num_trees),
                 static_cast<unsigned long long>(ts->tables->sites.num_rows));
    return ts;
}

// A coalescent genealogy, with infinite-sites mutations when mutation_rate > 0.
inline rmx_treeseq_t *coalescent(const sim::CoalescentParams &params, double mutation_rate = 0,
                                 uint64_t mutation_seed = 0, bool discrete_sites = false,
                                 rmx_flags_t init_options = 0) {
    return adopt_simulated(
        [&](rmx_table_collection_t *tables) {
            int ret = sim::coalescent(params, tables);
            if (ret == 0 && mutation_rate > 0) {
                ret = sim::mutate(tables, mutation_rate, mutation_seed, false, discrete_sites);
            }
            return ret;
        },
        init_options);
}

// The recombination rate at which n samples over a genome of length L have about `trees`
// trees (expected: 4 Ne r L H(n - 1), at the simulator's default Ne of 1).
inline double rate_for_trees(uint32_t n, double L, double trees) {
    double harmonic = 0;
    for (uint32_t k = 1; k < n; k++) {
        harmonic += 1.0 / k;
    }
    return trees / (4 * L * harmonic);
}

} // namespace rmx_bench

#endif
