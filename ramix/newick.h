/* Newick text of the subtree below a node of the current tree. */
#ifndef RAMIX_NEWICK_H
#define RAMIX_NEWICK_H

#include <ramix/core.h>
#include <ramix/trees.h>

#ifdef __cplusplus
extern "C" {
#endif

/* rmx_convert_newick options. */
#define RMX_NEWICK_NUMBERED_LEAVES (1u << 0)

/* Writes the subtree below root (a node of the tree, not the virtual root) as a Newick string
 * with its terminating zero byte into buffer, which holds buffer_size bytes. Children appear
 * in the tree's child order; branch lengths are parent time minus node time with `precision`
 * decimals (at most INT_MAX), none for root. Labels: "n<id>" on sample nodes, or with
 * RMX_NEWICK_NUMBERED_LEAVES "<id + 1>" on every leaf and none elsewhere. A string that does
 * not fit gives RMX_ERR_BUFFER_OVERFLOW and leaves the buffer incomplete. */
RMX_API int rmx_convert_newick(const rmx_tree_t *tree, rmx_id_t root, unsigned int precision,
                               rmx_flags_t options, rmx_size_t buffer_size, char *buffer);

#ifdef __cplusplus
}
#endif

#endif
