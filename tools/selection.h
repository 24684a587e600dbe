// What an analysis runs over, as the statistics and LD commands take it from the command
// line: windows along the genome and named sets of sample nodes. Both are read and checked
// against the tree sequence before any result is sized, so that a bad request is a message
// rather than an allocation of whatever size it implies.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace ramix_cli {

// A command's own options followed by those of the windows (--windows N|trees,
// --window-size BP, --windows-file FILE) and, when asked, of the sample sets (--sets SETS,
// --sets-file FILE, --sets-by population).
std::vector<OptionSpec> with_selection_options(std::vector<OptionSpec> own, bool windows,
                                               bool sample_sets);

// The window breakpoints the options ask for (one window over the genome by default).
// Reports a bad request on stderr and returns its exit status, or EXIT_OK.
int read_windows(const Args &args, const rmx_treeseq_t *ts, std::vector<double> *windows);

struct SampleSets {
    std::vector<std::string> names;
    std::vector<rmx_id_t> ids; // the sets' members, set after set
    std::vector<rmx_size_t> sizes;
    bool given = false; // false: no set option was given and the sets are empty
};

// The sample sets the options name, each checked: its members are nodes of the tree
// sequence, none twice. Returns EXIT_OK or the exit status after a message.
int read_sample_sets(const Args &args, const rmx_treeseq_t *ts, SampleSets *sets);

// Adds one set: every sample, or each sample alone (named n<id>).
void add_all_samples(const rmx_treeseq_t *ts, const char *name, SampleSets *sets);
void add_each_sample(const rmx_treeseq_t *ts, SampleSets *sets);

// The "name" member of a JSON object, or "" when the text has none.
std::string json_name(const char *text, rmx_size_t length);

} // namespace ramix_cli
