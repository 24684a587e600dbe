// `ramix stats`: population-genetic statistics of sample sets in windows along the genome,
// printed as a table (TSV), one row per window.
#include "cli.h"
#include "progress.h"
#include "selection.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <ramix/internal/parallel_windows.h>

namespace ramix_cli {

namespace {

// Tajima's D from the mean pairwise differences and the segregating sites of n genomes.
double tajimas_d(double pi, double s, double n) {
    // Without segregating sites the divisor in the last step would be zero, so the result is
    // declared undefined at once.
    if (s == 0) {
        return NAN;
    }
    // a1 and a2 become the sums of 1/i and 1/i^2 for i from 1 to n - 1. For n = 4 they are about
    // 1.833 and 1.361.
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
    // The numerator compares two estimates of the same quantity, pi and s / a1; the root estimates
    // the standard deviation of their difference. With n = 4, pi = 2 and s = 3, e1 is about
    // 0.00551, e2 about 0.00269, the root about 0.181 and the result about 2.01. Both inputs must
    // be totals for the window, because s * (s - 1) has no meaning for a value per unit of length.
    return (pi - s / a1) / std::sqrt(e1 * s + e2 * s * (s - 1));
}

using OneWay = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                   rmx_size_t, const double *, rmx_flags_t, double *);

// Checks the options, loads the file, settles sets and windows, computes one flat vector of values
// and prints it. Values are laid out by window first and by column within a window. Column names
// are built in that same column order, and the printing loop relies on the match.
int run_stats(const Args &args) {
    const char *path = args.positional()[0].c_str();
    const std::string stat = args.positional()[1];
    // A name accepted here needs its own branch in the later chain on stat, whose final else is
    // fst: a name added only to this list would be computed as fst.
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
    // The formula is built on a count of segregating sites, so branch lengths cannot stand in for
    // it.
    if (stat == "tajimas-d" && mode != RMX_STAT_SITE) {
        return args.usage_error("tajimas-d is computed in site mode only");
    }
    if (args.has("--polarised") && stat != "afs") {
        return args.usage_error("--polarised applies to afs only");
    }
    // 0 is passed on unchanged and asks for the default number of threads. The upper limit below
    // keeps the later cast to int exact.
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

    SampleSets sets;
    int status = read_sample_sets(args, self, &sets);
    // Defaults are filled in only if reading the sets succeeded and none were given. status then
    // carries any error past the window reading to one shared return.
    if (status == EXIT_OK && !sets.given) {
        // A matrix of one set is one number: by default every sample is a set of its own.
        if (stat == "divergence-matrix") {
            add_each_sample(self, &sets);
        } else {
            add_all_samples(self, "all", &sets);
        }
    }
    std::vector<double> windows;
    if (status == EXIT_OK) {
        status = read_windows(args, self, &windows);
    }
    if (status != EXIT_OK) {
        return status;
    }
    if (rmx_treeseq_get_num_samples(self) == 0 && !sets.given) {
        return args.failure("%s has no samples to compute %s of", path, stat.c_str());
    }
    const bool pairwise = stat == "divergence" || stat == "fst";
    if (pairwise && sets.sizes.size() < 2) {
        return args.usage_error("%s compares sample sets: give at least two with --sets, "
                                "--sets-file or --sets-by",
                                stat.c_str());
    }
    // windows holds breakpoints, not windows: 0, 50, 100 means two windows. It must not be empty
    // here, or the unsigned subtraction would wrap.
    const rmx_size_t num_windows = windows.size() - 1;
    const rmx_size_t num_sets = sets.sizes.size();

    // Pairs of sets, for the two-set statistics.
    std::vector<rmx_id_t> pairs;
    std::vector<std::string> columns;
    // Each unordered pair appears once, stored flat with the lower set first. Three sets give
    // 0,1,0,2,1,2 and so three columns. The fst branch reads the members back as pairs[2 * p] and
    // pairs[2 * p + 1].
    if (pairwise) {
        for (rmx_size_t a = 0; a < num_sets; a++) {
            for (rmx_size_t b = a + 1; b < num_sets; b++) {
                pairs.push_back(static_cast<rmx_id_t>(a));
                pairs.push_back(static_cast<rmx_id_t>(b));
                columns.push_back(sets.names[a] + ":" + sets.names[b]);
            }
        }
    } else if (stat == "divergence-matrix") {
        // The product is taken in double so that large counts cannot wrap around and slip under
        // the limit. 10000 sets with one window give exactly 1e8 and still pass. columns stays
        // empty, since this statistic is printed in long format.
        if (static_cast<double>(num_sets) * static_cast<double>(num_sets) *
                static_cast<double>(num_windows) >
            1e8) {
            return args.usage_error("the matrices would have more than 10^8 values; give fewer "
                                    "sets or fewer windows");
        }
    } else if (stat == "afs") {
        // One column per cell of the joint spectrum, named by the copies in each set, the last
        // set's count varying fastest as in the library's layout.
        double cells = 1;
        for (rmx_size_t n : sets.sizes) {
            // A set of n genomes can hold 0 to n copies, hence n + 1 steps: sets of 2 and 3
            // genomes give 3 * 4 = 12 cells.
            cells *= static_cast<double>(n) + 1;
        }
        // Has to come before the loop below, which builds a name for each cell.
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
            // Counts up like an odometer: the last set's counter is raised first, and when it
            // passes the set's size it returns to 0 and the set before it is raised. For sizes 2
            // and 3, "0,3" is followed by "1,0". After the final cell every counter wraps to 0 and
            // j reaches 0, which ends the carry.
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
        // parallel_windows gets a bare pointer, so the vector needs its full size beforehand: 10
        // windows of width 3 make 30 values.
        out->assign(num_windows * width, 0.0);
        return rmx::parallel_windows(self, num_windows, windows.data(), width, options,
                                     static_cast<int>(threads), out->data(), compute);
    };
    // Runs a statistic that gives one value per set. The callback has to use its own n, w and r,
    // which describe the share of windows it was handed, and not num_windows, windows or the whole
    // result.
    auto one_way = [&](OneWay *f, rmx_flags_t options, std::vector<double> *out) {
        return in_windows(
            num_sets, options, out, [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                return f(self, num_sets, sets.sizes.data(), sets.ids.data(), n, w, o, r);
            });
    };
    // The same for one value per pair of sets; the divergence and fst branches share it.
    auto divergence = [&](rmx_flags_t options, std::vector<double> *out) {
        return in_windows(
            num_pairs, options, out, [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                return rmx_treeseq_divergence(self, num_sets, sets.sizes.data(), sets.ids.data(),
                                              num_pairs, pairs.data(), n, w, o, r);
            });
    };

    std::vector<double> values, pi, seg, between;
    int err = 0;
    // tajimas-d and fst pass mode alone instead: the first needs totals per window, and in the
    // second the window length would cancel out.
    const rmx_flags_t normalised = mode | (span_normalise ? RMX_STAT_SPAN_NORMALISE : 0);
    if (stat == "diversity") {
        err = one_way(rmx_treeseq_diversity, normalised, &values);
    } else if (stat == "segregating-sites") {
        err = one_way(rmx_treeseq_segregating_sites, normalised, &values);
    } else if (stat == "divergence") {
        err = divergence(normalised, &values);
    } else if (stat == "divergence-matrix") {
        const rmx_size_t K = num_sets;
        err = in_windows(K * K, normalised, &values,
                         [&](rmx_size_t n, const double *w, rmx_flags_t o, double *r) {
                             return rmx_treeseq_divergence_matrix(self, K, sets.sizes.data(),
                                                                  sets.ids.data(), n, w, o, r);
                         });
    } else if (stat == "afs") {
        const rmx_flags_t options = normalised | (args.has("--polarised") ? RMX_STAT_POLARISED : 0);
        // The width is the number of cells, so columns must have been filled before this call and
        // its order must match the library's layout.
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
        // The test of err keeps the loop from reading seg, which may be empty after a failure. j
        // runs over windows and sets together, so j % num_sets recovers the set: with 3 sets, j =
        // 7 is window 2, set 1.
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
                // The mean diversity of the pair's two sets, weighted equally whatever their
                // sizes. pi is indexed by set but between by pair: with 3 sets, window 1 and pair
                // 2 (sets 1 and 2) read pi[4], pi[5] and between[5].
                const double within =
                    (pi[w * num_sets + static_cast<rmx_size_t>(pairs[2 * p])] +
                     pi[w * num_sets + static_cast<rmx_size_t>(pairs[2 * p + 1])]) /
                    2;
                // Diversities of 2 and 4 with a divergence of 6 give 1 - 3 / 6 = 0.5. If all three
                // are 0 the floating-point division yields NaN, which is printed as a value and
                // not treated as an error.
                values[w * num_pairs + p] = 1 - within / between[w * num_pairs + p];
            }
        }
    }
    progress.finish();
    if (err < 0) {
        return args.library_error(std::string(path) + ": " + stat, err);
    }
    Output out;
    // Opened only once the values exist, so a failed computation leaves the output alone.
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    if (stat == "divergence-matrix") {
        // Long format: one row per window and ordered pair of sets, so that the rows of a
        // window pivot into its whole (symmetric) matrix and thousands of sets still make
        // a table of a few columns.
        std::fprintf(out.stream(), "start\tend\tset_a\tset_b\tvalue\n");
        for (rmx_size_t w = 0; w < num_windows; w++) {
            const std::string span =
                format_double(windows[w]) + "\t" + format_double(windows[w + 1]);
            for (rmx_size_t a = 0; a < num_sets; a++) {
                for (rmx_size_t b = 0; b < num_sets; b++) {
                    // The flat index goes by window, then row, then column: with 3 sets, w = 1, a
                    // = 2 and b = 0 select (1 * 3 + 2) * 3 + 0 = 15.
                    std::fprintf(out.stream(), "%s\t%s\t%s\t%s\n", span.c_str(),
                                 sets.names[a].c_str(), sets.names[b].c_str(),
                                 format_double(values[(w * num_sets + a) * num_sets + b]).c_str());
                }
            }
        }
        return out.finish(args);
    }

    std::fprintf(out.stream(), "start\tend");
    for (const std::string &c : columns) {
        std::fprintf(out.stream(), "\t%s", c.c_str());
    }
    std::fprintf(out.stream(), "\n");
    // The number of columns equals the width the statistic was computed with (sets, pairs or
    // spectrum cells), which is what makes w * width + k the right index.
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

// The statistics named in this help text are also listed in known and in the error message of
// run_stats, so a new one has to be added in all three places.
const Command stats_command = {
    "stats",
    "FILE STAT",
    "Print a statistic of sample sets per window as a table (TSV).",
    "STAT is diversity (mean pairwise differences), segregating-sites, tajimas-d,\n"
    "divergence or fst (Hudson's; both between every pair of sets, one column\n"
    "\"a:b\" per pair); divergence-matrix, the mean divergence between the members\n"
    "of every two sets (within a set, between distinct members); or afs, the\n"
    "joint allele frequency spectrum of the sets, one column per combination of\n"
    "copies in each set (\"2,3\": two in the first set, three in the second),\n"
    "folded onto the minor allele unless --polarised is given.\n"
    "\n"
    "The table has a header line and one row per window (start, end, then one\n"
    "column per set or pair). divergence-matrix is written in long format instead:\n"
    "columns start, end, set_a, set_b, value, one row per window and ordered pair\n"
    "of sets (both a:b and b:a), so each window's rows pivot into its matrix.\n"
    "Values are per unit of sequence unless --no-span-normalise is given\n"
    "(tajimas-d and fst are ratios and do not depend on it); NaN where a value is\n"
    "undefined (no sites in a window, say).\n"
    "\n"
    "Sets: --sets takes sets separated by ';', each a list of node ids and ranges,\n"
    "e.g. \"0-9;10-19\"; --sets-file reads lines 'sample set': the sample a node\n"
    "id (12, n12 or node12) or an individual (ind3: all its sample nodes), as\n"
    "'ramix vcf' names its columns, then the set's name, used in the header;\n"
    "--sets-by population makes one set per population, named by the\n"
    "population's metadata \"name\" or pop<id>.\n"
    "By default all samples form one set (divergence-matrix: each sample a set of\n"
    "its own, named n<id>). Windows: --windows N equal windows, --window-size BP\n"
    "windows from 0 (the last may be shorter), or --windows-file with one\n"
    "breakpoint per line (0 and the sequence length are implied) or BED rows\n"
    "'chrom start end' tiling the genome. Numbers may be written 100000, 1e5 or\n"
    "100k. The windows are split across --threads threads (default: every core),\n"
    "which changes nothing in the values but their last digits.",
    with_selection_options(
        {
            {"--mode", "MODE", "site (from mutations, default) or branch (from branch lengths)"},
            {"--threads", "N", "threads to use (default 0: every core)"},
            {"--no-span-normalise", nullptr, "totals per window instead of values per unit length"},
            {"--polarised", nullptr, "afs: count derived alleles instead of folding the spectrum"},
            {"--quiet", nullptr, "no progress line, even on a terminal"},
            kOutputOption,
            kOutputAlias,
        },
        true, true),
    2,
    2,
    run_stats,
};

} // namespace ramix_cli
