// Edge squashing: edges of one parent and child over abutting intervals become one edge.
#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"
#include "ramix/tables.h"

#include <algorithm>
#include <cmath>
#include <new>

#define RMX_UNIT "ramix/tables"

namespace rmx {
namespace {

int squash_edges(rmx_edge_t *edges, rmx_size_t num_edges, rmx_size_t *num_output) {
    if (num_edges < 2) {
        *num_output = num_edges;
        return 0;
    }
    bool ordered = true;
    for (rmx_size_t j = 0; j < num_edges; j++) {
        ordered = ordered && !std::isnan(edges[j].left);
    }
    auto less = [](const rmx_edge_t &a, const rmx_edge_t &b) {
        if (a.parent != b.parent) {
            return a.parent < b.parent;
        }
        if (a.child != b.child) {
            return a.child < b.child;
        }
        return a.left < b.left;
    };
    if (ordered) {
        std::sort(edges, edges + num_edges, less);
    } else {
        // A NaN end is no strict weak order; the heap sort stays inside the array anyway.
        std::make_heap(edges, edges + num_edges, less);
        std::sort_heap(edges, edges + num_edges, less);
    }
    // Checked in sorted order before any record is rewritten. A run keeps the metadata of its
    // first record, which the first record overall may carry; any later record's metadata
    // could end up inside a run and be lost, so it is refused.
    for (rmx_size_t j = 1; j < num_edges; j++) {
        const rmx_edge_t &prev = edges[j - 1];
        const rmx_edge_t &e = edges[j];
        if (e.metadata_length != 0) {
            return RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA;
        }
        if (e.parent == prev.parent && e.child == prev.child && prev.right > e.left) {
            return RMX_ERR_BAD_EDGES_CONTRADICTORY_CHILDREN;
        }
    }
    rmx_size_t out = 0;
    rmx_size_t run = 0;
    for (rmx_size_t j = 1; j < num_edges; j++) {
        const rmx_edge_t &prev = edges[j - 1];
        const rmx_edge_t &e = edges[j];
        if (!(e.parent == prev.parent && e.left == prev.right && e.child == edges[run].child)) {
            const double right = prev.right;
            edges[out] = edges[run];
            edges[out].right = right;
            out++;
            run = j;
        }
    }
    const double right = edges[num_edges - 1].right;
    edges[out] = edges[run];
    edges[out].right = right;
    out++;
    *num_output = out;
    return 0;
}

int edge_table_squash(rmx_edge_table_t *table) {
    if (table->metadata_length != 0) {
        return RMX_ERR_CANT_PROCESS_EDGES_WITH_METADATA;
    }
    const rmx_size_t n = table->num_rows;
    Buffer<rmx_edge_t> records;
    if (records.allocate(n) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    for (rmx_size_t j = 0; j < n; j++) {
        records[j] = rmx_edge_t{static_cast<rmx_id_t>(j),
                                table->parent[j],
                                table->child[j],
                                table->left[j],
                                table->right[j],
                                nullptr,
                                0};
    }
    rmx_size_t num_output = 0;
    int ret = squash_edges(records.get(), n, &num_output);
    if (ret != 0) {
        return ret;
    }
    // Squashing never adds rows, so writing back fits the table's capacity.
    for (rmx_size_t j = 0; j < num_output; j++) {
        table->left[j] = records[j].left;
        table->right[j] = records[j].right;
        table->parent[j] = records[j].parent;
        table->child[j] = records[j].child;
    }
    return rmx_edge_table_truncate(table, num_output);
}

} // namespace
} // namespace rmx

extern "C" {

RMX_API int rmx_squash_edges(rmx_edge_t *edges, rmx_size_t num_edges, rmx_size_t *num_output) {
    if (int ret = rmx::check_required({{edges, num_edges}, num_output})) {
        return ret;
    }
    return rmx::squash_edges(edges, num_edges, num_output);
}

RMX_API int rmx_edge_table_squash(rmx_edge_table_t *self) {
    if (int ret = rmx::check_required({self})) {
        return ret;
    }
    try {
        return rmx::edge_table_squash(self);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

} // extern "C"
