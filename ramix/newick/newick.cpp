// Newick writer: one walk with an explicit stack, writing straight into the caller's buffer
// so that no output is ever allocated, however large the tree.
#define RMX_UNIT "ramix/newick"

#include "ramix/internal/arguments.h"
#include "ramix/newick.h"

#include "ramix/internal/buffer.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Appends formatted text to a fixed buffer, always leaving room for nothing more than what
// was asked: a piece that does not fit whole is an overflow.
class Writer {
  public:
    Writer(char *buffer, rmx_size_t size) : buffer_(buffer), size_(size) {}

    __attribute__((format(printf, 2, 3))) int print(const char *format, ...) {
        const rmx_size_t room = size_ - pos_;
        va_list args;
        va_start(args, format);
        // vsnprintf takes a size_t; a room larger than that can hold anything printable.
        const size_t n = room > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
        const int written = std::vsnprintf(buffer_ + pos_, n, format, args);
        va_end(args);
        if (written < 0) {
            return RMX_ERR_IO;
        }
        // The piece and the zero byte vsnprintf adds must both fit.
        if (static_cast<rmx_size_t>(written) >= room) {
            return RMX_ERR_BUFFER_OVERFLOW;
        }
        pos_ += static_cast<rmx_size_t>(written);
        return 0;
    }

    // One character, with room left for at least the zero byte after it.
    int put(char c) {
        if (size_ - pos_ < 2) {
            return RMX_ERR_BUFFER_OVERFLOW;
        }
        buffer_[pos_++] = c;
        buffer_[pos_] = '\0';
        return 0;
    }

    // A label: the prefix (if any) and a non-negative integer, without going through printf,
    // which is most of the cost on large trees.
    int label(char prefix, int64_t value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        const rmx_size_t need = static_cast<rmx_size_t>(n) + (prefix != 0) + 1;
        if (size_ - pos_ < need) {
            return RMX_ERR_BUFFER_OVERFLOW;
        }
        if (prefix != 0) {
            buffer_[pos_++] = prefix;
        }
        while (n > 0) {
            buffer_[pos_++] = digits[--n];
        }
        buffer_[pos_] = '\0';
        return 0;
    }

  private:
    char *buffer_;
    rmx_size_t size_;
    rmx_size_t pos_ = 0;
};

bool is_leaf(const rmx_tree_t *tree, rmx_id_t u) {
    return tree->left_child[u] == RMX_NULL;
}

int write_label(const rmx_tree_t *tree, rmx_id_t u, rmx_flags_t options, Writer *out) {
    if (options & RMX_NEWICK_NUMBERED_LEAVES) {
        return is_leaf(tree, u) ? out->label(0, static_cast<int64_t>(u) + 1) : 0;
    }
    if (rmx_treeseq_is_sample(tree->tree_sequence, u)) {
        return out->label('n', u);
    }
    return 0;
}

} // namespace

extern "C" int rmx_convert_newick(const rmx_tree_t *tree, rmx_id_t root, unsigned int precision,
                                  rmx_flags_t options, rmx_size_t buffer_size, char *buffer) {
    if (int bad = rmx::check_required({tree, buffer}); bad != 0) {
        return bad;
    }
    rmx::Buffer<rmx_id_t> stack;
    int ret = stack.allocate(rmx_tree_get_size_bound(tree));
    if (ret != 0) {
        return ret;
    }
    if (root < 0 || static_cast<rmx_size_t>(root) >= tree->num_nodes) {
        return RMX_ERR_NODE_OUT_OF_BOUNDS;
    }
    if (buffer == nullptr || precision > INT_MAX) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const int digits = static_cast<int>(precision);
    const double *time = tree->tree_sequence->tables->nodes.time;
    Writer out(buffer, buffer_size);
    rmx_id_t *s = stack.get();
    rmx_size_t top = 0;
    s[top++] = root;
    // The node finished last: an internal node on top of the stack whose last child was
    // finished just before is being seen for the second time.
    rmx_id_t last = RMX_NULL;
    while (top > 0) {
        const rmx_id_t u = s[top - 1];
        if (!is_leaf(tree, u) && (last == RMX_NULL || tree->parent[last] != u)) {
            ret = out.put('(');
            if (ret != 0) {
                return ret;
            }
            for (rmx_id_t v = tree->right_child[u]; v != RMX_NULL; v = tree->left_sib[v]) {
                s[top++] = v;
            }
            continue;
        }
        top--;
        ret = write_label(tree, u, options, &out);
        if (ret != 0) {
            return ret;
        }
        if (u == root) {
            break;
        }
        const double length = time[tree->parent[u]] - time[u];
        ret = out.print(":%.*f", digits, length);
        if (ret == 0) {
            ret = out.put(tree->right_sib[u] == RMX_NULL ? ')' : ',');
        }
        if (ret != 0) {
            return ret;
        }
        last = u;
    }
    return out.put(';');
}
