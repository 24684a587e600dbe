/* VCF and BCF output of the genotypes of a tree sequence: a library of its own beside the
 * genealogy library (which it uses through the public interface only), so that libramix
 * needs no htslib. Valid C99 and C++. */
#ifndef RAMIX_VCF_H
#define RAMIX_VCF_H

#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What is written: chosen from the output's name when RMX_VCF_FROM_NAME (.bcf is BCF; .gz
 * and .bgz are bgzipped VCF; anything else, and standard output, plain VCF). */
typedef enum {
    RMX_VCF_FROM_NAME = 0,
    RMX_VCF_PLAIN,            /* -O v */
    RMX_VCF_BGZF,             /* -O z */
    RMX_VCF_BCF,              /* -O b */
    RMX_VCF_BCF_UNCOMPRESSED, /* -O u */
} rmx_vcf_type_t;

typedef struct {
    /* One column per sample node, instead of one per individual holding its sample nodes. */
    bool haploid;
    /* Two sites that fall on one VCF position fail the output, instead of the later one moving
     * to the next free position. */
    bool strict_positions;
    /* Isolated sample nodes carry the ancestral allele instead of missing data. */
    bool isolated_not_missing;
    /* CHROM of every record; NULL for "1". */
    const char *contig_id;
    rmx_vcf_type_t type;
    /* Threads that compress beside the one that formats; 0 compresses on the caller's. */
    unsigned threads;
    /* Of deflate, from 1 (fastest) to 9 (smallest); 0 for RMX_VCF_DEFAULT_LEVEL, which gives
     * output about 8% larger than zlib's usual level 6 in about 60% of its time.
     * Uncompressed BCF ignores it. */
    int compression_level;
    /* Extra meta-information lines, each starting with "##". */
    const char *const *header_lines;
    size_t num_header_lines;
} rmx_vcf_options_t;

#define RMX_VCF_MESSAGE_SIZE 512
#define RMX_VCF_DEFAULT_LEVEL 4

typedef struct {
    /* Sites moved to the next free position because an earlier site took theirs. */
    rmx_size_t moved_sites;
    /* Why the output failed; empty on success. */
    char message[RMX_VCF_MESSAGE_SIZE];
} rmx_vcf_report_t;

/* The defaults: individuals as columns, colliding sites moved, plain type from the name. */
void rmx_vcf_options_init(rmx_vcf_options_t *options);

/* Writes every site of ts to path ("-" for standard output) through rmx_output_open, so that
 * a failure leaves whatever path held as it was. Columns are named n<node id> for a sample
 * node on its own and ind<individual id> for the sample nodes of an individual. 0, or a
 * negative RMX_ERR_* code (RMX_ERR_IO for a failed write, RMX_ERR_BAD_PARAM_VALUE for what VCF
 * cannot hold) with report->message saying what went wrong. options and report may be NULL. */
int rmx_vcf_write(const rmx_treeseq_t *ts, const char *path, const rmx_vcf_options_t *options,
                  rmx_vcf_report_t *report);

/* The type rmx_vcf_write gives path under RMX_VCF_FROM_NAME. */
rmx_vcf_type_t rmx_vcf_type_of_name(const char *path);

#ifdef __cplusplus
}
#endif

#endif
