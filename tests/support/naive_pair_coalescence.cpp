/*
 * Counts, per window, set pair and time bin, the span over which pairs of nodes find their common
 * ancestor, and derives quantiles and rates from such counts. naive_pair_coalescence adds up raw
 * weights and weighted times interval by interval, turns the times into means, and only then
 * normalises the weights. The other two functions each take the weights and times of a single
 * window and set pair.
 */
#include "support/naive_pair_coalescence.h"

#include <algorithm>
#include <cmath>

#include "support/naive_trees.h"

namespace rmx_test {

PairCoalescenceValues naive_pair_coalescence(const rmx_table_collection_t *tables,
                                             const NaivePairCoalescence &r) {
    // The window list holds W + 1 boundaries and must not be empty, or the unsigned subtraction
    // wraps.
    const size_t W = r.windows.size() - 1, T = r.pairs.size() / 2, B = r.num_bins;
    const size_t N = tables->nodes.num_rows;
    const double *time = tables->nodes.time;
    PairCoalescenceValues out;
    out.weights.assign(W * T * B, 0);
    out.times.assign(W * T * B, 0);
    std::vector<double> missing(W, 0);
    auto points = naive_breakpoints(tables);
    // Window boundaries become cut points too, so no interval straddles two windows and its whole
    // span can go to one.
    points.insert(points.end(), r.windows.begin(), r.windows.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (size_t k = 0; k + 1 < points.size(); k++) {
        const double left = points[k], span = points[k + 1] - left;
        // Finds the last boundary at or before left: with windows {0, 5, 10} and left 5,
        // upper_bound gives index 2 and w is 1. Each left must lie inside the windows for w to be
        // a valid index.
        const size_t w =
            std::upper_bound(r.windows.begin(), r.windows.end(), left) - r.windows.begin() - 1;
        const NaiveTree tree = naive_tree_at(tables, left, 1, {});
        if (tree.num_edges == 0) {
            // Span without any edges is taken off the window's length when the weights are
            // span-normalised below.
            missing[w] += span;
            continue;
        }
        std::vector<char> above(N);
        // Marks the path from x to its root, then climbs from y to the first marked node. The
        // buffer is shared between calls and so cleared each time; nodes under different roots
        // give RMX_NULL.
        auto mrca = [&](rmx_id_t x, rmx_id_t y) {
            std::fill(above.begin(), above.end(), 0);
            for (rmx_id_t v = x; v != RMX_NULL; v = tree.parent[v]) {
                above[v] = 1;
            }
            for (rmx_id_t v = y; v != RMX_NULL; v = tree.parent[v]) {
                if (above[v]) {
                    return v;
                }
            }
            return static_cast<rmx_id_t>(RMX_NULL);
        };
        for (size_t t = 0; t < T; t++) {
            const auto &a = r.sets[r.pairs[2 * t]];
            const auto &b = r.sets[r.pairs[2 * t + 1]];
            const bool within = r.pairs[2 * t] == r.pairs[2 * t + 1];
            for (size_t x = 0; x < a.size(); x++) {
                // Within one set, starting at x + 1 visits each unordered pair once, matching the
                // ni * (ni - 1) / 2 used below.
                for (size_t y = within ? x + 1 : 0; y < b.size(); y++) {
                    const rmx_id_t m = mrca(a[x], b[y]);
                    // A member above the other: no two lineages meet, no coalescence.
                    if (m == RMX_NULL || m == a[x] || m == b[y] || r.bin_map[m] == RMX_NULL) {
                        continue;
                    }
                    const size_t cell = (w * T + t) * B + r.bin_map[m];
                    out.weights[cell] += span;
                    out.times[cell] += span * time[m];
                }
            }
        }
    }
    // The means need the raw weights, so this has to run before the loop that divides them.
    for (size_t i = 0; i < out.weights.size(); i++) {
        out.times[i] = out.weights[i] == 0 ? NAN : out.times[i] / out.weights[i];
    }
    for (size_t w = 0; w < W; w++) {
        const double span = r.windows[w + 1] - r.windows[w] - missing[w];
        for (size_t t = 0; t < T; t++) {
            const double ni = r.sets[r.pairs[2 * t]].size();
            const double nj = r.sets[r.pairs[2 * t + 1]].size();
            const double pairs = r.pairs[2 * t] == r.pairs[2 * t + 1] ? ni * (ni - 1) / 2 : ni * nj;
            double divisor = 1;
            if (r.span_normalise) {
                divisor *= span;
            }
            if (r.pair_normalise) {
                divisor *= pairs;
            }
            for (size_t b = 0; b < B; b++) {
                double &x = out.weights[(w * T + t) * B + b];
                // A zero divisor, such as a set of one paired with itself or a window with no
                // edges, gives 0 and not NaN.
                x = divisor > 0 ? x / divisor : 0;
            }
        }
    }
    return out;
}

std::vector<double> naive_coalescence_quantiles(const double *weights, const double *times,
                                                size_t num_bins,
                                                const std::vector<double> &quantiles) {
    std::vector<double> out;
    for (size_t k = 0; k < quantiles.size(); k++) {
        // NaN stands for "not reached yet" and is also the result when the total weight stays
        // below the quantile. Weights {0.25, 0.25, 0.5} with times {1, 2, 3} give 2 for quantile
        // 0.5.
        double value = NAN, cumulative = 0;
        for (size_t b = 0; b < num_bins; b++) {
            if (weights[b] <= 0) {
                continue;
            }
            cumulative += weights[b];
            // Each later bin with weight overwrites the value, so the answer does not hang on the
            // rounded sum reaching exactly 1.
            if (k + 1 == quantiles.size() && quantiles[k] == 1) {
                value = times[b]; // the last bin with weight
            } else if (std::isnan(value) && quantiles[k] <= cumulative) {
                value = times[b];
            }
        }
        out.push_back(value);
    }
    return out;
}

std::vector<double> naive_coalescence_rates(const double *weights, const double *times,
                                            const std::vector<double> &time_windows) {
    const size_t B = time_windows.size() - 1;
    std::vector<double> out(B, NAN);
    // B means that no bin has weight; every rate then stays NaN, as do those after the last bin
    // with weight.
    size_t last = B;
    for (size_t b = 0; b < B; b++) {
        if (weights[b] != 0) {
            last = b;
        }
    }
    if (last == B) {
        return out;
    }
    double remaining = 1;
    for (size_t b = 0; b < last; b++) {
        // The weight is taken as a share of what has not yet coalesced: weights 0.5 and 0.25 in
        // windows of length 1 both give -log(0.5), about 0.693.
        const double rate =
            -std::log(1 - weights[b] / remaining) / (time_windows[b + 1] - time_windows[b]);
        out[b] = rate > 0 ? rate : 0;
        remaining -= weights[b];
    }
    // Once the last weight uses up what remains, the logarithm would diverge, so the rate is one
    // over the mean wait past the window's start: mean time 12 in a window from 8 gives 1/4.
    const double above = std::max(0.0, times[last] - time_windows[last]);
    out[last] = std::isnan(above) ? 0 : 1 / above;
    return out;
}

} // namespace rmx_test
