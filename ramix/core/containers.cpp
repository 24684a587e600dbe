// Block allocator, AVL tree of integer keys and row-organised bit set.
#define RMX_UNIT "ramix/core"

#include "ramix/core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ------------------------------------------------------------------ block allocator

namespace {

// Bookkeeping charged per chunk in total_size: its slot in the chunk array.
constexpr size_t kChunkOverhead = 8;

} // namespace

extern "C" {

int rmx_blkalloc_init(rmx_blkalloc_t *self, size_t chunk_size) {
    std::memset(self, 0, sizeof(*self));
    if (chunk_size == 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    self->mem_chunks = static_cast<char **>(rmx_malloc(sizeof(char *)));
    if (self->mem_chunks == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    self->mem_chunks[0] = static_cast<char *>(rmx_malloc(chunk_size));
    if (self->mem_chunks[0] == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // Only a complete allocator gets a chunk size: a request on a failed one then fails
    // instead of reaching a missing chunk.
    self->chunk_size = chunk_size;
    self->num_chunks = 1;
    self->total_size = chunk_size + kChunkOverhead;
    return 0;
}

void *rmx_blkalloc_get(rmx_blkalloc_t *self, size_t size) {
    // An allocator whose init failed, or that was freed, has no chunk to serve even an
    // empty request from.
    if (size > self->chunk_size || self->num_chunks == 0) {
        return nullptr;
    }
    if (self->top + size > self->chunk_size) {
        if (self->current_chunk + 1 == self->num_chunks) {
            char **chunks = static_cast<char **>(
                rmx_realloc(self->mem_chunks, (self->num_chunks + 1) * sizeof(char *)));
            if (chunks == nullptr) {
                return nullptr;
            }
            self->mem_chunks = chunks;
            char *chunk = static_cast<char *>(rmx_malloc(self->chunk_size));
            if (chunk == nullptr) {
                return nullptr;
            }
            chunks[self->num_chunks] = chunk;
            self->num_chunks++;
            self->total_size += self->chunk_size + kChunkOverhead;
        }
        self->current_chunk++;
        self->top = 0;
    }
    void *ret = self->mem_chunks[self->current_chunk] + self->top;
    self->top += size;
    self->total_allocated += size;
    return ret;
}

void rmx_blkalloc_reset(rmx_blkalloc_t *self) {
    self->top = 0;
    self->current_chunk = 0;
    self->total_allocated = 0;
}

void rmx_blkalloc_free(rmx_blkalloc_t *self) {
    if (self->mem_chunks != nullptr) {
        for (size_t j = 0; j < self->num_chunks; j++) {
            rmx_free(self->mem_chunks[j]);
        }
        rmx_free(self->mem_chunks);
    }
    // Leave nothing dangling, so that a second free or a stray request is harmless.
    self->mem_chunks = nullptr;
    self->num_chunks = 0;
    self->current_chunk = 0;
    self->top = 0;
    self->chunk_size = 0;
}

void rmx_blkalloc_print_state(const rmx_blkalloc_t *self, FILE *out) {
    std::fprintf(out, "Block allocator%p::\n", static_cast<const void *>(self));
    std::fprintf(out, "\ttop = %lld\n", static_cast<long long>(self->top));
    std::fprintf(out, "\tchunk_size = %lld\n", static_cast<long long>(self->chunk_size));
    std::fprintf(out, "\tnum_chunks = %lld\n", static_cast<long long>(self->num_chunks));
    std::fprintf(out, "\ttotal_allocated = %lld\n", static_cast<long long>(self->total_allocated));
    std::fprintf(out, "\ttotal_size = %lld\n", static_cast<long long>(self->total_size));
}

} // extern "C"

// ------------------------------------------------------------------ AVL tree

namespace {

using Node = rmx_avl_node_int_t;

// The child on side a (-1 left, +1 right).
Node *&link(Node *p, int a) {
    return a < 0 ? p->llink : p->rlink;
}

void collect_in_order(Node *p, Node **out, size_t *n) {
    // Recursion depth is the tree height, at most about 1.44 log2(size).
    if (p == nullptr) {
        return;
    }
    collect_in_order(p->llink, out, n);
    out[(*n)++] = p;
    collect_in_order(p->rlink, out, n);
}

void print_pre_order(const Node *p, int depth, FILE *out) {
    if (p == nullptr) {
        return;
    }
    std::fprintf(out, "%*skey=%lld balance=%d\n", 2 * depth, "", static_cast<long long>(p->key),
                 static_cast<int>(p->balance));
    print_pre_order(p->llink, depth + 1, out);
    print_pre_order(p->rlink, depth + 1, out);
}

} // namespace

extern "C" {

int rmx_avl_tree_int_init(rmx_avl_tree_int_t *self) {
    std::memset(self, 0, sizeof(*self));
    return 0;
}

int rmx_avl_tree_int_free(rmx_avl_tree_int_t *self) {
    (void)self;
    return 0;
}

rmx_avl_node_int_t *rmx_avl_tree_int_get_root(const rmx_avl_tree_int_t *self) {
    return self->head.rlink;
}

rmx_avl_node_int_t *rmx_avl_tree_int_search(const rmx_avl_tree_int_t *self, int64_t key) {
    Node *p = self->head.rlink;
    while (p != nullptr && p->key != key) {
        p = key < p->key ? p->llink : p->rlink;
    }
    return p;
}

// One descent that remembers the deepest unbalanced node S on the path (the only place a
// rotation can be needed), then at most one single or double rotation at S.
int rmx_avl_tree_int_insert(rmx_avl_tree_int_t *self, rmx_avl_node_int_t *node) {
    const int64_t key = node->key;
    // The node's links are reset only once it is known to go in: it may be in the tree
    // already (its key then matches), and clearing them would cut its subtrees off.
    auto fresh = [node]() {
        node->llink = nullptr;
        node->rlink = nullptr;
        node->balance = 0;
        return node;
    };

    Node *head = &self->head;
    if (head->rlink == nullptr) {
        head->rlink = fresh();
        self->size = 1;
        self->height = 1;
        return 0;
    }
    Node *t = head;
    Node *s = head->rlink;
    Node *p = s;
    for (;;) {
        if (key == p->key) {
            return 1;
        }
        int dir = key < p->key ? -1 : 1;
        Node *q = link(p, dir);
        if (q == nullptr) {
            link(p, dir) = fresh();
            break;
        }
        if (q->balance != 0) {
            t = p;
            s = q;
        }
        p = q;
    }
    self->size++;

    const int a = key < s->key ? -1 : 1;
    Node *r = link(s, a);
    for (p = r; p != node;) {
        if (key < p->key) {
            p->balance = -1;
            p = p->llink;
        } else {
            p->balance = 1;
            p = p->rlink;
        }
    }

    if (s->balance == 0) {
        // s is the root here: every node on the path was balanced, so the tree grew.
        s->balance = a;
        self->height++;
        return 0;
    }
    if (s->balance == -a) {
        s->balance = 0;
        return 0;
    }
    Node *top;
    if (r->balance == a) {
        link(s, a) = link(r, -a);
        link(r, -a) = s;
        s->balance = 0;
        r->balance = 0;
        top = r;
    } else {
        rmx_bug_assert(r->balance == -a);
        top = link(r, -a);
        link(r, -a) = link(top, a);
        link(top, a) = r;
        link(s, a) = link(top, -a);
        link(top, -a) = s;
        s->balance = top->balance == a ? -a : 0;
        r->balance = top->balance == -a ? a : 0;
        top->balance = 0;
    }
    if (s == t->rlink) {
        t->rlink = top;
    } else {
        t->llink = top;
    }
    return 0;
}

int rmx_avl_tree_int_ordered_nodes(const rmx_avl_tree_int_t *self, rmx_avl_node_int_t **out) {
    size_t n = 0;
    collect_in_order(self->head.rlink, out, &n);
    rmx_bug_assert(n == self->size);
    return 0;
}

void rmx_avl_tree_int_print_state(const rmx_avl_tree_int_t *self, FILE *out) {
    std::fprintf(out, "AVL tree: size=%d height=%d\n", static_cast<int>(self->size),
                 static_cast<int>(self->height));
    print_pre_order(self->head.rlink, 0, out);
}

} // extern "C"

// ------------------------------------------------------------------ bit set

namespace {

// Parallel bit count of one word.
inline uint32_t count_bits(uint32_t w) {
    w = w - ((w >> 1) & 0x55555555u);
    w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
    w = (w + (w >> 4)) & 0x0F0F0F0Fu;
    return (w * 0x01010101u) >> 24;
}

inline uint32_t *row_of(const rmx_bitset_t *set, rmx_size_t row) {
    return set->data + row * set->row_len;
}

} // namespace

extern "C" {

int rmx_bitset_init(rmx_bitset_t *self, size_t num_bits, size_t length) {
    std::memset(self, 0, sizeof(*self));
    self->row_len = num_bits / 32 + (num_bits % 32 != 0 ? 1 : 0);
    self->len = length;
    size_t words;
    if (__builtin_mul_overflow(self->row_len, length, &words)) {
        return RMX_ERR_NO_MEMORY;
    }
    self->data = static_cast<uint32_t *>(rmx_calloc(words, sizeof(uint32_t)));
    if (self->data == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    return 0;
}

void rmx_bitset_free(rmx_bitset_t *self) {
    rmx_free(self->data);
    self->data = nullptr;
}

void rmx_bitset_set_bit(rmx_bitset_t *self, rmx_size_t row, uint32_t bit) {
    row_of(self, row)[bit / 32] |= UINT32_C(1) << (bit % 32);
}

bool rmx_bitset_contains(const rmx_bitset_t *self, rmx_size_t row, uint32_t bit) {
    return (row_of(self, row)[bit / 32] & (UINT32_C(1) << (bit % 32))) != 0;
}

rmx_size_t rmx_bitset_count(const rmx_bitset_t *self, rmx_size_t row) {
    const uint32_t *w = row_of(self, row);
    rmx_size_t count = 0;
    for (size_t k = 0; k < self->row_len; k++) {
        count += count_bits(w[k]);
    }
    return count;
}

void rmx_bitset_get_items(const rmx_bitset_t *self, rmx_size_t row, rmx_id_t *items,
                          rmx_size_t *num_items) {
    const uint32_t *w = row_of(self, row);
    rmx_size_t n = 0;
    for (size_t k = 0; k < self->row_len; k++) {
        uint32_t word = w[k];
        while (word != 0) {
            items[n++] = static_cast<rmx_id_t>(k * 32 + static_cast<size_t>(__builtin_ctz(word)));
            word &= word - 1;
        }
    }
    *num_items = n;
}

// Words of b beyond its own row length count as zero, so sets of different widths never
// read past b's row.
void rmx_bitset_intersect(const rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b,
                          rmx_size_t row_b, rmx_bitset_t *out) {
    const uint32_t *wa = row_of(a, row_a);
    const uint32_t *wb = row_of(b, row_b);
    size_t shared = std::min(a->row_len, b->row_len);
    for (size_t k = 0; k < shared; k++) {
        out->data[k] = wa[k] & wb[k];
    }
    for (size_t k = shared; k < a->row_len; k++) {
        out->data[k] = 0;
    }
}

void rmx_bitset_subtract(rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b,
                         rmx_size_t row_b) {
    uint32_t *wa = row_of(a, row_a);
    const uint32_t *wb = row_of(b, row_b);
    size_t shared = std::min(a->row_len, b->row_len);
    for (size_t k = 0; k < shared; k++) {
        wa[k] &= ~wb[k];
    }
}

void rmx_bitset_union(rmx_bitset_t *a, rmx_size_t row_a, const rmx_bitset_t *b, rmx_size_t row_b) {
    uint32_t *wa = row_of(a, row_a);
    const uint32_t *wb = row_of(b, row_b);
    size_t shared = std::min(a->row_len, b->row_len);
    for (size_t k = 0; k < shared; k++) {
        wa[k] |= wb[k];
    }
}

} // extern "C"
