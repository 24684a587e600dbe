/* Pairwise r2 between single-mutation sites, read from the trees without decoding genotypes. */
#ifndef RAMIX_LD_CALC_H
#define RAMIX_LD_CALC_H

#include <stdio.h>

#include <ramix/core.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scan directions of rmx_ld_calc_get_r2_array. */
#define RMX_DIR_FORWARD 1
#define RMX_DIR_REVERSE (-1)

/* Carrier bit sets of the sites decoded last; private to the library. */
struct rmx_ld_calc_carriers;

/* The carriers of each site's mutation are read off the moving tree as one bit per sample, so
 * the carriers of both mutations are one AND and one population count over words. Bit sets of
 * recent sites are kept between calls: successive focal sites reuse their neighbours' bits. */
typedef struct {
    const rmx_treeseq_t *tree_sequence; /* borrowed; must outlive the calculator */
    rmx_site_t focal_site;
    rmx_size_t num_samples;
    rmx_size_t focal_samples; /* samples carrying the focal mutation */
    double max_distance;
    rmx_size_t max_sites;
    rmx_tree_t tree;
    double *result;
    rmx_size_t result_length;
    struct rmx_ld_calc_carriers *carriers; /* private */
} rmx_ld_calc_t;

RMX_API int rmx_ld_calc_init(rmx_ld_calc_t *self, const rmx_treeseq_t *tree_sequence);
RMX_API int rmx_ld_calc_free(rmx_ld_calc_t *self);
RMX_API void rmx_ld_calc_print_state(const rmx_ld_calc_t *self, FILE *out);
/* r2 of two sites that each carry exactly one, non-silent mutation (else
 * RMX_ERR_ONLY_INFINITE_SITES or RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED). */
RMX_API int rmx_ld_calc_get_r2(rmx_ld_calc_t *self, rmx_id_t a, rmx_id_t b, double *r2);
/* r2 of site a with the sites after it (RMX_DIR_FORWARD) or before it (RMX_DIR_REVERSE), nearest
 * first, while fewer than max_sites values are written and the distance to a is at most
 * max_distance. r2 must hold max_sites values; their number is written to num_r2_values. On an
 * error the values already written stay. */
RMX_API int rmx_ld_calc_get_r2_array(rmx_ld_calc_t *self, rmx_id_t a, int direction,
                                     rmx_size_t max_sites, double max_distance, double *r2,
                                     rmx_size_t *num_r2_values);

#ifdef __cplusplus
}
#endif

#endif
