#include "support/naive_table_algorithms.h"

#include <map>

namespace rmx_test {

std::vector<rmx_id_t> naive_parents_at(const rmx_table_collection_t *tables, double x) {
    std::vector<rmx_id_t> parent(tables->nodes.num_rows, RMX_NULL);
    const rmx_edge_table_t &edges = tables->edges;
    for (rmx_size_t e = 0; e < edges.num_rows; e++) {
        if (edges.left[e] <= x && x < edges.right[e]) {
            parent[edges.child[e]] = edges.parent[e];
        }
    }
    return parent;
}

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
            const int k = ++seen[v];
            times[m] = p == RMX_NULL ? t[v] : t[p] - (t[p] - t[v]) * k / (total[v] + 1);
        }
    }
    return times;
}

} // namespace rmx_test
