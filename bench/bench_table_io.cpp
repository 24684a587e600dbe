// Dumping and loading a large tree-sequence file (2 x 10^7 edges, 10^6 nodes, sites and
// mutations), with a plain fread of the same file as the baseline for loading; the peak
// memory of a load compared with the file size, measured in a fresh process; `ramix info` on
// the same file, which reads only the directory and the node columns, as a user runs it (a
// process of its own, timed by its processor time); and the integrity check with the tree
// sweep, in edges per second.
//
// The collection is generated directly: every non-root node is covered over the whole
// genome by 20 edges to random older parents, so each position has one tree.
//
//   bench_table_io [benchmark flags]
//   bench_table_io --write FILE                 (the collection with edge metadata, for study)
//   bench_table_io --load-peak FILE OPTIONS     (internal: one load, prints its peak memory)
#include "ramix/tables.h"

#include "child_command.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr rmx_size_t kNumNodes = 1000000;
constexpr rmx_size_t kNumSamples = 100000;
constexpr rmx_size_t kEdgesPerChild = 20;
constexpr rmx_size_t kNumSites = 1000000;
constexpr rmx_size_t kParentWindow = 1000;
constexpr double kSequenceLength = 1e8;

uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double uniform(uint64_t *state) {
    return static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
}

double node_time(rmx_size_t u) {
    return u < kNumSamples ? 0.0 : static_cast<double>(u - kNumSamples + 1);
}

// The edges of child c, drawn from a generator seeded by c so that the two passes below
// see the same ones: kEdgesPerChild intervals tiling [0, L), each under a random parent
// among the next kParentWindow older nodes.
void child_edges(rmx_size_t c, double *breaks, rmx_id_t *parents) {
    uint64_t state = c * 0x2545F4914F6CDD1DULL + 17;
    breaks[0] = 0;
    for (rmx_size_t k = 1; k < kEdgesPerChild; k++) {
        breaks[k] = uniform(&state) * kSequenceLength;
    }
    breaks[kEdgesPerChild] = kSequenceLength;
    std::sort(breaks + 1, breaks + kEdgesPerChild);
    for (rmx_size_t k = 1; k <= kEdgesPerChild; k++) {
        if (!(breaks[k] > breaks[k - 1])) {
            breaks[k] = std::nextafter(breaks[k - 1], kSequenceLength);
        }
    }
    const rmx_size_t lo = std::max(c + 1, kNumSamples);
    const rmx_size_t hi = std::min(kNumNodes - 1, lo + kParentWindow);
    for (rmx_size_t k = 0; k < kEdgesPerChild; k++) {
        parents[k] = static_cast<rmx_id_t>(lo + next_random(&state) % (hi - lo + 1));
    }
}

template <class T> T *allocate(rmx_size_t n) {
    T *p = static_cast<T *>(rmx_malloc(n * sizeof(T)));
    if (p == nullptr) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    return p;
}

void check(int ret, const char *what) {
    if (ret < 0) {
        std::fprintf(stderr, "%s: %s\n", what, rmx_strerror(ret));
        std::exit(1);
    }
}

void generate(rmx_table_collection_t *tc, bool edge_metadata) {
    check(rmx_table_collection_init(tc, edge_metadata ? 0 : RMX_TC_NO_EDGE_METADATA), "init");
    tc->sequence_length = kSequenceLength;

    rmx_flags_t *flags = allocate<rmx_flags_t>(kNumNodes);
    double *time = allocate<double>(kNumNodes);
    for (rmx_size_t u = 0; u < kNumNodes; u++) {
        flags[u] = u < kNumSamples ? RMX_NODE_IS_SAMPLE : 0;
        time[u] = node_time(u);
    }
    check(rmx_node_table_takeset_columns(&tc->nodes, kNumNodes, flags, time, nullptr, nullptr,
                                         nullptr, nullptr),
          "nodes");

    // Edges grouped by parent (older parents have larger ids), children ascending.
    const rmx_size_t num_edges = (kNumNodes - 1) * kEdgesPerChild;
    rmx_size_t *start = static_cast<rmx_size_t *>(std::calloc(kNumNodes + 1, sizeof(rmx_size_t)));
    double breaks[kEdgesPerChild + 1];
    rmx_id_t parents[kEdgesPerChild];
    for (rmx_size_t c = 0; c + 1 < kNumNodes; c++) {
        child_edges(c, breaks, parents);
        for (rmx_id_t p : parents) {
            start[p + 1]++;
        }
    }
    for (rmx_size_t u = 0; u < kNumNodes; u++) {
        start[u + 1] += start[u];
    }
    double *left = allocate<double>(num_edges);
    double *right = allocate<double>(num_edges);
    rmx_id_t *parent = allocate<rmx_id_t>(num_edges);
    rmx_id_t *child = allocate<rmx_id_t>(num_edges);
    for (rmx_size_t c = 0; c + 1 < kNumNodes; c++) {
        child_edges(c, breaks, parents);
        for (rmx_size_t k = 0; k < kEdgesPerChild; k++) {
            rmx_size_t j = start[parents[k]]++;
            left[j] = breaks[k];
            right[j] = breaks[k + 1];
            parent[j] = parents[k];
            child[j] = static_cast<rmx_id_t>(c);
        }
    }
    std::free(start);
    char *metadata = nullptr;
    rmx_size_t *metadata_offset = nullptr;
    if (edge_metadata) {
        metadata = allocate<char>(1);
        metadata_offset = static_cast<rmx_size_t *>(rmx_calloc(num_edges + 1, sizeof(rmx_size_t)));
    }
    check(rmx_edge_table_takeset_columns(&tc->edges, num_edges, left, right, parent, child,
                                         metadata, metadata_offset),
          "edges");

    // One site per 100 bases with one mutation on a random node at that node's time.
    uint64_t state = 99;
    double *position = allocate<double>(kNumSites);
    char *ancestral = allocate<char>(kNumSites);
    rmx_size_t *ancestral_offset = allocate<rmx_size_t>(kNumSites + 1);
    rmx_id_t *site = allocate<rmx_id_t>(kNumSites);
    rmx_id_t *node = allocate<rmx_id_t>(kNumSites);
    double *mutation_time = allocate<double>(kNumSites);
    char *derived = allocate<char>(kNumSites);
    rmx_size_t *derived_offset = allocate<rmx_size_t>(kNumSites + 1);
    const double spacing = kSequenceLength / kNumSites;
    for (rmx_size_t j = 0; j <= kNumSites; j++) {
        ancestral_offset[j] = j;
        derived_offset[j] = j;
    }
    for (rmx_size_t j = 0; j < kNumSites; j++) {
        position[j] = (static_cast<double>(j) + 0.5 * uniform(&state)) * spacing;
        ancestral[j] = 'A';
        derived[j] = 'T';
        site[j] = static_cast<rmx_id_t>(j);
        node[j] = static_cast<rmx_id_t>(next_random(&state) % (kNumNodes - 1));
        mutation_time[j] = node_time(static_cast<rmx_size_t>(node[j]));
    }
    check(rmx_site_table_takeset_columns(&tc->sites, kNumSites, position, ancestral,
                                         ancestral_offset, nullptr, nullptr),
          "sites");
    check(rmx_mutation_table_takeset_columns(&tc->mutations, kNumSites, site, node, nullptr,
                                             mutation_time, derived, derived_offset, nullptr,
                                             nullptr),
          "mutations");
    check(rmx_table_collection_build_index(tc, 0), "build_index");
}

struct Fixture {
    bool edge_metadata = false;
    rmx_table_collection_t tables;
    std::string path;
    rmx_size_t file_size = 0;
};

rmx_size_t size_of_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<rmx_size_t>(st.st_size) : 0;
}

Fixture *current = nullptr;

void drop_fixture() {
    if (current != nullptr) {
        rmx_table_collection_free(&current->tables);
        std::remove(current->path.c_str());
        delete current;
        current = nullptr;
    }
}

// Generated and dumped once per edge-metadata setting; only one is held at a time, to keep
// memory down (the benchmarks are registered grouped by setting).
Fixture &fixture(bool edge_metadata) {
    if (current != nullptr && current->edge_metadata != edge_metadata) {
        drop_fixture();
    }
    if (current == nullptr) {
        current = new Fixture();
        current->edge_metadata = edge_metadata;
        generate(&current->tables, edge_metadata);
        const char *dir = std::getenv("TMPDIR");
        current->path = std::string(dir != nullptr ? dir : "/tmp") + "/bench_table_io_" +
                        std::to_string(getpid()) + ".trees";
        check(rmx_table_collection_dump(&current->tables, current->path.c_str(), 0), "dump");
        current->file_size = size_of_file(current->path);
    }
    return *current;
}

// A file written without edge metadata is loaded into an edge table without it.
rmx_flags_t load_options(const Fixture &f) {
    return f.edge_metadata ? 0 : RMX_TC_NO_EDGE_METADATA;
}

void set_bytes_rate(benchmark::State &state, rmx_size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Dump(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    const std::string path = f.path + ".dump";
    for (auto _ : state) {
        check(rmx_table_collection_dump(&f.tables, path.c_str(), 0), "dump");
    }
    set_bytes_rate(state, size_of_file(path));
    std::remove(path.c_str());
}

void BM_Load(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    for (auto _ : state) {
        rmx_table_collection_t tc;
        check(rmx_table_collection_load(&tc, f.path.c_str(), load_options(f)), "load");
        benchmark::DoNotOptimize(tc.edges.left);
        rmx_table_collection_free(&tc);
    }
    set_bytes_rate(state, f.file_size);
}

// The same bytes into one fresh buffer with fread: what loading cannot beat.
void BM_FreadBaseline(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    for (auto _ : state) {
        FILE *file = std::fopen(f.path.c_str(), "rb");
        char *buffer = static_cast<char *>(std::malloc(f.file_size));
        size_t got = std::fread(buffer, 1, f.file_size, file);
        if (got != f.file_size) {
            state.SkipWithError("short read");
        }
        benchmark::DoNotOptimize(buffer);
        std::fclose(file);
        std::free(buffer);
    }
    set_bytes_rate(state, f.file_size);
}

// `ramix info` on the file, process start included, to set beside BM_Load: the tool must be
// built beside this program.
void BM_InfoTool(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    char exe[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string tool = len > 0 ? std::string(exe, static_cast<size_t>(len)) : "";
    tool = tool.substr(0, tool.rfind('/') + 1) + "ramix";
    if (access(tool.c_str(), X_OK) != 0) {
        state.SkipWithError("the ramix tool is not built beside this program");
        return;
    }
    rmx_bench::time_child_command(state, "'" + tool + "' info '" + f.path + "' >/dev/null");
    state.counters["nodes"] = static_cast<double>(f.tables.nodes.num_rows);
}

// Peak resident memory of a fresh process that loads the file once, against the file size.
void BM_LoadPeakMemory(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    double peak_kb = 0;
    double base_kb = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execl("/proc/self/exe", "bench_table_io", "--load-peak", f.path.c_str(),
                  std::to_string(load_options(f)).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char text[256] = {0};
        ssize_t n = read(fds[0], text, sizeof(text) - 1);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (n <= 0 || std::sscanf(text, "%lf %lf", &base_kb, &peak_kb) != 2) {
            state.SkipWithError("child failed");
            return;
        }
    }
    state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
    state.counters["peak_MB"] = peak_kb * 1024 / 1e6;
    state.counters["process_base_MB"] = base_kb * 1024 / 1e6;
    state.counters["peak_over_file"] = peak_kb * 1024 / static_cast<double>(f.file_size);
    state.counters["loaded_over_file"] =
        (peak_kb - base_kb) * 1024 / static_cast<double>(f.file_size);
}

void BM_CheckIntegrityTrees(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    int trees = 0;
    for (auto _ : state) {
        trees = rmx_table_collection_check_integrity(&f.tables, RMX_CHECK_TREES);
        check(trees, "check_integrity");
    }
    state.counters["edges_per_s"] = benchmark::Counter(
        static_cast<double>(f.tables.edges.num_rows) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["trees"] = trees;
}

void BM_BuildIndex(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) != 0);
    for (auto _ : state) {
        check(rmx_table_collection_build_index(&f.tables, 0), "build_index");
    }
    state.counters["edges_per_s"] = benchmark::Counter(
        static_cast<double>(f.tables.edges.num_rows) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// Registered grouped by the argument (1: an edge metadata column, all empty; 0: the column
// switched off), so that each collection is generated once.
void register_benchmarks() {
    for (int md : {1, 0}) {
        benchmark::RegisterBenchmark("BM_Dump", BM_Dump)
            ->Arg(md)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("BM_FreadBaseline", BM_FreadBaseline)
            ->Arg(md)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_Load", BM_Load)
            ->Arg(md)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_InfoTool", BM_InfoTool)
            ->Arg(md)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(10);
        benchmark::RegisterBenchmark("BM_LoadPeakMemory", BM_LoadPeakMemory)
            ->Arg(md)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        if (md == 1) {
            benchmark::RegisterBenchmark("BM_CheckIntegrityTrees", BM_CheckIntegrityTrees)
                ->Arg(md)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
            benchmark::RegisterBenchmark("BM_BuildIndex", BM_BuildIndex)
                ->Arg(md)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
}

// The high-water mark of this process's memory, in kB. Unlike the rusage maximum it starts
// afresh at exec, so the parent's pages are not counted.
long high_water_kb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kb;
}

int load_peak(const char *path, rmx_flags_t options) {
    const long base = high_water_kb();
    rmx_table_collection_t tc;
    int ret = rmx_table_collection_load(&tc, path, options);
    const long peak = high_water_kb();
    rmx_table_collection_free(&tc);
    if (ret != 0 || base < 0 || peak < 0) {
        return 1;
    }
    std::printf("%ld %ld\n", base, peak);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        rmx_table_collection_t tc;
        generate(&tc, true);
        check(rmx_table_collection_dump(&tc, argv[2], 0), "dump");
        rmx_table_collection_free(&tc);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--load-peak") == 0) {
        return load_peak(argv[2], static_cast<rmx_flags_t>(std::strtoul(argv[3], nullptr, 10)));
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drop_fixture();
    return 0;
}
