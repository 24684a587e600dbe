// Tree-sequence files: round trips of collections with every table populated, the bytes of
// written files read back through the store library, one crafted file per reading error,
// load and dump options, streams holding several collections, failed dumps, truncated and
// bit-flipped files, and allocation failures.
#include "ramix/tables.h"

#include "colvault/colvault.h"
#include "colvault/fault.h"
#include "support/random_tables.h"
#include "support/scratch_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rmx_test::Collection;

// These flags go to the integrity check for both a source collection and whatever was loaded from
// it, so the two results can be compared directly, error codes included.
constexpr rmx_flags_t kAllChecks = RMX_CHECK_MUTATION_PARENTS | RMX_CHECK_INDIVIDUAL_ORDERING;

// ------------------------------------------------------------------ helpers

std::string read_all(FILE *f) {
    // The stream has usually just been written, so the rewind does two jobs: it moves back to byte
    // 0, and it is the positioning call that C requires between writing and reading one update
    // stream. The stream is left at its end and stays open; closing it is up to the caller.
    std::string out;
    std::rewind(f);
    char buffer[65536];
    size_t n;
    // Only the n bytes of each round are appended, so a short last chunk brings no stale buffer
    // content with it. A stream of 70000 bytes arrives as 65536 and then 4464, and the following
    // read returns 0.
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        out.append(buffer, n);
    }
    return out;
}

// Returns a stream positioned at byte 0 that holds exactly the given bytes, or null when no
// temporary file can be made. The caller owns the stream. An empty string skips the write and
// gives an empty file, which the tests use to reach RMX_ERR_EOF.
FILE *file_with(const std::string &bytes) {
    FILE *f = std::tmpfile();
    if (f != nullptr) {
        if (!bytes.empty()) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        }
        std::rewind(f);
    }
    return f;
}

// The ASSERT macros contain a plain return, so they cannot be used in a function that returns a
// string. A failed dump is therefore recorded by EXPECT, and the caller still gets whatever bytes
// reached the file.
std::string dump_bytes(const rmx_table_collection_t *tc, rmx_flags_t options = 0) {
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(rmx_table_collection_dumpf(tc, f, options), 0);
    std::string out = read_all(f);
    std::fclose(f);
    return out;
}

// Hands back the loader's code unjudged, since many tests expect an error. The stream is closed
// before the caller looks at tc, so nothing in tc may depend on it. Without RMX_NO_INIT in options
// the tests pass an uninitialised collection; with it, an initialised one.
int load_bytes(rmx_table_collection_t *tc, const std::string &bytes, rmx_flags_t options = 0) {
    FILE *f = file_with(bytes);
    int ret = rmx_table_collection_loadf(tc, f, options);
    std::fclose(f);
    return ret;
}

// The store's type code is used directly as the index, so it has to lie between 0 and 9; there is
// no range check.
size_t element_size(int type) {
    static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return sizes[type];
}

// The items of a store, by key, as raw little-endian bytes.
struct Item {
    // The number of elements is not stored but follows from type and bytes. Changing type to
    // another of the same width, such as CVL_UINT32 to CVL_INT32, keeps length() as it was, which
    // lets the error cases spoil a type without spoiling a length.
    int type;
    std::string bytes;
    size_t length() const { return bytes.size() / element_size(type); }
    // Both parts count: the same bits stored under another type are a different item.
    bool operator==(const Item &other) const { return type == other.type && bytes == other.bytes; }
};
using Items = std::map<std::string, Item>;

// Copies every array into strings while the store is open, because the store's own arrays are not
// used after the close. If the store cannot be opened, the failure is recorded and an empty map
// comes back, so a later at() on the result throws.
Items items_of(const std::string &file) {
    Items items;
    FILE *f = file_with(file);
    colvault_t store;
    int ret = colvault_openf(&store, f, "r", CVL_READ_ALL);
    EXPECT_EQ(ret, 0);
    if (ret == 0) {
        for (size_t j = 0; j < store.num_items; j++) {
            const cvl_item_t &item = store.items[j];
            items[std::string(item.key, item.key_len)] =
                Item{item.type, std::string(static_cast<const char *>(item.array),
                                            item.array_len * element_size(item.type))};
        }
    }
    colvault_close(&store);
    std::fclose(f);
    return items;
}

// Counterpart of items_of: takes a possibly altered map and writes it as a well-formed store, so
// that a crafted file is wrong only in the items a test changed. The map hands the keys over in
// ascending order, whatever order they were changed in.
std::string store_of(const Items &items) {
    FILE *f = std::tmpfile();
    colvault_t store;
    EXPECT_EQ(colvault_openf(&store, f, "w", 0), 0);
    for (const auto &kv : items) {
        EXPECT_EQ(colvault_puts(&store, kv.first.c_str(), kv.second.bytes.data(),
                                kv.second.length(), kv.second.type, 0),
                  0)
            << kv.first;
    }
    // The close has to come before read_all, since the store is completed and flushed to the
    // stream there. It does not close the stream itself, so the stream can still be read and is
    // closed separately.
    EXPECT_EQ(colvault_close(&store), 0);
    std::string out = read_all(f);
    std::fclose(f);
    return out;
}

// Nothing checks T against type: sizeof(T) must equal the element size of the store type, or
// length() comes out wrong. For example, CVL_UINT32 with the values 12 and 7 gives 8 bytes and a
// length of 2.
template <class T> Item item_of(int type, const std::vector<T> &values) {
    return Item{type, std::string(reinterpret_cast<const char *>(values.data()),
                                  values.size() * sizeof(T))};
}

// The byte count has to be a multiple of sizeof(T), because the vector is sized by the
// rounded-down quotient while the copy takes all the bytes. Copying, rather than casting the
// pointer, avoids any demand on the alignment of the string's buffer.
template <class T> std::vector<T> values_of(const Item &item) {
    std::vector<T> out(item.bytes.size() / sizeof(T));
    if (!out.empty()) {
        std::memcpy(out.data(), item.bytes.data(), item.bytes.size());
    }
    return out;
}

// Re-types an item, converting every value (offsets between widths, ids to other ints).
template <class From, class To> Item converted(const Item &item, int type) {
    // Each value is converted by itself instead of reinterpreting the bytes, so the count stays
    // the same while the size may change: offsets 0, 3, 5 take 12 bytes as uint32_t and 24 as
    // uint64_t.
    std::vector<To> out;
    for (From v : values_of<From>(item)) {
        out.push_back(static_cast<To>(v));
    }
    return item_of(type, out);
}

// An ASSERT in this void helper returns from the helper only, and the calling test carries on.
// Tests that must tell two collections apart, such as an old and a new file, pass different seeds.
void build_full(rmx_table_collection_t *tc, uint64_t seed = 1) {
    ASSERT_EQ(rmx_test::random_tables(tc, seed, 6, 6), 0);
    tc->file_uuid = nullptr;
}

// Compares the two index arrays themselves, byte for byte. The first ASSERT leaves the function if
// only one side has an index, so the comparison never touches an array that is not there. The size
// is taken from a alone, which is why callers compare the tables beforehand.
void expect_same_indexes(const rmx_table_collection_t *a, const rmx_table_collection_t *b) {
    ASSERT_EQ(rmx_table_collection_has_index(a), rmx_table_collection_has_index(b));
    if (rmx_table_collection_has_index(a)) {
        const size_t bytes = a->indexes.num_edges * sizeof(rmx_id_t);
        EXPECT_EQ(0, std::memcmp(a->indexes.edge_insertion_order, b->indexes.edge_insertion_order,
                                 bytes));
        EXPECT_EQ(0,
                  std::memcmp(a->indexes.edge_removal_order, b->indexes.edge_removal_order, bytes));
    }
}

// ------------------------------------------------------------------ round trips

TEST(TableIo, RoundTripsOfRandomCollections) {
    // One way of making the round trip. The init flags are used twice, for creating the source
    // collection and as the load options, while the dump flags affect only the writing. Empty
    // braces for tables mean the generator's defaults.
    struct Variant {
        const char *name;
        rmx_flags_t init;
        rmx_flags_t dump;
        rmx_test::RandomTablesOptions tables;
    };
    rmx_test::RandomTablesOptions unknown;
    unknown.unknown_mutation_times = true;
    rmx_test::RandomTablesOptions bare;
    bare.metadata = false;
    bare.reference_sequence = false;
    bare.migrations = false;
    bare.provenances = false;
    const Variant variants[] = {
        {"everything", 0, 0, {}},
        {"64-bit offsets", 0, RMX_DUMP_FORCE_OFFSET_64, {}},
        {"unknown mutation times", 0, 0, unknown},
        {"no edge metadata", RMX_TC_NO_EDGE_METADATA, 0, {}},
        {"bare", 0, 0, bare},
    };
    for (const Variant &v : variants) {
        // Eight seeds for each of the five variants make 40 round trips, every one starting from a
        // new source and a new uninitialised target.
        for (uint64_t seed = 1; seed <= 8; seed++) {
            Collection tc(v.init);
            ASSERT_EQ(rmx_test::random_tables(tc.get(), seed, 5, 6, v.tables), 0);
            const std::string file = dump_bytes(tc.get(), v.dump);
            Collection loaded(Collection::Uninitialised{});
            ASSERT_EQ(load_bytes(loaded.get(), file, v.init), 0) << v.name;
            EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0)) << v.name << seed;
            EXPECT_TRUE(
                rmx_table_collection_equals(tc.get(), loaded.get(), RMX_CMP_IGNORE_METADATA));
            expect_same_indexes(tc.get(), loaded.get());
            ASSERT_NE(loaded->file_uuid, nullptr);
            EXPECT_EQ(std::strlen(loaded->file_uuid), 36u);
            // The collection-level flag RMX_TC_NO_EDGE_METADATA must show up in the loaded edge
            // table as the table-level RMX_NO_EDGE_METADATA. The bitwise test binds tighter than
            // the conditional, so the expected value is either that bit or 0.
            EXPECT_EQ(loaded->edges.options & RMX_NO_EDGE_METADATA,
                      v.init & RMX_TC_NO_EDGE_METADATA ? RMX_NO_EDGE_METADATA : 0u);
            // The result is compared with that of the source instead of with a fixed number, so
            // whatever the check says about the random tables, it must say the same after loading.
            EXPECT_EQ(rmx_table_collection_check_integrity(loaded.get(), kAllChecks),
                      rmx_table_collection_check_integrity(tc.get(), kAllChecks));
            if (v.tables.unknown_mutation_times) {
                for (rmx_size_t j = 0; j < loaded->mutations.num_rows; j++) {
                    EXPECT_TRUE(rmx_is_unknown_time(loaded->mutations.time[j]));
                }
            }
            // A second dump of the loaded collection is the same file but for its uuid.
            Items first = items_of(file);
            Items second = items_of(dump_bytes(loaded.get(), v.dump));
            // If the key were missing from both files, operator[] would create two empty items and
            // this inequality would fail. Once the uuids are known to differ they are erased, and
            // what remains has to match in keys, types and bytes.
            EXPECT_NE(first["uuid"].bytes, second["uuid"].bytes);
            first.erase("uuid");
            second.erase("uuid");
            EXPECT_TRUE(first == second) << v.name;
        }
    }
}

// A file written by an earlier build, every table and column filled, is part of the
// repository: it must still load, and dumping what it loaded must give the same bytes but
// for the uuid each dump draws afresh.
std::string checked_in(const char *name) {
    // Gives back an empty string when the file cannot be opened, after recording the path. The
    // caller asserts that the result is not empty, which stops the test before it tries to load
    // nothing.
    const std::string path = std::string(RMX_TEST_DATA_DIR) + "/" + name;
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) {
        return "";
    }
    std::string out = read_all(f);
    std::fclose(f);
    return out;
}

TEST(TableIo, CheckedInFileLoadsAndDumpsToTheSameBytes) {
    const std::string golden = checked_in("every_table.trees");
    ASSERT_FALSE(golden.empty());
    Collection tc(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(tc.get(), golden), 0);
    // These counts describe the checked-in file itself, so replacing that file means updating
    // them. They show that every table really has rows, without which the byte comparison further
    // down would say little about some columns.
    EXPECT_EQ(tc->nodes.num_rows, 12u);
    EXPECT_EQ(tc->edges.num_rows, 14u);
    EXPECT_EQ(tc->sites.num_rows, 20u);
    EXPECT_EQ(tc->mutations.num_rows, 23u);
    EXPECT_EQ(tc->migrations.num_rows, 6u);
    EXPECT_EQ(tc->individuals.num_rows, 4u);
    EXPECT_EQ(tc->individuals.parents_length, 4u);
    EXPECT_EQ(tc->populations.num_rows, 2u);
    EXPECT_EQ(tc->provenances.num_rows, 3u);
    EXPECT_TRUE(rmx_table_collection_has_index(tc.get()));
    EXPECT_TRUE(rmx_table_collection_has_reference_sequence(tc.get()));
    // A result of at least 1 rules out both a negative error code and 0.
    EXPECT_GE(rmx_table_collection_check_integrity(tc.get(), kAllChecks), 1);

    std::string again = dump_bytes(tc.get());
    const std::string old_uuid = items_of(golden)["uuid"].bytes;
    const std::string new_uuid = items_of(again)["uuid"].bytes;
    ASSERT_EQ(old_uuid.size(), 36u);
    ASSERT_EQ(new_uuid.size(), 36u);
    // The fresh uuid is located by its text and overwritten with the old one. Both are 36 bytes
    // long, so no later byte moves and the two files can then be compared whole, including
    // headers, padding and the order of arrays.
    const size_t at = again.find(new_uuid);
    ASSERT_NE(at, std::string::npos);
    again.replace(at, new_uuid.size(), old_uuid);
    ASSERT_EQ(again.size(), golden.size());
    EXPECT_TRUE(again == golden);
}

TEST(TableIo, NarrowOffsetsOfEveryLengthLoadBack) {
    // Offset arrays of every length around the groups in which they are widened, with
    // ragged values of many lengths, and with every value empty.
    std::mt19937_64 rng(3);
    // The offset array has one entry more than the table has rows, so 7 rows give 8 offsets and 8
    // rows give 9. The values around 8 and 16 thus cover array lengths just below, at and just
    // above multiples of eight, and 0 rows gives the single offset 0.
    for (rmx_size_t rows : {0, 1, 2, 7, 8, 9, 15, 16, 17, 1000, 4099}) {
        for (bool empty : {false, true}) {
            Collection tc;
            tc->sequence_length = 1;
            for (rmx_size_t j = 0; j < rows; j++) {
                // Row j holds 0 to 4 copies of one letter that cycles through the alphabet: row 27
                // repeats 'b'. Neighbouring rows differ in content, so a shifted offset shows up
                // as different metadata. In the empty case the generator is not called at all.
                const std::string metadata(empty ? 0 : rng() % 5, 'a' + static_cast<char>(j % 26));
                ASSERT_EQ(rmx_population_table_add_row(&tc->populations, metadata.data(),
                                                       metadata.size()),
                          static_cast<rmx_id_t>(j));
            }
            const std::string file = dump_bytes(tc.get());
            // Makes sure that the file really holds 32-bit offsets; with 64-bit ones the load
            // would have nothing to widen and the test would pass without covering its subject.
            ASSERT_EQ(items_of(file).at("populations/metadata_offset").type, CVL_UINT32);
            Collection loaded(Collection::Uninitialised{});
            ASSERT_EQ(load_bytes(loaded.get(), file), 0) << rows;
            EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0))
                << rows << " " << empty;
            // The loaded table is as usable as one built row by row.
            ASSERT_EQ(rmx_population_table_add_row(&loaded->populations, "z", 1),
                      static_cast<rmx_id_t>(rows));
            // With 8 loaded rows the new row gets id 8, and entry 9 is where it ends, so it has to
            // equal the total metadata length. This holds only if the load left a correct last
            // offset for the append to continue from.
            EXPECT_EQ(loaded->populations.metadata_offset[rows + 1],
                      loaded->populations.metadata_length);
        }
    }
}

TEST(TableIo, SmallestCollectionAndUuids) {
    Collection tc;
    tc->sequence_length = 1;
    ASSERT_EQ(
        rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, nullptr, 0),
        0);
    // The same unchanged collection is dumped twice, so any difference between the two files'
    // uuids comes from the dumping and not from the tables.
    const std::string a = dump_bytes(tc.get());
    const std::string b = dump_bytes(tc.get());
    EXPECT_EQ(tc->file_uuid, nullptr); // dumping never changes the collection
    Collection la(Collection::Uninitialised{});
    Collection lb(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(la.get(), a), 0);
    ASSERT_EQ(load_bytes(lb.get(), b), 0);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), la.get(), 0));
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), la.get(), RMX_CMP_IGNORE_METADATA));
    EXPECT_EQ(std::strlen(la->file_uuid), 36u);
    EXPECT_STRNE(la->file_uuid, lb->file_uuid);
    // The store keeps the 36 characters without a terminating NUL, while file_uuid is a C string.
    // Comparing the two shows that the load added the terminator and changed nothing else.
    EXPECT_EQ(la->file_uuid, std::string(items_of(a)["uuid"].bytes));
    EXPECT_FALSE(rmx_table_collection_has_index(la.get()));
}

// ------------------------------------------------------------------ bytes of the file

const std::map<std::string, int> kExpectedKeys = {
    {"format/name", CVL_INT8},
    {"format/version", CVL_UINT32},
    {"sequence_length", CVL_FLOAT64},
    {"uuid", CVL_INT8},
    {"time_units", CVL_INT8},
    {"metadata", CVL_INT8},
    {"metadata_schema", CVL_INT8},
    {"nodes/time", CVL_FLOAT64},
    {"nodes/flags", CVL_UINT32},
    {"nodes/population", CVL_INT32},
    {"nodes/individual", CVL_INT32},
    {"nodes/metadata", CVL_UINT8},
    {"nodes/metadata_offset", CVL_UINT32},
    {"nodes/metadata_schema", CVL_UINT8},
    {"edges/left", CVL_FLOAT64},
    {"edges/right", CVL_FLOAT64},
    {"edges/parent", CVL_INT32},
    {"edges/child", CVL_INT32},
    {"edges/metadata", CVL_UINT8},
    {"edges/metadata_offset", CVL_UINT32},
    {"edges/metadata_schema", CVL_UINT8},
    {"sites/position", CVL_FLOAT64},
    {"sites/ancestral_state", CVL_UINT8},
    {"sites/ancestral_state_offset", CVL_UINT32},
    {"sites/metadata", CVL_UINT8},
    {"sites/metadata_offset", CVL_UINT32},
    {"sites/metadata_schema", CVL_UINT8},
    {"mutations/site", CVL_INT32},
    {"mutations/node", CVL_INT32},
    {"mutations/parent", CVL_INT32},
    {"mutations/time", CVL_FLOAT64},
    {"mutations/derived_state", CVL_UINT8},
    {"mutations/derived_state_offset", CVL_UINT32},
    {"mutations/metadata", CVL_UINT8},
    {"mutations/metadata_offset", CVL_UINT32},
    {"mutations/metadata_schema", CVL_UINT8},
    {"migrations/left", CVL_FLOAT64},
    {"migrations/right", CVL_FLOAT64},
    {"migrations/node", CVL_INT32},
    {"migrations/source", CVL_INT32},
    {"migrations/dest", CVL_INT32},
    {"migrations/time", CVL_FLOAT64},
    {"migrations/metadata", CVL_UINT8},
    {"migrations/metadata_offset", CVL_UINT32},
    {"migrations/metadata_schema", CVL_UINT8},
    {"individuals/flags", CVL_UINT32},
    {"individuals/location", CVL_FLOAT64},
    {"individuals/location_offset", CVL_UINT32},
    {"individuals/parents", CVL_INT32},
    {"individuals/parents_offset", CVL_UINT32},
    {"individuals/metadata", CVL_UINT8},
    {"individuals/metadata_offset", CVL_UINT32},
    {"individuals/metadata_schema", CVL_UINT8},
    {"populations/metadata", CVL_UINT8},
    {"populations/metadata_offset", CVL_UINT32},
    {"populations/metadata_schema", CVL_UINT8},
    {"provenances/timestamp", CVL_UINT8},
    {"provenances/timestamp_offset", CVL_UINT32},
    {"provenances/record", CVL_UINT8},
    {"provenances/record_offset", CVL_UINT32},
    {"indexes/edge_insertion_order", CVL_INT32},
    {"indexes/edge_removal_order", CVL_INT32},
    {"reference_sequence/data", CVL_UINT8},
    {"reference_sequence/url", CVL_UINT8},
    {"reference_sequence/metadata", CVL_UINT8},
    {"reference_sequence/metadata_schema", CVL_UINT8},
};

bool is_offset_key(const std::string &key) {
    // Demanding more than seven characters keeps the start position of the comparison in range,
    // and a bare "_offset" does not count. "nodes/metadata_offset" passes, "nodes/metadata" does
    // not.
    return key.size() > 7 && key.compare(key.size() - 7, 7, "_offset") == 0;
}

TEST(TableIo, WrittenKeysTypesAndValues) {
    Collection tc;
    build_full(tc.get());
    const Items items = items_of(dump_bytes(tc.get()));
    std::map<std::string, int> got;
    for (const auto &kv : items) {
        got[kv.first] = kv.second.type;
    }
    // Comparing whole maps finds a missing key, an additional key and a changed type in one step.
    // A new column in the format therefore has to be entered in kExpectedKeys as well.
    EXPECT_EQ(got, kExpectedKeys);

    EXPECT_EQ(items.at("format/name").bytes, "ramix.trees");
    // The two numbers are major and minor. The error cases show how they are judged on loading:
    // 13.0 is too new, 11.9 is too old, and both 12.0 and 12.99 load.
    EXPECT_EQ(values_of<uint32_t>(items.at("format/version")), (std::vector<uint32_t>{12, 7}));
    EXPECT_EQ(values_of<double>(items.at("sequence_length")), std::vector<double>{100});
    EXPECT_EQ(items.at("uuid").bytes.size(), 36u);
    EXPECT_EQ(items.at("time_units").bytes, "generations");
    EXPECT_EQ(items.at("nodes/time").length(), tc->nodes.num_rows);
    // Row j of a ragged column lies between offsets j and j + 1, so n rows need n + 1 offsets,
    // whereas a fixed column has exactly n entries.
    EXPECT_EQ(items.at("nodes/metadata_offset").length(), tc->nodes.num_rows + 1);
    EXPECT_EQ(items.at("indexes/edge_insertion_order").length(), tc->edges.num_rows);
    // The offsets in memory are of type rmx_size_t. Building the vector from the pointer range
    // narrows each of them to 32 bits, which is the form the file should hold.
    EXPECT_EQ(values_of<uint32_t>(items.at("sites/ancestral_state_offset")),
              std::vector<uint32_t>(tc->sites.ancestral_state_offset,
                                    tc->sites.ancestral_state_offset + tc->sites.num_rows + 1));
    EXPECT_EQ(items.at("reference_sequence/url").bytes,
              std::string(tc->reference_sequence.url, tc->reference_sequence.url_length));

    // Forced 64-bit offsets: every offset key and nothing else changes type.
    const Items wide = items_of(dump_bytes(tc.get(), RMX_DUMP_FORCE_OFFSET_64));
    // Equal sizes matter because the loop walks only the wide file: a key missing from it would
    // otherwise go unnoticed. An additional key makes one of the at() calls throw.
    ASSERT_EQ(wide.size(), items.size());
    for (const auto &kv : wide) {
        EXPECT_EQ(kv.second.type, is_offset_key(kv.first) ? CVL_UINT64 : kExpectedKeys.at(kv.first))
            << kv.first;
        if (is_offset_key(kv.first)) {
            EXPECT_EQ(kv.second.bytes,
                      (converted<uint32_t, uint64_t>(items.at(kv.first), CVL_UINT64).bytes))
                << kv.first;
        }
    }
}

// Keys are looked up starting from kExpectedKeys, so this test sees what is absent but not what is
// surplus. The group for edge metadata disappears because of the flag, whereas the other tables
// keep their metadata columns even with no rows.
TEST(TableIo, OptionalKeysAreLeftOutWhenThereIsNothingToWrite) {
    // No indexes, no reference sequence, no edge metadata; empty tables.
    Collection tc(RMX_TC_NO_EDGE_METADATA);
    tc->sequence_length = 2;
    const Items items = items_of(dump_bytes(tc.get()));
    std::set<std::string> absent;
    for (const auto &kv : kExpectedKeys) {
        if (items.count(kv.first) == 0) {
            absent.insert(kv.first);
        }
    }
    EXPECT_EQ(absent,
              (std::set<std::string>{
                  "edges/metadata", "edges/metadata_offset", "indexes/edge_insertion_order",
                  "indexes/edge_removal_order", "reference_sequence/data", "reference_sequence/url",
                  "reference_sequence/metadata", "reference_sequence/metadata_schema"}));
    // Empty tables: zero-length arrays and one offset holding 0.
    EXPECT_EQ(items.at("nodes/time").length(), 0u);
    // The rule of n + 1 offsets applied to n = 0: one entry, and it is 0.
    EXPECT_EQ(values_of<uint32_t>(items.at("provenances/record_offset")), std::vector<uint32_t>{0});

    // A reference sequence with one field set writes all four, empty ones with length 0.
    ASSERT_EQ(rmx_reference_sequence_set_url(&tc->reference_sequence, "u", 1), 0);
    const Items with_ref = items_of(dump_bytes(tc.get()));
    EXPECT_EQ(with_ref.at("reference_sequence/url").bytes, "u");
    EXPECT_EQ(with_ref.at("reference_sequence/data").bytes, "");
    EXPECT_EQ(with_ref.at("reference_sequence/metadata_schema").bytes, "");
}

// Keeps the first bytes written to it (the store's header, descriptors and keys) and only
// counts the rest, which it never reads.
struct HeadCapture {
    std::string head;
    uint64_t written = 0;
};

ssize_t capture_write(void *cookie, const char *buffer, size_t size) {
    // At most 65536 bytes are kept. With 65000 already held and 4096 offered, 536 are appended,
    // yet written grows by the full 4096.
    constexpr size_t kKeep = 1 << 16;
    HeadCapture *c = static_cast<HeadCapture *>(cookie);
    if (c->head.size() < kKeep) {
        c->head.append(buffer, std::min(size, kKeep - c->head.size()));
    }
    c->written += size;
    // Reporting the whole size tells stdio that everything was accepted. Returning only the number
    // of bytes kept would look like a short write and make the dump fail.
    return static_cast<ssize_t>(size);
}

TEST(TableIo, OffsetWidthIsChosenPerColumnAt32Bits) {
    // A population metadata column of about 4 GiB: untouched zero pages lent to the table,
    // written to a stream that never looks at them.
    constexpr rmx_size_t kBig = rmx_size_t(1) << 32;
    // Private anonymous pages read as zeros and take no memory of their own until written, and
    // MAP_NORESERVE asks for no swap to be set aside. As the mapping is read-only, the table must
    // not be changed through this pointer while it is lent out.
    void *zeros =
        mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) {
        GTEST_SKIP() << "no address space for 4 GiB";
    }
    struct Case {
        rmx_size_t length;
        int offset_type;
    };
    // The last offset equals the column length, so it decides the width. 4294967295 is the largest
    // value that fits into 32 bits; one byte more needs a 64-bit offset.
    const Case cases[] = {{kBig - 1, CVL_UINT32}, {kBig, CVL_UINT64}};
    for (const Case &c : cases) {
        Collection tc;
        tc->sequence_length = 1;
        ASSERT_EQ(rmx_population_table_add_row(&tc->populations, nullptr, 0), 0);
        // Gives a second ragged column some data, so that the loop below can show that the wide
        // population column does not widen the node offsets along with it.
        ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, 0, 0, RMX_NULL, RMX_NULL, "m", 1), 0);
        rmx_population_table_t &populations = tc->populations;
        // The table's own buffer is remembered because it has to be back in place before the table
        // releases its memory; the mapping is not the table's to free.
        char *own = populations.metadata;
        populations.metadata = static_cast<char *>(zeros);
        populations.metadata_length = c.length;
        populations.metadata_offset[1] = c.length;
        HeadCapture capture;
        // Only a write function is supplied, so the stream cannot seek. The dump thus has to
        // produce its output strictly front to back, with the array positions known before the
        // data is written.
        FILE *out = fopencookie(&capture, "w", {nullptr, capture_write, nullptr, nullptr});
        ASSERT_NE(out, nullptr);
        const int ret = rmx_table_collection_dumpf(tc.get(), out, 0);
        // The close pushes the last buffered bytes into the capture. Before it, written could
        // still be too small for the comparison with the file size.
        std::fclose(out);
        // The loan is undone before ret is checked: a failing ASSERT returns from the test at
        // once, and the collection would then be destroyed while still pointing at the mapping.
        populations.metadata = own;
        populations.metadata_length = 0;
        populations.metadata_offset[1] = 0;
        ASSERT_EQ(ret, 0);

        // Opened without reading whole, the store needs only what the capture kept.
        FILE *head = file_with(capture.head);
        colvault_t store;
        ASSERT_EQ(colvault_openf(&store, head, "r", 0), 0);
        // file_size comes from the store that was opened on the captured head, whereas written was
        // counted on the way out. Their equality shows that the full column was written although
        // only the head was kept.
        EXPECT_EQ(capture.written, store.file_size);
        int offset_keys = 0;
        for (size_t j = 0; j < store.num_items; j++) {
            const cvl_item_t &item = store.items[j];
            const std::string key(item.key, item.key_len);
            if (key == "populations/metadata") {
                EXPECT_EQ(item.array_len, c.length);
            }
            if (is_offset_key(key)) {
                offset_keys++;
                EXPECT_EQ(item.type,
                          key == "populations/metadata_offset" ? c.offset_type : CVL_UINT32)
                    << key << " " << c.length;
            }
        }
        // Thirteen is the number of "_offset" keys in kExpectedKeys. The count guards against a
        // loop that finds few or none of them and so checks nothing. A new ragged column changes
        // this number.
        EXPECT_EQ(offset_keys, 13);
        colvault_close(&store);
        std::fclose(head);
    }
    munmap(zeros, kBig);
}

// ------------------------------------------------------------------ reading errors

struct ErrorCase {
    const char *name;
    // Edits a fresh copy of the items of a fully populated file. Each case starts from a file that
    // loads, so the expected code belongs to this one change.
    std::function<void(Items &)> change;
    int expected;
    rmx_flags_t options;
};

// Gives the form in which a store error comes out of the table functions, so expectations can be
// written in terms of CVL_ERR codes. Not everything that goes wrong in the store is expected in
// this form: an empty stream gives plain RMX_ERR_EOF and a failed read gives RMX_ERR_IO.
int folded(int cvl_error) {
    return rmx_set_cvl_error(cvl_error);
}

// Two rules run through the table. A wrong type in a header item gives the store's type mismatch,
// but in a table, index or reference column RMX_ERR_BAD_COLUMN_TYPE. A missing column is
// RMX_ERR_REQUIRED_COL_NOT_FOUND if the file must have it, while half of an optional pair gives
// RMX_ERR_BOTH_COLUMNS_REQUIRED. The initialiser calls folded, so that function runs before main.
const ErrorCase kErrorCases[] = {
    // header
    {"no format name", [](Items &it) { it.erase("format/name"); }, RMX_ERR_REQUIRED_COL_NOT_FOUND,
     0},
    {"format name typed", [](Items &it) { it["format/name"].type = CVL_UINT8; },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    {"format name other", [](Items &it) { it["format/name"].bytes = "ramix.treez"; },
     RMX_ERR_FILE_FORMAT, 0},
    {"format name short", [](Items &it) { it["format/name"].bytes = "ramix.tree"; },
     RMX_ERR_FILE_FORMAT, 0},
    {"no version", [](Items &it) { it.erase("format/version"); }, RMX_ERR_REQUIRED_COL_NOT_FOUND,
     0},
    {"version typed", [](Items &it) { it["format/version"].type = CVL_INT32; },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    {"version length",
     [](Items &it) {
         // The first two numbers are the right ones, so nothing but the count of three can cause
         // the rejection.
         it["format/version"] = item_of<uint32_t>(CVL_UINT32, {12, 7, 0});
     },
     RMX_ERR_FILE_FORMAT, 0},
    {"version 13.0",
     [](Items &it) {
         it["format/version"] = item_of<uint32_t>(CVL_UINT32, {13, 0});
     },
     RMX_ERR_FILE_VERSION_TOO_NEW, 0},
    {"version 11.9",
     [](Items &it) {
         // The minor number 9 is above the current 7, yet the major number 11 alone decides that
         // the file is too old.
         it["format/version"] = item_of<uint32_t>(CVL_UINT32, {11, 9});
     },
     RMX_ERR_FILE_VERSION_TOO_OLD, 0},
    {"version 12.0",
     [](Items &it) {
         it["format/version"] = item_of<uint32_t>(CVL_UINT32, {12, 0});
     },
     0, 0},
    {"version 12.99",
     [](Items &it) {
         // A higher minor number is accepted as long as the major number matches.
         it["format/version"] = item_of<uint32_t>(CVL_UINT32, {12, 99});
     },
     0, 0},
    {"no sequence length", [](Items &it) { it.erase("sequence_length"); },
     RMX_ERR_REQUIRED_COL_NOT_FOUND, 0},
    {"sequence length typed",
     [](Items &it) { it["sequence_length"] = item_of<float>(CVL_FLOAT32, {100}); },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    {"sequence length twice",
     [](Items &it) {
         // Both values are valid and equal, which leaves the count as the only thing to object to.
         it["sequence_length"] = item_of<double>(CVL_FLOAT64, {100, 100});
     },
     RMX_ERR_FILE_FORMAT, 0},
    {"sequence length zero",
     [](Items &it) { it["sequence_length"] = item_of<double>(CVL_FLOAT64, {0}); },
     RMX_ERR_BAD_SEQUENCE_LENGTH, 0},
    {"sequence length negative",
     [](Items &it) { it["sequence_length"] = item_of<double>(CVL_FLOAT64, {-1}); },
     RMX_ERR_BAD_SEQUENCE_LENGTH, 0},
    {"no uuid", [](Items &it) { it.erase("uuid"); }, RMX_ERR_REQUIRED_COL_NOT_FOUND, 0},
    {"uuid typed", [](Items &it) { it["uuid"].type = CVL_UINT8; }, folded(CVL_ERR_TYPE_MISMATCH),
     0},
    {"uuid short", [](Items &it) { it["uuid"].bytes.pop_back(); }, RMX_ERR_FILE_FORMAT, 0},
    {"uuid with NUL", [](Items &it) { it["uuid"].bytes[10] = '\0'; }, RMX_ERR_FILE_FORMAT, 0},
    {"time units typed", [](Items &it) { it["time_units"].type = CVL_UINT8; },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    {"metadata typed", [](Items &it) { it["metadata"].type = CVL_UINT8; },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    {"metadata schema typed", [](Items &it) { it["metadata_schema"].type = CVL_UINT8; },
     folded(CVL_ERR_TYPE_MISMATCH), 0},
    // fixed columns
    {"no node flags", [](Items &it) { it.erase("nodes/flags"); }, RMX_ERR_REQUIRED_COL_NOT_FOUND,
     0},
    {"node flags typed", [](Items &it) { it["nodes/flags"].type = CVL_INT32; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"node flags longer", [](Items &it) { it["nodes/flags"].bytes.append(4, '\0'); },
     RMX_ERR_FILE_FORMAT, 0},
    {"node time shorter", [](Items &it) { it["nodes/time"].bytes.resize(8); }, RMX_ERR_FILE_FORMAT,
     0},
    {"no edge child", [](Items &it) { it.erase("edges/child"); }, RMX_ERR_REQUIRED_COL_NOT_FOUND,
     0},
    {"migration time typed", [](Items &it) { it["migrations/time"].type = CVL_INT64; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"mutation time typed", [](Items &it) { it["mutations/time"].type = CVL_INT64; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"no individual flags", [](Items &it) { it.erase("individuals/flags"); },
     RMX_ERR_REQUIRED_COL_NOT_FOUND, 0},
    // ragged columns
    {"no ancestral state", [](Items &it) { it.erase("sites/ancestral_state"); },
     RMX_ERR_REQUIRED_COL_NOT_FOUND, 0},
    {"ancestral state typed", [](Items &it) { it["sites/ancestral_state"].type = CVL_INT8; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"no ancestral state offset", [](Items &it) { it.erase("sites/ancestral_state_offset"); },
     RMX_ERR_BOTH_COLUMNS_REQUIRED, 0},
    {"edge metadata offsets alone", [](Items &it) { it.erase("edges/metadata"); },
     RMX_ERR_BOTH_COLUMNS_REQUIRED, 0},
    {"edge metadata alone", [](Items &it) { it.erase("edges/metadata_offset"); },
     RMX_ERR_BOTH_COLUMNS_REQUIRED, 0},
    {"empty offsets", [](Items &it) { it["populations/metadata_offset"].bytes.clear(); },
     RMX_ERR_FILE_FORMAT, 0},
    {"offsets one longer", [](Items &it) { it["nodes/metadata_offset"].bytes.append(4, '\0'); },
     RMX_ERR_FILE_FORMAT, 0},
    {"offsets typed",
     [](Items &it) {
         // The values are carried over into signed 64-bit integers, so count and content stay
         // right and only the type is left to be refused. Changing just the type field would have
         // halved the length as well.
         it["sites/metadata_offset"] =
             converted<uint32_t, int64_t>(it["sites/metadata_offset"], CVL_INT64);
     },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"last offset beyond data", [](Items &it) { it["mutations/derived_state"].bytes.pop_back(); },
     RMX_ERR_BAD_OFFSET, 0},
    {"offsets decreasing",
     [](Items &it) {
         // The second offset is lifted above the last one: if the last is 12, the second becomes
         // 13. With more than one row the final entry still matches the data length, so only a
         // check of every step, and not just of the end, finds the drop.
         std::vector<uint32_t> v = values_of<uint32_t>(it["individuals/location_offset"]);
         v[1] = v.back() + 1;
         it["individuals/location_offset"] = item_of(CVL_UINT32, v);
     },
     RMX_ERR_BAD_OFFSET, 0},
    {"empty column, offsets not all zero",
     [](Items &it) {
         // The offsets read 0, 1, 0 and so on, back to zero at the end. The last one agrees with
         // the empty data column, so looking at it alone would not reveal that the second is out
         // of line.
         std::vector<uint32_t> v(values_of<uint32_t>(it["edges/metadata_offset"]).size(), 0);
         v[1] = 1;
         it["edges/metadata_offset"] = item_of(CVL_UINT32, v);
         it["edges/metadata"] = item_of<uint8_t>(CVL_UINT8, {});
     },
     RMX_ERR_BAD_OFFSET, 0},
    {"offsets not from zero",
     [](Items &it) {
         // The offsets 1, 1, 1 never decrease, and the last equals the one byte of data, so only
         // the first entry breaks the rule that offsets start at 0. The record column is replaced
         // too, so that both columns describe two rows and no length check answers first.
         std::vector<uint64_t> v(3, 0);
         v[0] = 1;
         v[1] = 1;
         v[2] = 1;
         it["provenances/timestamp_offset"] = item_of(CVL_UINT64, v);
         it["provenances/timestamp"] = item_of<uint8_t>(CVL_UINT8, {'x'});
         it["provenances/record_offset"] = item_of<uint64_t>(CVL_UINT64, {0, 0, 0});
         it["provenances/record"] = item_of<uint8_t>(CVL_UINT8, {});
     },
     RMX_ERR_BAD_OFFSET, 0},
    {"schema typed", [](Items &it) { it["edges/metadata_schema"].type = CVL_INT8; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"edge metadata disabled", [](Items &it) { (void)it; }, RMX_ERR_METADATA_DISABLED,
     RMX_TC_NO_EDGE_METADATA},
    // indexes
    {"insertion order alone", [](Items &it) { it.erase("indexes/edge_removal_order"); },
     RMX_ERR_BOTH_COLUMNS_REQUIRED, 0},
    {"removal order alone", [](Items &it) { it.erase("indexes/edge_insertion_order"); },
     RMX_ERR_BOTH_COLUMNS_REQUIRED, 0},
    {"index lengths differ", [](Items &it) { it["indexes/edge_removal_order"].bytes.resize(4); },
     RMX_ERR_FILE_FORMAT, 0},
    {"indexes for other edges",
     [](Items &it) {
         // Both arrays are cut to one entry and so agree with each other. They can be rejected
         // only by comparing them with the number of edges.
         it["indexes/edge_removal_order"].bytes.resize(4);
         it["indexes/edge_insertion_order"].bytes.resize(4);
     },
     RMX_ERR_FILE_FORMAT, 0},
    {"index typed", [](Items &it) { it["indexes/edge_insertion_order"].type = CVL_UINT32; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    // reference sequence
    {"reference data typed", [](Items &it) { it["reference_sequence/data"].type = CVL_INT8; },
     RMX_ERR_BAD_COLUMN_TYPE, 0},
    {"reference data typed but skipped",
     [](Items &it) { it["reference_sequence/data"].type = CVL_INT8; }, 0,
     RMX_LOAD_SKIP_REFERENCE_SEQUENCE},
};

TEST(TableIo, EachReadingErrorFromACraftedFile) {
    Collection tc;
    build_full(tc.get());
    const Items items = items_of(dump_bytes(tc.get()));
    for (const ErrorCase &c : kErrorCases) {
        // A copy for each case keeps the changes from piling up, so the cases are independent of
        // their order.
        Items changed = items;
        c.change(changed);
        Collection loaded(Collection::Uninitialised{});
        int ret = load_bytes(loaded.get(), store_of(changed), c.options);
        EXPECT_EQ(ret, c.expected) << c.name << ": " << rmx_strerror(ret);
        // Whatever was loaded is safe to use.
        rmx_table_collection_check_integrity(loaded.get(), kAllChecks);
    }
}

// A stream over bytes whose reads fail when they touch [fail_begin, fail_end). Unbuffered,
// so that it sees exactly the reads the store makes.
struct FailingBytes {
    std::string bytes;
    size_t position = 0;
    // The range is half open, and the default of 0 and 0 makes no read fail, because no position
    // lies below fail_end.
    size_t fail_begin = 0;
    size_t fail_end = 0;
};

ssize_t failing_read(void *cookie, char *buffer, size_t size) {
    FailingBytes *s = static_cast<FailingBytes *>(cookie);
    // At or past the end nothing is left and n becomes 0, which stdio takes as end of file. The
    // first comparison also prevents the unsigned subtraction from wrapping round after a seek
    // beyond the end.
    const size_t n =
        s->position >= s->bytes.size() ? 0 : std::min(size, s->bytes.size() - s->position);
    // This is the usual overlap test for half-open ranges. A read of 50 bytes at 100 covers 100 to
    // 149: it fails for a range starting at 140 and succeeds for one starting at 150. No bytes are
    // copied and the position does not move when it fails.
    if (n > 0 && s->position < s->fail_end && s->position + n > s->fail_begin) {
        errno = EIO;
        return -1;
    }
    std::memcpy(buffer, s->bytes.data() + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
}

int failing_seek(void *cookie, off64_t *offset, int whence) {
    FailingBytes *s = static_cast<FailingBytes *>(cookie);
    // The C library passes an offset relative to whence and expects the absolute position back in
    // the same variable. So the base is worked out first, then a negative result is refused with
    // the position unchanged, and only then are the offset and the position updated.
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(s->position)
                                              : static_cast<off64_t>(s->bytes.size());
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    *offset += base;
    s->position = static_cast<size_t>(*offset);
    return 0;
}

TEST(TableIo, IndexColumnsAreCheckedOneAfterTheOther) {
    // The insertion order's type is judged before the removal order is read, as for the
    // columns of a table: a removal order that cannot be read does not hide it.
    Collection tc;
    build_full(tc.get());
    const Items items = items_of(dump_bytes(tc.get()));
    // With an empty array the failing range would be empty as well, and no read could ever touch
    // it.
    ASSERT_GT(items.at("indexes/edge_removal_order").length(), 0u);
    struct Case {
        bool insertion_mistyped;
        int expected;
    };
    // The two cases need each other. The first shows that the removal order really cannot be read;
    // the second, with the same unreadable array, must still report the type of the insertion
    // order.
    for (const Case &c : {Case{false, RMX_ERR_IO}, Case{true, RMX_ERR_BAD_COLUMN_TYPE}}) {
        Items changed = items;
        if (c.insertion_mistyped) {
            changed["indexes/edge_insertion_order"].type = CVL_UINT32;
        }
        FailingBytes stream;
        stream.bytes = store_of(changed);
        {
            FILE *f = file_with(stream.bytes);
            colvault_t store;
            // The store is first opened from an ordinary temporary file, just to learn where the
            // removal order lies. Its descriptor gives the start as a byte position in the file,
            // which becomes the range that must fail.
            ASSERT_EQ(colvault_openf(&store, f, "r", 0), 0);
            for (size_t j = 0; j < store.num_items; j++) {
                const cvl_item_t &item = store.items[j];
                if (std::string(item.key, item.key_len) == "indexes/edge_removal_order") {
                    stream.fail_begin = item.array_start;
                    stream.fail_end = item.array_start + item.array_len * sizeof(rmx_id_t);
                }
            }
            colvault_close(&store);
            std::fclose(f);
        }
        // Stops the test if the key was not found, since the stream would then serve every read
        // and the first case would load.
        ASSERT_LT(stream.fail_begin, stream.fail_end);
        FILE *f = fopencookie(&stream, "r", {failing_read, nullptr, failing_seek, nullptr});
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        // Skipping the reference sequence makes the store read each array when asked.
        Collection loaded(Collection::Uninitialised{});
        EXPECT_EQ(rmx_table_collection_loadf(loaded.get(), f, RMX_LOAD_SKIP_REFERENCE_SEQUENCE),
                  c.expected)
            << c.insertion_mistyped;
        std::fclose(f);
    }
}

TEST(TableIo, StoreLevelErrors) {
    Collection a(Collection::Uninitialised{});
    // An empty stream has a code of its own, distinct from a bad format. This is how a reader of
    // several collections in one stream recognises that it has come to the end.
    EXPECT_EQ(load_bytes(a.get(), ""), RMX_ERR_EOF);
    Collection b(Collection::Uninitialised{});
    EXPECT_EQ(load_bytes(b.get(), "not a store"), folded(CVL_ERR_BAD_FILE_FORMAT));
    Collection c(Collection::Uninitialised{});
    std::string header = store_of({});
    // The store has no items either way, so the expected code also shows the order of the checks:
    // the version is judged before the format name is missed. The unaltered bytes are loaded below
    // and get as far as the missing key.
    header[8] = 2; // store major version
    EXPECT_EQ(load_bytes(c.get(), header), folded(CVL_ERR_VERSION_TOO_NEW));
    // A store that holds nothing lacks the format name.
    Collection d(Collection::Uninitialised{});
    EXPECT_EQ(load_bytes(d.get(), store_of({})), RMX_ERR_REQUIRED_COL_NOT_FOUND);
    Collection e(Collection::Uninitialised{});
    EXPECT_EQ(rmx_table_collection_load(e.get(), "/nonexistent/dir/file.trees", 0), RMX_ERR_IO);
}

TEST(TableIo, OptionalColumnsGetTheirDefaults) {
    Collection tc;
    build_full(tc.get());
    // Without a mutation the loop over the times would run zero times and prove nothing.
    ASSERT_GT(tc->mutations.num_rows, 0u);
    Items items = items_of(dump_bytes(tc.get()));
    items.erase("mutations/time");
    // The values and their offsets are taken out together, since half of an optional pair is an
    // error, as the edge metadata cases in kErrorCases show.
    items.erase("individuals/parents");
    items.erase("individuals/parents_offset");
    items.erase("migrations/metadata");
    items.erase("migrations/metadata_offset");
    items.erase("time_units");
    items.erase("metadata");
    items.erase("metadata_schema");
    items.erase("nodes/metadata_schema");
    Collection loaded(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(loaded.get(), store_of(items)), 0);
    for (rmx_size_t j = 0; j < loaded->mutations.num_rows; j++) {
        EXPECT_TRUE(rmx_is_unknown_time(loaded->mutations.time[j]));
    }
    EXPECT_EQ(loaded->individuals.parents_length, 0u);
    // The number of individuals does not depend on the removed parents; the remaining columns
    // still supply it, and each row simply has no parents.
    EXPECT_EQ(loaded->individuals.num_rows, tc->individuals.num_rows);
    EXPECT_EQ(loaded->migrations.metadata_length, 0u);
    EXPECT_EQ(std::string(loaded->time_units, loaded->time_units_length), "unknown");
    EXPECT_EQ(loaded->metadata_length, 0u);
    EXPECT_EQ(loaded->nodes.metadata_schema_length, 0u);
}

TEST(TableIo, EdgeMetadataSwitchedOffOnLoad) {
    // Empty edge metadata in the file loads into a table without metadata.
    rmx_test::RandomTablesOptions bare;
    // The column has to be empty here: loading edge metadata that has content with this flag gives
    // RMX_ERR_METADATA_DISABLED, as one of the error cases shows.
    bare.metadata = false;
    Collection tc;
    ASSERT_EQ(rmx_test::random_tables(tc.get(), 4, 5, 5, bare), 0);
    const std::string file = dump_bytes(tc.get());
    // Confirms that the empty column is still present in the file, so that the load does meet it
    // and has to decide what to do with it.
    ASSERT_EQ(items_of(file).count("edges/metadata"), 1u);
    Collection loaded(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(loaded.get(), file, RMX_TC_NO_EDGE_METADATA), 0);
    EXPECT_TRUE(loaded->edges.options & RMX_NO_EDGE_METADATA);
    EXPECT_EQ(loaded->edges.metadata, nullptr);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0));

    // With RMX_NO_INIT the caller's setting rules.
    Collection preset(RMX_TC_NO_EDGE_METADATA);
    // The load options do not repeat the flag; the setting can only come from the collection as
    // the caller prepared it.
    ASSERT_EQ(load_bytes(preset.get(), file, RMX_NO_INIT), 0);
    EXPECT_TRUE(preset->edges.options & RMX_NO_EDGE_METADATA);
}

// ------------------------------------------------------------------ options and streams

TEST(TableIo, SkipOptions) {
    Collection tc;
    build_full(tc.get());
    const std::string file = dump_bytes(tc.get());

    Collection header(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(header.get(), file, RMX_LOAD_SKIP_TABLES), 0);
    EXPECT_EQ(header->nodes.num_rows, 0u);
    EXPECT_EQ(header->edges.num_rows, 0u);
    EXPECT_EQ(header->provenances.num_rows, 0u);
    // The index is there although no edges were loaded. It belongs to the empty edge table of this
    // collection, since the order arrays in the file describe edges that were skipped.
    EXPECT_TRUE(rmx_table_collection_has_index(header.get()));
    EXPECT_EQ(header->sequence_length, tc->sequence_length);
    EXPECT_NE(header->file_uuid, nullptr);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), header.get(), RMX_CMP_IGNORE_TABLES));

    Collection no_ref(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(no_ref.get(), file, RMX_LOAD_SKIP_REFERENCE_SEQUENCE), 0);
    EXPECT_FALSE(rmx_table_collection_has_reference_sequence(no_ref.get()));
    EXPECT_TRUE(
        rmx_table_collection_equals(tc.get(), no_ref.get(), RMX_CMP_IGNORE_REFERENCE_SEQUENCE));
    // This comparison has to fail. Together with the one above it shows that the reference
    // sequence is the only difference, and that the source had one to lose.
    EXPECT_FALSE(rmx_table_collection_equals(tc.get(), no_ref.get(), 0));

    Collection neither(Collection::Uninitialised{});
    ASSERT_EQ(
        load_bytes(neither.get(), file, RMX_LOAD_SKIP_TABLES | RMX_LOAD_SKIP_REFERENCE_SEQUENCE),
        0);
    EXPECT_EQ(neither->nodes.num_rows, 0u);
    EXPECT_FALSE(rmx_table_collection_has_reference_sequence(neither.get()));
    EXPECT_EQ(std::string(neither->time_units, neither->time_units_length), "generations");
}

// The collections come from different seeds, so content left over from the target would make the
// comparison with the loaded one fail. file_b is dumped while b still has its index, which the
// last part of the test depends on.
TEST(TableIo, NoInitLoadsOverACollection) {
    Collection a;
    build_full(a.get(), 1);
    Collection b;
    build_full(b.get(), 2);
    const std::string file_b = dump_bytes(b.get());
    // Loading b over a replaces every table, the indexes and the header values.
    ASSERT_EQ(load_bytes(a.get(), file_b, RMX_NO_INIT), 0);
    EXPECT_TRUE(rmx_table_collection_equals(a.get(), b.get(), 0));
    expect_same_indexes(a.get(), b.get());

    // Without indexes in the file, old indexes do not survive.
    Collection c;
    build_full(c.get(), 3);
    // Only b in memory loses its index here; file_b keeps the one it was written with. The fresh
    // dump on the following line is the file without indexes.
    rmx_table_collection_drop_index(b.get());
    ASSERT_EQ(load_bytes(c.get(), dump_bytes(b.get()), RMX_NO_INIT), 0);
    EXPECT_FALSE(rmx_table_collection_has_index(c.get()));

    // Skipping tables with RMX_NO_INIT indexes the caller's tables.
    Collection d;
    build_full(d.get(), 4);
    // The target's own index is dropped first, so finding one after the load proves that the load
    // put it there.
    rmx_table_collection_drop_index(d.get());
    ASSERT_EQ(load_bytes(d.get(), file_b, RMX_NO_INIT | RMX_LOAD_SKIP_TABLES), 0);
    EXPECT_TRUE(rmx_table_collection_has_index(d.get()));
    EXPECT_GT(d->edges.num_rows, 0u);
}

TEST(TableIo, SeveralCollectionsInOneStream) {
    Collection a, b, c;
    build_full(a.get(), 1);
    build_full(b.get(), 2);
    c->sequence_length = 5;
    // The three dumps are made one after the other with no repositioning, so each starts where the
    // previous one ended. The stream is rewound only once all of them are written.
    FILE *f = std::tmpfile();
    ASSERT_EQ(rmx_table_collection_dumpf(a.get(), f, 0), 0);
    ASSERT_EQ(rmx_table_collection_dumpf(b.get(), f, RMX_DUMP_FORCE_OFFSET_64), 0);
    ASSERT_EQ(rmx_table_collection_dumpf(c.get(), f, 0), 0);
    std::rewind(f);
    rmx_table_collection_t *expected[] = {a.get(), b.get(), c.get()};
    // Each load must leave the stream exactly at the first byte after its own store, or the next
    // one would start in the middle of an array. The collection in the middle has 64-bit offsets,
    // so the three differ in layout as well as size.
    for (rmx_table_collection_t *e : expected) {
        Collection loaded(Collection::Uninitialised{});
        ASSERT_EQ(rmx_table_collection_loadf(loaded.get(), f, 0), 0);
        EXPECT_TRUE(rmx_table_collection_equals(e, loaded.get(), 0));
    }
    Collection end(Collection::Uninitialised{});
    EXPECT_EQ(rmx_table_collection_loadf(end.get(), f, 0), RMX_ERR_EOF);
    std::fclose(f);
}

// ------------------------------------------------------------------ files

std::string temp_path(const char *name) {
    // The process id keeps test processes that run at the same time from using the same name.
    return std::string(::testing::TempDir()) + "/" + name + std::to_string(getpid()) + ".trees";
}

bool file_exists(const std::string &path) {
    // access follows symbolic links, so a link whose target is missing counts as not existing.
    return access(path.c_str(), F_OK) == 0;
}

TEST(TableIo, DumpAndLoadByName) {
    Collection tc;
    build_full(tc.get());
    const std::string path = temp_path("by_name");
    ASSERT_EQ(rmx_table_collection_dump(tc.get(), path.c_str(), 0), 0);
    Collection loaded(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_load(loaded.get(), path.c_str(), 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0));
    std::remove(path.c_str());

    EXPECT_EQ(rmx_table_collection_dump(tc.get(), "/nonexistent/dir/x.trees", 0), RMX_ERR_IO);
}

TEST(TableIo, FailedDumpRemovesTheFile) {
    Collection tc;
    build_full(tc.get());
    const std::string path = temp_path("failed_dump");
    // Repeats the dump with a later allocation failing each time, until n is larger than the
    // number of allocations made. If a dump makes 5, the rounds 1 to 5 fail and round 6 runs
    // through, which also serves as the check of success and ends the loop.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_dump(tc.get(), path.c_str(), 0);
        // The flag is read before the injection is switched off with 0. Switching it off comes
        // next, so that allocations made by the checks themselves are not hit.
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            EXPECT_TRUE(file_exists(path));
            break;
        }
        // Memory can run out in the table code or inside the store, and the two are reported by
        // different codes.
        EXPECT_TRUE(ret == RMX_ERR_NO_MEMORY || ret == folded(CVL_ERR_NO_MEMORY))
            << n << ": " << ret;
        EXPECT_FALSE(file_exists(path)) << n;
    }
    Collection loaded(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_load(loaded.get(), path.c_str(), 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0));
    std::remove(path.c_str());
}

// ------------------------------------------------------------------ where a dump writes

// A collection that loads back from path equals tc.
::testing::AssertionResult holds(const std::string &path, rmx_table_collection_t *tc) {
    // Returning an AssertionResult lets callers write EXPECT_TRUE or ASSERT_TRUE around the call
    // and still see whether the load failed or the tables differed.
    Collection loaded(Collection::Uninitialised{});
    int ret = rmx_table_collection_load(loaded.get(), path.c_str(), 0);
    if (ret != 0) {
        return ::testing::AssertionFailure() << path << ": " << rmx_strerror(ret);
    }
    if (!rmx_table_collection_equals(tc, loaded.get(), 0)) {
        return ::testing::AssertionFailure() << path << " holds other tables";
    }
    return ::testing::AssertionSuccess();
}

bool is_link(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the target. A missing name
    // gives false.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Fails every dump of tc to path by allocation failure, each time checking the directory
// still holds exactly `names`; then lets it succeed.
void fail_each_allocation(rmx_table_collection_t *tc, const std::string &path,
                          const rmx_test::ScratchDir &dir, const std::function<void()> &check) {
    // The listing is taken before the first dump and is also expected after the successful one. So
    // the file to be written must already exist when this helper is called.
    const std::vector<std::string> names = dir.entries();
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_dump(tc, path.c_str(), 0);
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            break;
        }
        ASSERT_NE(ret, 0) << n;
        ASSERT_EQ(dir.entries(), names) << n; // the temporary is gone
        // Runs only after the injection is switched off, because the callers' checks load a file
        // and need memory themselves. An ASSERT failing inside the callback ends just the
        // callback.
        check();
    }
    EXPECT_EQ(dir.entries(), names);
}

TEST(TableIo, FailedDumpLeavesTheOldFile) {
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    Collection old_tables, new_tables;
    build_full(old_tables.get(), 1);
    build_full(new_tables.get(), 2);
    const std::string path = dir.file("out.trees");
    ASSERT_EQ(rmx_table_collection_dump(old_tables.get(), path.c_str(), 0), 0);
    // Sets permissions that differ from those of a typical new file. The dump goes through a
    // temporary, so the mode survives only if it is carried over on purpose.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    fail_each_allocation(new_tables.get(), path, dir,
                         [&] { ASSERT_TRUE(holds(path, old_tables.get())); });
    EXPECT_TRUE(holds(path, new_tables.get()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // the replacement keeps the permissions
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.trees"});
}

TEST(TableIo, DumpThroughSymbolicLinksReplacesTheTarget) {
    Collection old_tables, new_tables;
    build_full(old_tables.get(), 1);
    build_full(new_tables.get(), 2);
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // name, what it points at
        std::string dump_to;
        std::string target;
        bool target_exists;
    };
    // In the chain, a leads to b and b to sub/t.trees, so two links must be followed. In the last
    // case the link text is ../t.trees and counts from the folder sub, which leads back to the
    // scratch directory and not to the directory above it.
    const Case cases[] = {
        {"one link", {{"link", "t.trees"}}, "link", "t.trees", true},
        {"dangling", {{"link", "t.trees"}}, "link", "t.trees", false},
        {"chain", {{"a", "b"}, {"b", "sub/t.trees"}}, "a", "sub/t.trees", true},
        {"relative in a folder", {{"sub/link", "../t.trees"}}, "sub/link", "t.trees", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rmx_test::ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        // The links are made before their targets exist. For the dangling case this is the final
        // state; in the others the target is written directly afterwards.
        for (const auto &link : c.links) {
            ASSERT_EQ(symlink(link.second.c_str(), dir.file(link.first).c_str()), 0);
        }
        const std::string target = dir.file(c.target);
        const std::string path = dir.file(c.dump_to);
        // A dangling link cannot go through fail_each_allocation, because the successful dump adds
        // a name to the directory and that helper expects the listing to stay the same.
        if (c.target_exists) {
            ASSERT_EQ(rmx_table_collection_dump(old_tables.get(), target.c_str(), 0), 0);
            fail_each_allocation(new_tables.get(), path, dir, [&] {
                ASSERT_TRUE(is_link(path));
                ASSERT_TRUE(holds(target, old_tables.get()));
            });
        } else {
            ASSERT_EQ(rmx_table_collection_dump(new_tables.get(), path.c_str(), 0), 0);
        }
        for (const auto &link : c.links) {
            EXPECT_TRUE(is_link(dir.file(link.first))) << link.first;
        }
        EXPECT_TRUE(holds(target, new_tables.get()));
    }
}

// Devices, FIFOs and names of open descriptors are written in place and never removed.
TEST(TableIo, DumpWritesOtherFilesInPlace) {
    Collection tc;
    build_full(tc.get());
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());

    // A regular file reached through the name of a descriptor open on it: the descriptor
    // must see the dump, so the file is the same one afterwards.
    const std::string file = dir.file("open.trees");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    const std::string alias_link = dir.file("to_fd");
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), alias_link.c_str()), 0);
    for (const std::string &alias :
         {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd), alias_link}) {
        if (access(alias.c_str(), F_OK) != 0) {
            continue; // a system without that naming
        }
        SCOPED_TRACE(alias);
        // Emptying the file before each alias ensures that the tables found afterwards come from
        // this dump and not from the previous round.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(rmx_table_collection_dump(tc.get(), alias.c_str(), 0), 0);
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        // The same inode number means that the file was written in place. A replacement by
        // renaming would leave the open descriptor on the old, empty file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(holds(file, tc.get()));
    }
    EXPECT_TRUE(is_link(alias_link));

    // /dev/stdout, in a child whose standard output is that file.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // Writes out all pending stdio output first, so that the child does not inherit a copy of it
    // in its buffers.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which runs no exit handlers and does not return into the
        // test framework. Its status is 0 only if both the redirection and the dump succeeded, and
        // that is all the parent learns from it.
        _exit(dup2(fd, 1) == 1 && rmx_table_collection_dump(tc.get(), "/dev/stdout", 0) == 0 ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(holds(file, tc.get()));
    close(fd);

    // A FIFO: the bytes go to its reader and the FIFO stays.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A writer of our own keeps the reader from seeing an end of file before the dump has
    // written, and closing it ends the reading whatever the dump did.
    const int keep_open = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep_open, 0);
    // Opening a FIFO for reading normally waits for a writer. The descriptor opened just above
    // already counts as one, so this returns at once.
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string received;
    // The FIFO holds a limited amount, so a larger dump would block for ever if the same thread
    // had to write and read. The loop ends when read returns 0, which happens once no writer is
    // left.
    std::thread drain([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(rmx_table_collection_dump(tc.get(), fifo.c_str(), 0), 0);
    // The order matters: while this descriptor is open the reader sees no end of file and the join
    // would not return. Only after the join may the main thread read received, which the other
    // thread has been filling.
    close(keep_open);
    drain.join();
    close(reader);
    Collection from_fifo(Collection::Uninitialised{});
    ASSERT_EQ(load_bytes(from_fifo.get(), received), 0);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), from_fifo.get(), 0));
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A device that refuses the bytes: the dump fails and the node stays. Only a node of our
    // own is used, as it is the one that could be lost.
    const std::string full = rmx_test::full_device(dir, true);
    if (full.empty()) {
        // The skip comes this late so that the descriptor and FIFO parts have already been checked
        // on systems where a device node cannot be created.
        GTEST_SKIP() << "cannot create a device node";
    }
    const std::string full_link = dir.file("full_link");
    ASSERT_EQ(symlink(full.c_str(), full_link.c_str()), 0);
    for (const std::string &path : {full, full_link}) {
        SCOPED_TRACE(path);
        int ret = rmx_table_collection_dump(tc.get(), path.c_str(), 0);
        // errno is saved straight away, since the assertions and the stat call that follow may
        // change it.
        const int error = errno;
        EXPECT_EQ(ret, RMX_ERR_IO);
        EXPECT_EQ(error, ENOSPC);
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_TRUE(is_link(full_link));
    // The five names are exactly those made by this test: no temporary was left behind and neither
    // the device nor the links were lost.
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"fifo", "full", "full_link", "open.trees", "to_fd"}));
}

// An I/O failure reports the errno of the first failure, not one a later close left.
TEST(TableIo, FailedLoadAndDumpKeepTheFirstErrno) {
    Collection tc;
    build_full(tc.get());
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("out.trees");
    ASSERT_EQ(rmx_table_collection_dump(tc.get(), path.c_str(), 0), 0);
    Collection small;
    small->sequence_length = 1;
    // From here on the file holds the small collection, while the failing dumps below try to write
    // the large one. Finding the small one afterwards proves that the old file was not touched.
    ASSERT_EQ(rmx_table_collection_dump(small.get(), path.c_str(), 0), 0);

    struct Case {
        const char *name;
        std::function<int()> call;
        int error;
    };
    const Case cases[] = {
        {"load a directory",
         [&] {
             Collection loaded(Collection::Uninitialised{});
             return rmx_table_collection_load(loaded.get(), dir.path().c_str(), 0);
         },
         EISDIR},
        {"dump to a directory",
         [&] { return rmx_table_collection_dump(tc.get(), dir.path().c_str(), 0); }, EISDIR},
        {"dump past the file size limit",
         [&] {
             // The file must end up larger than the limit; the old one stays as it was.
             struct rlimit old_limit;
             getrlimit(RLIMIT_FSIZE, &old_limit);
             struct rlimit limit = old_limit;
             // Only the soft limit is lowered. The hard limit keeps its value, so the process is
             // allowed to raise the soft one again afterwards.
             limit.rlim_cur = 4096;
             // By default this signal ends the process when a write passes the limit. With it
             // ignored, the write fails with EFBIG, which is the error the case expects.
             void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
             EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
             int ret = rmx_table_collection_dump(tc.get(), path.c_str(), 0);
             const int error = errno;
             setrlimit(RLIMIT_FSIZE, &old_limit);
             signal(SIGXFSZ, old_handler);
             // Restoring the limit and the handler may overwrite errno, so the value left by the
             // dump is put back for the loop that reads it.
             errno = error;
             return ret;
         },
         EFBIG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a value left by an earlier case cannot be mistaken for the result of
        // this one.
        errno = 0;
        const int ret = c.call();
        const int error = errno;
        EXPECT_EQ(ret, RMX_ERR_IO);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        // The text for RMX_ERR_IO is taken from errno at the time of the call, and the assertions
        // before it may have changed that, so the saved value is put back first.
        errno = error;
        EXPECT_EQ(std::string(rmx_strerror(ret)), std::strerror(c.error));
        struct stat st;
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(holds(path, small.get()));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.trees"});
    }
}

// A store written to a stream the caller keeps open is flushed at close, so a stream that
// cannot take the bytes shows as a failure; the stream stays open.
TEST(TableIo, DumpfReportsWhatTheCallersStreamRefuses) {
    Collection empty;
    rmx_test::ScratchDir dir;
    const std::string full = rmx_test::full_device(dir);
    // Writing to a pipe without a reader would otherwise end the process by SIGPIPE. With the
    // signal ignored the write returns EPIPE.
    void (*old_handler)(int) = signal(SIGPIPE, SIG_IGN);
    struct Stream {
        const char *name;
        std::function<FILE *()> open;
        int error; // 0: any errno
    };
    // With 64 bytes, not even the 100 data bytes of the direct store case fit, let alone the
    // store's header.
    char small_buffer[64];
    const Stream streams[] = {
        {"full device",
         [&]() -> FILE * { return full.empty() ? nullptr : std::fopen(full.c_str(), "wb"); },
         ENOSPC},
        {"pipe closed at the other end",
         []() -> FILE * {
             int fds[2];
             if (pipe(fds) != 0) {
                 return nullptr;
             }
             // Closing the read end before anything is written makes the first flush fail. The
             // write end then belongs to the returned stream.
             close(fds[0]);
             return fdopen(fds[1], "wb");
         },
         EPIPE},
        {"memory stream too small",
         [&]() -> FILE * { return fmemopen(small_buffer, sizeof small_buffer, "wb"); }, 0},
    };
    for (const Stream &s : streams) {
        SCOPED_TRACE(s.name);
        // The first round goes through the table dump and the second uses the store library alone,
        // so the test tells whether the store itself reports the failure. Each round opens a
        // stream of its own, because the first leaves a failed one.
        for (int store_only = 0; store_only < 2; store_only++) {
            FILE *f = s.open();
            if (f == nullptr) {
                continue; // no full device here
            }
            int ret;
            if (store_only) {
                colvault_t store;
                ASSERT_EQ(colvault_openf(&store, f, "w", 0), 0);
                const uint8_t bytes[100] = {0};
                ASSERT_EQ(colvault_puts_uint8(&store, "a", bytes, sizeof bytes, 0), 0);
                // Brings the store's code into the same form as the dump's, so one check serves
                // both rounds. Any result other than CVL_ERR_IO becomes 0 and fails that check.
                ret = colvault_close(&store) == CVL_ERR_IO ? RMX_ERR_IO : 0;
            } else {
                // Small enough to sit in the stream's buffer until it is flushed.
                ret = rmx_table_collection_dumpf(empty.get(), f, 0);
            }
            const int error = errno;
            EXPECT_EQ(ret, RMX_ERR_IO) << store_only;
            if (s.error != 0) {
                EXPECT_EQ(error, s.error) << store_only;
            }
            // Still the caller's: open (a memory stream has no descriptor), closed by the caller.
            EXPECT_TRUE(fileno(f) < 0 || fcntl(fileno(f), F_GETFD) != -1);
            std::fclose(f);
        }
    }
    signal(SIGPIPE, old_handler);
}

TEST(TableIo, LoadUnderAllocationFailures) {
    Collection tc;
    build_full(tc.get());
    const std::string file = dump_bytes(tc.get());
    // Without metadata every metadata offset array is all zeros.
    rmx_test::RandomTablesOptions bare;
    bare.metadata = false;
    Collection plain;
    ASSERT_EQ(rmx_test::random_tables(plain.get(), 9, 5, 5, bare), 0);
    const std::string plain_file = dump_bytes(plain.get());
    // The entries cover different paths of the load: all tables, no tables, offsets that are all
    // zero, and edge metadata switched off. They hold references, so the two strings have to
    // outlive the loop.
    const struct {
        const std::string &bytes;
        rmx_flags_t options;
    } loads[] = {{file, 0},
                 {file, RMX_LOAD_SKIP_TABLES},
                 {plain_file, 0},
                 {plain_file, RMX_TC_NO_EDGE_METADATA}};
    for (const auto &load : loads) {
        const std::string &bytes = load.bytes;
        const rmx_flags_t options = load.options;
        for (int64_t n = 1;; n++) {
            Collection loaded(Collection::Uninitialised{});
            FILE *f = file_with(bytes);
            // Armed only after the temporary file and the collection object exist, so that n
            // counts the allocations of the load and not those of the setup. After a failed load
            // the collection still goes out of scope normally and has to be in a state that allows
            // it.
            cvl_fault_fail_nth_allocation(n);
            int ret = rmx_table_collection_loadf(loaded.get(), f, options);
            bool fired = cvl_fault_fired();
            cvl_fault_fail_nth_allocation(0);
            std::fclose(f);
            if (!fired) {
                ASSERT_EQ(ret, 0);
                break;
            }
            ASSERT_TRUE(ret == RMX_ERR_NO_MEMORY || ret == folded(CVL_ERR_NO_MEMORY))
                << options << " " << n << ": " << ret;
        }
    }
}

TEST(TableIo, DumpfUnderAllocationFailures) {
    Collection tc;
    build_full(tc.get());
    for (int64_t n = 1;; n++) {
        // A new stream for every round, because a dump that fails part of the way may already have
        // written bytes that would stand before the next attempt.
        FILE *f = std::tmpfile();
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_dumpf(tc.get(), f, 0);
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            Collection loaded(Collection::Uninitialised{});
            std::rewind(f);
            ASSERT_EQ(rmx_table_collection_loadf(loaded.get(), f, 0), 0);
            EXPECT_TRUE(rmx_table_collection_equals(tc.get(), loaded.get(), 0));
            std::fclose(f);
            break;
        }
        std::fclose(f);
        ASSERT_TRUE(ret == RMX_ERR_NO_MEMORY || ret == folded(CVL_ERR_NO_MEMORY)) << n;
    }
}

// ------------------------------------------------------------------ hostile files

// Whatever a load leaves must be safe to check, copy, dump, print and free.
void exercise(rmx_table_collection_t *tc) {
    // The results of both checks are ignored on purpose: tables from a damaged file may break any
    // rule, and what counts is that the check comes back.
    rmx_table_collection_check_integrity(tc, kAllChecks);
    rmx_table_collection_check_integrity(tc, RMX_CHECK_TREES | RMX_NO_CHECK_POPULATION_REFS);
    Collection copy(Collection::Uninitialised{});
    if (rmx_table_collection_copy(tc, copy.get(), RMX_COPY_FILE_UUID) == 0) {
        // A NaN is not equal to itself, so a faithful copy of a collection with a NaN sequence
        // length compares as different. That one case is let through.
        EXPECT_TRUE(rmx_table_collection_equals(tc, copy.get(), 0) ||
                    std::isnan(tc->sequence_length));
    }
    FILE *f = std::tmpfile();
    // The dump has to succeed for anything a load leaves behind, even after an error. Odd table
    // contents are not a reason to refuse writing.
    EXPECT_EQ(rmx_table_collection_dumpf(tc, f, 0), 0);
    rmx_table_collection_print_state(tc, f);
    std::fclose(f);
}

TEST(TableIo, TruncatedFiles) {
    Collection tc;
    // The collection is kept very small because the loop below loads the file once for every
    // possible length. It still fills several tables and has an index, so the cut falls in many
    // different kinds of array.
    tc->sequence_length = 3;
    rmx_node_table_add_row(&tc->nodes, 1, 0, RMX_NULL, RMX_NULL, "ab", 2);
    rmx_node_table_add_row(&tc->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_edge_table_add_row(&tc->edges, 0, 3, 1, 0, nullptr, 0);
    rmx_site_table_add_row(&tc->sites, 1, "A", 1, nullptr, 0);
    rmx_mutation_table_add_row(&tc->mutations, 0, 0, RMX_NULL, 0.5, "T", 1, nullptr, 0);
    ASSERT_EQ(rmx_table_collection_build_index(tc.get(), 0), 0);
    const std::string file = dump_bytes(tc.get());
    // The full length is left out, as that file would load. Length 0 is included and is an end of
    // file, not a damaged store.
    for (size_t length = 0; length < file.size(); length++) {
        Collection loaded(Collection::Uninitialised{});
        int ret = load_bytes(loaded.get(), file.substr(0, length));
        EXPECT_LT(ret, 0) << length;
        exercise(loaded.get());
    }
}

TEST(TableIo, BitFlippedFiles) {
    Collection tc;
    build_full(tc.get(), 5);
    const std::string file = dump_bytes(tc.get());
    // The seed is fixed and the output of this generator is laid down by the C++ standard, so a
    // failing trial number comes up again with the same flips.
    std::mt19937_64 rng(17);
    int loaded_ok = 0;
    for (int trial = 0; trial < 3000; trial++) {
        std::string bad = file;
        // One to three flips per trial. Two of them may hit the same bit and cancel out, so a
        // trial can now and then load an undamaged file.
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < flips; k++) {
            // Mostly in the header, descriptors and keys, where structure lives.
            size_t pos =
                (trial % 2 == 0) ? rng() % std::min<size_t>(bad.size(), 8192) : rng() % bad.size();
            bad[pos] = static_cast<char>(bad[pos] ^ (1u << (rng() % 8)));
        }
        Collection loaded(Collection::Uninitialised{});
        rmx_flags_t options = (trial % 5 == 0) ? RMX_LOAD_SKIP_REFERENCE_SEQUENCE : 0;
        // Neither result is a failure in itself, since a flip in a value often leaves a file that
        // loads. What every trial demands is that exercise gets through.
        if (load_bytes(loaded.get(), bad, options) == 0) {
            loaded_ok++;
        }
        exercise(loaded.get());
    }
    // Makes sure that some trials got past the loader, so that exercise was also run on
    // collections loaded with success and not just on the remains of failed loads.
    EXPECT_GT(loaded_ok, 0);
}

} // namespace

namespace {

// ------------------------------------------------------------------ fuzzing seeds

// The fuzzer's seed files, made by our own dumper. With RMX_SEED_CORPUS_DIR set they are
// written there (fuzz/corpus/trees_load holds the committed copies).
TEST(TableIoSeedCorpus, WrittenByOurDumper) {
    // Pairs of file name and file content. They are all collected first and written at the end,
    // once each has been loaded.
    std::vector<std::pair<std::string, std::string>> seeds;
    {
        Collection tc;
        tc->sequence_length = 1;
        // Dumped before the node is added, so one collection supplies two seeds in two states.
        seeds.emplace_back("empty", dump_bytes(tc.get()));
        rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, nullptr, 0);
        seeds.emplace_back("one_node", dump_bytes(tc.get()));
    }
    rmx_test::RandomTablesOptions small;
    small.num_sites = 4;
    small.max_mutations_per_site = 3;
    {
        Collection tc;
        ASSERT_EQ(rmx_test::random_tables(tc.get(), 1, 3, 3, small), 0);
        seeds.emplace_back("every_table", dump_bytes(tc.get()));
        seeds.emplace_back("offsets_64", dump_bytes(tc.get(), RMX_DUMP_FORCE_OFFSET_64));
        Collection second;
        second->sequence_length = 2;
        // Two complete stores are joined simply by appending their bytes. The load check below
        // reads the first and must accept that more data follows it.
        seeds.emplace_back("two_collections", dump_bytes(tc.get()) + dump_bytes(second.get()));
    }
    {
        // Starts from a copy of small, so the limits on sites and mutations apply here too and
        // this seed stays short.
        rmx_test::RandomTablesOptions unknown = small;
        unknown.unknown_mutation_times = true;
        unknown.metadata = false;
        unknown.reference_sequence = false;
        Collection tc(RMX_TC_NO_EDGE_METADATA);
        ASSERT_EQ(rmx_test::random_tables(tc.get(), 2, 4, 4, unknown), 0);
        seeds.emplace_back("unknown_times_no_edge_metadata", dump_bytes(tc.get()));
        // The index is dropped between the two dumps, which makes the index keys the only
        // difference in content between these seeds, apart from the uuid.
        rmx_table_collection_drop_index(tc.get());
        seeds.emplace_back("unindexed", dump_bytes(tc.get()));
    }
    for (const auto &seed : seeds) {
        Collection loaded(Collection::Uninitialised{});
        EXPECT_EQ(load_bytes(loaded.get(), seed.second), 0) << seed.first;
    }
    // An ordinary test run ends here, having checked that every seed loads. Files are written only
    // when the variable is set, and the directory it names must already exist.
    const char *dir = std::getenv("RMX_SEED_CORPUS_DIR");
    if (dir == nullptr) {
        return;
    }
    for (const auto &seed : seeds) {
        std::string path = std::string(dir) + "/" + seed.first + ".trees";
        // An existing seed of the same name is overwritten. As every dump draws a new uuid, the
        // files differ from run to run even when the tables do not.
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(seed.second.data(), 1, seed.second.size(), f), seed.second.size());
        std::fclose(f);
    }
}

} // namespace
