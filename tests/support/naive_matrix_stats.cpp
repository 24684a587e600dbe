/*
 * Computes pairwise divergence and weighted relatedness directly from their definitions, as
 * reference values for tests. Branch statistics visit each rebuilt tree once per window it
 * overlaps and weight path lengths by the overlap, while site divergence compares dense genotypes.
 * Results are flat arrays with the window as the outermost index. Sums are accumulated first, then
 * divided by pair counts or centred, and last divided by window length if asked.
 */
#include "support/naive_matrix_stats.h"

#include "support/naive_genotypes.h"
#include "support/naive_trees.h"

#include <algorithm>

namespace rmx_test {

namespace {

// Length shared by [a, b) and [c, d), clamped to 0 when they are disjoint: 0 to 10 against 4 to 20
// gives 6.
double overlap(double a, double b, double c, double d) {
    return std::max(0.0, std::min(b, d) - std::max(a, c));
}

// Every tree rebuilt from the edge table, with each window it overlaps and the overlap.
template <class Visit>
void each_tree_in_windows(const rmx_table_collection_t *tables, const std::vector<double> &windows,
                          Visit visit) {
    const auto points = naive_breakpoints(tables);
    for (size_t t = 0; t + 1 < points.size(); t++) {
        // The tree at the left breakpoint holds up to the next one, so one rebuild serves the
        // whole interval. A tree over 0 to 10 with windows cut at 0, 4 and 20 is visited twice,
        // with spans 4 and 6.
        const NaiveTree tree = naive_tree_at(tables, points[t], 1, {});
        for (size_t w = 0; w + 1 < windows.size(); w++) {
            const double span = overlap(points[t], points[t + 1], windows[w], windows[w + 1]);
            if (span > 0) {
                visit(tree, w, span);
            }
        }
    }
}

// The path starts with u itself and ends with its root, so it has at least one node unless u is
// RMX_NULL; tree_distance relies on that when it reads the last element.
std::vector<rmx_id_t> path_up(const NaiveTree &tree, rmx_id_t u) {
    std::vector<rmx_id_t> path;
    for (rmx_id_t v = u; v != RMX_NULL; v = tree.parent[v]) {
        path.push_back(v);
    }
    return path;
}

// The branch length between u and v; under different roots, the sum of their distances to
// their roots.
double tree_distance(const NaiveTree &tree, const double *time, rmx_id_t u, rmx_id_t v) {
    const auto pu = path_up(tree, u), pv = path_up(tree, v);
    // Going up from v, the first node also on u's path is their most recent common ancestor. With
    // times 0 and 1 and an ancestor at 5 the distance is 10 - 0 - 1 = 9.
    for (rmx_id_t a : pv) {
        if (std::find(pu.begin(), pu.end(), a) != pu.end()) {
            return 2 * time[a] - time[u] - time[v];
        }
    }
    return time[pu.back()] - time[u] + time[pv.back()] - time[v];
}

void span_normalise_rows(std::vector<double> &out, const std::vector<double> &windows) {
    // Values per window, whatever their inner layout. The window list needs at least two bounds,
    // and strictly increasing ones, to avoid dividing by zero.
    const size_t row = out.size() / (windows.size() - 1);
    for (size_t w = 0; w + 1 < windows.size(); w++) {
        for (size_t k = 0; k < row; k++) {
            out[w * row + k] /= windows[w + 1] - windows[w];
        }
    }
}

} // namespace

std::vector<double> naive_divergence_matrix(const rmx_table_collection_t *tables,
                                            const std::vector<std::vector<rmx_id_t>> &sets,
                                            const std::vector<double> &windows, bool branch,
                                            bool span_normalise) {
    const size_t K = sets.size(), num_windows = windows.size() - 1;
    // The sets are flattened so that a member's position also indexes its genotype. A node listed
    // in two sets appears twice.
    std::vector<rmx_id_t> members;
    std::vector<size_t> set_of;
    for (size_t i = 0; i < K; i++) {
        for (rmx_id_t u : sets[i]) {
            members.push_back(u);
            set_of.push_back(i);
        }
    }
    std::vector<double> out(num_windows * K * K, 0.0);
    const double *time = tables->nodes.time;
    if (branch) {
        each_tree_in_windows(tables, windows, [&](const NaiveTree &tree, size_t w, double span) {
            for (size_t p = 0; p < members.size(); p++) {
                for (size_t q = 0; q < members.size(); q++) {
                    // Positions are compared, not node ids, so a node shared by two sets does pair
                    // with itself, at distance 0. Both (p, q) and (q, p) are added.
                    if (p != q) {
                        out[(w * K + set_of[p]) * K + set_of[q]] +=
                            tree_distance(tree, time, members[p], members[q]) * span;
                    }
                }
            }
        });
    } else {
        // Passing true gives isolated nodes the ancestral allele, so they take part in the
        // comparison instead of being skipped as missing.
        const auto variants = naive_variants(tables, members, true);
        for (size_t s = 0; s < variants.size(); s++) {
            const double x = tables->sites.position[s];
            for (size_t w = 0; w < num_windows; w++) {
                // Windows are half-open: with bounds 0, 4, 8 a site at 4 counts in the second
                // window only, and one at 8 in neither.
                if (!(windows[w] <= x && x < windows[w + 1])) {
                    continue;
                }
                const auto &g = variants[s].genotypes;
                for (size_t p = 0; p < members.size(); p++) {
                    for (size_t q = 0; q < members.size(); q++) {
                        if (g[p] != -1 && g[q] != -1 && g[p] != g[q]) {
                            out[(w * K + set_of[p]) * K + set_of[q]] += 1;
                        }
                    }
                }
            }
        }
    }
    for (size_t w = 0; w < num_windows; w++) {
        for (size_t i = 0; i < K; i++) {
            for (size_t j = 0; j < K; j++) {
                const double ni = static_cast<double>(sets[i].size());
                const double nj = static_cast<double>(sets[j].size());
                // Counts ordered pairs, matching the sums above: a set of 3 has 6 pairs with
                // itself. A set with a single member has none, and its diagonal entry stays 0
                // instead of becoming NaN.
                const double pairs = i == j ? ni * (ni - 1) : ni * nj;
                if (pairs > 0) {
                    out[(w * K + i) * K + j] /= pairs;
                }
            }
        }
    }
    if (span_normalise) {
        span_normalise_rows(out, windows);
    }
    return out;
}

std::vector<double> naive_relatedness_vector(const rmx_table_collection_t *tables,
                                             const std::vector<rmx_id_t> &samples,
                                             const std::vector<std::vector<double>> &weights,
                                             size_t num_weights, const std::vector<double> &windows,
                                             const std::vector<rmx_id_t> &focal, bool centre,
                                             bool span_normalise) {
    const size_t n = samples.size(), F = focal.size(), num_windows = windows.size() - 1;
    const size_t W = num_weights;
    // Centring changes this copy, while the column means are read from the untouched weights.
    std::vector<std::vector<double>> x = weights;
    if (centre) {
        for (size_t k = 0; k < W; k++) {
            double mean = 0;
            for (size_t i = 0; i < n; i++) {
                mean += weights[i][k];
            }
            mean /= static_cast<double>(n);
            for (size_t i = 0; i < n; i++) {
                x[i][k] -= mean;
            }
        }
    }
    // G[w][f][i], written out in full.
    std::vector<double> G(num_windows * F * n, 0.0);
    const double *time = tables->nodes.time;
    each_tree_in_windows(tables, windows, [&](const NaiveTree &tree, size_t w, double span) {
        for (size_t f = 0; f < F; f++) {
            const auto above_f = path_up(tree, focal[f]);
            for (size_t i = 0; i < n; i++) {
                // Each node c stands for the branch between it and its parent. Paths include their
                // starting node, so the branch directly above a sample or focal node counts, and
                // when both are the same node the sum is its whole distance to the root. A root
                // has no branch and adds nothing.
                for (rmx_id_t c : path_up(tree, samples[i])) {
                    const rmx_id_t p = tree.parent[c];
                    if (p != RMX_NULL &&
                        std::find(above_f.begin(), above_f.end(), c) != above_f.end()) {
                        G[(w * F + f) * n + i] += (time[p] - time[c]) * span;
                    }
                }
            }
        }
    });
    std::vector<double> out(num_windows * F * W, 0.0);
    for (size_t w = 0; w < num_windows; w++) {
        for (size_t f = 0; f < F; f++) {
            for (size_t k = 0; k < W; k++) {
                for (size_t i = 0; i < n; i++) {
                    out[(w * F + f) * W + k] += G[(w * F + f) * n + i] * x[i][k];
                }
            }
        }
        // The second centring works on the product, separately for each window and weight column:
        // focal values 1, 2, 6 become -2, -1, 3. The mean has to be complete before the first
        // subtraction.
        if (centre) {
            for (size_t k = 0; k < W; k++) {
                double mean = 0;
                for (size_t f = 0; f < F; f++) {
                    mean += out[(w * F + f) * W + k];
                }
                mean /= static_cast<double>(F);
                for (size_t f = 0; f < F; f++) {
                    out[(w * F + f) * W + k] -= mean;
                }
            }
        }
    }
    if (span_normalise) {
        span_normalise_rows(out, windows);
    }
    return out;
}

} // namespace rmx_test
