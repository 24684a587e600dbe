// The eight tables: their column descriptions and the public functions, which pack their
// arguments for the column engine.
#include "ramix/tables/columns.h"
#include "ramix/internal/arguments.h"
#include "ramix/tables.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

using rmx::columns::Bulk;
using rmx::columns::Cell;
using rmx::columns::Column;
using rmx::columns::DumpField;
using rmx::columns::Elem;
using rmx::columns::Fill;
using rmx::columns::Format;
using rmx::columns::Kind;
using rmx::columns::kMaxColumns;
using rmx::columns::kNone;
using rmx::columns::Role;
using rmx::columns::TableDesc;

namespace {

// A fixed column: its field in the table record and in the row record share a name; a
// file holds it under "<group>/<name>".
#define RMX_FIXED(Table, Row, group, col, elem, required, takeset_required, fill, self_reference)  \
    Column {                                                                                       \
#col, group "/" #col, nullptr, true, false, Kind::Fixed, Elem::elem, required,             \
            takeset_required, Fill::fill, Role::Value, self_reference, offsetof(Table, col),       \
            kNone, kNone, kNone, kNone, offsetof(Row, col), kNone                                  \
    }

// A ragged column X: X, X_offset, X_length, max_X_length, max_X_length_increment in the
// table record; X and X_length in the row record; "<group>/X" and "<group>/X_offset" in
// a file.
#define RMX_RAGGED(Table, Row, group, col, elem, required, role, self_reference)                   \
    Column {                                                                                       \
#col, group "/" #col, group "/" #col "_offset", true, true, Kind::Ragged, Elem::elem,      \
            required, required, Fill::Zero, Role::role, self_reference, offsetof(Table, col),      \
            offsetof(Table, col##_offset), offsetof(Table, col##_length),                          \
            offsetof(Table, max_##col##_length), offsetof(Table, max_##col##_length_increment),    \
            offsetof(Row, col), offsetof(Row, col##_length)                                        \
    }

// Passes false for the required slot, which RMX_RAGGED writes into both the general and the
// takeset requirement, so callers may omit metadata in either path. A table that needs its
// metadata cannot use this shorthand and has to spell out RMX_RAGGED itself, as the population
// table does. The field names are pasted from the word metadata, so both record types must hold
// fields called exactly metadata, metadata_offset and so on.
#define RMX_METADATA(Table, Row, group)                                                            \
    RMX_RAGGED(Table, Row, group, metadata, Byte, false, Metadata, false)

// A column that files may leave out (files written before it existed); loading then fills
// it as an omitted optional column.
constexpr Column optional_in_files(Column c) {
    // The parameter is a by-value copy, so the change stays in the returned Column and the whole
    // expression remains a compile-time constant. The requirements for set, append and takeset
    // calls are separate fields and keep their values.
    c.file_required = false;
    return c;
}

// A ragged column whose offsets the integrity check leaves alone.
constexpr Column offsets_unchecked(Column c) {
    // Like optional_in_files this returns a changed copy. The two wrappers touch different fields,
    // so they can be nested in either order around a column macro.
    c.offsets_checked = false;
    return c;
}

// The columns and dump_fields arguments must be real arrays, not pointers, because their lengths
// come from sizeof divisions: kNodeColumns gives 5. The group must be a string literal, since it
// is joined to "/metadata_schema" by literal concatenation, so "nodes" yields
// "nodes/metadata_schema". The kNone after the schema fields is the options offset, which
// with_options replaces for the one table that has it. A Table without metadata_schema fields does
// not compile here, which is why kProvenances is written out by hand.
#define RMX_TABLE_DESC(name, group, Table, Row, columns, bounds_error, row_null_id, header,        \
                       dump_id, dump_fields)                                                       \
    TableDesc {                                                                                    \
        name, group "/metadata_schema", columns, sizeof(columns) / sizeof(Column), sizeof(Table),  \
            offsetof(Table, metadata_schema), offsetof(Table, metadata_schema_length), kNone,      \
            bounds_error, sizeof(Row), row_null_id, header, dump_id, true, dump_fields,            \
            sizeof(dump_fields) / sizeof(DumpField)                                                \
    }

using IT = rmx_individual_table_t;
using NT = rmx_node_table_t;
using ET = rmx_edge_table_t;
using MT = rmx_migration_table_t;
using ST = rmx_site_table_t;
using UT = rmx_mutation_table_t;
using PT = rmx_population_table_t;
using VT = rmx_provenance_table_t;

// The order of this array is a contract shared by three places: the numbers in kIndividualDump,
// the order in which the public functions pass their arguments, and the slots that Columns and
// Values fill. Moving or inserting an entry means changing all of them together, and many mix-ups
// would still compile. The flags column is required for set and append but not for takeset. The
// parents column holds ids of rows in this same table, hence its self-reference mark.
constexpr Column kIndividualColumns[] = {
    RMX_FIXED(IT, rmx_individual_t, "individuals", flags, Flags, true, false, Zero, false),
    offsets_unchecked(
        RMX_RAGGED(IT, rmx_individual_t, "individuals", location, Double, false, Value, false)),
    optional_in_files(offsets_unchecked(
        RMX_RAGGED(IT, rmx_individual_t, "individuals", parents, Id, false, Value, true))),
    RMX_METADATA(IT, rmx_individual_t, "individuals"),
};
// The first number of an entry is an index into kIndividualColumns, so 2 picks parents and prints
// it as a list of ids. The entries must follow the names in the header string of kIndividuals,
// after its leading id.
constexpr DumpField kIndividualDump[] = {
    {0, Format::Integer}, {1, Format::DoubleList}, {2, Format::IdList}, {3, Format::Bytes}};

// Flags and time must be given in both bulk paths, while population and individual may be left out
// and are then filled with the null id rather than zero, because 0 is a valid row id and would
// silently link nodes to the first row. Neither id column is a self-reference, as they point into
// other tables.
constexpr Column kNodeColumns[] = {
    RMX_FIXED(NT, rmx_node_t, "nodes", flags, Flags, true, true, Zero, false),
    RMX_FIXED(NT, rmx_node_t, "nodes", time, Double, true, true, Zero, false),
    RMX_FIXED(NT, rmx_node_t, "nodes", population, Id, false, false, Null, false),
    RMX_FIXED(NT, rmx_node_t, "nodes", individual, Id, false, false, Null, false),
    RMX_METADATA(NT, rmx_node_t, "nodes"),
};
// Column 0 is the flags word, but it is printed through IsSample and its header name is is_sample,
// so the text output does not show the raw flags value. The remaining entries print columns 1 to 4
// in array order.
constexpr DumpField kNodeDump[] = {{0, Format::IsSample},
                                   {1, Format::Fixed6},
                                   {2, Format::Integer},
                                   {3, Format::Integer},
                                   {4, Format::Bytes}};

constexpr Column kEdgeColumns[] = {
    RMX_FIXED(ET, rmx_edge_t, "edges", left, Double, true, true, Zero, false),
    RMX_FIXED(ET, rmx_edge_t, "edges", right, Double, true, true, Zero, false),
    RMX_FIXED(ET, rmx_edge_t, "edges", parent, Id, true, true, Zero, false),
    RMX_FIXED(ET, rmx_edge_t, "edges", child, Id, true, true, Zero, false),
    optional_in_files(offsets_unchecked(RMX_METADATA(ET, rmx_edge_t, "edges"))),
};
// The two coordinates use Fixed3, whereas site positions use Fixed6, so the two text dumps do not
// show coordinates to the same precision.
constexpr DumpField kEdgeDump[] = {{0, Format::Fixed3},
                                   {1, Format::Fixed3},
                                   {2, Format::Integer},
                                   {3, Format::Integer},
                                   {4, Format::Bytes}};

// With seven entries this is the longest column list of the eight tables, and so the one that
// kMaxColumns has to accommodate. The six fixed columns are required in both bulk paths. Node,
// source and dest share the Id element type, so their order here is the sole thing that tells them
// apart once the arguments are packed.
constexpr Column kMigrationColumns[] = {
    RMX_FIXED(MT, rmx_migration_t, "migrations", left, Double, true, true, Zero, false),
    RMX_FIXED(MT, rmx_migration_t, "migrations", right, Double, true, true, Zero, false),
    RMX_FIXED(MT, rmx_migration_t, "migrations", node, Id, true, true, Zero, false),
    RMX_FIXED(MT, rmx_migration_t, "migrations", source, Id, true, true, Zero, false),
    RMX_FIXED(MT, rmx_migration_t, "migrations", dest, Id, true, true, Zero, false),
    RMX_FIXED(MT, rmx_migration_t, "migrations", time, Double, true, true, Zero, false),
    optional_in_files(offsets_unchecked(RMX_METADATA(MT, rmx_migration_t, "migrations"))),
};
// The indexes run 0 to 6 and match the seven header names one to one, since this table's header
// has no id name in front.
constexpr DumpField kMigrationDump[] = {
    {0, Format::Fixed3},  {1, Format::Fixed3}, {2, Format::Integer}, {3, Format::Integer},
    {4, Format::Integer}, {5, Format::Fixed6}, {6, Format::Bytes}};

// The ancestral state is a required ragged column, so its data must be supplied with offsets in
// set, append and takeset calls. Metadata uses the plain shorthand: callers may omit it, but it is
// not marked optional in files and its offsets stay subject to the check.
constexpr Column kSiteColumns[] = {
    RMX_FIXED(ST, rmx_site_t, "sites", position, Double, true, true, Zero, false),
    RMX_RAGGED(ST, rmx_site_t, "sites", ancestral_state, Byte, true, Value, false),
    RMX_METADATA(ST, rmx_site_t, "sites"),
};
// Both ragged columns hold bytes and are printed as such; index 1 is the ancestral state and index
// 2 the metadata, in header order.
constexpr DumpField kSiteDump[] = {{0, Format::Fixed6}, {1, Format::Bytes}, {2, Format::Bytes}};

// Parent refers to other mutations, so it is marked as a self-reference and filled with the null
// id when omitted. Time has its own fill, UnknownTime, because a zero would read as a real time;
// it may be missing from bulk calls and from files alike. Site and node are required ids into
// other tables.
constexpr Column kMutationColumns[] = {
    RMX_FIXED(UT, rmx_mutation_t, "mutations", site, Id, true, true, Zero, false),
    RMX_FIXED(UT, rmx_mutation_t, "mutations", node, Id, true, true, Zero, false),
    RMX_FIXED(UT, rmx_mutation_t, "mutations", parent, Id, false, false, Null, true),
    optional_in_files(
        RMX_FIXED(UT, rmx_mutation_t, "mutations", time, Double, false, false, UnknownTime, false)),
    RMX_RAGGED(UT, rmx_mutation_t, "mutations", derived_state, Byte, true, Value, false),
    RMX_METADATA(UT, rmx_mutation_t, "mutations"),
};
// Six entries for the six columns, in array order. Time, index 3, is printed with Fixed6 like the
// node and migration times.
constexpr DumpField kMutationDump[] = {{0, Format::Integer}, {1, Format::Integer},
                                       {2, Format::Integer}, {3, Format::Fixed6},
                                       {4, Format::Bytes},   {5, Format::Bytes}};

// Metadata is the sole column here, so it is required: without it a bulk call would carry nothing
// but a row count. That is the reason for using RMX_RAGGED directly, as RMX_METADATA fixes the
// requirement at false. The Metadata role is still given, so the column is classed like the
// metadata of the other tables.
constexpr Column kPopulationColumns[] = {
    offsets_unchecked(
        RMX_RAGGED(PT, rmx_population_t, "populations", metadata, Byte, true, Metadata, false)),
};
// One entry for the one column, under a header that consists of the single name metadata.
constexpr DumpField kPopulationDump[] = {{0, Format::Bytes}};

// Both columns are required ragged bytes. The timestamp has a role of its own, which lets the
// engine tell it apart from the record text. Its position, index 0, fixes the argument order of
// the provenance functions further down.
constexpr Column kProvenanceColumns[] = {
    RMX_RAGGED(VT, rmx_provenance_t, "provenances", timestamp, Byte, true, Timestamp, false),
    RMX_RAGGED(VT, rmx_provenance_t, "provenances", record, Byte, true, Value, false),
};
// This is the one dump list that does not follow column order: index 1, the record, is printed
// first and index 0, the timestamp, second. It matches the header "record\ttimestamp\n", so the
// list and the header have to change together.
constexpr DumpField kProvenanceDump[] = {{1, Format::Bytes}, {0, Format::Bytes}};

// The two leading names differ in use: "individual" is the table's singular name and "individuals"
// the group that prefixes its schema key. The true after the header is dump_id, and it goes with
// the leading id in the header text; changing one without the other would shift the names against
// the printed values.
constexpr TableDesc kIndividuals =
    RMX_TABLE_DESC("individual", "individuals", IT, rmx_individual_t, kIndividualColumns,
                   RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS, kNone,
                   "id\tflags\tlocation\tparents\tmetadata\n", true, kIndividualDump);

// Follows the same pattern as kIndividuals: header names are id plus the five entries of
// kNodeDump, so 6 names stand over 6 printed fields.
constexpr TableDesc kNodes =
    RMX_TABLE_DESC("node", "nodes", NT, rmx_node_t, kNodeColumns, RMX_ERR_NODE_OUT_OF_BOUNDS, kNone,
                   "id\tis_sample\ttime\tpopulation\tindividual\tmetadata\n", true, kNodeDump);

// The edge table alone can drop its metadata column (its options word).
constexpr TableDesc with_options(TableDesc d, size_t options) {
    // Works on a copy, so the descriptor built by the macro is altered before it becomes a
    // constant. The value is a byte offset into the table record, not a set of option bits; a
    // descriptor that skips this step keeps kNone there.
    d.options = options;
    return d;
}
// The outer call records where the options word lies in the edge table record, which gives the
// engine a way to read the word from a table known to it by descriptor and address. The inner
// macro is used as for the other tables.
constexpr TableDesc kEdges = with_options(
    RMX_TABLE_DESC("edge", "edges", ET, rmx_edge_t, kEdgeColumns, RMX_ERR_EDGE_OUT_OF_BOUNDS, kNone,
                   "id\tleft\tright\tparent\tchild\tmetadata\n", true, kEdgeDump),
    offsetof(ET, options));

// The dump_id flag is false and the header starts directly with left, so migration rows are
// printed without their row number.
constexpr TableDesc kMigrations =
    RMX_TABLE_DESC("migration", "migrations", MT, rmx_migration_t, kMigrationColumns,
                   RMX_ERR_MIGRATION_OUT_OF_BOUNDS, kNone,
                   "left\tright\tnode\tsource\tdest\ttime\tmetadata\n", false, kMigrationDump);

// The header names id and then the three site columns, in line with dump_id being true and
// kSiteDump listing indexes 0 to 2.
constexpr TableDesc kSites =
    RMX_TABLE_DESC("site", "sites", ST, rmx_site_t, kSiteColumns, RMX_ERR_SITE_OUT_OF_BOUNDS, kNone,
                   "id\tposition\tancestral_state\tmetadata\n", true, kSiteDump);

// The mutation row record has a field, edge, that has no column in kMutationColumns, so copying
// columns into a row would leave it unset. Its offset is passed as row_null_id to cover that
// field; the other seven descriptors have kNone in this place.
constexpr TableDesc kMutations =
    RMX_TABLE_DESC("mutation", "mutations", UT, rmx_mutation_t, kMutationColumns,
                   RMX_ERR_MUTATION_OUT_OF_BOUNDS, offsetof(rmx_mutation_t, edge),
                   "id\tsite\tnode\tparent\ttime\tderived_state\tmetadata\n", true, kMutationDump);

// The header has no id name and dump_id is false, so a dumped row consists of its metadata alone.
constexpr TableDesc kPopulations =
    RMX_TABLE_DESC("population", "populations", PT, rmx_population_t, kPopulationColumns,
                   RMX_ERR_POPULATION_OUT_OF_BOUNDS, kNone, "metadata\n", false, kPopulationDump);

// Provenances have no metadata schema.
constexpr TableDesc kProvenances = {"provenance",
                                    nullptr,
                                    kProvenanceColumns,
                                    2,
                                    sizeof(VT),
                                    kNone,
                                    kNone,
                                    kNone,
                                    RMX_ERR_PROVENANCE_OUT_OF_BOUNDS,
                                    sizeof(rmx_provenance_t),
                                    kNone,
                                    "record\ttimestamp\n",
                                    false,
                                    false,
                                    kProvenanceDump,
                                    2};

// The engine reaches num_rows, max_rows and max_rows_increment at fixed places, and
// every row record starts with its id.
template <class T, class R> constexpr bool has_common_layout() {
    // Standard layout is tested because offsetof is fully defined just for such types. With an
    // 8-byte rmx_size_t the three leading fields would have to sit at offsets 0, 8 and 16, and the
    // test follows the type's real size. The row record must begin with id, so that its address
    // and the address of its id are the same.
    return std::is_standard_layout<T>::value && offsetof(T, num_rows) == 0 &&
           offsetof(T, max_rows) == sizeof(rmx_size_t) &&
           offsetof(T, max_rows_increment) == 2 * sizeof(rmx_size_t) && offsetof(R, id) == 0;
}
// Checked at compile time, so putting a field in front of num_rows, or reordering the three
// counters, in one table record stops the build instead of making the engine read wrong memory. A
// new table needs its own entry in this list.
static_assert(has_common_layout<IT, rmx_individual_t>() && has_common_layout<NT, rmx_node_t>() &&
                  has_common_layout<ET, rmx_edge_t>() && has_common_layout<MT, rmx_migration_t>() &&
                  has_common_layout<ST, rmx_site_t>() && has_common_layout<UT, rmx_mutation_t>() &&
                  has_common_layout<PT, rmx_population_t>() &&
                  has_common_layout<VT, rmx_provenance_t>(),
              "table records share their leading fields");
constexpr bool fits_scratch(const TableDesc &d) {
    // The same constant sizes the arrays inside Columns and Values, which add entries without
    // testing for overflow. A table that passes here therefore also fits those arrays, as long as
    // its functions pass one value or data pointer per column.
    return d.num_columns <= kMaxColumns;
}
// The tightest case is the migration table with 7 columns. Adding a column that exceeds
// kMaxColumns is reported here at compile time, before a packing array could be overrun.
static_assert(fits_scratch(kIndividuals) && fits_scratch(kNodes) && fits_scratch(kEdges) &&
                  fits_scratch(kMigrations) && fits_scratch(kSites) && fits_scratch(kMutations) &&
                  fits_scratch(kPopulations) && fits_scratch(kProvenances),
              "every table fits the engine's per-column scratch arrays");

// Packs a function's column arguments, in column order, for the engine. A data pointer
// followed by a const rmx_size_t * is a ragged column with its offsets.
struct Columns {
    // The engine receives this array without n, so it has to rely on the descriptor for the number
    // of entries. A caller must therefore pack exactly one entry per column of its table, in the
    // order of the column array; nothing here compares the two.
    Bulk bulk[kMaxColumns];
    // Counts columns, not arguments. The edge functions pass six pointers, left, right, parent,
    // child, metadata and metadata_offset, and end with n at 5, because the last one attaches to
    // an existing entry.
    size_t n = 0;
    // The fold over the comma operator runs add strictly from left to right. That order matters,
    // since an offsets pointer is attached to the entry created just before it.
    template <class... A> explicit Columns(A... a) { (add(a), ...); }
    // P is deduced with its const, so one template takes the const pointers of set and append and
    // the non-const pointers of takeset.
    template <class P> void add(P *p) {
        // The choice rests on the static type alone, not on the value, so a null pointer for an
        // omitted column still takes its slot and a null offsets pointer still goes to its ragged
        // column. It follows that no column may have rmx_size_t as its element type, and that
        // rmx_size_t must differ from the id and flags types, or data would be taken for offsets.
        if constexpr (std::is_same<std::remove_const_t<P>, rmx_size_t>::value) {
            // Needs an entry already in place: with n at 0 the index would wrap around, so an
            // offsets pointer can never be the first column argument.
            bulk[n - 1].offsets = p;
        } else {
            // The offsets start as null, which is their final state for a fixed column; for a
            // ragged column the next argument replaces it.
            bulk[n++] = Bulk{p, nullptr};
        }
    }
};

// Packs a row's values, in column order: a scalar is a fixed column's value, a pointer
// followed by an rmx_size_t is a ragged value and its length.
struct Values {
    // Holds an address and a length per column, whichever kind the column is, so add_row and
    // update_row can treat both kinds alike. As with Columns, the entry count is not handed over
    // and must agree with the descriptor.
    Cell cells[kMaxColumns];
    // Gives scalars an address for their cell to point to. There is one slot per column, each as
    // large as a double, so with the array aligned for double the following slots are aligned too.
    // The slots of ragged columns stay unused. The cells point into this object, so it must live
    // until the engine call has returned.
    alignas(double) unsigned char storage[kMaxColumns][sizeof(double)];
    // Indexes cells and storage together, so column i has its cell at cells[i] and, if it is
    // fixed, its value at storage[i].
    size_t n = 0;
    // As in Columns, the left-to-right order of the fold is what ties a length to the pointer
    // before it.
    template <class... A> explicit Values(A... a) { (add(a), ...); }
    // A copy would have cells that still point into the storage of the source object, and they
    // would dangle once that object is gone. Deleting the copy constructor also keeps the compiler
    // from supplying a move.
    Values(const Values &) = delete;
    template <class V> void add(V v) {
        // Pointers are recognised first and stored without copying what they point to, so the
        // caller's buffer has to stay valid during the call.
        if constexpr (std::is_pointer<V>::value) {
            // The length is 0 until the next argument supplies it. A pointer packed without a
            // following length would thus stand for an empty value.
            cells[n++] = Cell{v, 0};
        } else if constexpr (std::is_same<V, rmx_size_t>::value) {
            // A plain rmx_size_t is taken as the length of the latest cell, so a fixed column of
            // that type could not be passed through here. For a site row the arguments position,
            // ancestral_state, ancestral_state_length, metadata, metadata_length make 3 cells, the
            // second and third with their lengths filled in here.
            cells[n - 1].length = v;
        } else {
            // Guards the memcpy below: a wider type would write past its slot into the next
            // column's value. Being in this branch, it applies to scalars and not to pointers or
            // lengths.
            static_assert(sizeof(V) <= sizeof(double), "fixed values are at most 8 bytes");
            // The bytes must be copied because v is a parameter and ends with this call, whereas
            // the cell is read later by the engine. The value keeps its own type's representation,
            // so a 4-byte id would fill the first 4 bytes of the slot and the rest would stay
            // unset.
            std::memcpy(storage[n], &v, sizeof v);
            // The length counts elements, not bytes, so a fixed value is a run of one. The index
            // is advanced afterwards because cell and storage slot must use the same n.
            cells[n] = Cell{storage[n], 1};
            n++;
        }
    }
};

// The unqualified describe depends on T and is looked up when the template is instantiated, which
// is how it finds the overloads brought in by the using-declaration further down. The table's
// pointer type then selects the descriptor at compile time. The packed array lives on this stack
// frame, so it is valid just for the duration of the engine call.
template <class T, class... A> int append(T *self, rmx_size_t num_rows, A... columns) {
    const Columns c(columns...);
    return rmx::columns::append_columns(describe(self), self, num_rows, c.bulk);
}

// Packs exactly as append does and differs in the engine function called, so both accept the same
// argument lists and share the column-order rule.
template <class T, class... A> int set(T *self, rmx_size_t num_rows, A... columns) {
    const Columns c(columns...);
    return rmx::columns::set_columns(describe(self), self, num_rows, c.bulk);
}

// The public callers pass non-const pointers here, in contrast to set and append. Omission follows
// the separate takeset requirement of a column, which may be looser: individual flags can be left
// out here but not in set.
template <class T, class... A> int takeset(T *self, rmx_size_t num_rows, A... columns) {
    const Columns c(columns...);
    return rmx::columns::takeset_columns(describe(self), self, num_rows, c.bulk);
}

// Returns the result of add_row unchanged, and in rmx_id_t rather than int, so a row id is not
// narrowed on the way to the caller.
template <class T, class... A> rmx_id_t add(T *self, A... values) {
    const Values v(values...);
    return rmx::columns::add_row(describe(self), self, v.cells);
}

// The index is a parameter of its own and must stay outside the pack. If it were among the values
// it would become cell 0 and push the others one column along.
template <class T, class... A> int update(T *self, rmx_id_t index, A... values) {
    const Values v(values...);
    return rmx::columns::update_row(describe(self), self, index, v.cells);
}

} // namespace

namespace rmx {
namespace columns {
// The argument serves overload selection alone and is not read, so even a null table pointer
// yields the right descriptor and the engine is the one to deal with the null. Taking a pointer to
// const lets the read-only functions, such as get_row and equals, use the same overloads. The
// returned reference is to a constant with static storage and stays valid for the whole run.
const TableDesc &describe(const rmx_individual_table_t *) {
    return kIndividuals;
}
const TableDesc &describe(const rmx_node_table_t *) {
    return kNodes;
}
// Selects the one descriptor with an options offset, so the edge functions need no special code
// for tables without metadata.
const TableDesc &describe(const rmx_edge_table_t *) {
    return kEdges;
}
const TableDesc &describe(const rmx_migration_table_t *) {
    return kMigrations;
}
const TableDesc &describe(const rmx_site_table_t *) {
    return kSites;
}
const TableDesc &describe(const rmx_mutation_table_t *) {
    return kMutations;
}
const TableDesc &describe(const rmx_population_table_t *) {
    return kPopulations;
}
// Returns the hand-written descriptor whose schema key is null and whose schema offsets are kNone,
// so code that works on a descriptor has to test for these before touching a schema.
const TableDesc &describe(const rmx_provenance_table_t *) {
    return kProvenances;
}
} // namespace columns
} // namespace rmx

using rmx::columns::describe;

// Functions every table has, identical up to the table's type.
#define RMX_TABLE_FUNCTIONS(name, Table, Row)                                                      \
    int rmx_##name##_table_init(Table *self, rmx_flags_t options) {                                \
        return rmx::columns::init(describe(self), self, options);                                  \
    }                                                                                              \
    int rmx_##name##_table_free(Table *self) {                                                     \
        return rmx::columns::free_table(describe(self), self);                                     \
    }                                                                                              \
    int rmx_##name##_table_clear(Table *self) {                                                    \
        return rmx::columns::truncate(describe(self), self, 0);                                    \
    }                                                                                              \
    int rmx_##name##_table_truncate(Table *self, rmx_size_t num_rows) {                            \
        return rmx::columns::truncate(describe(self), self, num_rows);                             \
    }                                                                                              \
    int rmx_##name##_table_set_max_rows_increment(Table *self, rmx_size_t increment) {             \
        if (int ret = rmx::check_required({self})) {                                               \
            return ret;                                                                            \
        }                                                                                          \
        self->max_rows_increment = increment;                                                      \
        return 0;                                                                                  \
    }                                                                                              \
    int rmx_##name##_table_get_row(const Table *self, rmx_id_t index, Row *row) {                  \
        return rmx::columns::get_row(describe(self), self, index, row);                            \
    }                                                                                              \
    int rmx_##name##_table_extend(Table *self, const Table *other, rmx_size_t num_rows,            \
                                  const rmx_id_t *row_indexes, rmx_flags_t) {                      \
        return rmx::columns::extend(describe(self), self, other, num_rows, row_indexes);           \
    }                                                                                              \
    int rmx_##name##_table_copy(const Table *self, Table *dest, rmx_flags_t options) {             \
        return rmx::columns::copy(describe(self), self, dest, options);                            \
    }                                                                                              \
    rmx_bool_t rmx_##name##_table_equals(const Table *self, const Table *other,                    \
                                         rmx_flags_t options) {                                    \
        return rmx::columns::equals(describe(self), self, other, options);                         \
    }                                                                                              \
    int rmx_##name##_table_keep_rows(Table *self, const rmx_bool_t *keep, rmx_flags_t,             \
                                     rmx_id_t *id_map) {                                           \
        return rmx::columns::keep_rows(describe(self), self, keep, id_map);                        \
    }                                                                                              \
    int rmx_##name##_table_dump_text(const Table *self, FILE *out) {                               \
        return rmx::columns::dump_text(describe(self), self, out);                                 \
    }                                                                                              \
    void rmx_##name##_table_print_state(const Table *self, FILE *out) {                            \
        rmx::columns::print_state(describe(self), self, out);                                      \
    }

// Growth step setter of a ragged column.
#define RMX_INCREMENT_SETTER(name, Table, col)                                                     \
    int rmx_##name##_table_set_max_##col##_length_increment(Table *self, rmx_size_t increment) {   \
        if (int ret = rmx::check_required({self})) {                                               \
            return ret;                                                                            \
        }                                                                                          \
        self->max_##col##_length_increment = increment;                                            \
        return 0;                                                                                  \
    }

// Functions of the seven tables with a metadata column and schema.
#define RMX_METADATA_FUNCTIONS(name, Table)                                                        \
    RMX_INCREMENT_SETTER(name, Table, metadata)                                                    \
    int rmx_##name##_table_set_metadata_schema(Table *self, const char *schema,                    \
                                               rmx_size_t length) {                                \
        return rmx::columns::set_metadata_schema(describe(self), self, schema, length);            \
    }

extern "C" {

// For the node table this produces rmx_node_table_init, rmx_node_table_free and so on, with C
// linkage from the enclosing block. Clearing is truncation to 0 rows and has no path of its own.
// The flags parameters of extend and keep_rows are unnamed and have no effect, while those of
// init, copy and equals are forwarded. The provenance table takes part here but not in the
// metadata list below, because its record has no metadata column or schema.
RMX_TABLE_FUNCTIONS(individual, IT, rmx_individual_t)
RMX_TABLE_FUNCTIONS(node, NT, rmx_node_t)
RMX_TABLE_FUNCTIONS(edge, ET, rmx_edge_t)
RMX_TABLE_FUNCTIONS(migration, MT, rmx_migration_t)
RMX_TABLE_FUNCTIONS(site, ST, rmx_site_t)
RMX_TABLE_FUNCTIONS(mutation, UT, rmx_mutation_t)
RMX_TABLE_FUNCTIONS(population, PT, rmx_population_t)
RMX_TABLE_FUNCTIONS(provenance, VT, rmx_provenance_t)

RMX_METADATA_FUNCTIONS(individual, IT)
RMX_METADATA_FUNCTIONS(node, NT)
RMX_METADATA_FUNCTIONS(edge, ET)
RMX_METADATA_FUNCTIONS(migration, MT)
RMX_METADATA_FUNCTIONS(site, ST)
RMX_METADATA_FUNCTIONS(mutation, UT)
RMX_METADATA_FUNCTIONS(population, PT)

RMX_INCREMENT_SETTER(individual, IT, location)
RMX_INCREMENT_SETTER(individual, IT, parents)
RMX_INCREMENT_SETTER(site, ST, ancestral_state)
RMX_INCREMENT_SETTER(mutation, UT, derived_state)
RMX_INCREMENT_SETTER(provenance, VT, timestamp)
RMX_INCREMENT_SETTER(provenance, VT, record)

// Individuals

int rmx_individual_table_takeset_columns(IT *self, rmx_size_t num_rows, rmx_flags_t *flags,
                                         double *location, rmx_size_t *location_offset,
                                         rmx_id_t *parents, rmx_size_t *parents_offset,
                                         char *metadata, rmx_size_t *metadata_offset) {
    // Seven pointers become four entries: flags alone, then location, parents and metadata, each
    // joined with the offsets pointer that follows it. Flags may be null in this call, but not in
    // the set and append versions.
    return takeset(self, num_rows, flags, location, location_offset, parents, parents_offset,
                   metadata, metadata_offset);
}

// The pairs location with location_offset, parents with parents_offset and metadata with
// metadata_offset are optional columns; passing null for both halves leaves a column out while
// keeping its slot in the packed order.
int rmx_individual_table_set_columns(IT *self, rmx_size_t num_rows, const rmx_flags_t *flags,
                                     const double *location, const rmx_size_t *location_offset,
                                     const rmx_id_t *parents, const rmx_size_t *parents_offset,
                                     const char *metadata, const rmx_size_t *metadata_offset) {
    // Each offsets pointer must directly follow its data pointer in this list. Swapping
    // location_offset and parents would compile, yet attach the wrong offsets.
    return set(self, num_rows, flags, location, location_offset, parents, parents_offset, metadata,
               metadata_offset);
}

int rmx_individual_table_append_columns(IT *self, rmx_size_t num_rows, const rmx_flags_t *flags,
                                        const double *location, const rmx_size_t *location_offset,
                                        const rmx_id_t *parents, const rmx_size_t *parents_offset,
                                        const char *metadata, const rmx_size_t *metadata_offset) {
    // The argument order repeats that of set, because both feed the same four column slots.
    return append(self, num_rows, flags, location, location_offset, parents, parents_offset,
                  metadata, metadata_offset);
}

rmx_id_t rmx_individual_table_add_row(IT *self, rmx_flags_t flags, const double *location,
                                      rmx_size_t location_length, const rmx_id_t *parents,
                                      rmx_size_t parents_length, const char *metadata,
                                      rmx_size_t metadata_length) {
    // Flags are copied into storage slot 0, while location, parents and metadata go to cells 1 to
    // 3 as plain pointers with their lengths. An individual without parents is passed with
    // parents_length 0.
    return add(self, flags, location, location_length, parents, parents_length, metadata,
               metadata_length);
}

int rmx_individual_table_update_row(IT *self, rmx_id_t index, rmx_flags_t flags,
                                    const double *location, rmx_size_t location_length,
                                    const rmx_id_t *parents, rmx_size_t parents_length,
                                    const char *metadata, rmx_size_t metadata_length) {
    // The full set of values is packed, as for a new row, so a caller who wants to change one
    // field has to supply the others too, for example from a prior get_row.
    return update(self, index, flags, location, location_length, parents, parents_length, metadata,
                  metadata_length);
}

// Nodes

int rmx_node_table_takeset_columns(NT *self, rmx_size_t num_rows, rmx_flags_t *flags, double *time,
                                   rmx_id_t *population, rmx_id_t *individual, char *metadata,
                                   rmx_size_t *metadata_offset) {
    // Six pointers give five entries. Population and individual are both id pointers, so the
    // compiler would not notice if they were exchanged; the order must be that of kNodeColumns.
    return takeset(self, num_rows, flags, time, population, individual, metadata, metadata_offset);
}

int rmx_node_table_set_columns(NT *self, rmx_size_t num_rows, const rmx_flags_t *flags,
                               const double *time, const rmx_id_t *population,
                               const rmx_id_t *individual, const char *metadata,
                               const rmx_size_t *metadata_offset) {
    // A null population or individual keeps slots 2 and 3 occupied, and the columns then get the
    // null id from their Null fill.
    return set(self, num_rows, flags, time, population, individual, metadata, metadata_offset);
}

int rmx_node_table_append_columns(NT *self, rmx_size_t num_rows, const rmx_flags_t *flags,
                                  const double *time, const rmx_id_t *population,
                                  const rmx_id_t *individual, const char *metadata,
                                  const rmx_size_t *metadata_offset) {
    // The optional columns follow the same rules as in set, since the requirement belongs to the
    // column and not to the function.
    return append(self, num_rows, flags, time, population, individual, metadata, metadata_offset);
}

rmx_id_t rmx_node_table_add_row(NT *self, rmx_flags_t flags, double time, rmx_id_t population,
                                rmx_id_t individual, const char *metadata,
                                rmx_size_t metadata_length) {
    // Four scalars occupy storage slots 0 to 3 and metadata becomes cell 4. Unlike the bulk calls,
    // a row has no way to omit population or individual, so the caller passes the null id
    // explicitly.
    return add(self, flags, time, population, individual, metadata, metadata_length);
}

int rmx_node_table_update_row(NT *self, rmx_id_t index, rmx_flags_t flags, double time,
                              rmx_id_t population, rmx_id_t individual, const char *metadata,
                              rmx_size_t metadata_length) {
    // Passing the null id for population or individual here states a value like any other; it does
    // not mean that the old one is kept.
    return update(self, index, flags, time, population, individual, metadata, metadata_length);
}

// Edges

int rmx_edge_table_takeset_columns(ET *self, rmx_size_t num_rows, double *left, double *right,
                                   rmx_id_t *parent, rmx_id_t *child, char *metadata,
                                   rmx_size_t *metadata_offset) {
    // Metadata occupies entry 4 even for a table whose options drop that column. The packing does
    // not look at the options, so the engine has to decide what becomes of the entry.
    return takeset(self, num_rows, left, right, parent, child, metadata, metadata_offset);
}

int rmx_edge_table_set_columns(ET *self, rmx_size_t num_rows, const double *left,
                               const double *right, const rmx_id_t *parent, const rmx_id_t *child,
                               const char *metadata, const rmx_size_t *metadata_offset) {
    // Left and right have the same type, as do parent and child, so exchanging either pair here
    // would go unnoticed by the compiler and store reversed edges.
    return set(self, num_rows, left, right, parent, child, metadata, metadata_offset);
}

int rmx_edge_table_append_columns(ET *self, rmx_size_t num_rows, const double *left,
                                  const double *right, const rmx_id_t *parent,
                                  const rmx_id_t *child, const char *metadata,
                                  const rmx_size_t *metadata_offset) {
    // The first four pointers are for required columns; metadata and metadata_offset may both be
    // null.
    return append(self, num_rows, left, right, parent, child, metadata, metadata_offset);
}

rmx_id_t rmx_edge_table_add_row(ET *self, double left, double right, rmx_id_t parent,
                                rmx_id_t child, const char *metadata, rmx_size_t metadata_length) {
    // The doubles fill storage slots 0 and 1, the ids slots 2 and 3, and metadata becomes cell 4
    // with its length.
    return add(self, left, right, parent, child, metadata, metadata_length);
}

int rmx_edge_table_update_row(ET *self, rmx_id_t index, double left, double right, rmx_id_t parent,
                              rmx_id_t child, const char *metadata, rmx_size_t metadata_length) {
    // Index and parent are both ids, but index goes to the engine separately and the packed values
    // begin with left.
    return update(self, index, left, right, parent, child, metadata, metadata_length);
}

// Migrations

int rmx_migration_table_takeset_columns(MT *self, rmx_size_t num_rows, double *left, double *right,
                                        rmx_id_t *node, rmx_id_t *source, rmx_id_t *dest,
                                        double *time, char *metadata, rmx_size_t *metadata_offset) {
    // Eight pointers make seven entries, the most any table packs. Time comes after the three id
    // columns, as in kMigrationColumns, although it is next to left and right in type.
    return takeset(self, num_rows, left, right, node, source, dest, time, metadata,
                   metadata_offset);
}

int rmx_migration_table_set_columns(MT *self, rmx_size_t num_rows, const double *left,
                                    const double *right, const rmx_id_t *node,
                                    const rmx_id_t *source, const rmx_id_t *dest,
                                    const double *time, const char *metadata,
                                    const rmx_size_t *metadata_offset) {
    // Metadata is the one column of the seven that may be null here; the six fixed columns are
    // required.
    return set(self, num_rows, left, right, node, source, dest, time, metadata, metadata_offset);
}

int rmx_migration_table_append_columns(MT *self, rmx_size_t num_rows, const double *left,
                                       const double *right, const rmx_id_t *node,
                                       const rmx_id_t *source, const rmx_id_t *dest,
                                       const double *time, const char *metadata,
                                       const rmx_size_t *metadata_offset) {
    // Source and dest stand in column order, slots 3 and 4; reversing them would turn the
    // direction of the migrations around without a compile error.
    return append(self, num_rows, left, right, node, source, dest, time, metadata, metadata_offset);
}

rmx_id_t rmx_migration_table_add_row(MT *self, double left, double right, rmx_id_t node,
                                     rmx_id_t source, rmx_id_t dest, double time,
                                     const char *metadata, rmx_size_t metadata_length) {
    // Six scalars are copied to storage slots 0 to 5, and the metadata pointer is cell 6.
    return add(self, left, right, node, source, dest, time, metadata, metadata_length);
}

int rmx_migration_table_update_row(MT *self, rmx_id_t index, double left, double right,
                                   rmx_id_t node, rmx_id_t source, rmx_id_t dest, double time,
                                   const char *metadata, rmx_size_t metadata_length) {
    // Works through the same seven cells as a new row, with index naming the row to replace.
    return update(self, index, left, right, node, source, dest, time, metadata, metadata_length);
}

// Sites

int rmx_site_table_takeset_columns(ST *self, rmx_size_t num_rows, double *position,
                                   char *ancestral_state, rmx_size_t *ancestral_state_offset,
                                   char *metadata, rmx_size_t *metadata_offset) {
    // Five pointers make three entries. The two ragged columns are both char data with size
    // offsets, so their order alone keeps ancestral states and metadata apart.
    return takeset(self, num_rows, position, ancestral_state, ancestral_state_offset, metadata,
                   metadata_offset);
}

int rmx_site_table_set_columns(ST *self, rmx_size_t num_rows, const double *position,
                               const char *ancestral_state,
                               const rmx_size_t *ancestral_state_offset, const char *metadata,
                               const rmx_size_t *metadata_offset) {
    // Position and the ancestral state with its offsets are required, whereas the metadata pair
    // may be null.
    return set(self, num_rows, position, ancestral_state, ancestral_state_offset, metadata,
               metadata_offset);
}

int rmx_site_table_append_columns(ST *self, rmx_size_t num_rows, const double *position,
                                  const char *ancestral_state,
                                  const rmx_size_t *ancestral_state_offset, const char *metadata,
                                  const rmx_size_t *metadata_offset) {
    // Each offsets pointer describes the rows of this call, so num_rows refers to the rows being
    // added and not to the size of the table.
    return append(self, num_rows, position, ancestral_state, ancestral_state_offset, metadata,
                  metadata_offset);
}

rmx_id_t rmx_site_table_add_row(ST *self, double position, const char *ancestral_state,
                                rmx_size_t ancestral_state_length, const char *metadata,
                                rmx_size_t metadata_length) {
    // The state is given by pointer and length, so it needs no terminating zero and may be empty
    // with a length of 0.
    return add(self, position, ancestral_state, ancestral_state_length, metadata, metadata_length);
}

int rmx_site_table_update_row(ST *self, rmx_id_t index, double position,
                              const char *ancestral_state, rmx_size_t ancestral_state_length,
                              const char *metadata, rmx_size_t metadata_length) {
    // The new state and metadata may differ in length from the old ones; both lengths are passed
    // along so that the engine can see this.
    return update(self, index, position, ancestral_state, ancestral_state_length, metadata,
                  metadata_length);
}

// Mutations

int rmx_mutation_table_takeset_columns(UT *self, rmx_size_t num_rows, rmx_id_t *site,
                                       rmx_id_t *node, rmx_id_t *parent, double *time,
                                       char *derived_state, rmx_size_t *derived_state_offset,
                                       char *metadata, rmx_size_t *metadata_offset) {
    // Eight pointers make six entries. Parent and time may be null, which leads to the null id and
    // the unknown time for the rows.
    return takeset(self, num_rows, site, node, parent, time, derived_state, derived_state_offset,
                   metadata, metadata_offset);
}

int rmx_mutation_table_set_columns(UT *self, rmx_size_t num_rows, const rmx_id_t *site,
                                   const rmx_id_t *node, const rmx_id_t *parent, const double *time,
                                   const char *derived_state,
                                   const rmx_size_t *derived_state_offset, const char *metadata,
                                   const rmx_size_t *metadata_offset) {
    // Time sits between the three ids and the derived state, in slot 3. A null there still counts
    // as that slot, so derived_state remains entry 4.
    return set(self, num_rows, site, node, parent, time, derived_state, derived_state_offset,
               metadata, metadata_offset);
}

int rmx_mutation_table_append_columns(UT *self, rmx_size_t num_rows, const rmx_id_t *site,
                                      const rmx_id_t *node, const rmx_id_t *parent,
                                      const double *time, const char *derived_state,
                                      const rmx_size_t *derived_state_offset, const char *metadata,
                                      const rmx_size_t *metadata_offset) {
    // Parent ids are mutation row ids and the column is marked self-referencing, which matters
    // when rows are added behind existing ones; the values are packed here as they come, without
    // adjustment.
    return append(self, num_rows, site, node, parent, time, derived_state, derived_state_offset,
                  metadata, metadata_offset);
}

rmx_id_t rmx_mutation_table_add_row(UT *self, rmx_id_t site, rmx_id_t node, rmx_id_t parent,
                                    double time, const char *derived_state,
                                    rmx_size_t derived_state_length, const char *metadata,
                                    rmx_size_t metadata_length) {
    // Time arrives by value, so the column's UnknownTime fill plays no part and a caller without a
    // time has to pass the unknown-time value explicitly.
    return add(self, site, node, parent, time, derived_state, derived_state_length, metadata,
               metadata_length);
}

int rmx_mutation_table_update_row(UT *self, rmx_id_t index, rmx_id_t site, rmx_id_t node,
                                  rmx_id_t parent, double time, const char *derived_state,
                                  rmx_size_t derived_state_length, const char *metadata,
                                  rmx_size_t metadata_length) {
    // Three ids, one double and two ragged values fill the six cells; index is the mutation to
    // rewrite, not a parent or site.
    return update(self, index, site, node, parent, time, derived_state, derived_state_length,
                  metadata, metadata_length);
}

// Populations

int rmx_population_table_takeset_columns(PT *self, rmx_size_t num_rows, char *metadata,
                                         rmx_size_t *metadata_offset) {
    // Both pointers form the single entry 0. The column is required, so unlike in the other tables
    // null metadata does not count as an omitted option.
    return takeset(self, num_rows, metadata, metadata_offset);
}

int rmx_population_table_set_columns(PT *self, rmx_size_t num_rows, const char *metadata,
                                     const rmx_size_t *metadata_offset) {
    // The one place in these packs where a metadata pointer is the first argument; its offsets
    // then attach to entry 0.
    return set(self, num_rows, metadata, metadata_offset);
}

int rmx_population_table_append_columns(PT *self, rmx_size_t num_rows, const char *metadata,
                                        const rmx_size_t *metadata_offset) {
    // The requirement for metadata applies here as well, because it comes from the column
    // description shared by the three bulk calls.
    return append(self, num_rows, metadata, metadata_offset);
}

rmx_id_t rmx_population_table_add_row(PT *self, const char *metadata, rmx_size_t metadata_length) {
    // No scalar is packed, so the storage array stays unused and cell 0 points directly at the
    // caller's bytes.
    return add(self, metadata, metadata_length);
}

int rmx_population_table_update_row(PT *self, rmx_id_t index, const char *metadata,
                                    rmx_size_t metadata_length) {
    // The metadata is the whole content of the row, so an update replaces everything but its id.
    return update(self, index, metadata, metadata_length);
}

// Provenances

int rmx_provenance_table_takeset_columns(VT *self, rmx_size_t num_rows, char *timestamp,
                                         rmx_size_t *timestamp_offset, char *record,
                                         rmx_size_t *record_offset) {
    // Four pointers make two entries, timestamp first. This is the column order, not the
    // record-first order of the text dump.
    return takeset(self, num_rows, timestamp, timestamp_offset, record, record_offset);
}

int rmx_provenance_table_set_columns(VT *self, rmx_size_t num_rows, const char *timestamp,
                                     const rmx_size_t *timestamp_offset, const char *record,
                                     const rmx_size_t *record_offset) {
    // Both pairs are required. As all data here are bytes, exchanging the timestamp and record
    // pairs would compile and store each under the other's name.
    return set(self, num_rows, timestamp, timestamp_offset, record, record_offset);
}

int rmx_provenance_table_append_columns(VT *self, rmx_size_t num_rows, const char *timestamp,
                                        const rmx_size_t *timestamp_offset, const char *record,
                                        const rmx_size_t *record_offset) {
    // Uses the same two slots as set; num_rows applies to both columns, so the two offsets arrays
    // must describe the same number of rows.
    return append(self, num_rows, timestamp, timestamp_offset, record, record_offset);
}

rmx_id_t rmx_provenance_table_add_row(VT *self, const char *timestamp, rmx_size_t timestamp_length,
                                      const char *record, rmx_size_t record_length) {
    // The timestamp is taken from the caller as text with an explicit length; no clock is read
    // here.
    return add(self, timestamp, timestamp_length, record, record_length);
}

int rmx_provenance_table_update_row(VT *self, rmx_id_t index, const char *timestamp,
                                    rmx_size_t timestamp_length, const char *record,
                                    rmx_size_t record_length) {
    // Both texts are packed with their lengths, so changing the record alone still means passing
    // the existing timestamp again.
    return update(self, index, timestamp, timestamp_length, record, record_length);
}

} // extern "C"
