// Tree-level algorithms (Newick output, parsimony, KC distance, edge splitting and haplotype
// extension) checked against independent naive computations over simulated and random
// genealogies, plus the small shapes where each goes wrong first.
#include "ramix/newick.h"
#include "ramix/trees.h"

#include "colvault/fault.h"
#include "sim/simulator.h"
#include "support/naive_tree_algorithms.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using rmx_test::NaiveTree;
using rmx_test::OwnedTables;

namespace {

// ------------------------------------------------------------------ fixtures

struct TreeSeq {
    rmx_treeseq_t ts;
    TreeSeq() { std::memset(&ts, 0, sizeof(ts)); }
    ~TreeSeq() { rmx_treeseq_free(&ts); }
    TreeSeq(const TreeSeq &) = delete;
    TreeSeq &operator=(const TreeSeq &) = delete;
    rmx_treeseq_t *get() { return &ts; }
    const double *time() const { return ts.tables->nodes.time; }
};

struct Tree {
    rmx_tree_t tree;
    Tree() { std::memset(&tree, 0, sizeof(tree)); }
    ~Tree() { rmx_tree_free(&tree); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    rmx_tree_t *get() { return &tree; }
    rmx_tree_t *operator->() { return &tree; }
};

// Builds a tree sequence from tables (copied), failing the test on error.
std::unique_ptr<TreeSeq> build(const rmx_table_collection_t *tables, rmx_flags_t options = 0) {
    auto ts = std::make_unique<TreeSeq>();
    const int ret =
        rmx_treeseq_init(ts->get(), const_cast<rmx_table_collection_t *>(tables), options);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(ts) : nullptr;
}

std::unique_ptr<TreeSeq> coalescent(uint32_t n, double L, double rho, double mu, uint64_t seed,
                                    bool finite_sites = false) {
    OwnedTables t;
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.recombination_rate = rho;
    p.mutation_rate = mu;
    p.seed = seed;
    p.finite_sites = finite_sites;
    p.discrete_genome = finite_sites;
    const int ret = sim::coalescent(p, &t.tc);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? build(&t.tc) : nullptr;
}

std::unique_ptr<TreeSeq> random_ts(const rmx_test::RandomTreesOptions &o) {
    OwnedTables t;
    const int ret = rmx_test::random_trees(o, &t.tc);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? build(&t.tc) : nullptr;
}

// A genealogy from (left, right, parent, child) rows in any order, sorted here.
struct SmallEdge {
    double left, right;
    rmx_id_t parent, child;
};

int small_tables(rmx_table_collection_t *tables, const std::vector<double> &times,
                 const std::vector<bool> &is_sample, const std::vector<SmallEdge> &edges,
                 double L) {
    tables->sequence_length = L;
    for (size_t u = 0; u < times.size(); u++) {
        const rmx_id_t ret =
            rmx_node_table_add_row(&tables->nodes, is_sample[u] ? RMX_NODE_IS_SAMPLE : 0, times[u],
                                   RMX_NULL, RMX_NULL, nullptr, 0);
        if (ret < 0) {
            return ret;
        }
    }
    for (const SmallEdge &e : edges) {
        const rmx_id_t ret =
            rmx_edge_table_add_row(&tables->edges, e.left, e.right, e.parent, e.child, nullptr, 0);
        if (ret < 0) {
            return ret;
        }
    }
    return rmx_table_collection_sort(tables, nullptr, 0);
}

std::unique_ptr<TreeSeq> small_ts(const std::vector<double> &times,
                                  const std::vector<bool> &is_sample,
                                  const std::vector<SmallEdge> &edges, double L = 10) {
    OwnedTables t;
    const int ret = small_tables(&t.tc, times, is_sample, edges, L);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? build(&t.tc, RMX_TS_INIT_BUILD_INDEXES) : nullptr;
}

// Child lists of the current tree (N + 1 lists, the last the roots), in tree order.
std::vector<std::vector<rmx_id_t>> child_lists(const rmx_tree_t *tree) {
    std::vector<std::vector<rmx_id_t>> children(tree->num_nodes + 1);
    for (rmx_id_t u = 0; u <= tree->virtual_root; u++) {
        for (rmx_id_t c = tree->left_child[u]; c != RMX_NULL; c = tree->right_sib[c]) {
            children[u].push_back(c);
        }
    }
    return children;
}

// Calls fn(n) with allocation n failing, n = 1, 2, ..., until a call no longer hits an
// injected failure; each failing call must return RMX_ERR_NO_MEMORY.
void for_each_allocation_failure(
    const std::function<int()> &fn, const std::function<void()> &on_success = [] {}) {
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        const int ret = fn();
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            on_success();
            return;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

// ------------------------------------------------------------------ newick

std::string newick(const rmx_tree_t *tree, rmx_id_t root, unsigned precision,
                   rmx_flags_t options = 0) {
    std::vector<char> buffer(1 << 16);
    const int ret =
        rmx_convert_newick(tree, root, precision, options, buffer.size(), buffer.data());
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::string(buffer.data()) : "";
}

// Parses the Newick text of each root's subtree (and a few inner subtrees) back with the
// independent reader and compares labelled topology and branch lengths with the tree.
void check_newick_round_trip(const rmx_tree_t *tree, unsigned precision,
                             const std::string &context) {
    const auto children = child_lists(tree);
    const double *time = tree->tree_sequence->tables->nodes.time;
    const double tolerance = 0.5 * std::pow(10.0, -static_cast<double>(precision)) + 1e-9;
    std::vector<rmx_id_t> roots = children.back();
    // A few subtrees whose root has a parent.
    for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(tree->num_nodes); u += 7) {
        if (tree->parent[u] != RMX_NULL) {
            roots.push_back(u);
        }
    }
    for (rmx_flags_t options : {0u, static_cast<unsigned>(RMX_NEWICK_NUMBERED_LEAVES)}) {
        std::vector<std::string> label(tree->num_nodes);
        for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(tree->num_nodes); u++) {
            if (options & RMX_NEWICK_NUMBERED_LEAVES) {
                label[u] = children[u].empty() ? std::to_string(u + 1) : "";
            } else {
                label[u] =
                    rmx_treeseq_is_sample(tree->tree_sequence, u) ? "n" + std::to_string(u) : "";
            }
        }
        for (rmx_id_t root : roots) {
            const std::string text = newick(tree, root, precision, options);
            rmx_test::NewickTree parsed;
            ASSERT_EQ(rmx_test::parse_newick(text, &parsed), "") << context << ": " << text;
            const auto got = rmx_test::newick_clades(parsed);
            const auto want = rmx_test::tree_clades(children, time, root, label);
            ASSERT_EQ(got.size(), want.size()) << context << ": " << text;
            for (size_t j = 0; j < got.size(); j++) {
                ASSERT_EQ(got[j].clade, want[j].clade) << context << ": " << text;
                if (std::isnan(want[j].length)) {
                    ASSERT_TRUE(std::isnan(got[j].length)) << context << ": " << text;
                } else {
                    ASSERT_NEAR(got[j].length, want[j].length, tolerance)
                        << context << ": " << text;
                }
            }
        }
    }
}

TEST(Newick, SimulatedTreesReadBackToTheSameTopologyAndLengths) {
    for (uint64_t seed = 1; seed <= 6; seed++) {
        auto ts = coalescent(3 + 5 * static_cast<uint32_t>(seed), 100, 0.002, 0, seed);
        ASSERT_TRUE(ts);
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
        for (int ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
            check_newick_round_trip(tree.get(), 1 + static_cast<unsigned>(seed) % 10,
                                    "seed " + std::to_string(seed));
        }
    }
}

TEST(Newick, AwkwardShapesReadBack) {
    // Internal samples, unary nodes, several roots, isolated nodes.
    for (const auto &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 4; seed++) {
            auto o = shape.options;
            o.seed = seed;
            auto ts = random_ts(o);
            ASSERT_TRUE(ts);
            Tree tree;
            ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
            for (int ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
                check_newick_round_trip(tree.get(), 3,
                                        shape.name + " seed " + std::to_string(seed));
            }
        }
    }
}

TEST(Newick, NamedCases) {
    // 0, 1 samples under 2; 3 a sample under 4 with 2; 5 an isolated sample.
    auto ts = small_ts({0, 0, 1, 0, 2.5, 0}, {true, true, false, true, false, true},
                       {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    EXPECT_EQ(newick(tree.get(), 5, 3), "n5;");
    EXPECT_EQ(newick(tree.get(), 5, 3, RMX_NEWICK_NUMBERED_LEAVES), "6;");
    // A subtree whose root has a parent: no length on the root.
    EXPECT_EQ(newick(tree.get(), 2, 3), "(n0:1.000,n1:1.000);");
    EXPECT_EQ(newick(tree.get(), 4, 1), "((n0:1.0,n1:1.0):1.5,n3:2.5);");
    EXPECT_EQ(newick(tree.get(), 4, 0, RMX_NEWICK_NUMBERED_LEAVES), "((1:1,2:1):2,4:2);");
    EXPECT_EQ(newick(tree.get(), 0, 2), "n0;");

    char buffer[64];
    const rmx_id_t N = static_cast<rmx_id_t>(tree->num_nodes);
    EXPECT_EQ(rmx_convert_newick(tree.get(), N, 1, 0, sizeof(buffer), buffer),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_convert_newick(tree.get(), -1, 1, 0, sizeof(buffer), buffer),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_convert_newick(tree.get(), 4, 1, 0, sizeof(buffer), nullptr),
              RMX_ERR_BAD_PARAM_VALUE);
    // printf cannot take a precision beyond INT_MAX.
    EXPECT_EQ(rmx_convert_newick(tree.get(), 4, static_cast<unsigned>(INT_MAX) + 1u, 0,
                                 sizeof(buffer), buffer),
              RMX_ERR_BAD_PARAM_VALUE);
}

TEST(Newick, EveryShortBufferOverflowsWithinItsBounds) {
    auto ts = coalescent(6, 1, 0, 0, 3);
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    const rmx_id_t root = rmx_tree_get_left_root(tree.get());
    for (rmx_flags_t options : {0u, static_cast<unsigned>(RMX_NEWICK_NUMBERED_LEAVES)}) {
        const std::string full = newick(tree.get(), root, 4, options);
        ASSERT_FALSE(full.empty());
        for (size_t size = 0; size <= full.size() + 1; size++) {
            // A guard byte after the buffer shows whether anything wrote past it.
            std::vector<char> buffer(size + 1, '#');
            const int ret = rmx_convert_newick(tree.get(), root, 4, options, size, buffer.data());
            EXPECT_EQ(buffer[size], '#') << size;
            if (size == full.size() + 1) {
                EXPECT_EQ(ret, 0);
                EXPECT_EQ(std::string(buffer.data()), full);
            } else {
                EXPECT_EQ(ret, RMX_ERR_BUFFER_OVERFLOW) << size;
            }
        }
    }
}

TEST(Newick, AllocationFailure) {
    auto ts = coalescent(5, 1, 0, 0, 2);
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    char buffer[256];
    for_each_allocation_failure([&] {
        return rmx_convert_newick(tree.get(), rmx_tree_get_left_root(tree.get()), 2, 0,
                                  sizeof(buffer), buffer);
    });
}

// ------------------------------------------------------------------ parsimony

struct Mapping {
    int ret = 0;
    int32_t ancestral = 0;
    std::vector<rmx_state_transition_t> transitions;
};

Mapping map_mutations(const rmx_tree_t *tree, const std::vector<int32_t> &genotypes,
                      rmx_flags_t options = 0, int32_t ancestral = 0) {
    Mapping m;
    m.ancestral = ancestral;
    rmx_size_t n = 12345;
    rmx_state_transition_t *t = nullptr;
    m.ret = rmx_tree_map_mutations(tree, genotypes.data(), nullptr, options, &m.ancestral, &n, &t);
    if (m.ret == 0) {
        m.transitions.assign(t, t + n);
        std::free(t);
    } else {
        EXPECT_EQ(t, nullptr);
    }
    return m;
}

// The transitions are a consistent history that yields every known genotype: each links to
// the nearest transition above its node, and each sample's state is that of the nearest
// transition on its path to the root (the ancestral state without one).
void check_explains(const rmx_tree_t *tree, const std::vector<int32_t> &genotypes, const Mapping &m,
                    const std::string &context) {
    std::vector<int> at(tree->num_nodes + 1, -1);
    for (size_t j = 0; j < m.transitions.size(); j++) {
        const rmx_id_t u = m.transitions[j].node;
        ASSERT_TRUE(u >= 0 && u < tree->virtual_root) << context;
        ASSERT_EQ(at[u], -1) << context << ": two transitions on node " << u;
        at[u] = static_cast<int>(j);
    }
    auto nearest_above = [&](rmx_id_t u) {
        for (; u != RMX_NULL; u = tree->parent[u]) {
            if (at[u] >= 0) {
                return at[u];
            }
        }
        return -1;
    };
    for (size_t j = 0; j < m.transitions.size(); j++) {
        const rmx_state_transition_t &t = m.transitions[j];
        ASSERT_EQ(t.parent, nearest_above(tree->parent[t.node])) << context;
        const int32_t above = t.parent < 0 ? m.ancestral : m.transitions[t.parent].state;
        ASSERT_NE(t.state, above) << context << ": a transition that changes nothing";
    }
    const rmx_treeseq_t *ts = tree->tree_sequence;
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        const rmx_id_t u = ts->samples[j];
        // Samples below no root (a root threshold above 1) are not part of the tree.
        if (genotypes[j] < 0 || tree->num_samples[u] == 0) {
            continue;
        }
        const int k = nearest_above(u);
        const int32_t state = k < 0 ? m.ancestral : m.transitions[k].state;
        ASSERT_EQ(state, genotypes[j]) << context << ": sample " << u;
    }
}

// Small genealogies whose trees are cheap to enumerate, with internal samples, several roots
// and unary nodes.
std::vector<std::unique_ptr<TreeSeq>> small_genealogies() {
    std::vector<std::unique_ptr<TreeSeq>> out;
    for (uint64_t seed = 1; seed <= 12; seed++) {
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        o.num_leaf_samples = 3 + static_cast<int>(seed % 3);
        o.num_internal = 5;
        o.num_intervals = 4;
        o.internal_sample_prob = seed % 2 == 0 ? 0.4 : 0;
        o.detach_prob = seed % 3 == 0 ? 0.3 : 0.05;
        out.push_back(random_ts(o));
        out.push_back(coalescent(3 + static_cast<uint32_t>(seed % 4), 10, 0.05, 0, seed));
    }
    return out;
}

TEST(MapMutations, TransitionsAreAsFewAsBruteForceFindsAndExplainTheGenotypes) {
    std::mt19937_64 rng(42);
    int compared = 0;
    for (auto &ts : small_genealogies()) {
        ASSERT_TRUE(ts);
        const rmx_treeseq_t *t = ts->get();
        std::vector<bool> is_sample(t->tables->nodes.num_rows);
        for (rmx_size_t u = 0; u < is_sample.size(); u++) {
            is_sample[u] = rmx_treeseq_is_sample(t, static_cast<rmx_id_t>(u));
        }
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), t, 0), 0);
        for (int ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
            const auto children = child_lists(tree.get());
            for (int rep = 0; rep < 8; rep++) {
                const int num_states = 2 + rep % 3;
                const double missing = rep < 4 ? 0 : 0.3;
                std::vector<int32_t> genotypes(t->num_samples);
                std::vector<int32_t> node_genotype(is_sample.size(), -1);
                bool any = false;
                for (rmx_size_t j = 0; j < t->num_samples; j++) {
                    const bool is_missing =
                        std::uniform_real_distribution<double>(0, 1)(rng) < missing;
                    genotypes[j] = is_missing ? -1 : static_cast<int32_t>(rng() % num_states);
                    node_genotype[t->samples[j]] = genotypes[j];
                    any |= !is_missing;
                }
                if (!any) {
                    genotypes[0] = 0;
                    node_genotype[t->samples[0]] = 0;
                }
                const int used = 1 + *std::max_element(genotypes.begin(), genotypes.end());
                for (int fixed = -1; fixed < 2; fixed++) {
                    const std::string context = "tree " + std::to_string(tree->index) + " rep " +
                                                std::to_string(rep) + " fixed " +
                                                std::to_string(fixed);
                    const Mapping m = fixed < 0
                                          ? map_mutations(tree.get(), genotypes)
                                          : map_mutations(tree.get(), genotypes,
                                                          RMX_MM_FIXED_ANCESTRAL_STATE, fixed);
                    ASSERT_EQ(m.ret, 0) << context << ": " << rmx_strerror(m.ret);
                    check_explains(tree.get(), genotypes, m, context);
                    const int states = std::max(used, fixed + 1);
                    const int64_t best = rmx_test::brute_force_parsimony(
                        children, is_sample, node_genotype, states, fixed < 0 ? -1 : fixed);
                    ASSERT_EQ(static_cast<int64_t>(m.transitions.size()), best) << context;
                    compared++;
                }
            }
        }
    }
    EXPECT_GT(compared, 500);
}

TEST(MapMutations, NamedCases) {
    // ((0,1)3,2)4; 5 is a sample below 3 too (an internal sample: 6 -> 5 -> {0, 1}).
    auto ts = small_ts({0, 0, 0, 1, 2}, {true, true, true, false, false},
                       {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}});
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);

    Mapping m = map_mutations(tree.get(), {0, 0, 0});
    EXPECT_EQ(m.ret, 0);
    EXPECT_EQ(m.ancestral, 0);
    EXPECT_TRUE(m.transitions.empty());

    m = map_mutations(tree.get(), {0, 1, 0});
    ASSERT_EQ(m.transitions.size(), 1u);
    EXPECT_EQ(m.ancestral, 0);
    EXPECT_EQ(m.transitions[0].node, 1);
    EXPECT_EQ(m.transitions[0].parent, -1);
    EXPECT_EQ(m.transitions[0].state, 1);

    // Fixed ancestral state 1 over genotypes all 0: one change on the root.
    m = map_mutations(tree.get(), {0, 0, 0}, RMX_MM_FIXED_ANCESTRAL_STATE, 1);
    EXPECT_EQ(m.ancestral, 1);
    ASSERT_EQ(m.transitions.size(), 1u);
    EXPECT_EQ(m.transitions[0].node, 4);
    EXPECT_EQ(m.transitions[0].parent, -1);
    EXPECT_EQ(m.transitions[0].state, 0);

    // A change below a change links to it.
    m = map_mutations(tree.get(), {2, 1, 2}, RMX_MM_FIXED_ANCESTRAL_STATE, 0);
    ASSERT_EQ(m.transitions.size(), 2u);
    EXPECT_EQ(m.transitions[0].node, 4);
    EXPECT_EQ(m.transitions[0].state, 2);
    EXPECT_EQ(m.transitions[1].node, 1);
    EXPECT_EQ(m.transitions[1].parent, 0);
    EXPECT_EQ(m.transitions[1].state, 1);

    // Missing data alone never makes a change.
    m = map_mutations(tree.get(), {-1, 3, -1});
    EXPECT_EQ(m.ancestral, 3);
    EXPECT_TRUE(m.transitions.empty());
    m = map_mutations(tree.get(), {-1, 0, -1}, RMX_MM_FIXED_ANCESTRAL_STATE, 0);
    EXPECT_TRUE(m.transitions.empty());

    // Changes below later children come first: two roots, 3 above 0 and 1, and sample 2.
    {
        auto two =
            small_ts({0, 0, 0, 1}, {true, true, true, false}, {{0, 10, 3, 0}, {0, 10, 3, 1}});
        ASSERT_TRUE(two);
        Tree t2;
        ASSERT_EQ(rmx_tree_init(t2.get(), two->get(), 0), 0);
        ASSERT_EQ(rmx_tree_first(t2.get()), 1);
        const rmx_id_t left = rmx_tree_get_left_root(t2.get());
        const rmx_id_t right = rmx_tree_get_right_root(t2.get());
        m = map_mutations(t2.get(), {1, 1, 2}, RMX_MM_FIXED_ANCESTRAL_STATE, 0);
        ASSERT_EQ(m.transitions.size(), 2u);
        EXPECT_EQ(m.transitions[0].node, right);
        EXPECT_EQ(m.transitions[1].node, left);
        EXPECT_EQ(m.transitions[0].parent, -1);
        EXPECT_EQ(m.transitions[1].parent, -1);
    }

    struct Case {
        std::vector<int32_t> genotypes;
        rmx_flags_t options;
        int32_t ancestral;
        int error;
    };
    const Case cases[] = {
        {{0, 64, 0}, 0, 0, RMX_ERR_BAD_GENOTYPE},
        {{-2, 0, 0}, 0, 0, RMX_ERR_BAD_GENOTYPE},
        {{-1, -1, -1}, 0, 0, RMX_ERR_GENOTYPES_ALL_MISSING},
        {{-1, -1, -1}, RMX_MM_FIXED_ANCESTRAL_STATE, 0, RMX_ERR_GENOTYPES_ALL_MISSING},
        {{0, 1, 0}, RMX_MM_FIXED_ANCESTRAL_STATE, 64, RMX_ERR_BAD_ANCESTRAL_STATE},
        {{0, 1, 0}, RMX_MM_FIXED_ANCESTRAL_STATE, -1, RMX_ERR_BAD_ANCESTRAL_STATE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(map_mutations(tree.get(), c.genotypes, c.options, c.ancestral).ret, c.error);
    }
    // State 63 is the largest there is.
    m = map_mutations(tree.get(), {63, 0, 63}, RMX_MM_FIXED_ANCESTRAL_STATE, 63);
    ASSERT_EQ(m.ret, 0);
    ASSERT_EQ(m.transitions.size(), 1u);
    EXPECT_EQ(m.transitions[0].state, 0);

    Tree no_counts;
    ASSERT_EQ(rmx_tree_init(no_counts.get(), ts->get(), RMX_NO_SAMPLE_COUNTS), 0);
    ASSERT_EQ(rmx_tree_first(no_counts.get()), 1);
    EXPECT_EQ(map_mutations(no_counts.get(), {0, 1, 0}).ret, RMX_ERR_UNSUPPORTED_OPERATION);
}

TEST(MapMutations, MissingInternalSampleTakesTheStateItsChildrenShare) {
    // 2 is a sample with missing data above samples 0 and 1, which both carry 1; 3 carries
    // 0. One change on 2 explains everything; a missing sample must not pin the state of its
    // parent's lineage down to its children.
    auto ts = small_ts({0, 0, 1, 0, 2}, {true, true, true, true, false},
                       {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    const Mapping m = map_mutations(tree.get(), {1, 1, -1, 0}, RMX_MM_FIXED_ANCESTRAL_STATE, 0);
    ASSERT_EQ(m.ret, 0);
    ASSERT_EQ(m.transitions.size(), 1u);
    EXPECT_EQ(m.transitions[0].node, 2);
    EXPECT_EQ(m.transitions[0].state, 1);
}

TEST(MapMutations, AllocationFailure) {
    auto ts = coalescent(8, 1, 0, 0, 4);
    ASSERT_TRUE(ts);
    Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    const std::vector<int32_t> genotypes{0, 1, 2, 0, 1, 2, -1, 3};
    for_each_allocation_failure([&] {
        int32_t ancestral = 0;
        rmx_size_t n = 0;
        rmx_state_transition_t *t = nullptr;
        const int ret =
            rmx_tree_map_mutations(tree.get(), genotypes.data(), nullptr, 0, &ancestral, &n, &t);
        std::free(t);
        return ret;
    });
}

// ------------------------------------------------------------------ KC distance

// The KC vectors of the tree covering x, from the naive tree rebuilt from the edge table.
rmx_test::KcVectors naive_kc_at(const rmx_treeseq_t *ts, double x) {
    const NaiveTree t = rmx_test::naive_tree_at(ts->tables, x, 1, {});
    return rmx_test::naive_kc_vectors(
        t.parent, ts->tables->nodes.time,
        std::vector<rmx_id_t>(ts->samples, ts->samples + ts->num_samples));
}

// The genome-wide mean from per-interval recomputation over the merged breakpoints.
double naive_treeseq_kc(const rmx_treeseq_t *a, const rmx_treeseq_t *b, double lambda) {
    std::vector<double> breaks(a->breakpoints, a->breakpoints + a->num_trees + 1);
    breaks.insert(breaks.end(), b->breakpoints, b->breakpoints + b->num_trees + 1);
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    double total = 0;
    for (size_t k = 0; k + 1 < breaks.size(); k++) {
        const double x = breaks[k];
        total += rmx_test::kc_distance(naive_kc_at(a, x), naive_kc_at(b, x), lambda) *
                 (breaks[k + 1] - x);
    }
    return total / a->tables->sequence_length;
}

// Simulated genealogies of n samples: one tree, and two with recombination.
std::vector<std::unique_ptr<TreeSeq>> kc_genealogies(uint32_t n, uint64_t seed) {
    std::vector<std::unique_ptr<TreeSeq>> out;
    for (int j = 0; j < 3; j++) {
        out.push_back(coalescent(n, 50, j == 0 ? 0 : 0.04 * j, 0, seed * 10 + j));
    }
    return out;
}

TEST(KcDistance, TreePairsMatchTheDefinition) {
    for (uint32_t n : {2u, 3u, 5u, 12u}) {
        auto g = kc_genealogies(n, n);
        for (auto &ts : g) {
            ASSERT_TRUE(ts);
        }
        Tree a, b;
        ASSERT_EQ(rmx_tree_init(a.get(), g[1]->get(), RMX_SAMPLE_LISTS), 0);
        ASSERT_EQ(rmx_tree_init(b.get(), g[2]->get(), RMX_SAMPLE_LISTS), 0);
        for (int ra = rmx_tree_first(a.get()); ra == 1; ra = rmx_tree_next(a.get())) {
            const auto va = naive_kc_at(g[1]->get(), a->interval.left);
            for (int rb = rmx_tree_first(b.get()); rb == 1; rb = rmx_tree_next(b.get())) {
                const auto vb = naive_kc_at(g[2]->get(), b->interval.left);
                for (double lambda : {0.0, 0.25, 1.0}) {
                    double d = -1;
                    ASSERT_EQ(rmx_tree_kc_distance(a.get(), b.get(), lambda, &d), 0);
                    const double want = rmx_test::kc_distance(va, vb, lambda);
                    ASSERT_NEAR(d, want, 1e-9 * (1 + want)) << "n " << n << " lambda " << lambda;
                    double self = -1;
                    ASSERT_EQ(rmx_tree_kc_distance(a.get(), a.get(), lambda, &self), 0);
                    ASSERT_EQ(self, 0);
                }
            }
        }
    }
}

TEST(KcDistance, TreeSequencesMatchPerIntervalRecomputation) {
    for (uint32_t n : {2u, 4u, 9u, 20u}) {
        for (uint64_t seed = 1; seed <= 3; seed++) {
            auto g = kc_genealogies(n, seed + 100 * n);
            for (size_t i = 0; i < g.size(); i++) {
                for (size_t j = 0; j < g.size(); j++) {
                    ASSERT_TRUE(g[i] && g[j]);
                    for (double lambda : {0.0, 0.5, 1.0}) {
                        double d = -1;
                        ASSERT_EQ(rmx_treeseq_kc_distance(g[i]->get(), g[j]->get(), lambda, &d), 0);
                        const double want = naive_treeseq_kc(g[i]->get(), g[j]->get(), lambda);
                        ASSERT_NEAR(d, want, 1e-9 * (1 + want))
                            << "n " << n << " seed " << seed << " pair " << i << "," << j;
                    }
                }
            }
        }
    }
}

TEST(KcDistance, InternalSampleThatGainsADescendantSampleDropsTheirPair) {
    // Sample 4 sits above 0 and 1 on [0, 5) and above 0 and 2 on [5, 10): the pair (2, 4)
    // has a split on the left and none on the right.
    const std::vector<double> times{0, 0, 0, 0, 1, 2, 3};
    const std::vector<bool> samples{true, true, true, true, true, false, false};
    auto moving = small_ts(times, samples,
                           {{0, 10, 4, 0},
                            {0, 5, 4, 1},
                            {0, 5, 5, 2},
                            {5, 10, 4, 2},
                            {5, 10, 5, 1},
                            {0, 10, 5, 4},
                            {0, 10, 6, 5},
                            {0, 10, 6, 3}});
    auto right_only = small_ts(
        times, samples,
        {{0, 10, 4, 0}, {0, 10, 4, 2}, {0, 10, 5, 1}, {0, 10, 5, 4}, {0, 10, 6, 5}, {0, 10, 6, 3}});
    ASSERT_TRUE(moving && right_only);
    for (double lambda : {0.0, 0.5, 1.0}) {
        double d = -1;
        ASSERT_EQ(rmx_treeseq_kc_distance(moving->get(), right_only->get(), lambda, &d), 0);
        EXPECT_NEAR(d, naive_treeseq_kc(moving->get(), right_only->get(), lambda), 1e-12);
        ASSERT_EQ(rmx_treeseq_kc_distance(right_only->get(), moving->get(), lambda, &d), 0);
        EXPECT_NEAR(d, naive_treeseq_kc(moving->get(), right_only->get(), lambda), 1e-12);
    }
}

TEST(KcDistance, NamedCasesAndErrors) {
    // ((0,1),2) and ((0,2),1): two pair entries differ by one.
    auto t1 = small_ts({0, 0, 0, 1, 2}, {true, true, true, false, false},
                       {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}});
    auto t2 = small_ts({0, 0, 0, 1, 2}, {true, true, true, false, false},
                       {{0, 10, 3, 0}, {0, 10, 3, 2}, {0, 10, 4, 3}, {0, 10, 4, 1}});
    // Two trees along the genome: ((0,1),2) then ((0,2),1).
    auto both = small_ts(
        {0, 0, 0, 1, 2}, {true, true, true, false, false},
        {{0, 10, 3, 0}, {0, 4, 3, 1}, {4, 10, 3, 2}, {0, 10, 4, 3}, {0, 4, 4, 2}, {4, 10, 4, 1}});
    ASSERT_TRUE(t1 && t2 && both);
    Tree a, b;
    ASSERT_EQ(rmx_tree_init(a.get(), t1->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_init(b.get(), t2->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(a.get()), 1);
    ASSERT_EQ(rmx_tree_first(b.get()), 1);
    double d = -1;
    ASSERT_EQ(rmx_tree_kc_distance(a.get(), b.get(), 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0));
    // Branch lengths: the pairs differ by time(root) - time(3) = 1 in two places, and the
    // branches above 1 and 2 differ by 1 each.
    ASSERT_EQ(rmx_tree_kc_distance(a.get(), b.get(), 1, &d), 0);
    EXPECT_DOUBLE_EQ(d, 2.0);
    ASSERT_EQ(rmx_treeseq_kc_distance(t1->get(), both->get(), 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0) * 0.6);
    ASSERT_EQ(rmx_treeseq_kc_distance(both->get(), t2->get(), 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0) * 0.4);

    // Inadmissible trees, each error before the next check.
    auto two_roots =
        small_ts({0, 0, 0, 1}, {true, true, true, false}, {{0, 10, 3, 0}, {0, 10, 3, 1}});
    auto unary =
        small_ts({0, 0, 0, 1, 2, 3}, {true, true, true, false, false, false},
                 {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 5, 4}, {0, 10, 5, 2}});
    auto four = small_ts({0, 0, 0, 0, 1}, {true, true, true, true, false},
                         {{0, 10, 4, 0}, {0, 10, 4, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}});
    // Three samples, but not nodes 0, 1, 2.
    auto other_samples = small_ts({0, 0, 0, 1, 2}, {true, true, false, false, true},
                                  {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}});
    auto longer =
        small_ts({0, 0, 0, 1, 2}, {true, true, true, false, false},
                 {{0, 10.5, 3, 0}, {0, 10.5, 3, 1}, {0, 10.5, 4, 3}, {0, 10.5, 4, 2}}, 10.5);
    ASSERT_TRUE(two_roots && unary && four && other_samples && longer);
    struct Case {
        const char *name;
        TreeSeq *other;
        rmx_flags_t tree_options;
        int error;
    };
    const Case cases[] = {
        {"two roots", two_roots.get(), RMX_SAMPLE_LISTS, RMX_ERR_MULTIPLE_ROOTS},
        {"no lists", t2.get(), 0, RMX_ERR_NO_SAMPLE_LISTS},
        {"unary", unary.get(), RMX_SAMPLE_LISTS, RMX_ERR_UNARY_NODES},
        {"four samples", four.get(), RMX_SAMPLE_LISTS, RMX_ERR_SAMPLE_SIZE_MISMATCH},
        {"other samples", other_samples.get(), RMX_SAMPLE_LISTS, RMX_ERR_SAMPLES_NOT_EQUAL},
    };
    for (const Case &c : cases) {
        Tree t;
        ASSERT_EQ(rmx_tree_init(t.get(), c.other->get(), c.tree_options), 0);
        ASSERT_EQ(rmx_tree_first(t.get()), 1);
        d = -1;
        EXPECT_EQ(rmx_tree_kc_distance(a.get(), t.get(), 0.5, &d), c.error) << c.name;
        EXPECT_EQ(rmx_tree_kc_distance(t.get(), a.get(), 0.5, &d), c.error) << c.name;
        EXPECT_EQ(d, -1) << c.name;
        if (c.tree_options != 0) {
            EXPECT_EQ(rmx_treeseq_kc_distance(t1->get(), c.other->get(), 0.5, &d), c.error)
                << c.name;
            EXPECT_EQ(rmx_treeseq_kc_distance(c.other->get(), t1->get(), 0.5, &d), c.error)
                << c.name;
        }
    }
    EXPECT_EQ(rmx_treeseq_kc_distance(t1->get(), longer->get(), 0, &d),
              RMX_ERR_SEQUENCE_LENGTH_MISMATCH);
    EXPECT_EQ(d, -1);
}

TEST(KcDistance, AllocationFailure) {
    auto a = coalescent(6, 20, 0.02, 0, 8);
    auto b = coalescent(6, 20, 0.02, 0, 9);
    ASSERT_TRUE(a && b);
    const double want = naive_treeseq_kc(a->get(), b->get(), 0.3);
    double d = -1;
    for_each_allocation_failure(
        [&] { return rmx_treeseq_kc_distance(a->get(), b->get(), 0.3, &d); },
        [&] { EXPECT_NEAR(d, want, 1e-9); });
    Tree x, y;
    ASSERT_EQ(rmx_tree_init(x.get(), a->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_init(y.get(), b->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(x.get()), 1);
    ASSERT_EQ(rmx_tree_first(y.get()), 1);
    for_each_allocation_failure([&] { return rmx_tree_kc_distance(x.get(), y.get(), 0.3, &d); });
}

} // namespace
