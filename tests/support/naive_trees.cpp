#include "support/naive_trees.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace rmx_test {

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
        if (t.parent[u] == RMX_NULL && t.num_samples[u] >= root_threshold) {
            t.children[N].push_back(static_cast<rmx_id_t>(u));
        }
    }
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
        for (rmx_id_t c = tree->right_child[v]; c != RMX_NULL; c = tree->left_sib[c]) {
            stack.push_back(c);
        }
    }
    return out;
}

std::vector<rmx_id_t> ancestors_of(const rmx_tree_t *tree, rmx_id_t u) {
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
    const rmx_id_t expected_parent = u == N ? RMX_NULL : u;
    rmx_id_t prev = RMX_NULL;
    for (rmx_id_t v = tree->left_child[u]; v != RMX_NULL; v = tree->right_sib[v]) {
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
            std::sort(expected.begin(), expected.end(), [&](rmx_id_t a, rmx_id_t b) {
                const double la = edges.left[naive.edge[a]], lb = edges.left[naive.edge[b]];
                return la < lb || (la == lb && a < b);
            });
        } else if (order == ChildOrder::BACKWARD) {
            std::sort(expected.begin(), expected.end(), [&](rmx_id_t a, rmx_id_t b) {
                const double ra = edges.right[naive.edge[a]], rb = edges.right[naive.edge[b]];
                return ra > rb || (ra == rb && a < b);
            });
        } else {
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
    std::sort(roots.begin(), roots.end());
    if (rmx_tree_has_sample_counts(tree)) {
        if (roots != naive.children[N]) {
            err << "roots are [" << join(roots) << "] expected [" << join(naive.children[N]) << "]";
            return err.str();
        }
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
            if ((j == RMX_NULL) != (tree->right_sample[u] == RMX_NULL)) {
                err << "sample list ends of " << u << " disagree";
                return err.str();
            }
            while (j != RMX_NULL) {
                if (j < 0 || static_cast<rmx_size_t>(j) >= num_samples ||
                    got.size() > num_samples) {
                    err << "sample list of " << u << " is broken";
                    return err.str();
                }
                got.push_back(tree->samples[j]);
                if (j == tree->right_sample[u]) {
                    break;
                }
                j = tree->next_sample[j];
            }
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

std::string printed(const std::function<void(FILE *)> &print) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        return "";
    }
    print(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

} // namespace rmx_test
