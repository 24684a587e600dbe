// `ramix vcf`: the genotypes of a .trees file as VCF or BCF.
#include "cli.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "vcf/vcf.h"

namespace ramix_cli {

namespace {

// All options are checked before the file is loaded, so a mistyped one is reported without waiting
// for a large input. The library does the writing itself from a path, which is why no Output is
// opened here as in the other commands.
int run_vcf(const Args &args) {
    const char *path = args.positional()[0].c_str();
    rmx_vcf_options_t options;
    // The defaults must be set first; calling this after the assignments below would overwrite
    // them. contig_id is assigned in any case and is null when --contig is absent.
    rmx_vcf_options_init(&options);
    options.haploid = args.has("--haploid");
    options.strict_positions = args.has("--strict-positions");
    options.isolated_not_missing = args.has("--isolated-not-missing");
    options.contig_id = args.value("--contig");
    // Without -O the type stays as rmx_vcf_options_init left it.
    if (const char *type = args.value("-O")) {
        static const struct {
            const char *name;
            rmx_vcf_type_t type;
        } types[] = {{"v", RMX_VCF_PLAIN},
                     {"z", RMX_VCF_BGZF},
                     {"b", RMX_VCF_BCF},
                     {"u", RMX_VCF_BCF_UNCOMPRESSED}};
        bool known = false;
        // The whole word must match, so 'vz' and 'V' are refused. The names are distinct, so at
        // most one entry applies and the loop needs no early exit.
        for (const auto &t : types) {
            if (std::strcmp(type, t.name) == 0) {
                options.type = t.type;
                known = true;
            }
        }
        if (!known) {
            return args.usage_error("-O takes v, z, b or u, not '%s'", type);
        }
    }
    std::uint64_t threads = 0;
    if (!args.get_uint64("--threads", 0, &threads)) {
        return EXIT_USAGE;
    }
    // The limit is checked on the 64-bit value, before the cast to unsigned: 4294967297 would
    // otherwise shrink to 1 where unsigned has 32 bits.
    if (threads > 1024) {
        return args.usage_error("--threads: at most 1024");
    }
    options.threads = static_cast<unsigned>(threads);
    std::uint64_t level = RMX_VCF_DEFAULT_LEVEL;
    if (!args.get_uint64("--compression-level", RMX_VCF_DEFAULT_LEVEL, &level)) {
        return EXIT_USAGE;
    }
    // Level 0 is refused rather than taken as no compression, which has its own output type, -O u.
    if (level < 1 || level > 9) {
        return args.usage_error("--compression-level runs from 1 to 9 (-O u for none)");
    }
    options.compression_level = static_cast<int>(level);
    const std::string out = output_path(args);
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    rmx_vcf_report_t report;
    const int err = rmx_vcf_write(ts.get(), out.c_str(), &options, &report);
    if (err < 0) {
        // The report is read on failure too, as the source of the message.
        std::fprintf(stderr, "ramix vcf: %s: %s\n", path, report.message);
        return EXIT_FAILED;
    }
    // Moving sites is not an error: the command still succeeds. The note goes to stderr so that it
    // can't mix with a VCF written to stdout.
    if (report.moved_sites > 0) {
        std::fprintf(stderr,
                     "ramix vcf: %" PRIu64 " sites moved to the next free position, their own "
                     "being taken by an earlier site (--strict-positions refuses instead)\n",
                     report.moved_sites);
    }
    return EXIT_OK;
}

} // namespace

// The defaults in the help (0 threads, level 4) are plain text and have to be kept in step with
// run_vcf and RMX_VCF_DEFAULT_LEVEL by hand.
const Command vcf_command = {
    "vcf",
    "FILE",
    "Write the genotypes of a .trees file as VCF 4.2 or BCF (stdout, or -o FILE).",
    "Each sample node is a haploid column named n<node id>, except that the sample\n"
    "nodes of one individual share a column named ind<individual id> (diploid for\n"
    "two nodes) unless --haploid is given.\n"
    "Positions are 1-based: position x becomes x + 1. On a continuous genome x is\n"
    "first rounded to the nearest whole number (the header says so); a site whose\n"
    "position an earlier site took moves to the next free one, which is counted on\n"
    "stderr and in a ##ramix_moved_sites header line (--strict-positions refuses\n"
    "such a genealogy instead).\n"
    "REF is the ancestral state, ALT the derived states; a sample node with no\n"
    "parent and no child at a site is missing ('.').\n"
    "Without -O the type follows the output's name: .bcf is BCF, .gz and .bgz are\n"
    "bgzipped VCF (as bcftools and tabix expect), anything else and stdout plain VCF.\n"
    "A file is written beside its name and takes it only once complete.",
    {
        kOutputOption,
        kOutputAlias,
        {"-O", "TYPE", "v plain VCF, z bgzipped VCF, b BCF, u uncompressed BCF"},
        {"--threads", "N", "threads that compress beside the one that formats (default 0)"},
        {"--compression-level", "L", "1 fastest .. 9 smallest (default 4)"},
        {"--haploid", nullptr, "one column per sample node, ignoring individuals"},
        {"--strict-positions", nullptr, "refuse sites that share a position after rounding"},
        {"--isolated-not-missing", nullptr, "isolated samples carry the ancestral allele"},
        {"--contig", "NAME", "CHROM of every record (default 1)"},
    },
    1,
    1,
    run_vcf,
};

} // namespace ramix_cli
