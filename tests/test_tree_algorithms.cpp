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
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using rmx_test::NaiveTree;
using rmx_test::OwnedTables;

namespace {

// ------------------------------------------------------------------ fixtures

struct TreeSeq {
    // The constructor zeroes this and the destructor frees it whatever happened in between, so a
    // sequence whose init failed, or was never called, still reaches free with null fields and not
    // with stack garbage.
    rmx_treeseq_t ts;
    TreeSeq() { std::memset(&ts, 0, sizeof(ts)); }
    ~TreeSeq() { rmx_treeseq_free(&ts); }
    // A copy would duplicate the raw pointers inside ts and both destructors would free them, so a
    // sequence is handed around through unique_ptr.
    TreeSeq(const TreeSeq &) = delete;
    TreeSeq &operator=(const TreeSeq &) = delete;
    rmx_treeseq_t *get() { return &ts; }
    const double *time() const { return ts.tables->nodes.time; }
};

// A tree walker with the same zero-then-free life as TreeSeq. Its tree_sequence field points into
// the sequence it was initialised from, so declare it after that sequence: locals are destroyed in
// reverse order, and the tree then goes first.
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
    // The const_cast only adapts a const argument to the C signature. Callers that add edge rows
    // by hand and sort them pass RMX_TS_INIT_BUILD_INDEXES in options; those whose tables come
    // from a generator, or are indexed beforehand, pass nothing.
    const int ret =
        rmx_treeseq_init(ts->get(), const_cast<rmx_table_collection_t *>(tables), options);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    // EXPECT records the error but does not leave the function, so null is what stops the caller.
    // Tests must check the pointer with ASSERT_TRUE before using it. A failed sequence is freed
    // here as ts goes out of scope.
    return ret == 0 ? std::move(ts) : nullptr;
}

// All callers pass mu = 0 and get a bare genealogy without mutations; mutated_coalescent further
// down is the variant with sites. With rho = 0 there is no recombination, so the whole sequence is
// one tree.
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
    // The tables die with this function, so the returned sequence must rest on the copy made in
    // build and not on t.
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
    // Ids are positions in the times vector given to small_tables. {0, 10, 2, 1} puts node 1 below
    // node 2 on [0, 10).
    rmx_id_t parent, child;
};

// Fills an empty collection and returns 0 or the first error code. Nodes are added in the order of
// times, which is what makes node u have times[u] and lets the tests write edges with literal ids.
// The two vectors must have the same length.
int small_tables(rmx_table_collection_t *tables, const std::vector<double> &times,
                 const std::vector<bool> &is_sample, const std::vector<SmallEdge> &edges,
                 double L) {
    tables->sequence_length = L;
    for (size_t u = 0; u < times.size(); u++) {
        // Adding a row returns the new row's id on success, so only a negative value is an error;
        // comparing with 0 would reject the second row.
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
    // Sorting lets the tests list edges in whatever order reads best. It does not build the
    // indexes, which is why the callers hand RMX_TS_INIT_BUILD_INDEXES to build afterwards.
    return rmx_table_collection_sort(tables, nullptr, 0);
}

// The default length of 10 matches the right end of the edges in the tests. An edge list that
// reaches further must pass its own L, as the 10.5 case of the KC tests does.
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
    // The extra list at index num_nodes belongs to the virtual root, whose children are the real
    // roots. Callers therefore read the roots as children.back(). The loop below includes
    // virtual_root for this reason and relies on it being equal to num_nodes.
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
    // With a function that makes three allocations, n = 1, 2 and 3 each hit one and must return
    // the memory error; n = 4 is not reached, the call succeeds and the loop ends. Because fn runs
    // many times, it must leave its inputs as they were and free whatever it produced.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        const int ret = fn();
        const bool fired = cvl_fault_fired();
        // Disarmed before anything else runs. In the last round the countdown has not run out, and
        // left armed it would strike a later allocation in on_success or in another test.
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0) << rmx_strerror(ret);
            // Runs once, after the call that met no failure, so a check of the result's value is
            // not applied to the outputs of the failed calls.
            on_success();
            return;
        }
        // ASSERT leaves only this helper. The test that called it is marked as failed but carries
        // on with its next statement.
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

// ------------------------------------------------------------------ newick

std::string newick(const rmx_tree_t *tree, rmx_id_t root, unsigned precision,
                   rmx_flags_t options = 0) {
    // Has to hold the longest text plus its terminator: 65536 bytes here. A text that did not fit
    // would show up as an error from the call below, not as a truncated string.
    std::vector<char> buffer(1 << 16);
    const int ret =
        rmx_convert_newick(tree, root, precision, options, buffer.size(), buffer.data());
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    // The empty string stands for failure; a successful conversion has at least the closing
    // semicolon.
    return ret == 0 ? std::string(buffer.data()) : "";
}

// Parses the Newick text of each root's subtree (and a few inner subtrees) back with the
// independent reader and compares labelled topology and branch lengths with the tree.
void check_newick_round_trip(const rmx_tree_t *tree, unsigned precision,
                             const std::string &context) {
    const auto children = child_lists(tree);
    const double *time = tree->tree_sequence->tables->nodes.time;
    // Printing with p decimals moves a length by at most half a unit of the last digit, so
    // precision 3 allows 0.0005. The small extra term absorbs floating-point error in the
    // subtraction and in reading the text back.
    const double tolerance = 0.5 * std::pow(10.0, -static_cast<double>(precision)) + 1e-9;
    std::vector<rmx_id_t> roots = children.back();
    // A few subtrees whose root has a parent.
    for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(tree->num_nodes); u += 7) {
        // Roots are already in the list, and nodes outside this tree have no parent either, so
        // requiring a parent adds just true inner subtrees and leaves. Taking each seventh node
        // keeps the cost down on larger trees.
        if (tree->parent[u] != RMX_NULL) {
            roots.push_back(u);
        }
    }
    // Both labelling schemes are checked against the same topology. The cast gives the two list
    // elements one type, as a braced list in a range-for requires.
    for (rmx_flags_t options : {0u, static_cast<unsigned>(RMX_NEWICK_NUMBERED_LEAVES)}) {
        std::vector<std::string> label(tree->num_nodes);
        for (rmx_id_t u = 0; u < static_cast<rmx_id_t>(tree->num_nodes); u++) {
            if (options & RMX_NEWICK_NUMBERED_LEAVES) {
                // Numbered labels are one-based and go on leaves alone, sample or not: leaf 0 is
                // "1", and an inner node has no label even when it is a sample.
                label[u] = children[u].empty() ? std::to_string(u + 1) : "";
            } else {
                // By default the label follows sample status and not position, so an inner sample
                // is labelled and a leaf that is no sample is left blank. Sample 0 is "n0".
                label[u] =
                    rmx_treeseq_is_sample(tree->tree_sequence, u) ? "n" + std::to_string(u) : "";
            }
        }
        for (rmx_id_t root : roots) {
            const std::string text = newick(tree, root, precision, options);
            rmx_test::NewickTree parsed;
            // The parser returns an error message, and an empty message means success.
            ASSERT_EQ(rmx_test::parse_newick(text, &parsed), "") << context << ": " << text;
            const auto got = rmx_test::newick_clades(parsed);
            // The expected clades come from the child lists and node times alone, without the
            // converter. The comparison below goes position by position, so both helpers have to
            // list clades in the same order.
            const auto want = rmx_test::tree_clades(children, time, root, label);
            ASSERT_EQ(got.size(), want.size()) << context << ": " << text;
            for (size_t j = 0; j < got.size(); j++) {
                ASSERT_EQ(got[j].clade, want[j].clade) << context << ": " << text;
                // NaN marks a clade without a branch length. It needs its own test because NaN is
                // not near anything, itself included, and ASSERT_NEAR would fail even when both
                // sides agree.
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
    // The seed also drives size and precision: seed 1 gives 8 samples and 2 decimals, seed 6 gives
    // 33 samples and 7 decimals.
    for (uint64_t seed = 1; seed <= 6; seed++) {
        auto ts = coalescent(3 + 5 * static_cast<uint32_t>(seed), 100, 0.002, 0, seed);
        ASSERT_TRUE(ts);
        Tree tree;
        ASSERT_EQ(rmx_tree_init(tree.get(), ts->get(), 0), 0);
        // first and next return 1 while they stand on a tree, which makes this the walk over all
        // trees used throughout the tests.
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
            // A copy, because the seed is changed per round while shape stays const.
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
    // An isolated sample is the root and the only leaf of its text, so the text is a label and the
    // semicolon with no length.
    EXPECT_EQ(newick(tree.get(), 5, 3), "n5;");
    EXPECT_EQ(newick(tree.get(), 5, 3, RMX_NEWICK_NUMBERED_LEAVES), "6;");
    // A subtree whose root has a parent: no length on the root.
    EXPECT_EQ(newick(tree.get(), 2, 3), "(n0:1.000,n1:1.000);");
    // Lengths are time differences along each edge: 1 - 0 for samples 0 and 1, 2.5 - 1 above node
    // 2, and 2.5 - 0 for sample 3.
    EXPECT_EQ(newick(tree.get(), 4, 1), "((n0:1.0,n1:1.0):1.5,n3:2.5);");
    // With no decimals 1.5 and 2.5 both print as 2, since printf rounds an exact half to the even
    // digit. Sample 3 is leaf number 4.
    EXPECT_EQ(newick(tree.get(), 4, 0, RMX_NEWICK_NUMBERED_LEAVES), "((1:1,2:1):2,4:2);");
    // A leaf taken as the root drops its length too, although node 0 has a parent here.
    EXPECT_EQ(newick(tree.get(), 0, 2), "n0;");

    char buffer[64];
    // One past the last real node, which is also the virtual root's id. The conversion must refuse
    // it although the tree's arrays do have an entry there.
    const rmx_id_t N = static_cast<rmx_id_t>(tree->num_nodes);
    EXPECT_EQ(rmx_convert_newick(tree.get(), N, 1, 0, sizeof(buffer), buffer),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_convert_newick(tree.get(), -1, 1, 0, sizeof(buffer), buffer),
              RMX_ERR_NODE_OUT_OF_BOUNDS);
    // A null buffer with a non-zero size is reported as a bad parameter and not as an overflow.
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
        // The last size, text length plus one for the terminator, is the smallest that works. For
        // a text of 40 characters, sizes 0 to 40 must overflow and 41 must succeed.
        for (size_t size = 0; size <= full.size() + 1; size++) {
            // A guard byte after the buffer shows whether anything wrote past it.
            std::vector<char> buffer(size + 1, '#');
            // The call is told size while the vector holds one byte more. Even at size 0 the
            // pointer is therefore not null, and the error under test is the overflow and not the
            // bad parameter.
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
    // Must be large enough for the whole text, since the round without an injected failure is
    // required to return 0.
    char buffer[256];
    for_each_allocation_failure([&] {
        return rmx_convert_newick(tree.get(), rmx_tree_get_left_root(tree.get()), 2, 0,
                                  sizeof(buffer), buffer);
    });
}

// ------------------------------------------------------------------ parsimony

struct Mapping {
    // Outcome of one call. On an error transitions stays empty, so check ret before reading
    // meaning into an empty list.
    int ret = 0;
    // Both input and output: the state to start from when RMX_MM_FIXED_ANCESTRAL_STATE is set,
    // otherwise overwritten with the state the call chose.
    int32_t ancestral = 0;
    std::vector<rmx_state_transition_t> transitions;
};

Mapping map_mutations(const rmx_tree_t *tree, const std::vector<int32_t> &genotypes,
                      rmx_flags_t options = 0, int32_t ancestral = 0) {
    Mapping m;
    m.ancestral = ancestral;
    // Starts at an arbitrary non-zero count, so a call that succeeded without storing the count
    // could not pass for one that found no transitions.
    rmx_size_t n = 12345;
    rmx_state_transition_t *t = nullptr;
    m.ret = rmx_tree_map_mutations(tree, genotypes.data(), nullptr, options, &m.ancestral, &n, &t);
    // On success the array belongs to the caller and comes from the C allocator, so it is copied
    // into the vector and released with free. On failure the pointer must still be null, leaving
    // nothing to release.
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
    // Index of the transition placed on each node, or -1. Filling it first lets the lookups below
    // work whatever order the transitions are listed in.
    std::vector<int> at(tree->num_nodes + 1, -1);
    for (size_t j = 0; j < m.transitions.size(); j++) {
        const rmx_id_t u = m.transitions[j].node;
        // The virtual root is excluded: a change on it would sit above all roots, which is the
        // ancestral state's job.
        ASSERT_TRUE(u >= 0 && u < tree->virtual_root) << context;
        ASSERT_EQ(at[u], -1) << context << ": two transitions on node " << u;
        at[u] = static_cast<int>(j);
    }
    // The search includes u itself. For a sample's state it is called with the sample, since a
    // change on that node counts; for a transition's link it is called with the parent, or the
    // transition would find itself. Given RMX_NULL it returns -1 at once.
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
        // A transition with nothing above it must have parent -1, which is also what the search
        // returns for a root's parent.
        ASSERT_EQ(t.parent, nearest_above(tree->parent[t.node])) << context;
        // parent is an index into the transitions and not a node id, so it leads straight to the
        // state being replaced.
        const int32_t above = t.parent < 0 ? m.ancestral : m.transitions[t.parent].state;
        // Such an entry would leave all genotypes right and still be superfluous, so the sample
        // check below could not catch it.
        ASSERT_NE(t.state, above) << context << ": a transition that changes nothing";
    }
    const rmx_treeseq_t *ts = tree->tree_sequence;
    // Genotypes are indexed by position in the sample list and not by node id. A missing genotype
    // places no demand on the history and is skipped.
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
    // Gives 24 sequences, two per seed. Leaf samples vary from 3 to 5, even seeds add internal
    // samples, each third seed detaches far more often and so yields more roots, and the
    // coalescents have 3 to 6 samples. Sizes stay small because the brute-force search they feed
    // grows very quickly with the number of nodes.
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

// Two independent checks are needed. A short list may fail to explain the genotypes, and a correct
// history may use more changes than necessary; only passing both shows a most parsimonious answer.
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
            // Rounds cycle through 2, 3 and 4 states. The first four have complete data, the last
            // four drop about three genotypes in ten.
            for (int rep = 0; rep < 8; rep++) {
                const int num_states = 2 + rep % 3;
                const double missing = rep < 4 ? 0 : 0.3;
                std::vector<int32_t> genotypes(t->num_samples);
                // The same data keyed by node for the brute-force search. Non-samples keep -1, the
                // value that also marks missing data.
                std::vector<int32_t> node_genotype(is_sample.size(), -1);
                bool any = false;
                for (rmx_size_t j = 0; j < t->num_samples; j++) {
                    const bool is_missing =
                        std::uniform_real_distribution<double>(0, 1)(rng) < missing;
                    genotypes[j] = is_missing ? -1 : static_cast<int32_t>(rng() % num_states);
                    node_genotype[t->samples[j]] = genotypes[j];
                    any |= !is_missing;
                }
                // All-missing input is an error for the call, so one known genotype is forced in
                // when the draw left none.
                if (!any) {
                    genotypes[0] = 0;
                    node_genotype[t->samples[0]] = 0;
                }
                // Number of states in play, from the highest one seen: {-1, 2, 0} gives 3. At
                // least one genotype is known by now, so this is 1 or more.
                const int used = 1 + *std::max_element(genotypes.begin(), genotypes.end());
                // -1 lets the call pick the ancestral state; 0 and 1 impose that state.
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
                    // The search must also cover an imposed state that no sample shows. With all
                    // genotypes 0 and state 1 imposed, used is 1 but two states are needed. States
                    // beyond these cannot lower the count.
                    const int states = std::max(used, fixed + 1);
                    const int64_t best = rmx_test::brute_force_parsimony(
                        children, is_sample, node_genotype, states, fixed < 0 ? -1 : fixed);
                    ASSERT_EQ(static_cast<int64_t>(m.transitions.size()), best) << context;
                    compared++;
                }
            }
        }
    }
    // Keeps the test from passing on loops that hardly ran. With 24 sequences of at least one
    // tree, 8 rounds and 3 settings there are 576 comparisons or more.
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

    // With the ancestral state left open, data that all agree cost nothing: their common state
    // becomes the ancestral one.
    Mapping m = map_mutations(tree.get(), {0, 0, 0});
    EXPECT_EQ(m.ret, 0);
    EXPECT_EQ(m.ancestral, 0);
    EXPECT_TRUE(m.transitions.empty());

    // Ancestral state 0 needs a single change on sample 1. Starting from 1 would take two, so 0 is
    // the only best choice.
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
    // The root changes to 2 and sample 1 changes again to 1. Changing nodes below the root
    // separately would take three transitions.
    ASSERT_EQ(m.transitions.size(), 2u);
    EXPECT_EQ(m.transitions[0].node, 4);
    EXPECT_EQ(m.transitions[0].state, 2);
    EXPECT_EQ(m.transitions[1].node, 1);
    // Index 0 in the transition list, not node 0: the change on the root is listed before the one
    // below it.
    EXPECT_EQ(m.transitions[1].parent, 0);
    EXPECT_EQ(m.transitions[1].state, 1);

    // Missing data alone never makes a change.
    m = map_mutations(tree.get(), {-1, 3, -1});
    // The one known genotype decides the ancestral state, and the two missing samples accept it.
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
        // The roots share no ancestor that could carry a common change, and both differ from the
        // imposed 0, so each gets its own transition without a parent. The right root is listed
        // before the left one.
        ASSERT_EQ(m.transitions.size(), 2u);
        EXPECT_EQ(m.transitions[0].node, right);
        EXPECT_EQ(m.transitions[1].node, left);
        EXPECT_EQ(m.transitions[0].parent, -1);
        EXPECT_EQ(m.transitions[1].parent, -1);
    }

    // One call that must fail and its error code. The ancestral value matters only in the rows
    // that set the fixed option.
    struct Case {
        std::vector<int32_t> genotypes;
        rmx_flags_t options;
        int32_t ancestral;
        int error;
    };
    // Known states run from 0 to 63 and -1 means missing, so 64 and -2 fall just outside on either
    // side. An imposed ancestral state cannot be missing, so -1 is refused there.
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
    // Samples 0 and 2 already have the imposed state, leaving one change to 0 for sample 1.
    ASSERT_EQ(m.transitions.size(), 1u);
    EXPECT_EQ(m.transitions[0].state, 0);

    Tree no_counts;
    ASSERT_EQ(rmx_tree_init(no_counts.get(), ts->get(), RMX_NO_SAMPLE_COUNTS), 0);
    ASSERT_EQ(rmx_tree_first(no_counts.get()), 1);
    // A tree set up without sample counts is turned away with an error; the genotypes are the same
    // valid ones as above.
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
    // Node 2 can simply take state 1 for itself and both children. Were its missing genotype read
    // as the parent's state 0, samples 0 and 1 would need a change each and the count would be
    // two.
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
    // One entry for each of the eight samples, with four different states and a missing value, so
    // the successful round has real work to do.
    const std::vector<int32_t> genotypes{0, 1, 2, 0, 1, 2, -1, 3};
    for_each_allocation_failure([&] {
        int32_t ancestral = 0;
        rmx_size_t n = 0;
        rmx_state_transition_t *t = nullptr;
        const int ret =
            rmx_tree_map_mutations(tree.get(), genotypes.data(), nullptr, 0, &ancestral, &n, &t);
        // Freed here because the lambda runs once per allocation. After a failed call the pointer
        // is null and free does nothing.
        std::free(t);
        return ret;
    });
}

// ------------------------------------------------------------------ KC distance

// The KC vectors of the tree covering x, from the naive tree rebuilt from the edge table.
rmx_test::KcVectors naive_kc_at(const rmx_treeseq_t *ts, double x) {
    const NaiveTree t = rmx_test::naive_tree_at(ts->tables, x, 1, {});
    // The samples are passed in the sequence's own order. Two sequences with equal sample lists
    // thus give vectors whose entries line up and can be compared one by one.
    return rmx_test::naive_kc_vectors(
        t.parent, ts->tables->nodes.time,
        std::vector<rmx_id_t>(ts->samples, ts->samples + ts->num_samples));
}

// The breakpoints of both tree sequences, each once, in order.
std::vector<double> merged_breakpoints(const rmx_treeseq_t *a, const rmx_treeseq_t *b) {
    // A sequence with num_trees trees has one more breakpoint, counting both ends, hence the + 1
    // in both ranges.
    std::vector<double> breaks(a->breakpoints, a->breakpoints + a->num_trees + 1);
    breaks.insert(breaks.end(), b->breakpoints, b->breakpoints + b->num_trees + 1);
    std::sort(breaks.begin(), breaks.end());
    // unique drops only neighbouring duplicates, so the sort has to come first. The two ends are
    // in both lists and would otherwise yield empty intervals.
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    return breaks;
}

// The genome-wide mean from per-interval recomputation over the merged breakpoints.
double naive_treeseq_kc(const rmx_treeseq_t *a, const rmx_treeseq_t *b, double lambda) {
    const std::vector<double> breaks = merged_breakpoints(a, b);
    double total = 0;
    for (size_t k = 0; k + 1 < breaks.size(); k++) {
        const double x = breaks[k];
        // Neither sequence changes tree between two merged breakpoints, so the trees at the left
        // end stand for the whole interval, and its length is the weight. Distance 0 on [0, 4) and
        // d on [4, 10) average to 0.6 d.
        total += rmx_test::kc_distance(naive_kc_at(a, x), naive_kc_at(b, x), lambda) *
                 (breaks[k + 1] - x);
    }
    // Dividing by the length of a alone is enough because the comparison is defined only for
    // sequences of equal length.
    return total / a->tables->sequence_length;
}

// Simulated genealogies of n samples: one tree, and two with recombination.
std::vector<std::unique_ptr<TreeSeq>> kc_genealogies(uint32_t n, uint64_t seed) {
    std::vector<std::unique_ptr<TreeSeq>> out;
    for (int j = 0; j < 3; j++) {
        // The rates are 0, 0.04 and 0.08. Multiplying the seed by ten keeps the three seeds of one
        // call apart from those of the neighbouring seed.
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
        // The two-tree form needs sample lists on both trees and returns RMX_ERR_NO_SAMPLE_LISTS
        // without them.
        ASSERT_EQ(rmx_tree_init(a.get(), g[1]->get(), RMX_SAMPLE_LISTS), 0);
        ASSERT_EQ(rmx_tree_init(b.get(), g[2]->get(), RMX_SAMPLE_LISTS), 0);
        // Each tree of the first sequence meets each tree of the second, wherever they lie on the
        // genome. The inner walk restarts with rmx_tree_first on each round.
        for (int ra = rmx_tree_first(a.get()); ra == 1; ra = rmx_tree_next(a.get())) {
            const auto va = naive_kc_at(g[1]->get(), a->interval.left);
            for (int rb = rmx_tree_first(b.get()); rb == 1; rb = rmx_tree_next(b.get())) {
                const auto vb = naive_kc_at(g[2]->get(), b->interval.left);
                for (double lambda : {0.0, 0.25, 1.0}) {
                    // A distance cannot be negative, so a result the call forgot to store would
                    // stand out.
                    double d = -1;
                    ASSERT_EQ(rmx_tree_kc_distance(a.get(), b.get(), lambda, &d), 0);
                    const double want = rmx_test::kc_distance(va, vb, lambda);
                    // The bound grows with the value: about 1e-9 absolute for small distances and
                    // relative for large ones, where rounding error is larger too.
                    ASSERT_NEAR(d, want, 1e-9 * (1 + want)) << "n " << n << " lambda " << lambda;
                    double self = -1;
                    ASSERT_EQ(rmx_tree_kc_distance(a.get(), a.get(), lambda, &self), 0);
                    // Exact equality is right here, because equal numbers are subtracted from each
                    // other and no rounding error is left.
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
                // Takes both orders of each pair and each sequence against itself, so either
                // argument may be the one with more breakpoints.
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
    // Its one tree is the same as the other sequence's right-hand tree. On [5, 10) the distance is
    // therefore 0, and a pair entry wrongly kept from the left half would show up in the mean.
    auto right_only = small_ts(
        times, samples,
        {{0, 10, 4, 0}, {0, 10, 4, 2}, {0, 10, 5, 1}, {0, 10, 5, 4}, {0, 10, 6, 5}, {0, 10, 6, 3}});
    ASSERT_TRUE(moving && right_only);
    for (double lambda : {0.0, 0.5, 1.0}) {
        double d = -1;
        ASSERT_EQ(rmx_treeseq_kc_distance(moving->get(), right_only->get(), lambda, &d), 0);
        EXPECT_NEAR(d, naive_treeseq_kc(moving->get(), right_only->get(), lambda), 1e-12);
        // The distance is symmetric, so the swapped call is held to the same expected value while
        // the roles of the two arguments change.
        ASSERT_EQ(rmx_treeseq_kc_distance(right_only->get(), moving->get(), lambda, &d), 0);
        EXPECT_NEAR(d, naive_treeseq_kc(moving->get(), right_only->get(), lambda), 1e-12);
    }
}

// The genome-wide mean from the two-tree form, over the merged breakpoints.
double per_tree_treeseq_kc(rmx_treeseq_t *a, rmx_treeseq_t *b, double lambda) {
    // A second reference for the whole-sequence distance, built on the two-tree form and seeking
    // to each interval afresh, so no state is carried from one interval to the next. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    const std::vector<double> breaks = merged_breakpoints(a, b);
    Tree x, y;
    EXPECT_EQ(rmx_tree_init(x.get(), a, RMX_SAMPLE_LISTS), 0);
    EXPECT_EQ(rmx_tree_init(y.get(), b, RMX_SAMPLE_LISTS), 0);
    double total = 0;
    for (size_t k = 0; k + 1 < breaks.size(); k++) {
        EXPECT_EQ(rmx_tree_seek(x.get(), breaks[k], 0), 0);
        EXPECT_EQ(rmx_tree_seek(y.get(), breaks[k], 0), 0);
        // If a call failed to store its result, NaN would spread through the total and fail the
        // comparison in the caller.
        double d = NAN;
        EXPECT_EQ(rmx_tree_kc_distance(x.get(), y.get(), lambda, &d), 0);
        total += d * (breaks[k + 1] - breaks[k]);
    }
    return total / a->tables->sequence_length;
}

// A coalescent genealogy in which some of the nodes that are in every tree (as parents of
// two or more) are samples too. Old nodes are the roots of some trees and sit below other
// roots elsewhere, so these samples become and stop being roots along the genome.
std::unique_ptr<TreeSeq> with_ancient_samples(uint32_t n, double rho, uint64_t seed) {
    OwnedTables t;
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = 50;
    p.recombination_rate = rho;
    p.seed = seed;
    const int ret = sim::coalescent(p, &t.tc);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    const rmx_edge_table_t &edges = t.tc.edges;
    // For each node, the intervals in which it is a parent, one entry per edge. They come in edge
    // order, so they are sorted before the sweep.
    std::vector<std::vector<std::pair<double, double>>> spans(t.tc.nodes.num_rows);
    for (rmx_size_t e = 0; e < edges.num_rows; e++) {
        spans[edges.parent[e]].push_back({edges.left[e], edges.right[e]});
    }
    std::mt19937_64 rng(seed);
    // Skips the first n ids, which are taken to be the samples the simulator made.
    for (size_t u = n; u < spans.size(); u++) {
        std::sort(spans[u].begin(), spans[u].end());
        double covered = 0;
        for (const auto &[left, right] : spans[u]) {
            // With intervals ordered by left end, the first one that starts beyond the covered
            // stretch proves a gap. On a length of 50, [0, 20), [0, 30), [30, 50) reaches 50; [0,
            // 20), [25, 50) stops at 20 and the node is passed over.
            if (left > covered) {
                break;
            }
            covered = std::max(covered, right);
        }
        // About three in four of the qualifying nodes become samples. Only the flags change, so
        // ids, edge order and indexes remain valid for build.
        if (covered == p.sequence_length && rng() % 4 != 0) {
            t.tc.nodes.flags[u] |= RMX_NODE_IS_SAMPLE;
        }
    }
    return ret == 0 ? build(&t.tc) : nullptr;
}

// A genealogy over the same nodes and samples as ts: in each of a few intervals the samples
// are joined two at a time, by an older sample still unjoined when there is one (often, so
// that ancient samples are roots in one interval and not in the next) or by a new node.
std::unique_ptr<TreeSeq> random_joins(const rmx_treeseq_t *ts, uint64_t seed) {
    OwnedTables t;
    // RMX_NO_INIT because OwnedTables has already initialised the target. Copying keeps the node
    // ids and sample flags, which lets the result be compared with ts; the edges are then cleared
    // and drawn anew.
    EXPECT_EQ(rmx_table_collection_copy(ts->tables, &t.tc, RMX_NO_INIT), 0);
    EXPECT_EQ(rmx_edge_table_clear(&t.tc.edges), 0);
    const double L = ts->tables->sequence_length;
    t.tc.sequence_length = L;
    std::mt19937_64 rng(seed);
    const std::vector<double> breaks = {0, L / 3, L / 2, L};
    for (size_t k = 0; k + 1 < breaks.size(); k++) {
        // Each interval starts over from all samples. A join with a new node shortens the list by
        // one and a join under an older sample by two, and the joining node goes back in, so the
        // loop ends with exactly one root.
        std::vector<rmx_id_t> lineages(ts->samples, ts->samples + ts->num_samples);
        while (lineages.size() > 1) {
            // Mostly the two youngest, so that older samples are still free to join them.
            std::shuffle(lineages.begin(), lineages.end(), rng);
            if (rng() % 3 != 0) {
                // Puts the oldest first, so the two youngest are taken from the back. Being
                // stable, the sort keeps samples of equal time in their shuffled order, so ties
                // are still broken at random.
                std::stable_sort(lineages.begin(), lineages.end(), [&](rmx_id_t x, rmx_id_t y) {
                    return t.tc.nodes.time[x] > t.tc.nodes.time[y];
                });
            }
            const rmx_id_t a = lineages.back();
            lineages.pop_back();
            const rmx_id_t b = lineages.back();
            lineages.pop_back();
            // Read again on each round, because adding a node further down may move the time
            // column to new memory.
            const double *time = t.tc.nodes.time;
            const double top = std::max(time[a], time[b]);
            // Nodes added here are never samples.
            const auto num_old_nodes = static_cast<rmx_id_t>(ts->tables->nodes.num_rows);
            // The id test must come first: sample_index_map covers only the nodes of ts, and the
            // nodes added here would index past its end. The age test is strict since a parent has
            // to be older than both children.
            auto older = std::find_if(lineages.begin(), lineages.end(), [&](rmx_id_t u) {
                return u < num_old_nodes && time[u] > top && ts->sample_index_map[u] != RMX_NULL;
            });
            rmx_id_t v;
            if (older != lineages.end() && rng() % 4 != 0) {
                v = *older;
                lineages.erase(older);
            } else {
                // The added age lies between 0.5 and 2.48, so the new parent is strictly older
                // than both children. With top = 1 it falls between 1.5 and 3.48.
                v = rmx_node_table_add_row(&t.tc.nodes, 0, top + 0.5 + (rng() % 100) / 50.0,
                                           RMX_NULL, RMX_NULL, nullptr, 0);
                EXPECT_GE(v, 0);
            }
            for (rmx_id_t c : {a, b}) {
                EXPECT_GE(
                    rmx_edge_table_add_row(&t.tc.edges, breaks[k], breaks[k + 1], v, c, nullptr, 0),
                    0);
            }
            lineages.push_back(v);
        }
    }
    // Edges were appended interval by interval, which is not the order a tree sequence requires;
    // they are sorted here and indexed in build.
    EXPECT_EQ(rmx_table_collection_sort(&t.tc, nullptr, 0), 0);
    return build(&t.tc, RMX_TS_INIT_BUILD_INDEXES);
}

// Whether some sample is the root of one tree and below another node in another.
bool sample_root_comes_and_goes(rmx_treeseq_t *ts) {
    Tree t;
    EXPECT_EQ(rmx_tree_init(t.get(), ts, 0), 0);
    // Two marks per node, set while walking the trees. A sample with both set was a root in one
    // tree and had a parent in another.
    std::vector<int> as_root(ts->tables->nodes.num_rows, 0);
    std::vector<int> attached(ts->tables->nodes.num_rows, 0);
    for (int r = rmx_tree_first(t.get()); r == 1; r = rmx_tree_next(t.get())) {
        for (rmx_size_t j = 0; j < ts->num_samples; j++) {
            const rmx_id_t u = ts->samples[j];
            (t->parent[u] == RMX_NULL ? as_root : attached)[u] = 1;
        }
    }
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        if (as_root[ts->samples[j]] && attached[ts->samples[j]]) {
            return true;
        }
    }
    return false;
}

TEST(KcDistance, SamplesThatBecomeAndStopBeingRoots) {
    int coming_and_going = 0;
    for (uint32_t n : {3u, 5u, 8u}) {
        for (uint64_t seed = 1; seed <= 50; seed++) {
            auto ancient = with_ancient_samples(n, 0.02 * static_cast<double>(1 + seed % 4), seed);
            ASSERT_TRUE(ancient);
            // The boolean adds 0 or 1, counting sequences and not samples.
            coming_and_going += sample_root_comes_and_goes(ancient->get());
            auto joins = random_joins(ancient->get(), seed);
            ASSERT_TRUE(joins);
            coming_and_going += sample_root_comes_and_goes(joins->get());
            TreeSeq *g[] = {ancient.get(), joins.get()};
            for (TreeSeq *a : g) {
                for (TreeSeq *b : g) {
                    for (double lambda : {0.0, 0.5, 1.0}) {
                        double d = -1;
                        ASSERT_EQ(rmx_treeseq_kc_distance(a->get(), b->get(), lambda, &d), 0);
                        const double want = per_tree_treeseq_kc(a->get(), b->get(), lambda);
                        ASSERT_NEAR(d, want, 1e-9 * (1 + want)) << "n " << n << " seed " << seed;
                        // Checks the reference itself: the per-tree value rests on the library's
                        // two-tree form, so it is compared with the fully independent computation
                        // as well.
                        ASSERT_NEAR(want, naive_treeseq_kc(a->get(), b->get(), lambda),
                                    1e-9 * (1 + want));
                    }
                }
            }
        }
    }
    // The genealogies exercise what they are meant to.
    EXPECT_GT(coming_and_going, 10) << coming_and_going;
}

TEST(KcDistance, SampleAtTheRoot) {
    // Sample 3 is the root over 0 and 1 on [0, 4) and joins 2 below root 4 on [4, 10); a
    // sample root has its own entry of 1 and no branch above it.
    const std::vector<double> times{0, 0, 0, 1, 2};
    const std::vector<bool> samples{true, true, true, true, false};
    auto root_then_not = small_ts(
        times, samples,
        {{0, 10, 3, 0}, {0, 4, 3, 1}, {0, 4, 3, 2}, {4, 10, 4, 1}, {4, 10, 4, 3}, {4, 10, 3, 2}});
    auto never_root =
        small_ts(times, samples, {{0, 10, 3, 0}, {0, 10, 3, 2}, {0, 10, 4, 1}, {0, 10, 4, 3}});
    auto always_root = small_ts(times, samples, {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 3, 2}});
    // The mirror case: sample 3 is below node 4 on [0, 6) and becomes the root on [6, 10). Its
    // breakpoint at 6 differs from the 4 of the first sequence, so comparing the two also makes
    // one argument change tree while the other stands still.
    auto not_then_root = small_ts(
        times, samples,
        {{0, 10, 3, 0}, {6, 10, 3, 1}, {6, 10, 3, 2}, {0, 6, 4, 1}, {0, 6, 4, 3}, {0, 6, 3, 2}});
    ASSERT_TRUE(root_then_not && never_root && always_root && not_then_root);
    TreeSeq *all[] = {root_then_not.get(), never_root.get(), always_root.get(),
                      not_then_root.get()};
    // Sixteen ordered pairs, covering a sample root on one side, on both, on neither, and at
    // different places along the genome.
    for (TreeSeq *a : all) {
        for (TreeSeq *b : all) {
            for (double lambda : {0.0, 0.5, 1.0}) {
                double d = -1;
                ASSERT_EQ(rmx_treeseq_kc_distance(a->get(), b->get(), lambda, &d), 0);
                EXPECT_NEAR(d, per_tree_treeseq_kc(a->get(), b->get(), lambda), 1e-12);
                EXPECT_NEAR(d, naive_treeseq_kc(a->get(), b->get(), lambda), 1e-12);
            }
        }
    }
    // (3 over 0, 1, 2) against ((0, 2)3, 1): the pair (0, 2) differs in depth by 1 and by
    // time 1; the branches above 1 and 3 differ by 1 each, the root sample's own entry is 1
    // in both.
    Tree x, y;
    ASSERT_EQ(rmx_tree_init(x.get(), always_root->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_init(y.get(), never_root->get(), RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(x.get()), 1);
    ASSERT_EQ(rmx_tree_first(y.get()), 1);
    for (double lambda : {0.0, 1.0}) {
        // With lambda 0 only the one depth difference counts and the distance is 1. With lambda 1
        // the pair (0, 2) and the branches above 1 and 3 each differ by 1, giving the square root
        // of 3.
        const double want = lambda == 0 ? 1 : std::sqrt(3.0);
        double d = -1;
        ASSERT_EQ(rmx_tree_kc_distance(x.get(), y.get(), lambda, &d), 0);
        EXPECT_DOUBLE_EQ(d, want);
        ASSERT_EQ(rmx_treeseq_kc_distance(always_root->get(), never_root->get(), lambda, &d), 0);
        EXPECT_DOUBLE_EQ(d, want);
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
    // The pair (0, 1) has depth 1 against 0 and the pair (0, 2) has 0 against 1, so two squared
    // differences of 1 add up to 2.
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0));
    // Branch lengths: the pairs differ by time(root) - time(3) = 1 in two places, and the
    // branches above 1 and 2 differ by 1 each.
    ASSERT_EQ(rmx_tree_kc_distance(a.get(), b.get(), 1, &d), 0);
    // Four differences of 1 give the square root of 4.
    EXPECT_DOUBLE_EQ(d, 2.0);
    ASSERT_EQ(rmx_treeseq_kc_distance(t1->get(), both->get(), 0, &d), 0);
    // The sequences agree on [0, 4) and are the square root of 2 apart on [4, 10), six tenths of
    // the genome. Against t2 below it is the first four tenths that differ.
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0) * 0.6);
    ASSERT_EQ(rmx_treeseq_kc_distance(both->get(), t2->get(), 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, std::sqrt(2.0) * 0.4);

    // Inadmissible trees, each error before the next check.
    auto two_roots =
        small_ts({0, 0, 0, 1}, {true, true, true, false}, {{0, 10, 3, 0}, {0, 10, 3, 1}});
    // Node 4 has node 3 as its only child, which is what makes this tree inadmissible.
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
    // One tree that cannot be compared with the tree in a, and the error that must be reported for
    // it.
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
        // Both orders are tried, so the check has to cover the second argument as well as the
        // first.
        EXPECT_EQ(rmx_tree_kc_distance(a.get(), t.get(), 0.5, &d), c.error) << c.name;
        EXPECT_EQ(rmx_tree_kc_distance(t.get(), a.get(), 0.5, &d), c.error) << c.name;
        // A failed call must leave the output alone; it still holds the value set just before.
        EXPECT_EQ(d, -1) << c.name;
        // The whole-sequence form takes no tree options, so a tree without sample lists cannot be
        // posed to it and that row is left out.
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
    // Computed before any failure is injected, so the expected value does not depend on the rounds
    // that fail.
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

// ------------------------------------------------------------------ split edges, extend haplotypes

struct Output {
    rmx_treeseq_t ts;
    Output() { std::memset(&ts, 0xab, sizeof(ts)); } // the call must zero it
    // Runs on whatever the call left behind, also after an error. Since the struct starts as
    // garbage, each Output must be handed to a call before it goes out of scope, and that call
    // must reset it even when it refuses its input.
    ~Output() { rmx_treeseq_free(&ts); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
};

// The allele of every sample at every site from the naive tree at the site: the derived state
// of the last mutation (in table order) on the sample's path to the root, else the ancestral
// state.
std::vector<std::vector<std::string>> naive_genotypes(const rmx_treeseq_t *ts) {
    const rmx_table_collection_t *t = ts->tables;
    std::vector<std::vector<std::string>> out;
    for (rmx_size_t s = 0; s < t->sites.num_rows; s++) {
        const NaiveTree tree = rmx_test::naive_tree_at(t, t->sites.position[s], 1, {});
        std::vector<std::string> row;
        for (rmx_size_t j = 0; j < ts->num_samples; j++) {
            // Marking the path once lets the scan below run over the mutation table in table
            // order, which decides between several mutations on one path.
            std::vector<bool> on_path(t->nodes.num_rows, false);
            for (rmx_id_t u = ts->samples[j]; u != RMX_NULL; u = tree.parent[u]) {
                on_path[u] = true;
            }
            // Mutations come oldest first within a site, so the last one on the path wins.
            std::string state(t->sites.ancestral_state + t->sites.ancestral_state_offset[s],
                              t->sites.ancestral_state_offset[s + 1] -
                                  t->sites.ancestral_state_offset[s]);
            for (rmx_size_t m = 0; m < t->mutations.num_rows; m++) {
                if (t->mutations.site[m] == static_cast<rmx_id_t>(s) &&
                    on_path[t->mutations.node[m]]) {
                    // States are stored back to back without terminators, so the length is the
                    // difference of two offsets. Each match overwrites the one before it: "1" high
                    // on the path followed by "0" lower down leaves "0".
                    state.assign(t->mutations.derived_state + t->mutations.derived_state_offset[m],
                                 t->mutations.derived_state_offset[m + 1] -
                                     t->mutations.derived_state_offset[m]);
                }
            }
            row.push_back(state);
        }
        out.push_back(row);
    }
    return out;
}

// Time of the most recent common ancestor of every pair of samples at x (infinity without).
std::vector<double> naive_mrca_times(const rmx_treeseq_t *ts, double x) {
    const rmx_table_collection_t *t = ts->tables;
    const NaiveTree tree = rmx_test::naive_tree_at(t, x, 1, {});
    std::vector<double> out;
    for (rmx_size_t i = 0; i < ts->num_samples; i++) {
        // The path includes the sample itself. If one sample is an ancestor of the other, the
        // answer is therefore that sample's own time.
        std::vector<bool> above(t->nodes.num_rows, false);
        for (rmx_id_t u = ts->samples[i]; u != RMX_NULL; u = tree.parent[u]) {
            above[u] = true;
        }
        for (rmx_size_t j = i + 1; j < ts->num_samples; j++) {
            // Infinity and not NaN for a pair without a common ancestor, because the vectors are
            // compared with == and NaN would differ from itself.
            double time = std::numeric_limits<double>::infinity();
            for (rmx_id_t u = ts->samples[j]; u != RMX_NULL; u = tree.parent[u]) {
                // Climbing from the second sample, the first marked node is the lowest common
                // ancestor, so the search stops there.
                if (above[u]) {
                    time = t->nodes.time[u];
                    break;
                }
            }
            out.push_back(time);
        }
    }
    return out;
}

// What a rewrite must keep: the samples, every sample's genotypes and every pair's MRCA time
// everywhere along the genome.
void check_same_history(const rmx_treeseq_t *before, const rmx_treeseq_t *after,
                        const std::string &context) {
    ASSERT_EQ(before->num_samples, after->num_samples) << context;
    for (rmx_size_t j = 0; j < before->num_samples; j++) {
        // The order matters as well as the set, since genotypes and pair times below are listed by
        // sample position.
        ASSERT_EQ(before->samples[j], after->samples[j]) << context;
    }
    ASSERT_EQ(before->tables->sites.num_rows, after->tables->sites.num_rows) << context;
    ASSERT_EQ(before->tables->mutations.num_rows, after->tables->mutations.num_rows) << context;
    ASSERT_EQ(naive_genotypes(before), naive_genotypes(after)) << context;
    // Breakpoints of both sequences are needed, because a rewrite may add or remove some, and a
    // difference confined to one short interval would be missed with either list alone.
    std::vector<double> breaks(before->breakpoints, before->breakpoints + before->num_trees + 1);
    breaks.insert(breaks.end(), after->breakpoints, after->breakpoints + after->num_trees + 1);
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    for (size_t k = 0; k + 1 < breaks.size(); k++) {
        // Exact comparison is sound because these times are read from the node table and not
        // calculated. Both rewrites may put extra nodes on a lineage, but a node with a single
        // child is not where two samples meet.
        ASSERT_EQ(naive_mrca_times(before, breaks[k]), naive_mrca_times(after, breaks[k]))
            << context << " at " << breaks[k];
    }
}

std::unique_ptr<TreeSeq> mutated_coalescent(uint32_t n, uint64_t seed) {
    OwnedTables t;
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = 100;
    p.recombination_rate = 0.01;
    p.mutation_rate = 0.01;
    p.seed = seed;
    // Even seeds place sites and breakpoints in the discrete, finite-sites mode and odd seeds in
    // the other, so both kinds are rewritten below.
    p.finite_sites = seed % 2 == 0;
    p.discrete_genome = p.finite_sites;
    const int ret = sim::coalescent(p, &t.tc);
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? build(&t.tc) : nullptr;
}

TEST(SplitEdges, KeepsGenotypesAndMrcaTimes) {
    for (uint64_t seed = 1; seed <= 8; seed++) {
        auto ts = mutated_coalescent(4 + static_cast<uint32_t>(seed), seed);
        ASSERT_TRUE(ts);
        const double max_time = ts->ts.max_time;
        for (double time : {max_time * 0.01, max_time * 0.3, max_time * 0.9}) {
            Output out;
            const char md[] = "split";
            // New nodes get flags 6, population 0 and five bytes of metadata, the length of the
            // text without its terminator. The flags must not mark them as samples, or the sample
            // counts compared below would differ.
            ASSERT_EQ(rmx_treeseq_split_edges(ts->get(), time, 6, 0, md, 5, 0, &out.ts), 0);
            const std::string context = "seed " + std::to_string(seed);
            check_same_history(ts->get(), &out.ts, context);
            // One new node for every edge spanning the time, each with the given attributes.
            const rmx_table_collection_t *a = ts->ts.tables;
            const rmx_table_collection_t *b = out.ts.tables;
            rmx_size_t spanning = 0;
            for (rmx_size_t e = 0; e < a->edges.num_rows; e++) {
                // Strict on both sides, so an edge that starts or ends exactly at the split time
                // is not counted.
                spanning += a->nodes.time[a->edges.child[e]] < time &&
                            time < a->nodes.time[a->edges.parent[e]];
            }
            // Splitting turns one edge into two with a node between them, so nodes and edges grow
            // by the same number: 3 spanning edges out of 10 leave 13.
            ASSERT_EQ(b->nodes.num_rows, a->nodes.num_rows + spanning) << context;
            ASSERT_EQ(b->edges.num_rows, a->edges.num_rows + spanning) << context;
            // New nodes are appended, so old ids keep their meaning and the rows from the old
            // count onwards are the ones to inspect.
            for (rmx_size_t u = a->nodes.num_rows; u < b->nodes.num_rows; u++) {
                ASSERT_EQ(b->nodes.time[u], time);
                ASSERT_EQ(b->nodes.flags[u], 6u);
                ASSERT_EQ(b->nodes.population[u], 0);
                ASSERT_EQ(b->nodes.individual[u], RMX_NULL);
                ASSERT_EQ(std::string(b->nodes.metadata + b->nodes.metadata_offset[u], 5), "split");
            }
        }
    }
}

TEST(SplitEdges, NamedCasesAndErrors) {
    // Cherry of 0 and 1 under 2 (time 2), with 3 (time 3) above 2 and sample 4.
    OwnedTables t;
    ASSERT_EQ(small_tables(&t.tc, {0, 0, 2, 3, 0}, {true, true, false, false, true},
                           {{0, 10, 2, 0}, {0, 10, 2, 1}, {0, 10, 3, 2}, {0, 10, 3, 4}}, 10),
              0);
    // Makes 0 the one valid population id. The error cases below rely on this when they expect 1
    // to be out of bounds.
    ASSERT_GE(rmx_population_table_add_row(&t.tc.populations, nullptr, 0), 0);
    ASSERT_GE(rmx_site_table_add_row(&t.tc.sites, 1, "0", 1, nullptr, 0), 0);
    ASSERT_GE(rmx_site_table_add_row(&t.tc.sites, 2, "0", 1, nullptr, 0), 0);
    ASSERT_GE(rmx_site_table_add_row(&t.tc.sites, 3, "0", 1, nullptr, 0), 0);
    // On edge 2->0: below the split time, at it, and of unknown time (its node's time, 0).
    ASSERT_GE(rmx_mutation_table_add_row(&t.tc.mutations, 0, 0, RMX_NULL, 0.5, "1", 1, nullptr, 0),
              0);
    ASSERT_GE(rmx_mutation_table_add_row(&t.tc.mutations, 1, 0, RMX_NULL, 1, "1", 1, nullptr, 0),
              0);
    ASSERT_GE(rmx_mutation_table_add_row(&t.tc.mutations, 2, 0, RMX_NULL, 1.5, "1", 1, nullptr, 0),
              0);
    auto ts = build(&t.tc, RMX_TS_INIT_BUILD_INDEXES);
    ASSERT_TRUE(ts);
    {
        // At a node's time: no edge touching that node is split, only 3->4.
        Output out;
        // Edges 2->0 and 2->1 end at time 2 and 3->2 starts there, so only 3->4, from 0 to 3, is
        // cut: 5 nodes become 6 and 4 edges become 5.
        ASSERT_EQ(rmx_treeseq_split_edges(ts->get(), 2, 0, -1, nullptr, 0, 0, &out.ts), 0);
        EXPECT_EQ(out.ts.tables->nodes.num_rows, 6u);
        const rmx_edge_table_t &e = out.ts.tables->edges;
        ASSERT_EQ(e.num_rows, 5u);
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            if (e.parent[j] == 2 || e.child[j] == 2) {
                // The one new node has id 5, so ids below 5 on both ends show that no edge of node
                // 2 was rerouted through it.
                EXPECT_LT(e.parent[j], 5);
                EXPECT_LT(e.child[j], 5);
            }
        }
    }
    {
        // Between every parent and child of the cherry and of 4: three new nodes.
        Output out;
        // Time 1 lies inside 2->0, 2->1 and 3->4 but below both ends of 3->2, giving 5 + 3 nodes
        // and 4 + 3 edges.
        ASSERT_EQ(rmx_treeseq_split_edges(ts->get(), 1, 0, -1, nullptr, 0, 0, &out.ts), 0);
        EXPECT_EQ(out.ts.tables->nodes.num_rows, 8u);
        EXPECT_EQ(out.ts.tables->edges.num_rows, 7u);
        // Below the split time the mutation stays on 0; at or above it moves to the new node
        // on edge 2->0.
        const rmx_mutation_table_t &m = out.ts.tables->mutations;
        // The mutations on node 0 have times 0.5, 1 and 1.5. The first is below the cut; the other
        // two end up together on the new node, whose id is 5 or higher.
        EXPECT_EQ(m.node[0], 0);
        EXPECT_GE(m.node[1], 5);
        EXPECT_EQ(m.node[2], m.node[1]);
        EXPECT_EQ(out.ts.tables->edges.num_rows, 7u);
        check_same_history(ts->get(), &out.ts, "split at 1");
    }
    {
        // Every edge of the tree at 2.5 except those of the cherry.
        Output out;
        ASSERT_EQ(rmx_treeseq_split_edges(ts->get(), 2.5, 0, -1, nullptr, 0, 0, &out.ts), 0);
        // Only 3->2 and 3->4 reach past 2.5, so two edges are added to the original four.
        EXPECT_EQ(out.ts.tables->edges.num_rows, 6u);
    }
    struct Case {
        double time;
        rmx_id_t population;
        int error;
    };
    // Population -1 means none and is accepted in the calls above, so -2 is the first bad value
    // below and 1 the first above. Neither infinity nor NaN can be a split time.
    const Case cases[] = {
        {1, -2, RMX_ERR_POPULATION_OUT_OF_BOUNDS},
        {1, 1, RMX_ERR_POPULATION_OUT_OF_BOUNDS},
        {std::numeric_limits<double>::infinity(), 0, RMX_ERR_TIME_NONFINITE},
        {std::numeric_limits<double>::quiet_NaN(), 0, RMX_ERR_TIME_NONFINITE},
    };
    for (const Case &c : cases) {
        Output out;
        EXPECT_EQ(
            rmx_treeseq_split_edges(ts->get(), c.time, 0, c.population, nullptr, 0, 0, &out.ts),
            c.error);
    }
    // ts was built from a copy and does not see this row, so a new sequence is built to carry the
    // migration.
    ASSERT_GE(rmx_migration_table_add_row(&t.tc.migrations, 0, 10, 0, 0, 0, 1, nullptr, 0), 0);
    auto with_migration = build(&t.tc, RMX_TS_INIT_BUILD_INDEXES);
    ASSERT_TRUE(with_migration);
    Output out;
    EXPECT_EQ(rmx_treeseq_split_edges(with_migration->get(), 1, 0, 0, nullptr, 0, 0, &out.ts),
              RMX_ERR_MIGRATIONS_NOT_SUPPORTED);
    Output ext;
    EXPECT_EQ(rmx_treeseq_extend_haplotypes(with_migration->get(), 5, 0, &ext.ts),
              RMX_ERR_MIGRATIONS_NOT_SUPPORTED);
}

// A simulation whose unary nodes simplification removed: nodes that appear in one tree and
// leave the next are what extension carries on.
std::unique_ptr<TreeSeq> simplified_wright_fisher(uint32_t n, uint64_t seed, bool mutate) {
    OwnedTables t;
    sim::WrightFisherParams p;
    p.population_size = n;
    p.generations = 3 * n;
    p.sequence_length = 100;
    p.recombination_rate = 0.002;
    p.seed = seed;
    p.discrete_genome = true;
    p.simplify_interval = 10;
    // Each step runs only if the ones before it succeeded, and ret keeps the first error for the
    // report at the end.
    int ret = sim::wright_fisher(p, &t.tc);
    if (ret == 0 && mutate) {
        ret = sim::mutate(&t.tc, 0.01, seed, seed % 2 == 0, true);
    }
    if (ret == 0) {
        // Built by hand because build gets no option to do it here, and before the step that works
        // out the mutation parents.
        ret = rmx_table_collection_build_index(&t.tc, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_compute_mutation_parents(&t.tc, 0);
    }
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? build(&t.tc) : nullptr;
}

TEST(ExtendHaplotypes, KeepsGenotypesAndMrcaTimesAndExtends) {
    int changed = 0;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        for (bool wf : {false, true}) {
            // The two sources differ in kind: a simplified forward simulation of 7 to 14
            // individuals and a coalescent of 5 to 12 samples, both with mutations that the
            // rewrite may have to move.
            auto ts = wf ? simplified_wright_fisher(6 + static_cast<uint32_t>(seed), seed, true)
                         : mutated_coalescent(4 + static_cast<uint32_t>(seed), seed);
            ASSERT_TRUE(ts);
            for (int max_iter : {1, 10}) {
                const std::string context = std::string(wf ? "wf" : "coalescent") + " seed " +
                                            std::to_string(seed) + " max_iter " +
                                            std::to_string(max_iter);
                Output out;
                const int ret = rmx_treeseq_extend_haplotypes(ts->get(), max_iter, 0, &out.ts);
                ASSERT_EQ(ret, 0) << context << ": " << rmx_strerror(ret);
                check_same_history(ts->get(), &out.ts, context);
                // Nodes and everything but edges and mutation nodes are kept.
                ASSERT_EQ(out.ts.tables->nodes.num_rows, ts->ts.tables->nodes.num_rows);
                // Counts runs that altered the number of edges. Returning the input untouched
                // would pass the history check, so the total tested at the end shows that
                // something was in fact extended.
                changed += out.ts.tables->edges.num_rows != ts->ts.tables->edges.num_rows;
                // Running again from the result changes nothing more once it converged.
                if (max_iter == 10) {
                    Output again;
                    // Feeds one result back in as input, which shows that the output is itself a
                    // usable sequence and that a second rewrite keeps its history too.
                    ASSERT_EQ(rmx_treeseq_extend_haplotypes(&out.ts, 10, 0, &again.ts), 0);
                    check_same_history(&out.ts, &again.ts, context + " again");
                }
            }
        }
    }
    EXPECT_GT(changed, 0);
}

TEST(ExtendHaplotypes, NamedCasesAndErrors) {
    // 2 is a unary non-sample node between 3 and 0 on [0, 5) only; 3 is directly above 0 on
    // [5, 10).
    const std::vector<double> times{0, 0, 1, 2};
    const std::vector<bool> samples{true, true, false, false};
    auto ts = small_ts(times, samples, {{0, 5, 2, 0}, {0, 5, 3, 2}, {5, 10, 3, 0}, {0, 10, 3, 1}});
    ASSERT_TRUE(ts);
    Output out;
    // Node 2 is carried on to [5, 10): 2->0 and 3->2 grow to the full length and 3->0 is no longer
    // needed, so four edges become three.
    ASSERT_EQ(rmx_treeseq_extend_haplotypes(ts->get(), 10, 0, &out.ts), 0);
    const rmx_edge_table_t &e = out.ts.tables->edges;
    ASSERT_EQ(e.num_rows, 3u);
    std::vector<std::vector<double>> rows;
    for (rmx_size_t j = 0; j < e.num_rows; j++) {
        // Ids are stored as doubles so that a row fits in one vector; small integers convert
        // exactly.
        rows.push_back({e.left[j], e.right[j], static_cast<double>(e.parent[j]),
                        static_cast<double>(e.child[j])});
    }
    std::sort(
        rows.begin(), rows.end(),
        [](const std::vector<double> &a, const std::vector<double> &b) { return a[3] < b[3]; });
    const std::vector<std::vector<double>> expected{{0, 10, 2, 0}, {0, 10, 3, 1}, {0, 10, 3, 2}};
    // Both sides are put in the same order because the test is about which edges exist and not
    // about their order in the table.
    std::sort(rows.begin(), rows.end());
    auto sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(rows, sorted_expected);

    // Identical trees come back with the same edges, an edge cut in two rows as one.
    const std::vector<double> same_times{0, 0, 0, 1, 2};
    const std::vector<bool> same_samples{true, true, true, false, false};
    auto same = small_ts(same_times, same_samples,
                         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}});
    auto cut = small_ts(same_times, same_samples,
                        {{0, 4, 3, 0}, {4, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}});
    ASSERT_TRUE(same && cut);
    for (TreeSeq *input : {same.get(), cut.get()}) {
        Output same_out;
        ASSERT_EQ(rmx_treeseq_extend_haplotypes(input->get(), 3, 0, &same_out.ts), 0);
        // Both inputs are measured against the edges of the uncut sequence, so the rows [0, 4) and
        // [4, 10) of 3->0 must come back as a single [0, 10).
        EXPECT_TRUE(rmx_edge_table_equals(&same->ts.tables->edges, &same_out.ts.tables->edges, 0));
    }

    Output bad;
    // At least one pass must be asked for; zero and negative counts are refused.
    EXPECT_EQ(rmx_treeseq_extend_haplotypes(ts->get(), 0, 0, &bad.ts),
              RMX_ERR_EXTEND_EDGES_BAD_MAXITER);
    EXPECT_EQ(rmx_treeseq_extend_haplotypes(ts->get(), -3, 0, &bad.ts),
              RMX_ERR_EXTEND_EDGES_BAD_MAXITER);

    // A mutation of unknown time fails after the passes.
    OwnedTables t;
    ASSERT_EQ(rmx_treeseq_copy_tables(ts->get(), &t.tc, RMX_NO_INIT), 0);
    ASSERT_GE(rmx_site_table_add_row(&t.tc.sites, 7, "0", 1, nullptr, 0), 0);
    ASSERT_GE(rmx_mutation_table_add_row(&t.tc.mutations, 0, 0, RMX_NULL, RMX_UNKNOWN_TIME, "1", 1,
                                         nullptr, 0),
              0);
    // Building must succeed with the unknown time in place, so that the error expected below can
    // only come from the extension.
    auto unknown = build(&t.tc);
    ASSERT_TRUE(unknown);
    Output unknown_out;
    EXPECT_EQ(rmx_treeseq_extend_haplotypes(unknown->get(), 2, 0, &unknown_out.ts),
              RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME);

    // The debug print shows the pass state.
    const std::string text = rmx_test::printed([&](FILE *stream) {
        // The debug stream is shared by the whole library. The old one is put back before the
        // lambda returns, or later debug output would go to a stream that belongs to this helper
        // call.
        FILE *old = rmx_get_debug_stream();
        rmx_set_debug_stream(stream);
        Output dbg;
        EXPECT_EQ(rmx_treeseq_extend_haplotypes(ts->get(), 1, RMX_DEBUG, &dbg.ts), 0);
        rmx_set_debug_stream(old);
    });
    EXPECT_NE(text.find("\n======= haplotype extender ===========\nparent in:\n   0: "),
              std::string::npos)
        << text;
    // Looks for the presence of each section only. Neither their order nor the numbers in them are
    // fixed here.
    for (const char *part : {"parent out:\n", "last nodes edge:\n", "next nodes edge:\n",
                             "edges out:\nEdge list:\n", "edges in:\nEdge list:\n", "length = "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

TEST(SplitExtend, AllocationFailure) {
    auto ts = simplified_wright_fisher(6, 3, true);
    ASSERT_TRUE(ts);
    for_each_allocation_failure([&] {
        // Declared inside the lambda, so each attempt starts from a garbage-filled struct and
        // whatever it built is freed before the next allocation is made to fail.
        Output out;
        return rmx_treeseq_extend_haplotypes(ts->get(), 3, 0, &out.ts);
    });
    for_each_allocation_failure([&] {
        Output out;
        // Half the maximum time lies strictly between the youngest and the oldest nodes, and the
        // one-byte metadata gives the copying of attributes something to do.
        return rmx_treeseq_split_edges(ts->get(), ts->ts.max_time / 2, 0, -1, "m", 1, 0, &out.ts);
    });
}

} // namespace
