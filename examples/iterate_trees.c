/* Load a .trees file and walk its trees from left to right, printing each tree's interval,
 * its number of roots and the time of its oldest root.
 *
 *   cc -std=c99 $(pkg-config --cflags ramix) iterate_trees.c $(pkg-config --libs ramix) \
 *       -o iterate_trees
 *   ./iterate_trees example.trees
 *
 * examples/CMakeLists.txt builds it with CMake's find_package, examples/Makefile with
 * pkg-config.
 */
#include <stdio.h>
#include <stdlib.h>

#include <ramix/trees.h>

int main(int argc, char **argv) {
    rmx_treeseq_t ts;
    rmx_tree_t tree;
    int ret;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return EXIT_FAILURE;
    }
    /* A failed load still needs the free: the record may be partly built. */
    ret = rmx_treeseq_load(&ts, argv[1], 0);
    if (ret < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], rmx_strerror(ret));
        rmx_treeseq_free(&ts);
        return EXIT_FAILURE;
    }
    printf("%llu samples, %llu trees over [0, %g)\n",
           (unsigned long long)rmx_treeseq_get_num_samples(&ts),
           (unsigned long long)rmx_treeseq_get_num_trees(&ts),
           rmx_treeseq_get_sequence_length(&ts));

    ret = rmx_tree_init(&tree, &ts, 0);
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
        rmx_tree_free(&tree);
        rmx_treeseq_free(&ts);
        return EXIT_FAILURE;
    }
    /* rmx_tree_next returns 1 while there is a tree, 0 after the last one, or an error. */
    for (ret = rmx_tree_first(&tree); ret == 1; ret = rmx_tree_next(&tree)) {
        double oldest = 0;
        rmx_id_t root;
        for (root = rmx_tree_get_left_root(&tree); root != RMX_NULL; root = tree.right_sib[root]) {
            double t;
            rmx_tree_get_time(&tree, root, &t);
            if (t > oldest) {
                oldest = t;
            }
        }
        printf("tree %d\t[%g, %g)\t%llu roots\toldest root at time %g\n", (int)tree.index,
               tree.interval.left, tree.interval.right,
               (unsigned long long)rmx_tree_get_num_roots(&tree), oldest);
    }
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
    }
    rmx_tree_free(&tree);
    rmx_treeseq_free(&ts);
    return ret < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
