// Linkage disequilibrium between every site and its next ten, on a simulated genealogy of 10^4
// samples and about 10^5 single-mutation sites: the pairwise calculator (forward and reverse),
// the same pairs from the tracked-sample counts of a moving tree (the calculator's earlier
// method, as a baseline), site-mode r2 in blocks of rows that cover the same pairs, and plink
// 1.9 on the same genotypes when it is installed. Compare the CPU columns.
#include "ramix/ld_calc.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "child_command.h"
#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr rmx_size_t kNext = 10;
constexpr rmx_size_t kBlockRows = 200;

const rmx_treeseq_t *genealogy() {
    static const rmx_treeseq_t *ts = [] {
        sim::CoalescentParams p;
        p.num_samples = 10000;
        p.sequence_length = 2.7e6;
        p.population_size = 1;
        p.recombination_rate = 2e-4;
        p.seed = 5;
        return rmx_bench::coalescent(p, 1e-3, 6);
    }();
    return ts;
}

rmx_id_t num_sites() {
    return static_cast<rmx_id_t>(genealogy()->tables->sites.num_rows);
}

void set_pair_counters(benchmark::State &state, double pairs) {
    state.counters["pairs"] = pairs;
    state.counters["ns/pair"] = benchmark::Counter(
        pairs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ld_calc_next(benchmark::State &state, int direction) {
    const rmx_treeseq_t *ts = genealogy();
    rmx_ld_calc_t calc;
    if (rmx_ld_calc_init(&calc, ts) != 0) {
        state.SkipWithError("init");
        rmx_ld_calc_free(&calc);
        return;
    }
    std::vector<double> r2(kNext);
    double pairs = 0;
    const rmx_id_t S = num_sites();
    for (auto _ : state) {
        pairs = 0;
        for (rmx_id_t j = 0; j < S; j++) {
            const rmx_id_t a = direction == RMX_DIR_FORWARD ? j : S - 1 - j;
            rmx_size_t num = 0;
            int ret =
                rmx_ld_calc_get_r2_array(&calc, a, direction, kNext, INFINITY, r2.data(), &num);
            if (ret != 0) {
                state.SkipWithError(rmx_strerror(ret));
                break;
            }
            pairs += static_cast<double>(num);
        }
        benchmark::DoNotOptimize(r2.data());
    }
    rmx_ld_calc_free(&calc);
    set_pair_counters(state, pairs);
}

void BM_LdCalcNext10Forward(benchmark::State &state) {
    ld_calc_next(state, RMX_DIR_FORWARD);
}
BENCHMARK(BM_LdCalcNext10Forward)->Unit(benchmark::kMillisecond);

void BM_LdCalcNext10Reverse(benchmark::State &state) {
    ld_calc_next(state, RMX_DIR_REVERSE);
}
BENCHMARK(BM_LdCalcNext10Reverse)->Unit(benchmark::kMillisecond);

// The baseline: the focal carriers become the tracked samples of a moving tree, and each
// following site's joint count is the tracked count below its mutation's node.
void BM_TrackedSamplesNext10(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    rmx_tree_t tree;
    if (rmx_tree_init(&tree, ts, 0) != 0) {
        state.SkipWithError("init");
        rmx_tree_free(&tree);
        return;
    }
    const rmx_id_t S = num_sites();
    const double n = static_cast<double>(ts->num_samples);
    double pairs = 0, sum = 0;
    for (auto _ : state) {
        pairs = 0;
        for (rmx_id_t a = 0; a < S; a++) {
            rmx_site_t focal;
            rmx_treeseq_get_site(ts, a, &focal);
            rmx_tree_seek(&tree, focal.position, RMX_SEEK_SKIP);
            const rmx_id_t u = focal.mutations[0].node;
            rmx_tree_track_descendant_samples(&tree, u);
            const double p_a = static_cast<double>(tree.num_tracked_samples[u]) / n;
            for (rmx_id_t b = a + 1; b < S && b <= a + static_cast<rmx_id_t>(kNext); b++) {
                rmx_site_t site;
                rmx_treeseq_get_site(ts, b, &site);
                if (!(site.position < tree.interval.right)) {
                    rmx_tree_seek(&tree, site.position, RMX_SEEK_SKIP);
                }
                const rmx_id_t v = site.mutations[0].node;
                const double p_b = static_cast<double>(tree.num_samples[v]) / n;
                const double D = static_cast<double>(tree.num_tracked_samples[v]) / n - p_a * p_b;
                sum += D * D / (p_a * p_b * (1 - p_a) * (1 - p_b));
                pairs++;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    rmx_tree_free(&tree);
    set_pair_counters(state, pairs);
}
BENCHMARK(BM_TrackedSamplesNext10)->Unit(benchmark::kMillisecond);

// Site-mode r2 over the same pairs: rows in blocks of 200 sites, columns the block and the ten
// sites after it, so that every pair is inside some block (21 times as many cells as pairs).
void BM_SiteModeR2Blocks(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    const rmx_id_t S = num_sites();
    const rmx_size_t n = ts->num_samples;
    std::vector<rmx_id_t> sites(static_cast<size_t>(S));
    for (rmx_id_t j = 0; j < S; j++) {
        sites[static_cast<size_t>(j)] = j;
    }
    std::vector<double> result(kBlockRows * (kBlockRows + kNext));
    double cells = 0;
    for (auto _ : state) {
        cells = 0;
        for (rmx_size_t first = 0; first < static_cast<rmx_size_t>(S); first += kBlockRows) {
            const rmx_size_t rows = std::min<rmx_size_t>(kBlockRows, S - first);
            const rmx_size_t cols = std::min<rmx_size_t>(rows + kNext, S - first);
            std::fill(result.begin(), result.end(), 0.0);
            int ret = rmx_treeseq_r2(ts, 1, &n, ts->samples, rows, &sites[first], nullptr, cols,
                                     &sites[first], nullptr, 0, result.data());
            if (ret != 0) {
                state.SkipWithError(rmx_strerror(ret));
                break;
            }
            cells += static_cast<double>(rows * cols);
        }
        benchmark::DoNotOptimize(result.data());
    }
    const double pairs = static_cast<double>(S) * kNext - kNext * (kNext + 1) / 2.0;
    set_pair_counters(state, pairs);
    state.counters["cells"] = cells;
    state.counters["ns/cell"] = benchmark::Counter(
        cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SiteModeR2Blocks)->Unit(benchmark::kMillisecond);

// The full matrix of the first 2000 sites, where each site's bits serve 4000 cells.
void BM_SiteModeR2Square2000(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    const rmx_size_t n = ts->num_samples;
    const rmx_size_t S = std::min<rmx_size_t>(2000, static_cast<rmx_size_t>(num_sites()));
    std::vector<rmx_id_t> sites(S);
    for (rmx_size_t j = 0; j < S; j++) {
        sites[j] = static_cast<rmx_id_t>(j);
    }
    std::vector<double> result(S * S);
    for (auto _ : state) {
        std::fill(result.begin(), result.end(), 0.0);
        int ret = rmx_treeseq_r2(ts, 1, &n, ts->samples, S, sites.data(), nullptr, S, sites.data(),
                                 nullptr, 0, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    const double cells = static_cast<double>(S * S);
    state.counters["cells"] = cells;
    state.counters["ns/cell"] = benchmark::Counter(
        cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SiteModeR2Square2000)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ plink 1.9 on the same data

std::string self_directory() {
    std::vector<char> path(4096);
    const ssize_t len = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (len <= 0) {
        return ".";
    }
    std::string p(path.data(), static_cast<size_t>(len));
    return p.substr(0, p.rfind('/'));
}

// The genealogy's genotypes as a plink binary fileset, made outside the timings: the tree
// sequence is saved and the ramix tool in the build directory writes it as a VCF of one
// haploid column per sample, which plink converts. Returns the fileset prefix, or "" (with the
// reason in *why) when plink or the tool is missing.
const std::string &plink_fileset(std::string *why) {
    static std::string reason;
    static std::string prefix = []() -> std::string {
        if (std::system("command -v plink1.9 > /dev/null 2>&1") != 0) {
            reason = "plink1.9 not installed";
            return "";
        }
        const std::string tool = self_directory() + "/ramix";
        if (access(tool.c_str(), X_OK) != 0) {
            reason = "build the ramix tool to compare with plink";
            return "";
        }
        static char dir[] = "/tmp/rmx_bench_ld_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            reason = "no temporary directory";
            return "";
        }
        std::atexit([] {
            if (std::system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", dir);
            }
        });
        const std::string base = std::string(dir) + "/g";
        int ret = rmx_treeseq_dump(genealogy(), (base + ".trees").c_str(), 0);
        if (ret != 0) {
            reason = rmx_strerror(ret);
            return "";
        }
        const std::string cmd = tool + " vcf --haploid --shift-collisions " + base + ".trees -o " +
                                base + ".vcf && plink1.9 --vcf " + base +
                                ".vcf --make-bed --threads 1 --out " + base + " > " + base +
                                ".convert.log 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            reason = "conversion failed: " + cmd;
            return "";
        }
        return base;
    }();
    *why = reason;
    return prefix;
}

// r2 of every variant with the next ten, written as plink's text table.
void BM_PlinkR2Next10(benchmark::State &state) {
    std::string why;
    const std::string &base = plink_fileset(&why);
    if (base.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    rmx_bench::time_child_command(
        state, "plink1.9 --bfile " + base + " --threads 1 --r2 --ld-window " +
                   std::to_string(kNext + 1) + " --ld-window-kb 1000000 --ld-window-r2 0 --out " +
                   base + ".r2 > " + base + ".r2.log 2>&1");
    const double S = num_sites();
    state.counters["pairs"] = S * kNext - kNext * (kNext + 1) / 2.0;
}
// Timed by plink's processor time (the Time column), one run.
BENCHMARK(BM_PlinkR2Next10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
