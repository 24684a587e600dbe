// `ramix info`: the summary of a file that a user wants first.
#include "cli.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <sys/stat.h>
#include <utility>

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
    // The tree sequence adopts the loaded tables instead of copying them, so that a large file
    // is held once; the collection must then come from the library's allocator.
    auto *tc = static_cast<rmx_table_collection_t *>(rmx_malloc(sizeof(rmx_table_collection_t)));
    if (tc == nullptr) {
        return args.library_error(path, RMX_ERR_NO_MEMORY);
    }
    int err = rmx_table_collection_load(tc, path, 0);
    if (err < 0) {
        args.library_error(path, err);
        rmx_table_collection_free(tc);
        rmx_free(tc);
        return EXIT_FAILED;
    }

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

    // Everything read from the collection is taken before the tree sequence adopts it: after a
    // failed construction only rmx_treeseq_free may touch the record.
    const std::pair<const char *, rmx_size_t> counts[] = {
        {"nodes", tc->nodes.num_rows},
        {"edges", tc->edges.num_rows},
        {"sites", tc->sites.num_rows},
        {"mutations", tc->mutations.num_rows},
        {"individuals", tc->individuals.num_rows},
        {"populations", tc->populations.num_rows},
        {"migrations", tc->migrations.num_rows},
        {"provenances", tc->provenances.num_rows},
    };
    bool has_index = rmx_table_collection_has_index(tc);
    bool has_reference = rmx_table_collection_has_reference_sequence(tc);

    // The tree-level figures need a valid tree sequence; tables that are not one (unsorted,
    // unindexed, inconsistent) still get their counts.
    TreeSequence ts;
    err = rmx_treeseq_init(ts.get(), tc, RMX_TAKE_OWNERSHIP);
    const rmx_treeseq_t *t = ts.get();
    if (err >= 0) {
        count_row("trees", rmx_treeseq_get_num_trees(t));
        count_row("samples", rmx_treeseq_get_num_samples(t));
    } else {
        row("trees", "(not a valid tree sequence: %s)", rmx_strerror(err));
    }
    for (const auto &count : counts) {
        count_row(count.first, count.second);
    }
    if (err >= 0) {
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
    row("indexes", "%s", has_index ? "present" : "absent");
    row("reference sequence", "%s", has_reference ? "present" : "absent");
    int out = finish_output(args);
    if (err < 0) {
        return args.library_error(path, err);
    }
    return out;
}

} // namespace

const Command info_command = {
    "info",
    "FILE",
    "Summarise a .trees file: table sizes, trees, samples, times and flags.",
    "If the tables are not a valid tree sequence, their counts are still shown,\n"
    "the reason is given in place of the tree count and on stderr, and the exit\n"
    "status is 1.",
    {},
    1,
    1,
    run_info,
};

} // namespace ramix_cli
