// `ramix tables`: the text dumps of a file's tables.
#include "cli.h"

#include <cstring>

namespace ramix_cli {

namespace {

struct TableDump {
    const char *name;
    int (*dump)(rmx_table_collection_t *tables, std::FILE *out);
};

// The library dumps each table kind through its own function; one table of adapters lets the
// command treat them alike.
const TableDump table_dumps[] = {
    {"individuals",
     [](rmx_table_collection_t *t, std::FILE *o) {
         return rmx_individual_table_dump_text(&t->individuals, o);
     }},
    {"nodes", [](rmx_table_collection_t *t,
                 std::FILE *o) { return rmx_node_table_dump_text(&t->nodes, o); }},
    {"edges", [](rmx_table_collection_t *t,
                 std::FILE *o) { return rmx_edge_table_dump_text(&t->edges, o); }},
    {"migrations", [](rmx_table_collection_t *t,
                      std::FILE *o) { return rmx_migration_table_dump_text(&t->migrations, o); }},
    {"sites", [](rmx_table_collection_t *t,
                 std::FILE *o) { return rmx_site_table_dump_text(&t->sites, o); }},
    {"mutations", [](rmx_table_collection_t *t,
                     std::FILE *o) { return rmx_mutation_table_dump_text(&t->mutations, o); }},
    {"populations",
     [](rmx_table_collection_t *t, std::FILE *o) {
         return rmx_population_table_dump_text(&t->populations, o);
     }},
    {"provenances",
     [](rmx_table_collection_t *t, std::FILE *o) {
         return rmx_provenance_table_dump_text(&t->provenances, o);
     }},
};

const TableDump *find_table(const std::string &name) {
    for (const TableDump &t : table_dumps) {
        if (name == t.name) {
            return &t;
        }
    }
    return nullptr;
}

int run_tables(const Args &args) {
    const std::vector<std::string> &words = args.positional();
    // Names are checked before the file is read, so a typo costs nothing.
    std::vector<const TableDump *> chosen;
    for (std::size_t i = 1; i < words.size(); i++) {
        const TableDump *t = find_table(words[i]);
        if (t == nullptr) {
            return args.usage_error("unknown table '%s'", words[i].c_str());
        }
        chosen.push_back(t);
    }
    bool headings = chosen.empty();
    if (chosen.empty()) {
        for (const TableDump &t : table_dumps) {
            chosen.push_back(&t);
        }
    }
    const char *path = words[0].c_str();
    TableCollection tables;
    if (!load_tables(args, path, tables)) {
        return EXIT_FAILED;
    }
    Output out;
    if (!out.open(args)) {
        return EXIT_FAILED;
    }
    for (std::size_t i = 0; i < chosen.size(); i++) {
        if (headings) {
            std::fprintf(out.stream(), "%s== %s ==\n", i == 0 ? "" : "\n", chosen[i]->name);
        }
        int err = chosen[i]->dump(tables.get(), out.stream());
        if (err < 0) {
            return args.library_error(std::string("writing the ") + chosen[i]->name + " table",
                                      err);
        }
    }
    return out.finish(args);
}

} // namespace

const Command tables_command = {
    "tables",
    "FILE [TABLE...]",
    "Print tables of a .trees file as tab-separated text.",
    "TABLE is one of individuals, nodes, edges, migrations, sites, mutations,\n"
    "populations, provenances. Without TABLE every table is printed, each under\n"
    "a '== name ==' heading.",
    {kOutputOption, kOutputAlias},
    1,
    9,
    run_tables,
};

} // namespace ramix_cli
