// `ramix`: simulate, inspect, check and rewrite tree-sequence files from the shell.
#include "cli.h"

#include <cstring>
#include <exception>
#include <new>

namespace ramix_cli {

namespace {

// A command must be listed here to be found by run_main and shown in the help, which follows this
// order.
const Command *const commands[] = {&simulate_command, &info_command,  &tables_command,
                                   &check_command,    &trees_command, &sort_command,
                                   &simplify_command, &vcf_command,   &stats_command,
                                   &newick_command,   &ld_command};

// The caller picks the stream: stdout when the help was asked for, stderr when it follows a
// mistake.
void print_main_help(std::FILE *out) {
    std::fprintf(out, "usage: ramix COMMAND [options] [arguments]\n\n"
                      "Simulate, inspect, check and rewrite tree-sequence (.trees) files.\n\n"
                      "commands:\n");
    for (const Command *command : commands) {
        std::fprintf(out, "  %-10s %s\n", command->name, command->summary);
    }
    std::fprintf(out, "\n  ramix COMMAND --help   shows the options of a command (as does\n"
                      "  ramix help COMMAND)\n"
                      "  ramix --version        shows the versions of the tool and its "
                      "file format\n");
}

} // namespace

// The text is built on the first call and kept in a static buffer, so the pointer stays valid for
// the whole run. An empty first character marks it as not yet built.
const char *tool_version() {
    static char text[32];
    if (text[0] == '\0') {
        rmx_version_t v = rmx_version();
        std::snprintf(text, sizeof text, "%d.%d.%d", v.major, v.minor, v.patch);
    }
    return text;
}

} // namespace ramix_cli

namespace {

int run_main(int argc, char **argv) {
    using namespace ramix_cli;
    // Comes before anything else so that it is in place by the time a command runs.
    remove_temporaries_on_signals();
    if (argc < 2) {
        print_main_help(stderr);
        return EXIT_USAGE;
    }
    const char *name = argv[1];
    // 'help' needs a second word to get here; alone it falls through to the general help below.
    if (std::strcmp(name, "help") == 0 && argc > 2) {
        if (argc > 3) {
            std::fprintf(stderr, "ramix help: one command at a time\n");
            return EXIT_USAGE;
        }
        for (const Command *command : commands) {
            if (std::strcmp(argv[2], command->name) == 0) {
                print_command_help(*command, stdout);
                return finish_output("the help");
            }
        }
        std::fprintf(stderr, "ramix: unknown command '%s'\n\n", argv[2]);
        print_main_help(stderr);
        return EXIT_USAGE;
    }
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
        std::strcmp(name, "help") == 0) {
        print_main_help(stdout);
        return finish_output("the help");
    }
    if (std::strcmp(name, "--version") == 0) {
        std::printf("ramix %s (tree-sequence file format %d.%d)\n", tool_version(),
                    RMX_FILE_FORMAT_VERSION_MAJOR, RMX_FILE_FORMAT_VERSION_MINOR);
        return finish_output("the version");
    }
    for (const Command *command : commands) {
        if (std::strcmp(name, command->name) == 0) {
            // The command sees its own name as argv[0]: 'ramix trees a.trees' has argc 3 and is
            // passed on as 2 words, 'trees' and 'a.trees'.
            return dispatch(*command, argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "ramix: unknown command '%s'\n\n", name);
    print_main_help(stderr);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    // The commands report the library's failures themselves; what reaches here is a
    // failure of the tool's own bookkeeping (memory, mostly), which must still end with a
    // message and a failure status rather than an abort.
    const char *name = argc > 1 ? argv[1] : "";
    // bad_alloc derives from std::exception, so its handler has to come first to be reached. The
    // name is taken before the try block because the handlers print it.
    try {
        return run_main(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "ramix %s: out of memory\n", name);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ramix %s: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "ramix %s: failed\n", name);
    }
    // Reached only from the handlers, since the try block returns.
    return ramix_cli::EXIT_FAILED;
}
