// Repairs of the mutation-related tables: mutation times spread along their branches, sites
// merged by position, and the part of a genealogy older than a given time cut away.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"
#include "ramix/tables.h"

#include <cstring>
#include <new>

// Three in-place rewrites of a table collection, each behind a C entry point that checks the
// pointer and turns an allocation exception into an error code. Mutation times are worked out site
// by site from the tree there, and the rows are sorted again if their order no longer holds. Site
// merging and the cut by age copy a table, clear the original and add back the rows that stay; a
// map from old to new ids then repairs the mutation columns that refer to them. Node rows are not
// removed, so node ids stay valid throughout.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

// Spreads the mutations a node has at one site evenly inside the branch above it. With parent time
// 10, node time 0 and two mutations, the first row gets 10 - 10 * 1 / 3 = 6.67 and the second
// 3.33. Dividing by the count plus one keeps the times off both ends of the branch, and the
// earlier row gets the older time.
int compute_mutation_times(rmx_table_collection_t *tables, const void *reserved) {
    if (reserved != nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    rmx_mutation_table_t &mutations = tables->mutations;
    const double unknown = RMX_UNKNOWN_TIME;
    // The old times are wiped before the integrity check, so the check judges the tables without
    // them.
    for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
        mutations.time[m] = unknown;
    }
    int ret = rmx_table_collection_check_integrity(tables, RMX_CHECK_TREES);
    if (ret < 0) {
        return ret;
    }
    const rmx_size_t N = tables->nodes.num_rows;
    Buffer<rmx_id_t> parent;
    Buffer<rmx_size_t> count;
    Buffer<rmx_size_t> seen;
    // count and seen are indexed by node and must be all zero whenever a site begins; parent
    // starts with no node having a parent.
    if (parent.allocate_filled(N, RMX_NULL) != 0 || count.allocate_zeroed(N) != 0 ||
        seen.allocate_zeroed(N) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const double *node_time = tables->nodes.time;
    const rmx_id_t *node = mutations.node;
    double *time = mutations.time;
    const rmx_id_t *tree_parent = parent.get();
    // The callback gets the mutation rows [first, end) of one site and reads parent as the tree at
    // that site, so it must not keep parents from one call to the next.
    ret = walk_trees<false>(
        tables, parent.get(), nullptr, [&](rmx_id_t, rmx_size_t first, rmx_size_t end) {
            // The totals must be complete before the first time is computed, because the divisor
            // needs the full number of mutations on the node.
            for (rmx_size_t m = first; m < end; m++) {
                count[node[m]]++;
            }
            for (rmx_size_t m = first; m < end; m++) {
                const rmx_id_t v = node[m];
                const rmx_id_t p = tree_parent[v];
                seen[v]++;
                // A root has no branch above it to spread along, so its mutations at this site all
                // get the node's own time.
                if (p == RMX_NULL) {
                    time[m] = node_time[v];
                } else {
                    const double span = node_time[p] - node_time[v];
                    time[m] = node_time[p] - span * static_cast<double>(seen[v]) /
                                                 static_cast<double>(count[v] + 1);
                }
            }
            // Only the entries this site touched are reset, which ties the cost to the number of
            // mutations rather than to sites times nodes.
            for (rmx_size_t m = first; m < end; m++) {
                count[node[m]] = 0;
                seen[node[m]] = 0;
            }
            return 0;
        });
    if (ret < 0) {
        return ret;
    }
    ret = rmx_table_collection_check_integrity(tables, RMX_CHECK_MUTATION_ORDERING);
    if (ret == RMX_ERR_UNSORTED_MUTATIONS) {
        // Times placed on different branches of one site need not come out oldest first.
        rmx_bookmark_t start;
        std::memset(&start, 0, sizeof(start));
        // Starting past the last edge leaves the edges out of the sort.
        start.edges = tables->edges.num_rows;
        return rmx_table_collection_sort(tables, &start, 0);
    }
    return ret < 0 ? ret : 0;
}

// Keeps the first row of each run of equal positions and points the mutations of the others at it.
// Positions 1, 1, 4 give the map 0, 0, 1 and two sites. The ancestral state and metadata of a
// merged row are dropped, even where they differ from those of the row that stays.
int deduplicate_sites(rmx_table_collection_t *tables) {
    rmx_site_table_t &sites = tables->sites;
    if (sites.num_rows == 0) {
        return 0;
    }
    Record<rmx_site_table_t, rmx_site_table_free> copy;
    int ret = rmx_site_table_copy(&sites, copy.get(), 0);
    if (ret != 0) {
        return ret;
    }
    // Site ordering puts equal positions next to each other, which is what lets the loop compare a
    // row with just the one before it.
    ret = rmx_table_collection_check_integrity(tables, RMX_CHECK_SITE_ORDERING);
    if (ret < 0) {
        return ret;
    }
    const rmx_site_table_t &c = *copy;
    const rmx_size_t S = c.num_rows;
    Buffer<rmx_id_t> site_map;
    if (site_map.allocate(S) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // From here on rows are read from the copy alone, since the table being filled is the one they
    // came from.
    rmx_site_table_clear(&sites);
    rmx_id_t last = RMX_NULL;
    for (rmx_size_t s = 0; s < S; s++) {
        if (s == 0 || c.position[s] != c.position[s - 1]) {
            const rmx_size_t a = c.ancestral_state_offset[s];
            const rmx_size_t md = c.metadata_offset[s];
            last = rmx_site_table_add_row(&sites, c.position[s], c.ancestral_state + a,
                                          c.ancestral_state_offset[s + 1] - a, c.metadata + md,
                                          c.metadata_offset[s + 1] - md);
            if (last < 0) {
                return last;
            }
        }
        site_map[s] = last;
    }
    // With no row merged the map is the identity, and the mutations need no change.
    if (sites.num_rows < S) {
        rmx_mutation_table_t &mutations = tables->mutations;
        for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
            mutations.site[m] = site_map[mutations.site[m]];
        }
    }
    return 0;
}

// The sign is tested before the cast, as a negative id would turn into a huge unsigned number.
bool in_range(rmx_id_t id, rmx_size_t n) {
    return id >= 0 && static_cast<rmx_size_t>(id) < n;
}

// No integrity check runs here, so every id read as an index is checked first: nothing is
// changed when one is out of range.
int check_delete_older_refs(const rmx_table_collection_t *tables) {
    const rmx_size_t N = tables->nodes.num_rows;
    const rmx_edge_table_t &edges = tables->edges;
    for (rmx_size_t e = 0; e < edges.num_rows; e++) {
        if (!in_range(edges.parent[e], N)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
    }
    const rmx_mutation_table_t &mutations = tables->mutations;
    for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
        if (!in_range(mutations.node[m], N)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        // A null parent is allowed and is skipped by the later remapping; other values become an
        // index into the id map. Edge children are only copied, not used as an index, and so are
        // not looked at.
        if (mutations.parent[m] != RMX_NULL && !in_range(mutations.parent[m], mutations.num_rows)) {
            return RMX_ERR_MUTATION_OUT_OF_BOUNDS;
        }
    }
    return 0;
}

// Cuts edges, mutations and migrations at the given time but leaves the nodes. The boundary
// differs: an edge whose parent is exactly at the time stays, while a mutation or migration at
// that time goes. Each table is rebuilt in a block of its own, so one copy is gone before the next
// is made.
int delete_older(rmx_table_collection_t *tables, double time) {
    const double *node_time = tables->nodes.time;
    int check = check_delete_older_refs(tables);
    if (check != 0) {
        return check;
    }
    {
        rmx_edge_table_t &edges = tables->edges;
        // A table without edge metadata must not have its offset column read, so the flag decides
        // what each row passes on.
        const bool no_metadata = (edges.options & RMX_NO_EDGE_METADATA) != 0;
        Record<rmx_edge_table_t, rmx_edge_table_free> copy;
        int ret = rmx_edge_table_copy(&edges, copy.get(), edges.options);
        if (ret != 0) {
            return ret;
        }
        const rmx_edge_table_t &c = *copy;
        rmx_edge_table_clear(&edges);
        for (rmx_size_t e = 0; e < c.num_rows; e++) {
            // Written as a negated comparison so that a NaN on either side drops the row.
            if (!(node_time[c.parent[e]] <= time)) {
                continue;
            }
            const char *md = no_metadata ? nullptr : c.metadata + c.metadata_offset[e];
            const rmx_size_t md_length =
                no_metadata ? 0 : c.metadata_offset[e + 1] - c.metadata_offset[e];
            rmx_id_t id = rmx_edge_table_add_row(&edges, c.left[e], c.right[e], c.parent[e],
                                                 c.child[e], md, md_length);
            if (id < 0) {
                return id;
            }
        }
    }
    {
        rmx_mutation_table_t &mutations = tables->mutations;
        Record<rmx_mutation_table_t, rmx_mutation_table_free> copy;
        int ret = rmx_mutation_table_copy(&mutations, copy.get(), 0);
        if (ret != 0) {
            return ret;
        }
        const rmx_mutation_table_t &c = *copy;
        Buffer<rmx_id_t> map;
        if (map.allocate_filled(c.num_rows, RMX_NULL) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        rmx_mutation_table_clear(&mutations);
        for (rmx_size_t m = 0; m < c.num_rows; m++) {
            // A mutation of unknown time is judged by the time of its node, the youngest it can
            // be. The row itself keeps the unknown mark, since c.time[m] and not t is written
            // back.
            const double t = rmx_is_unknown_time(c.time[m]) ? node_time[c.node[m]] : c.time[m];
            if (!(t < time)) {
                continue;
            }
            const rmx_size_t d = c.derived_state_offset[m];
            const rmx_size_t md = c.metadata_offset[m];
            rmx_id_t id = rmx_mutation_table_add_row(
                &mutations, c.site[m], c.node[m], c.parent[m], c.time[m], c.derived_state + d,
                c.derived_state_offset[m + 1] - d, c.metadata + md, c.metadata_offset[m + 1] - md);
            if (id < 0) {
                return id;
            }
            map[m] = id;
        }
        // Parents are remapped after all rows are in, because no order is checked here and a
        // parent may stand behind its child. A parent that was cut maps to RMX_NULL.
        for (rmx_size_t m = 0; m < mutations.num_rows; m++) {
            if (mutations.parent[m] != RMX_NULL) {
                mutations.parent[m] = map[mutations.parent[m]];
            }
        }
    }
    {
        rmx_migration_table_t &migrations = tables->migrations;
        Record<rmx_migration_table_t, rmx_migration_table_free> copy;
        int ret = rmx_migration_table_copy(&migrations, copy.get(), 0);
        if (ret != 0) {
            return ret;
        }
        const rmx_migration_table_t &c = *copy;
        rmx_migration_table_clear(&migrations);
        for (rmx_size_t k = 0; k < c.num_rows; k++) {
            if (!(c.time[k] < time)) {
                continue;
            }
            const rmx_size_t md = c.metadata_offset[k];
            rmx_id_t id = rmx_migration_table_add_row(
                &migrations, c.left[k], c.right[k], c.node[k], c.source[k], c.dest[k], c.time[k],
                c.metadata + md, c.metadata_offset[k + 1] - md);
            if (id < 0) {
                return id;
            }
        }
    }
    return 0;
}

} // namespace
} // namespace rmx

extern "C" {

RMX_API int rmx_table_collection_compute_mutation_times(rmx_table_collection_t *self,
                                                        double *reserved, rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    (void)options;
    // An exception must not leave through the C interface, so running out of memory becomes an
    // error code.
    try {
        return rmx::compute_mutation_times(self, reserved);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

RMX_API int rmx_table_collection_deduplicate_sites(rmx_table_collection_t *self,
                                                   rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    (void)options;
    try {
        return rmx::deduplicate_sites(self);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

RMX_API int rmx_table_collection_delete_older(rmx_table_collection_t *self, double time,
                                              rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    (void)options;
    try {
        return rmx::delete_older(self, time);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
