// Two-locus statistics the slow way: alleles from a dense genotype matrix decoded by walking up
// from every sample, and branch values as a sum over every pair of branches of two trees
// rebuilt from the edge table.
#ifndef RMX_TEST_NAIVE_TWO_LOCUS_H
#define RMX_TEST_NAIVE_TWO_LOCUS_H

#include <functional>
#include <string>
#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

// One site of the genotype matrix: its alleles (the ancestral state, then each new derived
// state in mutation table order) and the allele index of every sample (node ids listed in
// `samples`).
struct NaiveSiteAlleles {
    std::vector<std::string> states;
    std::vector<int> allele; // per sample index
};

// Each sample's allele is the derived state of the last mutation, in table order, found at
// the sample or above it in the tree at the site; the ancestral state if there is none.
std::vector<NaiveSiteAlleles> naive_genotypes(const rmx_table_collection_t *tables,
                                              const std::vector<rmx_id_t> &samples);

// Haplotype counts of one set at one allele pair (or one branch pair).
struct NaiveCounts {
    double w_AB, w_Ab, w_aB, n;
    double w_ab() const { return n - w_AB - w_Ab - w_aB; }
};

// Maps the counts of every set to the result values.
using NaiveSummary = std::function<std::vector<double>(const std::vector<NaiveCounts> &)>;
// Weights of the result values of one allele pair: counts, a, b (alleles taking part).
using NaiveNorm =
    std::function<std::vector<double>(const std::vector<NaiveCounts> &, double, double)>;

// The site-mode matrix: for each row site and column site, the summary of the counts of every
// allele pair (from allele 1 on when polarised) weighted by norm and summed; with
// biallelic_shortcut, a pair of two-allele sites is instead the summary of allele 1 against
// allele 1 with no weight. sets hold sample indexes.
std::vector<double> naive_two_locus_sites(const std::vector<NaiveSiteAlleles> &genotypes,
                                          const std::vector<std::vector<int>> &sets,
                                          const std::vector<rmx_id_t> &rows,
                                          const std::vector<rmx_id_t> &cols, size_t result_dim,
                                          const NaiveSummary &summary, const NaiveNorm &norm,
                                          bool polarised, bool biallelic_shortcut);

// The branch-mode matrix: for each row position x and column position y, the sum over every
// node u with a parent in the tree at x and every node v with a parent in the tree at y of
// (branch length of u) (branch length of v) summary(counts of the samples below u and v).
// sets hold node ids.
std::vector<double> naive_two_locus_branch(const rmx_table_collection_t *tables,
                                           const std::vector<std::vector<rmx_id_t>> &sets,
                                           const std::vector<double> &rows,
                                           const std::vector<double> &cols, size_t result_dim,
                                           const NaiveSummary &summary);

} // namespace rmx_test

#endif
