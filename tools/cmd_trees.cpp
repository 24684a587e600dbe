// `ramix trees`: one line per tree along the genome.
#include "cli.h"

#include <cinttypes>

namespace ramix_cli {

namespace {

// ts is declared before tree and so is destroyed after it, which matters because the tree is
// initialised from the sequence.
int run_trees(const Args &args) {
    const char *path = args.positional()[0].c_str();
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    Tree tree;
    int err = rmx_tree_init(tree.get(), ts.get(), 0);
    if (err < 0) {
        return args.library_error(path, err);
    }
    Output out;
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    rmx_tree_t *t = tree.get();
    std::fprintf(out.stream(), "index\tleft\tright\tnum_roots\tnum_edges\tnum_sites\n");
    int ret;
    // 1 means the tree now stands at a tree to print; any other value ends the loop.
    for (ret = rmx_tree_first(t); ret == 1; ret = rmx_tree_next(t)) {
        // The casts make each argument match its PRI format whatever the library's own types are.
        // The strings from format_double are temporaries that last until the call ends, so their
        // c_str pointers hold.
        std::fprintf(out.stream(), "%" PRId32 "\t%s\t%s\t%" PRId32 "\t%" PRIu64 "\t%" PRIu64 "\n",
                     static_cast<int32_t>(t->index), format_double(t->interval.left).c_str(),
                     format_double(t->interval.right).c_str(),
                     static_cast<int32_t>(rmx_tree_get_num_roots(t)),
                     static_cast<uint64_t>(t->num_edges), static_cast<uint64_t>(t->sites_length));
    }
    // Running out of trees and failing both end the loop, so a negative code is sorted out before
    // the output is finished as a success.
    if (ret < 0) {
        return args.library_error(path, ret);
    }
    return out.finish(args);
}

} // namespace

const Command trees_command = {
    "trees",
    "FILE",
    "List the trees of a .trees file: index, interval, roots, edges and sites.",
    "Columns: index, left, right (the tree covers [left, right)), num_roots,\n"
    "num_edges and num_sites, tab-separated after a header line.",
    {kOutputOption, kOutputAlias},
    1,
    1,
    run_trees,
};

} // namespace ramix_cli
