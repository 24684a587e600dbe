// Tree-sequence files: a table collection saved as one colvault store, one typed array per
// table column plus a few header keys. Loading adopts the arrays the store read; dumping
// lends the table columns to the store, which writes them when it is closed.
#define RMX_UNIT "ramix/tables"

#include "ramix/tables.h"

#include "colvault/colvault.h"
#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr rmx_size_t kMaxRows = 2147483646;
constexpr uint32_t kFormatVersion[2] = {RMX_FILE_FORMAT_VERSION_MAJOR,
                                        RMX_FILE_FORMAT_VERSION_MINOR};

enum class Kind : uint8_t { Fixed, Ragged };

// One table column as it is stored: its key (and the key of its offsets), store type,
// and whether a reader insists on it.
struct ColumnFormat {
    const char *key;
    const char *offset_key;
    int type;
    Kind kind;
    bool required;
};

constexpr size_t kMaxColumns = 7;

// A column as a table holds it, lent to the store when dumping.
struct ColumnView {
    const void *data;
    rmx_size_t length; // elements: num_rows for fixed columns, X_length for ragged ones
    const rmx_size_t *offset;
    bool present;
};

struct TableView {
    rmx_size_t num_rows;
    ColumnView columns[kMaxColumns];
    const char *schema;
    rmx_size_t schema_length;
};

// Arrays read for one table, in the order of its format's columns; they go to the
// table's takeset_columns, which adopts them or leaves them here to be freed.
struct LoadedTable {
    rmx_size_t num_rows = 0;
    void *data[kMaxColumns] = {};
    rmx_size_t *offset[kMaxColumns] = {};
    ~LoadedTable() {
        for (size_t j = 0; j < kMaxColumns; j++) {
            std::free(data[j]);
            std::free(offset[j]);
        }
    }
    void release() {
        for (size_t j = 0; j < kMaxColumns; j++) {
            data[j] = nullptr;
            offset[j] = nullptr;
        }
    }
};

struct TableFormat {
    const ColumnFormat *columns; // fixed columns first, then ragged ones
    size_t num_columns;
    const char *schema_key; // null for provenances
    void (*view)(const rmx_table_collection_t *tc, TableView *out);
    int (*takeset)(rmx_table_collection_t *tc, LoadedTable *t);
    int (*set_schema)(rmx_table_collection_t *tc, const char *schema, rmx_size_t length);
};

template <class T> T *as(void *p) {
    return static_cast<T *>(p);
}

ColumnView fixed(const void *data, rmx_size_t num_rows) {
    return ColumnView{data, num_rows, nullptr, true};
}

ColumnView ragged(const void *data, rmx_size_t length, const rmx_size_t *offset) {
    return ColumnView{data, length, offset, true};
}

// ------------------------------------------------------------------ the tables

constexpr ColumnFormat kNodeColumns[] = {
    {"nodes/time", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"nodes/flags", nullptr, CVL_UINT32, Kind::Fixed, true},
    {"nodes/population", nullptr, CVL_INT32, Kind::Fixed, true},
    {"nodes/individual", nullptr, CVL_INT32, Kind::Fixed, true},
    {"nodes/metadata", "nodes/metadata_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kNodes = {
    kNodeColumns,
    5,
    "nodes/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_node_table_t &t = tc->nodes;
        *v = TableView{t.num_rows,
                       {fixed(t.time, t.num_rows), fixed(t.flags, t.num_rows),
                        fixed(t.population, t.num_rows), fixed(t.individual, t.num_rows),
                        ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_node_table_takeset_columns(
            &tc->nodes, l->num_rows, as<rmx_flags_t>(l->data[1]), as<double>(l->data[0]),
            as<rmx_id_t>(l->data[2]), as<rmx_id_t>(l->data[3]), as<char>(l->data[4]), l->offset[4]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_node_table_set_metadata_schema(&tc->nodes, s, n);
    }};

constexpr ColumnFormat kEdgeColumns[] = {
    {"edges/left", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"edges/right", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"edges/parent", nullptr, CVL_INT32, Kind::Fixed, true},
    {"edges/child", nullptr, CVL_INT32, Kind::Fixed, true},
    {"edges/metadata", "edges/metadata_offset", CVL_UINT8, Kind::Ragged, false},
};

const TableFormat kEdges = {
    kEdgeColumns,
    5,
    "edges/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_edge_table_t &t = tc->edges;
        *v = TableView{t.num_rows,
                       {fixed(t.left, t.num_rows), fixed(t.right, t.num_rows),
                        fixed(t.parent, t.num_rows), fixed(t.child, t.num_rows),
                        ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
        v->columns[4].present = !(t.options & RMX_NO_EDGE_METADATA);
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        rmx_size_t n = l->num_rows;
        if ((tc->edges.options & RMX_NO_EDGE_METADATA) && l->data[4] != nullptr) {
            // Offsets that carry no bytes hold no metadata to lose.
            if (l->offset[4][n] > 0) {
                return RMX_ERR_METADATA_DISABLED;
            }
            rmx_safe_free(l->data[4]);
            rmx_safe_free(l->offset[4]);
        }
        return rmx_edge_table_takeset_columns(
            &tc->edges, n, as<double>(l->data[0]), as<double>(l->data[1]), as<rmx_id_t>(l->data[2]),
            as<rmx_id_t>(l->data[3]), as<char>(l->data[4]), l->offset[4]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_edge_table_set_metadata_schema(&tc->edges, s, n);
    }};

constexpr ColumnFormat kSiteColumns[] = {
    {"sites/position", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"sites/ancestral_state", "sites/ancestral_state_offset", CVL_UINT8, Kind::Ragged, true},
    {"sites/metadata", "sites/metadata_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kSites = {
    kSiteColumns,
    3,
    "sites/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_site_table_t &t = tc->sites;
        *v = TableView{
            t.num_rows,
            {fixed(t.position, t.num_rows),
             ragged(t.ancestral_state, t.ancestral_state_length, t.ancestral_state_offset),
             ragged(t.metadata, t.metadata_length, t.metadata_offset)},
            t.metadata_schema,
            t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_site_table_takeset_columns(&tc->sites, l->num_rows, as<double>(l->data[0]),
                                              as<char>(l->data[1]), l->offset[1],
                                              as<char>(l->data[2]), l->offset[2]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_site_table_set_metadata_schema(&tc->sites, s, n);
    }};

constexpr ColumnFormat kMutationColumns[] = {
    {"mutations/site", nullptr, CVL_INT32, Kind::Fixed, true},
    {"mutations/node", nullptr, CVL_INT32, Kind::Fixed, true},
    {"mutations/parent", nullptr, CVL_INT32, Kind::Fixed, true},
    {"mutations/time", nullptr, CVL_FLOAT64, Kind::Fixed, false},
    {"mutations/derived_state", "mutations/derived_state_offset", CVL_UINT8, Kind::Ragged, true},
    {"mutations/metadata", "mutations/metadata_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kMutations = {
    kMutationColumns,
    6,
    "mutations/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_mutation_table_t &t = tc->mutations;
        *v = TableView{t.num_rows,
                       {fixed(t.site, t.num_rows), fixed(t.node, t.num_rows),
                        fixed(t.parent, t.num_rows), fixed(t.time, t.num_rows),
                        ragged(t.derived_state, t.derived_state_length, t.derived_state_offset),
                        ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_mutation_table_takeset_columns(
            &tc->mutations, l->num_rows, as<rmx_id_t>(l->data[0]), as<rmx_id_t>(l->data[1]),
            as<rmx_id_t>(l->data[2]), as<double>(l->data[3]), as<char>(l->data[4]), l->offset[4],
            as<char>(l->data[5]), l->offset[5]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_mutation_table_set_metadata_schema(&tc->mutations, s, n);
    }};

constexpr ColumnFormat kMigrationColumns[] = {
    {"migrations/left", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"migrations/right", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"migrations/node", nullptr, CVL_INT32, Kind::Fixed, true},
    {"migrations/source", nullptr, CVL_INT32, Kind::Fixed, true},
    {"migrations/dest", nullptr, CVL_INT32, Kind::Fixed, true},
    {"migrations/time", nullptr, CVL_FLOAT64, Kind::Fixed, true},
    {"migrations/metadata", "migrations/metadata_offset", CVL_UINT8, Kind::Ragged, false},
};

const TableFormat kMigrations = {
    kMigrationColumns,
    7,
    "migrations/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_migration_table_t &t = tc->migrations;
        *v = TableView{t.num_rows,
                       {fixed(t.left, t.num_rows), fixed(t.right, t.num_rows),
                        fixed(t.node, t.num_rows), fixed(t.source, t.num_rows),
                        fixed(t.dest, t.num_rows), fixed(t.time, t.num_rows),
                        ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_migration_table_takeset_columns(
            &tc->migrations, l->num_rows, as<double>(l->data[0]), as<double>(l->data[1]),
            as<rmx_id_t>(l->data[2]), as<rmx_id_t>(l->data[3]), as<rmx_id_t>(l->data[4]),
            as<double>(l->data[5]), as<char>(l->data[6]), l->offset[6]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_migration_table_set_metadata_schema(&tc->migrations, s, n);
    }};

constexpr ColumnFormat kIndividualColumns[] = {
    {"individuals/flags", nullptr, CVL_UINT32, Kind::Fixed, true},
    {"individuals/location", "individuals/location_offset", CVL_FLOAT64, Kind::Ragged, true},
    {"individuals/parents", "individuals/parents_offset", CVL_INT32, Kind::Ragged, false},
    {"individuals/metadata", "individuals/metadata_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kIndividuals = {
    kIndividualColumns,
    4,
    "individuals/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_individual_table_t &t = tc->individuals;
        *v = TableView{t.num_rows,
                       {fixed(t.flags, t.num_rows),
                        ragged(t.location, t.location_length, t.location_offset),
                        ragged(t.parents, t.parents_length, t.parents_offset),
                        ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_individual_table_takeset_columns(
            &tc->individuals, l->num_rows, as<rmx_flags_t>(l->data[0]), as<double>(l->data[1]),
            l->offset[1], as<rmx_id_t>(l->data[2]), l->offset[2], as<char>(l->data[3]),
            l->offset[3]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_individual_table_set_metadata_schema(&tc->individuals, s, n);
    }};

constexpr ColumnFormat kPopulationColumns[] = {
    {"populations/metadata", "populations/metadata_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kPopulations = {
    kPopulationColumns,
    1,
    "populations/metadata_schema",
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_population_table_t &t = tc->populations;
        *v = TableView{t.num_rows,
                       {ragged(t.metadata, t.metadata_length, t.metadata_offset)},
                       t.metadata_schema,
                       t.metadata_schema_length};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_population_table_takeset_columns(&tc->populations, l->num_rows,
                                                    as<char>(l->data[0]), l->offset[0]);
    },
    [](rmx_table_collection_t *tc, const char *s, rmx_size_t n) {
        return rmx_population_table_set_metadata_schema(&tc->populations, s, n);
    }};

constexpr ColumnFormat kProvenanceColumns[] = {
    {"provenances/timestamp", "provenances/timestamp_offset", CVL_UINT8, Kind::Ragged, true},
    {"provenances/record", "provenances/record_offset", CVL_UINT8, Kind::Ragged, true},
};

const TableFormat kProvenances = {
    kProvenanceColumns,
    2,
    nullptr,
    [](const rmx_table_collection_t *tc, TableView *v) {
        const rmx_provenance_table_t &t = tc->provenances;
        *v = TableView{t.num_rows,
                       {ragged(t.timestamp, t.timestamp_length, t.timestamp_offset),
                        ragged(t.record, t.record_length, t.record_offset)},
                       nullptr,
                       0};
    },
    [](rmx_table_collection_t *tc, LoadedTable *l) {
        return rmx_provenance_table_takeset_columns(&tc->provenances, l->num_rows,
                                                    as<char>(l->data[0]), l->offset[0],
                                                    as<char>(l->data[1]), l->offset[1]);
    },
    nullptr};

// The order in which tables are read; written in the order of kDumpOrder (which does not
// change the file: the store sorts its items by key).
const TableFormat *const kLoadOrder[] = {&kNodes,      &kEdges,       &kSites,       &kMutations,
                                         &kMigrations, &kIndividuals, &kPopulations, &kProvenances};
const TableFormat *const kDumpOrder[] = {&kNodes,     &kEdges,       &kSites,       &kMigrations,
                                         &kMutations, &kIndividuals, &kPopulations, &kProvenances};

constexpr const char *kReferenceKeys[4] = {"reference_sequence/data", "reference_sequence/url",
                                           "reference_sequence/metadata",
                                           "reference_sequence/metadata_schema"};

// ------------------------------------------------------------------ reading

int fold(int cvl_error) {
    return cvl_error == 0 ? 0 : rmx_set_cvl_error(cvl_error);
}

// An array handed over by the store (opened with CVL_GET_TAKES_OWNERSHIP).
struct Array {
    void *data = nullptr;
    size_t length = 0;
    int type = -1;
    bool present = false;
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { std::free(data); }
    void *release() {
        void *p = data;
        data = nullptr;
        return p;
    }
};

// Fetches key into out; an absent key leaves out.present false and is not an error.
int fetch(colvault_t *store, const char *key, Array *out) {
    int ret = colvault_gets(store, key, &out->data, &out->length, &out->type);
    if (ret == CVL_ERR_KEY_NOT_FOUND) {
        return 0;
    }
    if (ret != 0) {
        return fold(ret);
    }
    out->present = true;
    return 0;
}

// A header key: absent and required gives RMX_ERR_REQUIRED_COL_NOT_FOUND, another type
// the store's type mismatch.
int fetch_header(colvault_t *store, const char *key, int type, bool required, Array *out) {
    int ret = fetch(store, key, out);
    if (ret != 0) {
        return ret;
    }
    if (!out->present) {
        return required ? RMX_ERR_REQUIRED_COL_NOT_FOUND : 0;
    }
    return out->type == type ? 0 : fold(CVL_ERR_TYPE_MISMATCH);
}

// Replaces a byte string of the collection by an array read from the store.
void adopt_array(char **field, rmx_size_t *field_length, Array *a) {
    rmx_free(*field);
    if (a->length == 0) {
        *field = nullptr;
    } else {
        *field = static_cast<char *>(a->release());
    }
    *field_length = a->length;
}

bool all_zero(const uint32_t *values, size_t n) {
    uint32_t any = 0;
    for (size_t j = 0; j < n; j++) {
        any |= values[j];
    }
    return any == 0;
}

// Widens uint32 offsets (at least one) to rmx_size_t. Offsets that are all 0, those of a
// column nobody filled (edge metadata, usually), become a fresh zeroed array: large ones
// arrive as pages the system has not provided yet, which cost neither copying nor memory
// until something is written there. Others are widened inside their own enlarged buffer.
int widen_offsets(Array *a) {
    const size_t n = a->length;
    size_t bytes;
    if (!rmx::checked_mul(n, sizeof(rmx_size_t), &bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    const uint32_t *narrow = static_cast<const uint32_t *>(a->data);
    if (narrow[n - 1] == 0 && all_zero(narrow, n)) {
        void *zeros = rmx_calloc(n, sizeof(rmx_size_t));
        if (zeros == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        std::free(a->data);
        a->data = zeros;
        a->type = CVL_UINT64;
        return 0;
    }
    void *p = rmx_realloc(a->data, bytes);
    if (p == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    a->data = p;
    // Blocks from the end: each block's narrow values are copied aside before its wide
    // values overwrite them; the values below the block lie below everything it writes.
    unsigned char *base = static_cast<unsigned char *>(p);
    constexpr size_t kBlock = 1024;
    uint32_t block[kBlock];
    size_t end = n;
    while (end > 0) {
        const size_t start = end > kBlock ? end - kBlock : 0;
        const size_t count = end - start;
        std::memcpy(block, base + start * sizeof(uint32_t), count * sizeof(uint32_t));
        rmx_size_t *wide = reinterpret_cast<rmx_size_t *>(base + start * sizeof(rmx_size_t));
        for (size_t j = 0; j < count; j++) {
            wide[j] = block[j];
        }
        end = start;
    }
    a->type = CVL_UINT64;
    return 0;
}

// Sets the row count from a column, or checks the column against it.
int agree_rows(bool *have_rows, rmx_size_t *num_rows, rmx_size_t rows) {
    if (!*have_rows) {
        *have_rows = true;
        *num_rows = rows;
        return 0;
    }
    return rows == *num_rows ? 0 : RMX_ERR_FILE_FORMAT;
}

int read_table(colvault_t *store, const TableFormat &format, rmx_table_collection_t *tc) {
    LoadedTable loaded;
    bool have_rows = false;
    bool any_column = false;
    rmx_size_t num_rows = 0;
    int ret;
    for (size_t k = 0; k < format.num_columns; k++) {
        const ColumnFormat &c = format.columns[k];
        if (c.kind != Kind::Fixed) {
            continue;
        }
        Array a;
        if ((ret = fetch(store, c.key, &a)) != 0) {
            return ret;
        }
        if (!a.present) {
            if (c.required) {
                return RMX_ERR_REQUIRED_COL_NOT_FOUND;
            }
            continue;
        }
        if (a.type != c.type) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        if ((ret = agree_rows(&have_rows, &num_rows, a.length)) != 0) {
            return ret;
        }
        any_column = true;
        loaded.data[k] = a.release();
    }
    for (size_t k = 0; k < format.num_columns; k++) {
        const ColumnFormat &c = format.columns[k];
        if (c.kind != Kind::Ragged) {
            continue;
        }
        Array a;
        if ((ret = fetch(store, c.key, &a)) != 0) {
            return ret;
        }
        if (!a.present && c.required) {
            return RMX_ERR_REQUIRED_COL_NOT_FOUND;
        }
        if (a.present && a.type != c.type) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        Array offsets;
        if ((ret = fetch(store, c.offset_key, &offsets)) != 0) {
            return ret;
        }
        if (offsets.present != a.present) {
            return RMX_ERR_BOTH_COLUMNS_REQUIRED;
        }
        if (!a.present) {
            continue;
        }
        if (offsets.length == 0) {
            return RMX_ERR_FILE_FORMAT;
        }
        if ((ret = agree_rows(&have_rows, &num_rows, offsets.length - 1)) != 0) {
            return ret;
        }
        if (offsets.type == CVL_UINT32) {
            if ((ret = widen_offsets(&offsets)) != 0) {
                return ret;
            }
        } else if (offsets.type != CVL_UINT64) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        if (static_cast<const rmx_size_t *>(offsets.data)[num_rows] != a.length) {
            return RMX_ERR_BAD_OFFSET;
        }
        any_column = true;
        loaded.data[k] = a.release();
        loaded.offset[k] = static_cast<rmx_size_t *>(offsets.release());
    }
    if (!any_column) {
        return RMX_ERR_FILE_FORMAT;
    }
    // Row ids must fit rmx_id_t, as for a table grown row by row.
    if (num_rows > kMaxRows) {
        return RMX_ERR_TABLE_OVERFLOW;
    }
    Array schema;
    if (format.schema_key != nullptr) {
        if ((ret = fetch(store, format.schema_key, &schema)) != 0) {
            return ret;
        }
        if (schema.present && schema.type != CVL_UINT8) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
    }
    loaded.num_rows = num_rows;
    if ((ret = format.takeset(tc, &loaded)) != 0) {
        return ret;
    }
    loaded.release();
    if (schema.present) {
        ret = format.set_schema(tc, static_cast<const char *>(schema.data), schema.length);
    }
    return ret;
}

int read_indexes(colvault_t *store, rmx_table_collection_t *tc) {
    // Two optional fixed columns, each checked before the next is read, as in a table.
    Array insertion;
    Array removal;
    int ret = fetch(store, "indexes/edge_insertion_order", &insertion);
    if (ret != 0) {
        return ret;
    }
    if (insertion.present && insertion.type != CVL_INT32) {
        return RMX_ERR_BAD_COLUMN_TYPE;
    }
    if ((ret = fetch(store, "indexes/edge_removal_order", &removal)) != 0) {
        return ret;
    }
    if (removal.present && removal.type != CVL_INT32) {
        return RMX_ERR_BAD_COLUMN_TYPE;
    }
    if (insertion.present && removal.present && insertion.length != removal.length) {
        return RMX_ERR_FILE_FORMAT;
    }
    if (insertion.present != removal.present) {
        return RMX_ERR_BOTH_COLUMNS_REQUIRED;
    }
    if (!insertion.present) {
        return 0;
    }
    if (insertion.length != tc->edges.num_rows) {
        return RMX_ERR_FILE_FORMAT;
    }
    ret = rmx_table_collection_takeset_indexes(tc, static_cast<rmx_id_t *>(insertion.data),
                                               static_cast<rmx_id_t *>(removal.data));
    if (ret == 0) {
        insertion.release();
        removal.release();
    }
    return ret;
}

int read_header(colvault_t *store, rmx_table_collection_t *tc) {
    Array name;
    int ret = fetch_header(store, "format/name", CVL_INT8, true, &name);
    if (ret != 0) {
        return ret;
    }
    if (name.length != RMX_FILE_FORMAT_NAME_LENGTH ||
        std::memcmp(name.data, RMX_FILE_FORMAT_NAME, RMX_FILE_FORMAT_NAME_LENGTH) != 0) {
        return RMX_ERR_FILE_FORMAT;
    }
    Array version;
    if ((ret = fetch_header(store, "format/version", CVL_UINT32, true, &version)) != 0) {
        return ret;
    }
    if (version.length != 2) {
        return RMX_ERR_FILE_FORMAT;
    }
    const uint32_t major = static_cast<const uint32_t *>(version.data)[0];
    if (major < RMX_FILE_FORMAT_VERSION_MAJOR) {
        return RMX_ERR_FILE_VERSION_TOO_OLD;
    }
    if (major > RMX_FILE_FORMAT_VERSION_MAJOR) {
        return RMX_ERR_FILE_VERSION_TOO_NEW;
    }
    Array sequence_length;
    if ((ret = fetch_header(store, "sequence_length", CVL_FLOAT64, true, &sequence_length)) != 0) {
        return ret;
    }
    if (sequence_length.length != 1) {
        return RMX_ERR_FILE_FORMAT;
    }
    const double L = static_cast<const double *>(sequence_length.data)[0];
    if (L <= 0) {
        return RMX_ERR_BAD_SEQUENCE_LENGTH;
    }
    tc->sequence_length = L;
    Array uuid;
    if ((ret = fetch_header(store, "uuid", CVL_INT8, true, &uuid)) != 0) {
        return ret;
    }
    // A NUL inside would make file_uuid a shorter string than every copy expects.
    if (uuid.length != RMX_UUID_SIZE || std::memchr(uuid.data, 0, RMX_UUID_SIZE) != nullptr) {
        return RMX_ERR_FILE_FORMAT;
    }
    char *file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
    if (file_uuid == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    std::memcpy(file_uuid, uuid.data, RMX_UUID_SIZE);
    file_uuid[RMX_UUID_SIZE] = '\0';
    rmx_free(tc->file_uuid);
    tc->file_uuid = file_uuid;

    Array time_units;
    if ((ret = fetch_header(store, "time_units", CVL_INT8, false, &time_units)) != 0) {
        return ret;
    }
    if (time_units.present) {
        adopt_array(&tc->time_units, &tc->time_units_length, &time_units);
    }
    Array metadata;
    if ((ret = fetch_header(store, "metadata", CVL_INT8, false, &metadata)) != 0) {
        return ret;
    }
    if (metadata.present) {
        adopt_array(&tc->metadata, &tc->metadata_length, &metadata);
    }
    Array schema;
    if ((ret = fetch_header(store, "metadata_schema", CVL_INT8, false, &schema)) != 0) {
        return ret;
    }
    if (schema.present) {
        adopt_array(&tc->metadata_schema, &tc->metadata_schema_length, &schema);
    }
    return 0;
}

int read_reference_sequence(colvault_t *store, rmx_table_collection_t *tc) {
    rmx_reference_sequence_t &ref = tc->reference_sequence;
    struct Field {
        char **data;
        rmx_size_t *length;
    };
    const Field fields[4] = {{&ref.data, &ref.data_length},
                             {&ref.url, &ref.url_length},
                             {&ref.metadata, &ref.metadata_length},
                             {&ref.metadata_schema, &ref.metadata_schema_length}};
    for (size_t j = 0; j < 4; j++) {
        Array a;
        int ret = fetch(store, kReferenceKeys[j], &a);
        if (ret != 0) {
            return ret;
        }
        if (!a.present) {
            continue;
        }
        if (a.type != CVL_UINT8) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        adopt_array(fields[j].data, fields[j].length, &a);
    }
    return 0;
}

int read_store(colvault_t *store, rmx_table_collection_t *tc, rmx_flags_t options) {
    int ret = read_header(store, tc);
    if (ret != 0) {
        return ret;
    }
    if (options & RMX_LOAD_SKIP_TABLES) {
        ret = rmx_table_collection_build_index(tc, 0);
    } else {
        // Indexes of what the collection held before would not fit the loaded edges.
        rmx_table_collection_drop_index(tc);
        for (const TableFormat *format : kLoadOrder) {
            if ((ret = read_table(store, *format, tc)) != 0) {
                return ret;
            }
        }
        ret = read_indexes(store, tc);
    }
    if (ret == 0 && !(options & RMX_LOAD_SKIP_REFERENCE_SEQUENCE)) {
        ret = read_reference_sequence(store, tc);
    }
    return ret;
}

// ------------------------------------------------------------------ writing

int put_borrowed(colvault_t *store, const char *key, const void *data, rmx_size_t length,
                 int type) {
    return fold(colvault_puts(store, key, data, length, type, CVL_BORROWS_ARRAY));
}

int put_offsets(colvault_t *store, const char *key, const rmx_size_t *offset, rmx_size_t num_rows,
                rmx_flags_t options) {
    const rmx_size_t n = num_rows + 1;
    if ((options & RMX_DUMP_FORCE_OFFSET_64) || offset[num_rows] > UINT32_MAX) {
        return put_borrowed(store, key, offset, n, CVL_UINT64);
    }
    rmx::Buffer<uint32_t> narrow;
    if (narrow.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t j = 0; j < n; j++) {
        narrow[j] = static_cast<uint32_t>(offset[j]);
    }
    int ret = colvault_oputs(store, key, narrow.get(), n, CVL_UINT32, 0);
    if (ret == 0) {
        narrow.release();
    }
    return fold(ret);
}

int write_table(colvault_t *store, const TableFormat &format, const rmx_table_collection_t *tc,
                rmx_flags_t options) {
    TableView view;
    format.view(tc, &view);
    int ret = 0;
    for (size_t k = 0; k < format.num_columns && ret == 0; k++) {
        const ColumnFormat &c = format.columns[k];
        if (c.kind == Kind::Fixed) {
            ret = put_borrowed(store, c.key, view.columns[k].data, view.num_rows, c.type);
        }
    }
    if (ret == 0 && format.schema_key != nullptr) {
        ret = put_borrowed(store, format.schema_key, view.schema, view.schema_length, CVL_UINT8);
    }
    for (size_t k = 0; k < format.num_columns && ret == 0; k++) {
        const ColumnFormat &c = format.columns[k];
        const ColumnView &column = view.columns[k];
        if (c.kind == Kind::Ragged && column.present) {
            ret = put_borrowed(store, c.key, column.data, column.length, c.type);
            if (ret == 0) {
                ret = put_offsets(store, c.offset_key, column.offset, view.num_rows, options);
            }
        }
    }
    return ret;
}

// Columns are lent to the store, which reads them only when it is closed; the few header
// values that do not live in the collection are copied.
int write_store(colvault_t *store, const rmx_table_collection_t *tc, rmx_flags_t options) {
    char uuid[RMX_UUID_SIZE + 1];
    if (rmx_generate_uuid(uuid, 0) != 0) {
        return RMX_ERR_GENERATE_UUID;
    }
    int ret = fold(colvault_puts(store, "format/name", RMX_FILE_FORMAT_NAME,
                                 RMX_FILE_FORMAT_NAME_LENGTH, CVL_INT8, 0));
    if (ret == 0) {
        ret = fold(colvault_puts(store, "format/version", kFormatVersion, 2, CVL_UINT32, 0));
    }
    if (ret == 0) {
        ret = put_borrowed(store, "sequence_length", &tc->sequence_length, 1, CVL_FLOAT64);
    }
    if (ret == 0) {
        ret = fold(colvault_puts(store, "uuid", uuid, RMX_UUID_SIZE, CVL_INT8, 0));
    }
    if (ret == 0) {
        ret = put_borrowed(store, "time_units", tc->time_units, tc->time_units_length, CVL_INT8);
    }
    if (ret == 0) {
        ret = put_borrowed(store, "metadata", tc->metadata, tc->metadata_length, CVL_INT8);
    }
    if (ret == 0) {
        ret = put_borrowed(store, "metadata_schema", tc->metadata_schema,
                           tc->metadata_schema_length, CVL_INT8);
    }
    for (const TableFormat *format : kDumpOrder) {
        if (ret == 0) {
            ret = write_table(store, *format, tc, options);
        }
    }
    if (ret == 0 && rmx_table_collection_has_index(tc)) {
        ret = put_borrowed(store, "indexes/edge_insertion_order", tc->indexes.edge_insertion_order,
                           tc->indexes.num_edges, CVL_INT32);
        if (ret == 0) {
            ret = put_borrowed(store, "indexes/edge_removal_order", tc->indexes.edge_removal_order,
                               tc->indexes.num_edges, CVL_INT32);
        }
    }
    if (ret == 0 && rmx_table_collection_has_reference_sequence(tc)) {
        const rmx_reference_sequence_t &ref = tc->reference_sequence;
        const char *data[4] = {ref.data, ref.url, ref.metadata, ref.metadata_schema};
        const rmx_size_t length[4] = {ref.data_length, ref.url_length, ref.metadata_length,
                                      ref.metadata_schema_length};
        for (size_t j = 0; j < 4 && ret == 0; j++) {
            ret = put_borrowed(store, kReferenceKeys[j], data[j], length[j], CVL_UINT8);
        }
    }
    return ret;
}

} // namespace

extern "C" {

int rmx_table_collection_loadf(rmx_table_collection_t *self, FILE *file, rmx_flags_t options) {
    int ret;
    if (!(options & RMX_NO_INIT)) {
        ret = rmx_table_collection_init(self, options);
        if (ret != 0) {
            return ret;
        }
    }
    int flags = CVL_GET_TAKES_OWNERSHIP;
    if (!(options & (RMX_LOAD_SKIP_TABLES | RMX_LOAD_SKIP_REFERENCE_SEQUENCE))) {
        // One sequential pass that leaves the stream just after this store.
        flags |= CVL_READ_ALL;
    }
    colvault_t store;
    ret = colvault_openf(&store, file, "r", flags);
    if (ret != 0) {
        colvault_close(&store);
        return ret == CVL_ERR_EOF ? RMX_ERR_EOF : fold(ret);
    }
    ret = read_store(&store, self, options);
    int close_ret = colvault_close(&store);
    return ret != 0 ? ret : fold(close_ret);
}

int rmx_table_collection_load(rmx_table_collection_t *self, const char *filename,
                              rmx_flags_t options) {
    if (!(options & RMX_NO_INIT)) {
        int ret = rmx_table_collection_init(self, options);
        if (ret != 0) {
            return ret;
        }
    }
    errno = 0;
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        return RMX_ERR_IO;
    }
    int ret = rmx_table_collection_loadf(self, file, options | RMX_NO_INIT);
    errno = 0;
    if (std::fclose(file) != 0 && ret == 0) {
        ret = RMX_ERR_IO;
    }
    return ret;
}

int rmx_table_collection_dumpf(const rmx_table_collection_t *self, FILE *file,
                               rmx_flags_t options) {
    colvault_t store;
    int ret = colvault_openf(&store, file, "w", 0);
    if (ret != 0) {
        colvault_close(&store);
        return fold(ret);
    }
    ret = write_store(&store, self, options);
    int close_ret = colvault_close(&store);
    return ret != 0 ? ret : fold(close_ret);
}

int rmx_table_collection_dump(const rmx_table_collection_t *self, const char *filename,
                              rmx_flags_t options) {
    errno = 0;
    FILE *file = std::fopen(filename, "wb");
    if (file == nullptr) {
        return RMX_ERR_IO;
    }
    int ret = rmx_table_collection_dumpf(self, file, options);
    errno = 0;
    if (std::fclose(file) != 0 && ret == 0) {
        ret = RMX_ERR_IO;
    }
    if (ret != 0) {
        std::remove(filename);
    }
    return ret;
}

} // extern "C"
