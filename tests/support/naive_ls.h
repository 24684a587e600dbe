// The Li and Stephens copying model on the dense haplotype matrix: every sample's value at every
// site, with no trees, no compression and no rounding.
#ifndef RMX_TEST_NAIVE_LS_H
#define RMX_TEST_NAIVE_LS_H

#include <cstdint>
#include <vector>

#include "ramix/trees.h"

namespace rmx_test {

struct NaiveLsModel {
    rmx_size_t num_sites = 0;
    rmx_size_t num_samples = 0;
    std::vector<int32_t> haplotypes; // num_sites x num_samples allele indexes
    std::vector<double> recombination_rate;
    std::vector<double> mutation_rate;
    std::vector<int> num_alleles;
    // Decimal digits each normalised value is rounded to, as the engine does (above 21: none).
    uint32_t precision = 22;
};

// Rows of a pass: num_sites x num_samples values and one normalisation factor per site.
struct NaiveLsMatrix {
    std::vector<double> values;
    std::vector<double> normalisation_factor;
    bool impossible = false; // some factor was 0: the query cannot be matched
};

// The allele index of every sample at every site, each state looked up in `alleles` (a
// NULL-terminated list); false when some state is not in it.
bool naive_ls_haplotypes(const rmx_treeseq_t *ts, const char *const *alleles,
                         std::vector<int32_t> *haplotypes);

// alpha_s(j) = e_s(j) (alpha_{s-1}(j) (1 - r_s) + r_s / n), each row divided by its sum; the
// row before the first site is 1 / n everywhere.
NaiveLsMatrix naive_ls_forward(const NaiveLsModel &m, const std::vector<int32_t> &query);
// beta at the last site is 1; beta_{s-1}(j) = ((1 - r_s) e_s(j) beta_s(j) + r_s sum_k e_s(k)
// beta_s(k) / n) / c_s with c_s the forward factors.
NaiveLsMatrix naive_ls_backward(const NaiveLsModel &m, const std::vector<int32_t> &query,
                                const std::vector<double> &forward_norm);
// V_s(j) = e_s(j) max(V_{s-1}(j) (1 - r_s + r_s / n), r_s / n), each row divided by its maximum.
NaiveLsMatrix naive_ls_viterbi(const NaiveLsModel &m, const std::vector<int32_t> &query);

// Log-likelihood of copying sample path[s] (sample indexes) at each site: 1 / n to start, then
// 1 - r + r / n to stay and r / n to switch, times the emissions.
double naive_ls_path_log_likelihood(const NaiveLsModel &m, const std::vector<int32_t> &query,
                                    const std::vector<rmx_size_t> &path);
// The largest such log-likelihood over all paths.
double naive_ls_max_log_likelihood(const NaiveLsModel &m, const std::vector<int32_t> &query);

} // namespace rmx_test

#endif
