// Shared plumbing of the `ramix` command-line tool: the subcommand table, argument
// parsing, error reporting and owning wrappers around the library's C records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <ramix/core.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#include "ramix/internal/buffer.h"

namespace ramix_cli {

// Exit statuses: a failed operation and a command line that could not be understood are
// told apart so that scripts can react differently.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct OptionSpec {
    const char *name;    // long name with its dashes, e.g. "--samples"
    const char *metavar; // placeholder of the value, or nullptr for a flag
    const char *help;
    // Refused when given twice, where keeping only the last value would silently drop the
    // first (a list the user means to add to, say). Otherwise the last occurrence wins.
    bool once = false;
};

class Args;

struct Command {
    const char *name;
    const char *usage; // positional part of the synopsis
    const char *summary;
    const char *details; // printed after the options by --help; may be nullptr
    std::vector<OptionSpec> options;
    std::size_t min_positional;
    std::size_t max_positional;
    int (*run)(const Args &args);
};

// The parsed command line of one subcommand.
class Args {
  public:
    const Command &command() const { return *command_; }
    const std::vector<std::string> &positional() const { return positional_; }
    const std::vector<std::string> &words() const { return words_; }
    bool has(const char *name) const;
    // The value of an option given with a value, or nullptr when it was not given.
    const char *value(const char *name) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(const char *name) const;

    // Typed values; a malformed value is reported on stderr and false is returned.
    bool get_double(const char *name, double fallback, double *out) const;
    bool get_uint64(const char *name, std::uint64_t fallback, std::uint64_t *out) const;

    // Reports a usage problem of this command on stderr and returns EXIT_USAGE.
    int usage_error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // Reports a failed operation (unusable input, say) on stderr and returns EXIT_FAILED.
    int failure(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // Reports a failure of the library on stderr, with its message, and returns EXIT_FAILED.
    int library_error(const std::string &what, int err) const;

    friend int dispatch(const Command &command, int argc, char **argv);

  private:
    template <class T>
    bool get_number(const char *name, T fallback, T *out, bool (*parse)(const char *, T *),
                    const char *expected) const;

    const Command *command_ = nullptr;
    std::vector<std::string> words_; // the command line as given, for provenance records
    std::vector<std::string> positional_;
    std::vector<std::pair<std::string, std::string>> given_; // name, value ("" for flags)
};

// Parses argv (argv[0] is the subcommand's name) and runs the command.
int dispatch(const Command &command, int argc, char **argv);
void print_command_help(const Command &command, std::FILE *out);

// The shortest text that reads back as exactly `value`.
std::string format_double(double value);

// Number parsing shared by every numeric flag and list: the whole text must be the number,
// written plainly, with an exponent or with a k/M/G multiplier ("100000", "1e5", "100k");
// parse_uint64 takes only whole values.
bool parse_double(const char *text, double *out);
bool parse_uint64(const char *text, std::uint64_t *out);

// The subcommands, each defined in its own source file.
extern const Command simulate_command;
extern const Command info_command;
extern const Command tables_command;
extern const Command check_command;
extern const Command sort_command;
extern const Command simplify_command;
extern const Command trees_command;
extern const Command vcf_command;
extern const Command stats_command;
extern const Command newick_command;
extern const Command ld_command;

// The library's records, each freed exactly once when its holder goes away (a zeroed record
// that no init or load reached included).
using TableCollection = rmx::Record<rmx_table_collection_t, rmx_table_collection_free>;
using TreeSequence = rmx::Record<rmx_treeseq_t, rmx_treeseq_free>;
using Tree = rmx::Record<rmx_tree_t, rmx_tree_free>;

// Loads a table collection from `path`, reporting a failure on stderr. Returns true on success.
bool load_tables(const Args &args, const char *path, TableCollection &tables,
                 rmx_flags_t options = 0);
// Loads a tree sequence from `path`, reporting a failure on stderr.
bool load_tree_sequence(const Args &args, const char *path, TreeSequence &ts);
// Flushes stdout at the end of a command that prints a result; a failed write (full disk,
// closed pipe) is a failure of the command.
int finish_output(const Args &args);
// The same for text printed outside any command (the main help, the version): EXIT_OK, or
// EXIT_FAILED after a message naming `what`.
int finish_output(const char *what);

// The options of a command that writes its result to standard output or to a file.
constexpr OptionSpec kOutputOption = {"-o", "OUT", "write to OUT instead of standard output"};
constexpr OptionSpec kOutputAlias = {"--output", "OUT", "same as -o"};
// The -o or --output value of args, or "-" (standard output) when neither was given.
std::string output_path(const Args &args);

// Where a command writes its result: standard output, or the file -o names through the
// library's writer, which replaces the file only once everything is written.
class Output {
  public:
    // Reports a failure on stderr and returns false.
    bool open(const Args &args);
    std::FILE *stream() { return out_->stream; }
    // EXIT_OK once everything is in place, or EXIT_FAILED (reported on stderr).
    int finish(const Args &args);

  private:
    rmx::Record<rmx_output_t, rmx_output_abandon> out_;
    std::string path_;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of outputs still being written
// before they end the process as they would have.
void remove_temporaries_on_signals();

// Appends a provenance row describing this invocation, so that a file written by the tool
// says how it was made. `extra` is added to the JSON parameters object (e.g. "\"seed\":7").
int record_provenance(rmx_table_collection_t *tables, const Args &args,
                      const std::string &extra = std::string());

// The version printed by `ramix --version` and recorded in provenances.
const char *tool_version();

} // namespace ramix_cli
