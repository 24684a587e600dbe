/*
 * Rebuilds trees from the edge table and checks a library tree against them. naive_tree_at gives
 * the expected parents, edges, children and counts at a position, and compare_tree reports the
 * first difference as text, or an empty string. ListOrderModel covers what a rebuilt tree cannot
 * know: the order of children and roots that results from the sequence of moves. It must therefore
 * be given the same moves as the library tree before compare_list_orders is called. The remaining
 * helpers list samples and ancestors and capture printed output.
 */
#include "support/naive_trees.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace rmx_test {

// Parents are filled in first, then the counts by climbing from each sample, and the roots last,
// since they depend on the counts. Index N, one past the last node, stands for the virtual root in
// children and in both count arrays.
NaiveTree naive_tree_at(const rmx_table_collection_t *tables, double x, rmx_size_t root_threshold,
                        const std::vector<rmx_id_t> &tracked) {
    const rmx_size_t N = tables->nodes.num_rows;
    const rmx_edge_table_t &edges = tables->edges;
    NaiveTree t;
    t.parent.assign(N, RMX_NULL);
    t.edge.assign(N, RMX_NULL);
    t.children.assign(N + 1, {});
    t.num_samples.assign(N + 1, 0);
    t.num_tracked_samples.assign(N + 1, 0);
    for (rmx_size_t e = 0; e < edges.num_rows; e++) {
        if (edges.left[e] <= x && x < edges.right[e]) {
            const rmx_id_t c = edges.child[e];
            t.parent[c] = edges.parent[e];
            t.edge[c] = static_cast<rmx_id_t>(e);
            t.children[edges.parent[e]].push_back(c);
            t.num_edges++;
        }
    }
    for (rmx_size_t u = 0; u < N; u++) {
        if (tables->nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
            // The climb ends at RMX_NULL and never reaches N, so the virtual root is counted
            // separately.
            t.num_samples[N]++;
            for (rmx_id_t v = static_cast<rmx_id_t>(u); v != RMX_NULL; v = t.parent[v]) {
                t.num_samples[v]++;
            }
        }
    }
    for (rmx_id_t u : tracked) {
        t.num_tracked_samples[N]++;
        for (rmx_id_t v = u; v != RMX_NULL; v = t.parent[v]) {
            t.num_tracked_samples[v]++;
        }
    }
    for (rmx_size_t u = 0; u < N; u++) {
        // With threshold 1 an isolated sample is a root, while a node outside the tree with no
        // sample below it is not.
        if (t.parent[u] == RMX_NULL && t.num_samples[u] >= root_threshold) {
            t.children[N].push_back(static_cast<rmx_id_t>(u));
        }
    }
    // Sorting by id gives a fixed order that does not depend on the edge rows; compare_tree
    // re-sorts where it expects another one.
    for (auto &c : t.children) {
        std::sort(c.begin(), c.end());
    }
    return t;
}

std::vector<double> naive_breakpoints(const rmx_table_collection_t *tables) {
    std::set<double> points{0.0, tables->sequence_length};
    for (rmx_size_t e = 0; e < tables->edges.num_rows; e++) {
        points.insert(tables->edges.left[e]);
        points.insert(tables->edges.right[e]);
    }
    return std::vector<double>(points.begin(), points.end());
}

std::vector<rmx_id_t> naive_sample_list(const rmx_tree_t *tree, rmx_id_t u) {
    std::vector<rmx_id_t> out;
    // Explicit stack: u, then children left to right, depth first.
    std::vector<rmx_id_t> stack{u};
    while (!stack.empty()) {
        const rmx_id_t v = stack.back();
        stack.pop_back();
        if (rmx_treeseq_is_sample(tree->tree_sequence, v)) {
            out.push_back(v);
        }
        // Children are pushed from right to left so that the leftmost is popped first. A sample
        // with descendants is listed before them.
        for (rmx_id_t c = tree->right_child[v]; c != RMX_NULL; c = tree->left_sib[c]) {
            stack.push_back(c);
        }
    }
    return out;
}

std::vector<rmx_id_t> ancestors_of(const rmx_tree_t *tree, rmx_id_t u) {
    // The list starts with u itself and ends with the root of its tree.
    std::vector<rmx_id_t> out;
    for (rmx_id_t v = u; v != RMX_NULL; v = tree->parent[v]) {
        out.push_back(v);
    }
    return out;
}

namespace {

// Walks u's child list checking its links; false when they are broken.
bool child_list(const rmx_tree_t *tree, rmx_id_t u, std::vector<rmx_id_t> *out,
                std::ostringstream &err) {
    const rmx_id_t N = tree->virtual_root;
    // Roots are linked into the virtual root's child list, yet their own parent is RMX_NULL.
    const rmx_id_t expected_parent = u == N ? RMX_NULL : u;
    rmx_id_t prev = RMX_NULL;
    for (rmx_id_t v = tree->left_child[u]; v != RMX_NULL; v = tree->right_sib[v]) {
        // The range check comes before v is used as an index, and the size check ends the walk if
        // the sibling links form a cycle.
        if (v < 0 || v >= N || static_cast<rmx_id_t>(out->size()) > N) {
            err << "child list of " << u << " is broken";
            return false;
        }
        if (tree->left_sib[v] != prev) {
            err << "left_sib of " << v << " is " << tree->left_sib[v] << ", expected " << prev;
            return false;
        }
        if (tree->parent[v] != expected_parent) {
            err << "parent of listed child " << v << " of " << u << " is " << tree->parent[v];
            return false;
        }
        out->push_back(v);
        prev = v;
    }
    // prev is now the last child visited, or RMX_NULL for an empty list, which right_child must
    // match.
    if (tree->right_child[u] != prev) {
        err << "right_child of " << u << " is " << tree->right_child[u] << ", expected " << prev;
        return false;
    }
    if (tree->num_children[u] != static_cast<rmx_id_t>(out->size())) {
        err << "num_children of " << u << " is " << tree->num_children[u] << ", expected "
            << out->size();
        return false;
    }
    return true;
}

std::string join(const std::vector<rmx_id_t> &v) {
    std::ostringstream s;
    for (size_t j = 0; j < v.size(); j++) {
        s << (j ? "," : "") << v[j];
    }
    return s.str();
}

} // namespace

// Checks from the basic arrays to the derived lists and stops at the first mismatch. Parents and
// edges come first, so the sorting of children below can rely on them.
std::string compare_tree(const rmx_tree_t *tree, const NaiveTree &naive, ChildOrder order) {
    std::ostringstream err;
    const rmx_id_t N = tree->virtual_root;
    const rmx_edge_table_t &edges = tree->tree_sequence->tables->edges;
    if (tree->num_edges != naive.num_edges) {
        err << "num_edges " << tree->num_edges << " expected " << naive.num_edges;
        return err.str();
    }
    if (tree->parent[N] != RMX_NULL || tree->edge[N] != RMX_NULL) {
        err << "virtual root has a parent or an edge";
        return err.str();
    }
    for (rmx_id_t u = 0; u < N; u++) {
        if (tree->parent[u] != naive.parent[u]) {
            err << "parent[" << u << "] = " << tree->parent[u] << " expected " << naive.parent[u];
            return err.str();
        }
        if (tree->edge[u] != naive.edge[u]) {
            err << "edge[" << u << "] = " << tree->edge[u] << " expected " << naive.edge[u];
            return err.str();
        }
    }
    for (rmx_id_t u = 0; u < N; u++) {
        std::vector<rmx_id_t> got;
        if (!child_list(tree, u, &got, err)) {
            return err.str();
        }
        std::vector<rmx_id_t> expected = naive.children[u];
        if (order == ChildOrder::FORWARD) {
            // Expected order after forward moves: by the left end of the child's edge, ties by id.
            // Child 3 with left 5 and child 4 with left 0 come out as 4, 3.
            std::sort(expected.begin(), expected.end(), [&](rmx_id_t a, rmx_id_t b) {
                const double la = edges.left[naive.edge[a]], lb = edges.left[naive.edge[b]];
                return la < lb || (la == lb && a < b);
            });
        } else if (order == ChildOrder::BACKWARD) {
            // The mirror image for backward moves: the edge with the larger right end comes first,
            // ties by id.
            std::sort(expected.begin(), expected.end(), [&](rmx_id_t a, rmx_id_t b) {
                const double ra = edges.right[naive.edge[a]], rb = edges.right[naive.edge[b]];
                return ra > rb || (ra == rb && a < b);
            });
        } else {
            // For other orders the found list is sorted instead, so just the membership is
            // compared.
            std::sort(got.begin(), got.end());
        }
        if (got != expected) {
            err << "children of " << u << " are [" << join(got) << "] expected [" << join(expected)
                << "]";
            return err.str();
        }
    }
    std::vector<rmx_id_t> roots;
    if (!child_list(tree, N, &roots, err)) {
        return err.str();
    }
    // Root order is not judged here; compare_list_orders does that.
    std::sort(roots.begin(), roots.end());
    if (rmx_tree_has_sample_counts(tree)) {
        if (roots != naive.children[N]) {
            err << "roots are [" << join(roots) << "] expected [" << join(naive.children[N]) << "]";
            return err.str();
        }
        // The bound includes N, so the virtual root's totals are checked too.
        for (rmx_id_t u = 0; u <= N; u++) {
            if (tree->num_samples[u] != naive.num_samples[u]) {
                err << "num_samples[" << u << "] = " << tree->num_samples[u] << " expected "
                    << naive.num_samples[u];
                return err.str();
            }
            if (tree->num_tracked_samples[u] != naive.num_tracked_samples[u]) {
                err << "num_tracked_samples[" << u << "] = " << tree->num_tracked_samples[u]
                    << " expected " << naive.num_tracked_samples[u];
                return err.str();
            }
        }
    } else if (!roots.empty()) {
        err << "a tree without sample counts has roots";
        return err.str();
    }
    if (rmx_tree_has_sample_lists(tree)) {
        const rmx_size_t num_samples = tree->tree_sequence->num_samples;
        for (rmx_id_t u = 0; u < N; u++) {
            std::vector<rmx_id_t> got;
            rmx_id_t j = tree->left_sample[u];
            // Either both ends are null, for a node without samples, or neither is.
            if ((j == RMX_NULL) != (tree->right_sample[u] == RMX_NULL)) {
                err << "sample list ends of " << u << " disagree";
                return err.str();
            }
            while (j != RMX_NULL) {
                // As in child_list, the size check keeps a cyclic list from looping without end.
                if (j < 0 || static_cast<rmx_size_t>(j) >= num_samples ||
                    got.size() > num_samples) {
                    err << "sample list of " << u << " is broken";
                    return err.str();
                }
                got.push_back(tree->samples[j]);
                // The list of u ends at right_sample[u], wherever the next_sample chain may lead
                // from there.
                if (j == tree->right_sample[u]) {
                    break;
                }
                j = tree->next_sample[j];
            }
            // The expected list is read from the tree's own child links, which the checks above
            // have already compared with the naive tree.
            const std::vector<rmx_id_t> expected = naive_sample_list(tree, u);
            if (got != expected) {
                err << "sample list of " << u << " is [" << join(got) << "] expected ["
                    << join(expected) << "]";
                return err.str();
            }
        }
    }
    return "";
}

ListOrderModel::ListOrderModel(const rmx_treeseq_t *ts, rmx_size_t threshold)
    : ts_(ts), threshold_(threshold) {
    clear();
}

// Returns to the state before the first and after the last tree, where index_ is -1 and no edge is
// present.
void ListOrderModel::clear() {
    const size_t N = ts_->tables->nodes.num_rows;
    index_ = -1;
    parent_.assign(N, RMX_NULL);
    edge_.assign(N, RMX_NULL);
    children_.assign(N + 1, {});
    // Every sample is alone, so with threshold 1 each is a root, and they come in sample order.
    if (threshold_ == 1) {
        // A threshold above 1 is out of reach for a lone sample, so then the root list starts
        // empty.
        children_[N].assign(ts_->samples, ts_->samples + ts_->num_samples);
    }
}

bool ListOrderModel::in_tree(rmx_id_t e) const {
    // A child has at most one edge at a time, so comparing with its recorded edge is enough.
    return edge_[ts_->tables->edges.child[e]] == e;
}

bool ListOrderModel::covers(rmx_id_t e, rmx_id_t tree) const {
    const rmx_edge_table_t &edges = ts_->tables->edges;
    // The left end of the tree stands for the whole of it, because no edge changes within a tree.
    const double x = ts_->breakpoints[tree];
    return edges.left[e] <= x && x < edges.right[e];
}

void ListOrderModel::remove(rmx_id_t e) {
    const rmx_edge_table_t &edges = ts_->tables->edges;
    const rmx_id_t c = edges.child[e];
    std::vector<rmx_id_t> &siblings = children_[edges.parent[e]];
    // Erasing keeps the order of the remaining siblings. The edge must be in the tree, since find
    // would otherwise return end(), which erase does not accept.
    siblings.erase(std::find(siblings.begin(), siblings.end(), c));
    parent_[c] = RMX_NULL;
    edge_[c] = RMX_NULL;
    // The links are cleared first because update_roots reads parent_ to see that c now stands
    // alone.
    update_roots(c, edges.parent[e]);
}

void ListOrderModel::insert(rmx_id_t e) {
    const rmx_edge_table_t &edges = ts_->tables->edges;
    const rmx_id_t c = edges.child[e];
    parent_[c] = edges.parent[e];
    edge_[c] = e;
    // A new child goes to the right end of the list, which is how the order comes to depend on the
    // moves.
    children_[edges.parent[e]].push_back(c);
    update_roots(c, edges.parent[e]);
}

// Only the child and the top of the parent's path can change their standing as a root.
void ListOrderModel::update_roots(rmx_id_t c, rmx_id_t p) {
    // Climbs to the top of the parent's tree, whose number of samples has just changed by those
    // below c.
    while (parent_[p] != RMX_NULL) {
        p = parent_[p];
    }
    std::vector<rmx_id_t> &roots = children_.back();
    for (rmx_id_t u : {c, p}) {
        // Searches u's subtree until enough samples are found.
        rmx_size_t below = 0;
        stack_.clear();
        // A node with a parent leaves the stack empty, so the search is skipped and it cannot
        // become a root.
        if (parent_[u] == RMX_NULL) {
            stack_.push_back(u);
        }
        // The search stops as soon as the threshold is met, so below may be less than the true
        // count, but it is enough for the test.
        while (!stack_.empty() && below < threshold_) {
            const rmx_id_t v = stack_.back();
            stack_.pop_back();
            below += ts_->sample_index_map[v] != RMX_NULL;
            const std::vector<rmx_id_t> &below_v = children_[v];
            for (size_t j = 0; j < below_v.size(); j++) {
                stack_.push_back(below_v[j]);
            }
        }
        const bool is_root = parent_[u] == RMX_NULL && below >= threshold_;
        const auto at = std::find(roots.begin(), roots.end(), u);
        // A root that stays a root keeps its place in the list, and a new one goes to the end.
        // Rebuilding the list would lose that order.
        if (!is_root && at != roots.end()) {
            roots.erase(at);
        } else if (is_root && at == roots.end()) {
            roots.push_back(u);
        }
    }
}

// The positions in an edge index (sorted by `key`) of the edges whose key is x.
std::pair<const rmx_id_t *, const rmx_id_t *>
ListOrderModel::equal_keys(const rmx_id_t *order, const double *key, double x) const {
    const rmx_id_t *end = order + ts_->tables->edges.num_rows;
    // Two binary searches bound the run of equal keys: for keys 0, 0, 3, 3, 3, 8 and x = 3 the
    // result is positions 2 up to but not including 5. An empty range comes back when no key
    // matches.
    const rmx_id_t *lo = std::partition_point(order, end, [&](rmx_id_t e) { return key[e] < x; });
    const rmx_id_t *hi = std::partition_point(lo, end, [&](rmx_id_t e) { return key[e] == x; });
    return {lo, hi};
}

// Steps one tree to the right. From the cleared state this enters tree 0, and from the last tree
// it clears the model and returns -1.
rmx_id_t ListOrderModel::next() {
    const rmx_id_t target = index_ + 1;
    if (static_cast<rmx_size_t>(target) == ts_->num_trees) {
        clear();
        return index_;
    }
    const rmx_edge_table_t &edges = ts_->tables->edges;
    const double x = ts_->breakpoints[target];
    const auto out = equal_keys(ts_->tables->indexes.edge_removal_order, edges.right, x);
    const auto in = equal_keys(ts_->tables->indexes.edge_insertion_order, edges.left, x);
    // Removals come first because a child may change parent at x: inserting first would overwrite
    // its recorded edge, and the removal would then wipe out the new link.
    for (const rmx_id_t *k = out.first; k != out.second; k++) {
        remove(*k);
    }
    for (const rmx_id_t *k = in.first; k != in.second; k++) {
        insert(*k);
    }
    index_ = target;
    return index_;
}

rmx_id_t ListOrderModel::prev() {
    // From the cleared state the step leads to the last tree, and from tree 0 back to the cleared
    // state.
    const rmx_id_t target = index_ == -1 ? static_cast<rmx_id_t>(ts_->num_trees) - 1 : index_ - 1;
    if (target == -1) {
        clear();
        return index_;
    }
    const rmx_edge_table_t &edges = ts_->tables->edges;
    // This is the right end of the target tree. Going left, edges starting here leave and edges
    // ending here enter, the reverse of next(). Entering from the cleared state, x is the end of
    // the last tree.
    const double x = ts_->breakpoints[target + 1];
    const auto out = equal_keys(ts_->tables->indexes.edge_insertion_order, edges.left, x);
    const auto in = equal_keys(ts_->tables->indexes.edge_removal_order, edges.right, x);
    // The range is read from its end, and since second lies one past the last entry, each step
    // uses k[-1].
    for (const rmx_id_t *k = out.second; k != out.first; k--) {
        remove(k[-1]);
    }
    for (const rmx_id_t *k = in.second; k != in.first; k--) {
        insert(k[-1]);
    }
    index_ = target;
    return index_;
}

// A jump leaves the edges the two trees share in place. Forward, the others leave in removal
// order and enter in insertion order; backward, both orders are read from their ends.
void ListOrderModel::jump(rmx_id_t target, bool forward) {
    const rmx_id_t *I = ts_->tables->indexes.edge_insertion_order;
    const rmx_id_t *O = ts_->tables->indexes.edge_removal_order;
    const rmx_size_t M = ts_->tables->edges.num_rows;
    // Both lists are gathered before anything changes, so in_tree answers for the tree as it was
    // before the jump.
    std::vector<rmx_id_t> leaving, entering;
    for (rmx_size_t j = 0; j < M; j++) {
        // With M = 4, a backward jump reads I[3], I[2], I[1], I[0] for the leaving edges and O in
        // the same way for the entering ones.
        const rmx_id_t out = forward ? O[j] : I[M - 1 - j];
        const rmx_id_t in = forward ? I[j] : O[M - 1 - j];
        if (in_tree(out) && !covers(out, target)) {
            leaving.push_back(out);
        }
        if (!in_tree(in) && covers(in, target)) {
            entering.push_back(in);
        }
    }
    for (rmx_id_t e : leaving) {
        remove(e);
    }
    for (rmx_id_t e : entering) {
        insert(e);
    }
    index_ = target;
}

// Moves to the tree covering x, either by one jump or by single steps. The choice matters because
// the two leave children and roots in different orders.
void ListOrderModel::seek(double x, bool skip) {
    const double *breaks = ts_->breakpoints;
    const rmx_id_t num_trees = static_cast<rmx_id_t>(ts_->num_trees);
    rmx_id_t target = 0;
    // A breakpoint belongs to the tree on its right: with breaks {0, 3, 7, 10}, x = 3 gives tree
    // 1. The search stops at the last tree.
    while (target + 1 < num_trees && breaks[target + 1] <= x) {
        target++;
    }
    const double L = ts_->tables->sequence_length;
    if (index_ == -1) {
        // From the cleared state the nearer end of the sequence sets the direction, and the exact
        // middle counts as forward.
        jump(target, x <= L / 2);
        return;
    }
    if (skip) {
        jump(target, target >= index_);
        return;
    }
    const double l = breaks[index_], r = breaks[index_ + 1];
    // Distances are measured around the ends, since stepping may wrap through the cleared state.
    // With L = 100, a current tree over [60, 70) and x = 10, forward costs 100 - 70 + 10 = 40 and
    // backward 60 - 10 = 50, so the steps go forward past the end.
    const double forward_cost = x < l ? L - r + x : x - r;
    const double backward_cost = x < l ? l - x : L + l - x;
    // Equal costs go forward.
    const bool forward = !(backward_cost < forward_cost);
    // On a wrap index_ passes through -1, which is never the target, so the loop carries on from
    // there.
    while (index_ != target) {
        if (forward) {
            next();
        } else {
            prev();
        }
    }
}

// Compares the child and root lists entry by entry, order included, where compare_tree may accept
// a different order.
std::string compare_list_orders(const rmx_tree_t *tree, const ListOrderModel &model) {
    std::ostringstream err;
    const rmx_id_t N = tree->virtual_root;
    auto listed = [&](rmx_id_t u) {
        std::vector<rmx_id_t> out;
        // The bound on the size ends the walk after N + 1 entries if the links form a cycle; such
        // a list then shows up as a mismatch.
        for (rmx_id_t v = tree->left_child[u];
             v != RMX_NULL && out.size() <= static_cast<size_t>(N); v = tree->right_sib[v]) {
            out.push_back(v);
        }
        return out;
    };
    for (rmx_id_t u = 0; u < N; u++) {
        const std::vector<rmx_id_t> got = listed(u);
        if (got != model.children(u)) {
            err << "children of " << u << " are [" << join(got) << "], in the order of the moves ["
                << join(model.children(u)) << "]";
            return err.str();
        }
    }
    if (rmx_tree_has_sample_counts(tree)) {
        const std::vector<rmx_id_t> got = listed(N);
        if (got != model.roots()) {
            err << "roots are [" << join(got) << "], in the order of the moves ["
                << join(model.roots()) << "]";
            return err.str();
        }
    }
    return "";
}

// Runs print on a stream that writes to memory and returns the text. An empty string is also the
// result when the stream cannot be opened.
std::string printed(const std::function<void(FILE *)> &print) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        return "";
    }
    print(out);
    // The buffer and size are brought up to date when the stream is flushed or closed, so closing
    // has to come before the copy.
    std::fclose(out);
    std::string text(buffer, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller to release.
    std::free(buffer);
    return text;
}

} // namespace rmx_test
