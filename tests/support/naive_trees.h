// Trees rebuilt by brute force from the edge table, to check the moving tree against.
#ifndef RMX_TEST_NAIVE_TREES_H
#define RMX_TEST_NAIVE_TREES_H

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ramix/trees.h"

namespace rmx_test {

// The tree covering position x, from a scan over every edge.
struct NaiveTree {
    std::vector<rmx_id_t> parent;                // N entries
    std::vector<rmx_id_t> edge;                  // N entries
    std::vector<std::vector<rmx_id_t>> children; // N + 1 entries, sorted by id; last: roots
    std::vector<rmx_size_t> num_samples;         // N + 1 entries
    std::vector<rmx_size_t> num_tracked_samples; // N + 1 entries
    rmx_size_t num_edges = 0;
};

NaiveTree naive_tree_at(const rmx_table_collection_t *tables, double x, rmx_size_t root_threshold,
                        const std::vector<rmx_id_t> &tracked);

// Every coordinate where some edge starts or ends, with 0 and L.
std::vector<double> naive_breakpoints(const rmx_table_collection_t *tables);

// In which order a tree's child lists are known to be. A tree reached from the null state
// by forward moves only lists children by the left end of their edge (then by id); by
// backward moves only, by the right end of their edge, decreasing (then by id). After any
// other history only the set of children is fixed.
enum class ChildOrder { FORWARD, BACKWARD, ANY };

// Compares the moving tree with the naive one: parents, edges above, child lists (in the
// given order, and their links), number of edges, sample counts, tracked counts, the root
// list as a set, and sample lists in the order the tree's own child lists imply. Returns an
// empty string when they agree, else a description of the first difference.
std::string compare_tree(const rmx_tree_t *tree, const NaiveTree &naive, ChildOrder order);

// The samples below u (as node ids) in the order the tree's child lists give: u first if it
// is a sample, then each child's samples from left to right.
std::vector<rmx_id_t> naive_sample_list(const rmx_tree_t *tree, rmx_id_t u);

// Node ids reached walking up from u (u included), by parent links.
std::vector<rmx_id_t> ancestors_of(const rmx_tree_t *tree, rmx_id_t u);

// A slow model of the two orders a moving tree keeps that no position rebuild can tell:
// the order of each child list and of the root list. It makes the edge changes of every
// move one by one, in the order moves are defined to make them, appending each inserted
// child at the end of its parent's list, and after each change decides from the definition
// (no parent, at least `threshold` samples below) whether the two nodes it concerns, the
// child and the top of the parent's path, are roots, keeping the surviving roots in order
// and appending one that came into being.
class ListOrderModel {
  public:
    ListOrderModel(const rmx_treeseq_t *ts, rmx_size_t threshold);
    void clear();
    // The model's index after the move; -1 once it passed either end.
    rmx_id_t next();
    rmx_id_t prev();
    // The seek to x of a tree in the model's state, jumping (from the null state always)
    // or stepping.
    void seek(double x, bool skip);
    rmx_id_t index() const { return index_; }
    const std::vector<rmx_id_t> &children(rmx_id_t u) const { return children_[u]; }
    const std::vector<rmx_id_t> &roots() const { return children_.back(); }

  private:
    bool in_tree(rmx_id_t e) const;
    bool covers(rmx_id_t e, rmx_id_t tree) const;
    void jump(rmx_id_t target, bool forward);
    std::pair<const rmx_id_t *, const rmx_id_t *> equal_keys(const rmx_id_t *order,
                                                             const double *key, double x) const;
    void remove(rmx_id_t e);
    void insert(rmx_id_t e);
    void update_roots(rmx_id_t c, rmx_id_t p);

    const rmx_treeseq_t *ts_;
    rmx_size_t threshold_;
    rmx_id_t index_ = -1;
    std::vector<rmx_id_t> parent_;
    std::vector<rmx_id_t> edge_;
    std::vector<std::vector<rmx_id_t>> children_; // N + 1 lists; the last is the root list
    std::vector<rmx_id_t> stack_;
};

// The first difference between the tree's child lists and root list and the model's, or
// an empty string. The root list is compared only on a tree with sample counts.
std::string compare_list_orders(const rmx_tree_t *tree, const ListOrderModel &model);

// What print() writes to a stream, as a string.
std::string printed(const std::function<void(FILE *)> &print);

} // namespace rmx_test

#endif
