// Haplotype matching on a simulated genealogy of 10^4 samples and about 10^4 sites: forward,
// backward and Viterbi passes of the tree engine (with the mean number of transitions it keeps
// per site) and the Viterbi traceback, next to the same forward recurrence run densely over the
// samples x sites haplotype matrix of a smaller genealogy, whose cost per cell gives the dense
// cost of the large one (samples x sites cells).
#include "ramix/genotypes.h"
#include "ramix/haplotype_matching.h"
#include "ramix/trees.h"

#include "sim/simulator.h"

#include "genealogy.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr double kRecombination = 1e-3; // per site, in the copying model
constexpr double kMutation = 1e-3;

// Both genealogies come from here with a population size of 1, so rho and mu are on that scale.
const rmx_treeseq_t *simulate(uint32_t n, double L, double rho, double mu, uint64_t seed) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1;
    p.recombination_rate = rho;
    p.seed = seed;
    return rmx_bench::coalescent(p, mu, seed + 1);
}

// Ends the whole program on a negative code, so later steps need no error paths. Zero and positive
// codes pass.
void check(int ret, const char *what) {
    if (ret < 0) {
        std::fprintf(stderr, "%s: %s\n", what, rmx_strerror(ret));
        std::exit(1);
    }
}

// The alleles of the chosen nodes at every site, site-major.
std::vector<int32_t> haplotypes(const rmx_treeseq_t *ts, const rmx_id_t *nodes, rmx_size_t count) {
    rmx_vargen_t gen;
    // The fixed 0/1 allele list gives each site the same coding, which mosaic_query needs to flip
    // alleles. count must equal the number of genotypes decoded per site, because that many are
    // copied below; with null nodes that is the number of samples.
    check(rmx_vargen_init(&gen, ts, nodes, count, _zero_one_alleles, 0), "variants");
    std::vector<int32_t> out;
    rmx_variant_t *var;
    int ret;
    while ((ret = rmx_vargen_next(&gen, &var)) == 1) {
        out.insert(out.end(), var->genotypes, var->genotypes + count);
    }
    // The loop stops on any value but 1, so this tells the normal end (0) from a decoding error
    // (negative).
    check(ret, "variants");
    rmx_vargen_free(&gen);
    return out;
}

// A query that copies sample 0, then sample 1 from the middle on, with 1% of alleles flipped.
std::vector<int32_t> mosaic_query(const rmx_treeseq_t *ts) {
    const rmx_id_t nodes[2] = {ts->samples[0], ts->samples[1]};
    const std::vector<int32_t> h = haplotypes(ts, nodes, 2);
    const size_t S = h.size() / 2;
    std::mt19937_64 rng(3);
    std::vector<int32_t> q(S);
    for (size_t s = 0; s < S; s++) {
        // Two values are stored per site, so 2 * s is sample 0 and 2 * s + 1 is sample 1. With S =
        // 10, site 4 reads h[8] from sample 0 and site 5 reads h[11] from sample 1.
        q[s] = h[2 * s + (s < S / 2 ? 0 : 1)];
        if (rng() % 100 == 0) {
            q[s] = 1 - q[s];
        }
    }
    return q;
}

// Inputs shared by the tree engine benchmarks. r, mu and query hold one value per site;
// forward_norm stays empty until a forward pass stores its normalisation factors for the backward
// pass.
struct Workload {
    const rmx_treeseq_t *ts;
    std::vector<double> r, mu;
    std::vector<int32_t> query;
    std::vector<double> forward_norm;
};

Workload &large() {
    // Built on the first call and kept until the program ends. The library may call a benchmark
    // function several times while it settles the iteration count, and this spares it repeated
    // simulations.
    static Workload *w = [] {
        auto *x = new Workload;
        x->ts = simulate(10000, 1e5, 2e-4, 2.6e-3, 17);
        const rmx_size_t S = x->ts->tables->sites.num_rows;
        x->r.assign(S, kRecombination);
        x->mu.assign(S, kMutation);
        x->query = mosaic_query(x->ts);
        return x;
    }();
    return *w;
}

double mean_transitions(const rmx_compressed_matrix_t &m) {
    double total = 0;
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        total += static_cast<double>(m.num_transitions[s]);
    }
    return m.num_sites == 0 ? 0 : total / static_cast<double>(m.num_sites);
}

// m holds the result of the last pass only. That is enough, as each iteration repeats the same
// query on the same genealogy.
void report(benchmark::State &state, const rmx_compressed_matrix_t &m) {
    const double sites = static_cast<double>(m.num_sites);
    state.counters["sites/s"] = benchmark::Counter(sites * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["transitions/site"] = mean_transitions(m);
    state.counters["samples"] = static_cast<double>(m.num_samples);
    state.counters["sites"] = sites;
}

void BM_Forward(benchmark::State &state) {
    Workload &w = large();
    rmx_ls_hmm_t hmm;
    check(rmx_ls_hmm_init(&hmm, w.ts, w.r.data(), w.mu.data(), 0), "init");
    rmx_compressed_matrix_t out;
    check(rmx_compressed_matrix_init(&out, w.ts, 0, 0), "matrix");
    for (auto _ : state) {
        // RMX_NO_INIT makes the pass reuse the matrix initialised above, which keeps that set-up
        // out of the timing.
        check(rmx_ls_hmm_forward(&hmm, w.query.data(), &out, RMX_NO_INIT), "forward");
    }
    // Copied before the matrix is freed, so that BM_Backward can use the factors later.
    w.forward_norm.assign(out.normalisation_factor, out.normalisation_factor + out.num_sites);
    report(state, out);
    rmx_compressed_matrix_free(&out);
    rmx_ls_hmm_free(&hmm);
}

void BM_Backward(benchmark::State &state) {
    Workload &w = large();
    rmx_ls_hmm_t hmm;
    check(rmx_ls_hmm_init(&hmm, w.ts, w.r.data(), w.mu.data(), 0), "init");
    rmx_compressed_matrix_t out;
    check(rmx_compressed_matrix_init(&out, w.ts, 0, 0), "matrix");
    // Empty when a benchmark filter leaves out BM_Forward. One untimed forward pass then supplies
    // the factors, copied out because the backward passes write into the same matrix.
    if (w.forward_norm.empty()) {
        check(rmx_ls_hmm_forward(&hmm, w.query.data(), &out, RMX_NO_INIT), "forward");
        w.forward_norm.assign(out.normalisation_factor, out.normalisation_factor + out.num_sites);
    }
    for (auto _ : state) {
        check(rmx_ls_hmm_backward(&hmm, w.query.data(), w.forward_norm.data(), &out, RMX_NO_INIT),
              "backward");
    }
    report(state, out);
    rmx_compressed_matrix_free(&out);
    rmx_ls_hmm_free(&hmm);
}

void BM_Viterbi(benchmark::State &state) {
    Workload &w = large();
    rmx_ls_hmm_t hmm;
    check(rmx_ls_hmm_init(&hmm, w.ts, w.r.data(), w.mu.data(), 0), "init");
    rmx_viterbi_matrix_t out;
    check(rmx_viterbi_matrix_init(&out, w.ts, 0, 0), "matrix");
    for (auto _ : state) {
        check(rmx_ls_hmm_viterbi(&hmm, w.query.data(), &out, RMX_NO_INIT), "viterbi");
    }
    report(state, out.matrix);
    state.counters["records/site"] =
        static_cast<double>(out.num_recomb_records - 1) / static_cast<double>(out.matrix.num_sites);
    rmx_viterbi_matrix_free(&out);
    rmx_ls_hmm_free(&hmm);
}

void BM_ViterbiTraceback(benchmark::State &state) {
    Workload &w = large();
    rmx_ls_hmm_t hmm;
    check(rmx_ls_hmm_init(&hmm, w.ts, w.r.data(), w.mu.data(), 0), "init");
    rmx_viterbi_matrix_t out;
    // With no flags the pass initialises out itself, so there is no separate init call as in
    // BM_Viterbi. This pass runs once, untimed; only the traceback is measured.
    check(rmx_ls_hmm_viterbi(&hmm, w.query.data(), &out, 0), "viterbi");
    std::vector<rmx_id_t> path(out.matrix.num_sites);
    for (auto _ : state) {
        check(rmx_viterbi_matrix_traceback(&out, path.data()), "traceback");
    }
    rmx_size_t switches = 0;
    for (size_t s = 1; s < path.size(); s++) {
        // Adds one wherever the copied node differs from that of the site before: a path 5, 5, 8,
        // 8, 5 has 2 switches.
        switches += path[s] != path[s - 1];
    }
    state.counters["sites/s"] = benchmark::Counter(
        static_cast<double>(path.size() * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["path switches"] = static_cast<double>(switches);
    rmx_viterbi_matrix_free(&out);
    rmx_ls_hmm_free(&hmm);
}

// The forward recurrence over every sample at every site of a 10^3-sample genealogy; cells/s
// gives the dense cost, and "sites/s at 10^4 samples" the rate a dense pass over the large
// genealogy would reach.
void BM_DenseForward(benchmark::State &state) {
    // Same length and rates as the large genealogy with a tenth of the samples, which keeps the
    // dense n x S matrix small. The statics are built before the timed loop starts.
    static const rmx_treeseq_t *ts = simulate(1000, 1e5, 2e-4, 2.6e-3, 18);
    static const std::vector<int32_t> H = haplotypes(ts, nullptr, ts->num_samples);
    static const std::vector<int32_t> query = mosaic_query(ts);
    const size_t n = ts->num_samples;
    const size_t S = query.size();
    std::vector<double> values(n * S);
    std::vector<double> norm(S);
    for (auto _ : state) {
        const double r = kRecombination, mu = kMutation;
        const double N = static_cast<double>(n);
        // Each iteration starts again from the uniform distribution over samples.
        std::vector<double> prev(n, 1 / N);
        for (size_t s = 0; s < S; s++) {
            const int32_t *h = &H[s * n];
            double c = 0;
            for (size_t j = 0; j < n; j++) {
                // A query value of -1 means missing and counts as a match with either allele.
                const double e = (h[j] == query[s] || query[s] == -1) ? 1 - mu : mu;
                // prev sums to 1 on entry, so switching from any sample adds the same r / N to
                // each cell and needs no inner sum. With n = 1000, the first site gives 0.001 *
                // 0.999 + 0.000001 = 0.001, which a match scales to 0.000999.
                prev[j] = e * (prev[j] * (1 - r) + r / N);
                c += prev[j];
            }
            double *row = &values[s * n];
            for (size_t j = 0; j < n; j++) {
                // Dividing by c restores the sum of 1 that the next site relies on and stops the
                // values shrinking towards underflow. c is above zero because r and mu both are.
                prev[j] /= c;
                row[j] = prev[j];
            }
            norm[s] = c;
        }
        benchmark::DoNotOptimize(values.data());
    }
    const double cells = static_cast<double>(n * S) * static_cast<double>(state.iterations());
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    // A site of the large genealogy has 10^4 cells, so 10^9 cells/s would mean 10^5 sites/s. This
    // assumes the cost per cell stays the same at that size.
    state.counters["sites/s at 10^4 samples"] =
        benchmark::Counter(cells / 1e4, benchmark::Counter::kIsRate);
    state.counters["samples"] = static_cast<double>(n);
    state.counters["sites"] = static_cast<double>(S);
}

// Registered ahead of BM_Backward, so in a full run the forward factors are already stored when
// that one starts.
BENCHMARK(BM_Forward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Viterbi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViterbiTraceback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseForward)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
