// Subset (a collection reduced to a list of nodes and what they need), union (another
// collection's unshared history added to this one) and the canonical form (unreferenced rows
// removed, every table in a fixed order).
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/tables/sort.h"
#include "ramix/tables.h"

#include <cstring>
#include <new>

// Rebuilds or extends a table collection by appending rows under new ids, with one old-to-new map
// per table in which RMX_NULL means no new row yet. Subsetting copies the collection, empties the
// original and refills it from the copy. Canonicalising subsets to all nodes in id order and then
// sorts, and union uses both on copies to compare the shared history before it appends the other
// collection's new rows. References are translated through the maps, so a map must be complete
// before any row that reads it is written.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

using Collection = Record<rmx_table_collection_t, rmx_table_collection_free>;

// The valid ids are 0 to n - 1: with n = 3, ids 0 and 2 pass while 3 and -1 fail. The sign is
// tested first, so the cast only ever sees a non-negative id.
bool in_range(rmx_id_t id, rmx_size_t n) {
    return id >= 0 && static_cast<rmx_size_t>(id) < n;
}

// Translates the edge table's own option into the collection-level flag, so that a copy is made
// with the same choice about edge metadata as its source.
rmx_flags_t edge_metadata_option(const rmx_table_collection_t *tables) {
    return (tables->edges.options & RMX_NO_EDGE_METADATA) ? RMX_TC_NO_EDGE_METADATA : 0;
}

// Row copies from a source table, with the references given anew.
rmx_id_t add_node(rmx_node_table_t *dest, const rmx_node_table_t &src, rmx_size_t u,
                  rmx_id_t population, rmx_id_t individual) {
    // Offset columns hold one entry more than there are rows, and row u spans offset[u] up to
    // offset[u + 1]. With offsets {0, 4, 4}, row 0 has length 4 and row 1 has length 0. The other
    // row copiers here rely on the same layout.
    const rmx_size_t md = src.metadata_offset[u];
    return rmx_node_table_add_row(dest, src.flags[u], src.time[u], population, individual,
                                  src.metadata + md, src.metadata_offset[u + 1] - md);
}

// The parents come from the caller instead of from src, because subset passes a list already
// renumbered while union passes the old ids and rewrites them later.
rmx_id_t add_individual(rmx_individual_table_t *dest, const rmx_individual_table_t &src,
                        rmx_size_t i, const rmx_id_t *parents, rmx_size_t num_parents) {
    const rmx_size_t lo = src.location_offset[i];
    const rmx_size_t md = src.metadata_offset[i];
    return rmx_individual_table_add_row(dest, src.flags[i], src.location + lo,
                                        src.location_offset[i + 1] - lo, parents, num_parents,
                                        src.metadata + md, src.metadata_offset[i + 1] - md);
}

rmx_id_t add_population(rmx_population_table_t *dest, const rmx_population_table_t &src,
                        rmx_size_t p) {
    const rmx_size_t md = src.metadata_offset[p];
    return rmx_population_table_add_row(dest, src.metadata + md, src.metadata_offset[p + 1] - md);
}

rmx_id_t add_edge(rmx_edge_table_t *dest, const rmx_edge_table_t &src, rmx_size_t e,
                  rmx_id_t parent, rmx_id_t child) {
    // An edge table can be without metadata columns, so the offsets are read only when the option
    // is unset and the column exists. Otherwise the row is added with a null pointer and length 0.
    const bool metadata = !(src.options & RMX_NO_EDGE_METADATA) && src.metadata_offset != nullptr;
    const rmx_size_t md = metadata ? src.metadata_offset[e] : 0;
    return rmx_edge_table_add_row(dest, src.left[e], src.right[e], parent, child,
                                  metadata ? src.metadata + md : nullptr,
                                  metadata ? src.metadata_offset[e + 1] - md : 0);
}

rmx_id_t add_site(rmx_site_table_t *dest, const rmx_site_table_t &src, rmx_size_t s) {
    const rmx_size_t a = src.ancestral_state_offset[s];
    const rmx_size_t md = src.metadata_offset[s];
    return rmx_site_table_add_row(dest, src.position[s], src.ancestral_state + a,
                                  src.ancestral_state_offset[s + 1] - a, src.metadata + md,
                                  src.metadata_offset[s + 1] - md);
}

rmx_id_t add_mutation(rmx_mutation_table_t *dest, const rmx_mutation_table_t &src, rmx_size_t m,
                      rmx_id_t site, rmx_id_t node, rmx_id_t parent) {
    const rmx_size_t d = src.derived_state_offset[m];
    const rmx_size_t md = src.metadata_offset[m];
    return rmx_mutation_table_add_row(dest, site, node, parent, src.time[m], src.derived_state + d,
                                      src.derived_state_offset[m + 1] - d, src.metadata + md,
                                      src.metadata_offset[m + 1] - md);
}

// Fills the emptied collection from a private copy in dependency order: individuals and
// populations before the nodes that name them, nodes before edges and mutations, sites before
// mutations. Returns 0 or a negative error from the row that could not be added.
int subset(rmx_table_collection_t *tables, const rmx_id_t *nodes, rmx_size_t num_nodes,
           rmx_flags_t options) {
    const bool keep_unreferenced = (options & RMX_SUBSET_KEEP_UNREFERENCED) != 0;
    const bool same_populations = (options & RMX_SUBSET_NO_CHANGE_POPULATIONS) != 0;
    if (num_nodes > 0 && nodes == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    Collection input;
    // All rows are read from this copy, since the caller's tables are emptied further down and
    // then written to while the copy is being walked.
    int ret = rmx_table_collection_copy(tables, input.get(), edge_metadata_option(tables));
    if (ret != 0) {
        return ret;
    }
    // Only a negative result is an error here. The loops below index the maps directly with ids
    // taken from the tables, so they depend on those references having been checked.
    ret = rmx_table_collection_check_integrity(tables, 0);
    if (ret < 0) {
        return ret;
    }
    const rmx_table_collection_t &in = *input;
    const rmx_size_t N = in.nodes.num_rows;
    // Refused before the tables are rewritten, so that a bad list or a collection with
    // migrations leaves the caller's collection whole.
    for (rmx_size_t j = 0; j < num_nodes; j++) {
        if (!in_range(nodes[j], N)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
    }
    if (in.migrations.num_rows > 0) {
        return RMX_ERR_MIGRATIONS_NOT_SUPPORTED;
    }
    const rmx_size_t I = in.individuals.num_rows;
    const rmx_size_t P = in.populations.num_rows;
    const rmx_size_t S = in.sites.num_rows;
    const rmx_size_t M = in.mutations.num_rows;
    Buffer<rmx_id_t> node_map;
    Buffer<rmx_id_t> individual_map;
    Buffer<rmx_id_t> population_map;
    Buffer<rmx_id_t> site_map;
    Buffer<rmx_id_t> mutation_map;
    Buffer<rmx_id_t> parents;
    // RMX_NULL in a map means that the row is not kept. The parents buffer is reused for each
    // individual, and the length of the whole parents column is enough for any single list.
    if (node_map.allocate_filled(N, RMX_NULL) != 0 ||
        individual_map.allocate_filled(I, RMX_NULL) != 0 ||
        population_map.allocate_filled(P, RMX_NULL) != 0 ||
        site_map.allocate_filled(S, RMX_NULL) != 0 ||
        mutation_map.allocate_filled(M, RMX_NULL) != 0 ||
        parents.allocate(in.individuals.parents_length) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // A zeroed bookmark cuts the tables back to no rows, and only the provenance count is set so
    // that those rows stay. From here on the caller's collection is being rewritten, so any new
    // check that refuses input belongs above this point.
    rmx_bookmark_t keep;
    std::memset(&keep, 0, sizeof(keep));
    keep.provenances = tables->provenances.num_rows;
    if (rmx_table_collection_truncate(tables, &keep) != 0) {
        return RMX_ERR_BAD_TABLE_POSITION;
    }
    // With the population table copied whole, the old population ids remain valid and the nodes
    // below keep theirs untranslated.
    if (same_populations) {
        ret = rmx_population_table_copy(&in.populations, &tables->populations, RMX_NO_INIT);
        if (ret != 0) {
            return ret;
        }
        for (rmx_size_t p = 0; p < P; p++) {
            population_map[p] = static_cast<rmx_id_t>(p);
        }
    }

    // Individuals: those the listed nodes name (or all), numbered in id order.
    if (keep_unreferenced) {
        // The 0 is only a mark for "kept"; the real number is assigned in the pass that follows.
        for (rmx_size_t i = 0; i < I; i++) {
            individual_map[i] = 0;
        }
    } else {
        for (rmx_size_t j = 0; j < num_nodes; j++) {
            const rmx_id_t i = in.nodes.individual[nodes[j]];
            if (i != RMX_NULL) {
                individual_map[i] = 0;
            }
        }
    }
    // Turns marks into consecutive ids. If the listed nodes name individuals 3 and 1 out of four,
    // the marks {NULL, 0, NULL, 0} become {NULL, 0, NULL, 1}. All numbers are fixed before any row
    // is added because a parent may have a higher id than its child.
    rmx_id_t next = 0;
    for (rmx_size_t i = 0; i < I; i++) {
        if (individual_map[i] != RMX_NULL) {
            individual_map[i] = next++;
        }
    }
    for (rmx_size_t i = 0; i < I; i++) {
        if (individual_map[i] == RMX_NULL) {
            continue;
        }
        // Parents that are not kept are dropped from the list, while entries that were already
        // RMX_NULL stay. With the map {NULL, 0, NULL, 1}, the parents {0, 1, NULL} become {0,
        // NULL} and k is 2.
        rmx_size_t k = 0;
        for (rmx_size_t o = in.individuals.parents_offset[i];
             o < in.individuals.parents_offset[i + 1]; o++) {
            const rmx_id_t p = in.individuals.parents[o];
            if (p == RMX_NULL) {
                parents[k++] = RMX_NULL;
            } else if (individual_map[p] != RMX_NULL) {
                parents[k++] = individual_map[p];
            }
        }
        // Rows are added in the order in which they were numbered, into a table that started
        // empty, so the id returned equals individual_map[i].
        rmx_id_t id = add_individual(&tables->individuals, in.individuals, i, parents.get(), k);
        if (id < 0) {
            return id;
        }
    }

    // New node ids follow the list: nodes {5, 2} turn node 5 into 0 and node 2 into 1. An id
    // listed twice gets two rows, and node_map keeps the later one, which is where its edges and
    // mutations then go.
    for (rmx_size_t j = 0; j < num_nodes; j++) {
        const rmx_id_t u = nodes[j];
        const rmx_id_t i = in.nodes.individual[u];
        rmx_id_t p = in.nodes.population[u];
        // Populations are added when a listed node first needs them, so they are numbered by first
        // use. If the first node is in population 2 and the next in population 0, these become 0
        // and 1.
        if (p != RMX_NULL && !same_populations) {
            if (population_map[p] == RMX_NULL) {
                rmx_id_t id = add_population(&tables->populations, in.populations, p);
                if (id < 0) {
                    return id;
                }
                population_map[p] = id;
            }
            p = population_map[p];
        }
        rmx_id_t id =
            add_node(&tables->nodes, in.nodes, u, p, i == RMX_NULL ? RMX_NULL : individual_map[i]);
        if (id < 0) {
            return id;
        }
        node_map[u] = id;
    }
    // The populations that no listed node uses come after the used ones, in id order. Running this
    // before the node loop would change the numbering by first use.
    if (keep_unreferenced && !same_populations) {
        for (rmx_size_t p = 0; p < P; p++) {
            if (population_map[p] == RMX_NULL) {
                rmx_id_t id = add_population(&tables->populations, in.populations, p);
                if (id < 0) {
                    return id;
                }
                population_map[p] = id;
            }
        }
    }

    // An edge survives only if both of its ends were listed, even when unreferenced rows are kept.
    // Nothing bridges a dropped node: with edges A to B and B to C and B not listed, A and C end
    // up unconnected.
    for (rmx_size_t e = 0; e < in.edges.num_rows; e++) {
        const rmx_id_t parent = node_map[in.edges.parent[e]];
        const rmx_id_t child = node_map[in.edges.child[e]];
        if (parent != RMX_NULL && child != RMX_NULL) {
            rmx_id_t id = add_edge(&tables->edges, in.edges, e, parent, child);
            if (id < 0) {
                return id;
            }
        }
    }

    // Mutations on kept nodes are numbered ahead of being added, so that a parent can be looked up
    // whatever its place in the table. The same pass marks the sites they need, and the next loop
    // replaces each mark with the id of the added site.
    next = 0;
    for (rmx_size_t m = 0; m < M; m++) {
        if (node_map[in.mutations.node[m]] != RMX_NULL) {
            mutation_map[m] = next++;
            site_map[in.mutations.site[m]] = 0;
        }
    }
    for (rmx_size_t s = 0; s < S; s++) {
        if (keep_unreferenced || site_map[s] != RMX_NULL) {
            rmx_id_t id = add_site(&tables->sites, in.sites, s);
            if (id < 0) {
                return id;
            }
            site_map[s] = id;
        }
    }
    for (rmx_size_t m = 0; m < M; m++) {
        if (mutation_map[m] == RMX_NULL) {
            continue;
        }
        // A parent that sat on a node left out has no entry in mutation_map, so the mutation gets
        // RMX_NULL, just like one that had no parent.
        const rmx_id_t parent = in.mutations.parent[m];
        rmx_id_t id = add_mutation(&tables->mutations, in.mutations, m,
                                   site_map[in.mutations.site[m]], node_map[in.mutations.node[m]],
                                   parent == RMX_NULL ? RMX_NULL : mutation_map[parent]);
        if (id < 0) {
            return id;
        }
    }
    return 0;
}

// Subsets to every node in id order, which leaves node ids alone, drops unreferenced rows unless
// told to keep them and renumbers populations by first use; the sorter then orders the result.
// Collections with migrations are refused by the subset step.
int canonicalise(rmx_table_collection_t *tables, rmx_flags_t options) {
    int ret = rmx_table_collection_check_integrity(tables, 0);
    if (ret < 0) {
        return ret;
    }
    Record<rmx_table_sorter_t, rmx_table_sorter_free> sorter;
    // Subsetting never adds sites, so the site map sized now is large enough afterwards.
    ret = rmx_table_sorter_init(sorter.get(), tables, RMX_NO_CHECK_INTEGRITY);
    if (ret != 0) {
        return ret;
    }
    // Replaces the hook set by the init call, so it has to come after that call and before the
    // run.
    sorter->individual_sorter = sort_individuals_canonical;
    Buffer<rmx_id_t> all;
    if (all.allocate(tables->nodes.num_rows) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t u = 0; u < tables->nodes.num_rows; u++) {
        all[u] = static_cast<rmx_id_t>(u);
    }
    // Only the keep-unreferenced bit is passed on. The option that leaves populations unchanged is
    // masked out, so populations are always renumbered here.
    ret = subset(tables, all.get(), tables->nodes.num_rows, options & RMX_SUBSET_KEEP_UNREFERENCED);
    if (ret != 0) {
        return ret;
    }
    return rmx_table_sorter_run(sorter.get(), nullptr);
}

// The history the two collections share, each reduced to the shared nodes and put in canonical
// form, must be the same.
int check_shared_history(const rmx_table_collection_t *tables, const rmx_table_collection_t *other,
                         const rmx_id_t *other_node_mapping) {
    const rmx_size_t N = other->nodes.num_rows;
    Buffer<rmx_id_t> self_ids;
    Buffer<rmx_id_t> other_ids;
    if (self_ids.allocate(N) != 0 || other_ids.allocate(N) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Builds two parallel lists, so that position k names the same shared node in both
    // collections. The mapping {5, NULL, 2} gives self_ids {5, 2} and other_ids {0, 2}, and after
    // subsetting the pairs are nodes 0 and 1 on both sides.
    rmx_size_t n = 0;
    for (rmx_size_t u = 0; u < N; u++) {
        if (other_node_mapping[u] != RMX_NULL) {
            self_ids[n] = other_node_mapping[u];
            other_ids[n] = static_cast<rmx_id_t>(u);
            n++;
        }
    }
    Collection a;
    Collection b;
    // Subsetting and canonicalising rewrite their argument, so both work on copies and the two
    // collections being compared are left as they were. Each step runs only if the ones before it
    // returned 0.
    int ret = rmx_table_collection_copy(tables, a.get(), edge_metadata_option(tables));
    if (ret == 0) {
        ret = rmx_table_collection_copy(other, b.get(), edge_metadata_option(other));
    }
    if (ret == 0) {
        ret = subset(a.get(), self_ids.get(), n, 0);
    }
    if (ret == 0) {
        ret = subset(b.get(), other_ids.get(), n, 0);
    }
    if (ret == 0) {
        // Subsetting alone keeps the source order of edges, sites and mutations, which can differ
        // between equal histories. The canonical order removes that difference before the
        // comparison.
        ret = canonicalise(a.get(), 0);
    }
    if (ret == 0) {
        ret = canonicalise(b.get(), 0);
    }
    if (ret != 0) {
        return ret;
    }
    const rmx_flags_t cmp =
        RMX_CMP_IGNORE_TS_METADATA | RMX_CMP_IGNORE_PROVENANCE | RMX_CMP_IGNORE_REFERENCE_SEQUENCE;
    return rmx_table_collection_equals(a.get(), b.get(), cmp) ? 0 : RMX_ERR_UNION_DIFF_HISTORIES;
}

// Appends what only the other collection has: nodes mapped to RMX_NULL, the individuals and
// populations they need, and the edges and mutations that touch them. other_node_mapping holds,
// for each node of other, its id in tables or RMX_NULL if it is new.
int union_tables(rmx_table_collection_t *tables, const rmx_table_collection_t *other,
                 const rmx_id_t *other_node_mapping, rmx_flags_t options) {
    int ret = rmx_table_collection_check_integrity(tables, 0);
    if (ret < 0) {
        return ret;
    }
    ret = rmx_table_collection_check_integrity(other, 0);
    if (ret < 0) {
        return ret;
    }
    const rmx_size_t N = other->nodes.num_rows;
    if (N > 0 && other_node_mapping == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t v = other_node_mapping[u];
        if (v != RMX_NULL && !in_range(v, tables->nodes.num_rows)) {
            return RMX_ERR_UNION_BAD_MAP;
        }
    }
    // Refused before anything is added, so the collection stays whole.
    if (tables->migrations.num_rows > 0 || other->migrations.num_rows > 0) {
        return RMX_ERR_MIGRATIONS_NOT_SUPPORTED;
    }
    // Skipping the check leaves it to the caller to vouch for the mapping, because edges and
    // mutations that belong only to shared nodes are then left out without being compared.
    if (!(options & RMX_UNION_SKIP_SHARED_CHECK)) {
        ret = check_shared_history(tables, other, other_node_mapping);
        if (ret != 0) {
            return ret;
        }
    }
    const rmx_size_t I = other->individuals.num_rows;
    const rmx_size_t P = other->populations.num_rows;
    const rmx_size_t S = other->sites.num_rows;
    Buffer<rmx_id_t> node_map;
    Buffer<rmx_id_t> individual_map;
    Buffer<rmx_id_t> population_map;
    Buffer<rmx_id_t> site_map;
    if (node_map.allocate_filled(N, RMX_NULL) != 0 ||
        individual_map.allocate_filled(I, RMX_NULL) != 0 ||
        population_map.allocate_filled(P, RMX_NULL) != 0 ||
        site_map.allocate_filled(S, RMX_NULL) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const rmx_node_table_t &other_nodes = other->nodes;
    // Individuals of shared nodes are matched first, over all nodes. If individual 4 of other has
    // a new node 7 and a shared node 9, node 7 must find the existing individual instead of adding
    // a second one.
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t v = other_node_mapping[u];
        if (v != RMX_NULL && other_nodes.individual[u] != RMX_NULL) {
            individual_map[other_nodes.individual[u]] = tables->nodes.individual[v];
        }
    }
    // Marks where the added individuals begin. Their rows still carry parent ids of the other
    // collection until they are rewritten after the node loop.
    const rmx_size_t first_added_individual = tables->individuals.num_rows;
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t v = other_node_mapping[u];
        if (v != RMX_NULL) {
            node_map[u] = v;
            continue;
        }
        rmx_id_t i = other_nodes.individual[u];
        if (i != RMX_NULL) {
            if (individual_map[i] == RMX_NULL) {
                const rmx_size_t po = other->individuals.parents_offset[i];
                rmx_id_t id = add_individual(&tables->individuals, other->individuals, i,
                                             other->individuals.parents + po,
                                             other->individuals.parents_offset[i + 1] - po);
                if (id < 0) {
                    return id;
                }
                individual_map[i] = id;
            }
            i = individual_map[i];
        }
        rmx_id_t p = other_nodes.population[u];
        // When population ids are kept, they go in as they stand, so a given id must mean the same
        // population in both collections.
        if (p != RMX_NULL && !(options & RMX_UNION_KEEP_POPULATION_IDS)) {
            if (population_map[p] == RMX_NULL) {
                rmx_id_t id = add_population(&tables->populations, other->populations, p);
                if (id < 0) {
                    return id;
                }
                population_map[p] = id;
            }
            p = population_map[p];
        }
        rmx_id_t id = add_node(&tables->nodes, other_nodes, u, p, i);
        if (id < 0) {
            return id;
        }
        node_map[u] = id;
    }
    {
        rmx_individual_table_t &individuals = tables->individuals;
        // Runs after the node loop because a parent may be added later than its child. Rows before
        // the mark already hold ids of this collection and must not be translated. A parent that
        // was neither matched nor added becomes RMX_NULL. If no individual was added, the start
        // offset equals parents_length and nothing happens.
        for (rmx_size_t k = individuals.parents_offset[first_added_individual];
             k < individuals.parents_length; k++) {
            const rmx_id_t p = individuals.parents[k];
            if (p != RMX_NULL) {
                individuals.parents[k] = individual_map[p];
            }
        }
    }
    const rmx_edge_table_t &other_edges = other->edges;
    for (rmx_size_t e = 0; e < other_edges.num_rows; e++) {
        const rmx_id_t parent = other_edges.parent[e];
        const rmx_id_t child = other_edges.child[e];
        // An edge between two shared nodes is taken to be present already, so by default only
        // edges with at least one new end are added.
        if ((options & RMX_UNION_ADD_ALL_EDGES) || other_node_mapping[parent] == RMX_NULL ||
            other_node_mapping[child] == RMX_NULL) {
            rmx_id_t id =
                add_edge(&tables->edges, other_edges, e, node_map[parent], node_map[child]);
            if (id < 0) {
                return id;
            }
        }
    }
    const bool all_mutations = (options & RMX_UNION_ADD_ALL_MUTATIONS) != 0;
    // Adds every site up front, including those without mutations, so the lookup in the mutation
    // loop then finds each site mapped.
    if (all_mutations) {
        for (rmx_size_t s = 0; s < S; s++) {
            rmx_id_t id = add_site(&tables->sites, other->sites, s);
            if (id < 0) {
                return id;
            }
            site_map[s] = id;
        }
    }
    const rmx_mutation_table_t &other_mutations = other->mutations;
    for (rmx_size_t m = 0; m < other_mutations.num_rows; m++) {
        const rmx_id_t node = other_mutations.node[m];
        if (!all_mutations && other_node_mapping[node] != RMX_NULL) {
            continue;
        }
        const rmx_id_t s = other_mutations.site[m];
        // Sites are added on first use, even where this collection already has one at the same
        // position. The deduplication at the end merges such pairs.
        if (site_map[s] == RMX_NULL) {
            rmx_id_t id = add_site(&tables->sites, other->sites, static_cast<rmx_size_t>(s));
            if (id < 0) {
                return id;
            }
            site_map[s] = id;
        }
        // Parent ids of the other collection mean nothing here, so the mutation goes in without
        // one and parents are computed once all rows are in place.
        rmx_id_t id = add_mutation(&tables->mutations, other_mutations, m, site_map[s],
                                   node_map[node], RMX_NULL);
        if (id < 0) {
            return id;
        }
    }
    // The order matters. Sorting first brings appended sites next to existing ones at the same
    // position; merging them puts two separately sorted sets of mutations on one site, hence the
    // second sort. The index is built once the edges have their final order, and mutation parents
    // are worked out last, over the finished tables.
    ret = rmx_table_collection_sort(tables, nullptr, 0);
    if (ret == 0) {
        ret = rmx_table_collection_deduplicate_sites(tables, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_sort(tables, nullptr, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_build_index(tables, 0);
    }
    if (ret == 0) {
        ret = rmx_table_collection_compute_mutation_parents(tables, 0);
    }
    return ret;
}

} // namespace
} // namespace rmx

extern "C" {

RMX_API int rmx_table_collection_subset(rmx_table_collection_t *self, const rmx_id_t *nodes,
                                        rmx_size_t num_nodes, rmx_flags_t options) {
    // Buffers may throw std::bad_alloc, which is turned into an error code here so that no such
    // exception crosses the C interface.
    try {
        if (int bad = rmx::check_required({self, {nodes, num_nodes}}); bad != 0) {
            return bad;
        }
        return rmx::subset(self, nodes, num_nodes, options);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

RMX_API int rmx_table_collection_union(rmx_table_collection_t *self,
                                       const rmx_table_collection_t *other,
                                       const rmx_id_t *other_node_mapping, rmx_flags_t options) {
    try {
        if (int bad = rmx::check_required({self, other, other_node_mapping}); bad != 0) {
            return bad;
        }
        // The edge and mutation loops of the union read the row count of other on each step, so
        // with one collection in both roles the count would grow as rows are added.
        if (self == other) {
            // Rows are added to self while other is read: read from a copy instead.
            rmx::Collection copy;
            int ret =
                rmx_table_collection_copy(other, copy.get(), rmx::edge_metadata_option(other));
            if (ret != 0) {
                return ret;
            }
            return rmx::union_tables(self, copy.get(), other_node_mapping, options);
        }
        return rmx::union_tables(self, other, other_node_mapping, options);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Of the options, only RMX_SUBSET_KEEP_UNREFERENCED has an effect.
RMX_API int rmx_table_collection_canonicalise(rmx_table_collection_t *self, rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    try {
        return rmx::canonicalise(self, options);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
