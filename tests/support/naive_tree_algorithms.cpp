/*
 * Holds a Newick reader, canonical clade lists, an exhaustive parsimony search and KC vectors with
 * their distance. A parsed tree and a tree given by child lists both go through the clades
 * template, so that their lists can be compared entry by entry whatever the order of children. The
 * parsimony search and the KC code stand apart from this and share no state with it. The search
 * time of the parsimony grows exponentially with the number of free nodes, so it suits small
 * trees.
 */
#include "support/naive_tree_algorithms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace rmx_test {

// ------------------------------------------------------------------ Newick

namespace {

// Recursive descent over the text: read() drives, node() consumes one subtree and leaves pos_ just
// after it, and fail() records an error that the callers then pass up. The text is held by
// reference and must outlive the reader, and pos_ is not reset, so a reader serves for one read.
class NewickReader {
  public:
    NewickReader(const std::string &text, NewickTree *tree) : s_(text), tree_(tree) {}

    std::string read() {
        tree_->nodes.clear();
        int root = node();
        if (!error_.empty()) {
            return error_;
        }
        if (pos_ >= s_.size() || s_[pos_] != ';') {
            return fail("expected ';'");
        }
        pos_++;
        if (pos_ != s_.size()) {
            return fail("text after ';'");
        }
        // The root is set on success alone; after an error the nodes read so far remain in the
        // tree.
        tree_->root = root;
        return "";
    }

  private:
    std::string fail(const std::string &what) {
        // The first error wins, since later ones would merely follow from it.
        if (error_.empty()) {
            error_ = what + " at offset " + std::to_string(pos_);
        }
        return error_;
    }

    int node() {
        // The id is taken before the children are read, so a parent comes before its children and
        // the root is node 0: "(a:1,b:2)r;" gives 0 = r, 1 = a, 2 = b.
        const int id = static_cast<int>(tree_->nodes.size());
        tree_->nodes.emplace_back();
        if (pos_ < s_.size() && s_[pos_] == '(') {
            pos_++;
            for (;;) {
                const int child = node();
                if (!error_.empty()) {
                    return -1;
                }
                // The node is looked up by index again because the recursive call appends to
                // nodes, which can move the elements and leave a reference dangling.
                tree_->nodes[id].children.push_back(child);
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    pos_++;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ')') {
                    pos_++;
                    break;
                }
                fail("expected ',' or ')'");
                return -1;
            }
        }
        // The label is whatever stands before the next delimiter, spaces included, and may be
        // empty.
        const size_t start = pos_;
        while (pos_ < s_.size() && std::string("(),:;").find(s_[pos_]) == std::string::npos) {
            pos_++;
        }
        tree_->nodes[id].label = s_.substr(start, pos_ - start);
        if (pos_ < s_.size() && s_[pos_] == ':') {
            pos_++;
            const size_t begin = pos_;
            while (pos_ < s_.size() &&
                   (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                    s_[pos_] == '-' || s_[pos_] == 'e' || s_[pos_] == '+')) {
                pos_++;
            }
            if (begin == pos_) {
                fail("empty branch length");
                return -1;
            }
            const std::string number = s_.substr(begin, pos_ - begin);
            char *end = nullptr;
            const double value = std::strtod(number.c_str(), &end);
            // The loop above accepts these characters in any order, so the conversion must use up
            // the whole piece: "1-2" stops after the 1 and is rejected.
            if (end != number.c_str() + number.size()) {
                fail("bad branch length '" + number + "'");
                return -1;
            }
            tree_->nodes[id].has_length = true;
            tree_->nodes[id].length = value;
        }
        return id;
    }

    const std::string &s_;
    NewickTree *tree_;
    size_t pos_ = 0;
    std::string error_;
};

// Post-order canonical strings: children's strings sorted, so that child order is ignored.
// Children returns a reference to the node's child list; iterating a fresh copy of it per
// node also made GCC 12 report a bogus free-nonheap-object on the copy's destruction.
template <class Children, class Label, class Length>
std::vector<CladeLength> clades(int root, Children children, Label label, Length length) {
    std::vector<CladeLength> out;
    // Each call records its node and also returns the string, which the parent builds into its
    // own. A node r with leaves b and a gives "r(a,b)" in either child order.
    std::function<std::string(int)> visit = [&](int u) {
        std::vector<std::string> parts;
        for (int c : children(u)) {
            parts.push_back(visit(c));
        }
        std::sort(parts.begin(), parts.end());
        std::string s = label(u);
        if (!parts.empty()) {
            s += "(";
            for (size_t j = 0; j < parts.size(); j++) {
                s += (j > 0 ? "," : "") + parts[j];
            }
            s += ")";
        }
        out.push_back({s, length(u)});
        return s;
    };
    visit(root);
    std::sort(out.begin(), out.end(), [](const CladeLength &a, const CladeLength &b) {
        if (a.clade != b.clade) {
            return a.clade < b.clade;
        }
        // NaN compares false with everything, so it is placed explicitly after the numbers;
        // otherwise the order would not be consistent enough for std::sort.
        return a.length < b.length || (std::isnan(b.length) && !std::isnan(a.length));
    });
    return out;
}

} // namespace

std::string parse_newick(const std::string &text, NewickTree *tree) {
    return NewickReader(text, tree).read();
}

std::vector<CladeLength> newick_clades(const NewickTree &tree) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A missing length becomes NaN, which keeps it apart from a length written as 0.
    return clades(
        tree.root, [&](int u) -> const std::vector<int> & { return tree.nodes[u].children; },
        [&](int u) { return tree.nodes[u].label; },
        [&](int u) { return tree.nodes[u].has_length ? tree.nodes[u].length : nan; });
}

std::vector<CladeLength> tree_clades(const std::vector<std::vector<rmx_id_t>> &children,
                                     const double *time, rmx_id_t root,
                                     const std::vector<std::string> &label) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<rmx_id_t> parent(children.size(), RMX_NULL);
    // The last list holds the roots under the virtual root and is skipped, so roots keep RMX_NULL
    // as parent.
    for (size_t u = 0; u + 1 < children.size(); u++) {
        for (rmx_id_t c : children[u]) {
            parent[c] = static_cast<rmx_id_t>(u);
        }
    }
    // The starting node gets NaN even when it has a parent in the larger tree, because the branch
    // above it lies outside the subtree.
    return clades(
        root, [&](int u) -> const std::vector<rmx_id_t> & { return children[u]; },
        [&](int u) { return label[u]; },
        [&](int u) { return u == root ? nan : time[parent[u]] - time[u]; });
}

// ------------------------------------------------------------------ parsimony

int64_t brute_force_parsimony(const std::vector<std::vector<rmx_id_t>> &children,
                              const std::vector<bool> &is_sample,
                              const std::vector<int32_t> &node_genotype, int num_states,
                              int ancestral) {
    const rmx_id_t vroot = static_cast<rmx_id_t>(children.size() - 1);
    // Every node under the virtual root, and which of them may take any state.
    std::vector<rmx_id_t> nodes{vroot};
    // The vector grows while it is walked, so the loop uses an index; an iterator could be
    // invalidated by push_back.
    for (size_t j = 0; j < nodes.size(); j++) {
        for (rmx_id_t c : children[nodes[j]]) {
            nodes.push_back(c);
        }
    }
    std::vector<int> state(children.size(), 0);
    std::vector<rmx_id_t> free_nodes;
    for (rmx_id_t u : nodes) {
        if (u == vroot) {
            if (ancestral >= 0) {
                state[u] = ancestral;
            } else {
                free_nodes.push_back(u);
            }
        } else if (is_sample[u] && node_genotype[u] >= 0) {
            // Samples with a known genotype are fixed. A sample with a negative genotype falls to
            // the next case and may take any state.
            state[u] = node_genotype[u];
        } else {
            free_nodes.push_back(u);
        }
    }
    int64_t best = std::numeric_limits<int64_t>::max();
    // Each round scores one full assignment and then steps to the next. It runs at least once, so
    // with no free nodes the fixed states are still scored.
    for (;;) {
        int64_t cost = 0;
        for (rmx_id_t u : nodes) {
            for (rmx_id_t c : children[u]) {
                cost += state[u] != state[c];
            }
        }
        best = std::min(best, cost);
        size_t k = 0;
        // Counts like an odometer whose first digit moves fastest: a digit reaching num_states
        // returns to 0 and carries to the next. Two free nodes with three states go (0,0), (1,0),
        // (2,0), (0,1) and so on through 9 assignments. When each digit has wrapped, k equals the
        // number of free nodes and the search ends.
        while (k < free_nodes.size() && ++state[free_nodes[k]] == num_states) {
            state[free_nodes[k]] = 0;
            k++;
        }
        if (k == free_nodes.size()) {
            break;
        }
    }
    return best;
}

// ------------------------------------------------------------------ KC distance

KcVectors naive_kc_vectors(const std::vector<rmx_id_t> &parent, const double *time,
                           const std::vector<rmx_id_t> &samples) {
    const size_t n = samples.size();
    KcVectors v;
    // One entry per pair, then one per sample: three samples give 3 + 3 = 6. Entries left
    // untouched below stay 0.
    v.m.assign(n * (n - 1) / 2 + n, 0);
    v.M.assign(v.m.size(), 0);
    auto path_to_root = [&](rmx_id_t u) {
        std::vector<rmx_id_t> path;
        for (; u != RMX_NULL; u = parent[u]) {
            path.push_back(u);
        }
        return path;
    };
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        const std::vector<rmx_id_t> pi = path_to_root(samples[i]);
        const double root_time = time[pi.back()];
        for (size_t j = i + 1; j < n; j++, k++) {
            const std::vector<rmx_id_t> pj = path_to_root(samples[j]);
            // The deepest common node of the two root paths.
            rmx_id_t w = RMX_NULL;
            size_t depth = 0;
            // Compares the paths from their root ends down until they part; the last match is the
            // most recent common ancestor and depth its number of edges from the root. Paths {0,
            // 5, 7} and {1, 5, 7} match at 7 and 5, giving w = 5 and depth 1.
            for (size_t a = pi.size(), b = pj.size(); a > 0 && b > 0 && pi[a - 1] == pj[b - 1];
                 a--, b--) {
                w = pi[a - 1];
                depth = pi.size() - a;
            }
            // Where one sample is an ancestor of the other, or they share no node, the pair keeps
            // its zeros.
            if (w == RMX_NULL || w == samples[i] || w == samples[j]) {
                continue;
            }
            v.m[k] = static_cast<double>(depth);
            v.M[k] = root_time - time[w];
        }
    }
    // k carries on from the last pair, so these entries follow the pairs directly.
    for (size_t i = 0; i < n; i++, k++) {
        const rmx_id_t u = samples[i];
        v.m[k] = 1;
        v.M[k] = parent[u] == RMX_NULL ? 0 : time[parent[u]] - time[u];
    }
    return v;
}

// Blends the two vectors before taking the Euclidean distance: lambda 0 uses m alone, lambda 1
// uses M alone. With lambda 0.5, entries m = 2, M = 4 blend to 3 and m = 1, M = 1 to 1, adding 4
// to the sum. Both arguments must come from equally long sample lists in the same order.
double kc_distance(const KcVectors &a, const KcVectors &b, double lambda) {
    double sum = 0;
    for (size_t k = 0; k < a.m.size(); k++) {
        const double x = (1 - lambda) * a.m[k] + lambda * a.M[k];
        const double y = (1 - lambda) * b.m[k] + lambda * b.M[k];
        sum += (x - y) * (x - y);
    }
    return std::sqrt(sum);
}

} // namespace rmx_test
