// Tree-sequence files: a table collection saved as one colvault store, one typed array per
// table column plus a few header keys. Which keys a table's columns have, and of what
// type, comes from the column descriptions (columns.h). Loading adopts the arrays the store
// read; dumping lends the table columns to the store, which writes them when it is closed.
#define RMX_UNIT "ramix/tables"

#include "ramix/internal/arguments.h"
#include "ramix/tables.h"

#include "colvault/colvault.h"
#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/tables/columns.h"
#include "ramix/tables/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using rmx::columns::Column;
using rmx::columns::Elem;
using rmx::columns::Kind;
using rmx::columns::kMaxColumns;
using rmx::columns::kNone;
using rmx::columns::TableDesc;

constexpr uint32_t kFormatVersion[2] = {RMX_FILE_FORMAT_VERSION_MAJOR,
                                        RMX_FILE_FORMAT_VERSION_MINOR};

// The store type of a column's elements.
int file_type(Elem elem) {
    switch (elem) {
    case Elem::Id:
        return CVL_INT32;
    case Elem::Flags:
        return CVL_UINT32;
    case Elem::Double:
        return CVL_FLOAT64;
    case Elem::Byte:
        break;
    }
    return CVL_UINT8;
}

size_t type_size(int type) {
    static constexpr size_t kSizes[CVL_NUM_TYPES] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return type >= 0 && type < CVL_NUM_TYPES ? kSizes[type] : 1;
}

constexpr const char *kReferenceKeys[4] = {"reference_sequence/data", "reference_sequence/url",
                                           "reference_sequence/metadata",
                                           "reference_sequence/metadata_schema"};

// ------------------------------------------------------------------ reading

int fold(int cvl_error) {
    return cvl_error == 0 ? 0 : rmx_set_cvl_error(cvl_error);
}

// An array handed over by the store (opened with CVL_GET_TAKES_OWNERSHIP): length elements
// of the store type `type`.
struct Array {
    rmx::Buffer<char> bytes;
    size_t length = 0;
    int type = -1;
    bool present = false;
    const void *data() const { return bytes.get(); }
};

// Fetches key into out; an absent key leaves out.present false and is not an error.
int fetch(colvault_t *store, const char *key, Array *out) {
    void *data = nullptr;
    int ret = colvault_gets(store, key, &data, &out->length, &out->type);
    if (ret == CVL_ERR_KEY_NOT_FOUND) {
        return 0;
    }
    if (ret != 0) {
        return fold(ret);
    }
    out->bytes = rmx::Buffer<char>(static_cast<char *>(data), out->length * type_size(out->type));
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
    *field = a->length == 0 ? nullptr : a->bytes.release();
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
    const uint32_t *narrow = static_cast<const uint32_t *>(a->data());
    if (narrow[n - 1] == 0 && all_zero(narrow, n)) {
        rmx::Buffer<char> zeros;
        if (zeros.allocate_zeroed(bytes) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        a->bytes = std::move(zeros);
        a->type = CVL_UINT64;
        return 0;
    }
    if (a->bytes.resize(bytes) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Blocks from the end: each block's narrow values are copied aside before its wide
    // values overwrite them; the values below the block lie below everything it writes.
    unsigned char *base = reinterpret_cast<unsigned char *>(a->bytes.get());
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

// Reads one table's columns and metadata schema and hands the arrays to its takeset, which
// adopts them (or leaves them here to be freed).
int read_table(colvault_t *store, const TableDesc &d, void *table) {
    rmx::Buffer<char> data[kMaxColumns];
    rmx::Buffer<char> offsets[kMaxColumns];
    bool have_rows = false;
    bool any_column = false;
    rmx_size_t num_rows = 0;
    int ret;
    // Fixed columns first, then ragged ones: a ragged column's offsets may be the first
    // thing to tell the row count.
    for (const Kind pass : {Kind::Fixed, Kind::Ragged}) {
        for (size_t k = 0; k < d.num_columns; k++) {
            const Column &c = d.columns[k];
            if (c.kind != pass) {
                continue;
            }
            Array a;
            if ((ret = fetch(store, c.key, &a)) != 0) {
                return ret;
            }
            if (!a.present && c.file_required) {
                return RMX_ERR_REQUIRED_COL_NOT_FOUND;
            }
            if (a.present && a.type != file_type(c.elem)) {
                return RMX_ERR_BAD_COLUMN_TYPE;
            }
            if (c.kind == Kind::Fixed) {
                if (!a.present) {
                    continue;
                }
                if ((ret = agree_rows(&have_rows, &num_rows, a.length)) != 0) {
                    return ret;
                }
                any_column = true;
                data[k] = std::move(a.bytes);
                continue;
            }
            Array o;
            if ((ret = fetch(store, c.offset_key, &o)) != 0) {
                return ret;
            }
            if (o.present != a.present) {
                return RMX_ERR_BOTH_COLUMNS_REQUIRED;
            }
            if (!a.present) {
                continue;
            }
            if (o.length == 0) {
                return RMX_ERR_FILE_FORMAT;
            }
            if ((ret = agree_rows(&have_rows, &num_rows, o.length - 1)) != 0) {
                return ret;
            }
            if (o.type == CVL_UINT32) {
                if ((ret = widen_offsets(&o)) != 0) {
                    return ret;
                }
            } else if (o.type != CVL_UINT64) {
                return RMX_ERR_BAD_COLUMN_TYPE;
            }
            if (static_cast<const rmx_size_t *>(o.data())[num_rows] != a.length) {
                return RMX_ERR_BAD_OFFSET;
            }
            any_column = true;
            data[k] = std::move(a.bytes);
            offsets[k] = std::move(o.bytes);
        }
    }
    if (!any_column) {
        return RMX_ERR_FILE_FORMAT;
    }
    // Row ids must fit rmx_id_t, as for a table grown row by row.
    if (num_rows > rmx::columns::kMaxRows) {
        return RMX_ERR_TABLE_OVERFLOW;
    }
    Array schema;
    if (d.schema_key != nullptr) {
        if ((ret = fetch(store, d.schema_key, &schema)) != 0) {
            return ret;
        }
        if (schema.present && schema.type != CVL_UINT8) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
    }
    rmx::columns::Bulk columns[kMaxColumns];
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (data[k] && !rmx::columns::column_enabled(d, table, c)) {
            // A switched-off column (edge metadata) takes offsets that carry no bytes: they
            // hold no metadata to lose.
            if (reinterpret_cast<const rmx_size_t *>(offsets[k].get())[num_rows] > 0) {
                return RMX_ERR_METADATA_DISABLED;
            }
            data[k].reset();
            offsets[k].reset();
        }
        columns[k] = rmx::columns::Bulk{data[k].get(),
                                        reinterpret_cast<const rmx_size_t *>(offsets[k].get())};
    }
    if ((ret = rmx::columns::takeset_columns(d, table, num_rows, columns)) != 0) {
        return ret;
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        data[k].release();
        offsets[k].release();
    }
    if (schema.present) {
        ret = rmx::columns::set_metadata_schema(d, table, static_cast<const char *>(schema.data()),
                                                schema.length);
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
    ret = rmx_table_collection_takeset_indexes(tc,
                                               reinterpret_cast<rmx_id_t *>(insertion.bytes.get()),
                                               reinterpret_cast<rmx_id_t *>(removal.bytes.get()));
    if (ret == 0) {
        insertion.bytes.release();
        removal.bytes.release();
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
        std::memcmp(name.data(), RMX_FILE_FORMAT_NAME, RMX_FILE_FORMAT_NAME_LENGTH) != 0) {
        return RMX_ERR_FILE_FORMAT;
    }
    Array version;
    if ((ret = fetch_header(store, "format/version", CVL_UINT32, true, &version)) != 0) {
        return ret;
    }
    if (version.length != 2) {
        return RMX_ERR_FILE_FORMAT;
    }
    const uint32_t major = static_cast<const uint32_t *>(version.data())[0];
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
    const double L = static_cast<const double *>(sequence_length.data())[0];
    if (L <= 0) {
        return RMX_ERR_BAD_SEQUENCE_LENGTH;
    }
    tc->sequence_length = L;
    Array uuid;
    if ((ret = fetch_header(store, "uuid", CVL_INT8, true, &uuid)) != 0) {
        return ret;
    }
    // A NUL inside would make file_uuid a shorter string than every copy expects.
    if (uuid.length != RMX_UUID_SIZE || std::memchr(uuid.data(), 0, RMX_UUID_SIZE) != nullptr) {
        return RMX_ERR_FILE_FORMAT;
    }
    char *file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
    if (file_uuid == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    std::memcpy(file_uuid, uuid.data(), RMX_UUID_SIZE);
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
        ret = rmx::columns::for_each_table(
            tc, [&](const TableDesc &d, void *table) { return read_table(store, d, table); });
        if (ret == 0) {
            ret = read_indexes(store, tc);
        }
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

// Lends every present column, and the metadata schema, to the store.
int write_table(colvault_t *store, const TableDesc &d, const void *table, rmx_flags_t options) {
    using namespace rmx::columns;
    const rmx_size_t num_rows = num_rows_of(table);
    int ret = 0;
    for (size_t k = 0; k < d.num_columns && ret == 0; k++) {
        const Column &c = d.columns[k];
        if (!column_enabled(d, table, c)) {
            continue;
        }
        const int type = file_type(c.elem);
        if (c.kind == Kind::Fixed) {
            ret = put_borrowed(store, c.key, data_of(table, c), num_rows, type);
        } else {
            ret = put_borrowed(store, c.key, data_of(table, c), length_of(table, c), type);
            if (ret == 0) {
                ret = put_offsets(store, c.offset_key, offsets_of(table, c), num_rows, options);
            }
        }
    }
    if (ret == 0 && d.schema != kNone) {
        ret = put_borrowed(store, d.schema_key, get_pointer(table, d.schema),
                           get_size(table, d.schema_length), CVL_UINT8);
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
    if (ret == 0) {
        ret = rmx::columns::for_each_table(tc, [&](const TableDesc &d, const void *table) {
            return write_table(store, d, table, options);
        });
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
    // The collection is initialised before the rest is checked, so that it can be freed
    // whatever this returns.
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    int ret;
    if (!(options & RMX_NO_INIT)) {
        ret = rmx_table_collection_init(self, options);
        if (ret != 0) {
            return ret;
        }
    }
    if (int ret = rmx::check_required({file})) {
        return ret;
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
    // The collection is initialised before the rest is checked, so that it can be freed
    // whatever this returns.
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    if (!(options & RMX_NO_INIT)) {
        int ret = rmx_table_collection_init(self, options);
        if (ret != 0) {
            return ret;
        }
    }
    if (int ret = rmx::check_required({filename})) {
        return ret;
    }
    errno = 0;
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        return RMX_ERR_IO;
    }
    int ret = rmx_table_collection_loadf(self, file, options | RMX_NO_INIT);
    return rmx::close_stream(file, ret);
}

int rmx_table_collection_dumpf(const rmx_table_collection_t *self, FILE *file,
                               rmx_flags_t options) {
    if (int ret = rmx::check_required({self, file})) {
        return ret;
    }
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
    if (int ret = rmx::check_required({self, filename})) {
        return ret;
    }
    rmx_output_t out;
    int ret = rmx_output_open(&out, filename);
    if (ret == 0) {
        ret = rmx_table_collection_dumpf(self, out.stream, options);
    }
    if (ret != 0) {
        rmx_output_abandon(&out); // keeps errno
        return ret;
    }
    return rmx_output_commit(&out);
}

} // extern "C"
