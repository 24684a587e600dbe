// VCF 4.2 output of the genotypes of a tree sequence, written with htslib. Callers other than
// the command-line tool (an R entry point, a test) use these functions as they are: they report
// failures through their return value and an error text, never on a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ramix/trees.h>

namespace ramix_tools {

struct VcfOptions {
    // One column per sample node, instead of one per individual holding its sample nodes.
    bool haploid = false;
    // A site whose VCF position is taken by an earlier site moves to the next free position
    // instead of failing the output.
    bool shift_collisions = false;
    // Isolated sample nodes carry the ancestral allele instead of missing data.
    bool isolated_not_missing = false;
    std::string contig_id = "1";
    enum class Compression { FROM_PATH, PLAIN, BGZF };
    // FROM_PATH: bgzipped when the path ends in .gz or .bgz; "-" is plain text on stdout.
    Compression compression = Compression::FROM_PATH;
    // Extra meta-information lines, each starting with "##".
    std::vector<std::string> header_lines;
};

// One genotype column: its name and the sample nodes whose alleles it lists, in order.
struct VcfColumn {
    std::string name;
    std::vector<rmx_id_t> nodes;
};

// Where everything goes, decided before anything is written.
struct VcfLayout {
    // Sample nodes in sample order, each in its own column ("node<id>"), or, unless haploid,
    // the sample nodes of one individual together ("ind<id>", at the place of its first sample
    // node; an individual with two sample nodes gives a diploid column).
    std::vector<VcfColumn> columns;
    // 1-based position of every site: position x of a discrete genome becomes x + 1; on a
    // continuous genome x is first rounded to the nearest whole number.
    std::vector<int64_t> positions;
    bool rounded = false;
    int64_t contig_length = 0;
    rmx_size_t max_ploidy = 0;
};

// 0, or a negative RMX_ERR_* code with *error saying what went wrong (sites that collide after
// rounding give RMX_ERR_BAD_PARAM_VALUE and name both sites).
int vcf_layout(const rmx_treeseq_t *ts, const VcfOptions &options, VcfLayout *layout,
               std::string *error);

// Writes every site of ts to path. 0, or a negative RMX_ERR_* code (RMX_ERR_IO for a failed
// write, RMX_ERR_BAD_PARAM_VALUE for what VCF cannot hold) with *error set; a file that could
// not be completed is removed.
int write_vcf(const rmx_treeseq_t *ts, const VcfOptions &options, const std::string &path,
              std::string *error);

} // namespace ramix_tools
