// `ramix info`: the summary of a file that a user wants first.
#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

namespace ramix_cli {

namespace {

void row(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void row(const char *key, const char *fmt, ...) {
    std::printf("%-20s ", key);
    std::va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::putchar('\n');
}

void count_row(const char *key, rmx_size_t n) {
    row(key, "%" PRIu64, static_cast<uint64_t>(n));
}

std::string human_size(std::uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        unit++;
    }
    char buf[64];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f %s (%" PRIu64 " bytes)", value, units[unit], bytes);
    }
    return buf;
}

const char *yes_no(bool value) {
    return value ? "yes" : "no";
}

int run_info(const Args &args) {
    const char *path = args.positional()[0].c_str();
    TableCollection tables;
    if (!load_tables(args, path, tables)) {
        return EXIT_FAILED;
    }
    rmx_table_collection_t *tc = tables.get();

    struct stat st {};
    bool have_size = ::stat(path, &st) == 0;

    row("file", "%s", path);
    if (have_size) {
        row("file size", "%s", human_size(static_cast<std::uint64_t>(st.st_size)).c_str());
    }
    row("file uuid", "%s", tc->file_uuid != nullptr ? tc->file_uuid : "(none)");
    row("sequence length", "%s", format_double(tc->sequence_length).c_str());
    row("time units", "%.*s", static_cast<int>(tc->time_units_length), tc->time_units);
    row("metadata", "%" PRIu64 " bytes", static_cast<uint64_t>(tc->metadata_length));

    // The tree-level figures need a valid tree sequence; a file that holds tables which
    // are not one (unsorted, unindexed, inconsistent) still gets its table counts.
    TreeSequence ts;
    int err = ts.init(tc, 0);
    if (err >= 0) {
        rmx_treeseq_t *t = ts.get();
        count_row("trees", rmx_treeseq_get_num_trees(t));
        count_row("samples", rmx_treeseq_get_num_samples(t));
    } else {
        row("trees", "(not a valid tree sequence: %s)", rmx_strerror(err));
    }
    count_row("nodes", tc->nodes.num_rows);
    count_row("edges", tc->edges.num_rows);
    count_row("sites", tc->sites.num_rows);
    count_row("mutations", tc->mutations.num_rows);
    count_row("individuals", tc->individuals.num_rows);
    count_row("populations", tc->populations.num_rows);
    count_row("migrations", tc->migrations.num_rows);
    count_row("provenances", tc->provenances.num_rows);
    if (err >= 0) {
        rmx_treeseq_t *t = ts.get();
        double lo = rmx_treeseq_get_min_time(t);
        double hi = rmx_treeseq_get_max_time(t);
        if (lo <= hi) {
            row("time range", "%s .. %s", format_double(lo).c_str(), format_double(hi).c_str());
        } else {
            row("time range", "(no times)");
        }
        row("discrete genome", "%s", yes_no(rmx_treeseq_get_discrete_genome(t)));
        row("discrete time", "%s", yes_no(rmx_treeseq_get_discrete_time(t)));
    }
    row("indexes", "%s", rmx_table_collection_has_index(tc) ? "present" : "absent");
    row("reference sequence", "%s",
        rmx_table_collection_has_reference_sequence(tc) ? "present" : "absent");
    if (std::fflush(stdout) != 0) {
        return args.failure("writing the summary: %s", std::strerror(errno));
    }
    return err >= 0 ? EXIT_OK : EXIT_FAILED;
}

} // namespace

const Command info_command = {
    "info",
    "FILE",
    "Summarise a .trees file: table sizes, trees, samples, times and flags.",
    "If the tables are not a valid tree sequence, their counts are still shown,\n"
    "the reason is given in place of the tree count and the exit status is 1.",
    {},
    1,
    1,
    run_info,
};

} // namespace ramix_cli
