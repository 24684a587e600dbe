// The segment machinery of the edge walks that carry genome pieces from children to parents
// (simplification, ancestor linking): per-node segment lists, the queue of pieces gathered
// for one parent, the iterator over their overlaps, and the buffer of output edges of one
// parent. Segments a list lets go of are taken again before new memory, so a walk holds
// about as many as are alive at once rather than one per piece ever made.
#ifndef RAMIX_TABLES_SEGMENTS_H
#define RAMIX_TABLES_SEGMENTS_H

#include "ramix/internal/buffer.h"
#include "ramix/tables.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>

namespace rmx {

constexpr size_t kSegmentChunkSize = 8192;

// A piece of genome labelled with a node: the node whose material lies below on [left, right).
struct rmx_segment_t {
    double left;
    double right;
    rmx_segment_t *next;
    rmx_id_t node;
};

struct QueuedSegment {
    double left;
    double right;
    rmx_id_t node;
};

struct Interval {
    double left;
    double right;
    Interval *next;
};

// Per node, a list of segments in increasing left order, taken from a block allocator.
class SegmentLists {
  public:
    SegmentLists() { std::memset(&heap_, 0, sizeof(heap_)); }
    ~SegmentLists() { rmx_blkalloc_free(&heap_); }
    SegmentLists(const SegmentLists &) = delete;
    SegmentLists &operator=(const SegmentLists &) = delete;

    int init(rmx_size_t num_nodes) {
        if (rmx_blkalloc_init(&heap_, kSegmentChunkSize) != 0 ||
            head_.allocate_zeroed(num_nodes) != 0 || tail_.allocate_zeroed(num_nodes) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        return 0;
    }
    rmx_segment_t *&head(rmx_id_t u) const { return head_[u]; }
    rmx_segment_t *&tail(rmx_id_t u) const { return tail_[u]; }
    void clear(rmx_id_t u) {
        head_[u] = nullptr;
        tail_[u] = nullptr;
    }
    // A segment for the caller to link in itself, reusing one given back before taking new
    // memory; null when memory runs out.
    rmx_segment_t *take() {
        rmx_segment_t *x = free_;
        if (x != nullptr) {
            free_ = x->next;
            return x;
        }
        return static_cast<rmx_segment_t *>(rmx_blkalloc_get(&heap_, sizeof(rmx_segment_t)));
    }
    // A segment no list refers to any more, kept for the next take().
    void give_back(rmx_segment_t *x) {
        x->next = free_;
        free_ = x;
    }
    // Empties u's list, keeping its segments for reuse.
    void give_back_all(rmx_id_t u) {
        if (head_[u] != nullptr) {
            tail_[u]->next = free_;
            free_ = head_[u];
        }
        clear(u);
    }
    // Returns every segment and the per-node heads to the system; the lists are gone.
    void release() {
        rmx_blkalloc_free(&heap_);
        std::memset(&heap_, 0, sizeof(heap_));
        head_.reset();
        tail_.reset();
        free_ = nullptr;
    }
    // Appends (left, right, v) to u's list, extending the last segment when it ends exactly at
    // left and carries v.
    int append(rmx_id_t u, double left, double right, rmx_id_t v) {
        rmx_segment_t *tail = tail_[u];
        if (tail != nullptr && tail->right == left && tail->node == v) {
            tail->right = right;
            return 0;
        }
        rmx_segment_t *x = take();
        if (x == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        *x = rmx_segment_t{left, right, nullptr, v};
        if (tail == nullptr) {
            head_[u] = x;
        } else {
            tail->next = x;
        }
        tail_[u] = x;
        return 0;
    }
    const rmx_blkalloc_t *heap() const { return &heap_; }

  private:
    rmx_blkalloc_t heap_;
    Buffer<rmx_segment_t *> head_;
    Buffer<rmx_segment_t *> tail_;
    rmx_segment_t *free_ = nullptr;
};

// The pieces gathered for one parent; one slot is always kept free behind them for the overlap
// iterator's sentinel.
class SegmentQueue {
  public:
    int init() {
        size_ = 0;
        return queue_.allocate(64);
    }
    void clear() { size_ = 0; }
    int push(double left, double right, rmx_id_t node) {
        if (size_ + 1 >= queue_.size() && queue_.resize(2 * queue_.size()) != 0) {
            return RMX_ERR_NO_MEMORY;
        }
        queue_[size_++] = QueuedSegment{left, right, node};
        return 0;
    }
    QueuedSegment *data() const { return queue_.get(); }
    size_t size() const { return size_; }
    const QueuedSegment &operator[](size_t j) const { return queue_[j]; }

  private:
    Buffer<QueuedSegment> queue_;
    size_t size_ = 0;
};

// Walks the queued segments of one parent in increasing genome order, reporting each
// maximal interval on which the set of overlapping segments is constant and not empty.
class OverlapIterator {
  public:
    int start(SegmentQueue &queue) { return start(queue.data(), queue.size()); }

    int start(QueuedSegment *queue, size_t num_queued) {
        std::sort(queue, queue + num_queued, [](const QueuedSegment &a, const QueuedSegment &b) {
            return a.left != b.left ? a.left < b.left : a.node < b.node;
        });
        // The caller keeps room for this sentinel behind the queued segments.
        queue[num_queued] = QueuedSegment{DBL_MAX, DBL_MAX, RMX_NULL};
        segment_queue_ = queue;
        segment_queue_size_ = num_queued;
        index_ = 0;
        num_overlapping_ = 0;
        right_ = DBL_MAX;
        // Grows only: one iterator serves every parent of a run.
        const size_t needed = std::max<size_t>(8, num_queued);
        if (overlapping_.size() < needed) {
            return overlapping_.resize(needed);
        }
        return 0;
    }

    bool next(double *left_out, double *right_out) {
        double left = right_;
        if (index_ < segment_queue_size_) {
            size_t j = 0;
            for (size_t k = 0; k < num_overlapping_; k++) {
                if (overlapping_[k]->right > left) {
                    overlapping_[j++] = overlapping_[k];
                }
            }
            num_overlapping_ = j;
            if (num_overlapping_ == 0) {
                left = segment_queue_[index_].left;
            }
            while (index_ < segment_queue_size_ && segment_queue_[index_].left == left) {
                overlapping_[num_overlapping_++] = &segment_queue_[index_++];
            }
            double right = segment_queue_[index_].left;
            for (size_t k = 0; k < num_overlapping_; k++) {
                right = std::min(right, overlapping_[k]->right);
            }
            right_ = right;
            *left_out = left;
            *right_out = right;
            return true;
        }
        double right = DBL_MAX;
        size_t j = 0;
        for (size_t k = 0; k < num_overlapping_; k++) {
            if (overlapping_[k]->right > left) {
                overlapping_[j++] = overlapping_[k];
                right = std::min(right, overlapping_[k]->right);
            }
        }
        num_overlapping_ = j;
        right_ = right;
        *left_out = left;
        *right_out = right;
        return j > 0;
    }

    size_t size() const { return num_overlapping_; }
    const QueuedSegment &operator[](size_t k) const { return *overlapping_[k]; }

  private:
    QueuedSegment *segment_queue_ = nullptr;
    size_t segment_queue_size_ = 0;
    size_t index_ = 0;
    Buffer<QueuedSegment *> overlapping_;
    size_t num_overlapping_ = 0;
    double right_ = DBL_MAX;
};

// The output edges of one parent, gathered flat in the order they come and written out in
// ascending child order, each child's intervals in the order added, an interval that starts
// where the child's previous one ends extending it. The storage is reused parent after
// parent, so it holds no more than the largest family at any time.
struct BufferedEdge {
    double left;
    double right;
    rmx_id_t child;
    uint32_t order;
};

class EdgeBuffer {
  public:
    int init() {
        size_ = 0;
        return edges_.allocate(64);
    }

    int add(double left, double right, rmx_id_t child) {
        if (size_ == edges_.size() &&
            (size_ >= UINT32_MAX / 2 || edges_.resize(2 * edges_.size()) != 0)) {
            return RMX_ERR_NO_MEMORY;
        }
        edges_[size_] = BufferedEdge{left, right, child, static_cast<uint32_t>(size_)};
        size_++;
        return 0;
    }

    // Adds the buffered edges to edges with no metadata and empties the buffer.
    int write(rmx_edge_table_t *edges, rmx_id_t parent, rmx_size_t *num_written) {
        BufferedEdge *x = edges_.get();
        const size_t n = size_;
        size_ = 0;
        *num_written = 0;
        std::sort(x, x + n, [](const BufferedEdge &a, const BufferedEdge &b) {
            return a.child != b.child ? a.child < b.child : a.order < b.order;
        });
        rmx_size_t written = 0;
        size_t j = 0;
        while (j < n) {
            const double left = x[j].left;
            double right = x[j].right;
            const rmx_id_t child = x[j].child;
            for (j++; j < n && x[j].child == child && x[j].left == right; j++) {
                right = x[j].right;
            }
            rmx_id_t id = rmx_edge_table_add_row(edges, left, right, parent, child, nullptr, 0);
            if (id < 0) {
                return id;
            }
            written++;
        }
        *num_written = written;
        return 0;
    }

    size_t size() const { return size_; }
    const BufferedEdge &operator[](size_t j) const { return edges_[j]; }

  private:
    Buffer<BufferedEdge> edges_;
    size_t size_ = 0;
};

} // namespace rmx

#endif
