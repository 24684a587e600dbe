// `ramix stats`: population-genetic statistics of sample sets in windows along the genome,
// printed as a table (TSV), one row per window.
#include "cli.h"
#include "progress.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <ramix/internal/parallel_windows.h>

namespace ramix_cli {

namespace {

struct SampleSets {
    std::vector<std::string> names;
    std::vector<rmx_id_t> ids;
    std::vector<rmx_size_t> sizes;
};

// "0-9;10,12,14" : sets separated by ';', node ids and inclusive ranges by ','.
bool parse_sets(const Args &args, const char *text, SampleSets *out) {
    std::string spec(text);
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(';', start);
        if (end == std::string::npos) {
            end = spec.size();
        }
        std::string set = spec.substr(start, end - start);
        rmx_size_t size = 0;
        size_t item_start = 0;
        while (item_start <= set.size()) {
            size_t item_end = set.find(',', item_start);
            if (item_end == std::string::npos) {
                item_end = set.size();
            }
            std::string item = set.substr(item_start, item_end - item_start);
            std::uint64_t lo = 0, hi = 0;
            size_t dash = item.find('-');
            bool ok = dash == std::string::npos
                          ? parse_uint64(item.c_str(), &lo) && (hi = lo, true)
                          : parse_uint64(item.substr(0, dash).c_str(), &lo) &&
                                parse_uint64(item.substr(dash + 1).c_str(), &hi);
            if (!ok || lo > hi || hi > static_cast<std::uint64_t>(INT32_MAX) ||
                hi - lo > (1u << 28)) {
                args.usage_error("--sets: \"%s\" is not a node id or a range a-b", item.c_str());
                return false;
            }
            for (std::uint64_t u = lo; u <= hi; u++) {
                out->ids.push_back(static_cast<rmx_id_t>(u));
                size++;
            }
            item_start = item_end + 1;
        }
        out->sizes.push_back(size);
        out->names.push_back("set" + std::to_string(out->sizes.size() - 1));
        start = end + 1;
    }
    return true;
}

// Tajima's D from the mean pairwise differences and the segregating sites of n genomes.
double tajimas_d(double pi, double s, double n) {
    if (s == 0) {
        return NAN;
    }
    double a1 = 0, a2 = 0;
    for (double i = 1; i < n; i++) {
        a1 += 1 / i;
        a2 += 1 / (i * i);
    }
    const double b1 = (n + 1) / (3 * (n - 1));
    const double b2 = 2 * (n * n + n + 3) / (9 * n * (n - 1));
    const double c1 = b1 - 1 / a1;
    const double c2 = b2 - (n + 2) / (a1 * n) + a2 / (a1 * a1);
    const double e1 = c1 / a1, e2 = c2 / (a1 * a1 + a2);
    return (pi - s / a1) / std::sqrt(e1 * s + e2 * s * (s - 1));
}

using OneWay = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                   rmx_size_t, const double *, rmx_flags_t, double *);

int run_stats(const Args &args) {
    const char *path = args.positional()[0].c_str();
    const std::string stat = args.positional()[1];
    static const char *const known[] = {"diversity", "divergence", "segregating-sites", "tajimas-d",
                                        "fst",       "afs",        "divergence-matrix"};
    bool is_known = false;
    for (const char *k : known) {
        is_known = is_known || stat == k;
    }
    if (!is_known) {
        return args.usage_error("unknown statistic \"%s\" (diversity, divergence, "
                                "segregating-sites, tajimas-d, fst, afs, divergence-matrix)",
                                stat.c_str());
    }
    rmx_flags_t mode = RMX_STAT_SITE;
    if (const char *m = args.value("--mode")) {
        if (std::strcmp(m, "branch") == 0) {
            mode = RMX_STAT_BRANCH;
        } else if (std::strcmp(m, "site") != 0) {
            return args.usage_error("--mode must be site or branch");
        }
    }
    if (stat == "tajimas-d" && mode != RMX_STAT_SITE) {
        return args.usage_error("tajimas-d is computed in site mode only");
    }
    if (args.has("--polarised") && stat != "afs") {
        return args.usage_error("--polarised applies to afs only");
    }
    std::uint64_t threads = 0;
    if (!args.get_uint64("--threads", 0, &threads)) {
        return EXIT_USAGE;
    }
    if (threads > 1024) {
        return args.usage_error("--threads must be at most 1024");
    }
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    const rmx_treeseq_t *self = ts.get();
    const double L = rmx_treeseq_get_sequence_length(self);

    SampleSets sets;
    if (const char *spec = args.value("--sets")) {
        if (!parse_sets(args, spec, &sets)) {
            return EXIT_USAGE;
        }
    } else if (stat == "divergence-matrix") {
        // A matrix of one set is one number: by default every sample is a set of its own.
        const rmx_id_t *samples = rmx_treeseq_get_samples(self);
        sets.ids.assign(samples, samples + rmx_treeseq_get_num_samples(self));
        for (rmx_id_t u : sets.ids) {
            sets.sizes.push_back(1);
            sets.names.push_back("n" + std::to_string(u));
        }
    } else {
        const rmx_id_t *samples = rmx_treeseq_get_samples(self);
        sets.ids.assign(samples, samples + rmx_treeseq_get_num_samples(self));
        sets.sizes.push_back(sets.ids.size());
        sets.names.push_back("all");
    }
    const bool pairwise = stat == "divergence" || stat == "fst";
    if (pairwise && sets.sizes.size() < 2) {
        return args.usage_error("%s compares sample sets: give at least two with --sets",
                                stat.c_str());
    }

    std::vector<double> windows;
    const char *wspec = args.value("--windows");
    if (wspec == nullptr) {
        windows = {0, L};
    } else if (std::strcmp(wspec, "trees") == 0) {
        const double *b = rmx_treeseq_get_breakpoints(self);
        windows.assign(b, b + rmx_treeseq_get_num_trees(self) + 1);
    } else {
        std::uint64_t n = 0;
        if (!parse_uint64(wspec, &n) || n == 0 || n > 100000000) {
            return args.usage_error("--windows must be a number of equal windows (1 to 1e8) "
                                    "or \"trees\"");
        }
        windows.resize(n + 1);
        for (std::uint64_t j = 0; j <= n; j++) {
            windows[j] = L * static_cast<double>(j) / static_cast<double>(n);
        }
        windows[n] = L;
    }
    const rmx_size_t num_windows = windows.size() - 1;
    const rmx_size_t num_sets = sets.sizes.size();

    // Pairs of sets, for the two-set statistics.
    std::vector<rmx_id_t> pairs;
    std::vector<std::string> columns;
    if (pairwise) {
        for (rmx_size_t a = 0; a < num_sets; a++) {
            for (rmx_size_t b = a + 1; b < num_sets; b++) {
                pairs.push_back(static_cast<rmx_id_t>(a));
                pairs.push_back(static_cast<rmx_id_t>(b));
                columns.push_back(sets.names[a] + ":" + sets.names[b]);
            }
        }
    } else if (stat == "divergence-matrix") {
        // The upper triangle with its diagonal, row by row: the matrix is symmetric.
        if (static_cast<double>(num_sets) * static_cast<double>(num_sets) *
                static_cast<double>(num_windows) >
            1e8) {
            return args.usage_error("the matrices would have more than 10^8 values; give fewer "
                                    "sets or fewer windows");
        }
        for (rmx_size_t a = 0; a < num_sets; a++) {
            for (rmx_size_t b = a; b < num_sets; b++) {
                columns.push_back(sets.names[a] + ":" + sets.names[b]);
            }
        }
    } else if (stat == "afs") {
        // One column per cell of the joint spectrum, named by the copies in each set, the last
        // set's count varying fastest as in the library's layout.
        double cells = 1;
        for (rmx_size_t n : sets.sizes) {
            cells *= static_cast<double>(n) + 1;
        }
        if (cells * static_cast<double>(num_windows) > 1e8) {
            return args.usage_error("the spectrum would have more than 10^8 values; give fewer "
                                    "or smaller sets, or fewer windows");
        }
        std::vector<rmx_size_t> x(num_sets, 0);
        for (double c = 0; c < cells; c++) {
            std::string name;
            for (rmx_size_t j = 0; j < num_sets; j++) {
                name += (j == 0 ? "" : ",") + std::to_string(x[j]);
            }
            columns.push_back(name);
            for (rmx_size_t j = num_sets; j > 0 && ++x[j - 1] > sets.sizes[j - 1]; j--) {
                x[j - 1] = 0;
            }
        }
    } else {
        columns = sets.names;
    }
    const rmx_size_t num_pairs = pairs.size() / 2;
    const bool span_normalise = !args.has("--no-span-normalise");

    Progress progress("stats", isatty(STDERR_FILENO) == 1 && !args.has("--quiet"));
    progress.stage(("computing " + stat).c_str());
    // compute(n, windows, options, result) over the windows, split across the threads, into
    // width values per window.
    auto in_windows = [&](rmx_size_t width, rmx_flags_t options, std::vector<double> *out,
                          auto compute) {
        out->assign(num_windows * width, 0.0);
        return rmx::parallel_windows(self, num_windows, windows.data(), width, options,
                                     static_cast<int>(threads), out->data(), compute);
    };
    auto one_way = [&](OneWay *f, rmx_flags_t options, std::vector<double> *out) {
        return in_windows(
            num_sets, options, out, [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                return f(self, num_sets, sets.sizes.data(), sets.ids.data(), n, w, o, r);
            });
    };
    auto divergence = [&](rmx_flags_t options, std::vector<double> *out) {
        return in_windows(
            num_pairs, options, out, [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                return rmx_treeseq_divergence(self, num_sets, sets.sizes.data(), sets.ids.data(),
                                              num_pairs, pairs.data(), n, w, o, r);
            });
    };

    std::vector<double> values, pi, seg, between;
    int err = 0;
    const rmx_flags_t normalised = mode | (span_normalise ? RMX_STAT_SPAN_NORMALISE : 0);
    if (stat == "diversity") {
        err = one_way(rmx_treeseq_diversity, normalised, &values);
    } else if (stat == "segregating-sites") {
        err = one_way(rmx_treeseq_segregating_sites, normalised, &values);
    } else if (stat == "divergence") {
        err = divergence(normalised, &values);
    } else if (stat == "divergence-matrix") {
        const rmx_size_t K = num_sets;
        std::vector<double> full;
        err = in_windows(K * K, normalised, &full,
                         [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                             return rmx_treeseq_divergence_matrix(self, K, sets.sizes.data(),
                                                                  sets.ids.data(), n, w, o, r);
                         });
        for (rmx_size_t w = 0; err == 0 && w < num_windows; w++) {
            for (rmx_size_t a = 0; a < K; a++) {
                for (rmx_size_t b = a; b < K; b++) {
                    values.push_back(full[(w * K + a) * K + b]);
                }
            }
        }
    } else if (stat == "afs") {
        const rmx_flags_t options = normalised | (args.has("--polarised") ? RMX_STAT_POLARISED : 0);
        err = in_windows(columns.size(), options, &values,
                         [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                             return rmx_treeseq_allele_frequency_spectrum(
                                 self, num_sets, sets.sizes.data(), sets.ids.data(), n, w, 1,
                                 nullptr, o, r);
                         });
    } else if (stat == "tajimas-d") {
        err = one_way(rmx_treeseq_diversity, mode, &pi);
        if (err == 0) {
            err = one_way(rmx_treeseq_segregating_sites, mode, &seg);
        }
        values.resize(pi.size());
        for (size_t j = 0; err == 0 && j < pi.size(); j++) {
            values[j] = tajimas_d(pi[j], seg[j], static_cast<double>(sets.sizes[j % num_sets]));
        }
    } else { // fst
        err = one_way(rmx_treeseq_diversity, mode, &pi);
        if (err == 0) {
            err = divergence(mode, &between);
        }
        values.resize(between.size());
        for (rmx_size_t w = 0; err == 0 && w < num_windows; w++) {
            for (rmx_size_t p = 0; p < num_pairs; p++) {
                const double within =
                    (pi[w * num_sets + static_cast<rmx_size_t>(pairs[2 * p])] +
                     pi[w * num_sets + static_cast<rmx_size_t>(pairs[2 * p + 1])]) /
                    2;
                values[w * num_pairs + p] = 1 - within / between[w * num_pairs + p];
            }
        }
    }
    progress.finish();
    if (err < 0) {
        return args.library_error(stat, err);
    }

    Output out;
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    std::fprintf(out.stream(), "start\tend");
    for (const std::string &c : columns) {
        std::fprintf(out.stream(), "\t%s", c.c_str());
    }
    std::fprintf(out.stream(), "\n");
    const size_t width = columns.size();
    for (rmx_size_t w = 0; w < num_windows; w++) {
        std::fprintf(out.stream(), "%s\t%s", format_double(windows[w]).c_str(),
                     format_double(windows[w + 1]).c_str());
        for (size_t k = 0; k < width; k++) {
            std::fprintf(out.stream(), "\t%s", format_double(values[w * width + k]).c_str());
        }
        std::fprintf(out.stream(), "\n");
    }
    return out.finish(args);
}

} // namespace

const Command stats_command = {
    "stats",
    "FILE STAT",
    "Print a statistic of sample sets per window as a table (TSV).",
    "STAT is diversity (mean pairwise differences), segregating-sites, tajimas-d,\n"
    "divergence or fst (Hudson's; both between every pair of sets);\n"
    "divergence-matrix, the mean divergence between the members of every two\n"
    "sets (within a set, between distinct members), one column \"a:b\" per pair\n"
    "with a <= b; or afs, the joint allele frequency spectrum of the sets, one\n"
    "column per combination of copies in each set (\"2,3\": two in the first\n"
    "set, three in the second), folded onto the minor allele unless --polarised\n"
    "is given. Values are per unit of sequence unless --no-span-normalise is\n"
    "given (tajimas-d and fst are ratios and do not depend on it). --sets takes\n"
    "sets separated by ';', each a list of node ids and ranges, e.g.\n"
    "\"0-9;10-19\"; by default all samples form one set (divergence-matrix: each\n"
    "sample a set of its own). The windows are split across --threads threads\n"
    "(default: every core), which changes nothing in the values but their last\n"
    "digits.",
    {
        {"--sets", "SETS", "sample sets, e.g. \"0-9;10-19\" (default: all samples)"},
        {"--windows", "N", "N equal windows, or \"trees\" for one per tree (default 1)"},
        {"--mode", "MODE", "site (from mutations, default) or branch (from branch lengths)"},
        {"--threads", "N", "threads to use (default 0: every core)"},
        {"--no-span-normalise", nullptr, "totals per window instead of values per unit length"},
        {"--polarised", nullptr, "afs: count derived alleles instead of folding the spectrum"},
        {"--quiet", nullptr, "no progress line, even on a terminal"},
        kOutputOption,
        kOutputAlias,
    },
    2,
    2,
    run_stats,
};

} // namespace ramix_cli
