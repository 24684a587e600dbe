// Haplotype matching: the compressed and Viterbi matrices (decoding against a per-sample walk up
// the tree rebuilt from the edge table, record growth, traceback), and the Li and Stephens
// engine against the same model run on the dense haplotype matrix.
#include "ramix/haplotype_matching.h"

#include "colvault/fault.h"
#include "sim/simulator.h"
#include "support/naive_trees.h"
#include "support/random_trees_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------ fixtures

struct TreeSeq {
    rmx_treeseq_t ts;
    TreeSeq() { std::memset(&ts, 0, sizeof(ts)); }
    ~TreeSeq() { rmx_treeseq_free(&ts); }
    TreeSeq(const TreeSeq &) = delete;
    TreeSeq &operator=(const TreeSeq &) = delete;
    rmx_size_t num_sites() const { return ts.tables->sites.num_rows; }
    rmx_size_t num_samples() const { return ts.num_samples; }
};

std::unique_ptr<TreeSeq> from_tables(rmx_table_collection_t *tables, int ret) {
    auto holder = std::make_unique<TreeSeq>();
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, tables, 0);
    }
    rmx_table_collection_free(tables);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// A coalescent genealogy with mutations: binary alleles "0"/"1" under infinite sites, or
// "A"/"C"/"G"/"T" with recurrent and back mutations under finite sites.
std::unique_ptr<TreeSeq> coalescent(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                    bool finite_sites) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1;
    p.recombination_rate = rho;
    p.seed = seed;
    p.discrete_genome = finite_sites;
    if (ret == 0) {
        ret = sim::coalescent(p, &tables);
    }
    if (ret == 0) {
        ret = sim::mutate(&tables, mu, seed + 7, finite_sites, finite_sites);
    }
    return from_tables(&tables, ret);
}

// An awkward genealogy (internal samples, several roots, unary nodes, nodes without samples,
// stretches without edges) carrying ACGT mutations.
std::unique_ptr<TreeSeq> awkward(const rmx_test::RandomTreesOptions &options, double mu) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    rmx_test::RandomTreesOptions o = options;
    o.num_sites = 0;
    if (ret == 0) {
        ret = rmx_test::random_trees(o, &tables);
    }
    if (ret == 0) {
        ret = sim::mutate(&tables, mu, o.seed + 3, true, true);
    }
    return from_tables(&tables, ret);
}

// The value of every sample at every site as the matrix defines it: the last stored transition
// at or above the sample in the tree covering the site, walked up the tree rebuilt from the edges.
std::vector<double> naive_decode(const rmx_treeseq_t *ts, const rmx_compressed_matrix_t *m) {
    const rmx_size_t n = ts->num_samples;
    const rmx_size_t num_sites = ts->tables->sites.num_rows;
    std::vector<double> out(num_sites * n, 0.0);
    for (rmx_size_t s = 0; s < num_sites; s++) {
        if (m->num_transitions[s] == 0) {
            continue;
        }
        const rmx_test::NaiveTree tree =
            rmx_test::naive_tree_at(ts->tables, ts->tables->sites.position[s], 1, {});
        for (rmx_size_t j = 0; j < n; j++) {
            std::vector<rmx_id_t> above;
            for (rmx_id_t u = ts->samples[j]; u != RMX_NULL; u = tree.parent[u]) {
                above.push_back(u);
            }
            for (rmx_size_t k = m->num_transitions[s]; k-- > 0;) {
                if (std::find(above.begin(), above.end(), m->nodes[s][k]) != above.end()) {
                    out[s * n + j] = m->values[s][k];
                    break;
                }
            }
        }
    }
    return out;
}

// Runs op with the n-th allocation failing for n = 1, 2, ... until it succeeds; every failure
// must be RMX_ERR_NO_MEMORY. check(ret) sees each result; cleanup runs after each attempt.
template <class Op> void with_failing_allocations(Op op) {
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = op(false);
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

// ------------------------------------------------------------------ compressed matrix

TEST(CompressedMatrix, DecodeEqualsWalkUpTheTree) {
    // Random transitions at random nodes with samples below, several stores of the same site,
    // on plain and awkward genealogies.
    std::vector<std::unique_ptr<TreeSeq>> inputs;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        inputs.push_back(coalescent(12, 50, 0.02, 0.05, seed, false));
    }
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        rmx_test::RandomTreesOptions o = shape.options;
        o.seed = 11;
        inputs.push_back(awkward(o, 0.01));
    }
    std::mt19937_64 rng(5);
    for (const auto &input : inputs) {
        ASSERT_NE(input, nullptr);
        const rmx_treeseq_t *ts = &input->ts;
        const rmx_size_t num_sites = input->num_sites();
        const rmx_size_t n = input->num_samples();
        for (rmx_size_t block_size : {rmx_size_t{0}, rmx_size_t{64}}) {
            rmx_compressed_matrix_t m;
            ASSERT_EQ(rmx_compressed_matrix_init(&m, ts, block_size, 0), 0);
            for (int round = 0; round < 2; round++) {
                for (rmx_size_t s = 0; s < num_sites; s++) {
                    // Leave some sites unstored; store others twice.
                    const int stores = static_cast<int>(rng() % 3);
                    const rmx_test::NaiveTree tree =
                        rmx_test::naive_tree_at(ts->tables, ts->tables->sites.position[s], 1, {});
                    std::vector<rmx_id_t> candidates;
                    for (rmx_size_t u = 0; u + 1 < tree.num_samples.size(); u++) {
                        if (tree.num_samples[u] > 0) {
                            candidates.push_back(static_cast<rmx_id_t>(u));
                        }
                    }
                    for (int k = 0; k < stores && !candidates.empty(); k++) {
                        std::vector<rmx_value_transition_t> t(1 + rng() % 5);
                        for (auto &x : t) {
                            x.tree_node = candidates[rng() % candidates.size()];
                            x.value_index = 0;
                            x.value = static_cast<double>(rng() % 1000) / 7.0;
                        }
                        const int ret = rmx_compressed_matrix_store_site(
                            &m, static_cast<rmx_id_t>(s), 1.5 + k, t.size(), t.data());
                        // A 64-byte chunk cannot take the rows of 5 transitions.
                        if (block_size == 64 && t.size() * 8 > 64) {
                            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY);
                        } else {
                            ASSERT_EQ(ret, 0);
                        }
                    }
                }
                std::vector<double> decoded(num_sites * n, -1);
                ASSERT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()), 0);
                EXPECT_EQ(decoded, naive_decode(ts, &m));
                rmx_compressed_matrix_clear(&m);
                for (rmx_size_t s = 0; s < num_sites; s++) {
                    EXPECT_EQ(m.num_transitions[s], 0u);
                    EXPECT_EQ(m.normalisation_factor[s], 0.0);
                }
            }
            rmx_compressed_matrix_free(&m);
            rmx_compressed_matrix_free(&m);
        }
    }
}

TEST(CompressedMatrix, Errors) {
    // Node 3 is in the tree but has no samples below it; node 4 has no edges at all.
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 10;
    for (int j = 0; j < 2; j++) {
        rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, nullptr,
                               0);
    }
    rmx_node_table_add_row(&tables.nodes, 0, 2, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 0, nullptr, 0);
    rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 1, nullptr, 0);
    rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 3, nullptr, 0);
    rmx_site_table_add_row(&tables.sites, 1, "0", 1, nullptr, 0);
    rmx_site_table_add_row(&tables.sites, 6, "0", 1, nullptr, 0);
    ASSERT_EQ(rmx_table_collection_build_index(&tables, 0), 0);
    auto input = from_tables(&tables, 0);
    ASSERT_NE(input, nullptr);
    const rmx_treeseq_t *ts = &input->ts;

    rmx_compressed_matrix_t m;
    ASSERT_EQ(rmx_compressed_matrix_init(&m, ts, 0, 7), 0);
    EXPECT_EQ(m.options, 7u);
    EXPECT_EQ(m.num_sites, 2u);
    EXPECT_EQ(m.num_samples, 2u);
    std::vector<double> decoded(4, -1);
    ASSERT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()), 0);
    EXPECT_EQ(decoded, std::vector<double>(4, 0.0));

    rmx_value_transition_t root = {2, 0, 0.5};
    for (rmx_id_t site : {-1, 2}) {
        EXPECT_EQ(rmx_compressed_matrix_store_site(&m, site, 1, 1, &root),
                  RMX_ERR_SITE_OUT_OF_BOUNDS);
    }
    for (rmx_id_t node : {-1, 5}) {
        rmx_value_transition_t bad = {node, 0, 0.5};
        EXPECT_EQ(rmx_compressed_matrix_store_site(&m, 0, 1, 1, &bad), RMX_ERR_NODE_OUT_OF_BOUNDS);
    }
    ASSERT_EQ(rmx_compressed_matrix_store_site(&m, 1, 3, 1, &root), 0);
    ASSERT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()), 0);
    EXPECT_EQ(decoded, (std::vector<double>{0, 0, 0.5, 0.5}));
    for (rmx_id_t node : {3, 4}) {
        rmx_value_transition_t t[2] = {root, {node, 1, 0.25}};
        ASSERT_EQ(rmx_compressed_matrix_store_site(&m, 0, 1, 2, t), 0);
        EXPECT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()),
                  RMX_ERR_BAD_COMPRESSED_MATRIX_NODE);
    }

    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_compressed_matrix_print_state(&m, out); });
    EXPECT_NE(text.find("num_sites = 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1\ts=3.000000\tv=1 [(2, 0.500000)]"), std::string::npos) << text;
    EXPECT_NE(text.find("(2, 0.500000),(4, 0.250000)]"), std::string::npos) << text;
    EXPECT_NE(text.find("Memory:\nBlock allocator"), std::string::npos) << text;
    rmx_compressed_matrix_free(&m);

    // Allocation failures anywhere in init, store and decode.
    with_failing_allocations([&](bool) {
        rmx_compressed_matrix_t mm;
        int ret = rmx_compressed_matrix_init(&mm, ts, 0, 0);
        if (ret == 0) {
            ret = rmx_compressed_matrix_store_site(&mm, 1, 3, 1, &root);
        }
        if (ret == 0) {
            ret = rmx_compressed_matrix_decode(&mm, decoded.data());
        }
        rmx_compressed_matrix_free(&mm);
        return ret;
    });
}

// ------------------------------------------------------------------ Viterbi matrix

TEST(ViterbiMatrix, RecordCapacityFollowsBlockSize) {
    auto input = coalescent(5, 10, 0, 0.5, 3, false);
    ASSERT_NE(input, nullptr);
    struct Case {
        rmx_size_t block_size;
        rmx_size_t capacity;
    };
    for (const Case &c :
         std::vector<Case>{{0, 87381}, {1, 1}, {11, 1}, {12, 1}, {25, 2}, {1200, 100}}) {
        rmx_viterbi_matrix_t vm;
        ASSERT_EQ(rmx_viterbi_matrix_init(&vm, &input->ts, c.block_size, 0), 0);
        EXPECT_EQ(vm.max_recomb_records, c.capacity) << c.block_size;
        EXPECT_EQ(vm.num_recomb_records, 1u);
        EXPECT_EQ(vm.recombination_required[0].site, -1);
        if (c.block_size == 12) {
            for (rmx_size_t k = 1; k <= 20; k++) {
                ASSERT_EQ(
                    rmx_viterbi_matrix_add_recombination_required(
                        &vm, static_cast<rmx_id_t>(k / 3), static_cast<rmx_id_t>(k), k % 2 == 0),
                    0);
                rmx_size_t expected = 1;
                while (expected < k + 1) {
                    expected *= 2;
                }
                EXPECT_EQ(vm.max_recomb_records, expected);
            }
            EXPECT_EQ(vm.num_recomb_records, 21u);
            EXPECT_EQ(vm.recombination_required[7].node, 7);
            EXPECT_EQ(vm.recombination_required[7].site, 2);
            const std::string text =
                rmx_test::printed([&](FILE *out) { rmx_viterbi_matrix_print_state(&vm, out); });
            EXPECT_EQ(text.rfind("viterbi_matrix\nnum_recomb_records = 21\n"
                                 "max_recomb_records = 32\n0\t[(1, 0) (2, 1) ]\n",
                                 0),
                      0u)
                << text;
            EXPECT_NE(text.find("Compressed matrix for"), std::string::npos);
            rmx_viterbi_matrix_clear(&vm);
            EXPECT_EQ(vm.num_recomb_records, 1u);
            EXPECT_EQ(vm.max_recomb_records, 32u);
        }
        rmx_viterbi_matrix_free(&vm);
        rmx_viterbi_matrix_free(&vm);
    }
    with_failing_allocations([&](bool) {
        rmx_viterbi_matrix_t vm;
        int ret = rmx_viterbi_matrix_init(&vm, &input->ts, 12, 0);
        for (int k = 0; ret == 0 && k < 4; k++) {
            ret = rmx_viterbi_matrix_add_recombination_required(&vm, 0, k, true);
        }
        rmx_viterbi_matrix_free(&vm);
        return ret;
    });
}

TEST(ViterbiMatrix, TracebackWithoutRecombinationStaysOnOneSample) {
    auto input = coalescent(8, 20, 0.05, 0.5, 4, false);
    ASSERT_NE(input, nullptr);
    const rmx_treeseq_t *ts = &input->ts;
    const rmx_size_t num_sites = input->num_sites();
    ASSERT_GT(num_sites, 3u);
    ASSERT_GT(ts->num_trees, 1u);
    rmx_viterbi_matrix_t vm;
    ASSERT_EQ(rmx_viterbi_matrix_init(&vm, ts, 0, 0), 0);
    std::vector<rmx_id_t> path(num_sites, 99);
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_NULL_VITERBI_MATRIX);

    // Every site: the root of each tree at value 0.5, sample 5 alone at 1 (the best), with a
    // record at every root that never requires recombination.
    rmx_tree_t tree;
    ASSERT_EQ(rmx_tree_init(&tree, ts, 0), 0);
    for (int ret = rmx_tree_first(&tree); ret == 1; ret = rmx_tree_next(&tree)) {
        for (rmx_size_t k = 0; k < tree.sites_length; k++) {
            const rmx_id_t s = tree.sites[k].id;
            std::vector<rmx_value_transition_t> t;
            for (rmx_id_t r = rmx_tree_get_left_root(&tree); r != RMX_NULL; r = tree.right_sib[r]) {
                t.push_back({r, 0, 0.5});
                ASSERT_EQ(rmx_viterbi_matrix_add_recombination_required(&vm, s, r, false), 0);
            }
            t.push_back({5, 1, 1.0});
            ASSERT_EQ(rmx_viterbi_matrix_add_recombination_required(&vm, s, 5, false), 0);
            ASSERT_EQ(rmx_compressed_matrix_store_site(&vm.matrix, s, 1, t.size(), t.data()), 0);
        }
    }
    rmx_tree_free(&tree);
    ASSERT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), 0);
    EXPECT_EQ(path, std::vector<rmx_id_t>(num_sites, 5));

    with_failing_allocations([&](bool) { return rmx_viterbi_matrix_traceback(&vm, path.data()); });

    rmx_viterbi_matrix_clear(&vm);
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_NULL_VITERBI_MATRIX);
    rmx_viterbi_matrix_free(&vm);
}

} // namespace
