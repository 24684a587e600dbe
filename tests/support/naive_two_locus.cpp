/*
 * Builds two-locus result matrices by plain counting over table rows and tree walks. For sites,
 * naive_genotypes first turns the tables into allele indexes, and naive_two_locus_sites then reads
 * only those; naive_two_locus_branch starts from the tables directly and rebuilds its trees
 * itself. Both matrix functions reduce a pair of alleles or branches to one NaiveCounts per sample
 * set, pass these to the caller's summary and add up the weighted values. Results are flat arrays
 * with the row varying slowest, then the column, then the result value. The functions share no
 * state between calls.
 */
#include "support/naive_two_locus.h"

#include "support/naive_trees.h"

#include <algorithm>
#include <map>

namespace rmx_test {

namespace {

// The offset column needs one entry more than there are rows, since row j ends where row j + 1
// starts. Equal offsets give an empty string, which is compared like any other state.
std::string state_of(const char *data, const rmx_size_t *offset, rmx_size_t j) {
    return std::string(data + offset[j], data + offset[j + 1]);
}

} // namespace

std::vector<NaiveSiteAlleles> naive_genotypes(const rmx_table_collection_t *tables,
                                              const std::vector<rmx_id_t> &samples) {
    const rmx_site_table_t &sites = tables->sites;
    const rmx_mutation_table_t &muts = tables->mutations;
    std::vector<NaiveSiteAlleles> out(sites.num_rows);
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        NaiveSiteAlleles &site = out[s];
        site.states.push_back(state_of(sites.ancestral_state, sites.ancestral_state_offset, s));
        std::map<rmx_id_t, std::vector<rmx_size_t>> at_node; // mutations of s by node
        // Indexed by row of the whole mutation table, not by position within the site. Rows of
        // other sites keep -1, which is never read because at_node holds rows of this site only.
        std::vector<int> allele_of_mutation(muts.num_rows, -1);
        for (rmx_size_t m = 0; m < muts.num_rows; m++) {
            if (muts.site[m] != static_cast<rmx_id_t>(s)) {
                continue;
            }
            const std::string d = state_of(muts.derived_state, muts.derived_state_offset, m);
            // A state seen before keeps its first index, so a mutation back to the ancestral state
            // gives allele 0 again and two mutations to the same state share one allele.
            auto it = std::find(site.states.begin(), site.states.end(), d);
            if (it == site.states.end()) {
                site.states.push_back(d);
                it = site.states.end() - 1;
            }
            allele_of_mutation[m] = static_cast<int>(it - site.states.begin());
            // Rows are visited in increasing order, so back() of each list is the latest mutation
            // at that node.
            at_node[muts.node[m]].push_back(m);
        }
        const NaiveTree tree = naive_tree_at(tables, sites.position[s], 1, {});
        for (rmx_id_t u : samples) {
            long last = -1;
            // The walk starts at the sample itself, so mutations on its own node count even where
            // it has no parent.
            for (rmx_id_t v = u; v != RMX_NULL; v = tree.parent[v]) {
                auto it = at_node.find(v);
                if (it != at_node.end()) {
                    // The largest row on the path wins, wherever it sits: with row 3 at the sample
                    // and row 5 at an ancestor, the sample gets the allele of row 5.
                    last = std::max(last, static_cast<long>(it->second.back()));
                }
            }
            site.allele.push_back(last < 0 ? 0 : allele_of_mutation[static_cast<size_t>(last)]);
        }
    }
    return out;
}

std::vector<double> naive_two_locus_sites(const std::vector<NaiveSiteAlleles> &genotypes,
                                          const std::vector<std::vector<int>> &sets,
                                          const std::vector<rmx_id_t> &rows,
                                          const std::vector<rmx_id_t> &cols, size_t result_dim,
                                          const NaiveSummary &summary, const NaiveNorm &norm,
                                          bool polarised, bool biallelic_shortcut) {
    std::vector<double> result(rows.size() * cols.size() * result_dim, 0.0);
    // Each member adds to at most one count; one with neither allele shows up only through n. With
    // alleles 1,1,0,0 at A and 1,0,1,0 at B, and x = y = 1, the three counts are 1 each and w_ab()
    // is 4 - 3 = 1.
    auto counts_of = [&](const NaiveSiteAlleles &A, int x, const NaiveSiteAlleles &B, int y) {
        std::vector<NaiveCounts> c;
        for (const auto &set : sets) {
            NaiveCounts k{0, 0, 0, static_cast<double>(set.size())};
            for (int s : set) {
                const bool a = A.allele[static_cast<size_t>(s)] == x;
                const bool b = B.allele[static_cast<size_t>(s)] == y;
                k.w_AB += a && b;
                k.w_Ab += a && !b;
                k.w_aB += !a && b;
            }
            c.push_back(k);
        }
        return c;
    };
    for (size_t i = 0; i < rows.size(); i++) {
        // Site ids index genotypes directly, so it must hold an entry for every site up to the
        // largest id asked for.
        const NaiveSiteAlleles &A = genotypes[static_cast<size_t>(rows[i])];
        const int a = static_cast<int>(A.states.size());
        for (size_t j = 0; j < cols.size(); j++) {
            const NaiveSiteAlleles &B = genotypes[static_cast<size_t>(cols[j])];
            const int b = static_cast<int>(B.states.size());
            double *cell = &result[(i * cols.size() + j) * result_dim];
            // This path ignores polarised and skips the absent-allele test below, so summary may
            // be given an allele 1 that nobody carries. It must return no more than result_dim
            // values, or the copy would run into the next cell.
            if (biallelic_shortcut && a == 2 && b == 2) {
                const auto v = summary(counts_of(A, 1, B, 1));
                std::copy(v.begin(), v.end(), cell);
                continue;
            }
            const int s = polarised ? 1 : 0;
            for (int x = s; x < a; x++) {
                for (int y = s; y < b; y++) {
                    const auto c = counts_of(A, x, B, y);
                    // An allele no member carries is absent from the sample: no pairs.
                    double with_x = 0, with_y = 0;
                    // The totals run over all sets together, so a pair is still counted when one
                    // set lacks the allele but another has it.
                    for (const NaiveCounts &k : c) {
                        with_x += k.w_AB + k.w_Ab;
                        with_y += k.w_AB + k.w_aB;
                    }
                    if (with_x == 0 || with_y == 0) {
                        continue;
                    }
                    const auto v = summary(c);
                    // The allele numbers include alleles that no member carries. A polarised site
                    // with three states passes 2; one with only its ancestral state has no pairs
                    // and leaves the cell at 0.
                    const auto w = norm(c, a - s, b - s);
                    for (size_t k = 0; k < result_dim; k++) {
                        cell[k] += v[k] * w[k];
                    }
                }
            }
        }
    }
    return result;
}

std::vector<double> naive_two_locus_branch(const rmx_table_collection_t *tables,
                                           const std::vector<std::vector<rmx_id_t>> &sets,
                                           const std::vector<double> &rows,
                                           const std::vector<double> &cols, size_t result_dim,
                                           const NaiveSummary &summary) {
    const rmx_size_t N = tables->nodes.num_rows;
    const double *time = tables->nodes.time;
    // below[u][k]: the members of set k at or below u.
    using Below = std::vector<std::vector<std::vector<bool>>>;
    auto below_of = [&](const NaiveTree &t) {
        Below below(N, std::vector<std::vector<bool>>(sets.size()));
        for (auto &b : below) {
            for (size_t k = 0; k < sets.size(); k++) {
                b[k].assign(sets[k].size(), false);
            }
        }
        for (size_t k = 0; k < sets.size(); k++) {
            for (size_t m = 0; m < sets[k].size(); m++) {
                // Marking every node on the way up, the member's own included, makes below[v]
                // complete without needing child lists.
                for (rmx_id_t v = sets[k][m]; v != RMX_NULL; v = t.parent[v]) {
                    below[v][k][m] = true;
                }
            }
        }
        return below;
    };
    std::vector<double> result(rows.size() * cols.size() * result_dim, 0.0);
    for (size_t i = 0; i < rows.size(); i++) {
        const NaiveTree R = naive_tree_at(tables, rows[i], 1, {});
        const Below bR = below_of(R);
        for (size_t j = 0; j < cols.size(); j++) {
            const NaiveTree S = naive_tree_at(tables, cols[j], 1, {});
            const Below bS = below_of(S);
            double *cell = &result[(i * cols.size() + j) * result_dim];
            for (rmx_size_t u = 0; u < N; u++) {
                // Roots and nodes outside this tree both have a null parent, and neither has a
                // branch to measure.
                if (R.parent[u] == RMX_NULL) {
                    continue;
                }
                const double lu = time[R.parent[u]] - time[u];
                for (rmx_size_t v = 0; v < N; v++) {
                    if (S.parent[v] == RMX_NULL) {
                        continue;
                    }
                    const double lv = time[S.parent[v]] - time[v];
                    std::vector<NaiveCounts> c;
                    for (size_t k = 0; k < sets.size(); k++) {
                        NaiveCounts ck{0, 0, 0, static_cast<double>(sets[k].size())};
                        for (size_t m = 0; m < sets[k].size(); m++) {
                            const bool a = bR[u][k][m], b = bS[v][k][m];
                            ck.w_AB += a && b;
                            ck.w_Ab += a && !b;
                            ck.w_aB += !a && b;
                        }
                        c.push_back(ck);
                    }
                    // Branches with no members below are not skipped, so summary must give a
                    // finite value for all-zero counts or the whole cell is spoilt.
                    const auto val = summary(c);
                    for (size_t k = 0; k < result_dim; k++) {
                        // Branch lengths 2 and 3 with a summary value of 0.5 add 3 to the cell.
                        cell[k] += lu * lv * val[k];
                    }
                }
            }
        }
    }
    return result;
}

} // namespace rmx_test
