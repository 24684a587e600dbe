/*
 * Computes site, branch and node statistics straight from the tables. Branch and node modes share
 * each_tree, which rebuilds the tree between each pair of neighbouring breakpoints, sums the
 * sample weights up the root paths and hands the states to a callback; the callback scales the
 * summary by the overlap with each window. Site mode groups the samples by allele instead and
 * needs no trees. Results are flat arrays with the window as the outermost index, and each mode
 * ends in normalise.
 */
#include "support/naive_stats.h"

#include "support/naive_trees.h"
#include "support/naive_two_locus.h"

#include <algorithm>

namespace rmx_test {

namespace {

size_t state_dim(const NaiveStat &s) {
    return s.state_dim;
}

// The loop runs over x, so to must have at least as many entries.
void add(std::vector<double> &to, const std::vector<double> &x, double scale) {
    for (size_t k = 0; k < x.size(); k++) {
        to[k] += x[k] * scale;
    }
}

// Adds the summary of the complement total - x unless polarised: with total {4} and x {1} the
// result is f({1}) + f({3}).
std::vector<double> folded(const NaiveStat &s, const std::vector<double> &x,
                           const std::vector<double> &total) {
    std::vector<double> r = s.f(x);
    if (!s.polarised) {
        std::vector<double> y(x.size());
        for (size_t k = 0; k < x.size(); k++) {
            y[k] = total[k] - x[k];
        }
        add(r, s.f(y), 1.0);
    }
    return r;
}

std::vector<double> total_weight(const NaiveStat &s) {
    std::vector<double> total(state_dim(s), 0.0);
    for (const auto &w : s.weights) {
        add(total, w, 1.0);
    }
    return total;
}

// Every tree with the state of each node: the weights of the samples at or below it.
template <class Visit> void each_tree(const NaiveStat &s, Visit visit) {
    const rmx_size_t N = s.tables->nodes.num_rows;
    const std::vector<double> points = naive_breakpoints(s.tables);
    for (size_t t = 0; t + 1 < points.size(); t++) {
        // No edge starts or ends between two neighbouring breakpoints, so the tree at the left end
        // holds for the whole interval.
        const NaiveTree tree = naive_tree_at(s.tables, points[t], 1, {});
        std::vector<std::vector<double>> state(N, std::vector<double>(state_dim(s), 0.0));
        for (size_t i = 0; i < s.samples.size(); i++) {
            // Adding the weights to the sample and to each of its ancestors leaves state[v] as the
            // sum over the samples at or below v.
            for (rmx_id_t v = s.samples[i]; v != RMX_NULL; v = tree.parent[v]) {
                add(state[static_cast<size_t>(v)], s.weights[i], 1.0);
            }
        }
        visit(points[t], points[t + 1], tree, state);
    }
}

// Disjoint intervals make the difference negative, which max turns into 0: [0, 4) and [3, 10) give
// 1, [0, 2) and [5, 6) give 0.
double overlap(double a, double b, double c, double d) {
    return std::max(0.0, std::min(b, d) - std::max(a, c));
}

void normalise(const NaiveStat &s, std::vector<double> &result) {
    if (!s.span_normalise) {
        return;
    }
    const size_t W = s.windows.size() - 1;
    // Values per window: R in site and branch modes, N * R in node mode, so one loop serves both
    // shapes.
    const size_t row = result.size() / W;
    for (size_t w = 0; w < W; w++) {
        for (size_t k = 0; k < row; k++) {
            result[w * row + k] /= s.windows[w + 1] - s.windows[w];
        }
    }
}

} // namespace

std::vector<double> naive_site_stat(const NaiveStat &s) {
    const size_t W = s.windows.size() - 1, R = s.result_dim;
    std::vector<double> result(W * R, 0.0);
    const std::vector<NaiveSiteAlleles> genotypes = naive_genotypes(s.tables, s.samples);
    for (size_t site = 0; site < genotypes.size(); site++) {
        const double x = s.tables->sites.position[site];
        size_t w = 0;
        // A site on a breakpoint belongs to the window on its right: with windows {0, 5, 10}, x =
        // 5 gives w = 1. The scan relies on the last breakpoint lying above x.
        while (s.windows[w + 1] <= x) {
            w++;
        }
        const NaiveSiteAlleles &g = genotypes[site];
        // Unpolarised, the sum takes in allele 0 as well, so no folding with the complement is
        // needed here.
        for (size_t a = s.polarised ? 1 : 0; a < g.states.size(); a++) {
            std::vector<double> weight(state_dim(s), 0.0);
            for (size_t i = 0; i < s.samples.size(); i++) {
                if (g.allele[i] == static_cast<int>(a)) {
                    add(weight, s.weights[i], 1.0);
                }
            }
            const std::vector<double> r = s.f(weight);
            for (size_t k = 0; k < R; k++) {
                result[w * R + k] += r[k];
            }
        }
    }
    normalise(s, result);
    return result;
}

std::vector<double> naive_branch_stat(const NaiveStat &s) {
    const size_t W = s.windows.size() - 1, R = s.result_dim;
    const rmx_size_t N = s.tables->nodes.num_rows;
    const double *time = s.tables->nodes.time;
    const std::vector<double> total = total_weight(s);
    std::vector<double> result(W * R, 0.0);
    each_tree(s, [&](double left, double right, const NaiveTree &tree,
                     const std::vector<std::vector<double>> &state) {
        std::vector<double> sum(R, 0.0);
        for (rmx_size_t u = 0; u < N; u++) {
            const rmx_id_t p = tree.parent[u];
            // A node without a parent has no branch above it and adds nothing.
            if (p != RMX_NULL) {
                add(sum, folded(s, state[u], total), time[p] - time[u]);
            }
        }
        for (size_t w = 0; w < W; w++) {
            const double span = overlap(left, right, s.windows[w], s.windows[w + 1]);
            for (size_t k = 0; k < R; k++) {
                result[w * R + k] += sum[k] * span;
            }
        }
    });
    normalise(s, result);
    return result;
}

std::vector<double> naive_node_stat(const NaiveStat &s) {
    const size_t W = s.windows.size() - 1, R = s.result_dim;
    const rmx_size_t N = s.tables->nodes.num_rows;
    const std::vector<double> total = total_weight(s);
    std::vector<double> result(W * N * R, 0.0);
    each_tree(s, [&](double left, double right, const NaiveTree &,
                     const std::vector<std::vector<double>> &state) {
        for (rmx_size_t u = 0; u < N; u++) {
            // Nodes outside the tree are summarised too: their state is zero, so they add f(0),
            // and f(total) as well when unpolarised.
            const std::vector<double> r = folded(s, state[u], total);
            for (size_t w = 0; w < W; w++) {
                const double span = overlap(left, right, s.windows[w], s.windows[w + 1]);
                for (size_t k = 0; k < R; k++) {
                    // With N = 3 and R = 2, the entry for w = 1, u = 2, k = 1 is (1 * 3 + 2) * 2 +
                    // 1 = 11.
                    result[(w * N + u) * R + k] += r[k] * span;
                }
            }
        }
    });
    normalise(s, result);
    return result;
}

} // namespace rmx_test
