// Table throughput: rows added one at a time, whole columns appended and copied, and half
// of the rows kept, for node and edge tables of 10^7 rows. Appending and copying move the
// same bytes as a plain memcpy into fresh memory, measured alongside as the baseline.
#include <benchmark/benchmark.h>

#include <ramix/tables.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both column sets, every row loop and the item rates scale with this one count. The largest id
// built from it is kRows - 1, which has to fit rmx_id_t.
constexpr rmx_size_t kRows = 10000000;

// Column arrays for kRows nodes or edges, with empty metadata.
struct NodeColumns {
    // The arrays are parallel: index j in each one describes row j. They are filled once in the
    // constructor and only read afterwards, so every node benchmark works from the same input.
    std::vector<rmx_flags_t> flags = std::vector<rmx_flags_t>(kRows);
    std::vector<double> time = std::vector<double>(kRows);
    std::vector<rmx_id_t> population = std::vector<rmx_id_t>(kRows);
    std::vector<rmx_id_t> individual = std::vector<rmx_id_t>(kRows, RMX_NULL);
    // One entry more than there are rows, because row j's metadata runs from offset j to offset j
    // + 1. With all offsets 0, each row covers an empty range.
    std::vector<rmx_size_t> metadata_offset = std::vector<rmx_size_t>(kRows + 1, 0);
    // Gives the append call a real address to pass even though the offsets never reach into it.
    char metadata[1] = {0};
    NodeColumns() {
        for (rmx_size_t j = 0; j < kRows; j++) {
            // Rows 0, 100, 200 and so on get flag 1, which is 100,000 of the 10^7 rows. Times rise
            // in steps of 0.5 and populations cycle through 0 to 3.
            flags[j] = j % 100 == 0;
            time[j] = static_cast<double>(j) * 0.5;
            population[j] = static_cast<rmx_id_t>(j % 4);
        }
    }
    // Size of the data one append or copy has to move, including the extra offset entry but not
    // the unused metadata byte. With 4-byte flags and ids and 8-byte doubles and sizes this is 20
    // * 10^7 + 8 * (10^7 + 1) = 280,000,008 bytes. A column added to the struct must be added here
    // too, or the memcpy baseline stops matching.
    size_t bytes() const {
        return kRows * (sizeof(rmx_flags_t) + sizeof(double) + 2 * sizeof(rmx_id_t)) +
               (kRows + 1) * sizeof(rmx_size_t);
    }
    // The table must already be initialised. The library's return code is passed on unchanged,
    // with 0 meaning success.
    int append(rmx_node_table_t *t) const {
        return rmx_node_table_append_columns(t, kRows, flags.data(), time.data(), population.data(),
                                             individual.data(), metadata, metadata_offset.data());
    }
};

// Edge counterpart of NodeColumns. It offers the same bytes() and append() members, which is all
// the templates below require of a column type.
struct EdgeColumns {
    std::vector<double> left = std::vector<double>(kRows);
    std::vector<double> right = std::vector<double>(kRows);
    std::vector<rmx_id_t> parent = std::vector<rmx_id_t>(kRows);
    std::vector<rmx_id_t> child = std::vector<rmx_id_t>(kRows);
    std::vector<rmx_size_t> metadata_offset = std::vector<rmx_size_t>(kRows + 1, 0);
    char metadata[1] = {0};
    EdgeColumns() {
        for (rmx_size_t j = 0; j < kRows; j++) {
            // Every edge spans one unit of the genome. For j = 2345 the row is left 345, right
            // 346, parent 1173 and child 2345.
            left[j] = static_cast<double>(j % 1000);
            right[j] = left[j] + 1;
            parent[j] = static_cast<rmx_id_t>(j / 2 + 1);
            child[j] = static_cast<rmx_id_t>(j);
        }
    }
    // With 8-byte doubles and sizes and 4-byte ids this is 24 * 10^7 + 8 * (10^7 + 1) =
    // 320,000,008 bytes.
    size_t bytes() const {
        return kRows * (2 * sizeof(double) + 2 * sizeof(rmx_id_t)) +
               (kRows + 1) * sizeof(rmx_size_t);
    }
    int append(rmx_edge_table_t *t) const {
        return rmx_edge_table_append_columns(t, kRows, left.data(), right.data(), parent.data(),
                                             child.data(), metadata, metadata_offset.data());
    }
};

// The columns are built on the first call and shared from then on. Callers fetch them before their
// timing loop starts, so the construction is not measured.
const NodeColumns &node_columns() {
    static const NodeColumns columns;
    return columns;
}

// Kept apart from the node columns, so a run filtered to node benchmarks does not allocate the
// edge arrays.
const EdgeColumns &edge_columns() {
    static const EdgeColumns columns;
    return columns;
}

// Takes the bytes of a single iteration and must be called after the timing loop, when the
// iteration count is final. Three iterations report 3 * 10^7 items, which the library divides by
// the measured time.
void report(benchmark::State &state, size_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NodeAddRow(benchmark::State &state) {
    const NodeColumns &c = node_columns();
    for (auto _ : state) {
        // A new table in each iteration makes growth from empty part of the result, along with
        // init and free.
        rmx_node_table_t t;
        rmx_node_table_init(&t, 0);
        for (rmx_size_t j = 0; j < kRows; j++) {
            // Null metadata with length 0 gives the row the same empty metadata as the column
            // arrays describe.
            rmx_node_table_add_row(&t, c.flags[j], c.time[j], c.population[j], c.individual[j],
                                   nullptr, 0);
        }
        benchmark::DoNotOptimize(t.num_rows);
        rmx_node_table_free(&t);
    }
    report(state, c.bytes());
}

void BM_EdgeAddRow(benchmark::State &state) {
    const EdgeColumns &c = edge_columns();
    for (auto _ : state) {
        rmx_edge_table_t t;
        rmx_edge_table_init(&t, 0);
        for (rmx_size_t j = 0; j < kRows; j++) {
            rmx_edge_table_add_row(&t, c.left[j], c.right[j], c.parent[j], c.child[j], nullptr, 0);
        }
        benchmark::DoNotOptimize(t.num_rows);
        rmx_edge_table_free(&t);
    }
    report(state, c.bytes());
}

// Init and Free are template arguments, so one body serves both table types and the calls are
// fixed at compile time.
template <class Columns, class Table, int (*Init)(Table *, rmx_flags_t), int (*Free)(Table *)>
void append_columns(benchmark::State &state, const Columns &c) {
    for (auto _ : state) {
        Table t;
        // Init and Free stay inside the timed region to match the baseline, which also allocates
        // and frees in each iteration.
        Init(&t, 0);
        if (c.append(&t) != 0) {
            state.SkipWithError("append failed");
        }
        benchmark::DoNotOptimize(t.num_rows);
        Free(&t);
    }
    report(state, c.bytes());
}

void BM_NodeAppendColumns(benchmark::State &state) {
    append_columns<NodeColumns, rmx_node_table_t, rmx_node_table_init, rmx_node_table_free>(
        state, node_columns());
}

void BM_EdgeAppendColumns(benchmark::State &state) {
    append_columns<EdgeColumns, rmx_edge_table_t, rmx_edge_table_init, rmx_edge_table_free>(
        state, edge_columns());
}

template <class Columns, class Table, int (*Init)(Table *, rmx_flags_t), int (*Free)(Table *),
          int (*Copy)(const Table *, Table *, rmx_flags_t)>
void copy_table(benchmark::State &state, const Columns &c) {
    // The source is filled once, before timing starts, and each iteration only reads it.
    Table source;
    Init(&source, 0);
    c.append(&source);
    for (auto _ : state) {
        // Not passed through Init: with options 0, Copy receives a raw struct and is relied on to
        // set it up.
        Table dest;
        if (Copy(&source, &dest, 0) != 0) {
            state.SkipWithError("copy failed");
        }
        benchmark::DoNotOptimize(dest.num_rows);
        Free(&dest);
    }
    Free(&source);
    report(state, c.bytes());
}

void BM_NodeCopy(benchmark::State &state) {
    copy_table<NodeColumns, rmx_node_table_t, rmx_node_table_init, rmx_node_table_free,
               rmx_node_table_copy>(state, node_columns());
}

void BM_EdgeCopy(benchmark::State &state) {
    copy_table<EdgeColumns, rmx_edge_table_t, rmx_edge_table_init, rmx_edge_table_free,
               rmx_edge_table_copy>(state, edge_columns());
}

template <class Columns, class Table, int (*Init)(Table *, rmx_flags_t), int (*Free)(Table *),
          int (*Keep)(Table *, const rmx_bool_t *, rmx_flags_t, rmx_id_t *)>
void keep_half(benchmark::State &state, const Columns &c) {
    std::vector<uint8_t> flags(kRows);
    for (rmx_size_t j = 0; j < kRows; j++) {
        // Even rows are kept, so 5,000,000 remain and kept and dropped rows alternate, leaving no
        // long runs to move as a block.
        flags[j] = j % 2 == 0;
    }
    // Bytes are used because std::vector<bool> has no plain array to point at. The cast relies on
    // rmx_bool_t being one byte wide.
    const auto *keep = reinterpret_cast<const rmx_bool_t *>(flags.data());
    // Has one entry for each row before filtering, and is allocated once so that its cost stays
    // out of the timing.
    std::vector<rmx_id_t> map(kRows);
    for (auto _ : state) {
        // Keep changes the table in place, so each iteration needs a full one again. The rebuild
        // is paused out of the measurement, as is the free below.
        state.PauseTiming();
        Table t;
        Init(&t, 0);
        c.append(&t);
        state.ResumeTiming();
        if (Keep(&t, keep, 0, map.data()) != 0) {
            state.SkipWithError("keep_rows failed");
        }
        benchmark::DoNotOptimize(t.num_rows);
        state.PauseTiming();
        Free(&t);
        state.ResumeTiming();
    }
    // The rates count all the input rows and bytes, not just the half that is kept.
    report(state, c.bytes());
}

void BM_NodeKeepRowsHalf(benchmark::State &state) {
    keep_half<NodeColumns, rmx_node_table_t, rmx_node_table_init, rmx_node_table_free,
              rmx_node_table_keep_rows>(state, node_columns());
}

void BM_EdgeKeepRowsHalf(benchmark::State &state) {
    keep_half<EdgeColumns, rmx_edge_table_t, rmx_edge_table_init, rmx_edge_table_free,
              rmx_edge_table_keep_rows>(state, edge_columns());
}

// Baseline: the same number of bytes copied into freshly allocated memory, as append and
// copy do.
void memcpy_baseline(benchmark::State &state, size_t bytes) {
    // Writing the source before the loop means its pages are already in memory when timing begins.
    std::vector<char> source(bytes, 1);
    for (auto _ : state) {
        char *dest = static_cast<char *>(std::malloc(bytes));
        std::memcpy(dest, source.data(), bytes);
        benchmark::DoNotOptimize(dest);
        // Together with DoNotOptimize this makes the compiler treat the copied bytes as read.
        // Without the pair it could drop the malloc, memcpy and free altogether.
        benchmark::ClobberMemory();
        std::free(dest);
    }
    report(state, bytes);
}

void BM_MemcpyNodeBytes(benchmark::State &state) {
    memcpy_baseline(state, node_columns().bytes());
}

void BM_MemcpyEdgeBytes(benchmark::State &state) {
    memcpy_baseline(state, edge_columns().bytes());
}

} // namespace

BENCHMARK(BM_NodeAddRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EdgeAddRow)->Unit(benchmark::kMillisecond)->Iterations(3);
// Benchmarks run in registration order, so each baseline is printed directly above the append and
// copy results that move the same number of bytes.
BENCHMARK(BM_MemcpyNodeBytes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NodeAppendColumns)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NodeCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemcpyEdgeBytes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EdgeAppendColumns)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EdgeCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NodeKeepRowsHalf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EdgeKeepRowsHalf)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
