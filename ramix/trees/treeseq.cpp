// Tree sequence construction: one validation of the tables, then every index that trees,
// statistics and decoders need again and again.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Compares x with its value truncated toward zero, so 3.0 and -2.0 pass while 2.5 fails. NaN fails
// too, because it equals nothing.
inline bool is_whole(double x) {
    return x == std::trunc(x);
}

// Unknown times are let through, so a missing time does not by itself make the time scale count as
// continuous.
inline bool is_whole_or_unknown(double x) {
    return is_whole(x) || rmx_is_unknown_time(x);
}

// Allocates n elements into *out (zeroed when asked); the pointer lands in the record at
// once so that rmx_treeseq_free releases it on any later failure.
template <class T> int alloc_into(T **out, rmx_size_t n, bool zeroed = false) {
    // When the byte count cannot be formed, the function returns before touching *out, which stays
    // null in a record that treeseq_init has zeroed.
    size_t bytes;
    if (!rmx::bytes_for<T>(n, &bytes)) {
        return RMX_ERR_NO_MEMORY;
    }
    *out = static_cast<T *>(zeroed ? rmx_calloc(1, bytes) : rmx_malloc(bytes));
    // A null pointer counts as failure whatever n was, so a request for zero elements also needs a
    // non-null result from the allocator.
    return *out == nullptr ? RMX_ERR_NO_MEMORY : 0;
}

// Gives self its table collection: the caller's own with RMX_TAKE_OWNERSHIP, a private copy
// otherwise. A collection that is taken must itself have been allocated to match rmx_free, because
// rmx_treeseq_free releases the struct as well as its contents.
int adopt_or_copy_tables(rmx_treeseq_t *self, rmx_table_collection_t *tables, rmx_flags_t options) {
    if (options & RMX_TAKE_OWNERSHIP) {
        // The pointer is stored before the check below, so a refused collection already belongs to
        // self and is released by rmx_treeseq_free. The caller must not free it a second time.
        self->tables = tables;
        if (tables->edges.options & RMX_NO_EDGE_METADATA) {
            return RMX_ERR_CANT_TAKE_OWNERSHIP_NO_EDGE_METADATA;
        }
        return 0;
    }
    // Zeroed memory keeps rmx_treeseq_free from meeting uninitialised pointers if the copy fails
    // part way.
    self->tables =
        static_cast<rmx_table_collection_t *>(rmx_calloc(1, sizeof(rmx_table_collection_t)));
    if (self->tables == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // The flag asks for the file UUID to be carried over, which rmx_treeseq_get_file_uuid later
    // reads from this copy.
    return rmx_table_collection_copy(tables, self->tables, RMX_COPY_FILE_UUID);
}

// Builds two maps that are inverse to each other: sample index to node, and node to sample index.
// With sample flags on nodes 0, 2 and 3 of four, samples is [0, 2, 3] and sample_index_map is [0,
// RMX_NULL, 1, 2]. Samples come out in ascending node order.
int init_samples(rmx_treeseq_t *self) {
    const rmx_node_table_t &nodes = self->tables->nodes;
    const rmx_size_t N = nodes.num_rows;
    rmx_size_t num_samples = 0;
    // A counting pass comes first because samples is allocated at its exact size.
    for (rmx_size_t u = 0; u < N; u++) {
        if (nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
            num_samples++;
        }
    }
    self->num_samples = num_samples;
    int ret = alloc_into(&self->samples, num_samples);
    if (ret == 0) {
        ret = alloc_into(&self->sample_index_map, N);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_id_t k = 0;
    for (rmx_size_t u = 0; u < N; u++) {
        // Non-sample nodes keep this null, since the array was allocated without zeroing and would
        // otherwise hold garbage.
        self->sample_index_map[u] = RMX_NULL;
        if (nodes.flags[u] & RMX_NODE_IS_SAMPLE) {
            self->samples[k] = static_cast<rmx_id_t>(u);
            self->sample_index_map[u] = k;
            k++;
        }
    }
    rmx_bug_assert(static_cast<rmx_size_t>(k) == num_samples);
    return 0;
}

// Narrows discrete_time and widens the time range over the nodes. It relies on treeseq_init having
// set the flag to true and the bounds to opposite infinities; once the flag is false it stays
// false.
void scan_node_times(rmx_treeseq_t *self) {
    const rmx_node_table_t &nodes = self->tables->nodes;
    for (rmx_size_t u = 0; u < nodes.num_rows; u++) {
        const double t = nodes.time[u];
        self->discrete_time = self->discrete_time && is_whole_or_unknown(t);
        if (!rmx_is_unknown_time(t)) {
            self->min_time = std::fmin(self->min_time, t);
            self->max_time = std::fmax(self->max_time, t);
        }
    }
}

// Fills one record per mutation and per site, then ties each site to its run of mutations. With
// mutation sites [0, 0, 2] and three sites, the lengths are 2, 0 and 1 and the runs start at
// offsets 0, 2 and 2.
int init_sites_and_mutations(rmx_treeseq_t *self) {
    const rmx_site_table_t &sites = self->tables->sites;
    const rmx_mutation_table_t &mutations = self->tables->mutations;
    const rmx_size_t num_sites = sites.num_rows;
    const rmx_size_t num_mutations = mutations.num_rows;
    int ret = alloc_into(&self->site_mutations_mem, num_mutations);
    if (ret == 0) {
        ret = alloc_into(&self->site_mutations_length, num_sites, true);
    }
    if (ret == 0) {
        ret = alloc_into(&self->site_mutations, num_sites, true);
    }
    if (ret == 0) {
        ret = alloc_into(&self->tree_sites_mem, num_sites);
    }
    if (ret != 0) {
        return ret;
    }
    // Records are stored in row order, so a mutation id is also its index in site_mutations_mem;
    // init_trees and rmx_treeseq_get_mutation both depend on that. The edge and inherited state
    // are filled in later by init_trees.
    for (rmx_size_t j = 0; j < num_mutations; j++) {
        ret = rmx_mutation_table_get_row(&mutations, static_cast<rmx_id_t>(j),
                                         &self->site_mutations_mem[j]);
        rmx_bug_assert(ret == 0);
    }
    rmx_size_t m = 0;
    for (rmx_size_t s = 0; s < num_sites; s++) {
        self->discrete_genome = self->discrete_genome && is_whole(sites.position[s]);
        // A site without mutations still gets a pointer, to the place where its run would start,
        // together with length 0.
        self->site_mutations[s] = self->site_mutations_mem + m;
        const rmx_size_t first = m;
        // The cursor m never moves back, so the whole loop is linear. This needs the mutation rows
        // grouped by ascending site: a row out of order would stop the cursor and leave the later
        // sites empty.
        while (m < num_mutations && mutations.site[m] == static_cast<rmx_id_t>(s)) {
            m++;
        }
        self->site_mutations_length[s] = m - first;
        rmx_site_t *record = &self->tree_sites_mem[s];
        ret = rmx_site_table_get_row(&sites, static_cast<rmx_id_t>(s), record);
        rmx_bug_assert(ret == 0);
        // The record points into site_mutations_mem instead of holding copies, so the edges and
        // inherited states that init_trees writes afterwards are visible through it.
        record->mutations = self->site_mutations[s];
        record->mutations_length = self->site_mutations_length[s];
    }
    return 0;
}

// Groups node ids by individual with a counting sort: count, lay out the runs, then fill. If nodes
// 0 to 3 have individuals [1, RMX_NULL, 0, 1], the lengths are [1, 2] and the shared block is [2,
// 0, 3]. Within a run the node ids ascend.
int init_individuals(rmx_treeseq_t *self) {
    const rmx_node_table_t &nodes = self->tables->nodes;
    const rmx_size_t num_individuals = self->tables->individuals.num_rows;
    const rmx_size_t N = nodes.num_rows;
    int ret = alloc_into(&self->individual_nodes_length, num_individuals, true);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t total = 0;
    for (rmx_size_t u = 0; u < N; u++) {
        // The value is used directly as an array index, so references must already have passed the
        // integrity check in treeseq_init.
        const rmx_id_t ind = nodes.individual[u];
        if (ind != RMX_NULL) {
            self->individual_nodes_length[ind]++;
            total++;
        }
    }
    // At least one element is requested for both arrays, because individual_nodes[0] is assigned
    // further down even when there are no individuals.
    ret = alloc_into(&self->individual_nodes_mem, total > 0 ? total : 1);
    if (ret == 0) {
        ret = alloc_into(&self->individual_nodes, num_individuals > 0 ? num_individuals : 1);
    }
    if (ret != 0) {
        return ret;
    }
    // Counting positions per individual: reuse the pointers as cursors while filling.
    rmx::Buffer<rmx_size_t> cursor;
    // The cursors are kept apart from individual_nodes, whose pointers must stay at the start of
    // each run for the getters that hand them out.
    ret = cursor.allocate_zeroed(num_individuals);
    if (ret != 0) {
        return ret;
    }
    self->individual_nodes[0] = self->individual_nodes_mem;
    // A running sum over the lengths: each run starts where the previous one ends, and an
    // individual without nodes shares its start with the next.
    for (rmx_size_t i = 1; i < num_individuals; i++) {
        self->individual_nodes[i] =
            self->individual_nodes[i - 1] + self->individual_nodes_length[i - 1];
    }
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t ind = nodes.individual[u];
        if (ind != RMX_NULL) {
            // Checked before the write, since going past the counted length would overwrite the
            // next individual's run.
            rmx_bug_assert(cursor[ind] < self->individual_nodes_length[ind]);
            self->individual_nodes[ind][cursor[ind]++] = static_cast<rmx_id_t>(u);
        }
    }
    return 0;
}

// Breakpoints, the sites of each tree and the edge above each mutation, in one sweep over
// the edge indexes.
int init_trees(rmx_treeseq_t *self) {
    // Needs the records made by init_sites_and_mutations and a num_trees that matches the tables,
    // because the callbacks write straight into arrays sized from it.
    const rmx_table_collection_t *tables = self->tables;
    const double L = tables->sequence_length;
    const rmx_size_t num_trees = self->num_trees;
    const rmx_size_t num_sites = tables->sites.num_rows;

    // The extra entry closes the last interval. With two trees split at 40 on a sequence of length
    // 100, breakpoints is [0, 40, 100], and tree t spans entries t and t + 1.
    int ret = alloc_into(&self->breakpoints, num_trees + 1);
    if (ret == 0) {
        ret = alloc_into(&self->removal_stops, num_trees + 1);
    }
    if (ret == 0) {
        ret = alloc_into(&self->insertion_stops, num_trees + 1);
    }
    if (ret == 0) {
        ret = alloc_into(&self->tree_sites, num_trees + 1, true);
    }
    if (ret == 0) {
        // Zeroing matters here because the site callback only increments these counts. The extra
        // last entry stays 0.
        ret = alloc_into(&self->tree_sites_length, num_trees + 1, true);
    }
    rmx::Buffer<rmx_id_t> edge_above;
    if (ret == 0) {
        // A node with no edge above it, such as a root, reads as RMX_NULL, and a mutation on that
        // node then gets a null edge.
        ret = edge_above.allocate_filled(tables->nodes.num_rows, RMX_NULL);
    }
    if (ret != 0) {
        return ret;
    }

    // Carries the tree index from the first callback to the second, which is not told which tree
    // it is in. This works because a tree is announced before its sites are visited.
    rmx_size_t current = 0;
    const int walked = rmx::walk_trees_above<false, true>(
        tables, edge_above.get(), nullptr,
        [&](rmx_size_t t, double tree_left, rmx_size_t first_site, rmx_size_t removed,
            rmx_size_t inserted) {
            // Guards the writes below, and keeps slot num_trees free for the closing values set
            // after the walk.
            rmx_bug_assert(t < num_trees);
            current = t;
            self->breakpoints[t] = tree_left;
            self->removal_stops[t] = static_cast<rmx_id_t>(removed);
            self->insertion_stops[t] = static_cast<rmx_id_t>(inserted);
            self->discrete_genome = self->discrete_genome && is_whole(tree_left);
            // A start pointer and a count are enough for a tree's sites, because the site records
            // lie in row order and a tree covers a consecutive run of them.
            self->tree_sites[t] = self->tree_sites_mem + first_site;
        },
        [&](rmx_id_t s, rmx_size_t first, rmx_size_t end) {
            self->tree_sites_length[current]++;
            const rmx_site_t &site = self->tree_sites_mem[s];
            for (rmx_size_t m = first; m < end; m++) {
                rmx_mutation_t &mut = self->site_mutations_mem[m];
                // Has to be read during the walk: edge_above describes the current tree and
                // changes as the walk moves on.
                mut.edge = edge_above[mut.node];
                // The state just above a mutation is its parent's derived state, or the site's
                // ancestral state if it has no parent. With ancestral state A, a first mutation to
                // T inherits A, and a second one whose parent is the first inherits T. The
                // pointers are shared, not duplicated. Derived states were loaded earlier for the
                // whole table, so the order of parent and child does not matter here.
                if (mut.parent == RMX_NULL) {
                    mut.inherited_state = site.ancestral_state;
                    mut.inherited_state_length = site.ancestral_state_length;
                } else {
                    const rmx_mutation_t &pm = self->site_mutations_mem[mut.parent];
                    mut.inherited_state = pm.derived_state;
                    mut.inherited_state_length = pm.derived_state_length;
                }
            }
            return 0;
        });
    // The walk must find as many trees as the integrity check counted, since that count sized the
    // arrays; fewer would leave entries unset.
    rmx_bug_assert(walked >= 0 && static_cast<rmx_size_t>(walked) == num_trees);
    self->breakpoints[num_trees] = L;
    // Every edge ends by the sequence length and starts before it.
    self->removal_stops[num_trees] = static_cast<rmx_id_t>(tables->edges.num_rows);
    self->insertion_stops[num_trees] = static_cast<rmx_id_t>(tables->edges.num_rows);
    // The sequence length is a coordinate too: a length of 10.5 makes the genome continuous even
    // if every site and breakpoint is whole.
    self->discrete_genome = self->discrete_genome && is_whole(L);
    // A tree past the last one starts at the end of the site records.
    self->tree_sites[num_trees] = self->tree_sites_mem + num_sites;
    return 0;
}

// Migration bounds and times can clear the two discrete flags, but migration times do not enter
// min_time or max_time.
void scan_migrations(rmx_treeseq_t *self) {
    const rmx_migration_table_t &migrations = self->tables->migrations;
    for (rmx_size_t j = 0; j < migrations.num_rows; j++) {
        // Once both flags are false no further row can change anything, so the scan stops.
        if (!self->discrete_genome && !self->discrete_time) {
            break;
        }
        self->discrete_genome =
            self->discrete_genome && is_whole(migrations.left[j]) && is_whole(migrations.right[j]);
        self->discrete_time = self->discrete_time && is_whole_or_unknown(migrations.time[j]);
    }
}

// Unlike migration times, known mutation times do widen the range, so max_time can exceed the time
// of the oldest node.
void scan_mutation_times(rmx_treeseq_t *self) {
    const rmx_mutation_table_t &mutations = self->tables->mutations;
    for (rmx_size_t j = 0; j < mutations.num_rows; j++) {
        const double t = mutations.time[j];
        self->discrete_time = self->discrete_time && is_whole_or_unknown(t);
        if (!rmx_is_unknown_time(t)) {
            self->min_time = std::fmin(self->min_time, t);
            self->max_time = std::fmax(self->max_time, t);
        }
    }
}

// Runs the steps in dependency order: tables, indexes, validation, then the derived arrays. After
// a failure self may be partly filled, and what it holds is released by rmx_treeseq_free, not
// here.
int treeseq_init(rmx_treeseq_t *self, rmx_table_collection_t *tables, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Comes before the check of tables, so that even a call with null tables leaves self in a
    // state that rmx_treeseq_free can handle.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({tables}); bad != 0) {
        return bad;
    }
    int ret = adopt_or_copy_tables(self, tables, options);
    if (ret != 0) {
        return ret;
    }
    // Must precede the tree checks and the later sweep, which rely on the edge indexes. With
    // RMX_TAKE_OWNERSHIP the indexes are built in the caller's own collection, otherwise in the
    // copy.
    if (options & RMX_TS_INIT_BUILD_INDEXES) {
        ret = rmx_table_collection_build_index(self->tables, 0);
        if (ret != 0) {
            return ret;
        }
    }
    if (options & RMX_TS_INIT_COMPUTE_MUTATION_PARENTS) {
        // Mutation parents are left out of this check because they are about to be recomputed. The
        // remaining checks still have to pass first, since the computation is told to skip its
        // own.
        ret = rmx_table_collection_check_integrity(self->tables, RMX_CHECK_TREES);
        if (ret < 0) {
            return ret;
        }
        // A non-negative result is the number of trees. It is set aside because the next call
        // overwrites ret, and put back afterwards so that both branches end alike.
        const int num_trees = ret;
        ret = rmx_table_collection_compute_mutation_parents(self->tables, RMX_NO_CHECK_INTEGRITY);
        if (ret < 0) {
            return ret;
        }
        ret = num_trees;
    } else {
        ret = rmx_table_collection_check_integrity(self->tables,
                                                   RMX_CHECK_TREES | RMX_CHECK_MUTATION_PARENTS);
        if (ret < 0) {
            return ret;
        }
    }
    self->num_trees = static_cast<rmx_size_t>(ret);
    // Starting values for the scans: flags that can only be cleared, and bounds that any known
    // time replaces. If there is no known time, min_time stays at plus infinity and max_time at
    // minus infinity.
    self->discrete_genome = true;
    self->discrete_time = true;
    self->min_time = std::numeric_limits<double>::infinity();
    self->max_time = -std::numeric_limits<double>::infinity();

    ret = init_samples(self);
    if (ret != 0) {
        return ret;
    }
    scan_node_times(self);
    // Must run before init_trees, which points into tree_sites_mem and completes the records in
    // site_mutations_mem.
    ret = init_sites_and_mutations(self);
    if (ret != 0) {
        return ret;
    }
    ret = init_individuals(self);
    if (ret != 0) {
        return ret;
    }
    ret = init_trees(self);
    if (ret != 0) {
        return ret;
    }
    scan_migrations(self);
    scan_mutation_times(self);
    const rmx_table_collection_t *tc = self->tables;
    // The length is compared first, so memcmp reads 12 bytes only when there are 12, and a longer
    // unit that merely begins with this word does not match.
    self->time_uncalibrated =
        tc->time_units_length == 12 && std::memcmp(tc->time_units, "uncalibrated", 12) == 0;
    return 0;
}

// Shared path for files and streams: makes a collection, lets the given loader fill it, then hands
// it to rmx_treeseq_init.
int load_with(rmx_treeseq_t *self, rmx_flags_t options,
              int (*load)(rmx_table_collection_t *, const void *, rmx_flags_t),
              const void *source) {
    // Zeroed before anything can fail, so after an early error self holds no pointers and can
    // still be passed to rmx_treeseq_free.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({source}); bad != 0) {
        return bad;
    }
    auto *tables =
        static_cast<rmx_table_collection_t *>(rmx_calloc(1, sizeof(rmx_table_collection_t)));
    if (tables == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // The collection is always freshly made here, so the loader must initialise it.
    int ret = load(tables, source, options & ~RMX_NO_INIT);
    // Until rmx_treeseq_init is called, self does not know about the collection, so a failed load
    // has to release both its contents and the struct here.
    if (ret != 0) {
        rmx_table_collection_free(tables);
        rmx_free(tables);
        return ret;
    }
    // From here self owns the collection even if initialisation fails. The caller's options went
    // to the loader and are not passed on, so no indexes are built and no mutation parents
    // computed at this point.
    return rmx_treeseq_init(self, tables, RMX_TAKE_OWNERSHIP);
}

int load_file(rmx_table_collection_t *tables, const void *source, rmx_flags_t options) {
    return rmx_table_collection_load(tables, static_cast<const char *>(source), options);
}

// The constness is added only to fit the common loader signature; reading moves the stream's
// position, so it is cast away again.
int load_stream(rmx_table_collection_t *tables, const void *source, rmx_flags_t options) {
    return rmx_table_collection_loadf(tables, static_cast<FILE *>(const_cast<void *>(source)),
                                      options);
}

// The precision bounds the output, so the bytes need no terminator. Printing still stops early at
// a zero byte.
void print_bytes(FILE *out, const char *bytes, rmx_size_t length) {
    std::fprintf(out, "%.*s", static_cast<int>(length), bytes);
}

} // namespace

extern "C" {

int rmx_treeseq_init(rmx_treeseq_t *self, rmx_table_collection_t *tables, rmx_flags_t options) {
    return treeseq_init(self, tables, options);
}

// Also works on a partly initialised record, because treeseq_init zeroes it first and stores
// pointers as soon as they are allocated.
int rmx_treeseq_free(rmx_treeseq_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // The struct is freed as well as its contents, whether it was copied, loaded or taken over.
    // Clearing the pointer keeps a second call from freeing it again.
    if (self->tables != nullptr) {
        rmx_table_collection_free(self->tables);
        rmx_free(self->tables);
        self->tables = nullptr;
    }
    rmx_safe_free(self->samples);
    rmx_safe_free(self->breakpoints);
    rmx_safe_free(self->removal_stops);
    rmx_safe_free(self->insertion_stops);
    rmx_safe_free(self->sample_index_map);
    // The inner pointers of individual_nodes, tree_sites and site_mutations lead into the shared
    // _mem blocks, so only the blocks and the outer arrays are freed.
    rmx_safe_free(self->individual_nodes_mem);
    rmx_safe_free(self->individual_nodes);
    rmx_safe_free(self->individual_nodes_length);
    rmx_safe_free(self->tree_sites_mem);
    rmx_safe_free(self->tree_sites);
    rmx_safe_free(self->tree_sites_length);
    rmx_safe_free(self->site_mutations_mem);
    rmx_safe_free(self->site_mutations);
    rmx_safe_free(self->site_mutations_length);
    return 0;
}

int rmx_treeseq_load(rmx_treeseq_t *self, const char *filename, rmx_flags_t options) {
    return load_with(self, options, load_file, filename);
}

int rmx_treeseq_loadf(rmx_treeseq_t *self, FILE *file, rmx_flags_t options) {
    return load_with(self, options, load_stream, file);
}

int rmx_treeseq_dump(const rmx_treeseq_t *self, const char *filename, rmx_flags_t options) {
    if (int bad = rmx::check_required({self, filename}); bad != 0) {
        return bad;
    }
    return rmx_table_collection_dump(self->tables, filename, options);
}

int rmx_treeseq_dumpf(const rmx_treeseq_t *self, FILE *file, rmx_flags_t options) {
    if (int bad = rmx::check_required({self, file}); bad != 0) {
        return bad;
    }
    return rmx_table_collection_dumpf(self->tables, file, options);
}

// Copies the table collection alone; the arrays derived during initialisation are not part of it.
int rmx_treeseq_copy_tables(const rmx_treeseq_t *self, rmx_table_collection_t *tables,
                            rmx_flags_t options) {
    if (int bad = rmx::check_required({self, tables}); bad != 0) {
        return bad;
    }
    return rmx_table_collection_copy(self->tables, tables, options);
}

// Prints the samples, the tables and the sites tree by tree, then checks the site layout with
// assertions. It needs a fully initialised tree sequence.
void rmx_treeseq_print_state(const rmx_treeseq_t *self, FILE *out) {
    std::fprintf(out, "tree_sequence state\n");
    std::fprintf(out, "num_trees = %lld\n", static_cast<long long>(self->num_trees));
    std::fprintf(out, "samples = (%lld)\n", static_cast<long long>(self->num_samples));
    for (rmx_size_t j = 0; j < self->num_samples; j++) {
        std::fprintf(out, "\t%lld\n", static_cast<long long>(self->samples[j]));
    }
    rmx_table_collection_print_state(self->tables, out);
    std::fprintf(out, "tree_sites = \n");
    for (rmx_size_t t = 0; t < self->num_trees; t++) {
        std::fprintf(out, "tree %lld\t%lld sites\n", static_cast<long long>(t),
                     static_cast<long long>(self->tree_sites_length[t]));
        for (rmx_size_t j = 0; j < self->tree_sites_length[t]; j++) {
            const rmx_site_t &site = self->tree_sites[t][j];
            std::fprintf(out,
                         "\tsite %lld pos = %f ancestral state = ", static_cast<long long>(site.id),
                         site.position);
            print_bytes(out, site.ancestral_state, site.ancestral_state_length);
            std::fprintf(out, " %lld mutations\n", static_cast<long long>(site.mutations_length));
            for (rmx_size_t q = 0; q < site.mutations_length; q++) {
                const rmx_mutation_t &mut = site.mutations[q];
                std::fprintf(out, "\t\tmutation %lld node = %lld derived_state = ",
                             static_cast<long long>(mut.id), static_cast<long long>(mut.node));
                print_bytes(out, mut.derived_state, mut.derived_state_length);
                std::fprintf(out, "\n");
            }
        }
    }
    // Joined in tree order, the trees' runs must list the site ids 0, 1, 2 and so on without gap
    // or repeat. Trees with 2, 0 and 1 sites give ids 0, 1 and then 2.
    rmx_id_t expected_site = 0;
    for (rmx_size_t t = 0; t < self->num_trees; t++) {
        for (rmx_size_t j = 0; j < self->tree_sites_length[t]; j++) {
            const rmx_site_t &site = self->tree_sites[t][j];
            rmx_bug_assert(site.id == expected_site);
            expected_site++;
            for (rmx_size_t q = 0; q < site.mutations_length; q++) {
                rmx_bug_assert(site.mutations[q].site == site.id);
            }
        }
    }
}

double rmx_treeseq_get_sequence_length(const rmx_treeseq_t *self) {
    return self->tables->sequence_length;
}

// Returns a pointer into the tables held by self, which ends with rmx_treeseq_free. The size comes
// from rmx_treeseq_get_metadata_length.
const char *rmx_treeseq_get_metadata(const rmx_treeseq_t *self) {
    return self->tables->metadata;
}

rmx_size_t rmx_treeseq_get_metadata_length(const rmx_treeseq_t *self) {
    return self->tables->metadata_length;
}

const char *rmx_treeseq_get_metadata_schema(const rmx_treeseq_t *self) {
    return self->tables->metadata_schema;
}

rmx_size_t rmx_treeseq_get_metadata_schema_length(const rmx_treeseq_t *self) {
    return self->tables->metadata_schema_length;
}

const char *rmx_treeseq_get_time_units(const rmx_treeseq_t *self) {
    return self->tables->time_units;
}

rmx_size_t rmx_treeseq_get_time_units_length(const rmx_treeseq_t *self) {
    return self->tables->time_units_length;
}

const char *rmx_treeseq_get_file_uuid(const rmx_treeseq_t *self) {
    return self->tables->file_uuid;
}

rmx_size_t rmx_treeseq_get_num_nodes(const rmx_treeseq_t *self) {
    return self->tables->nodes.num_rows;
}

rmx_size_t rmx_treeseq_get_num_edges(const rmx_treeseq_t *self) {
    return self->tables->edges.num_rows;
}

rmx_size_t rmx_treeseq_get_num_migrations(const rmx_treeseq_t *self) {
    return self->tables->migrations.num_rows;
}

rmx_size_t rmx_treeseq_get_num_sites(const rmx_treeseq_t *self) {
    return self->tables->sites.num_rows;
}

rmx_size_t rmx_treeseq_get_num_mutations(const rmx_treeseq_t *self) {
    return self->tables->mutations.num_rows;
}

rmx_size_t rmx_treeseq_get_num_populations(const rmx_treeseq_t *self) {
    return self->tables->populations.num_rows;
}

rmx_size_t rmx_treeseq_get_num_individuals(const rmx_treeseq_t *self) {
    return self->tables->individuals.num_rows;
}

rmx_size_t rmx_treeseq_get_num_provenances(const rmx_treeseq_t *self) {
    return self->tables->provenances.num_rows;
}

rmx_size_t rmx_treeseq_get_num_samples(const rmx_treeseq_t *self) {
    return self->num_samples;
}

rmx_size_t rmx_treeseq_get_num_trees(const rmx_treeseq_t *self) {
    return self->num_trees;
}

// Has num_trees + 1 entries, the last being the sequence length. The array belongs to self.
const double *rmx_treeseq_get_breakpoints(const rmx_treeseq_t *self) {
    return self->breakpoints;
}

const rmx_id_t *rmx_treeseq_get_samples(const rmx_treeseq_t *self) {
    return self->samples;
}

// Indexed by node id, with one entry per node; nodes that are not samples hold RMX_NULL.
const rmx_id_t *rmx_treeseq_get_sample_index_map(const rmx_treeseq_t *self) {
    return self->sample_index_map;
}

// The range test runs before the flags are read, so a negative or too large id gives false instead
// of an invalid read.
bool rmx_treeseq_is_sample(const rmx_treeseq_t *self, rmx_id_t u) {
    const rmx_node_table_t &nodes = self->tables->nodes;
    return u >= 0 && static_cast<rmx_size_t>(u) < nodes.num_rows &&
           (nodes.flags[u] & RMX_NODE_IS_SAMPLE);
}

// True when the site positions, tree breakpoints, migration bounds and sequence length are all
// whole numbers.
bool rmx_treeseq_get_discrete_genome(const rmx_treeseq_t *self) {
    return self->discrete_genome;
}

bool rmx_treeseq_get_discrete_time(const rmx_treeseq_t *self) {
    return self->discrete_time;
}

// Covers known node and mutation times; plus infinity if there are none.
double rmx_treeseq_get_min_time(const rmx_treeseq_t *self) {
    return self->min_time;
}

double rmx_treeseq_get_max_time(const rmx_treeseq_t *self) {
    return self->max_time;
}

bool rmx_treeseq_has_reference_sequence(const rmx_treeseq_t *self) {
    return rmx_table_collection_has_reference_sequence(self->tables);
}

int rmx_treeseq_get_node(const rmx_treeseq_t *self, rmx_id_t index, rmx_node_t *node) {
    if (int bad = rmx::check_required({node}); bad != 0) {
        return bad;
    }
    return rmx_node_table_get_row(&self->tables->nodes, index, node);
}

int rmx_treeseq_get_edge(const rmx_treeseq_t *self, rmx_id_t index, rmx_edge_t *edge) {
    if (int bad = rmx::check_required({edge}); bad != 0) {
        return bad;
    }
    return rmx_edge_table_get_row(&self->tables->edges, index, edge);
}

int rmx_treeseq_get_migration(const rmx_treeseq_t *self, rmx_id_t index,
                              rmx_migration_t *migration) {
    if (int bad = rmx::check_required({migration}); bad != 0) {
        return bad;
    }
    return rmx_migration_table_get_row(&self->tables->migrations, index, migration);
}

// The table row has no list of mutations, so it is added from the arrays built at initialisation.
// The list is borrowed from self.
int rmx_treeseq_get_site(const rmx_treeseq_t *self, rmx_id_t index, rmx_site_t *site) {
    if (int bad = rmx::check_required({site}); bad != 0) {
        return bad;
    }
    int ret = rmx_site_table_get_row(&self->tables->sites, index, site);
    // The index is used on the arrays only after the row lookup has accepted it.
    if (ret == 0) {
        site->mutations = self->site_mutations[index];
        site->mutations_length = self->site_mutations_length[index];
    }
    return ret;
}

int rmx_treeseq_get_mutation(const rmx_treeseq_t *self, rmx_id_t index, rmx_mutation_t *mutation) {
    if (int bad = rmx::check_required({mutation}); bad != 0) {
        return bad;
    }
    int ret = rmx_mutation_table_get_row(&self->tables->mutations, index, mutation);
    if (ret == 0) {
        // These three fields are not taken from the table row but from the record that init_trees
        // completed. The states point to memory that the caller must not free.
        const rmx_mutation_t &stored = self->site_mutations_mem[index];
        mutation->edge = stored.edge;
        mutation->inherited_state = stored.inherited_state;
        mutation->inherited_state_length = stored.inherited_state_length;
    }
    return ret;
}

int rmx_treeseq_get_individual(const rmx_treeseq_t *self, rmx_id_t index,
                               rmx_individual_t *individual) {
    if (int bad = rmx::check_required({individual}); bad != 0) {
        return bad;
    }
    int ret = rmx_individual_table_get_row(&self->tables->individuals, index, individual);
    if (ret == 0) {
        // The node list is borrowed from the shared block and may be empty, in which case the
        // length is 0.
        individual->nodes = self->individual_nodes[index];
        individual->nodes_length = self->individual_nodes_length[index];
    }
    return ret;
}

int rmx_treeseq_get_population(const rmx_treeseq_t *self, rmx_id_t index,
                               rmx_population_t *population) {
    if (int bad = rmx::check_required({population}); bad != 0) {
        return bad;
    }
    return rmx_population_table_get_row(&self->tables->populations, index, population);
}

int rmx_treeseq_get_provenance(const rmx_treeseq_t *self, rmx_id_t index,
                               rmx_provenance_t *provenance) {
    if (int bad = rmx::check_required({provenance}); bad != 0) {
        return bad;
    }
    return rmx_provenance_table_get_row(&self->tables->provenances, index, provenance);
}

// Writes one population per individual, taken from its nodes, which must agree. RMX_NULL counts as
// a value here, so nodes with populations RMX_NULL and 1 are a mismatch.
int rmx_treeseq_get_individuals_population(const rmx_treeseq_t *self, rmx_id_t *output) {
    if (int bad = rmx::check_required({{output, self->tables->individuals.num_rows}}); bad != 0) {
        return bad;
    }
    const rmx_size_t num_individuals = self->tables->individuals.num_rows;
    const rmx_id_t *population = self->tables->nodes.population;
    // Filling first gives individuals without nodes their result. It also means that after a
    // mismatch the failing individual and those after it read RMX_NULL.
    for (rmx_size_t i = 0; i < num_individuals; i++) {
        output[i] = RMX_NULL;
    }
    for (rmx_size_t i = 0; i < num_individuals; i++) {
        const rmx_id_t *nodes = self->individual_nodes[i];
        const rmx_size_t n = self->individual_nodes_length[i];
        if (n == 0) {
            continue;
        }
        const rmx_id_t value = population[nodes[0]];
        for (rmx_size_t j = 1; j < n; j++) {
            if (population[nodes[j]] != value) {
                return RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH;
            }
        }
        output[i] = value;
    }
    return 0;
}

// Works like the population version, but without filling the output first: after a mismatch, the
// entries from the failing individual onwards are left as they were.
int rmx_treeseq_get_individuals_time(const rmx_treeseq_t *self, double *output) {
    if (int bad = rmx::check_required({{output, self->tables->individuals.num_rows}}); bad != 0) {
        return bad;
    }
    const rmx_size_t num_individuals = self->tables->individuals.num_rows;
    const double *time = self->tables->nodes.time;
    for (rmx_size_t i = 0; i < num_individuals; i++) {
        const rmx_id_t *nodes = self->individual_nodes[i];
        const rmx_size_t n = self->individual_nodes_length[i];
        if (n == 0) {
            output[i] = RMX_UNKNOWN_TIME;
            continue;
        }
        const double value = time[nodes[0]];
        for (rmx_size_t j = 1; j < n; j++) {
            // NaN compares unequal even to itself, so two nodes with NaN times count as a
            // mismatch. An individual with a single node skips this loop and gets that node's time
            // unchanged.
            if (!(time[nodes[j]] == value)) {
                return RMX_ERR_INDIVIDUAL_TIME_MISMATCH;
            }
        }
        output[i] = value;
    }
    return 0;
}

} // extern "C"
