// `ramix tables`: the text dumps of a file's tables.
#include "cli.h"

#include <cstring>
#include <string>
#include <vector>

namespace ramix_cli {

namespace {

// One column of a table's text form: where its values are and how they are written.
struct Column {
    // The kind fixes the type that append_cell casts data to: rmx_id_t for Id and IdList,
    // rmx_flags_t for IsSample and Flags, double for Double and DoubleList, char for Text. data is
    // a void pointer, so a kind that doesn't match its array still compiles and prints garbage.
    enum Kind { Id, IsSample, Flags, Double, Text, DoubleList, IdList };
    const char *name;
    Kind kind;
    const void *data;
    const rmx_size_t *offsets; // ragged columns; null when the column is switched off
};

// Holds pointers into a table collection and copies no rows, so the collection must outlive every
// view made from it.
struct TableView {
    const char *name;
    rmx_size_t num_rows;
    const char *schema; // metadata schema, or null for a table without one
    rmx_size_t schema_length;
    std::vector<Column> columns;
};

template <class Table> Column metadata_of(const Table &t) {
    return {"metadata", Column::Text, t.metadata, t.metadata_offset};
}

// Takes the columns by value so that metadata can be appended as the last column of the caller's
// list. Works for any table type with num_rows, metadata and metadata_schema fields; the
// provenance table goes without it and is listed by hand in views_of.
template <class Table>
TableView view(const char *name, const Table &t, std::vector<Column> columns) {
    columns.push_back(metadata_of(t));
    return {name, t.num_rows, t.metadata_schema, t.metadata_schema_length, columns};
}

// The tables in the order `ramix tables FILE` prints them.
std::vector<TableView> views_of(const rmx_table_collection_t &tc) {
    // The order of the views must match kTableNames, because run_tables finds a name's index there
    // and uses the same index here.
    const auto &i = tc.individuals;
    const auto &n = tc.nodes;
    const auto &e = tc.edges;
    const auto &m = tc.migrations;
    const auto &s = tc.sites;
    const auto &u = tc.mutations;
    const auto &v = tc.provenances;
    return {
        view("individuals", i,
             {{"flags", Column::Flags, i.flags, nullptr},
              {"location", Column::DoubleList, i.location, i.location_offset},
              {"parents", Column::IdList, i.parents, i.parents_offset}}),
        view("nodes", n,
             {{"is_sample", Column::IsSample, n.flags, nullptr},
              {"time", Column::Double, n.time, nullptr},
              {"population", Column::Id, n.population, nullptr},
              {"individual", Column::Id, n.individual, nullptr}}),
        view("edges", e,
             {{"left", Column::Double, e.left, nullptr},
              {"right", Column::Double, e.right, nullptr},
              {"parent", Column::Id, e.parent, nullptr},
              {"child", Column::Id, e.child, nullptr}}),
        view("migrations", m,
             {{"left", Column::Double, m.left, nullptr},
              {"right", Column::Double, m.right, nullptr},
              {"node", Column::Id, m.node, nullptr},
              {"source", Column::Id, m.source, nullptr},
              {"dest", Column::Id, m.dest, nullptr},
              {"time", Column::Double, m.time, nullptr}}),
        view("sites", s,
             {{"position", Column::Double, s.position, nullptr},
              {"ancestral_state", Column::Text, s.ancestral_state, s.ancestral_state_offset}}),
        view("mutations", u,
             {{"site", Column::Id, u.site, nullptr},
              {"node", Column::Id, u.node, nullptr},
              {"parent", Column::Id, u.parent, nullptr},
              {"time", Column::Double, u.time, nullptr},
              {"derived_state", Column::Text, u.derived_state, u.derived_state_offset}}),
        view("populations", tc.populations, {}),
        {"provenances",
         v.num_rows,
         nullptr,
         0,
         {{"timestamp", Column::Text, v.timestamp, v.timestamp_offset},
          {"record", Column::Text, v.record, v.record_offset}}},
    };
}

// The length of the well-formed UTF-8 sequence at data[k], or 0 when there is none.
rmx_size_t utf8_length(const unsigned char *data, rmx_size_t k, rmx_size_t length) {
    const unsigned char c = data[k];
    // A lead byte of f5 or more comes out as 3 here and is turned down by the next test.
    // Continuation bytes (80 to bf) and the leads c0 and c1, which could only start overlong
    // forms, give 0.
    const rmx_size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length test keeps the loop below inside the field: c3 as the last byte of a 5-byte field
    // has k = 4 and n = 2, and 6 > 5 makes it a stray byte.
    if (n == 0 || c >= 0xf5 || k + n > length) {
        return 0;
    }
    for (rmx_size_t j = 1; j < n; j++) {
        if ((data[k + j] & 0xc0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xe0 && data[k + 1] < 0xa0) || (c == 0xed && data[k + 1] >= 0xa0) ||
        (c == 0xf0 && data[k + 1] < 0x90) || (c == 0xf4 && data[k + 1] >= 0x90)) {
        // These pass the continuation test above but encode nothing valid: ed a0 80 would be the
        // surrogate U+D800, and f4 90 80 80 would be U+110000.
        return 0;
    }
    return n;
}

// Bytes as one TSV field: tabs, line breaks, backslashes, other control bytes and bytes that
// are not UTF-8 text (binary metadata) are escaped, so that every row stays one line of the
// same number of fields and the output stays text that any reader decodes.
void append_text(std::string &out, const char *text, rmx_size_t length) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers in
    // the range tests.
    const unsigned char *data = reinterpret_cast<const unsigned char *>(text);
    for (rmx_size_t k = 0; k < length; k++) {
        const unsigned char c = data[k];
        // The backslash itself is escaped so that a field holding the two characters \t can be
        // told from one holding a tab.
        if (c == '\t' || c == '\n' || c == '\r' || c == '\\') {
            out += '\\';
            out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (const rmx_size_t n = c >= 0x80 ? utf8_length(data, k, length) : 0) {
            out.append(text + k, n);
            // The loop adds the last step itself: a 3-byte sequence at k = 5 sets k to 7, and the
            // next round starts at 8.
            k += n - 1;
        } else {
            // An escape such as \x1f takes four characters and the terminator.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
}

// Row j of a ragged column spans offsets[j] up to but not including offsets[j + 1], so its offsets
// need one more entry than the table has rows. j must be below num_rows.
void append_cell(std::string &out, const Column &c, rmx_size_t j) {
    switch (c.kind) {
    case Column::Id:
        out += std::to_string(static_cast<const rmx_id_t *>(c.data)[j]);
        break;
    case Column::IsSample:
        // Only the sample bit is shown; other bits set in a node's flags don't appear in the nodes
        // table.
        out += (static_cast<const rmx_flags_t *>(c.data)[j] & RMX_NODE_IS_SAMPLE) != 0 ? "1" : "0";
        break;
    case Column::Flags:
        out += std::to_string(static_cast<const rmx_flags_t *>(c.data)[j]);
        break;
    case Column::Double:
        out += format_double(static_cast<const double *>(c.data)[j]);
        break;
    case Column::Text:
        // A text column without offsets leaves the cell empty. The caller has already written the
        // tab, so the row keeps its number of fields.
        if (c.offsets != nullptr) {
            append_text(out, static_cast<const char *>(c.data) + c.offsets[j],
                        c.offsets[j + 1] - c.offsets[j]);
        }
        break;
    case Column::DoubleList:
    case Column::IdList:
        // With offsets 0, 2, 2 row 0 prints two values joined by a comma and row 1 prints an empty
        // cell.
        for (rmx_size_t k = c.offsets[j]; k < c.offsets[j + 1]; k++) {
            if (k > c.offsets[j]) {
                out += ',';
            }
            out += c.kind == Column::IdList
                       ? std::to_string(static_cast<const rmx_id_t *>(c.data)[k])
                       : format_double(static_cast<const double *>(c.data)[k]);
        }
        break;
    }
}

// A header line, then one line per row: read.delim and pandas read it as it is.
bool write_table(const TableView &t, std::FILE *out) {
    // The id column isn't stored in any table: it is the row number, which is what the id columns
    // of other tables refer to.
    std::string line = "id";
    for (const Column &c : t.columns) {
        line += '\t';
        line += c.name;
    }
    line += '\n';
    for (rmx_size_t j = 0; j < t.num_rows; j++) {
        line += std::to_string(j);
        for (const Column &c : t.columns) {
            line += '\t';
            append_cell(line, c, j);
        }
        line += '\n';
        // Rows are gathered and written in pieces of about 64 KiB, so a large table never has to
        // fit in memory a second time as text.
        if (line.size() >= 1 << 16) {
            if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
                return false;
            }
            line.clear();
        }
    }
    // Writes what is left since the last flush. When nothing is left, fwrite returns 0, which
    // equals the size and counts as success.
    return std::fwrite(line.data(), 1, line.size(), out) == line.size();
}

// An empty schema writes nothing and still succeeds; any other ends in exactly the newline it had
// or the one added here.
bool write_schema(const TableView &t, std::FILE *out) {
    std::string text(t.schema == nullptr ? "" : std::string(t.schema, t.schema_length));
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Position is meaning: the index of a name is the index of its view in views_of. The literal 8 in
// run_tables is the length of this list, and the names are spelled out again in the usage error
// and the help text.
const char *const kTableNames[] = {"individuals", "nodes",     "edges",       "migrations",
                                   "sites",       "mutations", "populations", "provenances"};

int run_tables(const Args &args) {
    const std::vector<std::string> &words = args.positional();
    // Names are checked before the file is read, so a typo costs nothing.
    std::vector<std::size_t> chosen;
    // Word 0 is the file, so the table names start at 1.
    for (std::size_t i = 1; i < words.size(); i++) {
        std::size_t k = 0;
        // k < 8 is tested first, so the list is never read past its end.
        while (k < 8 && words[i] != kTableNames[k]) {
            k++;
        }
        if (k == 8) {
            return args.usage_error("unknown table '%s' (individuals, nodes, edges, migrations, "
                                    "sites, mutations, populations, provenances)",
                                    words[i].c_str());
        }
        // Tables print in the order they were named, and one named twice prints twice.
        chosen.push_back(k);
    }
    // A single named table goes without a heading, so that its output is plain TSV.
    const bool headings = chosen.size() != 1;
    if (chosen.empty()) {
        for (std::size_t k = 0; k < 8; k++) {
            chosen.push_back(k);
        }
    }
    const char *path = words[0].c_str();
    TableCollection tables;
    if (!load_tables(args, path, tables)) {
        return EXIT_FAILED;
    }
    // Opened after loading, so a file that can't be read fails before the output is touched.
    Output out;
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    const std::vector<TableView> views = views_of(*tables.get());
    const bool schema = args.has("--schema");
    for (std::size_t i = 0; i < chosen.size(); i++) {
        const TableView &t = views[chosen[i]];
        // Provenances have no schema at all, so --schema passes over them without a heading. A
        // table whose schema is present but empty still gets its heading.
        if (schema && t.schema == nullptr) {
            continue;
        }
        if (headings) {
            std::fprintf(out.stream(), "%s== %s ==\n", i == 0 ? "" : "\n", t.name);
        }
        if (!(schema ? write_schema(t, out.stream()) : write_table(t, out.stream()))) {
            break; // reported by out.finish
        }
    }
    return out.finish(args);
}

} // namespace

// The 9 leaves room for FILE and all eight table names.
const Command tables_command = {
    "tables",
    "FILE [TABLE...]",
    "Print tables of a .trees file as tab-separated text.",
    "TABLE is one of individuals, nodes, edges, migrations, sites, mutations,\n"
    "populations, provenances. One table prints as a clean TSV: a header line,\n"
    "then one line per row, numbers with the digits that read back exactly, NaN\n"
    "for an unknown time. Text fields (states, metadata, provenance records) are\n"
    "written as they are when they are UTF-8 text, with tabs, line breaks and\n"
    "backslashes as \\t, \\n, \\r and \\\\ and any other byte as \\xHH. With\n"
    "several tables, or none named (every table), each is printed under a\n"
    "'== name ==' heading. --schema prints the tables' metadata schemas instead.",
    {
        {"--schema", nullptr, "print the metadata schema of each table instead of its rows"},
        kOutputOption,
        kOutputAlias,
    },
    1,
    9,
    run_tables,
};

} // namespace ramix_cli
