// The Li and Stephens engine. Instead of one value per sample it keeps "transitions": tree nodes
// whose value holds for every sample below them except under a deeper transition. Values are
// rounded so that equal values stay equal, and after every site the transitions are placed
// again by a parsimony pass over the distinct values, which keeps their number near the number
// of distinct values rather than the number of samples. The transitions follow the tree as it
// moves along the genome, edge by edge.
//
// A node without samples below it never carries a transition here: its value would reach no
// sample, and the genealogies that have such nodes (internal samples, nodes left hanging when
// their samples move away, mutations above no sample) would otherwise leave transitions with
// nothing above them.
#include "ramix/internal/arguments.h"
#include "ramix/haplotype_matching.h"

#include "ramix/internal/buffer.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

// Runs the forward, backward and Viterbi passes of one query haplotype along the trees, writing a
// row of compressed values per visited site into the caller's matrix. A pass installs its
// probability function and normaliser in the struct, resets to one transition per sample, and then
// steps from tree to tree: parent links and transitions are moved first, then each site's values
// are changed in place, the transitions are placed again, and the values are scaled and rounded.
// All working state sits in rmx_ls_hmm_t, so one struct runs one pass at a time. The slot array
// and the per-node slot index must agree in both directions at every step. The normalisers need
// the state that compression leaves: no removed slots, and parents stored ahead of children.
#define RMX_UNIT "ramix/haplotype_matching"

namespace {

// Caps the distinct values in one compression: 256 words hold 16384 bits, and since compress takes
// num_values / 64 + 1 words, 16383 values still fit while 16384 need 257 words and fail with
// RMX_ERR_TOO_MANY_VALUES.
constexpr rmx_size_t parsimony_words = 256;

// A total order on doubles, so that a NaN (reachable only through a caller's forward factors)
// sorts last instead of breaking the sort.
bool value_less(double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}
// Must agree with value_less: NaNs count as equal here, so std::unique folds them into one value,
// whereas plain == would keep each NaN as a value of its own.
bool value_equal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// ------------------------------------------------------------------ slots

// Room for one more slot: removed slots are squeezed out first, and the arrays grow when live
// transitions fill most of them, which happens when many trees pass without a site (every
// edge change may leave a transition behind until the next site compresses them).
int make_room(rmx_ls_hmm_t *self) {
    if (self->num_transitions < self->max_transitions) {
        return 0;
    }
    // Squeezing keeps the slots' order and can work in place because j never passes i. Slot
    // numbers change here, so no caller may hold a slot number or a pointer into the arrays across
    // a call that adds a transition.
    rmx_size_t j = 0;
    for (rmx_size_t i = 0; i < self->num_transitions; i++) {
        const rmx_value_transition_t t = self->transitions[i];
        if (t.tree_node != RMX_NULL) {
            self->transitions[j] = t;
            self->transition_index[t.tree_node] = static_cast<rmx_id_t>(j);
            j++;
        }
    }
    self->num_transitions = j;
    // Growing once three quarters are live keeps the squeeze from running again on nearly every
    // addition. With 8 slots, 5 live ones leave 3 free and the function returns; 6 or more lead to
    // a doubling.
    if (j < self->max_transitions - self->max_transitions / 4) {
        return 0;
    }
    rmx_size_t max;
    // The max with 1 lets an engine set up with no samples and no mutations, hence capacity 0,
    // grow to 2 instead of staying at 0.
    if (!rmx::checked_mul<rmx_size_t>(std::max<rmx_size_t>(self->max_transitions, 1), 2, &max)) {
        return RMX_ERR_NO_MEMORY;
    }
    // The field is overwritten only once the new block is in hand, so a failure leaves it pointing
    // at the old one. Arrays that grew before a later failure are merely larger than
    // max_transitions says.
    auto grow = [max](auto *&array) {
        using T = std::remove_reference_t<decltype(*array)>;
        size_t bytes;
        if (!rmx::bytes_for<T>(max, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        void *p = rmx_realloc(array, bytes);
        if (p == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        array = static_cast<T *>(p);
        return 0;
    };
    int ret = grow(self->transitions);
    if (ret == 0) {
        ret = grow(self->transitions_copy);
    }
    if (ret == 0) {
        ret = grow(self->transition_time_order);
    }
    if (ret == 0) {
        ret = grow(self->values);
    }
    if (ret == 0) {
        ret = grow(self->transition_parent);
    }
    if (ret == 0) {
        ret = grow(self->transition_samples);
    }
    if (ret != 0) {
        return ret;
    }
    // The new tail has to start at zero because transition_samples doubles as the counters of the
    // majority vote, which expects every counter to be zero on entry.
    for (rmx_size_t i = self->max_transitions; i < max; i++) {
        self->transition_samples[i] = 0;
        self->transition_parent[i] = RMX_NULL;
    }
    // Raised last, after every array has the room, so the recorded capacity holds for all of them
    // even when one allocation failed.
    self->max_transitions = max;
    return 0;
}

// Gives u a slot. The node must not have one already, or the old slot would stay live with no
// index pointing at it. The value comes by copy, which matters since make_room may shift or
// reallocate the slots it was read from. Its value index stays null until the next compression.
int add_transition(rmx_ls_hmm_t *self, rmx_id_t u, double value) {
    int ret = make_room(self);
    if (ret != 0) {
        return ret;
    }
    const rmx_size_t j = self->num_transitions++;
    self->transitions[j] = {u, RMX_NULL, value};
    self->transition_index[u] = static_cast<rmx_id_t>(j);
    return 0;
}

// Leaves a hole and does not shrink num_transitions, so loops over the slots can remove entries
// while they run. Holes vanish at the next squeeze or compression. The node must have a
// transition.
void remove_transition(rmx_ls_hmm_t *self, rmx_id_t u) {
    const rmx_id_t j = self->transition_index[u];
    self->transitions[j] = {RMX_NULL, RMX_NULL, -1};
    self->transition_index[u] = RMX_NULL;
}

// The nearest node strictly above u with a transition, or RMX_NULL.
rmx_id_t transition_above(const rmx_ls_hmm_t *self, rmx_id_t u) {
    u = self->parent[u];
    while (u != RMX_NULL && self->transition_index[u] == RMX_NULL) {
        u = self->parent[u];
    }
    return u;
}

// The node must hold a transition itself; callers first find such a node by walking up.
double value_at(const rmx_ls_hmm_t *self, rmx_id_t u) {
    return self->transitions[self->transition_index[u]].value;
}

// Sets the state before the first tree: no node has a parent, so each sample is a root with its
// own transition. The edges that update_tree then inserts merge equal values upward. The start
// value is 1/n for the forward and Viterbi passes and 1 for the backward pass.
void reset(rmx_ls_hmm_t *self, double value) {
    const rmx_size_t N = self->num_nodes;
    for (rmx_size_t u = 0; u < N; u++) {
        self->parent[u] = RMX_NULL;
        self->transition_index[u] = RMX_NULL;
        self->allelic_state[u] = RMX_NULL;
    }
    std::memset(static_cast<void *>(self->transitions), 0,
                self->max_transitions * sizeof(*self->transitions));
    for (rmx_size_t j = 0; j < self->max_transitions; j++) {
        self->transition_samples[j] = 0;
        self->transition_parent[j] = RMX_NULL;
    }
    const rmx_id_t *samples = self->tree_sequence->samples;
    for (rmx_size_t j = 0; j < self->num_samples; j++) {
        // Slot j belongs to sample j, which fits because the capacity is at least four slots per
        // sample. Value index 0 is a placeholder until compress assigns real ones.
        self->transitions[j] = {samples[j], 0, value};
        self->transition_index[samples[j]] = static_cast<rmx_id_t>(j);
    }
    self->num_transitions = self->num_samples;
}

// ------------------------------------------------------------------ tree moves

template <class F> void for_each_in_range(const rmx_edge_range_t &range, int direction, F f) {
    // The start is included and the stop excluded in both directions: going backward from 5 with
    // stop 2 visits positions 5, 4 and 3.
    if (direction > 0) {
        for (rmx_id_t k = range.start; k < range.stop; k++) {
            f(range.order[k]);
        }
    } else {
        for (rmx_id_t k = range.start; k > range.stop; k--) {
            f(range.order[k]);
        }
    }
}

// Brings the parent links and transitions from the previous tree to the one self->tree has already
// moved to. Outgoing edges come first, while the old links can still tell which value a child
// inherited; only then are the new links made. It must run once for each tree move, since it
// applies just the edges that differ.
int update_tree(rmx_ls_hmm_t *self, int direction) {
    const rmx_edge_table_t &edges = self->tree_sequence->tables->edges;
    const rmx_tree_position_t &pos = self->tree.tree_pos;
    int ret = 0;
    // A leaving child keeps the value it had through its old parent.
    for_each_in_range(pos.out, direction, [&](rmx_id_t e) {
        const rmx_id_t c = edges.child[e];
        // A child without its own transition draws its value from an ancestor it is about to lose.
        // If node 4 inherits 0.2 from root 6 and the edge between them leaves, 4 receives its own
        // transition of 0.2 before the link is cut.
        if (ret == 0 && self->transition_index[c] == RMX_NULL) {
            const rmx_id_t u = transition_above(self, c);
            if (u != RMX_NULL) {
                ret = add_transition(self, c, value_at(self, u));
            }
        }
        // Links go on being cut after a failure, but no more transitions are added, so the first
        // error code is the one returned.
        self->parent[c] = RMX_NULL;
    });
    // An entering child's transition is redundant when its new parent's value is the same.
    for_each_in_range(pos.in, direction, [&](rmx_id_t e) {
        const rmx_id_t p = edges.parent[e];
        const rmx_id_t c = edges.child[e];
        self->parent[c] = p;
        // Without a transition, c has no value of its own to compare: it heads a part that carries
        // no samples so far.
        if (ret != 0 || self->transition_index[c] == RMX_NULL) {
            return;
        }
        // The value c now inherits. A parent chain without any transition carries no samples
        // yet; its top takes c's value, so that every root keeps a transition of its own.
        rmx_id_t w = p;
        // Stops at the nearest transition at or above p, or at the top of the chain if there is
        // none.
        while (self->transition_index[w] == RMX_NULL && self->parent[w] != RMX_NULL) {
            w = self->parent[w];
        }
        if (self->transition_index[w] == RMX_NULL) {
            ret = add_transition(self, w, value_at(self, c));
            if (ret != 0) {
                return;
            }
        }
        // If w was just given c's value the two are equal, so the transition in effect moves from
        // c up to w. A later child of the same parent with another value keeps its own transition.
        // The exact comparison works because the values were rounded after the previous site.
        if (value_at(self, w) == value_at(self, c)) {
            remove_transition(self, c);
        }
    });
    if (ret != 0) {
        return ret;
    }
    // Transitions at nodes without samples (the old roots among them) reach nobody.
    const rmx_size_t *num_samples = self->tree.num_samples;
    // The counts belong to the new tree, so this has to wait until all edges are in: a node can be
    // without samples halfway through the move and regain them from a later edge.
    for (rmx_size_t j = 0; j < self->num_transitions; j++) {
        const rmx_id_t u = self->transitions[j].tree_node;
        if (u != RMX_NULL && num_samples[u] == 0) {
            remove_transition(self, u);
        }
    }
    return 0;
}

// ------------------------------------------------------------------ probabilities

int allele_index(const char *const *alleles, const char *state, rmx_size_t length) {
    for (int k = 0; alleles[k] != nullptr; k++) {
        // The state comes with a length and is not assumed to end in a null byte. Comparing
        // lengths first also keeps "A" from matching the start of "AC" and bounds what memcmp
        // reads.
        if (std::strlen(alleles[k]) == length && std::memcmp(alleles[k], state, length) == 0) {
            return k;
        }
    }
    return RMX_ERR_ALLELE_NOT_FOUND;
}

// Multiplies one site's emission, and in the forward and Viterbi passes its recombination, into
// every transition. Alleles are written only at the roots and the mutation nodes; each transition
// then looks up its allele by walking to the nearest of these. A haplotype state of -1 matches
// every allele.
int update_probabilities(rmx_ls_hmm_t *self, const rmx_site_t &site, int32_t state) {
    const rmx_tree_t &tree = self->tree;
    const rmx_id_t s = site.id;
    const char *const *alleles = self->alleles[s];
    rmx_id_t *allelic_state = self->allelic_state;
    // Looked up before anything is written to allelic_state, so this early return has nothing to
    // undo.
    const rmx_id_t ancestral =
        allele_index(alleles, site.ancestral_state, site.ancestral_state_length);
    if (ancestral < 0) {
        return ancestral;
    }
    // Resets just the nodes a site can have written, roots and mutation nodes, which is far
    // cheaper than clearing every node. It has to run on errors as well, since the next site
    // relies on all other entries being null.
    auto clear = [&] {
        for (rmx_id_t r = tree.left_child[tree.virtual_root]; r != RMX_NULL;
             r = tree.right_sib[r]) {
            allelic_state[r] = RMX_NULL;
        }
        for (rmx_size_t k = 0; k < site.mutations_length; k++) {
            allelic_state[site.mutations[k].node] = RMX_NULL;
        }
    };
    for (rmx_id_t r = tree.left_child[tree.virtual_root]; r != RMX_NULL; r = tree.right_sib[r]) {
        allelic_state[r] = ancestral;
    }
    int ret = 0;
    for (rmx_size_t k = 0; k < site.mutations_length; k++) {
        const rmx_mutation_t &m = site.mutations[k];
        const int derived = allele_index(alleles, m.derived_state, m.derived_state_length);
        if (derived < 0) {
            ret = derived;
            break;
        }
        const rmx_id_t u = m.node;
        // When several mutations of the site sit on one node, the last in the list decides its
        // allele.
        allelic_state[u] = derived;
        // A mutation changes the allele for the samples below u, so they can no longer share one
        // match result with the transition above. The new transition starts with the inherited
        // value and gets its own factor in the loop below.
        if (self->transition_index[u] == RMX_NULL && tree.num_samples[u] > 0) {
            const rmx_id_t v = transition_above(self, u);
            // Holds because u has samples below it, and a node with samples has a transition at or
            // above it.
            rmx_bug_assert(v != RMX_NULL);
            ret = add_transition(self, u, value_at(self, v));
            if (ret != 0) {
                break;
            }
        }
    }
    for (rmx_size_t j = 0; ret == 0 && j < self->num_transitions; j++) {
        rmx_value_transition_t &t = self->transitions[j];
        if (t.tree_node == RMX_NULL) {
            continue;
        }
        rmx_id_t v = t.tree_node;
        // The walk ends at a root at the latest, as every root holds the ancestral allele. With
        // ancestral "0" and a mutation to "1" at node 5, a transition below 5 finds allele 1 and
        // one at the root finds allele 0; a haplotype state of 1 then matches only the first.
        while (allelic_state[v] == RMX_NULL) {
            v = self->parent[v];
            rmx_bug_assert(v != RMX_NULL);
        }
        const bool match = state == allelic_state[v] || state == -1;
        // The old value is passed by copy and the result written over it, so each live slot is
        // updated exactly once per call. In a Viterbi pass this call also logs a record for the
        // node.
        ret = self->next_probability(self, s, t.value, match, t.tree_node, &t.value);
    }
    clear();
    return ret;
}

// The probabilities of the k alleles add up to 1: with k = 4 and mu = 0.01 a match has 0.97 and
// each of the three other alleles 0.01.
double emission(const rmx_ls_hmm_t *self, rmx_id_t site, bool match) {
    const double mu = self->mutation_rate[site];
    const double k = static_cast<double>(self->num_alleles[site]);
    return match ? 1 - (k - 1) * mu : mu;
}

// The switch term is r / n, not r times a sum, because the previous row was scaled to sum to 1
// over the samples, up to rounding. For x = 0.5, r = 0.1 and n = 2 the bracket is 0.45 + 0.05 =
// 0.5.
int forward_probability(rmx_ls_hmm_t *self, rmx_id_t site, double x, bool match, rmx_id_t,
                        double *result) {
    const double r = self->recombination_rate[site];
    const double n = static_cast<double>(self->num_samples);
    *result = emission(self, site, match) * (x * (1 - r) + r / n);
    return 0;
}

// Applies only the emission. The recombination step needs the sum of these products over all
// samples, so run_backward adds it once every transition has been updated.
int backward_probability(rmx_ls_hmm_t *self, rmx_id_t site, double x, bool match, rmx_id_t,
                         double *result) {
    *result = emission(self, site, match) * x;
    return 0;
}

int viterbi_probability(rmx_ls_hmm_t *self, rmx_id_t site, double x, bool match, rmx_id_t node,
                        double *result) {
    const double r = self->recombination_rate[site];
    const double n = static_cast<double>(self->num_samples);
    // Staying includes r / n, as a switch may land on the same sample again. Rows are scaled so
    // that their largest value is 1, so a switch from the best sample is worth r / n. With r = 0.2
    // and n = 4, staying gives 0.85x against 0.05, and a switch is required once x falls to about
    // 0.0588.
    const double stay = x * (1 - r + r / n);
    const double recombine = r / n;
    // A tie counts as a recombination.
    const bool required = recombine >= stay;
    *result = emission(self, site, match) * (required ? recombine : stay);
    // The record names the node as it stands before compression, and every live transition of the
    // site gets one. The cast relies on run_pass having stored a Viterbi matrix in self->output.
    return rmx_viterbi_matrix_add_recombination_required(
        static_cast<rmx_viterbi_matrix_t *>(self->output), site, node, required);
}

// Adds up the values over samples by counting how many samples each transition reaches directly.
// It must follow compress, which leaves no removed slots and fresh transition parents.
double sum_over_samples(rmx_ls_hmm_t *self) {
    const rmx_size_t T = self->num_transitions;
    rmx_size_t *N = self->transition_samples;
    for (rmx_size_t j = 0; j < T; j++) {
        const rmx_id_t u = self->transitions[j].tree_node;
        rmx_bug_assert(u != RMX_NULL);
        N[j] = self->tree.num_samples[u];
    }
    // Parents sit in lower slots than their children, so in ascending order N[j] is still the full
    // count below j when it is taken off its parent. For a chain with 5, 3 and 1 samples below,
    // the direct counts become 2, 2 and 1, which add up to 5 again.
    for (rmx_size_t j = 0; j < T; j++) {
        const rmx_id_t p = self->transition_parent[j];
        if (p != RMX_NULL) {
            N[p] -= N[j];
        }
    }
    double sum = 0;
    for (rmx_size_t j = 0; j < T; j++) {
        sum += static_cast<double>(N[j]) * self->transitions[j].value;
        // Set back to zero because the majority vote uses the same array for its counters.
        N[j] = 0;
    }
    return sum;
}

// The Viterbi normaliser: dividing by the largest value makes the best one 1, which
// viterbi_probability relies on when it prices a switch at r / n.
double max_value(rmx_ls_hmm_t *self) {
    rmx_bug_assert(self->num_transitions > 0);
    double best = -1;
    for (rmx_size_t j = 0; j < self->num_transitions; j++) {
        best = std::max(best, self->transitions[j].value);
    }
    return best;
}

// ------------------------------------------------------------------ compression

// The per-node value sets, with one 64-bit word per set (Single) or num_optimal_value_set_words.
template <bool Single> class ValueSets {
  public:
    // Takes the word count and both array pointers as they are at construction. compress therefore
    // sets the word count and any new set buffer beforehand, and no transition may be added
    // through make_room while an instance is in use, as that could move the counters.
    explicit ValueSets(rmx_ls_hmm_t *self)
        : self_(self), words_(Single ? 1 : self->num_optimal_value_set_words),
          sets_(self->optimal_value_sets), counts_(self->transition_samples) {}

    // Sets are packed by the current word count, not by the buffer's capacity, so a node's place
    // shifts when the count changes. That is harmless only because every set is zero between
    // compressions.
    uint64_t *of(rmx_id_t u) const { return sets_ + static_cast<rmx_size_t>(u) * words_; }

    // An empty set marks a node that assign_value_sets never reached: neither it nor anything
    // below it has a transition, so it simply inherits.
    bool empty(rmx_id_t u) const {
        const uint64_t *a = of(u);
        for (rmx_size_t w = 0; w < words_; w++) {
            if (a[w] != 0) {
                return false;
            }
        }
        return true;
    }
    void clear(rmx_id_t u) const { std::memset(of(u), 0, words_ * sizeof(uint64_t)); }
    // Value index 70, for example, lands in word 1 at bit 6.
    void set_single(rmx_id_t u, rmx_id_t v) const {
        clear(u);
        of(u)[v / 64] = UINT64_C(1) << (v % 64);
    }
    bool contains(rmx_id_t u, rmx_id_t v) const { return (of(u)[v / 64] >> (v % 64)) & 1; }
    // Values are sorted ascending, so the lowest index stands for the smallest value in the set,
    // and ties are settled the same way on each run. The set must not be empty.
    rmx_id_t lowest(rmx_id_t u) const {
        const uint64_t *a = of(u);
        for (rmx_size_t w = 0; w < words_; w++) {
            if (a[w] != 0) {
                return static_cast<rmx_id_t>(w * 64 +
                                             static_cast<rmx_size_t>(__builtin_ctzll(a[w])));
            }
        }
        rmx_bug_assert(false);
        return RMX_NULL;
    }

    // x's set becomes the value indexes contributed by most of its children, a child without
    // a set contributing v. Children without samples take no part.
    void majority(rmx_id_t x, rmx_id_t v) const {
        const rmx_tree_t &tree = self_->tree;
        const rmx_size_t *num_samples = tree.num_samples;
        if constexpr (Single) {
            // Two children, by far the usual case: their intersection, else their union.
            uint64_t masks[2];
            int k = 0;
            for (rmx_id_t c = tree.left_child[x]; c != RMX_NULL; c = tree.right_sib[c]) {
                if (num_samples[c] == 0) {
                    continue;
                }
                // A third child with samples rules out the shortcut; leaving k at 3 sends the node
                // to the general count below.
                if (k == 2) {
                    k = 3;
                    break;
                }
                masks[k++] = sets_[c] != 0 ? sets_[c] : UINT64_C(1) << v;
            }
            if (k <= 2) {
                if (k == 0) {
                    sets_[x] = UINT64_C(1) << v;
                } else if (k == 1) {
                    sets_[x] = masks[0];
                } else {
                    // With two children an index found in both gets two votes and beats any found
                    // in one; if none is shared, all have one vote and tie. So {0,1} and {1,2}
                    // give {1}, while {0} and {2} give {0,2}.
                    const uint64_t both = masks[0] & masks[1];
                    sets_[x] = both != 0 ? both : masks[0] | masks[1];
                }
                return;
            }
        } else {
            // The same shortcut on word arrays, when both children carry sets of their own.
            rmx_id_t pair[2];
            int k = 0;
            for (rmx_id_t c = tree.left_child[x]; c != RMX_NULL && k <= 2; c = tree.right_sib[c]) {
                if (num_samples[c] != 0) {
                    if (k < 2) {
                        pair[k] = c;
                    }
                    k++;
                }
            }
            // If one of the two children has no set, its vote for v is left to the general count
            // below.
            if (k == 2 && !empty(pair[0]) && !empty(pair[1])) {
                const uint64_t *a = of(pair[0]);
                const uint64_t *b = of(pair[1]);
                uint64_t *out = of(x);
                bool meet = false;
                // Whether the sets meet must be known across all words before the first is
                // written; deciding word by word would mix intersections with unions.
                for (rmx_size_t w = 0; w < words_; w++) {
                    meet = meet || (a[w] & b[w]) != 0;
                }
                for (rmx_size_t w = 0; w < words_; w++) {
                    out[w] = meet ? a[w] & b[w] : a[w] | b[w];
                }
                return;
            }
        }
        // Three walks over the children: count the votes, keep the indexes with the highest count,
        // zero the counters. Children {0,1}, {1} and {2} give counts 1, 2 and 1, so x gets {1}. A
        // counter exists for every value index, since there are never more distinct values than
        // transition slots.
        rmx_size_t best = 0;
        bool any = false;
        for_each_bit(x, v, [&](rmx_size_t b) {
            best = std::max(best, ++counts_[b]);
            any = true;
        });
        if (!any) {
            set_single(x, v);
            return;
        }
        // The children's sets are read before x's own is written: x is never its own child.
        clear(x);
        uint64_t *out = of(x);
        for_each_bit(x, v, [&](rmx_size_t b) {
            if (counts_[b] == best) {
                out[b / 64] |= UINT64_C(1) << (b % 64);
            }
        });
        // Revisits only the counters that were raised, leaving the array zero for the next node
        // and for sum_over_samples.
        for_each_bit(x, v, [&](rmx_size_t b) { counts_[b] = 0; });
    }

  private:
    // Calls f once for each child and index, so repeated calls with the same index are its votes.
    // The step bits &= bits - 1 drops the lowest set bit.
    template <class F> void for_each_bit(rmx_id_t x, rmx_id_t v, F f) const {
        const rmx_tree_t &tree = self_->tree;
        for (rmx_id_t c = tree.left_child[x]; c != RMX_NULL; c = tree.right_sib[c]) {
            if (tree.num_samples[c] == 0) {
                continue;
            }
            if (empty(c)) {
                f(static_cast<rmx_size_t>(v));
                continue;
            }
            const uint64_t *a = of(c);
            for (rmx_size_t w = 0; w < words_; w++) {
                for (uint64_t bits = a[w]; bits != 0; bits &= bits - 1) {
                    f(w * 64 + static_cast<rmx_size_t>(__builtin_ctzll(bits)));
                }
            }
        }
    }

    rmx_ls_hmm_t *self_;
    rmx_size_t words_;
    uint64_t *sets_;
    rmx_size_t *counts_;
};

bool is_sample(const rmx_ls_hmm_t *self, rmx_id_t u) {
    return self->tree_sequence->sample_index_map[u] != RMX_NULL;
}

// Bottom-up: every transition's node and the nodes between it and the transition above get the
// value indexes that place the fewest transitions below them.
template <bool Single> void assign_value_sets(rmx_ls_hmm_t *self) {
    const ValueSets<Single> sets(self);
    const rmx_tree_t &tree = self->tree;
    for (rmx_size_t k = 0; k < self->num_transitions; k++) {
        // Ordered by node time, youngest first, so all transitions below a node have been handled
        // when its own turn comes.
        const rmx_value_transition_t &t = self->transitions[self->transition_time_order[k].index];
        const rmx_id_t u = t.tree_node;
        if (u == RMX_NULL) {
            break; // removed slots sort last
        }
        // A sample's own value is fixed whatever lies below it.
        if (tree.left_child[u] == RMX_NULL || is_sample(self, u)) {
            sets.set_single(u, t.value_index);
        } else {
            sets.majority(u, t.value_index);
        }
        const rmx_id_t above = transition_above(self, u);
        if (above == RMX_NULL) {
            // Only a root may lack a transition above it; anywhere else samples would be left
            // without a value.
            rmx_bug_assert(self->parent[u] == RMX_NULL);
            continue;
        }
        const rmx_id_t v = self->transitions[self->transition_index[above]].value_index;
        // A node between two transitions is recomputed on each walk that passes through it, and
        // its last visit sees the final sets of all its children. The walk stops short of above,
        // which is handled on its own turn. The nodes passed inherit v, so v is also the vote of
        // their children without a set.
        for (rmx_id_t x = self->parent[u]; x != above; x = self->parent[x]) {
            if (is_sample(self, x)) {
                sets.set_single(x, v);
            } else {
                sets.majority(x, v);
            }
        }
    }
}

// Top-down: a transition wherever a node cannot keep the value index of the transition above.
template <bool Single> void place_transitions(rmx_ls_hmm_t *self) {
    const ValueSets<Single> sets(self);
    const rmx_tree_t &tree = self->tree;
    // New slots are written from 0 over the old ones while old value indexes are still needed,
    // hence the copy. Until the end of the function transition_index refers to slots in this copy.
    const rmx_size_t old_num_transitions = self->num_transitions;
    const rmx_value_transition_t *old = self->transitions_copy;
    std::memcpy(static_cast<void *>(self->transitions_copy), self->transitions,
                old_num_transitions * sizeof(*self->transitions));
    self->num_transitions = 0;
    // Records a transition with its parent's slot but neither value nor node index, which are
    // filled in at the end. A parent's slot is created before its children's, the order
    // sum_over_samples depends on.
    auto new_slot = [&](rmx_id_t u, rmx_id_t value_index, rmx_id_t parent_slot) {
        rmx_bug_assert(self->num_transitions < self->max_transitions);
        const rmx_size_t j = self->num_transitions++;
        self->transitions[j] = {u, value_index, 0};
        self->transition_parent[j] = parent_slot;
        return static_cast<rmx_id_t>(j);
    };
    rmx_transition_stack_t *stack = self->transition_stack;
    for (rmx_id_t root = tree.left_child[tree.virtual_root]; root != RMX_NULL;
         root = tree.right_sib[root]) {
        // update_tree keeps a transition at every root, and the walk needs it to know the old
        // value from which the rest of the tree inherited.
        rmx_bug_assert(self->transition_index[root] != RMX_NULL);
        const rmx_id_t q = old[self->transition_index[root]].value_index;
        const rmx_id_t p = sets.lowest(root);
        rmx_size_t top = 0;
        stack[top++] = {root, q, p, new_slot(root, p, RMX_NULL)};
        while (top > 0) {
            // Copied out, since the pushes below reuse the freed stack entry. Each node is pushed
            // at most once, so a stack of num_nodes entries is enough.
            const rmx_transition_stack_t e = stack[--top];
            for (rmx_id_t c = tree.left_child[e.tree_node]; c != RMX_NULL; c = tree.right_sib[c]) {
                if (tree.num_samples[c] == 0) {
                    continue;
                }
                if (sets.empty(c)) {
                    // Nothing moved below c: it keeps the value it had.
                    if (e.old_value_index != e.new_value_index) {
                        // The value above has changed, so c needs a transition to hold on to its
                        // old one. It is not pushed, as nothing below it has a transition to
                        // place.
                        new_slot(c, e.old_value_index, e.transition_parent);
                    }
                    continue;
                }
                const rmx_id_t ti = self->transition_index[c];
                // Tracks which value the node had before this compression, its own or the
                // inherited one, for descendants without a set.
                const rmx_id_t old_index = ti != RMX_NULL ? old[ti].value_index : e.old_value_index;
                // A node takes over the value from above whenever its set allows it. If the
                // children have sets {1} and {0}, the root's set is {0,1} and it takes 0; the
                // second child inherits that and only the first gets a transition.
                if (sets.contains(c, e.new_value_index)) {
                    stack[top++] = {c, old_index, e.new_value_index, e.transition_parent};
                } else {
                    const rmx_id_t v = sets.lowest(c);
                    stack[top++] = {c, old_index, v, new_slot(c, v, e.transition_parent)};
                }
            }
        }
    }
    for (rmx_size_t j = 0; j < old_num_transitions; j++) {
        rmx_id_t u = old[j].tree_node;
        if (u == RMX_NULL) {
            continue;
        }
        self->transition_index[u] = RMX_NULL;
        // Every ancestor of an old transition was given a set, so meeting an empty one means an
        // earlier walk already cleared the rest of the way up. All sets end up zero, as the next
        // compression expects.
        while (u != RMX_NULL && !sets.empty(u)) {
            sets.clear(u);
            u = self->parent[u];
        }
    }
    // Done after the old indexes are wiped, because a node can appear in both lists and its new
    // slot would otherwise be erased.
    for (rmx_size_t j = 0; j < self->num_transitions; j++) {
        rmx_value_transition_t &t = self->transitions[j];
        self->transition_index[t.tree_node] = static_cast<rmx_id_t>(j);
        t.value = self->values[t.value_index];
    }
}

// Replaces the transitions by a smaller set that gives every sample the same value. Afterwards
// there are no removed slots, parents precede children and transition_parent is valid until tree
// moves or mutations change the slots again.
int compress(rmx_ls_hmm_t *self) {
    rmx_value_transition_t *transitions = self->transitions;
    const rmx_size_t T = self->num_transitions;
    double *values = self->values;
    rmx_size_t num_values = 0;
    for (rmx_size_t j = 0; j < T; j++) {
        if (transitions[j].tree_node != RMX_NULL) {
            values[num_values++] = transitions[j].value;
        }
    }
    rmx_bug_assert(num_values > 0);
    std::sort(values, values + num_values, value_less);
    num_values =
        static_cast<rmx_size_t>(std::unique(values, values + num_values, value_equal) - values);
    for (rmx_size_t j = 0; j < T; j++) {
        if (transitions[j].tree_node != RMX_NULL) {
            // The exact value is in the list, so lower_bound lands on its index.
            transitions[j].value_index = static_cast<rmx_id_t>(
                std::lower_bound(values, values + num_values, transitions[j].value, value_less) -
                values);
        }
    }
    self->num_values = num_values;

    // Leaves at least one spare bit: 63 values take one word, 64 take two.
    const rmx_size_t words = num_values / 64 + 1;
    if (words > self->max_parsimony_words) {
        return RMX_ERR_TOO_MANY_VALUES;
    }
    // max_values starts at 0, so the first compression allocates. Later the buffer grows only when
    // more words are needed: one word serves up to 63 values, and the 64th brings two words and a
    // limit of 128.
    if (num_values >= self->max_values) {
        rmx_size_t count;
        if (!rmx::checked_mul(self->num_nodes, words, &count)) {
            return RMX_ERR_NO_MEMORY;
        }
        rmx::Buffer<uint64_t> sets;
        int ret = sets.allocate_zeroed(count);
        if (ret != 0) {
            return ret;
        }
        // The old sets can be dropped without copying because they hold nothing between
        // compressions. The new buffer is already allocated, so a failure above leaves the old one
        // in place.
        rmx_free(self->optimal_value_sets);
        self->optimal_value_sets = sets.release();
        self->max_values = words * 64;
    }
    self->num_optimal_value_set_words = words;

    const double *time = self->tree_sequence->tables->nodes.time;
    rmx_transition_time_order_t *order = self->transition_time_order;
    for (rmx_size_t j = 0; j < T; j++) {
        const rmx_id_t u = transitions[j].tree_node;
        order[j] = {static_cast<rmx_id_t>(j), u == RMX_NULL ? DBL_MAX : time[u]};
    }
    // The slot index breaks ties between nodes of equal time, so the order is fully determined.
    std::sort(order, order + T, [](const auto &a, const auto &b) {
        return a.time < b.time || (a.time == b.time && a.index < b.index);
    });
    // Up to 63 distinct values, each set is a single word and the loops over words fall away.
    if (words == 1) {
        assign_value_sets<true>(self);
        place_transitions<true>(self);
    } else {
        assign_value_sets<false>(self);
        place_transitions<false>(self);
    }
    return 0;
}

// ------------------------------------------------------------------ passes

int take_output(rmx_ls_hmm_t *self, rmx_compressed_matrix_t *output, rmx_flags_t options) {
    if (options & RMX_NO_INIT) {
        // The matrix's dimensions come from its tree sequence, so it must be the same object, not
        // just one with equal contents.
        if (output->tree_sequence != self->tree_sequence) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        return rmx_compressed_matrix_clear(output);
    }
    return rmx_compressed_matrix_init(output, self->tree_sequence, 0, 0);
}

// The Viterbi counterpart, which also has to reset the recombination records when the matrix is
// reused.
int take_output(rmx_ls_hmm_t *self, rmx_viterbi_matrix_t *output, rmx_flags_t options) {
    if (options & RMX_NO_INIT) {
        if (output->matrix.tree_sequence != self->tree_sequence) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        return rmx_viterbi_matrix_clear(output);
    }
    return rmx_viterbi_matrix_init(output, self->tree_sequence, 0, 0);
}

// Forward and Viterbi: left to right, each site's row normalised by the pass's factor.
int run_forward(rmx_ls_hmm_t *self, const int32_t *haplotype, rmx_compressed_matrix_t *output) {
    const double n = static_cast<double>(self->num_samples);
    reset(self, 1 / n);
    int ret;
    // The tree functions return 1 while there is a tree, so the loop ends with 0 after the last
    // one or with an error code, and that value is what the function returns.
    for (ret = rmx_tree_first(&self->tree); ret == 1; ret = rmx_tree_next(&self->tree)) {
        ret = update_tree(self, 1);
        if (ret != 0) {
            return ret;
        }
        for (rmx_size_t k = 0; k < self->tree.sites_length; k++) {
            const rmx_site_t &site = self->tree.sites[k];
            ret = update_probabilities(self, site, haplotype[site.id]);
            if (ret == 0) {
                ret = compress(self);
            }
            if (ret != 0) {
                return ret;
            }
            // A row never needs more than one transition per sample; the normaliser below depends
            // on the compressed state.
            rmx_bug_assert(self->num_transitions <= self->num_samples);
            const double c = self->compute_normalisation_factor(self);
            // Every value is zero: no sample can produce the haplotype, as when the mutation rate
            // is 0 and no sample has the observed allele. Returning here also avoids a division by
            // zero.
            if (c == 0) {
                return RMX_ERR_MATCH_IMPOSSIBLE;
            }
            for (rmx_size_t j = 0; j < self->num_transitions; j++) {
                rmx_value_transition_t &t = self->transitions[j];
                // Rounding makes values that differ only by floating-point noise exactly equal,
                // which lets update_tree drop redundant transitions and compress merge values. At
                // 6 digits, 0.3333333 becomes 0.333333.
                t.value = rmx_round(t.value / c, self->precision);
            }
            ret = rmx_compressed_matrix_store_site(output, site.id, c, self->num_transitions,
                                                   self->transitions);
            if (ret != 0) {
                return ret;
            }
        }
    }
    return ret;
}

int run_backward(rmx_ls_hmm_t *self, const int32_t *haplotype, const double *forward_norm,
                 rmx_compressed_matrix_t *output) {
    const double n = static_cast<double>(self->num_samples);
    reset(self, 1);
    int ret;
    for (ret = rmx_tree_last(&self->tree); ret == 1; ret = rmx_tree_prev(&self->tree)) {
        ret = update_tree(self, -1);
        if (ret != 0) {
            return ret;
        }
        // Sites are taken from right to left. Testing before the decrement ends the loop correctly
        // for an unsigned counter and for a tree without sites.
        for (rmx_size_t k = self->tree.sites_length; k-- > 0;) {
            const rmx_site_t &site = self->tree.sites[k];
            const double c = forward_norm[site.id];
            // Written so that a NaN factor is refused too.
            if (!(c > 0)) {
                return RMX_ERR_MATCH_IMPOSSIBLE;
            }
            // Tree moves leave removed slots and redundant transitions, so the state is compressed
            // before it is stored. The row stored is the one from before this site's own emission,
            // which belongs to the next step to the left.
            ret = compress(self);
            if (ret == 0) {
                ret = rmx_compressed_matrix_store_site(output, site.id, c, self->num_transitions,
                                                       self->transitions);
            }
            if (ret == 0) {
                ret = update_probabilities(self, site, haplotype[site.id]);
            }
            if (ret == 0) {
                // update_probabilities may have added transitions at mutation nodes, and the sum
                // below needs fresh parents and no removed slots.
                ret = compress(self);
            }
            if (ret != 0) {
                return ret;
            }
            rmx_bug_assert(self->num_transitions <= self->num_samples);
            const double S = self->compute_normalisation_factor(self);
            const double r = self->recombination_rate[site.id];
            for (rmx_size_t j = 0; j < self->num_transitions; j++) {
                rmx_value_transition_t &t = self->transitions[j];
                // Adds the recombination between this site and the one to its left: a switch
                // reaches every sample equally, hence the mean S / n. With r = 0.1, n = 2, S = 1,
                // c = 0.5 and a value of 0.8 the result is (0.72 + 0.05) / 0.5 = 1.54, so backward
                // values can exceed 1.
                t.value = rmx_round(((1 - r) * t.value + r * S / n) / c, self->precision);
            }
        }
    }
    return ret;
}

// Common frame of the three passes: the output, the pass's two functions, and a transition
// count of 0 afterwards whatever happened.
template <class Matrix, class Run>
int run_pass(rmx_ls_hmm_t *self, Matrix *output, rmx_flags_t options,
             decltype(rmx_ls_hmm_t::next_probability) next_probability,
             decltype(rmx_ls_hmm_t::compute_normalisation_factor) normalisation, Run run) {
    int ret = take_output(self, output, options);
    if (ret != 0) {
        return ret;
    }
    // Set before run, because the passes call through these two pointers and viterbi_probability
    // reads the output from the struct.
    self->next_probability = next_probability;
    self->compute_normalisation_factor = normalisation;
    self->output = output;
    // Nobody to copy from.
    if (self->num_samples == 0 && self->num_sites > 0) {
        return RMX_ERR_MATCH_IMPOSSIBLE;
    }
    ret = run();
    // Only the count is dropped; the node indexes and parent links keep their last contents until
    // reset rebuilds them. After an error the output keeps the rows stored so far.
    self->num_transitions = 0;
    return ret;
}

} // namespace

int rmx_ls_hmm_init(rmx_ls_hmm_t *self, const rmx_treeseq_t *tree_sequence,
                    const double *recombination_rate, const double *mutation_rate,
                    rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Zeroed before the remaining checks, so each early return leaves every pointer null.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    const rmx_size_t sites = rmx_treeseq_get_num_sites(tree_sequence);
    if (int bad = rmx::check_required({{recombination_rate, sites}, {mutation_rate, sites}});
        bad != 0) {
        return bad;
    }
    self->tree_sequence = tree_sequence;
    self->precision = 6;
    self->num_samples = rmx_treeseq_get_num_samples(tree_sequence);
    self->num_sites = rmx_treeseq_get_num_sites(tree_sequence);
    self->num_nodes = rmx_treeseq_get_num_nodes(tree_sequence);
    const rmx_size_t num_sites = self->num_sites;
    const rmx_size_t N = self->num_nodes;
    // Rates are probabilities; anything else (NaN among them) would only spread through the
    // values.
    for (rmx_size_t s = 0; s < num_sites; s++) {
        if (!(recombination_rate[s] >= 0 && recombination_rate[s] <= 1) ||
            !(mutation_rate[s] >= 0 && mutation_rate[s] <= 1)) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    // A starting capacity of four slots per sample and two per mutation, so 10 samples and 3
    // mutations give 46. make_room raises it when a run of trees without sites needs more.
    rmx_size_t max_transitions;
    if (!rmx::checked_mul<rmx_size_t>(self->num_samples, 4, &max_transitions) ||
        !rmx::checked_add<rmx_size_t>(
            max_transitions, 2 * rmx_treeseq_get_num_mutations(tree_sequence), &max_transitions)) {
        return RMX_ERR_NO_MEMORY;
    }
    self->max_transitions = max_transitions;

    // Stores the buffer in its field even when the allocation failed, so the struct owns whatever
    // was obtained.
    auto take = [](auto *&field, rmx_size_t count) {
        using T = std::remove_reference_t<decltype(*field)>;
        rmx::Buffer<T> buffer;
        int ret = buffer.allocate_zeroed(count);
        field = buffer.release();
        return ret;
    };
    int ret = 0;
    // All allocations are attempted before any result is looked at, and the first failure in list
    // order is the one reported.
    for (int ok :
         {take(self->recombination_rate, num_sites), take(self->mutation_rate, num_sites),
          take(self->alleles, num_sites), take(self->num_alleles, num_sites), take(self->parent, N),
          take(self->transitions, max_transitions), take(self->transitions_copy, max_transitions),
          take(self->transition_stack, N), take(self->transition_index, N),
          take(self->transition_time_order, max_transitions), take(self->values, max_transitions),
          take(self->transition_parent, max_transitions),
          take(self->transition_samples, max_transitions), take(self->allelic_state, N)}) {
        if (ret == 0) {
            ret = ok;
        }
    }
    if (ret != 0) {
        return ret;
    }
    const bool acgt = options & RMX_ALLELES_ACGT;
    for (rmx_size_t s = 0; s < num_sites; s++) {
        self->recombination_rate[s] = recombination_rate[s];
        self->mutation_rate[s] = mutation_rate[s];
        // The allele tables are shared constants; the engine owns only the array of pointers to
        // them.
        self->alleles[s] = acgt ? _acgt_alleles : _zero_one_alleles;
        self->num_alleles[s] = acgt ? 4 : 2;
    }
    ret = rmx_tree_init(&self->tree, tree_sequence, 0);
    if (ret != 0) {
        return ret;
    }
    self->max_parsimony_words = parsimony_words;
    self->num_values = 0;
    self->max_values = 0;
    return 0;
}

// Releases the engine's own arrays and its tree. The tree sequence is borrowed and stays
// untouched, as do the matrices filled by earlier passes.
int rmx_ls_hmm_free(rmx_ls_hmm_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_tree_free(&self->tree);
    rmx_safe_free(self->recombination_rate);
    rmx_safe_free(self->mutation_rate);
    rmx_safe_free(self->alleles);
    rmx_safe_free(self->num_alleles);
    rmx_safe_free(self->parent);
    rmx_safe_free(self->transitions);
    rmx_safe_free(self->transitions_copy);
    rmx_safe_free(self->transition_stack);
    rmx_safe_free(self->transition_index);
    rmx_safe_free(self->transition_time_order);
    rmx_safe_free(self->values);
    rmx_safe_free(self->optimal_value_sets);
    rmx_safe_free(self->transition_parent);
    rmx_safe_free(self->transition_samples);
    rmx_safe_free(self->allelic_state);
    return 0;
}

// Takes effect at the next rounding. Fewer digits make more values equal, which means fewer
// transitions and more distance from the limit on distinct values.
int rmx_ls_hmm_set_precision(rmx_ls_hmm_t *self, uint32_t precision) {
    self->precision = precision;
    return 0;
}

int rmx_ls_hmm_forward(rmx_ls_hmm_t *self, const int32_t *haplotype,
                       rmx_compressed_matrix_t *output, rmx_flags_t options) {
    if (int bad = rmx::check_required({{haplotype, self->num_sites}, output}); bad != 0) {
        return bad;
    }
    return run_pass(self, output, options, forward_probability, sum_over_samples,
                    [&] { return run_forward(self, haplotype, output); });
}

// The factors must come from a forward pass over the same haplotype: they are stored with the
// backward rows and divide each step, and one that is not above 0 ends the pass.
int rmx_ls_hmm_backward(rmx_ls_hmm_t *self, const int32_t *haplotype, const double *forward_norm,
                        rmx_compressed_matrix_t *output, rmx_flags_t options) {
    if (int bad = rmx::check_required(
            {{haplotype, self->num_sites}, {forward_norm, self->num_sites}, output});
        bad != 0) {
        return bad;
    }
    return run_pass(self, output, options, backward_probability, sum_over_samples,
                    [&] { return run_backward(self, haplotype, forward_norm, output); });
}

// Shares run_forward with the forward pass and differs in its two functions. Rows go into the
// embedded compressed matrix, while the recombination records reach the whole Viterbi matrix
// through self->output.
int rmx_ls_hmm_viterbi(rmx_ls_hmm_t *self, const int32_t *haplotype, rmx_viterbi_matrix_t *output,
                       rmx_flags_t options) {
    if (int bad = rmx::check_required({{haplotype, self->num_sites}, output}); bad != 0) {
        return bad;
    }
    return run_pass(self, output, options, viterbi_probability, max_value,
                    [&] { return run_forward(self, haplotype, &output->matrix); });
}

// Prints the engine's state and checks it on the way: slots and node indexes must refer to each
// other, and the parent links must equal those of the current tree. A mismatch trips an assertion.
void rmx_ls_hmm_print_state(const rmx_ls_hmm_t *self, FILE *out) {
    std::fprintf(out, "tree_sequence   = %p\n", static_cast<const void *>(self->tree_sequence));
    std::fprintf(out, "num_sites       = %lld\n", static_cast<long long>(self->num_sites));
    std::fprintf(out, "num_samples     = %lld\n", static_cast<long long>(self->num_samples));
    std::fprintf(out, "num_values      = %lld\n", static_cast<long long>(self->num_values));
    std::fprintf(out, "max_values      = %lld\n", static_cast<long long>(self->max_values));
    std::fprintf(out, "num_optimal_value_set_words = %lld\n",
                 static_cast<long long>(self->num_optimal_value_set_words));
    std::fputs("sites::\n", out);
    for (rmx_size_t s = 0; s < self->num_sites; s++) {
        std::fprintf(out, "%lld\t%lld\t[", static_cast<long long>(s),
                     static_cast<long long>(self->num_alleles[s]));
        for (const char *const *a = self->alleles[s]; *a != nullptr; a++) {
            std::fprintf(out, "%s,", *a);
        }
        std::fputs("]\n", out);
    }
    std::fprintf(out, "transitions::%lld\n", static_cast<long long>(self->num_transitions));
    for (rmx_size_t j = 0; j < self->num_transitions; j++) {
        const rmx_value_transition_t &t = self->transitions[j];
        std::fprintf(out, "tree_node=%lld\tvalue=%.14f\tvalue_index=%lld\n",
                     static_cast<long long>(t.tree_node), t.value,
                     static_cast<long long>(t.value_index));
        if (t.tree_node != RMX_NULL) {
            rmx_bug_assert(self->transition_index[t.tree_node] == static_cast<rmx_id_t>(j));
        }
    }
    // Between passes the count is 0 while the node indexes may still name old slots, so the
    // cross-check is made only when transitions are live.
    if (self->num_transitions > 0) {
        std::fprintf(out, "tree::%lld\n", static_cast<long long>(self->num_nodes));
        for (rmx_size_t u = 0; u < self->num_nodes; u++) {
            const rmx_id_t j = self->transition_index[u];
            std::fprintf(out, "%lld\tparent=%lld\ttransition=%lld\n", static_cast<long long>(u),
                         static_cast<long long>(self->parent[u]), static_cast<long long>(j));
            if (j != RMX_NULL) {
                rmx_bug_assert(self->transitions[j].tree_node == static_cast<rmx_id_t>(u));
            }
        }
    }
    // Between passes the tree is null while the engine keeps the last tree's links.
    if (self->tree.index != RMX_NULL) {
        for (rmx_size_t u = 0; u < self->num_nodes; u++) {
            rmx_bug_assert(self->parent[u] == self->tree.parent[u]);
        }
    }
}
