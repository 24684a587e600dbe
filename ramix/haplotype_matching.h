/* Haplotype matching: the Li and Stephens copying model of a query haplotype against the samples
 * of a tree sequence, run on the trees with values held per tree node rather than per sample,
 * and the compressed matrices its passes write. */
#ifndef RAMIX_HAPLOTYPE_MATCHING_H
#define RAMIX_HAPLOTYPE_MATCHING_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <ramix/core.h>
#include <ramix/genotypes.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

/* rmx_ls_hmm_init option: every site has the alleles "A", "C", "G", "T" instead of "0", "1". */
#define RMX_ALLELES_ACGT (1u << 16)

/* A value that applies to every sample below tree_node, except below a deeper transition.
 * A tree_node of RMX_NULL marks a removed slot. */
typedef struct {
    rmx_id_t tree_node;
    rmx_id_t value_index;
    double value;
} rmx_value_transition_t;

/* ---- compressed matrix ---- */

/* A sites x samples matrix of doubles kept as, per site, a normalisation factor and a list of
 * transitions in which every transition follows the one of its nearest ancestor: the value of a
 * sample is that of the last transition at or above it. */
typedef struct {
    const rmx_treeseq_t *tree_sequence; /* borrowed */
    rmx_flags_t options;
    rmx_size_t num_sites;
    rmx_size_t num_samples;
    double *normalisation_factor;
    rmx_size_t *num_transitions; /* 0: the site was never stored */
    double **values;
    rmx_id_t **nodes;
    rmx_blkalloc_t memory; /* owns every site's values and nodes */
} rmx_compressed_matrix_t;

/* block_size is the chunk size of the per-site arrays' allocator (0: 1 MiB). */
RMX_API int rmx_compressed_matrix_init(rmx_compressed_matrix_t *self,
                                       const rmx_treeseq_t *tree_sequence, rmx_size_t block_size,
                                       rmx_flags_t options);
RMX_API int rmx_compressed_matrix_free(rmx_compressed_matrix_t *self);
RMX_API int rmx_compressed_matrix_clear(rmx_compressed_matrix_t *self);
/* Replaces the row of site; the arrays of an earlier store stay allocated until the next clear. */
RMX_API int rmx_compressed_matrix_store_site(rmx_compressed_matrix_t *self, rmx_id_t site,
                                             double normalisation_factor,
                                             rmx_size_t num_transitions,
                                             const rmx_value_transition_t *transitions);
/* values: num_sites x num_samples, row-major by site, columns in sample order. */
RMX_API int rmx_compressed_matrix_decode(const rmx_compressed_matrix_t *self, double *values);
RMX_API void rmx_compressed_matrix_print_state(const rmx_compressed_matrix_t *self, FILE *out);

/* ---- Viterbi matrix ---- */

/* Whether the value of the transition at node for site came from a switch of copied sample. */
typedef struct {
    rmx_id_t site;
    rmx_id_t node;
    bool required;
} rmx_recomb_required_record_t;

typedef struct {
    rmx_compressed_matrix_t matrix; /* first: a Viterbi matrix reads as a compressed matrix */
    rmx_recomb_required_record_t *recombination_required; /* record 0: a sentinel, site -1 */
    rmx_size_t num_recomb_records;
    rmx_size_t max_recomb_records;
} rmx_viterbi_matrix_t;

RMX_API int rmx_viterbi_matrix_init(rmx_viterbi_matrix_t *self, const rmx_treeseq_t *tree_sequence,
                                    rmx_size_t block_size, rmx_flags_t options);
RMX_API int rmx_viterbi_matrix_free(rmx_viterbi_matrix_t *self);
RMX_API int rmx_viterbi_matrix_clear(rmx_viterbi_matrix_t *self);
/* Records are appended in site order. */
RMX_API int rmx_viterbi_matrix_add_recombination_required(rmx_viterbi_matrix_t *self, rmx_id_t site,
                                                          rmx_id_t node, bool required);
/* path: one sample node per site, the most likely copying path. */
RMX_API int rmx_viterbi_matrix_traceback(const rmx_viterbi_matrix_t *self, rmx_id_t *path);
RMX_API void rmx_viterbi_matrix_print_state(const rmx_viterbi_matrix_t *self, FILE *out);

/* ---- the engine ---- */

typedef struct {
    rmx_id_t tree_node;
    rmx_id_t old_value_index;
    rmx_id_t new_value_index;
    rmx_id_t transition_parent;
} rmx_transition_stack_t;

typedef struct {
    rmx_id_t index;
    double time;
} rmx_transition_time_order_t;

typedef struct _rmx_ls_hmm_t {
    const rmx_treeseq_t *tree_sequence; /* borrowed */
    double *recombination_rate;         /* one per site */
    double *mutation_rate;              /* one per site */
    const char *const **alleles;        /* per site, _zero_one_alleles or _acgt_alleles */
    uint32_t precision;                 /* decimal digits values are rounded to */
    uint32_t *num_alleles;              /* per site */
    rmx_size_t num_samples;
    rmx_size_t num_sites;
    rmx_size_t num_nodes;
    rmx_tree_t tree;
    rmx_id_t *parent;
    rmx_value_transition_t *transitions;
    rmx_value_transition_t *transitions_copy;
    rmx_transition_stack_t *transition_stack;
    rmx_id_t *transition_index; /* per node: its slot or RMX_NULL */
    rmx_transition_time_order_t *transition_time_order;
    rmx_size_t num_transitions;
    rmx_size_t max_transitions;
    double *values; /* the distinct transition values, ascending */
    rmx_size_t num_values;
    rmx_size_t max_values;
    rmx_size_t max_parsimony_words;
    rmx_size_t num_optimal_value_set_words;
    uint64_t *optimal_value_sets; /* per node, a bit set over value indexes */
    rmx_id_t *transition_parent;
    rmx_size_t *transition_samples;
    rmx_id_t *allelic_state;
    int (*next_probability)(struct _rmx_ls_hmm_t *self, rmx_id_t site, double value, bool is_match,
                            rmx_id_t node, double *result);
    double (*compute_normalisation_factor)(struct _rmx_ls_hmm_t *self);
    void *output; /* the matrix the running pass fills */
} rmx_ls_hmm_t;

/* Copies both rate arrays (one value per site, each within [0, 1], else
 * RMX_ERR_BAD_PARAM_VALUE). Precision starts at 6 decimal digits. */
RMX_API int rmx_ls_hmm_init(rmx_ls_hmm_t *self, const rmx_treeseq_t *tree_sequence,
                            const double *recombination_rate, const double *mutation_rate,
                            rmx_flags_t options);
RMX_API int rmx_ls_hmm_free(rmx_ls_hmm_t *self);
RMX_API int rmx_ls_hmm_set_precision(rmx_ls_hmm_t *self, uint32_t precision);
/* haplotype: one allele index per site, -1 where missing. Without RMX_NO_INIT output is
 * initialised here; with it, output must be a matrix of this tree sequence and is cleared. */
RMX_API int rmx_ls_hmm_forward(rmx_ls_hmm_t *self, const int32_t *haplotype,
                               rmx_compressed_matrix_t *output, rmx_flags_t options);
/* forward_norm: the normalisation factors of the forward matrix of the same haplotype. */
RMX_API int rmx_ls_hmm_backward(rmx_ls_hmm_t *self, const int32_t *haplotype,
                                const double *forward_norm, rmx_compressed_matrix_t *output,
                                rmx_flags_t options);
RMX_API int rmx_ls_hmm_viterbi(rmx_ls_hmm_t *self, const int32_t *haplotype,
                               rmx_viterbi_matrix_t *output, rmx_flags_t options);
RMX_API void rmx_ls_hmm_print_state(const rmx_ls_hmm_t *self, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
