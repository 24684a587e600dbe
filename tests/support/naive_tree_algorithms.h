// Independent reference computations for the tree algorithms: a Newick reader, parsimony by
// enumerating every state assignment, and KC vectors from their definition.
#ifndef RMX_TEST_NAIVE_TREE_ALGORITHMS_H
#define RMX_TEST_NAIVE_TREE_ALGORITHMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ramix/trees.h"

namespace rmx_test {

// ---- Newick

struct NewickNode {
    std::string label;
    bool has_length = false;
    double length = 0;
    std::vector<int> children;
};

struct NewickTree {
    std::vector<NewickNode> nodes;
    int root = -1;
};

// Reads one Newick tree (labels without quotes, optional ":length", a closing ";"). Returns
// an empty string on success, else what is wrong and where.
std::string parse_newick(const std::string &text, NewickTree *tree);

// One entry per node of a tree: its topology as a canonical string (label, then children
// sorted) and the length of the branch above it (NaN when there is none), sorted. Two trees
// with equal lists have the same labelled topology and branch lengths up to the tolerance the
// caller applies.
struct CladeLength {
    std::string clade;
    double length;
};
std::vector<CladeLength> newick_clades(const NewickTree &tree);
// The same list for the subtree below root of a parent-array tree: parent and the child
// lists come from the naive tree, labels from label(u) (empty for none).
std::vector<CladeLength> tree_clades(const std::vector<std::vector<rmx_id_t>> &children,
                                     const double *time, rmx_id_t root,
                                     const std::vector<std::string> &label);

// ---- parsimony

// The least number of state changes on the edges of the tree below the virtual root (the
// roots' edges from it included) that explain the genotypes of the samples (in samples
// order; -1 missing), found by trying every assignment of states 0 .. num_states - 1 to the
// nodes whose state is not fixed. With ancestral >= 0 the virtual root's state is that one.
// children: N + 1 child lists, the last one the roots.
int64_t brute_force_parsimony(const std::vector<std::vector<rmx_id_t>> &children,
                              const std::vector<bool> &is_sample,
                              const std::vector<int32_t> &node_genotype, int num_states,
                              int ancestral);

// ---- KC distance

// KC vectors of one tree with a single root from its parent array: pairs of samples (in
// samples order) in row-major upper-triangle order, then one entry per sample.
struct KcVectors {
    std::vector<double> m;
    std::vector<double> M;
};
KcVectors naive_kc_vectors(const std::vector<rmx_id_t> &parent, const double *time,
                           const std::vector<rmx_id_t> &samples);
double kc_distance(const KcVectors &a, const KcVectors &b, double lambda);

} // namespace rmx_test

#endif
