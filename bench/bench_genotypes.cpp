// Genotype decoding on a simulated genealogy of 10^4 samples and about 10^5 sites: the variant
// generator over every site (all samples through the sample lists, and an explicit list of
// 1000 nodes through subtree walks), next to a plain pass that only writes as many genotypes.
// In the same run, `ramix vcf` writes the genotypes as bgzipped VCF (one thread, and two more
// compressing) and as BCF, and bcftools reads that VCF back (parsing only, and parsing with
// recompression), when both are there. RMX_BENCH_BASELINE_RAMIX names another build of the
// tool whose `ramix vcf` runs first, for a comparison with an earlier writer.
#include "ramix/genotypes.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "child_command.h"
#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const rmx_treeseq_t *genealogy() {
    static const rmx_treeseq_t *ts = [] {
        sim::CoalescentParams p;
        p.num_samples = 10000;
        p.sequence_length = 1e7;
        p.population_size = 1e4;
        p.recombination_rate = 1e-8;
        p.seed = 11;
        p.discrete_genome = true;
        return rmx_bench::coalescent(p, 2.5e-8, 12, true);
    }();
    return ts;
}

double num_genotypes(rmx_size_t num_nodes) {
    return static_cast<double>(genealogy()->tables->sites.num_rows) *
           static_cast<double>(num_nodes);
}

void decode_all(benchmark::State &state, const rmx_id_t *nodes, rmx_size_t num_nodes) {
    const rmx_treeseq_t *ts = genealogy();
    rmx_vargen_t gen;
    int64_t checksum = 0;
    for (auto _ : state) {
        if (rmx_vargen_init(&gen, ts, nodes, num_nodes, nullptr, 0) != 0) {
            state.SkipWithError("vargen_init failed");
            break;
        }
        rmx_variant_t *var;
        int ret;
        while ((ret = rmx_vargen_next(&gen, &var)) == 1) {
            checksum += var->genotypes[var->num_samples - 1];
        }
        rmx_vargen_free(&gen);
        if (ret != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    benchmark::DoNotOptimize(checksum);
    const rmx_size_t n = nodes == nullptr ? ts->num_samples : num_nodes;
    state.counters["genotypes"] =
        benchmark::Counter(num_genotypes(n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VargenAllSamples(benchmark::State &state) {
    decode_all(state, nullptr, 0);
}

void BM_VargenThousandNodes(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    std::vector<rmx_id_t> nodes;
    for (rmx_size_t j = 0; j < ts->num_samples; j += 10) {
        nodes.push_back(ts->samples[j]);
    }
    decode_all(state, nodes.data(), nodes.size());
}

// The floor: one store per genotype per site, with nothing to decide.
void BM_PlainPassBaseline(benchmark::State &state) {
    const rmx_treeseq_t *ts = genealogy();
    const rmx_size_t n = ts->num_samples;
    const rmx_size_t S = ts->tables->sites.num_rows;
    std::vector<int32_t> genotypes(n);
    for (auto _ : state) {
        for (rmx_size_t s = 0; s < S; s++) {
            const auto value = static_cast<int32_t>(s & 1);
            for (rmx_size_t j = 0; j < n; j++) {
                genotypes[j] = value;
            }
            benchmark::ClobberMemory();
        }
    }
    state.counters["genotypes"] =
        benchmark::Counter(num_genotypes(n), benchmark::Counter::kIsIterationInvariantRate);
}

// ------------------------------------------------------------------ VCF next to bcftools

// The genealogy as a .trees file and the `ramix` tool beside this program; "" if missing.
struct Files {
    std::string dir, trees, vcf, ramix;
};

const Files &files() {
    static Files f = [] {
        Files out;
        char exe[PATH_MAX];
        const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (len <= 0) {
            return out;
        }
        exe[len] = '\0';
        std::string ramix = exe;
        ramix = ramix.substr(0, ramix.rfind('/')) + "/ramix";
        if (access(ramix.c_str(), X_OK) != 0 ||
            std::system("command -v bcftools > /dev/null 2>&1") != 0) {
            return out;
        }
        char dir[] = "/tmp/ramix-bench-genotypes.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return out;
        }
        out.dir = dir;
        out.trees = out.dir + "/g.trees";
        out.vcf = out.dir + "/g.vcf.gz";
        out.ramix = ramix;
        if (rmx_treeseq_dump(genealogy(), out.trees.c_str(), 0) != 0) {
            return Files();
        }
        // Removed at exit through a copy of the name: the statics are gone by then.
        static char cleanup[PATH_MAX + 16];
        std::snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", dir);
        std::atexit([] {
            if (std::system(cleanup) != 0) {
                std::fprintf(stderr, "cannot clean up: %s\n", cleanup);
            }
        });
        return out;
    }();
    return f;
}

// Runs cmd once per iteration, timed by the processor time of the child.
void run_child(benchmark::State &state, const std::string &cmd) {
    rmx_bench::time_child_command(state, cmd);
    state.counters["genotypes"] = benchmark::Counter(num_genotypes(genealogy()->num_samples),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Load, decode, format and compress: the whole `ramix vcf` command, with options.
void ramix_vcf(benchmark::State &state, const std::string &ramix, const std::string &out,
               const std::string &options) {
    const Files &f = files();
    if (f.ramix.empty()) {
        state.SkipWithError("ramix tool or bcftools missing");
        return;
    }
    run_child(state,
              "'" + ramix + "' vcf '" + f.trees + "' -o '" + out + "' " + options + " 2>/dev/null");
}

void BM_BaselineRamixVcf(benchmark::State &state) {
    const char *baseline = std::getenv("RMX_BENCH_BASELINE_RAMIX");
    if (baseline == nullptr || access(baseline, X_OK) != 0) {
        state.SkipWithError("RMX_BENCH_BASELINE_RAMIX names no tool");
        return;
    }
    ramix_vcf(state, baseline, files().dir + "/baseline.vcf.gz", "");
}

void BM_RamixVcf(benchmark::State &state) {
    ramix_vcf(state, files().ramix, files().vcf, "");
}

void BM_RamixVcfTwoThreads(benchmark::State &state) {
    ramix_vcf(state, files().ramix, files().dir + "/t.vcf.gz", "--threads 2");
}

void BM_RamixBcf(benchmark::State &state) {
    ramix_vcf(state, files().ramix, files().dir + "/g.bcf", "");
}

void BM_RamixBcfTwoThreads(benchmark::State &state) {
    ramix_vcf(state, files().ramix, files().dir + "/t.bcf", "--threads 2");
}

// bcftools parsing that VCF (uncompressed BCF out, so that little but parsing is timed).
void BM_BcftoolsParse(benchmark::State &state) {
    const Files &f = files();
    if (f.ramix.empty()) {
        state.SkipWithError("ramix tool or bcftools missing");
        return;
    }
    run_child(state, "bcftools view -Ou -o /dev/null '" + f.vcf + "'");
}

// bcftools converting that VCF into the same bgzipped VCF: the same output work as ramix vcf.
void BM_BcftoolsRewrite(benchmark::State &state) {
    const Files &f = files();
    if (f.ramix.empty()) {
        state.SkipWithError("ramix tool or bcftools missing");
        return;
    }
    run_child(state, "bcftools view -Oz -o /dev/null '" + f.vcf + "'");
}

// The same with two more threads compressing, and as BCF.
void BM_BcftoolsRewriteTwoThreads(benchmark::State &state) {
    if (files().ramix.empty()) {
        state.SkipWithError("ramix tool or bcftools missing");
        return;
    }
    run_child(state, "bcftools view -Oz --threads 2 -o /dev/null '" + files().vcf + "'");
}

void BM_BcftoolsRewriteBcf(benchmark::State &state) {
    if (files().ramix.empty()) {
        state.SkipWithError("ramix tool or bcftools missing");
        return;
    }
    run_child(state, "bcftools view -Ob -o /dev/null '" + files().vcf + "'");
}

} // namespace

BENCHMARK(BM_VargenAllSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VargenThousandNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPassBaseline)->Unit(benchmark::kMillisecond);
// Timed by the child's processor time (the Time column), one run each, in this order: the VCF
// that bcftools reads is the one ramix wrote just before.
BENCHMARK(BM_BaselineRamixVcf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RamixVcf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RamixVcfTwoThreads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RamixBcf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RamixBcfTwoThreads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BcftoolsParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BcftoolsRewrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BcftoolsRewriteTwoThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_BcftoolsRewriteBcf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
