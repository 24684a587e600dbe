// `ramix tables` writes each table as a TSV that reads back to the very values of the file: a
// header, one line per row with as many fields, numbers that parse to the same doubles, text
// fields that unescape to the same bytes. Checked on the fixture holding every table (binary
// metadata, ragged columns, unknown times) and on simulated files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <ramix/tables.h>

#include "support/owned_tables.h"
#include "support/run_command.h"
#include "support/scratch_files.h"
#include "support/treeseq_fixtures.h"

namespace {

// Empty fields are kept, which the field counts depend on: a line with two separators in a row
// gives an empty string between them. An empty line gives one empty field and not zero, a case the
// list columns have to handle.
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(sep, start);
        out.push_back(
            line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

// The bytes a field stands for; false when an escape is malformed.
bool unescape(const std::string &field, std::string *bytes) {
    bytes->clear();
    for (std::size_t k = 0; k < field.size(); k++) {
        if (field[k] != '\\') {
            bytes->push_back(field[k]);
            continue;
        }
        // Steps on to the character after the backslash; a backslash that ends the field has none
        // and is malformed.
        if (++k >= field.size()) {
            return false;
        }
        switch (field[k]) {
        case 't':
            bytes->push_back('\t');
            break;
        case 'n':
            bytes->push_back('\n');
            break;
        case 'r':
            bytes->push_back('\r');
            break;
        case '\\':
            bytes->push_back('\\');
            break;
        case 'x':
            // Two characters must follow the x. For a field of four characters that is one such
            // escape, k is 1 and k + 2 = 3 is still inside; with one digit fewer it is not.
            if (k + 2 >= field.size()) {
                return false;
            }
            // Two hex digits give 0 to 255, and the cast keeps the bit pattern, so ff becomes the
            // byte 0xff even where char is signed.
            bytes->push_back(static_cast<char>(std::stoi(field.substr(k + 1, 2), nullptr, 16)));
            // Skips the two digits; the loop's own increment then moves past the last of them.
            k += 2;
            break;
        default:
            return false;
        }
    }
    return true;
}

// What one column of the file holds for row j, as a reader of the TSV must find it.
struct Expect {
    // The name must equal the header of the column, and check compares one field with row j. The
    // helpers below capture bare pointers into the loaded tables, so an Expect must not outlive
    // the collection it was made from.
    const char *name;
    std::function<void(rmx_size_t j, const std::string &field)> check;
};

// Row j of a ragged column, from offset j up to offset j + 1. The length comes from the offsets,
// so NUL bytes inside the text survive. Null offsets give an empty text for every row.
std::string bytes(const char *data, const rmx_size_t *offsets, rmx_size_t j) {
    return offsets == nullptr ? std::string()
                              : std::string(data + offsets[j], data + offsets[j + 1]);
}

void expect_double(const std::string &field, double want) {
    // NaN is unequal to itself, so it is checked by its spelling and not by its value.
    if (std::isnan(want)) {
        EXPECT_EQ(field, "NaN");
        return;
    }
    char *end = nullptr;
    const double got = std::strtod(field.c_str(), &end);
    // strtod stops at the first character it cannot use, so anything left over after the number is
    // an error.
    EXPECT_EQ(*end, '\0') << field;
    EXPECT_EQ(got, want) << field; // the same double, not merely a close one
}

void expect_text(const std::string &field, const std::string &want) {
    std::string got;
    ASSERT_TRUE(unescape(field, &got)) << field;
    EXPECT_EQ(got, want);
    // Reading back correctly is not enough: a raw tab or line break would pass through unescape
    // unchanged but break up the table for other readers.
    EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos);
}

// For integer columns of any width, flags as well as ids: the field must be the plain decimal text
// of the value.
template <class T> Expect ids(const char *name, const T *column) {
    return {name, [column](rmx_size_t j, const std::string &f) {
                EXPECT_EQ(f, std::to_string(column[j]));
            }};
}
Expect doubles(const char *name, const double *column) {
    return {name, [column](rmx_size_t j, const std::string &f) { expect_double(f, column[j]); }};
}
Expect text(const char *name, const char *data, const rmx_size_t *offsets) {
    return {name, [data, offsets](rmx_size_t j, const std::string &f) {
                expect_text(f, bytes(data, offsets, j));
            }};
}
// Works for any table with the usual pair of metadata and metadata_offset columns; provenances
// have none and are described without it.
template <class Table> Expect metadata(const Table &t) {
    return text("metadata", t.metadata, t.metadata_offset);
}

// Checks the tool's dump of one table against the columns.
void check_dump(const std::string &path, const char *table, rmx_size_t num_rows,
                const std::vector<Expect> &columns) {
    SCOPED_TRACE(std::string(table) + " of " + path);
    const auto out =
        rmx_test::run_command("./ramix tables " + path + " " + table, rmx_test::Stderr::DISCARD);
    ASSERT_EQ(out.status, 0);
    ASSERT_FALSE(out.text.empty());
    // The last line must be ended too. That one newline is then cut off, since split would
    // otherwise report an empty line after the last row.
    ASSERT_EQ(out.text.back(), '\n');
    const auto lines = split(out.text.substr(0, out.text.size() - 1), '\n');
    // One header plus one line per row, so an unescaped newline inside a field already shows here.
    // The check is fatal because the rows are indexed below.
    ASSERT_EQ(lines.size(), num_rows + 1);
    const auto header = split(lines[0], '\t');
    // One more than the described columns, for the id that starts every line. This is why
    // columns[k] is compared with field k + 1 throughout.
    ASSERT_EQ(header.size(), columns.size() + 1);
    EXPECT_EQ(header[0], "id");
    for (std::size_t k = 0; k < columns.size(); k++) {
        EXPECT_EQ(header[k + 1], columns[k].name);
    }
    for (rmx_size_t j = 0; j < num_rows; j++) {
        const auto fields = split(lines[j + 1], '\t');
        ASSERT_EQ(fields.size(), header.size()) << "row " << j;
        EXPECT_EQ(fields[0], std::to_string(j));
        for (std::size_t k = 0; k < columns.size(); k++) {
            SCOPED_TRACE(std::string(columns[k].name) + " of row " + std::to_string(j));
            columns[k].check(j, fields[k + 1]);
        }
    }
}

void check_every_table(const std::string &path) {
    // The library's own reading of the file is the reference the tool's text is held against. The
    // collection lives to the end of the function, which the pointers captured by the checks
    // require.
    rmx_test::Collection loaded(rmx_test::Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_load(loaded.get(), path.c_str(), 0), 0);
    const rmx_table_collection_t &tc = *loaded.get();
    const auto &i = tc.individuals;
    const auto &n = tc.nodes;
    const auto &e = tc.edges;
    const auto &m = tc.migrations;
    const auto &s = tc.sites;
    const auto &u = tc.mutations;
    const auto &p = tc.populations;
    const auto &v = tc.provenances;
    // For columns with a list per row, joined by commas: offsets 3 and 5 mean two items, taken
    // from data[3] and data[4]. The generic parameter lets one helper serve locations, which are
    // doubles, and parents, which are ids.
    auto list = [](const char *name, auto data, const rmx_size_t *offsets) -> Expect {
        return {name, [data, offsets](rmx_size_t j, const std::string &f) {
                    const auto items = split(f, ',');
                    const rmx_size_t count = offsets[j + 1] - offsets[j];
                    // An empty list has to be handled first, since split returns one empty item
                    // for it and the count of 0 would never match.
                    if (count == 0) {
                        EXPECT_EQ(f, "");
                        return;
                    }
                    ASSERT_EQ(items.size(), count);
                    for (rmx_size_t k = 0; k < count; k++) {
                        expect_double(items[k], static_cast<double>(data[offsets[j] + k]));
                    }
                }};
    };
    check_dump(path, "individuals", i.num_rows,
               {ids("flags", i.flags), list("location", i.location, i.location_offset),
                list("parents", i.parents, i.parents_offset), metadata(i)});
    check_dump(path, "nodes", n.num_rows,
               {{"is_sample",
                 [&n](rmx_size_t j, const std::string &f) {
                     // Only the sample bit may decide the column; other bits set in the flags must
                     // not show.
                     EXPECT_EQ(f, (n.flags[j] & RMX_NODE_IS_SAMPLE) != 0 ? "1" : "0");
                 }},
                doubles("time", n.time),
                ids("population", n.population),
                ids("individual", n.individual),
                metadata(n)});
    check_dump(path, "edges", e.num_rows,
               {doubles("left", e.left), doubles("right", e.right), ids("parent", e.parent),
                ids("child", e.child), metadata(e)});
    check_dump(path, "migrations", m.num_rows,
               {doubles("left", m.left), doubles("right", m.right), ids("node", m.node),
                ids("source", m.source), ids("dest", m.dest), doubles("time", m.time),
                metadata(m)});
    check_dump(path, "sites", s.num_rows,
               {doubles("position", s.position),
                text("ancestral_state", s.ancestral_state, s.ancestral_state_offset), metadata(s)});
    check_dump(path, "mutations", u.num_rows,
               {ids("site", u.site), ids("node", u.node), ids("parent", u.parent),
                doubles("time", u.time),
                text("derived_state", u.derived_state, u.derived_state_offset), metadata(u)});
    check_dump(path, "populations", p.num_rows, {metadata(p)});
    check_dump(path, "provenances", v.num_rows,
               {text("timestamp", v.timestamp, v.timestamp_offset),
                text("record", v.record, v.record_offset)});
    // The schema, which used to come before the header, is there on request, as it is.
    const auto schema = rmx_test::run_command("./ramix tables --schema " + path + " nodes",
                                              rmx_test::Stderr::DISCARD);
    ASSERT_EQ(schema.status, 0);
    // A null schema pointer is swapped for an empty literal, as a std::string must not be built
    // from null. The length is passed, so the bytes need no terminator.
    const std::string want(n.metadata_schema == nullptr ? "" : n.metadata_schema,
                           n.metadata_schema_length);
    // A newline is expected only where the schema does not end in one: {} is printed with a line
    // break added, a schema already ending in a newline is unchanged, and an empty schema prints
    // nothing at all.
    EXPECT_EQ(schema.text, want.empty() || want.back() == '\n' ? want : want + "\n");
}

class CliTables : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("./ramix", X_OK) != 0) {
            GTEST_SKIP() << "the tool is not built next to the tests";
        }
        ASSERT_TRUE(dir_.ok());
    }
    rmx_test::ScratchDir dir_;
};

TEST_F(CliTables, EveryTableOfTheFixtureReadsBack) {
    check_every_table(RMX_TEST_DATA_DIR "/every_table.trees");
}

// Text that needs escaping in every position, UTF-8 text that does not, an unknown mutation
// time and a schema, added to a copy of the fixture.
TEST_F(CliTables, AwkwardTextAndUnknownTimesReadBack) {
    rmx_test::Collection tc(rmx_test::Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_load(tc.get(), RMX_TEST_DATA_DIR "/every_table.trees", 0), 0);
    // The text beginning with a backslash and a t must come back as those two characters and not
    // as a tab. The string with a NUL is given its length, 3 + 1 + 4 = 8, because the constructor
    // would otherwise stop at the NUL.
    const std::string awkward[] = {
        "\t",
        "a\tb\nc\\d\re",
        "\\t is not a tab",
        "\x01\x7f\xff",
        "G\xc3\xa9n\xc3\xa9ration",
        "\xe2\x82",     // a cut UTF-8 sequence
        "\xed\xa0\x80", // a surrogate
        std::string("nul\0byte", 8),
        "",
    };
    // The same text goes into population metadata, a derived state and mutation metadata, so both
    // state and metadata columns meet every case. Sizes are passed explicitly, which keeps the NUL
    // and the empty text intact.
    for (const std::string &text : awkward) {
        ASSERT_GE(rmx_population_table_add_row(&tc.get()->populations, text.data(), text.size()),
                  0);
        ASSERT_GE(rmx_mutation_table_add_row(&tc.get()->mutations, 0, 0, RMX_NULL, RMX_UNKNOWN_TIME,
                                             text.data(), text.size(), text.data(), text.size()),
                  0);
    }
    // Has a newline in the middle and none at the end, so the schema check must find the inner one
    // untouched and one added after it.
    const char schema[] = "{\"codec\":\"json\",\n\"type\":\"object\"}";
    ASSERT_EQ(rmx_node_table_set_metadata_schema(&tc.get()->nodes, schema, std::strlen(schema)), 0);
    const std::string path = dir_.file("awkward.trees");
    ASSERT_EQ(rmx_table_collection_dump(tc.get(), path.c_str(), 0), 0);
    check_every_table(path);
}

TEST_F(CliTables, SimulatedFilesReadBack) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
        // The sample counts are 12, 19 and 26, and only the second seed uses finite sites, where a
        // site can carry more than one mutation.
        auto ts = rmx_test::mutated_coalescent_treeseq(5 + 7 * static_cast<uint32_t>(seed), 1e3,
                                                       1e-3, 2e-3, seed, seed, seed == 2);
        ASSERT_NE(ts, nullptr);
        // Each seed overwrites the same file, so it has to be checked before the next round.
        const std::string path = dir_.file("sim.trees");
        ASSERT_EQ(rmx_table_collection_dump(ts->tables(), path.c_str(), 0), 0);
        check_every_table(path);
    }
}

} // namespace
