// `ramix ld`: linkage disequilibrium between sites, as plink users ask for it: r2 of each
// site with the sites that follow it within a window of sites and of base pairs, above a
// threshold, as a table; or every pair as a square matrix. Computed from the trees by the
// library's LD calculator, without decoding genotypes.
#include "cli.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ramix/ld_calc.h>

namespace ramix_cli {

namespace {

using LdCalc = rmx::Record<rmx_ld_calc_t, rmx_ld_calc_free>;

// Sites are processed in blocks; each thread takes whole blocks, and the blocks' text is
// written in site order. A block holds up to kBlockSites sites and, however wide the window
// or the matrix, about kBlockValues values, which bounds the text held per thread.
constexpr std::size_t kBlockSites = 64;
constexpr std::size_t kBlockValues = 1 << 20;
// A square matrix larger than this is not something anyone prints.
constexpr double kMaxMatrixCells = 1e8;

struct LdOptions {
    rmx_size_t window_sites = 10; // pairs at most this many sites apart, minus one
    double window_bp = 1e6;
    double min_r2 = 0.2;
    bool d = false;
    bool dprime = false;
    bool matrix = false;
};

// Sites the calculator can take: one mutation, which changes the state. On a file where
// every site qualifies, the calculator's scan over the following sites is used; otherwise
// pairs are taken one at a time among the sites that qualify.
struct Sites {
    std::vector<rmx_id_t> usable;
    rmx_size_t num_sites = 0; // usable or not
};

Sites usable_sites(const rmx_table_collection_t *tables) {
    const rmx_site_table_t &sites = tables->sites;
    const rmx_mutation_table_t &mutations = tables->mutations;
    Sites out;
    out.num_sites = sites.num_rows;
    std::vector<rmx_size_t> count(sites.num_rows, 0);
    std::vector<bool> silent(sites.num_rows, false);
    for (rmx_size_t j = 0; j < mutations.num_rows; j++) {
        const rmx_size_t s = static_cast<rmx_size_t>(mutations.site[j]);
        count[s]++;
        const rmx_size_t dl =
            mutations.derived_state_offset[j + 1] - mutations.derived_state_offset[j];
        const rmx_size_t al = sites.ancestral_state_offset[s + 1] - sites.ancestral_state_offset[s];
        silent[s] = dl == al &&
                    std::memcmp(mutations.derived_state + mutations.derived_state_offset[j],
                                sites.ancestral_state + sites.ancestral_state_offset[s], dl) == 0;
    }
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        if (count[s] == 1 && !silent[s]) {
            out.usable.push_back(static_cast<rmx_id_t>(s));
        }
    }
    return out;
}

class LdJob {
  public:
    LdJob(const rmx_treeseq_t *ts, const Sites &sites, const LdOptions &o)
        : ts_(ts), sites_(sites.usable), scan_(sites.usable.size() == sites.num_sites), o_(o) {}

    // The text of focal sites [begin, end) of the usable list; a negative code on failure.
    int run(rmx_ld_calc_t *calc, std::size_t begin, std::size_t end, std::string &out) const {
        std::vector<double> r2(
            std::max<std::size_t>(o_.matrix ? sites_.size() : o_.window_sites, 1));
        if (o_.matrix) {
            std::vector<double> row(sites_.size());
            for (std::size_t i = begin; i < end; i++) {
                int err = matrix_row(calc, i, r2, row, out);
                if (err < 0) {
                    return err;
                }
            }
            return 0;
        }
        std::vector<Kept> kept;
        for (std::size_t i = begin; i < end; i++) {
            int err = pairs_of(calc, i, r2, &kept);
            if (err < 0) {
                return err;
            }
        }
        return write_pairs(kept, out);
    }

  private:
    struct Kept {
        rmx_id_t a, b;
        double r2;
    };

    double position(rmx_id_t site) const { return ts_->tables->sites.position[site]; }

    // r2 computed as 0.19999999999999998 is 0.2 as far as anyone asking for 0.2 knows.
    bool keep(double r2) const {
        return r2 >= o_.min_r2 * (1 - 1e-9) || (o_.min_r2 <= 0 && std::isnan(r2));
    }

    // The pairs of focal site i within the windows and above the threshold.
    int pairs_of(rmx_ld_calc_t *calc, std::size_t i, std::vector<double> &r2,
                 std::vector<Kept> *kept) const {
        const rmx_id_t a = sites_[i];
        const rmx_size_t max_sites = o_.window_sites - 1;
        rmx_size_t count = 0;
        if (scan_) {
            int err = rmx_ld_calc_get_r2_array(calc, a, RMX_DIR_FORWARD, max_sites, o_.window_bp,
                                               r2.data(), &count);
            if (err < 0) {
                return err;
            }
        } else {
            for (std::size_t j = i + 1; j < sites_.size() && count < max_sites &&
                                        position(sites_[j]) - position(a) <= o_.window_bp;
                 j++) {
                int err = rmx_ld_calc_get_r2(calc, a, sites_[j], &r2[count++]);
                if (err < 0) {
                    return err;
                }
            }
        }
        for (rmx_size_t k = 0; k < count; k++) {
            if (keep(r2[k])) {
                kept->push_back({a, sites_[i + 1 + k], r2[k]});
            }
        }
        return 0;
    }

    int write_pairs(const std::vector<Kept> &kept, std::string &out) const {
        // D and D' of the derived alleles come from the two-locus statistics, once per block
        // for the focal sites (rows) and partners (columns) of its pairs: a pass over the trees
        // per call makes one call per pair or per site far slower.
        std::vector<rmx_id_t> rows, cols;
        for (const Kept &k : kept) {
            if (rows.empty() || rows.back() != k.a) {
                rows.push_back(k.a);
            }
            cols.push_back(k.b);
        }
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        std::vector<double> d, dprime;
        int err = 0;
        if (o_.d && !kept.empty()) {
            err = pair_matrix(rmx_treeseq_D, rows, cols, &d);
        }
        if (err == 0 && o_.dprime && !kept.empty()) {
            err = pair_matrix(rmx_treeseq_D_prime, rows, cols, &dprime);
        }
        if (err < 0) {
            return err;
        }
        std::size_t row = 0;
        for (const Kept &k : kept) {
            while (rows[row] != k.a) {
                row++;
            }
            const std::size_t cell =
                row * cols.size() +
                static_cast<std::size_t>(std::lower_bound(cols.begin(), cols.end(), k.b) -
                                         cols.begin());
            out += std::to_string(k.a) + '\t' + format_double(position(k.a)) + '\t' +
                   std::to_string(k.b) + '\t' + format_double(position(k.b)) + '\t' +
                   format_double(k.r2);
            if (o_.d) {
                out += '\t' + format_double(d[cell]);
            }
            if (o_.dprime) {
                out += '\t' + format_double(std::fabs(dprime[cell]));
            }
            out += '\n';
        }
        return 0;
    }

    using PairStat = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                         rmx_size_t, const rmx_id_t *, const double *, rmx_size_t, const rmx_id_t *,
                         const double *, rmx_flags_t, double *);

    // A statistic of all samples between every row site and every column site (both
    // increasing), row by row.
    int pair_matrix(PairStat *stat, const std::vector<rmx_id_t> &rows,
                    const std::vector<rmx_id_t> &cols, std::vector<double> *out) const {
        const rmx_size_t n = rmx_treeseq_get_num_samples(ts_);
        out->assign(rows.size() * cols.size(), 0.0);
        return stat(ts_, 1, &n, rmx_treeseq_get_samples(ts_), rows.size(), rows.data(), nullptr,
                    cols.size(), cols.data(), nullptr, RMX_STAT_SITE | RMX_STAT_POLARISED,
                    out->data());
    }

    int matrix_row(rmx_ld_calc_t *calc, std::size_t i, std::vector<double> &r2,
                   std::vector<double> &row, std::string &out) const {
        const rmx_id_t a = sites_[i];
        const std::size_t n = sites_.size();
        int err = rmx_ld_calc_get_r2(calc, a, a, &row[i]);
        if (scan_) {
            // The sites before a and those after it, each in one scan from a outwards.
            rmx_size_t count = 0;
            if (err == 0 && i > 0) {
                err = rmx_ld_calc_get_r2_array(calc, a, RMX_DIR_REVERSE, i, INFINITY, r2.data(),
                                               &count);
                for (rmx_size_t k = 0; err == 0 && k < count; k++) {
                    row[i - 1 - k] = r2[k];
                }
            }
            if (err == 0) {
                err = rmx_ld_calc_get_r2_array(calc, a, RMX_DIR_FORWARD, n - 1 - i, INFINITY,
                                               r2.data(), &count);
                for (rmx_size_t k = 0; err == 0 && k < count; k++) {
                    row[i + 1 + k] = r2[k];
                }
            }
        } else {
            for (std::size_t j = 0; err == 0 && j < n; j++) {
                err = j == i ? 0 : rmx_ld_calc_get_r2(calc, a, sites_[j], &row[j]);
            }
        }
        if (err < 0) {
            return err;
        }
        for (std::size_t j = 0; j < n; j++) {
            out += (j == 0 ? "" : "\t") + format_double(row[j]);
        }
        out += '\n';
        return 0;
    }

    const rmx_treeseq_t *ts_;
    const std::vector<rmx_id_t> &sites_;
    bool scan_;
    const LdOptions &o_;
};

// Runs the focal sites through `threads` calculators and writes the text in site order.
int run_blocks(const Args &args, const char *path, const rmx_treeseq_t *ts, const LdJob &job,
               std::size_t num_sites, std::size_t values_per_site, unsigned threads,
               std::FILE *out) {
    const std::size_t block_sites =
        std::max<std::size_t>(1, std::min(kBlockSites, kBlockValues / values_per_site));
    const std::size_t num_blocks = (num_sites + block_sites - 1) / block_sites;
    threads =
        static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(num_blocks, 1)));
    std::vector<LdCalc> calcs(threads);
    for (LdCalc &calc : calcs) {
        int err = rmx_ld_calc_init(calc.get(), ts);
        if (err < 0) {
            return args.library_error(path, err);
        }
    }
    std::vector<std::string> text(threads);
    std::vector<int> errors(threads, 0);
    for (std::size_t first = 0; first < num_blocks; first += threads) {
        auto work = [&](unsigned t) {
            const std::size_t block = first + t;
            // Nothing may escape a thread: it would end the program without a word.
            try {
                text[t].clear();
                if (block < num_blocks) {
                    errors[t] = job.run(calcs[t].get(), block * block_sites,
                                        std::min(num_sites, (block + 1) * block_sites), text[t]);
                }
            } catch (const std::bad_alloc &) {
                errors[t] = RMX_ERR_NO_MEMORY;
            }
        };
        if (threads == 1) {
            work(0);
        } else {
            // A block whose thread cannot be started runs here instead.
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; t++) {
                try {
                    pool.emplace_back(work, t);
                } catch (const std::system_error &) {
                    work(t);
                }
            }
            for (std::thread &thread : pool) {
                thread.join();
            }
        }
        for (unsigned t = 0; t < threads; t++) {
            if (errors[t] < 0) {
                return args.library_error(std::string(path) + ": r2", errors[t]);
            }
            if (std::fwrite(text[t].data(), 1, text[t].size(), out) != text[t].size()) {
                return EXIT_OK; // the output reports its failed write when it is finished
            }
        }
    }
    return EXIT_OK;
}

int run_ld(const Args &args) {
    const char *path = args.positional()[0].c_str();
    LdOptions o;
    std::uint64_t window = 0, threads = 0;
    if (!args.get_uint64("--ld-window", 10, &window) ||
        !args.get_double("--ld-window-bp", 1e6, &o.window_bp) ||
        !args.get_double("--ld-window-r2", 0.2, &o.min_r2) ||
        !args.get_uint64("--threads", 0, &threads)) {
        return EXIT_USAGE;
    }
    if (window < 2 || window > 100000) {
        return args.usage_error("--ld-window must be between 2 and 100000 (pairs at most N-1 "
                                "sites apart)");
    }
    if (o.window_bp < 0) {
        return args.usage_error("--ld-window-bp must not be negative");
    }
    if (o.min_r2 < 0 || o.min_r2 > 1) {
        return args.usage_error("--ld-window-r2 must be between 0 and 1");
    }
    if (threads > 1024) {
        return args.usage_error("--threads must be at most 1024");
    }
    o.window_sites = static_cast<rmx_size_t>(window);
    o.d = args.has("--d");
    o.dprime = args.has("--dprime");
    o.matrix = args.has("--matrix");
    if (o.matrix && (o.d || o.dprime || args.has("--ld-window") || args.has("--ld-window-bp") ||
                     args.has("--ld-window-r2"))) {
        return args.usage_error("--matrix writes r2 of every pair: no windows, threshold, --d or "
                                "--dprime");
    }
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    const Sites all = usable_sites(ts.get()->tables);
    const std::vector<rmx_id_t> &sites = all.usable;
    const rmx_size_t num_sites = all.num_sites;
    if (sites.size() < num_sites) {
        std::fprintf(stderr,
                     "ramix ld: %s: %llu of %llu sites have more or less than one mutation, or "
                     "a silent one, and are left out\n",
                     path, static_cast<unsigned long long>(num_sites - sites.size()),
                     static_cast<unsigned long long>(num_sites));
    }
    if (o.matrix &&
        static_cast<double>(sites.size()) * static_cast<double>(sites.size()) > kMaxMatrixCells) {
        return args.failure("%s: a matrix of %llu sites has more than 10^8 cells; use the pair "
                            "table (without --matrix)",
                            path, static_cast<unsigned long long>(sites.size()));
    }
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    Output out;
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    if (!o.matrix) {
        std::fprintf(out.stream(), "site_a\tpos_a\tsite_b\tpos_b\tr2%s%s\n", o.d ? "\tD" : "",
                     o.dprime ? "\tDprime" : "");
    }
    const LdJob job(ts.get(), all, o);
    const int status =
        run_blocks(args, path, ts.get(), job, sites.size(),
                   std::max<std::size_t>(o.matrix ? sites.size() : o.window_sites, 1),
                   static_cast<unsigned>(threads), out.stream());
    return status == EXIT_OK ? out.finish(args) : status;
}

} // namespace

const Command ld_command = {
    "ld",
    "FILE",
    "Print linkage disequilibrium (r2) between nearby sites, or all sites (TSV).",
    "Each site is paired with the sites after it, at most N-1 sites (--ld-window N,\n"
    "default 10) and BP base pairs (--ld-window-bp, default 1000000) away; pairs\n"
    "with r2 at least X (--ld-window-r2, default 0.2; 0 writes every pair, NaN\n"
    "included) are written as a table with the header\n"
    "  site_a  pos_a  site_b  pos_b  r2\n"
    "(site ids as in 'ramix tables FILE sites', positions in the file's\n"
    "coordinates, from 0), plus columns D and Dprime with --d and --dprime: D of\n"
    "the derived alleles and |D'|, D over its largest value given the allele\n"
    "frequencies, over all samples. --matrix writes the r2 of every pair of sites\n"
    "instead: one line per site, one tab-separated column per site, no header.\n"
    "Only sites with one, non-silent mutation are used; the others are counted on\n"
    "stderr and left out.",
    {
        {"--ld-window", "N", "pairs at most N-1 sites apart (default 10)"},
        {"--ld-window-bp", "BP", "pairs at most BP apart (default 1000000)"},
        {"--ld-window-r2", "X", "write pairs with r2 >= X (default 0.2)"},
        {"--d", nullptr, "add the column D"},
        {"--dprime", nullptr, "add the column Dprime (|D'|)"},
        {"--matrix", nullptr, "the square r2 matrix of all sites instead of the pair table"},
        {"--threads", "N", "threads to use (default 0: every core)"},
        kOutputOption,
        kOutputAlias,
    },
    1,
    1,
    run_ld,
};

} // namespace ramix_cli
