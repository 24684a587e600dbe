#include "support/treeseq_fixtures.h"

namespace rmx_test {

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
    if (ret == 0 && mutation_rate > 0) {
        ret = sim::mutate(&tables, mutation_rate, mutation_seed, finite_sites, finite_sites);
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

} // namespace rmx_test
