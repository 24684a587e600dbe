// Tree-level algorithms on simulated genealogies: the Newick text of a 10^5-leaf tree (next
// to a plain snprintf of the same number of branch lengths).
#include "ramix/newick.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A simulated tree sequence adopted from the simulator's tables; exits on failure.
void simulate(const sim::CoalescentParams &p, rmx_treeseq_t *ts) {
    auto *tables =
        static_cast<rmx_table_collection_t *>(rmx_malloc(sizeof(rmx_table_collection_t)));
    int ret = tables == nullptr ? RMX_ERR_NO_MEMORY : rmx_table_collection_init(tables, 0);
    if (ret == 0) {
        ret = sim::coalescent(p, tables);
    }
    if (ret == 0) {
        ret = rmx_treeseq_init(ts, tables, RMX_TAKE_OWNERSHIP);
    }
    if (ret != 0) {
        std::fprintf(stderr, "cannot simulate: %s\n", rmx_strerror(ret));
        std::exit(1);
    }
    std::fprintf(stderr, "simulated: %llu samples, %llu nodes, %llu edges, %llu trees\n",
                 static_cast<unsigned long long>(ts->num_samples),
                 static_cast<unsigned long long>(ts->tables->nodes.num_rows),
                 static_cast<unsigned long long>(ts->tables->edges.num_rows),
                 static_cast<unsigned long long>(ts->num_trees));
}

// ------------------------------------------------------------------ newick

struct NewickInput {
    rmx_treeseq_t ts;
    rmx_tree_t tree;
    rmx_id_t root;
    std::vector<char> buffer;
    std::vector<double> branch_length; // one per node below the root
};

NewickInput *newick_input() {
    static NewickInput *input = nullptr;
    if (input == nullptr) {
        input = new NewickInput();
        sim::CoalescentParams p;
        p.num_samples = 100000;
        p.seed = 5;
        simulate(p, &input->ts);
        if (rmx_tree_init(&input->tree, &input->ts, 0) != 0 || rmx_tree_first(&input->tree) != 1) {
            std::exit(1);
        }
        input->root = rmx_tree_get_left_root(&input->tree);
        input->buffer.resize(64u << 20);
        const double *time = input->ts.tables->nodes.time;
        for (rmx_size_t u = 0; u < input->ts.tables->nodes.num_rows; u++) {
            const rmx_id_t parent = input->tree.parent[u];
            if (parent != RMX_NULL) {
                input->branch_length.push_back(time[parent] - time[u]);
            }
        }
    }
    return input;
}

void BM_NewickOf100kLeaves(benchmark::State &state) {
    NewickInput *in = newick_input();
    const unsigned precision = static_cast<unsigned>(state.range(0));
    size_t length = 0;
    for (auto _ : state) {
        const int ret = rmx_convert_newick(&in->tree, in->root, precision, 0, in->buffer.size(),
                                           in->buffer.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            break;
        }
        length = std::strlen(in->buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    state.counters["nodes"] = static_cast<double>(in->ts.tables->nodes.num_rows);
    state.counters["chars"] = static_cast<double>(length);
}
BENCHMARK(BM_NewickOf100kLeaves)->Arg(3)->Arg(14)->Unit(benchmark::kMillisecond);

// The floor: one ":%.*f," per branch length into the same buffer, with no tree walk.
void BM_SnprintfBranchLengths(benchmark::State &state) {
    NewickInput *in = newick_input();
    const int precision = static_cast<int>(state.range(0));
    size_t length = 0;
    for (auto _ : state) {
        size_t pos = 0;
        for (double x : in->branch_length) {
            pos += static_cast<size_t>(std::snprintf(
                in->buffer.data() + pos, in->buffer.size() - pos, ":%.*f,", precision, x));
        }
        length = pos;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_SnprintfBranchLengths)->Arg(3)->Arg(14)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
