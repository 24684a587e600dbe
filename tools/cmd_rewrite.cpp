// `ramix sort` and `ramix simplify`: read a file, rewrite its tables, write a new file.
#include "cli.h"

#include <cstdint>
#include <cstring>

namespace ramix_cli {

namespace {

// Every rewritten file is indexed again and says how it was made, so that it loads as a
// tree sequence straight away and its history is not lost.
int finish_and_dump(const Args &args, rmx_table_collection_t *tables, const char *out_path) {
    // The index has to exist before the dump, or OUT would be written without it. Each step runs
    // only if the one before succeeded, so a failure in indexing or provenance means the dump is
    // not attempted.
    int err = rmx_table_collection_build_index(tables, 0);
    if (err < 0) {
        return args.library_error(std::string(out_path) + ": indexing the result", err);
    }
    err = record_provenance(tables, args);
    if (err < 0) {
        return args.library_error(std::string(out_path) + ": recording provenance", err);
    }
    err = rmx_table_collection_dump(tables, out_path, 0);
    if (err < 0) {
        return args.library_error(out_path, err);
    }
    return EXIT_OK;
}

// Sorts the tables of IN in place, then leaves indexing, provenance and writing to
// finish_and_dump. Sorting moves rows, so the index must be built after it, not before.
int run_sort(const Args &args) {
    // words[0] is the input and words[1] the output. Neither access is checked here, so both
    // operands must be present before this runs.
    const std::vector<std::string> &words = args.positional();
    TableCollection tables;
    if (!load_tables(args, words[0].c_str(), tables)) {
        return EXIT_FAILED;
    }
    int err = rmx_table_collection_sort(tables.get(), nullptr, 0);
    if (err < 0) {
        return args.library_error(words[0] + ": sorting", err);
    }
    return finish_and_dump(args, tables.get(), words[1].c_str());
}

// A run of node ids with both ends included, so a single id has first equal to last and a range
// cannot be empty. Ranges stay unexpanded until the node count is known.
struct IdRange {
    std::uint64_t first;
    std::uint64_t last; // inclusive
};

// Parses "0-99,150,200-201" into ranges of node ids.
bool parse_samples(const char *text, std::vector<IdRange> &out) {
    const char *p = text;
    if (*p == '\0') {
        return true; // an empty list is a valid request: simplify to no samples
    }
    while (true) {
        // Each pass takes the text up to the next comma or the end. For "0-99,150" the first item
        // is "0-99", giving 0 to 99; p then moves past the comma, "150" gives first = last = 150,
        // and end now points at the terminator, so the loop returns.
        IdRange range{};
        const char *end = p + std::strcspn(p, ",");
        std::string item(p, end);
        std::size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!parse_uint64(item.c_str(), &range.first)) {
                return false;
            }
            range.last = range.first;
        } else if (!parse_uint64(item.substr(0, dash).c_str(), &range.first) ||
                   !parse_uint64(item.substr(dash + 1).c_str(), &range.last) ||
                   range.last < range.first) {
            // A reversed range such as 9-3 is refused here, while 5-5 is accepted as one id.
            // Ranges pushed earlier stay in out, so its contents mean nothing after a false
            // return.
            return false;
        }
        out.push_back(range);
        if (*end == '\0') {
            return true;
        }
        p = end + 1;
    }
}

struct SimplifyFlag {
    const char *option;
    rmx_flags_t bit;
};

// A new on/off option needs a row here as well as an entry in the option list of simplify_command.
const SimplifyFlag simplify_flags[] = {
    {"--filter-sites", RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES},
    {"--filter-populations", RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS},
    {"--filter-individuals", RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS},
    {"--reduce-to-site-topology", RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY},
    {"--keep-unary", RMX_SIMPLIFY_KEEP_UNARY},
    {"--keep-input-roots", RMX_SIMPLIFY_KEEP_INPUT_ROOTS},
    {"--keep-unary-in-individuals", RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS},
    {"--no-filter-nodes", RMX_SIMPLIFY_NO_FILTER_NODES},
    {"--keep-sample-flags", RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS},
};

// Builds the flags, parses the sample list, checks it against the node table and simplifies in
// place. Malformed lists are reported before the file is loaded; ids out of bounds only after it,
// because the node count comes from the tables.
int run_simplify(const Args &args) {
    const std::vector<std::string> &words = args.positional();
    rmx_flags_t flags = 0;
    for (const SimplifyFlag &f : simplify_flags) {
        if (args.has(f.option)) {
            flags |= f.bit;
        }
    }
    // Sets the same three bits as the separate filter options, so giving both forms changes
    // nothing.
    if (args.has("--filter")) {
        flags |= RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES |
                 RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS |
                 RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS;
    }
    std::vector<IdRange> ranges;
    // Null means the option is absent, which differs from an empty string: null leaves the choice
    // to the sample flags in the file, while empty text asks for no samples.
    const char *sample_text = args.value("--samples");
    if (sample_text != nullptr && !parse_samples(sample_text, ranges)) {
        return args.usage_error("invalid sample list '%s' (expected ids and ranges such as "
                                "0-99,150)",
                                sample_text);
    }

    TableCollection tables;
    if (!load_tables(args, words[0].c_str(), tables)) {
        return EXIT_FAILED;
    }
    // Ranges are expanded only once they are known to lie inside the node table, so a
    // mistyped bound cannot ask for billions of ids.
    std::vector<rmx_id_t> samples;
    rmx_size_t num_nodes = tables.get()->nodes.num_rows;
    for (const IdRange &range : ranges) {
        // Testing last alone is enough, since parse_samples guarantees first <= last. With 100
        // nodes, 0-99 passes and 0-100 is refused. The test also bounds the loop below: last is
        // less than num_nodes, so u++ cannot wrap before the loop ends.
        if (range.last >= num_nodes) {
            char what[96];
            std::snprintf(what, sizeof what, "sample %llu",
                          static_cast<unsigned long long>(range.last));
            return args.library_error(what, RMX_ERR_NODE_OUT_OF_BOUNDS);
        }
        for (std::uint64_t u = range.first; u <= range.last; u++) {
            // Ids are appended in the order listed, which decides their numbers in OUT. Overlaps
            // are not merged: 0-2,1 gives 0, 1, 2, 1.
            samples.push_back(static_cast<rmx_id_t>(u));
        }
    }
    // A null list means "every sample", so an empty list must still be a real pointer.
    rmx_id_t no_samples = RMX_NULL;
    const rmx_id_t *sample_ids = nullptr;
    if (sample_text != nullptr) {
        // no_samples only provides an address to point at; the count passed with it is 0.
        sample_ids = samples.empty() ? &no_samples : samples.data();
    }
    int err = rmx_table_collection_simplify(
        tables.get(), sample_ids, static_cast<rmx_size_t>(samples.size()), flags, nullptr);
    if (err < 0) {
        return args.library_error(words[0] + ": simplifying", err);
    }
    return finish_and_dump(args, tables.get(), words[1].c_str());
}

} // namespace

const Command sort_command = {
    "sort",
    "IN OUT",
    "Sort the tables of IN into the order trees need and write OUT.",
    "Edges go by parent time, parent, child and left end; sites by position;\n"
    "mutations by site with parents first; migrations by time. OUT is indexed\n"
    "and gets a provenance record.",
    {},
    2,
    2,
    run_sort,
};

// The option names are repeated as strings in simplify_flags and run_simplify, so renaming one
// means changing both places.
const Command simplify_command = {
    "simplify",
    "IN OUT",
    "Reduce IN to the history of chosen samples and write OUT.",
    "Without --samples the nodes flagged as samples are kept, in id order. Listed\n"
    "samples become nodes 0, 1, 2, ... of OUT in the order given (unless\n"
    "--no-filter-nodes). --samples takes one list: given twice it is refused,\n"
    "not merged. OUT is indexed and gets a provenance record.",
    {
        {"--samples", "LIST", "node ids and inclusive ranges, e.g. 0-99,150 (once)", true},
        {"--filter", nullptr, "the three --filter-* options together"},
        {"--filter-sites", nullptr, "drop sites left without mutations"},
        {"--filter-populations", nullptr, "drop populations no kept node names"},
        {"--filter-individuals", nullptr, "drop individuals no kept node names"},
        {"--reduce-to-site-topology", nullptr, "keep only topology visible at sites"},
        {"--keep-unary", nullptr, "keep nodes with one child that carry sample material"},
        {"--keep-unary-in-individuals", nullptr,
         "keep such unary nodes only when they belong to an individual"},
        {"--keep-input-roots", nullptr, "keep the oldest ancestors of the samples"},
        {"--no-filter-nodes", nullptr, "keep every node and its id"},
        {"--keep-sample-flags", nullptr, "keep the input's sample flags"},
    },
    2,
    2,
    run_simplify,
};

} // namespace ramix_cli
