// `ramix newick`: one tree of a .trees file as a newick string.
#include "cli.h"

#include <cmath>
#include <string>
#include <vector>

#include <ramix/newick.h>

namespace ramix_cli {

namespace {

// Turns one tree of a tree sequence into newick text. Option syntax is checked before the file is
// loaded; the index and position can only be tested afterwards, against its tree count and length.
// run_newick then seeks a single tree by index or by position and writes one line per root to the
// chosen output. newick_command ties the function to its name, help text and options.
int run_newick(const Args &args) {
    const char *path = args.positional()[0].c_str();
    std::uint64_t index = 0, precision = 14;
    double position = 0;
    if (!args.get_uint64("--tree", 0, &index) || !args.get_uint64("--precision", 14, &precision) ||
        !args.get_double("--position", 0, &position)) {
        return EXIT_USAGE;
    }
    if (args.has("--tree") && args.has("--position")) {
        return args.usage_error("give --tree or --position, not both");
    }
    if (precision > 17) {
        return args.usage_error("--precision must be at most 17");
    }
    TreeSequence ts;
    if (!load_tree_sequence(args, path, ts)) {
        return EXIT_FAILED;
    }
    const rmx_size_t num_trees = rmx_treeseq_get_num_trees(ts.get());
    if (index >= num_trees) {
        return args.usage_error("--tree %s is beyond the last tree of %s (%llu trees, from 0)",
                                args.value("--tree"), path,
                                static_cast<unsigned long long>(num_trees));
    }
    const double L = rmx_treeseq_get_sequence_length(ts.get());
    // The range is half-open: with a length of 100, position 99.5 is accepted and 100 is refused.
    if (position < 0 || position >= L) {
        return args.usage_error("position %s is %s the sequence length %s of %s",
                                args.value("--position"),
                                position < 0 ? "negative; positions run from 0 to" : "beyond",
                                format_double(L).c_str(), path);
    }
    Tree tree;
    int err = rmx_tree_init(tree.get(), ts.get(), 0);
    if (err == 0) {
        // With neither option given, index is still 0 and the first tree is printed.
        err = args.has("--position")
                  ? rmx_tree_seek(tree.get(), position, 0)
                  : rmx_tree_seek_index(tree.get(), static_cast<rmx_id_t>(index), 0);
    }
    if (err < 0) {
        return args.library_error(path, err);
    }
    Output out;
    // The output is opened only once the tree has been found, so a bad index or position leaves it
    // untouched.
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    // One line per root: a tree whose roots never joined has several.
    std::vector<char> buffer(4096);
    for (rmx_id_t root = rmx_tree_get_left_root(tree.get()); root != RMX_NULL;
         root = tree.get()->right_sib[root]) {
        // The text length is not known beforehand, so the conversion is retried with 4096, 8192,
        // 16384 bytes and so on until it no longer overflows. The grown buffer is kept for the
        // next root.
        for (;;) {
            err = rmx_convert_newick(tree.get(), root, static_cast<unsigned int>(precision), 0,
                                     buffer.size(), buffer.data());
            if (err != RMX_ERR_BUFFER_OVERFLOW) {
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
        if (err < 0) {
            return args.library_error(path, err);
        }
        std::fprintf(out.stream(), "%s\n", buffer.data());
    }
    return out.finish(args);
}

} // namespace

// The defaults quoted in the option texts are copies; the values in force are those passed to
// get_uint64 in run_newick.
const Command newick_command = {
    "newick",
    "FILE",
    "Print one tree of a .trees file in newick format.",
    "Sample nodes are labelled n<id>; branch lengths are in the file's time units.\n"
    "A tree with several roots prints one line per root.",
    {
        {"--tree", "I", "tree index, from 0 (default 0)"},
        {"--position", "X", "the tree covering genome position X instead"},
        {"--precision", "P", "decimals of the branch lengths (default 14)"},
        kOutputOption,
        kOutputAlias,
    },
    1,
    1,
    run_newick,
};

} // namespace ramix_cli
