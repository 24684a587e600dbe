// The error catalogue and the folding of store errors into the library's code space.
#include "ramix/core.h"

#include "colvault/colvault.h"

#include <cerrno>
#include <cstring>

namespace {

// Store codes are small negatives that collide with ours; they travel with this bit
// toggled. Every native code from -1 to -16384 has it set.
constexpr int kCvlErrorBit = 1 << 14;
// The store's own I/O code, as the store returns it and before any bit is toggled. It is singled
// out because rmx_set_cvl_error turns it into RMX_ERR_IO instead of a tagged code, so an I/O
// failure looks the same to callers whether the store or this library hit it. The value is spelled
// out here rather than taken from a named store constant, so it has to be kept equal to the
// store's code by hand; if the two drifted apart, I/O failures would travel as ordinary tagged
// codes and lose their errno text.
constexpr int kCvlErrIo = -2;

// One row of the catalogue that rmx_strerror scans. Rows are constant data built from string
// literals, so nothing here is allocated or freed, and a text handed out from a row stays valid
// for the life of the program.
struct Message {
    // The native code exactly as functions return it, without any toggling. Failure codes must lie
    // between -1 and -16384: a code such as -16385 has bit 14 clear, so rmx_strerror would send it
    // to the store as -1 and never reach its row. Codes should also be unique, since the scan
    // stops at the first match and a second row with the same code would be unreachable.
    int code;
    // Text returned to callers as it is, with no formatting step, so it cannot hold placeholders.
    // Failure texts carry the symbolic name in parentheses, which lets a user's report be matched
    // to a code; new rows should keep to that.
    const char *text;
};

// RMX_ERR_IO is rendered from errno and so is not listed.
constexpr Message messages[] = {
    {0, "Normal exit condition. This is not an error!"},
    {RMX_ERR_GENERIC, "Generic error; please file a bug report. (RMX_ERR_GENERIC)"},
    {RMX_ERR_NO_MEMORY, "Out of memory. (RMX_ERR_NO_MEMORY)"},
    {RMX_ERR_BAD_PARAM_VALUE, "Bad parameter value provided. (RMX_ERR_BAD_PARAM_VALUE)"},
    {RMX_ERR_BUFFER_OVERFLOW, "Supplied buffer is too small. (RMX_ERR_BUFFER_OVERFLOW)"},
    {RMX_ERR_UNSUPPORTED_OPERATION, "Operation cannot be performed in current configuration. "
                                    "(RMX_ERR_UNSUPPORTED_OPERATION)"},
    {RMX_ERR_GENERATE_UUID, "Error generating UUID. (RMX_ERR_GENERATE_UUID)"},
    {RMX_ERR_EOF, "End of file. (RMX_ERR_EOF)"},

    {RMX_ERR_FILE_FORMAT, "File format error. (RMX_ERR_FILE_FORMAT)"},
    {RMX_ERR_FILE_VERSION_TOO_OLD,
     "ramix file version too old. Please upgrade using the 'ramix upgrade' command from "
     "ramix version<0.6.2. (RMX_ERR_FILE_VERSION_TOO_OLD)"},
    {RMX_ERR_FILE_VERSION_TOO_NEW, "ramix file version is too new for this instance. Please "
                                   "upgrade ramix to the latest version. "
                                   "(RMX_ERR_FILE_VERSION_TOO_NEW)"},
    {RMX_ERR_REQUIRED_COL_NOT_FOUND,
     "A required column was not found in the file. (RMX_ERR_REQUIRED_COL_NOT_FOUND)"},
    {RMX_ERR_BOTH_COLUMNS_REQUIRED,
     "Both columns in a related pair must be provided. (RMX_ERR_BOTH_COLUMNS_REQUIRED)"},
    {RMX_ERR_BAD_COLUMN_TYPE,
     "An incompatible type for a column was found in the file. (RMX_ERR_BAD_COLUMN_TYPE)"},

    {RMX_ERR_BAD_OFFSET, "Bad offset provided in input array. (RMX_ERR_BAD_OFFSET)"},
    {RMX_ERR_SEEK_OUT_OF_BOUNDS, "Tree seek position out of bounds. (RMX_ERR_SEEK_OUT_OF_BOUNDS)"},
    {RMX_ERR_NODE_OUT_OF_BOUNDS, "Node out of bounds. (RMX_ERR_NODE_OUT_OF_BOUNDS)"},
    {RMX_ERR_EDGE_OUT_OF_BOUNDS, "Edge out of bounds. (RMX_ERR_EDGE_OUT_OF_BOUNDS)"},
    {RMX_ERR_POPULATION_OUT_OF_BOUNDS,
     "Population out of bounds. (RMX_ERR_POPULATION_OUT_OF_BOUNDS)"},
    {RMX_ERR_SITE_OUT_OF_BOUNDS, "Site out of bounds. (RMX_ERR_SITE_OUT_OF_BOUNDS)"},
    {RMX_ERR_MUTATION_OUT_OF_BOUNDS, "Mutation out of bounds. (RMX_ERR_MUTATION_OUT_OF_BOUNDS)"},
    {RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS,
     "Individual out of bounds. (RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS)"},
    {RMX_ERR_MIGRATION_OUT_OF_BOUNDS, "Migration out of bounds. (RMX_ERR_MIGRATION_OUT_OF_BOUNDS)"},
    {RMX_ERR_PROVENANCE_OUT_OF_BOUNDS,
     "Provenance out of bounds. (RMX_ERR_PROVENANCE_OUT_OF_BOUNDS)"},
    {RMX_ERR_TIME_NONFINITE, "Times must be finite. (RMX_ERR_TIME_NONFINITE)"},
    {RMX_ERR_GENOME_COORDS_NONFINITE,
     "Genome coordinates must be finite numbers. (RMX_ERR_GENOME_COORDS_NONFINITE)"},
    {RMX_ERR_KEEP_ROWS_MAP_TO_DELETED, "One of the kept rows in the table refers to a deleted "
                                       "row. (RMX_ERR_KEEP_ROWS_MAP_TO_DELETED)"},
    {RMX_ERR_POSITION_OUT_OF_BOUNDS, "Position out of bounds. (RMX_ERR_POSITION_OUT_OF_BOUNDS)"},

    {RMX_ERR_NULL_PARENT, "Edge parent is null. (RMX_ERR_NULL_PARENT)"},
    {RMX_ERR_NULL_CHILD, "Edge child is null. (RMX_ERR_NULL_CHILD)"},
    {RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME,
     "Edges must be listed in (time[parent], child, left) order; time[parent] order violated. "
     "(RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME)"},
    {RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS, "All edges for a given parent must be contiguous. "
                                          "(RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS)"},
    {RMX_ERR_EDGES_NOT_SORTED_CHILD,
     "Edges must be listed in (time[parent], child, left) order; child order violated. "
     "(RMX_ERR_EDGES_NOT_SORTED_CHILD)"},
    {RMX_ERR_EDGES_NOT_SORTED_LEFT,
     "Edges must be listed in (time[parent], child, left) order; left order violated. "
     "(RMX_ERR_EDGES_NOT_SORTED_LEFT)"},
    {RMX_ERR_BAD_NODE_TIME_ORDERING,
     "time[parent] must be greater than time[child]. (RMX_ERR_BAD_NODE_TIME_ORDERING)"},
    {RMX_ERR_BAD_EDGE_INTERVAL,
     "Bad edge interval where right <= left. (RMX_ERR_BAD_EDGE_INTERVAL)"},
    {RMX_ERR_DUPLICATE_EDGES, "Duplicate edges provided. (RMX_ERR_DUPLICATE_EDGES)"},
    {RMX_ERR_RIGHT_GREATER_SEQ_LENGTH,
     "Right coordinate > sequence length. (RMX_ERR_RIGHT_GREATER_SEQ_LENGTH)"},
    {RMX_ERR_LEFT_LESS_ZERO, "Left coordinate must be >= 0. (RMX_ERR_LEFT_LESS_ZERO)"},
    {RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN,
     "Bad edges: contradictory children for a given parent over an interval, or indexes need "
     "to be rebuilt. (RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN)"},
    {RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA,
     "Can't squash, flush, simplify or link ancestors with edges that have non-empty "
     "metadata. Removing the metadata from the edges will allow these operations to proceed. "
     "For example using tables.edges.drop_metadata() in the ramix Python API. "
     "(RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA)"},

    {RMX_ERR_UNSORTED_SITES,
     "Sites must be provided in strictly increasing position order. (RMX_ERR_UNSORTED_SITES)"},
    {RMX_ERR_DUPLICATE_SITE_POSITION,
     "Duplicate site positions. (RMX_ERR_DUPLICATE_SITE_POSITION)"},
    {RMX_ERR_BAD_SITE_POSITION,
     "Site positions must be between 0 and sequence_length. (RMX_ERR_BAD_SITE_POSITION)"},

    {RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE, "Specified parent mutation is at a different "
                                             "site. (RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE)"},
    {RMX_ERR_MUTATION_PARENT_EQUAL,
     "Parent mutation refers to itself. (RMX_ERR_MUTATION_PARENT_EQUAL)"},
    {RMX_ERR_MUTATION_PARENT_AFTER_CHILD,
     "Parent mutation ID must be < current ID. (RMX_ERR_MUTATION_PARENT_AFTER_CHILD)"},
    {RMX_ERR_MUTATION_PARENT_INCONSISTENT,
     "Mutation parent references form a loop. (RMX_ERR_MUTATION_PARENT_INCONSISTENT)"},
    {RMX_ERR_UNSORTED_MUTATIONS,
     "Mutations must be provided in non-decreasing site order and non-increasing time order "
     "within each site. (RMX_ERR_UNSORTED_MUTATIONS)"},
    {RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE,
     "A mutation's time must be >= the node time, or be marked as 'unknown'. "
     "(RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE)"},
    {RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION,
     "A mutation's time must be <= the parent mutation time (if known), or be marked as "
     "'unknown'. (RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION)"},
    {RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE,
     "A mutation's time must be < the parent node of the edge on which it occurs, or be "
     "marked as 'unknown'. (RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE)"},
    {RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN,
     "Mutation times must either be all marked 'unknown', or all be known values for any "
     "single site. (RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN)"},
    {RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME,
     "Some mutation times are marked 'unknown' for a method that requires no unknown times. "
     "(Use compute_mutation_times to add times?) (RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME)"},
    {RMX_ERR_BAD_MUTATION_PARENT,
     "A mutation's parent is not consistent with the topology of the tree. Use "
     "compute_mutation_parents to set the parents correctly.(RMX_ERR_BAD_MUTATION_PARENT)"},

    {RMX_ERR_UNSORTED_MIGRATIONS,
     "Migrations must be sorted by time. (RMX_ERR_UNSORTED_MIGRATIONS)"},

    {RMX_ERR_DUPLICATE_SAMPLE, "Duplicate sample value. (RMX_ERR_DUPLICATE_SAMPLE)"},
    {RMX_ERR_BAD_SAMPLES, "The nodes provided are not samples. (RMX_ERR_BAD_SAMPLES)"},

    {RMX_ERR_BAD_TABLE_POSITION,
     "Bad table position provided to truncate/reset. (RMX_ERR_BAD_TABLE_POSITION)"},
    {RMX_ERR_BAD_SEQUENCE_LENGTH, "Sequence length must be > 0. (RMX_ERR_BAD_SEQUENCE_LENGTH)"},
    {RMX_ERR_TABLES_NOT_INDEXED, "Table collection must be indexed. (RMX_ERR_TABLES_NOT_INDEXED)"},
    {RMX_ERR_TABLE_OVERFLOW,
     "Table too large; cannot allocate more than 2**31 rows. This error is often caused by a "
     "lack of simplification when simulating. (RMX_ERR_TABLE_OVERFLOW)"},
    {RMX_ERR_COLUMN_OVERFLOW,
     "Table column too large; cannot be more than 2**64 bytes. (RMX_ERR_COLUMN_OVERFLOW)"},
    {RMX_ERR_TREE_OVERFLOW, "Too many trees; cannot be more than 2**31. (RMX_ERR_TREE_OVERFLOW)"},
    {RMX_ERR_METADATA_DISABLED, "Metadata is disabled for this table, so cannot be set. "
                                "(RMX_ERR_METADATA_DISABLED)"},
    {RMX_ERR_TABLES_BAD_INDEXES, "Table collection indexes inconsistent: do they need to be "
                                 "rebuilt? (RMX_ERR_TABLES_BAD_INDEXES)"},

    {RMX_ERR_ONLY_INFINITE_SITES,
     "Only infinite sites mutations are supported for this operation, i.e. at most a single "
     "mutation per site. (RMX_ERR_ONLY_INFINITE_SITES)"},
    {RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED, "Migrations not currently supported by simplify. "
                                                "(RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED)"},
    {RMX_ERR_SORT_MIGRATIONS_NOT_SUPPORTED,
     "Migrations not currently supported by sort. (RMX_ERR_SORT_MIGRATIONS_NOT_SUPPORTED)"},
    {RMX_ERR_SORT_OFFSET_NOT_SUPPORTED,
     "Sort offsets for sites and mutations must be either 0 or the length of the respective "
     "tables. Intermediate values are not supported. (RMX_ERR_SORT_OFFSET_NOT_SUPPORTED)"},
    {RMX_ERR_NONBINARY_MUTATIONS_UNSUPPORTED,
     "Only binary mutations are supported for this operation. "
     "(RMX_ERR_NONBINARY_MUTATIONS_UNSUPPORTED)"},
    {RMX_ERR_MIGRATIONS_NOT_SUPPORTED, "Migrations not currently supported by this operation. "
                                       "(RMX_ERR_MIGRATIONS_NOT_SUPPORTED)"},
    {RMX_ERR_CANNOT_EXTEND_FROM_SELF,
     "Tables can only be extended using rows from a different table. "
     "(RMX_ERR_CANNOT_EXTEND_FROM_SELF)"},
    {RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED, "Silent mutations not supported by this operation. "
                                             "(RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED)"},
    {RMX_ERR_VARIANT_CANT_DECODE_COPY,
     "Can't decode a copy of a variant. (RMX_ERR_VARIANT_CANT_DECODE_COPY)"},
    {RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA,
     "A tree sequence can't take ownership of tables with RMX_NO_EDGE_METADATA. "
     "(RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA)"},
    {RMX_ERR_UNDEFINED_NONBINARY,
     "Operation undefined for nonbinary trees. (RMX_ERR_UNDEFINED_NONBINARY)"},
    {RMX_ERR_UNDEFINED_MULTIROOT,
     "Operation undefined for trees that are not singly-rooted. (RMX_ERR_UNDEFINED_MULTIROOT)"},

    {RMX_ERR_BAD_NUM_WINDOWS, "Must have at least one window, [0, L]. (RMX_ERR_BAD_NUM_WINDOWS)"},
    {RMX_ERR_BAD_WINDOWS, "Windows must be increasing list [0, ..., L]. (RMX_ERR_BAD_WINDOWS)"},
    {RMX_ERR_MULTIPLE_STAT_MODES,
     "Cannot specify more than one stats mode. (RMX_ERR_MULTIPLE_STAT_MODES)"},
    {RMX_ERR_BAD_STATE_DIMS, "Must have state dimension >= 1. (RMX_ERR_BAD_STATE_DIMS)"},
    {RMX_ERR_BAD_RESULT_DIMS, "Must have result dimension >= 1. (RMX_ERR_BAD_RESULT_DIMS)"},
    {RMX_ERR_INSUFFICIENT_SAMPLE_SETS,
     "Insufficient sample sets provided. (RMX_ERR_INSUFFICIENT_SAMPLE_SETS)"},
    {RMX_ERR_INSUFFICIENT_INDEX_TUPLES,
     "Insufficient sample set index tuples provided. (RMX_ERR_INSUFFICIENT_INDEX_TUPLES)"},
    {RMX_ERR_BAD_SAMPLE_SET_INDEX,
     "Sample set index out of bounds. (RMX_ERR_BAD_SAMPLE_SET_INDEX)"},
    {RMX_ERR_EMPTY_SAMPLE_SET, "Samples cannot be empty. (RMX_ERR_EMPTY_SAMPLE_SET)"},
    {RMX_ERR_UNSUPPORTED_STAT_MODE, "Requested statistics mode not supported for this method. "
                                    "(RMX_ERR_UNSUPPORTED_STAT_MODE)"},
    {RMX_ERR_TIME_UNCALIBRATED,
     "Statistics using branch lengths cannot be calculated when time_units is "
     "'uncalibrated'. (RMX_ERR_TIME_UNCALIBRATED)"},
    {RMX_ERR_STAT_POLARISED_UNSUPPORTED,
     "The RMX_STAT_POLARISED option is not supported by this statistic. "
     "(RMX_ERR_STAT_POLARISED_UNSUPPORTED)"},
    {RMX_ERR_STAT_SPAN_NORMALISE_UNSUPPORTED,
     "The RMX_STAT_SPAN_NORMALISE option is not supported by this statistic. "
     "(RMX_ERR_STAT_SPAN_NORMALISE_UNSUPPORTED)"},
    {RMX_ERR_INSUFFICIENT_WEIGHTS, "Insufficient weights provided (at least 1 required). "
                                   "(RMX_ERR_INSUFFICIENT_WEIGHTS)"},
    {RMX_ERR_BAD_NODE_BIN_MAP,
     "Node-to-bin map contains values less than RMX_NULL. (RMX_ERR_BAD_NODE_BIN_MAP)"},
    {RMX_ERR_BAD_NODE_BIN_MAP_DIM,
     "Maximum index in node-to-bin map is greater than the output dimension. "
     "(RMX_ERR_BAD_NODE_BIN_MAP_DIM)"},
    {RMX_ERR_BAD_QUANTILES, "Quantiles must be between 0 and 1 (inclusive) and strictly "
                            "increasing. (RMX_ERR_BAD_QUANTILES)"},
    {RMX_ERR_UNSORTED_TIMES, "Times must be strictly increasing. (RMX_ERR_UNSORTED_TIMES)"},
    {RMX_ERR_STAT_UNSORTED_POSITIONS,
     "The provided positions are not sorted in strictly increasing order. "
     "(RMX_ERR_STAT_UNSORTED_POSITIONS)"},
    {RMX_ERR_STAT_DUPLICATE_POSITIONS,
     "The provided positions contain duplicates. (RMX_ERR_STAT_DUPLICATE_POSITIONS)"},
    {RMX_ERR_STAT_UNSORTED_SITES,
     "The provided sites are not sorted in strictly increasing position order. "
     "(RMX_ERR_STAT_UNSORTED_SITES)"},
    {RMX_ERR_STAT_DUPLICATE_SITES,
     "The provided sites contain duplicated entries. (RMX_ERR_STAT_DUPLICATE_SITES)"},
    {RMX_ERR_BAD_TIME_WINDOWS_DIM,
     "Must have at least one time window. (RMX_ERR_BAD_TIME_WINDOWS_DIM)"},
    {RMX_ERR_BAD_SAMPLE_PAIR_TIMES,
     "All sample times must be equal to the start of first time window. "
     "(RMX_ERR_BAD_SAMPLE_PAIR_TIMES)"},
    {RMX_ERR_BAD_TIME_WINDOWS, "Time windows must start at zero and be strictly increasing. "
                               "(RMX_ERR_BAD_TIME_WINDOWS)"},
    {RMX_ERR_BAD_TIME_WINDOWS_END,
     "Time windows must end at infinity for this method. (RMX_ERR_BAD_TIME_WINDOWS_END)"},
    {RMX_ERR_BAD_NODE_TIME_WINDOW,
     "Node time does not fall within assigned time window. (RMX_ERR_BAD_NODE_TIME_WINDOW)"},

    {RMX_ERR_GENOTYPES_ALL_MISSING,
     "Must provide at least one non-missing genotype. (RMX_ERR_GENOTYPES_ALL_MISSING)"},
    {RMX_ERR_BAD_GENOTYPE, "Bad genotype value provided. (RMX_ERR_BAD_GENOTYPE)"},
    {RMX_ERR_BAD_ANCESTRAL_STATE, "Bad ancestral state specified. (RMX_ERR_BAD_ANCESTRAL_STATE)"},

    {RMX_ERR_MUST_IMPUTE_NON_SAMPLES,
     "Cannot generate genotypes for non-samples when isolated nodes are considered as "
     "missing. (RMX_ERR_MUST_IMPUTE_NON_SAMPLES)"},
    {RMX_ERR_ALLELE_NOT_FOUND, "An allele was not found in the user-specified allele map. "
                               "(RMX_ERR_ALLELE_NOT_FOUND)"},
    {RMX_ERR_TOO_MANY_ALLELES,
     "Cannot have more than 2147483647 alleles (RMX_ERR_TOO_MANY_ALLELES)"},
    {RMX_ERR_ZERO_ALLELES, "Must have at least one allele when specifying an allele map. "
                           "(RMX_ERR_ZERO_ALLELES)"},
    {RMX_ERR_BAD_ALLELE_LENGTH, "Alleles used when decoding alignments must have length one. "
                                "(RMX_ERR_BAD_ALLELE_LENGTH)"},
    {RMX_ERR_MISSING_CHAR_COLLISION,
     "Alleles used when decoding alignments must not match the missing data character. "
     "(RMX_ERR_MISSING_CHAR_COLLISION)"},

    {RMX_ERR_SAMPLE_SIZE_MISMATCH, "Cannot compare trees with different numbers of samples. "
                                   "(RMX_ERR_SAMPLE_SIZE_MISMATCH)"},
    {RMX_ERR_SAMPLES_NOT_EQUAL,
     "Samples must be identical in trees to compare. (RMX_ERR_SAMPLES_NOT_EQUAL)"},
    {RMX_ERR_MULTIPLE_ROOTS, "Trees with multiple roots not supported. (RMX_ERR_MULTIPLE_ROOTS)"},
    {RMX_ERR_UNARY_NODES,
     "Unsimplified trees with unary nodes are not supported. (RMX_ERR_UNARY_NODES)"},
    {RMX_ERR_SEQUENCE_LENGTH_MISMATCH,
     "Sequence lengths must be identical to compare. (RMX_ERR_SEQUENCE_LENGTH_MISMATCH)"},
    {RMX_ERR_NO_SAMPLE_LISTS,
     "The sample_lists option must be enabled on the tree to perform this operation. Pass the "
     "option to the constructor or method that created the tree. (RMX_ERR_NO_SAMPLE_LISTS)"},

    {RMX_ERR_NULL_VITERBI_MATRIX, "Viterbi matrix has not filled. (RMX_ERR_NULL_VITERBI_MATRIX)"},
    {RMX_ERR_MATCH_IMPOSSIBLE,
     "No matching haplotype exists with current parameters. (RMX_ERR_MATCH_IMPOSSIBLE)"},
    {RMX_ERR_BAD_COMPRESSED_MATRIX_NODE,
     "The compressed matrix contains a node that subtends no samples. "
     "(RMX_ERR_BAD_COMPRESSED_MATRIX_NODE)"},
    {RMX_ERR_TOO_MANY_VALUES, "Too many values to compress. (RMX_ERR_TOO_MANY_VALUES)"},

    {RMX_ERR_UNION_BAD_MAP,
     "Node map contains an entry of a node not present in this table collection. "
     "(RMX_ERR_UNION_BAD_MAP)"},
    {RMX_ERR_UNION_DIFF_HISTORIES,
     "Shared portions of the tree sequences are not equal. (RMX_ERR_UNION_DIFF_HISTORIES)"},

    {RMX_ERR_SAME_NODES_IN_PAIR,
     "Both nodes in the sample pair are the same. (RMX_ERR_SAME_NODES_IN_PAIR)"},
    {RMX_ERR_IBD_PAIRS_NOT_STORED,
     "The sample pairs are not stored by default in ibd_segments. Please add the "
     "RMX_IBD_STORE_PAIRS option flag if per-pair statistics are required. "
     "(RMX_ERR_IBD_PAIRS_NOT_STORED)"},
    {RMX_ERR_IBD_SEGMENTS_NOT_STORED,
     "All segments are not stored by default in ibd_segments. Please add the "
     "RMX_IBD_STORE_SEGMENTS option flag if they are required. "
     "(RMX_ERR_IBD_SEGMENTS_NOT_STORED)"},

    {RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE,
     "You cannot specify both RMX_SIMPLIFY_KEEP_UNARY and "
     "RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVDUALS. (RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE)"},

    {RMX_ERR_UNSORTED_INDIVIDUALS,
     "Individuals must be provided in an order where children are after their parent "
     "individuals (RMX_ERR_UNSORTED_INDIVIDUALS)"},
    {RMX_ERR_INDIVIDUAL_SELF_PARENT,
     "Individuals cannot be their own parents. (RMX_ERR_INDIVIDUAL_SELF_PARENT)"},
    {RMX_ERR_INDIVIDUAL_PARENT_CYCLE,
     "Individuals cannot be their own ancestor. (RMX_ERR_INDIVIDUAL_PARENT_CYCLE)"},
    {RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH,
     "Individual populations cannot be returned if an individual has nodes from more than "
     "one population. (RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH)"},
    {RMX_ERR_INDIVIDUAL_TIME_MISMATCH,
     "Individual times cannot be returned if an individual has nodes from more than one "
     "time. (RMX_ERR_INDIVIDUAL_TIME_MISMATCH)"},

    {RMX_ERR_EXTEND_EDGES_BAD_MAXITER,
     "Maximum number of iterations must be positive. (RMX_ERR_EXTEND_EDGES_BAD_MAXITER)"},
};

} // namespace

extern "C" {

// Turns a library return value into text in three steps whose order matters: tagged store codes go
// to the store's own catalogue, RMX_ERR_IO is rendered from errno, and what is left is looked up
// in the table. Callers must not free or modify the result. How long it stays valid depends on the
// branch: table texts are permanent, while system error texts are not, so a caller that wants to
// keep a message should copy it.
const char *rmx_strerror(int err) {
    // A clear bit 14 marks a store code, but zero has that bit clear too, so success has to be
    // excluded by hand; without the first test, 0 would reach the store as 16384 instead of
    // finding its row in the table. For example, -16389 has the bit clear and goes to the store,
    // while -5 has it set and carries on to the native lookup. Small positive numbers also pass
    // this test, so the function is meant for codes the library returned, not for arbitrary
    // integers.
    if (err != 0 && (err & kCvlErrorBit) == 0) {
        // Toggling the bit again restores the number the store knows: -16389 becomes -5. The text
        // then comes from the store, so its wording and lifetime are the store's and the table
        // below plays no part. The store's I/O code does not arrive here if it was folded by
        // rmx_set_cvl_error, because by then it is RMX_ERR_IO.
        return cvl_strerror(err ^ kCvlErrorBit);
    }
    // The code alone does not say what went wrong, so the detail is read from errno at the moment
    // of this call, not at the moment of failure. Code that runs between the failure and this call
    // must therefore leave errno alone or restore it, as the cleanup in rmx_output_abandon does.
    // An errno of 0 means no system call left a reason; the fixed text then avoids reporting an
    // I/O failure with the system's message for success. The check has to come before the scan,
    // because the table has no row for this code.
    if (err == RMX_ERR_IO) {
        // strerror's text stays valid until the next strerror call on this thread, which
        // is as long as callers keep any message of this kind.
        return errno != 0 ? std::strerror(errno) : "Unspecified IO error";
    }
    // A plain linear scan, so rows may be grouped by topic and need no numeric order. The cost
    // grows with the table, which matters little for a function called when an error is being
    // reported. Success is found here as well, through the row for 0.
    for (const Message &m : messages) {
        if (m.code == err) {
            return m.text;
        }
    }
    // Reached by a number with bit 14 set that has no row, such as a native code added to the
    // header but not to the table, or a positive value like 16384. Returning a fixed text means
    // this path does not yield a null pointer, so callers can print the result directly.
    return "Unknown error";
}

// Converts a failure code from the store into one this library can return, so that callers see a
// single code space. Call it with an actual failure only: passing 0 would give 16384, turning
// success into a nonzero value that rmx_is_cvl_error does not recognise as coming from the store.
// It must also be applied just once, since a second call would toggle the bit back and produce a
// number that reads as a native code.
int rmx_set_cvl_error(int cvl_error) {
    // This must be tested on the raw code, before the toggle: -2 would otherwise become -16386 and
    // be described by the store's catalogue rather than by errno. The folding is one way, so
    // afterwards nothing in the code tells a store I/O failure from one of the library's own.
    if (cvl_error == kCvlErrIo) {
        return RMX_ERR_IO;
    }
    // For codes from -1 to -16384 the bit is set, so the toggle clears it and in effect subtracts
    // 16384: -5 becomes -16389, outside the native range and still negative, so checks for a
    // result below zero keep working. A store code below that range would break the scheme; -16385
    // would come out as -1 and pass for a native error.
    return cvl_error ^ kCvlErrorBit;
}

// Tells whether a failure came from the store and still carries its tag. Check for failure first,
// because 0 also has the bit clear and gives true here. A store I/O failure gives false, since it
// was folded into RMX_ERR_IO, a native code.
bool rmx_is_cvl_error(int err) {
    return (err & kCvlErrorBit) == 0;
}

// Recovers the store's own number from a tagged code, for callers that need to compare it with
// store constants. Use it only on a nonzero code for which rmx_is_cvl_error holds: a native -5
// would come back as -16389, which is the tagged form and not a store code.
int rmx_get_cvl_error(int err) {
    // The toggle is its own inverse, so the same operation that tagged the code removes the tag:
    // -16389 gives back -5. It has to use the same bit as rmx_set_cvl_error and rmx_strerror,
    // which is why all of them share one constant.
    return err ^ kCvlErrorBit;
}

} // extern "C"
