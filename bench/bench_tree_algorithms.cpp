// Tree-level algorithms on simulated genealogies: the Newick text of a 10^5-leaf tree (next
// to a plain snprintf of the same branch lengths); the KC distance of two tree sequences of
// 10^3 samples and about 10^4 trees each, incremental next to one from-scratch tree distance
// per merged interval; haplotype extension of a Wright-Fisher simulation simplified every few
// generations, which removes the unary spans extension puts back.
#include "ramix/newick.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// ------------------------------------------------------------------ newick

struct NewickInput {
    rmx_treeseq_t *ts;
    // Stays on the first tree of ts after setup; the benchmarks only read it.
    rmx_tree_t tree;
    rmx_id_t root;
    // Output space shared by both Newick benchmarks, each of which overwrites it from the start.
    std::vector<char> buffer;
    std::vector<double> branch_length; // one per node below the root
};

// Builds the input on the first call and keeps it for the life of the process, so all precisions
// of both benchmarks see the same tree.
NewickInput *newick_input() {
    static NewickInput *input = nullptr;
    if (input == nullptr) {
        input = new NewickInput();
        sim::CoalescentParams p;
        p.num_samples = 100000;
        p.seed = 5;
        input->ts = rmx_bench::coalescent(p);
        // rmx_tree_first returns 1 when it lands on a tree, so anything else counts as failure.
        // There is no benchmark state here to report through, hence the exit.
        if (rmx_tree_init(&input->tree, input->ts, 0) != 0 || rmx_tree_first(&input->tree) != 1) {
            std::exit(1);
        }
        input->root = rmx_tree_get_left_root(&input->tree);
        // 67,108,864 bytes. A tree with 10^5 leaves and no unary nodes has at most 199,999 nodes,
        // which leaves about 335 bytes for each.
        input->buffer.resize(64u << 20);
        const double *time = input->ts->tables->nodes.time;
        for (rmx_size_t u = 0; u < input->ts->tables->nodes.num_rows; u++) {
            const rmx_id_t parent = input->tree.parent[u];
            // A node without a parent, such as the root, has no branch above it and adds no
            // length.
            if (parent != RMX_NULL) {
                input->branch_length.push_back(time[parent] - time[u]);
            }
        }
    }
    return input;
}

void BM_NewickOf100kLeaves(benchmark::State &state) {
    NewickInput *in = newick_input();
    // Digits after the decimal point, 3 or 14 as registered below.
    const unsigned precision = static_cast<unsigned>(state.range(0));
    size_t length = 0;
    for (auto _ : state) {
        const int ret = rmx_convert_newick(&in->tree, in->root, precision, 0, in->buffer.size(),
                                           in->buffer.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
        // The conversion reports only a status, so the text length is found by scanning for the
        // terminator. That scan is inside the timed loop.
        length = std::strlen(in->buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    state.counters["nodes"] = static_cast<double>(in->ts->tables->nodes.num_rows);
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
            // snprintf returns the characters written without the terminator, so the next call
            // starts on the terminator and overwrites it. At precision 3 a length of 1.5 becomes
            // ":1.500,", moving pos from 0 to 7.
            pos += static_cast<size_t>(std::snprintf(
                in->buffer.data() + pos, in->buffer.size() - pos, ":%.*f,", precision, x));
        }
        length = pos;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_SnprintfBranchLengths)->Arg(3)->Arg(14)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ KC distance

struct KcInput {
    rmx_treeseq_t *a, *b;
};

// Simulates both sequences once and shares them between the two KC benchmarks. The tree count
// works out as 4 * 0.0335 * 10^4 = 1340, times a harmonic sum of about 7.48, or roughly 10,030.
KcInput *kc_input() {
    static KcInput *input = nullptr;
    if (input == nullptr) {
        input = new KcInput();
        sim::CoalescentParams p;
        p.num_samples = 1000;
        p.sequence_length = 1e4;
        // About 4 r L (1 + 1/2 + ... + 1/999) = 10^4 trees.
        p.recombination_rate = 0.0335;
        p.seed = 11;
        input->a = rmx_bench::coalescent(p);
        // Only the seed changes, so the two genealogies differ but share their sample count and
        // sequence length, which the comparison needs.
        p.seed = 12;
        input->b = rmx_bench::coalescent(p);
    }
    return input;
}

void BM_TreeseqKcIncremental(benchmark::State &state) {
    KcInput *in = kc_input();
    double d = 0;
    for (auto _ : state) {
        // The 0.5 weights topology against branch lengths equally. BM_TreeKcPerInterval must use
        // the same value for the two distance counters to be comparable.
        const int ret = rmx_treeseq_kc_distance(in->a, in->b, 0.5, &d);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            break;
        }
    }
    state.counters["distance"] = d;
    state.counters["trees"] = static_cast<double>(in->a->num_trees + in->b->num_trees);
}
BENCHMARK(BM_TreeseqKcIncremental)->Iterations(1)->Unit(benchmark::kSecond);

// The same mean from rmx_tree_kc_distance on each merged interval, every vector filled from
// scratch.
void BM_TreeKcPerInterval(benchmark::State &state) {
    KcInput *in = kc_input();
    double d = 0;
    for (auto _ : state) {
        rmx_tree_t x, y;
        // Both trees are set up and freed in each iteration, so that cost is part of the result.
        if (rmx_tree_init(&x, in->a, RMX_SAMPLE_LISTS) != 0 ||
            rmx_tree_init(&y, in->b, RMX_SAMPLE_LISTS) != 0) {
            std::exit(1);
        }
        double total = 0;
        double left = 0;
        int rx = rmx_tree_first(&x);
        int ry = rmx_tree_first(&y);
        // Walks both sequences in step over the intervals where neither tree changes. With x on
        // [0, 4) and y on [0, 6) the first slice is [0, 4), then only x advances and the next
        // slice starts at 4. The sequences have equal length, so both run out together.
        while (rx == 1 && ry == 1) {
            const double right = std::min(x.interval.right, y.interval.right);
            double one = 0;
            if (rmx_tree_kc_distance(&x, &y, 0.5, &one) != 0) {
                std::exit(1);
            }
            total += one * (right - left);
            left = right;
            // Exact comparison works because right is a copy of one of these two values. When both
            // trees end at the same place both advance, which avoids a slice of zero width.
            if (x.interval.right == right) {
                rx = rmx_tree_next(&x);
            }
            if (y.interval.right == right) {
                ry = rmx_tree_next(&y);
            }
        }
        // Each distance was weighted by its width, so this gives the mean along the genome.
        // Distances 2 over width 4 and 5 over width 6 give (8 + 30) / 10 = 3.8.
        d = total / rmx_treeseq_get_sequence_length(in->a);
        rmx_tree_free(&x);
        rmx_tree_free(&y);
    }
    state.counters["distance"] = d;
}
BENCHMARK(BM_TreeKcPerInterval)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------------------------ extend haplotypes

rmx_treeseq_t *extend_input() {
    // Simulated on the first call and then reused, so both registered arguments extend the same
    // input.
    static rmx_treeseq_t *ts = nullptr;
    if (ts == nullptr) {
        sim::WrightFisherParams p;
        p.population_size = 1000;
        p.generations = 2000;
        p.sequence_length = 1e4;
        p.recombination_rate = 1e-4;
        p.seed = 3;
        p.discrete_genome = true;
        p.simplify_interval = 50;
        // The lambda holds p by reference, so it has to run before this block ends.
        ts = rmx_bench::adopt_simulated(
            [&](rmx_table_collection_t *tables) { return sim::wright_fisher(p, tables); });
    }
    return ts;
}

void BM_ExtendHaplotypes(benchmark::State &state) {
    rmx_treeseq_t *ts = extend_input();
    rmx_size_t edges_after = 0;
    for (auto _ : state) {
        rmx_treeseq_t out;
        const int ret =
            rmx_treeseq_extend_haplotypes(ts, static_cast<int>(state.range(0)), 0, &out);
        // The count must be read before out is freed, and only after a successful call.
        edges_after = ret == 0 ? out.tables->edges.num_rows : 0;
        // Runs before the error check so that the break below does not skip it. It is also inside
        // the timed loop.
        rmx_treeseq_free(&out);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
            break;
        }
    }
    state.counters["edges_before"] = static_cast<double>(ts->tables->edges.num_rows);
    state.counters["edges_after"] = static_cast<double>(edges_after);
    // The rate is edges times iterations per second, and kInvert turns it into seconds per input
    // edge. For example, 10^6 edges in 20 ms print as 20 ns.
    state.counters["per_edge"] = benchmark::Counter(static_cast<double>(ts->tables->edges.num_rows),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtendHaplotypes)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
