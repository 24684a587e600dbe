// Core services: error catalogue and folding, special doubles, allocation wrappers and
// their failure switch, block allocator, AVL tree, bit set, sorted search, rounding, UUIDs,
// debug stream and the bug-assert hook.
#include "ramix/core.h"
#include "ramix/internal/buffer.h"

#include "colvault/colvault.h"
#include "colvault/fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// ------------------------------------------------------------------ error catalogue

struct NamedCode {
    // The numeric value, evaluated from the identifier given to NAMED, so it follows the header if
    // a code is renumbered.
    int code;
    // The identifier's own spelling, taken from the same macro argument as the value, so the two
    // can't drift apart.
    const char *name;
};

// The # operator stringizes its argument without expanding it, so the name stays the identifier
// even where that identifier is a macro for a number. Passing the argument through a helper macro
// first would allow it to be expanded and lose the name.
#define NAMED(code)                                                                                \
    { code, #code }
// Every named code; the IO code is rendered from errno and is checked separately.
const NamedCode named_codes[] = {
    NAMED(RMX_ERR_GENERIC),
    NAMED(RMX_ERR_NO_MEMORY),
    NAMED(RMX_ERR_BAD_PARAM_VALUE),
    NAMED(RMX_ERR_BUFFER_OVERFLOW),
    NAMED(RMX_ERR_UNSUPPORTED_OPERATION),
    NAMED(RMX_ERR_GENERATE_UUID),
    NAMED(RMX_ERR_EOF),
    NAMED(RMX_ERR_FILE_FORMAT),
    NAMED(RMX_ERR_FILE_VERSION_TOO_OLD),
    NAMED(RMX_ERR_FILE_VERSION_TOO_NEW),
    NAMED(RMX_ERR_REQUIRED_COL_NOT_FOUND),
    NAMED(RMX_ERR_BOTH_COLUMNS_REQUIRED),
    NAMED(RMX_ERR_BAD_COLUMN_TYPE),
    NAMED(RMX_ERR_BAD_OFFSET),
    NAMED(RMX_ERR_SEEK_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_NODE_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_EDGE_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_POPULATION_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_SITE_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_MUTATION_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_MIGRATION_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_PROVENANCE_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_TIME_NONFINITE),
    NAMED(RMX_ERR_GENOME_COORDS_NONFINITE),
    NAMED(RMX_ERR_KEEP_ROWS_MAP_TO_DELETED),
    NAMED(RMX_ERR_POSITION_OUT_OF_BOUNDS),
    NAMED(RMX_ERR_NULL_PARENT),
    NAMED(RMX_ERR_NULL_CHILD),
    NAMED(RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME),
    NAMED(RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS),
    NAMED(RMX_ERR_EDGES_NOT_SORTED_CHILD),
    NAMED(RMX_ERR_EDGES_NOT_SORTED_LEFT),
    NAMED(RMX_ERR_BAD_NODE_TIME_ORDERING),
    NAMED(RMX_ERR_BAD_EDGE_INTERVAL),
    NAMED(RMX_ERR_DUPLICATE_EDGES),
    NAMED(RMX_ERR_RIGHT_GREATER_SEQ_LENGTH),
    NAMED(RMX_ERR_LEFT_LESS_ZERO),
    NAMED(RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN),
    NAMED(RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA),
    NAMED(RMX_ERR_UNSORTED_SITES),
    NAMED(RMX_ERR_DUPLICATE_SITE_POSITION),
    NAMED(RMX_ERR_BAD_SITE_POSITION),
    NAMED(RMX_ERR_MUTATION_PARENT_DIFFERENT_SITE),
    NAMED(RMX_ERR_MUTATION_PARENT_EQUAL),
    NAMED(RMX_ERR_MUTATION_PARENT_AFTER_CHILD),
    NAMED(RMX_ERR_MUTATION_PARENT_INCONSISTENT),
    NAMED(RMX_ERR_UNSORTED_MUTATIONS),
    NAMED(RMX_ERR_MUTATION_TIME_YOUNGER_THAN_NODE),
    NAMED(RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_MUTATION),
    NAMED(RMX_ERR_MUTATION_TIME_OLDER_THAN_PARENT_NODE),
    NAMED(RMX_ERR_MUTATION_TIME_HAS_BOTH_KNOWN_AND_UNKNOWN),
    NAMED(RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME),
    NAMED(RMX_ERR_BAD_MUTATION_PARENT),
    NAMED(RMX_ERR_UNSORTED_MIGRATIONS),
    NAMED(RMX_ERR_DUPLICATE_SAMPLE),
    NAMED(RMX_ERR_BAD_SAMPLES),
    NAMED(RMX_ERR_BAD_TABLE_POSITION),
    NAMED(RMX_ERR_BAD_SEQUENCE_LENGTH),
    NAMED(RMX_ERR_TABLES_NOT_INDEXED),
    NAMED(RMX_ERR_TABLE_OVERFLOW),
    NAMED(RMX_ERR_COLUMN_OVERFLOW),
    NAMED(RMX_ERR_TREE_OVERFLOW),
    NAMED(RMX_ERR_METADATA_DISABLED),
    NAMED(RMX_ERR_TABLES_BAD_INDEXES),
    NAMED(RMX_ERR_ONLY_INFINITE_SITES),
    NAMED(RMX_ERR_SIMPLIFY_MIGRATIONS_NOT_SUPPORTED),
    NAMED(RMX_ERR_SORT_MIGRATIONS_NOT_SUPPORTED),
    NAMED(RMX_ERR_SORT_OFFSET_NOT_SUPPORTED),
    NAMED(RMX_ERR_NONBINARY_MUTATIONS_UNSUPPORTED),
    NAMED(RMX_ERR_MIGRATIONS_NOT_SUPPORTED),
    NAMED(RMX_ERR_CANNOT_EXTEND_FROM_SELF),
    NAMED(RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED),
    NAMED(RMX_ERR_VARIANT_CANT_DECODE_COPY),
    NAMED(RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA),
    NAMED(RMX_ERR_UNDEFINED_NONBINARY),
    NAMED(RMX_ERR_UNDEFINED_MULTIROOT),
    NAMED(RMX_ERR_BAD_NUM_WINDOWS),
    NAMED(RMX_ERR_BAD_WINDOWS),
    NAMED(RMX_ERR_MULTIPLE_STAT_MODES),
    NAMED(RMX_ERR_BAD_STATE_DIMS),
    NAMED(RMX_ERR_BAD_RESULT_DIMS),
    NAMED(RMX_ERR_INSUFFICIENT_SAMPLE_SETS),
    NAMED(RMX_ERR_INSUFFICIENT_INDEX_TUPLES),
    NAMED(RMX_ERR_BAD_SAMPLE_SET_INDEX),
    NAMED(RMX_ERR_EMPTY_SAMPLE_SET),
    NAMED(RMX_ERR_UNSUPPORTED_STAT_MODE),
    NAMED(RMX_ERR_TIME_UNCALIBRATED),
    NAMED(RMX_ERR_STAT_POLARISED_UNSUPPORTED),
    NAMED(RMX_ERR_STAT_SPAN_NORMALISE_UNSUPPORTED),
    NAMED(RMX_ERR_INSUFFICIENT_WEIGHTS),
    NAMED(RMX_ERR_BAD_NODE_BIN_MAP),
    NAMED(RMX_ERR_BAD_NODE_BIN_MAP_DIM),
    NAMED(RMX_ERR_BAD_QUANTILES),
    NAMED(RMX_ERR_UNSORTED_TIMES),
    NAMED(RMX_ERR_STAT_UNSORTED_POSITIONS),
    NAMED(RMX_ERR_STAT_DUPLICATE_POSITIONS),
    NAMED(RMX_ERR_STAT_UNSORTED_SITES),
    NAMED(RMX_ERR_STAT_DUPLICATE_SITES),
    NAMED(RMX_ERR_BAD_TIME_WINDOWS_DIM),
    NAMED(RMX_ERR_BAD_SAMPLE_PAIR_TIMES),
    NAMED(RMX_ERR_BAD_TIME_WINDOWS),
    NAMED(RMX_ERR_BAD_TIME_WINDOWS_END),
    NAMED(RMX_ERR_BAD_NODE_TIME_WINDOW),
    NAMED(RMX_ERR_GENOTYPES_ALL_MISSING),
    NAMED(RMX_ERR_BAD_GENOTYPE),
    NAMED(RMX_ERR_BAD_ANCESTRAL_STATE),
    NAMED(RMX_ERR_MUST_IMPUTE_NON_SAMPLES),
    NAMED(RMX_ERR_ALLELE_NOT_FOUND),
    NAMED(RMX_ERR_TOO_MANY_ALLELES),
    NAMED(RMX_ERR_ZERO_ALLELES),
    NAMED(RMX_ERR_BAD_ALLELE_LENGTH),
    NAMED(RMX_ERR_MISSING_CHAR_COLLISION),
    NAMED(RMX_ERR_SAMPLE_SIZE_MISMATCH),
    NAMED(RMX_ERR_SAMPLES_NOT_EQUAL),
    NAMED(RMX_ERR_MULTIPLE_ROOTS),
    NAMED(RMX_ERR_UNARY_NODES),
    NAMED(RMX_ERR_SEQUENCE_LENGTH_MISMATCH),
    NAMED(RMX_ERR_NO_SAMPLE_LISTS),
    NAMED(RMX_ERR_NULL_VITERBI_MATRIX),
    NAMED(RMX_ERR_MATCH_IMPOSSIBLE),
    NAMED(RMX_ERR_BAD_COMPRESSED_MATRIX_NODE),
    NAMED(RMX_ERR_TOO_MANY_VALUES),
    NAMED(RMX_ERR_UNION_BAD_MAP),
    NAMED(RMX_ERR_UNION_DIFF_HISTORIES),
    NAMED(RMX_ERR_SAME_NODES_IN_PAIR),
    NAMED(RMX_ERR_IBD_PAIRS_NOT_STORED),
    NAMED(RMX_ERR_IBD_SEGMENTS_NOT_STORED),
    NAMED(RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE),
    NAMED(RMX_ERR_UNSORTED_INDIVIDUALS),
    NAMED(RMX_ERR_INDIVIDUAL_SELF_PARENT),
    NAMED(RMX_ERR_INDIVIDUAL_PARENT_CYCLE),
    NAMED(RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH),
    NAMED(RMX_ERR_INDIVIDUAL_TIME_MISMATCH),
    NAMED(RMX_ERR_EXTEND_EDGES_BAD_MAXITER),
};
#undef NAMED

// The length test must come first: with a tail longer than s, the unsigned subtraction would wrap
// to a huge position and compare would throw std::out_of_range. An empty tail matches any string.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ErrorCatalogue, EveryCodeNamesItselfAndCodesAreDistinct) {
    // Collects the codes met so far. insert().second is false for a value already present, which
    // is how a reused code shows up together with the name in the trace.
    std::set<int> seen;
    for (const auto &c : named_codes) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.code, 0);
        EXPECT_TRUE(seen.insert(c.code).second) << "code reused";
        // The library's own codes and folded store codes share one int, so the two ranges must
        // stay apart. A catalogue code taken for a store code would be rendered with the store's
        // text.
        EXPECT_FALSE(rmx_is_cvl_error(c.code));
        // Catches a message filed under the wrong code.
        std::string msg = rmx_strerror(c.code);
        // Both parentheses matter. With the closing one at the end of the message,
        // RMX_ERR_BAD_NODE_BIN_MAP can't be satisfied by the text of RMX_ERR_BAD_NODE_BIN_MAP_DIM,
        // and the opening one pins where the name starts.
        EXPECT_TRUE(ends_with(msg, std::string("(") + c.name + ")")) << msg;
    }
    EXPECT_EQ(seen.size(), sizeof(named_codes) / sizeof(named_codes[0]));
}

TEST(ErrorCatalogue, ExactTexts) {
    // The irregular ones (missing blank or period) and a sample of the rest.
    struct Case {
        // Written as a literal number rather than by name, so renumbering a code breaks this test.
        // The table loop above would accept the new number as long as it stays negative and
        // distinct.
        int code;
        // Compared in full, punctuation included: the text for -511, for instance, has no blank
        // before its parenthesis, and tidying it in the catalogue means changing it here too.
        const char *text;
    } cases[] = {
        {0, "Normal exit condition. This is not an error!"},
        {-1, "Generic error; please file a bug report. (RMX_ERR_GENERIC)"},
        {-2, "Out of memory. (RMX_ERR_NO_MEMORY)"},
        {-101, "ramix file version too old. Please upgrade using the 'ramix upgrade' command "
               "from ramix version<0.6.2. (RMX_ERR_FILE_VERSION_TOO_OLD)"},
        {-312, "Can't squash, flush, simplify or link ancestors with edges that have non-empty "
               "metadata. Removing the metadata from the edges will allow these operations to "
               "proceed. For example using tables.edges.drop_metadata() in the ramix Python "
               "API. (RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA)"},
        {-510, "Some mutation times are marked 'unknown' for a method that requires no unknown "
               "times. (Use compute_mutation_times to add times?) "
               "(RMX_ERR_DISALLOWED_UNKNOWN_MUTATION_TIME)"},
        {-511, "A mutation's parent is not consistent with the topology of the tree. Use "
               "compute_mutation_parents to set the parents correctly."
               "(RMX_ERR_BAD_MUTATION_PARENT)"},
        {-703, "Table too large; cannot allocate more than 2**31 rows. This error is often "
               "caused by a lack of simplification when simulating. (RMX_ERR_TABLE_OVERFLOW)"},
        {-1102, "Cannot have more than 2147483647 alleles (RMX_ERR_TOO_MANY_ALLELES)"},
        {-1600, "You cannot specify both RMX_SIMPLIFY_KEEP_UNARY and "
                "RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVDUALS. (RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE)"},
        {-1700, "Individuals must be provided in an order where children are after their "
                "parent individuals (RMX_ERR_UNSORTED_INDIVIDUALS)"},
        {-1800,
         "Maximum number of iterations must be positive. (RMX_ERR_EXTEND_EDGES_BAD_MAXITER)"},
        // Not in the catalogue (a gap, and a code between blocks).
        {-505, "Unknown error"},
        {-9, "Unknown error"},
        {-99, "Unknown error"},
        {-16384, "Unknown error"},
        // Bit 14 set but positive: not a store code, not ours.
        {0x4000, "Unknown error"},
        // Bit 14 clear: routed to the store, which knows none of these.
        {5, "Unknown error"},
        {-16385 - 100, "Unknown error"},
        {std::numeric_limits<int>::min(), "Unknown error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(rmx_strerror(c.code), c.text);
    }
}

TEST(ErrorCatalogue, IoErrorComesFromErrno) {
    // The text of RMX_ERR_IO depends on errno at the moment of the call, so errno is set right
    // before it. Zero means no cause is known and selects the fixed fallback text.
    errno = 0;
    EXPECT_STREQ(rmx_strerror(RMX_ERR_IO), "Unspecified IO error");
    errno = ENOENT;
    // Copied into a std::string because strerror may return a shared buffer that a later strerror
    // call overwrites. It also makes the next comparison one of text, not of pointers.
    std::string expected = std::strerror(ENOENT);
    EXPECT_EQ(rmx_strerror(RMX_ERR_IO), expected);
    errno = 0;
}

TEST(ErrorCatalogue, StoreCodesFoldAndRenderWithStoreText) {
    // Walks the store codes -1 to -15 and checks that folding is reversible, with the one
    // exception of -2.
    for (int e = -1; e >= -15; e--) {
        SCOPED_TRACE(e);
        int folded = rmx_set_cvl_error(e);
        // This code folds to the library's own IO error, so the original value is lost: the result
        // doesn't count as a store code, and unfolding it would make no sense. Hence the early
        // continue.
        if (e == -2) {
            // The store's I/O failure is reported like any other.
            EXPECT_EQ(folded, RMX_ERR_IO);
            EXPECT_FALSE(rmx_is_cvl_error(folded));
            continue;
        }
        // Folding shifts by 16384, so -1 becomes -16385 and -15 becomes -16399. The shift leaves
        // bit 14 clear in these results, whereas small negative codes such as -2 have it set,
        // which is what tells the two families apart.
        EXPECT_EQ(folded, e - 16384);
        EXPECT_TRUE(rmx_is_cvl_error(folded));
        EXPECT_EQ(rmx_get_cvl_error(folded), e);
        EXPECT_STREQ(rmx_strerror(folded), cvl_strerror(e));
        // No store code may land on one of ours.
        for (const auto &c : named_codes) {
            EXPECT_NE(folded, c.code);
        }
    }
    // The same mapping with its numbers written out: -11 - 16384 = -16395. These literals pin the
    // encoding itself, which a round trip alone would not do.
    EXPECT_EQ(rmx_set_cvl_error(-11), -16395);
    EXPECT_EQ(rmx_get_cvl_error(-16395), -11);
    EXPECT_STREQ(rmx_strerror(-16395), "Key not found");
    // The folded -4 keeps the store's wording, without the period and the code name that the
    // library's own -2 message carries. Callers can thus tell from the text which layer ran out of
    // memory.
    EXPECT_STREQ(rmx_strerror(rmx_set_cvl_error(-4)), "Out of memory");
}

// ------------------------------------------------------------------ special doubles

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof(b));
    return b;
}

// The inverse of bits(), used to build a NaN with a chosen payload that no ordinary literal would
// give.
double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof(x));
    return x;
}

TEST(SpecialDoubles, UnknownTimeIsExactlyItsBitPattern) {
    // The macro and the function must yield the same bits, since callers may use either to mark a
    // time as unknown.
    EXPECT_EQ(bits(RMX_UNKNOWN_TIME), UINT64_C(0x7FF872616D697821));
    EXPECT_EQ(bits(rmx_unknown_time()), UINT64_C(0x7FF872616D697821));
    // The low six bytes spell the library's name.
    uint64_t b = bits(RMX_UNKNOWN_TIME);
    std::string payload;
    // Takes the bytes from the highest of the six down: shift 40 gives 0x72, 'r', and shift 0
    // gives 0x21, '!'. The two bytes above them, 0x7FF8, hold the exponent and the quiet bit that
    // make the value a NaN.
    for (int shift = 40; shift >= 0; shift -= 8) {
        payload += static_cast<char>((b >> shift) & 0xFF);
    }
    EXPECT_EQ(payload, "ramix!");

    struct Case {
        double x;
        // Unknown is the narrowest class: it implies nan, and nan excludes finite. The negated
        // constant and the one with its lowest bit flipped differ from the marker by a single bit,
        // so both must be NaN yet not unknown. Infinities are neither NaN nor finite.
        bool unknown, nan, finite;
    } cases[] = {
        {RMX_UNKNOWN_TIME, true, true, false},
        {std::numeric_limits<double>::quiet_NaN(), false, true, false},
        {-RMX_UNKNOWN_TIME, false, true, false},
        {from_bits(RMX_UNKNOWN_TIME_BITS ^ 1), false, true, false},
        {std::numeric_limits<double>::infinity(), false, false, false},
        {-std::numeric_limits<double>::infinity(), false, false, false},
        {1.7976931348623157e308, false, false, true},
        {-1.7976931348623157e308, false, false, true},
        {0.0, false, false, true},
        {-0.0, false, false, true},
        {std::numeric_limits<double>::denorm_min(), false, false, true},
        {42.5, false, false, true},
    };
    for (const auto &c : cases) {
        // The trace prints the bits in hex because the various NaNs would look alike as decimal
        // numbers.
        SCOPED_TRACE(testing::Message() << std::hex << bits(c.x));
        EXPECT_EQ(rmx_is_unknown_time(c.x), c.unknown);
        EXPECT_EQ(rmx_isnan(c.x), c.nan);
        EXPECT_EQ(rmx_isfinite(c.x), c.finite);
    }
}

TEST(SpecialDoubles, UnknownTimeSurvivesCopiesThroughMemory) {
    // The marker depends on its payload, so filling and copying a vector must not turn it into
    // some other NaN. An equality test against RMX_UNKNOWN_TIME could not check this, as it is
    // false for NaNs.
    std::vector<double> times(4, RMX_UNKNOWN_TIME);
    std::vector<double> copy(times);
    for (double t : copy) {
        EXPECT_TRUE(rmx_is_unknown_time(t));
    }
}

// ------------------------------------------------------------------ memory

TEST(Memory, ZeroSizesGiveUniquePointersAndSafeFreeIsIdempotent) {
    // The C library may return null for a zero size, which callers would mistake for a failure.
    // The wrappers promise a real pointer instead, for calloc with either factor zero as well.
    void *a = rmx_malloc(0);
    void *b = rmx_malloc(0);
    void *c = rmx_calloc(0, 8);
    void *d = rmx_calloc(4, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(a, b);
    rmx_free(a);
    free(b); // malloc-backed: plain free is fine
    // The macro form takes the variable itself and sets it to null, which is what makes the second
    // call on c harmless.
    rmx_safe_free(c);
    EXPECT_EQ(c, nullptr);
    rmx_safe_free(c);
    // The function form takes the address of the pointer so that it can clear it. A null address
    // is accepted too and does nothing.
    __rmx_safe_free(&d);
    __rmx_safe_free(nullptr);
    EXPECT_EQ(d, nullptr);

    auto *z = static_cast<unsigned char *>(rmx_calloc(100, 3));
    ASSERT_NE(z, nullptr);
    // 100 elements of 3 bytes make 300 zeroed bytes. After growth to 1000 the same 300 must
    // survive, while the 700 new bytes have no defined content and are therefore not read.
    EXPECT_TRUE(std::all_of(z, z + 300, [](unsigned char x) { return x == 0; }));
    z = static_cast<unsigned char *>(rmx_realloc(z, 1000));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 300, [](unsigned char x) { return x == 0; }));
    rmx_free(z);
}

TEST(Memory, FailureSwitchReachesEveryWrapper) {
    // An argument of 1 makes the next allocation fail. The switch works once: after it has fired,
    // the rmx_malloc(8) below succeeds without being reset.
    cvl_fault_fail_nth_allocation(1);
    EXPECT_EQ(rmx_malloc(10), nullptr);
    EXPECT_TRUE(cvl_fault_fired());
    cvl_fault_fail_nth_allocation(1);
    EXPECT_EQ(rmx_calloc(10, 1), nullptr);
    void *p = rmx_malloc(8);
    ASSERT_NE(p, nullptr);
    cvl_fault_fail_nth_allocation(1);
    // The result is compared and not assigned to p. Assigning it would overwrite the last pointer
    // to the block, which a failed realloc leaves allocated.
    EXPECT_EQ(rmx_realloc(p, 64), nullptr); // p stays valid
    p = rmx_realloc(p, 64);
    ASSERT_NE(p, nullptr);
    rmx_free(p);

    // The third from now fails, the others succeed.
    cvl_fault_fail_nth_allocation(3);
    // The countdown runs 3, 2, 1, so x and y are served and z is null. That leaves two blocks to
    // free.
    void *x = rmx_malloc(1);
    void *y = rmx_malloc(1);
    void *z = rmx_malloc(1);
    EXPECT_NE(x, nullptr);
    EXPECT_NE(y, nullptr);
    EXPECT_EQ(z, nullptr);
    rmx_free(x);
    rmx_free(y);
}

TEST(Buffer, AllocationChecksSizeAndFailureSwitch) {
    rmx::Buffer<double> buf;
    // A quarter of the maximum count times sizeof(double), 8, is about twice the largest
    // rmx_size_t. The product would wrap, so the size has to be checked before multiplying, and
    // the error is the same as for a real shortage.
    EXPECT_EQ(buf.allocate(std::numeric_limits<rmx_size_t>::max() / 4), RMX_ERR_NO_MEMORY);
    EXPECT_FALSE(buf);
    cvl_fault_fail_nth_allocation(1);
    EXPECT_EQ(buf.allocate_zeroed(10), RMX_ERR_NO_MEMORY);
    ASSERT_EQ(buf.allocate_filled(5, 2.5), 0);
    EXPECT_EQ(buf.size(), 5u);
    EXPECT_EQ(buf[4], 2.5);
    cvl_fault_fail_nth_allocation(1);
    // A failed resize reports the error but keeps the old block and its size, so the caller can go
    // on using the buffer or retry, as the next resize does.
    EXPECT_EQ(buf.resize(50), RMX_ERR_NO_MEMORY);
    EXPECT_EQ(buf.size(), 5u); // untouched on failure
    ASSERT_EQ(buf.resize(50), 0);
    // Growth keeps the existing elements. What the 45 added ones contain is not promised here, so
    // no test should read them without writing them first.
    EXPECT_EQ(buf[0], 2.5);
    EXPECT_EQ(buf.resize(std::numeric_limits<rmx_size_t>::max()), RMX_ERR_NO_MEMORY);

    rmx::Buffer<int> empty;
    // A zero-length buffer still holds a real pointer, in line with the wrappers' rule for zero
    // sizes, so null keeps meaning that nothing is held.
    ASSERT_EQ(empty.allocate(0), 0);
    EXPECT_NE(empty.get(), nullptr);
    // release() hands ownership to the caller and leaves the buffer null. The block must then go
    // back through rmx_free, or it leaks.
    int *owned = empty.release();
    EXPECT_EQ(empty.get(), nullptr);
    rmx_free(owned);

    // Moving transfers the block and its size and leaves the source null, so the two destructors
    // can't free the same memory. Reading buf afterwards is deliberate.
    rmx::Buffer<double> moved(std::move(buf));
    EXPECT_EQ(moved.size(), 50u);
    EXPECT_EQ(buf.get(), nullptr);
}

// ------------------------------------------------------------------ bug assertion

TEST(BugAssertDeathTest, ReportsUnitLineAndAdvice) {
    // This style runs the death test in a freshly started process instead of one merely forked,
    // which matters if the parent has other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The condition is false on purpose. The leading ^ requires the report to be the first thing
    // on stderr, and the line is matched as digits since it moves with edits to this file.
    EXPECT_DEATH(rmx_bug_assert_unit("ramix/tables", 1 + 1 == 3),
                 "^Bug detected in ramix/tables at line [0-9]+\\. If you are using ramix directly "
                 "please open an issue on GitHub, ideally with a reproducible example\\. \\(https?"
                 "://[^ ]+\\) If you are using software that uses ramix, please report an issue "
                 "to that software's issue tracker, at least initially\\.");
    EXPECT_DEATH(rmx_bug_assert_failed("ramix/trees", 1234),
                 "Bug detected in ramix/trees at line 1234\\. ");
    // A zero-size reallocation is a bug, never a free.
    void *p = rmx_malloc(4);
    // The statement runs in the child process, so the assignment to p doesn't reach the parent.
    // The parent's block is still valid and is freed on the next line.
    EXPECT_DEATH(p = rmx_realloc(p, 0), "Bug detected in ramix/core at line [0-9]+\\.");
    rmx_free(p);
}

// A unit spans several files, so the stderr host names the file and line on a line of its own,
// relative to the library's top folder whatever path the compiler saw.
TEST(BugAssertDeathTest, StderrHostNamesTheSourceFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void *p = rmx_malloc(4);
    EXPECT_DEATH(p = rmx_realloc(p, 0), "Source: ramix/core/core\\.cpp:[0-9]+");
    rmx_free(p);
    // The folder name ramix occurs twice in this path, and the printed path starts at the last
    // one. Cutting at the first would give ramix/y/ramix/tables/sort.cpp.
    EXPECT_DEATH(rmx_bug_assert_failed_at("ramix/tables", 77, "/x/ramix/y/ramix/tables/sort.cpp"),
                 "Source: ramix/tables/sort\\.cpp:77");
    // The folder ramix_src must not be taken for the ramix folder, and the printed path comes from
    // the file, not from the unit name ramix/core.
    EXPECT_DEATH(rmx_bug_assert_failed_at("ramix/core", 5, "ramix_src/colvault/colvault.cpp"),
                 "Source: colvault/colvault\\.cpp:5");
}

TEST(BugAssert, PassingCheckAndTracingDoNothing) {
    int evaluated = 0;
    // The increment is a side effect on purpose: a final count of 1 shows that the macro evaluates
    // its condition exactly once, neither skipping it nor repeating it.
    rmx_bug_assert_unit("ramix/tables", ++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
    // The tracing call passes its argument through, so it can wrap an error at the point of return
    // without changing it. The next line expects tracing to be switched off in this build.
    EXPECT_EQ(rmx_trace_error(RMX_ERR_NO_MEMORY), RMX_ERR_NO_MEMORY);
    EXPECT_EQ(rmx_trace_errors_defined(), 0);
}

// ------------------------------------------------------------------ block allocator

TEST(BlockAllocator, WorkedExampleAndReuseAfterReset) {
    rmx_blkalloc_t alloc;
    // Init allocates the first chunk at once. Each chunk counts 8 bytes beyond its usable size in
    // total_size, hence 72 for a chunk size of 64.
    ASSERT_EQ(rmx_blkalloc_init(&alloc, 64), 0);
    EXPECT_EQ(alloc.num_chunks, 1u);
    EXPECT_EQ(alloc.total_size, 64u + 8u);
    char *p[3];
    for (int j = 0; j < 3; j++) {
        // Two requests of 40 need 80 bytes and a chunk has 64, so a request is not split but
        // starts a new chunk. Request j therefore sits at the very start of chunk j.
        p[j] = static_cast<char *>(rmx_blkalloc_get(&alloc, 40));
        ASSERT_NE(p[j], nullptr);
        EXPECT_EQ(p[j], alloc.mem_chunks[j]);
        EXPECT_EQ(alloc.current_chunk, static_cast<size_t>(j));
        std::memset(p[j], j, 40);
    }
    EXPECT_EQ(alloc.num_chunks, 3u);
    EXPECT_EQ(alloc.total_size, 3u * (64u + 8u));
    EXPECT_EQ(alloc.total_allocated, 120u);
    // A request larger than a chunk can't be served by adding chunks. It is refused with null and
    // must leave the counters as they were.
    EXPECT_EQ(rmx_blkalloc_get(&alloc, 65), nullptr);
    EXPECT_EQ(alloc.total_allocated, 120u);
    // Fills the rest of the current chunk exactly.
    char *tail = static_cast<char *>(rmx_blkalloc_get(&alloc, 24));
    EXPECT_EQ(tail, alloc.mem_chunks[2] + 40);
    EXPECT_EQ(alloc.num_chunks, 3u);

    // Reset rewinds to the first chunk but keeps the memory. The next three requests get the same
    // three chunks in order, and the fourth is the first to need a new allocation. Pointers handed
    // out before the reset now alias the new ones.
    rmx_blkalloc_reset(&alloc);
    EXPECT_EQ(alloc.total_allocated, 0u);
    char *q = static_cast<char *>(rmx_blkalloc_get(&alloc, 40));
    EXPECT_EQ(q, alloc.mem_chunks[0]);
    EXPECT_EQ(static_cast<char *>(rmx_blkalloc_get(&alloc, 40)), alloc.mem_chunks[1]);
    EXPECT_EQ(static_cast<char *>(rmx_blkalloc_get(&alloc, 40)), alloc.mem_chunks[2]);
    EXPECT_EQ(alloc.num_chunks, 3u);
    EXPECT_NE(rmx_blkalloc_get(&alloc, 40), nullptr);
    EXPECT_EQ(alloc.num_chunks, 4u);

    rmx_blkalloc_free(&alloc);
    rmx_blkalloc_free(&alloc); // harmless
}

TEST(BlockAllocator, RandomRequestsNeverOverlapAndStayInsideChunks) {
    std::mt19937 rng(7);
    for (size_t chunk_size : {1u, 7u, 64u, 1000u}) {
        rmx_blkalloc_t alloc;
        ASSERT_EQ(rmx_blkalloc_init(&alloc, chunk_size), 0);
        // The second round runs on the chunks kept by the reset, so it tests reuse as well as
        // fresh growth.
        for (int round = 0; round < 2; round++) {
            std::vector<std::pair<char *, size_t>> got;
            size_t total = 0;
            for (int j = 0; j < 500; j++) {
                // Sizes run from 0 up to and including a full chunk, so no request may be refused
                // and both boundaries are covered.
                size_t size = std::uniform_int_distribution<size_t>(0, chunk_size)(rng);
                char *p = static_cast<char *>(rmx_blkalloc_get(&alloc, size));
                ASSERT_NE(p, nullptr);
                // Each request is filled with its index modulo 256. If a later request overlapped
                // this one, its mark would show up in the check below.
                std::memset(p, j & 0xFF, size);
                got.emplace_back(p, size);
                total += size;
            }
            // The total is the plain sum of the requested sizes, so rounding or space skipped at
            // the end of a chunk must not be counted in it.
            EXPECT_EQ(alloc.total_allocated, total);
            EXPECT_EQ(alloc.total_size, alloc.num_chunks * (chunk_size + 8));
            // Every request lies in one chunk, and every byte still holds its writer's mark.
            for (size_t j = 0; j < got.size(); j++) {
                auto [p, size] = got[j];
                bool inside = false;
                for (size_t c = 0; c < alloc.num_chunks; c++) {
                    inside |=
                        p >= alloc.mem_chunks[c] && p + size <= alloc.mem_chunks[c] + chunk_size;
                }
                EXPECT_TRUE(inside);
                for (size_t k = 0; k < size; k++) {
                    ASSERT_EQ(static_cast<unsigned char>(p[k]), j & 0xFF);
                }
            }
            size_t chunks_before = alloc.num_chunks;
            // Must follow the content check, since after the reset the next round writes over the
            // same memory.
            rmx_blkalloc_reset(&alloc);
            EXPECT_EQ(alloc.num_chunks, chunks_before);
        }
        rmx_blkalloc_free(&alloc);
    }
}

TEST(BlockAllocator, BadChunkSizeAndAllocationFailures) {
    rmx_blkalloc_t alloc;
    EXPECT_EQ(rmx_blkalloc_init(&alloc, 0), RMX_ERR_BAD_PARAM_VALUE);
    // A failed init must still leave the struct in a state that free accepts, even though alloc
    // had no initial value here.
    rmx_blkalloc_free(&alloc);

    // Init: each of its two allocations fails in turn.
    for (int n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_blkalloc_init(&alloc, 32);
        // The flag is read before the switch is reset. The reset with 0 is needed on the last
        // pass, where the countdown is still pending and would otherwise hit a later allocation.
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            rmx_blkalloc_free(&alloc);
            break;
        }
        EXPECT_EQ(ret, RMX_ERR_NO_MEMORY);
        // After a failed init a request must return null rather than touch a missing chunk. Size 0
        // is included because it would fit even with no room left.
        for (size_t size : {0, 8}) {
            EXPECT_EQ(rmx_blkalloc_get(&alloc, size), nullptr) << size;
        }
        rmx_blkalloc_free(&alloc);
        EXPECT_EQ(rmx_blkalloc_get(&alloc, 0), nullptr); // freed: no chunk left
    }

    // Growth: a failed request leaves the allocator usable and consistent.
    ASSERT_EQ(rmx_blkalloc_init(&alloc, 32), 0);
    // Uses up all 32 bytes of the first chunk, so the next request has to grow the allocator.
    ASSERT_NE(rmx_blkalloc_get(&alloc, 32), nullptr);
    // Fails each of the first two allocations made while growing. Both counters must stay as they
    // were, or a later request would use a chunk that doesn't exist.
    for (int n = 1; n <= 2; n++) {
        cvl_fault_fail_nth_allocation(n);
        EXPECT_EQ(rmx_blkalloc_get(&alloc, 16), nullptr);
        EXPECT_EQ(alloc.num_chunks, 1u);
        EXPECT_EQ(alloc.current_chunk, 0u);
    }
    cvl_fault_fail_nth_allocation(0);
    void *served = rmx_blkalloc_get(&alloc, 16);
    // Served from chunk 1 with two chunks in total, so the two failed attempts left no half-added
    // chunk behind.
    EXPECT_EQ(served, alloc.mem_chunks[1]);
    EXPECT_EQ(alloc.num_chunks, 2u);
    rmx_blkalloc_free(&alloc);
}

// Runs a print function on an in-memory stream and returns what it wrote. It takes a plain
// function pointer and an untyped argument, so callers pass a lambda without captures that casts
// the argument back.
std::string captured(void (*print)(FILE *, const void *), const void *arg) {
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    print(f, arg);
    // Closing flushes the stream and brings text and len up to date, so it must come before the
    // string is built. The buffer then belongs to this function and is released with free.
    std::fclose(f);
    std::string out(text, len);
    std::free(text);
    return out;
}

TEST(BlockAllocator, PrintState) {
    rmx_blkalloc_t alloc;
    ASSERT_EQ(rmx_blkalloc_init(&alloc, 64), 0);
    rmx_blkalloc_get(&alloc, 40);
    rmx_blkalloc_get(&alloc, 40);
    std::string out = captured(
        [](FILE *f, const void *a) {
            rmx_blkalloc_print_state(static_cast<const rmx_blkalloc_t *>(a), f);
        },
        &alloc);
    char head[64];
    // The header contains the address of the struct, which changes between runs, so the expected
    // line is formatted with the same %p.
    std::snprintf(head, sizeof(head), "Block allocator%p::\n", static_cast<void *>(&alloc));
    // The second request of 40 didn't fit into the 24 bytes left and opened a second chunk. So top
    // is 40 within that chunk, 80 bytes are allocated and the total size is 2 * 72 = 144.
    EXPECT_EQ(out, std::string(head) + "\ttop = 40\n\tchunk_size = 64\n\tnum_chunks = 2\n"
                                       "\ttotal_allocated = 80\n\ttotal_size = 144\n");
    rmx_blkalloc_free(&alloc);
}

// ------------------------------------------------------------------ AVL tree

// Height of the subtree, checking every balance factor and the key order on the way.
int checked_height(const rmx_avl_node_int_t *p, int64_t lo, int64_t hi) {
    if (p == nullptr) {
        return 0;
    }
    EXPECT_GT(p->key, lo);
    EXPECT_LT(p->key, hi);
    int l = checked_height(p->llink, lo, p->key);
    int r = checked_height(p->rlink, p->key, hi);
    // The balance is the right height minus the left one. The stored factor is compared with the
    // measured heights, so a wrong update after a rotation is reported at the node concerned.
    EXPECT_EQ(p->balance, r - l) << "at key " << p->key;
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST(AvlTree, SmallExamples) {
    rmx_avl_tree_int_t tree;
    rmx_avl_node_int_t nodes[4];
    ASSERT_EQ(rmx_avl_tree_int_init(&tree), 0);
    EXPECT_EQ(rmx_avl_tree_int_get_root(&tree), nullptr);
    EXPECT_EQ(rmx_avl_tree_int_search(&tree, 1), nullptr);
    // Inserting 1, 2, 3 in order makes a chain leaning right, and the third insert has to rotate
    // it. Key 2 becomes the root with 1 and 3 as leaves, so the height is 2 and the balances are
    // 0.
    for (int j = 0; j < 3; j++) {
        nodes[j].key = j + 1;
        ASSERT_EQ(rmx_avl_tree_int_insert(&tree, &nodes[j]), 0);
    }
    const rmx_avl_node_int_t *root = rmx_avl_tree_int_get_root(&tree);
    EXPECT_EQ(root->key, 2);
    EXPECT_EQ(tree.height, 2u);
    EXPECT_EQ(tree.size, 3u);
    for (const auto &n : nodes) {
        // The fourth node hasn't been inserted yet and its fields are uninitialized, so it must
        // not be read.
        if (&n != &nodes[3]) {
            EXPECT_EQ(n.balance, 0);
        }
    }
    // A second node with key 2 is refused with 1, and a search still finds the first one.
    nodes[3].key = 2;
    EXPECT_EQ(rmx_avl_tree_int_insert(&tree, &nodes[3]), 1);
    EXPECT_EQ(tree.size, 3u);
    EXPECT_EQ(rmx_avl_tree_int_search(&tree, 2), &nodes[1]);

    std::string out = captured(
        [](FILE *f, const void *t) {
            rmx_avl_tree_int_print_state(static_cast<const rmx_avl_tree_int_t *>(t), f);
        },
        &tree);
    // The dump prints a node before its children, left before right, and indents by two blanks per
    // level.
    EXPECT_EQ(out, "AVL tree: size=3 height=2\nkey=2 balance=0\n  key=1 balance=0\n"
                   "  key=3 balance=0\n");
    // The nodes are local arrays, so the tree links memory owned by the caller and must not free
    // it. The nodes have to outlive the tree's use of them.
    EXPECT_EQ(rmx_avl_tree_int_free(&tree), 0);

    rmx_avl_tree_int_init(&tree);
    int64_t keys[] = {5, 1, 9, 3};
    rmx_avl_node_int_t more[4];
    for (int j = 0; j < 4; j++) {
        more[j].key = keys[j];
        more[j].value = &keys[j];
        ASSERT_EQ(rmx_avl_tree_int_insert(&tree, &more[j]), 0);
    }
    rmx_avl_node_int_t *ordered[4];
    // The caller supplies room for as many pointers as the tree has nodes. They arrive in
    // ascending key order, whatever the order of insertion.
    ASSERT_EQ(rmx_avl_tree_int_ordered_nodes(&tree, ordered), 0);
    std::vector<int64_t> listed;
    for (auto *n : ordered) {
        listed.push_back(n->key);
        EXPECT_EQ(*static_cast<int64_t *>(n->value), n->key); // payload untouched
    }
    EXPECT_EQ(listed, (std::vector<int64_t>{1, 3, 5, 9}));
}

// Inserting a node that is in the tree already, or another with a key present, reports the
// key as present and changes nothing: not the tree, not the refused node.
TEST(AvlTree, InsertingAPresentKeyChangesNothing) {
    for (int n : {1, 2, 3, 7, 100}) {
        // Sized once and not grown afterwards: the tree keeps pointers to these elements, and a
        // reallocation would leave them dangling.
        std::vector<rmx_avl_node_int_t> nodes(static_cast<size_t>(n));
        rmx_avl_tree_int_t tree;
        rmx_avl_tree_int_init(&tree);
        for (int j = 0; j < n; j++) {
            // 37 shares no factor with the sizes used here, so this visits each key from 0 to n -
            // 1 once, in a mixed order. For n = 7 the keys are 0, 2, 4, 6, 1, 3, 5.
            nodes[j].key = (j * 37) % n;
            ASSERT_EQ(rmx_avl_tree_int_insert(&tree, &nodes[j]), 0);
        }
        // Records the links, keys and balances of the nodes as well as size, height and root, so a
        // change that keeps the key order, such as a needless rotation, is noticed too.
        auto snapshot = [&] {
            std::vector<std::tuple<int64_t, const void *, const void *, int32_t>> links;
            for (const auto &node : nodes) {
                links.emplace_back(node.key, node.llink, node.rlink, node.balance);
            }
            return std::make_tuple(links, tree.size, tree.height,
                                   static_cast<const void *>(rmx_avl_tree_int_get_root(&tree)));
        };
        const auto before = snapshot();
        rmx_avl_node_int_t stranger;
        for (auto &node : nodes) {
            // The node offered here is the one already linked in. If insert cleared its links
            // before looking for the key, the subtrees below it would be lost.
            ASSERT_EQ(rmx_avl_tree_int_insert(&tree, &node), 1) << n << " " << node.key;
            stranger.key = node.key;
            // The links to itself and the balance of 7 can't come from a real insertion, so a
            // write to the refused node would be visible.
            stranger.llink = &stranger;
            stranger.rlink = &stranger;
            stranger.balance = 7;
            ASSERT_EQ(rmx_avl_tree_int_insert(&tree, &stranger), 1);
            EXPECT_EQ(stranger.llink, &stranger);
            EXPECT_EQ(stranger.rlink, &stranger);
            EXPECT_EQ(stranger.balance, 7);
        }
        EXPECT_TRUE(snapshot() == before) << n;
        EXPECT_EQ(checked_height(rmx_avl_tree_int_get_root(&tree), INT64_MIN, INT64_MAX),
                  static_cast<int>(tree.height));
        for (const auto &node : nodes) {
            EXPECT_EQ(rmx_avl_tree_int_search(&tree, node.key), &node);
        }
    }
}

TEST(AvlTree, MatchesStdSetUnderRandomInserts) {
    for (unsigned seed = 1; seed <= 30; seed++) {
        std::mt19937_64 rng(seed);
        // Narrow ranges give many duplicates; sorted runs force long rotation chains.
        int64_t range = seed % 3 == 0 ? 50 : (seed % 3 == 1 ? 5000 : INT64_MAX);
        std::uniform_int_distribution<int64_t> key_dist(-range, range);
        const int n = 1500;
        std::vector<rmx_avl_node_int_t> nodes(n);
        rmx_avl_tree_int_t tree;
        rmx_avl_tree_int_init(&tree);
        std::set<int64_t> ref;
        for (int j = 0; j < n; j++) {
            // Seeds divisible by 5 insert a sorted run instead of random keys: ascending for 10,
            // 20 and 30, descending for 5, 15 and 25.
            int64_t key = seed % 5 == 0 ? (seed % 2 == 0 ? j : -j) : key_dist(rng);
            nodes[j].key = key;
            int ret = rmx_avl_tree_int_insert(&tree, &nodes[j]);
            bool fresh = ref.insert(key).second;
            ASSERT_EQ(ret, fresh ? 0 : 1) << "seed " << seed << " key " << key;
            ASSERT_EQ(tree.size, ref.size());
        }
        int h = checked_height(rmx_avl_tree_int_get_root(&tree), INT64_MIN, INT64_MAX);
        EXPECT_EQ(tree.height, static_cast<size_t>(h)) << "seed " << seed;
        // AVL bound: height < 1.4405 log2(n + 2).
        EXPECT_LT(h, 1.4405 * std::log2(ref.size() + 2.0));

        std::vector<rmx_avl_node_int_t *> ordered(tree.size);
        rmx_avl_tree_int_ordered_nodes(&tree, ordered.data());
        std::vector<int64_t> keys;
        for (auto *p : ordered) {
            keys.push_back(p->key);
        }
        EXPECT_EQ(keys, std::vector<int64_t>(ref.begin(), ref.end()));
        for (int j = 0; j < 200; j++) {
            // Probes come from the same range as the random keys, so the narrow range yields
            // mostly hits and the widest one practically only misses.
            int64_t probe = key_dist(rng);
            rmx_avl_node_int_t *found = rmx_avl_tree_int_search(&tree, probe);
            ASSERT_EQ(found != nullptr, ref.count(probe) == 1);
            if (found != nullptr) {
                EXPECT_EQ(found->key, probe);
            }
        }
    }
}

// ------------------------------------------------------------------ bit set

TEST(BitSet, WordBoundaryExample) {
    rmx_bitset_t set;
    // 33 bits don't fit one 32-bit word, so a row takes two. Bits 31 and 32 lie on either side of
    // the word boundary and catch a wrong shift or word index.
    ASSERT_EQ(rmx_bitset_init(&set, 33, 2), 0);
    EXPECT_EQ(set.row_len, 2u);
    for (uint32_t b : {0u, 31u, 32u}) {
        rmx_bitset_set_bit(&set, 1, b);
    }
    rmx_id_t items[64];
    // Starts at a wrong value on purpose: the call must set the count rather than add to it.
    rmx_size_t n = 99;
    rmx_bitset_get_items(&set, 1, items, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::vector<rmx_id_t>(items, items + 3), (std::vector<rmx_id_t>{0, 31, 32}));
    EXPECT_EQ(rmx_bitset_count(&set, 1), 3u);
    EXPECT_EQ(rmx_bitset_count(&set, 0), 0u);
    EXPECT_TRUE(rmx_bitset_contains(&set, 1, 32));
    EXPECT_FALSE(rmx_bitset_contains(&set, 0, 32));
    rmx_bitset_free(&set);
    // Free clears the data pointer, which is what allows the second call.
    EXPECT_EQ(set.data, nullptr);
    rmx_bitset_free(&set);

    // An empty set still gets a real pointer, so null data doesn't have to be told apart from a
    // failed allocation.
    ASSERT_EQ(rmx_bitset_init(&set, 0, 0), 0);
    EXPECT_NE(set.data, nullptr);
    rmx_bitset_free(&set);
}

TEST(BitSet, MatchesNaiveSetsUnderRandomOperations) {
    std::mt19937 rng(11);
    for (size_t num_bits : {1u, 31u, 32u, 33u, 64u, 100u, 257u}) {
        const size_t rows = 6;
        rmx_bitset_t a, b, out;
        ASSERT_EQ(rmx_bitset_init(&a, num_bits, rows), 0);
        ASSERT_EQ(rmx_bitset_init(&b, num_bits, rows), 0);
        // One row is enough here, since the intersection goes to row 0 of the output set,
        // whichever rows are combined.
        ASSERT_EQ(rmx_bitset_init(&out, num_bits, 1), 0);
        std::vector<std::set<rmx_id_t>> ra(rows), rb(rows);
        auto bit = [&] { return std::uniform_int_distribution<uint32_t>(0, num_bits - 1)(rng); };
        auto row = [&] { return std::uniform_int_distribution<size_t>(0, rows - 1)(rng); };
        for (int step = 0; step < 400; step++) {
            // Values 0 and 1 set a bit in a or b, 2 is union, 3 is subtraction, and 4 and 5 both
            // mean intersection, which so gets a third of the steps.
            int op = std::uniform_int_distribution<int>(0, 5)(rng);
            size_t r1 = row(), r2 = row();
            if (op <= 1) {
                uint32_t x = bit();
                (op == 0 ? rmx_bitset_set_bit(&a, r1, x) : rmx_bitset_set_bit(&b, r1, x));
                (op == 0 ? ra : rb)[r1].insert(static_cast<rmx_id_t>(x));
            } else if (op == 2) {
                // Union and subtraction change the row of a in place and read b. The reference
                // sets get the same change, so both sides stay comparable over the 400 steps.
                rmx_bitset_union(&a, r1, &b, r2);
                ra[r1].insert(rb[r2].begin(), rb[r2].end());
            } else if (op == 3) {
                rmx_bitset_subtract(&a, r1, &b, r2);
                for (rmx_id_t x : rb[r2]) {
                    ra[r1].erase(x);
                }
            } else {
                rmx_bitset_intersect(&a, r1, &b, r2, &out);
                std::set<rmx_id_t> expect;
                std::set_intersection(ra[r1].begin(), ra[r1].end(), rb[r2].begin(), rb[r2].end(),
                                      std::inserter(expect, expect.end()));
                // A row can hold at most num_bits items, so this is enough room. The vector is cut
                // to the reported count before comparing, which also checks the ascending order.
                std::vector<rmx_id_t> items(num_bits);
                rmx_size_t n;
                rmx_bitset_get_items(&out, 0, items.data(), &n);
                items.resize(n);
                ASSERT_EQ(items, std::vector<rmx_id_t>(expect.begin(), expect.end()));
            }
            // Check a whole row against the reference.
            size_t r = row();
            std::vector<rmx_id_t> items(num_bits);
            rmx_size_t n;
            rmx_bitset_get_items(&a, r, items.data(), &n);
            items.resize(n);
            ASSERT_EQ(items, std::vector<rmx_id_t>(ra[r].begin(), ra[r].end()));
            ASSERT_EQ(rmx_bitset_count(&a, r), ra[r].size());
            uint32_t x = bit();
            ASSERT_EQ(rmx_bitset_contains(&a, r, x), ra[r].count(static_cast<rmx_id_t>(x)) == 1);
        }
        rmx_bitset_free(&a);
        rmx_bitset_free(&b);
        rmx_bitset_free(&out);
    }
}

TEST(BitSet, AllocationFailureAndAbsurdSizes) {
    rmx_bitset_t set;
    cvl_fault_fail_nth_allocation(1);
    EXPECT_EQ(rmx_bitset_init(&set, 100, 10), RMX_ERR_NO_MEMORY);
    rmx_bitset_free(&set);
    // Even after dividing the bits by 32 to get words, the product with the number of rows exceeds
    // size_t. The size must be rejected, not wrapped into a small allocation that later writes
    // would overrun.
    EXPECT_EQ(rmx_bitset_init(&set, SIZE_MAX, SIZE_MAX / 2), RMX_ERR_NO_MEMORY);
    rmx_bitset_free(&set);
}

// ------------------------------------------------------------------ sorted search

rmx_size_t naive_search(const std::vector<double> &v, double x) {
    // Last index equal to x, else first index greater than x.
    for (size_t j = v.size(); j-- > 0;) {
        if (v[j] == x) {
            return j;
        }
    }
    size_t j = 0;
    // A NaN compares false, so this loop would run to v.size(), whereas the library is expected to
    // return 0 for it. The random trials therefore use ordinary numbers, and NaN is tested as an
    // example.
    while (j < v.size() && !(v[j] > x)) {
        j++;
    }
    return j;
}

TEST(SearchSorted, ExamplesAndBruteForce) {
    std::vector<double> v = {1, 2, 2, 2, 3};
    struct Case {
        double x;
        rmx_size_t expect;
    } cases[] = {{2, 3}, {1.5, 1}, {0, 0}, {4, 5}, {1, 0}, {3, 4}, {NAN, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(rmx_search_sorted(v.data(), v.size(), c.x), c.expect) << c.x;
    }
    // With size 0 the array must not be read, so a null pointer is acceptable.
    EXPECT_EQ(rmx_search_sorted(nullptr, 0, 1.0), 0u);

    std::mt19937 rng(3);
    for (int trial = 0; trial < 2000; trial++) {
        size_t size = std::uniform_int_distribution<size_t>(1, 40)(rng);
        std::vector<double> w(size);
        for (auto &x : w) {
            // Just 13 different values, from 0 to 6 in steps of 0.5, so longer arrays are full of
            // duplicates.
            x = std::uniform_int_distribution<int>(0, 12)(rng) * 0.5;
        }
        std::sort(w.begin(), w.end());
        // Probes run from -0.5 to 7 in steps of 0.25, so they fall on the grid, between its points
        // and outside both ends. Multiples of 0.25 are exact in binary, which makes the comparison
        // by == reliable.
        for (int k = -2; k <= 28; k++) {
            double x = k * 0.25;
            ASSERT_EQ(rmx_search_sorted(w.data(), w.size(), x), naive_search(w, x))
                << "trial " << trial << " x " << x;
        }
    }
}

// ------------------------------------------------------------------ rounding

TEST(Round, HalvesGoToEvenAndLargeDigitCountsAreIdentity) {
    struct Case {
        double x;
        uint32_t digits;
        // The double nearest to 2.675 lies slightly below it, yet 2.675 * 100 evaluates to exactly
        // 267.5, and the even neighbour 268 gives 2.68. In the same way 0.125 becomes 12.5 and
        // then 0.12, and 0.375 becomes 37.5 and then 0.38.
        double expect;
    } cases[] = {
        {2.5, 0, 2.0},       {3.5, 0, 4.0},    {-2.5, 0, -2.0},   {-3.5, 0, -4.0},
        {0.5, 0, 0.0},       {1.5, 0, 2.0},    {1.2345, 2, 1.23}, {1.2355, 3, 1.236},
        {2.675, 2, 2.68},    {0.125, 2, 0.12}, {0.375, 2, 0.38},  {-0.125, 2, -0.12},
        {123.456, 1, 123.5}, {7.0, 5, 7.0},    {1e300, 3, 1e300}, {0.0, 4, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(rmx_round(c.x, c.digits), c.expect) << c.x << " " << c.digits;
    }
    double x = 0.1234567890123456789;
    // With this many digits the value must come back unchanged to the last bit, so the bits are
    // compared. For the huge count a power of ten would be infinite and scaling by it would
    // destroy the number.
    EXPECT_EQ(bits(rmx_round(x, 22)), bits(x));
    EXPECT_EQ(bits(rmx_round(x, 4000000000u)), bits(x));
    EXPECT_TRUE(std::isnan(rmx_round(NAN, 2)));
}

// ------------------------------------------------------------------ UUIDs

bool is_uuid_text(const std::string &s) {
    if (s.size() != 36) {
        return false;
    }
    for (size_t j = 0; j < s.size(); j++) {
        bool hyphen = j == 8 || j == 13 || j == 18 || j == 23;
        bool hex = (s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f');
        // At a hyphen position the character must be a hyphen, elsewhere it must be a hex digit,
        // so a misplaced hyphen fails as well.
        if (hyphen ? s[j] != '-' : !hex) {
            return false;
        }
    }
    return true;
}

TEST(Uuid, FormatAndUniqueness) {
    std::set<std::string> seen;
    // Every hex digit position takes more than one value: no bits are stuck.
    std::vector<std::set<char>> digits(36);
    for (int j = 0; j < 1000; j++) {
        char buf[64];
        // The filler shows where writing stops: the terminator must be at index 36 and the filler
        // must still be there at index 37.
        std::memset(buf, 'X', sizeof(buf));
        ASSERT_EQ(rmx_generate_uuid(buf, 0), 0);
        EXPECT_EQ(buf[36], '\0');
        EXPECT_EQ(buf[37], 'X'); // writes exactly 37 bytes
        std::string s(buf);
        ASSERT_TRUE(is_uuid_text(s)) << s;
        EXPECT_TRUE(seen.insert(s).second);
        for (size_t k = 0; k < 36; k++) {
            digits[k].insert(s[k]);
        }
    }
    for (size_t k = 0; k < 36; k++) {
        bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
        // Hyphen positions must hold one value and the others more than one. This includes
        // position 14, so a generator that fixes the version digit, as a version 4 UUID does,
        // would fail here.
        EXPECT_EQ(digits[k].size() > 1, !hyphen) << "position " << k;
    }
}

// ------------------------------------------------------------------ debug stream, version

TEST(DebugStream, DefaultsToNullDeviceAndCanBeReplaced) {
    // The stream is global to the process, so it is saved and put back at the end to keep this
    // test from affecting others.
    FILE *saved = _rmx_debug_stream;
    rmx_set_debug_stream(nullptr);
    FILE *f = rmx_get_debug_stream();
    ASSERT_NE(f, nullptr);
    // Asking again must return the same stream, not open another one.
    EXPECT_EQ(rmx_get_debug_stream(), f);
    EXPECT_GT(std::fprintf(f, "discarded\n"), 0);
    // Replacing the stream doesn't close the previous one, so the test closes f itself. It does so
    // after the switch, when the library no longer refers to it.
    rmx_set_debug_stream(stderr);
    EXPECT_EQ(rmx_get_debug_stream(), stderr);
    EXPECT_EQ(_rmx_debug_stream, stderr);
    std::fclose(f);
    rmx_set_debug_stream(saved);
}

TEST(Version, IsOneThreeZero) {
    // The numbers are pinned, so raising the library's version means changing this test as well.
    rmx_version_t v = rmx_version();
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 3);
    EXPECT_EQ(v.patch, 0);
}

} // namespace
