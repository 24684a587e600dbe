// Statistics: the general engine in its three modes and the summary statistics on it,
// checked against naive computations over simulated genealogies.
#include "ramix/trees.h"

#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct TreeSeq {
    rmx_treeseq_t ts;
    TreeSeq() { std::memset(&ts, 0, sizeof(ts)); }
    ~TreeSeq() { rmx_treeseq_free(&ts); }
    TreeSeq(const TreeSeq &) = delete;
    TreeSeq &operator=(const TreeSeq &) = delete;
    double L() const { return ts.tables->sequence_length; }
    rmx_size_t N() const { return ts.tables->nodes.num_rows; }
};

std::unique_ptr<TreeSeq> simulated(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                   bool finite_sites) {
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rho;
    p.mutation_rate = mu;
    p.finite_sites = finite_sites;
    p.seed = seed;
    rmx_table_collection_t tables;
    auto holder = std::make_unique<TreeSeq>();
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = sim::coalescent(p, &tables);
    }
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, &tables, 0);
    }
    rmx_table_collection_free(&tables);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// ------------------------------------------------------------------ argument checks

TEST(StatChecks, Windows) {
    auto t = simulated(6, 10, 0.1, 0, 1, false);
    ASSERT_TRUE(t);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> windows; // empty: null array
        rmx_size_t num_windows;
        bool full_span;
        int expected;
    };
    const Case cases[] = {
        {{0, 10}, 0, true, RMX_ERR_BAD_NUM_WINDOWS},
        {{}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0, 10}, 1, true, 0},
        {{0, 2.5, 10}, 2, true, 0},
        {{0, 2.5, 10}, 2, false, 0},
        {{0.5, 10}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0, 9.5}, 1, true, RMX_ERR_BAD_WINDOWS},
        {{0.5, 9.5}, 1, false, 0},
        {{-0.5, 9.5}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{0, 10.5}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{0, 5, 5, 10}, 3, true, RMX_ERR_BAD_WINDOWS},
        {{0, 6, 5, 10}, 3, true, RMX_ERR_BAD_WINDOWS},
        {{0, nan, 10}, 2, true, RMX_ERR_BAD_WINDOWS},
        {{nan, 10}, 1, false, RMX_ERR_BAD_WINDOWS},
        {{1, 2}, 1, false, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rmx_treeseq_check_windows(&t->ts, c.num_windows,
                                            c.windows.empty() ? nullptr : c.windows.data(),
                                            c.full_span),
                  c.expected)
            << "case " << (&c - cases);
    }
}

TEST(StatChecks, SampleSets) {
    // Sample nodes 0 and 2; 1 and 3 are not samples; 4 nodes.
    const rmx_id_t map[] = {0, RMX_NULL, 1, RMX_NULL};
    struct Case {
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> sets;
        int expected;
    };
    const Case cases[] = {
        {{}, {}, RMX_ERR_INSUFFICIENT_SAMPLE_SETS},
        {{1}, {0}, 0},
        {{2, 1}, {0, 2, 2}, 0},
        {{2}, {0, 0}, 0}, // duplicates are found when the weights are filled
        {{1, 0}, {0}, RMX_ERR_EMPTY_SAMPLE_SET},
        {{1}, {-1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1}, {4}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1}, {1}, RMX_ERR_BAD_SAMPLES},
        // Visited in order: the first fault met decides.
        {{2, 0}, {1, 0}, RMX_ERR_BAD_SAMPLES},
        {{2, 1}, {0, 7, 1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{1, 1, 0}, {0, 3}, RMX_ERR_BAD_SAMPLES},
        {{1, 0, 1}, {0, 3}, RMX_ERR_EMPTY_SAMPLE_SET},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            rmx_treeseq_check_sample_sets(map, 4, c.sizes.size(), c.sizes.data(), c.sets.data()),
            c.expected)
            << "case " << (&c - cases);
    }
}

} // namespace
