/*
 * Turns a subcommand's window and sample-set options into a list of breakpoints and a set of node
 * lists. with_selection_options declares the options; read_windows and read_sample_sets read them
 * back, accept at most one way of giving each, and hand over to a helper for that form. Both file
 * forms go through read_lines, whose callbacks report their own errors with file and line. Every
 * set is stored through add_set, and read_sample_sets checks the user's sets for empty ones and
 * repeated nodes once they are all in.
 */
#include "selection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace ramix_cli {

namespace {

// More windows than this would be a table nobody reads and memory nobody has.
constexpr double kMaxWindows = 1e8;

// The whitespace-separated fields of a line of a text input, with comments ('#' to the end
// of the line) dropped.
std::vector<std::string> fields_of(const std::string &line) {
    // Without a '#' find returns npos and substr keeps the whole line. 'chr1 0 500 # first' gives
    // three fields, and a line of only a comment gives none.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) {
        fields.push_back(f);
    }
    return fields;
}

// Reads a text input line by line; `take` gets the line number and the fields of each line
// that has any and returns false after reporting a problem.
template <class Take> int read_lines(const Args &args, const char *path, Take take) {
    std::ifstream in(path);
    if (!in) {
        return args.failure("%s: %s", path, std::strerror(errno));
    }
    std::string line;
    // Blank and comment lines are counted too, so the numbers in messages match those of an
    // editor.
    for (std::size_t number = 1; std::getline(in, line); number++) {
        std::vector<std::string> fields = fields_of(line);
        // A false return means take has already reported the problem, so only the status is passed
        // on.
        if (!fields.empty() && !take(number, fields)) {
            return EXIT_FAILED;
        }
    }
    // getline stops at a read error just as at the end of the file. Without this test a file read
    // halfway would pass as a complete one.
    if (in.bad()) {
        return args.failure("%s: %s", path, std::strerror(errno));
    }
    return EXIT_OK;
}

// Fills *out with one more breakpoint than there are windows. It expects *out to be empty on
// entry, as read_windows leaves it, because the first BED row is recognised by that. After a
// failure *out may hold the rows read so far.
int windows_from_file(const Args &args, const char *path, double L, std::vector<double> *out) {
    // Either one breakpoint per line, or BED-like rows (chrom start end ...) that tile the
    // genome; the first kind of line read decides.
    int bed = -1;
    std::string chrom;
    std::vector<double> &w = *out;
    int status = read_lines(args, path, [&](std::size_t line, const std::vector<std::string> &f) {
        // Header lines of BED files are skipped before the kind is decided; a 'track' line with
        // several fields would otherwise settle it.
        if (f[0] == "track" || f[0] == "browser") {
            return true;
        }
        if (bed < 0) {
            // Three or more fields mean BED. A first line of two fields counts as a breakpoint
            // line and is then refused for having more than one field.
            bed = f.size() >= 3 ? 1 : 0;
        }
        double start = 0, end = 0;
        if (bed == 1) {
            // Further BED columns, such as a name or score, are ignored.
            if (f.size() < 3 || !parse_double(f[1].c_str(), &start) ||
                !parse_double(f[2].c_str(), &end)) {
                args.failure("%s:%zu: expected 'chrom start end'", path, line);
                return false;
            }
            if (!chrom.empty() && f[0] != chrom) {
                args.failure("%s:%zu: a second chromosome '%s' (the genome is '%s')", path, line,
                             f[0].c_str(), chrom.c_str());
                return false;
            }
            chrom = f[0];
            const double previous = w.empty() ? 0 : w.back();
            // The comparison is exact, which works because equal text parses to equal doubles.
            // Rows 0-100 and 100-250 give 0, 100, 250; a next row that starts at 240 (overlap) or
            // 260 (gap) is refused.
            if (start != previous || end <= start) {
                args.failure("%s:%zu: windows must tile the genome from 0: this row is "
                             "[%s, %s), the previous one ends at %s",
                             path, line, format_double(start).c_str(), format_double(end).c_str(),
                             format_double(previous).c_str());
                return false;
            }
            // Only the first row adds its start; each later start equals the end already stored.
            if (w.empty()) {
                w.push_back(start);
            }
            w.push_back(end);
        } else {
            if (f.size() != 1 || !parse_double(f[0].c_str(), &end)) {
                args.failure("%s:%zu: expected one breakpoint per line", path, line);
                return false;
            }
            // An equal breakpoint is refused as well, since it would make a window of length 0.
            if (!w.empty() && end <= w.back()) {
                args.failure("%s:%zu: breakpoints must increase (%s after %s)", path, line,
                             format_double(end).c_str(), format_double(w.back()).c_str());
                return false;
            }
            w.push_back(end);
        }
        // The end is already stored at this point, but returning false fails the whole read, so
        // the caller gets an error rather than the bad value.
        if (end > L || start < 0 || end < 0) {
            args.failure("%s:%zu: position %s is beyond the sequence length %s", path, line,
                         format_double(end > L ? end : start).c_str(), format_double(L).c_str());
            return false;
        }
        // Tested on every line, so that an oversized file stops the read early instead of filling
        // memory first.
        if (static_cast<double>(w.size()) > kMaxWindows) {
            args.failure("%s: more than %.0f windows", path, kMaxWindows);
            return false;
        }
        return true;
    });
    if (status != EXIT_OK) {
        return status;
    }
    if (bed == 1) {
        // w can't be empty here: bed is 1 only once a row was taken as BED, and a row that didn't
        // add its end would have failed the read.
        if (w.back() != L) {
            return args.failure("%s: the windows end at %s, short of the sequence length %s", path,
                                format_double(w.back()).c_str(), format_double(L).c_str());
        }
        return EXIT_OK;
    }
    // Breakpoints cut the genome; its two ends are implied.
    if (w.empty() || w.front() != 0) {
        w.insert(w.begin(), 0.0);
    }
    // Breakpoints 100 and 250 on a sequence of length 1000 become 0, 100, 250, 1000. A file
    // without any gives a single window, 0 to L; the insertion above makes sure that back() has
    // something to read.
    if (w.back() != L) {
        w.push_back(L);
    }
    return EXIT_OK;
}

// Keeps the three lists in step: names[k] and sizes[k] describe set k, and ids holds all members
// end to end. Sets {4, 5} and {7} give ids 4, 5, 7 and sizes 2, 1, so a set starts at the sum of
// the sizes before it.
void add_set(SampleSets *sets, const std::string &name, const std::vector<rmx_id_t> &members) {
    sets->names.push_back(name);
    sets->ids.insert(sets->ids.end(), members.begin(), members.end());
    sets->sizes.push_back(members.size());
}

// "0-9;10,12,14": sets separated by ';', node ids and inclusive ranges by ','. Ranges are
// checked against the nodes before they are expanded.
int sets_from_ranges(const Args &args, const char *text, rmx_size_t num_nodes, SampleSets *sets) {
    std::string ranges(text);
    std::size_t start = 0;
    // The <= lets a trailing ';' yield one last empty piece instead of being dropped without
    // notice. For '0-2;5' the pieces end at 3 and 5, start goes 0, 4, 6, and 6 > 5 ends the loop.
    while (start <= ranges.size()) {
        // npos is the largest size_t, so min turns 'no more separators' into the end of the text.
        std::size_t end = std::min(ranges.find(';', start), ranges.size());
        const std::string set = ranges.substr(start, end - start);
        std::vector<rmx_id_t> members;
        std::size_t item_start = 0;
        while (item_start <= set.size()) {
            std::size_t item_end = std::min(set.find(',', item_start), set.size());
            const std::string item = set.substr(item_start, item_end - item_start);
            std::uint64_t lo = 0, hi = 0;
            const std::size_t dash = item.find('-');
            // A single id becomes a range of one by copying lo to hi; the comma expression only
            // makes that assignment count as true.
            const bool ok = dash == std::string::npos
                                ? parse_uint64(item.c_str(), &lo) && (hi = lo, true)
                                : parse_uint64(item.substr(0, dash).c_str(), &lo) &&
                                      parse_uint64(item.substr(dash + 1).c_str(), &hi);
            if (!ok || lo > hi) {
                args.usage_error("--sets: \"%s\" is not a node id or a range a-b", item.c_str());
                return EXIT_USAGE;
            }
            // Testing hi is enough, as lo is not above it. It also bounds the loop below, where a
            // range such as 0-4000000000 would otherwise fill memory.
            if (hi >= num_nodes) {
                return args.failure("--sets: node %llu is not in %s (%llu nodes)",
                                    static_cast<unsigned long long>(hi),
                                    args.positional()[0].c_str(),
                                    static_cast<unsigned long long>(num_nodes));
            }
            for (std::uint64_t u = lo; u <= hi; u++) {
                members.push_back(static_cast<rmx_id_t>(u));
            }
            item_start = item_end + 1;
        }
        // The number in the name is the count of sets before this one, so the first is set0.
        add_set(sets, "set" + std::to_string(sets->sizes.size()), members);
        start = end + 1;
    }
    return EXIT_OK;
}

// The digits after `prefix` in text, as a number; false when text is not prefix + digits.
bool id_after(const std::string &text, const char *prefix, std::uint64_t *id) {
    const std::size_t n = std::strlen(prefix);
    // A bare prefix such as 'n' is refused. With an empty prefix the whole text must be digits.
    if (text.compare(0, n, prefix) != 0 || text.size() == n) {
        return false;
    }
    const char *digits = text.c_str() + n;
    // The digit test comes first so that signs, blanks or any suffix parse_uint64 might take don't
    // count as part of an id.
    return std::strspn(digits, "0123456789") == std::strlen(digits) && parse_uint64(digits, id);
}

// The nodes a sets file means by a sample's name: its node id (12, n12 as newick labels it,
// node12 as a VCF column of one node is named) or an individual (ind3, the VCF column of its
// sample nodes). Empty, after a message, when the name is none of these or names nothing.
std::vector<rmx_id_t> nodes_named(const Args &args, const rmx_treeseq_t *ts,
                                  const std::string &name, const char *where) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_size_t num_nodes = tables->nodes.num_rows;
    std::uint64_t id = 0;
    std::vector<rmx_id_t> nodes;
    if (id_after(name, "ind", &id)) {
        const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
        for (rmx_size_t j = 0; j < rmx_treeseq_get_num_samples(ts); j++) {
            // Only sample nodes are searched, so an individual's other nodes are left out. A
            // negative individual id casts to a number near 2^64 and so doesn't match an ordinary
            // one.
            if (static_cast<std::uint64_t>(tables->nodes.individual[samples[j]]) == id) {
                nodes.push_back(samples[j]);
            }
        }
        if (nodes.empty()) {
            // The + 3 skips 'ind' and leaves the digits.
            args.failure("%s: %s: %s has no individual %s with sample nodes", where, name.c_str(),
                         args.positional()[0].c_str(), name.c_str() + 3);
        }
        return nodes;
    }
    // The three forms can't be confused: 'node12' tried with the prefix 'n' leaves 'ode12', which
    // isn't all digits.
    if (!id_after(name, "node", &id) && !id_after(name, "n", &id) && !id_after(name, "", &id)) {
        args.failure("%s: expected 'sample set', the sample a node id (12, n12, node12) or an "
                     "individual (ind3), then the set's name",
                     where);
        return nodes;
    }
    // Any node of the table is accepted here, whether or not it is a sample.
    if (id >= num_nodes) {
        args.failure("%s: node %s is not in %s (%llu nodes)", where, name.c_str(),
                     args.positional()[0].c_str(), static_cast<unsigned long long>(num_nodes));
        return nodes;
    }
    nodes.push_back(static_cast<rmx_id_t>(id));
    return nodes;
}

int sets_from_file(const Args &args, const char *path, const rmx_treeseq_t *ts, SampleSets *sets) {
    // Sets in the order they first appear; members in the order listed.
    std::vector<std::string> order;
    // The map finds a set by name but sorts its keys, so the order of first appearance is kept
    // separately in order.
    std::map<std::string, std::vector<rmx_id_t>> members;
    int status = read_lines(args, path, [&](std::size_t line, const std::vector<std::string> &f) {
        const std::string where = std::string(path) + ":" + std::to_string(line);
        if (f.size() != 2) {
            args.failure("%s: expected 'sample set' (two columns)", where.c_str());
            return false;
        }
        // An empty result has already been reported by nodes_named.
        const std::vector<rmx_id_t> nodes = nodes_named(args, ts, f[0], where.c_str());
        if (nodes.empty()) {
            return false;
        }
        auto found = members.find(f[1]);
        if (found == members.end()) {
            order.push_back(f[1]);
            found = members.emplace(f[1], std::vector<rmx_id_t>()).first;
        }
        // Repeats are let through: '12 a' and 'n12 a' put node 12 in set a twice, and
        // read_sample_sets refuses it afterwards.
        found->second.insert(found->second.end(), nodes.begin(), nodes.end());
        return true;
    });
    if (status != EXIT_OK) {
        return status;
    }
    // Reached by a file that is empty or holds only comments.
    if (order.empty()) {
        return args.failure("%s: no sample sets in the file", path);
    }
    for (const std::string &name : order) {
        add_set(sets, name, members[name]);
    }
    return EXIT_OK;
}

// Makes one set per population that has samples, in the order of the population table, with
// members in sample order.
int sets_by_population(const Args &args, const rmx_treeseq_t *ts, SampleSets *sets) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_size_t num_populations = tables->populations.num_rows;
    std::vector<std::vector<rmx_id_t>> members(num_populations);
    const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
    for (rmx_size_t j = 0; j < rmx_treeseq_get_num_samples(ts); j++) {
        const rmx_id_t population = tables->nodes.population[samples[j]];
        // A sample with no population is left out of every set. The sign is tested before the
        // cast, which would turn -1 into a huge index.
        if (population >= 0 && static_cast<rmx_size_t>(population) < num_populations) {
            members[static_cast<rmx_size_t>(population)].push_back(samples[j]);
        }
    }
    for (rmx_size_t p = 0; p < num_populations; p++) {
        // A population no sample belongs to (an ancestral one, say) has nothing to measure.
        if (members[p].empty()) {
            continue;
        }
        const rmx_population_table_t &pops = tables->populations;
        std::string name = json_name(pops.metadata + pops.metadata_offset[p],
                                     pops.metadata_offset[p + 1] - pops.metadata_offset[p]);
        // The fallback name uses the population's row, not the set's position: if population 0 has
        // no samples, the first set may be called pop1.
        add_set(sets, name.empty() ? "pop" + std::to_string(p) : name, members[p]);
    }
    if (sets->sizes.empty()) {
        return args.failure("--sets-by population: no sample of %s belongs to a population",
                            args.positional()[0].c_str());
    }
    return EXIT_OK;
}

} // namespace

// Appends the shared options after the command's own, so they come last in the list. read_windows
// and read_sample_sets look the options up by these same names.
std::vector<OptionSpec> with_selection_options(std::vector<OptionSpec> own, bool windows,
                                               bool sample_sets) {
    if (windows) {
        own.push_back({"--windows", "N",
                       "N equal windows, or \"trees\" for one per tree "
                       "(default 1)"});
        own.push_back({"--window-size", "BP", "windows of BP from 0 (the last may be shorter)"});
        own.push_back({"--windows-file", "FILE",
                       "windows from FILE: breakpoints, one a line, or "
                       "BED rows (chrom start end)"});
    }
    if (sample_sets) {
        own.push_back({"--sets", "SETS",
                       "sample sets of node ids and ranges, e.g. \"0-9;10-19\" "
                       "(named set0, set1, ...)"});
        own.push_back({"--sets-file", "FILE",
                       "sample sets from FILE: lines 'sample set', e.g. '12 pop1' or "
                       "'ind3 pop1'"});
        own.push_back({"--sets-by", "population", "one set per population of the samples"});
    }
    return own;
}

int read_windows(const Args &args, const rmx_treeseq_t *ts, std::vector<double> *windows) {
    const char *count = args.value("--windows");
    const char *size = args.value("--window-size");
    const char *file = args.value("--windows-file");
    // Each comparison adds 0 or 1, so the sum is the number of options given. None at all is fine
    // and leads to one window over the whole sequence.
    if ((count != nullptr) + (size != nullptr) + (file != nullptr) > 1) {
        return args.usage_error("give one of --windows, --window-size and --windows-file");
    }
    const double L = rmx_treeseq_get_sequence_length(ts);
    windows->clear();
    if (file != nullptr) {
        return windows_from_file(args, file, L, windows);
    }
    if (count != nullptr && std::strcmp(count, "trees") == 0) {
        const double *b = rmx_treeseq_get_breakpoints(ts);
        // One breakpoint more than there are trees: the start of each tree and the end of the
        // last.
        windows->assign(b, b + rmx_treeseq_get_num_trees(ts) + 1);
        return EXIT_OK;
    }
    if (size != nullptr) {
        double bp = 0;
        if (!parse_double(size, &bp) || bp <= 0) {
            return args.usage_error("--window-size must be a positive length, e.g. 1e5 or 100k");
        }
        const double n = std::ceil(L / bp);
        // The count is kept as a double and compared before anything is stored, so a tiny window
        // size can't overflow an integer or start filling memory.
        if (n > kMaxWindows) {
            return args.usage_error("--window-size %s makes %.0f windows of a sequence of length "
                                    "%s; at most %.0f are allowed",
                                    size, n, format_double(L).c_str(), kMaxWindows);
        }
        // Multiplying rather than adding bp each time keeps rounding errors from building up. A
        // length of 250 with windows of 100 gives 0, 100, 200 and then 250. With a length of 300
        // the loop stops before 300, so the end isn't stored twice.
        for (double j = 0; j * bp < L; j++) {
            windows->push_back(j * bp);
        }
        windows->push_back(L);
        return EXIT_OK;
    }
    std::uint64_t n = 1;
    if (count != nullptr &&
        (!parse_uint64(count, &n) || n == 0 || static_cast<double>(n) > kMaxWindows)) {
        return args.usage_error("--windows must be a number of equal windows (1 to 1e8) or "
                                "\"trees\"; --window-size gives windows of a length");
    }
    windows->resize(n + 1);
    // A length of 100 in 4 windows gives 0, 25, 50, 75, 100.
    for (std::uint64_t j = 0; j <= n; j++) {
        (*windows)[j] = L * static_cast<double>(j) / static_cast<double>(n);
    }
    // Rounding in the multiplication and division could leave the last breakpoint slightly off L,
    // so it is set exactly.
    windows->back() = L;
    return EXIT_OK;
}

// Returns EXIT_OK with no sets when none of the options is given. sets->given is set to true only
// when one was, which lets a caller tell the two cases apart and fill in a default with
// add_all_samples or add_each_sample.
int read_sample_sets(const Args &args, const rmx_treeseq_t *ts, SampleSets *sets) {
    const char *ranges = args.value("--sets");
    const char *file = args.value("--sets-file");
    const char *by = args.value("--sets-by");
    if ((ranges != nullptr) + (file != nullptr) + (by != nullptr) > 1) {
        return args.usage_error("give one of --sets, --sets-file and --sets-by");
    }
    *sets = SampleSets();
    const rmx_size_t num_nodes = ts->tables->nodes.num_rows;
    int status = EXIT_OK;
    if (ranges != nullptr) {
        status = sets_from_ranges(args, ranges, num_nodes, sets);
    } else if (file != nullptr) {
        status = sets_from_file(args, file, ts, sets);
    } else if (by != nullptr) {
        if (std::strcmp(by, "population") != 0) {
            return args.usage_error("--sets-by takes \"population\"");
        }
        status = sets_by_population(args, ts, sets);
    } else {
        return EXIT_OK;
    }
    if (status != EXIT_OK) {
        return status;
    }
    sets->given = true;
    // A node twice in one set would be counted twice; the library would refuse it too, but
    // only after the outputs were sized for it.
    std::vector<rmx_size_t> last_set(num_nodes, SIZE_MAX);
    // Where set k begins in the joined ids; it moves on by each set's size.
    std::size_t offset = 0;
    for (rmx_size_t k = 0; k < sets->sizes.size(); k++) {
        if (sets->sizes[k] == 0) {
            return args.usage_error("sample set %s is empty", sets->names[k].c_str());
        }
        for (rmx_size_t j = 0; j < sets->sizes[k]; j++) {
            const rmx_size_t u = static_cast<rmx_size_t>(sets->ids[offset + j]);
            // last_set[u] is the last set node u was seen in, and SIZE_MAX stands for none. One
            // array serves all sets without being cleared: node 3 in sets 0 and 1 goes from 0 to 1
            // and passes, while node 3 twice in set 1 finds a 1 there and fails.
            if (last_set[u] == k) {
                return args.failure("node %llu is listed twice in sample set %s",
                                    static_cast<unsigned long long>(u), sets->names[k].c_str());
            }
            last_set[u] = k;
        }
        offset += sets->sizes[k];
    }
    return EXIT_OK;
}

// Appends to whatever *sets already holds, as does add_each_sample.
void add_all_samples(const rmx_treeseq_t *ts, const char *name, SampleSets *sets) {
    const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
    add_set(sets, name, std::vector<rmx_id_t>(samples, samples + rmx_treeseq_get_num_samples(ts)));
}

// Makes a set of one for each sample, named after its node id: sample 12 becomes n12.
void add_each_sample(const rmx_treeseq_t *ts, SampleSets *sets) {
    const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
    for (rmx_size_t j = 0; j < rmx_treeseq_get_num_samples(ts); j++) {
        add_set(sets, "n" + std::to_string(samples[j]), {samples[j]});
    }
}

// Finds the string under the key "name" in a JSON object, scanning only as far as needed rather
// than checking the whole text. The result is empty when there is no usable name, and
// sets_by_population then falls back to one of its own. {"id": 1, "name": "CEU"} gives CEU.
std::string json_name(const char *text, rmx_size_t length) {
    const std::string json(text == nullptr ? "" : std::string(text, length));
    // Reads the string starting at json[at] (a quote) into *out and returns the index past
    // its closing quote, or npos when it is cut short or holds an escape other than \" \\ \/.
    auto read_string = [&json](std::size_t at, std::string *out) {
        out->clear();
        // The at++ steps over the opening quote before the first character is read.
        for (at++; at < json.size(); at++) {
            char c = json[at];
            if (c == '"') {
                return at + 1;
            }
            if (c == '\\') {
                // The index is moved and checked first, so a backslash at the very end isn't
                // followed past the text.
                if (++at >= json.size() || std::strchr("\"\\/", json[at]) == nullptr) {
                    return std::string::npos;
                }
                c = json[at];
            }
            *out += c;
        }
        return std::string::npos;
    };
    // Returns the size of the text rather than npos when only blanks remain, so callers need a
    // single end test.
    auto skip_blanks = [&json](std::size_t at) {
        const std::size_t next = json.find_first_not_of(" \t\r\n", at);
        return next == std::string::npos ? json.size() : next;
    };
    // Only a key of the outermost object counts: {"a": {"name": ...}} has no name.
    int depth = 0;
    bool key_next = false;
    std::string word;
    // The loop has no step of its own because a string moves at past its closing quote, while
    // other characters move it by one at the bottom.
    for (std::size_t at = skip_blanks(0); at < json.size();) {
        const char c = json[at];
        // Applies to the first character only: text that isn't an object, such as a list or a bare
        // string, has no name.
        if (at == skip_blanks(0) && c != '{') {
            return std::string();
        }
        if (c == '"') {
            // Tells a key from a value of the same spelling: in {"a": "name"} the colon has
            // cleared key_next, so "name" there is not a key.
            const bool is_key = depth == 1 && key_next;
            // Strings are read whole, so braces, commas and colons inside them don't disturb depth
            // or key_next.
            at = read_string(at, &word);
            if (at == std::string::npos) {
                return std::string();
            }
            if (is_key && word == "name") {
                at = skip_blanks(at);
                if (at >= json.size() || json[at] != ':') {
                    return std::string();
                }
                at = skip_blanks(at + 1);
                // A name that is a number, null or an object ends the search with an empty result;
                // later keys aren't tried.
                if (at >= json.size() || json[at] != '"' ||
                    read_string(at, &word) == std::string::npos) {
                    return std::string();
                }
                // A name is one word of a table header: no blanks, tabs or line breaks.
                return word.find_first_of(" \t\r\n") == std::string::npos ? word : std::string();
            }
            continue;
        }
        if (c == '{' || c == '[') {
            depth++;
            // Opening a nested object or list clears key_next, and only a comma back at depth 1
            // sets it again.
            key_next = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            depth--;
        } else if (depth == 1 && (c == ',' || c == ':')) {
            key_next = c == ',';
        }
        at++;
    }
    return std::string();
}

} // namespace ramix_cli
