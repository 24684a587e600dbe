/* Genotypes: the alleles that chosen nodes carry at a site, site by site (the variant and the
 * variant generator), and whole sequences of nodes over a genome interval (alignments). */
#ifndef RAMIX_GENOTYPES_H
#define RAMIX_GENOTYPES_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <ramix/core.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The genotype of a node that carries no information at a site: it has neither parent nor
 * children in the site's tree and no mutation of the site sits on it. */
#define RMX_MISSING_DATA (-1)

/* Variant and alignment option: isolated nodes carry the ancestral state (or what mutations
 * on them give) instead of missing data. */
#define RMX_ISOLATED_NOT_MISSING (1u << 1)

/* NULL-terminated allele lists to hand to rmx_variant_init. */
RMX_API extern const char *const _acgt_alleles[];
RMX_API extern const char *const _zero_one_alleles[];

/* The genotypes of one site. Collected alleles are the site's ancestral state, then each new
 * derived state in mutation order; they point into the tree sequence's tables. Allele bytes
 * are not zero-terminated: use allele_lengths. Every decode overwrites the genotypes and
 * alleles; rmx_variant_restricted_copy keeps them. */
typedef struct {
    const rmx_treeseq_t *tree_sequence; /* borrowed; NULL in a restricted copy */
    rmx_site_t site;                    /* the site last decoded; id -1 before the first */
    rmx_tree_t tree;
    const char **alleles;
    rmx_size_t *allele_lengths;
    rmx_size_t num_alleles;
    rmx_size_t max_alleles;
    bool has_missing_data;
    int32_t *genotypes; /* num_samples allele indexes or RMX_MISSING_DATA */
    rmx_size_t num_samples;
    rmx_id_t *samples;
    const rmx_id_t *sample_index_map; /* one per node: position in samples or RMX_NULL */
    bool user_alleles;
    char *user_alleles_mem;
    rmx_id_t *traversal_stack;
    rmx_flags_t options;
    rmx_id_t *alt_samples;
    rmx_id_t *alt_sample_index_map;
} rmx_variant_t;

/* Decodes every site in order. */
typedef struct {
    const rmx_treeseq_t *tree_sequence;
    rmx_size_t site_index; /* the next site to decode */
    rmx_variant_t variant;
} rmx_vargen_t;

/* samples: NULL for every sample of the tree sequence in its order, or num_samples distinct
 * node ids of any kind. alleles: NULL to collect them per site, or a NULL-terminated list of
 * zero-terminated strings that every state of every decoded site must be one of. Options:
 * RMX_ISOLATED_NOT_MISSING. Whatever happens, pass self to rmx_variant_free. */
RMX_API int rmx_variant_init(rmx_variant_t *self, const rmx_treeseq_t *tree_sequence,
                             const rmx_id_t *samples, rmx_size_t num_samples,
                             const char *const *alleles, rmx_flags_t options);
/* Decodes site site_id; sites may come in any order (increasing order is cheapest). The
 * options argument is not read: the init options apply. After a failure the genotypes and
 * alleles must not be used, but another site may be decoded. */
RMX_API int rmx_variant_decode(rmx_variant_t *self, rmx_id_t site_id, rmx_flags_t options);
/* Makes other an independent holder of the last decoded genotypes, samples and alleles; it
 * cannot decode (RMX_ERR_VARIANT_CANT_DECODE_COPY) and must be freed with rmx_variant_free,
 * even when this fails. Its site record still points into the tree sequence. */
RMX_API int rmx_variant_restricted_copy(const rmx_variant_t *self, rmx_variant_t *other);
RMX_API int rmx_variant_free(rmx_variant_t *self);
RMX_API void rmx_variant_print_state(const rmx_variant_t *self, FILE *out);

/* Arguments as for rmx_variant_init; the tree sequence must not be NULL. */
RMX_API int rmx_vargen_init(rmx_vargen_t *self, const rmx_treeseq_t *tree_sequence,
                            const rmx_id_t *samples, rmx_size_t num_samples,
                            const char *const *alleles, rmx_flags_t options);
/* 1 with *variant pointing at the generator's variant, decoded at the next site; 0 once every
 * site was handed out; a negative code on failure, after which the same site comes next. */
RMX_API int rmx_vargen_next(rmx_vargen_t *self, rmx_variant_t **variant);
RMX_API int rmx_vargen_free(rmx_vargen_t *self);
RMX_API void rmx_vargen_print_state(const rmx_vargen_t *self, FILE *out);

/* The sequence of each of num_nodes nodes over [left, right), whole numbers on a discrete
 * genome: alignments receives num_nodes rows of (right - left) bytes, no terminator. Each row
 * is the reference (reference_sequence_length bytes, the sequence length), the missing-data
 * character where the node is isolated, and the allele it carries at each site; every allele
 * of a site in the interval must be one character other than the missing-data character.
 * Options: RMX_ISOLATED_NOT_MISSING. After an error the output is partly written. */
RMX_API int rmx_treeseq_decode_alignments(const rmx_treeseq_t *self, const char *reference_sequence,
                                          rmx_size_t reference_sequence_length,
                                          const rmx_id_t *nodes, rmx_size_t num_nodes, double left,
                                          double right, char missing_data_character,
                                          char *alignments, rmx_flags_t options);

#ifdef __cplusplus
}
#endif

#endif
