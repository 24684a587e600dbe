/*
 * Answers questions about parents, mutation times, shared ancestry and ancestor links by scanning
 * the whole edge table for each position of interest. The two segment searches, naive_ibd and
 * naive_link_ancestors, cut the sequence at every edge coordinate and read one tree at the
 * midpoint of each piece. They differ in how they join pieces: the first derives the full segment
 * from the edges and lets a set drop repeats, the second extends an interval while the next piece
 * abuts it. Clarity is bought with running time, so inputs should be small.
 */
#include "support/naive_table_algorithms.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace rmx_test {

std::vector<rmx_id_t> naive_parents_at(const rmx_table_collection_t *tables, double x) {
    std::vector<rmx_id_t> parent(tables->nodes.num_rows, RMX_NULL);
    const rmx_edge_table_t &edges = tables->edges;
    for (rmx_size_t e = 0; e < edges.num_rows; e++) {
        // Edge intervals are half-open: where one edge of a child ends at x and another starts
        // there, the one starting at x is taken.
        if (edges.left[e] <= x && x < edges.right[e]) {
            parent[edges.child[e]] = edges.parent[e];
        }
    }
    return parent;
}

// Works site by site in two passes over the mutations: the first counts them per node, the second
// numbers them and places them on the branch. The count has to be complete first, because the
// spacing depends on it.
std::vector<double> naive_mutation_times(const rmx_table_collection_t *tables) {
    const rmx_mutation_table_t &mutations = tables->mutations;
    const double *t = tables->nodes.time;
    std::vector<double> times(mutations.num_rows);
    for (rmx_size_t s = 0; s < tables->sites.num_rows; s++) {
        const auto parent = naive_parents_at(tables, tables->sites.position[s]);
        std::map<rmx_id_t, int> total;
        for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
            if (mutations.site[m] == static_cast<rmx_id_t>(s)) {
                total[mutations.node[m]]++;
            }
        }
        std::map<rmx_id_t, int> seen;
        for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
            if (mutations.site[m] != static_cast<rmx_id_t>(s)) {
                continue;
            }
            const rmx_id_t v = mutations.node[m];
            const rmx_id_t p = parent[v];
            // Numbering follows row order, so an earlier row on the same branch gets an older
            // time.
            const int k = ++seen[v];
            // With t[p] = 10, t[v] = 4 and two mutations the times are 10 - 6 * 1 / 3 = 8 and 10 -
            // 6 * 2 / 3 = 6, both strictly inside the branch.
            times[m] = p == RMX_NULL ? t[v] : t[p] - (t[p] - t[v]) * k / (total[v] + 1);
        }
    }
    return times;
}

namespace {

// Every edge coordinate with 0 and L, sorted.
std::vector<double> breakpoints(const rmx_table_collection_t *tables) {
    // The set merges repeated coordinates, and 0 and L are there from the start so that the pieces
    // cover the sequence even where no edge reaches.
    std::set<double> points{0.0, tables->sequence_length};
    for (rmx_size_t e = 0; e < tables->edges.num_rows; e++) {
        points.insert(tables->edges.left[e]);
        points.insert(tables->edges.right[e]);
    }
    return std::vector<double>(points.begin(), points.end());
}

} // namespace

// This order also decides which segments count as the same in the set that naive_ibd fills, so it
// must compare every field.
bool NaiveIbdSegment::operator<(const NaiveIbdSegment &o) const {
    return std::tie(a, b, left, right, node) < std::tie(o.a, o.b, o.left, o.right, o.node);
}
bool NaiveIbdSegment::operator==(const NaiveIbdSegment &o) const {
    return std::tie(a, b, left, right, node) == std::tie(o.a, o.b, o.left, o.right, o.node);
}

// For each piece and each pair, finds the common ancestor, then narrows the segment to the edges
// on both paths. The segment can therefore be wider than the piece it was found from.
std::vector<NaiveIbdSegment> naive_ibd(const rmx_table_collection_t *tables,
                                       const std::vector<rmx_id_t> &set, bool between,
                                       double min_span, double max_time) {
    const rmx_size_t N = tables->nodes.num_rows;
    const double L = tables->sequence_length;
    const double *time = tables->nodes.time;
    const rmx_edge_table_t &edges = tables->edges;
    const auto points = breakpoints(tables);
    std::set<NaiveIbdSegment> found;
    std::vector<rmx_id_t> searched;
    // Ids are collected in increasing order, which gives a < b for each pair taken below.
    for (rmx_size_t u = 0; u < N; u++) {
        if (set[u] != RMX_NULL) {
            searched.push_back(static_cast<rmx_id_t>(u));
        }
    }
    for (size_t k = 0; k + 1 < points.size(); k++) {
        // No edge starts or ends inside a piece, so the tree at its midpoint is the tree of the
        // whole piece.
        const double x = (points[k] + points[k + 1]) / 2;
        std::vector<rmx_id_t> parent(N, RMX_NULL);
        std::vector<double> eleft(N, 0), eright(N, L);
        for (rmx_size_t e = 0; e < edges.num_rows; e++) {
            if (edges.left[e] <= x && x < edges.right[e]) {
                parent[edges.child[e]] = edges.parent[e];
                eleft[edges.child[e]] = edges.left[e];
                eright[edges.child[e]] = edges.right[e];
            }
        }
        for (size_t i = 0; i < searched.size(); i++) {
            for (size_t j = i + 1; j < searched.size(); j++) {
                const rmx_id_t a = searched[i];
                const rmx_id_t b = searched[j];
                if (between && set[a] == set[b]) {
                    continue;
                }
                // Both paths include their starting node, so when a is itself an ancestor of b the
                // common ancestor is a.
                std::set<rmx_id_t> above_b;
                for (rmx_id_t v = b; v != RMX_NULL; v = parent[v]) {
                    above_b.insert(v);
                }
                rmx_id_t mrca = RMX_NULL;
                // Climbing from a, the first node also above b is the most recent one they share.
                for (rmx_id_t v = a; v != RMX_NULL; v = parent[v]) {
                    if (above_b.count(v)) {
                        mrca = v;
                        break;
                    }
                }
                if (mrca == RMX_NULL || time[mrca] > max_time) {
                    continue;
                }
                // Intersects the edge intervals from v up to the common ancestor: edges over [0,
                // 6) and [2, 10) leave [2, 6). When v is that ancestor the loop does not run and
                // the range stays [0, L).
                auto piece = [&](rmx_id_t v, double *l, double *r) {
                    *l = 0;
                    *r = L;
                    for (; v != mrca; v = parent[v]) {
                        *l = std::max(*l, eleft[v]);
                        *r = std::min(*r, eright[v]);
                    }
                };
                double la, ra, lb, rb;
                piece(a, &la, &ra);
                piece(b, &lb, &rb);
                const double l = std::max(la, lb);
                const double r = std::min(ra, rb);
                // The comparisons are strict, so a span of exactly min_span is dropped.
                if (ra - la > min_span && rb - lb > min_span && r - l > min_span) {
                    // A segment is met again in each piece it covers: [0, 5) with a breakpoint at
                    // 2 is found from x = 1 and from x = 3.5, and the set keeps one.
                    found.insert(NaiveIbdSegment{a, b, l, r, mrca});
                }
            }
        }
    }
    return std::vector<NaiveIbdSegment>(found.begin(), found.end());
}

bool NaiveLink::operator<(const NaiveLink &o) const {
    return std::tie(parent, child, left, right) < std::tie(o.parent, o.child, o.left, o.right);
}
bool NaiveLink::operator==(const NaiveLink &o) const {
    return std::tie(parent, child, left, right) == std::tie(o.parent, o.child, o.left, o.right);
}

std::vector<NaiveLink> naive_link_ancestors(const rmx_table_collection_t *tables,
                                            const std::vector<rmx_id_t> &samples,
                                            const std::vector<rmx_id_t> &ancestors) {
    const rmx_size_t N = tables->nodes.num_rows;
    // One flag covers both lists, so a node given as sample and as ancestor counts once.
    std::vector<uint8_t> listed(N, 0);
    for (rmx_id_t u : samples) {
        listed[u] = 1;
    }
    for (rmx_id_t u : ancestors) {
        listed[u] = 1;
    }
    const auto points = breakpoints(tables);
    // Open intervals per (parent, child), extended while they abut.
    std::map<std::pair<rmx_id_t, rmx_id_t>, std::vector<std::pair<double, double>>> links;
    for (size_t k = 0; k + 1 < points.size(); k++) {
        const double x = (points[k] + points[k + 1]) / 2;
        const auto parent = naive_parents_at(tables, x);
        std::vector<uint8_t> has_sample(N, 0);
        for (rmx_id_t s : samples) {
            // A marked node has had its whole path to the root marked already, so the climb can
            // stop there.
            for (rmx_id_t v = s; v != RMX_NULL && !has_sample[v]; v = parent[v]) {
                has_sample[v] = 1;
            }
        }
        for (rmx_size_t v = 0; v < N; v++) {
            if (!listed[v] || !has_sample[v]) {
                continue;
            }
            rmx_id_t u = parent[v];
            // Unlisted nodes are passed over, so a link may stand for several edges in a row.
            while (u != RMX_NULL && !listed[u]) {
                u = parent[u];
            }
            if (u == RMX_NULL) {
                continue;
            }
            auto &intervals = links[{u, static_cast<rmx_id_t>(v)}];
            // Pieces come from left to right, so just the last interval can abut the new one.
            // Exact equality is sound because both ends are copied from points: [0, 2) followed by
            // [2, 5) becomes [0, 5), while a gap starts a new interval.
            if (!intervals.empty() && intervals.back().second == points[k]) {
                intervals.back().second = points[k + 1];
            } else {
                intervals.emplace_back(points[k], points[k + 1]);
            }
        }
    }
    std::vector<NaiveLink> out;
    for (const auto &entry : links) {
        for (const auto &i : entry.second) {
            out.push_back(NaiveLink{entry.first.first, entry.first.second, i.first, i.second});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace rmx_test
