// Parsimony placement of state changes on the current tree: a bottom-up pass keeps, per node,
// the states that most of its children can take at no cost, and a top-down pass keeps a
// parent's state wherever it is among them. Both passes are optimal for any number of states
// up to 64, since a child costs its parent either nothing or exactly one change.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"

#include <cstdint>

namespace {

constexpr int MAX_STATES = 64;
constexpr uint64_t ALL_STATES = ~UINT64_C(0);

struct StackItem {
    rmx_id_t node;
    int32_t parent;
    int32_t state;
};
static_assert(sizeof(StackItem) == 12, "three 32-bit fields");

int lowest_state(uint64_t mask) {
    return __builtin_ctzll(mask);
}

} // namespace

extern "C" int rmx_tree_map_mutations(const rmx_tree_t *self, const int32_t *genotypes,
                                      const double *cost_matrix, rmx_flags_t options,
                                      int32_t *ancestral_state, rmx_size_t *num_transitions,
                                      rmx_state_transition_t **transitions) {
    if (int bad =
            rmx::check_required({self, genotypes, ancestral_state, num_transitions, transitions});
        bad != 0) {
        return bad;
    }
    (void)cost_matrix;
    const rmx_treeseq_t *ts = self->tree_sequence;
    const rmx_size_t num_samples = ts->num_samples;
    const rmx_id_t vroot = self->virtual_root;
    const rmx_size_t bound = rmx_tree_get_size_bound(self);

    rmx::Buffer<rmx_id_t> postorder;
    rmx::Buffer<uint64_t> mask;
    rmx::Buffer<StackItem> stack;
    rmx::Buffer<rmx_state_transition_t> out;
    int ret = postorder.allocate(bound);
    if (ret == 0) {
        ret = mask.allocate_zeroed(self->num_nodes + 1);
    }
    if (ret == 0) {
        ret = stack.allocate(bound);
    }
    if (ret == 0) {
        ret = out.allocate(num_samples);
    }
    if (ret != 0) {
        return ret;
    }

    // Samples whose genotype is known keep it; a missing one is as free as any unsampled
    // node, so it never costs a change nor stops its parent from sharing its children's state.
    int num_states = 0;
    for (rmx_size_t j = 0; j < num_samples; j++) {
        const int32_t g = genotypes[j];
        if (g < -1 || g >= MAX_STATES) {
            return RMX_ERR_BAD_GENOTYPE;
        }
        if (g >= 0) {
            mask[ts->samples[j]] = UINT64_C(1) << g;
            num_states = g + 1 > num_states ? g + 1 : num_states;
        }
    }
    if (num_states == 0) {
        return RMX_ERR_GENOTYPES_ALL_MISSING;
    }
    const bool fixed_ancestral = options & RMX_MM_FIXED_ANCESTRAL_STATE;
    if (fixed_ancestral) {
        const int32_t a = *ancestral_state;
        if (a < 0 || a >= MAX_STATES) {
            return RMX_ERR_BAD_ANCESTRAL_STATE;
        }
        num_states = a + 1 > num_states ? a + 1 : num_states;
    }

    rmx_size_t num_nodes = 0;
    ret = rmx_tree_postorder_from(self, vroot, postorder.get(), &num_nodes);
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t k = 0; k < num_nodes; k++) {
        const rmx_id_t u = postorder[k];
        if (u != vroot && mask[u] != 0 && ts->sample_index_map[u] != RMX_NULL) {
            continue; // a sample with a known genotype
        }
        int count[MAX_STATES] = {0};
        int best = 0;
        for (rmx_id_t c = self->left_child[u]; c != RMX_NULL; c = self->right_sib[c]) {
            for (int s = 0; s < num_states; s++) {
                if ((mask[c] >> s) & 1) {
                    count[s]++;
                    best = count[s] > best ? count[s] : best;
                }
            }
        }
        uint64_t m = 0;
        for (int s = 0; s < num_states; s++) {
            if (count[s] == best) {
                m |= UINT64_C(1) << s;
            }
        }
        mask[u] = m;
    }

    int32_t ancestral;
    if (fixed_ancestral) {
        mask[vroot] = ALL_STATES;
        ancestral = *ancestral_state;
    } else {
        ancestral = lowest_state(mask[vroot]);
        *ancestral_state = ancestral;
    }

    rmx_size_t count = 0;
    rmx_size_t top = 0;
    stack[top++] = StackItem{vroot, -1, ancestral};
    while (top > 0) {
        StackItem item = stack[--top];
        const rmx_id_t u = item.node;
        if (!((mask[u] >> item.state) & 1)) {
            if (count == out.size()) {
                // Optimal placements never change state more often than there are samples;
                // growing keeps this safe whatever the masks.
                ret = out.resize(out.size() * 2 + 1);
                if (ret != 0) {
                    return ret;
                }
            }
            item.state = lowest_state(mask[u]);
            out[count] = rmx_state_transition_t{u, item.parent, item.state};
            item.parent = static_cast<int32_t>(count);
            count++;
        }
        for (rmx_id_t c = self->left_child[u]; c != RMX_NULL; c = self->right_sib[c]) {
            stack[top++] = StackItem{c, item.parent, item.state};
        }
    }
    *num_transitions = count;
    *transitions = out.release();
    return 0;
}
