// The column engine behind the eight tables. Each table is described once, as a constexpr
// list of its columns (where each array, count and capacity lives in the table record and
// in the row record, what kind of element it holds, whether it may be omitted and what
// fills it then, whether it is metadata, whether it refers to the table's own rows, under
// which keys a file holds it) plus its text layout. Growth, bulk filling, row access,
// compaction, copying, comparison, printing, file reading and writing (io.cpp) and the
// offset checks (integrity.cpp) are written once over that description; the public
// per-table functions only pack their arguments. Adding a column is one line in the
// table's list in tables.cpp (plus the public record fields and function arguments).
#ifndef RAMIX_TABLES_COLUMNS_H
#define RAMIX_TABLES_COLUMNS_H

#include "ramix/tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace rmx {
namespace columns {

// Growth policy and limits.
constexpr rmx_size_t kMaxRows = 2147483646;        // one less than the largest id
constexpr rmx_size_t kMaxRowCapacity = 2147483647; // cap of the doubling policy
constexpr rmx_size_t kMinRowCapacity = 1024;       // first default growth
constexpr rmx_size_t kRowStep = 2097152;           // largest default row step
constexpr rmx_size_t kMinElementCapacity = 65536;  // first default ragged growth
constexpr rmx_size_t kElementStep = 104857600;     // largest default element step

// Marks a field that a table or row record does not have.
constexpr size_t kNone = SIZE_MAX;

enum class Elem : uint8_t { Id, Flags, Double, Byte };

constexpr size_t elem_size(Elem e) {
    return e == Elem::Double ? sizeof(double) : e == Elem::Byte ? 1 : sizeof(rmx_id_t);
}

enum class Kind : uint8_t { Fixed, Ragged };

// What an omitted optional fixed column is filled with (ragged ones are left empty).
enum class Fill : uint8_t { Zero, Null, UnknownTime };

// Metadata columns are skipped by equals under RMX_CMP_IGNORE_METADATA and can be
// switched off in the edge table; timestamps are skipped under RMX_CMP_IGNORE_TIMESTAMPS.
enum class Role : uint8_t { Value, Metadata, Timestamp };

struct Column {
    const char *name;
    // Files: the key of the values and, for ragged columns, the key of their offsets.
    const char *key;
    const char *offset_key;
    bool file_required;   // a file without the column does not load
    bool offsets_checked; // ragged: the integrity check examines its offsets
    Kind kind;
    Elem elem;
    bool required;         // by append_columns and set_columns
    bool takeset_required; // by takeset_columns
    Fill fill;
    Role role;
    bool self_reference; // values are ids of this table's own rows
    // Offsets into the table record.
    size_t data;
    size_t offsets;    // ragged: the offset array
    size_t length;     // ragged: X_length
    size_t max_length; // ragged: max_X_length
    size_t increment;  // ragged: max_X_length_increment
    // Offsets into the row record: the value (fixed) or the pointer (ragged), and the
    // ragged length.
    size_t row_value;
    size_t row_length;
};

// One field of a dump_text row.
enum class Format : uint8_t {
    Integer,    // "%lld"
    IsSample,   // "%lld" of flags & RMX_NODE_IS_SAMPLE
    Fixed6,     // "%f"
    Fixed3,     // "%.3f"
    Bytes,      // raw bytes
    DoubleList, // "%.*g" precision 17, comma separated
    IdList,     // "%lld", comma separated
};

struct DumpField {
    uint8_t column;
    Format format;
};

struct TableDesc {
    const char *name;       // "node", for diagnostics
    const char *schema_key; // key of the metadata schema in files, or null
    const Column *columns;
    size_t num_columns;
    size_t table_size;
    size_t schema;        // metadata_schema pointer, or kNone
    size_t schema_length; // metadata_schema_length, or kNone
    size_t options;       // options word that may hold RMX_NO_EDGE_METADATA, or kNone
    int bounds_error;
    size_t row_size;
    size_t row_null_id; // row field a table cannot know, set to RMX_NULL; or kNone
    const char *dump_header;
    bool dump_id;
    bool dump_schema;
    const DumpField *dump_fields;
    size_t num_dump_fields;
};

// A value of one column in a row: a single element for fixed columns, length elements
// for ragged ones.
struct Cell {
    const void *data;
    rmx_size_t length;
};

// A caller's column for bulk filling: num_rows elements (fixed) or data plus
// num_rows + 1 offsets (ragged); data null means omitted.
struct Bulk {
    const void *data;
    const rmx_size_t *offsets;
};

// Column counts are small; fixed-size scratch arrays of this length hold per-column state.
// (tables.cpp checks every table against it.)
constexpr size_t kMaxColumns = 8;

// Fields of a table record, reached through its description. Copying through memcpy keeps
// every access well-typed whatever the field's declared pointer type.
inline rmx_size_t get_size(const void *record, size_t offset) {
    rmx_size_t value;
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}
inline void *get_pointer(const void *record, size_t offset) {
    void *value;
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}
// Every table record starts with num_rows (checked where the tables are described).
inline rmx_size_t num_rows_of(const void *table) {
    return get_size(table, 0);
}
inline char *data_of(const void *table, const Column &c) {
    return static_cast<char *>(get_pointer(table, c.data));
}
inline rmx_size_t *offsets_of(const void *table, const Column &c) {
    return static_cast<rmx_size_t *>(get_pointer(table, c.offsets));
}
// Elements in a ragged column (X_length).
inline rmx_size_t length_of(const void *table, const Column &c) {
    return get_size(table, c.length);
}

int init(const TableDesc &d, void *table, rmx_flags_t options);
int free_table(const TableDesc &d, void *table);
int truncate(const TableDesc &d, void *table, rmx_size_t num_rows);
int expand_rows(const TableDesc &d, void *table, rmx_size_t additional);
int expand_column(const Column &c, void *table, rmx_size_t additional);
int append_columns(const TableDesc &d, void *table, rmx_size_t num_rows, const Bulk *columns);
int set_columns(const TableDesc &d, void *table, rmx_size_t num_rows, const Bulk *columns);
int takeset_columns(const TableDesc &d, void *table, rmx_size_t num_rows, const Bulk *columns);
int set_metadata_schema(const TableDesc &d, void *table, const char *schema, rmx_size_t length);
rmx_id_t add_row(const TableDesc &d, void *table, const Cell *cells);
int get_row(const TableDesc &d, const void *table, rmx_id_t index, void *row);
int update_row(const TableDesc &d, void *table, rmx_id_t index, const Cell *cells);
int extend(const TableDesc &d, void *table, const void *other, rmx_size_t num_rows,
           const rmx_id_t *row_indexes);
int copy(const TableDesc &d, const void *table, void *dest, rmx_flags_t options);
bool equals(const TableDesc &d, const void *a, const void *b, rmx_flags_t options);
int keep_rows(const TableDesc &d, void *table, const rmx_bool_t *keep, rmx_id_t *id_map);
int dump_text(const TableDesc &d, const void *table, FILE *out);
void print_state(const TableDesc &d, const void *table, FILE *out);

// The description of each table.
const TableDesc &describe(const rmx_individual_table_t *);
const TableDesc &describe(const rmx_node_table_t *);
const TableDesc &describe(const rmx_edge_table_t *);
const TableDesc &describe(const rmx_migration_table_t *);
const TableDesc &describe(const rmx_site_table_t *);
const TableDesc &describe(const rmx_mutation_table_t *);
const TableDesc &describe(const rmx_population_table_t *);
const TableDesc &describe(const rmx_provenance_table_t *);

// Whether column c is present in this table (the edge metadata column can be switched
// off).
bool column_enabled(const TableDesc &d, const void *table, const Column &c);

// Calls f(description, table) for each table of a collection (const or not), in the order
// files are read, and stops at the first non-zero result, which it returns.
template <class Collection, class F> int for_each_table(Collection *tc, F &&f) {
    int ret = f(describe(&tc->nodes), &tc->nodes);
    ret = ret != 0 ? ret : f(describe(&tc->edges), &tc->edges);
    ret = ret != 0 ? ret : f(describe(&tc->sites), &tc->sites);
    ret = ret != 0 ? ret : f(describe(&tc->mutations), &tc->mutations);
    ret = ret != 0 ? ret : f(describe(&tc->migrations), &tc->migrations);
    ret = ret != 0 ? ret : f(describe(&tc->individuals), &tc->individuals);
    ret = ret != 0 ? ret : f(describe(&tc->populations), &tc->populations);
    ret = ret != 0 ? ret : f(describe(&tc->provenances), &tc->provenances);
    return ret;
}

} // namespace columns
} // namespace rmx

#endif
