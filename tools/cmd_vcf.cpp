// `ramix vcf`: the genotypes of a .trees file as VCF, bgzipped when the output name ends in .gz.
#include "cli.h"
#include "vcf.h"

namespace ramix_cli {

namespace {

int run_vcf(const Args &args) {
    const char *path = args.positional()[0].c_str();
    ramix_tools::VcfOptions options;
    options.haploid = args.has("--haploid");
    options.shift_collisions = args.has("--shift-collisions");
    options.isolated_not_missing = args.has("--isolated-not-missing");
    if (const char *contig = args.value("--contig")) {
        options.contig_id = contig;
    }
    std::string out = "-";
    if (const char *o = args.value("-o")) {
        out = o;
    }
    if (const char *o = args.value("--output")) {
        out = o;
    }
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    std::string error;
    const int err = ramix_tools::write_vcf(ts.get(), options, out, &error);
    if (err < 0) {
        std::fprintf(stderr, "ramix vcf: %s: %s\n", path, error.c_str());
        if (error.find("after rounding") != std::string::npos) {
            std::fprintf(stderr, "ramix vcf: --shift-collisions moves each such site to the next "
                                 "free position\n");
        }
        return EXIT_FAILED;
    }
    return out == "-" ? finish_output(args) : EXIT_OK;
}

} // namespace

const Command vcf_command = {
    "vcf",
    "FILE",
    "Write the genotypes of a .trees file as VCF 4.2 (stdout, or -o FILE).",
    "Each sample node is a haploid column, except that the sample nodes of one\n"
    "individual share a column (diploid for two nodes) unless --haploid is given.\n"
    "Positions are 1-based: position x becomes x + 1. On a continuous genome x is\n"
    "first rounded to the nearest whole number (the header says so), and two sites\n"
    "that land on one position are an error unless --shift-collisions is given.\n"
    "REF is the ancestral state, ALT the derived states; a sample node with no\n"
    "parent and no child at a site is missing ('.'). Output ending in .gz or .bgz\n"
    "is bgzipped, as bcftools and tabix expect.",
    {
        {"-o", "OUT", "output file (default: stdout, uncompressed)"},
        {"--output", "OUT", "same as -o"},
        {"--haploid", nullptr, "one column per sample node, ignoring individuals"},
        {"--shift-collisions", nullptr, "move sites that share a position to the next free one"},
        {"--isolated-not-missing", nullptr, "isolated samples carry the ancestral allele"},
        {"--contig", "NAME", "CHROM of every record (default 1)"},
    },
    1,
    1,
    run_vcf,
};

} // namespace ramix_cli
