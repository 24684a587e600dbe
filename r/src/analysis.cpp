// Native side of the analysis functions (simulation, windows, linkage disequilibrium): each
// converts R arguments already shaped by the R wrappers, calls the library and returns plain
// R vectors and matrices. Argument checks that give friendly messages live in R; what is
// checked here is what the library cannot check itself (R's NA, integer ranges).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ramix/genotypes.h>
#include <ramix/internal/buffer.h>
#include <ramix/internal/parallel_windows.h>
#include <ramix/newick.h>
#include <sim/simulator.h>
#include <vcf/vcf.h>

#include "RcppRamix.h"
#include "handles.h"

using rcppramix::raise_library_error;
using rcppramix::treeseq_of;

namespace {

// Stops only on negative codes, so the positive results of calls such as rmx_vargen_next pass
// through. Callers carry on as though the call succeeded, so raise_library_error must not return.
void check(int err) {
    if (err < 0) {
        raise_library_error(err);
    }
}

} // namespace

// ---------------------------------------------------------------- simulation

SEXP ts_ptr_simulate(SEXP params_list) {
    Rcpp::List params(params_list);
    sim::CoalescentParams p;
    // A demography path chooses the structured model. The samples entry is then a named vector of
    // counts, one per deme; without a path it is a single number.
    const bool structured = !Rf_isNull(params["demography"]);
    p.sequence_length = Rcpp::as<double>(params["length"]);
    sim::Demography model;
    std::vector<sim::SampleGroup> groups;
    std::string error;
    if (structured) {
        std::string path = Rcpp::as<std::string>(params["demography"]);
        int err = sim::read_demes(path.c_str(), &model, &error);
        // For these two codes the reader's own text in error is shown; other codes go to check for
        // the library's message.
        if (err == RMX_ERR_FILE_FORMAT || err == RMX_ERR_IO) {
            Rcpp::stop(error);
        }
        check(err);
        Rcpp::NumericVector counts(params["samples"]);
        Rcpp::NumericVector times(params["sample_times"]);
        Rcpp::CharacterVector names = counts.names();
        for (R_xlen_t j = 0; j < counts.size(); j++) {
            sim::SampleGroup g;
            // Demes are matched by the names of the counts but sample times by position, so the
            // two vectors must have the same order and length.
            long deme = model.find(std::string(names[j]));
            if (deme < 0) {
                Rcpp::stop("the model has no deme '%s'", std::string(names[j]));
            }
            // Written as negated ranges so that NaN and R's NA, for which these comparisons are
            // false, are refused too. The upper bound is 2147483647 / 4 = 536870911.
            if (!(counts[j] >= 1 && counts[j] <= INT32_MAX / 4) || !(times[j] >= 0)) {
                Rcpp::stop("`samples` and `sample_times` must be positive counts and times");
            }
            g.deme = static_cast<size_t>(deme);
            g.count = static_cast<std::uint32_t>(counts[j]);
            g.time = times[j];
            groups.push_back(g);
        }
    } else {
        double num_samples = Rcpp::as<double>(params["samples"]);
        if (!(num_samples >= 2 && num_samples <= INT32_MAX / 4)) {
            Rcpp::stop("`samples` must be between 2 and %d", INT32_MAX / 4);
        }
        p.num_samples = static_cast<std::uint32_t>(num_samples);
    }
    sim::RecombinationMap map;
    if (!Rf_isNull(params["recombination_map"])) {
        std::string path = Rcpp::as<std::string>(params["recombination_map"]);
        int err = sim::read_recombination_map(path.c_str(), p.sequence_length, &map, &error);
        if (err == RMX_ERR_FILE_FORMAT || err == RMX_ERR_IO) {
            Rcpp::stop(error);
        }
        check(err);
        // The last position in the map becomes the sequence length, replacing the requested one.
        // The parameters keep the map's address, which is why map is declared outside this block:
        // it must live until the simulation has run.
        p.sequence_length = map.position.back();
        p.recombination_map = &map;
    }
    p.population_size = Rcpp::as<double>(params["ne"]);
    p.recombination_rate = Rcpp::as<double>(params["recombination_rate"]);
    double mutation_rate = Rcpp::as<double>(params["mutation_rate"]);
    p.seed = static_cast<std::uint64_t>(Rcpp::as<double>(params["seed"]));
    p.finite_sites = Rcpp::as<bool>(params["finite_sites"]);
    p.discrete_genome = Rcpp::as<bool>(params["discrete_genome"]);
    const double ploidy = Rcpp::as<double>(params["ploidy"]);
    // The tests run left to right, so the cast and the remainder are reached only for a whole
    // number from 1 to 1e9, which rules out a division by zero. Ten samples pass with ploidy 2,
    // while ploidy 3 leaves 1 and stops. A structured model has its counts in groups, so the
    // remainder is not tested there.
    if (!(ploidy >= 1 && ploidy <= 1e9) || ploidy != std::floor(ploidy) ||
        (!structured && p.num_samples % static_cast<std::uint32_t>(ploidy) != 0)) {
        Rcpp::stop("`ploidy` must be a whole number from 1 that divides `samples`");
    }
    p.ploidy = static_cast<std::uint32_t>(ploidy);

    rmx::Record<rmx_table_collection_t, rmx_table_collection_free> tables;
    check(rmx_table_collection_init(tables.get(), 0));
    // The same two stages as `ramix simulate`, so that equal parameters and seeds give equal
    // genealogies from R and from the shell.
    p.mutation_rate = 0;
    if (structured) {
        int err = sim::coalescent(p, model, groups, tables.get(), &error);
        if (err == RMX_ERR_BAD_PARAM_VALUE) {
            Rcpp::stop(error);
        }
        check(err);
    } else {
        check(sim::coalescent(p, tables.get()));
    }
    // Mutations are laid on the finished genealogy, so this stage follows the coalescent. It uses
    // the rate kept in the local variable, since the one in p is 0 by now; a rate of 0 skips the
    // stage.
    if (mutation_rate > 0) {
        check(sim::mutate(tables.get(), mutation_rate, p.seed, p.finite_sites, p.discrete_genome));
    }
    static const char units[] = "generations";
    check(rmx_table_collection_set_time_units(tables.get(), units, std::strlen(units)));
    // The callback fills the record for the new handle and returns the library's code.
    // RMX_TS_INIT_BUILD_INDEXES has the indexes built here, so the simulator need not have left
    // any.
    return rcppramix::new_treeseq_handle([&](rmx_treeseq_t *treeseq) {
        return rmx_treeseq_init(treeseq, tables.get(), RMX_TS_INIT_BUILD_INDEXES);
    });
}

// ---------------------------------------------------------------- positions and samples

Rcpp::NumericVector ts_ptr_breakpoints(SEXP ts) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_breakpoints");
    const double *breakpoints = rmx_treeseq_get_breakpoints(self);
    // Three trees have four breakpoints: the left end of each tree and the end of the sequence.
    rmx_size_t n = rmx_treeseq_get_num_trees(self) + 1;
    return Rcpp::NumericVector(breakpoints, breakpoints + n);
}

Rcpp::NumericVector ts_ptr_site_positions(SEXP ts) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_site_positions");
    const rmx_site_table_t &sites = self->tables->sites;
    return Rcpp::NumericVector(sites.position, sites.position + sites.num_rows);
}

Rcpp::IntegerVector ts_ptr_samples(SEXP ts) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_samples");
    const rmx_id_t *samples = rmx_treeseq_get_samples(self);
    // Ids keep the library's numbering from 0; nothing is shifted to R's counting from 1.
    return Rcpp::IntegerVector(samples, samples + rmx_treeseq_get_num_samples(self));
}

// ---------------------------------------------------------------- linkage disequilibrium

namespace {

using LdFunction = int(const rmx_treeseq_t *, rmx_size_t, const rmx_size_t *, const rmx_id_t *,
                       rmx_size_t, const rmx_id_t *, const double *, rmx_size_t, const rmx_id_t *,
                       const double *, rmx_flags_t, double *);

struct LdStatistic {
    const char *name;
    LdFunction *function;
};

// Names are compared exactly, case included. A new statistic needs one row here and a function of
// the LdFunction shape.
const LdStatistic kLdStatistics[] = {
    {"r2", rmx_treeseq_r2},
    {"r", rmx_treeseq_r},
    {"D", rmx_treeseq_D},
    {"D2", rmx_treeseq_D2},
    {"D_prime", rmx_treeseq_D_prime},
    {"Dz", rmx_treeseq_Dz},
    {"pi2", rmx_treeseq_pi2},
};

} // namespace

// One sample set; rows and columns are the same sites (site mode) or positions (branch
// mode). The result is a num_sites x num_sites matrix, its rows split across threads.
Rcpp::NumericMatrix ts_ptr_ld_matrix(SEXP ts, SEXP stat_name, SEXP sample_set, SEXP sites_sexp,
                                     SEXP positions_sexp, SEXP options_sexp, SEXP threads_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_ld_matrix");
    std::string name = Rcpp::as<std::string>(stat_name);
    LdFunction *function = nullptr;
    for (const LdStatistic &s : kLdStatistics) {
        if (name == s.name) {
            function = s.function;
        }
    }
    if (function == nullptr) {
        Rcpp::stop("unknown linkage statistic \"%s\"", name.c_str());
    }
    Rcpp::IntegerVector set(sample_set);
    // The arguments are copied into plain C++ vectors because the rows below may be computed on
    // several threads, and R objects must not be used off R's main thread.
    std::vector<rmx_id_t> ids(set.begin(), set.end());
    rmx_size_t size = ids.size();
    rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    Rcpp::IntegerVector sites(sites_sexp);
    Rcpp::NumericVector positions(positions_sexp);
    // The branch bit picks which list sets the size; the other list is ignored and goes to the
    // library as null.
    bool branch = (options & RMX_STAT_BRANCH) != 0;
    R_xlen_t n = branch ? positions.size() : sites.size();
    std::vector<rmx_id_t> site_ids(sites.begin(), sites.end());
    std::vector<double> pos(positions.begin(), positions.end());
    Rcpp::NumericMatrix out(n, n);
    std::vector<double> result(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    const auto cols = static_cast<rmx_size_t>(n);
    const rmx_id_t *col_sites = branch ? nullptr : site_ids.data();
    const double *col_positions = branch ? pos.data() : nullptr;
    // Computes rows begin to end - 1 against the full set of columns. A part writes from begin *
    // cols, so parts that do not overlap write to separate memory: with 5 sites, rows 2 and 3 fill
    // elements 10 to 19.
    auto rows = [&](rmx_size_t begin, rmx_size_t end) {
        return function(self, 1, &size, ids.data(), end - begin,
                        branch ? nullptr : site_ids.data() + begin,
                        branch ? pos.data() + begin : nullptr, cols, col_sites, col_positions,
                        options, result.data() + begin * cols);
    };
    // With no sites or positions the library is not called and the empty matrix is returned.
    if (n > 0) {
        // Every argument check on the whole list first (no columns: nothing is computed), so
        // that a part of the rows cannot hide or change the error.
        check(function(self, 1, &size, ids.data(), cols, col_sites, col_positions, 0, col_sites,
                       col_positions, options, result.data()));
        const unsigned int threads = rmx::window_threads(Rcpp::as<int>(threads_sexp), cols);
        check(rmx::parallel_parts(cols, threads, rows));
    }
    // Row-major from the library, column-major in R.
    for (R_xlen_t i = 0; i < n; i++) {
        for (R_xlen_t j = 0; j < n; j++) {
            // With n = 3, row 1 and column 2 come from element 1 * 3 + 2 = 5.
            out(i, j) = result[static_cast<size_t>(i * n + j)];
        }
    }
    return out;
}

// ---------------------------------------------------------------- trees as newick

namespace {

// The newick text of the subtree below one root, without its closing ";". The buffer grows
// until the text fits.
std::string subtree_newick(const rmx_tree_t *tree, rmx_id_t root, unsigned int precision) {
    std::vector<char> buffer(1024);
    for (;;) {
        int err = rmx_convert_newick(tree, root, precision, 0, buffer.size(), buffer.data());
        if (err == 0) {
            break;
        }
        // Only a full buffer is worth another try; any other code is raised. The size limit keeps
        // the doubling from overflowing size_t.
        if (err != RMX_ERR_BUFFER_OVERFLOW || buffer.size() > (SIZE_MAX / 4)) {
            raise_library_error(err);
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string text(buffer.data());
    // The semicolon must go, since the caller may put this text inside a larger tree and adds the
    // final one itself.
    if (!text.empty() && text.back() == ';') {
        text.pop_back();
    }
    return text;
}

// A tree index given from R, checked against the tree sequence's number of trees.
rmx_id_t tree_index_of(const rmx_treeseq_t *self, SEXP index_sexp, const char *name) {
    const double index = Rcpp::as<double>(index_sexp);
    // The index is tested as a double, before the cast, so NaN, fractions and values outside the
    // range are caught. With 4 trees, 0 to 3 pass, while 4 and 1.5 stop.
    if (!(index >= 0 && index < static_cast<double>(rmx_treeseq_get_num_trees(self))) ||
        index != std::floor(index)) {
        Rcpp::stop("`%s` must be a tree index from 0 to %d", name,
                   static_cast<int>(rmx_treeseq_get_num_trees(self)) - 1);
    }
    return static_cast<rmx_id_t>(index);
}

} // namespace

// The tree of the given index as one newick string. Several roots are joined below a new
// root at the time of the oldest one, so that every leaf keeps its distance from the present.
SEXP ts_ptr_tree_newick(SEXP ts, SEXP index_sexp, SEXP precision_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_tree_newick");
    const rmx_id_t index = tree_index_of(self, index_sexp, "index");
    int precision = Rcpp::as<int>(precision_sexp);
    // R's NA arrives as the smallest int, so the lower bound refuses it too.
    if (precision < 0 || precision > 17) {
        Rcpp::stop("`precision` must be between 0 and 17");
    }
    rmx::Record<rmx_tree_t, rmx_tree_free> tree;
    check(rmx_tree_init(tree.get(), self, 0));
    check(rmx_tree_seek_index(tree.get(), index, 0));
    const double *time = self->tables->nodes.time;
    std::vector<rmx_id_t> roots;
    double oldest = 0;
    for (rmx_id_t u = rmx_tree_get_left_root(tree.get()); u != RMX_NULL; u = tree->right_sib[u]) {
        roots.push_back(u);
        // The first root sets the value instead of being compared with the initial 0, so roots at
        // times -5 and -3 give -3.
        oldest = roots.size() == 1 ? time[u] : std::max(oldest, time[u]);
    }
    if (roots.empty()) {
        Rcpp::stop("tree %d has no root", static_cast<int>(index));
    }
    std::string text;
    if (roots.size() == 1) {
        text = subtree_newick(tree.get(), roots[0], static_cast<unsigned int>(precision));
    } else {
        text = "(";
        for (size_t i = 0; i < roots.size(); i++) {
            char length[64];
            // A root hangs from the new one by the difference in time. Roots A at time 2 and B at
            // time 5 with precision 1 give (A:3.0,B:0.0); in which the oldest root has length 0.
            std::snprintf(length, sizeof length, ":%.*f", precision, oldest - time[roots[i]]);
            text += (i > 0 ? "," : "") +
                    subtree_newick(tree.get(), roots[i], static_cast<unsigned int>(precision)) +
                    length;
        }
        text += ")";
    }
    text += ";";
    return Rf_mkString(text.c_str());
}

// The Kendall-Colijn distance between tree `index` of ts and tree `other_index` of other, or,
// when index is NULL, its mean along the genome between the two tree sequences.
double ts_ptr_kc_distance(SEXP ts, SEXP other, SEXP lambda_sexp, SEXP index_sexp,
                          SEXP other_index_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_kc_distance");
    const rmx_treeseq_t *that = treeseq_of(other, "ts_ptr_kc_distance");
    const double lambda = Rcpp::as<double>(lambda_sexp);
    if (!(lambda >= 0 && lambda <= 1)) {
        Rcpp::stop("`lambda` must be between 0 and 1");
    }
    double result = 0;
    // Without an index the whole sequences are compared and other_index is not looked at.
    if (Rf_isNull(index_sexp)) {
        check(rmx_treeseq_kc_distance(self, that, lambda, &result));
        return result;
    }
    // Each index is checked against its own tree sequence, as the two can differ in their number
    // of trees.
    const rmx_id_t index = tree_index_of(self, index_sexp, "index");
    const rmx_id_t other_index = tree_index_of(that, other_index_sexp, "other_index");
    rmx::Record<rmx_tree_t, rmx_tree_free> a, b;
    check(rmx_tree_init(a.get(), self, RMX_SAMPLE_LISTS));
    check(rmx_tree_init(b.get(), that, RMX_SAMPLE_LISTS));
    check(rmx_tree_seek_index(a.get(), index, 0));
    check(rmx_tree_seek_index(b.get(), other_index, 0));
    check(rmx_tree_kc_distance(a.get(), b.get(), lambda, &result));
    return result;
}

// ---------------------------------------------------------------- genotypes

// The genotypes of the given nodes (NULL: every sample) at every site: an integer matrix of
// sites x nodes, NA for missing data, with the alleles of each site as an attribute.
SEXP ts_ptr_genotype_matrix(SEXP ts, SEXP nodes_sexp, SEXP isolated_as_missing_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_genotype_matrix");
    bool isolated_as_missing = Rcpp::as<bool>(isolated_as_missing_sexp);
    std::vector<rmx_id_t> nodes;
    bool all_samples = Rf_isNull(nodes_sexp);
    if (!all_samples) {
        Rcpp::IntegerVector given(nodes_sexp);
        nodes.assign(given.begin(), given.end());
    } else {
        // The ids are listed even though the generator gets null for this case, because they size
        // the matrix and become its nodes attribute.
        const rmx_id_t *samples = rmx_treeseq_get_samples(self);
        nodes.assign(samples, samples + rmx_treeseq_get_num_samples(self));
    }
    rmx_size_t num_sites = rmx_treeseq_get_num_sites(self);
    rmx_size_t num_nodes = nodes.size();
    // R's matrix dimensions are ints. Dividing the limit by num_nodes avoids a product that could
    // overflow, and the test for 0 guards that division.
    if (num_sites > static_cast<rmx_size_t>(INT32_MAX) ||
        (num_nodes > 0 && num_sites > static_cast<rmx_size_t>(R_XLEN_T_MAX) / num_nodes)) {
        Rcpp::stop("the genotype matrix would be too large for R");
    }
    rmx::Record<rmx_vargen_t, rmx_vargen_free> vargen;
    check(rmx_vargen_init(vargen.get(), self, all_samples ? nullptr : nodes.data(), num_nodes,
                          nullptr, isolated_as_missing ? 0 : RMX_ISOLATED_NOT_MISSING));
    Rcpp::IntegerMatrix out(static_cast<int>(num_sites), static_cast<int>(num_nodes));
    Rcpp::List alleles(static_cast<R_xlen_t>(num_sites));
    rmx_variant_t *variant = nullptr;
    for (rmx_size_t site = 0;; site++) {
        int ret = rmx_vargen_next(vargen.get(), &variant);
        // Errors are raised first, 0 then ends the loop, and what is left is a variant. The row
        // counter relies on variants coming in site order without gaps.
        check(ret);
        if (ret == 0) {
            break;
        }
        for (rmx_size_t j = 0; j < num_nodes; j++) {
            // Genotype g stands for the allele at position g + 1 of this site's vector in R, so
            // the allele order below must be kept.
            int32_t g = variant->genotypes[j];
            out(static_cast<int>(site), static_cast<int>(j)) =
                g == RMX_MISSING_DATA ? NA_INTEGER : g;
        }
        Rcpp::CharacterVector names(static_cast<R_xlen_t>(variant->num_alleles));
        for (rmx_size_t a = 0; a < variant->num_alleles; a++) {
            // A null entry becomes NA; the others are copied by length, without relying on a
            // terminator.
            if (variant->alleles[a] == nullptr) {
                names[static_cast<R_xlen_t>(a)] = NA_STRING;
            } else {
                names[static_cast<R_xlen_t>(a)] =
                    std::string(variant->alleles[a], variant->allele_lengths[a]);
            }
        }
        alleles[static_cast<R_xlen_t>(site)] = names;
    }
    Rcpp::IntegerVector ids(nodes.begin(), nodes.end());
    out.attr("nodes") = ids;
    out.attr("alleles") = alleles;
    return out;
}

// ---------------------------------------------------------------- VCF

SEXP ts_ptr_write_vcf(SEXP ts, SEXP path_sexp, SEXP haploid, SEXP strict_positions,
                      SEXP isolated_as_missing, SEXP contig_id, SEXP type, SEXP threads) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_write_vcf");
    rmx_vcf_options_t options;
    // Defaults come first, so that fields not set below still hold known values.
    rmx_vcf_options_init(&options);
    options.haploid = Rcpp::as<bool>(haploid);
    options.strict_positions = Rcpp::as<bool>(strict_positions);
    // The R argument has the opposite sense to the library's option, hence the negation.
    options.isolated_not_missing = !Rcpp::as<bool>(isolated_as_missing);
    const std::string contig = Rcpp::as<std::string>(contig_id);
    // The options hold a bare pointer, so contig must stay alive until rmx_vcf_write returns.
    options.contig_id = contig.c_str();
    options.type = static_cast<rmx_vcf_type_t>(Rcpp::as<int>(type));
    options.threads = static_cast<unsigned>(Rcpp::as<int>(threads));
    static const char *const source[] = {"##source=RcppRamix"};
    options.header_lines = source;
    options.num_header_lines = 1;
    const std::string path = Rcpp::as<std::string>(path_sexp);
    rmx_vcf_report_t report;
    const int err = rmx_vcf_write(self, path.c_str(), &options, &report);
    if (err < 0) {
        // The report's text is preferred, with the general message for the code when it is empty.
        Rcpp::stop(report.message[0] == '\0' ? std::string(rmx_strerror(err))
                                             : std::string(report.message));
    }
    // The count goes back as a double, since it may not fit R's 32-bit integer.
    return Rcpp::wrap(static_cast<double>(report.moved_sites));
}
