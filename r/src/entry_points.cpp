// The .Call entry points and their registration. Every entry point runs its operation inside
// the glue library's random-number scope, converts its arguments in order (strings and
// integers with the glue library's checks and messages, handles passed through as they are)
// and lets the glue library turn any exception into an R error.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <ramix/core.h>

#include "RcppRamix.h"

// The result is declared before the random-number scope so that it stays protected while the
// scope ends: writing R's random-number state back allocates, and a garbage collection there
// would otherwise free (or finalize) the value being returned.
#define RCPPRAMIX_ENTRY_BEGIN                                                                      \
    BEGIN_RCPP                                                                                     \
    Rcpp::RObject rcpp_result_gen;                                                                 \
    Rcpp::RNGScope rcpp_rngScope_gen;

// Needs RCPPRAMIX_ENTRY_BEGIN earlier in the same function: that macro opens the try block which
// END_RCPP closes here, and it declares rcpp_result_gen. The operation is evaluated inside that
// block, so both a throw from it and a failed conversion in Rcpp::wrap become R errors. Locals are
// destroyed in reverse order, so the random-number scope ends first, while rcpp_result_gen still
// protects the value.
#define RCPPRAMIX_ENTRY_RETURN(value)                                                              \
    rcpp_result_gen = Rcpp::wrap(value);                                                           \
    return rcpp_result_gen;                                                                        \
    END_RCPP

// Counterpart for operations that return nothing: a void expression cannot be passed to
// Rcpp::wrap, so the call stands as its own statement and R receives NULL. rcpp_result_gen stays
// unused on this path, and R_NilValue needs no protection because R never collects it. It has the
// same pairing rule with RCPPRAMIX_ENTRY_BEGIN, since END_RCPP closes the try block.
#define RCPPRAMIX_ENTRY_RETURN_NULL(call)                                                          \
    call;                                                                                          \
    return R_NilValue;                                                                             \
    END_RCPP

// No argument.
#define RCPPRAMIX_ENTRY_0(operation)                                                               \
    extern "C" SEXP _RcppRamix_##operation() {                                                     \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        RCPPRAMIX_ENTRY_RETURN(operation())                                                        \
    }

// Used for operations called only for their effect. If the operation returns normally, R sees
// NULL; if it throws, the handlers in END_RCPP turn the exception into an R error. The prefix
// pasted onto the name keeps the C symbol distinct from the C++ function it calls, so
// test_rmx_bug_assert_c is reached through _RcppRamix_test_rmx_bug_assert_c.
#define RCPPRAMIX_ENTRY_0_VOID(operation)                                                          \
    extern "C" SEXP _RcppRamix_##operation() {                                                     \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        RCPPRAMIX_ENTRY_RETURN_NULL(operation())                                                   \
    }

// A handle.
#define RCPPRAMIX_ENTRY_HANDLE(operation)                                                          \
    extern "C" SEXP _RcppRamix_##operation(SEXP handle) {                                          \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        RCPPRAMIX_ENTRY_RETURN(operation(handle))                                                  \
    }

// A file name and an options word.
#define RCPPRAMIX_ENTRY_FILE_OPTIONS(operation)                                                    \
    extern "C" SEXP _RcppRamix_##operation(SEXP fileSEXP, SEXP optionsSEXP) {                      \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        std::string file = Rcpp::as<std::string>(fileSEXP);                                        \
        int options = Rcpp::as<int>(optionsSEXP);                                                  \
        RCPPRAMIX_ENTRY_RETURN(operation(file, options))                                           \
    }

// A handle, a file name and an options word; the file is converted first.
#define RCPPRAMIX_ENTRY_HANDLE_FILE_OPTIONS(operation)                                             \
    extern "C" SEXP _RcppRamix_##operation(SEXP handle, SEXP fileSEXP, SEXP optionsSEXP) {         \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        std::string file = Rcpp::as<std::string>(fileSEXP);                                        \
        int options = Rcpp::as<int>(optionsSEXP);                                                  \
        RCPPRAMIX_ENTRY_RETURN_NULL(operation(handle, file, options))                              \
    }

// A handle and an options word.
#define RCPPRAMIX_ENTRY_HANDLE_OPTIONS(operation)                                                  \
    extern "C" SEXP _RcppRamix_##operation(SEXP handle, SEXP optionsSEXP) {                        \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        int options = Rcpp::as<int>(optionsSEXP);                                                  \
        RCPPRAMIX_ENTRY_RETURN(operation(handle, options))                                         \
    }

// The library's own answer, as an R logical.
static bool trace_errors_defined() {
    // The comparison matters for the type R sees: Rcpp::wrap chooses the vector type from the C++
    // type, so a bool becomes a logical while an int would become an integer. A library answer of
    // 1 therefore reaches R as TRUE, and 0 as FALSE.
    return rmx_trace_errors_defined() != 0;
}

// clang-format off
RCPPRAMIX_ENTRY_0(colvault_version)
RCPPRAMIX_ENTRY_0(ramix_version)
RCPPRAMIX_ENTRY_FILE_OPTIONS(ts_ptr_load)
RCPPRAMIX_ENTRY_FILE_OPTIONS(tc_ptr_load)
RCPPRAMIX_ENTRY_HANDLE_FILE_OPTIONS(ts_ptr_dump)
RCPPRAMIX_ENTRY_HANDLE_FILE_OPTIONS(tc_ptr_dump)
RCPPRAMIX_ENTRY_HANDLE_OPTIONS(ts_ptr_to_tc_ptr)
RCPPRAMIX_ENTRY_HANDLE_OPTIONS(tc_ptr_to_ts_ptr)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_provenances)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_populations)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_migrations)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_individuals)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_samples)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_nodes)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_edges)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_trees)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_sites)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_num_mutations)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_sequence_length)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_time_units)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_min_time)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_max_time)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_summary)
RCPPRAMIX_ENTRY_HANDLE(tc_ptr_summary)
RCPPRAMIX_ENTRY_HANDLE(ts_ptr_metadata_length)
RCPPRAMIX_ENTRY_HANDLE(tc_ptr_metadata_length)
RCPPRAMIX_ENTRY_0_VOID(test_rmx_bug_assert_c)
RCPPRAMIX_ENTRY_0_VOID(test_rmx_bug_assert_cpp)
RCPPRAMIX_ENTRY_0_VOID(test_rmx_trace_error_c)
RCPPRAMIX_ENTRY_0_VOID(test_rmx_trace_error_cpp)
extern "C" SEXP _RcppRamix_rmx_trace_errors_defined() {
    // Written out by hand because the registered name and the function called differ.
    // RCPPRAMIX_ENTRY_0 uses one token for both, so with rmx_trace_errors_defined it would call
    // the library function directly and skip the conversion to bool in trace_errors_defined.
    RCPPRAMIX_ENTRY_BEGIN
    RCPPRAMIX_ENTRY_RETURN(trace_errors_defined())
}
// These two use the value-returning form, so their operations must have a result that Rcpp::wrap
// accepts, unlike the argument-free tests above, which give NULL. The handle arrives unconverted,
// which leaves checking its kind and address to the operation.
RCPPRAMIX_ENTRY_HANDLE(test_ts_ptr_to_tc_ptr_forced_error)
RCPPRAMIX_ENTRY_HANDLE(test_tc_ptr_to_ts_ptr_forced_error)

// The analysis functions, added after the entry points above: each takes SEXPs as they come
// and leaves their conversion to the operation.
#define RCPPRAMIX_ENTRY_SEXP(operation, ...)                                                       \
    extern "C" SEXP _RcppRamix_##operation(RCPPRAMIX_PARAMS(__VA_ARGS__)) {                        \
        RCPPRAMIX_ENTRY_BEGIN                                                                      \
        RCPPRAMIX_ENTRY_RETURN(operation(__VA_ARGS__))                                             \
    }
#define RCPPRAMIX_PARAMS(...) RCPPRAMIX_PARAMS_N(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1)(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_N(_1, _2, _3, _4, _5, _6, _7, _8, n, ...) RCPPRAMIX_PARAMS_##n
#define RCPPRAMIX_PARAMS_1(a) SEXP a
#define RCPPRAMIX_PARAMS_2(a, ...) SEXP a, RCPPRAMIX_PARAMS_1(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_3(a, ...) SEXP a, RCPPRAMIX_PARAMS_2(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_4(a, ...) SEXP a, RCPPRAMIX_PARAMS_3(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_5(a, ...) SEXP a, RCPPRAMIX_PARAMS_4(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_6(a, ...) SEXP a, RCPPRAMIX_PARAMS_5(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_7(a, ...) SEXP a, RCPPRAMIX_PARAMS_6(__VA_ARGS__)
#define RCPPRAMIX_PARAMS_8(a, ...) SEXP a, RCPPRAMIX_PARAMS_7(__VA_ARGS__)

RCPPRAMIX_ENTRY_SEXP(ts_ptr_simulate, params)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_breakpoints, ts)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_site_positions, ts)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_samples, ts)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_ld_matrix, ts, stat, sample_set, sites, positions, options, threads)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_tree_newick, ts, index, precision)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_genotype_matrix, ts, nodes, isolated_as_missing)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_write_vcf, ts, path, haploid, strict_positions, isolated_as_missing,
                     contig_id, type, threads)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_sample_set_stat, ts, name, sets, indexes, windows, options, threads)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_afs, ts, sets, windows, options, threads)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_kc_distance, ts, other, lambda, index, other_index)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_divergence_matrix, ts, sets, windows, options, threads)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_pair_coalescence_counts, ts, sets, indexes, windows, bins,
                     time_breaks, options)
RCPPRAMIX_ENTRY_SEXP(tables_ptr_table, handle, name)
RCPPRAMIX_ENTRY_SEXP(tables_ptr_header, handle)
RCPPRAMIX_ENTRY_SEXP(tc_ptr_from_tables, spec, options)
RCPPRAMIX_ENTRY_SEXP(tc_ptr_sort, tc)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_simplify, ts, samples, options, want_map)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_subset, ts, nodes, options)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_union, ts, other, node_mapping, options)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_tree_arrays, ts, where, by_position)
RCPPRAMIX_ENTRY_SEXP(ts_ptr_tree_range, ts, from, to)

// R calls each routine with its registered number of arguments; the generic function type
// goes through void (*)(void), the type C++ compilers accept as "any function".
template <class Function> static DL_FUNC routine(Function *function) {
    // Only the pointer's type changes here, not the address. Function is deduced from the entry
    // point, for example a function taking two SEXPs for ts_ptr_load, and that signature is lost
    // in the result. The compiler therefore cannot compare an entry's parameters with the argument
    // count written beside it in the table. The function must be called again with its real
    // signature, which R chooses from that count.
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(function));
}

// Builds one table row from a single token, so the registered string and the function address
// cannot drift apart. RCPPRAMIX_ROUTINE(ts_ptr_load, 2) gives the name "_RcppRamix_ts_ptr_load",
// the address of the function with that name, and 2. A misspelled operation fails to compile, but
// a wrong num_args does not.
#define RCPPRAMIX_ROUTINE(operation, num_args)                                                     \
    { "_RcppRamix_" #operation, routine(&_RcppRamix_##operation), num_args }

// Each count must equal the number of SEXP parameters of its entry point, because R rejects a
// .Call with another number of arguments and uses the count to make the call. The list-based
// entries can have at most 8: RCPPRAMIX_PARAMS_N picks its ninth argument, so ts, index, precision
// followed by 8, 7, 6, 5, 4 leaves 3 and selects RCPPRAMIX_PARAMS_3. Rows are found by name, so
// their order is free, but the row of nulls must stay last: R reads the table until it meets a
// null name.
static const R_CallMethodDef call_routines[] = {
    RCPPRAMIX_ROUTINE(colvault_version, 0),
    RCPPRAMIX_ROUTINE(ramix_version, 0),
    RCPPRAMIX_ROUTINE(ts_ptr_load, 2),
    RCPPRAMIX_ROUTINE(tc_ptr_load, 2),
    RCPPRAMIX_ROUTINE(ts_ptr_dump, 3),
    RCPPRAMIX_ROUTINE(tc_ptr_dump, 3),
    RCPPRAMIX_ROUTINE(ts_ptr_to_tc_ptr, 2),
    RCPPRAMIX_ROUTINE(tc_ptr_to_ts_ptr, 2),
    RCPPRAMIX_ROUTINE(ts_ptr_num_provenances, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_populations, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_migrations, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_individuals, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_samples, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_nodes, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_edges, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_trees, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_sites, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_num_mutations, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_sequence_length, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_time_units, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_min_time, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_max_time, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_summary, 1),
    RCPPRAMIX_ROUTINE(tc_ptr_summary, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_metadata_length, 1),
    RCPPRAMIX_ROUTINE(tc_ptr_metadata_length, 1),
    RCPPRAMIX_ROUTINE(test_rmx_bug_assert_c, 0),
    RCPPRAMIX_ROUTINE(test_rmx_bug_assert_cpp, 0),
    RCPPRAMIX_ROUTINE(test_rmx_trace_error_c, 0),
    RCPPRAMIX_ROUTINE(test_rmx_trace_error_cpp, 0),
    RCPPRAMIX_ROUTINE(rmx_trace_errors_defined, 0),
    RCPPRAMIX_ROUTINE(test_ts_ptr_to_tc_ptr_forced_error, 1),
    RCPPRAMIX_ROUTINE(test_tc_ptr_to_ts_ptr_forced_error, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_simulate, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_breakpoints, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_site_positions, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_samples, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_ld_matrix, 7),
    RCPPRAMIX_ROUTINE(ts_ptr_tree_newick, 3),
    RCPPRAMIX_ROUTINE(ts_ptr_genotype_matrix, 3),
    RCPPRAMIX_ROUTINE(ts_ptr_write_vcf, 8),
    RCPPRAMIX_ROUTINE(ts_ptr_sample_set_stat, 7),
    RCPPRAMIX_ROUTINE(ts_ptr_afs, 5),
    RCPPRAMIX_ROUTINE(ts_ptr_kc_distance, 5),
    RCPPRAMIX_ROUTINE(ts_ptr_divergence_matrix, 5),
    RCPPRAMIX_ROUTINE(ts_ptr_pair_coalescence_counts, 7),
    RCPPRAMIX_ROUTINE(tables_ptr_table, 2),
    RCPPRAMIX_ROUTINE(tables_ptr_header, 1),
    RCPPRAMIX_ROUTINE(tc_ptr_from_tables, 2),
    RCPPRAMIX_ROUTINE(tc_ptr_sort, 1),
    RCPPRAMIX_ROUTINE(ts_ptr_simplify, 4),
    RCPPRAMIX_ROUTINE(ts_ptr_subset, 3),
    RCPPRAMIX_ROUTINE(ts_ptr_union, 4),
    RCPPRAMIX_ROUTINE(ts_ptr_tree_arrays, 3),
    RCPPRAMIX_ROUTINE(ts_ptr_tree_range, 3),
    {nullptr, nullptr, 0}};

// .Call routines only, and no lookup by symbol name: R reaches the entry points through
// their registered names alone.
extern "C" attribute_visible void R_init_RcppRamix(DllInfo *dll) {
    // R runs this function when it loads the shared library, finding it by the R_init_ prefix plus
    // the library's name, so renaming the library means renaming the function. The four table
    // arguments are positional, for .C, .Call, .Fortran and .External in that order; a null means
    // no routines of that kind.
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    // With dynamic lookup off, an entry point that has a macro line above but no row in
    // call_routines still compiles, yet .Call cannot find it in this library. A new operation
    // therefore needs both. Registered names given as strings keep working, since this setting
    // only stops the fallback search through the library's exported symbols.
    R_useDynamicSymbols(dll, FALSE);
}
// clang-format on
