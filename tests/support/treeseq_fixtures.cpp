/*
 * Builds tree sequences for tests along one path: initialise a local table collection, fill it
 * from a simulator, the random generator or given rows, and pass it with the current error code to
 * treeseq_from_tables. That function makes the tree sequence and frees the tables, so the builders
 * have no cleanup of their own. Once ret is nonzero the remaining steps are skipped, and the
 * caller receives a null pointer in place of the code.
 */
#include "support/treeseq_fixtures.h"

#include <algorithm>

namespace rmx_test {

// Takes over the tables and frees them whether ret was already an error, the initialisation fails
// or it succeeds, so callers must not use them afterwards. The index is built here, which is why
// builders that only sort their edges need no step for it.
std::unique_ptr<TreeSeq> treeseq_from_tables(rmx_table_collection_t *tables, int ret) {
    auto holder = std::make_unique<TreeSeq>();
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, tables, RMX_TS_INIT_BUILD_INDEXES);
    }
    rmx_table_collection_free(tables);
    return ret == 0 ? std::move(holder) : nullptr;
}

std::unique_ptr<TreeSeq> coalescent_treeseq(const sim::CoalescentParams &params) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = sim::coalescent(params, &tables);
    }
    return treeseq_from_tables(&tables, ret);
}

std::unique_ptr<TreeSeq> mutated_coalescent_treeseq(const sim::CoalescentParams &params,
                                                    double mutation_rate, uint64_t mutation_seed,
                                                    bool finite_sites) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = sim::coalescent(params, &tables);
    }
    // A rate of 0 skips this step and leaves the simulated tables as they are.
    if (ret == 0 && mutation_rate > 0) {
        ret = sim::mutate(&tables, mutation_rate, mutation_seed, finite_sites, finite_sites);
    }
    return treeseq_from_tables(&tables, ret);
}

std::unique_ptr<TreeSeq> mutated_coalescent_treeseq(uint32_t n, double L, double rho,
                                                    double mutation_rate, uint64_t seed,
                                                    uint64_t mutation_seed, bool finite_sites) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rho;
    p.seed = seed;
    // One flag governs both the simulated genome and, through the overload called below, the last
    // two arguments of sim::mutate.
    p.discrete_genome = finite_sites;
    return mutated_coalescent_treeseq(p, mutation_rate, mutation_seed, finite_sites);
}

// Cuts the span from gap_left to gap_right out of each edge. With a gap from 40 to 60, an edge
// from 20 to 80 becomes 20 to 40 and 60 to 80, one from 45 to 55 disappears, and one from 0 to 30
// stays whole. gap_left must not exceed gap_right, or the two pieces would overlap.
std::unique_ptr<TreeSeq> coalescent_with_gap(const sim::CoalescentParams &params, double gap_left,
                                             double gap_right) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = sim::coalescent(params, &tables);
    }
    std::vector<SmallEdge> kept;
    for (rmx_size_t e = 0; ret == 0 && e < tables.edges.num_rows; e++) {
        const SmallEdge edge = {tables.edges.left[e], tables.edges.right[e], tables.edges.parent[e],
                                tables.edges.child[e]};
        if (edge.left < gap_left) {
            kept.push_back({edge.left, std::min(edge.right, gap_left), edge.parent, edge.child});
        }
        if (edge.right > gap_right) {
            kept.push_back({std::max(edge.left, gap_right), edge.right, edge.parent, edge.child});
        }
    }
    if (ret == 0) {
        ret = rmx_edge_table_clear(&tables.edges);
    }
    for (size_t e = 0; ret == 0 && e < kept.size(); e++) {
        const rmx_id_t id = rmx_edge_table_add_row(&tables.edges, kept[e].left, kept[e].right,
                                                   kept[e].parent, kept[e].child, nullptr, 0);
        // A valid id may be positive, so it is turned into 0; otherwise the loop condition would
        // take it for an error.
        ret = id < 0 ? id : 0;
    }
    if (ret == 0) {
        ret = rmx_table_collection_sort(&tables, nullptr, 0);
    }
    return treeseq_from_tables(&tables, ret);
}

std::unique_ptr<TreeSeq> random_treeseq(const RandomTreesOptions &options) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = random_trees(options, &tables);
    }
    return treeseq_from_tables(&tables, ret);
}

// Node u gets id u, so edges name their nodes by position in times, and is_sample must be at least
// as long as times. Edges may be given in any order, since the tables are sorted before use.
std::unique_ptr<TreeSeq> small_treeseq(const std::vector<double> &times,
                                       const std::vector<bool> &is_sample,
                                       const std::vector<SmallEdge> &edges, double L) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    tables.sequence_length = L;
    for (size_t u = 0; ret == 0 && u < times.size(); u++) {
        const rmx_id_t id =
            rmx_node_table_add_row(&tables.nodes, is_sample[u] ? RMX_NODE_IS_SAMPLE : 0, times[u],
                                   RMX_NULL, RMX_NULL, nullptr, 0);
        ret = id < 0 ? id : 0;
    }
    for (size_t e = 0; ret == 0 && e < edges.size(); e++) {
        const rmx_id_t id = rmx_edge_table_add_row(&tables.edges, edges[e].left, edges[e].right,
                                                   edges[e].parent, edges[e].child, nullptr, 0);
        ret = id < 0 ? id : 0;
    }
    if (ret == 0) {
        ret = rmx_table_collection_sort(&tables, nullptr, 0);
    }
    return treeseq_from_tables(&tables, ret);
}

} // namespace rmx_test
