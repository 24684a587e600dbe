// The edge-difference iterator: which tree is current and which edges changed on the last
// move, as ranges over the two edge indexes.
#define RMX_UNIT "ramix/trees"

#include "ramix/internal/arguments.h"
#include "ramix/trees.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct EdgeView {
    rmx_id_t num_edges;
    const double *left;
    const double *right;
    const rmx_id_t *insertion;
    const rmx_id_t *removal;
    double sequence_length;
    rmx_id_t num_trees;
    const double *breakpoints;
    const rmx_id_t *removal_stops;
    const rmx_id_t *insertion_stops;
};

EdgeView view_of(const rmx_tree_position_t *self) {
    const rmx_treeseq_t *ts = self->tree_sequence;
    const rmx_table_collection_t *tables = ts->tables;
    EdgeView v;
    v.num_edges = static_cast<rmx_id_t>(tables->edges.num_rows);
    v.left = tables->edges.left;
    v.right = tables->edges.right;
    v.insertion = tables->indexes.edge_insertion_order;
    v.removal = tables->indexes.edge_removal_order;
    v.sequence_length = tables->sequence_length;
    v.num_trees = static_cast<rmx_id_t>(ts->num_trees);
    v.breakpoints = ts->breakpoints;
    v.removal_stops = ts->removal_stops;
    v.insertion_stops = ts->insertion_stops;
    return v;
}

// Cursor values a forward move continues from, in forward convention.
void forward_start(const rmx_tree_position_t *self, double *x, rmx_id_t *out_start,
                   rmx_id_t *in_start) {
    if (self->index == -1) {
        *x = 0;
        *out_start = 0;
        *in_start = 0;
    } else {
        *x = self->interval.right;
        if (self->direction == 1) {
            *out_start = self->out.stop;
            *in_start = self->in.stop;
        } else {
            // The last move went backwards: its ranges ran over the opposite orders.
            *out_start = self->in.stop + 1;
            *in_start = self->out.stop + 1;
        }
    }
}

void backward_start(rmx_tree_position_t *self, const EdgeView &v, double *x, rmx_id_t *out_start,
                    rmx_id_t *in_start) {
    if (self->index == -1) {
        self->index = v.num_trees;
        *x = v.sequence_length;
        *out_start = v.num_edges - 1;
        *in_start = v.num_edges - 1;
    } else {
        *x = self->interval.left;
        if (self->direction == -1) {
            *out_start = self->out.stop;
            *in_start = self->in.stop;
        } else {
            *out_start = self->in.stop - 1;
            *in_start = self->out.stop - 1;
        }
    }
}

} // namespace

extern "C" {

int rmx_tree_position_init(rmx_tree_position_t *self, const rmx_treeseq_t *tree_sequence) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    self->index = -1;
    self->tree_sequence = tree_sequence;
    return 0;
}

int rmx_tree_position_free(rmx_tree_position_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    return 0;
}

bool rmx_tree_position_next(rmx_tree_position_t *self) {
    const EdgeView v = view_of(self);
    double x;
    rmx_id_t out_start, in_start;
    forward_start(self, &x, &out_start, &in_start);

    // The edges leaving end at x and the edges entering start there: both ranges end where
    // the edges up to x end in their index. The step past the last tree removes the rest.
    self->index++;
    self->out.start = out_start;
    self->out.stop = v.removal_stops[self->index];
    self->out.order = v.removal;
    self->in.start = in_start;
    self->in.stop = v.insertion_stops[self->index];
    self->in.order = v.insertion;
    self->direction = 1;
    if (self->index == v.num_trees) {
        self->index = -1;
        self->interval.left = 0;
        self->interval.right = 0;
        return false;
    }
    self->interval.left = x;
    self->interval.right = v.breakpoints[self->index + 1];
    return true;
}

bool rmx_tree_position_prev(rmx_tree_position_t *self) {
    const EdgeView v = view_of(self);
    double x;
    rmx_id_t out_start, in_start;
    backward_start(self, v, &x, &out_start, &in_start);

    // Backwards the edges starting at x leave and those ending there enter: each range stops
    // at the last edge before x in its index, where the new tree's own edges end.
    self->index--;
    const rmx_id_t out_stop = self->index == -1 ? 0 : v.insertion_stops[self->index];
    const rmx_id_t in_stop = self->index == -1 ? 0 : v.removal_stops[self->index];
    self->out.start = out_start;
    self->out.stop = out_stop - 1;
    self->out.order = v.insertion;
    self->in.start = in_start;
    self->in.stop = in_stop - 1;
    self->in.order = v.removal;
    self->direction = -1;
    if (self->index == -1) {
        self->interval.left = 0;
        self->interval.right = 0;
        return false;
    }
    self->interval.left = v.breakpoints[self->index];
    self->interval.right = x;
    return true;
}

int rmx_tree_position_seek_forward(rmx_tree_position_t *self, rmx_id_t index) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    const EdgeView v = view_of(self);
    // The index is the caller's: a tree that does not exist, or one behind the current tree,
    // is refused rather than trusted.
    if (index < 0 || index >= v.num_trees) {
        return RMX_ERR_SEEK_OUT_OF_BOUNDS;
    }
    if (self->index != -1 && index < self->index) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const bool from_null = self->index == -1;
    const double new_left = v.breakpoints[index];
    double x;
    rmx_id_t out_start, in_start;
    forward_start(self, &x, &out_start, &in_start);

    // The indexes are sorted by the coordinate each stop counts, so a stop is where a scan
    // from the cursor would end (or the cursor itself, when it is already past it).
    const rmx_id_t k = std::max(out_start, v.removal_stops[index]);
    // From the null state nothing is in the tree, so nothing can leave it.
    self->out.start = from_null ? k : out_start;
    self->out.stop = k;
    self->out.order = v.removal;

    rmx_id_t j = in_start;
    while (j < v.num_edges && v.right[v.insertion[j]] <= new_left) {
        j++;
    }
    self->in.start = j;
    self->in.stop = std::max(j, v.insertion_stops[index]);
    self->in.order = v.insertion;

    self->direction = 1;
    self->index = index;
    self->interval.left = new_left;
    self->interval.right = v.breakpoints[index + 1];
    return 0;
}

int rmx_tree_position_seek_backward(rmx_tree_position_t *self, rmx_id_t index) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    const EdgeView v = view_of(self);
    if (index < 0 || index >= v.num_trees) {
        return RMX_ERR_SEEK_OUT_OF_BOUNDS;
    }
    if (self->index != -1 && index > self->index) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const bool from_null = self->index == -1;
    const double new_right = v.breakpoints[index + 1];
    double x;
    rmx_id_t out_start, in_start;
    backward_start(self, v, &x, &out_start, &in_start);

    // Edges starting before new_right start at or before the new tree's left end.
    const rmx_id_t k = std::min(out_start, v.insertion_stops[index] - 1);
    self->out.start = from_null ? k : out_start;
    self->out.stop = k;
    self->out.order = v.insertion;

    rmx_id_t j = in_start;
    while (j >= 0 && v.left[v.removal[j]] >= new_right) {
        j--;
    }
    self->in.start = j;
    self->in.stop = std::min(j, v.removal_stops[index] - 1);
    self->in.order = v.removal;

    self->direction = -1;
    self->index = index;
    self->interval.left = v.breakpoints[index];
    self->interval.right = new_right;
    return 0;
}

int rmx_tree_position_print_state(const rmx_tree_position_t *self, FILE *out) {
    if (int bad = rmx::check_required({self, out}); bad != 0) {
        return bad;
    }
    std::fprintf(out, "Tree position state\n");
    std::fprintf(out, "index = %d\n", static_cast<int>(self->index));
    std::fprintf(out, "interval = [%f,\t%f)\n", self->interval.left, self->interval.right);
    std::fprintf(out, "out   = start=%d\tstop=%d\n", static_cast<int>(self->out.start),
                 static_cast<int>(self->out.stop));
    std::fprintf(out, "in    = start=%d\tstop=%d\n", static_cast<int>(self->in.start),
                 static_cast<int>(self->in.stop));
    return 0;
}

} // extern "C"
