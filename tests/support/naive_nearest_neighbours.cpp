/*
 * Averages over the sequence how reference nodes are placed around other nodes, by brute force.
 * Both public functions walk the intervals between breakpoints, build one tree per interval, and
 * ask members_below which reference nodes sit under each node. Span-weighted amounts go into a
 * flat array with one row per node and K columns, while a second vector gathers the span that
 * counted for each row. divide_rows must come last, since it turns those sums into averages.
 */
#include "support/naive_nearest_neighbours.h"

#include "support/naive_trees.h"

#include <set>
#include <utility>

namespace rmx_test {

namespace {

// For every node of the tree, the (reference node, set) pairs at or below it.
std::vector<std::vector<std::pair<rmx_id_t, size_t>>>
members_below(const NaiveTree &tree, const std::vector<std::vector<rmx_id_t>> &sets) {
    std::vector<std::vector<std::pair<rmx_id_t, size_t>>> below(tree.parent.size());
    for (size_t k = 0; k < sets.size(); k++) {
        // The std::set drops repeats within one list, but a node listed in two sets still gives
        // two entries.
        const std::set<rmx_id_t> members(sets[k].begin(), sets[k].end());
        for (rmx_id_t u : members) {
            // Pushing each member onto its whole path to the root, itself included, avoids any
            // downward traversal.
            for (rmx_id_t v = u; v != RMX_NULL; v = tree.parent[v]) {
                below[v].emplace_back(u, k);
            }
        }
    }
    return below;
}

void divide_rows(std::vector<double> &values, const std::vector<double> &spans, size_t K) {
    for (size_t j = 0; j < spans.size(); j++) {
        // A row with no span keeps its zeros instead of turning into NaN through 0 / 0.
        for (size_t k = 0; spans[j] > 0 && k < K; k++) {
            values[j * K + k] /= spans[j];
        }
    }
}

} // namespace

std::vector<double> naive_nearest_neighbours(const rmx_table_collection_t *tables,
                                             const std::vector<rmx_id_t> &focal,
                                             const std::vector<std::vector<rmx_id_t>> &sets) {
    const size_t K = sets.size();
    std::vector<double> out(focal.size() * K, 0), found(focal.size(), 0);
    const auto points = naive_breakpoints(tables);
    for (size_t b = 0; b + 1 < points.size(); b++) {
        const double span = points[b + 1] - points[b];
        const NaiveTree tree = naive_tree_at(tables, points[b], 1, {});
        const auto below = members_below(tree, sets);
        for (size_t j = 0; j < focal.size(); j++) {
            for (rmx_id_t v = focal[j]; v != RMX_NULL; v = tree.parent[v]) {
                std::vector<size_t> others;
                for (const auto &m : below[v]) {
                    // The test is by node, so the focal node drops out of every set that lists it.
                    if (m.first != focal[j]) {
                        others.push_back(m.second);
                    }
                }
                if (!others.empty()) {
                    found[j] += span;
                    for (size_t k : others) {
                        // Shares add up to the span: with span 6 and others {0, 0, 1}, column 0
                        // gains 4 and column 1 gains 2.
                        out[j * K + k] += span / static_cast<double>(others.size());
                    }
                    break;
                }
            }
        }
    }
    divide_rows(out, found, K);
    return out;
}

std::vector<double> naive_mean_descendants(const rmx_table_collection_t *tables,
                                           const std::vector<std::vector<rmx_id_t>> &sets) {
    const size_t K = sets.size(), N = tables->nodes.num_rows;
    std::vector<double> out(N * K, 0), covered(N, 0);
    const auto points = naive_breakpoints(tables);
    for (size_t b = 0; b + 1 < points.size(); b++) {
        const double span = points[b + 1] - points[b];
        const auto below = members_below(naive_tree_at(tables, points[b], 1, {}), sets);
        for (size_t u = 0; u < N; u++) {
            if (below[u].empty()) {
                continue;
            }
            covered[u] += span;
            for (const auto &m : below[u]) {
                out[u * K + m.second] += span;
            }
        }
    }
    divide_rows(out, covered, K);
    return out;
}

} // namespace rmx_test
