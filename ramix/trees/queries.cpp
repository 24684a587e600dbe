// Read-only questions about the current tree: node attributes, relations, traversals,
// branch lengths and balance indices. Every traversal uses an explicit stack.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The option is an opt-out: a tree built with no options set keeps its counts. Code that reads
// num_samples, num_tracked_samples or the root list has to ask this first.
inline bool has_counts(const rmx_tree_t *self) {
    return !(self->options & RMX_NO_SAMPLE_COUNTS);
}

// 0 .. N inclusive: real nodes and the virtual root.
inline bool in_tree_bounds(const rmx_tree_t *self, rmx_id_t u) {
    // The virtual root has the highest id, so the upper bound is inclusive. RMX_NULL is negative
    // and fails the first test, so callers that accept it must test for it separately.
    return u >= 0 && u <= self->virtual_root;
}

inline const double *node_time(const rmx_tree_t *self) {
    return self->tree_sequence->tables->nodes.time;
}

inline bool is_sample_node(const rmx_tree_t *self, rmx_id_t u) {
    // The virtual root has no row in the node table, so it is ruled out before flags is indexed;
    // swapping the two tests would read past the end of that column.
    return u != self->virtual_root &&
           (self->tree_sequence->tables->nodes.flags[u] & RMX_NODE_IS_SAMPLE);
}

// Pushes the children of u so that the leftmost ends on top.
inline void push_children(const rmx_tree_t *self, rmx_id_t u, rmx_id_t *stack, rmx_size_t *top) {
    for (rmx_id_t v = self->right_child[u]; v != RMX_NULL; v = self->left_sib[v]) {
        stack[(*top)++] = v;
    }
}

// What a traversal starts from. RMX_NULL and the virtual root stand for the root list,
// which only a tree with sample counts maintains.
int check_traversal_root(const rmx_tree_t *self, rmx_id_t root) {
    if (root != RMX_NULL && !in_tree_bounds(self, root)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    if ((root == RMX_NULL || root == self->virtual_root) && !has_counts(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    return 0;
}

// Checks a traversal's start and allocates its stack.
int traversal_stack(const rmx_tree_t *self, rmx_id_t root, rmx::Buffer<rmx_id_t> *stack) {
    // The start is checked before the buffer is allocated, so a bad id costs no allocation, and
    // the walks that follow can index the tree arrays with it directly.
    int ret = check_traversal_root(self, root);
    if (ret != 0) {
        return ret;
    }
    return stack->allocate(rmx_tree_get_size_bound(self));
}

// Besides filtering the output, the choice decides how preorder_walk starts from the virtual root.
enum class Listing { ALL_NODES, SAMPLES_ONLY };

// Lists a node when it is popped, before its children are pushed, so parents precede their
// descendants. The caller's array needs room for every listed node; rmx_tree_get_size_bound gives
// a sufficient length. On an error neither output is written.
int preorder_walk(const rmx_tree_t *self, rmx_id_t root, Listing listing, rmx_id_t *nodes,
                  rmx_size_t *num_nodes) {
    rmx::Buffer<rmx_id_t> stack;
    int ret = traversal_stack(self, root, &stack);
    if (ret != 0) {
        return ret;
    }
    rmx_id_t *s = stack.get();
    rmx_size_t top = 0;
    const rmx_id_t vroot = self->virtual_root;
    // RMX_NULL lists the real nodes under every root but not the virtual root. Passing the virtual
    // root with ALL_NODES lists it first, then the same nodes. For SAMPLES_ONLY the two starts are
    // equivalent, as the virtual root is never a sample.
    if (root == RMX_NULL || (root == vroot && listing == Listing::SAMPLES_ONLY)) {
        push_children(self, vroot, s, &top);
    } else {
        s[top++] = root;
    }
    rmx_size_t n = 0;
    while (top > 0) {
        const rmx_id_t u = s[--top];
        if (listing == Listing::ALL_NODES || is_sample_node(self, u)) {
            nodes[n++] = u;
        }
        push_children(self, u, s, &top);
    }
    *num_nodes = n;
    return 0;
}

// The shared postorder: the stack keeps a node while its children are above it, and a node
// is written once it has no children or its last child has just been written.
template <class Visit>
int postorder_walk(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *stack, Visit visit) {
    const rmx_id_t vroot = self->virtual_root;
    rmx_size_t top = 0;
    if (root == RMX_NULL || root == vroot) {
        push_children(self, vroot, stack, &top);
    } else {
        stack[top++] = root;
    }
    // Tells a node met for the second time from one not yet expanded. If 5 has children 1 and 2,
    // the stack goes 5, then 5 2 1; writing 1 sets last_parent to 5, but 2 is on top and is
    // written next, and only then is 5 on top with u == last_parent. Writing a root sets it to
    // RMX_NULL, which matches no node.
    rmx_id_t last_parent = RMX_NULL;
    while (top > 0) {
        const rmx_id_t u = stack[top - 1];
        if (self->left_child[u] == RMX_NULL || u == last_parent) {
            top--;
            visit(u);
            last_parent = self->parent[u];
        } else {
            push_children(self, u, stack, &top);
        }
    }
    // The parent of a root is RMX_NULL, not the virtual root, so the test above would never
    // recognise the virtual root as finished. It is therefore kept off the stack and visited by
    // hand at the end.
    if (root == vroot) {
        visit(vroot);
    }
    return 0;
}

// Depth-first walk from every root, leftmost first, carrying a value down the tree: each
// root starts with `start`, each child gets child_value(parent, parent's value), and every
// node without children hands its value to leaf().
template <class T, class ChildValue, class Leaf>
int carry_down(const rmx_tree_t *self, T start, ChildValue child_value, Leaf leaf) {
    struct Entry {
        rmx_id_t node;
        T value;
    };
    rmx::Buffer<Entry> stack;
    int ret = stack.allocate(rmx_tree_get_size_bound(self));
    if (ret != 0) {
        return ret;
    }
    Entry *s = stack.get();
    rmx_size_t top = 0;
    // There is no check_traversal_root here: an empty root list leaves the stack empty, leaf() is
    // never called and the result is 0, not an error.
    for (rmx_id_t r = self->right_child[self->virtual_root]; r != RMX_NULL; r = self->left_sib[r]) {
        s[top++] = Entry{r, start};
    }
    while (top > 0) {
        // Taken by value because the first child pushed below overwrites this slot.
        const Entry e = s[--top];
        if (self->left_child[e.node] == RMX_NULL) {
            leaf(e.value);
            continue;
        }
        // Computed once per parent and shared by its children, so child_value cannot depend on
        // which child receives it.
        const T value = child_value(e.node, e.value);
        for (rmx_id_t v = self->right_child[e.node]; v != RMX_NULL; v = self->left_sib[v]) {
            s[top++] = Entry{v, value};
        }
    }
    return 0;
}

} // namespace

extern "C" {

rmx_size_t rmx_tree_get_size_bound(const rmx_tree_t *self) {
    if (self->tree_sequence == nullptr) {
        return 0;
    }
    // One node per edge for those with a parent, at most one root per sample, and one for the
    // virtual root. Stacks and node lists in these traversals are sized by this, with no bounds
    // check as they are filled.
    return self->num_edges + self->tree_sequence->num_samples + 1;
}

int rmx_tree_get_parent(const rmx_tree_t *self, rmx_id_t u, rmx_id_t *parent) {
    if (int bad = rmx::check_required({parent}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    *parent = self->parent[u];
    return 0;
}

int rmx_tree_get_time(const rmx_tree_t *self, rmx_id_t u, double *time) {
    if (int bad = rmx::check_required({time}); bad != 0) {
        return bad;
    }
    // The virtual root has no table row to read. An infinite time keeps it older than every real
    // node.
    if (u == self->virtual_root) {
        *time = std::numeric_limits<double>::infinity();
        return 0;
    }
    rmx_node_t node;
    // No bounds check of our own: an id outside the table comes back as the row getter's error.
    int ret = rmx_node_table_get_row(&self->tree_sequence->tables->nodes, u, &node);
    if (ret != 0) {
        return ret;
    }
    *time = node.time;
    return 0;
}

int rmx_tree_get_branch_length(const rmx_tree_t *self, rmx_id_t u, double *branch_length) {
    if (int bad = rmx::check_required({branch_length}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // Roots and the virtual root have no parent and so a length of 0. The test also keeps the
    // virtual root from being used as an index into time.
    const rmx_id_t p = self->parent[u];
    *branch_length = p == RMX_NULL ? 0 : node_time(self)[p] - node_time(self)[u];
    return 0;
}

int rmx_tree_get_depth(const rmx_tree_t *self, rmx_id_t u, int *depth) {
    if (int bad = rmx::check_required({depth}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // Roots have depth 0, so the virtual root sits one level above them at -1. The loop below
    // could not give this, as the parent links never reach the virtual root.
    if (u == self->virtual_root) {
        *depth = -1;
        return 0;
    }
    int d = 0;
    for (rmx_id_t v = self->parent[u]; v != RMX_NULL; v = self->parent[v]) {
        d++;
    }
    *depth = d;
    return 0;
}

int rmx_tree_get_num_samples(const rmx_tree_t *self, rmx_id_t u, rmx_size_t *num_samples) {
    if (int bad = rmx::check_required({num_samples}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // With counts this is a single lookup; without them the samples below u are listed and
    // counted, at a cost proportional to the subtree.
    if (has_counts(self)) {
        *num_samples = self->num_samples[u];
        return 0;
    }
    rmx::Buffer<rmx_id_t> nodes;
    int ret = nodes.allocate(rmx_tree_get_size_bound(self));
    if (ret != 0) {
        return ret;
    }
    rmx_size_t n;
    // RMX_NULL was refused above, so the virtual root is the one start that can still fail the
    // traversal check: without counts it has no root list to walk and yields
    // RMX_ERR_UNSUPPORTED_OPERATION.
    ret = preorder_walk(self, u, Listing::SAMPLES_ONLY, nodes.get(), &n);
    if (ret != 0) {
        return ret;
    }
    *num_samples = n;
    return 0;
}

int rmx_tree_get_num_tracked_samples(const rmx_tree_t *self, rmx_id_t u,
                                     rmx_size_t *num_tracked_samples) {
    if (int bad = rmx::check_required({num_tracked_samples}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // Unlike the plain sample count there is no fallback walk, since the tree structure does not
    // say which samples are tracked.
    if (!has_counts(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    *num_tracked_samples = self->num_tracked_samples[u];
    return 0;
}

bool rmx_tree_is_descendant(const rmx_tree_t *self, rmx_id_t u, rmx_id_t v) {
    // Ids out of range answer false instead of raising an error. The test on v also matters for
    // the result: a climb that runs out ends at RMX_NULL, which would compare equal to a v of
    // RMX_NULL.
    if (u < 0 || v < 0 || u > self->virtual_root || v > self->virtual_root) {
        return false;
    }
    rmx_id_t w = u;
    // A node counts as its own descendant. The climb stops at a root, so no real node is reported
    // as a descendant of the virtual root.
    while (w != v && w != RMX_NULL) {
        w = self->parent[w];
    }
    return w == v;
}

int rmx_tree_get_mrca(const rmx_tree_t *self, rmx_id_t u, rmx_id_t v, rmx_id_t *mrca) {
    if (int bad = rmx::check_required({mrca}); bad != 0) {
        return bad;
    }
    if (!in_tree_bounds(self, u) || !in_tree_bounds(self, v)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // Must come before the times are read, because the virtual root has no entry in the time
    // column.
    if (u == self->virtual_root || v == self->virtual_root) {
        *mrca = self->virtual_root;
        return 0;
    }
    const double *time = node_time(self);
    const rmx_id_t *parent = self->parent;
    double tu = time[u];
    double tv = time[v];
    // The younger of the two climbs, which relies on parents being older than their children, so
    // neither can step over the common ancestor. With times 0 and 3 and an ancestor at 5, u goes
    // 0, 1, 5, then v goes from 3 to 5 and they meet. On a tie v moves; distinct nodes of equal
    // age cannot be ancestors of each other.
    while (u != v) {
        if (tv > tu) {
            u = parent[u];
            // Climbing past a root means the nodes lie under different roots, and the answer is
            // RMX_NULL with a return of 0.
            if (u == RMX_NULL) {
                break;
            }
            tu = time[u];
        } else {
            v = parent[v];
            if (v == RMX_NULL) {
                break;
            }
            tv = time[v];
        }
    }
    *mrca = u == v ? u : RMX_NULL;
    return 0;
}

int rmx_tree_preorder(const rmx_tree_t *self, rmx_id_t *nodes, rmx_size_t *num_nodes) {
    if (int bad = rmx::check_required({nodes, num_nodes}); bad != 0) {
        return bad;
    }
    return rmx_tree_preorder_from(self, RMX_NULL, nodes, num_nodes);
}

int rmx_tree_preorder_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                           rmx_size_t *num_nodes) {
    if (int bad = rmx::check_required({nodes, num_nodes}); bad != 0) {
        return bad;
    }
    return preorder_walk(self, root, Listing::ALL_NODES, nodes, num_nodes);
}

int rmx_tree_preorder_samples_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                                   rmx_size_t *num_nodes) {
    if (int bad = rmx::check_required({nodes, num_nodes}); bad != 0) {
        return bad;
    }
    return preorder_walk(self, root, Listing::SAMPLES_ONLY, nodes, num_nodes);
}

int rmx_tree_postorder(const rmx_tree_t *self, rmx_id_t *nodes, rmx_size_t *num_nodes) {
    if (int bad = rmx::check_required({nodes, num_nodes}); bad != 0) {
        return bad;
    }
    return rmx_tree_postorder_from(self, RMX_NULL, nodes, num_nodes);
}

int rmx_tree_postorder_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                            rmx_size_t *num_nodes) {
    if (int bad = rmx::check_required({nodes, num_nodes}); bad != 0) {
        return bad;
    }
    rmx::Buffer<rmx_id_t> stack;
    int ret = traversal_stack(self, root, &stack);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t n = 0;
    // The return value can be dropped: postorder_walk has no failure path once its stack is
    // allocated.
    postorder_walk(self, root, stack.get(), [&](rmx_id_t u) { nodes[n++] = u; });
    *num_nodes = n;
    return 0;
}

int rmx_tree_get_total_branch_length(const rmx_tree_t *self, rmx_id_t root, double *length) {
    if (int bad = rmx::check_required({length}); bad != 0) {
        return bad;
    }
    rmx::Buffer<rmx_id_t> nodes;
    int ret = nodes.allocate(rmx_tree_get_size_bound(self));
    if (ret != 0) {
        return ret;
    }
    rmx_size_t n;
    ret = rmx_tree_preorder_from(self, root, nodes.get(), &n);
    if (ret != 0) {
        return ret;
    }
    const double *time = node_time(self);
    double sum = 0;
    // The first node listed is the start of the walk; the branch above it does not count.
    for (rmx_size_t j = 1; j < n; j++) {
        const rmx_id_t u = nodes[j];
        const rmx_id_t p = self->parent[u];
        // Starting from RMX_NULL or the virtual root, further roots appear later in the list; they
        // have no branch and add nothing.
        if (p != RMX_NULL) {
            sum += time[p] - time[u];
        }
    }
    *length = sum;
    return 0;
}

int rmx_tree_num_lineages(const rmx_tree_t *self, double t, rmx_size_t *num_lineages) {
    if (int bad = rmx::check_required({num_lineages}); bad != 0) {
        return bad;
    }
    if (!rmx_isfinite(t)) {
        return RMX_ERR_TIME_NONFINITE;
    }
    rmx::Buffer<rmx_id_t> stack;
    int ret = stack.allocate(rmx_tree_get_size_bound(self));
    if (ret != 0) {
        return ret;
    }
    const double *time = node_time(self);
    rmx_id_t *s = stack.get();
    rmx_size_t top = 0;
    push_children(self, self->virtual_root, s, &top);
    rmx_size_t count = 0;
    while (top > 0) {
        const rmx_id_t x = s[--top];
        for (rmx_id_t y = self->left_child[x]; y != RMX_NULL; y = self->right_sib[y]) {
            // A branch from y up to x is counted when time[y] <= t < time[x]. With a root at 2
            // over two leaves at 0, t = 0 and t = 1 give 2, and t = 2 gives 0. If y is older than
            // t its branch lies wholly above t, so the search goes on below it; otherwise
            // everything under y is too young to matter.
            if (t < time[y]) {
                s[top++] = y;
            } else if (t < time[x]) {
                count++;
            }
        }
    }
    *num_lineages = count;
    return 0;
}

int rmx_tree_track_descendant_samples(rmx_tree_t *self, rmx_id_t node) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    if (node != RMX_NULL && !in_tree_bounds(self, node)) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    // Stricter than traversal_stack, which lets a real node through without counts: the tracked
    // counts are written here whatever the start.
    if (!has_counts(self)) {
        return RMX_ERR_UNSUPPORTED_OPERATION;
    }
    rmx::Buffer<rmx_id_t> stack;
    int ret = traversal_stack(self, node, &stack);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t *tracked = self->num_tracked_samples;
    const rmx_id_t vroot = self->virtual_root;
    // Cleared only after the last step that can fail, so an error leaves the previous counts
    // intact. Nodes outside the chosen subtree stay at 0.
    std::memset(tracked, 0, (self->num_nodes + 1) * sizeof(rmx_size_t));
    rmx_id_t last = RMX_NULL;
    rmx_size_t roots_total = 0;
    // Postorder guarantees that the children's counts are final when their parent adds them up.
    postorder_walk(self, node, stack.get(), [&](rmx_id_t u) {
        rmx_size_t count = is_sample_node(self, u) ? 1 : 0;
        for (rmx_id_t v = self->left_child[u]; v != RMX_NULL; v = self->right_sib[v]) {
            count += tracked[v];
        }
        tracked[u] = count;
        // A walk from RMX_NULL does not visit the virtual root, so its total is gathered from the
        // roots here.
        if (self->parent[u] == RMX_NULL && u != vroot) {
            roots_total += count;
        }
        // Postorder ends with the start node, so after a walk from one node this holds that node.
        last = u;
    });
    if (node == RMX_NULL) {
        // Every root's subtree was listed: the whole tree counts.
        tracked[vroot] = roots_total;
    } else if (last != RMX_NULL) {
        // Each ancestor contains the whole tracked subtree and no other tracked sample, so it gets
        // the same count. The parent links stop at the root, hence the separate write to the
        // virtual root.
        for (rmx_id_t v = self->parent[last]; v != RMX_NULL; v = self->parent[v]) {
            tracked[v] = tracked[last];
        }
        tracked[vroot] = tracked[last];
    }
    return 0;
}

int rmx_tree_sackin_index(const rmx_tree_t *self, rmx_size_t *result) {
    if (int bad = rmx::check_required({result}); bad != 0) {
        return bad;
    }
    rmx_size_t total = 0;
    // Sums the depth of every childless node, with roots at 0. For ((a,b),c) the depths are 2, 2
    // and 1, giving 5.
    int ret = carry_down<rmx_size_t>(
        self, 0, [](rmx_id_t, rmx_size_t depth) { return depth + 1; },
        [&](rmx_size_t depth) { total += depth; });
    if (ret == 0) {
        *result = total;
    }
    return ret;
}

int rmx_tree_colless_index(const rmx_tree_t *self, rmx_size_t *result) {
    if (int bad = rmx::check_required({result}); bad != 0) {
        return bad;
    }
    // The children of the virtual root are the roots, so an empty root list is refused as well as
    // several roots.
    if (self->num_children[self->virtual_root] != 1) {
        return RMX_ERR_UNDEFINED_MULTIROOT;
    }
    rmx::Buffer<rmx_id_t> stack;
    rmx::Buffer<int32_t> leaves;
    int ret = stack.allocate(rmx_tree_get_size_bound(self));
    if (ret == 0) {
        ret = leaves.allocate_zeroed(self->num_nodes + 1);
    }
    if (ret != 0) {
        return ret;
    }
    int32_t *count = leaves.get();
    rmx_size_t total = 0;
    bool nonbinary = false;
    postorder_walk(self, RMX_NULL, stack.get(), [&](rmx_id_t u) {
        // The walk cannot be stopped from inside a visit, so once the index is known to be
        // undefined the remaining visits do nothing.
        if (nonbinary) {
            return;
        }
        if (self->left_child[u] == RMX_NULL) {
            count[u] = 1;
            return;
        }
        int32_t num_children = 0;
        for (rmx_id_t v = self->left_child[u]; v != RMX_NULL; v = self->right_sib[v]) {
            count[u] += count[v];
            num_children++;
        }
        // Unary nodes are refused too. Past this point r and its left sibling are exactly the two
        // children.
        if (num_children != 2) {
            nonbinary = true;
            return;
        }
        const rmx_id_t r = self->right_child[u];
        // Signed, since either side may be larger. In ((a,b),c) the inner node adds |1 - 1| = 0
        // and the root |1 - 2| = 1, so the index is 1.
        const int32_t diff = count[r] - count[self->left_sib[r]];
        total += static_cast<rmx_size_t>(diff < 0 ? -diff : diff);
    });
    if (nonbinary) {
        return RMX_ERR_UNDEFINED_NONBINARY;
    }
    *result = total;
    return 0;
}

int rmx_tree_b1_index(const rmx_tree_t *self, double *result) {
    if (int bad = rmx::check_required({result}); bad != 0) {
        return bad;
    }
    // Like Sackin, B1 walks whatever the root list holds: a tree without sample counts has no
    // root list and so an empty sum, not an error.
    rmx::Buffer<rmx_id_t> stack;
    rmx::Buffer<rmx_size_t> heights;
    int ret = stack.allocate(rmx_tree_get_size_bound(self));
    if (ret == 0) {
        ret = heights.allocate_zeroed(self->num_nodes + 1);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_size_t *h = heights.get();
    double total = 0;
    postorder_walk(self, RMX_NULL, stack.get(), [&](rmx_id_t u) {
        // Roots are left out of the sum, and childless nodes keep the height 0 they were allocated
        // with. In (((a,b),c),d) the two inner nodes below the root have heights 1 and 2, giving 1
        // + 1/2 = 1.5.
        if (self->parent[u] == RMX_NULL || self->left_child[u] == RMX_NULL) {
            return;
        }
        rmx_size_t max_child = 0;
        for (rmx_id_t v = self->left_child[u]; v != RMX_NULL; v = self->right_sib[v]) {
            if (h[v] > max_child) {
                max_child = h[v];
            }
        }
        h[u] = 1 + max_child;
        total += 1.0 / static_cast<double>(h[u]);
    });
    *result = total;
    return 0;
}

int rmx_tree_b2_index(const rmx_tree_t *self, double base, double *result) {
    if (int bad = rmx::check_required({result}); bad != 0) {
        return bad;
    }
    if (self->num_children[self->virtual_root] != 1) {
        return RMX_ERR_UNDEFINED_MULTIROOT;
    }
    const double log_base = std::log(base);
    double total = 0;
    // Each leaf receives the probability of reaching it from the root when every child is equally
    // likely, and the result is the entropy of those probabilities in the given base. For
    // ((a,b),c) they are 1/4, 1/4 and 1/2, which in base 2 gives 1.5. The single root required
    // above makes them sum to 1.
    int ret = carry_down<double>(
        self, 1.0,
        [&](rmx_id_t u, double p) {
            return (1.0 / static_cast<double>(self->num_children[u])) * p;
        },
        [&](double p) { total -= (std::log(p) / log_base) * p; });
    if (ret == 0) {
        *result = total;
    }
    return ret;
}

} // extern "C"
