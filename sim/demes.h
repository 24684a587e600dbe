// Demographic models for the coalescent simulator, read from Demes files (YAML).
//
// read_demes / parse_demes fill in every value the file leaves out (defaults at the top level
// and per deme, sizes carried over from older epochs, migration intervals from the demes'
// lifetimes, symmetric migrations split into one per direction, pulses ordered from the
// oldest) and check the model as a whole. The first problem found is reported as
// "FILE:LINE:COLUMN: PATH: what is wrong", where PATH names the entry in the document
// (demes[1].epochs[0].end_time).
//
// Times stay in the file's units; Demography::generations() converts them. Sizes count
// individuals. Migration rates are the per-generation probability that a parent in `dest`
// comes from `source`.
#ifndef RAMIX_SIM_DEMES_H
#define RAMIX_SIM_DEMES_H

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct DemeEpoch {
    double end_time = 0;
    double start_size = 0;
    double end_size = 0;
    bool exponential = false;
};

struct Deme {
    std::string name;
    std::string description;
    std::vector<size_t> ancestors;
    std::vector<double> proportions;
    double start_time = 0; // infinite for a deme without ancestors
    std::vector<DemeEpoch> epochs;
    double end_time() const { return epochs.back().end_time; }
    // Whether the deme exists at time t, its lifetime being (start_time, end_time] forwards.
    bool exists_at(double t) const { return t >= end_time() && t < start_time; }
};

struct DemeMigration {
    size_t source = 0;
    size_t dest = 0;
    double start_time = 0;
    double end_time = 0;
    double rate = 0;
};

struct DemePulse {
    std::vector<size_t> sources;
    std::vector<double> proportions;
    size_t dest = 0;
    double time = 0;
};

struct Demography {
    std::string description;
    std::string time_units = "generations";
    double generation_time = 1;
    std::vector<Deme> demes;
    std::vector<DemeMigration> migrations;
    std::vector<DemePulse> pulses; // oldest first, equal times in the file's order

    // The index of the deme called `name`, or -1.
    long find(const std::string &name) const;
    double generations(double time) const { return time / generation_time; }
};

// Reads and resolves the model in the file at `path`. Returns 0, or a negative RMX_ERR_* code
// with a message in `*error` (RMX_ERR_IO when the file cannot be read, RMX_ERR_FILE_FORMAT for
// a malformed or inconsistent model).
int read_demes(const char *path, Demography *out, std::string *error);
// The same for a document held in memory; `name` stands for the file in messages.
int parse_demes(const char *text, size_t length, const char *name, Demography *out,
                std::string *error);

// The whole of a text file; 0 or RMX_ERR_IO with the file named in `*error`. May throw
// std::bad_alloc.
int read_text_file(const char *path, std::string *text, std::string *error);

} // namespace sim

#endif
