// The compressed matrices written by the haplotype-matching passes: a normalisation factor and
// a short list of (node, value) transitions per site, expanded to samples only on demand, and
// the Viterbi matrix's recombination records with the traceback of the most likely path.
#include "ramix/internal/arguments.h"
#include "ramix/haplotype_matching.h"

#include "ramix/internal/buffer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Stores one short row of (node, value) pairs per site in a bump allocator, where a value stands
// for the samples below its node, and works out per-sample values by walking the trees. The
// Viterbi matrix wraps such a matrix and adds an append-only array of recombination records.
// Initialisation comes first, then rows and records are filled in, and decoding or traceback reads
// them. Traceback runs from the last site to the first, consuming records from the end of the
// array, so records have to be appended in ascending site order. Clearing empties both structures
// for another fill against the same tree sequence.
#define RMX_UNIT "ramix/haplotype_matching"

namespace {

constexpr rmx_size_t kDefaultBlockSize = 1048576;

// Sites are stored as two bump allocations; keeping every request a multiple of 8 bytes keeps
// the next site's values aligned.
constexpr size_t round_up_8(size_t bytes) {
    // Adding 7 and masking off the low three bits rounds up without a branch: 12 becomes 19 and
    // then 16, while 16 becomes 23 and then 16 again. A request within 7 of the largest size_t
    // would wrap.
    return (bytes + 7) & ~static_cast<size_t>(7);
}

// The per-site pointers in values and nodes are left as they were, although the memory behind them
// is given back to the allocator. The zeroed counts make this work: readers go by num_transitions
// and never follow the pointers of a site whose count is 0.
void reset_rows(rmx_compressed_matrix_t *self) {
    rmx_blkalloc_reset(&self->memory);
    std::memset(self->num_transitions, 0, self->num_sites * sizeof(*self->num_transitions));
    std::memset(self->normalisation_factor, 0,
                self->num_sites * sizeof(*self->normalisation_factor));
}

} // namespace

// The tree sequence is borrowed: only its pointer is kept, and the free function does not release
// it, so it must outlive the matrix. Its site and sample counts are copied here and fix the
// dimensions for the matrix's whole life.
int rmx_compressed_matrix_init(rmx_compressed_matrix_t *self, const rmx_treeseq_t *tree_sequence,
                               rmx_size_t block_size, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Zeroing comes before the remaining checks so that any later failure leaves the members not
    // yet set at null instead of indeterminate.
    std::memset(self, 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    self->tree_sequence = tree_sequence;
    self->options = options;
    self->num_sites = rmx_treeseq_get_num_sites(tree_sequence);
    self->num_samples = rmx_treeseq_get_num_samples(tree_sequence);
    const rmx_size_t n = self->num_sites;
    self->normalisation_factor = static_cast<double *>(rmx_calloc(n, sizeof(double)));
    self->num_transitions = static_cast<rmx_size_t *>(rmx_calloc(n, sizeof(rmx_size_t)));
    self->values = static_cast<double **>(rmx_calloc(n, sizeof(double *)));
    self->nodes = static_cast<rmx_id_t **>(rmx_calloc(n, sizeof(rmx_id_t *)));
    // Arrays that were obtained stay attached to self on this path; releasing them is left to
    // rmx_compressed_matrix_free.
    if (self->normalisation_factor == nullptr || self->num_transitions == nullptr ||
        self->values == nullptr || self->nodes == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    if (block_size == 0) {
        block_size = kDefaultBlockSize;
    }
    // Matters where size_t is narrower than rmx_size_t: the cast below would otherwise silently
    // shorten the requested block size.
    if (block_size > SIZE_MAX) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    int ret = rmx_blkalloc_init(&self->memory, static_cast<size_t>(block_size));
    if (ret != 0) {
        return ret;
    }
    reset_rows(self);
    return 0;
}

int rmx_compressed_matrix_free(rmx_compressed_matrix_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_blkalloc_free(&self->memory);
    rmx_safe_free(self->normalisation_factor);
    rmx_safe_free(self->num_transitions);
    rmx_safe_free(self->values);
    rmx_safe_free(self->nodes);
    return 0;
}

int rmx_compressed_matrix_clear(rmx_compressed_matrix_t *self) {
    reset_rows(self);
    return 0;
}

// Publishes a row only after every check and both allocations have succeeded, so a failed call
// leaves the site's previous row readable. Storing a site again points it at new arrays; the old
// ones keep occupying the allocator until the matrix is cleared or freed.
int rmx_compressed_matrix_store_site(rmx_compressed_matrix_t *self, rmx_id_t site,
                                     double normalisation_factor, rmx_size_t num_transitions,
                                     const rmx_value_transition_t *transitions) {
    if (int bad = rmx::check_required({{transitions, num_transitions}}); bad != 0) {
        return bad;
    }
    if (site < 0 || static_cast<rmx_size_t>(site) >= self->num_sites) {
        return RMX_ERR_SITE_OUT_OF_BOUNDS;
    }
    // The rows are read later as node ids of the tree sequence; a caller's bad id is refused
    // here rather than trusted.
    const rmx_size_t num_nodes = rmx_treeseq_get_num_nodes(self->tree_sequence);
    for (rmx_size_t j = 0; j < num_transitions; j++) {
        const rmx_id_t u = transitions[j].tree_node;
        if (u < 0 || static_cast<rmx_size_t>(u) >= num_nodes) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
    }
    size_t value_bytes, node_bytes;
    if (!rmx::bytes_for<double>(num_transitions, &value_bytes) ||
        !rmx::bytes_for<rmx_id_t>(num_transitions, &node_bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    auto *values = static_cast<double *>(rmx_blkalloc_get(&self->memory, value_bytes));
    if (values == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // Only the ids need rounding, since the doubles already take a multiple of 8 bytes. Three
    // 4-byte ids, for example, would ask for 16 bytes rather than 12.
    auto *nodes = static_cast<rmx_id_t *>(rmx_blkalloc_get(&self->memory, round_up_8(node_bytes)));
    if (nodes == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t j = 0; j < num_transitions; j++) {
        nodes[j] = transitions[j].tree_node;
        values[j] = transitions[j].value;
    }
    self->num_transitions[site] = num_transitions;
    self->normalisation_factor[site] = normalisation_factor;
    self->values[site] = values;
    self->nodes[site] = nodes;
    return 0;
}

// Fills a row-major array of num_sites by num_samples that the caller provides. Columns are sample
// indexes, not node ids: with 4 samples, sample 3 at site 2 lands in element 2 * 4 + 3 = 11.
// Values are written as stored, without applying the normalisation factor. An error part way
// through leaves the rows already decoded in place.
int rmx_compressed_matrix_decode(const rmx_compressed_matrix_t *self, double *values) {
    if (int bad = rmx::check_required({{values, self->num_sites, self->num_samples}}); bad != 0) {
        return bad;
    }
    rmx::Record<rmx_tree_t, rmx_tree_free> tree;
    // The left_sample, right_sample and next_sample links followed below are maintained only for a
    // tree initialised with this option.
    int ret = rmx_tree_init(tree.get(), self->tree_sequence, RMX_SAMPLE_LISTS);
    if (ret != 0) {
        return ret;
    }
    const rmx_tree_t &t = *tree;
    const rmx_size_t num_nodes = t.num_nodes;
    const rmx_size_t n = self->num_samples;
    for (ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
        for (rmx_size_t k = 0; k < t.sites_length; k++) {
            const rmx_id_t s = t.sites[k].id;
            double *row = values + static_cast<rmx_size_t>(s) * n;
            // Samples that no stored transition covers (only a row stored by hand leaves
            // any) read 0 rather than whatever the caller's array held.
            for (rmx_size_t j = 0; j < n; j++) {
                row[j] = 0.0;
            }
            const rmx_size_t num_transitions = self->num_transitions[s];
            // Transitions are applied in stored order and later ones overwrite earlier ones. If
            // one node lies below another, the ancestor has to come first for the descendant's
            // value to survive on its own samples.
            for (rmx_size_t j = 0; j < num_transitions; j++) {
                const rmx_id_t u = self->nodes[s][j];
                if (u < 0 || static_cast<rmx_size_t>(u) >= num_nodes) {
                    return RMX_ERR_NODE_OUT_OF_BOUNDS;
                }
                rmx_id_t x = t.left_sample[u];
                // An id can be valid for the tree sequence and still have no samples below it in
                // this particular tree, which leaves no list to walk.
                if (x == RMX_NULL) {
                    return RMX_ERR_BAD_COMPRESSED_MATRIX_NODE;
                }
                const double v = self->values[s][j];
                const rmx_id_t stop = t.right_sample[u];
                // The list is inclusive at both ends, so the end test follows the write. A node
                // with a single sample has x equal to stop at once and still gets its one write.
                while (true) {
                    row[x] = v;
                    if (x == stop) {
                        break;
                    }
                    x = t.next_sample[x];
                }
            }
        }
    }
    // The loop ends with 0 once the trees run out, or with a negative code if moving to a tree
    // failed; only the latter is passed on.
    return ret < 0 ? ret : 0;
}

void rmx_compressed_matrix_print_state(const rmx_compressed_matrix_t *self, FILE *out) {
    std::fprintf(out, "Compressed matrix for %p\n", static_cast<const void *>(self->tree_sequence));
    std::fprintf(out, "num_sites = %lld\n", static_cast<long long>(self->num_sites));
    std::fprintf(out, "num_samples = %lld\n", static_cast<long long>(self->num_samples));
    for (rmx_size_t s = 0; s < self->num_sites; s++) {
        std::fprintf(out, "%lld\ts=%f\tv=%lld [", static_cast<long long>(s),
                     self->normalisation_factor[s],
                     static_cast<long long>(self->num_transitions[s]));
        for (rmx_size_t j = 0; j < self->num_transitions[s]; j++) {
            std::fprintf(out, "(%lld, %f)", static_cast<long long>(self->nodes[s][j]),
                         self->values[s][j]);
            std::fputs(j + 1 < self->num_transitions[s] ? "," : "", out);
        }
        std::fputs("]\n", out);
    }
    std::fputs("Memory:\n", out);
    rmx_blkalloc_print_state(&self->memory, out);
}

// ------------------------------------------------------------------ Viterbi matrix

int rmx_viterbi_matrix_init(rmx_viterbi_matrix_t *self, const rmx_treeseq_t *tree_sequence,
                            rmx_size_t block_size, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Also nulls recombination_required, which the nested initialisation does not touch, so the
    // free function finds a defined pointer even if that call fails.
    std::memset(self, 0, sizeof(*self));
    int ret = rmx_compressed_matrix_init(&self->matrix, tree_sequence, block_size, options);
    if (ret != 0) {
        return ret;
    }
    // The records' first capacity is what one allocator chunk would hold.
    const rmx_size_t record_size = sizeof(rmx_recomb_required_record_t);
    if (block_size == 0) {
        self->max_recomb_records = kDefaultBlockSize / record_size;
    } else if (block_size < record_size) {
        self->max_recomb_records = 1;
    } else {
        self->max_recomb_records = block_size / record_size;
    }
    size_t bytes;
    if (!rmx::bytes_for<rmx_recomb_required_record_t>(self->max_recomb_records, &bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    self->recombination_required = static_cast<rmx_recomb_required_record_t *>(rmx_malloc(bytes));
    if (self->recombination_required == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // Slot 0 is a sentinel that belongs to no site. Real records start at index 1, which lets
    // traceback stop at cursor 0 without the unsigned index wrapping below zero.
    self->recombination_required[0] = {-1, RMX_NULL, false};
    self->num_recomb_records = 1;
    return 0;
}

int rmx_viterbi_matrix_free(rmx_viterbi_matrix_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_compressed_matrix_free(&self->matrix);
    rmx_safe_free(self->recombination_required);
    return 0;
}

int rmx_viterbi_matrix_clear(rmx_viterbi_matrix_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_compressed_matrix_clear(&self->matrix);
    // The count returns to 1, not 0, to keep the sentinel; the array keeps its grown capacity for
    // the next fill.
    self->num_recomb_records = 1;
    return 0;
}

// Appends one record, doubling the array when it is full. Calls must arrive in ascending site
// order, because traceback and printing match records to sites with a single moving index. The
// node is stored as given and range-checked in traceback.
int rmx_viterbi_matrix_add_recombination_required(rmx_viterbi_matrix_t *self, rmx_id_t site,
                                                  rmx_id_t node, bool required) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    if (self->num_recomb_records == self->max_recomb_records) {
        rmx_size_t max;
        size_t bytes;
        if (!rmx::checked_mul<rmx_size_t>(self->max_recomb_records, 2, &max) ||
            !rmx::bytes_for<rmx_recomb_required_record_t>(max, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        // The result goes into a temporary because a failed reallocation leaves the old block
        // allocated; self still owns it and its records remain usable.
        void *p = rmx_realloc(self->recombination_required, bytes);
        if (p == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        self->recombination_required = static_cast<rmx_recomb_required_record_t *>(p);
        self->max_recomb_records = max;
    }
    self->recombination_required[self->num_recomb_records] = {site, node, required};
    self->num_recomb_records++;
    return 0;
}

// Writes one sample node id per site into path, going right to left. A sample is kept from site to
// site until the record governing it says a recombination is required; the next site to the left
// then picks its own best sample.
int rmx_viterbi_matrix_traceback(const rmx_viterbi_matrix_t *self, rmx_id_t *path) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // A separate check, since the expected length is read through self, which must be known to be
    // non-null first.
    if (int bad = rmx::check_required({{path, self->matrix.num_sites}}); bad != 0) {
        return bad;
    }
    const rmx_compressed_matrix_t &m = self->matrix;
    const rmx_treeseq_t *ts = m.tree_sequence;
    const rmx_size_t num_nodes = rmx_treeseq_get_num_nodes(ts);
    const rmx_size_t num_sites = m.num_sites;
    // Per node: the required flag of the current site's record there (-1: none), and whether
    // the node carries one of the current site's stored transitions.
    rmx::Buffer<int8_t> required;
    rmx::Buffer<uint8_t> stored;
    int ret = required.allocate_filled(num_nodes, -1);
    if (ret == 0) {
        ret = stored.allocate_zeroed(num_nodes);
    }
    if (ret != 0) {
        return ret;
    }
    rmx::Record<rmx_tree_t, rmx_tree_free> tree_holder;
    ret = rmx_tree_init(tree_holder.get(), ts, 0);
    if (ret != 0) {
        return ret;
    }
    rmx_tree_t *tree = tree_holder.get();
    // Sites not reached because of a later error therefore read as null rather than as leftovers.
    for (rmx_size_t j = 0; j < num_sites; j++) {
        path[j] = RMX_NULL;
    }
    if (num_sites == 0) {
        return 0;
    }
    ret = rmx_tree_last(tree);
    if (ret < 0) {
        return ret;
    }
    const rmx_recomb_required_record_t *records = self->recombination_required;
    rmx_size_t cursor = self->num_recomb_records - 1;
    rmx_id_t current = RMX_NULL;
    for (rmx_id_t j = static_cast<rmx_id_t>(num_sites) - 1; j >= 0; j--) {
        rmx_site_t site;
        ret = rmx_treeseq_get_site(ts, j, &site);
        if (ret != 0) {
            return ret;
        }
        // Tree intervals are half-open, so a site exactly on a breakpoint belongs to the tree on
        // its right. Site positions rise with their ids, so while j falls the tree only ever needs
        // to move left.
        while (!(tree->interval.left <= site.position && site.position < tree->interval.right)) {
            ret = rmx_tree_prev(tree);
            if (ret < 0) {
                return ret;
            }
            rmx_bug_assert(ret == 1);
        }
        // Remembers where this site's records begin, so that exactly the flags set from them can
        // be undone at the end of the iteration.
        const rmx_size_t records_end = cursor;
        // Index 0 is never consumed. If a node has several records at one site, the one added
        // first wins, because the backward walk writes it last.
        for (; cursor > 0 && records[cursor].site == j; cursor--) {
            const rmx_id_t u = records[cursor].node;
            if (u < 0 || static_cast<rmx_size_t>(u) >= num_nodes) {
                return RMX_ERR_NODE_OUT_OF_BOUNDS;
            }
            required[u] = records[cursor].required ? 1 : 0;
        }
        // True at the rightmost site, and again just left of each site where a recombination was
        // required.
        if (current == RMX_NULL) {
            const rmx_size_t num_transitions = m.num_transitions[j];
            if (num_transitions == 0) {
                return RMX_ERR_NULL_VITERBI_MATRIX;
            }
            const rmx_id_t *nodes = m.nodes[j];
            rmx_size_t best = 0;
            for (rmx_size_t k = 0; k < num_transitions; k++) {
                if (nodes[k] < 0 || static_cast<rmx_size_t>(nodes[k]) >= num_nodes) {
                    return RMX_ERR_NODE_OUT_OF_BOUNDS;
                }
                // The strict comparison keeps the first of equal values: for 0.2, 0.9, 0.9 the
                // choice is index 1.
                if (m.values[j][k] > m.values[j][best]) {
                    best = k;
                }
            }
            current = nodes[best];
            // Down to a sample that takes the best value: past children carrying a transition
            // of their own, and past those without samples, which no path can copy.
            for (rmx_size_t k = 0; k < num_transitions; k++) {
                stored[nodes[k]] = 1;
            }
            // For example, if best node 8 has children 3, with its own transition, and 5, a
            // sample, the walk skips 3 because its samples take another value, and settles on 5.
            // It takes the first acceptable child at each level and does not back up; running out
            // of children ends in the error below.
            while (!rmx_tree_is_sample(tree, current)) {
                rmx_id_t c = tree->left_child[current];
                while (c != RMX_NULL && (stored[c] || tree->num_samples[c] == 0)) {
                    c = tree->right_sib[c];
                }
                if (c == RMX_NULL) {
                    break;
                }
                current = c;
            }
            // Unmarks just the nodes marked above, so the buffer is all zero again for the next
            // choice without a sweep over every node.
            for (rmx_size_t k = 0; k < num_transitions; k++) {
                stored[nodes[k]] = 0;
            }
            if (!rmx_tree_is_sample(tree, current)) {
                return RMX_ERR_BAD_COMPRESSED_MATRIX_NODE;
            }
        }
        path[j] = current;
        rmx_id_t u = current;
        // A record covers the samples below its node down to any deeper record, so the nearest one
        // at or above the current sample decides.
        while (u != RMX_NULL && required[u] == -1) {
            u = tree->parent[u];
        }
        if (u == RMX_NULL) {
            // Only a matrix filled by hand can leave a sample without a record above it.
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        // The current site keeps its sample; clearing the choice only affects the next site
        // visited, j - 1.
        if (required[u] == 1) {
            current = RMX_NULL;
        }
        // Undoes the flags at a cost set by this site's records, not by the node count. With
        // records_end 7 and cursor 4, it visits records 7, 6 and 5.
        for (rmx_size_t k = records_end; k > cursor; k--) {
            required[records[k].node] = -1;
        }
    }
    return 0;
}

void rmx_viterbi_matrix_print_state(const rmx_viterbi_matrix_t *self, FILE *out) {
    std::fputs("viterbi_matrix\n", out);
    std::fprintf(out, "num_recomb_records = %lld\n",
                 static_cast<long long>(self->num_recomb_records));
    std::fprintf(out, "max_recomb_records = %lld\n",
                 static_cast<long long>(self->max_recomb_records));
    // Starts past the sentinel and carries on across sites, so each record is printed once beside
    // its site, provided the records are in site order.
    rmx_size_t k = 1;
    for (rmx_size_t s = 0; s < self->matrix.num_sites; s++) {
        std::fprintf(out, "%lld\t[", static_cast<long long>(s));
        for (; k < self->num_recomb_records &&
               self->recombination_required[k].site == static_cast<rmx_id_t>(s);
             k++) {
            std::fprintf(out, "(%lld, %d) ",
                         static_cast<long long>(self->recombination_required[k].node),
                         static_cast<int>(self->recombination_required[k].required));
        }
        std::fputs("]\n", out);
    }
    rmx_compressed_matrix_print_state(&self->matrix, out);
}
