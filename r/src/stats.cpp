// Native side of the sample-set statistics: one routine for those with one value per set or
// tuple, dispatching on the statistic's name, and one each for the spectrum, the divergence
// matrix and the pair coalescence counts, whose results have shapes of their own. Windows are
// split across threads wherever the statistic can compute a run of them alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <ramix/internal/parallel_windows.h>

#include "RcppRamix.h"
#include "handles.h"

using rcppramix::raise_library_error;
using rcppramix::treeseq_of;

namespace {

using OneWay = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                   rmx_size_t, const double *, rmx_flags_t, double *);
using KWay = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                 rmx_size_t, const rmx_id_t *, rmx_size_t, const double *, rmx_flags_t, double *);

struct Statistic {
    const char *name;
    OneWay *one_way; // one result per sample set
    KWay *k_way;     // one result per index tuple of `arity` sets
    int arity;
};

const Statistic kStatistics[] = {
    {"diversity", rmx_treeseq_diversity, nullptr, 1},
    {"segregating_sites", rmx_treeseq_segregating_sites, nullptr, 1},
    {"Y1", rmx_treeseq_Y1, nullptr, 1},
    {"divergence", nullptr, rmx_treeseq_divergence, 2},
    {"genetic_relatedness", nullptr, rmx_treeseq_genetic_relatedness, 2},
    {"Y2", nullptr, rmx_treeseq_Y2, 2},
    {"f2", nullptr, rmx_treeseq_f2, 2},
    {"Y3", nullptr, rmx_treeseq_Y3, 3},
    {"f3", nullptr, rmx_treeseq_f3, 3},
    {"f4", nullptr, rmx_treeseq_f4, 4},
};

// Sample sets arrive as a list of integer vectors of node ids; the library wants them laid
// end to end with their sizes.
struct SampleSets {
    std::vector<rmx_id_t> ids;
    std::vector<rmx_size_t> sizes;
};

SampleSets sample_sets_of(SEXP list) {
    Rcpp::List sets(list);
    SampleSets out;
    for (R_xlen_t i = 0; i < sets.size(); i++) {
        Rcpp::IntegerVector set(sets[i]);
        out.ids.insert(out.ids.end(), set.begin(), set.end());
        out.sizes.push_back(static_cast<rmx_size_t>(set.size()));
    }
    return out;
}

// Results are R vectors of doubles: one that would pass this many cells (800 MB) is refused
// before anything is allocated, whatever the arguments that asked for it.
constexpr double kMaxResultCells = 1e8;

void check_result_size(double cells, const char *what) {
    if (cells > kMaxResultCells) {
        Rcpp::stop("the %s would have more than 10^8 cells", what);
    }
}

// Window breakpoints as the R wrappers give them: at least two.
Rcpp::NumericVector windows_of(SEXP windows_sexp) {
    Rcpp::NumericVector windows(windows_sexp);
    if (windows.size() < 2) {
        Rcpp::stop("`windows` needs at least two breakpoints");
    }
    return windows;
}

// compute(n, windows, options, result) over the windows, split across threads, into a new
// vector of per_window values per window, windows outermost.
template <class Compute>
Rcpp::NumericVector in_windows(const rmx_treeseq_t *self, Rcpp::NumericVector windows,
                               rmx_size_t per_window, rmx_flags_t options, SEXP threads_sexp,
                               Compute compute) {
    const rmx_size_t num_windows = static_cast<rmx_size_t>(windows.size() - 1);
    const int threads = Rcpp::as<int>(threads_sexp);
    Rcpp::NumericVector result(static_cast<R_xlen_t>(num_windows * per_window));
    int err = rmx::parallel_windows(self, num_windows, windows.begin(), per_window, options,
                                    threads, result.begin(), compute);
    if (err < 0) {
        raise_library_error(err);
    }
    return result;
}

const Statistic &statistic_named(const std::string &name) {
    for (const Statistic &s : kStatistics) {
        if (name == s.name) {
            return s;
        }
    }
    Rcpp::stop("unknown statistic \"%s\"", name.c_str());
}

} // namespace

// The values of a statistic as the library lays them out (windows, then nodes in node mode,
// then sets or tuples), for the R wrapper to shape. `indexes` is an integer matrix with one
// column per tuple, or NULL for the one-way statistics.
Rcpp::NumericVector ts_ptr_sample_set_stat(SEXP ts, SEXP name_sexp, SEXP sets_sexp,
                                           SEXP indexes_sexp, SEXP windows_sexp, SEXP options_sexp,
                                           SEXP threads_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_sample_set_stat");
    const Statistic &stat = statistic_named(Rcpp::as<std::string>(name_sexp));
    const SampleSets sets = sample_sets_of(sets_sexp);
    const std::vector<rmx_id_t> &ids = sets.ids;
    const std::vector<rmx_size_t> &sizes = sets.sizes;
    std::vector<rmx_id_t> tuples;
    rmx_size_t num_tuples = 0;
    if (stat.k_way != nullptr) {
        Rcpp::IntegerMatrix indexes(indexes_sexp);
        if (indexes.nrow() != stat.arity) {
            Rcpp::stop("`indexes` must have %d rows, one per set of a tuple", stat.arity);
        }
        tuples.assign(indexes.begin(), indexes.end());
        num_tuples = static_cast<rmx_size_t>(indexes.ncol());
    }
    const Rcpp::NumericVector windows = windows_of(windows_sexp);
    rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    rmx_size_t result_dim = stat.k_way != nullptr ? num_tuples : sizes.size();
    rmx_size_t per_window = result_dim;
    if ((options & RMX_STAT_NODE) != 0) {
        per_window *= rmx_treeseq_get_num_nodes(self);
    }
    return in_windows(self, windows, per_window, options, threads_sexp,
                      [&](rmx_size_t n, const double *w, rmx_flags_t opts, double *out) {
                          if (stat.k_way != nullptr) {
                              return stat.k_way(self, sizes.size(), sizes.data(), ids.data(),
                                                num_tuples, tuples.data(), n, w, opts, out);
                          }
                          return stat.one_way(self, sizes.size(), sizes.data(), ids.data(), n, w,
                                              opts, out);
                      });
}

// The allele frequency spectrum of the sets in each window, laid out as the library gives it
// (windows outermost, the last set's count fastest).
Rcpp::NumericVector ts_ptr_afs(SEXP ts, SEXP sets_sexp, SEXP windows_sexp, SEXP options_sexp,
                               SEXP threads_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_afs");
    const SampleSets sets = sample_sets_of(sets_sexp);
    const std::vector<rmx_id_t> &ids = sets.ids;
    const std::vector<rmx_size_t> &sizes = sets.sizes;
    double cells = 1;
    for (rmx_size_t size : sizes) {
        cells *= static_cast<double>(size) + 1;
    }
    const Rcpp::NumericVector windows = windows_of(windows_sexp);
    check_result_size(cells * static_cast<double>(windows.size() - 1), "spectrum");
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    return in_windows(self, windows, static_cast<rmx_size_t>(cells), options, threads_sexp,
                      [&](rmx_size_t n, const double *w, rmx_flags_t opts, double *out) {
                          return rmx_treeseq_allele_frequency_spectrum(self, sizes.size(),
                                                                       sizes.data(), ids.data(), n,
                                                                       w, 1, nullptr, opts, out);
                      });
}

// The K x K divergence matrix of the sets in each window, windows outermost and each matrix
// row by row, with the windows split across threads.
Rcpp::NumericVector ts_ptr_divergence_matrix(SEXP ts, SEXP sets_sexp, SEXP windows_sexp,
                                             SEXP options_sexp, SEXP threads_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_divergence_matrix");
    const SampleSets sets = sample_sets_of(sets_sexp);
    const std::vector<rmx_id_t> &ids = sets.ids;
    const std::vector<rmx_size_t> &sizes = sets.sizes;
    const rmx_size_t K = sizes.size();
    const Rcpp::NumericVector windows = windows_of(windows_sexp);
    check_result_size(static_cast<double>(K) * static_cast<double>(K) *
                          static_cast<double>(windows.size() - 1),
                      "matrices");
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    return in_windows(self, windows, K * K, options, threads_sexp,
                      [&](rmx_size_t n, const double *w, rmx_flags_t opts, double *out) {
                          return rmx_treeseq_divergence_matrix(self, K, sizes.data(), ids.data(), n,
                                                               w, opts, out);
                      });
}

// Pair coalescence counts per window, pair of sets and bin of nodes, laid out as the library
// gives them. Nodes fall in bins by `bins` (one 0-based bin per node, -1 for none), or by their
// time between `time_breaks`, or, with neither, one bin per node.
Rcpp::NumericVector ts_ptr_pair_coalescence_counts(SEXP ts, SEXP sets_sexp, SEXP indexes_sexp,
                                                   SEXP windows_sexp, SEXP bins_sexp,
                                                   SEXP time_breaks_sexp, SEXP options_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_pair_coalescence_counts");
    const SampleSets sets = sample_sets_of(sets_sexp);
    Rcpp::IntegerMatrix indexes(indexes_sexp);
    if (indexes.nrow() != 2) {
        Rcpp::stop("`indexes` must have 2 rows, one per set of a pair");
    }
    const std::vector<rmx_id_t> pairs(indexes.begin(), indexes.end());
    const rmx_size_t num_pairs = static_cast<rmx_size_t>(indexes.ncol());
    Rcpp::NumericVector windows = windows_of(windows_sexp);
    const rmx_size_t num_windows = static_cast<rmx_size_t>(windows.size() - 1);
    const rmx_size_t N = rmx_treeseq_get_num_nodes(self);
    std::vector<rmx_id_t> bin_map(N);
    rmx_size_t num_bins = 0;
    if (!Rf_isNull(time_breaks_sexp)) {
        Rcpp::NumericVector breaks(time_breaks_sexp);
        if (breaks.size() < 2) {
            Rcpp::stop("`time_breaks` needs at least two times");
        }
        const double *time = self->tables->nodes.time;
        for (rmx_size_t u = 0; u < N; u++) {
            const auto at = std::upper_bound(breaks.begin(), breaks.end(), time[u]);
            bin_map[u] = at == breaks.begin() || at == breaks.end()
                             ? RMX_NULL
                             : static_cast<rmx_id_t>(at - breaks.begin() - 1);
        }
        num_bins = static_cast<rmx_size_t>(breaks.size() - 1);
    } else if (!Rf_isNull(bins_sexp)) {
        Rcpp::IntegerVector bins(bins_sexp);
        if (static_cast<rmx_size_t>(bins.size()) != N) {
            Rcpp::stop("`bins` must give one bin per node (%d)", static_cast<int>(N));
        }
        for (rmx_size_t u = 0; u < N; u++) {
            bin_map[u] = bins[static_cast<R_xlen_t>(u)];
            if (bin_map[u] >= 0) {
                num_bins = std::max(num_bins, static_cast<rmx_size_t>(bin_map[u]) + 1);
            }
        }
    } else {
        for (rmx_size_t u = 0; u < N; u++) {
            bin_map[u] = static_cast<rmx_id_t>(u);
        }
        num_bins = N;
    }
    const double total = static_cast<double>(num_windows) * static_cast<double>(num_pairs) *
                         static_cast<double>(num_bins);
    check_result_size(total, "counts");
    Rcpp::NumericVector result(static_cast<R_xlen_t>(total));
    int err = rmx_treeseq_pair_coalescence_counts(
        self, sets.sizes.size(), sets.sizes.data(), sets.ids.data(), num_pairs, pairs.data(),
        num_windows, windows.begin(), num_bins, bin_map.data(),
        static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp)), result.begin());
    if (err < 0) {
        raise_library_error(err);
    }
    return result;
}
