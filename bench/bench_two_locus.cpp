// Two-locus statistics on a simulated genealogy of 10^4 samples: the full r2 matrix of 2000
// sites in site mode, r2 arrays of 1000 neighbours for 1000 focal sites with the pairwise
// calculator, and branch mode for 20 x 20 positions (on 500 samples: its cost grows with the
// product of the two trees' branches). plink 1.9 computes the same r2 matrix and the same
// neighbour arrays from the same genotypes in the same run, when it is installed.
#include "ramix/ld_calc.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "child_command.h"
#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr rmx_size_t kMatrixSites = 2000;
constexpr rmx_size_t kFocalSites = 1000;
constexpr rmx_size_t kNeighbours = 1000;

const rmx_treeseq_t *simulate(uint32_t n, double L, double rho, double mu, uint64_t seed) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1;
    p.recombination_rate = rho;
    p.seed = seed;
    return rmx_bench::coalescent(p, mu, seed + 1);
}

const rmx_treeseq_t *large() {
    static const rmx_treeseq_t *ts = simulate(10000, 1e5, 2e-4, 1e-3, 5);
    return ts;
}

const rmx_treeseq_t *small() {
    static const rmx_treeseq_t *ts = simulate(500, 1e4, 2e-4, 0, 6);
    return ts;
}

// The first 2000 sites: the matrix covers them, and the neighbour arrays of the first 1000
// reach into them.
const std::vector<rmx_id_t> &matrix_sites() {
    static std::vector<rmx_id_t> sites = [] {
        const rmx_size_t S = large()->tables->sites.num_rows;
        if (S < kMatrixSites) {
            std::fprintf(stderr, "too few sites: %llu\n", static_cast<unsigned long long>(S));
            std::exit(1);
        }
        std::vector<rmx_id_t> out;
        for (rmx_size_t j = 0; j < kMatrixSites; j++) {
            out.push_back(static_cast<rmx_id_t>(j));
        }
        return out;
    }();
    return sites;
}

void BM_SiteModeR2Matrix(benchmark::State &state) {
    const rmx_treeseq_t *ts = large();
    const auto &sites = matrix_sites();
    const rmx_size_t n = ts->num_samples;
    std::vector<double> result(sites.size() * sites.size());
    for (auto _ : state) {
        std::fill(result.begin(), result.end(), 0.0);
        int ret = rmx_treeseq_r2(ts, 1, &n, ts->samples, sites.size(), sites.data(), nullptr,
                                 sites.size(), sites.data(), nullptr, 0, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(result.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SiteModeR2Matrix)->Unit(benchmark::kMillisecond);

void BM_LdCalcArrays(benchmark::State &state) {
    const rmx_treeseq_t *ts = large();
    rmx_ld_calc_t calc;
    if (rmx_ld_calc_init(&calc, ts) != 0) {
        state.SkipWithError("init");
        return;
    }
    std::vector<double> r2(kNeighbours);
    rmx_size_t values = 0;
    for (auto _ : state) {
        values = 0;
        for (rmx_size_t a = 0; a < kFocalSites; a++) {
            rmx_size_t num = 0;
            int ret = rmx_ld_calc_get_r2_array(&calc, static_cast<rmx_id_t>(a), RMX_DIR_FORWARD,
                                               kNeighbours, INFINITY, r2.data(), &num);
            if (ret != 0) {
                state.SkipWithError(rmx_strerror(ret));
                break;
            }
            values += num;
        }
        benchmark::DoNotOptimize(r2.data());
    }
    rmx_ld_calc_free(&calc);
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(values),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LdCalcArrays)->Unit(benchmark::kMillisecond);

void BM_BranchMode20x20(benchmark::State &state) {
    const rmx_treeseq_t *ts = small();
    const double L = ts->tables->sequence_length;
    std::vector<double> positions;
    for (int j = 0; j < 20; j++) {
        positions.push_back(L * (j + 0.5) / 20);
    }
    const rmx_size_t n = ts->num_samples;
    std::vector<double> result(400);
    for (auto _ : state) {
        int ret = rmx_treeseq_D2(ts, 1, &n, ts->samples, 20, nullptr, positions.data(), 20, nullptr,
                                 positions.data(), RMX_STAT_BRANCH, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["trees"] = static_cast<double>(ts->num_trees);
    state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_BranchMode20x20)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ plink 1.9 on the same data

// The genotypes of the large genealogy's sites as a plink binary fileset: the VCF (every
// sample a homozygous diploid, so that plink's allele-count r2 is the haplotype r2) is written
// and converted once, outside the timings. Returns the fileset prefix, or "" without plink.
const std::string &plink_fileset() {
    static std::string prefix = []() -> std::string {
        if (std::system("command -v plink1.9 > /dev/null 2>&1") != 0) {
            return "";
        }
        static char dir[] = "/tmp/rmx_bench_ld_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return "";
        }
        std::atexit([] {
            if (std::system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", dir);
            }
        });
        const rmx_treeseq_t *ts = large();
        const rmx_size_t n = ts->num_samples;
        const rmx_size_t S = kMatrixSites;
        std::vector<std::vector<char>> carriers(S, std::vector<char>(n, 0));
        // The carriers of each single-mutation site, read off the tree.
        rmx_tree_t tree;
        std::vector<rmx_id_t> nodes;
        if (rmx_tree_init(&tree, ts, 0) != 0) {
            return "";
        }
        nodes.resize(rmx_tree_get_size_bound(&tree));
        for (rmx_size_t s = 0; s < S; s++) {
            rmx_site_t site;
            rmx_treeseq_get_site(ts, static_cast<rmx_id_t>(s), &site);
            rmx_tree_seek(&tree, site.position, RMX_SEEK_SKIP);
            rmx_size_t num = 0;
            rmx_tree_preorder_samples_from(&tree, site.mutations[0].node, nodes.data(), &num);
            for (rmx_size_t j = 0; j < num; j++) {
                carriers[s][static_cast<size_t>(ts->sample_index_map[nodes[j]])] = 1;
            }
        }
        rmx_tree_free(&tree);
        const std::string base = std::string(dir) + "/g";
        FILE *f = std::fopen((base + ".vcf").c_str(), "w");
        std::fprintf(f, "##fileformat=VCFv4.2\n##contig=<ID=1>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\t"
                        "FILTER\tINFO\tFORMAT");
        for (rmx_size_t j = 0; j < n; j++) {
            std::fprintf(f, "\ts%llu", static_cast<unsigned long long>(j));
        }
        std::fprintf(f, "\n");
        std::string line;
        for (rmx_size_t s = 0; s < S; s++) {
            line = "1\t" + std::to_string(s + 1) + "\tv" + std::to_string(s) +
                   "\tA\tT\t.\tPASS\t.\tGT";
            for (rmx_size_t j = 0; j < n; j++) {
                line += carriers[s][j] ? "\t1/1" : "\t0/0";
            }
            line += "\n";
            std::fputs(line.c_str(), f);
        }
        std::fclose(f);
        const std::string cmd = "plink1.9 --vcf " + base + ".vcf --make-bed --threads 1 --out " +
                                base + " > " + base + ".convert.log 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            return "";
        }
        return base;
    }();
    return prefix;
}

void run_plink(benchmark::State &state, const std::string &args) {
    const std::string &base = plink_fileset();
    if (base.empty()) {
        state.SkipWithError("plink1.9 not installed");
        return;
    }
    const std::string cmd = "plink1.9 --bfile " + base + " --threads 1 " + args + " --out " + base +
                            ".r2 > " + base + ".r2.log 2>&1";
    rmx_bench::time_child_command(state, cmd);
}

// The same matrix as site mode, all pairs of the 2000 sites, written as binary (no text
// formatting in the timing).
void BM_PlinkR2Square(benchmark::State &state) {
    run_plink(state, "--r2 square bin4");
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(kMatrixSites * kMatrixSites),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Each site against its next 1000 (as text: plink writes windowed results only as a table):
// about 1.5 times the pairs of the neighbour arrays, which stop at site 1000; compare rates.
void BM_PlinkR2Neighbours(benchmark::State &state) {
    run_plink(state, "--r2 --ld-window " + std::to_string(kNeighbours + 1) +
                         " --ld-window-kb 1000000 --ld-window-r2 0");
    const double S = kMatrixSites, W = kNeighbours;
    state.counters["pairs"] = benchmark::Counter((S - W) * W + W * (W - 1) / 2,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

// Timed by plink's processor time (the Time column), one run each; the benchmarks above
// compare by their CPU column.
BENCHMARK(BM_PlinkR2Square)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PlinkR2Neighbours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
