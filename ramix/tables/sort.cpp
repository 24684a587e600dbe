// The table sorter: edges, migrations, sites and mutations into tree-sequence order, and
// the topological order of individuals.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/tables/sort.h"
#include "ramix/tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// Puts the rows of a table collection into sorted order in place, either through a sorter object
// with replaceable steps or by a direct reordering of individuals. A sorter run handles edges
// first, then migrations, then sites, then mutations, and lastly individuals if a step for them is
// installed. Sorting sites fills site_map, from old site id to new, and the mutation step reads
// that map, so these two must stay in that order. Edges and migrations are permuted within their
// own columns and can start partway down the table, while sites, mutations and individuals are
// copied, cleared and added again row by row. Wherever rows get new ids, the columns that refer to
// them are rewritten through an old-to-new map.
#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

// Sorts with std::sort when the comparison is known to be a strict weak order over the
// records; otherwise (NaN keys, mixed known and unknown mutation times at one site) with a
// heap sort, which stays within the array whatever the comparison answers.
template <class T, class Less> void sort_records(T *first, T *last, Less less, bool consistent) {
    // std::sort has undefined behaviour when the comparison is not a strict weak order, so callers
    // must work out consistent from the keys they really compare. With false the result is still a
    // permutation of the records, but not necessarily a sorted one.
    if (consistent) {
        std::sort(first, last, less);
    } else {
        std::make_heap(first, last, less);
        std::sort_heap(first, last, less);
    }
}

// Lays out the ragged bytes of rows start .. start + count - 1 afresh in their new order,
// from the offset row start had: new row start + j takes old row start + old_row(j).
template <class OldRow>
int relayout_ragged(char *data, rmx_size_t *offset, rmx_size_t start, rmx_size_t count,
                    OldRow old_row) {
    // With offsets 10, 13, 13, 15 the rows hold 3, 0 and 2 bytes. Taking old rows 2, 0, 1 in that
    // order gives the new offsets 10, 12, 15, and the end stays at 15.
    const rmx_size_t base = offset[start];
    const rmx_size_t bytes = offset[start + count] - base;
    if (bytes == 0) {
        return 0; // every offset of these rows is base already
    }
    Buffer<char> saved;
    Buffer<rmx_size_t> saved_offset;
    // Both allocations come before the first write, so running out of memory leaves the data and
    // the offsets as they were. The copies are needed because the loop below overwrites bytes and
    // offsets that later rows still have to read.
    if (saved.allocate(bytes) != 0 || saved_offset.allocate(count + 1) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    std::memcpy(saved.get(), data + base, bytes);
    for (rmx_size_t j = 0; j <= count; j++) {
        saved_offset[j] = offset[start + j] - base;
    }
    rmx_size_t pos = base;
    for (rmx_size_t j = 0; j < count; j++) {
        const rmx_size_t o = old_row(j);
        const rmx_size_t length = saved_offset[o + 1] - saved_offset[o];
        offset[start + j] = pos;
        std::memcpy(data + pos, saved.get() + saved_offset[o], length);
        pos += length;
    }
    // Holds when old_row is a permutation of 0 .. count - 1: the same lengths are summed in
    // another order. The end offset is therefore not rewritten, and rows after this range keep
    // their place.
    rmx_bug_assert(pos == offset[start + count]);
    return 0;
}

// The sort keys of an edge together with the row it came from. The right coordinate is not a key,
// so it stays in a separate array that is looked up through old.
struct EdgeRecord {
    double parent_time;
    double left;
    rmx_id_t parent;
    rmx_id_t child;
    rmx_id_t old; // relative to the first sorted row
};

struct MigrationRecord {
    double time;
    double left;
    rmx_id_t source;
    rmx_id_t dest;
    rmx_id_t node;
    rmx_id_t old;
};

struct SiteRecord {
    double position;
    rmx_id_t old;
};

// A mutation's sort keys, with site already translated to the new site id. num_descendants counts
// the mutations below this one in the parent chains and serves to put parents before children.
struct MutationRecord {
    rmx_id_t site;
    rmx_id_t node;
    rmx_id_t old;
    double time;
    double node_time;
    rmx_size_t num_descendants;
};

// The sign is tested before the cast, since a negative id would turn into a huge unsigned number.
bool in_range(rmx_id_t id, rmx_size_t n) {
    return id >= 0 && static_cast<rmx_size_t>(id) < n;
}

// Compares bits and not values, because a NaN never equals anything under ==. Only the one exact
// pattern counts as unknown; a NaN with other bits does not.
inline bool is_unknown_time(double t) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof(bits));
    return bits == RMX_UNKNOWN_TIME_BITS;
}

// Sorts rows from start onwards by time, source, dest, left and node; rows before start are not
// touched. A start equal to the number of rows is accepted and leaves nothing to sort.
int sort_migrations(rmx_migration_table_t *migrations, rmx_size_t start) {
    const rmx_size_t n = migrations->num_rows;
    if (start > n) {
        return RMX_ERR_MIGRATION_OUT_OF_BOUNDS;
    }
    const rmx_size_t count = n - start;
    Buffer<MigrationRecord> records;
    Buffer<double> right;
    if (records.allocate(count) != 0 || right.allocate(count) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    bool consistent = true;
    for (rmx_size_t j = 0; j < count; j++) {
        const rmx_size_t k = start + j;
        records[j] =
            MigrationRecord{migrations->time[k], migrations->left[k], migrations->source[k],
                            migrations->dest[k], migrations->node[k], static_cast<rmx_id_t>(j)};
        right[j] = migrations->right[k];
        // Only the floating-point keys can spoil the order, as a NaN is unequal to everything yet
        // neither less nor greater. right is not compared, so it is not tested.
        consistent = consistent && !std::isnan(records[j].time) && !std::isnan(records[j].left);
    }
    sort_records(
        records.begin(), records.end(),
        [](const MigrationRecord &a, const MigrationRecord &b) {
            if (a.time != b.time) {
                return a.time < b.time;
            }
            if (a.source != b.source) {
                return a.source < b.source;
            }
            if (a.dest != b.dest) {
                return a.dest < b.dest;
            }
            if (a.left != b.left) {
                return a.left < b.left;
            }
            if (a.node != b.node) {
                return a.node < b.node;
            }
            // std::sort is not stable. Ending on the old row number makes the order total, so rows
            // with equal keys keep their relative order and the result is repeatable.
            return a.old < b.old;
        },
        consistent);
    // Done before the columns are written because it is the last step that can fail: if it runs
    // out of memory, the table has not changed yet.
    int ret =
        relayout_ragged(migrations->metadata, migrations->metadata_offset, start, count,
                        [&](rmx_size_t j) { return static_cast<rmx_size_t>(records[j].old); });
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t j = 0; j < count; j++) {
        const rmx_size_t k = start + j;
        const MigrationRecord &r = records[j];
        migrations->left[k] = r.left;
        // right was saved in the old row order, so it is indexed by r.old and not by j.
        migrations->right[k] = right[r.old];
        migrations->node[k] = r.node;
        migrations->source[k] = r.source;
        migrations->dest[k] = r.dest;
        migrations->time[k] = r.time;
    }
    return 0;
}

// Sorts sites by position and records in site_map[old] the new id of each site, so site_map needs
// room for one entry per site. Sites at equal positions are all kept, in their old order.
// Positions 5, 2, 2 put old rows 1, 2, 0 in sequence and give the map 2, 0, 1.
int sort_sites(rmx_site_table_t *sites, rmx_id_t *site_map) {
    Record<rmx_site_table_t, rmx_site_table_free> copy;
    int ret = rmx_site_table_copy(sites, copy.get(), 0);
    if (ret != 0) {
        return ret;
    }
    const rmx_site_table_t &c = *copy;
    const rmx_size_t n = c.num_rows;
    Buffer<SiteRecord> records;
    if (records.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    bool consistent = true;
    for (rmx_size_t j = 0; j < n; j++) {
        records[j] = SiteRecord{c.position[j], static_cast<rmx_id_t>(j)};
        consistent = consistent && !std::isnan(c.position[j]);
    }
    sort_records(
        records.begin(), records.end(),
        [](const SiteRecord &a, const SiteRecord &b) {
            return a.position != b.position ? a.position < b.position : a.old < b.old;
        },
        consistent);
    // Clearing is left until the copy and the records exist, so a failed allocation up to here
    // leaves the sites alone. From here on the rows are read from the copy.
    rmx_site_table_clear(sites);
    for (rmx_size_t j = 0; j < n; j++) {
        const rmx_id_t o = records[j].old;
        rmx_id_t id = rmx_site_table_add_row(
            sites, c.position[o], c.ancestral_state + c.ancestral_state_offset[o],
            c.ancestral_state_offset[o + 1] - c.ancestral_state_offset[o],
            c.metadata + c.metadata_offset[o], c.metadata_offset[o + 1] - c.metadata_offset[o]);
        if (id < 0) {
            return id;
        }
        site_map[o] = id;
    }
    return 0;
}

} // namespace

// The default edge step: orders rows from start onwards by the time of the parent node, then
// parent, child and left. If node 4 has time 1 and node 5 has time 2, the edges 5-2, 4-1, 4-0
// (parent-child) come out as 4-0, 4-1, 5-2. All errors are returned before a column is written.
int sort_edges_default(rmx_table_sorter_t *sorter, rmx_size_t start) {
    rmx_table_collection_t *tables = sorter->tables;
    rmx_edge_table_t *edges = &tables->edges;
    const rmx_size_t n = edges->num_rows;
    const rmx_size_t num_nodes = tables->nodes.num_rows;
    if (start > n) {
        return RMX_ERR_EDGE_OUT_OF_BOUNDS;
    }
    const rmx_size_t count = n - start;
    Buffer<EdgeRecord> records;
    Buffer<double> right;
    if (records.allocate(count) != 0 || right.allocate(count) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    const double *node_time = tables->nodes.time;
    bool consistent = true;
    for (rmx_size_t j = 0; j < count; j++) {
        const rmx_size_t k = start + j;
        const rmx_id_t parent = edges->parent[k];
        // parent is about to index the node times. This matters when the integrity check was
        // turned off, or when rows were added after the sorter was set up.
        if (!in_range(parent, num_nodes)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        records[j] = EdgeRecord{node_time[parent], edges->left[k], parent, edges->child[k],
                                static_cast<rmx_id_t>(j)};
        right[j] = edges->right[k];
        consistent = consistent && !std::isnan(node_time[parent]) && !std::isnan(edges->left[k]);
    }
    sort_records(
        records.begin(), records.end(),
        [](const EdgeRecord &a, const EdgeRecord &b) {
            if (a.parent_time != b.parent_time) {
                return a.parent_time < b.parent_time;
            }
            if (a.parent != b.parent) {
                return a.parent < b.parent;
            }
            if (a.child != b.child) {
                return a.child < b.child;
            }
            if (a.left != b.left) {
                return a.left < b.left;
            }
            return a.old < b.old;
        },
        consistent);
    // With RMX_NO_EDGE_METADATA set, the edge metadata columns are neither read nor moved.
    if (!(edges->options & RMX_NO_EDGE_METADATA)) {
        int ret =
            relayout_ragged(edges->metadata, edges->metadata_offset, start, count,
                            [&](rmx_size_t j) { return static_cast<rmx_size_t>(records[j].old); });
        if (ret != 0) {
            return ret;
        }
    }
    for (rmx_size_t j = 0; j < count; j++) {
        const rmx_size_t k = start + j;
        const EdgeRecord &r = records[j];
        edges->left[k] = r.left;
        edges->right[k] = right[r.old];
        edges->parent[k] = r.parent;
        edges->child[k] = r.child;
    }
    return 0;
}

// The default mutation step. It must run after the sites have been sorted, because the site ids in
// the mutation rows are still the old ones and are translated through site_map. Within a site,
// older mutations come first, and a parent comes before its child when the times do not decide.
int sort_mutations_default(rmx_table_sorter_t *sorter) {
    rmx_table_collection_t *tables = sorter->tables;
    rmx_mutation_table_t *mutations = &tables->mutations;
    Record<rmx_mutation_table_t, rmx_mutation_table_free> copy;
    int ret = rmx_mutation_table_copy(mutations, copy.get(), 0);
    if (ret != 0) {
        return ret;
    }
    const rmx_mutation_table_t &c = *copy;
    const rmx_size_t n = c.num_rows;
    const rmx_size_t num_sites = tables->sites.num_rows;
    const rmx_size_t num_nodes = tables->nodes.num_rows;

    // Each mutation counts once for every mutation above it; a chain that comes back on
    // itself drives some count past the number of mutations.
    Buffer<rmx_size_t> descendants;
    Buffer<rmx_id_t> new_id;
    Buffer<MutationRecord> records;
    if (descendants.allocate_zeroed(n) != 0 || new_id.allocate(n) != 0 ||
        records.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Walks from each mutation up to the top of its chain. With parents null, 0, 1 the counts
    // become 2, 1, 0. The work grows with the summed depth of the chains, so one very long chain
    // costs quadratic time.
    for (rmx_size_t j = 0; j < n; j++) {
        for (rmx_id_t p = c.parent[j]; p != RMX_NULL; p = c.parent[p]) {
            // Tested before p is used, both for the count below and for the step to c.parent[p] at
            // the end of the pass.
            if (!in_range(p, n)) {
                return RMX_ERR_MUTATION_OUT_OF_BOUNDS;
            }
            // Without a cycle, a mutation has at most n - 1 others below it. With two mutations
            // that are each other's parent, the walk from mutation 0 alone raises a count to 3,
            // which exceeds 2 and ends the loop.
            if (++descendants[p] > n) {
                return RMX_ERR_MUTATION_PARENT_INCONSISTENT;
            }
        }
    }
    for (rmx_size_t j = 0; j < n; j++) {
        if (!in_range(c.site[j], num_sites)) {
            return RMX_ERR_SITE_OUT_OF_BOUNDS;
        }
        if (!in_range(c.node[j], num_nodes)) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        // From here on site is the new id, so comparing sites follows their sorted positions. The
        // node time is looked up once here and not in every comparison.
        records[j] = MutationRecord{sorter->site_map[c.site[j]],   c.node[j],
                                    static_cast<rmx_id_t>(j),      c.time[j],
                                    tables->nodes.time[c.node[j]], descendants[j]};
    }
    // The time key is skipped for a pair with an unknown time, which is only an order when a
    // site's times are all known or all unknown; anything else is invalid input, sorted safely.
    bool consistent = true;
    {
        Buffer<uint8_t> kinds;
        if (kinds.allocate_zeroed(num_sites) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        for (rmx_size_t j = 0; j < n; j++) {
            const MutationRecord &r = records[j];
            // One bit for each kind of time: 1 for unknown, 2 for an ordinary number, 4 for any
            // other NaN. The unknown pattern is tested first so that it is not taken for a plain
            // NaN.
            const uint8_t kind = is_unknown_time(r.time) ? 1 : std::isnan(r.time) ? 4 : 2;
            kinds[r.site] |= kind;
            consistent = consistent && !std::isnan(r.node_time);
        }
        for (rmx_size_t s = 0; s < num_sites; s++) {
            // The bits of a site are combined with or, so a site with one unknown and one known
            // time ends at 3 and fails, as does any value containing 4. Zero means a site without
            // mutations.
            consistent = consistent && (kinds[s] == 0 || kinds[s] == 1 || kinds[s] == 2);
        }
    }
    sort_records(
        records.begin(), records.end(),
        [](const MutationRecord &a, const MutationRecord &b) {
            if (a.site != b.site) {
                return a.site < b.site;
            }
            // Mixed times can form a circle. Take A with time 3 on a node of time 1, B with time 1
            // on a node of time 3, and U with unknown time on a node of time 2: A precedes B by
            // time, B precedes U by node time, and U precedes A by node time.
            if (!is_unknown_time(a.time) && !is_unknown_time(b.time) && a.time != b.time) {
                return a.time > b.time;
            }
            if (a.node_time != b.node_time) {
                return a.node_time > b.node_time;
            }
            // A parent has at least one descendant more than its child, namely the child itself,
            // so this key puts the parent first whenever site, time and node time tie.
            if (a.num_descendants != b.num_descendants) {
                return a.num_descendants > b.num_descendants;
            }
            if (a.node != b.node) {
                return a.node < b.node;
            }
            return a.old < b.old;
        },
        consistent);
    // The whole map is filled before any row is added, so a parent id can be translated wherever
    // the parent lands. It relies on rows being appended to the cleared table in the order of j.
    for (rmx_size_t j = 0; j < n; j++) {
        new_id[records[j].old] = static_cast<rmx_id_t>(j);
    }
    rmx_mutation_table_clear(mutations);
    for (rmx_size_t j = 0; j < n; j++) {
        const MutationRecord &r = records[j];
        const rmx_id_t o = r.old;
        const rmx_id_t parent = c.parent[o] == RMX_NULL ? RMX_NULL : new_id[c.parent[o]];
        rmx_id_t id = rmx_mutation_table_add_row(
            mutations, r.site, r.node, parent, r.time, c.derived_state + c.derived_state_offset[o],
            c.derived_state_offset[o + 1] - c.derived_state_offset[o],
            c.metadata + c.metadata_offset[o], c.metadata_offset[o + 1] - c.metadata_offset[o]);
        if (id < 0) {
            return id;
        }
    }
    return 0;
}

// Writes the individuals to order with each child before its parents, by repeatedly taking those
// with no children left to wait for. order must hold n ids; num_descendants may be null, otherwise
// it must hold n counts. If 0 and 1 both have parent 2, the order is 1, 0, 2 and individual 2 gets
// the count 2.
int child_first_order(const rmx_individual_table_t *individuals, rmx_id_t *order,
                      rmx_size_t *num_descendants) {
    const rmx_size_t n = individuals->num_rows;
    const rmx_id_t *parents = individuals->parents;
    const rmx_size_t *offset = individuals->parents_offset;
    Buffer<rmx_size_t> pending;
    if (pending.allocate_zeroed(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t j = 0; j < offset[n]; j++) {
        if (parents[j] != RMX_NULL) {
            if (!in_range(parents[j], n)) {
                return RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS;
            }
            // Counts parent entries and not distinct children. A parent listed twice by one child
            // is counted twice here and released twice below, so the two stay in balance.
            pending[parents[j]]++;
        }
    }
    if (num_descendants != nullptr) {
        std::fill(num_descendants, num_descendants + n, rmx_size_t(0));
    }
    // order doubles as the queue: [head, tail) is waiting, [0, head) is done.
    rmx_size_t tail = 0;
    // Goes from the highest id down, so that a caller reading order backwards meets these
    // childless individuals in ascending id.
    for (rmx_size_t j = n; j-- > 0;) {
        if (pending[j] == 0) {
            order[tail++] = static_cast<rmx_id_t>(j);
        }
    }
    for (rmx_size_t head = 0; head < tail; head++) {
        const rmx_id_t c = order[head];
        for (rmx_size_t k = offset[c]; k < offset[c + 1]; k++) {
            const rmx_id_t p = parents[k];
            if (p == RMX_NULL) {
                continue;
            }
            if (num_descendants != nullptr) {
                // The count of c is final by now, because c entered the queue only after all its
                // children were handled. This counts lines of descent and not distinct
                // individuals: if 0 has parents 1 and 2, and both of those have parent 3, then 3
                // gets 4. What the sort relies on is that a parent's count exceeds that of each of
                // its children.
                num_descendants[p] += num_descendants[c] + 1;
            }
            if (--pending[p] == 0) {
                order[tail++] = p;
            }
        }
    }
    // Individuals on a cycle, and all their ancestors, never reach zero pending children, so fewer
    // than n ids come out. An individual that is its own parent is caught the same way.
    return tail == n ? 0 : RMX_ERR_INDIVIDUAL_PARENT_CYCLE;
}

// Orders individuals by falling number of descendants, which puts parents before children, then by
// the lowest node that refers to them, then by old id. rmx_table_sorter_init does not install this
// step; it runs in a sorter only once it is assigned to individual_sorter.
int sort_individuals_canonical(rmx_table_sorter_t *sorter) {
    rmx_table_collection_t *tables = sorter->tables;
    rmx_individual_table_t *individuals = &tables->individuals;
    Record<rmx_individual_table_t, rmx_individual_table_free> copy;
    int ret = rmx_individual_table_copy(individuals, copy.get(), 0);
    if (ret != 0) {
        return ret;
    }
    const rmx_individual_table_t &c = *copy;
    const rmx_size_t n = c.num_rows;
    const rmx_size_t num_nodes = tables->nodes.num_rows;
    Buffer<rmx_id_t> order;
    Buffer<rmx_size_t> num_descendants;
    Buffer<rmx_size_t> first_node;
    Buffer<rmx_id_t> new_id;
    // first_node starts at num_nodes, one more than the highest node id, so individuals that no
    // node refers to come last among those with equal counts.
    if (order.allocate(n) != 0 || num_descendants.allocate(n) != 0 ||
        first_node.allocate_filled(n, num_nodes) != 0 || new_id.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Worked out before the table is cleared, so a cycle leaves it as it was.
    ret = child_first_order(&c, order.get(), num_descendants.get());
    if (ret != 0) {
        return ret;
    }
    rmx_id_t *node_individual = tables->nodes.individual;
    // Runs from the last node to the first so that the final write for each individual is its
    // lowest node. It also checks every reference before the table is cleared, and the rewriting
    // loop at the end depends on that.
    for (rmx_size_t u = num_nodes; u-- > 0;) {
        const rmx_id_t i = node_individual[u];
        if (i != RMX_NULL) {
            if (!in_range(i, n)) {
                return RMX_ERR_INDIVIDUAL_OUT_OF_BOUNDS;
            }
            first_node[i] = u;
        }
    }
    // The child-first sequence has served its purpose; only the counts are kept, and the buffer is
    // reused for the final order.
    for (rmx_size_t j = 0; j < n; j++) {
        order[j] = static_cast<rmx_id_t>(j);
    }
    // The keys are all integers and the last one is unique, so this is a true total order and
    // needs no fallback to the heap sort.
    std::sort(order.begin(), order.end(), [&](rmx_id_t a, rmx_id_t b) {
        if (num_descendants[a] != num_descendants[b]) {
            return num_descendants[a] > num_descendants[b];
        }
        if (first_node[a] != first_node[b]) {
            return first_node[a] < first_node[b];
        }
        return a < b;
    });
    for (rmx_size_t j = 0; j < n; j++) {
        new_id[order[j]] = static_cast<rmx_id_t>(j);
    }
    rmx_individual_table_clear(individuals);
    for (rmx_size_t j = 0; j < n; j++) {
        const rmx_id_t o = order[j];
        rmx_id_t id = rmx_individual_table_add_row(
            individuals, c.flags[o], c.location + c.location_offset[o],
            c.location_offset[o + 1] - c.location_offset[o], c.parents + c.parents_offset[o],
            c.parents_offset[o + 1] - c.parents_offset[o], c.metadata + c.metadata_offset[o],
            c.metadata_offset[o + 1] - c.metadata_offset[o]);
        if (id < 0) {
            return id;
        }
    }
    // The rows were added with their old parent ids, which can only be replaced now.
    // child_first_order has already checked that each non-null one is in range.
    for (rmx_size_t k = 0; k < individuals->parents_length; k++) {
        if (individuals->parents[k] != RMX_NULL) {
            individuals->parents[k] = new_id[individuals->parents[k]];
        }
    }
    for (rmx_size_t u = 0; u < num_nodes; u++) {
        if (node_individual[u] != RMX_NULL) {
            node_individual[u] = new_id[node_individual[u]];
        }
    }
    return 0;
}

} // namespace rmx

extern "C" {

// Prepares a sorter that points at the caller's tables without copying them, so they must outlive
// it. RMX_NO_CHECK_INTEGRITY is the only option read here.
RMX_API int rmx_table_sorter_init(rmx_table_sorter_t *self, rmx_table_collection_t *tables,
                                  rmx_flags_t options) {
    // The sorter is zeroed before the tables are checked, so that it can be freed whatever
    // this returns.
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    std::memset(self, 0, sizeof(*self));
    if (int ret = rmx::check_required({tables})) {
        return ret;
    }
    if (!(options & RMX_NO_CHECK_INTEGRITY)) {
        int ret = rmx_table_collection_check_integrity(tables, 0);
        if (ret != 0) {
            return ret;
        }
    }
    self->tables = tables;
    self->site_map = static_cast<rmx_id_t *>(rmx_malloc(tables->sites.num_rows * sizeof(rmx_id_t)));
    if (self->site_map == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // These are plain fields that a caller may replace between init and run. Setting one to null
    // makes the run leave that step out, as happens by default with the individuals.
    self->edge_sorter = rmx::sort_edges_default;
    self->mutation_sorter = rmx::sort_mutations_default;
    self->individual_sorter = nullptr;
    return 0;
}

// Sorts the tables given at init. start may be null to sort everything; otherwise it gives the
// first edge and migration row to sort, with the rows before them left where they are. Errors in
// start are returned before anything is changed, but a later step that fails does not undo the
// earlier ones.
RMX_API int rmx_table_sorter_run(rmx_table_sorter_t *self, const rmx_bookmark_t *start) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_table_collection_t *tables = self->tables;
    rmx_size_t edge_start = 0;
    rmx_size_t migration_start = 0;
    bool skip_sites = false;
    if (start != nullptr) {
        if (start->edges > tables->edges.num_rows) {
            return RMX_ERR_EDGE_OUT_OF_BOUNDS;
        }
        if (start->migrations > tables->migrations.num_rows) {
            return RMX_ERR_MIGRATION_OUT_OF_BOUNDS;
        }
        edge_start = start->edges;
        migration_start = start->migrations;
        // Sites and mutations are sorted whole or not at all. With 100 sites and 50 mutations, a
        // start of 100 and 50 skips both, 0 and 0 sorts both, and 100 and 0 is refused.
        if (start->sites == tables->sites.num_rows &&
            start->mutations == tables->mutations.num_rows) {
            skip_sites = true;
        } else if (start->sites != 0 || start->mutations != 0) {
            return RMX_ERR_SORT_OFFSET_NOT_SUPPORTED;
        }
    }
    try {
        // An index describes the edges in their present order, so it has to go before any edge
        // moves.
        rmx_table_collection_drop_index(tables);
        int ret;
        if (self->edge_sorter != nullptr) {
            ret = self->edge_sorter(self, edge_start);
            if (ret != 0) {
                return ret;
            }
        }
        if (tables->migrations.num_rows > 0) {
            ret = rmx::sort_migrations(&tables->migrations, migration_start);
            if (ret != 0) {
                return ret;
            }
        }
        if (!skip_sites) {
            // Rows may have been added since init: the map is sized for the sites there are now.
            size_t bytes;
            if (!rmx::bytes_for<rmx_id_t>(tables->sites.num_rows, &bytes)) {
                return RMX_ERR_NO_MEMORY;
            }
            // Asks for at least one byte, because a reallocation to size zero may return null,
            // which would be mistaken for running out of memory when there are no sites.
            void *map = rmx_realloc(self->site_map, bytes == 0 ? 1 : bytes);
            if (map == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            // Stored only after the null test, so after a failure the field still holds the old
            // block for rmx_table_sorter_free to release.
            self->site_map = static_cast<rmx_id_t *>(map);
            ret = rmx::sort_sites(&tables->sites, self->site_map);
            if (ret != 0) {
                return ret;
            }
            // A replacement for this step has to apply site_map to the site column of the
            // mutations itself, since nothing else in the run does.
            if (self->mutation_sorter != nullptr) {
                ret = self->mutation_sorter(self);
                if (ret != 0) {
                    return ret;
                }
            }
        }
        return self->individual_sorter != nullptr ? self->individual_sorter(self) : 0;
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Releases the map alone; the tables belong to the caller. It may also be called after a failed
// init, when site_map is still null.
RMX_API int rmx_table_sorter_free(rmx_table_sorter_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_safe_free(self->site_map);
    return 0;
}

RMX_API int rmx_table_collection_sort(rmx_table_collection_t *self, const rmx_bookmark_t *start,
                                      rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_table_sorter_t sorter;
    int ret = rmx_table_sorter_init(&sorter, self, options);
    if (ret == 0) {
        ret = rmx_table_sorter_run(&sorter, start);
    }
    // Reached on failure too: init zeroes the sorter before anything that can fail here, so
    // site_map is either null or an allocated block.
    rmx_table_sorter_free(&sorter);
    return ret;
}

// Reorders only the individuals, parents before children, and updates the node and parent columns
// that refer to them. It uses no sorter and leaves the other tables' row order alone.
RMX_API int rmx_table_collection_individual_topological_sort(rmx_table_collection_t *self,
                                                             rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    (void)options;
    rmx::Record<rmx_individual_table_t, rmx_individual_table_free> copy;
    int ret = rmx_individual_table_copy(&self->individuals, copy.get(), 0);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_table_collection_check_integrity(self, 0);
    if (ret != 0) {
        return ret;
    }
    const rmx_individual_table_t &c = *copy;
    const rmx_size_t n = c.num_rows;
    rmx::Buffer<rmx_id_t> order;
    rmx::Buffer<rmx_id_t> new_id;
    if (order.allocate(n) != 0 || new_id.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Worked out before the table is cleared, so a cycle leaves it as it was.
    ret = rmx::child_first_order(&c, order.get(), nullptr);
    if (ret != 0) {
        return ret;
    }
    rmx_individual_table_t *individuals = &self->individuals;
    rmx_individual_table_clear(individuals);
    // order lists children first, so reading it from the end puts parents first. The child-first
    // order 1, 0, 2 is added as 2, 0, 1, which makes new_id 1, 2, 0.
    for (rmx_size_t k = n; k-- > 0;) {
        const rmx_id_t o = order[k];
        rmx_id_t id = rmx_individual_table_add_row(
            individuals, c.flags[o], c.location + c.location_offset[o],
            c.location_offset[o + 1] - c.location_offset[o], c.parents + c.parents_offset[o],
            c.parents_offset[o + 1] - c.parents_offset[o], c.metadata + c.metadata_offset[o],
            c.metadata_offset[o + 1] - c.metadata_offset[o]);
        if (id < 0) {
            return id;
        }
        new_id[o] = id;
    }
    // Both remaining loops translate old ids through new_id, and null references stay null. They
    // must each run exactly once, as a second pass would take new ids for old ones.
    for (rmx_size_t j = 0; j < individuals->parents_length; j++) {
        if (individuals->parents[j] != RMX_NULL) {
            individuals->parents[j] = new_id[individuals->parents[j]];
        }
    }
    rmx_id_t *node_individual = self->nodes.individual;
    for (rmx_size_t j = 0; j < self->nodes.num_rows; j++) {
        if (node_individual[j] != RMX_NULL) {
            node_individual[j] = new_id[node_individual[j]];
        }
    }
    return 0;
}

} // extern "C"
