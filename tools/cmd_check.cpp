// `ramix check`: the integrity check of a file's tables at a chosen strength.
#include "cli.h"

#include <cstring>

namespace ramix_cli {

namespace {

// One value of --level: name is matched against the command line, flags goes to the library's
// integrity check, and help is used only in the --help text.
struct Level {
    const char *name;
    rmx_flags_t flags;
    const char *help;
};

// Each level includes the ones before it.
const rmx_flags_t ordering_flags = RMX_CHECK_EDGE_ORDERING | RMX_CHECK_SITE_ORDERING |
                                   RMX_CHECK_SITE_DUPLICATES | RMX_CHECK_MUTATION_ORDERING |
                                   RMX_CHECK_MIGRATION_ORDERING;

// Adding a row extends both the lookup and the --help list, but the names spelled out in the usage
// error and in the option's help are separate text.
const Level levels[] = {
    {"basic", 0, "values finite, references in range, intervals sane"},
    {"sorted", ordering_flags, "and every table in the order trees need"},
    {"indexed", ordering_flags | RMX_CHECK_INDEXES, "and edge indexes present and in range"},
    {"trees", ordering_flags | RMX_CHECK_TREES, "and a sweep over every tree"},
    {"full", ordering_flags | RMX_CHECK_MUTATION_PARENTS,
     "and stored mutation parents agree with the trees (default;\n"
     "               what loading a tree sequence demands)"},
};

int run_check(const Args &args) {
    const char *level_name = args.value("--level");
    if (level_name == nullptr) {
        level_name = "full";
    }
    // Stays null when no name matches exactly, so "Full" is a usage error and the file is never
    // opened.
    const Level *level = nullptr;
    for (const Level &l : levels) {
        if (std::strcmp(l.name, level_name) == 0) {
            level = &l;
        }
    }
    if (level == nullptr) {
        return args.usage_error("unknown level '%s' (basic, sorted, indexed, trees or full)",
                                level_name);
    }
    // The two switches below each add a bit to this copy, so they combine with whichever level was
    // chosen.
    rmx_flags_t flags = level->flags;
    if (args.has("--no-population-refs")) {
        flags |= RMX_NO_CHECK_POPULATION_REFS;
    }
    if (args.has("--individual-order")) {
        flags |= RMX_CHECK_INDIVIDUAL_ORDERING;
    }

    const char *path = args.positional()[0].c_str();
    TableCollection tables;
    // load_tables has already printed the reason, so only the status is passed on.
    if (!load_tables(args, path, tables)) {
        return EXIT_FAILED;
    }
    int ret = rmx_table_collection_check_integrity(tables.get(), flags);
    // Only negative values are errors; zero or more means the check passed.
    if (ret < 0) {
        return args.library_error(path, ret);
    }
    // The result is printed as a tree count only when one of these bits is set; "full" names the
    // mutation parents bit and not the trees bit, so both are tested.
    if (flags & (RMX_CHECK_TREES | RMX_CHECK_MUTATION_PARENTS)) {
        std::printf("%s: ok (level %s, %d trees)\n", path, level->name, ret);
    } else {
        std::printf("%s: ok (level %s)\n", path, level->name);
    }
    return finish_output(args);
}

std::string levels_help() {
    std::string text = "levels, each adding to the one before:\n";
    for (const Level &l : levels) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-12s %s\n", l.name, l.help);
        text += line;
    }
    text += "\nOn the first violation its message is printed on stderr and the exit\n"
            "status is 1; a file that cannot be read also gives status 1.";
    return text;
}

// Must be defined after levels and before check_command, which keeps a bare pointer into this
// string: namespace-scope objects of one source file are initialised in order of definition.
const std::string levels_text = levels_help();

} // namespace

const Command check_command = {
    "check",
    "FILE",
    "Check the integrity of a .trees file's tables.",
    levels_text.c_str(),
    {
        {"--level", "LEVEL", "basic, sorted, indexed, trees or full (default full)"},
        {"--no-population-refs", nullptr,
         "do not check the population ids of nodes and migrations"},
        {"--individual-order", nullptr, "also require individuals to come after their parents"},
    },
    1,
    1,
    run_check,
};

} // namespace ramix_cli
