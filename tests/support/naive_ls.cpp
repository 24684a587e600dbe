/*
 * Evaluates a haplotype copying model site by site on a dense matrix, as a reference for faster
 * code. The haplotype matrix is filled from the trees first; the passes then combine it with the
 * per-site rates through one shared emission function. The backward pass takes the normalisation
 * factors of a forward pass over the same model and query, so that pass has to run first. The two
 * log-likelihood functions work in log space without normalising or rounding, which gives an
 * independent check on the best path.
 */
#include "support/naive_ls.h"

#include "support/naive_trees.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace rmx_test {

namespace {

// Returns the position in the list, or -1 when the state is absent; the list must end with a null
// pointer. The state is copied with its explicit length because it need not be terminated.
int lookup(const char *const *alleles, const char *state, rmx_size_t length) {
    const std::string s(state, length);
    for (int k = 0; alleles[k] != nullptr; k++) {
        if (s == alleles[k]) {
            return k;
        }
    }
    return -1;
}

// A query of -1 is missing data and matches every allele. With 4 alleles and a rate of 0.01 a
// match gives 0.97 and a mismatch 0.01, so the four outcomes sum to 1. A rate of 0 makes a
// mismatch impossible.
double emission(const NaiveLsModel &m, rmx_size_t s, int32_t query, int32_t allele) {
    const double mu = m.mutation_rate[s];
    const bool match = query == -1 || query == allele;
    return match ? 1 - (m.num_alleles[s] - 1) * mu : mu;
}

} // namespace

bool naive_ls_haplotypes(const rmx_treeseq_t *ts, const char *const *alleles,
                         std::vector<int32_t> *haplotypes) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_size_t n = ts->num_samples;
    const rmx_size_t num_sites = tables->sites.num_rows;
    // One row per site, indexed s * n + j. When the function returns false, the rows not yet
    // reached still hold -1.
    haplotypes->assign(num_sites * n, -1);
    for (rmx_size_t s = 0; s < num_sites; s++) {
        rmx_site_t site;
        if (rmx_treeseq_get_site(ts, static_cast<rmx_id_t>(s), &site) != 0) {
            return false;
        }
        const NaiveTree tree = naive_tree_at(tables, site.position, 1, {});
        const int ancestral = lookup(alleles, site.ancestral_state, site.ancestral_state_length);
        if (ancestral < 0) {
            return false;
        }
        // Each mutation in order overwrites the allele of every sample below it.
        for (rmx_size_t j = 0; j < n; j++) {
            (*haplotypes)[s * n + j] = ancestral;
        }
        for (rmx_size_t k = 0; k < site.mutations_length; k++) {
            const rmx_mutation_t &mut = site.mutations[k];
            const int derived = lookup(alleles, mut.derived_state, mut.derived_state_length);
            if (derived < 0) {
                return false;
            }
            // Later mutations overwrite earlier ones, so the result depends on the site listing a
            // mutation before those that replace it further down the tree.
            for (rmx_size_t j = 0; j < n; j++) {
                for (rmx_id_t u = ts->samples[j]; u != RMX_NULL; u = tree.parent[u]) {
                    if (u == mut.node) {
                        (*haplotypes)[s * n + j] = derived;
                        break;
                    }
                }
            }
        }
    }
    return true;
}

NaiveLsMatrix naive_ls_forward(const NaiveLsModel &m, const std::vector<int32_t> &query) {
    const rmx_size_t n = m.num_samples;
    NaiveLsMatrix out;
    out.values.assign(m.num_sites * n, 0);
    out.normalisation_factor.assign(m.num_sites, 0);
    std::vector<double> prev(n, 1.0 / static_cast<double>(n));
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        const double r = m.recombination_rate[s];
        double c = 0;
        for (rmx_size_t j = 0; j < n; j++) {
            const double e = emission(m, s, query[s], m.haplotypes[s * n + j]);
            // The previous row sums to 1 up to rounding, so switching from any sample adds just r
            // / n. At the first site the uniform start makes the bracket 1 / n whatever r is.
            prev[j] = e * (prev[j] * (1 - r) + r / static_cast<double>(n));
            c += prev[j];
        }
        // No sample can explain the query here. The factors and values from this site on stay 0,
        // which the backward pass detects.
        if (c == 0) {
            out.impossible = true;
            return out;
        }
        out.normalisation_factor[s] = c;
        for (rmx_size_t j = 0; j < n; j++) {
            prev[j] = rmx_round(prev[j] / c, m.precision);
            out.values[s * n + j] = prev[j];
        }
    }
    return out;
}

NaiveLsMatrix naive_ls_backward(const NaiveLsModel &m, const std::vector<int32_t> &query,
                                const std::vector<double> &forward_norm) {
    const rmx_size_t n = m.num_samples;
    NaiveLsMatrix out;
    out.values.assign(m.num_sites * n, 0);
    out.normalisation_factor = forward_norm;
    std::vector<double> beta(n, 1.0);
    // The test comes before the decrement, so the unsigned index reaches 0 without wrapping below
    // it.
    for (rmx_size_t s = m.num_sites; s-- > 0;) {
        const double c = forward_norm[s];
        // Written as a negation so that NaN is refused along with 0.
        if (!(c > 0)) {
            out.impossible = true;
            return out;
        }
        // Row s is stored before the emission at s is applied: it covers only the sites after s,
        // and the update below prepares row s - 1.
        std::copy(beta.begin(), beta.end(), out.values.begin() + static_cast<long>(s * n));
        const double r = m.recombination_rate[s];
        double sum = 0;
        for (rmx_size_t j = 0; j < n; j++) {
            beta[j] *= emission(m, s, query[s], m.haplotypes[s * n + j]);
            sum += beta[j];
        }
        // A second loop is needed because each new value uses the sum over all samples.
        for (rmx_size_t j = 0; j < n; j++) {
            beta[j] = rmx_round(((1 - r) * beta[j] + r * sum / static_cast<double>(n)) / c,
                                m.precision);
        }
    }
    return out;
}

NaiveLsMatrix naive_ls_viterbi(const NaiveLsModel &m, const std::vector<int32_t> &query) {
    const rmx_size_t n = m.num_samples;
    const double N = static_cast<double>(n);
    NaiveLsMatrix out;
    out.values.assign(m.num_sites * n, 0);
    out.normalisation_factor.assign(m.num_sites, 0);
    std::vector<double> prev(n, 1.0 / N);
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        const double r = m.recombination_rate[s];
        double best = -1;
        for (rmx_size_t j = 0; j < n; j++) {
            const double e = emission(m, s, query[s], m.haplotypes[s * n + j]);
            // The previous row has maximum 1, so a switch from the best sample costs r / n. With n
            // = 4 and r = 0.1, staying multiplies by 0.925 and switching gives 0.025; a previous
            // value of 0.02 stays at 0.0185, so the switch wins.
            prev[j] = e * std::max(prev[j] * (1 - r + r / N), r / N);
            best = std::max(best, prev[j]);
        }
        if (best == 0) {
            out.impossible = true;
            return out;
        }
        out.normalisation_factor[s] = best;
        for (rmx_size_t j = 0; j < n; j++) {
            prev[j] = rmx_round(prev[j] / best, m.precision);
            out.values[s * n + j] = prev[j];
        }
    }
    return out;
}

// The path needs one sample index below num_samples for each site. A switch where r is 0, or a
// mismatch where the mutation rate is 0, gives minus infinity.
double naive_ls_path_log_likelihood(const NaiveLsModel &m, const std::vector<int32_t> &query,
                                    const std::vector<rmx_size_t> &path) {
    const rmx_size_t n = m.num_samples;
    const double N = static_cast<double>(n);
    double ll = -std::log(N);
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        if (s > 0) {
            const double r = m.recombination_rate[s];
            ll += std::log(path[s] == path[s - 1] ? 1 - r + r / N : r / N);
        }
        ll += std::log(emission(m, s, query[s], m.haplotypes[s * n + path[s]]));
    }
    return ll;
}

double naive_ls_max_log_likelihood(const NaiveLsModel &m, const std::vector<int32_t> &query) {
    const rmx_size_t n = m.num_samples;
    const double N = static_cast<double>(n);
    std::vector<double> ll(n, -std::log(N));
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        const double r = m.recombination_rate[s];
        // Taken before the loop, which updates ll in place; otherwise later samples would see
        // values that already include this site.
        const double best = *std::max_element(ll.begin(), ll.end());
        for (rmx_size_t j = 0; j < n; j++) {
            if (s > 0) {
                // The best sample may be j itself. That does no harm, because for r up to 1 the
                // stay factor is at least r / n.
                ll[j] = std::max(ll[j] + std::log(1 - r + r / N), best + std::log(r / N));
            }
            ll[j] += std::log(emission(m, s, query[s], m.haplotypes[s * n + j]));
        }
    }
    return n == 0 ? -std::numeric_limits<double>::infinity()
                  : *std::max_element(ll.begin(), ll.end());
}

} // namespace rmx_test
