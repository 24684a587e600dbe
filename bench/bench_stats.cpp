// Single-site statistics on simulated genealogies: diversity and divergence of four sample
// sets of 10^4 samples over about 10^5 trees and 10^5 sites, in site and branch modes, with 1
// and with 1000 windows; diversity at 10^3, 10^4 and 10^5 samples with equal numbers of trees
// and sites, to show that the cost follows the edges and sites, not samples x sites. When
// vcftools is installed, its --window-pi runs on the same genotypes written as a VCF, in the
// same run, and the per-window values are compared with site-mode diversity. The allele
// frequency spectrum of two sets of 500 samples over 10^5 trees, and of all samples as their
// number grows; genealogical nearest neighbours of every sample and mean descendants over the
// same 10^5 trees, with 4 and 32 reference sets.
#include "ramix/genotypes.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const rmx_treeseq_t *simulate(uint32_t n, double L, double rho, double mu, uint64_t seed,
                              bool discrete) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1;
    p.recombination_rate = rho;
    p.seed = seed;
    p.discrete_genome = discrete;
    return rmx_bench::coalescent(p, mu, seed + 1, discrete);
}

// About 10^5 trees and 10^5 sites over 10^4 samples (expected trees: 4 Ne r L H(n-1)).
const rmx_treeseq_t *large() {
    static const rmx_treeseq_t *ts = simulate(10000, 1e5, 0.0255, 0.0255, 5, false);
    return ts;
}

// Over 10^5 trees and sites on 10^3 samples, for the statistics whose cost grows with the
// size of their sample sets rather than with the samples of the genealogy.
const rmx_treeseq_t *many_trees() {
    static const rmx_treeseq_t *ts = simulate(1000, 1e5, 0.04, 0.04, 7, false);
    return ts;
}

// About 2 x 10^4 trees and sites whatever the number of samples.
const rmx_treeseq_t *scaled(int which) {
    static const rmx_treeseq_t *ts[3] = {};
    static const uint32_t n[] = {1000, 10000, 100000};
    if (ts[which] == nullptr) {
        const double rate = rmx_bench::rate_for_trees(n[which], 1e5, 2e4);
        ts[which] = simulate(n[which], 1e5, rate, rate, 10 + static_cast<uint64_t>(which), false);
    }
    return ts[which];
}

// K sets splitting the samples into equal parts (quarters, mostly).
struct Sets {
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> nodes;
};

Sets quarters(const rmx_treeseq_t *ts, rmx_size_t K) {
    Sets s;
    for (rmx_size_t k = 0; k < K; k++) {
        s.sizes.push_back(ts->num_samples / K);
    }
    for (rmx_size_t j = 0; j < K * (ts->num_samples / K); j++) {
        s.nodes.push_back(ts->samples[j]);
    }
    return s;
}

std::vector<double> even_windows(const rmx_treeseq_t *ts, rmx_size_t W) {
    const double L = ts->tables->sequence_length;
    std::vector<double> w(W + 1);
    for (rmx_size_t j = 0; j <= W; j++) {
        w[j] = L * static_cast<double>(j) / static_cast<double>(W);
    }
    w[W] = L;
    return w;
}

void report(benchmark::State &state, const rmx_treeseq_t *ts) {
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(ts->tables->edges.num_rows),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sites/s"] = benchmark::Counter(static_cast<double>(ts->tables->sites.num_rows),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["trees"] = static_cast<double>(ts->num_trees);
}

// Arguments: mode (0 site, 1 branch), number of windows.
void BM_Diversity(benchmark::State &state) {
    const rmx_treeseq_t *ts = large();
    const Sets sets = quarters(ts, 4);
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    const auto W = static_cast<rmx_size_t>(state.range(1));
    const std::vector<double> windows = even_windows(ts, W);
    std::vector<double> result(W * 4);
    for (auto _ : state) {
        const int ret = rmx_treeseq_diversity(ts, 4, sets.sizes.data(), sets.nodes.data(), W,
                                              windows.data(), mode, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_Diversity)
    ->Args({0, 1})
    ->Args({0, 1000})
    ->Args({1, 1})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

// Divergence between every pair of the four sets.
void BM_Divergence(benchmark::State &state) {
    const rmx_treeseq_t *ts = large();
    const Sets sets = quarters(ts, 4);
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    const auto W = static_cast<rmx_size_t>(state.range(1));
    const std::vector<double> windows = even_windows(ts, W);
    const std::vector<rmx_id_t> pairs = {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3};
    std::vector<double> result(W * 6);
    for (auto _ : state) {
        const int ret =
            rmx_treeseq_divergence(ts, 4, sets.sizes.data(), sets.nodes.data(), 6, pairs.data(), W,
                                   windows.data(), mode, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_Divergence)
    ->Args({0, 1})
    ->Args({0, 1000})
    ->Args({1, 1})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

// Arguments: mode, which genealogy (10^3, 10^4, 10^5 samples).
void BM_DiversityBySampleCount(benchmark::State &state) {
    const rmx_treeseq_t *ts = scaled(static_cast<int>(state.range(1)));
    const Sets sets = quarters(ts, 1);
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    double result;
    for (auto _ : state) {
        const int ret = rmx_treeseq_diversity(ts, 1, sets.sizes.data(), sets.nodes.data(), 1,
                                              nullptr, mode, &result);
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result);
    }
    report(state, ts);
    state.counters["samples"] = static_cast<double>(ts->num_samples);
}
BENCHMARK(BM_DiversityBySampleCount)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The joint spectrum of two sets of 500 samples (251001 cells) over more than 10^5 trees.
// Argument: mode (0 site, 1 branch).
void BM_AlleleFrequencySpectrum(benchmark::State &state) {
    const rmx_treeseq_t *ts = many_trees();
    const std::vector<rmx_size_t> sizes = {500, 500};
    const std::vector<rmx_id_t> nodes(ts->samples, ts->samples + 1000);
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    std::vector<double> result(501 * 501);
    for (auto _ : state) {
        const int ret = rmx_treeseq_allele_frequency_spectrum(
            ts, 2, sizes.data(), nodes.data(), 1, nullptr, 1, nullptr, mode, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_AlleleFrequencySpectrum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The spectrum of one set of every sample (n + 1 cells) as the samples grow and the trees and
// sites stay. Arguments: mode, which genealogy (10^3, 10^4, 10^5 samples).
void BM_AlleleFrequencySpectrumBySampleCount(benchmark::State &state) {
    const rmx_treeseq_t *ts = scaled(static_cast<int>(state.range(1)));
    const Sets sets = quarters(ts, 1);
    const rmx_flags_t mode = state.range(0) == 0 ? RMX_STAT_SITE : RMX_STAT_BRANCH;
    std::vector<double> result(ts->num_samples + 1);
    for (auto _ : state) {
        const int ret =
            rmx_treeseq_allele_frequency_spectrum(ts, 1, sets.sizes.data(), sets.nodes.data(), 1,
                                                  nullptr, 1, nullptr, mode, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
    state.counters["samples"] = static_cast<double>(ts->num_samples);
}
BENCHMARK(BM_AlleleFrequencySpectrumBySampleCount)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Reference sets splitting the 10^3 samples of the genealogy over 10^5 trees into K equal
// parts, as the nearest-neighbour statistics take them.
struct ReferenceSets {
    explicit ReferenceSets(rmx_size_t K) : sets(quarters(many_trees(), K)) {
        for (rmx_size_t k = 0; k < K; k++) {
            pointers.push_back(sets.nodes.data() + k * sets.sizes[0]);
        }
    }
    Sets sets;
    std::vector<const rmx_id_t *> pointers;
};

// Every sample a focal node. Argument: number of reference sets.
void BM_GenealogicalNearestNeighbours(benchmark::State &state) {
    const rmx_treeseq_t *ts = many_trees();
    const auto K = static_cast<rmx_size_t>(state.range(0));
    const ReferenceSets refs(K);
    std::vector<double> result(ts->num_samples * K);
    for (auto _ : state) {
        const int ret = rmx_treeseq_genealogical_nearest_neighbours(
            ts, ts->samples, ts->num_samples, refs.pointers.data(), refs.sets.sizes.data(), K, 0,
            result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_GenealogicalNearestNeighbours)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

// Argument: number of reference sets.
void BM_MeanDescendants(benchmark::State &state) {
    const rmx_treeseq_t *ts = many_trees();
    const auto K = static_cast<rmx_size_t>(state.range(0));
    const ReferenceSets refs(K);
    std::vector<double> result(ts->tables->nodes.num_rows * K);
    for (auto _ : state) {
        const int ret = rmx_treeseq_mean_descendants(ts, refs.pointers.data(),
                                                     refs.sets.sizes.data(), K, 0, result.data());
        if (ret != 0) {
            state.SkipWithError(rmx_strerror(ret));
        }
        benchmark::DoNotOptimize(result.data());
    }
    report(state, ts);
}
BENCHMARK(BM_MeanDescendants)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// vcftools --window-pi next to site-mode diversity over the same windows: vcftools' value of a
// window is the sum of the per-site diversity of its sites divided by the window length, which
// is site-mode diversity with span normalisation.
void compare_with_vcftools() {
    if (std::system("command -v vcftools > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "vcftools not installed: no comparison\n");
        return;
    }
    // Whole-number positions so that the VCF holds them exactly.
    const rmx_treeseq_t *ts = simulate(10000, 1e6, 0.002, 0.0002, 21, true);
    const rmx_size_t W = 100;
    const double window = 1e4;
    const std::string dir = "/tmp/ramix_bench_stats";
    const std::string vcf = dir + "/genotypes.vcf";
    if (std::system(("mkdir -p " + dir).c_str()) != 0) {
        return;
    }
    {
        std::FILE *out = std::fopen(vcf.c_str(), "w");
        if (out == nullptr) {
            return;
        }
        std::fprintf(out,
                     "##fileformat=VCFv4.2\n##contig=<ID=1,length=%.0f>\n"
                     "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT",
                     ts->tables->sequence_length);
        // vcftools' windowed diversity reads diploid calls only: samples 2i and 2i + 1 make
        // individual i, phased, so that its chromosomes are exactly the samples.
        const rmx_size_t individuals = ts->num_samples / 2;
        for (rmx_size_t j = 0; j < individuals; j++) {
            std::fprintf(out, "\ti%llu", static_cast<unsigned long long>(j));
        }
        std::fputc('\n', out);
        rmx_variant_t var;
        int ret = rmx_variant_init(&var, ts, nullptr, 0, nullptr, 0);
        std::vector<char> line;
        for (rmx_size_t s = 0; ret == 0 && s < ts->tables->sites.num_rows; s++) {
            ret = rmx_variant_decode(&var, static_cast<rmx_id_t>(s), 0);
            if (ret != 0 || var.num_alleles != 2) {
                continue; // infinite sites: always two alleles
            }
            std::fprintf(out, "1\t%.0f\t.\tA\tT\t.\tPASS\t.\tGT",
                         ts->tables->sites.position[s] + 1);
            line.assign(4 * individuals + 1, '\t');
            for (rmx_size_t j = 0; j < individuals; j++) {
                line[4 * j + 1] = static_cast<char>('0' + var.genotypes[2 * j]);
                line[4 * j + 2] = '|';
                line[4 * j + 3] = static_cast<char>('0' + var.genotypes[2 * j + 1]);
            }
            line.back() = '\n';
            std::fwrite(line.data(), 1, line.size(), out);
        }
        rmx_variant_free(&var);
        std::fclose(out);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "vcftools --vcf " + vcf + " --window-pi " +
                            std::to_string(static_cast<long>(window)) + " --out " + dir +
                            "/out > " + dir + "/vcftools.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "vcftools failed; see %s/vcftools.log\n", dir.c_str());
        return;
    }
    const double vcftools_seconds = seconds_since(t0);

    // The same chromosomes as the VCF: the samples of whole individuals.
    Sets all;
    all.sizes.push_back(2 * (ts->num_samples / 2));
    all.nodes.assign(ts->samples, ts->samples + all.sizes[0]);
    const std::vector<double> windows = even_windows(ts, W);
    std::vector<double> pi(W);
    const auto t1 = std::chrono::steady_clock::now();
    const int repeats = 20;
    for (int r = 0; r < repeats; r++) {
        if (rmx_treeseq_diversity(ts, 1, all.sizes.data(), all.nodes.data(), W, windows.data(),
                                  RMX_STAT_SITE | RMX_STAT_SPAN_NORMALISE, pi.data()) != 0) {
            return;
        }
    }
    const double ramix_seconds = seconds_since(t1) / repeats;

    std::ifstream in(dir + "/out.windowed.pi");
    std::string header, chrom;
    std::getline(in, header);
    double start, end, n_variants, value, worst = 0;
    int compared = 0;
    while (in >> chrom >> start >> end >> n_variants >> value) {
        const auto w = static_cast<size_t>((start - 1) / window);
        if (w < W) {
            worst = std::max(worst, std::fabs(value - pi[w]) / std::max(1e-300, std::fabs(pi[w])));
            compared++;
        }
    }
    std::fprintf(stderr,
                 "vcftools --window-pi %.0f on %llu samples x %llu sites: %.3f s (whole run); "
                 "ramix site-mode diversity over the same %llu windows: %.5f s; ratio %.0fx; "
                 "%d windows compared, largest relative difference %.2e (vcftools prints 6 "
                 "significant digits)\n",
                 window, static_cast<unsigned long long>(ts->num_samples),
                 static_cast<unsigned long long>(ts->tables->sites.num_rows), vcftools_seconds,
                 static_cast<unsigned long long>(W), ramix_seconds,
                 vcftools_seconds / ramix_seconds, compared, worst);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    compare_with_vcftools();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
