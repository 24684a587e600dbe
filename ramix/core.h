/* Core services of the ramix genealogy library: scalar types, option bits, the error
 * catalogue, allocation wrappers and the small data structures the rest of the library is
 * built on (block allocator, AVL tree of integers, bit set), plus sorted search, decimal
 * rounding, UUIDs and the debug stream. Valid C99 and C++. */
#ifndef RAMIX_CORE_H
#define RAMIX_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RMX_API __attribute__((visibility("default")))
#define RMX_NORETURN __attribute__((noreturn))

/* Library version. */
#define RMX_VERSION_MAJOR 1
#define RMX_VERSION_MINOR 3
#define RMX_VERSION_PATCH 0

typedef struct {
    int major;
    int minor;
    int patch;
} rmx_version_t;

RMX_API rmx_version_t rmx_version(void);

/* ------------------------------------------------------------------ scalar types */

typedef int32_t rmx_id_t;
typedef uint64_t rmx_size_t;
typedef uint32_t rmx_flags_t;
typedef bool rmx_bool_t;

#define RMX_NULL ((rmx_id_t)-1)

#define RMX_MAX_ID INT32_MAX
#define RMX_MAX_SIZE UINT64_MAX

/* The unknown mutation time: a quiet NaN whose payload spells "ramix!". It is identified
 * by its bits (rmx_is_unknown_time), never by comparison. */
#define RMX_UNKNOWN_TIME_BITS UINT64_C(0x7FF872616D697821)
#if defined(__GNUC__) || defined(__clang__)
/* __builtin_nan sets the quiet bit itself and takes the remaining 51 payload bits. */
#define RMX_UNKNOWN_TIME (__builtin_nan("0x72616D697821"))
#else
#define RMX_UNKNOWN_TIME (rmx_unknown_time())
#endif

/* The same value as a function, for callers that cannot use the builtin. */
RMX_API double rmx_unknown_time(void);

/* ------------------------------------------------------------------ option bits */

/* Shared by every copy operation: the destination is initialised already. */
#define RMX_NO_INIT (1u << 30)
/* Operations that honour it print their internal state to the debug stream. */
#define RMX_DEBUG (1u << 31)

/* ------------------------------------------------------------------ error codes */

/* A null where a function needs a pointer (an input it reads, an output it writes, a
 * non-empty array) gives RMX_ERR_BAD_PARAM_VALUE, checked ahead of the other arguments. */

#define RMX_ERR_GENERIC (-1)
#define RMX_ERR_NO_MEMORY (-2)
#define RMX_ERR_IO (-3)
#define RMX_ERR_BAD_PARAM_VALUE (-4)
#define RMX_ERR_BUFFER_OVERFLOW (-5)
#define RMX_ERR_UNSUPPORTED_OPERATION (-6)
#define RMX_ERR_GENERATE_UUID (-7)
#define RMX_ERR_EOF (-8)

/* File format */
#define RMX_ERR_FILE_FORMAT (-100)
#define RMX_ERR_FILE_VERSION_TOO_OLD (-101)
#define RMX_ERR_FILE_VERSION_TOO_NEW (-102)
#define RMX_ERR_REQUIRED_COL_NOT_FOUND (-103)
#define RMX_ERR_BOTH_COLUMNS_REQUIRED (-104)
#define RMX_ERR_BAD_COLUMN_TYPE (-105)

/* Bounds and offsets */
#define RMX_ERR_BAD_OFFSET (-200)
#define RMX_ERR_SEEK_OUT_OF_BOUNDS (-201)
#define RMX_ERR_NODE_OUT_OF_BOUNDS (-202)
#define RMX_ERR_EDGE_OUT_OF_BOUNDS (-203)
#define RMX_ERR_POPULATION_OUT_OF_BOUNDS (-204)
#define RMX_ERR_SITE_OUT_OF_BOUNDS (-205)
#define RMX_ERR_MUTATION_OUT_OF_BOUNDS (-206)
#define RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS (-207)
#define RMX_ERR_MIGRATION_OUT_OF_BOUNDS (-208)
#define RMX_ERR_PROVENANCE_OUT_OF_BOUNDS (-209)
#define RMX_ERR_TIME_NONFINITE (-210)
#define RMX_ERR_GENOME_COORDS_NONFINITE (-211)
#define RMX_ERR_KEEP_ROWS_MAP_TO_DELETED (-212)
#define RMX_ERR_POSITION_OUT_OF_BOUNDS (-213)

/* Edges */
#define RMX_ERR_NULL_PARENT (-300)
#define RMX_ERR_NULL_CHILD (-301)
#define RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME (-302)
#define RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS (-303)
#define RMX_ERR_EDGES_NOT_SORTED_CHILD (-304)
#define RMX_ERR_EDGES_NOT_SORTED_LEFT (-305)
#define RMX_ERR_BAD_NODE_TIME_ORDERING (-306)
#define RMX_ERR_BAD_EDGE_INTERVAL (-307)
#define RMX_ERR_DUPLICATE_EDGES (-308)
#define RMX_ERR_RIGHT_GREATER_SEQ_LENGTH (-309)
#define RMX_ERR_LEFT_LESS_ZERO (-310)
#define RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN (-311)
#define RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA (-312)

/* Sites */
#define RMX_ERR_UNSORTED_SITES (-400)
#define RMX_ERR_DUPLICATE_SITE_POSITION (-401)
#define RMX_ERR_BAD_SITE_POSITION (-402)

/* Mutations */
#define RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE (-500)
#define RMX_ERR_MUTATION_PARENT_EQUAL (-501)
#define RMX_ERR_MUTATION_PARENT_AFTER_CHILD (-502)
#define RMX_ERR_MUTATION_PARENT_INCONSISTENT (-503)
#define RMX_ERR_UNSORTED_MUTATIONS (-504)
#define RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE (-506)
#define RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION (-507)
#define RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE (-508)
#define RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN (-509)
#define RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME (-510)
#define RMX_ERR_BAD_MUTATION_PARENT (-511)

/* Migrations */
#define RMX_ERR_UNSORTED_MIGRATIONS (-550)

/* Samples */
#define RMX_ERR_DUPLICATE_SAMPLE (-600)
#define RMX_ERR_BAD_SAMPLES (-601)

/* Table collection */
#define RMX_ERR_BAD_TABLE_POSITION (-700)
#define RMX_ERR_BAD_SEQUENCE_LENGTH (-701)
#define RMX_ERR_TABLES_NOT_INDEXED (-702)
#define RMX_ERR_TABLE_OVERFLOW (-703)
#define RMX_ERR_COLUMN_OVERFLOW (-704)
#define RMX_ERR_TREE_OVERFLOW (-705)
#define RMX_ERR_METADATA_DISABLED (-706)
#define RMX_ERR_TABLES_BAD_INDEXES (-707)

/* Limitations */
#define RMX_ERR_ONLY_INFINITE_SITES (-800)
#define RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED (-801)
#define RMX_ERR_SORT_MIGRATIONS_NOT_SUPPORTED (-802)
#define RMX_ERR_SORT_OFFSET_NOT_SUPPORTED (-803)
#define RMX_ERR_NONBINARY_MUTATIONS_UNSUPPORTED (-804)
#define RMX_ERR_MIGRATIONS_NOT_SUPPORTED (-805)
#define RMX_ERR_CANNOT_EXTEND_FROM_SELF (-806)
#define RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED (-807)
#define RMX_ERR_VARIANT_CANT_DECODE_COPY (-808)
#define RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA (-809)
#define RMX_ERR_UNDEFINED_NONBINARY (-810)
#define RMX_ERR_UNDEFINED_MULTIROOT (-811)

/* Statistics */
#define RMX_ERR_BAD_NUM_WINDOWS (-900)
#define RMX_ERR_BAD_WINDOWS (-901)
#define RMX_ERR_MULTIPLE_STAT_MODES (-902)
#define RMX_ERR_BAD_STATE_DIMS (-903)
#define RMX_ERR_BAD_RESULT_DIMS (-904)
#define RMX_ERR_INSUFFICIENT_SAMPLE_SETS (-905)
#define RMX_ERR_INSUFFICIENT_INDEX_TUPLES (-906)
#define RMX_ERR_BAD_SAMPLE_SET_INDEX (-907)
#define RMX_ERR_EMPTY_SAMPLE_SET (-908)
#define RMX_ERR_UNSUPPORTED_STAT_MODE (-909)
#define RMX_ERR_TIME_UNCALIBRATED (-910)
#define RMX_ERR_STAT_POLARISED_UNSUPPORTED (-911)
#define RMX_ERR_STAT_SPAN_NORMALISE_UNSUPPORTED (-912)
#define RMX_ERR_INSUFFICIENT_WEIGHTS (-913)
#define RMX_ERR_BAD_NODE_BIN_MAP (-914)
#define RMX_ERR_BAD_NODE_BIN_MAP_DIM (-915)
#define RMX_ERR_BAD_QUANTILES (-916)
#define RMX_ERR_UNSORTED_TIMES (-917)
#define RMX_ERR_STAT_UNSORTED_POSITIONS (-918)
#define RMX_ERR_STAT_DUPLICATE_POSITIONS (-919)
#define RMX_ERR_STAT_UNSORTED_SITES (-920)
#define RMX_ERR_STAT_DUPLICATE_SITES (-921)
#define RMX_ERR_BAD_TIME_WINDOWS_DIM (-922)
#define RMX_ERR_BAD_SAMPLE_PAIR_TIMES (-923)
#define RMX_ERR_BAD_TIME_WINDOWS (-924)
#define RMX_ERR_BAD_TIME_WINDOWS_END (-925)
#define RMX_ERR_BAD_NODE_TIME_WINDOW (-926)

/* Genotypes */
#define RMX_ERR_GENOTYPES_ALL_MISSING (-1000)
#define RMX_ERR_BAD_GENOTYPE (-1001)
#define RMX_ERR_BAD_ANCESTRAL_STATE (-1002)

/* Variants */
#define RMX_ERR_MUST_IMPUTE_NON_SAMPLES (-1100)
#define RMX_ERR_ALLELE_NOT_FOUND (-1101)
#define RMX_ERR_TOO_MANY_ALLELES (-1102)
#define RMX_ERR_ZERO_ALLELES (-1103)
#define RMX_ERR_BAD_ALLELE_LENGTH (-1104)
#define RMX_ERR_MISSING_CHAR_COLLISION (-1105)

/* Tree comparison */
#define RMX_ERR_SAMPLE_SIZE_MISMATCH (-1200)
#define RMX_ERR_SAMPLES_NOT_EQUAL (-1201)
#define RMX_ERR_MULTIPLE_ROOTS (-1202)
#define RMX_ERR_UNARY_NODES (-1203)
#define RMX_ERR_SEQUENCE_LENGTH_MISMATCH (-1204)
#define RMX_ERR_NO_SAMPLE_LISTS (-1205)

/* Haplotype matching */
#define RMX_ERR_NULL_VITERBI_MATRIX (-1300)
#define RMX_ERR_MATCH_IMPOSSIBLE (-1301)
#define RMX_ERR_BAD_COMPRESSED_MATRIX_NODE (-1302)
#define RMX_ERR_TOO_MANY_VALUES (-1303)

/* Union */
#define RMX_ERR_UNION_BAD_MAP (-1400)
#define RMX_ERR_UNION_DIFF_HISTORIES (-1401)

/* Identity by descent */
#define RMX_ERR_SAME_NODES_IN_PAIR (-1500)
#define RMX_ERR_IBD_PAIRS_NOT_STORED (-1501)
#define RMX_ERR_IBD_SEGMENTS_NOT_STORED (-1502)

/* Simplify */
#define RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE (-1600)

/* Individuals */
#define RMX_ERR_UNSORTED_INDIVIDUALS (-1700)
#define RMX_ERR_INDIVIDUAL_SELF_PARENT (-1701)
#define RMX_ERR_INDIVIDUAL_PARENT_CYCLE (-1702)
#define RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH (-1703)
#define RMX_ERR_INDIVIDUAL_TIME_MISMATCH (-1704)

/* Haplotype extension */
#define RMX_ERR_EXTEND_EDGES_BAD_MAXITER (-1800)

/* A constant, never-freed message for any code. Store codes folded with
 * rmx_set_cvl_error render with the store's own text. */
RMX_API const char *rmx_strerror(int err);

/* Store error codes travel inside the library's error space with bit 14 toggled
 * (every native code from -1 to -16384 has it set); the store's I/O error becomes
 * RMX_ERR_IO. */
RMX_API int rmx_set_cvl_error(int cvl_error);
RMX_API bool rmx_is_cvl_error(int err);
RMX_API int rmx_get_cvl_error(int err);

RMX_API bool rmx_is_unknown_time(double val);
RMX_API bool rmx_isnan(double val);
RMX_API bool rmx_isfinite(double val);

/* ------------------------------------------------------------------ diagnostics */

/* Internal consistency checks. A failed check reports "Bug detected in <unit> at line
 * <line>. <RMX_BUG_REPORT_TEXT>" through the host's fatal routine and never returns.
 * A source defines RMX_UNIT (its path, e.g. "ramix/tables") before using
 * rmx_bug_assert, or names the unit explicitly with rmx_bug_assert_unit. */
#define RMX_BUG_REPORT_URL "https://github.com/ramix-dev/ramix/issues"
#define RMX_BUG_REPORT_TEXT                                                                        \
    "If you are using ramix directly please open an issue on GitHub, ideally with a "              \
    "reproducible example. (" RMX_BUG_REPORT_URL ") If you are using software that uses "          \
    "ramix, please report an issue to that software's issue tracker, at least initially."

RMX_API void rmx_bug_assert_failed(const char *unit, int line) RMX_NORETURN;
/* As rmx_bug_assert_failed, and also records the source file that failed, so that a host able
 * to show more than the message (the stderr host) can point at the exact file: a unit such as
 * "ramix/tables" spans several files. The message text is the same. */
RMX_API void rmx_bug_assert_failed_at(const char *unit, int line, const char *file) RMX_NORETURN;

#define rmx_bug_assert_unit(unit, condition)                                                       \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            rmx_bug_assert_failed_at((unit), __LINE__, __FILE__);                                  \
        }                                                                                          \
    } while (0)

#define rmx_bug_assert(condition) rmx_bug_assert_unit(RMX_UNIT, condition)

/* Error tracing is compiled out: the hook yields its argument and records nothing. */
#define rmx_trace_error(err) (err)
RMX_API int rmx_trace_errors_defined(void);

/* ------------------------------------------------------------------ memory */

/* malloc-backed: anything obtained here may be released with rmx_free or free. A zero-size
 * request still yields a unique non-null pointer; null always means out of memory. */
RMX_API void *rmx_malloc(size_t size);
RMX_API void *rmx_calloc(size_t count, size_t size);
/* A zero size is a bug (the buffer is never freed through here). */
RMX_API void *rmx_realloc(void *ptr, size_t size);
RMX_API void rmx_free(void *ptr);
/* Takes the address of a pointer: frees the buffer and nulls the pointer. */
RMX_API void __rmx_safe_free(void *ptr_address);
#define rmx_safe_free(pointer) __rmx_safe_free(&(pointer))

#define rmx_memset memset
#define rmx_memcpy memcpy
#define rmx_memmove memmove
#define rmx_memcmp memcmp

/* ------------------------------------------------------------------ block allocator */

/* Bump allocation of many small records from fixed-size chunks; released only as a
 * whole (reset keeps the chunks for reuse, free returns them). Requests are not aligned:
 * callers that need alignment request multiples of it. */
typedef struct {
    size_t chunk_size;
    size_t top;
    size_t current_chunk;
    size_t total_size;
    size_t total_allocated;
    size_t num_chunks;
    char **mem_chunks;
} rmx_blkalloc_t;

RMX_API int rmx_blkalloc_init(rmx_blkalloc_t *self, size_t chunk_size);
RMX_API void *rmx_blkalloc_get(rmx_blkalloc_t *self, size_t size);
RMX_API void rmx_blkalloc_reset(rmx_blkalloc_t *self);
RMX_API void rmx_blkalloc_free(rmx_blkalloc_t *self);
RMX_API void rmx_blkalloc_print_state(const rmx_blkalloc_t *self, FILE *out);

/* ------------------------------------------------------------------ AVL tree */

/* Nodes belong to the caller; the tree only links them. */
typedef struct rmx_avl_node_int_t {
    int64_t key;
    void *value;
    struct rmx_avl_node_int_t *llink;
    struct rmx_avl_node_int_t *rlink;
    int32_t balance;
} rmx_avl_node_int_t;

typedef struct {
    rmx_avl_node_int_t head; /* sentinel: head.rlink is the root */
    size_t size;
    size_t height;
} rmx_avl_tree_int_t;

RMX_API int rmx_avl_tree_int_init(rmx_avl_tree_int_t *self);
RMX_API int rmx_avl_tree_int_free(rmx_avl_tree_int_t *self);
RMX_API rmx_avl_node_int_t *rmx_avl_tree_int_get_root(const rmx_avl_tree_int_t *self);
RMX_API rmx_avl_node_int_t *rmx_avl_tree_int_search(const rmx_avl_tree_int_t *self, int64_t key);
/* 0 when linked in; 1 when the key is present already (the node is then unused). */
RMX_API int rmx_avl_tree_int_insert(rmx_avl_tree_int_t *self, rmx_avl_node_int_t *node);
/* Writes the size node pointers in ascending key order. */
RMX_API int rmx_avl_tree_int_ordered_nodes(const rmx_avl_tree_int_t *self,
                                           rmx_avl_node_int_t **out);
RMX_API void rmx_avl_tree_int_print_state(const rmx_avl_tree_int_t *self, FILE *out);

/* ------------------------------------------------------------------ bit set */

/* len rows of num_bits bits, each row in row_len consecutive 32-bit words. Operations on
 * two sets use the first set's row_len. */
typedef struct {
    size_t row_len;
    size_t len;
    uint32_t *data;
} rmx_bitset_t;

RMX_API int rmx_bitset_init(rmx_bitset_t *self, size_t num_bits, size_t length);
RMX_API void rmx_bitset_free(rmx_bitset_t *self);
RMX_API void rmx_bitset_set_bit(rmx_bitset_t *self, rmx_size_t row, uint32_t bit);
RMX_API bool rmx_bitset_contains(const rmx_bitset_t *self, rmx_size_t row, uint32_t bit);
RMX_API rmx_size_t rmx_bitset_count(const rmx_bitset_t *self, rmx_size_t row);
RMX_API void rmx_bitset_get_items(const rmx_bitset_t *self, rmx_size_t row, rmx_id_t *items,
                                  rmx_size_t *num_items);
/* Row 0 of out becomes row_a of a AND row_b of b. */
RMX_API void rmx_bitset_intersect(const rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b,
                                  rmx_size_t row_b, rmx_bitset_t *out);
RMX_API void rmx_bitset_subtract(rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b,
                                 rmx_size_t row_b);
RMX_API void rmx_bitset_union(rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b,
                              rmx_size_t row_b);

/* ------------------------------------------------------------------ other utilities */

/* In values sorted non-decreasingly: the index of the last element equal to x, else the
 * index of the first element greater than x (size if none). */
RMX_API rmx_size_t rmx_search_sorted(const double *values, rmx_size_t size, double x);

/* x rounded to digits decimal places, halves to even; more than 21 digits returns x. */
RMX_API double rmx_round(double x, uint32_t digits);

#define RMX_UUID_SIZE 36
/* Writes 36 characters and a NUL into dest (at least 37 bytes). */
RMX_API int rmx_generate_uuid(char *dest, rmx_flags_t options);

/* ------------------------------------------------------------------ file output */

/* The one way the library and its callers write a file. A regular file (or a name that does
 * not exist yet) is written through a temporary file in the same directory, which is flushed
 * to disk and renamed over the name only by rmx_output_commit: a failure or an interrupt
 * leaves whatever the name held as it was. A device, a FIFO, or a name of a descriptor that
 * is already open (/dev/stdout, /proc/self/fd/N) is written in place and never removed. A
 * symbolic link is followed: its target is replaced and the link stays. The fields other
 * than stream are private. */
typedef struct {
    /* Where the bytes go while the output is open; NULL otherwise. */
    FILE *stream;
    char *temporary;  /* NULL when written in place */
    char *target;     /* the name the temporary takes on commit */
    int registration; /* 1 + the slot of the temporary among those removed on a signal */
    bool borrowed;    /* stream belongs to the caller (rmx_output_open_stream) */
} rmx_output_t;

/* Opens an output on path; self needs no initialisation. RMX_ERR_IO with errno set, or
 * RMX_ERR_NO_MEMORY. Pass self to rmx_output_commit or rmx_output_abandon exactly once,
 * whatever this returns. */
RMX_API int rmx_output_open(rmx_output_t *self, const char *path);
/* An output onto a stream the caller keeps (standard output, say): written in place, flushed
 * on commit and never closed. */
RMX_API int rmx_output_open_stream(rmx_output_t *self, FILE *stream);
/* Flushes the stream and, for a temporary, syncs it and renames it over the target. On
 * failure, RMX_ERR_IO with errno set, and the temporary is removed. */
RMX_API int rmx_output_commit(rmx_output_t *self);
/* Closes the output and removes its temporary, keeping errno; safe on a zeroed record and on
 * one already committed or abandoned. */
RMX_API void rmx_output_abandon(rmx_output_t *self);
/* Removes the temporary of every output of the process that is open. Async-signal-safe: for
 * a handler of SIGINT or SIGTERM that then ends the process. */
RMX_API void rmx_output_remove_temporaries(void);

/* The process-wide stream that print_state output is usually sent to; the null device
 * until set. */
RMX_API extern FILE *_rmx_debug_stream;
RMX_API void rmx_set_debug_stream(FILE *f);
RMX_API FILE *rmx_get_debug_stream(void);

#ifdef __cplusplus
}
#endif

#endif
