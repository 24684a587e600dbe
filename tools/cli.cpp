/*
 * Shared front end of the ramix subcommands: it turns a command line into an Args by the command's
 * own option table and hands that to the command's run function. dispatch drives this: it sorts
 * words into options and positionals, answers --help, checks the counts and returns the exit code.
 * Commands then read values through the Args getters, load input with the load helpers and write
 * through Output or stdout. Reported failures go to stderr and come back as an exit code or false.
 * The getters and reporters depend on the command pointer and the option list, which dispatch
 * fills in first.
 */
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <ctime>
#include <sys/stat.h>

#include "colvault/colvault.h"

namespace ramix_cli {

namespace {

// Matches the whole name exactly, so an abbreviation counts as unknown. The returned pointer leads
// into command.options and holds only while that vector is left unchanged.
const OptionSpec *find_option(const Command &command, const std::string &name) {
    for (const OptionSpec &option : command.options) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// Uses up ap, so the caller starts and ends its own va_list around the call and cannot reuse the
// list afterwards.
void vreport(const Command &command, const char *fmt, std::va_list ap) {
    std::fprintf(stderr, "ramix %s: ", command.name);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

void append_json_string(std::string &out, const std::string &text) {
    out += '"';
    // Unsigned, so that bytes from 0x80 up (parts of a multi-byte UTF-8 character) do not turn
    // negative and pass the control-character test below; they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Failures that `ramix sort` mends: tables out of order, indexes missing or stale.
bool sort_fixes(int err) {
    switch (err) {
    case RMX_ERR_TABLES_NOT_INDEXED:
    case RMX_ERR_TABLES_BAD_INDEXES:
    case RMX_ERR_EDGES_NOT_SORTED_PARENT_TIME:
    case RMX_ERR_EDGES_NONCONTIGUOUS_PARENTS:
    case RMX_ERR_EDGES_NOT_SORTED_CHILD:
    case RMX_ERR_EDGES_NOT_SORTED_LEFT:
    case RMX_ERR_UNSORTED_SITES:
    case RMX_ERR_UNSORTED_MUTATIONS:
    case RMX_ERR_MUTATION_PARENT_AFTER_CHILD:
    case RMX_ERR_UNSORTED_MIGRATIONS:
        return true;
    default:
        return false;
    }
}

// What a user can do something about when a file did not load for its format: it is not a
// .trees file at all, or it was cut short (an interrupted copy or download). Empty when the
// error is of another kind or the file tells nothing more (a pipe, a damaged inside).
std::string unreadable_file(const std::string &path, int err) {
    // Errors of the storage library arrive wrapped in an rmx code, so they must be recognised and
    // unwrapped before they are compared with its own constants.
    const bool format_error =
        err == RMX_ERR_EOF || err == RMX_ERR_FILE_FORMAT ||
        (rmx_is_cvl_error(err) && (rmx_get_cvl_error(err) == CVL_ERR_BAD_FILE_FORMAT ||
                                   rmx_get_cvl_error(err) == CVL_ERR_EOF));
    struct stat st;
    // Only regular files are opened a second time; opening a pipe again could block or swallow
    // data.
    if (!format_error || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::string();
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        return "empty file, not a .trees file";
    }
    static const unsigned char kMagic[8] = {0x89, 'C', 'V', 'L', 0x0d, 0x0a, 0x1a, 0x0a};
    unsigned char header[24] = {0};
    std::size_t got = 0;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(header, 1, sizeof header, f);
        std::fclose(f);
    }
    // Compares only the bytes that were read: a 5-byte file that agrees with the signature so far
    // counts as cut short, not as a foreign format. Zero bytes need their own test, since memcmp
    // of length 0 reports a match.
    if (got == 0 || std::memcmp(header, kMagic, std::min<std::size_t>(got, 8)) != 0) {
        return "not a .trees file";
    }
    if (got < sizeof header) {
        return "truncated: ends at byte " + std::to_string(size) + ", inside the 64-byte header";
    }
    std::uint64_t declared = 0;
    // Bytes 16 to 23 hold the expected file size, lowest byte first. Shifting in from the top byte
    // down gives the same number on machines of either byte order: 00 10 followed by zeros is
    // 0x1000, or 4096.
    for (int b = 7; b >= 0; b--) {
        declared = (declared << 8) | header[16 + b];
    }
    // With 4096 declared and 1000 bytes on disk the text ends "at byte 1000 of 4096". A file at
    // least as long as declared gets the empty result, which leaves the library's message to stand
    // alone.
    if (size < declared) {
        return "truncated: ends at byte " + std::to_string(size) + " of " +
               std::to_string(declared);
    }
    return std::string();
}

} // namespace

std::string format_double(double value) {
    // R and pandas read these spellings; printf's "-nan" and "inf" are not portable.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Inf" : "-Inf";
    }
    // Plain decimals read best (10000000 rather than 1e+07); values too large or too small
    // for that fall back to exponent notation.
    char buf[48];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // whatever the locale. The fixed form of 1e300 needs 301 characters, does not fit buf and
    // reports an error, which leads to the call below.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec != std::errc()) {
        r = std::to_chars(buf, buf + sizeof buf, value);
    }
    // to_chars writes no terminating NUL, so the end must come from r.ptr.
    return std::string(buf, r.ptr);
}

namespace {

// A decimal number with an optional exponent and an optional multiplier suffix (k = 1e3,
// M = 1e6, G = 1e9), as people write sizes and lengths: "100000", "1e5", "100k", "2.5M".
// Hexadecimal, "inf" and "nan", which strtod would take, are refused.
bool parse_decimal(const char *text, double *out) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t n = std::strlen(text);
    // Refusing the empty string here is what gives body.back() below a character to read.
    if (n == 0 || n > 64) {
        return false;
    }
    std::string body(text, n);
    double scale = 1;
    switch (body.back()) {
    case 'k':
    case 'K':
        scale = 1e3;
        break;
    case 'M':
        scale = 1e6;
        break;
    case 'G':
        scale = 1e9;
        break;
    default:
        break;
    }
    // The suffix has to go before the scan, which accepts only a plain number. "2.5M" becomes
    // "2.5" with scale 1e6; a lone "k" leaves nothing and fails for lack of digits.
    if (scale != 1) {
        body.pop_back();
    }
    std::size_t i = 0, digits = 0;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) {
        i++;
    }
    for (; i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) != 0); i++) {
        digits++;
    }
    if (i < body.size() && body[i] == '.') {
        for (i++; i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) != 0);
             i++) {
            digits++;
        }
    }
    // Digits on either side of the point will do: "5." and ".5" pass, "." and "-" do not.
    if (digits == 0) {
        return false;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        i++;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) {
            i++;
        }
        const std::size_t exponent_start = i;
        for (; i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) != 0); i++) {
        }
        if (i == exponent_start) {
            return false;
        }
    }
    // Leftover characters mean this is not a plain decimal: "0x10" stops at the x, "5 " at the
    // blank.
    if (i != body.size()) {
        return false;
    }
    // strtod sets errno but never clears it. ERANGE catches "1e400"; in "1e308k" strtod succeeds
    // and the multiplication overflows, which the isfinite test catches.
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(body.c_str(), &end) * scale;
    if (errno == ERANGE || *end != '\0' || !std::isfinite(value)) {
        return false;
    }
    *out = value;
    return true;
}

} // namespace

bool parse_double(const char *text, double *out) {
    return parse_decimal(text, out);
}

// The first character must be a digit because strtoull would skip blanks and accept a minus sign,
// wrapping "-1" round to the largest value. The same test refuses an empty string.
bool parse_uint64(const char *text, std::uint64_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    // Plain digits are read exactly, whatever their size (seeds use all 64 bits).
    if (std::strspn(text, "0123456789") == std::strlen(text)) {
        errno = 0;
        char *end = nullptr;
        // 18446744073709551615 is the largest value accepted; one more sets ERANGE.
        unsigned long long value = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0') {
            return false;
        }
        *out = value;
        return true;
    }
    // Otherwise the written form must name a whole number a double holds exactly.
    double value = 0;
    // "1.5k" gives 1500 and passes, while "1.5" has a fraction and fails. Beyond 2^53 a double can
    // no longer tell neighbouring whole numbers apart, so "1e16" is refused although the same
    // number in plain digits is taken.
    if (!parse_decimal(text, &value) || value < 0 || value != std::floor(value) ||
        value > 9007199254740992.0) {
        return false;
    }
    *out = static_cast<std::uint64_t>(value);
    return true;
}

bool Args::has(const char *name) const {
    for (const auto &given : given_) {
        if (given.first == name) {
            return true;
        }
    }
    return false;
}

// Null means the option was not given; a flag that was given yields an empty string instead. The
// pointer refers to text inside given_ and goes stale if that list changes.
const char *Args::value(const char *name) const {
    // The last occurrence wins, as with most command-line tools.
    const char *found = nullptr;
    for (const auto &given : given_) {
        if (given.first == name) {
            found = given.second.c_str();
        }
    }
    return found;
}

// Keeps command-line order, for options that may be repeated; the result is empty when there is no
// match.
std::vector<std::string> Args::values(const char *name) const {
    std::vector<std::string> out;
    for (const auto &given : given_) {
        if (given.first == name) {
            out.push_back(given.second);
        }
    }
    return out;
}

// T is deduced from the fallback, the output and the parser, so the three must agree. On a bad
// value the usage error is already printed and, with the parsers used here, *out is left
// untouched, so the caller must stop on false.
template <class T>
bool Args::get_number(const char *name, T fallback, T *out, bool (*parse)(const char *, T *),
                      const char *expected) const {
    const char *text = value(name);
    if (text == nullptr) {
        *out = fallback;
        return true;
    }
    if (!parse(text, out)) {
        usage_error("invalid value for %s: '%s' (expected %s)", name, text, expected);
        return false;
    }
    return true;
}

bool Args::get_double(const char *name, double fallback, double *out) const {
    return get_number(name, fallback, out, parse_double, "a number such as 0.5, 1e5 or 100k");
}

bool Args::get_uint64(const char *name, std::uint64_t fallback, std::uint64_t *out) const {
    return get_number(name, fallback, out, parse_uint64,
                      "a whole number such as 100000, 1e5 or 100k");
}

// Returns the exit code after printing, so a caller can write "return args.usage_error(...)".
// failure works the same way but without the --help hint and with EXIT_FAILED.
int Args::usage_error(const char *fmt, ...) const {
    std::va_list ap;
    va_start(ap, fmt);
    vreport(*command_, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "Try 'ramix %s --help'.\n", command_->name);
    return EXIT_USAGE;
}

int Args::failure(const char *fmt, ...) const {
    std::va_list ap;
    va_start(ap, fmt);
    vreport(*command_, fmt, ap);
    va_end(ap);
    return EXIT_FAILED;
}

// For the format errors that unreadable_file recognises, what must be the path of the file, as it
// is opened again; for other errors it is only a label, such as "writing the output".
int Args::library_error(const std::string &what, int err) const {
    // rmx_strerror reads errno for I/O failures, so it must run before anything else
    // that could touch errno.
    const std::string message = rmx_strerror(err);
    const std::string plain = unreadable_file(what, err);
    if (plain.empty()) {
        std::fprintf(stderr, "ramix %s: %s: %s\n", command_->name, what.c_str(), message.c_str());
    } else {
        std::fprintf(stderr, "ramix %s: %s: %s (%s)\n", command_->name, what.c_str(), plain.c_str(),
                     message.c_str());
    }
    // Left out when sort itself reports the error, as the hint would send the user back to the
    // same command.
    if (sort_fixes(err) && std::strcmp(command_->name, sort_command.name) != 0) {
        std::fprintf(stderr,
                     "ramix %s: 'ramix sort IN OUT' puts the tables in order and "
                     "indexes them.\n",
                     command_->name);
    }
    return EXIT_FAILED;
}

void print_command_help(const Command &command, std::FILE *out) {
    std::fprintf(out, "usage: ramix %s [options] %s\n\n%s\n", command.name, command.usage,
                 command.summary);
    std::fprintf(out, "\noptions:\n");
    // Works on a copy so that --help, which dispatch handles without a table entry, can be listed
    // last.
    std::vector<OptionSpec> all = command.options;
    all.push_back({"--help", nullptr, "show this help and exit"});
    for (const OptionSpec &option : all) {
        std::string left = option.name;
        if (option.metavar != nullptr) {
            left += ' ';
            left += option.metavar;
        }
        // Longer names get a line of their own, and the padded empty string keeps the help text in
        // the same column as for short ones.
        if (left.size() < 26) {
            std::fprintf(out, "  %-26s %s\n", left.c_str(), option.help);
        } else {
            std::fprintf(out, "  %s\n  %-26s %s\n", left.c_str(), "", option.help);
        }
    }
    if (command.details != nullptr) {
        std::fprintf(out, "\n%s\n", command.details);
    }
}

// argv[0] is kept in words_ but not parsed. command_ must be set before the loop, because the
// usage errors and finish_output read it.
int dispatch(const Command &command, int argc, char **argv) {
    Args args;
    args.command_ = &command;
    for (int i = 0; i < argc; i++) {
        args.words_.emplace_back(argv[i]);
    }
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        // A single dash starts an option only where the command declares it (e.g. -o).
        if (options_done || word.size() < 2 || word[0] != '-' ||
            (word[1] != '-' && word != "-h" && find_option(command, word) == nullptr)) {
            // "-5" lands here unless the command declares an option of that name, and so does a
            // lone "-", by its length.
            args.positional_.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        if (word == "-h" || word == "--help") {
            print_command_help(command, stdout);
            // Flushing here turns a failed write of the help text into a failing exit code.
            return finish_output(args);
        }
        std::string name = word;
        std::string value;
        bool inline_value = false;
        // Splits at the first '=', so "--name=a=b" gives the value "a=b". inline_value is kept
        // apart from the text because "--name=" supplies a value too, an empty one.
        std::size_t eq = word.find('=');
        if (eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inline_value = true;
        }
        const OptionSpec *option = find_option(command, name);
        if (option == nullptr) {
            return args.usage_error("unknown option '%s'", name.c_str());
        }
        if (option->once && args.has(option->name)) {
            return args.usage_error("%s given twice; give it once, with everything in one value",
                                    option->name);
        }
        if (option->metavar == nullptr) {
            if (inline_value) {
                return args.usage_error("option %s takes no value", name.c_str());
            }
        } else if (!inline_value) {
            if (i + 1 >= argc) {
                return args.usage_error("option %s needs a value (%s)", name.c_str(),
                                        option->metavar);
            }
            // Takes the next word whatever it looks like, even with a leading dash; advancing i
            // keeps the loop from parsing it again.
            value = argv[++i];
        }
        args.given_.emplace_back(name, value);
    }
    // Counted only once the whole line is read, since positionals may stand between options.
    std::size_t n = args.positional_.size();
    if (n < command.min_positional || n > command.max_positional) {
        if (n < command.min_positional) {
            return args.usage_error("missing arguments; usage: ramix %s [options] %s", command.name,
                                    command.usage);
        }
        return args.usage_error("too many arguments; usage: ramix %s [options] %s", command.name,
                                command.usage);
    }
    return command.run(args);
}

// On false the message is already printed, so the caller only has to return its exit code.
bool load_tables(const Args &args, const char *path, TableCollection &tables, rmx_flags_t options) {
    int err = rmx_table_collection_load(tables.get(), path, options);
    if (err < 0) {
        args.library_error(path, err);
        return false;
    }
    return true;
}

bool load_tree_sequence(const Args &args, const char *path, TreeSequence &ts) {
    int err = rmx_treeseq_load(ts.get(), path, 0);
    if (err < 0) {
        args.library_error(path, err);
        return false;
    }
    return true;
}

// Buffered output may fail only when it is flushed, and ferror remembers an earlier failed write
// that a later flush would not report. Commands that print to stdout need both tests before
// claiming success.
int finish_output(const Args &args) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return args.library_error("writing the output", RMX_ERR_IO);
    }
    return EXIT_OK;
}

// For callers that have no Args; the prefix therefore names no command.
int finish_output(const char *what) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const char *message = rmx_strerror(RMX_ERR_IO);
        std::fprintf(stderr, "ramix: writing %s: %s\n", what, message);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

std::string output_path(const Args &args) {
    const char *o = args.value("-o");
    const char *output = args.value("--output");
    // Of the two, the one given last wins, as for a repeated option.
    for (auto it = args.words().rbegin(); it != args.words().rend(); ++it) {
        if (output != nullptr && (*it == "--output" || it->rfind("--output=", 0) == 0)) {
            return output;
        }
        if (o != nullptr && *it == "-o") {
            return o;
        }
    }
    return "-";
}

// Must come before finish, which needs both the opened out_ and the path_ stored here for its
// error message.
bool Output::open(const Args &args) {
    path_ = output_path(args);
    const int err = path_ == "-" ? rmx_output_open_stream(out_.get(), stdout)
                                 : rmx_output_open(out_.get(), path_.c_str());
    if (err < 0) {
        args.library_error(path_, err);
        return false;
    }
    return true;
}

// Success is known only after the commit, so the command should return this result as its exit
// code.
int Output::finish(const Args &args) {
    const int err = rmx_output_commit(out_.get());
    if (err < 0) {
        return args.library_error(path_ == "-" ? "writing the output" : path_, err);
    }
    return EXIT_OK;
}

namespace {

void remove_temporaries_and_die(int sig) {
    rmx_output_remove_temporaries();
    // Restoring the default action and raising the signal again ends the process by that signal,
    // so the parent sees an interrupted command and not an ordinary exit. With the handler still
    // installed, raise would only run it again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

void remove_temporaries_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        // A signal the shell told us to ignore (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            continue;
        }
        // action still holds the settings just queried, so handler, mask and flags are all
        // overwritten before it is installed.
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(sig, &action, nullptr);
    }
}

// Builds the JSON record by hand and adds it as a row to the provenance table. extra is inserted
// unescaped inside "parameters", so it must be ready-made members such as "key":1, without outer
// braces or a leading comma.
int record_provenance(rmx_table_collection_t *tables, const Args &args, const std::string &extra) {
    char timestamp[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S%z", &local);

    std::string record = "{\"schema_version\":\"1.0.0\",\"software\":{\"name\":\"ramix\","
                         "\"version\":";
    append_json_string(record, tool_version());
    record += "},\"parameters\":{\"command\":";
    append_json_string(record, args.command().name);
    record += ",\"args\":[";
    // Starts at 1 because words()[0] is the command word; the rest is recorded as typed, options
    // included. "sort a b" gives "args":["a","b"].
    for (std::size_t i = 1; i < args.words().size(); i++) {
        if (i > 1) {
            record += ',';
        }
        append_json_string(record, args.words()[i]);
    }
    record += ']';
    if (!extra.empty()) {
        record += ',';
        record += extra;
    }
    record += "}}";
    rmx_id_t row = rmx_provenance_table_add_row(
        &tables->provenances, timestamp, std::strlen(timestamp), record.data(), record.size());
    // A row number of 0 or more becomes 0, so callers can treat the result like the library's
    // other error codes.
    return row < 0 ? row : 0;
}

} // namespace ramix_cli
