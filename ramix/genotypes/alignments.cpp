// Whole sequences of chosen nodes over a genome interval: the reference everywhere, the
// missing-data character over each stretch where a node is isolated, then each site's alleles
// decoded with a variant on the same nodes.
#define RMX_UNIT "ramix/genotypes"

#include "ramix/genotypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ramix/internal/buffer.h"

namespace {

using rmx::Buffer;
using rmx::Record;

// Checks the request, then writes each row in up to three passes: the reference bytes, missing
// stretches found by walking the trees, and the alleles of each site decoded through one variant.
// The order matters, because each pass overwrites what the one before it left. Row j starts at
// byte j * (right - left), and a genome position becomes a column by subtracting left. With
// RMX_ISOLATED_NOT_MISSING the tree walk is skipped, and the same flag reaches the variant so that
// both treat isolated nodes alike.
bool is_whole(double x) {
    return std::isfinite(x) && std::floor(x) == x;
}

// Fills the rows of nodes that are isolated in some tree over [left, right) with the
// missing-data character.
int fill_missing(const rmx_treeseq_t *ts, const rmx_id_t *nodes, rmx_size_t num_nodes,
                 rmx_size_t left, rmx_size_t right, char missing, char *alignments) {
    const rmx_size_t width = right - left;
    Record<rmx_tree_t, rmx_tree_free> tree;
    int ret = rmx_tree_init(tree.get(), ts, 0);
    if (ret != 0) {
        return ret;
    }
    rmx_tree_t *t = tree.get();
    ret = rmx_tree_seek(t, static_cast<double>(left), 0);
    if (ret != 0) {
        return ret;
    }
    // The walk ends on a negative code, when the tree is no longer on an interval (index -1), or
    // at the first tree that starts at or beyond right.
    while (ret >= 0 && t->index != -1 && t->interval.left < static_cast<double>(right)) {
        // Breakpoints of a discrete genome are whole numbers within [0, L].
        const auto tree_left = static_cast<rmx_size_t>(t->interval.left);
        const auto tree_right = static_cast<rmx_size_t>(t->interval.right);
        // Clips the tree to the interval and shifts it to columns. With left 10, right 20 and a
        // tree over [5, 13), from is 0 and to is 3, so columns 0 to 2 are filled.
        const rmx_size_t from = std::max(tree_left, left) - left;
        const rmx_size_t to = std::min(tree_right, right) - left;
        for (rmx_size_t j = 0; j < num_nodes; j++) {
            const rmx_id_t u = nodes[j];
            // Isolation is judged by topology alone. A mutation sitting on an isolated node is
            // handled later, when decode_sites overwrites that one column.
            if (t->parent[u] == RMX_NULL && t->left_child[u] == RMX_NULL) {
                std::memset(alignments + j * width + from, missing, to - from);
            }
        }
        ret = rmx_tree_next(t);
    }
    return ret < 0 ? ret : 0;
}

int decode_sites(const rmx_treeseq_t *ts, const rmx_id_t *nodes, rmx_size_t num_nodes,
                 rmx_size_t left, rmx_size_t right, char missing, char *alignments,
                 rmx_flags_t options) {
    const rmx_size_t width = right - left;
    Record<rmx_variant_t, rmx_variant_free> variant;
    int ret = rmx_variant_init(variant.get(), ts, nodes, num_nodes, nullptr, options);
    if (ret != 0) {
        return ret;
    }
    rmx_variant_t *var = variant.get();
    const rmx_site_table_t &sites = ts->tables->sites;
    Buffer<char> states;
    const rmx_size_t first =
        rmx_search_sorted(sites.position, sites.num_rows, static_cast<double>(left));
    for (rmx_size_t s = first; s < sites.num_rows; s++) {
        const double position = sites.position[s];
        // A position below left would wrap around in the unsigned column computation further down.
        if (position < static_cast<double>(left)) {
            continue;
        }
        if (position >= static_cast<double>(right)) {
            break;
        }
        ret = rmx_variant_decode(var, static_cast<rmx_id_t>(s), 0);
        if (ret != 0) {
            return ret;
        }
        // The buffer only grows; its first num_alleles entries are rewritten for each site, so old
        // contents do not matter.
        if (var->num_alleles > states.size()) {
            ret = states.resize(var->num_alleles);
            if (ret != 0) {
                return ret;
            }
        }
        // Every allele of the site is checked, including an ancestral state that no chosen node
        // carries, so a site can fail here because of an allele that would not appear in the
        // output.
        for (rmx_size_t a = 0; a < var->num_alleles; a++) {
            if (var->allele_lengths[a] != 1) {
                return RMX_ERR_BAD_ALLELE_LENGTH;
            }
            states[a] = var->alleles[a][0];
            if (states[a] == missing) {
                return RMX_ERR_MISSING_CHAR_COLLISION;
            }
        }
        // With left 10 and width 10, a site at position 12 is column 2, which for row 1 is byte 12
        // of the output.
        const rmx_size_t column = static_cast<rmx_size_t>(position) - left;
        const int32_t *genotypes = var->genotypes;
        for (rmx_size_t j = 0; j < num_nodes; j++) {
            const int32_t g = genotypes[j];
            alignments[j * width + column] = g == RMX_MISSING_DATA ? missing : states[g];
        }
    }
    return 0;
}

int decode_alignments(const rmx_treeseq_t *self, const char *reference_sequence,
                      rmx_size_t reference_sequence_length, const rmx_id_t *nodes,
                      rmx_size_t num_nodes, double left, double right, char missing,
                      char *alignments, rmx_flags_t options) {
    if (self == nullptr || !self->discrete_genome || reference_sequence == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // The reference must cover the whole genome, not just the interval, because it is indexed by
    // absolute position when the rows are filled.
    const double L = self->tables->sequence_length;
    // A length beyond 2^64 has no unsigned value to compare with.
    if (!(L < 18446744073709551616.0) || reference_sequence_length != static_cast<rmx_size_t>(L)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // is_whole rejects NaN and infinities too, so together with the bounds the casts to unsigned
    // below are well defined.
    if (!is_whole(left) || !is_whole(right) || left < 0 || right > L) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const auto ileft = static_cast<rmx_size_t>(left);
    const auto iright = static_cast<rmx_size_t>(right);
    if (ileft >= iright) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // An empty node list succeeds before the nodes and alignments pointers are looked at, so both
    // may be null in that case.
    if (num_nodes == 0) {
        return 0;
    }
    if (nodes == nullptr || alignments == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const rmx_size_t width = iright - ileft;
    rmx_size_t total;
    // No caller can hold an output whose size does not fit in memory.
    if (!rmx::checked_mul(num_nodes, width, &total) || total > SIZE_MAX) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const rmx_size_t N = self->tables->nodes.num_rows;
    // fill_missing indexes the tree arrays with these ids, so the range check has to come first.
    // Duplicates are detected only by rmx_variant_init, after the rows have already been written
    // to.
    for (rmx_size_t j = 0; j < num_nodes; j++) {
        if (nodes[j] < 0 || static_cast<rmx_size_t>(nodes[j]) >= N) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
    }
    for (rmx_size_t j = 0; j < num_nodes; j++) {
        std::memcpy(alignments + j * width, reference_sequence + ileft, width);
    }
    int ret = 0;
    if (!(options & RMX_ISOLATED_NOT_MISSING)) {
        ret = fill_missing(self, nodes, num_nodes, ileft, iright, missing, alignments);
    }
    if (ret == 0) {
        ret = decode_sites(self, nodes, num_nodes, ileft, iright, missing, alignments, options);
    }
    return ret;
}

} // namespace

extern "C" int rmx_treeseq_decode_alignments(const rmx_treeseq_t *self,
                                             const char *reference_sequence,
                                             rmx_size_t reference_sequence_length,
                                             const rmx_id_t *nodes, rmx_size_t num_nodes,
                                             double left, double right, char missing_data_character,
                                             char *alignments, rmx_flags_t options) {
    return decode_alignments(self, reference_sequence, reference_sequence_length, nodes, num_nodes,
                             left, right, missing_data_character, alignments, options);
}
