// The eight tables, driven through their public functions and compared with a plain model
// (one vector of rows, each column's elements as raw bytes).
#include <gtest/gtest.h>

#include <ramix/tables.h>

#include "colvault/fault.h"
#include "ramix/tables/columns.h"
#include "support/scratch_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Copies the object's bytes unchanged, so two values match only when their bits match: 0.0 and
// -0.0 give different strings, and so do two NaNs with different payloads. A four-byte id gives a
// four-byte string.
template <class T> Bytes bytes_of(T x) {
    return Bytes(reinterpret_cast<const char *>(&x), sizeof x);
}

// Here n counts elements, not bytes, so three doubles give a 24-byte string. A null pointer gives
// an empty string whatever n is, which means the model sees no difference between a null value and
// a non-null one of length 0.
Bytes raw(const void *p, rmx_size_t n, size_t elem) {
    return p == nullptr ? Bytes() : Bytes(static_cast<const char *>(p), n * elem);
}

// The unknown time is defined by its bit pattern. The bits are moved with memcpy because a plain
// conversion would turn the integer into a double of about the same numeric value instead of the
// double with those bits.
const double kUnknownTime = [] {
    const uint64_t bits = RMX_UNKNOWN_TIME_BITS;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}();

// A column as the model sees it.
struct ModelColumn {
    // Bytes per element. Lengths and offsets handed to the tables count elements while the model's
    // strings count bytes, so conversions between the two go through this number: a value of 3
    // doubles is 24 bytes but moves the offset by 3.
    size_t elem;
    // True when a row may hold any number of elements. Such a column is passed as a data array
    // plus an offset array with one more entry than there are rows; a fixed column has exactly one
    // element per row and no offsets.
    bool ragged;
    bool optional;         // may be omitted from append_columns / set_columns
    bool takeset_optional; // may be omitted from takeset_columns
    Bytes fill;            // the element an omitted fixed column holds
    // The elements are ids of rows in the same table. keep_rows has to check and renumber them,
    // and the model helpers walk such a column in steps of 4 bytes, so it must be declared with an
    // element size of 4.
    bool self_reference;
    // Marks the column that an edge table can be created without. The layout still lists it in
    // that case, so tests combine this flag with metadata_disabled to tell whether the column
    // really exists.
    bool metadata;
    bool timestamp;
};

// One flag sets both kinds of optional, since they agree for nearly all columns;
// Individuals::layout changes the result for the one that differs. A column that can be omitted
// needs a fill of exactly elem bytes, because with_defaults puts it into the row as it is.
ModelColumn fixed(size_t elem, bool optional = false, Bytes fill = "",
                  bool self_reference = false) {
    return ModelColumn{elem, false, optional, optional, fill, self_reference, false, false};
}
// No fill is taken, because a ragged column that was omitted holds an empty value in each row.
ModelColumn ragged(size_t elem, bool optional, bool self_reference = false) {
    return ModelColumn{elem, true, optional, optional, "", self_reference, false, false};
}
// Metadata is a ragged column of single bytes. Populations passes false because metadata is its
// only column, and leaving it out would leave nothing to append.
ModelColumn metadata(bool optional = true) {
    return ModelColumn{1, true, optional, optional, "", false, true, false};
}

// One entry per column, in the order of the table's layout(). Comparing the byte strings compares
// lengths and bits at once, so NaNs and signed zeros need no special handling.
struct Row {
    std::vector<Bytes> v;
    bool operator==(const Row &o) const { return v == o.v; }
};

// The bytes are copied out rather than read through a cast pointer, so neither the alignment of
// the string's buffer nor the type stored there matters. The entry must hold at least sizeof(T)
// bytes, as a fixed column's value does.
template <class T> T scalar(const Row &r, size_t k) {
    T x;
    std::memcpy(&x, r.v[k].data(), sizeof x);
    return x;
}
// The result points into the row itself, so the row must stay alive and unchanged while it is
// used. An empty value still gives a non-null pointer, to be paired with length 0.
template <class T> const T *pointer(const Row &r, size_t k) {
    return reinterpret_cast<const T *>(r.v[k].data());
}
rmx_size_t count(const Row &r, size_t k, size_t elem) {
    return r.v[k].size() / elem;
}

// Caller's column arrays for bulk filling; a column that is not given is null.
struct Columns {
    // data and offsets own the storage, while data_ptr and offsets_ptr are what a table is given,
    // so a test can null a pointer without losing the array. Moving a Columns keeps the pointers
    // valid because the vectors hand over their buffers; a copy's pointers would still lead into
    // the original.
    std::vector<Bytes> data;
    std::vector<std::vector<rmx_size_t>> offsets;
    std::vector<void *> data_ptr;
    std::vector<rmx_size_t *> offsets_ptr;
    template <class T> T *d(size_t k) const { return static_cast<T *>(data_ptr[k]); }
    rmx_size_t *o(size_t k) const { return offsets_ptr[k]; }
};

// Joins the rows column by column. For byte values "ab", "" and "cde" the data becomes "abcde" and
// the offsets 0, 2, 2, 5. The storage is built for columns that are not given too; only their
// pointers are null.
Columns make_columns(const std::vector<ModelColumn> &layout, const std::vector<Row> &rows,
                     const std::vector<bool> &given) {
    Columns c;
    c.data.resize(layout.size());
    c.offsets.resize(layout.size());
    for (size_t k = 0; k < layout.size(); k++) {
        // The leading 0 gives the array one entry more than there are rows, so row j spans offsets
        // j to j + 1, and zero rows still give a valid array holding a single 0.
        c.offsets[k].push_back(0);
        for (const Row &r : rows) {
            c.data[k] += r.v[k];
            // The division turns bytes into elements: rows of 2 and 1 doubles give byte sizes 16
            // and 24, and offsets 2 and 3.
            c.offsets[k].push_back(c.data[k].size() / layout[k].elem);
        }
        c.data[k].reserve(16); // a real, aligned heap buffer even when empty
    }
    // Pointers are taken only after the appends and the reserve, since both may move a string's
    // buffer.
    for (size_t k = 0; k < layout.size(); k++) {
        // Index 0 of an empty string is its terminator and may be referred to, so a column that is
        // given but empty keeps a non-null pointer and stays distinct from one that was omitted.
        c.data_ptr.push_back(given[k] ? &c.data[k][0] : nullptr);
        c.offsets_ptr.push_back(given[k] && layout[k].ragged ? c.offsets[k].data() : nullptr);
    }
    return c;
}

// Copies of the given arrays in malloc'd memory, for takeset; freed here unless the table
// adopted them.
struct OwnedColumns {
    // The pointers in c are redirected to the malloc'd copies; c's own strings and vectors stay
    // behind as the source they were copied from.
    Columns c;
    // Each copied array, data and offsets alike, is recorded here apart from the pointers in c. A
    // test that nulls a pointer in c to provoke an error therefore still gets the array freed.
    std::vector<void *> allocations;
    // Ownership of all the arrays moves at once, when takeset returns 0. If this stayed false
    // after that, the arrays would be freed here and again by the table; if it were set after a
    // rejected call, they would leak.
    bool adopted = false;
    ~OwnedColumns() {
        for (void *p : adopted ? std::vector<void *>() : allocations) {
            std::free(p);
        }
    }
};

// Plain malloc (what the library's allocator is built on), so that the copies are made
// whatever allocation failure a test has armed.
void *malloc_copy(const void *p, size_t bytes) {
    // At least one byte is requested, because malloc(0) may return null and a null pointer would
    // make an empty column look like one that was not given.
    void *q = std::malloc(std::max<size_t>(bytes, 1));
    if (bytes > 0) {
        std::memcpy(q, p, bytes);
    }
    return q;
}

// Fills an object the caller already has rather than returning one: the struct has a destructor
// that frees, so a copy of it would free the same arrays twice.
void make_owned(OwnedColumns &out, const std::vector<ModelColumn> &layout,
                const std::vector<Row> &rows, const std::vector<bool> &given) {
    out.c = make_columns(layout, rows, given);
    for (size_t k = 0; k < layout.size(); k++) {
        if (out.c.data_ptr[k] != nullptr) {
            // From here on the table sees the copy. The original bytes stay in out.c.data, so an
            // adopting table can free or reallocate its array without touching the strings.
            out.c.data_ptr[k] = malloc_copy(out.c.data[k].data(), out.c.data[k].size());
            out.allocations.push_back(out.c.data_ptr[k]);
        }
        if (out.c.offsets_ptr[k] != nullptr) {
            out.c.offsets_ptr[k] = static_cast<rmx_size_t *>(
                malloc_copy(out.c.offsets[k].data(), out.c.offsets[k].size() * sizeof(rmx_size_t)));
            out.allocations.push_back(out.c.offsets_ptr[k]);
        }
    }
}

// The functions every table shares, under uniform names.
#define TABLE_API(name, TableT, RecordT, bounds)                                                   \
    using Table = TableT;                                                                          \
    using Record = RecordT;                                                                        \
    static constexpr int kBounds = bounds;                                                         \
    static int init(Table *t, rmx_flags_t o) {                                                     \
        return rmx_##name##_table_init(t, o);                                                      \
    }                                                                                              \
    static int free_table(Table *t) {                                                              \
        return rmx_##name##_table_free(t);                                                         \
    }                                                                                              \
    static int clear(Table *t) {                                                                   \
        return rmx_##name##_table_clear(t);                                                        \
    }                                                                                              \
    static int truncate(Table *t, rmx_size_t n) {                                                  \
        return rmx_##name##_table_truncate(t, n);                                                  \
    }                                                                                              \
    static int get(const Table *t, rmx_id_t j, Record *r) {                                        \
        return rmx_##name##_table_get_row(t, j, r);                                                \
    }                                                                                              \
    static int extend(Table *t, const Table *o, rmx_size_t n, const rmx_id_t *idx) {               \
        return rmx_##name##_table_extend(t, o, n, idx, 0);                                         \
    }                                                                                              \
    static int copy(const Table *t, Table *d, rmx_flags_t o) {                                     \
        return rmx_##name##_table_copy(t, d, o);                                                   \
    }                                                                                              \
    static bool equals(const Table *a, const Table *b, rmx_flags_t o) {                            \
        return rmx_##name##_table_equals(a, b, o);                                                 \
    }                                                                                              \
    static int keep(Table *t, const rmx_bool_t *k, rmx_id_t *m) {                                  \
        return rmx_##name##_table_keep_rows(t, k, 0, m);                                           \
    }                                                                                              \
    static int dump(const Table *t, FILE *f) {                                                     \
        return rmx_##name##_table_dump_text(t, f);                                                 \
    }                                                                                              \
    static void print(const Table *t, FILE *f) {                                                   \
        rmx_##name##_table_print_state(t, f);                                                      \
    }                                                                                              \
    template <class... A> static rmx_id_t add_args(Table *t, A... a) {                             \
        return rmx_##name##_table_add_row(t, a...);                                                \
    }                                                                                              \
    template <class... A> static int update_args(Table *t, rmx_id_t j, A... a) {                   \
        return rmx_##name##_table_update_row(t, j, a...);                                          \
    }                                                                                              \
    template <class... A> static int append_args(Table *t, rmx_size_t n, A... a) {                 \
        return rmx_##name##_table_append_columns(t, n, a...);                                      \
    }                                                                                              \
    template <class... A> static int set_args(Table *t, rmx_size_t n, A... a) {                    \
        return rmx_##name##_table_set_columns(t, n, a...);                                         \
    }                                                                                              \
    template <class... A> static int takeset_args(Table *t, rmx_size_t n, A... a) {                \
        return rmx_##name##_table_takeset_columns(t, n, a...);                                     \
    }

// Kept apart from TABLE_API because the provenance table has no schema function to wrap;
// Provenances supplies a stub under the same name instead.
#define SCHEMA_API(name)                                                                           \
    static int schema(Table *t, const char *s, rmx_size_t n) {                                     \
        return rmx_##name##_table_set_metadata_schema(t, s, n);                                    \
    }

#define ID(r, k) scalar<rmx_id_t>(r, k)
#define FLAGS(r, k) scalar<rmx_flags_t>(r, k)
#define DBL(r, k) scalar<double>(r, k)
// Expands to two arguments, the pointer and the element count, which is how the row functions take
// a ragged value. It therefore makes sense only inside an argument list, and T must have the
// column's element size or the count comes out wrong.
#define VALS(T, r, k) pointer<T>(r, k), count(r, k, sizeof(T))

// The bytes of a null id, used as the fill of omitted id columns and as the value of a fixed
// self-reference that should point nowhere.
const Bytes kNull = bytes_of<rmx_id_t>(RMX_NULL);

// A row from a function's argument list: a scalar is a fixed column's value, a pointer
// followed by a length a ragged value.
struct RowBuilder {
    Row row;
    // A pointer says nothing about its length, so it is held here until the length that follows it
    // arrives.
    const void *pending = nullptr;
    size_t pending_elem = 0;
    // The argument's type decides its role: a pointer opens a ragged value, an rmx_size_t closes
    // it, and anything else is a fixed value. So a literal length has to be written rmx_size_t{2};
    // a plain 2 would be an int and become a column of its own. No fixed column may have the type
    // rmx_size_t.
    template <class V> void add(V v) {
        if constexpr (std::is_pointer<V>::value) {
            pending = v;
            pending_elem = sizeof(*v);
        } else if constexpr (std::is_same<V, rmx_size_t>::value) {
            // Copies the bytes at once, so the finished row does not depend on the memory the
            // pointer led to, such as a table's own columns.
            row.v.push_back(raw(pending, v, pending_elem));
        } else {
            row.v.push_back(bytes_of(v));
        }
    }
};
// The comma fold runs from left to right, so each pointer is seen before its length and the values
// land in column order. For example, row_of(1.5, "AT", rmx_size_t{2}) gives an 8-byte value and a
// 2-byte value.
template <class... A> Row row_of(A... a) {
    RowBuilder b;
    (b.add(a), ...);
    return b.row;
}

// Used by the tables whose row records have nothing to check besides their columns, so that
// read_row can call check_relations for any table.
struct NoRelations {
    template <class R> static void check_relations(const R &) {}
};

// Adapts one table to the shared tests, as do the structs after it. Column number k must mean the
// same column in layout, unpack, record, columns and own, because the tests carry plain indexes
// from one to the other. A new column has to be added to all five at the same position.
struct Individuals {
    TABLE_API(individual, rmx_individual_table_t, rmx_individual_t,
              RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS)
    SCHEMA_API(individual)
    static constexpr rmx_flags_t kInit = 0;
    static std::vector<ModelColumn> layout() {
        // Flags must be given to append_columns and set_columns, yet takeset_columns may leave
        // them out and then fills in 0. This is the one column where the two rules differ, so the
        // second flag is changed by hand.
        ModelColumn flags = fixed(4, false, bytes_of<rmx_flags_t>(0));
        flags.takeset_optional = true;
        return {flags, ragged(8, true), ragged(4, true, true), metadata()};
    }
    // Calls f with the row's values in the argument order of add_row and update_row. The pointers
    // lead into r, so f has to finish using them before r goes away.
    template <class F> static auto unpack(const Row &r, F f) {
        return f(FLAGS(r, 0), VALS(double, r, 1), VALS(rmx_id_t, r, 2), VALS(char, r, 3));
    }
    // Produces the same argument order as unpack, but from a record filled by get_row. The result
    // can go to row_of to make a model row, or straight back to add_row or update_row.
    template <class F> static auto record(const Record &x, F f) {
        return f(x.flags, x.location, x.location_length, x.parents, x.parents_length, x.metadata,
                 x.metadata_length);
    }
    // Gives the argument order of the three bulk functions, where a ragged column takes two
    // arguments, its data and then its offsets.
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<rmx_flags_t>(0), c.d<double>(1), c.o(1), c.d<rmx_id_t>(2), c.o(2),
                 c.d<char>(3), c.o(3));
    }
    // Wraps the table's current arrays without copying them, so data and offsets stay empty. The
    // pointers go stale as soon as the table reallocates a column or is freed.
    static Columns own(const Table *t) {
        return Columns{{},
                       {},
                       {t->flags, t->location, t->parents, t->metadata},
                       {nullptr, t->location_offset, t->parents_offset, t->metadata_offset}};
    }
    // A record read from a table on its own has no node list attached, so the fields that would
    // hold it must come back as null and 0 rather than be left unset.
    static void check_relations(const Record &x) {
        EXPECT_EQ(x.nodes, nullptr);
        EXPECT_EQ(x.nodes_length, 0u);
    }
    // The rows match kDump below. One third needs 17 significant digits to survive a round trip
    // through text, and the second row is empty in all its ragged columns, which must still print
    // their tabs.
    static void fixture(Table *t) {
        const double location[] = {0.5, 1.0 / 3};
        const rmx_id_t parents[] = {-1, 0};
        rmx_individual_table_add_row(t, 5, location, 2, parents, 2, "m", 1);
        rmx_individual_table_add_row(t, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    static constexpr const char *kDump = "id\tflags\tlocation\tparents\tmetadata\n"
                                         "0\t5\t0.5,0.33333333333333331\t-1,0\tm\n"
                                         "1\t0\t\t\t\n";
};

struct Nodes : NoRelations {
    TABLE_API(node, rmx_node_table_t, rmx_node_t, RMX_ERR_NODE_OUT_OF_BOUNDS)
    SCHEMA_API(node)
    static constexpr rmx_flags_t kInit = 0;
    // Flags and time must be given; population and individual may be omitted and then hold a null
    // id in each row.
    static std::vector<ModelColumn> layout() {
        return {fixed(4), fixed(8), fixed(4, true, kNull), fixed(4, true, kNull), metadata()};
    }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(FLAGS(r, 0), DBL(r, 1), ID(r, 2), ID(r, 3), VALS(char, r, 4));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.flags, x.time, x.population, x.individual, x.metadata, x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<rmx_flags_t>(0), c.d<double>(1), c.d<rmx_id_t>(2), c.d<rmx_id_t>(3),
                 c.d<char>(4), c.o(4));
    }
    static Columns own(const Table *t) {
        return Columns{{},
                       {},
                       {t->flags, t->time, t->population, t->individual, t->metadata},
                       {nullptr, nullptr, nullptr, nullptr, t->metadata_offset}};
    }
    // The dump prints whether the sample bit is set rather than the flags themselves, so the
    // second row with flags 6 shows 0 there.
    static void fixture(Table *t) {
        rmx_node_table_add_row(t, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, nullptr, 0);
        rmx_node_table_add_row(t, 6, 1.5, 2, 3, "abc", 3);
    }
    static constexpr const char *kDump = "id\tis_sample\ttime\tpopulation\tindividual\tmetadata\n"
                                         "0\t1\t0.000000\t-1\t-1\t\n"
                                         "1\t0\t1.500000\t2\t3\tabc\n";
};

struct Edges : NoRelations {
    TABLE_API(edge, rmx_edge_table_t, rmx_edge_t, RMX_ERR_EDGE_OUT_OF_BOUNDS)
    SCHEMA_API(edge)
    static constexpr rmx_flags_t kInit = 0;
    static std::vector<ModelColumn> layout() {
        return {fixed(8), fixed(8), fixed(4), fixed(4), metadata()};
    }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(DBL(r, 0), DBL(r, 1), ID(r, 2), ID(r, 3), VALS(char, r, 4));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.left, x.right, x.parent, x.child, x.metadata, x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<double>(0), c.d<double>(1), c.d<rmx_id_t>(2), c.d<rmx_id_t>(3), c.d<char>(4),
                 c.o(4));
    }
    static Columns own(const Table *t) {
        return Columns{{},
                       {},
                       {t->left, t->right, t->parent, t->child, t->metadata},
                       {nullptr, nullptr, nullptr, nullptr, t->metadata_offset}};
    }
    // The values pin down the format of three decimals: 10.123456 prints as 10.123, 0.0005 rounds
    // up to 0.001, and 1e6 is written out in full rather than with an exponent.
    static void fixture(Table *t) {
        rmx_edge_table_add_row(t, 0, 10.123456, 2, 1, nullptr, 0);
        rmx_edge_table_add_row(t, 0.0005, 1e6, -1, 7, "e", 1);
    }
    static constexpr const char *kDump = "id\tleft\tright\tparent\tchild\tmetadata\n"
                                         "0\t0.000\t10.123\t2\t1\t\n"
                                         "1\t0.001\t1000000.000\t-1\t7\te\n";
};

// The edge table without a metadata column.
struct BareEdges : Edges {
    // Hides the value inherited from Edges. The shared tests reach it as TT::kInit, so the same
    // columns and functions run against a table created without metadata, and metadata_disabled
    // turns true for this type alone.
    static constexpr rmx_flags_t kInit = RMX_NO_EDGE_METADATA;
    // A single row without metadata, because the second row of the Edges fixture carries some and
    // would be refused here.
    static void fixture(Table *t) { rmx_edge_table_add_row(t, 0, 10.123456, 2, 1, nullptr, 0); }
    // The header names the metadata column even though the table has none, and the row ends in the
    // tab before it.
    static constexpr const char *kDump = "id\tleft\tright\tparent\tchild\tmetadata\n"
                                         "0\t0.000\t10.123\t2\t1\t\n";
};

struct Migrations : NoRelations {
    TABLE_API(migration, rmx_migration_table_t, rmx_migration_t, RMX_ERR_MIGRATION_OUT_OF_BOUNDS)
    SCHEMA_API(migration)
    static constexpr rmx_flags_t kInit = 0;
    // The node, source and dest ids must be given; unlike the ids of a node they have no null
    // default.
    static std::vector<ModelColumn> layout() {
        return {fixed(8), fixed(8), fixed(4), fixed(4), fixed(4), fixed(8), metadata()};
    }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(DBL(r, 0), DBL(r, 1), ID(r, 2), ID(r, 3), ID(r, 4), DBL(r, 5), VALS(char, r, 6));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.left, x.right, x.node, x.source, x.dest, x.time, x.metadata, x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<double>(0), c.d<double>(1), c.d<rmx_id_t>(2), c.d<rmx_id_t>(3),
                 c.d<rmx_id_t>(4), c.d<double>(5), c.d<char>(6), c.o(6));
    }
    static Columns own(const Table *t) {
        return Columns{{},
                       {},
                       {t->left, t->right, t->node, t->source, t->dest, t->time, t->metadata},
                       {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, t->metadata_offset}};
    }
    static void fixture(Table *t) {
        rmx_migration_table_add_row(t, 0.5, 1.25, 3, 0, 1, 2.5, "x", 1);
    }
    // Migration rows print without an id column. The two coordinates have three decimals and the
    // time has six.
    static constexpr const char *kDump = "left\tright\tnode\tsource\tdest\ttime\tmetadata\n"
                                         "0.500\t1.250\t3\t0\t1\t2.500000\tx\n";
};

struct Sites {
    TABLE_API(site, rmx_site_table_t, rmx_site_t, RMX_ERR_SITE_OUT_OF_BOUNDS)
    SCHEMA_API(site)
    static constexpr rmx_flags_t kInit = 0;
    // The ancestral state must be given, with its offsets, although single values may be empty;
    // only metadata can be left out.
    static std::vector<ModelColumn> layout() { return {fixed(8), ragged(1, false), metadata()}; }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(DBL(r, 0), VALS(char, r, 1), VALS(char, r, 2));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.position, x.ancestral_state, x.ancestral_state_length, x.metadata,
                 x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<double>(0), c.d<char>(1), c.o(1), c.d<char>(2), c.o(2));
    }
    static Columns own(const Table *t) {
        return Columns{{},
                       {},
                       {t->position, t->ancestral_state, t->metadata},
                       {nullptr, t->ancestral_state_offset, t->metadata_offset}};
    }
    // As with individuals, a row read from the table alone carries no mutation list.
    static void check_relations(const Record &x) {
        EXPECT_EQ(x.mutations, nullptr);
        EXPECT_EQ(x.mutations_length, 0u);
    }
    static void fixture(Table *t) {
        rmx_site_table_add_row(t, 1.5, "A", 1, nullptr, 0);
        rmx_site_table_add_row(t, 2, "GT", 2, "s", 1);
    }
    static constexpr const char *kDump = "id\tposition\tancestral_state\tmetadata\n"
                                         "0\t1.500000\tA\t\n"
                                         "1\t2.000000\tGT\ts\n";
};

struct Mutations {
    TABLE_API(mutation, rmx_mutation_table_t, rmx_mutation_t, RMX_ERR_MUTATION_OUT_OF_BOUNDS)
    SCHEMA_API(mutation)
    static constexpr rmx_flags_t kInit = 0;
    // An omitted parent becomes null and an omitted time becomes the unknown time, bit for bit.
    // The parent is a fixed self-reference, so keep_rows renumbers it, while site and node refer
    // to other tables and are left as they are.
    static std::vector<ModelColumn> layout() {
        return {fixed(4),
                fixed(4),
                fixed(4, true, kNull, true),
                fixed(8, true, bytes_of(kUnknownTime)),
                ragged(1, false),
                metadata()};
    }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(ID(r, 0), ID(r, 1), ID(r, 2), DBL(r, 3), VALS(char, r, 4), VALS(char, r, 5));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.site, x.node, x.parent, x.time, x.derived_state, x.derived_state_length,
                 x.metadata, x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<rmx_id_t>(0), c.d<rmx_id_t>(1), c.d<rmx_id_t>(2), c.d<double>(3), c.d<char>(4),
                 c.o(4), c.d<char>(5), c.o(5));
    }
    static Columns own(const Table *t) {
        return Columns{
            {},
            {},
            {t->site, t->node, t->parent, t->time, t->derived_state, t->metadata},
            {nullptr, nullptr, nullptr, nullptr, t->derived_state_offset, t->metadata_offset}};
    }
    // These fields are not columns of the table, so get_row has to set them to null and 0 itself.
    static void check_relations(const Record &x) {
        EXPECT_EQ(x.edge, RMX_NULL);
        EXPECT_EQ(x.inherited_state, nullptr);
        EXPECT_EQ(x.inherited_state_length, 0u);
    }
    // The second row has an empty derived state and refers to the first as its parent, so the dump
    // shows a 0 in the parent column and two empty fields at the end.
    static void fixture(Table *t) {
        rmx_mutation_table_add_row(t, 0, 1, RMX_NULL, 2.0, "T", 1, "mm", 2);
        rmx_mutation_table_add_row(t, 0, 2, 0, 0.25, "", 0, nullptr, 0);
    }
    static constexpr const char *kDump = "id\tsite\tnode\tparent\ttime\tderived_state\tmetadata\n"
                                         "0\t0\t1\t-1\t2.000000\tT\tmm\n"
                                         "1\t0\t2\t0\t0.250000\t\t\n";
};

struct Populations : NoRelations {
    TABLE_API(population, rmx_population_table_t, rmx_population_t,
              RMX_ERR_POPULATION_OUT_OF_BOUNDS)
    SCHEMA_API(population)
    static constexpr rmx_flags_t kInit = 0;
    static std::vector<ModelColumn> layout() { return {metadata(false)}; }
    template <class F> static auto unpack(const Row &r, F f) { return f(VALS(char, r, 0)); }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.metadata, x.metadata_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<char>(0), c.o(0));
    }
    static Columns own(const Table *t) {
        return Columns{{}, {}, {t->metadata}, {t->metadata_offset}};
    }
    static void fixture(Table *t) {
        rmx_population_table_add_row(t, "pop0", 4);
        rmx_population_table_add_row(t, "", 0);
    }
    // Only the metadata is printed, with no id, so the second row with its empty value is a blank
    // line.
    static constexpr const char *kDump = "metadata\npop0\n\n";
};

// This table has no metadata, so schema is a stub that returns 0. That lets shared tests set a
// schema without a special case, but a test that reads the schema fields has to be guarded by
// has_schema.
struct Provenances : NoRelations {
    TABLE_API(provenance, rmx_provenance_table_t, rmx_provenance_t,
              RMX_ERR_PROVENANCE_OUT_OF_BOUNDS)
    static int schema(Table *, const char *, rmx_size_t) { return 0; }
    static constexpr rmx_flags_t kInit = 0;
    static std::vector<ModelColumn> layout() {
        ModelColumn timestamp = ragged(1, false);
        timestamp.timestamp = true;
        return {timestamp, ragged(1, false)};
    }
    template <class F> static auto unpack(const Row &r, F f) {
        return f(VALS(char, r, 0), VALS(char, r, 1));
    }
    template <class F> static auto record(const Record &x, F f) {
        return f(x.timestamp, x.timestamp_length, x.record, x.record_length);
    }
    template <class F> static auto columns(const Columns &c, F f) {
        return f(c.d<char>(0), c.o(0), c.d<char>(1), c.o(1));
    }
    static Columns own(const Table *t) {
        return Columns{{}, {}, {t->timestamp, t->record}, {t->timestamp_offset, t->record_offset}};
    }
    static void fixture(Table *t) { rmx_provenance_table_add_row(t, "2024", 4, "{rec}", 5); }
    // The record is printed before the timestamp, the reverse of the column order used by layout
    // and add_row.
    static constexpr const char *kDump = "record\ttimestamp\n{rec}\t2024\n";
};

// unpack spreads the row into separate arguments and add_args forwards them. The result is the new
// row's id, counted from 0, or a negative error code.
template <class TT> rmx_id_t add_row(typename TT::Table *t, const Row &r) {
    return TT::unpack(r, [&](auto... a) { return TT::add_args(t, a...); });
}
template <class TT> int update_row(typename TT::Table *t, rmx_id_t j, const Row &r) {
    return TT::unpack(r, [&](auto... a) { return TT::update_args(t, j, a...); });
}
template <class TT> int append(typename TT::Table *t, rmx_size_t n, const Columns &c) {
    return TT::columns(c, [&](auto... a) { return TT::append_args(t, n, a...); });
}
template <class TT> int set(typename TT::Table *t, rmx_size_t n, const Columns &c) {
    return TT::columns(c, [&](auto... a) { return TT::set_args(t, n, a...); });
}
// Unlike append and set, a successful call gives the arrays to the table, so they have to come
// from malloc, as make_owned's do, and must not be freed by the caller afterwards.
template <class TT> int takeset(typename TT::Table *t, rmx_size_t n, const Columns &c) {
    return TT::columns(c, [&](auto... a) { return TT::takeset_args(t, n, a...); });
}
// Turns a record into a model row by copying its bytes out of the table, and checks the fields
// that are not columns on the way.
template <class TT> Row read_row(const typename TT::Record &x) {
    TT::check_relations(x);
    return TT::record(x, [](auto... a) { return row_of(a...); });
}

// Being constexpr, it can drive if constexpr, which drops the statements naming the schema fields
// when the test is built for Provenances.
template <class TT> constexpr bool has_schema() {
    return !std::is_same<TT, Provenances>::value;
}
template <class TT> bool metadata_disabled() {
    return (TT::kInit & RMX_NO_EDGE_METADATA) != 0;
}

// An initialised table, freed at the end of the scope.
template <class TT> struct Holder {
    typename TT::Table t;
    // Uses EXPECT because the ASSERT macros return from the enclosing function and cannot be used
    // in a constructor. A failed init is therefore reported while the test goes on.
    explicit Holder(rmx_flags_t options = TT::kInit) {
        std::memset(&t, 0, sizeof t);
        EXPECT_EQ(TT::init(&t, options), 0);
    }
    // Some tests free the held table themselves, so this can be a second free;
    // AllocationFailuresLeaveTablesIntact checks that this does no harm. A Holder must not be
    // copied, since both objects would free the same arrays.
    ~Holder() { TT::free_table(&t); }
    typename TT::Table *operator->() { return &t; }
    typename TT::Table *get() { return &t; }
};

// Reads through get_row rather than from the columns, so the offsets are exercised as well and
// each record passes check_relations.
template <class TT> std::vector<Row> read_all(const typename TT::Table *t) {
    std::vector<Row> rows;
    for (rmx_size_t j = 0; j < t->num_rows; j++) {
        typename TT::Record r;
        EXPECT_EQ(TT::get(t, static_cast<rmx_id_t>(j), &r), 0);
        rows.push_back(read_row<TT>(r));
    }
    return rows;
}

// The table holds exactly the model's rows, and its offsets and lengths are consistent.
template <class TT>
void expect_matches(const typename TT::Table *t, const std::vector<Row> &model,
                    const std::string &where) {
    // The sizes have to agree before the rows are compared by index. A failed ASSERT leaves only
    // this function, so the calling test goes on with its next statement.
    ASSERT_EQ(t->num_rows, model.size()) << where;
    ASSERT_LE(t->num_rows, t->max_rows) << where;
    const auto rows = read_all<TT>(t);
    for (size_t j = 0; j < model.size(); j++) {
        ASSERT_TRUE(rows[j] == model[j]) << where << ": row " << j;
    }
}

class Random {
  public:
    explicit Random(uint64_t seed) : gen_(seed) {}
    // Returns 0 for n of 0 instead of dividing by zero, so callers can pass the size of an empty
    // table. The result is below n in all other cases.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : gen_() % n; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
    // Half of the draws are values that an ordinary comparison would get wrong: negative zero
    // equals zero, and a NaN differs from itself. They check that tables keep and compare the
    // exact bits.
    double real() {
        switch (below(6)) {
        case 0:
            return -0.0;
        case 1:
            return kUnknownTime;
        case 2:
            return std::nan("");
        default:
            return std::uniform_real_distribution<double>(-10, 1000)(gen_);
        }
    }

  private:
    // The engine's output for a seed is fixed by the C++ standard, but that of
    // uniform_real_distribution is not, so a failing seed may need the same standard library to be
    // reproduced.
    std::mt19937_64 gen_;
};

// An id of the table's own rows: usually null or a row that exists, rarely out of range.
rmx_id_t random_reference(Random &rng, size_t num_rows) {
    if (rng.chance(0.3)) {
        return RMX_NULL;
    }
    // Two in a hundred of the remaining draws name a row past the end: with 5 rows, one of 5, 6 or
    // 7. keep_rows can then meet its bounds error, unless the table has grown in the meantime and
    // the id has become valid.
    if (rng.chance(0.02)) {
        return static_cast<rmx_id_t>(num_rows + rng.below(3));
    }
    return num_rows == 0 ? RMX_NULL : static_cast<rmx_id_t>(rng.below(num_rows));
}

Bytes random_element(Random &rng, const ModelColumn &s, size_t num_rows) {
    // Asked before the element size, because ids have 4 bytes too and would otherwise get an
    // arbitrary number instead of a likely row.
    if (s.self_reference) {
        return bytes_of(random_reference(rng, num_rows));
    }
    if (s.elem == 8) {
        return bytes_of(rng.real());
    }
    if (s.elem == 4) {
        // Gives -2 to 17, so id columns see null, another negative value and ordinary ids. The
        // same bytes serve as flags where the column holds those.
        return bytes_of(static_cast<int32_t>(rng.below(20)) - 2);
    }
    // Any byte can occur, zero included, so text columns must be handled by length and not as
    // terminated strings.
    return Bytes(1, static_cast<char>(rng.below(256)));
}

// num_rows limits the self-references, so callers pass the number of rows the table has at that
// moment. With allow_disabled, some rows for a table without metadata keep theirs, so that the
// refusal is tested as well.
template <class TT> Row random_row(Random &rng, size_t num_rows, bool allow_disabled = false) {
    const auto layout = TT::layout();
    Row r;
    for (const ModelColumn &s : layout) {
        Bytes b;
        const size_t n = s.ragged ? rng.below(5) : 1;
        for (size_t j = 0; j < n; j++) {
            b += random_element(rng, s, num_rows);
        }
        // For a table without metadata the value is normally emptied, but with allow_disabled
        // about one row in five keeps what was drawn. That may still be empty, since ragged
        // lengths run from 0 to 4, so callers ask has_metadata which result to expect.
        if (s.metadata && metadata_disabled<TT>() && !(allow_disabled && rng.chance(0.2))) {
            b.clear();
        }
        r.v.push_back(b);
    }
    return r;
}

template <class TT> bool has_metadata(const Row &r) {
    const auto layout = TT::layout();
    for (size_t k = 0; k < layout.size(); k++) {
        if (layout[k].metadata && !r.v[k].empty()) {
            return true;
        }
    }
    return false;
}

// Collects the ids from fixed and ragged columns alike, in column order: a fixed column adds one
// per row, a ragged one adds as many as it holds. Tables without self-references give an empty
// list.
template <class TT> std::vector<Bytes> self_references(const Row &r) {
    const auto layout = TT::layout();
    std::vector<Bytes> refs;
    for (size_t k = 0; k < layout.size(); k++) {
        if (layout[k].self_reference) {
            for (size_t m = 0; m < r.v[k].size(); m += 4) {
                refs.push_back(r.v[k].substr(m, 4));
            }
        }
    }
    return refs;
}

rmx_id_t id_of(const Bytes &b) {
    rmx_id_t x;
    std::memcpy(&x, b.data(), sizeof x);
    return x;
}

// keep_rows on the model: the expected code, id map and rows.
template <class TT>
int model_keep(std::vector<Row> &rows, const std::vector<uint8_t> &keep,
               std::vector<rmx_id_t> &map) {
    const auto layout = TT::layout();
    map.assign(rows.size(), RMX_NULL);
    rmx_id_t next = 0;
    // New ids are assigned to all rows before any reference is looked at, since a row may refer to
    // a later one. Keeping rows 0 and 3 of four gives the map 0, null, null, 1.
    for (size_t j = 0; j < rows.size(); j++) {
        if (keep[j]) {
            map[j] = next++;
        }
    }
    // All checks come before any row changes, so an error leaves the model as it was. Only kept
    // rows are examined: a deleted row may refer to anything. The first bad reference, in row
    // order and then column order, decides which error is returned.
    for (size_t j = 0; j < rows.size(); j++) {
        for (const Bytes &b : keep[j] ? self_references<TT>(rows[j]) : std::vector<Bytes>()) {
            const rmx_id_t v = id_of(b);
            if (v == RMX_NULL) {
                continue;
            }
            // Has to come before the lookup below, since v indexes map.
            if (v < 0 || static_cast<size_t>(v) >= rows.size()) {
                return TT::kBounds;
            }
            if (map[v] == RMX_NULL) {
                return RMX_ERR_KEEP_ROWS_MAP_TO_DELETED;
            }
        }
    }
    std::vector<Row> kept;
    for (size_t j = 0; j < rows.size(); j++) {
        if (!keep[j]) {
            continue;
        }
        Row r = rows[j];
        for (size_t k = 0; k < layout.size(); k++) {
            // The loop body runs for self-reference columns only, as the flag is part of the loop
            // condition. An empty list of parents gives no steps.
            for (size_t m = 0; layout[k].self_reference && m < r.v[k].size(); m += 4) {
                const rmx_id_t v = id_of(r.v[k].substr(m, 4));
                // After the checks above, each non-null reference of a kept row leads to a kept
                // row, so the map gives a real id here.
                const rmx_id_t w = v == RMX_NULL ? RMX_NULL : map[v];
                std::memcpy(&r.v[k][m], &w, sizeof w);
            }
        }
        kept.push_back(r);
    }
    rows = kept;
    return 0;
}

// The row a table holds after receiving `r` through bulk filling with some optional
// columns omitted.
template <class TT> Row with_defaults(Row r, const std::vector<bool> &given) {
    const auto layout = TT::layout();
    for (size_t k = 0; k < layout.size(); k++) {
        // An omitted ragged column leaves an empty value and an omitted fixed one its fill; a
        // mutation added without times, for example, gets the unknown time.
        if (!given[k]) {
            r.v[k] = layout[k].ragged ? Bytes() : layout[k].fill;
        }
    }
    return r;
}

// Required columns are given each time and optional ones in about 60 of 100 cases. The takeset
// flag chooses which of the two rules for optional applies.
template <class TT> std::vector<bool> random_given(Random &rng, bool takeset) {
    std::vector<bool> given;
    for (const ModelColumn &s : TT::layout()) {
        const bool optional = takeset ? s.takeset_optional : s.optional;
        bool g = !optional || rng.chance(0.6);
        // Replaces the earlier draw: a table without metadata is handed the column in one case out
        // of ten, to provoke the refusal.
        if (s.metadata && metadata_disabled<TT>()) {
            g = rng.chance(0.1);
        }
        given.push_back(g);
    }
    return given;
}

// Handing over the metadata arrays is enough for a refusal when the table has no such column, even
// if all the values in them are empty. That is why this looks at the given columns and not at the
// rows.
template <class TT> bool gives_disabled(const std::vector<bool> &given) {
    const auto layout = TT::layout();
    for (size_t k = 0; k < layout.size(); k++) {
        if (given[k] && layout[k].metadata && metadata_disabled<TT>()) {
            return true;
        }
    }
    return false;
}

template <class TT> class TableTest : public ::testing::Test {};

using AllTables = ::testing::Types<Individuals, Nodes, Edges, BareEdges, Migrations, Sites,
                                   Mutations, Populations, Provenances>;
// Builds each typed test once per listed struct. The eight tables make nine types, because the
// edge table runs both with and without metadata.
TYPED_TEST_SUITE(TableTest, AllTables);

// Long random sequences of every row and bulk operation, checked against the model after
// each step (errors included: a rejected operation must leave the table as it was).
TYPED_TEST(TableTest, RandomOperationsMatchModel) {
    using TT = TypeParam;
    const auto layout = TT::layout();
    for (uint64_t seed = 1; seed <= 12; seed++) {
        Random rng(seed);
        Holder<TT> table;
        std::vector<Row> model;
        if (rng.chance(0.5)) {
            // Small steps make growth happen often.
            table->max_rows_increment = rng.below(4);
        }
        for (int step = 0; step < 400; step++) {
            const uint64_t op = rng.below(11);
            // Names the seed, step and operation of a failure. Each seed starts from a fresh
            // generator and table, so the loop can be narrowed to one seed to replay it.
            const std::string where = "seed " + std::to_string(seed) + " step " +
                                      std::to_string(step) + " op " + std::to_string(op);
            int ret = 0;
            // Stays 0 for an operation that should succeed, except that add_row is expected to
            // return the id of the new row. An operation that should fail sets its error code and
            // leaves the model alone.
            int expected = 0;
            switch (op) {
            case 0:
            case 1: { // add_row
                const Row r = random_row<TT>(rng, model.size(), true);
                ret = add_row<TT>(table.get(), r);
                if (metadata_disabled<TT>() && has_metadata<TT>(r)) {
                    expected = RMX_ERR_METADATA_DISABLED;
                } else {
                    // The size is read before the row is pushed, because the id of the new row
                    // equals the old number of rows.
                    expected = static_cast<int>(model.size());
                    model.push_back(r);
                }
                break;
            }
            case 2: { // update_row, in place (same lengths) or reshaped
                // The id can equal the number of rows, which is out of range; with an empty model
                // that is the only id drawn.
                const rmx_id_t j = static_cast<rmx_id_t>(rng.below(model.size() + 1));
                Row r = random_row<TT>(rng, model.size(), true);
                if (static_cast<size_t>(j) < model.size() && rng.chance(0.5)) {
                    // Gives each value the stored length, so the update can happen in place. Bytes
                    // added to a list of parents are all 'x', which makes an id of 0x78787878, far
                    // out of range, and a later keep_rows may then run into its bounds error.
                    for (size_t k = 0; k < layout.size(); k++) {
                        r.v[k].resize(model[j].v[k].size(), 'x');
                    }
                }
                ret = update_row<TT>(table.get(), j, r);
                // The order of these checks is part of what is tested: a bad row id wins over
                // metadata the table cannot hold.
                if (static_cast<size_t>(j) >= model.size()) {
                    expected = TT::kBounds;
                } else if (metadata_disabled<TT>() && has_metadata<TT>(r)) {
                    expected = RMX_ERR_METADATA_DISABLED;
                } else {
                    model[j] = r;
                }
                break;
            }
            case 3: { // truncate, sometimes past the end
                // Reaches one past the number of rows, the smallest count that must be refused.
                const rmx_size_t n = rng.below(model.size() + 2);
                ret = TT::truncate(table.get(), n);
                if (n > model.size()) {
                    expected = RMX_ERR_BAD_TABLE_POSITION;
                } else {
                    model.resize(n);
                }
                break;
            }
            case 4: { // keep_rows, usually closed under references
                std::vector<uint8_t> keep(model.size());
                for (auto &k : keep) {
                    // Kept rows get any value from 1 to 255, since a nonzero byte of any value
                    // must count as true.
                    k = rng.chance(0.7) ? static_cast<uint8_t>(1 + rng.below(255)) : 0;
                }
                // Each pass also keeps the rows that kept rows refer to. A target earlier in the
                // table has its own references followed only in the next pass, and the passes stop
                // at random, so some selections stay incomplete and lead to the error for deleted
                // targets.
                for (size_t pass = 0; rng.chance(0.7) && pass < model.size(); pass++) {
                    for (size_t j = 0; j < model.size(); j++) {
                        for (const Bytes &b :
                             keep[j] ? self_references<TT>(model[j]) : std::vector<Bytes>()) {
                            const rmx_id_t v = id_of(b);
                            if (v >= 0 && static_cast<size_t>(v) < model.size()) {
                                keep[v] = 1;
                            }
                        }
                    }
                }
                // The 77s make an entry that was never written show up. The extra entry keeps
                // data() non-null for an empty table, where a null pointer would mean that no map
                // is wanted.
                std::vector<rmx_id_t> map(model.size() + 1, 77), expected_map;
                const bool with_map = rng.chance(0.5);
                ret = TT::keep(table.get(), reinterpret_cast<const rmx_bool_t *>(keep.data()),
                               with_map ? map.data() : nullptr);
                expected = model_keep<TT>(model, keep, expected_map);
                if (with_map) {
                    map.pop_back();
                    // The map is compared after a rejected call too: the model fills it before it
                    // checks any reference, and the table must do the same.
                    EXPECT_EQ(map, expected_map) << where;
                }
                break;
            }
            case 5: { // extend from another table, with or without row indexes
                Holder<TT> other;
                std::vector<Row> source;
                for (uint64_t j = rng.below(6); j > 0; j--) {
                    // Drawn without allow_disabled, so each of these rows is accepted by the
                    // source table.
                    source.push_back(random_row<TT>(rng, model.size()));
                    ASSERT_GE(add_row<TT>(other.get(), source.back()), 0);
                }
                std::vector<rmx_id_t> idx;
                const size_t n = rng.below(6);
                for (size_t j = 0; j < n; j++) {
                    // An index may equal the number of source rows, one past the last. Without
                    // indexes the same failure arises when n is larger than the source.
                    idx.push_back(static_cast<rmx_id_t>(rng.below(source.size() + 1)));
                }
                const bool with_indexes = rng.chance(0.6);
                ret = TT::extend(table.get(), other.get(), n, with_indexes ? idx.data() : nullptr);
                // Rows are taken one at a time until the first bad one. Those copied before it
                // stay in the table, so the model keeps them as well and stops there.
                for (size_t j = 0; j < n && expected == 0; j++) {
                    const size_t s = with_indexes ? static_cast<size_t>(idx[j]) : j;
                    if (s >= source.size()) {
                        expected = TT::kBounds;
                    } else {
                        model.push_back(source[s]);
                    }
                }
                break;
            }
            case 6:
            case 7: { // append_columns / set_columns with optional columns omitted
                std::vector<Row> rows;
                for (uint64_t j = rng.below(5); j > 0; j--) {
                    rows.push_back(random_row<TT>(rng, model.size()));
                }
                const auto given = random_given<TT>(rng, false);
                const Columns c = make_columns(layout, rows, given);
                ret = op == 6 ? append<TT>(table.get(), rows.size(), c)
                              : set<TT>(table.get(), rows.size(), c);
                // Leaves the switch with the model unchanged; the checks after it then confirm
                // that the refused call did nothing.
                if (gives_disabled<TT>(given)) {
                    expected = RMX_ERR_METADATA_DISABLED;
                    break;
                }
                if (op == 7) {
                    model.clear();
                }
                for (const Row &r : rows) {
                    model.push_back(with_defaults<TT>(r, given));
                }
                break;
            }
            case 8: { // takeset of the model's rows plus new ones
                // The arrays hold the model's rows plus up to two more, so the table should end
                // with the same rows again, apart from the columns that were omitted and take
                // their defaults.
                std::vector<Row> rows = model;
                for (uint64_t j = rng.below(3); j > 0; j--) {
                    rows.push_back(random_row<TT>(rng, rows.size()));
                }
                const auto given = random_given<TT>(rng, true);
                OwnedColumns owned;
                make_owned(owned, layout, rows, given);
                ret = takeset<TT>(table.get(), rows.size(), owned.c);
                // On this path adopted stays false, so the arrays are freed at the end of the
                // block, as the table took none of them.
                if (gives_disabled<TT>(given)) {
                    expected = RMX_ERR_METADATA_DISABLED;
                    break;
                }
                owned.adopted = true;
                model.clear();
                for (const Row &r : rows) {
                    model.push_back(with_defaults<TT>(r, given));
                }
                break;
            }
            case 9: { // copy: an equal, independent table
                Holder<TT> dest;
                // Half of the copies go into a table that already has a row, which the copy must
                // replace and not add to.
                if (rng.chance(0.5)) {
                    add_row<TT>(dest.get(), random_row<TT>(rng, 0));
                }
                ASSERT_EQ(TT::copy(table.get(), dest.get(), RMX_NO_INIT), 0) << where;
                EXPECT_TRUE(TT::equals(table.get(), dest.get(), 0)) << where;
                expect_matches<TT>(dest.get(), model, where + " (copy)");
                break;
            }
            case 10:
                ret = TT::clear(table.get());
                model.clear();
                break;
            }
            ASSERT_EQ(ret, expected) << where;
            expect_matches<TT>(table.get(), model, where);
        }
    }
}

// Capacities after init and the first growth of rows and of each ragged column.
TYPED_TEST(TableTest, InitialCapacityAndFirstGrowth) {
    using TT = TypeParam;
    const auto layout = TT::layout();
    Holder<TT> table;
    EXPECT_EQ(table->num_rows, 0u);
    EXPECT_EQ(table->max_rows, 1u);
    EXPECT_EQ(table->max_rows_increment, 0u);
    // Every ragged column starts empty with room for one element and a first offset of 0;
    // a switched-off column has no arrays at all.
    {
        // Reads the table record as a row of counters: num_rows, max_rows and the increment first,
        // then three values for each ragged column, in layout order. The test depends on that
        // order in the public structs.
        const rmx_size_t *fields = reinterpret_cast<const rmx_size_t *>(table.get());
        const Columns own = TT::own(table.get());
        size_t ragged_seen = 0;
        for (size_t k = 0; k < layout.size(); k++) {
            if (!layout[k].ragged) {
                EXPECT_NE(own.data_ptr[k], nullptr) << "column " << k;
                continue;
            }
            // The counter moves on for a switched-off column too, because its three fields stay in
            // the record. The first ragged column starts at field 3 and the second at field 6.
            const rmx_size_t *triple = fields + 3 + 3 * ragged_seen++;
            const bool off = layout[k].metadata && metadata_disabled<TT>();
            EXPECT_EQ(triple[0], 0u) << "column " << k;
            EXPECT_EQ(triple[1], off ? 0u : 1u) << "column " << k;
            EXPECT_EQ(triple[2], 0u) << "column " << k;
            if (off) {
                EXPECT_EQ(own.data_ptr[k], nullptr);
                EXPECT_EQ(own.o(k), nullptr);
            } else {
                ASSERT_NE(own.o(k), nullptr) << "column " << k;
                EXPECT_EQ(own.o(k)[0], 0u) << "column " << k;
            }
        }
    }
    if constexpr (has_schema<TT>()) {
        EXPECT_EQ(table->metadata_schema, nullptr);
        EXPECT_EQ(table->metadata_schema_length, 0u);
    }
    Random rng(3);
    Row r = random_row<TT>(rng, 0);
    for (auto &v : r.v) {
        v.resize(std::min(v.size(), static_cast<size_t>(1)), 'a');
    }
    for (size_t k = 0; k < layout.size(); k++) {
        if (layout[k].ragged) {
            r.v[k].clear();
        }
    }
    ASSERT_EQ(add_row<TT>(table.get(), r), 0);
    EXPECT_EQ(table->max_rows, 1u);
    ASSERT_EQ(add_row<TT>(table.get(), r), 1);
    // The second row does not fit the capacity of 1, and the first growth goes straight to the
    // default minimum of 1024 rows.
    EXPECT_EQ(table->max_rows, 1024u);
    // Each ragged column: capacity 1 until a value needs more, then 65536.
    for (size_t k = 0; k < layout.size(); k++) {
        if (layout[k].ragged && !(layout[k].metadata && metadata_disabled<TT>())) {
            Row longer = r;
            // Two elements exceed the initial capacity of 1. Only column k is changed, and the
            // rows added before it hold nothing in their ragged columns, so each length ends at
            // exactly 2.
            longer.v[k] = Bytes(2 * layout[k].elem, '\0');
            ASSERT_GE(add_row<TT>(table.get(), longer), 0);
        }
    }
    // Every ragged column grew exactly once, to the minimum default capacity.
    const rmx_size_t *fields = reinterpret_cast<const rmx_size_t *>(table.get());
    size_t ragged_seen = 0;
    for (size_t k = 0; k < layout.size(); k++) {
        if (!layout[k].ragged) {
            continue;
        }
        // Records lay out (X_length, max_X_length, increment) after the three row counts.
        const rmx_size_t *triple = fields + 3 + 3 * ragged_seen++;
        if (layout[k].metadata && metadata_disabled<TT>()) {
            EXPECT_EQ(triple[0], 0u);
            EXPECT_EQ(triple[1], 0u);
            continue;
        }
        EXPECT_EQ(triple[0], 2u) << "column " << k;
        EXPECT_EQ(triple[1], 65536u) << "column " << k;
    }
}

// Every allocation of add_row, append_columns, takeset_columns, copy, keep_rows and
// update_row fails once in turn: the out-of-memory code, the rows unchanged, and (under
// the sanitizer) nothing leaked.
TYPED_TEST(TableTest, AllocationFailuresLeaveTablesIntact) {
    using TT = TypeParam;
    const auto layout = TT::layout();
    Random rng(11);
    std::vector<Row> rows;
    for (int j = 0; j < 40; j++) {
        rows.push_back(random_row<TT>(rng, j));
        for (size_t k = 0; k < layout.size(); k++) {
            // The random references are replaced by none at all, so that dropping rows never
            // leaves a reference to a deleted one and keep_rows can only fail for want of memory.
            if (layout[k].self_reference) {
                // Parents only among earlier rows that stay, so keep_rows succeeds.
                rows.back().v[k] = Bytes();
                if (!layout[k].ragged) {
                    rows.back().v[k] = kNull;
                }
            }
        }
    }
    // Marks the columns that the table really has; handing over a switched-off metadata column
    // would be refused before any allocation.
    std::vector<bool> all(layout.size(), true);
    for (size_t k = 0; k < layout.size(); k++) {
        all[k] = !(layout[k].metadata && metadata_disabled<TT>());
    }
    // A table at exact capacity, so that every operation below must grow it.
    auto fresh = [&](Holder<TT> &h) {
        OwnedColumns owned;
        make_owned(owned, layout, rows, all);
        ASSERT_EQ(takeset<TT>(h.get(), rows.size(), owned.c), 0);
        owned.adopted = true;
    };
    Row longer = random_row<TT>(rng, 0);
    for (size_t k = 0; k < layout.size(); k++) {
        if (layout[k].ragged && all[k]) {
            // Eight elements are more than any random value holds, as those have at most four.
            // Writing this row over row 5 therefore has to lengthen each ragged column, which is
            // full.
            longer.v[k] = Bytes(8 * layout[k].elem, 'q');
        }
        if (layout[k].self_reference) {
            longer.v[k] = layout[k].ragged ? Bytes() : kNull;
        }
    }
    std::vector<uint8_t> keep(rows.size());
    for (size_t j = 0; j < keep.size(); j++) {
        // Drops rows 1, 4, 7 and so on, so 27 of the 40 rows stay and most of them have to move
        // down.
        keep[j] = j % 3 != 1;
    }
    struct Operation {
        const char *name;
        std::function<int(Holder<TT> &)> run;
        // What the table itself should hold after success. For the copy that is its unchanged
        // rows; the copied table is checked inside the operation.
        std::vector<Row> expected;
    };
    std::vector<Row> appended = rows;
    appended.insert(appended.end(), rows.begin(), rows.end());
    std::vector<Row> added = rows;
    added.push_back(longer);
    std::vector<Row> updated = rows;
    updated[5] = longer;
    std::vector<Row> kept = rows;
    std::vector<rmx_id_t> unused;
    model_keep<TT>(kept, keep, unused);
    const Columns bulk = make_columns(layout, rows, all);
    // Each operation returns 0 when the table should then hold the expected rows, a positive
    // number when it has done its own checks, and a negative code on failure. add_row returns the
    // id 40 here, so std::min turns that into 0 while errors pass through.
    std::vector<Operation> operations = {
        {"add_row", [&](Holder<TT> &h) { return std::min(add_row<TT>(h.get(), longer), 0); },
         added},
        {"append_columns", [&](Holder<TT> &h) { return append<TT>(h.get(), rows.size(), bulk); },
         appended},
        {"update_row", [&](Holder<TT> &h) { return update_row<TT>(h.get(), 5, longer); }, updated},
        {"keep_rows",
         [&](Holder<TT> &h) {
             return TT::keep(h.get(), reinterpret_cast<const rmx_bool_t *>(keep.data()), nullptr);
         },
         kept},
        {"copy",
         [&](Holder<TT> &h) {
             // Left uninitialised, because copy without RMX_NO_INIT sets up its destination
             // itself.
             typename TT::Table dest;
             int ret = TT::copy(h.get(), &dest, TT::kInit);
             if (ret == 0) {
                 expect_matches<TT>(&dest, rows, "copy");
             }
             // Runs after a failed copy too: copy must leave the destination in a state that can
             // be freed, or whatever it had already allocated would leak.
             TT::free_table(&dest);
             return ret;
         },
         rows},
        {"takeset_columns",
         [&](Holder<TT> &h) {
             // Leaves out all the columns that takeset allows to be omitted, so that the table has
             // to allocate and fill those itself. With all columns given, the failure might find
             // no allocation to hit.
             std::vector<bool> some = all;
             for (size_t k = 0; k < layout.size(); k++) {
                 some[k] = some[k] && !layout[k].takeset_optional;
             }
             OwnedColumns owned;
             make_owned(owned, layout, rows, some);
             int ret = takeset<TT>(h.get(), rows.size(), owned.c);
             // After an injected failure the arrays are still the caller's and are freed when
             // owned goes out of scope.
             owned.adopted = ret == 0;
             std::vector<Row> expected;
             for (const Row &r : ret == 0 ? rows : std::vector<Row>()) {
                 expected.push_back(with_defaults<TT>(r, some));
             }
             if (ret == 0) {
                 expect_matches<TT>(h.get(), expected, "takeset");
             }
             // A 1 tells the loop below not to compare with the operation's expected rows, since
             // the omitted columns hold defaults and were compared above.
             return ret == 0 ? 1 : ret;
         },
         rows},
    };
    for (const auto &op : operations) {
        bool succeeded = false;
        int failures = 0;
        // Moves the failure one allocation further each time, until the operation finishes before
        // reaching it. An operation with two allocations fails for n of 1 and 2 and succeeds for
        // 3. The bound of 100 stops the loop if the failures never end.
        for (int64_t n = 1; n < 100 && !succeeded; n++) {
            Holder<TT> h;
            fresh(h);
            // Armed only after the table has been filled, so the count starts with the operation's
            // own first allocation.
            cvl_fault_fail_nth_allocation(n);
            const int ret = op.run(h);
            const bool fired = cvl_fault_fired();
            // Disarmed before the checks, so that nothing they do can be hit by the failure.
            cvl_fault_fail_nth_allocation(0);
            if (!fired) {
                ASSERT_GE(ret, 0) << op.name;
                if (ret == 0) {
                    expect_matches<TT>(h.get(), op.expected, op.name);
                }
                succeeded = true;
            } else {
                ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << op.name << " n=" << n;
                failures++;
                // The table must be as it was before the call, even when some of its columns had
                // already been grown.
                expect_matches<TT>(h.get(), rows, std::string(op.name) + " after failure");
            }
        }
        EXPECT_TRUE(succeeded) << op.name;
        // Growth and copies allocate; keep_rows and takeset only for some tables.
        const std::string name = op.name;
        // True when the table has at least one ragged column in use. The longer row then forces
        // update_row to allocate, whereas for the edge table without metadata it only overwrites
        // fixed values.
        const bool reshapes = std::any_of(layout.begin(), layout.end(), [](const ModelColumn &c) {
            return c.ragged && !(c.metadata && metadata_disabled<TT>());
        });
        if (name != "keep_rows" && name != "takeset_columns" &&
            (reshapes || name != "update_row")) {
            EXPECT_GT(failures, 0) << op.name;
        }
    }
    // init itself.
    for (int64_t n = 1;; n++) {
        // Not zeroed first, so init has to bring the record into a state that free can handle,
        // even when one of its allocations fails.
        typename TT::Table t;
        cvl_fault_fail_nth_allocation(n);
        const int ret = TT::init(&t, TT::kInit);
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        TT::free_table(&t);
        TT::free_table(&t); // a second free is harmless
        // Ends the loop once init needs fewer than n allocations; each smaller n must have given
        // the out-of-memory code.
        if (!fired) {
            ASSERT_EQ(ret, 0);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY);
    }
}

// The stream sets buffer and size reliably only once it is flushed or closed, so the text is taken
// after fclose. Its size is passed along, so zero bytes in the text are kept, and the buffer
// belongs to the caller, who must free it.
std::string dump_to_string(const std::function<int(FILE *)> &dump, int *ret) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    *ret = dump(f);
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TYPED_TEST(TableTest, DumpTextExactFormat) {
    using TT = TypeParam;
    Holder<TT> table;
    TT::fixture(table.get());
    std::string expected = TT::kDump;
    if (has_schema<TT>()) {
        // The schema is 21 bytes long with a zero byte after the first 16. All 21 are stored, but
        // the dump is expected to show only the part before the zero.
        const std::string schema = std::string("{\"codec\":\"json\"}") + '\0' + "tail";
        expected = "#metadata_schema#\n{\"codec\":\"json\"}\n#end#metadata_schema\n"
                   "-----------------------------------------\n" +
                   expected;
        // The text stops at the NUL, as "%.*s" does.
        ASSERT_EQ(TT::schema(table.get(), schema.data(), schema.size()), 0);
    }
    // Starts at -1 so that the 0 expected below can only come from the dump.
    int ret = -1;
    EXPECT_EQ(dump_to_string([&](FILE *f) { return TT::dump(table.get(), f); }, &ret), expected);
    EXPECT_EQ(ret, 0);

    // A device that refuses the bytes, where there is one (a machine without it would make
    // fopen create a regular file named /dev/full).
    rmx_test::ScratchDir scratch;
    const std::string full_device = rmx_test::full_device(scratch);
    if (!full_device.empty()) {
        FILE *full = std::fopen(full_device.c_str(), "w");
        ASSERT_NE(full, nullptr);
        // For this code to be returned, the bytes have to reach the device before dump returns;
        // text still waiting in the stream's buffer would fail only at fclose.
        EXPECT_EQ(TT::dump(table.get(), full), RMX_ERR_IO);
        std::fclose(full);
    }

    // print_state writes something for people and checks the offsets.
    std::string state = dump_to_string(
        [&](FILE *f) {
            // print returns nothing, so the lambda supplies the 0 that dump_to_string stores.
            TT::print(table.get(), f);
            return 0;
        },
        &ret);
    EXPECT_NE(state.find("num_rows"), std::string::npos);
}

// A copy equals its source, schema included, and shares no memory with it. Copying into
// an initialised table (RMX_NO_INIT) replaces its rows and schema and keeps its growth step.
TYPED_TEST(TableTest, CopyReplacesRowsAndSchema) {
    using TT = TypeParam;
    Holder<TT> source;
    TT::fixture(source.get());
    // Taken as bytes now, because the source is freed before the copies are compared with these
    // rows.
    const std::vector<Row> rows = read_all<TT>(source.get());
    const std::string schema = "{\"codec\":\"json\"}";
    if constexpr (has_schema<TT>()) {
        ASSERT_EQ(TT::schema(source.get(), schema.data(), schema.size()), 0);
    }
    // Has no Holder, since copy initialises it, and must be freed by hand at the end. Passing
    // kInit makes the copy of an edge table without metadata one without metadata as well.
    typename TT::Table fresh;
    ASSERT_EQ(TT::copy(source.get(), &fresh, TT::kInit), 0);
    EXPECT_TRUE(TT::equals(source.get(), &fresh, 0));

    Holder<TT> dest;
    Random rng(4);
    for (int j = 0; j < 3; j++) {
        ASSERT_EQ(add_row<TT>(dest.get(), random_row<TT>(rng, 0)), j);
    }
    // Gives the destination a schema that the copy must replace. For provenances this is the stub
    // and does nothing.
    ASSERT_EQ(TT::schema(dest.get(), "old", 3), 0);
    // The growth step belongs to the destination and not to the data, so the copy must leave this
    // 7 alone.
    dest->max_rows_increment = 7;
    ASSERT_EQ(TT::copy(source.get(), dest.get(), RMX_NO_INIT), 0);
    EXPECT_EQ(dest->max_rows_increment, 7u);
    EXPECT_TRUE(TT::equals(source.get(), dest.get(), 0));

    // Freed sources leave the copies whole (the sanitizer build sees any shared buffer).
    TT::free_table(source.get());
    for (typename TT::Table *t : {&fresh, dest.get()}) {
        expect_matches<TT>(t, rows, "copy");
        if constexpr (has_schema<TT>()) {
            EXPECT_EQ(std::string(t->metadata_schema, t->metadata_schema_length), schema);
        }
    }
    TT::free_table(&fresh);
}

TYPED_TEST(TableTest, GetRowBoundsAndTruncate) {
    using TT = TypeParam;
    Holder<TT> table;
    Random rng(5);
    for (int j = 0; j < 5; j++) {
        ASSERT_EQ(add_row<TT>(table.get(), random_row<TT>(rng, 0)), j);
    }
    typename TT::Record r;
    // Covers both sides of the range: the first id past the end, the largest id there is and two
    // negative ones, among them the value of null. Reading and updating must refuse all of them in
    // the same way.
    for (rmx_id_t bad : {-1, 5, std::numeric_limits<rmx_id_t>::max(), -7}) {
        EXPECT_EQ(TT::get(table.get(), bad, &r), TT::kBounds) << bad;
        EXPECT_EQ(update_row<TT>(table.get(), bad, random_row<TT>(rng, 0)), TT::kBounds) << bad;
    }
    const auto before = read_all<TT>(table.get());
    // Truncating to the current size is allowed and changes nothing; one more than that is the
    // first refused count.
    EXPECT_EQ(TT::truncate(table.get(), 5), 0);
    expect_matches<TT>(table.get(), before, "truncate to the same size");
    EXPECT_EQ(TT::truncate(table.get(), 6), RMX_ERR_BAD_TABLE_POSITION);
    EXPECT_EQ(TT::extend(table.get(), table.get(), 1, nullptr), RMX_ERR_CANNOT_EXTEND_FROM_SELF);
    expect_matches<TT>(table.get(), before, "rejected calls");
    // clear keeps the capacity and the schema.
    const rmx_size_t capacity = table->max_rows;
    ASSERT_EQ(TT::schema(table.get(), "{}", 2), 0);
    ASSERT_EQ(TT::clear(table.get()), 0);
    EXPECT_EQ(table->num_rows, 0u);
    EXPECT_EQ(table->max_rows, capacity);
    if constexpr (!std::is_same<TT, Provenances>::value) {
        EXPECT_EQ(std::string(table->metadata_schema, table->metadata_schema_length), "{}");
        // A length of 0 removes the schema whatever the text is, and the pointer becomes null
        // rather than leading to an empty buffer.
        ASSERT_EQ(TT::schema(table.get(), "ignored", 0), 0);
        EXPECT_EQ(table->metadata_schema, nullptr);
        EXPECT_EQ(table->metadata_schema_length, 0u);
    }
}

// Missing required columns, a ragged column without its offsets, and bad offsets are all
// rejected before the table changes; takeset then adopts nothing.
TYPED_TEST(TableTest, BulkArgumentsAreCheckedFirst) {
    using TT = TypeParam;
    const auto layout = TT::layout();
    Holder<TT> table;
    Random rng(9);
    std::vector<Row> rows;
    for (int j = 0; j < 3; j++) {
        rows.push_back(random_row<TT>(rng, 0));
        ASSERT_EQ(add_row<TT>(table.get(), rows.back()), j);
    }
    std::vector<bool> all(layout.size(), true);
    for (size_t k = 0; k < layout.size(); k++) {
        all[k] = !(layout[k].metadata && metadata_disabled<TT>());
    }
    struct Case {
        std::string name;
        // Spoils a fresh set of arrays in one way. It works on the pointers given to the table, so
        // the same function serves both borrowed and owned arrays.
        std::function<void(Columns &)> damage;
        int expected;
        // False where takeset accepts what append and set refuse, namely a column that only
        // takeset may do without.
        bool for_takeset;
    };
    std::vector<Case> cases;
    for (size_t k = 0; k < layout.size(); k++) {
        if (!all[k]) {
            continue;
        }
        const std::string col = "column " + std::to_string(k);
        // A case is made when at least one kind of call requires the column. The flags of
        // individuals qualify because append and set need them, and the case is then skipped for
        // takeset.
        if (!layout[k].optional || !layout[k].takeset_optional) {
            cases.push_back({col + " missing",
                             [k](Columns &c) {
                                 c.data_ptr[k] = nullptr;
                                 c.offsets_ptr[k] = nullptr;
                             },
                             RMX_ERR_BAD_PARAM_VALUE, !layout[k].takeset_optional});
        }
        if (layout[k].ragged) {
            cases.push_back({col + " without offsets",
                             [k](Columns &c) { c.offsets_ptr[k] = nullptr; },
                             RMX_ERR_BAD_PARAM_VALUE, true});
            cases.push_back({col + " offsets without data",
                             [k](Columns &c) { c.data_ptr[k] = nullptr; }, RMX_ERR_BAD_PARAM_VALUE,
                             true});
            cases.push_back({col + " first offset 1", [k](Columns &c) { c.offsets_ptr[k][0] = 1; },
                             RMX_ERR_BAD_OFFSET, true});
            cases.push_back({col + " decreasing offsets",
                             [k](Columns &c) {
                                 // Changes only the middle of the four offsets. With a total
                                 // length of 5 they become 0, 7, 6, 5: first and last are right,
                                 // so the fault shows only when each pair of neighbours is
                                 // compared.
                                 c.offsets_ptr[k][2] = c.offsets_ptr[k][3] + 1;
                                 c.offsets_ptr[k][1] = c.offsets_ptr[k][3] + 2;
                             },
                             RMX_ERR_BAD_OFFSET, true});
        }
    }
    for (const Case &c : cases) {
        Columns bulk = make_columns(layout, rows, all);
        c.damage(bulk);
        // The same arrays serve both calls, since append and set only read them and neither may
        // have changed the table.
        EXPECT_EQ(append<TT>(table.get(), rows.size(), bulk), c.expected) << c.name;
        EXPECT_EQ(set<TT>(table.get(), rows.size(), bulk), c.expected) << c.name;
        if (c.for_takeset) {
            // The arrays stay the caller's: freed here, so a leak or a double free shows.
            OwnedColumns owned;
            make_owned(owned, layout, rows, all);
            // Damaging the pointers in owned.c does not touch its list of allocations, so the
            // arrays are all freed even if takeset was given a null in place of one.
            c.damage(owned.c);
            EXPECT_EQ(takeset<TT>(table.get(), rows.size(), owned.c), c.expected) << c.name;
        }
        expect_matches<TT>(table.get(), rows, c.name);
    }
}

// A value handed back from the table's own columns survives the growth it causes.
TYPED_TEST(TableTest, OwnValuesSurviveGrowth) {
    using TT = TypeParam;
    const auto layout = TT::layout();
    Holder<TT> table;
    Random rng(21);
    std::vector<Row> model;
    for (int j = 0; j < 50; j++) {
        Row r = random_row<TT>(rng, 0);
        for (size_t k = 0; k < layout.size(); k++) {
            if (layout[k].self_reference) {
                r.v[k] = layout[k].ragged ? Bytes() : kNull;
            }
        }
        model.push_back(r);
        ASSERT_EQ(add_row<TT>(table.get(), r), j);
    }
    // Rows re-added from views into the table itself, many times over.
    for (int round = 0; round < 3000; round++) {
        // The table goes from 50 to 3050 rows, past several capacities, so some of these calls
        // reallocate the very arrays their arguments lead into. A table that freed the old array
        // before copying the value would read freed memory.
        const rmx_id_t j = static_cast<rmx_id_t>(rng.below(model.size()));
        typename TT::Record view;
        ASSERT_EQ(TT::get(table.get(), j, &view), 0);
        // The record's pointers point into the table's own columns.
        ASSERT_GE(TT::record(view, [&](auto... a) { return TT::add_args(table.get(), a...); }), 0);
        model.push_back(model[j]);
        // Every seventh round overwrites row u with row w, whose values may be longer or shorter.
        // The column is then reshaped while the arguments still lead into it; u and w may also be
        // the same row.
        if (round % 7 == 0) {
            const rmx_id_t u = static_cast<rmx_id_t>(rng.below(model.size()));
            const rmx_id_t w = static_cast<rmx_id_t>(rng.below(model.size()));
            ASSERT_EQ(TT::get(table.get(), w, &view), 0);
            ASSERT_EQ(
                TT::record(view, [&](auto... a) { return TT::update_args(table.get(), u, a...); }),
                0);
            model[u] = model[w];
        }
    }
    expect_matches<TT>(table.get(), model, "re-added rows");
    // Appending a table's own columns to itself doubles it.
    const Columns own = TT::own(table.get());
    // Read before the call, because appending changes num_rows while the argument must stay the
    // old count.
    const rmx_size_t n = table->num_rows;
    // The arguments are the table's own arrays, which the call may have to replace by larger ones,
    // so the old contents must stay readable until they have been copied.
    ASSERT_EQ(append<TT>(table.get(), n, own), 0);
    std::vector<Row> doubled = model;
    doubled.insert(doubled.end(), model.begin(), model.end());
    expect_matches<TT>(table.get(), doubled, "self append");
}

// ---------------------------------------------------------------- growth and limits

TEST(TableGrowth, ExplicitRowIncrement) {
    Holder<Nodes> t;
    ASSERT_EQ(rmx_node_table_set_max_rows_increment(t.get(), 10), 0);
    std::vector<rmx_size_t> capacities;
    for (int j = 0; j < 12; j++) {
        ASSERT_EQ(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, nullptr, 0), j);
        capacities.push_back(t->max_rows);
    }
    // The first row fits the initial capacity of 1, the second raises it to 1 + 10, which lasts
    // through the eleventh row, and the twelfth raises it to 21.
    EXPECT_EQ(capacities, (std::vector<rmx_size_t>{1, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 21}));
    ASSERT_EQ(rmx_node_table_set_max_metadata_length_increment(t.get(), 3), 0);
    ASSERT_GE(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, "ab", 2), 0);
    // Two bytes do not fit the initial capacity of 1, and one step of 3 gives 4.
    EXPECT_EQ(t->max_metadata_length, 4u);
    // The total is now 2 + 8 = 10, while 4 plus the step would be only 7.
    ASSERT_GE(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, "abcdefgh", 8), 0);
    EXPECT_EQ(t->max_metadata_length, 10u); // the step is too small: raised to what is needed
}

// The default row policy doubles until the step of 2097152 rows is reached. A population
// table has only an offset column, so millions of rows stay cheap.
TEST(TableGrowth, DefaultRowPolicySteps) {
    struct Case {
        rmx_size_t rows;
        rmx_size_t expected;
    };
    // 1500 rows double to 3000. At 2097152 doubling and adding the step give the same 4194304.
    // From 3000000 only the step is added, which gives 5097152.
    for (const Case &c : {Case{1500, 3000}, Case{2097152, 4194304}, Case{3000000, 5097152}}) {
        Holder<Populations> t;
        // Zeroed memory is already a valid offset column: one entry more than there are rows, each
        // 0, so all the values are empty.
        auto *offsets = static_cast<rmx_size_t *>(std::calloc(c.rows + 1, sizeof(rmx_size_t)));
        // The column has no bytes, but it is required, so its pointer must not be null.
        auto *data = static_cast<char *>(std::malloc(1));
        ASSERT_EQ(rmx_population_table_takeset_columns(t.get(), c.rows, data, offsets), 0);
        EXPECT_EQ(t->max_rows, c.rows);
        // takeset leaves the capacity equal to the number of rows, so this one row sets off the
        // growth being measured.
        ASSERT_EQ(rmx_population_table_add_row(t.get(), "x", 1), static_cast<rmx_id_t>(c.rows));
        EXPECT_EQ(t->max_rows, c.expected) << c.rows;
    }
}

// The default element policy doubles until the step of 104857600 elements. The big
// buffers are never touched, so they cost address space rather than memory.
TEST(TableGrowth, DefaultElementPolicySteps) {
    struct Case {
        rmx_size_t length;
        rmx_size_t expected;
    };
    // 40000 and 40000000 double, as the added part is still below the step of 104857600; from
    // 150000000 only the step is added.
    for (const Case &c :
         {Case{40000, 80000}, Case{40000000, 80000000}, Case{150000000, 150000000 + 104857600}}) {
        Holder<Populations> t;
        auto *offsets = static_cast<rmx_size_t *>(std::malloc(2 * sizeof(rmx_size_t)));
        offsets[0] = 0;
        // A single row spans the whole column, so two offsets describe any length.
        offsets[1] = c.length;
        auto *data = static_cast<char *>(std::malloc(c.length));
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(rmx_population_table_takeset_columns(t.get(), 1, data, offsets), 0);
        EXPECT_EQ(t->max_metadata_length, c.length);
        ASSERT_EQ(rmx_population_table_add_row(t.get(), "x", 1), 1);
        EXPECT_EQ(t->max_metadata_length, c.expected) << c.length;
        EXPECT_EQ(t->metadata_length, c.length + 1);
    }
}

// Calls the growth function directly with the node table's column description. The limits can then
// be tested from the counts alone, without writing a row at a position the arrays do not have.
int expand_node_rows(rmx_node_table_t *t, rmx_size_t additional) {
    return rmx::columns::expand_rows(rmx::columns::describe(t), t, additional);
}

TEST(TableGrowth, RowLimit) {
    // This is 2^31 - 2, one below the largest signed 32-bit number.
    const rmx_size_t limit = 2147483646;
    Holder<Nodes> t;
    // One element each, although the counts passed below are in the billions: reading them, or
    // adopting them and freeing them later, would show up as a memory error.
    const rmx_flags_t flags[1] = {0};
    const double time[1] = {0};
    // Refused before any array is read or grown.
    EXPECT_EQ(rmx_node_table_append_columns(t.get(), limit + 1, flags, time, nullptr, nullptr,
                                            nullptr, nullptr),
              RMX_ERR_TABLE_OVERFLOW);
    EXPECT_EQ(rmx_node_table_takeset_columns(t.get(), limit + 1, const_cast<rmx_flags_t *>(flags),
                                             const_cast<double *>(time), nullptr, nullptr, nullptr,
                                             nullptr),
              RMX_ERR_TABLE_OVERFLOW);
    EXPECT_EQ(t->num_rows, 0u);

    // Counts near the limit are faked: growth decides from the counts alone and reports
    // success without allocating when the capacity is already there.
    rmx_node_table_t fake = *t.get();
    // The copy shares its array pointers with t. It must not be freed, and no call on it may grow
    // or write a column, since t's Holder still owns them.
    fake.num_rows = limit - 1;
    fake.max_rows = limit;
    EXPECT_EQ(expand_node_rows(&fake, 1), 0);
    // One more row reaches the limit exactly and is allowed; two would pass it, even though the
    // step from the count itself is small.
    EXPECT_EQ(expand_node_rows(&fake, 2), RMX_ERR_TABLE_OVERFLOW);
    fake.num_rows = limit;
    EXPECT_EQ(rmx_node_table_add_row(&fake, 0, 0, -1, -1, nullptr, 0), RMX_ERR_TABLE_OVERFLOW);
    EXPECT_EQ(fake.num_rows, limit);
    // An explicit step that would pass the limit.
    fake.num_rows = 10;
    // The table counts as full, so the step is really used: 10 rows plus a step as large as the
    // limit goes past the limit.
    fake.max_rows = 10;
    fake.max_rows_increment = limit;
    EXPECT_EQ(expand_node_rows(&fake, 1), RMX_ERR_TABLE_OVERFLOW);
    // Here the step alone is above the limit, whatever it is added to.
    fake.max_rows_increment = limit + 1;
    EXPECT_EQ(expand_node_rows(&fake, 1), RMX_ERR_TABLE_OVERFLOW);
}

TEST(TableGrowth, ColumnLimit) {
    Holder<Nodes> t;
    ASSERT_EQ(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, "a", 1), 0);
    // Saved so that the true length and offset can be put back before the table is used again.
    const rmx_size_t length = t->metadata_length;
    // Lengths that would wrap 64 bits.
    t->metadata_length = UINT64_MAX - 3;
    // The last offset has to agree with the faked length, since the two describe the same end of
    // the column.
    t->metadata_offset[1] = t->metadata_length;
    // The sum UINT64_MAX - 3 + 6 wraps to 2, so a check made after the addition would find plenty
    // of room. The overflow has to be noticed before adding.
    EXPECT_EQ(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, "abcdef", 6), RMX_ERR_COLUMN_OVERFLOW);
    EXPECT_EQ(t->num_rows, 1u);
    EXPECT_EQ(t->metadata_length, UINT64_MAX - 3);
    t->metadata_length = length;
    t->metadata_offset[1] = length;
    // A step that wraps.
    ASSERT_EQ(rmx_node_table_set_max_metadata_length_increment(t.get(), UINT64_MAX), 0);
    // Seven bytes no longer fit the capacity of 1, and adding the step to that capacity wraps to
    // 0.
    EXPECT_EQ(rmx_node_table_add_row(t.get(), 0, 0, -1, -1, "abcdef", 6), RMX_ERR_COLUMN_OVERFLOW);
    EXPECT_EQ(t->num_rows, 1u);
    // Elements too many to count in bytes.
    ASSERT_EQ(rmx_node_table_set_max_metadata_length_increment(t.get(), 0), 0);
    Holder<Individuals> ind;
    const double location[2] = {1, 2};
    // The element count itself fits 64 bits, but at 8 bytes per double the size of the array does
    // not: about 2^62 elements would need about 2^65 bytes.
    ind->max_location_length_increment = UINT64_MAX / 4;
    EXPECT_EQ(rmx_individual_table_add_row(ind.get(), 0, location, 2, nullptr, 0, nullptr, 0),
              RMX_ERR_COLUMN_OVERFLOW);
    EXPECT_EQ(ind->num_rows, 0u);
}

// ---------------------------------------------------------------- single behaviours

TEST(TableRows, SiteUpdateInPlaceOrReshaped) {
    Holder<Sites> t;
    ASSERT_EQ(rmx_site_table_add_row(t.get(), 1, "A", 1, "m0", 2), 0);
    ASSERT_EQ(rmx_site_table_add_row(t.get(), 2, "G", 1, "m1", 2), 1);
    ASSERT_EQ(rmx_site_table_add_row(t.get(), 3, "TT", 2, "", 0), 2);
    // Remembered to show that an update with unchanged lengths writes over the old bytes and does
    // not move the column.
    const char *data = t->ancestral_state;
    ASSERT_EQ(rmx_site_table_update_row(t.get(), 0, 1.5, "C", 1, "n0", 2), 0);
    EXPECT_EQ(t->ancestral_state, data);
    EXPECT_EQ(t->ancestral_state_length, 4u);
    ASSERT_EQ(rmx_site_table_update_row(t.get(), 0, 1.5, "AT", 2, "", 0), 0);
    // The new value is one byte longer, so the total goes from 4 to 5 and the later rows move up.
    // The metadata column shrinks at the same time, from 4 bytes to 2.
    EXPECT_EQ(t->ancestral_state_length, 5u);
    EXPECT_EQ(t->metadata_length, 2u);
    const std::vector<Row> expected = {
        row_of(1.5, "AT", rmx_size_t{2}, "", rmx_size_t{0}),
        row_of(2.0, "G", rmx_size_t{1}, "m1", rmx_size_t{2}),
        row_of(3.0, "TT", rmx_size_t{2}, "", rmx_size_t{0}),
    };
    expect_matches<Sites>(t.get(), expected, "after updates");
    // The values are now AT, G and TT, so each offset after the first has moved up by one from 0,
    // 1, 2, 4.
    EXPECT_EQ(std::vector<rmx_size_t>(t->ancestral_state_offset, t->ancestral_state_offset + 4),
              (std::vector<rmx_size_t>{0, 2, 3, 5}));
}

TEST(TableRows, ExtendWithRowIndexes) {
    Holder<Nodes> source, t;
    for (int j = 0; j < 3; j++) {
        // Each row's time equals its row number, so the times in the target show which source rows
        // were copied, and in what order.
        ASSERT_EQ(rmx_node_table_add_row(source.get(), j, j, -1, -1, nullptr, 0), j);
    }
    const rmx_id_t order[] = {2, 0};
    ASSERT_EQ(rmx_node_table_extend(t.get(), source.get(), 2, order, 0), 0);
    ASSERT_EQ(t->num_rows, 2u);
    EXPECT_EQ(t->time[0], 2);
    EXPECT_EQ(t->time[1], 0);
    // Row 1 is copied, index 5 fails, and the last index is never used.
    const rmx_id_t bad[] = {1, 5, 0};
    EXPECT_EQ(rmx_node_table_extend(t.get(), source.get(), 3, bad, 0), RMX_ERR_NODE_OUT_OF_BOUNDS);
    ASSERT_EQ(t->num_rows, 3u); // rows before the bad index stay
    EXPECT_EQ(t->time[2], 1);
}

TEST(TableRows, KeepRowsChecksAndRemapsSelfReferences) {
    Holder<Individuals> t;
    const rmx_id_t parents_of_2[] = {1};
    ASSERT_EQ(rmx_individual_table_add_row(t.get(), 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_individual_table_add_row(t.get(), 0, nullptr, 0, nullptr, 0, nullptr, 0), 1);
    ASSERT_EQ(rmx_individual_table_add_row(t.get(), 0, nullptr, 0, parents_of_2, 1, nullptr, 0), 2);
    // Drops row 1, the parent of row 2, which is kept.
    const rmx_bool_t keep_0_2[] = {1, 0, 1};
    rmx_id_t map[3];
    EXPECT_EQ(rmx_individual_table_keep_rows(t.get(), keep_0_2, 0, map),
              RMX_ERR_KEEP_ROWS_MAP_TO_DELETED);
    EXPECT_EQ(t->num_rows, 3u);
    EXPECT_EQ(t->parents[0], 1);
    EXPECT_EQ(t->parents_length, 1u);
    // Without the reference, rows 0 and 2 become 0 and 1.
    ASSERT_EQ(rmx_individual_table_update_row(t.get(), 2, 0, nullptr, 0, nullptr, 0, nullptr, 0),
              0);
    ASSERT_EQ(rmx_individual_table_keep_rows(t.get(), keep_0_2, 0, map), 0);
    // The map has an entry for each old row: the new id, or null for the one that was dropped.
    EXPECT_EQ(std::vector<rmx_id_t>(map, map + 3), (std::vector<rmx_id_t>{0, RMX_NULL, 1}));
    EXPECT_EQ(t->num_rows, 2u);

    Holder<Mutations> m;
    // Rows 1 and 3 have row 0 as parent, and row 2 has row 1.
    for (rmx_id_t parent : {RMX_NULL, 0, 1, 0}) {
        ASSERT_GE(rmx_mutation_table_add_row(m.get(), 0, 0, parent, 0, "A", 1, nullptr, 0), 0);
    }
    // Row 2 refers to the deleted row 1 but is deleted itself, so that does not count. Row 3
    // becomes row 1 and its parent stays 0.
    const rmx_bool_t keep[] = {1, 0, 0, 1};
    ASSERT_EQ(rmx_mutation_table_keep_rows(m.get(), keep, 0, nullptr), 0);
    EXPECT_EQ(std::vector<rmx_id_t>(m->parent, m->parent + 2),
              (std::vector<rmx_id_t>{RMX_NULL, 0}));
    // A reference outside the table is the table's bounds error, and changes nothing.
    ASSERT_EQ(rmx_mutation_table_add_row(m.get(), 0, 0, 9, 0, "A", 1, nullptr, 0), 2);
    // The row with parent 9 was accepted by add_row, so the reference is first noticed here, even
    // though no row is being removed.
    const rmx_bool_t all[] = {1, 1, 1};
    EXPECT_EQ(rmx_mutation_table_keep_rows(m.get(), all, 0, nullptr),
              RMX_ERR_MUTATION_OUT_OF_BOUNDS);
    EXPECT_EQ(m->num_rows, 3u);
}

TEST(TableRows, CompactionOfRaggedColumn) {
    Holder<Populations> t;
    for (const char *md : {"ab", "", "cde"}) {
        ASSERT_GE(rmx_population_table_add_row(t.get(), md, std::strlen(md)), 0);
    }
    const rmx_bool_t keep[] = {1, 0, 1};
    ASSERT_EQ(rmx_population_table_keep_rows(t.get(), keep, 0, nullptr), 0);
    // Before the call the offsets were 0, 2, 2, 5. Dropping the empty middle row removes one entry
    // and no bytes.
    EXPECT_EQ(std::vector<rmx_size_t>(t->metadata_offset, t->metadata_offset + 3),
              (std::vector<rmx_size_t>{0, 2, 5}));
    EXPECT_EQ(std::string(t->metadata, t->metadata_length), "abcde");
}

TEST(TableRows, OmittedMutationTimeIsUnknown) {
    Holder<Mutations> t;
    const rmx_id_t site[] = {0, 0}, node[] = {1, 2};
    const char states[] = "AC";
    const rmx_size_t offsets[] = {0, 1, 2};
    ASSERT_EQ(rmx_mutation_table_append_columns(t.get(), 2, site, node, nullptr, nullptr, states,
                                                offsets, nullptr, nullptr),
              0);
    Holder<Mutations> copy(0);
    ASSERT_EQ(rmx_mutation_table_copy(t.get(), copy.get(), RMX_NO_INIT), 0);
    rmx_mutation_t row;
    // Read from the copy, so that both the filling of the omitted columns and the copying of those
    // values are checked.
    ASSERT_EQ(rmx_mutation_table_get_row(copy.get(), 1, &row), 0);
    EXPECT_TRUE(rmx_is_unknown_time(row.time));
    EXPECT_EQ(row.parent, RMX_NULL);
}

// Adopted arrays become the columns themselves; the same array twice is refused.
TEST(TableRows, TakesetAdoptsWithoutCopying) {
    Holder<Edges> t;
    // The arrays come from malloc because the table will free or reallocate them once it owns
    // them.
    auto *left = static_cast<double *>(std::malloc(2 * sizeof(double)));
    auto *right = static_cast<double *>(std::malloc(2 * sizeof(double)));
    auto *parent = static_cast<rmx_id_t *>(std::malloc(2 * sizeof(rmx_id_t)));
    auto *child = static_cast<rmx_id_t *>(std::malloc(2 * sizeof(rmx_id_t)));
    left[0] = left[1] = 0;
    right[0] = right[1] = 1;
    parent[0] = parent[1] = 2;
    child[0] = 0;
    child[1] = 1;
    // Adopting left twice would make two columns share one array and free it twice. The refused
    // call takes nothing, so the same four arrays can be passed again below.
    EXPECT_EQ(
        rmx_edge_table_takeset_columns(t.get(), 2, left, left, parent, child, nullptr, nullptr),
        RMX_ERR_BAD_PARAM_VALUE);
    ASSERT_EQ(
        rmx_edge_table_takeset_columns(t.get(), 2, left, right, parent, child, nullptr, nullptr),
        0);
    EXPECT_EQ(t->left, left);
    EXPECT_EQ(t->child, child);
    EXPECT_EQ(t->max_rows, 2u);
    EXPECT_EQ(t->metadata_length, 0u);
    // The omitted metadata column gets an offset array of its own with three zeros, one more than
    // the two rows.
    EXPECT_EQ(t->metadata_offset[2], 0u);
    // Handing the table its own columns again keeps them.
    ASSERT_EQ(
        rmx_edge_table_takeset_columns(t.get(), 1, left, right, parent, child, nullptr, nullptr),
        0);
    // The table already owns these arrays, so it must not free them as its old columns while
    // adopting them as the new ones.
    EXPECT_EQ(t->num_rows, 1u);
    EXPECT_EQ(t->left, left);
    ASSERT_EQ(rmx_edge_table_add_row(t.get(), 5, 6, 7, 8, "md", 2), 1);
    // Read through the table and not through the local pointer, as adding the row may have moved
    // the column.
    EXPECT_EQ(t->right[1], 6);
}

TEST(TableRows, EdgeTableWithoutMetadata) {
    Holder<Edges> plain;
    Holder<BareEdges> bare;
    EXPECT_EQ(bare->metadata, nullptr);
    EXPECT_EQ(bare->metadata_offset, nullptr);
    EXPECT_EQ(rmx_edge_table_add_row(bare.get(), 0, 1, 2, 3, "x", 1), RMX_ERR_METADATA_DISABLED);
    // Only the length counts: a non-null pointer with length 0 is no metadata and is accepted.
    ASSERT_EQ(rmx_edge_table_add_row(bare.get(), 0, 1, 2, 3, "x", 0), 0);
    rmx_edge_t row;
    ASSERT_EQ(rmx_edge_table_get_row(bare.get(), 0, &row), 0);
    EXPECT_EQ(row.metadata, nullptr);
    EXPECT_EQ(row.metadata_length, 0u);
    EXPECT_EQ(rmx_edge_table_update_row(bare.get(), 0, 0, 1, 2, 3, "y", 1),
              RMX_ERR_METADATA_DISABLED);

    // Equal to a table with metadata while that one holds none.
    ASSERT_EQ(rmx_edge_table_add_row(plain.get(), 0, 1, 2, 3, nullptr, 0), 0);
    EXPECT_TRUE(rmx_edge_table_equals(plain.get(), bare.get(), 0));
    ASSERT_EQ(rmx_edge_table_update_row(plain.get(), 0, 0, 1, 2, 3, "y", 1), 0);
    EXPECT_FALSE(rmx_edge_table_equals(plain.get(), bare.get(), 0));
    EXPECT_FALSE(rmx_edge_table_equals(bare.get(), plain.get(), 0));
    EXPECT_TRUE(rmx_edge_table_equals(bare.get(), plain.get(), RMX_CMP_IGNORE_METADATA));

    // Copies: metadata cannot move into a table without it; the option makes such a copy.
    rmx_edge_table_t dest;
    EXPECT_EQ(rmx_edge_table_copy(plain.get(), &dest, RMX_NO_EDGE_METADATA),
              RMX_ERR_METADATA_DISABLED);
    // A refused copy still leaves a table that can be freed, although its destination was never
    // initialised by the caller.
    rmx_edge_table_free(&dest);
    EXPECT_EQ(rmx_edge_table_copy(plain.get(), bare.get(), RMX_NO_INIT), RMX_ERR_METADATA_DISABLED);
    EXPECT_EQ(bare->num_rows, 1u);
    ASSERT_EQ(rmx_edge_table_copy(bare.get(), &dest, RMX_NO_EDGE_METADATA), 0);
    // The option is stored in the table, so the copy goes on refusing metadata as its source does.
    EXPECT_TRUE(dest.options & RMX_NO_EDGE_METADATA);
    EXPECT_TRUE(rmx_edge_table_equals(&dest, bare.get(), 0));
    rmx_edge_table_free(&dest);
    // The other direction works: a table with the column takes rows from one without it, and the
    // "y" it held before is gone.
    ASSERT_EQ(rmx_edge_table_copy(bare.get(), plain.get(), RMX_NO_INIT), 0);
    EXPECT_EQ(plain->metadata_length, 0u);
    EXPECT_TRUE(rmx_edge_table_equals(plain.get(), bare.get(), 0));

    // Nor can rows with metadata be extended into it; the rows before stay.
    ASSERT_EQ(rmx_edge_table_add_row(plain.get(), 4, 5, 6, 7, "z", 1), 1);
    // Row 0 has no metadata and is copied, row 1 carries "z" and is refused, and the last index is
    // never reached, which leaves two rows.
    const rmx_id_t order[] = {0, 1, 0};
    EXPECT_EQ(rmx_edge_table_extend(bare.get(), plain.get(), 3, order, 0),
              RMX_ERR_METADATA_DISABLED);
    EXPECT_EQ(bare->num_rows, 2u);
    EXPECT_EQ(bare->metadata_length, 0u);
}

// ---------------------------------------------------------------- equality

TEST(TableEquals, Options) {
    // Two NaNs with different payloads, so they differ in their bits even though both are simply
    // NaN to arithmetic.
    const double nan_a = std::nan("1"), nan_b = std::nan("2");
    struct Case {
        const char *name;
        // Applied to one of two equal tables, so any difference found afterwards comes from this
        // change alone.
        std::function<void(rmx_node_table_t *)> change;
        bool equal;
        bool equal_ignoring_metadata;
    };
    const std::vector<Case> cases = {
        {"nothing", [](rmx_node_table_t *) {}, true, true},
        {"metadata bytes", [](rmx_node_table_t *t) { t->metadata[0] = 'z'; }, false, true},
        {"metadata split",
         [](rmx_node_table_t *t) {
             // The metadata bytes still read "ab" when joined, but they now belong to row 0 alone.
             // Only the offsets differ, so a comparison of the data array on its own would miss
             // it.
             rmx_node_table_update_row(t, 0, 1, 0, -1, -1, "ab", 2);
             rmx_node_table_update_row(t, 1, 0, 2, -1, -1, "", 0);
         },
         false, true},
        {"schema", [](rmx_node_table_t *t) { rmx_node_table_set_metadata_schema(t, "{}", 2); },
         false, true},
        {"time", [](rmx_node_table_t *t) { t->time[1] = 3; }, false, false},
        {"zero sign", [](rmx_node_table_t *t) { t->time[0] = -0.0; }, false, false},
        {"NaN time", [&](rmx_node_table_t *t) { t->time[1] = nan_a; }, false, false},
        {"rows", [](rmx_node_table_t *t) { rmx_node_table_truncate(t, 1); }, false, false},
    };
    for (const Case &c : cases) {
        Holder<Nodes> a, b;
        for (auto *t : {a.get(), b.get()}) {
            ASSERT_EQ(rmx_node_table_add_row(t, 1, 0.0, -1, -1, "a", 1), 0);
            ASSERT_EQ(rmx_node_table_add_row(t, 0, 2.0, -1, -1, "b", 1), 1);
        }
        c.change(b.get());
        EXPECT_EQ(rmx_node_table_equals(a.get(), b.get(), 0), c.equal) << c.name;
        EXPECT_EQ(rmx_node_table_equals(a.get(), b.get(), RMX_CMP_IGNORE_METADATA),
                  c.equal_ignoring_metadata)
            << c.name;
    }
    // NaNs compare by their bits.
    Holder<Nodes> a, b;
    ASSERT_EQ(rmx_node_table_add_row(a.get(), 0, nan_a, -1, -1, nullptr, 0), 0);
    ASSERT_EQ(rmx_node_table_add_row(b.get(), 0, nan_a, -1, -1, nullptr, 0), 0);
    EXPECT_TRUE(rmx_node_table_equals(a.get(), b.get(), 0));
    // Written straight into the column, so both tables have the same rows except for the NaN's
    // payload.
    b->time[0] = nan_b;
    EXPECT_FALSE(rmx_node_table_equals(a.get(), b.get(), 0));

    // Populations ignoring metadata compare only their row counts.
    Holder<Populations> p, q;
    ASSERT_EQ(rmx_population_table_add_row(p.get(), "x", 1), 0);
    ASSERT_EQ(rmx_population_table_add_row(q.get(), "yy", 2), 0);
    EXPECT_FALSE(rmx_population_table_equals(p.get(), q.get(), 0));
    EXPECT_TRUE(rmx_population_table_equals(p.get(), q.get(), RMX_CMP_IGNORE_METADATA));
    // The empty value adds no bytes, but the row counts now differ, and that decides even when
    // metadata is ignored.
    ASSERT_EQ(rmx_population_table_add_row(q.get(), "", 0), 1);
    EXPECT_FALSE(rmx_population_table_equals(p.get(), q.get(), RMX_CMP_IGNORE_METADATA));

    // Provenance timestamps are skipped on request; records never are.
    Holder<Provenances> r, s;
    ASSERT_EQ(rmx_provenance_table_add_row(r.get(), "t1", 2, "rec", 3), 0);
    ASSERT_EQ(rmx_provenance_table_add_row(s.get(), "t22", 3, "rec", 3), 0);
    // Timestamps do not count as metadata, so this option does not hide them; they have one of
    // their own.
    EXPECT_FALSE(rmx_provenance_table_equals(r.get(), s.get(), RMX_CMP_IGNORE_METADATA));
    EXPECT_TRUE(rmx_provenance_table_equals(r.get(), s.get(), RMX_CMP_IGNORE_TIMESTAMPS));
    // Makes the timestamps equal, so only the record differs, by one byte of the same length, and
    // neither option may hide it.
    ASSERT_EQ(rmx_provenance_table_update_row(s.get(), 0, "t1", 2, "reX", 3), 0);
    EXPECT_FALSE(rmx_provenance_table_equals(r.get(), s.get(),
                                             RMX_CMP_IGNORE_TIMESTAMPS | RMX_CMP_IGNORE_METADATA));
}
} // namespace
