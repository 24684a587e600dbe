// Haplotype matching: the compressed and Viterbi matrices (decoding against a per-sample walk up
// the tree rebuilt from the edge table, record growth, traceback), and the Li and Stephens
// engine against the same model run on the dense haplotype matrix.
#include "ramix/haplotype_matching.h"

#include "colvault/fault.h"
#include "sim/simulator.h"
#include "support/naive_ls.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using rmx_test::TreeSeq;

// ------------------------------------------------------------------ fixtures

std::unique_ptr<TreeSeq> from_tables(rmx_table_collection_t *tables, int ret) {
    auto holder = std::make_unique<TreeSeq>();
    if (ret == 0) {
        // An error code passed in by the caller skips this call, so the check below reports the
        // earlier failure instead of one caused by half-built tables.
        ret = rmx_treeseq_init(&holder->ts, tables, 0);
    }
    // The tables are freed on success and on failure, so callers hand them over and must not touch
    // them again. The returned tree sequence therefore cannot depend on the caller's struct
    // staying alive.
    rmx_table_collection_free(tables);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. Callers have to test the returned pointer for null before using it.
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
    // The finite_sites flag sets this field and both trailing switches of sim::mutate, so a caller
    // gets one of two matching combinations and cannot mix them.
    p.discrete_genome = finite_sites;
    if (ret == 0) {
        ret = sim::coalescent(p, &tables);
    }
    if (ret == 0) {
        // The mutation step gets its own seed derived from the genealogy's seed, so one seed
        // argument reproduces the whole input.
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
    // The generator is asked for no sites, whatever the shape's options say, so the sites the
    // tests see come from the sim::mutate call below.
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
    // Laid out site by site, with entry s * n + j for sample j at site s. The zeros stand for
    // sites without transitions and for samples that have no stored node at or above them.
    std::vector<double> out(num_sites * n, 0.0);
    for (rmx_size_t s = 0; s < num_sites; s++) {
        if (m->num_transitions[s] == 0) {
            continue;
        }
        const rmx_test::NaiveTree tree =
            rmx_test::naive_tree_at(ts->tables, ts->tables->sites.position[s], 1, {});
        for (rmx_size_t j = 0; j < n; j++) {
            std::vector<rmx_id_t> above;
            // The walk starts at the sample itself, so a transition stored right on a sample
            // counts, and it ends at whichever root the sample hangs from. An isolated sample
            // gives a list of one.
            for (rmx_id_t u = ts->samples[j]; u != RMX_NULL; u = tree.parent[u]) {
                above.push_back(u);
            }
            // Scanning from the last transition backwards makes the latest one win. With (root,
            // 0.5) followed by (5, 1.0), sample 5 reads 1.0 and the other samples under that root
            // read 0.5; in the opposite order the root entry would cover sample 5 as well. The k--
            // > 0 form ends correctly for an unsigned counter.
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
    // An op that makes three allocations fails at n = 1, 2 and 3; at n = 4 nothing is left to
    // fail, so the run must succeed and the loop ends. Each attempt starts from scratch, so op has
    // to release what it acquired even when it fails part way. A failed ASSERT leaves only this
    // helper, not the calling test.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = op(false);
        // The flag is read before the injection is switched off, and the injection is switched off
        // before any assertion runs, so that building a gtest message cannot hit the planted
        // failure.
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
    // One generator with a fixed seed runs through all inputs, so adding an input or an extra draw
    // changes the random transitions of everything after it.
    std::mt19937_64 rng(5);
    for (const auto &input : inputs) {
        ASSERT_NE(input, nullptr);
        const rmx_treeseq_t *ts = &input->ts;
        const rmx_size_t num_sites = input->num_sites();
        const rmx_size_t n = input->num_samples();
        for (rmx_size_t block_size : {rmx_size_t{0}, rmx_size_t{64}}) {
            rmx_compressed_matrix_t m;
            ASSERT_EQ(rmx_compressed_matrix_init(&m, ts, block_size, 0), 0);
            // The second round works on the matrix that the first one cleared, so rows or memory
            // left behind by the clear would show up in its decode.
            for (int round = 0; round < 2; round++) {
                for (rmx_size_t s = 0; s < num_sites; s++) {
                    // Leave some sites unstored; store others twice.
                    const int stores = static_cast<int>(rng() % 3);
                    const rmx_test::NaiveTree tree =
                        rmx_test::naive_tree_at(ts->tables, ts->tables->sites.position[s], 1, {});
                    std::vector<rmx_id_t> candidates;
                    // Only nodes with samples below them qualify, because decode rejects a row
                    // that names a node without any, as the Errors test shows. The loop stops one
                    // short of the array, which keeps its last entry out of the candidates.
                    for (rmx_size_t u = 0; u + 1 < tree.num_samples.size(); u++) {
                        if (tree.num_samples[u] > 0) {
                            candidates.push_back(static_cast<rmx_id_t>(u));
                        }
                    }
                    // The test for an empty list also protects the modulo below, which would
                    // otherwise divide by zero. When a site is stored twice, the second call
                    // replaces the first row.
                    for (int k = 0; k < stores && !candidates.empty(); k++) {
                        // One to five transitions per row, drawn with repetition and in no
                        // particular tree order. A row can name the same node twice or put an
                        // ancestor after its descendant, which is where the rule that the last one
                        // wins matters.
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
                // Stored values are never negative, so an entry that decode failed to write would
                // keep its -1 and differ from the naive result.
                std::vector<double> decoded(num_sites * n, -1);
                ASSERT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()), 0);
                // Exact equality is right here: the naive side hands back stored doubles without
                // doing arithmetic on them, so no rounding can excuse a difference.
                EXPECT_EQ(decoded, naive_decode(ts, &m));
                rmx_compressed_matrix_clear(&m);
                for (rmx_size_t s = 0; s < num_sites; s++) {
                    EXPECT_EQ(m.num_transitions[s], 0u);
                    EXPECT_EQ(m.normalisation_factor[s], 0.0);
                }
            }
            rmx_compressed_matrix_free(&m);
            // The second call gets a matrix that is already freed, so free has to leave the struct
            // in a state that it accepts again.
            rmx_compressed_matrix_free(&m);
        }
    }
}

// The checks build on each other through one matrix: it is decoded while empty, then refused
// stores must leave it untouched, then site 1 gets a good row, and finally site 0 gets rows that
// only decode can reject. The printed state at the end shows the rows left by the last stores.
TEST(CompressedMatrix, Errors) {
    // Node 3 is in the tree but has no samples below it; node 4 has no edges at all.
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 10;
    // The two samples become nodes 0 and 1 at time 0. The three rows added after them become node
    // 2, the root at time 2, and nodes 3 and 4 at time 1.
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
    // Two sites times two samples. The -1 fill has to be overwritten with zeros even though no row
    // has been stored yet.
    std::vector<double> decoded(4, -1);
    ASSERT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()), 0);
    EXPECT_EQ(decoded, std::vector<double>(4, 0.0));

    rmx_value_transition_t root = {2, 0, 0.5};
    // The valid site ids are 0 and 1, so these are the nearest ones outside on either side. The
    // node loop below does the same around ids 0 to 4.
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
    // Site 0 comes first and still reads zero, so the refused stores above wrote nothing there.
    // The root's 0.5 at site 1 reaches both samples.
    EXPECT_EQ(decoded, (std::vector<double>{0, 0, 0.5, 0.5}));
    // Both nodes have valid ids, so the store accepts them. Only decode, which needs the samples
    // below each node, finds that there are none. The second pass of the loop replaces the row of
    // the first, which is why the text below shows node 4 and not node 3.
    for (rmx_id_t node : {3, 4}) {
        rmx_value_transition_t t[2] = {root, {node, 1, 0.25}};
        ASSERT_EQ(rmx_compressed_matrix_store_site(&m, 0, 1, 2, t), 0);
        EXPECT_EQ(rmx_compressed_matrix_decode(&m, decoded.data()),
                  RMX_ERR_BAD_COMPRESSED_MATRIX_NODE);
    }

    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_compressed_matrix_print_state(&m, out); });
    EXPECT_NE(text.find("num_sites = 2\n"), std::string::npos) << text;
    // The row reads as the site, its normalisation factor 3, the number of transitions and then
    // the pairs of node and value.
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
        // Free also runs when init itself failed, so init must leave behind a struct that free can
        // handle.
        rmx_compressed_matrix_free(&mm);
        return ret;
    });
}

// ------------------------------------------------------------------ Viterbi matrix

TEST(ViterbiMatrix, RecordCapacityFollowsBlockSize) {
    // The expected capacity is the block size divided by 12, rounded down but never below 1: 25
    // gives 2, 1200 gives 100, and 1 and 11 both give 1. A block size of 0 selects a default.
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
        // A new matrix already holds one record at index 0 with site -1, a placeholder that
        // belongs to no site. Added records start at index 1, so every count is one higher than
        // the number of additions.
        EXPECT_EQ(vm.num_recomb_records, 1u);
        EXPECT_EQ(vm.recombination_required[0].site, -1);
        // A capacity of 1 is already used up by the placeholder, so the very first addition has to
        // grow the array.
        if (c.block_size == 12) {
            // The sites k / 3 never decrease, which keeps the records in site order, and every
            // even k is marked as requiring recombination.
            for (rmx_size_t k = 1; k <= 20; k++) {
                ASSERT_EQ(
                    rmx_viterbi_matrix_add_recombination_required(
                        &vm, static_cast<rmx_id_t>(k / 3), static_cast<rmx_id_t>(k), k % 2 == 0),
                    0);
                // Capacity doubles, so it should be the smallest power of two that holds k
                // additions plus the placeholder. For k = 3 that is 4 records and capacity 4; for
                // k = 4 it is 5 records and capacity 8; for k = 20 it is 21 and 32.
                rmx_size_t expected = 1;
                while (expected < k + 1) {
                    expected *= 2;
                }
                EXPECT_EQ(vm.max_recomb_records, expected);
            }
            EXPECT_EQ(vm.num_recomb_records, 21u);
            // With the placeholder at index 0, addition k sits at index k, so index 7 holds node 7
            // and site 7 / 3 = 2.
            EXPECT_EQ(vm.recombination_required[7].node, 7);
            EXPECT_EQ(vm.recombination_required[7].site, 2);
            const std::string text =
                rmx_test::printed([&](FILE *out) { rmx_viterbi_matrix_print_state(&vm, out); });
            // Searching backwards from position 0 can only match at the start, so this checks a
            // prefix. Site 0 received k = 1 and k = 2, printed as the node and whether
            // recombination is required.
            EXPECT_EQ(text.rfind("viterbi_matrix\nnum_recomb_records = 21\n"
                                 "max_recomb_records = 32\n0\t[(1, 0) (2, 1) ]\n",
                                 0),
                      0u)
                << text;
            EXPECT_NE(text.find("Compressed matrix for"), std::string::npos);
            // Clearing goes back to the placeholder alone but keeps the grown array, so a reused
            // matrix does not have to grow again.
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
        // Starting from capacity 1, the four additions grow the array to 2, 4 and 8, so the
        // failing allocation lands in init and in several separate growths.
        for (int k = 0; ret == 0 && k < 4; k++) {
            ret = rmx_viterbi_matrix_add_recombination_required(&vm, 0, k, true);
        }
        rmx_viterbi_matrix_free(&vm);
        return ret;
    });
}

// The matrix is filled by hand so that the right path is known without running the engine: one
// sample is best everywhere and no record asks for a switch. The same matrix is then cleared and
// filled badly to reach the error returns.
TEST(ViterbiMatrix, TracebackWithoutRecombinationStaysOnOneSample) {
    auto input = coalescent(8, 20, 0.05, 0.5, 4, false);
    ASSERT_NE(input, nullptr);
    const rmx_treeseq_t *ts = &input->ts;
    const rmx_size_t num_sites = input->num_sites();
    // Several sites spread over more than one tree are needed, since otherwise the traceback would
    // never have to carry its sample across a change of tree.
    ASSERT_GT(num_sites, 3u);
    ASSERT_GT(ts->num_trees, 1u);
    rmx_viterbi_matrix_t vm;
    ASSERT_EQ(rmx_viterbi_matrix_init(&vm, ts, 0, 0), 0);
    std::vector<rmx_id_t> path(num_sites, 99);
    // Nothing has been stored yet, so there is no best sample to start from and the call has to
    // say so instead of filling the path.
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_NULL_VITERBI_MATRIX);

    // Every site: the root of each tree at value 0.5, sample 5 alone at 1 (the best), with a
    // record at every root that never requires recombination.
    rmx_tree_t tree;
    ASSERT_EQ(rmx_tree_init(&tree, ts, 0), 0);
    // The tree calls return 1 while they stand on a tree, so the loop ends both after the last
    // tree and on an error. Trees come from left to right, which adds the records in site order.
    for (int ret = rmx_tree_first(&tree); ret == 1; ret = rmx_tree_next(&tree)) {
        for (rmx_size_t k = 0; k < tree.sites_length; k++) {
            const rmx_id_t s = tree.sites[k].id;
            std::vector<rmx_value_transition_t> t;
            // Roots are siblings of one another, so following right_sib from the leftmost root
            // visits them all.
            for (rmx_id_t r = rmx_tree_get_left_root(&tree); r != RMX_NULL; r = tree.right_sib[r]) {
                t.push_back({r, 0, 0.5});
                ASSERT_EQ(rmx_viterbi_matrix_add_recombination_required(&vm, s, r, false), 0);
            }
            // Sample 5 must come after the roots: the last transition at or above a sample wins,
            // and a root stored later would pull sample 5 back to 0.5.
            t.push_back({5, 1, 1.0});
            ASSERT_EQ(rmx_viterbi_matrix_add_recombination_required(&vm, s, 5, false), 0);
            ASSERT_EQ(rmx_compressed_matrix_store_site(&vm.matrix, s, 1, t.size(), t.data()), 0);
        }
    }
    rmx_tree_free(&tree);
    ASSERT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), 0);
    // Sample 5 has the highest value at the last site, and no record on the way back demands a
    // switch, so it has to fill the whole path.
    EXPECT_EQ(path, std::vector<rmx_id_t>(num_sites, 5));

    with_failing_allocations([&](bool) { return rmx_viterbi_matrix_traceback(&vm, path.data()); });

    // Rows stored by hand without the records that say where the values came from, or with
    // records naming no node of the tree sequence, are refused rather than followed.
    rmx_viterbi_matrix_clear(&vm);
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_NULL_VITERBI_MATRIX);
    const rmx_value_transition_t sample = {5, 0, 1.0};
    for (rmx_size_t s = 0; s < num_sites; s++) {
        ASSERT_EQ(
            rmx_compressed_matrix_store_site(&vm.matrix, static_cast<rmx_id_t>(s), 1, 1, &sample),
            0);
    }
    // The rows name a best sample, but after the clear only the placeholder record is left, so
    // nothing says whether that sample was reached by staying or by switching.
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_BAD_PARAM_VALUE);
    // Traceback works from the last site towards the first, so a single bad record at the last
    // site is enough for it to be met.
    ASSERT_EQ(rmx_viterbi_matrix_add_recombination_required(
                  &vm, static_cast<rmx_id_t>(num_sites - 1), 1000, false),
              0);
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vm, path.data()), RMX_ERR_NODE_OUT_OF_BOUNDS);
    rmx_viterbi_matrix_free(&vm);
}

// ------------------------------------------------------------------ the engine

const char *const zero_one[] = {"0", "1", nullptr};
// Queries and haplotypes refer to alleles by their index in such a list, so here 2 means G, and -1
// stands for missing. The null pointer marks the end.
const char *const acgt[] = {"A", "C", "G", "T", nullptr};

// Owns an engine for the length of a scope. A constructor cannot return a code, so it is kept in
// init_ret, which tests check before using hmm. The destructor frees hmm even after a failed init,
// so init must leave it in a state fit for freeing. Copying is disabled because two owners would
// free the same memory.
struct Engine {
    rmx_ls_hmm_t hmm;
    int init_ret;
    Engine(const rmx_treeseq_t *ts, const std::vector<double> &r, const std::vector<double> &mu,
           rmx_flags_t options) {
        // Several tests pass temporary rate vectors that are gone once the constructor returns,
        // yet run the engine afterwards, so init must not hold on to these pointers.
        init_ret = rmx_ls_hmm_init(&hmm, ts, r.data(), mu.data(), options);
    }
    ~Engine() { rmx_ls_hmm_free(&hmm); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
};

// Owns a compressed matrix. The zero fill lets the destructor run even if no pass ever initialised
// m. A pass called with options 0 initialises the matrix itself, whereas RMX_NO_INIT needs one
// that has been initialised before.
struct Compressed {
    rmx_compressed_matrix_t m;
    Compressed() { std::memset(&m, 0, sizeof(m)); }
    ~Compressed() { rmx_compressed_matrix_free(&m); }
    Compressed(const Compressed &) = delete;
    Compressed &operator=(const Compressed &) = delete;
};

// The same arrangement for a Viterbi matrix: zeroed first, initialised by the pass or by hand, and
// freed once at the end of the scope.
struct Viterbi {
    rmx_viterbi_matrix_t m;
    Viterbi() { std::memset(&m, 0, sizeof(m)); }
    ~Viterbi() { rmx_viterbi_matrix_free(&m); }
    Viterbi(const Viterbi &) = delete;
    Viterbi &operator=(const Viterbi &) = delete;
};

std::vector<double> decoded(const rmx_compressed_matrix_t *m) {
    std::vector<double> values(m->num_sites * m->num_samples);
    EXPECT_EQ(rmx_compressed_matrix_decode(m, values.data()), 0);
    return values;
}

// Returns a copy, so a test can alter single factors, as the backward checks do, without touching
// the matrix.
std::vector<double> factors(const rmx_compressed_matrix_t *m) {
    return std::vector<double>(m->normalisation_factor, m->normalisation_factor + m->num_sites);
}

// a == b within tol relative to the larger magnitude (absolute below 1); an empty string or
// where they first differ.
std::string compare(const std::vector<double> &a, const std::vector<double> &b, double tol) {
    if (a.size() != b.size()) {
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    }
    for (size_t k = 0; k < a.size(); k++) {
        // With tol 1e-3, 1000 and 1000.5 agree because about 1.0005 is allowed, while 2 and 2.5 do
        // not because only 0.0025 is. The floor of 1 keeps tiny values from demanding an
        // impossibly small difference.
        const double scale = std::max({1.0, std::fabs(a[k]), std::fabs(b[k])});
        // Written as a negated <= so that NaN counts as a difference. Every comparison with NaN is
        // false, and a plain > would let it pass as equal.
        if (!(std::fabs(a[k] - b[k]) <= tol * scale)) {
            return "entry " + std::to_string(k) + ": " + std::to_string(a[k]) + " vs " +
                   std::to_string(b[k]);
        }
    }
    return "";
}

// A query that copies a random sample, switching sample, mismatching and going missing at the
// given rates.
std::vector<int32_t> random_query(const rmx_test::NaiveLsModel &m, std::mt19937_64 &rng,
                                  double p_switch, double p_mismatch, double p_missing) {
    std::uniform_real_distribution<double> unif(0, 1);
    std::vector<int32_t> q(m.num_sites);
    // Without samples there is nothing to copy and the modulo below would divide by zero, so the
    // query stays all zeros.
    if (m.num_samples == 0) {
        return q;
    }
    rmx_size_t j = rng() % m.num_samples;
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        // The new sample is drawn from all of them, the current one included, so the true switch
        // rate is slightly below p_switch.
        if (unif(rng) < p_switch) {
            j = rng() % m.num_samples;
        }
        int32_t a = m.haplotypes[s * m.num_samples + j];
        const int k = m.num_alleles[s];
        if (unif(rng) < p_mismatch) {
            // The offset runs from 1 to k - 1, so the result always differs from a. With k = 4 and
            // a = 2 the draws 0, 1 and 2 give 3, 0 and 1; with k = 2 the allele flips. This needs
            // at least two alleles.
            a = static_cast<int32_t>((a + 1 + static_cast<int>(rng() % (k - 1))) % k);
        }
        // Decided last, so a missing entry replaces a copied or mismatched allele alike.
        if (unif(rng) < p_missing) {
            a = -1;
        }
        q[s] = a;
    }
    return q;
}

// One setting of the model's two rates, with a name for failure messages. A negative mu is handled
// like a negative r: check_against_naive then draws a separate value below 0.2 for each site.
struct Rates {
    const char *name;
    double r; // negative: random per site
    double mu;
};

// Runs forward, backward and Viterbi for every query on one engine (reused across queries and
// with matrices reused through RMX_NO_INIT) and compares with the naive model: matrices,
// factors, impossibility, and the likelihood of the traced path.
void check_against_naive(const rmx_treeseq_t *ts, bool use_acgt, const Rates &rates,
                         uint32_t precision, double tol, uint64_t seed, int num_queries,
                         const std::string &context) {
    SCOPED_TRACE(context + " rates " + rates.name);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unif(0, 1);
    rmx_test::NaiveLsModel m;
    m.num_sites = ts->tables->sites.num_rows;
    m.num_samples = ts->num_samples;
    m.precision = precision;
    // The dense haplotypes are taken from the tree sequence with the same alphabet as the engine
    // gets below. If the two choices differed, allele numbers would mean different letters on the
    // two sides.
    ASSERT_TRUE(rmx_test::naive_ls_haplotypes(ts, use_acgt ? acgt : zero_one, &m.haplotypes));
    for (rmx_size_t s = 0; s < m.num_sites; s++) {
        m.recombination_rate.push_back(rates.r < 0 ? unif(rng) * 0.2 : rates.r);
        m.mutation_rate.push_back(rates.mu < 0 ? unif(rng) * 0.2 : rates.mu);
        m.num_alleles.push_back(use_acgt ? 4 : 2);
    }
    Engine engine(ts, m.recombination_rate, m.mutation_rate, use_acgt ? RMX_ALLELES_ACGT : 0);
    ASSERT_EQ(engine.init_ret, 0);
    rmx_ls_hmm_set_precision(&engine.hmm, precision);
    Compressed fwd, bwd;
    Viterbi vit;
    for (int q = 0; q < num_queries; q++) {
        SCOPED_TRACE("query " + std::to_string(q));
        // The remainders mix the kinds of query. Query 0 is an exact copy of one sample; query 1
        // may switch and mismatch; query 2 only switches; query 3 stays on one sample but has
        // mismatches and about a fifth of its sites missing.
        const double p_switch = q % 3 == 0 ? 0 : 0.05;
        const double p_mismatch = q % 2 == 0 ? 0 : 0.05;
        const double p_missing = q % 4 == 3 ? 0.2 : 0;
        const std::vector<int32_t> query = random_query(m, rng, p_switch, p_mismatch, p_missing);
        // The first query lets each pass initialise its matrix. Later ones write into the same
        // matrices, so anything left from an earlier query would show up as a difference.
        const rmx_flags_t no_init = q == 0 ? 0 : RMX_NO_INIT;

        const rmx_test::NaiveLsMatrix naive_fwd = rmx_test::naive_ls_forward(m, query);
        int ret = rmx_ls_hmm_forward(&engine.hmm, query.data(), &fwd.m, no_init);
        // Checked before looking at the result, because the engine must drop its working
        // transitions on a failed match too; the next query starts from them.
        EXPECT_EQ(engine.hmm.num_transitions, 0u);
        // Happens, for example, when the mutation rate is 0 and the query has an allele that no
        // sample carries. Viterbi has to reach the same verdict as forward.
        if (naive_fwd.impossible) {
            ASSERT_EQ(ret, RMX_ERR_MATCH_IMPOSSIBLE);
            ret = rmx_ls_hmm_viterbi(&engine.hmm, query.data(), &vit.m, no_init);
            ASSERT_EQ(ret, RMX_ERR_MATCH_IMPOSSIBLE);
            // Forward and Viterbi have had their matrices initialised by now, but backward is
            // skipped for this query. Without this, query 1 would pass an uninitialised bwd with
            // RMX_NO_INIT.
            if (q == 0) {
                // Later queries reuse the matrices.
                ASSERT_EQ(rmx_compressed_matrix_init(&bwd.m, ts, 0, 0), 0);
            }
            continue;
        }
        ASSERT_EQ(ret, 0) << rmx_strerror(ret);
        EXPECT_EQ(compare(decoded(&fwd.m), naive_fwd.values, tol), "") << "forward";
        EXPECT_EQ(compare(factors(&fwd.m), naive_fwd.normalisation_factor, tol), "")
            << "forward factors";

        const rmx_test::NaiveLsMatrix naive_bwd =
            rmx_test::naive_ls_backward(m, query, naive_fwd.normalisation_factor);
        // Backward scales by the factors that forward found, so forward must have succeeded on the
        // same query first. The naive side uses its own factors, which were compared with these
        // just above.
        ret = rmx_ls_hmm_backward(&engine.hmm, query.data(), fwd.m.normalisation_factor, &bwd.m,
                                  no_init);
        ASSERT_EQ(ret, 0) << rmx_strerror(ret);
        EXPECT_EQ(compare(decoded(&bwd.m), naive_bwd.values, tol), "") << "backward";

        const rmx_test::NaiveLsMatrix naive_vit = rmx_test::naive_ls_viterbi(m, query);
        ret = rmx_ls_hmm_viterbi(&engine.hmm, query.data(), &vit.m, no_init);
        ASSERT_FALSE(naive_vit.impossible);
        ASSERT_EQ(ret, 0) << rmx_strerror(ret);
        EXPECT_EQ(compare(decoded(&vit.m.matrix), naive_vit.values, tol), "") << "viterbi";
        EXPECT_EQ(compare(factors(&vit.m.matrix), naive_vit.normalisation_factor, tol), "")
            << "viterbi factors";

        std::vector<rmx_id_t> path(m.num_sites);
        ASSERT_EQ(rmx_viterbi_matrix_traceback(&vit.m, path.data()), 0);
        std::vector<rmx_size_t> path_index;
        for (rmx_id_t u : path) {
            // The path lists node ids, while the naive model counts samples, so each id goes
            // through sample_index_map. A node that is not a sample would be no valid copying
            // source.
            ASSERT_TRUE(u >= 0 && ts->sample_index_map[u] != RMX_NULL) << u;
            path_index.push_back(static_cast<rmx_size_t>(ts->sample_index_map[u]));
        }
        // The path is judged by its likelihood and not against a naive path, because several paths
        // can be equally likely and either side may pick another one.
        const double best = rmx_test::naive_ls_max_log_likelihood(m, query);
        const double got = rmx_test::naive_ls_path_log_likelihood(m, query, path_index);
        ASSERT_TRUE(std::isfinite(best));
        // Rounded values may tie or swap paths whose likelihoods differ by less than the
        // rounding; unrounded, the traced path is a most likely one.
        const double path_tol = precision > 21 ? 1e-9 : 1e-3;
        // The allowance grows with the size of the log likelihood: at a best value of -200 and a
        // path_tol of 1e-3, a gap of 0.2 still passes.
        EXPECT_NEAR(got, best, path_tol * std::max(1.0, std::fabs(best))) << "path likelihood";
    }
}

// Covers both rates at zero, each one alone at zero, large values and, through -1, random values
// per site. With neither recombination nor mutation, only a query that agrees with some single
// sample wherever it is not missing can match, so this case leads into the impossible branch.
const std::vector<Rates> &rate_cases() {
    static const std::vector<Rates> cases = {
        {"typical", 0.01, 0.01},  {"no recombination", 0, 0.05},
        {"no mutation", 0.05, 0}, {"neither", 0, 0},
        {"high", 0.5, 0.3},       {"per site", -1, -1},
    };
    return cases;
}

TEST(LsHmm, MatchesNaiveOnCoalescentGenealogies) {
    for (uint64_t seed = 1; seed <= 4; seed++) {
        for (bool finite : {false, true}) {
            // Seeds 1 to 4 give 13, 16, 19 and 22 samples. The finite flag selects the ACGT states
            // here and the ACGT alphabet in the check below, and the two must agree.
            auto input = coalescent(10 + 3 * static_cast<uint32_t>(seed), 40, 0.02,
                                    finite ? 0.04 : 0.08, seed, finite);
            ASSERT_NE(input, nullptr);
            for (const Rates &rates : rate_cases()) {
                check_against_naive(&input->ts, finite, rates, 22, 1e-9, seed, 8,
                                    "seed " + std::to_string(seed) +
                                        (finite ? " finite" : " infinite"));
            }
        }
    }
}

TEST(LsHmm, MatchesNaiveOnAwkwardShapes) {
    // Internal samples, several roots, unary nodes, nodes without samples, empty stretches.
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 3; seed++) {
            rmx_test::RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto input = awkward(o, 0.01);
            ASSERT_NE(input, nullptr);
            for (const Rates &rates : rate_cases()) {
                // Four queries per setting are the fewest that include query 3, the first one with
                // missing sites.
                check_against_naive(&input->ts, true, rates, 22, 1e-9, seed, 4,
                                    shape.name + " seed " + std::to_string(seed));
            }
        }
    }
}

TEST(LsHmm, MatchesNaiveWhenManyTreesPassWithoutSites) {
    // Every edge change between two sites may leave a transition behind: with many unary
    // nodes and hundreds of trees between sites, more than the first slot capacity.
    int grown = 0;
    for (uint64_t seed = 1; seed <= 6; seed++) {
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        // Two leaf samples under 40 internal nodes leave long chains of unary nodes, and 300
        // intervals with frequent changes give many trees. The very low mutation rate further down
        // keeps sites rare in between.
        o.num_leaf_samples = 2;
        o.internal_sample_prob = 0;
        o.num_internal = 40;
        o.num_intervals = 300;
        o.sequence_length = 1000;
        o.change_prob = 0.6;
        o.detach_prob = 0.05;
        o.gap_prob = 0;
        auto input = awkward(o, 0.00001);
        ASSERT_NE(input, nullptr);
        ASSERT_GT(input->ts.num_trees, 100u);
        for (const Rates &rates : rate_cases()) {
            check_against_naive(&input->ts, true, rates, 22, 1e-9, seed, 2,
                                "seed " + std::to_string(seed));
        }
        const rmx_size_t num_sites = input->num_sites();
        Engine e(&input->ts, std::vector<double>(num_sites, 0.1),
                 std::vector<double>(num_sites, 0.1), RMX_ALLELES_ACGT);
        ASSERT_EQ(e.init_ret, 0);
        // Read before any pass has run, from a new engine, so that growth during this single
        // forward pass can be told apart from growth in the checks above.
        const rmx_size_t capacity = e.hmm.max_transitions;
        std::vector<int32_t> h(num_sites, -1);
        Compressed fwd;
        ASSERT_EQ(rmx_ls_hmm_forward(&e.hmm, h.data(), &fwd.m, 0), 0);
        // Adds 1 for each seed whose pass ended with a larger capacity. Growth depends on the
        // random trees, so the test asks for it in at least one seed and not in every one.
        grown += e.hmm.max_transitions > capacity;
    }
    EXPECT_GT(grown, 0);
}

TEST(LsHmm, RoundedValuesMatchTheNaiveModelRoundedAlike) {
    // Default precision and fewer digits: every normalised value rounded at every site. The
    // naive sums run in another order, so a value that lands on a rounding half may go the
    // other way and carry a difference of a few units of the last digit along.
    for (uint32_t precision : {6u, 4u}) {
        // A hundred units of the last digit kept: 1e-4 for precision 6 and 1e-2 for precision 4.
        const double tol = 100 * std::pow(10.0, -static_cast<double>(precision));
        for (uint64_t seed = 1; seed <= 3; seed++) {
            // Only seed 3 uses finite sites, and the same condition selects the ACGT alphabet
            // below; the two have to change together.
            auto input = coalescent(20, 30, 0.03, 0.05, seed, seed == 3);
            ASSERT_NE(input, nullptr);
            for (const Rates &rates : rate_cases()) {
                check_against_naive(&input->ts, seed == 3, rates, precision, tol, seed, 6,
                                    "precision " + std::to_string(precision) + " seed " +
                                        std::to_string(seed));
            }
        }
    }
}

TEST(LsHmm, ManyDistinctValuesUseWordArrays) {
    // Without rounding, more than 63 distinct values at a site need several words per set.
    auto input = coalescent(400, 20, 0.05, 2.0, 9, true);
    ASSERT_NE(input, nullptr);
    // Three queries at unrounded precision compare the engine with the naive model on this large
    // input before the limits on value sets are tried below.
    check_against_naive(&input->ts, true, {"per site", -1, -1}, 22, 1e-9, 9, 3, "n 400");

    std::mt19937_64 rng(1);
    std::vector<double> r(input->num_sites()), mu(input->num_sites(), 0.01);
    for (double &x : r) {
        // Gives recombination rates from 0 to 0.1998 that vary by site, which helps to keep values
        // from coinciding.
        x = static_cast<double>(rng() % 1000) / 5000;
    }
    Engine engine(&input->ts, r, mu, RMX_ALLELES_ACGT);
    ASSERT_EQ(engine.init_ret, 0);
    rmx_ls_hmm_set_precision(&engine.hmm, 22);
    std::vector<int32_t> query(input->num_sites());
    for (int32_t &q : query) {
        // Random alleles follow no sample, so the samples' values drift apart and many distinct
        // ones build up.
        q = static_cast<int32_t>(rng() % 4);
    }
    Compressed fwd;
    ASSERT_EQ(rmx_ls_hmm_forward(&engine.hmm, query.data(), &fwd.m, 0), 0);
    EXPECT_GT(engine.hmm.max_values, 64u);
    // With fewer words allowed, the same values are too many; the engine stays usable.
    engine.hmm.max_parsimony_words = 1;
    // The failure comes in the middle of a pass, with an engine and a matrix that both hold work
    // from a successful run.
    EXPECT_EQ(rmx_ls_hmm_forward(&engine.hmm, query.data(), &fwd.m, RMX_NO_INIT),
              RMX_ERR_TOO_MANY_VALUES);
    // The limit goes back up before the same engine and matrix are used again, so the next call
    // shows that the failed pass left nothing that blocks it.
    engine.hmm.max_parsimony_words = 256;
    EXPECT_EQ(rmx_ls_hmm_forward(&engine.hmm, query.data(), &fwd.m, RMX_NO_INIT), 0);
    Compressed again;
    Engine fresh(&input->ts, r, mu, RMX_ALLELES_ACGT);
    rmx_ls_hmm_set_precision(&fresh.hmm, 22);
    ASSERT_EQ(rmx_ls_hmm_forward(&fresh.hmm, query.data(), &again.m, 0), 0);
    // Compared exactly: both engines do the same arithmetic in the same order, so any difference
    // would come from state left over by the failed pass.
    EXPECT_EQ(decoded(&fwd.m), decoded(&again.m));
}

// Passes over inputs that break the model or the interface, and what each returns.
TEST(LsHmm, Errors) {
    auto binary = coalescent(10, 30, 0.02, 0.1, 2, false);
    auto letters = coalescent(10, 30, 0.02, 0.05, 2, true);
    auto other = coalescent(10, 30, 0.02, 0.1, 3, false);
    ASSERT_TRUE(binary && letters && other);
    const rmx_size_t num_sites = letters->num_sites();
    // The tests below put a bad value at index 1 and at num_sites / 2, so there must be enough
    // sites for both to exist and not be the first.
    ASSERT_GT(num_sites, 2u);
    std::vector<double> r(num_sites, 0.01), mu(num_sites, 0.01), zero(num_sites, 0);
    std::vector<int32_t> missing(num_sites, -1);

    // Rates are probabilities.
    for (double bad : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
        // Only one entry is bad, and not the first, so init has to look past the start of the
        // array. NaN needs care there, since it is neither below 0 nor above 1.
        std::vector<double> b = r;
        b[1] = bad;
        Engine e1(&letters->ts, b, mu, RMX_ALLELES_ACGT);
        EXPECT_EQ(e1.init_ret, RMX_ERR_BAD_PARAM_VALUE);
        Engine e2(&letters->ts, r, b, RMX_ALLELES_ACGT);
        EXPECT_EQ(e2.init_ret, RMX_ERR_BAD_PARAM_VALUE);
    }

    // States outside the alphabet, either way round.
    struct AlphabetCase {
        const TreeSeq *input;
        rmx_flags_t options;
    };
    for (const AlphabetCase &c :
         std::vector<AlphabetCase>{{letters.get(), 0}, {binary.get(), RMX_ALLELES_ACGT}}) {
        std::vector<double> rr(c.input->num_sites(), 0.01);
        std::vector<int32_t> h(c.input->num_sites(), 0);
        Engine e(&c.input->ts, rr, rr, c.options);
        // The mismatch is not found by init, which succeeds; it surfaces in each pass when the
        // site's states are looked up.
        ASSERT_EQ(e.init_ret, 0);
        Compressed fwd, bwd;
        Viterbi vit;
        EXPECT_EQ(rmx_ls_hmm_forward(&e.hmm, h.data(), &fwd.m, 0), RMX_ERR_ALLELE_NOT_FOUND);
        EXPECT_EQ(rmx_ls_hmm_viterbi(&e.hmm, h.data(), &vit.m, 0), RMX_ERR_ALLELE_NOT_FOUND);
        // The factors are all positive, so the error can only come from the alleles and not from
        // the check on factors.
        std::vector<double> ones(c.input->num_sites(), 1);
        EXPECT_EQ(rmx_ls_hmm_backward(&e.hmm, h.data(), ones.data(), &bwd.m, 0),
                  RMX_ERR_ALLELE_NOT_FOUND);
    }

    // Without mutation, an allele nobody carries cannot be copied; the engine then carries on.
    rmx_test::NaiveLsModel m;
    // Only num_samples is filled in, since the model is used here just to read haplotypes. Their
    // first num_samples entries are the alleles at site 0.
    m.num_samples = letters->num_samples();
    ASSERT_TRUE(rmx_test::naive_ls_haplotypes(&letters->ts, acgt, &m.haplotypes));
    std::vector<int32_t> absent = missing;
    for (int32_t a = 0; a < 4; a++) {
        if (std::find(m.haplotypes.begin(), m.haplotypes.begin() + static_cast<long>(m.num_samples),
                      a) == m.haplotypes.begin() + static_cast<long>(m.num_samples)) {
            absent[0] = a;
        }
    }
    // A precondition of the test: if the samples carried all four alleles at site 0, the query
    // would stay all missing and match.
    ASSERT_NE(absent[0], -1);
    Engine engine(&letters->ts, r, zero, RMX_ALLELES_ACGT);
    ASSERT_EQ(engine.init_ret, 0);
    Compressed fwd, bwd;
    Viterbi vit;
    EXPECT_EQ(rmx_ls_hmm_forward(&engine.hmm, absent.data(), &fwd.m, 0), RMX_ERR_MATCH_IMPOSSIBLE);
    EXPECT_EQ(rmx_ls_hmm_viterbi(&engine.hmm, absent.data(), &vit.m, 0), RMX_ERR_MATCH_IMPOSSIBLE);
    EXPECT_EQ(engine.hmm.num_transitions, 0u);
    // The matrices come from the failed calls above and are used with RMX_NO_INIT, so an
    // impossible match must leave both them and the engine usable. An all-missing query fits every
    // sample, even without mutation.
    ASSERT_EQ(rmx_ls_hmm_forward(&engine.hmm, missing.data(), &fwd.m, RMX_NO_INIT), 0);
    ASSERT_EQ(rmx_ls_hmm_viterbi(&engine.hmm, missing.data(), &vit.m, RMX_NO_INIT), 0);

    // Backward needs positive forward factors.
    ASSERT_EQ(rmx_compressed_matrix_init(&bwd.m, &letters->ts, 0, 0), 0);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        std::vector<double> norm = factors(&fwd.m);
        // Placed in the middle, so backward meets it only after handling the later sites. The good
        // call after the loop then shows that the abandoned passes did no lasting damage.
        norm[num_sites / 2] = bad;
        EXPECT_EQ(
            rmx_ls_hmm_backward(&engine.hmm, missing.data(), norm.data(), &bwd.m, RMX_NO_INIT),
            RMX_ERR_MATCH_IMPOSSIBLE);
    }
    EXPECT_EQ(rmx_ls_hmm_backward(&engine.hmm, missing.data(), fwd.m.normalisation_factor, &bwd.m,
                                  RMX_NO_INIT),
              0);

    // A matrix of another tree sequence is refused with RMX_NO_INIT.
    Compressed foreign;
    Viterbi foreign_vit;
    // Both foreign matrices are properly initialised for a tree sequence with the same number of
    // samples, so a check on that number alone would not tell them apart.
    ASSERT_EQ(rmx_compressed_matrix_init(&foreign.m, &other->ts, 0, 0), 0);
    ASSERT_EQ(rmx_viterbi_matrix_init(&foreign_vit.m, &other->ts, 0, 0), 0);
    EXPECT_EQ(rmx_ls_hmm_forward(&engine.hmm, missing.data(), &foreign.m, RMX_NO_INIT),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(rmx_ls_hmm_backward(&engine.hmm, missing.data(), fwd.m.normalisation_factor,
                                  &foreign.m, RMX_NO_INIT),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(rmx_ls_hmm_viterbi(&engine.hmm, missing.data(), &foreign_vit.m, RMX_NO_INIT),
              RMX_ERR_BAD_PARAM_VALUE);

    // A tree sequence without samples has nobody to copy from.
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 1;
    // The node's flags are 0, so it is not a sample, and the sequence has one site but nobody to
    // carry an allele.
    rmx_node_table_add_row(&tables.nodes, 0, 0, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_site_table_add_row(&tables.sites, 0.5, "0", 1, nullptr, 0);
    ASSERT_EQ(rmx_table_collection_build_index(&tables, 0), 0);
    auto empty = from_tables(&tables, 0);
    ASSERT_NE(empty, nullptr);
    // Init accepts such an input; it is the forward pass that reports the match as impossible.
    Engine nobody(&empty->ts, {0.1}, {0.1}, 0);
    ASSERT_EQ(nobody.init_ret, 0);
    Compressed nf;
    int32_t h = 0;
    EXPECT_EQ(rmx_ls_hmm_forward(&nobody.hmm, &h, &nf.m, 0), RMX_ERR_MATCH_IMPOSSIBLE);
}

TEST(LsHmm, EdgeCases) {
    auto input = coalescent(12, 40, 0.03, 0.1, 6, false);
    ASSERT_NE(input, nullptr);
    const rmx_treeseq_t *ts = &input->ts;
    const rmx_size_t num_sites = input->num_sites();
    const rmx_size_t n = input->num_samples();
    std::vector<int32_t> missing(num_sites, -1), zeros(num_sites, 0);

    // Missing everywhere matches everyone: without recombination every row is flat, one
    // transition at the root.
    {
        Engine e(ts, std::vector<double>(num_sites, 0), std::vector<double>(num_sites, 0.1), 0);
        ASSERT_EQ(e.init_ret, 0);
        Compressed fwd;
        ASSERT_EQ(rmx_ls_hmm_forward(&e.hmm, missing.data(), &fwd.m, 0), 0);
        const std::vector<double> values = decoded(&fwd.m);
        for (rmx_size_t s = 0; s < num_sites; s++) {
            EXPECT_EQ(fwd.m.num_transitions[s], 1u);
            for (rmx_size_t j = 0; j < n; j++) {
                // Every sample reads the same stored transition, so the values must be identical
                // and not merely close.
                EXPECT_EQ(values[s * n + j], values[s * n]);
            }
        }
    }
    // Recombination 1: staying is never better than switching, and a tie counts as a switch.
    // Recombination 0: the path never switches.
    for (double rate : {1.0, 0.0}) {
        Engine e(ts, std::vector<double>(num_sites, rate), std::vector<double>(num_sites, 0.1), 0);
        ASSERT_EQ(e.init_ret, 0);
        Viterbi vit;
        ASSERT_EQ(rmx_ls_hmm_viterbi(&e.hmm, zeros.data(), &vit.m, 0), 0);
        // Each site adds at least one record to the placeholder at index 0, so the count has to
        // exceed the number of sites.
        ASSERT_GT(vit.m.num_recomb_records, num_sites);
        // Starts at 1 to leave out the placeholder. Its site of -1 still serves as the lower bound
        // in the order check for the first real record.
        for (rmx_size_t k = 1; k < vit.m.num_recomb_records; k++) {
            // Without recombination only a value rounded to 0 ties with switching.
            if (rate == 1.0) {
                EXPECT_TRUE(vit.m.recombination_required[k].required) << k;
            }
            EXPECT_GE(vit.m.recombination_required[k].site,
                      vit.m.recombination_required[k - 1].site);
        }
        std::vector<rmx_id_t> path(num_sites);
        ASSERT_EQ(rmx_viterbi_matrix_traceback(&vit.m, path.data()), 0);
        // Any sample may be the best one, so the test only asks that the whole path equals its
        // first entry.
        if (rate == 0.0) {
            EXPECT_EQ(path, std::vector<rmx_id_t>(num_sites, path[0]));
        }
    }
    // No sites: every pass succeeds and writes nothing.
    auto bare = coalescent(6, 10, 0.1, 0, 1, false);
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(bare->num_sites(), 0u);
    // Null pointers are acceptable for the queries, factors and path below because there is no
    // site at which they would be read.
    Engine e(&bare->ts, {}, {}, 0);
    ASSERT_EQ(e.init_ret, 0);
    Compressed fwd, bwd;
    Viterbi vit;
    EXPECT_EQ(rmx_ls_hmm_forward(&e.hmm, nullptr, &fwd.m, 0), 0);
    EXPECT_EQ(rmx_ls_hmm_backward(&e.hmm, nullptr, nullptr, &bwd.m, 0), 0);
    EXPECT_EQ(rmx_ls_hmm_viterbi(&e.hmm, nullptr, &vit.m, 0), 0);
    // With no sites this returns 0 and not the error for a matrix without rows, which applies only
    // when there are sites left unfilled.
    EXPECT_EQ(rmx_viterbi_matrix_traceback(&vit.m, nullptr), 0);
}

TEST(LsHmm, PrintState) {
    auto input = coalescent(5, 10, 0.02, 0.2, 3, false);
    ASSERT_NE(input, nullptr);
    const rmx_size_t num_sites = input->num_sites();
    ASSERT_GT(num_sites, 0u);
    Engine e(&input->ts, std::vector<double>(num_sites, 0.1), std::vector<double>(num_sites, 0.1),
             0);
    ASSERT_EQ(e.init_ret, 0);
    // Printed before any pass, so the text must show zero values and no transitions, while the
    // alleles of site 0 are already listed.
    std::string text = rmx_test::printed([&](FILE *out) { rmx_ls_hmm_print_state(&e.hmm, out); });
    EXPECT_NE(text.find("num_samples     = 5\nnum_values      = 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sites::\n0\t2\t[0,1,]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("transitions::0\n"), std::string::npos) << text;
    Compressed fwd;
    std::vector<int32_t> h(num_sites, 1);
    // After one pass the printed max_values must be 64, which is the starting point that the test
    // with many distinct values has to exceed.
    ASSERT_EQ(rmx_ls_hmm_forward(&e.hmm, h.data(), &fwd.m, 0), 0);
    text = rmx_test::printed([&](FILE *out) { rmx_ls_hmm_print_state(&e.hmm, out); });
    EXPECT_NE(text.find("max_values      = 64\n"), std::string::npos) << text;
}

TEST(LsHmm, AllocationFailures) {
    // A plain genealogy, and one whose transitions outgrow their first capacity.
    std::vector<std::unique_ptr<TreeSeq>> inputs;
    inputs.push_back(coalescent(8, 20, 0.05, 0.2, 5, true));
    // The same settings as in the test with many trees between sites, where forward passes can
    // outgrow the first transition capacity, so that the planted failure can also hit that growth.
    rmx_test::RandomTreesOptions o;
    o.seed = 1;
    o.num_leaf_samples = 2;
    o.internal_sample_prob = 0;
    o.num_internal = 40;
    o.num_intervals = 300;
    o.sequence_length = 1000;
    o.change_prob = 0.6;
    o.detach_prob = 0.05;
    o.gap_prob = 0;
    inputs.push_back(awkward(o, 0.00001));
    for (const auto &input : inputs) {
        ASSERT_NE(input, nullptr);
        const rmx_size_t num_sites = input->num_sites();
        // Both rates are above 0, so no query is impossible and the only error expected here is
        // the planted one.
        std::vector<double> r(num_sites, 0.05), mu(num_sites, 0.02);
        std::vector<int32_t> h(num_sites);
        for (rmx_size_t s = 0; s < num_sites; s++) {
            h[s] = static_cast<int32_t>(s % 4);
        }
        with_failing_allocations([&](bool) {
            rmx_ls_hmm_t hmm;
            rmx_compressed_matrix_t fwd, bwd;
            rmx_viterbi_matrix_t vit;
            // All three matrices are freed at the end of each attempt, including those whose pass
            // was never reached, so they must start as zeros. The engine needs no such fill
            // because its init always runs.
            std::memset(&fwd, 0, sizeof(fwd));
            std::memset(&bwd, 0, sizeof(bwd));
            std::memset(&vit, 0, sizeof(vit));
            std::vector<rmx_id_t> path(num_sites);
            int ret = rmx_ls_hmm_init(&hmm, &input->ts, r.data(), mu.data(), RMX_ALLELES_ACGT);
            if (ret == 0) {
                ret = rmx_ls_hmm_forward(&hmm, h.data(), &fwd, 0);
            }
            if (ret == 0) {
                // Reads the factors out of fwd, which exist only once forward has succeeded; the
                // checks on ret keep this order.
                ret = rmx_ls_hmm_backward(&hmm, h.data(), fwd.normalisation_factor, &bwd, 0);
            }
            if (ret == 0) {
                ret = rmx_ls_hmm_viterbi(&hmm, h.data(), &vit, 0);
            }
            if (ret == 0) {
                ret = rmx_viterbi_matrix_traceback(&vit, path.data());
            }
            rmx_compressed_matrix_free(&fwd);
            rmx_compressed_matrix_free(&bwd);
            rmx_viterbi_matrix_free(&vit);
            rmx_ls_hmm_free(&hmm);
            return ret;
        });
    }
}

} // namespace
