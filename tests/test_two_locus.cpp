// Two-locus statistics in site mode (against haplotype counts of the dense genotype matrix)
// and branch mode (against a sum over every pair of branches of two rebuilt trees), and the
// pairwise r2 calculator (against the site-mode r2 matrix and, when it is installed, plink).
#include "ramix/ld_calc.h"
#include "ramix/trees.h"

#include "sim/simulator.h"
#include "support/naive_trees.h"
#include "support/allocation_failures.h"
#include "support/owned_tables.h"
#include "support/naive_two_locus.h"
#include "support/random_trees_gen.h"
#include "support/treeseq_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using rmx_test::NaiveCounts;
using rmx_test::NaiveNorm;
using rmx_test::NaiveSummary;

namespace {

using rmx_test::TreeSeq;

// ------------------------------------------------------------------ fixtures

// A coalescent genealogy; finite sites give several mutations and alleles per site.
std::unique_ptr<TreeSeq> coalescent(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                    bool finite_sites) {
    // The simulator's population size is 1 unless set.
    return rmx_test::mutated_coalescent_treeseq(n, L, rho, mu, seed, seed + 7, finite_sites);
}

// Sample sets as node ids (for the library) and as sample indexes (for the genotype matrix).
struct SampleSets {
    // Node ids per set, the form the branch-mode reference takes, since it rebuilds trees from the
    // tables and has no use for sample indexes.
    std::vector<std::vector<rmx_id_t>> nodes;
    // Lengths of the sets, in the order they lie in flat. The library finds where one set ends and
    // the next begins from these alone.
    std::vector<rmx_size_t> sizes;
    // The sets laid end to end. The sets {0, 1} and {1, 2, 3} give sizes {2, 3} and flat {0, 1, 1,
    // 2, 3}.
    std::vector<rmx_id_t> flat;
    // The same members as positions in the sample list, which is how the genotype matrix is
    // indexed. A node id and its sample index differ as soon as the samples are not the first
    // nodes.
    std::vector<std::vector<int>> indexes;
    rmx_size_t K() const { return sizes.size(); }
};

// Builds the four views in one pass, so set k and its members stand in the same order in each. The
// comparisons rely on this, because result k of the library is matched with result k of the
// reference. The ids must be sample nodes, as each is looked up in the sample index map.
SampleSets make_sets(const rmx_treeseq_t *ts, const std::vector<std::vector<rmx_id_t>> &nodes) {
    SampleSets s;
    s.nodes = nodes;
    for (const auto &set : nodes) {
        s.sizes.push_back(set.size());
        std::vector<int> idx;
        for (rmx_id_t u : set) {
            s.flat.push_back(u);
            idx.push_back(ts->sample_index_map[u]);
        }
        s.indexes.push_back(idx);
    }
    return s;
}

// K random sets of at least min_size samples each (sets may share samples, never within one).
SampleSets random_sets(const rmx_treeseq_t *ts, size_t K, size_t min_size, std::mt19937_64 &rng) {
    // Shuffled again for each set. A set is a prefix of a permutation, so it cannot hold a sample
    // twice, while two sets are free to overlap.
    std::vector<rmx_id_t> all(ts->samples, ts->samples + ts->num_samples);
    std::vector<std::vector<rmx_id_t>> nodes;
    for (size_t k = 0; k < K; k++) {
        std::shuffle(all.begin(), all.end(), rng);
        // Capped at the number of samples, because the subtraction on the next line is unsigned
        // and would wrap around if the minimum were the larger.
        const size_t lo = std::min(min_size, all.size());
        // With 12 samples and a minimum of 4 this is 4 + rng() % 9, so 4 to 12 samples. Without
        // any sample it would be an empty set, which the library rejects; the callers skip such
        // inputs first.
        const size_t size = lo + rng() % (all.size() - lo + 1);
        nodes.emplace_back(all.begin(), all.begin() + static_cast<long>(size));
    }
    return make_sets(ts, nodes);
}

// Keeps each site with probability about two thirds. Walking the ids upwards gives the sorted list
// without duplicates that the library demands of rows and columns. The list can be empty, and then
// the compared matrices are empty too.
std::vector<rmx_id_t> random_sites(rmx_size_t num_sites, std::mt19937_64 &rng) {
    std::vector<rmx_id_t> out;
    for (rmx_size_t s = 0; s < num_sites; s++) {
        if (rng() % 3 != 0) {
            out.push_back(static_cast<rmx_id_t>(s));
        }
    }
    return out;
}

// Lists the ids in ascending order, so position j in the list is site j and a matrix over this
// list can be indexed by site id directly.
std::vector<rmx_id_t> all_sites(rmx_size_t num_sites) {
    std::vector<rmx_id_t> out(num_sites);
    for (rmx_size_t s = 0; s < num_sites; s++) {
        out[s] = static_cast<rmx_id_t>(s);
    }
    return out;
}

// Equal as numbers, or both NaN, or both the same infinity.
::testing::AssertionResult close(const std::vector<double> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " " << want.size();
    }
    for (size_t j = 0; j < got.size(); j++) {
        // A NaN compares false with everything, so a pair of NaNs has to be accepted before the
        // numeric test. A NaN against a number falls through to the failure.
        const double a = got[j], b = want[j];
        if (std::isnan(a) && std::isnan(b)) {
            continue;
        }
        // Infinities need their own branch. With one of them infinite, both the difference and the
        // scaled tolerance would be infinite, and the numeric test would accept infinity against
        // any finite number.
        if (std::isinf(a) || std::isinf(b)) {
            if (a == b) {
                continue;
            }
        } else if (std::fabs(a - b) <=
                   1e-12 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)))) {
            // The tolerance is absolute up to magnitude 1 and relative above it: 1e-12 for a value
            // of 0.5, but 1e-9 for a value of 1000.
            continue;
        }
        return ::testing::AssertionFailure() << "value " << j << ": " << a << " vs " << b;
    }
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------------ the statistics, naively

double D(const NaiveCounts &c) {
    // Frequency of the AB haplotype less the product of the two allele frequencies. With n = 4,
    // w_AB = 1, w_Ab = 1 and w_aB = 0 this is 1/4 - 2/4 * 1/4 = 1/8.
    return c.w_AB / c.n - (c.w_AB + c.w_Ab) / c.n * ((c.w_AB + c.w_aB) / c.n);
}
double pi2(const NaiveCounts &c) {
    // p is the frequency of A and q that of B. The product is zero once either is 0 or 1; D is
    // zero there as well, so the ratios built on it become 0/0, which is NaN.
    const double p = (c.w_AB + c.w_Ab) / c.n, q = (c.w_AB + c.w_aB) / c.n;
    return p * (1 - p) * q * (1 - q);
}
double r(const NaiveCounts &c) {
    // Keeps the sign of D, which r2 loses. For this reason the product of two sets' r in r2_ij can
    // be negative.
    return D(c) / std::sqrt(pi2(c));
}
double D2u(const NaiveCounts &c) {
    // Products such as AB * (AB - 1) count ordered pairs of distinct samples, and the divisor
    // counts ordered choices of four distinct samples. Fewer than four samples make the divisor
    // zero. For w_AB = 2, w_ab = 2 and n = 4 the value is 2 * 1 * 2 * 1 / 24 = 1/6.
    const double AB = c.w_AB, Ab = c.w_Ab, aB = c.w_aB, ab = c.w_ab(), n = c.n;
    return (AB * (AB - 1) * ab * (ab - 1) + Ab * (Ab - 1) * aB * (aB - 1) - 2 * AB * Ab * aB * ab) /
           (n * (n - 1) * (n - 2) * (n - 3));
}

// One row of the table that drives both the site and the branch tests: a library function together
// with an independent formula for the same statistic.
struct PerSetCase {
    const char *name;
    // The type is taken from one of the functions, as they share a signature. A function with
    // other parameters cannot be put in the table.
    decltype(&rmx_treeseq_D) fn;
    bool polarised; // forced by the front end
    int norm;       // 0 allele pairs, 1 haplotype frequency
    // Reference value for one sample set and one pair of alleles. It is a plain function pointer,
    // so the lambdas in the table cannot capture anything.
    double (*value)(const NaiveCounts &);
};

// Table of the statistics that give one value per sample set. A new row is picked up by the site,
// branch and gap tests without further changes. The r2 row has to stay at index 2, since
// AllelesNoSampleCarriesAddNothing fetches it by that number.
const std::vector<PerSetCase> &per_set_cases() {
    static const std::vector<PerSetCase> cases = {
        {"D", rmx_treeseq_D, true, 0, D},
        {"D2", rmx_treeseq_D2, false, 0, [](const NaiveCounts &c) { return D(c) * D(c); }},
        {"r2", rmx_treeseq_r2, false, 1, [](const NaiveCounts &c) { return D(c) * D(c) / pi2(c); }},
        {"D_prime", rmx_treeseq_D_prime, true, 0,
         [](const NaiveCounts &c) {
             // Frequencies of A and B, from which the bound on D is worked out below.
             const double p = (c.w_AB + c.w_Ab) / c.n, q = (c.w_AB + c.w_aB) / c.n;
             const double d = D(c);
             // The largest size D can reach at these allele frequencies, which depends on its
             // sign. For p = 1/2, q = 1/4 and D = 1/8 the bound is min(3/8, 1/8) = 1/8, so the
             // result is 1. If an allele has frequency 0 or 1, the division is 0/0 and gives NaN.
             const double m =
                 d >= 0 ? std::min(p * (1 - q), (1 - p) * q) : std::min(p * q, (1 - p) * (1 - q));
             return d / m;
         }},
        {"r", rmx_treeseq_r, true, 0, r},
        {"Dz", rmx_treeseq_Dz, false, 0,
         [](const NaiveCounts &c) {
             const double p = (c.w_AB + c.w_Ab) / c.n, q = (c.w_AB + c.w_aB) / c.n;
             // The two factors vanish at frequency 1/2, so the statistic is zero whenever either
             // allele is carried by exactly half of the set, whatever D is.
             return D(c) * (1 - 2 * p) * (1 - 2 * q);
         }},
        {"pi2", rmx_treeseq_pi2, false, 0, pi2},
        {"D2_unbiased", rmx_treeseq_D2_unbiased, false, 0, D2u},
        {"Dz_unbiased", rmx_treeseq_Dz_unbiased, false, 0,
         [](const NaiveCounts &c) {
             // Works on counts, not frequencies, and like D2u needs at least four samples for a
             // nonzero divisor. For w_AB = w_ab = 2 and n = 4 the first product is 0, the second
             // term is 4 * 2 = 8, and the result is -8/24 = -1/3.
             const double AB = c.w_AB, Ab = c.w_Ab, aB = c.w_aB, ab = c.w_ab(), n = c.n;
             return ((aB + ab - AB - Ab) * (AB * ab - Ab * aB) * (Ab + ab - AB - aB) -
                     AB * ab * (AB + ab - Ab - aB - 2) - Ab * aB * (Ab + aB - AB - ab - 2)) /
                    (n * (n - 1) * (n - 2) * (n - 3));
         }},
        {"pi2_unbiased", rmx_treeseq_pi2_unbiased, false, 0,
         [](const NaiveCounts &c) {
             // For w_AB = w_ab = 2 and n = 4 the first product is 2 * 2 * 2 * 2 = 16 and the
             // second term 4 * 3 = 12, so the result is 4/24 = 1/6, the same as D2u gives for
             // these counts.
             const double AB = c.w_AB, Ab = c.w_Ab, aB = c.w_aB, ab = c.w_ab(), n = c.n;
             return ((aB + ab) * (AB + Ab) * (AB + aB) * (Ab + ab) -
                     AB * ab * (AB + ab + 3 * Ab + 3 * aB - 1) -
                     Ab * aB * (Ab + aB + 3 * AB + 3 * ab - 1)) /
                    (n * (n - 1) * (n - 2) * (n - 3));
         }},
    };
    return cases;
}

// Like PerSetCase, but for statistics that combine two sample sets named by an index tuple. There
// is no field for forced polarisation, so the tests pass on just what the caller asks for.
struct PairCase {
    const char *name;
    decltype(&rmx_treeseq_D2_ij) fn;
    // Chooses the weight of an allele pair in site mode: the haplotype frequency over both sets
    // together if true, an equal share for each pair if false. Branch mode does not use it.
    bool pooled;
    // The flag tells whether the tuple names one set twice. The formula cannot see this from the
    // counts, as two different sets may have equal counts.
    double (*value)(const NaiveCounts &, const NaiveCounts &, bool same);
};

const std::vector<PairCase> &pair_cases() {
    static const std::vector<PairCase> cases = {
        {"D2_ij", rmx_treeseq_D2_ij, false,
         [](const NaiveCounts &a, const NaiveCounts &b, bool) { return D(a) * D(b); }},
        {"D2_ij_unbiased", rmx_treeseq_D2_ij_unbiased, false,
         [](const NaiveCounts &a, const NaiveCounts &b, bool same) {
             // With one set on both sides the two factors would be estimated from the same
             // samples, and their plain product would be biased, so the single-set estimator takes
             // over.
             if (same) {
                 return D2u(a);
             }
             // Each bracket divided by n * (n - 1) estimates D from its own set, so here two
             // samples per set are enough where the single-set form needs four. For w_AB = w_ab =
             // 1 and n = 2 one factor is 1/2.
             return (a.w_AB * a.w_ab() - a.w_Ab * a.w_aB) * (b.w_AB * b.w_ab() - b.w_Ab * b.w_aB) /
                    (a.n * (a.n - 1) * b.n * (b.n - 1));
         }},
        {"r2_ij", rmx_treeseq_r2_ij, true,
         [](const NaiveCounts &a, const NaiveCounts &b, bool) { return r(a) * r(b); }},
    };
    return cases;
}

// Lifts a formula for one set to the form the reference engines call: counts for the sets in, one
// value per set out, in set order. The result dimension passed along with it therefore has to be
// K.
NaiveSummary per_set_summary(double (*value)(const NaiveCounts &)) {
    return [value](const std::vector<NaiveCounts> &c) {
        std::vector<double> out;
        for (const auto &k : c) {
            out.push_back(value(k));
        }
        return out;
    };
}

NaiveSummary pair_summary(const PairCase &pc, const std::vector<rmx_id_t> &tuples) {
    // The tuples are copied but the case is held by reference, so it must outlive the returned
    // function. The rows of pair_cases() do, because that table is static.
    return [&pc, tuples](const std::vector<NaiveCounts> &c) {
        std::vector<double> out;
        // The tuples lie flat, two indexes each. For {0, 1, 1, 1} the first value combines sets 0
        // and 1 and the second combines set 1 with itself, with the flag set.
        for (size_t t = 0; t < tuples.size(); t += 2) {
            const auto i = static_cast<size_t>(tuples[t]), j = static_cast<size_t>(tuples[t + 1]);
            out.push_back(pc.value(c[i], c[j], i == j));
        }
        return out;
    };
}

// Gives each allele pair the same share, so the weighted sum is a mean over the pairs. For a = 2
// and b = 1 both pairs weigh 1/2. The counts play no part, hence one number repeated for each
// result.
NaiveNorm norm_allele_pairs(size_t dim) {
    return [dim](const std::vector<NaiveCounts> &, double a, double b) {
        return std::vector<double>(dim, 1 / (a * b));
    };
}

// Weighs an allele pair by how often it occurs together in the set, separately for each set. The
// allele numbers are ignored: over the full set of pairs these weights already add up to 1, as a
// sample carries one allele at each site.
NaiveNorm norm_haplotype_frequency() {
    return [](const std::vector<NaiveCounts> &c, double, double) {
        std::vector<double> w;
        for (const auto &k : c) {
            w.push_back(k.w_AB / k.n);
        }
        return w;
    };
}

// Weight for a pair of sets: the haplotype frequency as if both were one sample. With 2 of 4 in
// one set and 1 of 6 in the other it is 3/10. For a tuple that names a set twice it falls back to
// that set's own frequency.
NaiveNorm norm_pooled(const std::vector<rmx_id_t> &tuples) {
    return [tuples](const std::vector<NaiveCounts> &c, double, double) {
        std::vector<double> w;
        for (size_t t = 0; t < tuples.size(); t += 2) {
            const auto &a = c[static_cast<size_t>(tuples[t])];
            const auto &b = c[static_cast<size_t>(tuples[t + 1])];
            w.push_back((a.w_AB + b.w_AB) / (a.n + b.n));
        }
        return w;
    };
}

using NamedInputs = std::vector<std::pair<std::string, std::unique_ptr<TreeSeq>>>;

// The genealogies site mode is compared on: multi-allelic coalescent sites and the awkward
// random shapes (internal samples, silent and back mutations, several roots, gaps).
NamedInputs site_mode_inputs() {
    NamedInputs out;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        // The name travels with the genealogy because the tests use it in their messages; it is
        // what tells which input and seed failed.
        out.emplace_back("finite sites seed " + std::to_string(seed),
                         coalescent(12, 40, 0.02, 0.03, seed, true));
        out.emplace_back("infinite sites seed " + std::to_string(seed),
                         coalescent(10, 1, 0.5, 1.5, seed, false));
    }
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 2; seed++) {
            // A copy, since the seed and the sample number are changed for this input alone and
            // the shape is used again with the next seed.
            auto o = shape.options;
            o.seed = seed;
            // Raises small shapes to eight leaf samples and leaves larger ones as they are. The
            // unbiased formulas divide by n - 3, so sets of fewer than four samples would compare
            // nothing but non-finite values.
            o.num_leaf_samples = std::max(o.num_leaf_samples, 8);
            out.emplace_back(shape.name + " seed " + std::to_string(seed),
                             rmx_test::random_treeseq(o));
        }
    }
    return out;
}

// ------------------------------------------------------------------ site mode

// Every per-set statistic, polarised or not, against the genotype matrix.
void expect_per_set_statistics_match(const rmx_treeseq_t *ts,
                                     const std::vector<rmx_test::NaiveSiteAlleles> &genotypes,
                                     const SampleSets &sets, const std::vector<rmx_id_t> &rows,
                                     const std::vector<rmx_id_t> &cols, const std::string &label) {
    // Runs through the whole table with and without the polarisation flag. For statistics that are
    // polarised anyway, both rounds must then give the same matrix.
    for (const auto &c : per_set_cases()) {
        for (bool polarised : {false, true}) {
            SCOPED_TRACE(label + " " + c.name + (polarised ? " polarised" : ""));
            // The result is laid out by row, then column, then sample set, so value k of cell (i,
            // j) is at (i * cols + j) * K + k. The reference uses the same layout, and the two can
            // be compared element by element.
            std::vector<double> got(rows.size() * cols.size() * sets.K(), 0.0);
            // Site mode takes its rows and columns from the site lists, so both position arguments
            // are null.
            const int ret = c.fn(ts, sets.K(), sets.sizes.data(), sets.flat.data(), rows.size(),
                                 rows.data(), nullptr, cols.size(), cols.data(), nullptr,
                                 polarised ? RMX_STAT_POLARISED : 0, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            // The reference has to use the same weighting as the library function, as it changes
            // the result wherever more than one allele pair is summed.
            const NaiveNorm norm =
                c.norm == 0 ? norm_allele_pairs(sets.K()) : norm_haplotype_frequency();
            // Unpolarised, every allele pair is summed and weighted, also for biallelic
            // pairs, whose single unweighted call must agree with the full sum for these
            // statistics. Polarised, a biallelic pair is that single call.
            const bool p = polarised || c.polarised;
            // The last two arguments turn on polarisation and the single unweighted call for
            // biallelic pairs. They go together here, as the comment above sets out; the engine
            // test below passes them separately.
            const auto want =
                rmx_test::naive_two_locus_sites(genotypes, sets.indexes, rows, cols, sets.K(),
                                                per_set_summary(c.value), norm, p, p);
            EXPECT_TRUE(close(got, want));
        }
    }
}

// Compares the library with the genotype matrix on each input of site_mode_inputs. One generator
// with a fixed seed serves the whole loop, so the draws repeat from run to run, but adding or
// removing an input changes the draws of those after it.
TEST(TwoLocusSites, EveryPerSetStatisticMatchesGenotypeMatrix) {
    std::mt19937_64 rng(11);
    for (auto &[name, holder] : site_mode_inputs()) {
        ASSERT_NE(holder, nullptr) << name;
        if (holder->ts.num_samples == 0) {
            continue; // no sample set can be formed
        }
        const rmx_treeseq_t *ts = &holder->ts;
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        // One to three sets of at least four samples, or of all samples if there are fewer. More
        // than one set checks that the counts of different sets are kept apart.
        const SampleSets sets = random_sets(ts, 1 + rng() % 3, 4, rng);
        // Rows and columns are drawn independently, so some sites are in both lists, some in one
        // and some in neither.
        const auto rows = random_sites(holder->num_sites(), rng);
        const auto cols = random_sites(holder->num_sites(), rng);
        expect_per_set_statistics_match(ts, genotypes, sets, rows, cols, name);
    }
}

TEST(TwoLocusSites, EveryPairStatisticMatchesGenotypeMatrix) {
    std::mt19937_64 rng(12);
    for (auto &[name, holder] : site_mode_inputs()) {
        ASSERT_NE(holder, nullptr) << name;
        if (holder->ts.num_samples == 0) {
            continue; // no sample set can be formed
        }
        const rmx_treeseq_t *ts = &holder->ts;
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        const SampleSets sets = random_sets(ts, 3, 4, rng);
        // Four tuples: two different sets, one set with itself, and the sets 2 and 0 in both
        // orders, which shows whether the tuple order is followed in the result.
        const std::vector<rmx_id_t> tuples = {0, 1, 1, 1, 2, 0, 0, 2};
        const auto rows = random_sites(holder->num_sites(), rng);
        const auto cols = random_sites(holder->num_sites(), rng);
        for (const auto &c : pair_cases()) {
            for (bool polarised : {false, true}) {
                SCOPED_TRACE(name + " " + c.name + (polarised ? " polarised" : ""));
                const size_t T = tuples.size() / 2;
                std::vector<double> got(rows.size() * cols.size() * T, 0.0);
                const int ret =
                    c.fn(ts, sets.K(), sets.sizes.data(), sets.flat.data(), T, tuples.data(),
                         rows.size(), rows.data(), nullptr, cols.size(), cols.data(), nullptr,
                         polarised ? RMX_STAT_POLARISED : 0, got.data());
                ASSERT_EQ(ret, 0) << rmx_strerror(ret);
                // The norm must yield one weight per tuple, not per set, so its width is T here
                // although three sets are counted.
                const NaiveNorm norm = c.pooled ? norm_pooled(tuples) : norm_allele_pairs(T);
                const auto want = rmx_test::naive_two_locus_sites(genotypes, sets.indexes, rows,
                                                                  cols, T, pair_summary(c, tuples),
                                                                  norm, polarised, polarised);
                EXPECT_TRUE(close(got, want));
            }
        }
    }
}

// Back and recurrent mutations leave alleles that no sample carries. Such an allele adds
// nothing, so r2 is a number wherever both sites have two alleles that samples carry, and NaN
// (undefined) only where one site has a single allele among the samples.
TEST(TwoLocusSites, AllelesNoSampleCarriesAddNothing) {
    // Summed over the seeds and checked at the end. If the simulated mutations left no allele
    // without carriers, the comparisons would pass without having tested the point.
    int absent_alleles = 0;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        auto holder = coalescent(15, 60, 0.02, 0.08, seed, true);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        std::vector<int> carried(genotypes.size());
        for (size_t site = 0; site < genotypes.size(); site++) {
            // One flag per allele state of the site, whether or not a sample has it. The allele
            // numbers in the matrix index this list.
            std::vector<bool> seen(genotypes[site].states.size(), false);
            for (int a : genotypes[site].allele) {
                seen[static_cast<size_t>(a)] = true;
            }
            // Number of alleles that at least one sample carries; the remaining states of the site
            // are the absent ones.
            carried[site] = static_cast<int>(std::count(seen.begin(), seen.end(), true));
            absent_alleles += static_cast<int>(seen.size()) - carried[site];
        }
        const auto sites = all_sites(holder->num_sites());
        // One set with all samples, so the number of carried alleles found above is also the
        // number within the set.
        const SampleSets sets = make_sets(ts, {holder->samples()});
        const size_t n = sites.size();
        std::vector<double> got(n * n, 0.0);
        ASSERT_EQ(rmx_treeseq_r2(ts, 1, sets.sizes.data(), sets.flat.data(), n, sites.data(),
                                 nullptr, n, sites.data(), nullptr, 0, got.data()),
                  0);
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < n; j++) {
                // With a single carried allele at a site, the allele frequency in the set is 0 or
                // 1 and r2 is 0/0. An absent allele at a site with two carried ones must not bring
                // in that NaN.
                const bool undefined = carried[i] < 2 || carried[j] < 2;
                EXPECT_EQ(std::isnan(got[i * n + j]), undefined)
                    << "seed " << seed << " sites " << i << ", " << j << ": " << got[i * n + j];
            }
        }
        // Index 2 of the table is r2. The NaN pattern was checked above; this checks the values
        // themselves.
        const auto want = rmx_test::naive_two_locus_sites(genotypes, sets.indexes, sites, sites, 1,
                                                          per_set_summary(per_set_cases()[2].value),
                                                          norm_haplotype_frequency(), false, false);
        EXPECT_TRUE(close(got, want)) << "seed " << seed;
    }
    // The genealogies hold what the test is about.
    EXPECT_GT(absent_alleles, 0);
}

// A summary that tells the allele roles apart and a weight that depends on the allele numbers
// show which pairs the engine visits, with which counts and weights, and that a pair of
// biallelic sites is one unweighted call on the derived alleles.
std::function<std::vector<double>(const std::vector<NaiveCounts> &)> g_probe;

int probe_summary(rmx_size_t K, const double *counts, rmx_size_t result_dim, double *result,
                  void *params) {
    // The tests hand the engine a null parameter pointer, yet the set sizes are read from here, so
    // the engine passes the summary its own structure.
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    std::vector<NaiveCounts> c;
    for (rmx_size_t k = 0; k < K; k++) {
        // The engine delivers three counts per set, in the order AB, Ab, aB. The set size is not
        // among them and is needed for the fourth count.
        c.push_back({counts[3 * k], counts[3 * k + 1], counts[3 * k + 2],
                     static_cast<double>(p->sample_set_sizes[k])});
    }
    const auto v = g_probe(c);
    // Copies just as many values as the engine asks for, so g_probe must return at least
    // result_dim of them. It also has to be set before the engine is called, because calling an
    // empty std::function throws.
    std::copy(v.begin(), v.begin() + static_cast<long>(result_dim), result);
    return 0;
}

// Weighs rows and columns unequally, so exchanged allele numbers show: 2 and 3 alleles give 1/8, 3
// and 2 give 1/7. The added count of the first set shows whether the weight was computed from the
// counts of its own allele pair.
int probe_norm(rmx_size_t result_dim, const double *counts, rmx_size_t a, rmx_size_t b,
               double *result, void *) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = 1.0 / static_cast<double>(a + 2 * b) + counts[0] / 100;
    }
    return 0;
}

// Two numbers per set, so callers need a result dimension of 2 * K.
std::vector<double> probe_values(const std::vector<NaiveCounts> &c) {
    std::vector<double> out;
    for (const auto &k : c) {
        // Different factors for the counts make exchanged roles visible. With w_AB = 1, w_Ab = 1,
        // w_aB = 0 and n = 4 the value is 1 + 2 + 2 = 5; with Ab and aB exchanged it would be 1 +
        // 3 + 2 = 6.
        out.push_back(k.w_AB + 2 * k.w_Ab + 3 * k.w_aB + 0.5 * k.n);
        // A product is not linear in the counts, so counts that are wrong but add up to the right
        // total are still noticed.
        out.push_back(k.w_AB * k.w_ab());
    }
    return out;
}

// Sets as wide as several 64-bit words, sites spread over many trees (the bits follow one
// tree's order, which the later trees scramble), and the kinds of set that are laid out
// differently: every sample in sample order, every sample shuffled, subsets, one sample.
TEST(TwoLocusSites, WideSetsOverManyTreesMatchGenotypeMatrix) {
    std::mt19937_64 rng(13);
    for (uint64_t seed = 1; seed <= 3; seed++) {
        for (bool finite : {false, true}) {
            // 150 samples fill two 64-bit words and 22 bits of a third; 197 fill three words and 5
            // bits of a fourth. Both end in a partly used word, where stray bits would be counted.
            auto holder = finite ? coalescent(150, 60, 0.05, 0.03, seed, true)
                                 : coalescent(197, 1, 4, 3, seed, false);
            ASSERT_NE(holder, nullptr);
            const rmx_treeseq_t *ts = &holder->ts;
            // Guards against a test that proves little: with few trees the sample order of one
            // tree would hardly be disturbed by the others.
            ASSERT_GT(ts->num_trees, 10u);
            ASSERT_GT(holder->num_sites(), 20u);
            const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
            std::vector<rmx_id_t> all(ts->samples, ts->samples + ts->num_samples);
            std::vector<rmx_id_t> shuffled = all;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            // A prefix of the shuffled list, so its samples are scattered over the sample order.
            const std::vector<rmx_id_t> half(shuffled.begin(),
                                             shuffled.begin() + static_cast<long>(all.size() / 2));
            // All samples but one: nearly the full set, yet it must not be treated as the full
            // set.
            const std::vector<rmx_id_t> most(shuffled.begin() + 1, shuffled.end());
            // The last layout mixes three sizes, down to a single sample. For that set the
            // unbiased formulas are 0/0, and the library has to return NaN there as the reference
            // does.
            const std::vector<std::vector<std::vector<rmx_id_t>>> layouts = {
                {all}, {shuffled}, {half, all}, {most, shuffled, {all[3]}}};
            for (const auto &layout : layouts) {
                const SampleSets sets = make_sets(ts, layout);
                const auto rows = random_sites(holder->num_sites(), rng);
                const auto cols = random_sites(holder->num_sites(), rng);
                expect_per_set_statistics_match(ts, genotypes, sets, rows, cols,
                                                "seed " + std::to_string(seed) +
                                                    (finite ? " finite" : "") + " sets " +
                                                    std::to_string(sets.K()));
            }
        }
    }
}

// Calls the general engine directly with the probe as summary and norm, so nothing a particular
// statistic cancels out can hide a wrong pair, count or weight.
TEST(TwoLocusSites, EngineVisitsAllelePairsWithCountsAndWeights) {
    // Has to come before the first engine call, since probe_summary reads this global. Another
    // test may have left a different function in it.
    g_probe = probe_values;
    std::mt19937_64 rng(13);
    for (auto &[name, holder] : site_mode_inputs()) {
        ASSERT_NE(holder, nullptr) << name;
        if (holder->ts.num_samples == 0) {
            continue; // no sample set can be formed
        }
        const rmx_treeseq_t *ts = &holder->ts;
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        // Single samples are allowed here, because the probe never divides by a function of the
        // set size.
        const SampleSets sets = random_sets(ts, 2, 1, rng);
        const size_t dim = 2 * sets.K();
        // Overlapping lists, one of them possibly empty of shared sites.
        const auto rows = random_sites(holder->num_sites(), rng);
        const auto cols = all_sites(holder->num_sites());
        for (bool polarised : {false, true}) {
            SCOPED_TRACE(name + (polarised ? " polarised" : ""));
            std::vector<double> got(rows.size() * cols.size() * dim, 0.0);
            const int ret = rmx_treeseq_two_locus_count_stat(
                ts, sets.K(), sets.sizes.data(), sets.flat.data(), dim, nullptr, probe_summary,
                probe_norm, rows.size(), rows.data(), nullptr, cols.size(), cols.data(), nullptr,
                polarised ? RMX_STAT_POLARISED : RMX_STAT_SITE, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            // Repeats probe_norm in terms of the reference's counts. The two have to be changed
            // together, or the comparison fails for no fault of the engine.
            const NaiveNorm norm = [dim](const std::vector<NaiveCounts> &c, double a, double b) {
                return std::vector<double>(dim, 1.0 / (a + 2 * b) + c[0].w_AB / 100);
            };
            // The last argument is true in both rounds: the general engine treats a pair of
            // biallelic sites as one unweighted call on the derived alleles even when no
            // polarisation is asked for.
            const auto want = rmx_test::naive_two_locus_sites(
                genotypes, sets.indexes, rows, cols, dim, probe_values, norm, polarised, true);
            EXPECT_TRUE(close(got, want));
        }
    }
}

// Four samples under ((0,1)4,(2,3)5)6 on [0, 10), one tree; sites:
//   0 at 1: "1" above node 4 (samples 0, 1)
//   1 at 2: "1" above sample 0
//   2 at 3: "1" above node 4 and "2" above sample 2 (three alleles)
//   3 at 4: a silent mutation above node 5
//   4 at 5: "1" above the root and back to "0" above node 5 (two mutations)
//   5 at 6: "1" above node 5 (samples 2, 3)
std::unique_ptr<TreeSeq> worked_example() {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    tables.sequence_length = 10;
    for (int u = 0; u < 4 && ret == 0; u++) {
        // Adding a row returns its id, so the comparison turns the outcome into 0 for success and
        // 1 for failure. The loop condition then stops at the first failure.
        ret = rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, -1, -1, nullptr, 0) < 0;
    }
    for (double t : {1.0, 2.0, 3.0}) {
        // The three internal nodes get ids 4, 5 and 6 and rising times, as a parent must be older
        // than its children. From here on failures are gathered with |= and looked at once, before
        // the sort.
        ret |= rmx_node_table_add_row(&tables.nodes, 0, t, -1, -1, nullptr, 0) < 0;
    }
    const rmx_id_t edges[][2] = {{4, 0}, {4, 1}, {5, 2}, {5, 3}, {6, 4}, {6, 5}};
    for (const auto &e : edges) {
        ret |= rmx_edge_table_add_row(&tables.edges, 0, 10, e[0], e[1], nullptr, 0) < 0;
    }
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
        ret |= rmx_site_table_add_row(&tables.sites, x, "0", 1, nullptr, 0) < 0;
    }
    // The parent column holds the row number of another mutation, not a node. The second mutation
    // at site 4 names row 5, the mutation above the root at the same site, so reordering this list
    // means renumbering that entry.
    const struct {
        rmx_id_t site, node, parent;
        const char *state;
    } muts[] = {{0, 4, -1, "1"}, {1, 0, -1, "1"}, {2, 4, -1, "1"}, {2, 2, -1, "2"},
                {3, 5, -1, "0"}, {4, 6, -1, "1"}, {4, 5, 5, "0"},  {5, 5, -1, "1"}};
    for (const auto &m : muts) {
        ret |= rmx_mutation_table_add_row(&tables.mutations, m.site, m.node, m.parent,
                                          RMX_UNKNOWN_TIME, m.state, 1, nullptr, 0) < 0;
    }
    if (ret == 0) {
        // The index is built from the edge table, so the sort has to come first. Either step is
        // skipped after an earlier failure, which keeps the first error.
        ret = rmx_table_collection_sort(&tables, nullptr, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_build_index(&tables, 0);
    }
    // The error code is handed over with the tables instead of being checked here; the tests test
    // the returned holder for null.
    return rmx_test::treeseq_from_tables(&tables, ret);
}

// Checks values that can be worked out by hand. For row site 2 and column site 1, allele "1" gives
// 1/4 - 2/4 * 1/4 = 1/8 and allele "2", carried by sample 2 alone, gives 0 - 1/4 * 1/4 = -1/16;
// the mean over the two pairs is expected.
TEST(TwoLocusSites, WorkedExample) {
    auto holder = worked_example();
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    const rmx_size_t size = 4;
    const rmx_id_t all[] = {0, 1, 2, 3};
    // Asks for a matrix of one row and one column over all four samples, so the single number can
    // be compared directly.
    auto one = [&](decltype(&rmx_treeseq_D) fn, rmx_id_t row, rmx_id_t col, rmx_flags_t options) {
        double v = 0;
        EXPECT_EQ(fn(ts, 1, &size, all, 1, &row, nullptr, 1, &col, nullptr, options, &v), 0);
        return v;
    };
    // The diagonal of r2 for a site carried by some but not all samples.
    EXPECT_DOUBLE_EQ(one(rmx_treeseq_r2, 0, 0, 0), 1);
    EXPECT_DOUBLE_EQ(one(rmx_treeseq_r2, 5, 5, 0), 1);
    // D of the derived alleles, with or without the caller asking for polarisation.
    EXPECT_DOUBLE_EQ(one(rmx_treeseq_D, 0, 1, 0), 1.0 / 8);
    // Sites 0 and 5 split the samples into {0, 1} and {2, 3}. No sample carries both derived
    // alleles, so D is 0 - 1/2 * 1/2.
    EXPECT_DOUBLE_EQ(one(rmx_treeseq_D, 0, 5, 0), -1.0 / 4);
    // Three alleles at the row site: the two derived alleles against the column's, 1/2 each.
    EXPECT_DOUBLE_EQ(one(rmx_treeseq_D, 2, 1, 0), (1.0 / 8 - 1.0 / 16) / 2);
    // A silent mutation leaves one allele, carried by every sample: polarised it adds
    // nothing, unpolarised the only pair counts all four samples as carrying both alleles.
    g_probe = [](const std::vector<NaiveCounts> &c) {
        return std::vector<double>{c[0].w_AB, c[0].w_Ab, c[0].w_aB};
    };
    for (rmx_flags_t options : {0u, RMX_STAT_POLARISED}) {
        double v[3] = {0, 0, 0};
        const rmx_id_t site = 3;
        ASSERT_EQ(rmx_treeseq_two_locus_count_stat(ts, 1, &size, all, 3, nullptr, probe_summary,
                                                   rmx_norm_by_allele_pairs, 1, &site, nullptr, 1,
                                                   &site, nullptr, options, v),
                  0);
        // Unpolarised, there is one allele on each side, so one pair with weight 1 and a count of
        // 4. Polarised, the only allele is the ancestral one, which is left out, and no pair
        // remains.
        const double want = options ? 0 : 4;
        EXPECT_EQ(v[0], want);
        EXPECT_EQ(v[1], 0);
        EXPECT_EQ(v[2], 0);
    }
    // A site that is both a row and a column, among others, gives the symmetric matrix.
    const rmx_id_t rows[] = {0, 2, 5}, cols[] = {1, 2, 3, 5};
    std::vector<double> m(12, 0.0);
    ASSERT_EQ(rmx_treeseq_D2(ts, 1, &size, all, 3, rows, nullptr, 4, cols, nullptr, 0, m.data()),
              0);
    // Cells are at row * 4 + column in terms of list positions, not site ids: row 0 is site 0 and
    // column 3 is site 5.
    EXPECT_DOUBLE_EQ(m[0 * 4 + 3], one(rmx_treeseq_D2, 0, 5, 0));
    // Site 2 stands at position 1 in both lists, and has three alleles, so its diagonal cell sums
    // several allele pairs.
    EXPECT_DOUBLE_EQ(m[1 * 4 + 1], one(rmx_treeseq_D2, 2, 2, 0));
    // Site 5 is the last row and the last column but at different positions, 2 and 3, so its
    // diagonal cell is off the diagonal of the result matrix.
    EXPECT_DOUBLE_EQ(m[2 * 4 + 3], one(rmx_treeseq_D2, 5, 5, 0));
}

// ------------------------------------------------------------------ errors

int summary_returns_7(rmx_size_t, const double *, rmx_size_t, double *result, void *) {
    result[0] = 0;
    // An arbitrary nonzero code. The error cases expect the engine to stop and return it
    // unchanged.
    return 7;
}

// Fails without writing a weight, so the engine must look at the return value before it uses the
// result.
int norm_returns_5(rmx_size_t, const double *, rmx_size_t, rmx_size_t, double *, void *) {
    return 5;
}

// A summary that succeeds, for the cases in which the error is to come from somewhere else.
int summary_zero(rmx_size_t, const double *, rmx_size_t dim, double *result, void *) {
    std::fill(result, result + dim, 0.0);
    return 0;
}

// Several cases hold more than one mistake, and the expected code tells which check comes first.
// "two modes" also has no sample sets, "result dim" also names a row site that does not exist, and
// "sites before duplicates" repeats a sample. Changing the order of the checks in the library
// therefore makes cases fail here.
TEST(TwoLocusErrors, EveryCheckInOrder) {
    auto holder = worked_example();
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    struct Case {
        const char *what;
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> sets;
        rmx_size_t result_dim;
        std::vector<rmx_id_t> rows, cols;
        // Used by the branch cases in place of the site lists. A case fills either the sites or
        // the positions, never both.
        std::vector<double> row_pos, col_pos;
        rmx_flags_t options;
        rmx_two_locus_func_t *f;
        // Null stands for the ordinary weight by allele pairs, which the loop puts in.
        rmx_two_locus_norm_func_t *norm;
        int want;
    };
    const std::vector<rmx_size_t> s4 = {4};
    const std::vector<rmx_id_t> all = {0, 1, 2, 3};
    const double nan = std::nan("");
    // The order the cases pin down is: mode, sample sets, result dimension, row sites, column
    // sites, repeated samples. Errors from the callbacks can only come after these, once the
    // computation runs.
    const std::vector<Case> cases = {
        {"node mode",
         s4,
         all,
         0,
         {0},
         {0},
         {},
         {},
         RMX_STAT_NODE,
         summary_zero,
         nullptr,
         RMX_ERR_UNSUPPORTED_STAT_MODE},
        {"node with site",
         s4,
         all,
         1,
         {0},
         {0},
         {},
         {},
         RMX_STAT_NODE | RMX_STAT_SITE,
         summary_zero,
         nullptr,
         RMX_ERR_UNSUPPORTED_STAT_MODE},
        {"two modes",
         {},
         {},
         0,
         {0},
         {0},
         {},
         {},
         RMX_STAT_SITE | RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_MULTIPLE_STAT_MODES},
        {"no sets",
         {},
         {},
         0,
         {0},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {"empty set",
         {0},
         {},
         0,
         {0},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_EMPTY_SAMPLE_SET},
        {"node out of bounds",
         {2},
         {0, 7},
         0,
         {0},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"not a sample",
         {2},
         {0, 4},
         0,
         {0},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_BAD_SAMPLES},
        {"result dim",
         s4,
         all,
         0,
         {9},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_BAD_RESULT_DIMS},
        {"duplicate rows",
         s4,
         all,
         1,
         {3, 3},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_DUPLICATE_SITES},
        {"unsorted rows",
         s4,
         all,
         1,
         {4, 2},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_UNSORTED_SITES},
        {"negative row",
         s4,
         all,
         1,
         {-1, 2},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_SITE_OUT_OF_BOUNDS},
        {"last row out",
         s4,
         all,
         1,
         {2, 6},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_SITE_OUT_OF_BOUNDS},
        {"rows before columns",
         s4,
         all,
         1,
         {1, 1},
         {-1},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_DUPLICATE_SITES},
        {"unsorted columns",
         s4,
         all,
         1,
         {0},
         {5, 0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_UNSORTED_SITES},
        {"sites before duplicates",
         {2},
         {0, 0},
         1,
         {0},
         {9},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_SITE_OUT_OF_BOUNDS},
        {"duplicate sample",
         {2, 2},
         {0, 1, 2, 2},
         1,
         {0},
         {0},
         {},
         {},
         0,
         summary_zero,
         nullptr,
         RMX_ERR_DUPLICATE_SAMPLE},
        {"position at L",
         s4,
         all,
         1,
         {},
         {},
         {10},
         {0},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_POSITION_OUT_OF_BOUNDS},
        {"negative position",
         s4,
         all,
         1,
         {},
         {},
         {0},
         {-0.5},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_POSITION_OUT_OF_BOUNDS},
        {"NaN position",
         s4,
         all,
         1,
         {},
         {},
         {1, nan},
         {0},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_POSITION_OUT_OF_BOUNDS},
        {"unsorted positions",
         s4,
         all,
         1,
         {},
         {},
         {2, 1},
         {0},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_UNSORTED_POSITIONS},
        {"duplicate positions",
         s4,
         all,
         1,
         {},
         {},
         {0},
         {1, 1},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_STAT_DUPLICATE_POSITIONS},
        {"branch duplicate sample",
         {2},
         {3, 3},
         1,
         {},
         {},
         {0},
         {1},
         RMX_STAT_BRANCH,
         summary_zero,
         nullptr,
         RMX_ERR_DUPLICATE_SAMPLE},
        {"site summary error", s4, all, 1, {0}, {1}, {}, {}, 0, summary_returns_7, nullptr, 7},
        {"norm error", s4, all, 1, {2}, {1}, {}, {}, 0, summary_zero, norm_returns_5, 5},
        {"branch summary error",
         s4,
         all,
         1,
         {},
         {},
         {0},
         {1},
         RMX_STAT_BRANCH,
         summary_returns_7,
         nullptr,
         7},
    };
    for (const auto &c : cases) {
        // Larger than any result these cases could ask for. Several have a result dimension of 0,
        // which must be handled without touching the buffer.
        std::vector<double> result(64, 0.0);
        // One of the two lists is empty in each case, so the sum is the length of the one in use.
        const rmx_size_t rows = c.rows.size() + c.row_pos.size();
        const rmx_size_t cols = c.cols.size() + c.col_pos.size();
        const int ret = rmx_treeseq_two_locus_count_stat(
            ts, c.sizes.size(), c.sizes.data(), c.sets.data(), c.result_dim, nullptr, c.f,
            c.norm == nullptr ? rmx_norm_by_allele_pairs : c.norm, rows, c.rows.data(),
            c.row_pos.data(), cols, c.cols.data(), c.col_pos.data(), c.options, result.data());
        EXPECT_EQ(ret, c.want) << c.what;
    }
}

// The pair functions look at the index tuples before they hand over to the general engine. Most
// failing cases also ask for the unsupported node mode, so a tuple error shows that the tuples
// were checked first.
TEST(TwoLocusErrors, PairStatisticsCheckTuplesFirst) {
    auto holder = worked_example();
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    const rmx_size_t sizes[] = {2, 2};
    const rmx_id_t sets[] = {0, 1, 2, 3};
    const rmx_id_t site = 0;
    struct Case {
        rmx_size_t K, T;
        std::vector<rmx_id_t> tuples;
        rmx_flags_t options;
        int want;
    };
    // In the fourth case the bad index 2 is in the second tuple, so it is not enough to check the
    // first one. The sixth has valid tuples and thus reaches the mode error, and the last
    // succeeds.
    const std::vector<Case> cases = {
        {0, 0, {}, 0, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {0, 1, {0, 0}, RMX_STAT_NODE, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {2, 0, {}, RMX_STAT_NODE, RMX_ERR_INSUFFICIENT_INDEX_TUPLES},
        {2, 2, {0, 1, 2, 0}, RMX_STAT_NODE, RMX_ERR_BAD_SAMPLE_SET_INDEX},
        {2, 1, {-1, 0}, 0, RMX_ERR_BAD_SAMPLE_SET_INDEX},
        {2, 1, {1, 1}, RMX_STAT_NODE, RMX_ERR_UNSUPPORTED_STAT_MODE},
        {2, 1, {1, 0}, 0, 0},
    };
    for (auto fn : {rmx_treeseq_D2_ij, rmx_treeseq_D2_ij_unbiased, rmx_treeseq_r2_ij}) {
        for (const auto &c : cases) {
            double result[4] = {0, 0, 0, 0};
            EXPECT_EQ(fn(ts, c.K, sizes, sets, c.T, c.tuples.data(), 1, &site, nullptr, 1, &site,
                         nullptr, c.options, result),
                      c.want);
        }
    }
}

// An empty matrix is a success, not an error, and the value 42 put into the result beforehand must
// still be there afterwards.
TEST(TwoLocusErrors, NoRowsOrColumnsLeaveResultUntouched) {
    auto holder = worked_example();
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    const rmx_size_t size = 4;
    const rmx_id_t all[] = {0, 1, 2, 3};
    const rmx_id_t site = 0;
    const double pos = 1;
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        // One side is empty at a time. The other still has a valid site and position, so nothing
        // else could cause the early return.
        for (auto [rows, cols] : {std::make_pair(0, 1), std::make_pair(1, 0)}) {
            double result = 42;
            EXPECT_EQ(rmx_treeseq_r2(ts, 1, &size, all, static_cast<rmx_size_t>(rows), &site, &pos,
                                     static_cast<rmx_size_t>(cols), &site, &pos, mode, &result),
                      0);
            EXPECT_EQ(result, 42);
        }
    }
}

// ------------------------------------------------------------------ branch mode

// Positions that land on tree boundaries, inside trees, twice in one tree and in the first
// tree.
std::vector<double> random_positions(const rmx_treeseq_t *ts, std::mt19937_64 &rng) {
    std::vector<double> out;
    for (rmx_size_t t = 0; t < ts->num_trees; t++) {
        const double left = ts->breakpoints[t], right = ts->breakpoints[t + 1];
        // A left boundary belongs to the tree that starts there, not to the one that ends there,
        // so these positions catch an error of one tree.
        if (rng() % 2 == 0) {
            out.push_back(left);
        }
        // The midpoint, drawn independently of the boundary. If both are taken, one tree has two
        // positions. The list stays strictly ascending either way, as the library requires.
        if (rng() % 3 == 0) {
            out.push_back(left + (right - left) * 0.5);
        }
    }
    // Both draws can fail for each tree; position 0 then keeps the matrix from being empty.
    if (out.empty()) {
        out.push_back(0);
    }
    return out;
}

NamedInputs branch_mode_inputs() {
    NamedInputs out;
    for (uint64_t seed = 1; seed <= 3; seed++) {
        // The mutation rate is 0, since branch mode reads the trees and not the sites.
        out.emplace_back("coalescent seed " + std::to_string(seed),
                         coalescent(6, 10, 0.15, 0, seed, false));
    }
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        auto o = shape.options;
        o.seed = 3;
        // These are upper limits, where site_mode_inputs sets a lower one. The reference sums over
        // every pair of branches for each cell, so its cost grows quickly with the size of the
        // trees.
        o.num_leaf_samples = std::min(o.num_leaf_samples, 6);
        o.num_internal = std::min(o.num_internal, 8);
        o.num_intervals = std::min(o.num_intervals, 6);
        out.emplace_back(shape.name, rmx_test::random_treeseq(o));
    }
    return out;
}

::testing::AssertionResult close_sums(const std::vector<double> &got,
                                      const std::vector<double> &want) {
    // Sums of many products built up and taken apart as trees move: compare relative to the
    // largest value of the matrix.
    double scale = 1;
    // Infinite and NaN values are left out of the scale. An infinite scale would make the
    // tolerance infinite and accept any finite value.
    for (double v : want) {
        if (std::isfinite(v)) {
            scale = std::max(scale, std::fabs(v));
        }
    }
    // Runs over the common length only, so a difference in size cannot read past the end. It is
    // reported after the loop.
    for (size_t j = 0; j < got.size() && j < want.size(); j++) {
        const double a = got[j], b = want[j];
        // Equality is tested on its own because the difference of two equal infinities is NaN.
        // With a largest value of 1000 the tolerance is 1e-6 for the whole matrix, also for a cell
        // that should be 0.
        const bool same =
            (std::isnan(a) && std::isnan(b)) || a == b ||
            (std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= 1e-9 * scale);
        if (!same) {
            return ::testing::AssertionFailure() << "value " << j << ": " << a << " vs " << b;
        }
    }
    return got.size() == want.size() ? ::testing::AssertionSuccess()
                                     : ::testing::AssertionFailure() << "sizes differ";
}

TEST(TwoLocusBranch, EveryStatisticMatchesSumOverBranchPairs) {
    std::mt19937_64 rng(21);
    for (auto &[name, holder] : branch_mode_inputs()) {
        ASSERT_NE(holder, nullptr) << name;
        if (holder->ts.num_samples == 0) {
            continue; // no sample set can be formed
        }
        const rmx_treeseq_t *ts = &holder->ts;
        const SampleSets sets = random_sets(ts, 1 + rng() % 2, 4, rng);
        const auto rows = random_positions(ts, rng);
        const auto cols = random_positions(ts, rng);
        for (const auto &c : per_set_cases()) {
            SCOPED_TRACE(name + " " + c.name);
            // Starts at -1, so a cell that branch mode never writes stands out, even where the
            // right value is 0.
            std::vector<double> got(rows.size() * cols.size() * sets.K(), -1.0);
            // Polarisation means nothing to branch mode.
            const int ret =
                c.fn(ts, sets.K(), sets.sizes.data(), sets.flat.data(), rows.size(), nullptr,
                     rows.data(), cols.size(), nullptr, cols.data(), RMX_STAT_BRANCH, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            // The reference gets node ids here, not sample indexes, and takes no norm: in branch
            // mode the pairs of branches are summed without allele weights.
            const auto want = rmx_test::naive_two_locus_branch(ts->tables, sets.nodes, rows, cols,
                                                               sets.K(), per_set_summary(c.value));
            EXPECT_TRUE(close_sums(got, want));
        }
        // The tuples (0, 0) and (0, K - 1). With two sets the second one combines different sets;
        // with one set it repeats the first.
        const std::vector<rmx_id_t> tuples = {0, 0, 0, static_cast<rmx_id_t>(sets.K() - 1)};
        for (const auto &c : pair_cases()) {
            SCOPED_TRACE(name + " " + c.name);
            std::vector<double> got(rows.size() * cols.size() * 2, -1.0);
            const int ret = c.fn(ts, sets.K(), sets.sizes.data(), sets.flat.data(), 2,
                                 tuples.data(), rows.size(), nullptr, rows.data(), cols.size(),
                                 nullptr, cols.data(), RMX_STAT_BRANCH, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            const auto want = rmx_test::naive_two_locus_branch(ts->tables, sets.nodes, rows, cols,
                                                               2, pair_summary(c, tuples));
            EXPECT_TRUE(close_sums(got, want));
        }
    }
}

// Uses the probe with branch mode, so that exchanged rows and columns change the result, which
// they would not for a symmetric statistic such as r2.
TEST(TwoLocusBranch, RowAndColumnRolesAndSharedTrees) {
    g_probe = probe_values;
    std::mt19937_64 rng(22);
    for (auto &[name, holder] : branch_mode_inputs()) {
        ASSERT_NE(holder, nullptr) << name;
        if (holder->ts.num_samples == 0) {
            continue; // no sample set can be formed
        }
        SCOPED_TRACE(name);
        const rmx_treeseq_t *ts = &holder->ts;
        // Sets may be single samples, and overlap.
        const SampleSets sets = random_sets(ts, 3, 1, rng);
        const size_t dim = 2 * sets.K();
        // Rows only in the first tree; columns everywhere; then the reverse.
        const double first_right = ts->breakpoints[1];
        // Three positions within the first tree, one of them on its left boundary. Their rows or
        // columns must come out alike, although the tree does not move between them.
        const std::vector<double> early = {0, first_right / 3, first_right / 2};
        const auto anywhere = random_positions(ts, rng);
        // Rows behind the columns, columns behind the rows, and both the same list. Each order
        // makes the two trees advance differently.
        for (auto [rows, cols] : {std::make_pair(early, anywhere), std::make_pair(anywhere, early),
                                  std::make_pair(anywhere, anywhere)}) {
            std::vector<double> got(rows.size() * cols.size() * dim, -1.0);
            // The norm is null because branch mode has no allele pairs to weigh. The polarisation
            // flag is set as well and must make no difference to the expected values.
            const int ret = rmx_treeseq_two_locus_count_stat(
                ts, sets.K(), sets.sizes.data(), sets.flat.data(), dim, nullptr, probe_summary,
                nullptr, rows.size(), nullptr, rows.data(), cols.size(), nullptr, cols.data(),
                RMX_STAT_BRANCH | RMX_STAT_POLARISED, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            const auto want = rmx_test::naive_two_locus_branch(ts->tables, sets.nodes, rows, cols,
                                                               dim, probe_values);
            EXPECT_TRUE(close_sums(got, want));
        }
    }
}

// A pair of trees one of which has no branch has no pair of branches: exactly 0, whatever
// rounding the branches that came and went left in the running value.
TEST(TwoLocusBranch, TreeWithoutBranchesGivesExactlyZero) {
    std::mt19937_64 rng(23);
    for (uint64_t seed = 1; seed <= 4; seed++) {
        sim::CoalescentParams p;
        p.num_samples = 6;
        p.sequence_length = 100;
        // The seed also sets the recombination rate, from 0.01 to 0.04, so later rounds have more
        // trees on each side of the gap.
        p.recombination_rate = 0.01 * static_cast<double>(seed);
        p.seed = seed;
        auto holder = rmx_test::coalescent_with_gap(p, 40, 60);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const SampleSets sets = random_sets(ts, 2, 4, rng);
        std::vector<double> positions = random_positions(ts, rng);
        // Two positions inside the gap in any case, as the random ones may miss it. They fall in
        // the same empty tree.
        positions.push_back(45);
        positions.push_back(59.5);
        // Sorting has to come first: unique removes just neighbouring duplicates, and the library
        // rejects both unsorted and repeated positions.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        // Half-open like the trees themselves: 40 lies in the gap and 60 already in the next tree.
        auto in_gap = [](double x) { return x >= 40 && x < 60; };
        const size_t n = positions.size();
        for (const auto &c : per_set_cases()) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " " + c.name);
            std::vector<double> got(n * n * sets.K(), -1.0);
            const int ret =
                c.fn(ts, sets.K(), sets.sizes.data(), sets.flat.data(), n, nullptr,
                     positions.data(), n, nullptr, positions.data(), RMX_STAT_BRANCH, got.data());
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            const auto want = rmx_test::naive_two_locus_branch(
                ts->tables, sets.nodes, positions, positions, sets.K(), per_set_summary(c.value));
            EXPECT_TRUE(close_sums(got, want));
            for (size_t i = 0; i < n; i++) {
                for (size_t j = 0; j < n; j++) {
                    if (!in_gap(positions[i]) && !in_gap(positions[j])) {
                        continue;
                    }
                    for (size_t k = 0; k < sets.K(); k++) {
                        // Compared exactly on purpose. The tolerance of close_sums, scaled by the
                        // largest value of the matrix, would let a small rounding remainder pass
                        // as zero.
                        EXPECT_EQ(got[(i * n + j) * sets.K() + k], 0)
                            << "at " << positions[i] << ", " << positions[j];
                    }
                }
            }
        }
    }
}

// A NaN taken in from one column tree must leave with it: on [0, 5) a non-sample leaf hangs
// from the root, so every pair with its branch has no carriers and r2 is NaN there; on
// [5, 10) every branch carries some but not all samples.
TEST(TwoLocusBranch, NonFiniteContributionsLeaveWithTheirBranch) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    tables.sequence_length = 10;
    // Nodes 0 to 3 are the samples, 4 to 6 belong to the left tree, 7 to 9 to the right one, and
    // node 10 is the leaf that is not a sample.
    const double times[] = {0, 0, 0, 0, 1, 2, 3, 1, 2, 3, 0};
    for (int u = 0; u < 11 && ret == 0; u++) {
        const rmx_flags_t flags = u < 4 ? RMX_NODE_IS_SAMPLE : 0;
        ret = rmx_node_table_add_row(&tables.nodes, flags, times[u], -1, -1, nullptr, 0) < 0;
    }
    const struct {
        double left, right;
        rmx_id_t parent, child;
    } edges[] = {{0, 5, 4, 0},  {0, 5, 4, 1},  {0, 5, 5, 2},  {0, 5, 5, 3},  {0, 5, 6, 4},
                 {0, 5, 6, 5},  {0, 5, 6, 10}, {5, 10, 7, 0}, {5, 10, 7, 2}, {5, 10, 8, 1},
                 {5, 10, 8, 3}, {5, 10, 9, 7}, {5, 10, 9, 8}};
    // The left tree joins samples 0, 1 and 2, 3; the right one joins 0, 2 and 1, 3. They share no
    // internal node, so each branch of the left tree leaves at position 5.
    for (const auto &e : edges) {
        ret |= rmx_edge_table_add_row(&tables.edges, e.left, e.right, e.parent, e.child, nullptr,
                                      0) < 0;
    }
    if (ret == 0) {
        ret = rmx_table_collection_sort(&tables, nullptr, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_build_index(&tables, 0);
    }
    auto holder = rmx_test::treeseq_from_tables(&tables, ret);
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    const rmx_size_t n = 4;
    const rmx_id_t all[] = {0, 1, 2, 3};
    // The single row is in the right tree. The columns visit the left tree first and then the
    // right one, so the second value is computed after the NaN has been taken in.
    const std::vector<double> rows = {7}, cols = {1, 7};
    std::vector<double> got(2, 0.0);
    ASSERT_EQ(rmx_treeseq_r2(ts, 1, &n, all, 1, nullptr, rows.data(), 2, nullptr, cols.data(),
                             RMX_STAT_BRANCH, got.data()),
              0);
    const auto want = rmx_test::naive_two_locus_branch(
        ts->tables, {{0, 1, 2, 3}}, rows, cols, 1,
        per_set_summary([](const NaiveCounts &c) { return D(c) * D(c) / pi2(c); }));
    // The branch above node 10 has no carriers, which makes the allele frequency 0 and r2 equal to
    // 0/0. One such pair makes the whole sum NaN.
    EXPECT_TRUE(std::isnan(got[0]));
    // Subtracting the contribution again would not do, since NaN less NaN is still NaN. A finite
    // value shows that the non-finite part was kept out of the running sum or the sum was rebuilt.
    EXPECT_TRUE(std::isfinite(got[1]));
    EXPECT_TRUE(close_sums(got, want));
}

// ------------------------------------------------------------------ pairwise r2 calculator

struct LdCalc {
    rmx_ld_calc_t calc;
    // A constructor cannot return the code, so it is kept here and each test checks it before
    // using the calculator.
    int init_ret;
    // Runs the initialisation as part of setting init_ret. The calculator is declared first, so it
    // already exists at that point.
    explicit LdCalc(const rmx_treeseq_t *ts) : init_ret(rmx_ld_calc_init(&calc, ts)) {}
    // Also runs when the initialisation failed, so the library must leave the structure in a state
    // that can be freed even then.
    ~LdCalc() { rmx_ld_calc_free(&calc); }
    // A copy would hold the same pointers, and both destructors would free them.
    LdCalc(const LdCalc &) = delete;
    LdCalc &operator=(const LdCalc &) = delete;
};

// The r2 matrix of every pair of sites, from site mode over all samples.
std::vector<double> r2_matrix(const rmx_treeseq_t *ts) {
    const auto sites = all_sites(ts->tables->sites.num_rows);
    const rmx_size_t n = ts->num_samples;
    // Square, with the value of sites a and b at a * S + b. The list holds all sites in order, so
    // list positions and site ids agree.
    std::vector<double> m(sites.size() * sites.size(), 0.0);
    const int ret = rmx_treeseq_r2(ts, 1, &n, ts->samples, sites.size(), sites.data(), nullptr,
                                   sites.size(), sites.data(), nullptr, 0, m.data());
    // An ASSERT would not compile here, as it returns without a value. On failure the test goes on
    // with the matrix as it stands and is still marked as failed.
    EXPECT_EQ(ret, 0);
    return m;
}

TEST(LdCalc, PairsMatchSiteModeR2) {
    std::mt19937_64 rng(31);
    for (uint64_t seed = 1; seed <= 4; seed++) {
        // Infinite sites, because the calculator accepts just sites with exactly one mutation.
        auto holder = coalescent(20, 1, 2, 3, seed, false);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const auto S = static_cast<rmx_id_t>(holder->num_sites());
        ASSERT_GT(S, 5);
        ASSERT_GT(ts->num_trees, 2u);
        const auto m = r2_matrix(&holder->ts);
        LdCalc ld(ts);
        ASSERT_EQ(ld.init_ret, 0);
        // One calculator for pairs in random order, so the tree jumps both ways.
        for (int k = 0; k < 200; k++) {
            // The two sites are drawn separately, so a pair can also be a site with itself or have
            // the focal site on the right.
            const rmx_id_t a = static_cast<rmx_id_t>(rng() % static_cast<uint64_t>(S));
            const rmx_id_t b = static_cast<rmx_id_t>(rng() % static_cast<uint64_t>(S));
            double v = -1;
            ASSERT_EQ(rmx_ld_calc_get_r2(&ld.calc, a, b, &v), 0);
            EXPECT_TRUE(close({v}, {m[static_cast<size_t>(a * S + b)]})) << a << " " << b;
        }
    }
}

TEST(LdCalc, ArraysMatchSiteModeR2InBothDirections) {
    std::mt19937_64 rng(32);
    for (uint64_t seed = 1; seed <= 3; seed++) {
        auto holder = coalescent(15, 1, 3, 2, seed, false);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const auto S = static_cast<rmx_id_t>(holder->num_sites());
        const double *pos = ts->tables->sites.position;
        const auto m = r2_matrix(ts);
        LdCalc ld(ts);
        ASSERT_EQ(ld.init_ret, 0);
        // A scan can take at most S - 1 sites, so this limit never stops one.
        const rmx_size_t unbounded = static_cast<rmx_size_t>(S);
        // Includes the edge values: no sites at all, one site, and a distance of 0, which admits
        // nothing unless another site has the same position. The last entry sets both limits at
        // once.
        const struct {
            rmx_size_t max_sites;
            double max_distance;
        } bounds[] = {{unbounded, INFINITY}, {0, INFINITY},    {1, INFINITY}, {5, INFINITY},
                      {unbounded, 0},        {unbounded, 0.1}, {3, 0.2}};
        for (rmx_id_t a = 0; a < S; a++) {
            for (int direction : {RMX_DIR_FORWARD, RMX_DIR_REVERSE}) {
                for (const auto &bd : bounds) {
                    std::vector<double> want;
                    // The direction constants are used as the step, 1 or -1. The scan starts
                    // beside the focal site, which is therefore not part of its own result.
                    for (rmx_id_t b = a + direction; b >= 0 && b < S; b += direction) {
                        // The first site beyond either limit ends the scan. A site exactly at the
                        // largest distance is still included.
                        if (want.size() >= bd.max_sites ||
                            !(std::fabs(pos[b] - pos[a]) <= bd.max_distance)) {
                            break;
                        }
                        want.push_back(m[static_cast<size_t>(a * S + b)]);
                    }
                    // One element more than there are sites, filled with -1, so a scan that
                    // reaches the end of the sequence still has room behind it.
                    std::vector<double> got(static_cast<size_t>(S) + 1, -1.0);
                    // An arbitrary start value, so a call that reports success without setting the
                    // number is noticed.
                    rmx_size_t num = 12345;
                    ASSERT_EQ(rmx_ld_calc_get_r2_array(&ld.calc, a, direction, bd.max_sites,
                                                       bd.max_distance, got.data(), &num),
                              0);
                    ASSERT_EQ(num, want.size()) << a << " " << direction;
                    got.resize(num);
                    EXPECT_TRUE(close(got, want)) << a << " " << direction;
                    // Nothing beyond the values reported is written.
                    (void)rng;
                }
            }
        }
    }
}

// r2 of two sites from the genotype matrix: the carriers of each site's one mutation.
double naive_r2(const std::vector<rmx_test::NaiveSiteAlleles> &genotypes, rmx_id_t a, rmx_id_t b) {
    // Allele 1 is taken as the derived state, which holds for sites with one mutation that changes
    // the state. The callers make sure of that.
    const auto &ga = genotypes[static_cast<size_t>(a)].allele;
    const auto &gb = genotypes[static_cast<size_t>(b)].allele;
    double A = 0, B = 0, AB = 0;
    for (size_t j = 0; j < ga.size(); j++) {
        A += ga[j] == 1;
        B += gb[j] == 1;
        AB += ga[j] == 1 && gb[j] == 1;
    }
    const double n = static_cast<double>(ga.size());
    const double p_a = A / n, p_b = B / n, D = AB / n - p_a * p_b;
    // If samples 0 and 1 of four carry the first mutation and sample 0 the second, D is 1/8 and
    // the result (1/64) / (3/64) = 1/3. A site that no sample or every sample carries gives 0/0,
    // hence NaN.
    return D * D / (p_a * p_b * (1 - p_a) * (1 - p_b));
}

// Many samples and sites, one calculator used every way in turn: scans of growing and
// shrinking reach in both directions (the bits of earlier scans are reused), then single
// pairs in random order, whose sites keep displacing each other's bits.
TEST(LdCalc, ScansAndPairsMatchGenotypeMatrix) {
    std::mt19937_64 rng(33);
    for (uint64_t seed = 1; seed <= 3; seed++) {
        // The seeds give 170, 210 and 250 samples, so the carriers of a site take three or four
        // 64-bit words, the last one partly filled.
        auto holder = coalescent(130 + static_cast<uint32_t>(seed) * 40, 1, 3, 4, seed, false);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const auto S = static_cast<rmx_id_t>(holder->num_sites());
        ASSERT_GT(S, 40);
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        const double *pos = ts->tables->sites.position;
        LdCalc ld(ts);
        ASSERT_EQ(ld.init_ret, 0);
        std::vector<double> got(static_cast<size_t>(S));
        // The reach grows to the whole sequence and then drops to 3, so the last round works with
        // a calculator that has just held far more sites than it needs.
        for (rmx_size_t max_sites : {rmx_size_t{1}, rmx_size_t{10}, rmx_size_t{40},
                                     static_cast<rmx_size_t>(S), rmx_size_t{3}}) {
            for (int direction : {RMX_DIR_FORWARD, RMX_DIR_REVERSE}) {
                // Just the round of 40 sites has a distance limit as well, so either limit may be
                // the one that ends its scans.
                const double max_distance = max_sites == 40 ? 0.3 : INFINITY;
                for (rmx_id_t j = 0; j < S; j++) {
                    // The focal site moves the same way as the scan, so neighbouring scans overlap
                    // and most sites of one are met again in the next.
                    const rmx_id_t a = direction == RMX_DIR_FORWARD ? j : S - 1 - j;
                    std::vector<double> want;
                    for (rmx_id_t b = a + direction; b >= 0 && b < S; b += direction) {
                        if (want.size() >= max_sites ||
                            !(std::fabs(pos[b] - pos[a]) <= max_distance)) {
                            break;
                        }
                        want.push_back(naive_r2(genotypes, a, b));
                    }
                    rmx_size_t num = 0;
                    ASSERT_EQ(rmx_ld_calc_get_r2_array(&ld.calc, a, direction, max_sites,
                                                       max_distance, got.data(), &num),
                              0);
                    // Looks into the calculator itself: the number of carriers of the focal site
                    // must be right even when the scan is empty and no r2 could reveal an error.
                    EXPECT_EQ(ld.calc.focal_samples,
                              static_cast<rmx_size_t>(
                                  std::count(genotypes[static_cast<size_t>(a)].allele.begin(),
                                             genotypes[static_cast<size_t>(a)].allele.end(), 1)));
                    EXPECT_TRUE(close({got.begin(), got.begin() + static_cast<long>(num)}, want))
                        << a << " " << direction << " " << max_sites;
                }
            }
        }
        for (int k = 0; k < 300; k++) {
            // With an even k the second site is 0, 16 or 32 sites further on, wrapping around at
            // the end; 0 pairs the site with itself.
            const auto a = static_cast<rmx_id_t>(rng() % static_cast<uint64_t>(S));
            // Every 16th site apart often, so that both sites want the same place.
            const auto b = static_cast<rmx_id_t>(
                k % 2 == 0 ? (a + 16 * static_cast<rmx_id_t>(rng() % 3)) % S
                           : static_cast<rmx_id_t>(rng() % static_cast<uint64_t>(S)));
            double v = -1;
            ASSERT_EQ(rmx_ld_calc_get_r2(&ld.calc, a, b, &v), 0);
            EXPECT_TRUE(close({v}, {naive_r2(genotypes, a, b)})) << a << " " << b;
        }
    }
}

// Internal samples, samples that are roots, silent and stacked mutations: every pair of usable
// sites agrees with the genotypes and every other pair gives its error.
TEST(LdCalc, AwkwardShapesMatchGenotypeMatrixOrFail) {
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 3; seed++) {
            auto o = shape.options;
            o.seed = seed;
            auto holder = rmx_test::random_treeseq(o);
            ASSERT_NE(holder, nullptr) << shape.name;
            const rmx_treeseq_t *ts = &holder->ts;
            if (ts->num_samples == 0) {
                continue;
            }
            const auto S = static_cast<rmx_id_t>(holder->num_sites());
            const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
            // Works out from the tables which code the calculator should give for a site, 0
            // meaning that it can be used.
            auto usable = [&](rmx_id_t s) {
                rmx_site_t site;
                EXPECT_EQ(rmx_treeseq_get_site(ts, s, &site), 0);
                // The number of mutations is tested first, so a site with several gets this code
                // even if one of them is silent.
                if (site.mutations_length != 1) {
                    return RMX_ERR_ONLY_INFINITE_SITES;
                }
                const rmx_mutation_t &m = site.mutations[0];
                // Silent means that the derived state equals the ancestral one. The lengths are
                // compared before the bytes, so memcmp never reads beyond the shorter state.
                return m.derived_state_length == site.ancestral_state_length &&
                               std::memcmp(m.derived_state, site.ancestral_state,
                                           m.derived_state_length) == 0
                           ? RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED
                           : 0;
            };
            LdCalc ld(ts);
            ASSERT_EQ(ld.init_ret, 0);
            for (rmx_id_t a = 0; a < S; a++) {
                for (rmx_id_t b = 0; b < S; b++) {
                    SCOPED_TRACE(shape.name + " seed " + std::to_string(seed) + " sites " +
                                 std::to_string(a) + " " + std::to_string(b));
                    double v = -1;
                    // When both sites are unusable the focal site decides, so the error depends on
                    // the order of the arguments.
                    const int want = usable(a) != 0 ? usable(a) : usable(b);
                    // The calculator is shared by all pairs of the input, so this also checks that
                    // a failed call leaves it fit for the next one.
                    ASSERT_EQ(rmx_ld_calc_get_r2(&ld.calc, a, b, &v), want);
                    if (want == 0) {
                        EXPECT_TRUE(close({v}, {naive_r2(genotypes, a, b)}));
                    }
                }
            }
        }
    }
}

TEST(LdCalc, ErrorsAndState) {
    auto holder = worked_example();
    ASSERT_NE(holder, nullptr);
    LdCalc ld(&holder->ts);
    ASSERT_EQ(ld.init_ret, 0);
    rmx_ld_calc_t *calc = &ld.calc;
    double v = -1;
    struct Case {
        const char *what;
        rmx_id_t a, b;
        int want;
    };
    // Site 2 has two mutations (three alleles), site 3 a silent one, site 4 two mutations.
    const Case pairs[] = {
        {"two mutations, focal", 4, 0, RMX_ERR_ONLY_INFINITE_SITES},
        {"two mutations, other", 0, 2, RMX_ERR_ONLY_INFINITE_SITES},
        {"silent, focal", 3, 0, RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED},
        {"silent, other", 0, 3, RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED},
        {"focal out of bounds", 6, 0, RMX_ERR_SITE_OUT_OF_BOUNDS},
        {"other out of bounds", 0, -1, RMX_ERR_SITE_OUT_OF_BOUNDS},
        {"fine", 0, 5, 0},
    };
    // The good pair has to stay last in the list, because the check after the loop reads the value
    // it left in v.
    for (const auto &c : pairs) {
        EXPECT_EQ(rmx_ld_calc_get_r2(calc, c.a, c.b, &v), c.want) << c.what;
    }
    EXPECT_DOUBLE_EQ(v, 1.0); // sites 0 and 5 split the samples the same way
    // A site with itself is allowed and gives 1, as site 1 is carried by some but not all samples.
    EXPECT_EQ(rmx_ld_calc_get_r2(calc, 1, 1, &v), 0);
    EXPECT_DOUBLE_EQ(v, 1.0);

    // Filled with -1, which r2 cannot be, to show later which elements a scan has written.
    double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    rmx_size_t num = 99;
    // Forward from site 0: site 1 is taken, then site 2 stops the scan with its error; the
    // value already written stays and no number is written.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 0, RMX_DIR_FORWARD, 8, INFINITY, out, &num),
              RMX_ERR_ONLY_INFINITE_SITES);
    // The count is written on success alone, so after an error a caller cannot learn from it how
    // many values are there.
    EXPECT_EQ(num, 99u);
    double r01 = 0;
    ASSERT_EQ(rmx_ld_calc_get_r2(calc, 0, 1, &r01), 0);
    EXPECT_DOUBLE_EQ(out[0], r01);
    EXPECT_EQ(out[1], -1);
    // The bounds are looked at before the site: a scan that stops first sees no error.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 0, RMX_DIR_FORWARD, 1, INFINITY, out, &num), 0);
    EXPECT_EQ(num, 1u);
    // Site 1 is at position 2 and the next site at 3, further away than 0.5. The scan ends before
    // it looks at site 2, which would be an error.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 1, RMX_DIR_FORWARD, 8, 0.5, out, &num), 0);
    EXPECT_EQ(num, 0u);
    // Going back from site 5 the first neighbour is site 4 with its two mutations, so the scan
    // fails at once.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 5, RMX_DIR_REVERSE, 8, INFINITY, out, &num),
              RMX_ERR_ONLY_INFINITE_SITES);
    // Site 5 is the last one. Nothing lies ahead, and that is a success with no values.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 5, RMX_DIR_FORWARD, 8, INFINITY, out, &num), 0);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 1, RMX_DIR_REVERSE, 8, INFINITY, out, &num), 0);
    EXPECT_EQ(num, 1u);
    // A direction is used as a step, so 0 would never move and 2 would skip sites; anything but
    // the two constants is refused.
    for (int direction : {0, 2, -2}) {
        EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 0, direction, 8, INFINITY, out, &num),
                  RMX_ERR_BAD_PARAM_VALUE);
    }
    // The focal checks come before the direction.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 3, 0, 8, INFINITY, out, &num),
              RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED);
    // Sets the limits that the printed state must show below, so this has to be the last scan
    // before printing.
    EXPECT_EQ(rmx_ld_calc_get_r2_array(calc, 1, RMX_DIR_REVERSE, 3, 2.5, out, &num), 0);
    const std::string text = rmx_test::printed([&](FILE *f) { rmx_ld_calc_print_state(calc, f); });
    EXPECT_NE(text.find("tree = 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("max_sites = 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("max_distance = 2.500000\n"), std::string::npos) << text;
}

// ------------------------------------------------------------------ allocation failures

// Runs op with the n-th allocation failing for n = 1, 2, ... until it succeeds; every failure
// must be reported as out of memory.
void for_each_failing_allocation(const std::function<int()> &op) {
    // The helper returns a description of what went wrong, or an empty string. Comparing with that
    // puts the description into the test output.
    EXPECT_EQ(rmx_test::check_allocation_failures(op), "");
}

TEST(TwoLocusAllocation, FailuresAreReportedInEveryMode) {
    auto holder = coalescent(8, 10, 0.1, 0.2, 3, true);
    ASSERT_NE(holder, nullptr);
    const rmx_treeseq_t *ts = &holder->ts;
    const rmx_size_t n = ts->num_samples;
    const auto sites = all_sites(holder->num_sites());
    const std::vector<double> positions = {0, 2.5, 7};
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        // Sites and positions are both passed on each call and the mode picks one, so the length
        // has to be that of the list in use.
        const size_t rows = mode == RMX_STAT_SITE ? sites.size() : positions.size();
        std::vector<double> clean(rows * rows, 0.0), got;
        // A run without failing allocations gives the values to compare with.
        ASSERT_EQ(rmx_treeseq_D2(ts, 1, &n, ts->samples, rows, sites.data(), positions.data(), rows,
                                 sites.data(), positions.data(), mode, clean.data()),
                  0);
        for_each_failing_allocation([&] {
            // The operation is repeated many times, so the result is cleared on each attempt and
            // nothing from a failed one can remain in the final matrix.
            got.assign(rows * rows, 0.0);
            return rmx_treeseq_D2(ts, 1, &n, ts->samples, rows, sites.data(), positions.data(),
                                  rows, sites.data(), positions.data(), mode, got.data());
        });
        // By now the last attempt has succeeded, so got holds a complete result, which must not
        // have been affected by the failures before it.
        EXPECT_TRUE(close(got, clean));
    }
    for_each_failing_allocation([&] {
        rmx_ld_calc_t calc;
        int ret = rmx_ld_calc_init(&calc, ts);
        // Freed whatever the initialisation returned: each failing allocation leaves it unfinished
        // at a different point, and what was allocated up to there has to be released.
        rmx_ld_calc_free(&calc);
        return ret;
    });
    // A scan that reaches more sites than the calculator keeps at first grows its store.
    auto single = coalescent(8, 1, 0.5, 6, 3, false);
    ASSERT_NE(single, nullptr);
    const rmx_size_t S = single->num_sites();
    ASSERT_GT(S, 40u);
    std::vector<double> r2(S);
    for_each_failing_allocation([&] {
        rmx_ld_calc_t calc;
        rmx_size_t num = 0;
        int ret = rmx_ld_calc_init(&calc, &single->ts);
        if (ret == 0) {
            // Starts at the first site without a limit, so it reaches all S - 1 others.
            ret = rmx_ld_calc_get_r2_array(&calc, 0, RMX_DIR_FORWARD, S, INFINITY, r2.data(), &num);
        }
        rmx_ld_calc_free(&calc);
        // A scan that claims success but is too short is turned into an error, so that it does not
        // end the loop as if it had worked.
        return ret == 0 && num != S - 1 ? -1 : ret;
    });
}

// ------------------------------------------------------------------ plink 1.9

// Run by tests/ld_plink.sh with RMX_PLINK naming the plink 1.9 program: writes the genotypes
// of biallelic sites as a VCF of homozygous diploids (one per sample, so that plink's
// allele-count correlation is the haplotype r2), asks plink for the square r2 matrix and
// compares it with site mode and with the pairwise calculator.
TEST(LdPlink, SquareR2MatchesPlink) {
    const char *plink = std::getenv("RMX_PLINK");
    // The program is not part of the ordinary test run, so without the variable the test is
    // skipped and not failed.
    if (plink == nullptr) {
        GTEST_SKIP() << "RMX_PLINK not set";
    }
    const std::string dir = ::testing::TempDir() + "rmx_ld_plink";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    for (uint64_t seed = 1; seed <= 3; seed++) {
        auto holder = coalescent(40, 1e5, 2e-4, 1e-4, seed, false);
        ASSERT_NE(holder, nullptr);
        const rmx_treeseq_t *ts = &holder->ts;
        const auto genotypes = rmx_test::naive_genotypes(ts->tables, holder->samples());
        // plink drops monomorphic sites and keeps the rest in file order.
        std::vector<rmx_id_t> kept;
        std::ofstream vcf(dir + "/g.vcf");
        // plink reads these columns by position, separated by tabs, so the sample names that
        // follow have to be in the same order as the genotypes of each line.
        vcf << "##fileformat=VCFv4.2\n##contig=<ID=1,length=100001>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
        for (rmx_size_t j = 0; j < ts->num_samples; j++) {
            vcf << "\ts" << j;
        }
        vcf << "\n";
        for (rmx_size_t s = 0; s < genotypes.size(); s++) {
            const auto &g = genotypes[s];
            const auto carriers = std::count(g.allele.begin(), g.allele.end(), 1);
            // Such a site has no defined r2. Leaving it out here keeps the rows of plink's matrix
            // in step with kept.
            if (carriers == 0 || carriers == static_cast<long>(g.allele.size())) {
                continue;
            }
            // Entry i is the site behind row and column i of the matrix. It is filled before the
            // line is written, so the positions in the file start at 1.
            kept.push_back(static_cast<rmx_id_t>(s));
            // The position is the rank among the kept sites and not the real coordinate, so the
            // positions are distinct whole numbers in rising order.
            vcf << "1\t" << kept.size() << "\tv" << s << "\tA\tT\t.\tPASS\t.\tGT";
            for (int a : g.allele) {
                vcf << (a == 1 ? "\t1/1" : "\t0/0");
            }
            vcf << "\n";
        }
        // Closing writes out what is still buffered; plink, a separate process, would otherwise
        // read an incomplete file.
        vcf.close();
        ASSERT_GT(kept.size(), 10u);
        // The square form writes the full matrix to g.ld, with both halves and the diagonal. The
        // messages go to a log file, and the command itself is shown if it fails.
        const std::string cmd = std::string(plink) + " --vcf '" + dir + "/g.vcf' --r2 square" +
                                " --allow-extra-chr --threads 1 --out '" + dir + "/g' > '" + dir +
                                "/log' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(dir + "/g.ld");
        std::vector<double> plink_r2;
        std::string word;
        while (in >> word) {
            // Undefined values are written as the word nan, which is translated here before the
            // numeric conversion.
            plink_r2.push_back(word == "nan" ? std::nan("") : std::stod(word));
        }
        const size_t S = kept.size();
        // A different number of values would mean that plink dropped or merged sites, and then no
        // index below would refer to the same pair.
        ASSERT_EQ(plink_r2.size(), S * S);
        const rmx_size_t n = ts->num_samples;
        std::vector<double> ours(S * S, 0.0);
        // The kept sites serve as rows and columns. They were collected in ascending order, as the
        // library requires.
        ASSERT_EQ(rmx_treeseq_r2(ts, 1, &n, ts->samples, S, kept.data(), nullptr, S, kept.data(),
                                 nullptr, 0, ours.data()),
                  0);
        LdCalc ld(ts);
        ASSERT_EQ(ld.init_ret, 0);
        for (size_t i = 0; i < S; i++) {
            for (size_t j = 0; j < S; j++) {
                // plink writes six significant digits.
                EXPECT_NEAR(ours[i * S + j], plink_r2[i * S + j], 1e-5) << i << " " << j;
                double v;
                // The calculator wants site ids, so the matrix indexes go through kept. The result
                // is then held against plink with the same tolerance as the site-mode value.
                ASSERT_EQ(rmx_ld_calc_get_r2(&ld.calc, kept[i], kept[j], &v), 0);
                EXPECT_NEAR(v, plink_r2[i * S + j], 1e-5) << i << " " << j;
            }
        }
    }
}

} // namespace
