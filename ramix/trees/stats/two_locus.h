// Shared by the site-mode and branch-mode halves of the two-locus statistics.
#ifndef RAMIX_TREES_STATS_TWO_LOCUS_H
#define RAMIX_TREES_STATS_TWO_LOCUS_H

#include "ramix/trees.h"

#include <cstdint>
#include <cstring>

namespace rmx {

// Bit-set rows are made a whole number of 64-bit words wide, so that a row can be read as
// words of 64 bits at any row index.
inline size_t bits_in_words64(size_t num_bits) {
    return num_bits % 64 == 0 ? num_bits : num_bits + (64 - num_bits % 64);
}

inline uint64_t load_word64(const uint32_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// Sets the bit (by sample index) of every sample below u in a row of 32-bit words, from the
// sample lists of the tree (made with RMX_SAMPLE_LISTS); returns their number. Walking the
// list costs one step per carrier, where a subtree walk would visit every node below u.
inline rmx_size_t mark_samples_below(const rmx_tree_t *tree, rmx_id_t u, uint32_t *row) {
    rmx_id_t j = tree->left_sample[u];
    if (j == RMX_NULL) {
        return 0;
    }
    const rmx_id_t last = tree->right_sample[u];
    rmx_size_t count = 1;
    while (true) {
        const auto s = static_cast<uint32_t>(j);
        row[s / 32] |= UINT32_C(1) << (s % 32);
        if (j == last) {
            return count;
        }
        j = tree->next_sample[j];
        count++;
    }
}

// Number of bits set in both rows of num_words32 32-bit words (an even number). This is
// the count a two-locus statistic spends nearly all its time in, so it uses the processor's
// population count where there is one.
using AndCountFn = uint64_t (*)(const uint32_t *a, const uint32_t *b, size_t num_words32);
AndCountFn and_count_function();

// Branch mode: the positions are checked already, the sample sets only for membership.
int two_locus_branch_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                          const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                          rmx_size_t result_dim, rmx_two_locus_func_t *summary_function,
                          void *params, rmx_size_t num_rows, const double *row_positions,
                          rmx_size_t num_cols, const double *col_positions, double *result);

} // namespace rmx

#endif
