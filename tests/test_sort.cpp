// The table sorter: shuffled collections sort back to the original, bookmarks, metadata laid
// out after the bookmark, mutation keys and loops, hooks, individual orders, allocation
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "colvault/fault.h"
#include "ramix/tables/sort.h"
#include "ramix/tables.h"
#include "support/random_trees_gen.h"
#include "support/owned_tables.h"
#include "sim/simulator.h"

namespace {

using Tables = rmx_test::Collection;

// The length comes from the next offset, not from a terminator, so empty rows work and the text is
// copied out before the table can change.
std::string ragged(const char *data, const rmx_size_t *offset, rmx_size_t j) {
    return std::string(data + offset[j], offset[j + 1] - offset[j]);
}

// Lengths run from 0 to max_length inclusive. The empty strings matter, because they give
// neighbouring rows equal offsets.
std::string random_bytes(std::mt19937_64 &rng, size_t max_length) {
    std::string s(rng() % (max_length + 1), ' ');
    for (char &c : s) {
        c = static_cast<char>('a' + rng() % 26);
    }
    return s;
}

// Rebuilds every table of `tc` with its rows in a random order, renumbering references to
// sites and mutations; edge, site, mutation and migration metadata travel with their rows.
void shuffle_rows(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    // The result lists old row ids in their new order: p[k] is the old row that ends up at
    // position k. References need the inverse map, from old id to new.
    auto permutation = [&](rmx_size_t n) {
        std::vector<rmx_id_t> p(n);
        std::iota(p.begin(), p.end(), 0);
        std::shuffle(p.begin(), p.end(), rng);
        return p;
    };
    // The rows are read back from this copy while the tables of tc are cleared and refilled.
    Tables old;
    ASSERT_EQ(old.copy_from(*tc), 0);
    const rmx_table_collection_t &o = old.tc;
    // The index describes the old order of the edges and would be stale once they are shuffled.
    rmx_table_collection_drop_index(tc);

    rmx_edge_table_clear(&tc->edges);
    // Node ids in the edges are copied as they are, since the node table keeps its order.
    for (rmx_id_t j : permutation(o.edges.num_rows)) {
        const std::string md = ragged(o.edges.metadata, o.edges.metadata_offset, j);
        ASSERT_GE(rmx_edge_table_add_row(&tc->edges, o.edges.left[j], o.edges.right[j],
                                         o.edges.parent[j], o.edges.child[j], md.data(), md.size()),
                  0);
    }
    rmx_migration_table_clear(&tc->migrations);
    const rmx_migration_table_t &om = o.migrations;
    for (rmx_id_t j : permutation(om.num_rows)) {
        const std::string md = ragged(om.metadata, om.metadata_offset, j);
        ASSERT_GE(rmx_migration_table_add_row(&tc->migrations, om.left[j], om.right[j], om.node[j],
                                              om.source[j], om.dest[j], om.time[j], md.data(),
                                              md.size()),
                  0);
    }
    // Sites go before mutations, because a mutation row can only be written once the new id of its
    // site is known.
    const std::vector<rmx_id_t> site_order = permutation(o.sites.num_rows);
    std::vector<rmx_id_t> new_site(o.sites.num_rows);
    rmx_site_table_clear(&tc->sites);
    for (rmx_id_t j : site_order) {
        const std::string a = ragged(o.sites.ancestral_state, o.sites.ancestral_state_offset, j);
        const std::string md = ragged(o.sites.metadata, o.sites.metadata_offset, j);
        // The id returned by the append is the new position of old site j, which fills the inverse
        // map as the rows go in.
        new_site[j] = rmx_site_table_add_row(&tc->sites, o.sites.position[j], a.data(), a.size(),
                                             md.data(), md.size());
    }
    const rmx_mutation_table_t &mu = o.mutations;
    const std::vector<rmx_id_t> mutation_order = permutation(mu.num_rows);
    std::vector<rmx_id_t> new_mutation(mu.num_rows);
    // A shuffled child may be written before its parent, so the whole map is worked out in
    // advance. An order of {2, 0, 1} gives new ids 1, 2 and 0 for old rows 0, 1 and 2.
    for (size_t k = 0; k < mutation_order.size(); k++) {
        new_mutation[mutation_order[k]] = static_cast<rmx_id_t>(k);
    }
    rmx_mutation_table_clear(&tc->mutations);
    for (rmx_id_t j : mutation_order) {
        const std::string d = ragged(mu.derived_state, mu.derived_state_offset, j);
        const std::string md = ragged(mu.metadata, mu.metadata_offset, j);
        // A missing parent is passed through unchanged; using RMX_NULL as an index into the map
        // would read outside it.
        ASSERT_GE(rmx_mutation_table_add_row(&tc->mutations, new_site[mu.site[j]], mu.node[j],
                                             mu.parent[j] == RMX_NULL ? RMX_NULL
                                                                      : new_mutation[mu.parent[j]],
                                             mu.time[j], d.data(), d.size(), md.data(), md.size()),
                  0);
    }
}

// Metadata on edges, sites and mutations, and a few migrations, so that every ragged column
// the sorter moves has something in it.
void decorate(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    // Keeps the undecorated rows readable after the edges are cleared and while the site rows are
    // rewritten.
    Tables plain;
    ASSERT_EQ(plain.copy_from(*tc), 0);
    rmx_edge_table_clear(&tc->edges);
    const rmx_edge_table_t &e = plain.tc.edges;
    for (rmx_size_t j = 0; j < e.num_rows; j++) {
        const std::string md = random_bytes(rng, 5);
        ASSERT_GE(rmx_edge_table_add_row(&tc->edges, e.left[j], e.right[j], e.parent[j], e.child[j],
                                         md.data(), md.size()),
                  0);
    }
    for (rmx_size_t j = 0; j < tc->sites.num_rows; j++) {
        const std::string md = random_bytes(rng, 3);
        // The ancestral state is taken from the copy, not from tc, because the update rewrites the
        // very column such a pointer would point into.
        ASSERT_EQ(rmx_site_table_update_row(
                      &tc->sites, static_cast<rmx_id_t>(j), tc->sites.position[j],
                      plain.tc.sites.ancestral_state + plain.tc.sites.ancestral_state_offset[j],
                      plain.tc.sites.ancestral_state_offset[j + 1] -
                          plain.tc.sites.ancestral_state_offset[j],
                      md.data(), md.size()),
                  0);
    }
    // The migrations below name population 0 as source and destination, so that row has to exist.
    // A population appended to an empty table gets id 0, which is what the call must return.
    if (tc->populations.num_rows == 0) {
        ASSERT_EQ(rmx_population_table_add_row(&tc->populations, nullptr, 0), 0);
    }
    for (int j = 0; j < 12; j++) {
        const std::string md = random_bytes(rng, 4);
        const double left = static_cast<double>(rng() % 10);
        // The right end is at most 9 + 1 + 4 = 14, inside the sequence lengths of 30 and 60 used
        // by the callers. The j * 0.001 term makes all twelve times distinct, so time alone fixes
        // the order and the sorted table is unique.
        ASSERT_GE(rmx_migration_table_add_row(
                      &tc->migrations, left, left + 1 + static_cast<double>(rng() % 5),
                      static_cast<rmx_id_t>(rng() % tc->nodes.num_rows), 0, 0,
                      static_cast<double>(rng() % 4) + j * 0.001, md.data(), md.size()),
                  0);
    }
}

TEST(Sort, ShuffledSimulationsSortBackToTheOriginal) {
    std::mt19937_64 rng(3);
    for (uint64_t seed = 1; seed <= 15; seed++) {
        // Odd seeds use finite sites and even seeds infinite sites, with 6 to 20 samples. The
        // generator for metadata and shuffles is shared by all rounds, so each round sees
        // different draws, yet the whole test repeats exactly.
        sim::CoalescentParams p;
        p.num_samples = 5 + static_cast<uint32_t>(seed);
        p.sequence_length = 60;
        p.recombination_rate = 0.04;
        p.mutation_rate = 0.1;
        p.seed = seed;
        p.finite_sites = seed % 2 == 1;
        p.discrete_genome = true;
        Tables expected;
        ASSERT_EQ(sim::coalescent(p, &expected.tc), 0);
        decorate(&expected.tc, rng);
        // Migrations were added in no order; everything else is sorted already and must not
        // move, but the indexes go.
        Tables once;
        ASSERT_EQ(once.copy_from(expected.tc), 0);
        // The index is built only so that its disappearance after the sort can be observed.
        ASSERT_EQ(rmx_table_collection_build_index(&once.tc, 0), 0);
        ASSERT_EQ(rmx_table_collection_sort(&once.tc, nullptr, 0), 0);
        EXPECT_FALSE(rmx_table_collection_has_index(&once.tc));
        // Sorting has reordered the migrations, so the collections cannot be compared whole. The
        // flag leaves the tables out of this check, and the three tables that must not have moved
        // are compared one by one.
        EXPECT_TRUE(rmx_table_collection_equals(&once.tc, &expected.tc, RMX_CMP_IGNORE_TABLES));
        EXPECT_TRUE(rmx_edge_table_equals(&once.tc.edges, &expected.tc.edges, 0));
        EXPECT_TRUE(rmx_site_table_equals(&once.tc.sites, &expected.tc.sites, 0));
        EXPECT_TRUE(rmx_mutation_table_equals(&once.tc.mutations, &expected.tc.mutations, 0));
        for (rmx_size_t j = 1; j < once.tc.migrations.num_rows; j++) {
            EXPECT_LE(once.tc.migrations.time[j - 1], once.tc.migrations.time[j]);
        }

        // From here on the fully sorted copy is the reference. Each repetition draws a new shuffle
        // of it.
        for (int rep = 0; rep < 3; rep++) {
            Tables shuffled;
            ASSERT_EQ(shuffled.copy_from(once.tc), 0);
            shuffle_rows(&shuffled.tc, rng);
            ASSERT_EQ(rmx_table_collection_sort(&shuffled.tc, nullptr, 0), 0);
            // Exact equality covers ids, references and the layout of the metadata. It is tested
            // before the index is built, since the reference lost its own index when it was
            // sorted.
            EXPECT_TRUE(rmx_table_collection_equals(&shuffled.tc, &once.tc, 0)) << "seed " << seed;
            ASSERT_EQ(rmx_table_collection_build_index(&shuffled.tc, 0), 0);
            EXPECT_GE(rmx_table_collection_check_integrity(
                          &shuffled.tc, RMX_CHECK_MUTATION_PARENTS | RMX_CHECK_MIGRATION_ORDERING),
                      1);
        }
    }
}

// Genealogies whose node ids are not in time order and whose mutations may have unknown
// times: rows equal in every key may come back in any order, so mutations are compared as
// multisets and must satisfy every ordering and parent check.
TEST(Sort, ShuffledAwkwardGenealogiesSortToAValidEquivalent) {
    std::mt19937_64 rng(5);
    for (uint64_t seed = 1; seed <= 40; seed++) {
        // The two options have periods of 2 and 3 in the seed, so any six consecutive seeds cover
        // all four combinations.
        rmx_test::RandomTreesOptions o;
        o.seed = seed;
        o.known_mutation_times = seed % 2 == 0;
        o.integer_times = seed % 3 == 0;
        Tables original;
        ASSERT_EQ(rmx_test::random_trees(o, &original.tc), 0);
        Tables shuffled;
        ASSERT_EQ(shuffled.copy_from(original.tc), 0);
        shuffle_rows(&shuffled.tc, rng);
        ASSERT_EQ(rmx_table_collection_sort(&shuffled.tc, nullptr, 0), 0);
        // Edges and sites must come back in exactly the original order; only the mutations get the
        // looser comparison below.
        EXPECT_TRUE(rmx_edge_table_equals(&shuffled.tc.edges, &original.tc.edges, 0));
        EXPECT_TRUE(rmx_site_table_equals(&shuffled.tc.sites, &original.tc.sites, 0));
        // The parent column is left out because its values are row ids, which differ when tied
        // rows change places. The integrity check on mutation parents covers it instead.
        auto rows = [](const rmx_table_collection_t &tc) {
            const rmx_mutation_table_t &m = tc.mutations;
            std::vector<std::tuple<rmx_id_t, rmx_id_t, uint64_t, std::string>> r;
            for (rmx_size_t j = 0; j < m.num_rows; j++) {
                uint64_t bits;
                // Times are compared by their bits, so a value that is not equal to itself as a
                // double, such as a NaN, still matches its copy.
                std::memcpy(&bits, &m.time[j], sizeof(bits));
                r.emplace_back(m.site[j], m.node[j], bits,
                               ragged(m.derived_state, m.derived_state_offset, j));
            }
            std::sort(r.begin(), r.end());
            return r;
        };
        EXPECT_EQ(rows(shuffled.tc), rows(original.tc));
        ASSERT_EQ(rmx_table_collection_build_index(&shuffled.tc, 0), 0);
        EXPECT_GE(rmx_table_collection_check_integrity(&shuffled.tc, RMX_CHECK_MUTATION_PARENTS), 1)
            << "seed " << seed;
    }
}

// Small hand-made collection: nodes 0-3 at times 0, 0, 1, 2; four sites; no mutations.
struct Small {
    Tables t;
    // The nodes carry no sample flag, and their ids matter to the tests: ages grow with the id
    // except for the tie between nodes 0 and 1.
    Small() {
        t.tc.sequence_length = 10;
        for (double time : {0.0, 0.0, 1.0, 2.0}) {
            rmx_node_table_add_row(&t.tc.nodes, 0, time, RMX_NULL, RMX_NULL, nullptr, 0);
        }
    }
    // The parent comes before the child, as in the edge table, so edge(0, 10, 3, 2, md) puts node
    // 2 below node 3.
    void edge(double l, double r, rmx_id_t p, rmx_id_t c, const std::string &md) {
        ASSERT_GE(rmx_edge_table_add_row(&t.tc.edges, l, r, p, c, md.data(), md.size()), 0);
    }
    // Rows are appended as given, in whatever order of position the test wants; the returned id is
    // the row number before sorting.
    rmx_id_t site(double x) { return rmx_site_table_add_row(&t.tc.sites, x, "A", 1, nullptr, 0); }
    // The parent is not looked up here, so a test can name a row it has yet to add or build a loop
    // on purpose.
    rmx_id_t mutation(rmx_id_t site, rmx_id_t node, rmx_id_t parent, double time,
                      const std::string &state) {
        return rmx_mutation_table_add_row(&t.tc.mutations, site, node, parent, time, state.data(),
                                          state.size(), nullptr, 0);
    }
};

TEST(Sort, EdgeBookmarkKeepsThePrefixAndLaysMetadataOutAfterIt) {
    Small s;
    s.edge(0, 10, 3, 2, "first"); // kept in place: before the bookmark
    s.edge(0, 5, 2, 1, "");       // kept in place even though it sorts before row 0
    s.edge(5, 10, 3, 1, "ccc");
    s.edge(0, 10, 2, 0, "aa");
    s.edge(0, 5, 3, 1, "b");
    // Zero means that a table is sorted from its first row, so the bookmark has to be cleared
    // before single fields are set.
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    start.edges = 2;
    // Edges are ordered by the time of the parent, then parent, child and left. Of the last three
    // rows, parent 2 at time 1 comes first; the two rows for parent 3 and child 1 follow by left,
    // 0 before 5.
    ASSERT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), 0);
    const rmx_edge_table_t &e = s.t.tc.edges;
    const std::vector<rmx_id_t> parent(e.parent, e.parent + 5);
    const std::vector<rmx_id_t> child(e.child, e.child + 5);
    const std::vector<double> left(e.left, e.left + 5);
    EXPECT_EQ(parent, (std::vector<rmx_id_t>{3, 2, 2, 3, 3}));
    EXPECT_EQ(child, (std::vector<rmx_id_t>{2, 1, 0, 1, 1}));
    EXPECT_EQ(left, (std::vector<double>{0, 0, 0, 0, 5}));
    // Five rows have six offsets. The lengths 5, 0, 2, 1 and 3 add up to the values expected, with
    // the empty row repeating the 5 before it.
    const std::vector<rmx_size_t> offsets(e.metadata_offset, e.metadata_offset + 6);
    EXPECT_EQ(offsets, (std::vector<rmx_size_t>{0, 5, 5, 7, 8, 11}));
    EXPECT_EQ(std::string(e.metadata, e.metadata_length), "firstaabccc");

    // A bookmark at the end sorts nothing; beyond it is refused before anything changes.
    start.edges = 5;
    ASSERT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), 0);
    // The vector was copied before this second sort, while e still points at the live table, so
    // the comparison does detect a change.
    EXPECT_EQ(std::vector<rmx_id_t>(e.parent, e.parent + 5), parent);
    // There are five edges and no migrations, so both fields are beyond the end. The edge error is
    // the one reported; once that field is back at 0, the migration error shows.
    start.edges = 6;
    start.migrations = 1;
    EXPECT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), RMX_ERR_EDGE_OUT_OF_BOUNDS);
    start.edges = 0;
    EXPECT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), RMX_ERR_MIGRATION_OUT_OF_BOUNDS);
}

TEST(Sort, EdgesWithoutAMetadataColumn) {
    Tables t;
    // The wrapper starts out with an initialised collection, so that one is released before the
    // same storage is set up again without the edge metadata column.
    rmx_table_collection_free(&t.tc);
    ASSERT_EQ(rmx_table_collection_init(&t.tc, RMX_TC_NO_EDGE_METADATA), 0);
    t.tc.sequence_length = 10;
    for (double time : {0.0, 0.0, 1.0, 2.0}) {
        ASSERT_GE(rmx_node_table_add_row(&t.tc.nodes, 0, time, RMX_NULL, RMX_NULL, nullptr, 0), 0);
    }
    const rmx_id_t rows[][2] = {{3, 2}, {3, 1}, {2, 1}, {2, 0}};
    for (const auto &r : rows) {
        ASSERT_GE(rmx_edge_table_add_row(&t.tc.edges, 0, 10, r[0], r[1], nullptr, 0), 0);
    }
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    // Row 0, with parent 3 and child 2, stays. The other three sort to (2, 0), (2, 1) and (3, 1),
    // as parent 2 is younger than parent 3.
    start.edges = 1;
    ASSERT_EQ(rmx_table_collection_sort(&t.tc, &start, 0), 0);
    const rmx_edge_table_t &e = t.tc.edges;
    EXPECT_EQ(std::vector<rmx_id_t>(e.parent, e.parent + 4), (std::vector<rmx_id_t>{3, 2, 2, 3}));
    EXPECT_EQ(std::vector<rmx_id_t>(e.child, e.child + 4), (std::vector<rmx_id_t>{2, 0, 1, 1}));
    // The column must still be absent after sorting: the sorter may neither read it nor create it.
    EXPECT_EQ(e.metadata_offset, nullptr);
}

TEST(Sort, MigrationKeysAndBookmark) {
    // Rows after the bookmark differ in one key at a time, from the last key to the first:
    // node, left, dest, source, time. Their metadata names the order they must come out in.
    Small s;
    // The rows use populations 0 and 1, and both must exist for the references to be valid.
    for (int j = 0; j < 2; j++) {
        ASSERT_GE(rmx_population_table_add_row(&s.t.tc.populations, nullptr, 0), 0);
    }
    struct Row {
        double left, right;
        rmx_id_t node, source, dest;
        double time;
        const char *md;
    };
    // The texts differ in length, so a mistake in the offsets shows up in the joined metadata. Row
    // "d" has the highest node id but precedes "ee" because its left, 1 against 2, is compared
    // before the node.
    const Row rows[] = {
        {0, 10, 3, 1, 1, 9.0, "kept"}, // before the bookmark, although it sorts last
        {2, 10, 1, 1, 1, 5.0, "f"},    {2, 10, 0, 1, 1, 5.0, "ee"}, {1, 10, 3, 1, 1, 5.0, "d"},
        {0, 10, 3, 1, 1, 5.0, "ccc"},  {0, 10, 3, 1, 0, 5.0, "b"},  {0, 10, 3, 0, 1, 5.0, "a"},
        {0, 10, 3, 1, 1, 4.0, "@"},
    };
    for (const Row &r : rows) {
        ASSERT_GE(rmx_migration_table_add_row(&s.t.tc.migrations, r.left, r.right, r.node, r.source,
                                              r.dest, r.time, r.md, std::strlen(r.md)),
                  0);
    }
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    start.migrations = 1;
    ASSERT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), 0);
    const rmx_migration_table_t &m = s.t.tc.migrations;
    EXPECT_EQ(std::string(m.metadata, m.metadata_length), "kept@abcccdeef");
    const char *expected[] = {"kept", "@", "a", "b", "ccc", "d", "ee", "f"};
    for (rmx_size_t j = 0; j < 8; j++) {
        const std::string md = ragged(m.metadata, m.metadata_offset, j);
        EXPECT_EQ(md, expected[j]) << j;
        // The text is unique to each row, so it leads back to the input row and shows that all
        // columns moved together.
        const Row *r = std::find_if(std::begin(rows), std::end(rows),
                                    [&](const Row &x) { return md == x.md; });
        EXPECT_EQ(m.left[j], r->left);
        EXPECT_EQ(m.right[j], r->right);
        EXPECT_EQ(m.node[j], r->node);
        EXPECT_EQ(m.source[j], r->source);
        EXPECT_EQ(m.dest[j], r->dest);
        EXPECT_EQ(m.time[j], r->time);
    }
}

TEST(Sort, SiteAndMutationBookmarksAreAllOrNothing) {
    Small s;
    s.edge(0, 10, 2, 0, "");
    // The sites are added in descending position, so a collection that was left alone starts at 7
    // and a sorted one at 3.
    const rmx_id_t a = s.site(7);
    const rmx_id_t b = s.site(3);
    s.mutation(a, 0, RMX_NULL, 0.5, "C");
    s.mutation(b, 0, RMX_NULL, 0.5, "G");
    Tables before;
    ASSERT_EQ(before.copy_from(s.t.tc), 0);
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    struct Case {
        rmx_size_t sites, mutations;
        int result;
        bool sorted;
    };
    // Sites and mutations refer to each other, so they are either both skipped, with each bookmark
    // at the end of its table, or both sorted from 0. Anything between the two is refused.
    const Case cases[] = {
        {2, 2, 0, false},
        {0, 2, RMX_ERR_SORT_OFFSET_NOT_SUPPORTED, false},
        {1, 0, RMX_ERR_SORT_OFFSET_NOT_SUPPORTED, false},
        {2, 1, RMX_ERR_SORT_OFFSET_NOT_SUPPORTED, false},
        {0, 0, 0, true},
    };
    for (const Case &c : cases) {
        Tables t;
        ASSERT_EQ(t.copy_from(before.tc), 0);
        ASSERT_EQ(rmx_table_collection_build_index(&t.tc, 0), 0);
        start.sites = c.sites;
        start.mutations = c.mutations;
        EXPECT_EQ(rmx_table_collection_sort(&t.tc, &start, 0), c.result);
        // A refused bookmark leaves even the indexes alone.
        EXPECT_EQ(rmx_table_collection_has_index(&t.tc), c.result != 0);
        EXPECT_EQ(t.tc.sites.position[0], c.sorted ? 3.0 : 7.0);
        // This reads 0 in both outcomes, because a is row 0 and the site at position 3 becomes row
        // 0 when sorted. The position and the derived state are what tell the outcomes apart.
        EXPECT_EQ(t.tc.mutations.site[0], c.sorted ? 0 : a);
        EXPECT_EQ(t.tc.mutations.derived_state[0], c.sorted ? 'G' : 'C');
    }
}

TEST(Sort, MutationKeysWithUnknownTimes) {
    // One site; node 3 is older than node 2. Unknown times fall back to node time, then the
    // number of descendant mutations, node, and old id.
    Small s;
    s.edge(0, 10, 2, 0, "");
    s.edge(0, 10, 3, 2, "");
    const rmx_id_t x = s.site(1);
    const double U = RMX_UNKNOWN_TIME;
    s.mutation(x, 0, RMX_NULL, U, "0"); // 0
    s.mutation(x, 2, RMX_NULL, U, "1"); // 1
    s.mutation(x, 3, RMX_NULL, U, "2"); // 2
    // The parent is a row that does not exist yet. The sorter must accept a parent stored after
    // its child and renumber the reference.
    s.mutation(x, 0, 5, U, "3");        // 3: below 5
    s.mutation(x, 0, RMX_NULL, U, "4"); // 4
    s.mutation(x, 0, RMX_NULL, U, "5"); // 5: one descendant
    ASSERT_EQ(rmx_table_collection_sort(&s.t.tc, nullptr, 0), 0);
    const rmx_mutation_table_t &m = s.t.tc.mutations;
    // Node 3 is oldest, so mutation 2 leads, then mutation 1 on node 2. Among the four on node 0,
    // mutation 5 wins by its one descendant and 0, 3, 4 keep their old order. Old row 5 is now row
    // 2, which is the parent expected at index 4.
    EXPECT_EQ(std::string(m.derived_state, 6), "215034");
    EXPECT_EQ(std::vector<rmx_id_t>(m.parent, m.parent + 6),
              (std::vector<rmx_id_t>{RMX_NULL, RMX_NULL, RMX_NULL, RMX_NULL, 2, RMX_NULL}));

    // Known times come first by time, whatever the nodes say.
    Small k;
    k.edge(0, 10, 2, 0, "");
    const rmx_id_t y = k.site(1);
    k.mutation(y, 2, RMX_NULL, 1.5, "a");
    k.mutation(y, 0, RMX_NULL, 1.8, "b");
    ASSERT_EQ(rmx_table_collection_sort(&k.t.tc, nullptr, 0), 0);
    // Node times would put "a" first, as node 2 is older than node 0. The larger mutation time,
    // 1.8 against 1.5, puts "b" first.
    EXPECT_EQ(std::string(k.t.tc.mutations.derived_state, 2), "ba");

    // A known and an unknown time at one site (not adjacent, so the base checks pass): the
    // time key is skipped for the pair and the older node comes first, although the known
    // time is the larger one.
    Small mixed;
    mixed.edge(0, 10, 2, 0, "");
    mixed.edge(0, 10, 3, 2, "");
    const rmx_id_t z = mixed.site(1);
    const rmx_id_t w = mixed.site(2);
    mixed.mutation(z, 0, RMX_NULL, 1.5, "k");
    // This row on the second site separates the two mutations on the first one, and it sorts last
    // because the site is the leading key.
    mixed.mutation(w, 0, RMX_NULL, 0.5, "w");
    mixed.mutation(z, 2, RMX_NULL, U, "u");
    ASSERT_EQ(rmx_table_collection_sort(&mixed.t.tc, nullptr, 0), 0);
    EXPECT_EQ(std::string(mixed.t.tc.mutations.derived_state, 3), "ukw");
}

TEST(Sort, KnownAndUnknownTimesAtOneSiteAreSortedSafely) {
    // Not consecutive, so the base checks let them through; the keys are then not an order.
    std::mt19937_64 rng(1);
    for (int rep = 0; rep < 20; rep++) {
        Small s;
        s.edge(0, 10, 2, 0, "");
        s.edge(0, 10, 3, 2, "");
        const rmx_id_t a = s.site(1);
        const rmx_id_t b = s.site(2);
        // Even rows go to the first site and odd rows to the second, so no two consecutive rows
        // share a site.
        for (int j = 0; j < 40; j++) {
            const bool known = rng() % 2 == 0;
            const rmx_id_t node = static_cast<rmx_id_t>(rng() % 3) == 0 ? 0 : 2;
            // Known times run from 1.00 to 1.99. Pairs with an unknown time skip that key, so
            // three rows can rank in a circle, which a standard sort does not allow in its
            // comparison.
            s.mutation(j % 2 == 0 ? a : b, node, RMX_NULL,
                       known ? 1.0 + static_cast<double>(rng() % 100) / 100 : RMX_UNKNOWN_TIME,
                       "T");
        }
        ASSERT_EQ(rmx_table_collection_sort(&s.t.tc, nullptr, 0), 0);
        // Only the site order is asserted, because the site is the one key that stays consistent
        // for every pair of rows.
        for (rmx_size_t j = 1; j < s.t.tc.mutations.num_rows; j++) {
            EXPECT_LE(s.t.tc.mutations.site[j - 1], s.t.tc.mutations.site[j]);
        }
    }
}

TEST(Sort, MutationParentLoopsAreRefused) {
    struct Case {
        std::vector<rmx_id_t> parents;
        int result;
    };
    // Position in each list is the row id. The second case has the loop 1 to 2 to 3 and back to 1
    // with row 0 outside it; a row that is its own parent gets a different error; the last case is
    // a proper tree and must pass.
    const Case cases[] = {
        {{1, 0}, RMX_ERR_MUTATION_PARENT_INCONSISTENT},
        {{RMX_NULL, 2, 3, 1}, RMX_ERR_MUTATION_PARENT_INCONSISTENT},
        {{0}, RMX_ERR_MUTATION_PARENT_EQUAL},
        {{RMX_NULL, 0, 1, 1}, 0},
    };
    for (const Case &c : cases) {
        Small s;
        // All mutations share one site, one node and an unknown time, so the parent links alone
        // decide the result.
        const rmx_id_t x = s.site(1);
        for (rmx_id_t p : c.parents) {
            s.mutation(x, 0, p, RMX_UNKNOWN_TIME, "A");
        }
        EXPECT_EQ(rmx_table_collection_sort(&s.t.tc, nullptr, 0), c.result);
    }
}

TEST(Sort, IntegrityIsCheckedUnlessSkipped) {
    Small s;
    // Node 7 does not exist, as the collection has only nodes 0 to 3. The refused sort must leave
    // the tables as they were.
    s.edge(0, 10, 2, 7, "");
    Tables before;
    ASSERT_EQ(before.copy_from(s.t.tc), 0);
    EXPECT_EQ(rmx_table_collection_sort(&s.t.tc, nullptr, 0), RMX_ERR_NODE_OUT_OF_BOUNDS);
    EXPECT_TRUE(rmx_table_collection_equals(&s.t.tc, &before.tc, 0));
    // The check comes before the bookmark is looked at.
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    // With a single edge this bookmark is out of range too, yet the node error must be the one
    // returned.
    start.edges = 9;
    EXPECT_EQ(rmx_table_collection_sort(&s.t.tc, &start, 0), RMX_ERR_NODE_OUT_OF_BOUNDS);

    // Skipping the check trusts the caller's references; the edges are sorted all the same.
    Small ok;
    ok.edge(0, 10, 3, 2, "");
    ok.edge(0, 10, 2, 0, "");
    EXPECT_EQ(rmx_table_collection_sort(&ok.t.tc, nullptr, RMX_NO_CHECK_INTEGRITY), 0);
    // Parent 2, at time 1, now precedes parent 3, at time 2, although it was added second.
    EXPECT_EQ(ok.t.tc.edges.parent[0], 2);
}

// Shared by every hook that counts, so a test sets it to 0 before each run it wants to measure.
int calls = 0;
int count_call(rmx_table_sorter_t *) {
    calls++;
    return 0;
}
// Does not touch the counter, so a run that ends here leaves calls showing whether another hook
// was reached.
int fail_call(rmx_table_sorter_t *) {
    return RMX_ERR_GENERIC;
}

TEST(Sort, SorterHooks) {
    Small s;
    s.edge(0, 10, 3, 2, "");
    s.edge(0, 10, 2, 0, "");
    s.site(5);
    s.site(1);
    rmx_table_sorter_t sorter;
    ASSERT_EQ(rmx_table_sorter_init(&sorter, &s.t.tc, 0), 0);
    // Initialisation installs defaults for edges and mutations but none for individuals, which are
    // therefore left alone unless a hook is set.
    EXPECT_EQ(sorter.tables, &s.t.tc);
    EXPECT_EQ(sorter.individual_sorter, nullptr);
    EXPECT_EQ(sorter.edge_sorter, rmx::sort_edges_default);
    EXPECT_EQ(sorter.mutation_sorter, rmx::sort_mutations_default);
    sorter.edge_sorter = nullptr;
    sorter.mutation_sorter = count_call;
    sorter.individual_sorter = count_call;
    calls = 0;
    ASSERT_EQ(rmx_table_sorter_run(&sorter, nullptr), 0);
    // One call comes from the mutation hook and one from the individual hook.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(s.t.tc.edges.parent[0], 3); // no edge hook: edges stay
    EXPECT_EQ(s.t.tc.sites.position[0], 1.0);
    // The map goes from old site id to new: the site at 5 was row 0 and is now row 1.
    EXPECT_EQ(sorter.site_map[0], 1);
    EXPECT_EQ(sorter.site_map[1], 0);

    // With sites and mutations left alone only the individual hook runs, and its result is
    // returned.
    rmx_bookmark_t start;
    std::memset(&start, 0, sizeof(start));
    // There are two sites and no mutations, so 2 and the zero left for mutations are both at the
    // end of their tables, which is the accepted way to skip them.
    start.sites = 2;
    calls = 0;
    sorter.individual_sorter = fail_call;
    EXPECT_EQ(rmx_table_sorter_run(&sorter, &start), RMX_ERR_GENERIC);
    // The mutation hook still counts, so zero shows that it was not run.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rmx_table_sorter_free(&sorter), 0);
    // Freeing a second time must be harmless and report success.
    EXPECT_EQ(rmx_table_sorter_free(&sorter), 0);
}

TEST(Sort, SorterCoversSitesAddedAfterInit) {
    // Callers that keep adding rows to a collection they sort reuse one sorter; the site map
    // must cover the sites present at run time, not those present at init.
    Small s;
    s.edge(0, 10, 3, 2, "");
    s.edge(0, 10, 2, 0, "");
    s.site(9.5);
    rmx_table_sorter_t sorter;
    ASSERT_EQ(rmx_table_sorter_init(&sorter, &s.t.tc, 0), 0);
    for (int j = 0; j < 200; j++) {
        // Positions fall from 9.0 to 1.04, all distinct, within the sequence and below the first
        // site at 9.5.
        const rmx_id_t site = s.site(9.0 - j * 0.04);
        ASSERT_GE(site, 0);
        // Each new site gets one mutation, on nodes 0, 1 and 2 in turn, so the node column later
        // tells which mutation ended up where.
        ASSERT_GE(s.mutation(site, j % 3, RMX_NULL, RMX_UNKNOWN_TIME, "T"), 0);
    }
    ASSERT_EQ(rmx_table_sorter_run(&sorter, nullptr), 0);
    const rmx_site_table_t &sites = s.t.tc.sites;
    ASSERT_EQ(sites.num_rows, 201u);
    for (rmx_size_t j = 0; j + 1 < sites.num_rows; j++) {
        EXPECT_LT(sites.position[j], sites.position[j + 1]);
    }
    // Site j (added j-th, at a smaller position each time) lands at 200 - j; site 0 last.
    EXPECT_EQ(sorter.site_map[0], 200);
    EXPECT_EQ(sorter.site_map[200], 0);
    for (rmx_size_t j = 0; j < s.t.tc.mutations.num_rows; j++) {
        // With one mutation per site, sorted row j lies on site j. It was added in round 199 - j,
        // which explains the node expected next.
        EXPECT_EQ(s.t.tc.mutations.site[j], static_cast<rmx_id_t>(j));
        EXPECT_EQ(s.t.tc.mutations.node[j], static_cast<rmx_id_t>((199 - j) % 3));
    }
    // Fewer sites on a later run is fine too.
    rmx_site_table_truncate(&s.t.tc.sites, 1);
    // The mutations have to go along with the sites, since nearly all of them refer to rows that
    // were just cut off.
    rmx_mutation_table_clear(&s.t.tc.mutations);
    EXPECT_EQ(rmx_table_sorter_run(&sorter, nullptr), 0);
    EXPECT_EQ(rmx_table_sorter_free(&sorter), 0);
}

// ------------------------------------------------------------------ individuals

rmx_id_t add_individual(rmx_table_collection_t *tc, std::vector<rmx_id_t> parents,
                        const std::string &tag) {
    // Flags and location both follow from the length of the tag, so that columns other than the
    // metadata have contents to compare after rows move.
    const double location[] = {static_cast<double>(tag.size())};
    return rmx_individual_table_add_row(&tc->individuals, static_cast<rmx_flags_t>(tag.size()),
                                        location, 1, parents.data(), parents.size(), tag.data(),
                                        tag.size());
}

// The metadata serves as a name that stays with an individual when its row number changes.
std::string tag_of(const rmx_individual_table_t &t, rmx_id_t j) {
    return ragged(t.metadata, t.metadata_offset, j);
}

TEST(Sort, TopologicalSortPutsParentsFirst) {
    // B (parent A) stored before A.
    Small s;
    add_individual(&s.t.tc, {1}, "B");
    add_individual(&s.t.tc, {}, "A");
    s.t.tc.nodes.individual[0] = 0;
    s.t.tc.nodes.individual[1] = 1;
    ASSERT_EQ(rmx_table_collection_individual_topological_sort(&s.t.tc, 0xffff), 0);
    const rmx_individual_table_t &ind = s.t.tc.individuals;
    EXPECT_EQ(tag_of(ind, 0), "A");
    EXPECT_EQ(tag_of(ind, 1), "B");
    // A has no parents, so the first entry of the packed column belongs to B and must name A's new
    // row.
    EXPECT_EQ(ind.parents[0], 0);
    // Nodes keep their individuals, not the numbers: node 0 still belongs to B, which has moved
    // from row 0 to row 1.
    EXPECT_EQ(s.t.tc.nodes.individual[0], 1);
    EXPECT_EQ(s.t.tc.nodes.individual[1], 0);

    // Without parent links the order stays.
    Small flat;
    for (const char *tag : {"x", "yy", "z"}) {
        add_individual(&flat.t.tc, {}, tag);
    }
    Tables before;
    ASSERT_EQ(before.copy_from(flat.t.tc), 0);
    ASSERT_EQ(rmx_table_collection_individual_topological_sort(&flat.t.tc, 0), 0);
    EXPECT_TRUE(rmx_table_collection_equals(&flat.t.tc, &before.tc, 0));
}

TEST(Sort, TopologicalSortOfRandomPedigrees) {
    std::mt19937_64 rng(11);
    for (int rep = 0; rep < 50; rep++) {
        const int n = 1 + static_cast<int>(rng() % 30);
        // Parents drawn from earlier individuals of a hidden order make a DAG, then the rows
        // are stored in a random order.
        std::vector<int> hidden(n);
        std::iota(hidden.begin(), hidden.end(), 0);
        std::shuffle(hidden.begin(), hidden.end(), rng);
        std::vector<int> position(n);
        for (int j = 0; j < n; j++) {
            position[hidden[j]] = j;
        }
        Small s;
        std::vector<std::vector<rmx_id_t>> parents(n);
        for (int row = 0; row < n; row++) {
            const int k = static_cast<int>(rng() % 4);
            // Parents come only from smaller ranks, so no cycle can arise: a row of rank 3 draws
            // from hidden[0] to hidden[2], and the row of rank 0 gets none. The same parent may be
            // drawn more than once.
            for (int j = 0; j < k && position[row] > 0; j++) {
                parents[row].push_back(hidden[rng() % position[row]]);
            }
            // Unknown parents are mixed in because they must survive the renumbering unchanged.
            if (rng() % 5 == 0) {
                parents[row].push_back(RMX_NULL);
            }
            add_individual(&s.t.tc, parents[row], "i" + std::to_string(row));
        }
        for (rmx_size_t u = 0; u < s.t.tc.nodes.num_rows; u++) {
            s.t.tc.nodes.individual[u] = static_cast<rmx_id_t>(rng() % n);
        }
        Tables before;
        ASSERT_EQ(before.copy_from(s.t.tc), 0);
        ASSERT_EQ(rmx_table_collection_individual_topological_sort(&s.t.tc, 0), 0);
        const rmx_individual_table_t &ind = s.t.tc.individuals;
        ASSERT_EQ(ind.num_rows, static_cast<rmx_size_t>(n));
        // No tree check is requested here, so 0 already counts as success.
        EXPECT_GE(rmx_table_collection_check_integrity(&s.t.tc, RMX_CHECK_INDIVIDUAL_ORDERING), 0);
        std::vector<int> old_of(n);
        for (int j = 0; j < n; j++) {
            // The tag carries the row number from before the sort, which gives the map from new
            // row to old.
            old_of[j] = std::stoi(tag_of(ind, j).substr(1));
        }
        for (int j = 0; j < n; j++) {
            std::vector<rmx_id_t> got(ind.parents + ind.parents_offset[j],
                                      ind.parents + ind.parents_offset[j + 1]);
            ASSERT_EQ(got.size(), parents[old_of[j]].size());
            for (size_t k = 0; k < got.size(); k++) {
                const rmx_id_t p = parents[old_of[j]][k];
                // The new parent ids are translated back to old ones and compared entry by entry,
                // so the order within each list, repeated parents and unknown ones must all be
                // preserved.
                EXPECT_EQ(got[k] == RMX_NULL ? RMX_NULL : old_of[got[k]], p);
            }
        }
        for (rmx_size_t u = 0; u < s.t.tc.nodes.num_rows; u++) {
            // Translating the new reference back must give the individual the node had before the
            // sort.
            EXPECT_EQ(old_of[s.t.tc.nodes.individual[u]], before.tc.nodes.individual[u]);
        }
    }
}

TEST(Sort, ChildFirstOrderAndCycles) {
    // D is a child of B and C, both children of A: A counts D twice.
    Small s;
    add_individual(&s.t.tc, {}, "A");
    add_individual(&s.t.tc, {0}, "B");
    add_individual(&s.t.tc, {0}, "C");
    add_individual(&s.t.tc, {1, 2}, "D");
    // Both arrays need one slot for each of the four individuals, since the function writes
    // through plain pointers.
    std::vector<rmx_id_t> order(4);
    std::vector<rmx_size_t> descendants(4);
    ASSERT_EQ(rmx::child_first_order(&s.t.tc.individuals, order.data(), descendants.data()), 0);
    EXPECT_EQ(order, (std::vector<rmx_id_t>{3, 1, 2, 0}));
    // D has no descendants, B and C have one each, and A adds (1 + 1) from B and (1 + 1) from C to
    // reach 4.
    EXPECT_EQ(descendants, (std::vector<rmx_size_t>{4, 1, 1, 0}));

    Small cycle;
    // A, B and C form the loop, while D stands outside it, so a sorter that can place some of the
    // rows must still report the cycle.
    add_individual(&cycle.t.tc, {2}, "A");
    add_individual(&cycle.t.tc, {0}, "B");
    add_individual(&cycle.t.tc, {1}, "C");
    add_individual(&cycle.t.tc, {}, "D");
    Tables before;
    ASSERT_EQ(before.copy_from(cycle.t.tc), 0);
    EXPECT_EQ(rmx_table_collection_individual_topological_sort(&cycle.t.tc, 0),
              RMX_ERR_INDIVIDUAL_PARENT_CYCLE);
    EXPECT_TRUE(rmx_table_collection_equals(&cycle.t.tc, &before.tc, 0));
    // The descendant counts are optional; null is passed where only the order or the error is
    // wanted.
    EXPECT_EQ(rmx::child_first_order(&cycle.t.tc.individuals, order.data(), nullptr),
              RMX_ERR_INDIVIDUAL_PARENT_CYCLE);

    Small self;
    // An individual that is its own parent is reported with its own error, not as a cycle.
    add_individual(&self.t.tc, {0}, "A");
    EXPECT_EQ(rmx_table_collection_individual_topological_sort(&self.t.tc, 0),
              RMX_ERR_INDIVIDUAL_SELF_PARENT);
}

TEST(Sort, AllocationFailuresReportNoMemory) {
    sim::CoalescentParams p;
    p.num_samples = 8;
    p.sequence_length = 30;
    p.recombination_rate = 0.05;
    p.mutation_rate = 0.1;
    p.finite_sites = true;
    p.discrete_genome = true;
    Tables sorted;
    ASSERT_EQ(sim::coalescent(p, &sorted.tc), 0);
    std::mt19937_64 rng(2);
    // The extra metadata and migrations give the sorter more columns to move and so more
    // allocations that can fail. The data is sorted again because the migrations were added out of
    // order.
    decorate(&sorted.tc, rng);
    ASSERT_EQ(rmx_table_collection_sort(&sorted.tc, nullptr, 0), 0);
    Tables shuffled;
    ASSERT_EQ(shuffled.copy_from(sorted.tc), 0);
    shuffle_rows(&shuffled.tc, rng);
    // The number of allocations is not known in advance. The loop fails the first, then the second
    // and so on, and ends with the first run that finishes before reaching the nth.
    for (int64_t n = 1;; n++) {
        Tables t;
        // The copy is made before the fault is armed, so its own allocations are not counted.
        ASSERT_EQ(t.copy_from(shuffled.tc), 0);
        cvl_fault_fail_nth_allocation(n);
        int ret = rmx_table_collection_sort(&t.tc, nullptr, 0);
        const bool fired = cvl_fault_fired();
        // Disarming right after the call keeps a fault that did not fire from hitting later
        // allocations, such as those of the next copy. Whether it fired is read beforehand.
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0);
            // The run without a failure must also give the right answer, which shows that the
            // fault counter does not disturb the sort.
            EXPECT_TRUE(rmx_table_collection_equals(&t.tc, &sorted.tc, 0));
            break;
        }
        // Any other result stops the test, including success, which would mean that a failed
        // allocation had been ignored.
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

} // namespace
