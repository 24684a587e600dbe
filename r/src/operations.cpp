// The operations behind the .Call entry points: option checks, handle validation, one or a
// few library calls, and the conversion of their results into R values.
#include <cstdint>
#include <cstring>
#include <string>

#include <colvault/colvault.h>

#include "RcppRamix.h"
#include "handles.h"

using rcppramix::raise_library_error;
using rcppramix::tables_of;
using rcppramix::treeseq_of;

namespace {

// Option words arrive as R integers; a negative one has its high bits set and so is refused
// wherever unsupported bits are.
rmx_flags_t option_bits(int options) {
    return static_cast<rmx_flags_t>(options);
}

// Bits outside this mask are refused by check_load_options. Its error text spells out both options
// by name, so a bit added here needs adding to that text too.
constexpr rmx_flags_t kLoadOptions = RMX_LOAD_SKIP_TABLES | RMX_LOAD_SKIP_REFERENCE_SEQUENCE;
constexpr rmx_flags_t kInitOptions =
    RMX_TS_INIT_BUILD_INDEXES | RMX_TS_INIT_COMPUTE_MUTATION_PARENTS;

void check_load_options(const char *operation, rmx_flags_t options) {
    // Clearing the supported bits leaves just the offending ones, and those are what the message
    // prints. With options = 5 (bits 0 and 2), 5 & ~3 is 4, so the caller reads "unsupported bits:
    // 0x4"; options = 3 leaves 0 and passes.
    if ((options & ~kLoadOptions) != 0) {
        Rcpp::stop("%s only supports load options RMX_LOAD_SKIP_TABLES (1 << 0) and "
                   "RMX_LOAD_SKIP_REFERENCE_SEQUENCE (1 << 1); unsupported bits: 0x%X",
                   operation, static_cast<unsigned int>(options & ~kLoadOptions));
    }
}

// Takes the plain R integer, since any non-zero value is refused and no bit has to be told from
// another. Both dump operations call it before they look at the handle, so a bad option is
// reported first, and they then pass a literal 0 to the library.
void check_dump_options(const char *operation, int options) {
    if (options != 0) {
        Rcpp::stop("%s does not support non-zero options; rmx dump APIs currently require "
                   "options = 0",
                   operation);
    }
}

// A string of exactly `length` bytes (no terminator needed), marked as UTF-8. R strings
// cannot hold a NUL, which the glue library reports with its own message.
SEXP utf8_string(const char *bytes, rmx_size_t length) {
    // A null pointer and a zero length both mean an absent value and give "", so the calls below
    // have at least one byte to read.
    if (bytes == nullptr || length == 0) {
        return Rf_mkString("");
    }
    // The check comes before Rf_mkCharLenCE, which would raise its own R error for an embedded NUL
    // and leave by a long jump. Throwing here unwinds the C++ frames instead.
    if (std::memchr(bytes, '\0', length) != nullptr) {
        throw Rcpp::embedded_nul_in_string();
    }
    // Rf_mkCharLenCE takes an int length, so this bound has to hold before the cast below; a
    // longer value would wrap.
    if (length > static_cast<rmx_size_t>(INT32_MAX)) {
        Rcpp::stop("R character strings are limited to 2^31-1 bytes");
    }
    // The new CHARSXP is reachable from no R object yet, so it stays protected while
    // Rf_ScalarString allocates the vector that will hold it.
    Rcpp::Shield<SEXP> element(Rf_mkCharLenCE(bytes, static_cast<int>(length), CE_UTF8));
    return Rf_ScalarString(element);
}

// The shared reads behind the single-value operations and the tree-sequence summary: each
// validates the handle itself.
template <class Accessor> auto read_treeseq(SEXP ts, const char *operation, Accessor get) {
    // The return type is the accessor's own, so one template serves counts and doubles alike, and
    // any narrowing is left to the caller. `operation` is the R-facing name handed on to the
    // handle check.
    return get(treeseq_of(ts, operation));
}

// A count as the 32-bit R integer the count operations return.
int as_r_int(rmx_size_t value) {
    return static_cast<int>(value);
}

// The first entry is the top-level metadata of the collection, named by the caller ("ts" or "tc")
// after the kind of handle; the others are per table. Provenances have no entry because that table
// has no metadata column. Lengths are in bytes of the stored metadata, not rows.
Rcpp::List metadata_lengths(const char *first_name, const rmx_table_collection_t *tables) {
    return Rcpp::List::create(
        Rcpp::Named(first_name) = as_r_int(tables->metadata_length),
        Rcpp::Named("populations") = as_r_int(tables->populations.metadata_length),
        Rcpp::Named("migrations") = as_r_int(tables->migrations.metadata_length),
        Rcpp::Named("individuals") = as_r_int(tables->individuals.metadata_length),
        Rcpp::Named("nodes") = as_r_int(tables->nodes.metadata_length),
        Rcpp::Named("edges") = as_r_int(tables->edges.metadata_length),
        Rcpp::Named("sites") = as_r_int(tables->sites.metadata_length),
        Rcpp::Named("mutations") = as_r_int(tables->mutations.metadata_length));
}

// Shared by both version operations, so that the two libraries report the same shape: an integer
// vector named major, minor, patch.
Rcpp::IntegerVector version_record(int major, int minor, int patch) {
    Rcpp::IntegerVector version = Rcpp::IntegerVector::create(major, minor, patch);
    version.names() = Rcpp::CharacterVector::create("major", "minor", "patch");
    return version;
}

} // namespace

Rcpp::IntegerVector colvault_version() {
    cvl_version_t version = cvl_version();
    return version_record(version.major, version.minor, version.patch);
}

Rcpp::IntegerVector ramix_version() {
    rmx_version_t version = rmx_version();
    return version_record(version.major, version.minor, version.patch);
}

// ---------------------------------------------------------------- loading and dumping

SEXP ts_ptr_load(std::string file, int options) {
    rmx_flags_t bits = option_bits(options);
    check_load_options("ts_ptr_load", bits);
    // Capturing `file` and `bits` by reference works because new_handle runs the lambda before it
    // returns, while both locals are still alive. The lambda must not be kept for later use.
    return rcppramix::new_treeseq_handle(
        [&](rmx_treeseq_t *treeseq) { return rmx_treeseq_load(treeseq, file.c_str(), bits); });
}

SEXP tc_ptr_load(std::string file, int options) {
    rmx_flags_t bits = option_bits(options);
    check_load_options("tc_ptr_load", bits);
    return rcppramix::new_tables_handle([&](rmx_table_collection_t *tables) {
        return rmx_table_collection_load(tables, file.c_str(), bits);
    });
}

void ts_ptr_dump(SEXP ts, std::string file, int options) {
    check_dump_options("ts_ptr_dump", options);
    int code = rmx_treeseq_dump(treeseq_of(ts, "ts_ptr_dump"), file.c_str(), 0);
    // The code is raised straight after the dump, with no other call in between: the message of an
    // I/O failure depends on errno, which a further call could change.
    if (code != 0) {
        raise_library_error(code);
    }
}

void tc_ptr_dump(SEXP tc, std::string file, int options) {
    check_dump_options("tc_ptr_dump", options);
    int code = rmx_table_collection_dump(tables_of(tc, "tc_ptr_dump"), file.c_str(), 0);
    if (code != 0) {
        raise_library_error(code);
    }
}

// ---------------------------------------------------------------- converting

SEXP ts_ptr_to_tc_ptr(SEXP ts, int options) {
    rmx_flags_t bits = option_bits(options);
    // This bit would also fail the mask test below. It is tested first so that the caller gets the
    // specific reason: the destination is a fresh zero-filled object that the copy itself has to
    // initialise.
    if ((bits & RMX_NO_INIT) != 0) {
        Rcpp::stop("%s does not support RMX_NO_INIT because the destination table collection "
                   "is newly allocated in this wrapper",
                   "ts_ptr_to_tc_ptr");
    }
    if ((bits & ~RMX_COPY_FILE_UUID) != 0) {
        Rcpp::stop("%s only supports copy option RMX_COPY_FILE_UUID (1 << 0); unsupported "
                   "bits: 0x%X",
                   "ts_ptr_to_tc_ptr", static_cast<unsigned int>(bits & ~RMX_COPY_FILE_UUID));
    }
    // The source handle is resolved before the new one is created, so a bad `ts` is reported
    // without allocating anything. The pointer stays good during the copy because R keeps the
    // arguments of a .Call alive until it returns.
    const rmx_treeseq_t *treeseq = treeseq_of(ts, "ts_ptr_to_tc_ptr");
    return rcppramix::new_tables_handle([&](rmx_table_collection_t *tables) {
        return rmx_treeseq_copy_tables(treeseq, tables, bits);
    });
}

SEXP tc_ptr_to_ts_ptr(SEXP tc, int options) {
    rmx_flags_t bits = option_bits(options);
    // Tested ahead of the general mask for its own message. Had the tree sequence taken the tables
    // over, two R handles would answer for the same memory, and each has a finalizer.
    if ((bits & RMX_TAKE_OWNERSHIP) != 0) {
        Rcpp::stop("%s does not support RMX_TAKE_OWNERSHIP because ownership/lifecycle is "
                   "managed by R external pointers in this wrapper",
                   "tc_ptr_to_ts_ptr");
    }
    if ((bits & ~kInitOptions) != 0) {
        Rcpp::stop("%s only supports init options RMX_TS_INIT_BUILD_INDEXES (1 << 0) and "
                   "RMX_TS_INIT_COMPUTE_MUTATION_PARENTS (1 << 1); unsupported bits: 0x%X",
                   "tc_ptr_to_ts_ptr", static_cast<unsigned int>(bits & ~kInitOptions));
    }
    rmx_table_collection_t *tables = tables_of(tc, "tc_ptr_to_ts_ptr");
    // Without RMX_TAKE_OWNERSHIP the tree sequence copies the tables: the collection behind
    // the handle keeps its own state, indexes included.
    return rcppramix::new_treeseq_handle(
        [&](rmx_treeseq_t *treeseq) { return rmx_treeseq_init(treeseq, tables, bits); });
}

// ---------------------------------------------------------------- counts, lengths, times

#define RCPPRAMIX_COUNT(operation, accessor)                                                       \
    int operation(SEXP ts) {                                                                       \
        return as_r_int(read_treeseq(ts, #operation, accessor));                                   \
    }

// Each line defines one exported function. The macro turns the function's name into the string
// given to the handle check, so the name in an error message cannot drift from the function that
// raised it.
RCPPRAMIX_COUNT(ts_ptr_num_provenances, rmx_treeseq_get_num_provenances)
RCPPRAMIX_COUNT(ts_ptr_num_populations, rmx_treeseq_get_num_populations)
RCPPRAMIX_COUNT(ts_ptr_num_migrations, rmx_treeseq_get_num_migrations)
RCPPRAMIX_COUNT(ts_ptr_num_individuals, rmx_treeseq_get_num_individuals)
RCPPRAMIX_COUNT(ts_ptr_num_samples, rmx_treeseq_get_num_samples)
RCPPRAMIX_COUNT(ts_ptr_num_nodes, rmx_treeseq_get_num_nodes)
RCPPRAMIX_COUNT(ts_ptr_num_edges, rmx_treeseq_get_num_edges)
RCPPRAMIX_COUNT(ts_ptr_num_trees, rmx_treeseq_get_num_trees)
RCPPRAMIX_COUNT(ts_ptr_num_sites, rmx_treeseq_get_num_sites)
RCPPRAMIX_COUNT(ts_ptr_num_mutations, rmx_treeseq_get_num_mutations)
#undef RCPPRAMIX_COUNT

double ts_ptr_sequence_length(SEXP ts) {
    return read_treeseq(ts, "ts_ptr_sequence_length", rmx_treeseq_get_sequence_length);
}

double ts_ptr_min_time(SEXP ts) {
    return read_treeseq(ts, "ts_ptr_min_time", rmx_treeseq_get_min_time);
}

double ts_ptr_max_time(SEXP ts) {
    return read_treeseq(ts, "ts_ptr_max_time", rmx_treeseq_get_max_time);
}

SEXP ts_ptr_time_units(SEXP ts) {
    // Resolved once and kept, because the text and its length come from two separate accessors and
    // have to describe the same object.
    const rmx_treeseq_t *treeseq = treeseq_of(ts, "ts_ptr_time_units");
    return utf8_string(rmx_treeseq_get_time_units(treeseq),
                       rmx_treeseq_get_time_units_length(treeseq));
}

SEXP ts_ptr_metadata(SEXP ts) {
    const rmx_treeseq_t *treeseq = treeseq_of(ts, "ts_ptr_metadata");
    // Metadata is returned as a string here, so bytes containing a NUL raise an error.
    // tables_ptr_header returns the same kind of value as a raw vector, which can hold any byte.
    return utf8_string(rmx_treeseq_get_metadata(treeseq), rmx_treeseq_get_metadata_length(treeseq));
}

// ---------------------------------------------------------------- summaries

Rcpp::List ts_ptr_summary(SEXP ts) {
    // Every entry goes through the single-value reads, each validating the handle, in the
    // order of the list.
    auto count = [ts](const char *operation, rmx_size_t (*get)(const rmx_treeseq_t *)) {
        // Counts are returned as doubles here, unlike the integer results of the single count
        // operations. A double holds whole numbers exactly up to 2^53, whereas an R integer stops
        // at 2^31-1.
        return static_cast<double>(read_treeseq(ts, operation, get));
    };
    // The values are read into locals first because C++ leaves the evaluation order of function
    // arguments open. Reading them inside List::create would not guarantee the order, and so which
    // operation's name a bad handle is reported under.
    double num_provenances = count("ts_ptr_num_provenances", rmx_treeseq_get_num_provenances);
    double num_populations = count("ts_ptr_num_populations", rmx_treeseq_get_num_populations);
    double num_migrations = count("ts_ptr_num_migrations", rmx_treeseq_get_num_migrations);
    double num_individuals = count("ts_ptr_num_individuals", rmx_treeseq_get_num_individuals);
    double num_samples = count("ts_ptr_num_samples", rmx_treeseq_get_num_samples);
    double num_nodes = count("ts_ptr_num_nodes", rmx_treeseq_get_num_nodes);
    double num_edges = count("ts_ptr_num_edges", rmx_treeseq_get_num_edges);
    double num_trees = count("ts_ptr_num_trees", rmx_treeseq_get_num_trees);
    double num_sites = count("ts_ptr_num_sites", rmx_treeseq_get_num_sites);
    double num_mutations = count("ts_ptr_num_mutations", rmx_treeseq_get_num_mutations);
    double sequence_length = ts_ptr_sequence_length(ts);
    // Held in an RObject so that the string survives garbage collection while the list is being
    // allocated.
    Rcpp::RObject time_units = ts_ptr_time_units(ts);
    double min_time = ts_ptr_min_time(ts);
    double max_time = ts_ptr_max_time(ts);
    return Rcpp::List::create(
        Rcpp::Named("num_provenances") = num_provenances,
        Rcpp::Named("num_populations") = num_populations,
        Rcpp::Named("num_migrations") = num_migrations,
        Rcpp::Named("num_individuals") = num_individuals, Rcpp::Named("num_samples") = num_samples,
        Rcpp::Named("num_nodes") = num_nodes, Rcpp::Named("num_edges") = num_edges,
        Rcpp::Named("num_trees") = num_trees, Rcpp::Named("num_sites") = num_sites,
        Rcpp::Named("num_mutations") = num_mutations,
        Rcpp::Named("sequence_length") = sequence_length, Rcpp::Named("time_units") = time_units,
        Rcpp::Named("min_time") = min_time, Rcpp::Named("max_time") = max_time);
}

Rcpp::List tc_ptr_summary(SEXP tc) {
    const rmx_table_collection_t *tables = tables_of(tc, "tc_ptr_summary");
    // Unlike the tree-sequence summary, the units are read as a C string: up to the first
    // NUL, in the native encoding.
    std::string units;
    // A std::string cannot be assigned from a null pointer, so unset units leave it empty and come
    // out as "".
    if (tables->time_units != nullptr) {
        units.assign(tables->time_units, tables->time_units_length);
    }
    Rcpp::RObject time_units = Rf_mkString(units.c_str());
    auto rows = [](rmx_size_t num_rows) { return static_cast<double>(num_rows); };
    // Samples, trees and the time range have no entries here, as they do in the tree-sequence
    // summary: the values come straight from the fields of the collection, which is read without
    // building any trees.
    return Rcpp::List::create(Rcpp::Named("num_provenances") = rows(tables->provenances.num_rows),
                              Rcpp::Named("num_populations") = rows(tables->populations.num_rows),
                              Rcpp::Named("num_migrations") = rows(tables->migrations.num_rows),
                              Rcpp::Named("num_individuals") = rows(tables->individuals.num_rows),
                              Rcpp::Named("num_nodes") = rows(tables->nodes.num_rows),
                              Rcpp::Named("num_edges") = rows(tables->edges.num_rows),
                              Rcpp::Named("num_sites") = rows(tables->sites.num_rows),
                              Rcpp::Named("num_mutations") = rows(tables->mutations.num_rows),
                              Rcpp::Named("sequence_length") = tables->sequence_length,
                              Rcpp::Named("time_units") = time_units);
}

Rcpp::List ts_ptr_metadata_length(SEXP ts) {
    // Reads the tree sequence's own tables, so both metadata-length operations share one helper
    // and differ only in the name of the first entry.
    return metadata_lengths("ts", treeseq_of(ts, "ts_ptr_metadata_length")->tables);
}

Rcpp::List tc_ptr_metadata_length(SEXP tc) {
    return metadata_lengths("tc", tables_of(tc, "tc_ptr_metadata_length"));
}
