// Tables as R columns and back, and the operations that rewrite tables (sort, simplify,
// subset, union). A table travels as a named list of columns that the R side turns into a
// data frame; each table is described once, as its columns' names and kinds, and that one
// description drives both directions.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ramix/internal/buffer.h>
#include <ramix/trees.h>

#include "RcppRamix.h"
#include "handles.h"

using rcppramix::collection_of;
using rcppramix::raise_library_error;
using rcppramix::tables_of;
using rcppramix::treeseq_of;

namespace {

// Only negative codes are errors here. Zero and positive results pass, so a call that returns
// something useful as a positive number can be wrapped as well.
void check(int err) {
    if (err < 0) {
        raise_library_error(err);
    }
}

// How a column looks in R. Ids stay 0-based, RMX_NULL (-1) for none; flags are the raw bits
// as an integer; unknown mutation times are NA.
enum class Kind {
    Double,       // numeric
    Id,           // integer
    Flags,        // integer, the unsigned bits as they are
    Time,         // numeric, NA for the unknown time
    Text,         // character (states, timestamps, records)
    Metadata,     // list of raw vectors, or character when the schema says JSON
    RaggedDouble, // list of numeric vectors
    RaggedId,     // list of integer vectors
};

// The ragged kinds are those that store all rows end to end with an offset array beside them. A
// kind added to Kind with that layout must be listed here, or an empty required column of it would
// be built without its offsets.
bool is_ragged(Kind kind) {
    return kind == Kind::Text || kind == Kind::Metadata || kind == Kind::RaggedDouble ||
           kind == Kind::RaggedId;
}

// One entry of a table's description. Reading uses `data` and `offset`; building ignores both and
// uses `name`, `kind` and `required`.
struct Column {
    const char *name;
    Kind kind;
    bool required; // when building: a table with rows must give it
    // Borrowed from the table, so it is good only while the table is alive and unchanged. The
    // element type follows from `kind`: double, 32-bit integer or byte.
    const void *data;
    // Counts elements, not bytes, and has one entry more than there are rows: row j covers
    // offset[j] up to, but not including, offset[j + 1].
    const rmx_size_t *offset; // ragged columns
};

// The columns of each table in their library order, with views of their data (none when
// the description is only wanted for building).
std::vector<Column> columns_of(const rmx_node_table_t *t) {
    // The position of each entry matters: fill_collection picks the built columns by index, so
    // here c[2] is population and c[3] is individual. Reordering or inserting an entry means
    // changing those indexes too. The same holds for each overload below.
    return {{"flags", Kind::Flags, false, t ? t->flags : nullptr, nullptr},
            {"time", Kind::Double, true, t ? t->time : nullptr, nullptr},
            {"population", Kind::Id, false, t ? t->population : nullptr, nullptr},
            {"individual", Kind::Id, false, t ? t->individual : nullptr, nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_edge_table_t *t) {
    // The four coordinates and ids are required because no default exists for them;
    // fill_collection fills none in for edges.
    return {{"left", Kind::Double, true, t ? t->left : nullptr, nullptr},
            {"right", Kind::Double, true, t ? t->right : nullptr, nullptr},
            {"parent", Kind::Id, true, t ? t->parent : nullptr, nullptr},
            {"child", Kind::Id, true, t ? t->child : nullptr, nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_site_table_t *t) {
    return {{"position", Kind::Double, true, t ? t->position : nullptr, nullptr},
            {"ancestral_state", Kind::Text, true, t ? t->ancestral_state : nullptr,
             t ? t->ancestral_state_offset : nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_mutation_table_t *t) {
    // Parent and time are optional: when absent, fill_collection sets them to RMX_NULL and the
    // unknown time. Time has its own kind so that the unknown value is turned into NA on the way
    // out and back again on the way in.
    return {{"site", Kind::Id, true, t ? t->site : nullptr, nullptr},
            {"node", Kind::Id, true, t ? t->node : nullptr, nullptr},
            {"parent", Kind::Id, false, t ? t->parent : nullptr, nullptr},
            {"time", Kind::Time, false, t ? t->time : nullptr, nullptr},
            {"derived_state", Kind::Text, true, t ? t->derived_state : nullptr,
             t ? t->derived_state_offset : nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_individual_table_t *t) {
    // Location and parents are ragged because their length may differ from row to row; each takes
    // both a data pointer and an offset pointer when the table is set.
    return {{"flags", Kind::Flags, false, t ? t->flags : nullptr, nullptr},
            {"location", Kind::RaggedDouble, false, t ? t->location : nullptr,
             t ? t->location_offset : nullptr},
            {"parents", Kind::RaggedId, false, t ? t->parents : nullptr,
             t ? t->parents_offset : nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_population_table_t *t) {
    // Metadata is the only column of this table, which is why fill_collection supplies empty rows
    // when it is absent instead of passing null.
    return {{"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_migration_table_t *t) {
    return {{"left", Kind::Double, true, t ? t->left : nullptr, nullptr},
            {"right", Kind::Double, true, t ? t->right : nullptr, nullptr},
            {"node", Kind::Id, true, t ? t->node : nullptr, nullptr},
            {"source", Kind::Id, true, t ? t->source : nullptr, nullptr},
            {"dest", Kind::Id, true, t ? t->dest : nullptr, nullptr},
            {"time", Kind::Double, true, t ? t->time : nullptr, nullptr},
            {"metadata", Kind::Metadata, false, t ? t->metadata : nullptr,
             t ? t->metadata_offset : nullptr}};
}

std::vector<Column> columns_of(const rmx_provenance_table_t *t) {
    return {{"timestamp", Kind::Text, true, t ? t->timestamp : nullptr,
             t ? t->timestamp_offset : nullptr},
            {"record", Kind::Text, true, t ? t->record : nullptr, t ? t->record_offset : nullptr}};
}

// Whether a metadata schema declares the JSON codec: `"codec"`, a colon and `"json"`, with
// any spacing between.
// The elements of a raw, integer or numeric vector.
void *elements(SEXP x) {
    // The default branch reads doubles, so callers must pass one of the three types named above.
    // column_to_r allocates only those, and column_from_r has checked or coerced the element by
    // the time it calls this.
    switch (TYPEOF(x)) {
    case RAWSXP:
        return RAW(x);
    case INTSXP:
        return INTEGER(x);
    default:
        return REAL(x);
    }
}

// A text search, not a JSON parse: the pair is found at whatever depth it stands in the schema. An
// empty or null schema counts as not JSON, which leaves the metadata as raw vectors.
bool schema_is_json(const char *schema, rmx_size_t length) {
    if (schema == nullptr || length == 0) {
        return false;
    }
    const std::string text(schema, length);
    for (size_t at = text.find("\"codec\""); at != std::string::npos;
         at = text.find("\"codec\"", at + 1)) {
        // The 7 is the length of "codec" with its quotes. In {"codec" : "json"} the key is found
        // at 1, the search resumes at 8 and stops at the colon at 9, and the next one stops at 11,
        // where the six characters "json" with quotes match.
        size_t p = text.find_first_not_of(" \t\r\n", at + 7);
        if (p == std::string::npos || text[p] != ':') {
            // Without a colon after it, "codec" was a value rather than a key, so the search goes
            // on with the next occurrence.
            continue;
        }
        p = text.find_first_not_of(" \t\r\n", p + 1);
        if (p != std::string::npos && text.compare(p, 6, "\"json\"") == 0) {
            return true;
        }
    }
    return false;
}

SEXP text_element(const char *bytes, rmx_size_t length) {
    // Answered before `bytes` is used, so a null data pointer does no harm when the value is
    // empty.
    if (length == 0) {
        return R_BlankString;
    }
    if (std::memchr(bytes, '\0', length) != nullptr) {
        throw Rcpp::embedded_nul_in_string();
    }
    if (length > static_cast<rmx_size_t>(INT32_MAX)) {
        Rcpp::stop("R character strings are limited to 2^31-1 bytes");
    }
    // The result is unprotected. Callers must store it in a protected vector, or pass it straight
    // to a call that does, before anything else allocates.
    return Rf_mkCharLenCE(bytes, static_cast<int>(length), CE_UTF8);
}

// One column as an R vector.
SEXP column_to_r(const Column &c, rmx_size_t n, bool json) {
    const R_xlen_t rows = static_cast<R_xlen_t>(n);
    // Every branch returns a vector that is no longer protected once its Shield goes out of scope,
    // so the caller has to attach it to a protected object at once, as table_to_r does.
    switch (c.kind) {
    case Kind::Double:
    case Kind::Time: {
        Rcpp::Shield<SEXP> out(Rf_allocVector(REALSXP, rows));
        // The data pointer of an empty table may be null, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (n > 0) {
            std::memcpy(REAL(out), c.data, n * sizeof(double));
        }
        if (c.kind == Kind::Time) {
            double *time = REAL(out);
            for (R_xlen_t j = 0; j < rows; j++) {
                // The unknown time is recognised by the library's own test, since it cannot be
                // found with an ordinary equality comparison. This runs on R's copy, so the table
                // itself is not changed.
                if (rmx_is_unknown_time(time[j])) {
                    time[j] = NA_REAL;
                }
            }
        }
        return out;
    }
    case Kind::Id:
    case Kind::Flags: {
        Rcpp::Shield<SEXP> out(Rf_allocVector(INTSXP, rows));
        if (n > 0) {
            // Ids and flags are both four bytes wide and are copied bit for bit. A flags value
            // with only bit 31 set therefore has the same bits as R's NA_integer_ and prints as
            // NA, although no bit is lost.
            std::memcpy(INTEGER(out), c.data, n * sizeof(int32_t));
        }
        return out;
    }
    case Kind::Text: {
        Rcpp::Shield<SEXP> out(Rf_allocVector(STRSXP, rows));
        const char *bytes = static_cast<const char *>(c.data);
        for (R_xlen_t j = 0; j < rows; j++) {
            SET_STRING_ELT(out, j,
                           text_element(bytes + c.offset[j], c.offset[j + 1] - c.offset[j]));
        }
        return out;
    }
    case Kind::Metadata:
    case Kind::RaggedDouble:
    case Kind::RaggedId: {
        // JSON metadata is text, so the column is relabelled on a copy of its description and sent
        // through the Text branch. The `false` passed on has no effect there, because the kind is
        // no longer Metadata.
        if (c.kind == Kind::Metadata && json) {
            Column text = c;
            text.kind = Kind::Text;
            return column_to_r(text, n, false);
        }
        const SEXPTYPE type = c.kind == Kind::RaggedDouble ? REALSXP
                              : c.kind == Kind::RaggedId   ? INTSXP
                                                           : RAWSXP;
        const size_t size = c.kind == Kind::RaggedDouble ? sizeof(double)
                            : c.kind == Kind::RaggedId   ? sizeof(int32_t)
                                                         : 1;
        Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, rows));
        // Most rows of most ragged columns are empty: they share one empty vector, so that
        // a large table without metadata costs one pointer per row.
        Rcpp::Shield<SEXP> empty(Rf_allocVector(type, 0));
        const char *bytes = static_cast<const char *>(c.data);
        for (R_xlen_t j = 0; j < rows; j++) {
            // Missing offsets are read as all rows being empty, so a column without any storage
            // still gives a list of the right length.
            const rmx_size_t length = c.offset == nullptr ? 0 : c.offset[j + 1] - c.offset[j];
            if (length == 0) {
                SET_VECTOR_ELT(out, j, empty);
                continue;
            }
            SEXP element = Rf_allocVector(type, static_cast<R_xlen_t>(length));
            // The new vector is stored in the protected list before it is filled. From then on it
            // is reachable, and nothing between the two lines allocates.
            SET_VECTOR_ELT(out, j, element);
            // Offsets count elements, so both the start and the length are scaled by the element
            // size. For doubles, a row from offset 2 to 5 starts at byte 16 and copies 24 bytes.
            std::memcpy(elements(element), bytes + c.offset[j] * size, length * size);
        }
        return out;
    }
    }
    return R_NilValue;
}

template <class Table>
SEXP table_to_r(const Table &table, const char *schema, rmx_size_t schema_length) {
    // Overload resolution on the table's type picks the description, so a new kind of table needs
    // only a columns_of overload to be readable here.
    const std::vector<Column> columns = columns_of(&table);
    const bool json = schema_is_json(schema, schema_length);
    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(columns.size())));
    Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(columns.size())));
    for (size_t k = 0; k < columns.size(); k++) {
        // Stored straight into the protected list, which is what keeps the unprotected result of
        // column_to_r alive while the next column is built.
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k),
                       column_to_r(columns[k], table.num_rows, json));
        SET_STRING_ELT(names, static_cast<R_xlen_t>(k), Rf_mkChar(columns[k].name));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    // The schema travels as an attribute on the list, and only when there is one. schema_of reads
    // the same attribute when a table comes back, which is how a schema survives a round trip
    // through R.
    if (schema != nullptr && schema_length > 0) {
        Rcpp::Shield<SEXP> text(Rf_ScalarString(text_element(schema, schema_length)));
        Rf_setAttrib(out, Rf_install("metadata_schema"), text);
    }
    return out;
}

// Each table is a different C++ type, so the name is matched by hand and every branch instantiates
// table_to_r for its own table, with that table's own schema.
SEXP collection_table(const rmx_table_collection_t *tc, const std::string &name) {
    if (name == "nodes") {
        return table_to_r(tc->nodes, tc->nodes.metadata_schema, tc->nodes.metadata_schema_length);
    }
    if (name == "edges") {
        return table_to_r(tc->edges, tc->edges.metadata_schema, tc->edges.metadata_schema_length);
    }
    if (name == "sites") {
        return table_to_r(tc->sites, tc->sites.metadata_schema, tc->sites.metadata_schema_length);
    }
    if (name == "mutations") {
        return table_to_r(tc->mutations, tc->mutations.metadata_schema,
                          tc->mutations.metadata_schema_length);
    }
    if (name == "migrations") {
        return table_to_r(tc->migrations, tc->migrations.metadata_schema,
                          tc->migrations.metadata_schema_length);
    }
    if (name == "individuals") {
        return table_to_r(tc->individuals, tc->individuals.metadata_schema,
                          tc->individuals.metadata_schema_length);
    }
    if (name == "populations") {
        return table_to_r(tc->populations, tc->populations.metadata_schema,
                          tc->populations.metadata_schema_length);
    }
    if (name == "provenances") {
        // Provenances have no metadata and so no schema; the null schema also means that no
        // attribute is set.
        return table_to_r(tc->provenances, nullptr, 0);
    }
    Rcpp::stop("unknown table \"%s\"", name.c_str());
}

// ---------------------------------------------------------------- building

// A column converted from R: a fixed column's elements, or a ragged column's elements and
// offsets. Absent optional columns stay empty and are passed on as null.
struct Built {
    // Tells a column that is absent from one that is there with no elements. When it is false,
    // as() and offsets() return null whatever the vectors hold.
    bool present = false;
    // Raw bytes of the elements, whatever their type. The vector's allocator returns memory
    // aligned for any basic type, so it can be read as doubles or 32-bit integers through as().
    std::vector<char> data;
    std::vector<rmx_size_t> offset;
    template <class T> const T *as() const {
        // A present column of no elements is still a column: the library tells an absent
        // one by its null pointer.
        static const double kNoElements = 0;
        if (!present) {
            return nullptr;
        }
        // An empty vector's data() may be null, which the library would take for an absent column,
        // so a static dummy address stands in. It is never meant to be read, as the column has no
        // elements.
        return data.empty() ? reinterpret_cast<const T *>(&kNoElements)
                            : reinterpret_cast<const T *>(data.data());
    }
    const rmx_size_t *offsets() const { return present ? offset.data() : nullptr; }
};

[[noreturn]] void column_error(const char *table, const char *column, const char *what) {
    Rcpp::stop("`%s$%s` %s", table, column, what);
}

void append_bytes(Built &b, const void *bytes, size_t length) {
    const char *p = static_cast<const char *>(bytes);
    b.data.insert(b.data.end(), p, p + length);
}

// Converts and validates one column. The result owns its copy of the data, so it does not depend
// on R keeping `value` alive afterwards. Errors name the table and column and, where one row is at
// fault, its 0-based number.
Built column_from_r(const char *table, const Column &c, SEXP value, R_xlen_t n) {
    Built b;
    if (Rf_isNull(value)) {
        // Only a table with rows insists on its required columns, so an empty list or a NULL table
        // is accepted and gives an empty table.
        if (c.required && n > 0) {
            column_error(table, c.name, "is missing");
        }
        // A required column of an empty table is present with no elements.
        b.present = c.required;
        if (b.present && is_ragged(c.kind)) {
            // Here n is 0, because a required column missing from a table with rows was refused
            // above. The n + 1 offsets are thus a single 0.
            b.offset.assign(1, 0);
        }
        return b;
    }
    // `n` comes from the first column of the list, so a mismatch is reported against the later
    // column even if the first is the one of the wrong length.
    if (Rf_xlength(value) != n) {
        column_error(table, c.name, "has a different number of rows than the other columns");
    }
    b.present = true;
    switch (c.kind) {
    case Kind::Double:
    case Kind::Time: {
        if (TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP && TYPEOF(value) != LGLSXP) {
            column_error(table, c.name, "must be numeric");
        }
        // Only plain doubles can be copied in one block. Times need the loop below to turn NA into
        // the unknown time, and integer or logical input has to be coerced first.
        if (c.kind == Kind::Double && TYPEOF(value) == REALSXP) {
            append_bytes(b, REAL(value), static_cast<size_t>(n) * sizeof(double));
            return b;
        }
        Rcpp::NumericVector v(value);
        b.data.resize(static_cast<size_t>(n) * sizeof(double));
        double *out = reinterpret_cast<double *>(b.data.data());
        for (R_xlen_t j = 0; j < n; j++) {
            // Any NA or NaN time of a mutation is the unknown time.
            out[j] = c.kind == Kind::Time && std::isnan(v[j]) ? RMX_UNKNOWN_TIME : v[j];
        }
        return b;
    }
    case Kind::Id:
    case Kind::Flags: {
        // Numbers typed in R are doubles unless written with an L, so ids and flags are accepted
        // as doubles if they are whole and in range.
        if (TYPEOF(value) == REALSXP) {
            const double *v = REAL(value);
            b.data.resize(static_cast<size_t>(n) * sizeof(int32_t));
            int32_t *out = reinterpret_cast<int32_t *>(b.data.data());
            for (R_xlen_t j = 0; j < n; j++) {
                const double lo = c.kind == Kind::Flags ? 0 : INT32_MIN;
                const double hi = c.kind == Kind::Flags ? 4294967295.0 : INT32_MAX;
                // The range test is written as a negated "inside" so that NA and NaN, for which
                // every comparison is false, are refused as well. The second test refuses
                // fractions: 3.5 differs from its floor, 3.
                if (!(v[j] >= lo && v[j] <= hi) || v[j] != std::floor(v[j])) {
                    Rcpp::stop("`%s$%s` row %lld (0-based) is not a whole %s: %g", table, c.name,
                               static_cast<long long>(j),
                               c.kind == Kind::Flags ? "flags value" : "id", v[j]);
                }
                // Flags go through uint32_t because values above 2^31-1 do not fit an int32_t
                // directly. 4294967295 becomes the bit pattern with all 32 bits set, which is what
                // the library reads back as unsigned.
                out[j] = c.kind == Kind::Flags ? static_cast<int32_t>(static_cast<uint32_t>(v[j]))
                                               : static_cast<int32_t>(v[j]);
            }
            return b;
        }
        if (TYPEOF(value) != INTSXP && TYPEOF(value) != LGLSXP) {
            column_error(table, c.name, "must be integer");
        }
        append_bytes(b, INTEGER(value), static_cast<size_t>(n) * sizeof(int32_t));
        // Only ids are checked for NA. For flags the same bits are a legitimate value, bit 31
        // alone, which column_to_r hands out as NA and which must be accepted on the way back.
        if (c.kind == Kind::Id) {
            const int *v = INTEGER(value);
            for (R_xlen_t j = 0; j < n; j++) {
                if (v[j] == NA_INTEGER) {
                    Rcpp::stop("`%s$%s` row %lld (0-based) is NA; ids are 0-based, -1 for none",
                               table, c.name, static_cast<long long>(j));
                }
            }
        }
        return b;
    }
    case Kind::Text:
    case Kind::Metadata:
    case Kind::RaggedDouble:
    case Kind::RaggedId: {
        b.offset.resize(static_cast<size_t>(n) + 1);
        b.offset[0] = 0;
        // Character input is taken for text and for metadata, the latter matching what column_to_r
        // returns when the schema says JSON. Elements are single bytes here, so the size of the
        // data so far is the offset itself.
        if (TYPEOF(value) == STRSXP && (c.kind == Kind::Text || c.kind == Kind::Metadata)) {
            for (R_xlen_t j = 0; j < n; j++) {
                SEXP s = STRING_ELT(value, j);
                // Refused rather than stored: the CHARSXP behind NA holds the letters "NA", which
                // would otherwise enter the table as ordinary text.
                if (s == NA_STRING) {
                    Rcpp::stop("`%s$%s` row %lld (0-based) is NA", table, c.name,
                               static_cast<long long>(j));
                }
                append_bytes(b, CHAR(s), static_cast<size_t>(LENGTH(s)));
                b.offset[static_cast<size_t>(j) + 1] = b.data.size();
            }
            return b;
        }
        // By this point a character vector for either byte kind has been dealt with, so text has
        // no valid form left, and the other three kinds must be lists.
        if (TYPEOF(value) != VECSXP || c.kind == Kind::Text) {
            column_error(table, c.name,
                         c.kind == Kind::Text ? "must be character"
                                              : "must be a list of vectors, one per row");
        }
        const SEXPTYPE type = c.kind == Kind::RaggedDouble ? REALSXP
                              : c.kind == Kind::RaggedId   ? INTSXP
                                                           : RAWSXP;
        const size_t size = c.kind == Kind::RaggedDouble ? sizeof(double)
                            : c.kind == Kind::RaggedId   ? sizeof(int32_t)
                                                         : 1;
        for (R_xlen_t j = 0; j < n; j++) {
            SEXP element = VECTOR_ELT(value, j);
            if (Rf_isNull(element)) {
                // A NULL row is an empty row: it repeats the previous offset and adds no data.
                b.offset[static_cast<size_t>(j) + 1] = b.offset[static_cast<size_t>(j)];
                continue;
            }
            SEXP converted = element;
            // Elements of the right type skip this block and are appended without a copy in
            // between. What remains is a single string as metadata, a numeric vector that needs
            // coercing, or an error.
            if (static_cast<SEXPTYPE>(TYPEOF(element)) != type) {
                if (type == RAWSXP && TYPEOF(element) == STRSXP && Rf_xlength(element) == 1) {
                    SEXP s = STRING_ELT(element, 0);
                    append_bytes(b, CHAR(s), static_cast<size_t>(LENGTH(s)));
                    b.offset[static_cast<size_t>(j) + 1] = b.data.size() / size;
                    continue;
                }
                // Raw bytes are not coerced from numbers, since the intended width would be
                // ambiguous. For the numeric kinds an integer or logical vector is converted to
                // the column's type.
                if (type == RAWSXP || !Rf_isNumeric(element)) {
                    Rcpp::stop("`%s$%s` row %lld (0-based) must be a %s vector", table, c.name,
                               static_cast<long long>(j),
                               type == RAWSXP    ? "raw"
                               : type == REALSXP ? "numeric"
                                                 : "integer");
                }
                // Only this row's copy needs protecting, and only until it is appended.
                converted = PROTECT(Rf_coerceVector(element, type));
                append_bytes(b, elements(converted),
                             static_cast<size_t>(Rf_xlength(converted)) * size);
                UNPROTECT(1);
                b.offset[static_cast<size_t>(j) + 1] = b.data.size() / size;
                continue;
            }
            append_bytes(b, elements(converted), static_cast<size_t>(Rf_xlength(converted)) * size);
            // Dividing by the element size turns bytes into an element count. Numeric rows c(1,
            // 2), NULL and 3 leave 16, 16 and 24 bytes behind them, so the offsets are 0, 2, 2, 3.
            b.offset[static_cast<size_t>(j) + 1] = b.data.size() / size;
        }
        return b;
    }
    }
    return b;
}

// The columns of one table from its R list, in the order of its description.
template <class Table>
std::vector<Built> table_from_r(const char *name, SEXP list, rmx_size_t *num_rows) {
    // A null table pointer asks for the description alone: names, kinds and which columns are
    // required, with all data pointers null.
    const std::vector<Column> columns = columns_of(static_cast<const Table *>(nullptr));
    std::vector<Built> out(columns.size());
    *num_rows = 0;
    // A NULL table is built as one with no rows. Each column still goes through column_from_r, so
    // the required ones come out present but empty, as the library's setters expect.
    if (Rf_isNull(list)) {
        for (size_t k = 0; k < columns.size(); k++) {
            out[k] = column_from_r(name, columns[k], R_NilValue, 0);
        }
        return out;
    }
    Rcpp::List given(list);
    Rcpp::CharacterVector names = given.names();
    R_xlen_t n = -1;
    for (R_xlen_t k = 0; k < given.size(); k++) {
        // The first element of the list sets the row count, whether or not its name is a known
        // column. A populations table that has just an unrelated column of length 3 therefore has
        // 3 rows, each with empty metadata.
        if (n < 0) {
            n = Rf_xlength(given[k]);
        }
    }
    n = n < 0 ? 0 : n;
    for (size_t k = 0; k < columns.size(); k++) {
        SEXP value = R_NilValue;
        for (R_xlen_t i = 0; i < given.size(); i++) {
            // Columns are matched by name, so their order in the R list does not matter. The loop
            // does not stop at a match: if a name occurs twice, the last one is used.
            if (names[i] == columns[k].name) {
                value = given[i];
            }
        }
        out[k] = column_from_r(name, columns[k], value, n);
    }
    *num_rows = static_cast<rmx_size_t>(n);
    return out;
}

std::string schema_of(SEXP list) {
    if (Rf_isNull(list)) {
        return std::string();
    }
    SEXP schema = Rf_getAttrib(list, Rf_install("metadata_schema"));
    // The type and length are tested first, since STRING_ELT may only be applied to a character
    // vector that has the element. A missing or unusable attribute counts as no schema.
    if (TYPEOF(schema) != STRSXP || Rf_xlength(schema) != 1 || STRING_ELT(schema, 0) == NA_STRING) {
        return std::string();
    }
    return CHAR(STRING_ELT(schema, 0));
}

std::string bytes_of(SEXP value) {
    // Raw vectors keep their exact length, so bytes after a NUL survive. Anything that is neither
    // raw nor a single non-NA string, NULL included, yields an empty value rather than an error.
    if (TYPEOF(value) == RAWSXP) {
        return std::string(reinterpret_cast<const char *>(RAW(value)),
                           static_cast<size_t>(Rf_xlength(value)));
    }
    if (TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 && STRING_ELT(value, 0) != NA_STRING) {
        return CHAR(STRING_ELT(value, 0));
    }
    return std::string();
}

// An optional column the library still needs: when absent, every row takes the default.
template <class T> void fill_default(Built &b, rmx_size_t n, T value) {
    // A column the user gave is left as it is; the default replaces only one that is absent
    // altogether. For n = 3 and RMX_NULL the result is three ids of -1.
    if (b.present) {
        return;
    }
    b.present = true;
    b.data.resize(static_cast<size_t>(n) * sizeof(T));
    T *out = reinterpret_cast<T *>(b.data.data());
    for (rmx_size_t j = 0; j < n; j++) {
        out[j] = value;
    }
}

// A ragged column the library still needs: when absent, every row is empty.
void fill_empty_rows(Built &b, rmx_size_t n) {
    if (!b.present) {
        b.present = true;
        // n + 1 zeros make n rows of length 0: for n = 3 the offsets are 0, 0, 0, 0 and there is
        // no data.
        b.offset.assign(static_cast<size_t>(n) + 1, 0);
    }
}

template <class Setter> void set_schema(Setter set, SEXP list) {
    // The string is a local copy passed as pointer and length. An absent schema is set as an empty
    // one, so the setter runs for every table that can have a schema.
    const std::string schema = schema_of(list);
    check(set(schema.data(), schema.size()));
}

// Fills an initialised, empty collection from the R list: header values first, then one block per
// table that converts, applies defaults, sets the columns and sets the schema. Each step raises on
// failure, so `tc` may be left half filled; the caller owns it and frees it. Rows are not checked
// against each other here, which is the job of check_tables.
void fill_collection(rmx_table_collection_t *tc, SEXP spec_sexp) {
    Rcpp::List spec(spec_sexp);
    tc->sequence_length = Rcpp::as<double>(spec["sequence_length"]);
    const std::string units = bytes_of(spec["time_units"]);
    check(rmx_table_collection_set_time_units(tc, units.data(), units.size()));
    const std::string metadata = bytes_of(spec["metadata"]);
    check(rmx_table_collection_set_metadata(tc, metadata.data(), metadata.size()));
    const std::string metadata_schema = bytes_of(spec["metadata_schema"]);
    check(rmx_table_collection_set_metadata_schema(tc, metadata_schema.data(),
                                                   metadata_schema.size()));
    rmx_size_t n = 0;
    {
        SEXP list = spec["nodes"];
        auto c = table_from_r<rmx_node_table_t>("nodes", list, &n);
        // Defaults go in after the conversion, when n is known. Absent metadata needs none: it is
        // passed as a null pair of data and offsets.
        fill_default<rmx_flags_t>(c[0], n, 0);
        fill_default<rmx_id_t>(c[2], n, RMX_NULL);
        fill_default<rmx_id_t>(c[3], n, RMX_NULL);
        check(rmx_node_table_set_columns(&tc->nodes, n, c[0].as<rmx_flags_t>(), c[1].as<double>(),
                                         c[2].as<rmx_id_t>(), c[3].as<rmx_id_t>(), c[4].as<char>(),
                                         c[4].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_node_table_set_metadata_schema(&tc->nodes, s, l);
            },
            list);
    }
    {
        SEXP list = spec["edges"];
        auto c = table_from_r<rmx_edge_table_t>("edges", list, &n);
        // Columns are passed in the order of columns_of, and the type given to as() has to agree
        // with the column's kind, because the stored bytes are reinterpreted without a check.
        check(rmx_edge_table_set_columns(&tc->edges, n, c[0].as<double>(), c[1].as<double>(),
                                         c[2].as<rmx_id_t>(), c[3].as<rmx_id_t>(), c[4].as<char>(),
                                         c[4].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_edge_table_set_metadata_schema(&tc->edges, s, l);
            },
            list);
    }
    {
        SEXP list = spec["sites"];
        auto c = table_from_r<rmx_site_table_t>("sites", list, &n);
        check(rmx_site_table_set_columns(&tc->sites, n, c[0].as<double>(), c[1].as<char>(),
                                         c[1].offsets(), c[2].as<char>(), c[2].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_site_table_set_metadata_schema(&tc->sites, s, l);
            },
            list);
    }
    {
        SEXP list = spec["mutations"];
        auto c = table_from_r<rmx_mutation_table_t>("mutations", list, &n);
        fill_default<rmx_id_t>(c[2], n, RMX_NULL);
        // An absent time column means that every mutation has an unknown time, the same result as
        // a column of NA.
        fill_default<double>(c[3], n, RMX_UNKNOWN_TIME);
        check(rmx_mutation_table_set_columns(
            &tc->mutations, n, c[0].as<rmx_id_t>(), c[1].as<rmx_id_t>(), c[2].as<rmx_id_t>(),
            c[3].as<double>(), c[4].as<char>(), c[4].offsets(), c[5].as<char>(), c[5].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_mutation_table_set_metadata_schema(&tc->mutations, s, l);
            },
            list);
    }
    {
        SEXP list = spec["migrations"];
        auto c = table_from_r<rmx_migration_table_t>("migrations", list, &n);
        check(rmx_migration_table_set_columns(&tc->migrations, n, c[0].as<double>(),
                                              c[1].as<double>(), c[2].as<rmx_id_t>(),
                                              c[3].as<rmx_id_t>(), c[4].as<rmx_id_t>(),
                                              c[5].as<double>(), c[6].as<char>(), c[6].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_migration_table_set_metadata_schema(&tc->migrations, s, l);
            },
            list);
    }
    {
        SEXP list = spec["individuals"];
        auto c = table_from_r<rmx_individual_table_t>("individuals", list, &n);
        // Only flags take a default. Location, parents and metadata are each passed as data and
        // offsets, both null when the column is absent.
        fill_default<rmx_flags_t>(c[0], n, 0);
        check(rmx_individual_table_set_columns(
            &tc->individuals, n, c[0].as<rmx_flags_t>(), c[1].as<double>(), c[1].offsets(),
            c[2].as<rmx_id_t>(), c[2].offsets(), c[3].as<char>(), c[3].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_individual_table_set_metadata_schema(&tc->individuals, s, l);
            },
            list);
    }
    {
        SEXP list = spec["populations"];
        auto c = table_from_r<rmx_population_table_t>("populations", list, &n);
        // With its only column absent, the row count alone would say how many populations there
        // are; the all-zero offsets give the setter a real column of that many empty rows.
        fill_empty_rows(c[0], n);
        check(
            rmx_population_table_set_columns(&tc->populations, n, c[0].as<char>(), c[0].offsets()));
        set_schema(
            [&](const char *s, rmx_size_t l) {
                return rmx_population_table_set_metadata_schema(&tc->populations, s, l);
            },
            list);
    }
    {
        SEXP list = spec["provenances"];
        auto c = table_from_r<rmx_provenance_table_t>("provenances", list, &n);
        // This block ends without a schema, as provenances have none, and both of its text columns
        // are required.
        check(rmx_provenance_table_set_columns(&tc->provenances, n, c[0].as<char>(), c[0].offsets(),
                                               c[1].as<char>(), c[1].offsets()));
    }
}

// The integrity check at a strength, its first violation raised with its table and row.
void check_tables(const rmx_table_collection_t *tc, rmx_flags_t options) {
    rmx_integrity_violation_t where;
    const int ret = rmx_table_collection_check_integrity_at(tc, options, &where);
    // Negative results alone are violations, so `where` is read only after one has been found.
    if (ret >= 0) {
        return;
    }
    const std::string message = rmx_strerror(ret);
    // The message gets as precise as the violation allows: the bare text without a table, then
    // "table: text" without a row, then "table row 4 (0-based): text" when both are known.
    if (where.table == nullptr) {
        Rcpp::stop(message);
    }
    if (where.row == RMX_NULL) {
        Rcpp::stop("%s: %s", where.table, message.c_str());
    }
    Rcpp::stop("%s row %d (0-based): %s", where.table, static_cast<int>(where.row),
               message.c_str());
}

// The ids of an R vector checked against a table's size: 0-based, every one in range.
std::vector<rmx_id_t> ids_of(SEXP value, rmx_size_t num_rows, const char *what) {
    Rcpp::IntegerVector ids(value);
    std::vector<rmx_id_t> out(ids.begin(), ids.end());
    for (size_t j = 0; j < out.size(); j++) {
        // The sign is tested before the cast, because a negative id would turn into a huge
        // unsigned number. NA needs no test of its own: as an int it is the most negative value,
        // so it is refused here and shown as -1.
        if (out[j] < 0 || static_cast<rmx_size_t>(out[j]) >= num_rows) {
            Rcpp::stop("%s %d is out of range: ids are 0-based, from 0 to %d", what,
                       out[j] == NA_INTEGER ? -1 : out[j], static_cast<int>(num_rows) - 1);
        }
    }
    return out;
}

// A handle that takes over a built collection, leaving an empty record behind.
SEXP adopt_tables(rmx_table_collection_t *built) {
    // The record is moved bytewise: the handle's object receives every pointer, and zeroing
    // `built` makes sure that the same memory is not owned twice. The caller can then release
    // `built` as an empty record.
    return rcppramix::new_tables_handle([&](rmx_table_collection_t *tc) {
        std::memcpy(tc, built, sizeof *tc);
        std::memset(built, 0, sizeof *built);
        return 0;
    });
}

SEXP treeseq_from_tables(rmx_table_collection_t *tc) {
    return rcppramix::new_treeseq_handle([&](rmx_treeseq_t *treeseq) {
        // Ownership is not passed on, so the new tree sequence works on its own copy and the
        // caller still has to free `tc`. Indexes are built on the way, which relies on the edges
        // being sorted already.
        return rmx_treeseq_init(treeseq, tc, RMX_TS_INIT_BUILD_INDEXES);
    });
}

} // namespace

// One table of a tree sequence or table collection as a named list of columns.
SEXP tables_ptr_table(SEXP handle, SEXP name) {
    const rmx_table_collection_t *tc = collection_of(handle, "tables_ptr_table");
    // The handle is resolved before the name is converted, and the columns returned are copies, so
    // changing them in R leaves the tables behind the handle as they were.
    return collection_table(tc, Rcpp::as<std::string>(name));
}

// The collection-level values: sequence length, time units, metadata and its schema.
SEXP tables_ptr_header(SEXP handle) {
    const rmx_table_collection_t *tc = collection_of(handle, "tables_ptr_header");
    // Metadata is returned as raw bytes, so that any content passes, NULs included. Units and
    // schema below are text, with "" standing in for a null pointer, which a std::string cannot be
    // built from.
    Rcpp::RawVector metadata(tc->metadata, tc->metadata + tc->metadata_length);
    return Rcpp::List::create(
        Rcpp::Named("sequence_length") = tc->sequence_length,
        Rcpp::Named("time_units") =
            std::string(tc->time_units ? tc->time_units : "", tc->time_units_length),
        Rcpp::Named("metadata") = metadata,
        Rcpp::Named("metadata_schema") = std::string(tc->metadata_schema ? tc->metadata_schema : "",
                                                     tc->metadata_schema_length));
}

// A new table collection from a list of tables (each a list of columns) and the header
// values, checked at the given strength.
SEXP tc_ptr_from_tables(SEXP spec, SEXP options_sexp) {
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    // Built outside the handle, since converting the columns can raise an R error.
    rmx::Record<rmx_table_collection_t, rmx_table_collection_free> built;
    check(rmx_table_collection_init(built.get(), 0));
    fill_collection(built.get(), spec);
    // Sorted edges get their indexes, so that the collection can become a tree sequence as
    // it is; unsorted ones wait for tc_sort().
    if (rmx_table_collection_check_integrity(built.get(), RMX_CHECK_EDGE_ORDERING) == 0) {
        check(rmx_table_collection_build_index(built.get(), 0));
    }
    // Runs after the index is built, so that a requested strength that covers indexes has them to
    // look at, and before the handle exists, so that R gets no handle to tables that failed.
    check_tables(built.get(), options);
    return adopt_tables(built.get());
}

// A sorted and indexed copy of a table collection.
SEXP tc_ptr_sort(SEXP handle) {
    const rmx_table_collection_t *source = tables_of(handle, "tc_ptr_sort");
    return rcppramix::new_tables_handle([&](rmx_table_collection_t *tc) {
        // Sorting works in place, so it is done on a copy and the source handle keeps its order.
        // The index comes last because it refers to edges by position. A failing step skips the
        // later ones, and its code makes new_handle free the copy and raise.
        int ret = rmx_table_collection_copy(source, tc, 0);
        if (ret == 0) {
            ret = rmx_table_collection_sort(tc, nullptr, 0);
        }
        if (ret == 0) {
            ret = rmx_table_collection_build_index(tc, 0);
        }
        return ret;
    });
}

// Simplification: a new tree sequence and, on request, the node map (input id -> output id
// or -1).
SEXP ts_ptr_simplify(SEXP ts, SEXP samples_sexp, SEXP options_sexp, SEXP want_map) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_simplify");
    const rmx_size_t num_nodes = rmx_treeseq_get_num_nodes(self);
    const bool all = Rf_isNull(samples_sexp);
    // NULL selects the library's default of all samples and so skips the range check; any other
    // value is checked against the number of nodes in the input.
    const std::vector<rmx_id_t> samples =
        all ? std::vector<rmx_id_t>() : ids_of(samples_sexp, num_nodes, "sample node");
    // A null list means "every sample", so an empty list must still be a real pointer.
    rmx_id_t none = RMX_NULL;
    const rmx_id_t *ids = all ? nullptr : samples.empty() ? &none : samples.data();
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    // Sized by the input's nodes, as there is one entry per input id. It is filled on each call,
    // even if the caller does not ask for it.
    std::vector<rmx_id_t> node_map(num_nodes);
    SEXP handle = rcppramix::new_treeseq_handle([&](rmx_treeseq_t *output) {
        return rmx_treeseq_simplify(self, ids, samples.size(), options, output, node_map.data());
    });
    // The RObject protects the new handle while the map and the result list are allocated; without
    // it a garbage collection there could finalize the tree sequence.
    Rcpp::RObject kept(handle);
    if (!Rcpp::as<bool>(want_map)) {
        return kept;
    }
    return Rcpp::List::create(Rcpp::Named("ts") = kept,
                              Rcpp::Named("node_map") =
                                  Rcpp::IntegerVector(node_map.begin(), node_map.end()));
}

// The listed nodes and what they need, as a new tree sequence (sorted and indexed again).
SEXP ts_ptr_subset(SEXP ts, SEXP nodes_sexp, SEXP options_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_subset");
    const std::vector<rmx_id_t> nodes = ids_of(nodes_sexp, rmx_treeseq_get_num_nodes(self), "node");
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    rmx::Record<rmx_table_collection_t, rmx_table_collection_free> tables;
    // The subset rewrites tables in place, so it works on a copy held by the Record, which frees
    // it on every way out. The tree sequence behind `ts` is untouched.
    check(rmx_treeseq_copy_tables(self, tables.get(), 0));
    check(rmx_table_collection_subset(tables.get(), nodes.data(), nodes.size(), options));
    // Needed because treeseq_from_tables builds indexes but does not sort, and taking nodes in the
    // order given can leave the edges out of order.
    check(rmx_table_collection_sort(tables.get(), nullptr, 0));
    return treeseq_from_tables(tables.get());
}

// The union of two tree sequences; node_mapping gives, per node of other, its id in ts or -1.
SEXP ts_ptr_union(SEXP ts, SEXP other, SEXP mapping_sexp, SEXP options_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_union");
    const rmx_treeseq_t *that = treeseq_of(other, "ts_ptr_union");
    Rcpp::IntegerVector mapping(mapping_sexp);
    const rmx_size_t other_nodes = rmx_treeseq_get_num_nodes(that);
    // The library gets the mapping as a bare pointer, so its length has to be checked here; a
    // shorter vector would be read past its end.
    if (static_cast<rmx_size_t>(mapping.size()) != other_nodes) {
        Rcpp::stop("`node_mapping` must give one id per node of `other` (%d)",
                   static_cast<int>(other_nodes));
    }
    const rmx_size_t num_nodes = rmx_treeseq_get_num_nodes(self);
    std::vector<rmx_id_t> map(mapping.begin(), mapping.end());
    for (size_t j = 0; j < map.size(); j++) {
        // -1 is the one negative value allowed. NA is a different negative number and is refused.
        // The message gives the R position and the node id: for j = 4 it says entry 5, node 4.
        if (map[j] != RMX_NULL && (map[j] < 0 || static_cast<rmx_size_t>(map[j]) >= num_nodes)) {
            Rcpp::stop("`node_mapping` entry %d (node %d of `other`) is out of range: ids are "
                       "0-based, from 0 to %d, or -1 for a node only `other` has",
                       static_cast<int>(j) + 1, static_cast<int>(j),
                       static_cast<int>(num_nodes) - 1);
        }
    }
    const rmx_flags_t options = static_cast<rmx_flags_t>(Rcpp::as<int>(options_sexp));
    rmx::Record<rmx_table_collection_t, rmx_table_collection_free> tables;
    check(rmx_treeseq_copy_tables(self, tables.get(), 0));
    // Only the copy of `ts` is changed; the tables of `other` are read in place. The merged copy
    // is then copied once more into the new tree sequence.
    check(rmx_table_collection_union(tables.get(), that->tables, map.data(), options));
    return treeseq_from_tables(tables.get());
}

// The arrays of one tree, chosen by index or by a position inside it.
SEXP ts_ptr_tree_arrays(SEXP ts, SEXP where_sexp, SEXP by_position) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_tree_arrays");
    const double where = Rcpp::as<double>(where_sexp);
    rmx::Record<rmx_tree_t, rmx_tree_free> tree;
    check(rmx_tree_init(tree.get(), self, 0));
    if (Rcpp::as<bool>(by_position)) {
        const double L = rmx_treeseq_get_sequence_length(self);
        // Written as a negated "inside" so that NaN is refused too. The end is exclusive: with L =
        // 100, position 0 is accepted and 100 is not.
        if (!(where >= 0 && where < L)) {
            Rcpp::stop("position %g is outside the genome [0, %g)", where, L);
        }
        check(rmx_tree_seek(tree.get(), where, 0));
    } else {
        const double num_trees = static_cast<double>(rmx_treeseq_get_num_trees(self));
        // The index arrives as a double, so besides the range it must be whole. With 3 trees 0, 1
        // and 2 pass, while 3, 1.5 and NaN are refused. Only then is the cast to an id exact.
        if (!(where >= 0 && where < num_trees) || where != std::floor(where)) {
            Rcpp::stop("tree index %.15g is out of range: indexes are 0-based, from 0 to %.0f",
                       where, num_trees - 1);
        }
        check(rmx_tree_seek_index(tree.get(), static_cast<rmx_id_t>(where), 0));
    }
    const rmx_size_t n = rmx_treeseq_get_num_nodes(self);
    // Copies the first n entries, one per node, into a new R vector, so the result outlives the
    // tree, which is freed on return. Ids stay 0-based, so R code has to add 1 before using them
    // as subscripts.
    auto nodes = [&](const rmx_id_t *a) { return Rcpp::IntegerVector(a, a + n); };
    std::vector<rmx_id_t> roots;
    // The roots are linked as siblings of one another, so following right_sib from the leftmost
    // root visits them from left to right until RMX_NULL. A tree without roots gives an empty
    // vector.
    for (rmx_id_t u = rmx_tree_get_left_root(tree.get()); u != RMX_NULL; u = tree->right_sib[u]) {
        roots.push_back(u);
    }
    const double *time = self->tables->nodes.time;
    return Rcpp::List::create(
        Rcpp::Named("index") = tree->index,
        Rcpp::Named("interval") = Rcpp::NumericVector::create(
            Rcpp::Named("left") = tree->interval.left, Rcpp::Named("right") = tree->interval.right),
        Rcpp::Named("roots") = Rcpp::IntegerVector(roots.begin(), roots.end()),
        Rcpp::Named("parent") = nodes(tree->parent),
        Rcpp::Named("left_child") = nodes(tree->left_child),
        Rcpp::Named("right_child") = nodes(tree->right_child),
        Rcpp::Named("left_sib") = nodes(tree->left_sib),
        Rcpp::Named("right_sib") = nodes(tree->right_sib),
        Rcpp::Named("time") = Rcpp::NumericVector(time, time + n));
}

// Tree indexes of the trees overlapping [from, to).
Rcpp::IntegerVector ts_ptr_tree_range(SEXP ts, SEXP from_sexp, SEXP to_sexp) {
    const rmx_treeseq_t *self = treeseq_of(ts, "ts_ptr_tree_range");
    const double from = Rcpp::as<double>(from_sexp);
    const double to = Rcpp::as<double>(to_sexp);
    const double *breakpoints = rmx_treeseq_get_breakpoints(self);
    const rmx_size_t num_trees = rmx_treeseq_get_num_trees(self);
    std::vector<int> out;
    for (rmx_size_t j = 0; j < num_trees; j++) {
        // Both comparisons are strict because tree and query intervals are half-open. With
        // breakpoints 0, 10, 20, 30 and the query [10, 20), tree 0 ends at 10 and tree 2 starts at
        // 20, so only index 1 is returned.
        if (breakpoints[j + 1] > from && breakpoints[j] < to) {
            out.push_back(static_cast<int>(j));
        }
    }
    return Rcpp::IntegerVector(out.begin(), out.end());
}
