// The column engine: every table operation, written once over a table's description.
#define RMX_UNIT "ramix/tables"

#include "ramix/tables/columns.h"
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"

#include <algorithm>
#include <cstring>

namespace rmx {
namespace columns {
namespace {

// Every table record starts with num_rows, max_rows and max_rows_increment (checked
// where the tables are described).
constexpr size_t kNumRowsField = 0;
constexpr size_t kMaxRowsField = sizeof(rmx_size_t);
constexpr size_t kRowIncrementField = 2 * sizeof(rmx_size_t);

// Table and row records are reached by byte offset taken from the description, because their real
// struct types are not known here. memcpy keeps the access valid whatever the type of the record.
void set_size(void *record, size_t offset, rmx_size_t value) {
    std::memcpy(static_cast<char *>(record) + offset, &value, sizeof value);
}

// Stores the pointer itself, not the bytes it points to. `sizeof value` is the size of a pointer,
// so `offset` has to name a pointer field of the record.
void set_pointer(void *record, size_t offset, const void *value) {
    std::memcpy(static_cast<char *>(record) + offset, &value, sizeof value);
}

// The row capacity shared by the columns: a fixed column has room for this many elements and an
// offset array for one more.
rmx_size_t max_rows_of(const void *t) {
    return get_size(t, kMaxRowsField);
}

// A ragged column keeps a data array plus an offsets array, where row j owns elements offsets[j]
// up to but not including offsets[j + 1]. With offsets 0, 2, 5, 6 the three rows hold 2, 3 and 1
// elements. The other columns hold exactly one element per row.
bool is_ragged(const Column &c) {
    return c.kind == Kind::Ragged;
}

// Copies one element of 4 or 8 bytes; the fixed sizes let the compiler emit plain moves.
void copy_element(char *dst, const void *src, size_t size) {
    if (size == sizeof(double)) {
        std::memcpy(dst, src, sizeof(double));
    } else {
        std::memcpy(dst, src, sizeof(rmx_id_t));
    }
}

// Writes n default elements for a fixed column the caller omitted. The fill has to agree with the
// element type: Null writes values the size of an id and UnknownTime writes 8-byte patterns,
// whatever c.elem says.
void fill_default(char *dst, rmx_size_t n, const Column &c) {
    switch (c.fill) {
    case Fill::Zero:
        std::memset(dst, 0, n * elem_size(c.elem));
        break;
    case Fill::Null: {
        const rmx_id_t null_id = RMX_NULL;
        for (rmx_size_t j = 0; j < n; j++) {
            std::memcpy(dst + j * sizeof null_id, &null_id, sizeof null_id);
        }
        break;
    }
    case Fill::UnknownTime: {
        // By bit pattern: the unknown time is one particular NaN.
        const uint64_t bits = RMX_UNKNOWN_TIME_BITS;
        for (rmx_size_t j = 0; j < n; j++) {
            std::memcpy(dst + j * sizeof bits, &bits, sizeof bits);
        }
        break;
    }
    }
}

// Tests two half-open byte ranges, so ranges that merely touch do not intersect: [100, 108) and
// [108, 116) give false because 108 < 108 fails. An empty range meets nothing. The addresses are
// compared as integers because ordering pointers into unrelated allocations is not defined by the
// language.
bool ranges_intersect(const void *a, rmx_size_t a_bytes, const void *b, rmx_size_t b_bytes) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
    const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
    return a_bytes != 0 && b_bytes != 0 && a0 < b0 + b_bytes && b0 < a0 + a_bytes;
}

// Whether [p, p + bytes) lies (partly) inside one of the table's own buffers.
bool overlaps_table(const TableDesc &d, const void *t, const void *p, rmx_size_t bytes) {
    if (p == nullptr || bytes == 0) {
        return false;
    }
    // Ranges are measured by capacity and not by the rows in use, since a reallocation moves the
    // whole buffer. This also lets set_columns pass a table's own arrays: after its truncate the
    // values lie beyond the current length but still within capacity.
    const rmx_size_t rows = max_rows_of(t);
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!column_enabled(d, t, c)) {
            continue;
        }
        const size_t size = elem_size(c.elem);
        const rmx_size_t capacity = is_ragged(c) ? get_size(t, c.max_length) : rows;
        if (ranges_intersect(p, bytes, data_of(t, c), capacity * size)) {
            return true;
        }
        // The offset array has one entry more than the row capacity, and a caller may hand it back
        // as an input just like the data.
        if (is_ragged(c) &&
            ranges_intersect(p, bytes, offsets_of(t, c), (rows + 1) * sizeof(rmx_size_t))) {
            return true;
        }
    }
    // The schema is a buffer of the table too, so a value pointing into it counts as overlapping.
    return d.schema != kNone &&
           ranges_intersect(p, bytes, get_pointer(t, d.schema), get_size(t, d.schema_length));
}

// Growth may move the table's buffers, so a caller's value that lives inside them (a
// view from get_row, a column array of the table itself) is copied aside first.
template <class P>
int detach_if_aliased(const TableDesc &d, const void *t, P **p, rmx_size_t bytes,
                      Buffer<char> &holder) {
    // Pointers from outside the table are left as they are and cost no copy. After a copy, *p
    // points into `holder`, so the holder has to outlive every use of *p.
    if (*p == nullptr || !overlaps_table(d, t, *p, bytes)) {
        return 0;
    }
    if (holder.allocate(bytes) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    std::memcpy(holder.get(), *p, bytes);
    *p = reinterpret_cast<P *>(holder.get());
    return 0;
}

// Argument checks shared by append, set and takeset; nothing has changed when they fail.
int check_columns(const TableDesc &d, const void *t, rmx_size_t n, const Bulk *cols, bool takeset) {
    // The checks run as three separate passes, so the error returned does not depend on column
    // order: a bad parameter in the last column is reported before a disabled column or a bad
    // offset in the first.
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        const bool required = takeset ? c.takeset_required : c.required;
        // Ragged data and offsets come as a pair. Either both are given or both are null, and
        // later code relies on this by testing only one of them.
        if (is_ragged(c) && (cols[k].data == nullptr) != (cols[k].offsets == nullptr)) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        if (cols[k].data == nullptr && required) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        if (cols[k].data != nullptr && !column_enabled(d, t, d.columns[k])) {
            return RMX_ERR_METADATA_DISABLED;
        }
    }
    // Offsets must start at 0 and never decrease, over n + 1 entries. That makes offsets[n] the
    // number of elements to copy and keeps every row length from wrapping below zero. For n = 0
    // only offsets[0] is read.
    for (size_t k = 0; k < d.num_columns; k++) {
        const rmx_size_t *offsets = cols[k].offsets;
        if (!is_ragged(d.columns[k]) || offsets == nullptr) {
            continue;
        }
        if (offsets[0] != 0) {
            return RMX_ERR_BAD_OFFSET;
        }
        for (rmx_size_t j = 0; j < n; j++) {
            if (offsets[j + 1] < offsets[j]) {
                return RMX_ERR_BAD_OFFSET;
            }
        }
    }
    return 0;
}

// Ragged values of a row: present only in enabled columns, never a null pointer with a
// positive length.
int check_cells(const TableDesc &d, const void *t, const Cell *cells) {
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        // An empty value is accepted whatever its pointer and even when the column is disabled, so
        // callers can pass zero length for a column the table does not carry.
        if (!is_ragged(c) || cells[k].length == 0) {
            continue;
        }
        if (!column_enabled(d, t, c)) {
            return RMX_ERR_METADATA_DISABLED;
        }
        if (cells[k].data == nullptr) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    return 0;
}

// Row values that growth of the table cannot invalidate: the caller's own, or copies of
// those that live inside the table's buffers (views from get_row, say).
class StableCells {
  public:
    int init(const TableDesc &d, const void *t, const Cell *cells) {
        std::copy(cells, cells + d.num_columns, cells_);
        for (size_t k = 0; k < d.num_columns; k++) {
            const Column &c = d.columns[k];
            // Only ragged cells are examined; the cells of fixed columns keep the pointers the
            // caller gave. Each column has its own holder, so the copies live as long as this
            // object does.
            if (is_ragged(c) && cells_[k].length > 0) {
                int ret = detach_if_aliased(d, t, &cells_[k].data,
                                            cells_[k].length * elem_size(c.elem), holders_[k]);
                if (ret != 0) {
                    return ret;
                }
            }
        }
        return 0;
    }
    const Cell *get() const { return cells_; }

  private:
    Cell cells_[kMaxColumns];
    Buffer<char> holders_[kMaxColumns];
};

// Lets add_row and update_row avoid building copies in the usual case, where no ragged value
// points into the table.
bool cells_alias_table(const TableDesc &d, const void *t, const Cell *cells) {
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) &&
            overlaps_table(d, t, cells[k].data, cells[k].length * elem_size(c.elem))) {
            return true;
        }
    }
    return false;
}

// Grows every present ragged column k by extra[k] elements, in column order.
int expand_ragged_columns(const TableDesc &d, void *t, const rmx_size_t *extra) {
    // Stops at the first failure. Columns already grown keep their larger capacity, but no length
    // or offset has changed, so the contents of the table are the same as before.
    int ret = 0;
    for (size_t k = 0; k < d.num_columns && ret == 0; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) && column_enabled(d, t, c)) {
            ret = expand_column(c, t, extra[k]);
        }
    }
    return ret;
}

// Appends one row whose values were checked and cannot move during growth.
rmx_id_t append_row(const TableDesc &d, void *t, const Cell *cells) {
    rmx_size_t extra[kMaxColumns];
    for (size_t k = 0; k < d.num_columns; k++) {
        extra[k] = cells[k].length;
    }
    // All growth comes before the first write, and the row count is stored last. If any expansion
    // fails, the table still has its old rows, at most with spare capacity.
    int ret = expand_rows(d, t, 1);
    if (ret == 0) {
        ret = expand_ragged_columns(d, t, extra);
    }
    if (ret != 0) {
        return ret;
    }
    const rmx_size_t row = num_rows_of(t);
    rmx_bug_assert(row < max_rows_of(t));
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        const size_t size = elem_size(c.elem);
        // Pointers are fetched only after the growth above, because a reallocation may have moved
        // the arrays.
        char *data = data_of(t, c);
        if (!is_ragged(c)) {
            copy_element(data + row * size, cells[k].data, size);
        } else if (column_enabled(d, t, c)) {
            rmx_size_t *offsets = offsets_of(t, c);
            const rmx_size_t length = length_of(t, c);
            // The end of the last row is where new elements go. With offsets 0, 2, 5 and length 5,
            // appending 4 elements writes positions 5 to 8 and then stores 9 as the next offset
            // and as the column length.
            rmx_bug_assert(offsets[row] == length);
            if (cells[k].length > 0) {
                std::memcpy(data + length * size, cells[k].data, cells[k].length * size);
            }
            offsets[row + 1] = length + cells[k].length;
            set_size(t, c.length, length + cells[k].length);
        }
    }
    set_size(t, kNumRowsField, row + 1);
    // Row ids and error codes share one return value. Ids are never negative and errors are, which
    // is how extend tells them apart.
    return static_cast<rmx_id_t>(row);
}

// Replaces the value of `row` in ragged column c, shifting the rows after it when the
// length changes; the column has room for the new length.
void replace_value(const Column &c, void *t, rmx_size_t row, const Cell &cell) {
    const size_t size = elem_size(c.elem);
    char *data = data_of(t, c);
    rmx_size_t *offsets = offsets_of(t, c);
    const rmx_size_t n = num_rows_of(t);
    const rmx_size_t length = length_of(t, c);
    const rmx_size_t old_length = offsets[row + 1] - offsets[row];
    const rmx_size_t new_length = cell.length;
    if (new_length != old_length) {
        // The tail is everything after this row and has to move before the offsets change. With
        // offsets 0, 2, 5, 6 and row 1 shrinking from 3 elements to 1, the tail is 1 element and
        // moves from position 5 to 3; the offsets become 0, 2, 3, 4 and the length 4.
        const rmx_size_t tail = length - offsets[row + 1];
        std::memmove(data + (offsets[row] + new_length) * size, data + offsets[row + 1] * size,
                     tail * size);
        for (rmx_size_t j = row + 1; j <= n; j++) {
            // Subtracting before adding keeps the unsigned value from wrapping: every offset after
            // the row is at least old_length.
            offsets[j] = offsets[j] - old_length + new_length;
        }
        set_size(t, c.length, length - old_length + new_length);
    }
    if (new_length > 0) {
        // memmove: an in-place update may pass the row's own bytes back.
        std::memmove(data + offsets[row] * size, cell.data, new_length * size);
    }
}

// The values of row `index` of a table, as cells pointing into its columns.
void row_cells(const TableDesc &d, const void *t, rmx_size_t index, Cell *cells) {
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        const size_t size = elem_size(c.elem);
        if (!is_ragged(c)) {
            // A fixed value is presented as a cell of length 1. These cells are views, so they
            // stay valid only until the table next grows, shifts or frees its arrays.
            cells[k] = Cell{data_of(t, c) + index * size, 1};
        } else if (!column_enabled(d, t, c)) {
            // A disabled column reads as an empty value, which check_cells accepts for any target
            // table. This lets extend mix tables with and without the column.
            cells[k] = Cell{nullptr, 0};
        } else {
            const rmx_size_t *offsets = offsets_of(t, c);
            cells[k] =
                Cell{data_of(t, c) + offsets[index] * size, offsets[index + 1] - offsets[index]};
        }
    }
}

// A zero count succeeds without calling fwrite, so the data pointer may then be null.
int write_bytes(FILE *out, const void *data, size_t n) {
    return n == 0 || std::fwrite(data, 1, n, out) == n ? 0 : RMX_ERR_IO;
}

int write_text(FILE *out, const char *text) {
    return std::fputs(text, out) < 0 ? RMX_ERR_IO : 0;
}

// "%.*s": the bytes up to the length or the first NUL, whichever comes first.
int write_string(FILE *out, const char *data, rmx_size_t length) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    const void *nul = std::memchr(data, '\0', length);
    const size_t n =
        nul == nullptr ? length : static_cast<size_t>(static_cast<const char *>(nul) - data);
    return write_bytes(out, data, n);
}

// Prints the schema between its marker lines. dump_text and print_state share it, and an empty
// schema leaves an empty line between the markers.
int write_schema_block(const TableDesc &d, const void *t, FILE *out) {
    int ret = write_text(out, "#metadata_schema#\n");
    if (ret == 0) {
        ret = write_string(out, static_cast<const char *>(get_pointer(t, d.schema)),
                           get_size(t, d.schema_length));
    }
    if (ret == 0) {
        ret =
            write_text(out, "\n#end#metadata_schema\n-----------------------------------------\n");
    }
    return ret;
}

// Reads through memcpy because p is a plain byte pointer. Everything but Flags is read as an id,
// so a table description may pair the integer formats only with flag or id columns.
long long integer_value(const char *p, Elem elem) {
    if (elem == Elem::Flags) {
        rmx_flags_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<long long>(v);
    }
    rmx_id_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<long long>(v);
}

// Formats one value as the dump description asks. The result is 0 or RMX_ERR_IO, with a negative
// return from fprintf taken as the failure sign.
int write_field(FILE *out, const Column &c, const Cell &cell, Format format) {
    const char *p = static_cast<const char *>(cell.data);
    double x = 0;
    // Only a fixed double column loads x here. The list formats load it again for each element
    // further down.
    if (c.elem == Elem::Double && cell.length > 0 && !is_ragged(c)) {
        std::memcpy(&x, p, sizeof x);
    }
    int written = 0;
    switch (format) {
    case Format::Integer:
        written = std::fprintf(out, "%lld", integer_value(p, c.elem));
        break;
    case Format::IsSample:
        // Prints the flags masked with the sample bit, so other bits set on the row do not show in
        // the output.
        written = std::fprintf(out, "%lld", integer_value(p, c.elem) & RMX_NODE_IS_SAMPLE);
        break;
    case Format::Fixed6:
        written = std::fprintf(out, "%f", x);
        break;
    case Format::Fixed3:
        written = std::fprintf(out, "%.3f", x);
        break;
    case Format::Bytes:
        return write_string(out, p, cell.length);
    case Format::DoubleList:
    case Format::IdList:
        // An empty list prints nothing and still succeeds, because `written` starts at 0. Commas
        // go before every element but the first, so 3 values give 2 commas and no trailing one.
        for (rmx_size_t j = 0; j < cell.length && written >= 0; j++) {
            const char *elem = p + j * elem_size(c.elem);
            if (j > 0 && std::fputc(',', out) == EOF) {
                return RMX_ERR_IO;
            }
            if (format == Format::IdList) {
                written = std::fprintf(out, "%lld", integer_value(elem, c.elem));
            } else {
                std::memcpy(&x, elem, sizeof x);
                // 17 significant digits are enough for any double to be read back as exactly the
                // same value.
                written = std::fprintf(out, "%.*g", 17, x);
            }
        }
        break;
    }
    return written < 0 ? RMX_ERR_IO : 0;
}

// Prints one line per row with tabs between the fields. Dump fields name columns by index, so the
// order of the output is independent of the order in which the columns are stored.
int write_rows(const TableDesc &d, const void *t, FILE *out) {
    Cell cells[kMaxColumns];
    const rmx_size_t n = num_rows_of(t);
    for (rmx_size_t j = 0; j < n; j++) {
        row_cells(d, t, j, cells);
        if (d.dump_id && std::fprintf(out, "%lld\t", static_cast<long long>(j)) < 0) {
            return RMX_ERR_IO;
        }
        for (size_t f = 0; f < d.num_dump_fields; f++) {
            const DumpField &field = d.dump_fields[f];
            if (f > 0 && std::fputc('\t', out) == EOF) {
                return RMX_ERR_IO;
            }
            int ret = write_field(out, d.columns[field.column], cells[field.column], field.format);
            if (ret != 0) {
                return ret;
            }
        }
        if (std::fputc('\n', out) == EOF) {
            return RMX_ERR_IO;
        }
    }
    return 0;
}

// Moves the kept elements to the front in one pass, in place. The write index j never passes the
// read index i, so no element is overwritten before it has been read.
template <class T>
void compact_fixed(T *data, const uint8_t *keep, rmx_size_t n, const rmx_id_t *remap) {
    rmx_size_t j = 0;
    for (rmx_size_t i = 0; i < n; i++) {
        if (keep[i]) {
            T value = data[i];
            if constexpr (std::is_same<T, rmx_id_t>::value) {
                // Null references stay null. Other values index the map without a test, which
                // relies on check_self_references having accepted every kept row first.
                if (remap != nullptr && value != RMX_NULL) {
                    value = remap[value];
                }
            }
            data[j++] = value;
        }
    }
}

// Packs kept rows to the front and rebuilds the offsets in the same array. With offsets 0, 2, 5, 6
// and keep 1, 0, 1, row 0 stays, row 2 moves its single element from position 5 to 2, and the
// offsets become 0, 2, 3 with length 3.
void compact_ragged(const Column &c, void *t, const uint8_t *keep, rmx_size_t n,
                    const rmx_id_t *remap) {
    const size_t size = elem_size(c.elem);
    char *data = data_of(t, c);
    rmx_size_t *offsets = offsets_of(t, c);
    rmx_size_t length = 0;
    rmx_size_t j = 0;
    for (rmx_size_t i = 0; i < n; i++) {
        if (!keep[i]) {
            continue;
        }
        // The row's start and count are read before offsets[j] is written, because j may equal i.
        // Later entries are still the old ones, since j never gets ahead of i.
        const rmx_size_t start = offsets[i];
        const rmx_size_t count = offsets[i + 1] - start;
        offsets[j] = length;
        // memmove is needed because source and target can overlap when the gap is shorter than the
        // row. Until the first non-empty row is dropped, length equals start and nothing has to
        // move.
        if (count > 0 && length != start) {
            std::memmove(data + length * size, data + start * size, count * size);
        }
        // References are rewritten at their new position, after the move. A remap is only passed
        // for self-referencing columns, whose elements are ids.
        if (remap != nullptr) {
            rmx_id_t *ids = reinterpret_cast<rmx_id_t *>(data) + length;
            for (rmx_size_t m = 0; m < count; m++) {
                if (ids[m] != RMX_NULL) {
                    ids[m] = remap[ids[m]];
                }
            }
        }
        length += count;
        j++;
    }
    // The closing offset marks the end of the last kept row. When no row is kept this stores 0 in
    // offsets[0], which every ragged column needs.
    offsets[j] = length;
    set_size(t, c.length, length);
}

// A kept row's reference to its own table must be null or name a kept row.
int check_self_references(const TableDesc &d, const void *t, const uint8_t *keep,
                          const rmx_id_t *map) {
    const rmx_size_t n = num_rows_of(t);
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!c.self_reference) {
            continue;
        }
        const rmx_id_t *ids = reinterpret_cast<const rmx_id_t *>(data_of(t, c));
        const rmx_size_t *offsets = is_ragged(c) ? offsets_of(t, c) : nullptr;
        for (rmx_size_t i = 0; i < n; i++) {
            if (!keep[i]) {
                continue;
            }
            // A fixed column is treated as if each row held exactly one element, so the same loop
            // serves both kinds of column.
            const rmx_size_t begin = offsets != nullptr ? offsets[i] : i;
            const rmx_size_t end = offsets != nullptr ? offsets[i + 1] : i + 1;
            for (rmx_size_t m = begin; m < end; m++) {
                const rmx_id_t v = ids[m];
                if (v == RMX_NULL) {
                    continue;
                }
                // The range test comes first because v is then used as an index into the map.
                // References from rows that are being dropped are not looked at, as they disappear
                // with their rows.
                if (v < 0 || static_cast<rmx_size_t>(v) >= n) {
                    return d.bounds_error;
                }
                if (map[v] == RMX_NULL) {
                    return RMX_ERR_KEEP_ROWS_MAP_TO_DELETED;
                }
            }
        }
    }
    return 0;
}

// Compares raw bytes, so two unknown times with the same NaN pattern are equal although == would
// say otherwise, while 0.0 and -0.0 differ. The zero-length test keeps memcmp away from null
// pointers.
bool same_bytes(const void *a, const void *b, rmx_size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// Expects both tables to have the same number of rows, which equals checks first. A disabled
// ragged column counts as length 0, so it equals an enabled one that holds no elements.
bool column_equals(const TableDesc &d, const Column &c, const void *a, const void *b) {
    const rmx_size_t n = num_rows_of(a);
    const size_t size = elem_size(c.elem);
    if (!is_ragged(c)) {
        return same_bytes(data_of(a, c), data_of(b, c), n * size);
    }
    const bool a_on = column_enabled(d, a, c);
    const bool b_on = column_enabled(d, b, c);
    const rmx_size_t length = a_on ? length_of(a, c) : 0;
    if (length != (b_on ? length_of(b, c) : 0)) {
        return false;
    }
    if (!a_on || !b_on) {
        // Without the column a table holds only empty values.
        return true;
    }
    // Equal data is not enough: the values "ab", "c" and "a", "bc" store the same bytes and differ
    // only in their offsets.
    return same_bytes(offsets_of(a, c), offsets_of(b, c), (n + 1) * sizeof(rmx_size_t)) &&
           same_bytes(data_of(a, c), data_of(b, c), length * size);
}

// Decides whether a column belongs to the current pass of equals: metadata columns in the second
// pass, all others in the first, with timestamps left out when the options say so.
bool compared(const Column &c, bool metadata_pass, rmx_flags_t options) {
    if (c.role == Role::Metadata) {
        return metadata_pass;
    }
    return !metadata_pass && !(c.role == Role::Timestamp && (options & RMX_CMP_IGNORE_TIMESTAMPS));
}

} // namespace

// Only metadata columns can be switched off, and only in tables whose description has an options
// field. Most operations ask this before touching a ragged column, because init allocates no
// arrays for a disabled one.
bool column_enabled(const TableDesc &d, const void *table, const Column &c) {
    if (c.role != Role::Metadata || d.options == kNone) {
        return true;
    }
    rmx_flags_t options;
    std::memcpy(&options, static_cast<const char *>(table) + d.options, sizeof options);
    return !(options & RMX_NO_EDGE_METADATA);
}

// Makes room for `additional` more rows without changing the row count. A non-zero increment grows
// by that fixed step; zero means doubling, with a minimum capacity and a largest step.
int expand_rows(const TableDesc &d, void *t, rmx_size_t additional) {
    const rmx_size_t n = num_rows_of(t);
    const rmx_size_t max = max_rows_of(t);
    const rmx_size_t increment = get_size(t, kRowIncrementField);
    // Each term is limited on its own before the sum is tested, so a huge request cannot wrap
    // round and look small.
    if (additional > kMaxRows || n > kMaxRows || n + additional > kMaxRows) {
        return RMX_ERR_TABLE_OVERFLOW;
    }
    const rmx_size_t required = n + additional;
    if (required <= max) {
        return 0;
    }
    rmx_size_t capacity;
    if (increment != 0) {
        if (increment > kMaxRows || max + increment > kMaxRows) {
            return RMX_ERR_TABLE_OVERFLOW;
        }
        capacity = max + increment;
    } else {
        capacity = std::max(std::min(2 * max, kMaxRowCapacity), kMinRowCapacity);
        // Doubling is capped at kMaxRowCapacity and so can come out below the present maximum.
        // Testing capacity > max first keeps the unsigned subtraction from wrapping.
        if (capacity > max && capacity - max > kRowStep) {
            capacity = max + kRowStep;
        }
    }
    // One growth step may be too small for a bulk request. With a maximum of 5, an increment of 10
    // and 20 rows required, the step gives 15 and this raises it to 20.
    capacity = std::max(capacity, required);
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!column_enabled(d, t, c)) {
            continue;
        }
        // Fixed columns hold one element per row, offset arrays one more than the rows.
        const size_t field = is_ragged(c) ? c.offsets : c.data;
        const size_t bytes =
            is_ragged(c) ? (capacity + 1) * sizeof(rmx_size_t) : capacity * elem_size(c.elem);
        void *p = rmx_realloc(get_pointer(t, field), bytes);
        if (p == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        // Each new pointer is stored at once, so the table never keeps an address that the
        // reallocation has released. If a later column fails, the earlier arrays are just larger
        // than max_rows says, because that field is written only after the loop.
        set_pointer(t, field, p);
    }
    set_size(t, kMaxRowsField, capacity);
    return 0;
}

// The same growth scheme for the elements of one ragged column. Only the capacity and the data
// pointer change; the length is left for the caller to update once the elements are written.
int expand_column(const Column &c, void *t, rmx_size_t additional) {
    const rmx_size_t length = length_of(t, c);
    const rmx_size_t max = get_size(t, c.max_length);
    const rmx_size_t increment = get_size(t, c.increment);
    rmx_size_t required;
    if (!checked_add(length, additional, &required)) {
        return RMX_ERR_COLUMN_OVERFLOW;
    }
    if (required <= max) {
        return 0;
    }
    rmx_size_t capacity;
    if (increment != 0) {
        if (!checked_add(max, increment, &capacity)) {
            return RMX_ERR_COLUMN_OVERFLOW;
        }
    } else {
        // Doubling saturates at UINT64_MAX where it would overflow. The capacity is therefore
        // never below max, and the subtraction that limits the step needs no extra test.
        capacity = max > UINT64_MAX / 2 ? UINT64_MAX : 2 * max;
        capacity = std::max(capacity, kMinElementCapacity);
        if (capacity - max > kElementStep) {
            capacity = max + kElementStep;
        }
    }
    capacity = std::max(capacity, required);
    size_t bytes;
    // The element count and its product with the element size must both be representable as a byte
    // count. Otherwise the call fails before any memory is touched.
    if (!bytes_for<char>(capacity, &bytes) || !checked_mul(bytes, elem_size(c.elem), &bytes)) {
        return RMX_ERR_COLUMN_OVERFLOW;
    }
    void *p = rmx_realloc(get_pointer(t, c.data), bytes);
    if (p == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    set_pointer(t, c.data, p);
    set_size(t, c.max_length, capacity);
    return 0;
}

// Overwrites the record without freeing what it held, so a table in use has to go through
// free_table first. If an allocation fails, the pointers obtained so far are in the record and
// free_table can release them.
int init(const TableDesc &d, void *t, rmx_flags_t options) {
    if (int ret = check_required({t})) {
        return ret;
    }
    std::memset(t, 0, d.table_size);
    // The options are stored before the first expansion, because column_enabled reads them to
    // decide which arrays to allocate.
    if (d.options != kNone) {
        std::memcpy(static_cast<char *>(t) + d.options, &options, sizeof options);
    }
    // Growing by one row and one element with increments of 1 allocates every array at
    // its smallest size.
    set_size(t, kRowIncrementField, 1);
    int ret = expand_rows(d, t, 1);
    for (size_t k = 0; k < d.num_columns && ret == 0; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) && column_enabled(d, t, c)) {
            // An increment of 1 on a column with capacity 0 gives room for exactly one element.
            // Setting it back to 0 selects the doubling scheme for later growth.
            set_size(t, c.increment, 1);
            ret = expand_column(c, t, 1);
            set_size(t, c.increment, 0);
            // The offset array exists by now, since expand_rows succeeded. Its first entry must be
            // 0 even in an empty table: appends and truncation read it as the current length.
            offsets_of(t, c)[0] = 0;
        }
    }
    set_size(t, kRowIncrementField, 0);
    return ret;
}

int free_table(const TableDesc &d, void *t) {
    if (int ret = check_required({t})) {
        return ret;
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        rmx_free(get_pointer(t, c.data));
        if (is_ragged(c)) {
            rmx_free(get_pointer(t, c.offsets));
        }
    }
    if (d.schema != kNone) {
        rmx_free(get_pointer(t, d.schema));
    }
    // Clearing the record leaves null pointers and zero counts, so freeing the same table again
    // does not release an array twice.
    std::memset(t, 0, d.table_size);
    return 0;
}

// Drops rows from the end and keeps all memory for reuse. The table can only shrink here; asking
// for more rows than it has is an error.
int truncate(const TableDesc &d, void *t, rmx_size_t num_rows) {
    if (int ret = check_required({t})) {
        return ret;
    }
    if (num_rows > num_rows_of(t)) {
        return RMX_ERR_BAD_TABLE_POSITION;
    }
    set_size(t, kNumRowsField, num_rows);
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) && column_enabled(d, t, c)) {
            // The offset at the new row count is the new element count: with offsets 0, 2, 5, 6,
            // truncating to 2 rows sets the length to 5.
            set_size(t, c.length, offsets_of(t, c)[num_rows]);
        }
    }
    return 0;
}

// Appends n rows from whole arrays, in this order: check, copy aside inputs that point into the
// table, grow, write, and store the row count last. An error at any step returns before the first
// row is written.
int append_columns(const TableDesc &d, void *t, rmx_size_t n, const Bulk *cols) {
    if (int ret = check_required({t})) {
        return ret;
    }
    int ret = check_columns(d, t, n, cols, false);
    if (ret != 0) {
        return ret;
    }
    Bulk in[kMaxColumns];
    Buffer<char> holders[2 * kMaxColumns];
    const rmx_size_t start = num_rows_of(t);
    // When the row count cannot fit, no copies are made, and expand_rows then reports the
    // overflow.
    const bool fits = n <= kMaxRows && start + n <= kMaxRows;
    for (size_t k = 0; k < d.num_columns && ret == 0; k++) {
        const Column &c = d.columns[k];
        const size_t size = elem_size(c.elem);
        in[k] = cols[k];
        if (fits && in[k].data != nullptr) {
            const rmx_size_t count = is_ragged(c) ? in[k].offsets[n] : n;
            rmx_size_t bytes;
            if (checked_mul(count, static_cast<rmx_size_t>(size), &bytes)) {
                // Data uses holder 2k and offsets holder 2k + 1, so both inputs of a ragged column
                // can be copied aside at the same time.
                ret = detach_if_aliased(d, t, &in[k].data, bytes, holders[2 * k]);
            }
            if (ret == 0 && is_ragged(c)) {
                ret = detach_if_aliased(d, t, &in[k].offsets, (n + 1) * sizeof(rmx_size_t),
                                        holders[2 * k + 1]);
            }
        }
    }
    if (ret == 0) {
        ret = expand_rows(d, t, n);
    }
    rmx_size_t extra[kMaxColumns];
    for (size_t k = 0; k < d.num_columns; k++) {
        extra[k] = is_ragged(d.columns[k]) && in[k].data != nullptr ? in[k].offsets[n] : 0;
    }
    if (ret == 0) {
        ret = expand_ragged_columns(d, t, extra);
    }
    if (ret != 0) {
        return ret;
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        const size_t size = elem_size(c.elem);
        char *data = data_of(t, c);
        if (!is_ragged(c)) {
            if (in[k].data != nullptr) {
                std::memcpy(data + start * size, in[k].data, n * size);
            } else {
                fill_default(data + start * size, n, c);
            }
            continue;
        }
        if (!column_enabled(d, t, c)) {
            continue;
        }
        rmx_size_t *offsets = offsets_of(t, c);
        const rmx_size_t length = length_of(t, c);
        rmx_bug_assert(offsets[start] == length);
        if (in[k].data == nullptr) {
            // An omitted ragged column gives n empty rows: every new offset repeats the current
            // length.
            std::fill(offsets + start + 1, offsets + start + n + 1, length);
            continue;
        }
        const rmx_size_t added = in[k].offsets[n];
        if (added > 0) {
            std::memcpy(data + length * size, in[k].data, added * size);
        }
        // With no elements stored yet, the incoming offsets are already correct and can be copied
        // whole. Otherwise they are shifted: with length 6 and incoming offsets 0, 1, 4 the new
        // entries are 7 and 10.
        if (length == 0) {
            std::memcpy(offsets + start, in[k].offsets, (n + 1) * sizeof(rmx_size_t));
        } else {
            for (rmx_size_t j = 1; j <= n; j++) {
                offsets[start + j] = length + in[k].offsets[j];
            }
        }
        set_size(t, c.length, length + added);
    }
    set_size(t, kNumRowsField, start + n);
    return 0;
}

int set_columns(const TableDesc &d, void *t, rmx_size_t n, const Bulk *cols) {
    if (int ret = check_required({t})) {
        return ret;
    }
    // Checked before clearing, so that rejected arguments leave the rows in place.
    int ret = check_columns(d, t, n, cols, false);
    if (ret != 0) {
        return ret;
    }
    // Truncating keeps the buffers and their bytes, so inputs that point into this table can still
    // be copied aside by append_columns.
    truncate(d, t, 0);
    return append_columns(d, t, n, cols);
}

// Hands the caller's arrays to the table instead of copying them. On success the table owns them
// and will release them with rmx_free, so they must come from a matching allocator; on any error
// they still belong to the caller.
int takeset_columns(const TableDesc &d, void *t, rmx_size_t n, const Bulk *cols) {
    if (int ret = check_required({t})) {
        return ret;
    }
    int ret = check_columns(d, t, n, cols, true);
    if (ret != 0) {
        return ret;
    }
    if (n > kMaxRows) {
        return RMX_ERR_TABLE_OVERFLOW;
    }
    // The arrays become the table's: each must be a distinct allocation, and one that
    // is already a column of this table stays where it is.
    const void *given[2 * kMaxColumns] = {};
    const void *owned[2 * kMaxColumns] = {};
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        // Column k uses slot 2k for its data and 2k + 1 for its offsets, so column 3 has slots 6
        // and 7. The second slot of a fixed column stays null and is skipped below.
        given[2 * k] = cols[k].data;
        owned[2 * k] = get_pointer(t, c.data);
        if (is_ragged(c)) {
            given[2 * k + 1] = cols[k].offsets;
            owned[2 * k + 1] = get_pointer(t, c.offsets);
        }
    }
    for (size_t a = 0; a < 2 * d.num_columns; a++) {
        if (given[a] == nullptr) {
            continue;
        }
        for (size_t b = a + 1; b < 2 * d.num_columns; b++) {
            // The same array in two slots would later be freed twice, so it is refused.
            if (given[a] == given[b]) {
                return RMX_ERR_BAD_PARAM_VALUE;
            }
        }
        // A pointer into one of the table's buffers is accepted only if it is the array already
        // held in that very slot. Anything else would be released, wholly or in part, while still
        // in use.
        if (given[a] != owned[a] && overlaps_table(d, t, given[a], 1)) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    // Defaults for omitted columns are allocated before anything is released, so that a
    // failure leaves the table and the caller's arrays as they were.
    Buffer<char> defaults[2 * kMaxColumns];
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (cols[k].data != nullptr || !column_enabled(d, t, c)) {
            continue;
        }
        if (!is_ragged(c)) {
            if (defaults[2 * k].allocate(n * elem_size(c.elem)) != 0) {
                return RMX_ERR_NO_MEMORY;
            }
            fill_default(defaults[2 * k].get(), n, c);
        } else if (defaults[2 * k].allocate(1) != 0 ||
                   defaults[2 * k + 1].allocate_zeroed((n + 1) * sizeof(rmx_size_t)) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
    }
    // Nothing in this loop can fail, so the columns are replaced either all together or not at
    // all.
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!column_enabled(d, t, c)) {
            continue;
        }
        const size_t fields[2] = {c.data, c.offsets};
        for (size_t m = 0; m < (is_ragged(c) ? 2u : 1u); m++) {
            const size_t slot = 2 * k + m;
            void *replacement =
                given[slot] != nullptr ? const_cast<void *>(given[slot]) : defaults[slot].release();
            // An array handed back to its own slot must not be freed, because it remains the
            // column's storage.
            if (owned[slot] != replacement) {
                rmx_free(const_cast<void *>(owned[slot]));
            }
            set_pointer(t, fields[m], replacement);
        }
        if (is_ragged(c)) {
            const rmx_size_t length = cols[k].offsets != nullptr ? cols[k].offsets[n] : 0;
            set_size(t, c.length, length);
            // Capacity is set to exactly what is in use, as nothing more is known about the size
            // of the caller's arrays. The next append therefore has to reallocate.
            set_size(t, c.max_length, length);
        }
    }
    set_size(t, kNumRowsField, n);
    set_size(t, kMaxRowsField, n);
    return 0;
}

// The new text is copied before the old one is freed. The argument may thus point into the current
// schema, and a failed allocation leaves that schema in place. With length 0 the pointer is
// ignored and the schema becomes empty.
int set_metadata_schema(const TableDesc &d, void *t, const char *schema, rmx_size_t length) {
    if (int ret = check_required({t})) {
        return ret;
    }
    Buffer<char> copy;
    if (length > 0) {
        if (schema == nullptr) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        if (copy.allocate(length) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        std::memcpy(copy.get(), schema, length);
    }
    rmx_free(get_pointer(t, d.schema));
    set_pointer(t, d.schema, copy.release());
    set_size(t, d.schema_length, length);
    return 0;
}

rmx_id_t add_row(const TableDesc &d, void *t, const Cell *cells) {
    if (int ret = check_required({t})) {
        return ret;
    }
    int ret = check_cells(d, t, cells);
    if (ret != 0) {
        return ret;
    }
    // Without aliasing the row is appended straight from the caller's pointers. Otherwise a value
    // such as a view from get_row could be left pointing at released memory once the append grows
    // its column.
    if (!cells_alias_table(d, t, cells)) {
        return append_row(d, t, cells);
    }
    StableCells stable;
    ret = stable.init(d, t, cells);
    return ret != 0 ? ret : append_row(d, t, stable.get());
}

// Fills a row record whose ragged fields point into the table rather than to copies. They hold
// only until the table is next changed, and the caller must not free them.
int get_row(const TableDesc &d, const void *t, rmx_id_t index, void *row) {
    if (int ret = check_required({t, row})) {
        return ret;
    }
    if (index < 0 || static_cast<rmx_size_t>(index) >= num_rows_of(t)) {
        return d.bounds_error;
    }
    Cell cells[kMaxColumns];
    row_cells(d, t, static_cast<rmx_size_t>(index), cells);
    std::memset(row, 0, d.row_size);
    // Every row record starts with its id.
    std::memcpy(row, &index, sizeof index);
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c)) {
            set_pointer(row, c.row_value, cells[k].data);
            set_size(row, c.row_length, cells[k].length);
        } else {
            copy_element(static_cast<char *>(row) + c.row_value, cells[k].data, elem_size(c.elem));
        }
    }
    // Some row records have an extra id field with no column behind it. It is set to null here,
    // since the zero left by memset would be a valid row id.
    if (d.row_null_id != kNone) {
        const rmx_id_t null_id = RMX_NULL;
        std::memcpy(static_cast<char *>(row) + d.row_null_id, &null_id, sizeof null_id);
    }
    return 0;
}

int update_row(const TableDesc &d, void *t, rmx_id_t index, const Cell *cells) {
    if (int ret = check_required({t})) {
        return ret;
    }
    const rmx_size_t n = num_rows_of(t);
    if (index < 0 || static_cast<rmx_size_t>(index) >= n) {
        return d.bounds_error;
    }
    int ret = check_cells(d, t, cells);
    if (ret != 0) {
        return ret;
    }
    const rmx_size_t row = static_cast<rmx_size_t>(index);
    const Cell *in = cells;
    bool same_shape = true;
    rmx_size_t extra[kMaxColumns] = {};
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) && column_enabled(d, t, c)) {
            const rmx_size_t *offsets = offsets_of(t, c);
            const rmx_size_t old_length = offsets[row + 1] - offsets[row];
            same_shape = same_shape && in[k].length == old_length;
            // Only growth needs room: going from 3 elements to 5 asks for 2 more, while a shorter
            // value asks for none.
            extra[k] = in[k].length > old_length ? in[k].length - old_length : 0;
        }
    }
    // A row whose ragged values change length is rebuilt by shifting the rows after it
    // in each changed column: every row keeps its id, and because all growth happens
    // before the first byte moves, a failure leaves the table as it was.
    StableCells stable;
    // When every length stays the same, no buffer is reallocated and no later row shifts, so the
    // caller's pointers are used directly and replace_value copes with overlap.
    if (!same_shape) {
        if (cells_alias_table(d, t, cells)) {
            ret = stable.init(d, t, cells);
            in = stable.get();
        }
        ret = ret != 0 ? ret : expand_ragged_columns(d, t, extra);
        if (ret != 0) {
            return ret;
        }
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!is_ragged(c)) {
            copy_element(data_of(t, c) + row * elem_size(c.elem), in[k].data, elem_size(c.elem));
        } else if (column_enabled(d, t, c)) {
            replace_value(c, t, row, in[k]);
        }
    }
    return 0;
}

// Appends n rows of another table, chosen by row_indexes or, when that is null, the first n in
// order. Source rows are checked one at a time, so after an error the rows appended before it
// remain.
int extend(const TableDesc &d, void *t, const void *other, rmx_size_t n,
           const rmx_id_t *row_indexes) {
    if (int ret = check_required({t, other})) {
        return ret;
    }
    // Appending can move the target's buffers while the cells still point into the source, so the
    // two must be different tables.
    if (t == other) {
        return RMX_ERR_CANNOT_EXTEND_FROM_SELF;
    }
    // Reserving all n rows up front means the single-row expansions in append_row find room
    // already and do not reallocate the row arrays again.
    int ret = expand_rows(d, t, n);
    if (ret != 0) {
        return ret;
    }
    const rmx_size_t other_rows = num_rows_of(other);
    Cell cells[kMaxColumns];
    for (rmx_size_t j = 0; j < n; j++) {
        const int64_t source = row_indexes != nullptr ? row_indexes[j] : static_cast<int64_t>(j);
        if (source < 0 || static_cast<rmx_size_t>(source) >= other_rows) {
            return d.bounds_error;
        }
        row_cells(d, other, static_cast<rmx_size_t>(source), cells);
        ret = check_cells(d, t, cells);
        if (ret == 0) {
            ret = append_row(d, t, cells);
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// With RMX_NO_INIT the destination must already be initialised; its rows are replaced and its
// buffers reused. Otherwise it is initialised with `options`, which also decides whether its
// metadata column exists. Copying a table onto itself does nothing.
int copy(const TableDesc &d, const void *t, void *dest, rmx_flags_t options) {
    // The destination is initialised before the source is checked, so that it can be freed
    // whatever this returns.
    if (int ret = check_required({dest})) {
        return ret;
    }
    if (t == dest) {
        return 0;
    }
    int ret = 0;
    if (!(options & RMX_NO_INIT)) {
        ret = init(d, dest, options);
        if (ret != 0) {
            return ret;
        }
    }
    if (int ret = check_required({t})) {
        return ret;
    }
    Bulk cols[kMaxColumns];
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        // Null arrays stand for a column the source does not have; append_columns then fills the
        // destination column with empty rows.
        cols[k] = Bulk{nullptr, nullptr};
        if (!column_enabled(d, t, c)) {
            continue;
        }
        if (!column_enabled(d, dest, c)) {
            // A destination without the column can take the copy only if the source column holds
            // no elements; otherwise values would be lost silently.
            if (length_of(t, c) > 0) {
                return RMX_ERR_METADATA_DISABLED;
            }
            continue;
        }
        cols[k] = Bulk{data_of(t, c), is_ragged(c) ? offsets_of(t, c) : nullptr};
    }
    truncate(d, dest, 0);
    ret = append_columns(d, dest, num_rows_of(t), cols);
    if (ret == 0 && d.schema != kNone) {
        ret = set_metadata_schema(d, dest, static_cast<const char *>(get_pointer(t, d.schema)),
                                  get_size(t, d.schema_length));
    }
    return ret;
}

bool equals(const TableDesc &d, const void *a, const void *b, rmx_flags_t options) {
    if (num_rows_of(a) != num_rows_of(b)) {
        return false;
    }
    // Columns other than metadata are compared first. When metadata is ignored, the second pass
    // returns true at once, which skips the schema comparison as well.
    for (int metadata_pass = 0; metadata_pass < 2; metadata_pass++) {
        if (metadata_pass && (options & RMX_CMP_IGNORE_METADATA)) {
            return true;
        }
        for (size_t k = 0; k < d.num_columns; k++) {
            const Column &c = d.columns[k];
            if (compared(c, metadata_pass != 0, options) && !column_equals(d, c, a, b)) {
                return false;
            }
        }
    }
    if (d.schema == kNone) {
        return true;
    }
    const rmx_size_t length = get_size(a, d.schema_length);
    return length == get_size(b, d.schema_length) &&
           same_bytes(get_pointer(a, d.schema), get_pointer(b, d.schema), length);
}

// Deletes the rows whose flag is zero and packs the rest, keeping their order. If id_map is given
// it needs one entry per row and receives each row's new id, or null for a deleted row.
int keep_rows(const TableDesc &d, void *t, const rmx_bool_t *keep_flags, rmx_id_t *id_map) {
    if (int ret = check_required({t})) {
        return ret;
    }
    const rmx_size_t n = num_rows_of(t);
    if (n > 0 && keep_flags == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // Any non-zero byte means keep.
    const uint8_t *keep = reinterpret_cast<const uint8_t *>(keep_flags);
    bool self_referencing = false;
    for (size_t k = 0; k < d.num_columns; k++) {
        self_referencing = self_referencing || d.columns[k].self_reference;
    }
    Buffer<rmx_id_t> scratch;
    rmx_id_t *map = id_map;
    // Self-referencing tables need the map even when the caller does not want it, both to validate
    // references and to rewrite them.
    if (map == nullptr && self_referencing) {
        if (scratch.allocate(n) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        map = scratch.get();
    }
    if (map != nullptr) {
        rmx_id_t next = 0;
        for (rmx_size_t i = 0; i < n; i++) {
            // New ids count the kept rows: flags 1, 0, 1 give 0, null, 1.
            map[i] = keep[i] ? next++ : RMX_NULL;
        }
    }
    // All references are checked before any column is compacted, so a failure leaves the table
    // unchanged. The caller's id_map has been filled in by then.
    if (self_referencing) {
        int ret = check_self_references(d, t, keep, map);
        if (ret != 0) {
            return ret;
        }
    }
    // Counted separately because the map is null for tables without self references when the
    // caller passed none.
    const rmx_size_t kept =
        static_cast<rmx_size_t>(std::count_if(keep, keep + n, [](uint8_t v) { return v != 0; }));
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        const rmx_id_t *remap = c.self_reference ? map : nullptr;
        if (is_ragged(c)) {
            if (column_enabled(d, t, c)) {
                compact_ragged(c, t, keep, n, remap);
            }
            continue;
        }
        char *data = data_of(t, c);
        // The element type selects the template instance. Only id columns can carry a remap; the
        // others pass null and just move their values.
        switch (c.elem) {
        case Elem::Double:
            compact_fixed(reinterpret_cast<double *>(data), keep, n, nullptr);
            break;
        case Elem::Flags:
            compact_fixed(reinterpret_cast<rmx_flags_t *>(data), keep, n, nullptr);
            break;
        case Elem::Id:
            compact_fixed(reinterpret_cast<rmx_id_t *>(data), keep, n, remap);
            break;
        case Elem::Byte:
            compact_fixed(data, keep, n, nullptr);
            break;
        }
    }
    set_size(t, kNumRowsField, kept);
    return 0;
}

// Writes the optional schema block, the header and the rows, stopping at the first error. The
// stream is flushed but stays open for the caller.
int dump_text(const TableDesc &d, const void *t, FILE *out) {
    if (int ret = check_required({t, out})) {
        return ret;
    }
    int ret = 0;
    if (d.dump_schema) {
        ret = write_schema_block(d, t, out);
    }
    if (ret == 0) {
        ret = write_text(out, d.dump_header);
    }
    if (ret == 0) {
        ret = write_rows(d, t, out);
    }
    // A buffered stream reports a failed write only when it is flushed.
    if (ret == 0 && std::fflush(out) != 0) {
        ret = RMX_ERR_IO;
    }
    return ret;
}

// Prints the internal state for debugging. Unlike dump_text it returns nothing and ignores write
// errors, and it does not check its arguments.
void print_state(const TableDesc &d, const void *t, FILE *out) {
    const rmx_size_t n = num_rows_of(t);
    std::fprintf(out, "-----------------------------------------\n");
    std::fprintf(out, "%s table: %p\n", d.name, t);
    std::fprintf(out, "num_rows          = %lld\tmax= %lld\tincrement = %lld\n",
                 static_cast<long long>(n), static_cast<long long>(max_rows_of(t)),
                 static_cast<long long>(get_size(t, kRowIncrementField)));
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (!is_ragged(c)) {
            continue;
        }
        if (!column_enabled(d, t, c)) {
            std::fprintf(out, "%s: disabled\n", c.name);
            continue;
        }
        const rmx_size_t *offsets = offsets_of(t, c);
        // The two rules every enabled ragged column has to keep: offsets start at 0, and the
        // offset after the last row equals the column length.
        rmx_bug_assert(offsets[0] == 0);
        rmx_bug_assert(offsets[n] == length_of(t, c));
        std::fprintf(out, "%s_length = %lld\tmax= %lld\tincrement = %lld\n", c.name,
                     static_cast<long long>(length_of(t, c)),
                     static_cast<long long>(get_size(t, c.max_length)),
                     static_cast<long long>(get_size(t, c.increment)));
    }
    if (d.schema != kNone) {
        std::fprintf(out, "metadata_schema_length = %lld\n",
                     static_cast<long long>(get_size(t, d.schema_length)));
        write_schema_block(d, t, out);
    }
    for (size_t k = 0; k < d.num_columns; k++) {
        const Column &c = d.columns[k];
        if (is_ragged(c) && column_enabled(d, t, c)) {
            std::fprintf(out, "%s_offset:", c.name);
            const rmx_size_t *offsets = offsets_of(t, c);
            // The bound is inclusive because there is one more offset than there are rows.
            for (rmx_size_t j = 0; j <= n; j++) {
                std::fprintf(out, " %lld", static_cast<long long>(offsets[j]));
            }
            std::fprintf(out, "\n");
        }
    }
    write_text(out, d.dump_header);
    write_rows(d, t, out);
}

} // namespace columns
} // namespace rmx
