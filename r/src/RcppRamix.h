// The native operations of the R bindings. Each is also reachable from R through a
// registered .Call entry point (entry_points.cpp); they are exported so that other native
// code loaded into R can call them with handles, paths and option words directly.
#ifndef RCPPRAMIX_H
#define RCPPRAMIX_H

#include <Rcpp.h>
#include <string>

#define RCPPRAMIX_EXPORT __attribute__((visibility("default")))

RCPPRAMIX_EXPORT Rcpp::IntegerVector colvault_version();
RCPPRAMIX_EXPORT Rcpp::IntegerVector ramix_version();

RCPPRAMIX_EXPORT SEXP ts_ptr_load(std::string file, int options);
RCPPRAMIX_EXPORT SEXP tc_ptr_load(std::string file, int options);
RCPPRAMIX_EXPORT void ts_ptr_dump(SEXP ts, std::string file, int options);
RCPPRAMIX_EXPORT void tc_ptr_dump(SEXP tc, std::string file, int options);
RCPPRAMIX_EXPORT SEXP ts_ptr_to_tc_ptr(SEXP ts, int options);
RCPPRAMIX_EXPORT SEXP tc_ptr_to_ts_ptr(SEXP tc, int options);

RCPPRAMIX_EXPORT int ts_ptr_num_provenances(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_populations(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_migrations(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_individuals(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_samples(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_nodes(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_edges(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_trees(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_sites(SEXP ts);
RCPPRAMIX_EXPORT int ts_ptr_num_mutations(SEXP ts);
RCPPRAMIX_EXPORT double ts_ptr_sequence_length(SEXP ts);
RCPPRAMIX_EXPORT SEXP ts_ptr_time_units(SEXP ts);
RCPPRAMIX_EXPORT double ts_ptr_min_time(SEXP ts);
RCPPRAMIX_EXPORT double ts_ptr_max_time(SEXP ts);
RCPPRAMIX_EXPORT SEXP ts_ptr_metadata(SEXP ts);

RCPPRAMIX_EXPORT Rcpp::List ts_ptr_summary(SEXP ts);
RCPPRAMIX_EXPORT Rcpp::List tc_ptr_summary(SEXP tc);
RCPPRAMIX_EXPORT Rcpp::List ts_ptr_metadata_length(SEXP ts);
RCPPRAMIX_EXPORT Rcpp::List tc_ptr_metadata_length(SEXP tc);

// Analysis: simulation, positions, linkage disequilibrium (analysis.cpp).
RCPPRAMIX_EXPORT SEXP ts_ptr_simulate(SEXP params);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_breakpoints(SEXP ts);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_site_positions(SEXP ts);
RCPPRAMIX_EXPORT Rcpp::IntegerVector ts_ptr_samples(SEXP ts);
RCPPRAMIX_EXPORT Rcpp::NumericMatrix ts_ptr_ld_matrix(SEXP ts, SEXP stat, SEXP sample_set,
                                                      SEXP sites, SEXP positions, SEXP options,
                                                      SEXP threads);
RCPPRAMIX_EXPORT SEXP ts_ptr_tree_newick(SEXP ts, SEXP index, SEXP precision);
RCPPRAMIX_EXPORT SEXP ts_ptr_genotype_matrix(SEXP ts, SEXP nodes, SEXP isolated_as_missing);
RCPPRAMIX_EXPORT SEXP ts_ptr_write_vcf(SEXP ts, SEXP path, SEXP haploid, SEXP strict_positions,
                                       SEXP isolated_as_missing, SEXP contig_id, SEXP type,
                                       SEXP threads);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_sample_set_stat(SEXP ts, SEXP name, SEXP sets,
                                                            SEXP indexes, SEXP windows,
                                                            SEXP options, SEXP threads);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_afs(SEXP ts, SEXP sets, SEXP windows, SEXP options,
                                                SEXP threads);
RCPPRAMIX_EXPORT double ts_ptr_kc_distance(SEXP ts, SEXP other, SEXP lambda, SEXP index,
                                           SEXP other_index);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_divergence_matrix(SEXP ts, SEXP sets, SEXP windows,
                                                              SEXP options, SEXP threads);
RCPPRAMIX_EXPORT Rcpp::NumericVector ts_ptr_pair_coalescence_counts(SEXP ts, SEXP sets,
                                                                    SEXP indexes, SEXP windows,
                                                                    SEXP bins, SEXP time_breaks,
                                                                    SEXP options);

// Tables as R columns, table operations and tree arrays (tables.cpp).
RCPPRAMIX_EXPORT SEXP tables_ptr_table(SEXP handle, SEXP name);
RCPPRAMIX_EXPORT SEXP tables_ptr_header(SEXP handle);
RCPPRAMIX_EXPORT SEXP tc_ptr_from_tables(SEXP spec, SEXP options);
RCPPRAMIX_EXPORT SEXP tc_ptr_sort(SEXP tc);
RCPPRAMIX_EXPORT SEXP ts_ptr_simplify(SEXP ts, SEXP samples, SEXP options, SEXP want_map);
RCPPRAMIX_EXPORT SEXP ts_ptr_subset(SEXP ts, SEXP nodes, SEXP options);
RCPPRAMIX_EXPORT SEXP ts_ptr_union(SEXP ts, SEXP other, SEXP node_mapping, SEXP options);
RCPPRAMIX_EXPORT SEXP ts_ptr_tree_arrays(SEXP ts, SEXP where, SEXP by_position);
RCPPRAMIX_EXPORT Rcpp::IntegerVector ts_ptr_tree_range(SEXP ts, SEXP from, SEXP to);

// Diagnostics: they provoke the failure paths on demand so that tests can watch them.
RCPPRAMIX_EXPORT void test_rmx_bug_assert_c();
RCPPRAMIX_EXPORT void test_rmx_bug_assert_cpp();
RCPPRAMIX_EXPORT void test_rmx_trace_error_c();
RCPPRAMIX_EXPORT void test_rmx_trace_error_cpp();
RCPPRAMIX_EXPORT SEXP test_ts_ptr_to_tc_ptr_forced_error(SEXP ts);
RCPPRAMIX_EXPORT SEXP test_tc_ptr_to_ts_ptr_forced_error(SEXP tc);

// The finalizers of the two kinds of handle: clear the address, then free the object.
RCPPRAMIX_EXPORT void ts_ptr_finalizer(SEXP handle);
RCPPRAMIX_EXPORT void tc_ptr_finalizer(SEXP handle);

extern "C" {
// From the C diagnostic source: a bug assertion that fails the library's way (through R's
// error function) and a call of the error-trace hook, which is compiled out.
RCPPRAMIX_EXPORT void RcppRamix_bug_assert_c(void);
RCPPRAMIX_EXPORT void RcppRamix_trace_error_c(void);
}

#endif
