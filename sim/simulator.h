// Deterministic genealogy simulators for the command-line tool, the tests and the benchmarks.
//
// sim::coalescent: the coalescent with recombination (Hudson's algorithm), tracking only
// ancestral material. Nodes are shared between trees: a common-ancestor event makes one node
// whatever the number of genome intervals on which lineages meet there, and edges of one
// parent/child pair over adjacent intervals are one edge.
//
// Units: time in generations; population_size is the diploid effective size Ne, so two
// lineages coalesce at rate 1 / (2 Ne) per generation; recombination_rate and mutation_rate
// are per unit of sequence per generation. Expected number of trees is about
// 4 Ne r L (1 + 1/2 + ... + 1/(n-1)).
//
// Output (same seed, same parameters -> identical tables): nodes 0 .. n-1 are the samples
// (flag RMX_NODE_IS_SAMPLE, time 0), later nodes are internal, in increasing time order; one
// population with empty metadata, named by every node; edges sorted in the order a tree
// sequence needs and indexed; sites sorted by position and mutations by site, then time
// (oldest first), with correct parents and known times.
//
// Mutation models:
//  - infinite sites (finite_sites = false): every mutation makes a new site with ancestral
//    state "0" and derived state "1". Positions are continuous, or whole numbers when
//    discrete_genome is set (a mutation that hits a used position is discarded).
//  - finite sites (finite_sites = true): positions are whole numbers; a site may carry
//    several mutations, including back mutations; states are single letters from A, C, G, T
//    and every mutation changes the state it inherits (Jukes-Cantor).
//
// discrete_genome makes recombination breakpoints whole numbers (sequence_length must then
// be whole).
#ifndef RAMIX_SIM_SIMULATOR_H
#define RAMIX_SIM_SIMULATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include <ramix/tables.h>

#include "sim/demes.h"

// Not part of libramix: the simulator is its own small library (ramix_sim) for the tool, the
// tests and the benchmarks, and reaches the genealogy library through its public interface only.
namespace sim {

// Recombination rates along the sequence: rate[j] per unit per generation on
// [position[j], position[j + 1]); position starts at 0 and ends at the sequence length.
struct RecombinationMap {
    std::vector<double> position;
    std::vector<double> rate;
};

// Reads a recombination map: either a header line naming a position and a rate column
// (HapMap style: chromosome, position, rate in cM/Mb, optional map position; each rate holds
// from its position to the next, nothing before the first), or lines of `start end rate`
// (optionally after a chromosome name) with the rate per unit per generation and nothing
// between the intervals. Lines starting with '#' are skipped. `sequence_length` 0 takes the
// map's last position; otherwise the map is cut or extended with rate 0 to it. Returns 0, or
// RMX_ERR_IO / RMX_ERR_FILE_FORMAT with a message naming the file and line in `*error`.
int read_recombination_map(const char *path, double sequence_length, RecombinationMap *out,
                           std::string *error);

struct CoalescentParams {
    uint32_t num_samples = 10;
    double sequence_length = 1.0;
    double population_size = 1.0;
    double recombination_rate = 0.0;
    double mutation_rate = 0.0;
    uint64_t seed = 1;
    bool finite_sites = false;
    bool discrete_genome = false;
    // Replaces recombination_rate when set; must span the sequence.
    const RecombinationMap *recombination_map = nullptr;
    // Sample genomes per individual: above one, every `ploidy` consecutive sample nodes make
    // one individual (the number of samples, and with a model every group, must be a
    // multiple); one leaves the individual table empty.
    uint32_t ploidy = 1;
};

// Fills `out`, an initialised table collection whose contents are replaced. Returns 0 or a
// negative RMX_ERR_* code (RMX_ERR_BAD_PARAM_VALUE for parameters out of range).
int coalescent(const CoalescentParams &params, rmx_table_collection_t *out);

// Genomes sampled from one deme at one time (in the model's time units).
struct SampleGroup {
    size_t deme = 0;
    uint32_t count = 0;
    double time = 0;
};

// The structured coalescent through the demes, epochs, migrations and pulses of `model`
// (num_samples and population_size of `params` are not used). A pair of lineages in a deme of
// N individuals coalesces at rate 1 / (2 N(t)); a lineage in deme d moves to deme s at the
// migration rate from s into d. Samples are nodes 0 .. n-1 in the order of `samples`, at
// their sampling times (in generations); the population table has one row per deme, in the
// model's order, with JSON metadata naming it. A model whose lineages can never all meet is
// refused with RMX_ERR_BAD_PARAM_VALUE and an explanation in `*error`.
int coalescent(const CoalescentParams &params, const Demography &model,
               const std::vector<SampleGroup> &samples, rmx_table_collection_t *out,
               std::string *error);

// Parses "DEME:N" or "DEME:N@TIME" against `model`; 0 or RMX_ERR_BAD_PARAM_VALUE with a
// message.
int parse_sample_group(const std::string &text, const Demography &model, SampleGroup *out,
                       std::string *error);

// Replaces the sites and mutations of `tables` (valid edges and node times required; the
// edges need not be sorted) by mutations thrown on every edge at `rate` per unit of sequence
// per generation, with the models above. Sites come out sorted, mutations sorted by site and
// time with their parents set. The edge indexes are left as they are.
int mutate(rmx_table_collection_t *tables, double rate, uint64_t seed, bool finite_sites,
           bool discrete_genome = false);

// A haploid Wright-Fisher population of constant size, forwards in time. Every newborn genome
// copies a mosaic of two random parents, switching at Poisson(recombination_rate * L)
// crossover points, and every birth is recorded as a node with edges to its parents. Node
// times count generations before the end (the last generation is at time 0, the founders at
// time `generations`).
struct WrightFisherParams {
    uint32_t population_size = 100;
    uint32_t generations = 100;
    double sequence_length = 1.0;
    double recombination_rate = 0.0;
    uint64_t seed = 1;
    bool discrete_genome = false;
    // 0: nothing is simplified and the tables come back as recorded, edges in birth order
    // (unsorted, not indexed), the last generation flagged as samples. k > 0: the tables are
    // sorted and simplified to the living generation every k generations and at the end, and
    // come back sorted and indexed with the last generation as samples 0 .. N-1.
    uint32_t simplify_interval = 0;
};

int wright_fisher(const WrightFisherParams &params, rmx_table_collection_t *out);

} // namespace sim

#endif
