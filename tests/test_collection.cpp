// The table collection and its reference sequence: defaults, copies, comparison under every
// option, edge indexes, bookmarks, truncation, clearing, diagnostics and allocation failures.
#include "ramix/tables.h"

#include "colvault/fault.h"
#include "support/random_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using rmx_test::Collection;

// Builds the string from an explicit length, so zero bytes inside the data survive. An empty field
// is held as a null pointer with length 0 (see StringSetters), so the pointer is not looked at
// when the length is 0.
std::string bytes(const char *data, rmx_size_t length) {
    return length == 0 ? std::string() : std::string(data, length);
}

// A small valid collection: L = 10, two samples under one parent over two intervals, one
// site with a mutation, one population, one individual and a provenance.
void build_small(rmx_table_collection_t *tc) {
    // The ASSERT macros return from the enclosing function. In this helper a failed one ends
    // build_small, marks the test as failed and lets the caller run on with a half-filled
    // collection.
    tc->sequence_length = 10;
    // Each add_row call returns the id of the new row or a negative error, so the expected values
    // double as the ids used further down. The population and the individual come first because
    // the nodes refer to row 0 of each.
    ASSERT_EQ(rmx_population_table_add_row(&tc->populations, "p", 1), 0);
    ASSERT_EQ(rmx_individual_table_add_row(&tc->individuals, 0, nullptr, 0, nullptr, 0, "i", 1), 0);
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, 0, 0, "n0", 2), 0);
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, RMX_NODE_IS_SAMPLE, 0, 0, RMX_NULL, nullptr, 0),
              1);
    // Node 2 has time 1 and the samples have time 0, so it is older than both and can be their
    // parent.
    ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0), 2);
    // Both edges have parent 2 and the span 0 to 10, with children 0 and 1 in ascending order.
    // Tests that rewrite or append edges rely on these two rows having ids 0 and 1.
    ASSERT_EQ(rmx_edge_table_add_row(&tc->edges, 0, 10, 2, 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_edge_table_add_row(&tc->edges, 0, 10, 2, 1, nullptr, 0), 1);
    ASSERT_EQ(rmx_site_table_add_row(&tc->sites, 5, "A", 1, nullptr, 0), 0);
    // Time 0.5 lies between node 0 at time 0 and its parent at time 1. It is a known time, so the
    // "mutation time" case below makes a real change when it puts RMX_UNKNOWN_TIME here.
    ASSERT_EQ(rmx_mutation_table_add_row(&tc->mutations, 0, 0, RMX_NULL, 0.5, "T", 1, nullptr, 0),
              0);
    ASSERT_EQ(rmx_provenance_table_add_row(&tc->provenances, "t", 1, "r", 1), 0);
    // The index is built last because a later change in the number of edges would make it stale.
    ASSERT_EQ(rmx_table_collection_build_index(tc, 0), 0);
}

// ------------------------------------------------------------------ defaults and lifecycle

TEST(Collection, FreshCollectionDefaults) {
    Collection tc;
    ASSERT_EQ(tc.init_result, 0);
    EXPECT_EQ(bytes(tc->time_units, tc->time_units_length), "unknown");
    // A length of 0 is what build_index refuses with RMX_ERR_BAD_SEQUENCE_LENGTH, so tests that
    // build an index set a length first.
    EXPECT_EQ(tc->sequence_length, 0);
    EXPECT_EQ(tc->file_uuid, nullptr);
    EXPECT_FALSE(rmx_table_collection_has_reference_sequence(tc.get()));
    EXPECT_TRUE(rmx_reference_sequence_is_null(&tc->reference_sequence));
    // Both counts are 0, yet there are no index arrays.
    EXPECT_FALSE(rmx_table_collection_has_index(tc.get()));
    EXPECT_EQ(tc->metadata_length, 0u);
    EXPECT_EQ(tc->metadata_schema_length, 0u);
    EXPECT_FALSE(tc->edges.options & RMX_NO_EDGE_METADATA);

    Collection without(RMX_TC_NO_EDGE_METADATA);
    ASSERT_EQ(without.init_result, 0);
    // The option given for the whole collection ends up as a flag on its edge table, and that flag
    // is what makes add_row refuse metadata.
    EXPECT_TRUE(without->edges.options & RMX_NO_EDGE_METADATA);
    // The collection has no nodes, yet the error concerns the metadata: adding a row does not
    // complain about ids 0 and 1 that do not exist.
    EXPECT_EQ(rmx_edge_table_add_row(&without->edges, 0, 1, 0, 1, "x", 1),
              RMX_ERR_METADATA_DISABLED);
}

// Uses the plain struct instead of the Collection wrapper, so both calls to free are made here by
// hand. The first call has to leave nothing behind that the second would release again.
TEST(Collection, FreeTwiceIsHarmless) {
    rmx_table_collection_t tc;
    ASSERT_EQ(rmx_table_collection_init(&tc, 0), 0);
    build_small(&tc);
    EXPECT_EQ(rmx_table_collection_free(&tc), 0);
    EXPECT_EQ(rmx_table_collection_free(&tc), 0);
}

TEST(Collection, StringSetters) {
    Collection tc;
    ASSERT_EQ(rmx_table_collection_set_time_units(tc.get(), "years", 5), 0);
    // The zero byte in the middle shows that the given length counts and not a terminator: all 3
    // bytes must come back.
    ASSERT_EQ(rmx_table_collection_set_metadata(tc.get(), "a\0b", 3), 0);
    ASSERT_EQ(rmx_table_collection_set_metadata_schema(tc.get(), "{}", 2), 0);
    EXPECT_EQ(bytes(tc->time_units, tc->time_units_length), "years");
    EXPECT_EQ(bytes(tc->metadata, tc->metadata_length), std::string("a\0b", 3));
    EXPECT_EQ(bytes(tc->metadata_schema, tc->metadata_schema_length), "{}");
    // The buffer comes from rmx_malloc because the takeset call hands it over to the collection.
    // The test must not free it afterwards.
    char *buffer = static_cast<char *>(rmx_malloc(4));
    std::memcpy(buffer, "take", 4);
    ASSERT_EQ(rmx_table_collection_takeset_metadata(tc.get(), buffer, 4), 0);
    // The same address shows that the buffer was adopted and not copied.
    EXPECT_EQ(tc->metadata, buffer);
    EXPECT_EQ(bytes(tc->metadata, tc->metadata_length), "take");
    // Length 0 stores nothing.
    ASSERT_EQ(rmx_table_collection_set_time_units(tc.get(), "ignored", 0), 0);
    // The earlier "years" has to be gone as well: length 0 clears the field even though the
    // pointer passed in was not null.
    EXPECT_EQ(tc->time_units, nullptr);
    EXPECT_EQ(tc->time_units_length, 0u);
    // A null pointer is refused when the length claims there are 3 bytes to read.
    EXPECT_EQ(rmx_table_collection_set_metadata(tc.get(), nullptr, 3), RMX_ERR_BAD_PARAM_VALUE);
}

// ------------------------------------------------------------------ reference sequence

void set_reference(rmx_reference_sequence_t *ref, const std::string &data, const std::string &url,
                   const std::string &md, const std::string &schema) {
    // Fills all four fields through the copying setters, so the strings passed in may go away
    // after the call.
    ASSERT_EQ(rmx_reference_sequence_set_data(ref, data.data(), data.size()), 0);
    ASSERT_EQ(rmx_reference_sequence_set_url(ref, url.data(), url.size()), 0);
    ASSERT_EQ(rmx_reference_sequence_set_metadata(ref, md.data(), md.size()), 0);
    ASSERT_EQ(rmx_reference_sequence_set_metadata_schema(ref, schema.data(), schema.size()), 0);
}

// Walks one pair of sequences, a and b, through a chain of states. Each step starts from what the
// previous one left, so the order of the blocks matters.
TEST(ReferenceSequence, EqualsCopyAndNull) {
    rmx_reference_sequence_t a, b;
    rmx_reference_sequence_init(&a);
    rmx_reference_sequence_init(&b);
    EXPECT_TRUE(rmx_reference_sequence_is_null(&a));
    // Two sequences with nothing set count as equal.
    EXPECT_TRUE(rmx_reference_sequence_equals(&a, &b, 0));

    set_reference(&a, "ACGT", "url", "md", "schema");
    EXPECT_FALSE(rmx_reference_sequence_is_null(&a));
    EXPECT_FALSE(rmx_reference_sequence_equals(&a, &b, 0));
    // b is still null here and owns no strings, so copying with options 0 loses nothing. The later
    // copies into b pass RMX_NO_INIT because by then it holds data.
    ASSERT_EQ(rmx_reference_sequence_copy(&a, &b, 0), 0);
    EXPECT_TRUE(rmx_reference_sequence_equals(&a, &b, 0));
    // Separate buffers are needed because a and b are changed and freed independently.
    EXPECT_NE(a.data, b.data);

    // Metadata and schema are skipped with RMX_CMP_IGNORE_METADATA; data and url never.
    ASSERT_EQ(rmx_reference_sequence_set_metadata(&b, "other", 5), 0);
    EXPECT_FALSE(rmx_reference_sequence_equals(&a, &b, 0));
    EXPECT_TRUE(rmx_reference_sequence_equals(&a, &b, RMX_CMP_IGNORE_METADATA));
    ASSERT_EQ(rmx_reference_sequence_set_metadata_schema(&b, "x", 1), 0);
    EXPECT_TRUE(rmx_reference_sequence_equals(&a, &b, RMX_CMP_IGNORE_METADATA));
    ASSERT_EQ(rmx_reference_sequence_set_url(&b, "elsewhere", 9), 0);
    // Metadata and schema still differ from the steps above, but the option hides them. The url
    // alone now makes the two unequal.
    EXPECT_FALSE(rmx_reference_sequence_equals(&a, &b, RMX_CMP_IGNORE_METADATA));

    // A copy of a field set to empty becomes null with length 0.
    ASSERT_EQ(rmx_reference_sequence_set_url(&a, "", 0), 0);
    // b still owns its strings from the first copy. RMX_NO_INIT makes the copy work on the
    // existing contents instead of starting b afresh, which would lose those pointers.
    ASSERT_EQ(rmx_reference_sequence_copy(&a, &b, RMX_NO_INIT), 0);
    EXPECT_EQ(b.url, nullptr);
    EXPECT_EQ(b.url_length, 0u);
    // Equal even with options 0, so the copy also replaced the metadata, schema and url that were
    // changed on b earlier.
    EXPECT_TRUE(rmx_reference_sequence_equals(&a, &b, 0));

    // Copying a null reference over a non-null one leaves a null one.
    rmx_reference_sequence_t null_ref;
    rmx_reference_sequence_init(&null_ref);
    ASSERT_EQ(rmx_reference_sequence_copy(&null_ref, &b, RMX_NO_INIT), 0);
    EXPECT_TRUE(rmx_reference_sequence_is_null(&b));
    EXPECT_EQ(b.data, nullptr);

    char *data = static_cast<char *>(rmx_malloc(3));
    std::memcpy(data, "GGT", 3);
    ASSERT_EQ(rmx_reference_sequence_takeset_data(&b, data, 3), 0);
    // b now owns this buffer, and the calls to free at the end of the test cover it.
    EXPECT_EQ(b.data, data);
    char *md = static_cast<char *>(rmx_malloc(2));
    std::memcpy(md, "{}", 2);
    ASSERT_EQ(rmx_reference_sequence_takeset_metadata(&b, md, 2), 0);
    EXPECT_EQ(bytes(b.metadata, b.metadata_length), "{}");
    EXPECT_EQ(rmx_reference_sequence_takeset_data(&b, nullptr, 2), RMX_ERR_BAD_PARAM_VALUE);

    rmx_reference_sequence_free(&a);
    rmx_reference_sequence_free(&b);
    // The second call on b is deliberate: freeing a sequence that is already freed must do no
    // harm.
    rmx_reference_sequence_free(&b);
}

// ------------------------------------------------------------------ copy

TEST(Collection, CopyOfRandomCollectionsIsEqualAndIndependent) {
    // Twenty seeds give different table contents, and the seed is printed on failure so that a
    // single case can be repeated.
    for (uint64_t seed = 1; seed <= 20; seed++) {
        Collection src;
        ASSERT_EQ(rmx_test::random_tables(src.get(), seed, 6, 5), 0) << seed;
        // dest is left uninitialised because a copy without RMX_NO_INIT does the initialising
        // itself.
        Collection dest(Collection::Uninitialised{});
        ASSERT_EQ(rmx_table_collection_copy(src.get(), dest.get(), 0), 0);
        EXPECT_TRUE(rmx_table_collection_equals(src.get(), dest.get(), 0)) << seed;
        // Indexes are compared by hand because rmx_table_collection_equals ignores them, as the
        // "file uuid and indexes" case below shows.
        EXPECT_TRUE(rmx_table_collection_has_index(dest.get()));
        EXPECT_EQ(0,
                  std::memcmp(src->indexes.edge_insertion_order, dest->indexes.edge_insertion_order,
                              src->edges.num_rows * sizeof(rmx_id_t)));
        EXPECT_EQ(0, std::memcmp(src->indexes.edge_removal_order, dest->indexes.edge_removal_order,
                                 src->edges.num_rows * sizeof(rmx_id_t)));
        EXPECT_TRUE(
            rmx_reference_sequence_equals(&src->reference_sequence, &dest->reference_sequence, 0));
        // Independent: changing the copy leaves the source alone.
        ASSERT_EQ(rmx_table_collection_set_time_units(dest.get(), "x", 1), 0);
        EXPECT_FALSE(rmx_table_collection_equals(src.get(), dest.get(), 0));
        EXPECT_EQ(bytes(src->time_units, src->time_units_length), "generations");
    }
}

TEST(Collection, CopyFileUuid) {
    Collection src;
    build_small(src.get());
    // One byte more than RMX_UUID_SIZE leaves room for the terminator that the string comparison
    // below relies on. The buffer belongs to the collection from here on, hence rmx_malloc.
    src->file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
    ASSERT_EQ(rmx_generate_uuid(src->file_uuid, 0), 0);

    Collection plain(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_copy(src.get(), plain.get(), 0), 0);
    // Without RMX_COPY_FILE_UUID the copy is treated as new contents with no uuid of its own.
    EXPECT_EQ(plain->file_uuid, nullptr);

    Collection with_uuid(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_copy(src.get(), with_uuid.get(), RMX_COPY_FILE_UUID), 0);
    ASSERT_NE(with_uuid->file_uuid, nullptr);
    EXPECT_STREQ(with_uuid->file_uuid, src->file_uuid);
    // The text is equal but the buffer is not shared, so each collection can release its own.
    EXPECT_NE(with_uuid->file_uuid, src->file_uuid);

    // A source without file_uuid removes dest's.
    Collection no_uuid;
    build_small(no_uuid.get());
    ASSERT_EQ(
        rmx_table_collection_copy(no_uuid.get(), with_uuid.get(), RMX_COPY_FILE_UUID | RMX_NO_INIT),
        0);
    EXPECT_EQ(with_uuid->file_uuid, nullptr);
}

TEST(Collection, CopyKeepsDestinationEdgeMetadataSetting) {
    Collection src;
    build_small(src.get());
    // Without edge metadata at the source the copy into a metadata-less dest works.
    Collection dest(RMX_TC_NO_EDGE_METADATA);
    ASSERT_EQ(rmx_table_collection_copy(src.get(), dest.get(), RMX_NO_INIT), 0);
    // Equal although edge metadata is disabled in dest and enabled in src: the comparison looks at
    // the rows and not at this table option.
    EXPECT_TRUE(rmx_table_collection_equals(src.get(), dest.get(), 0));
    EXPECT_TRUE(dest->edges.options & RMX_NO_EDGE_METADATA);

    // Copy without RMX_NO_INIT initialises dest with the same options.
    Collection fresh(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_copy(src.get(), fresh.get(), RMX_TC_NO_EDGE_METADATA), 0);
    EXPECT_TRUE(fresh->edges.options & RMX_NO_EDGE_METADATA);

    // The new row gets id 2 and is the first edge with metadata. The same kind of copy that worked
    // above must now fail, because dest2 has no place to store the "m".
    ASSERT_EQ(rmx_edge_table_add_row(&src->edges, 0, 5, 2, 0, "m", 1), 2);
    Collection dest2(RMX_TC_NO_EDGE_METADATA);
    EXPECT_EQ(rmx_table_collection_copy(src.get(), dest2.get(), RMX_NO_INIT),
              RMX_ERR_METADATA_DISABLED);
}

TEST(Collection, CopyWithoutSourceIndexesDropsStaleDestinationIndexes) {
    Collection src;
    build_small(src.get());
    Collection dest(Collection::Uninitialised{});
    ASSERT_EQ(rmx_table_collection_copy(src.get(), dest.get(), 0), 0);
    // Without an index in dest at this point the check at the end would pass without proving
    // anything.
    ASSERT_TRUE(rmx_table_collection_has_index(dest.get()));
    // Same edge count, different edges, no indexes: dest's old indexes must not survive.
    rmx_edge_table_update_row(&src->edges, 1, 0, 5, 2, 1, nullptr, 0);
    // The edge count stays at 2 in both collections, so comparing counts cannot reveal that dest's
    // index belongs to the old edges. The copy has to drop it explicitly.
    rmx_table_collection_drop_index(src.get());
    ASSERT_EQ(rmx_table_collection_copy(src.get(), dest.get(), RMX_NO_INIT), 0);
    EXPECT_FALSE(rmx_table_collection_has_index(dest.get()));
}

// ------------------------------------------------------------------ equals

struct EqualsCase {
    // Printed with the option value when an expectation fails, to tell which row of the table went
    // wrong.
    const char *name;
    // Applied to one of two identical collections, so the pair differs in just this respect.
    std::function<void(rmx_table_collection_t *)> change;
    // The collections compare equal exactly when the options hold any of these bits.
    rmx_flags_t ignored_by;
};

// Each case takes two equal collections, changes one and compares them under all 64 subsets of the
// six option bits, in both directions. A new option needs an entry in all_bits and matching loop
// limits.
TEST(Collection, EqualsUnderEveryOptionCombination) {
    const rmx_flags_t all_bits[] = {RMX_CMP_IGNORE_TS_METADATA, RMX_CMP_IGNORE_PROVENANCE,
                                    RMX_CMP_IGNORE_METADATA,    RMX_CMP_IGNORE_TIMESTAMPS,
                                    RMX_CMP_IGNORE_TABLES,      RMX_CMP_IGNORE_REFERENCE_SEQUENCE};
    // A mask of 0 marks a difference that no option can hide. The mask ~0u marks something the
    // comparison does not look at, so the result is equal even with options 0.
    const EqualsCase cases[] = {
        {"nothing", [](rmx_table_collection_t *) {}, ~0u},
        {"time units",
         [](rmx_table_collection_t *t) { rmx_table_collection_set_time_units(t, "years", 5); }, 0},
        {"sequence length", [](rmx_table_collection_t *t) { t->sequence_length = 11; }, 0},
        {"collection metadata",
         [](rmx_table_collection_t *t) { rmx_table_collection_set_metadata(t, "m", 1); },
         RMX_CMP_IGNORE_TS_METADATA | RMX_CMP_IGNORE_METADATA},
        {"collection schema",
         [](rmx_table_collection_t *t) { rmx_table_collection_set_metadata_schema(t, "s", 1); },
         RMX_CMP_IGNORE_TS_METADATA | RMX_CMP_IGNORE_METADATA},
        {"node metadata",
         [](rmx_table_collection_t *t) {
             // Apart from the metadata "zz" these are the values build_small gave to row 1, so the
             // metadata is the only difference.
             rmx_node_table_update_row(&t->nodes, 1, RMX_NODE_IS_SAMPLE, 0, 0, RMX_NULL, "zz", 2);
         },
         RMX_CMP_IGNORE_METADATA | RMX_CMP_IGNORE_TABLES},
        {"site schema",
         [](rmx_table_collection_t *t) { rmx_site_table_set_metadata_schema(&t->sites, "s", 1); },
         RMX_CMP_IGNORE_METADATA | RMX_CMP_IGNORE_TABLES},
        {"edge interval",
         [](rmx_table_collection_t *t) {
             // Only the right end moves, from 10 to 9. No metadata option hides it, because it is
             // table data.
             rmx_edge_table_update_row(&t->edges, 0, 0, 9, 2, 0, nullptr, 0);
         },
         RMX_CMP_IGNORE_TABLES},
        {"mutation time",
         [](rmx_table_collection_t *t) { t->mutations.time[0] = RMX_UNKNOWN_TIME; },
         RMX_CMP_IGNORE_TABLES},
        {"provenance record",
         [](rmx_table_collection_t *t) {
             // The timestamp "t" is kept and only the record changes, so RMX_CMP_IGNORE_TIMESTAMPS
             // must not make the two equal. The next case does the reverse.
             rmx_provenance_table_update_row(&t->provenances, 0, "t", 1, "R", 1);
         },
         RMX_CMP_IGNORE_PROVENANCE | RMX_CMP_IGNORE_TABLES},
        {"provenance timestamp",
         [](rmx_table_collection_t *t) {
             rmx_provenance_table_update_row(&t->provenances, 0, "T", 1, "r", 1);
         },
         RMX_CMP_IGNORE_TIMESTAMPS | RMX_CMP_IGNORE_PROVENANCE | RMX_CMP_IGNORE_TABLES},
        {"reference data",
         [](rmx_table_collection_t *t) {
             // build_small sets no reference sequence, so this compares a sequence with data
             // against a null one.
             rmx_reference_sequence_set_data(&t->reference_sequence, "ACGT", 4);
         },
         RMX_CMP_IGNORE_REFERENCE_SEQUENCE},
        {"reference metadata",
         [](rmx_table_collection_t *t) {
             // This gives b a reference sequence that holds metadata and nothing else. With
             // RMX_CMP_IGNORE_METADATA it must still equal the null sequence in a.
             rmx_reference_sequence_set_metadata(&t->reference_sequence, "m", 1);
         },
         RMX_CMP_IGNORE_REFERENCE_SEQUENCE | RMX_CMP_IGNORE_METADATA},
        {"file uuid and indexes",
         [](rmx_table_collection_t *t) {
             // Three changes at once, none of which may affect the result: a uuid is added and
             // both index arrays are removed.
             t->file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
             rmx_generate_uuid(t->file_uuid, 0);
             rmx_table_collection_drop_index(t);
         },
         ~0u},
    };
    for (const EqualsCase &c : cases) {
        Collection a;
        Collection b;
        // A new pair for every case keeps one change from leaking into the next.
        build_small(a.get());
        build_small(b.get());
        c.change(b.get());
        // Each bit of combo switches one entry of all_bits on. For example, combo 5 is binary 101
        // and gives RMX_CMP_IGNORE_TS_METADATA | RMX_CMP_IGNORE_METADATA.
        for (unsigned combo = 0; combo < 64; combo++) {
            rmx_flags_t options = 0;
            for (unsigned bit = 0; bit < 6; bit++) {
                if (combo & (1u << bit)) {
                    options |= all_bits[bit];
                }
            }
            // The mask ~0u needs its own test because ANDing it with options 0 gives 0, which
            // would wrongly predict a difference. For "collection metadata",
            // RMX_CMP_IGNORE_METADATA alone overlaps the mask and predicts equal, while
            // RMX_CMP_IGNORE_TIMESTAMPS alone does not.
            const bool expected = c.ignored_by == ~0u || (options & c.ignored_by) != 0;
            EXPECT_EQ(rmx_table_collection_equals(a.get(), b.get(), options), expected)
                << c.name << " options " << options;
            // The swapped call checks that the comparison is symmetric, for instance when only one
            // side has metadata.
            EXPECT_EQ(rmx_table_collection_equals(b.get(), a.get(), options), expected)
                << c.name << " options " << options;
        }
    }
}

// NaN compares unequal to itself, so even a collection compared with itself is different. A
// shortcut for identical pointers would break this, and ignoring the tables does not skip the
// sequence length.
TEST(Collection, NanSequenceLengthIsNeverEqual) {
    Collection a;
    a->sequence_length = NAN;
    EXPECT_FALSE(rmx_table_collection_equals(a.get(), a.get(), RMX_CMP_IGNORE_TABLES));
}

// ------------------------------------------------------------------ indexes

TEST(Collection, BuildIndexOrdersByTheirKeys) {
    // Node 5 is older than node 4.
    Collection tc;
    tc->sequence_length = 10;
    // Nodes 0 to 3 get time 0, node 4 gets time 2 and node 5 gets time 3. The loop counter is also
    // the expected id.
    for (int j = 0; j < 6; j++) {
        ASSERT_EQ(rmx_node_table_add_row(&tc->nodes, 0,
                                         j == 5   ? 3.0
                                         : j == 4 ? 2.0
                                                  : 0.0,
                                         RMX_NULL, RMX_NULL, nullptr, 0),
                  j);
    }
    // The edge with the younger parent is listed first because build_index refuses edges whose
    // parent times decrease.
    ASSERT_EQ(rmx_edge_table_add_row(&tc->edges, 0, 5, 4, 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_edge_table_add_row(&tc->edges, 0, 10, 5, 1, nullptr, 0), 1);
    ASSERT_EQ(rmx_table_collection_build_index(tc.get(), 0), 0);
    ASSERT_TRUE(rmx_table_collection_has_index(tc.get()));
    EXPECT_EQ(tc->indexes.num_edges, 2u);
    // Insertion: parent 4 (younger) first; removal: right 5 first.
    EXPECT_EQ(tc->indexes.edge_insertion_order[0], 0);
    // Both edges start at 0, so the parent's time decides: 2 for node 4 comes before 3 for node 5.
    EXPECT_EQ(tc->indexes.edge_insertion_order[1], 1);
    EXPECT_EQ(tc->indexes.edge_removal_order[0], 0);
    EXPECT_EQ(tc->indexes.edge_removal_order[1], 1);
}

// Computes the expected order independently, by sorting one key tuple per edge, and compares it
// with the keys read through the index arrays. Keys are compared instead of edge ids, so edges
// with equal keys may come in either order.
TEST(Collection, BuildIndexMatchesSortedKeysOnRandomCollections) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
        Collection tc;
        ASSERT_EQ(rmx_test::random_tables(tc.get(), seed, 8, 12), 0);
        // Odd seeds keep the edges as generated. Even seeds rewrite them into another valid order,
        // which an index build relying on ascending parent ids would get wrong.
        if (seed % 2 == 0) {
            // Parents of equal time listed by descending id (still a valid edge order),
            // and lefts of 0 written as -0.0.
            struct E {
                double left, right;
                rmx_id_t parent, child;
            };
            // The rows are copied out first because the edge table is cleared before they are
            // written back.
            std::vector<E> edges;
            for (rmx_size_t j = 0; j < tc->edges.num_rows; j++) {
                // -0.0 and 0 compare equal but differ in their bits, so an index build that sorted
                // by raw bits would put these edges in the wrong place.
                edges.push_back({tc->edges.left[j] == 0 ? -0.0 : tc->edges.left[j],
                                 tc->edges.right[j], tc->edges.parent[j], tc->edges.child[j]});
            }
            const double *t = tc->nodes.time;
            std::sort(edges.begin(), edges.end(), [t](const E &a, const E &b) {
                // Parent time ascends, then the negated id makes parents of equal time descend:
                // with ids 6 and 7, -7 is less than -6, so 7 comes first. Child and left keep the
                // edges of one parent in order.
                return std::make_tuple(t[a.parent], -a.parent, a.child, a.left) <
                       std::make_tuple(t[b.parent], -b.parent, b.child, b.left);
            });
            // Clears the edges only. The node times that t points to are still needed and stay in
            // place.
            rmx_edge_table_clear(&tc->edges);
            for (const E &e : edges) {
                ASSERT_GE(rmx_edge_table_add_row(&tc->edges, e.left, e.right, e.parent, e.child,
                                                 nullptr, 0),
                          0);
            }
        }
        // Any index made along with the random tables describes the old edge order, so it is
        // rebuilt after the rewrite.
        ASSERT_EQ(rmx_table_collection_build_index(tc.get(), 0), 0);
        // The result must be positive, so both an error code and a plain 0 fail here.
        EXPECT_GT(rmx_table_collection_check_integrity(tc.get(), RMX_CHECK_TREES), 0);
        const rmx_edge_table_t &e = tc->edges;
        const double *time = tc->nodes.time;
        using Key = std::tuple<double, double, rmx_id_t, rmx_id_t>;
        // The expected vectors start out in edge id order, so that they can be looked up by id,
        // and are sorted only after that.
        std::vector<Key> ins_expected, rem_expected, ins_got, rem_got;
        for (rmx_size_t j = 0; j < e.num_rows; j++) {
            // Insertion order goes by left end, then the parent's time, parent id and child id,
            // all ascending.
            ins_expected.emplace_back(e.left[j], time[e.parent[j]], e.parent[j], e.child[j]);
            // Descending components as negated values.
            rem_expected.emplace_back(e.right[j], -time[e.parent[j]], -e.parent[j], -e.child[j]);
        }
        // One flag per edge. As num_rows entries are read and none may repeat, each array must be
        // a permutation of the edge ids.
        std::vector<bool> seen_ins(e.num_rows), seen_rem(e.num_rows);
        for (rmx_size_t k = 0; k < e.num_rows; k++) {
            rmx_id_t a = tc->indexes.edge_insertion_order[k];
            rmx_id_t b = tc->indexes.edge_removal_order[k];
            ASSERT_FALSE(seen_ins[a]);
            ASSERT_FALSE(seen_rem[b]);
            seen_ins[a] = seen_rem[b] = true;
            // The lookup works by edge id, so it must happen before the sort below rearranges the
            // expected keys.
            ins_got.push_back(ins_expected[a]);
            rem_got.push_back(rem_expected[b]);
        }
        std::sort(ins_expected.begin(), ins_expected.end());
        // Negated components turn an ascending sort into a descending one. Of two edges ending at
        // 5 with parent times 3 and 2, the keys hold -3 and -2, so the older parent's edge is
        // removed first.
        std::sort(rem_expected.begin(), rem_expected.end());
        EXPECT_EQ(ins_got, ins_expected) << seed;
        EXPECT_EQ(rem_got, rem_expected) << seed;
    }
}

TEST(Collection, BuildIndexRefusals) {
    // A new collection has sequence length 0, which is enough to refuse the build although there
    // are no edges to index.
    Collection fresh;
    EXPECT_EQ(rmx_table_collection_build_index(fresh.get(), 0), RMX_ERR_BAD_SEQUENCE_LENGTH);
    EXPECT_FALSE(rmx_table_collection_has_index(fresh.get()));

    Collection empty;
    empty->sequence_length = 1;
    EXPECT_EQ(rmx_table_collection_build_index(empty.get(), 0), 0);
    // With no edges the index is empty but present. The number of edges is 0 here and in the fresh
    // collection alike, so the count cannot be what tells the two apart.
    EXPECT_TRUE(rmx_table_collection_has_index(empty.get()));

    // Edges listed child-first (younger parent after the older one).
    Collection unsorted;
    unsorted->sequence_length = 1;
    // Nodes 0, 1 and 2 have times 0, 1 and 2. The first edge has parent 2 and the second parent 1,
    // so parent time falls from 2 to 1 and the build is refused.
    rmx_node_table_add_row(&unsorted->nodes, 0, 0, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&unsorted->nodes, 0, 1, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_node_table_add_row(&unsorted->nodes, 0, 2, RMX_NULL, RMX_NULL, nullptr, 0);
    rmx_edge_table_add_row(&unsorted->edges, 0, 1, 2, 1, nullptr, 0);
    rmx_edge_table_add_row(&unsorted->edges, 0, 1, 1, 0, nullptr, 0);
    EXPECT_EQ(rmx_table_collection_build_index(unsorted.get(), 0),
              RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME);
    // A refused build must not leave a partial index behind.
    EXPECT_FALSE(rmx_table_collection_has_index(unsorted.get()));
}

TEST(Collection, SetTakesetHasDropIndex) {
    Collection tc;
    build_small(tc.get());
    // Both arrays are the reverse of what build_index would give for build_small, where insertion
    // goes by ascending and removal by descending child. set_indexes therefore stores what it is
    // given and does not check the order.
    const rmx_id_t ins[] = {1, 0};
    const rmx_id_t rem[] = {0, 1};
    ASSERT_EQ(rmx_table_collection_set_indexes(tc.get(), ins, rem), 0);
    EXPECT_TRUE(rmx_table_collection_has_index(tc.get()));
    EXPECT_EQ(tc->indexes.edge_insertion_order[0], 1);
    // set_indexes copies the arrays, so the caller keeps its own.
    EXPECT_NE(tc->indexes.edge_insertion_order, ins);

    // Another edge makes the indexes stale.
    rmx_node_table_add_row(&tc->nodes, 0, 2, RMX_NULL, RMX_NULL, nullptr, 0);
    // The third edge leaves the index covering 2 of 3 edges, which has_index reports as no index.
    rmx_edge_table_add_row(&tc->edges, 0, 10, 3, 2, nullptr, 0);
    EXPECT_FALSE(rmx_table_collection_has_index(tc.get()));

    // No length is passed to takeset_indexes: it takes the number of edges from the table, so each
    // array must hold one id per edge, 3 here.
    rmx_id_t *a = static_cast<rmx_id_t *>(rmx_malloc(3 * sizeof(rmx_id_t)));
    rmx_id_t *b = static_cast<rmx_id_t *>(rmx_malloc(3 * sizeof(rmx_id_t)));
    // Both arrays are required. A refused call does not take ownership, which is why a and b can
    // still be used below.
    EXPECT_EQ(rmx_table_collection_takeset_indexes(tc.get(), a, nullptr), RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(rmx_table_collection_takeset_indexes(tc.get(), nullptr, b), RMX_ERR_BAD_PARAM_VALUE);
    for (int j = 0; j < 3; j++) {
        a[j] = b[j] = j;
    }
    ASSERT_EQ(rmx_table_collection_takeset_indexes(tc.get(), a, b), 0);
    // The array itself was adopted, so from here on the collection owns a and b and the test must
    // not free them.
    EXPECT_EQ(tc->indexes.edge_insertion_order, a);
    EXPECT_EQ(tc->indexes.num_edges, 3u);
    EXPECT_TRUE(rmx_table_collection_has_index(tc.get()));

    EXPECT_EQ(rmx_table_collection_drop_index(tc.get()), 0);
    EXPECT_FALSE(rmx_table_collection_has_index(tc.get()));
    // Dropping also resets the pointers and the count, so nothing refers to the released arrays.
    EXPECT_EQ(tc->indexes.edge_insertion_order, nullptr);
    EXPECT_EQ(tc->indexes.num_edges, 0u);
}

// ------------------------------------------------------------------ bookmarks

TEST(Collection, RecordAndTruncate) {
    // Takes a bookmark of the row counts and truncates to it, then to half of it, then to an
    // impossible one. Each step works on what the one before left.
    Collection tc;
    ASSERT_EQ(rmx_test::random_tables(tc.get(), 7, 6, 5), 0);
    rmx_bookmark_t all;
    ASSERT_EQ(rmx_table_collection_record_num_rows(tc.get(), &all), 0);
    EXPECT_EQ(all.nodes, tc->nodes.num_rows);
    EXPECT_EQ(all.provenances, tc->provenances.num_rows);

    // Truncating to the current counts changes nothing but the indexes.
    Collection before(Collection::Uninitialised{});
    // The copy is taken before truncating, to have something to compare with.
    ASSERT_EQ(rmx_table_collection_copy(tc.get(), before.get(), 0), 0);
    ASSERT_EQ(rmx_table_collection_truncate(tc.get(), &all), 0);
    EXPECT_TRUE(rmx_table_collection_equals(tc.get(), before.get(), 0));
    EXPECT_FALSE(rmx_table_collection_has_index(tc.get()));

    // Each count is halved by integer division, so 5 rows become 2. The tables are cut
    // independently, and truncate does not object to ids that point at removed rows.
    rmx_bookmark_t half = all;
    half.individuals /= 2;
    half.nodes /= 2;
    half.edges /= 2;
    half.migrations /= 2;
    half.sites /= 2;
    half.mutations /= 2;
    half.populations /= 2;
    half.provenances /= 2;
    ASSERT_EQ(rmx_table_collection_truncate(tc.get(), &half), 0);
    rmx_bookmark_t now;
    rmx_table_collection_record_num_rows(tc.get(), &now);
    EXPECT_EQ(0, std::memcmp(&now, &half, sizeof(now)));

    // A node count beyond the table fails after the individuals were truncated.
    rmx_bookmark_t bad = now;
    // Individuals and edges both ask for 0 rows, while nodes ask for one more than exist. The
    // tables on either side of the failing one show how far the call got.
    bad.individuals = 0;
    bad.nodes = now.nodes + 1;
    bad.edges = 0;
    EXPECT_EQ(rmx_table_collection_truncate(tc.get(), &bad), RMX_ERR_BAD_TABLE_POSITION);
    // Nothing is rolled back: individuals are already empty, nodes are unchanged and edges were
    // not reached. After such an error the caller holds a partly truncated collection.
    EXPECT_EQ(tc->individuals.num_rows, 0u);
    EXPECT_EQ(tc->nodes.num_rows, now.nodes);
    EXPECT_EQ(tc->edges.num_rows, now.edges);
}

TEST(Collection, ClearOptions) {
    struct Case {
        // Passed to clear; the three fields after it say what is expected to survive.
        rmx_flags_t options;
        bool provenances_kept;
        bool schemas_kept;
        bool ts_metadata_kept;
    };
    // Options 0, then each option alone, then all three together, so that an option affecting more
    // than its own part shows up.
    const Case cases[] = {
        {0, true, true, true},
        {RMX_CLEAR_PROVENANCE, false, true, true},
        {RMX_CLEAR_METADATA_SCHEMAS, true, false, true},
        {RMX_CLEAR_TS_METADATA_AND_SCHEMA, true, true, false},
        {RMX_CLEAR_PROVENANCE | RMX_CLEAR_METADATA_SCHEMAS | RMX_CLEAR_TS_METADATA_AND_SCHEMA,
         false, false, false},
    };
    for (const Case &c : cases) {
        Collection tc;
        ASSERT_EQ(rmx_test::random_tables(tc.get(), 3, 5, 4), 0);
        // Adds a uuid so that the check at the end can show clear leaves it in place.
        tc->file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
        rmx_generate_uuid(tc->file_uuid, 0);
        const rmx_size_t provenances = tc->provenances.num_rows;
        // Without any provenance rows, kept and cleared would look the same.
        ASSERT_GT(provenances, 0u);
        ASSERT_EQ(rmx_table_collection_clear(tc.get(), c.options), 0);
        EXPECT_EQ(tc->nodes.num_rows, 0u);
        EXPECT_EQ(tc->edges.num_rows, 0u);
        EXPECT_EQ(tc->individuals.num_rows, 0u);
        EXPECT_EQ(tc->migrations.num_rows, 0u);
        EXPECT_EQ(tc->sites.num_rows, 0u);
        EXPECT_EQ(tc->mutations.num_rows, 0u);
        EXPECT_EQ(tc->populations.num_rows, 0u);
        EXPECT_EQ(tc->provenances.num_rows, c.provenances_kept ? provenances : 0u);
        // The seven tables listed here share one expectation: their schemas are kept or cleared
        // together.
        const rmx_size_t schema_lengths[] = {
            tc->individuals.metadata_schema_length, tc->nodes.metadata_schema_length,
            tc->edges.metadata_schema_length,       tc->migrations.metadata_schema_length,
            tc->sites.metadata_schema_length,       tc->mutations.metadata_schema_length,
            tc->populations.metadata_schema_length};
        for (rmx_size_t length : schema_lengths) {
            // With schemas kept every length must be above 0, so the random tables have to give
            // each of these tables a schema.
            EXPECT_EQ(length > 0, c.schemas_kept) << c.options;
        }
        EXPECT_EQ(tc->metadata_length > 0, c.ts_metadata_kept);
        EXPECT_EQ(tc->metadata_schema_length > 0, c.ts_metadata_kept);
        // Never touched by clear.
        EXPECT_EQ(tc->sequence_length, 100);
        EXPECT_EQ(bytes(tc->time_units, tc->time_units_length), "generations");
        EXPECT_NE(tc->file_uuid, nullptr);
        EXPECT_TRUE(rmx_table_collection_has_reference_sequence(tc.get()));
        // The index goes in every case, whatever the options, since the edges it described are
        // gone.
        EXPECT_FALSE(rmx_table_collection_has_index(tc.get()));
    }
}

TEST(Collection, PrintState) {
    Collection tc;
    ASSERT_EQ(rmx_test::random_tables(tc.get(), 2, 4, 3), 0);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    rmx_table_collection_print_state(tc.get(), f);
    // After writing, the file position equals the number of bytes written, which gives the size of
    // the buffer to read back into.
    long size = std::ftell(f);
    std::rewind(f);
    std::string text(static_cast<size_t>(size), '\0');
    ASSERT_EQ(std::fread(&text[0], 1, text.size(), f), text.size());
    std::fclose(f);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with these lines.
    EXPECT_EQ(text.rfind("Table collection state\nsequence_length = 100.000000\n", 0), 0u);
    EXPECT_NE(text.find("#time_units#\ngenerations\n#end#time_units\n"), std::string::npos);
    EXPECT_NE(text.find("#metadata#\n{\"name\":\"random\"}\n#end#metadata\n"), std::string::npos);
}

// ------------------------------------------------------------------ allocation failures

TEST(Collection, CopyAndBuildIndexUnderAllocationFailures) {
    // Makes the first allocation fail, then the second and so on, until a run needs fewer than n
    // allocations. This reaches every allocation made by the copy and then by the index build.
    Collection src;
    ASSERT_EQ(rmx_test::random_tables(src.get(), 11, 6, 6), 0);
    src->file_uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
    rmx_generate_uuid(src->file_uuid, 0);
    // The loop has no limit of its own. It ends at the first n that is never reached, and that run
    // must succeed completely.
    for (int64_t n = 1;; n++) {
        // A new dest for each n keeps a half-made copy from one round out of the next.
        Collection dest(Collection::Uninitialised{});
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_copy(src.get(), dest.get(), RMX_COPY_FILE_UUID);
        // The result is read before the fault is switched off with 0. Switching it off keeps the
        // checks and the next round's setup from failing by accident.
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            EXPECT_TRUE(rmx_table_collection_equals(src.get(), dest.get(), 0));
            EXPECT_STREQ(dest->file_uuid, src->file_uuid);
            break;
        }
        // An allocation that failed must be reported. A return of 0 here would mean that the copy
        // went on without some of its data.
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
    }
    // Works on the same src in every round, so a failed build must leave the collection in a state
    // from which the next build can start.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_build_index(src.get(), 0);
        bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            // Checking the trees confirms that the index from the last, undisturbed build is
            // usable after all the failed attempts.
            EXPECT_EQ(rmx_table_collection_check_integrity(src.get(), RMX_CHECK_TREES) > 0, true);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << n;
    }
}

} // namespace
