/* Haplotype matching: the Li and Stephens copying model of a query haplotype against the samples
 * of a tree sequence, run on the trees with values held per tree node rather than per sample,
 * and the compressed matrices its passes write. */
#ifndef RAMIX_HAPLOTYPE_MATCHING_H
#define RAMIX_HAPLOTYPE_MATCHING_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <ramix/core.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
