/*
 * Builds a random genealogy with random_trees and then dresses the same collection in place:
 * individuals are rebuilt first, and row metadata with schemas, migrations, provenances, a
 * reference sequence and the time units follow. The dressing steps share one generator passed by
 * reference, so reordering them or adding a draw changes what later steps produce for a given
 * seed. Each step returns 0 or an error code, and the first failure skips the rest. Ragged columns
 * are kept as flat data plus an offset vector, the form in which the library's column setters take
 * them.
 */
#include "support/random_tables.h"

#include "support/random_trees_gen.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace rmx_test {

namespace {

// A ragged byte column: random bytes (NUL and high bytes included), some rows empty.
struct RaggedBytes {
    std::string data;
    // Starts with a single 0, so row j spans data[offset[j]] up to data[offset[j + 1]] and there
    // is one more offset than there are rows. Row lengths 2, 0 and 3 give offsets 0, 2, 2, 5.
    std::vector<rmx_size_t> offset{0};
};

// Draws each row's length from 0 to max_length inclusive, then that many bytes. With max_length 0
// each row is empty and the offsets are num_rows + 1 zeros, which is how callers ask for no
// metadata while still passing well-formed columns.
RaggedBytes random_bytes(std::mt19937_64 &rng, rmx_size_t num_rows, int max_length) {
    RaggedBytes out;
    std::uniform_int_distribution<int> length(0, max_length);
    std::uniform_int_distribution<int> byte(0, 255);
    for (rmx_size_t j = 0; j < num_rows; j++) {
        int n = length(rng);
        for (int k = 0; k < n; k++) {
            out.data.push_back(static_cast<char>(byte(rng)));
        }
        out.offset.push_back(out.data.size());
    }
    return out;
}

// A non-null pointer for a ragged column's data even when it holds no element.
template <class T> const T *data_of(const std::vector<T> &v) {
    // vector::data() may be null for an empty vector, so the address of a static element stands in
    // for it. Its value does not matter, because the row count or the offsets then say that there
    // is nothing to read.
    static const T none{};
    return v.empty() ? &none : v.data();
}

// Each table's rows again, with new metadata: copy the table aside, then set its columns
// from the copy.
template <class Table, class Copy, class Free, class Set>
int with_metadata(Table *table, std::mt19937_64 &rng, Copy copy, Free free_table, Set set) {
    // Handed to copy uninitialised and freed on each path, so even a failing copy has to leave it
    // in a state that free_table accepts.
    Table saved;
    int ret = copy(table, &saved, 0);
    if (ret == 0) {
        RaggedBytes md = random_bytes(rng, saved.num_rows, 6);
        ret = set(table, &saved, md.data.data(), md.offset.data());
    }
    free_table(&saved);
    return ret;
}

// Rewrites nodes, edges, sites, mutations and populations with random metadata, one table at a
// time, then sets the schemas. Individuals and migrations get only their schema here:
// rebuild_individuals has already written the metadata of the former, and add_migrations supplies
// it row by row for the latter.
int add_metadata(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    int ret = with_metadata(
        &tc->nodes, rng, rmx_node_table_copy, rmx_node_table_free,
        [](rmx_node_table_t *t, const rmx_node_table_t *s, const char *md, const rmx_size_t *off) {
            // The other columns go back unchanged and in the same order, so ids that refer to
            // these rows stay valid.
            return rmx_node_table_set_columns(t, s->num_rows, s->flags, s->time, s->population,
                                              s->individual, md, off);
        });
    // A table set up with RMX_NO_EDGE_METADATA keeps its rows as they are. The edge schema further
    // down is set in either case.
    if (ret == 0 && !(tc->edges.options & RMX_NO_EDGE_METADATA)) {
        ret = with_metadata(&tc->edges, rng, rmx_edge_table_copy, rmx_edge_table_free,
                            [](rmx_edge_table_t *t, const rmx_edge_table_t *s, const char *md,
                               const rmx_size_t *off) {
                                return rmx_edge_table_set_columns(t, s->num_rows, s->left, s->right,
                                                                  s->parent, s->child, md, off);
                            });
    }
    if (ret == 0) {
        ret = with_metadata(&tc->sites, rng, rmx_site_table_copy, rmx_site_table_free,
                            [](rmx_site_table_t *t, const rmx_site_table_t *s, const char *md,
                               const rmx_size_t *off) {
                                return rmx_site_table_set_columns(
                                    t, s->num_rows, s->position, s->ancestral_state,
                                    s->ancestral_state_offset, md, off);
                            });
    }
    if (ret == 0) {
        ret = with_metadata(&tc->mutations, rng, rmx_mutation_table_copy, rmx_mutation_table_free,
                            [](rmx_mutation_table_t *t, const rmx_mutation_table_t *s,
                               const char *md, const rmx_size_t *off) {
                                // The parent column that random_trees computed is carried over, so
                                // mutation parents need not be computed again.
                                return rmx_mutation_table_set_columns(
                                    t, s->num_rows, s->site, s->node, s->parent, s->time,
                                    s->derived_state, s->derived_state_offset, md, off);
                            });
    }
    if (ret == 0) {
        ret = with_metadata(&tc->populations, rng, rmx_population_table_copy,
                            rmx_population_table_free,
                            [](rmx_population_table_t *t, const rmx_population_table_t *s,
                               const char *md, const rmx_size_t *off) {
                                return rmx_population_table_set_columns(t, s->num_rows, md, off);
                            });
    }
    if (ret != 0) {
        return ret;
    }
    const char *schemas[] = {"{\"codec\":\"json\",\"table\":\"individuals\"}",
                             "{\"codec\":\"json\",\"table\":\"nodes\"}",
                             "{\"codec\":\"struct\",\"table\":\"edges\"}",
                             "{\"codec\":\"json\",\"table\":\"migrations\"}",
                             "{\"codec\":\"json\",\"table\":\"sites\"}",
                             "{\"codec\":\"json\",\"table\":\"mutations\"}",
                             "{\"codec\":\"json\",\"table\":\"populations\"}"};
    // The braced list runs the setters from top to bottom before any result is looked at; the loop
    // below then returns the first nonzero one.
    int r[] = {
        rmx_individual_table_set_metadata_schema(&tc->individuals, schemas[0], strlen(schemas[0])),
        rmx_node_table_set_metadata_schema(&tc->nodes, schemas[1], strlen(schemas[1])),
        rmx_edge_table_set_metadata_schema(&tc->edges, schemas[2], strlen(schemas[2])),
        rmx_migration_table_set_metadata_schema(&tc->migrations, schemas[3], strlen(schemas[3])),
        rmx_site_table_set_metadata_schema(&tc->sites, schemas[4], strlen(schemas[4])),
        rmx_mutation_table_set_metadata_schema(&tc->mutations, schemas[5], strlen(schemas[5])),
        rmx_population_table_set_metadata_schema(&tc->populations, schemas[6], strlen(schemas[6])),
    };
    for (int v : r) {
        if (v != 0) {
            return v;
        }
    }
    const std::string md = "{\"name\":\"random\"}";
    const std::string schema = "{\"codec\":\"json\"}";
    ret = rmx_table_collection_set_metadata(tc, md.data(), md.size());
    if (ret == 0) {
        ret = rmx_table_collection_set_metadata_schema(tc, schema.data(), schema.size());
    }
    return ret;
}

// Individuals again, with locations, parents (earlier individuals or RMX_NULL) and
// metadata.
int rebuild_individuals(rmx_table_collection_t *tc, std::mt19937_64 &rng, bool metadata) {
    // The row count is kept, so the individual ids that nodes already hold stay valid.
    const rmx_size_t n = tc->individuals.num_rows;
    std::vector<rmx_flags_t> flags(n);
    std::vector<double> location;
    std::vector<rmx_size_t> location_offset{0};
    std::vector<rmx_id_t> parents;
    std::vector<rmx_size_t> parents_offset{0};
    std::uniform_int_distribution<int> count(0, 3);
    std::uniform_real_distribution<double> unit(-10, 10);
    for (rmx_size_t j = 0; j < n; j++) {
        flags[j] = static_cast<rmx_flags_t>(rng() & 0xff);
        for (int k = count(rng); k > 0; k--) {
            location.push_back(unit(rng));
        }
        location_offset.push_back(location.size());
        // count gives 0 to 3 and the remainder turns 3 into 0, so lengths 0, 1 and 2 come up with
        // odds of 1/2, 1/4 and 1/4.
        for (int k = count(rng) % 3; k > 0; k--) {
            rmx_id_t p = RMX_NULL;
            // rng() % j picks a row from 0 to j - 1, so a parent always precedes its child and no
            // cycle can arise. Row 0 has no earlier row, and testing j > 0 first also avoids a
            // remainder by zero. Otherwise about one entry in four stays RMX_NULL, and the same
            // parent may be drawn twice.
            if (j > 0 && rng() % 4 != 0) {
                p = static_cast<rmx_id_t>(rng() % j);
            }
            parents.push_back(p);
        }
        parents_offset.push_back(parents.size());
    }
    RaggedBytes md = random_bytes(rng, n, metadata ? 5 : 0);
    // location and parents can be empty even when n is positive, since each row may draw a length
    // of 0; data_of covers that case.
    return rmx_individual_table_set_columns(
        &tc->individuals, n, data_of(flags), data_of(location), location_offset.data(),
        data_of(parents), parents_offset.data(), md.data.data(), md.offset.data());
}

// Adds up to six rows with random spans, nodes and populations. Without any node or population
// there is no id to draw, and the remainders below would divide by zero, so the table is then left
// empty and 0 is returned.
int add_migrations(rmx_table_collection_t *tc, std::mt19937_64 &rng, bool metadata) {
    const rmx_size_t num_nodes = tc->nodes.num_rows;
    const rmx_size_t num_pops = tc->populations.num_rows;
    if (num_nodes == 0 || num_pops == 0) {
        return 0;
    }
    const double L = tc->sequence_length;
    std::uniform_real_distribution<double> unit(0, 1);
    double time = 0;
    for (int j = 0; j < 6; j++) {
        // The step is never negative, so rows are added in order of time.
        time += unit(rng);
        double a = unit(rng) * L;
        double b = unit(rng) * L;
        // Equal ends would make an empty span. Otherwise min and max put them in order, so draws
        // of 70 and 20 give the span 20 to 70.
        if (a == b) {
            continue;
        }
        RaggedBytes md = random_bytes(rng, 1, metadata ? 4 : 0);
        rmx_id_t ret = rmx_migration_table_add_row(
            &tc->migrations, std::min(a, b), std::max(a, b),
            static_cast<rmx_id_t>(rng() % num_nodes), static_cast<rmx_id_t>(rng() % num_pops),
            static_cast<rmx_id_t>(rng() % num_pops), time, md.data.data(), md.data.size());
        // A non-negative result is the new row's id, so only negative values are passed on as
        // errors.
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int add_provenances(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    for (int j = 0; j < 3; j++) {
        // The literal zero before the day fits a single digit, so this pattern holds for at most
        // nine rows.
        std::string timestamp = "2024-01-0" + std::to_string(j + 1) + "T00:00:00";
        std::string record =
            "{\"software\":\"random_tables\",\"n\":" + std::to_string(rng() % 100) + "}";
        rmx_id_t ret = rmx_provenance_table_add_row(&tc->provenances, timestamp.data(),
                                                    timestamp.size(), record.data(), record.size());
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Fills in the data, URL, metadata and schema. The 64 bases are a fixed length that does not
// follow the collection's sequence_length.
int add_reference_sequence(rmx_table_collection_t *tc, std::mt19937_64 &rng) {
    std::string data;
    for (int j = 0; j < 64; j++) {
        data.push_back("ACGT"[rng() % 4]);
    }
    const std::string url = "file:///reference.fa";
    const std::string md = "{\"assembly\":\"test\"}";
    const std::string schema = "{\"codec\":\"json\"}";
    rmx_reference_sequence_t *ref = &tc->reference_sequence;
    int ret = rmx_reference_sequence_set_data(ref, data.data(), data.size());
    if (ret == 0) {
        ret = rmx_reference_sequence_set_url(ref, url.data(), url.size());
    }
    if (ret == 0) {
        ret = rmx_reference_sequence_set_metadata(ref, md.data(), md.size());
    }
    if (ret == 0) {
        ret = rmx_reference_sequence_set_metadata_schema(ref, schema.data(), schema.size());
    }
    return ret;
}

} // namespace

int random_tables(rmx_table_collection_t *tables, uint64_t seed, int num_samples,
                  int num_trees_hint, const RandomTablesOptions &options) {
    RandomTreesOptions trees;
    trees.seed = seed;
    // num_samples sets only the samples at time 0; internal nodes may become samples too, by the
    // default probability. The internal count is one and a half times num_samples, at least 2: 10
    // gives 15, while 1 gives 1 + 0 and is raised to 2.
    trees.num_leaf_samples = std::max(1, num_samples);
    trees.num_internal = std::max(2, num_samples + num_samples / 2);
    trees.num_intervals = std::max(1, num_trees_hint);
    trees.num_sites = options.num_sites;
    trees.max_mutations_per_site = options.max_mutations_per_site;
    trees.known_mutation_times = !options.unknown_mutation_times;
    int ret = random_trees(trees, tables);
    if (ret < 0) {
        return ret;
    }
    // The XOR gives a seed different from the one random_trees uses, so the dressing does not
    // replay the draws that shaped the trees.
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
    ret = rebuild_individuals(tables, rng, options.metadata);
    if (ret == 0 && options.metadata) {
        ret = add_metadata(tables, rng);
    }
    if (ret == 0 && options.migrations) {
        ret = add_migrations(tables, rng, options.metadata);
    }
    if (ret == 0 && options.provenances) {
        ret = add_provenances(tables, rng);
    }
    if (ret == 0 && options.reference_sequence) {
        ret = add_reference_sequence(tables, rng);
    }
    if (ret == 0) {
        const std::string units = "generations";
        ret = rmx_table_collection_set_time_units(tables, units.data(), units.size());
    }
    return ret < 0 ? ret : 0;
}

} // namespace rmx_test
