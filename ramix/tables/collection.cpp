// The reference sequence and the table collection: lifecycle, copying, comparison, edge
// indexes, truncation and diagnostics.
#define RMX_UNIT "ramix/tables"

#include "ramix/internal/arguments.h"
#include "ramix/tables.h"

#include "ramix/internal/buffer.h"
#include "ramix/internal/collection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Manages eight tables, a reference sequence, several byte strings and two edge orderings as one
// value that can be set up, copied, compared, cut back and printed. Whole-collection operations go
// through the tables one by one and stop at the first error, so a failed call can leave part of
// its work done. The edge orderings are derived data: they count as present only while their
// recorded edge count equals the edge table's row count. Building them checks the edge ordering
// first, lists edges by parent, then sorts that list by left and, reversed, by right.
constexpr char kDefaultTimeUnits[] = "unknown";

// Clamps a length to what the int precision of "%.*s" can hold. A plain cast of a larger value
// could turn negative, and printf treats a negative precision as absent, so it would read on until
// a NUL.
int print_length(rmx_size_t length) {
    return length > static_cast<rmx_size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Building the indexes. The edges have passed the edge-ordering check, so each parent's
// edges are contiguous, in non-decreasing parent time, children ascending. Listing the
// parent groups by (time, parent) therefore lists the edges by (time of parent, parent,
// child); a stable sort of that list by left then gives the insertion order, and a stable
// sort of the reversed list by right the removal order. The sorts are radix sorts on the
// coordinates' bits, which order like the values for non-negative finite doubles.

struct ParentGroup {
    double time;
    rmx_id_t parent;
    rmx_size_t start;
    // One past the group's last edge: a group with start 4 and end 6 holds edges 4 and 5.
    rmx_size_t end;
};

// Edge ids by (time of parent, parent, child).
int edges_by_parent(const rmx_table_collection_t *self, rmx_id_t *out) {
    const rmx_edge_table_t &edges = self->edges;
    const rmx_size_t n = edges.num_rows;
    rmx_size_t num_groups = 0;
    // Counts the runs of equal parents first, so that the group array can be allocated once at its
    // exact size. The filling loop below must use the same test for a new run, or g would run past
    // the allocation.
    for (rmx_size_t j = 0; j < n; j++) {
        if (j == 0 || edges.parent[j] != edges.parent[j - 1]) {
            num_groups++;
        }
    }
    rmx::Buffer<ParentGroup> groups;
    if (groups.allocate(num_groups) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    rmx_size_t g = 0;
    for (rmx_size_t j = 0; j < n; j++) {
        if (j == 0 || edges.parent[j] != edges.parent[j - 1]) {
            groups[g++] = ParentGroup{self->nodes.time[edges.parent[j]], edges.parent[j], j, j};
        }
        // The first edge opens a group, so g is at least 1 here. Each further edge of the run
        // pushes the exclusive end forward by one.
        groups[g - 1].end = j + 1;
    }
    // Only the groups are sorted, not the edges, and children keep their ascending order inside a
    // group. An unstable sort is enough: a parent has a single contiguous run, so no two groups
    // compare equal.
    std::sort(groups.begin(), groups.end(), [](const ParentGroup &a, const ParentGroup &b) {
        return a.time != b.time ? a.time < b.time : a.parent < b.parent;
    });
    rmx_size_t k = 0;
    for (const ParentGroup &group : groups) {
        for (rmx_size_t j = group.start; j < group.end; j++) {
            out[k++] = static_cast<rmx_id_t>(j);
        }
    }
    return 0;
}

// Maps a coordinate to an unsigned integer with the same order. Both zeros give key 0; the raw
// bits of -0.0 have the sign bit set and would sort after all the positive values.
uint64_t coordinate_key(double x) {
    uint64_t bits = 0;
    if (x != 0) { // -0.0 sorts with 0.0
        std::memcpy(&bits, &x, sizeof(bits));
    }
    return bits;
}

constexpr int kRadixBits = 8;
// Rounds up, so that a digit width that does not divide 64 still covers the top bits. With 8 bits
// this is (64 + 7) / 8 = 8 passes.
constexpr int kRadixPasses = (64 + kRadixBits - 1) / kRadixBits;
constexpr size_t kRadixBuckets = size_t(1) << kRadixBits;

// 8 passes of 256 buckets make 2048 counters, laid out pass after pass: the counter for digit b of
// pass d is at d * 256 + b.
constexpr size_t kRadixCounts = kRadixPasses * kRadixBuckets;

// Scratch space of the radix sorts: two arrays of n keys, one of n ids, and the bucket
// counts of every pass.
struct RadixScratch {
    rmx::Buffer<uint64_t> keys;
    rmx::Buffer<uint64_t> keys_out;
    rmx::Buffer<rmx_id_t> ids_out;
    rmx::Buffer<rmx_size_t> counts;
    // Stops at the first array that cannot be allocated and leaves the scratch unusable for
    // sorting.
    int allocate(rmx_size_t n) {
        if (keys.allocate(n) != 0 || keys_out.allocate(n) != 0 || ids_out.allocate(n) != 0 ||
            counts.allocate(kRadixCounts) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        return 0;
    }
};

// Sorts ids (given in tie-break order) stably by coordinate[id], in place.
void radix_sort_ids(const double *coordinate, rmx_id_t *ids, rmx_size_t n, RadixScratch *s) {
    rmx_size_t *counts = s->counts.get();
    std::memset(counts, 0, kRadixCounts * sizeof(rmx_size_t));
    uint64_t *keys = s->keys.get();
    for (rmx_size_t j = 0; j < n; j++) {
        keys[j] = coordinate_key(coordinate[ids[j]]);
        // The digit counts of all the passes are gathered in one sweep over the keys. This works
        // because a pass only permutes the keys, so how often a digit occurs at a given position
        // never changes.
        for (int d = 0; d < kRadixPasses; d++) {
            counts[d * kRadixBuckets + ((keys[j] >> (d * kRadixBits)) & (kRadixBuckets - 1))]++;
        }
    }
    uint64_t *key_in = keys;
    uint64_t *key_out = s->keys_out.get();
    rmx_id_t *id_in = ids;
    rmx_id_t *id_out = s->ids_out.get();
    for (int d = 0; d < kRadixPasses; d++) {
        rmx_size_t *c = counts + d * kRadixBuckets;
        // With n equal to 0 there is no first key to read. The digit is then taken as 0, its count
        // of 0 equals n, and the pass is skipped like the others.
        const uint64_t first_digit =
            n > 0 ? (key_in[0] >> (d * kRadixBits)) & (kRadixBuckets - 1) : 0;
        if (c[first_digit] == n) {
            continue; // every key has this digit: the pass would change nothing
        }
        rmx_size_t sum = 0;
        // Turns counts into the first output slot of each bucket. Counts of 2, 0, 3 become 0, 2,
        // 2: bucket 0 starts at slot 0 and bucket 2 at slot 2.
        for (size_t b = 0; b < kRadixBuckets; b++) {
            const rmx_size_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (rmx_size_t j = 0; j < n; j++) {
            // The increment moves the bucket's next free slot along, so keys with the same digit
            // land in the order they were read. That keeps the pass stable.
            const rmx_size_t at = c[(key_in[j] >> (d * kRadixBits)) & (kRadixBuckets - 1)]++;
            key_out[at] = key_in[j];
            id_out[at] = id_in[j];
        }
        // The output of this pass is the input of the next. A skipped pass does not swap, so which
        // buffer holds the result depends on the data.
        std::swap(key_in, key_out);
        std::swap(id_in, id_out);
    }
    // After an odd number of executed passes the sorted ids are in the scratch array and must be
    // copied back. After an even number, zero included, they are already in the caller's array.
    if (id_in != ids) {
        std::memcpy(ids, id_in, n * sizeof(rmx_id_t));
    }
}

} // namespace

extern "C" {

// ------------------------------------------------------------------ reference sequence

int rmx_reference_sequence_init(rmx_reference_sequence_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    std::memset(self, 0, sizeof(*self));
    return 0;
}

int rmx_reference_sequence_free(rmx_reference_sequence_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_safe_free(self->data);
    rmx_safe_free(self->url);
    rmx_safe_free(self->metadata);
    rmx_safe_free(self->metadata_schema);
    // The lengths are reset along with the buffers because is_null judges by the lengths alone.
    self->data_length = 0;
    self->url_length = 0;
    self->metadata_length = 0;
    self->metadata_schema_length = 0;
    return 0;
}

// Looks at the lengths, not at the pointers. A metadata schema with no data, url or metadata is
// enough to make the sequence count as present.
rmx_bool_t rmx_reference_sequence_is_null(const rmx_reference_sequence_t *self) {
    return self->data_length == 0 && self->url_length == 0 && self->metadata_length == 0 &&
           self->metadata_schema_length == 0;
}

rmx_bool_t rmx_reference_sequence_equals(const rmx_reference_sequence_t *self,
                                         const rmx_reference_sequence_t *other,
                                         rmx_flags_t options) {
    bool equal = rmx::bytes_equal(self->data, self->data_length, other->data, other->data_length) &&
                 rmx::bytes_equal(self->url, self->url_length, other->url, other->url_length);
    // The flag leaves out the metadata and its schema together; data and url are compared under
    // any options.
    if (equal && !(options & RMX_CMP_IGNORE_METADATA)) {
        equal = rmx::bytes_equal(self->metadata, self->metadata_length, other->metadata,
                                 other->metadata_length) &&
                rmx::bytes_equal(self->metadata_schema, self->metadata_schema_length,
                                 other->metadata_schema, other->metadata_schema_length);
    }
    return equal;
}

int rmx_reference_sequence_copy(const rmx_reference_sequence_t *self,
                                rmx_reference_sequence_t *dest, rmx_flags_t options) {
    // The destination is initialised before the source is checked, so that it can be freed
    // whatever this returns.
    if (int ret = rmx::check_required({dest})) {
        return ret;
    }
    // Under RMX_NO_INIT the destination must already be initialised, because its present pointers
    // and lengths are passed on for replacement or freeing below.
    if (!(options & RMX_NO_INIT)) {
        rmx_reference_sequence_init(dest);
    }
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    // Copying a null sequence empties the destination, so contents it held under RMX_NO_INIT do
    // not survive.
    if (rmx_reference_sequence_is_null(self)) {
        return rmx_reference_sequence_free(dest);
    }
    // The fields are replaced one at a time and the first failure ends the chain. The destination
    // then has the new values in the earlier fields and its former ones in the later fields.
    int ret = rmx::replace_bytes(&dest->data, &dest->data_length, self->data, self->data_length);
    if (ret == 0) {
        ret = rmx::replace_bytes(&dest->url, &dest->url_length, self->url, self->url_length);
    }
    if (ret == 0) {
        ret = rmx::replace_bytes(&dest->metadata, &dest->metadata_length, self->metadata,
                                 self->metadata_length);
    }
    if (ret == 0) {
        ret = rmx::replace_bytes(&dest->metadata_schema, &dest->metadata_schema_length,
                                 self->metadata_schema, self->metadata_schema_length);
    }
    return ret;
}

int rmx_reference_sequence_set_data(rmx_reference_sequence_t *self, const char *data,
                                    rmx_size_t data_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->data, &self->data_length, data, data_length);
}

int rmx_reference_sequence_set_url(rmx_reference_sequence_t *self, const char *url,
                                   rmx_size_t url_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->url, &self->url_length, url, url_length);
}

int rmx_reference_sequence_set_metadata(rmx_reference_sequence_t *self, const char *metadata,
                                        rmx_size_t metadata_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->metadata, &self->metadata_length, metadata, metadata_length);
}

int rmx_reference_sequence_set_metadata_schema(rmx_reference_sequence_t *self,
                                               const char *metadata_schema,
                                               rmx_size_t metadata_schema_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->metadata_schema, &self->metadata_schema_length,
                              metadata_schema, metadata_schema_length);
}

int rmx_reference_sequence_takeset_data(rmx_reference_sequence_t *self, char *data,
                                        rmx_size_t data_length) {
    // This check returns before the buffer is passed on, so when self is null the caller still
    // holds data.
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::adopt_bytes(&self->data, &self->data_length, data, data_length);
}

int rmx_reference_sequence_takeset_metadata(rmx_reference_sequence_t *self, char *metadata,
                                            rmx_size_t metadata_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::adopt_bytes(&self->metadata, &self->metadata_length, metadata, metadata_length);
}

// ------------------------------------------------------------------ lifecycle

int rmx_table_collection_init(rmx_table_collection_t *self, rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    // Zeroing gives a sequence length of 0 and null index pointers, so a fresh collection has no
    // index even though its edge count of 0 matches the recorded one. It also lets the collection
    // be freed after an early failure below.
    std::memset(self, 0, sizeof(*self));
    // The length leaves out the terminating NUL: "unknown" is stored as 7 bytes.
    int ret = rmx::replace_bytes(&self->time_units, &self->time_units_length, kDefaultTimeUnits,
                                 sizeof(kDefaultTimeUnits) - 1);
    if (ret != 0) {
        return ret;
    }
    // The collection flag is translated to the edge table's own flag. The other tables are given
    // no options, so nothing else in options has an effect here.
    rmx_flags_t edge_options = (options & RMX_TC_NO_EDGE_METADATA) ? RMX_NO_EDGE_METADATA : 0;
    // Tables not reached after a failure stay zeroed, which their free accepts.
    ret = rmx_node_table_init(&self->nodes, 0);
    if (ret == 0) {
        ret = rmx_edge_table_init(&self->edges, edge_options);
    }
    if (ret == 0) {
        ret = rmx_migration_table_init(&self->migrations, 0);
    }
    if (ret == 0) {
        ret = rmx_site_table_init(&self->sites, 0);
    }
    if (ret == 0) {
        ret = rmx_mutation_table_init(&self->mutations, 0);
    }
    if (ret == 0) {
        ret = rmx_individual_table_init(&self->individuals, 0);
    }
    if (ret == 0) {
        ret = rmx_population_table_init(&self->populations, 0);
    }
    if (ret == 0) {
        ret = rmx_provenance_table_init(&self->provenances, 0);
    }
    if (ret == 0) {
        ret = rmx_reference_sequence_init(&self->reference_sequence);
    }
    return ret;
}

int rmx_table_collection_free(rmx_table_collection_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_individual_table_free(&self->individuals);
    rmx_node_table_free(&self->nodes);
    rmx_edge_table_free(&self->edges);
    rmx_migration_table_free(&self->migrations);
    rmx_site_table_free(&self->sites);
    rmx_mutation_table_free(&self->mutations);
    rmx_population_table_free(&self->populations);
    rmx_provenance_table_free(&self->provenances);
    rmx_reference_sequence_free(&self->reference_sequence);
    rmx_safe_free(self->time_units);
    rmx_safe_free(self->metadata);
    rmx_safe_free(self->metadata_schema);
    rmx_safe_free(self->file_uuid);
    self->time_units_length = 0;
    self->metadata_length = 0;
    self->metadata_schema_length = 0;
    // Frees the two edge orders and resets their edge count, so the index needs no separate
    // release by the caller.
    rmx_table_collection_drop_index(self);
    return 0;
}

int rmx_table_collection_copy(const rmx_table_collection_t *self, rmx_table_collection_t *dest,
                              rmx_flags_t options) {
    // The destination is initialised before the source is checked, so that it can be freed
    // whatever this returns.
    if (int ret = rmx::check_required({dest})) {
        return ret;
    }
    int ret = 0;
    // The options also reach the initialisation, so RMX_TC_NO_EDGE_METADATA shapes the new
    // destination's edge table before the rows are copied into it. With RMX_NO_INIT the
    // destination must already be a valid collection.
    if (!(options & RMX_NO_INIT)) {
        ret = rmx_table_collection_init(dest, options);
        if (ret != 0) {
            return ret;
        }
    }
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    // Under RMX_NO_INIT every table keeps its own settings, the edge metadata switch
    // included.
    ret = rmx_node_table_copy(&self->nodes, &dest->nodes, RMX_NO_INIT);
    if (ret == 0) {
        ret = rmx_edge_table_copy(&self->edges, &dest->edges, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_migration_table_copy(&self->migrations, &dest->migrations, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_site_table_copy(&self->sites, &dest->sites, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_mutation_table_copy(&self->mutations, &dest->mutations, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_individual_table_copy(&self->individuals, &dest->individuals, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_population_table_copy(&self->populations, &dest->populations, RMX_NO_INIT);
    }
    if (ret == 0) {
        ret = rmx_provenance_table_copy(&self->provenances, &dest->provenances, RMX_NO_INIT);
    }
    if (ret != 0) {
        return ret;
    }
    dest->sequence_length = self->sequence_length;
    // This must follow the edge table copy, because set_indexes takes the number of ids to copy
    // from the destination's edge count. A source index whose count no longer matches its edges is
    // treated as absent and is not carried over.
    if (rmx_table_collection_has_index(self)) {
        ret = rmx_table_collection_set_indexes(dest, self->indexes.edge_insertion_order,
                                               self->indexes.edge_removal_order);
    } else {
        // Indexes that dest held for its old edges would describe the copied edges wrongly
        // whenever the edge counts happen to agree.
        ret = rmx_table_collection_drop_index(dest);
    }
    if (ret != 0) {
        return ret;
    }
    ret = rmx::replace_bytes(&dest->time_units, &dest->time_units_length, self->time_units,
                             self->time_units_length);
    if (ret == 0) {
        ret = rmx::replace_bytes(&dest->metadata, &dest->metadata_length, self->metadata,
                                 self->metadata_length);
    }
    if (ret == 0) {
        ret = rmx::replace_bytes(&dest->metadata_schema, &dest->metadata_schema_length,
                                 self->metadata_schema, self->metadata_schema_length);
    }
    if (ret != 0) {
        return ret;
    }
    // Any failure here is reported as lack of memory. Without RMX_NO_INIT the sequence is
    // initialised a second time, which leaks nothing because the collection's initialisation has
    // just left it empty.
    if (rmx_reference_sequence_copy(&self->reference_sequence, &dest->reference_sequence,
                                    options) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    // Without this flag the destination's file_uuid is left alone: null after a fresh
    // initialisation, or its earlier value under RMX_NO_INIT.
    if (options & RMX_COPY_FILE_UUID) {
        if (self->file_uuid == nullptr) {
            rmx_safe_free(dest->file_uuid);
        } else {
            // The bound of one byte past RMX_UUID_SIZE lets the check tell an overlong string from
            // one of the exact length. It also guarantees that the copy of RMX_UUID_SIZE + 1 bytes
            // below includes the terminating NUL.
            rmx_bug_assert(strnlen(self->file_uuid, RMX_UUID_SIZE + 1) == RMX_UUID_SIZE);
            char *uuid = static_cast<char *>(rmx_malloc(RMX_UUID_SIZE + 1));
            if (uuid == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            std::memcpy(uuid, self->file_uuid, RMX_UUID_SIZE + 1);
            // The old string is freed only once the new one exists, so running out of memory
            // leaves the destination's file_uuid as it was.
            rmx_free(dest->file_uuid);
            dest->file_uuid = uuid;
        }
    }
    return 0;
}

// Compares content only: the edge indexes and file_uuid take no part, so an indexed collection can
// equal one without an index. The sequence lengths must match exactly, and a NaN length is unequal
// even to itself.
rmx_bool_t rmx_table_collection_equals(const rmx_table_collection_t *self,
                                       const rmx_table_collection_t *other, rmx_flags_t options) {
    if (!(self->sequence_length == other->sequence_length)) {
        return false;
    }
    if (!rmx::bytes_equal(self->time_units, self->time_units_length, other->time_units,
                          other->time_units_length)) {
        return false;
    }
    // RMX_CMP_IGNORE_TABLES skips the provenance table too, whatever RMX_CMP_IGNORE_PROVENANCE
    // says.
    if (!(options & RMX_CMP_IGNORE_TABLES)) {
        bool equal =
            rmx_individual_table_equals(&self->individuals, &other->individuals, options) &&
            rmx_node_table_equals(&self->nodes, &other->nodes, options) &&
            rmx_edge_table_equals(&self->edges, &other->edges, options) &&
            rmx_migration_table_equals(&self->migrations, &other->migrations, options) &&
            rmx_site_table_equals(&self->sites, &other->sites, options) &&
            rmx_mutation_table_equals(&self->mutations, &other->mutations, options) &&
            rmx_population_table_equals(&self->populations, &other->populations, options);
        if (equal && !(options & RMX_CMP_IGNORE_PROVENANCE)) {
            equal = rmx_provenance_table_equals(&self->provenances, &other->provenances, options);
        }
        if (!equal) {
            return false;
        }
    }
    // Either flag skips the collection's own metadata and schema. Only RMX_CMP_IGNORE_METADATA
    // also reaches the reference sequence's metadata, through the options passed on below.
    if (!(options & (RMX_CMP_IGNORE_TS_METADATA | RMX_CMP_IGNORE_METADATA))) {
        if (!rmx::bytes_equal(self->metadata, self->metadata_length, other->metadata,
                              other->metadata_length) ||
            !rmx::bytes_equal(self->metadata_schema, self->metadata_schema_length,
                              other->metadata_schema, other->metadata_schema_length)) {
            return false;
        }
    }
    if (!(options & RMX_CMP_IGNORE_REFERENCE_SEQUENCE)) {
        if (!rmx_reference_sequence_equals(&self->reference_sequence, &other->reference_sequence,
                                           options)) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ strings

int rmx_table_collection_set_time_units(rmx_table_collection_t *self, const char *time_units,
                                        rmx_size_t time_units_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->time_units, &self->time_units_length, time_units,
                              time_units_length);
}

int rmx_table_collection_set_metadata(rmx_table_collection_t *self, const char *metadata,
                                      rmx_size_t metadata_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->metadata, &self->metadata_length, metadata, metadata_length);
}

int rmx_table_collection_set_metadata_schema(rmx_table_collection_t *self,
                                             const char *metadata_schema,
                                             rmx_size_t metadata_schema_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::replace_bytes(&self->metadata_schema, &self->metadata_schema_length,
                              metadata_schema, metadata_schema_length);
}

int rmx_table_collection_takeset_metadata(rmx_table_collection_t *self, char *metadata,
                                          rmx_size_t metadata_length) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    return rmx::adopt_bytes(&self->metadata, &self->metadata_length, metadata, metadata_length);
}

rmx_bool_t rmx_table_collection_has_reference_sequence(const rmx_table_collection_t *self) {
    return !rmx_reference_sequence_is_null(&self->reference_sequence);
}

// ------------------------------------------------------------------ indexes

int rmx_table_collection_set_indexes(rmx_table_collection_t *self,
                                     const rmx_id_t *edge_insertion_order,
                                     const rmx_id_t *edge_removal_order) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_size_t n = self->edges.num_rows;
    // Null arrays are accepted for an empty edge table, where there is nothing to copy.
    if (n > 0 && (edge_insertion_order == nullptr || edge_removal_order == nullptr)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    rmx::Buffer<rmx_id_t> insertion;
    rmx::Buffer<rmx_id_t> removal;
    if (insertion.allocate(n) != 0 || removal.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    if (n > 0) {
        std::memcpy(insertion.get(), edge_insertion_order, n * sizeof(rmx_id_t));
        std::memcpy(removal.get(), edge_removal_order, n * sizeof(rmx_id_t));
    }
    // The old index is dropped only after the copies are complete. Running out of memory therefore
    // leaves it in place, and the arguments may even be this collection's own arrays.
    rmx_table_collection_drop_index(self);
    self->indexes.edge_insertion_order = insertion.release();
    self->indexes.edge_removal_order = removal.release();
    self->indexes.num_edges = n;
    return 0;
}

// Stores the given arrays themselves, which the collection later frees. Both need one entry per
// edge and must not be the arrays it holds already, since those are freed before the new pointers
// are stored. On an error return nothing has been taken over.
int rmx_table_collection_takeset_indexes(rmx_table_collection_t *self,
                                         rmx_id_t *edge_insertion_order,
                                         rmx_id_t *edge_removal_order) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    // Unlike set_indexes, this refuses null even when there are no edges; a null order is what
    // has_index reads as no index.
    if (edge_insertion_order == nullptr || edge_removal_order == nullptr) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    rmx_table_collection_drop_index(self);
    self->indexes.edge_insertion_order = edge_insertion_order;
    self->indexes.edge_removal_order = edge_removal_order;
    self->indexes.num_edges = self->edges.num_rows;
    return 0;
}

// The count comparison makes an index lapse when edges are added or removed: one built over 10
// edges stops counting at the eleventh. A change that keeps the row count goes unnoticed, so code
// that makes one has to drop the index itself.
rmx_bool_t rmx_table_collection_has_index(const rmx_table_collection_t *self) {
    return self->indexes.edge_insertion_order != nullptr &&
           self->indexes.edge_removal_order != nullptr &&
           self->indexes.num_edges == self->edges.num_rows;
}

int rmx_table_collection_drop_index(rmx_table_collection_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_safe_free(self->indexes.edge_insertion_order);
    rmx_safe_free(self->indexes.edge_removal_order);
    self->indexes.num_edges = 0;
    return 0;
}

// For edges 0, 1, 2, already in parent order, with left 0, 5, 0 and right 10, 10, 5, the insertion
// order is 0, 2, 1. The removal order starts from the reversed list 2, 1, 0 and stays that way,
// since the rights 5, 10, 10 are already ascending.
int rmx_table_collection_build_index(rmx_table_collection_t *self, rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    (void)options;
    // The grouping by parent relies on this ordering. A failed check returns before the old index
    // is dropped; only negative results count as failure.
    int ret = rmx_table_collection_check_integrity(self, RMX_CHECK_EDGE_ORDERING);
    if (ret < 0) {
        return ret;
    }
    // From here on, a failed allocation leaves the collection with no index rather than with the
    // old one.
    rmx_table_collection_drop_index(self);
    const rmx_size_t n = self->edges.num_rows;
    rmx::Buffer<rmx_id_t> insertion;
    rmx::Buffer<rmx_id_t> removal;
    RadixScratch scratch;
    if (insertion.allocate(n) != 0 || removal.allocate(n) != 0 || scratch.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    ret = edges_by_parent(self, insertion.get());
    if (ret != 0) {
        return ret;
    }
    // The reversal has to happen before the sorts, because the insertion list is sorted in place
    // and loses its parent order. Among edges with the same right, removal thus goes from the
    // oldest parent to the youngest, with parent and child ids descending.
    for (rmx_size_t j = 0; j < n; j++) {
        removal[j] = insertion[n - 1 - j];
    }
    radix_sort_ids(self->edges.left, insertion.get(), n, &scratch);
    radix_sort_ids(self->edges.right, removal.get(), n, &scratch);

    // Ownership passes to the collection only after both sorts are done; on the earlier returns
    // the buffers still own the arrays.
    self->indexes.edge_insertion_order = insertion.release();
    self->indexes.edge_removal_order = removal.release();
    self->indexes.num_edges = n;
    return 0;
}

// ------------------------------------------------------------------ row counts

int rmx_table_collection_record_num_rows(const rmx_table_collection_t *self,
                                         rmx_bookmark_t *position) {
    if (int ret = rmx::check_required({self, position})) {
        return ret;
    }
    position->individuals = self->individuals.num_rows;
    position->nodes = self->nodes.num_rows;
    position->edges = self->edges.num_rows;
    position->migrations = self->migrations.num_rows;
    position->sites = self->sites.num_rows;
    position->mutations = self->mutations.num_rows;
    position->populations = self->populations.num_rows;
    position->provenances = self->provenances.num_rows;
    return 0;
}

int rmx_table_collection_truncate(rmx_table_collection_t *self, const rmx_bookmark_t *position) {
    if (int ret = rmx::check_required({self, position})) {
        return ret;
    }
    // The index goes first, even if no edge is removed or a later step fails, so a truncated
    // collection needs a new build_index before its index is used.
    rmx_table_collection_drop_index(self);
    // The first table to return an error ends the chain, and tables already cut stay cut.
    int ret = rmx_individual_table_truncate(&self->individuals, position->individuals);
    if (ret == 0) {
        ret = rmx_node_table_truncate(&self->nodes, position->nodes);
    }
    if (ret == 0) {
        ret = rmx_edge_table_truncate(&self->edges, position->edges);
    }
    if (ret == 0) {
        ret = rmx_migration_table_truncate(&self->migrations, position->migrations);
    }
    if (ret == 0) {
        ret = rmx_site_table_truncate(&self->sites, position->sites);
    }
    if (ret == 0) {
        ret = rmx_mutation_table_truncate(&self->mutations, position->mutations);
    }
    if (ret == 0) {
        ret = rmx_population_table_truncate(&self->populations, position->populations);
    }
    if (ret == 0) {
        ret = rmx_provenance_table_truncate(&self->provenances, position->provenances);
    }
    return ret;
}

int rmx_table_collection_clear(rmx_table_collection_t *self, rmx_flags_t options) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    rmx_bookmark_t start;
    // A position of zero in every table empties them all through the same truncation path, which
    // drops the index as well.
    std::memset(&start, 0, sizeof(start));
    if (!(options & RMX_CLEAR_PROVENANCE)) {
        // Truncating to the present row count removes nothing, so the provenance rows are kept
        // unless the caller asks for them to be cleared.
        start.provenances = self->provenances.num_rows;
    }
    if (rmx_table_collection_truncate(self, &start) != 0) {
        return RMX_ERR_BAD_TABLE_POSITION;
    }
    if (options & RMX_CLEAR_METADATA_SCHEMAS) {
        // Dropping a schema stores nothing, so it cannot fail.
        rmx_individual_table_set_metadata_schema(&self->individuals, nullptr, 0);
        rmx_node_table_set_metadata_schema(&self->nodes, nullptr, 0);
        rmx_edge_table_set_metadata_schema(&self->edges, nullptr, 0);
        rmx_migration_table_set_metadata_schema(&self->migrations, nullptr, 0);
        rmx_site_table_set_metadata_schema(&self->sites, nullptr, 0);
        rmx_mutation_table_set_metadata_schema(&self->mutations, nullptr, 0);
        rmx_population_table_set_metadata_schema(&self->populations, nullptr, 0);
    }
    // The collection's own metadata outlives a plain clear and goes only with this flag. The
    // sequence length, time units, file_uuid and reference sequence are kept under any options.
    if (options & RMX_CLEAR_TS_METADATA_AND_SCHEMA) {
        rmx_safe_free(self->metadata);
        rmx_safe_free(self->metadata_schema);
        self->metadata_length = 0;
        self->metadata_schema_length = 0;
    }
    return 0;
}

// ------------------------------------------------------------------ diagnostics

void rmx_table_collection_print_state(const rmx_table_collection_t *self, FILE *out) {
    std::fprintf(out, "Table collection state\n");
    std::fprintf(out, "sequence_length = %f\n", self->sequence_length);
    // The precision limits the read to the stored length, so the bytes need no terminating NUL. A
    // null pointer is swapped for an empty string, because passing null to %s is undefined even
    // with precision 0.
    std::fprintf(out, "#metadata_schema#\n%.*s\n#end#metadata_schema\n",
                 print_length(self->metadata_schema_length),
                 self->metadata_schema ? self->metadata_schema : "");
    std::fprintf(out, "-----------------------------------------\n");
    std::fprintf(out, "#metadata#\n%.*s\n#end#metadata\n", print_length(self->metadata_length),
                 self->metadata ? self->metadata : "");
    std::fprintf(out, "#time_units#\n%.*s\n#end#time_units\n",
                 print_length(self->time_units_length), self->time_units ? self->time_units : "");
    // An index that no longer matches the edge table is shown as absent, yet with its recorded
    // edge count, which tells it apart from a dropped index, whose count is 0.
    std::fprintf(out, "indexes: %s (num_edges = %llu)\n",
                 rmx_table_collection_has_index(self) ? "present" : "absent",
                 static_cast<unsigned long long>(self->indexes.num_edges));
    rmx_individual_table_print_state(&self->individuals, out);
    rmx_node_table_print_state(&self->nodes, out);
    rmx_edge_table_print_state(&self->edges, out);
    rmx_migration_table_print_state(&self->migrations, out);
    rmx_site_table_print_state(&self->sites, out);
    rmx_mutation_table_print_state(&self->mutations, out);
    rmx_population_table_print_state(&self->populations, out);
    rmx_provenance_table_print_state(&self->provenances, out);
}

} // extern "C"
