// `ramix simulate`: a coalescent genealogy with recombination and mutations, written to a file.
#include "cli.h"
#include "progress.h"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "sim/simulator.h"

namespace ramix_cli {

namespace {

// Runs a coalescent simulation and writes the resulting tables to a file. run_simulate gathers the
// options into one parameter struct; read_demography supplies the model and sample groups when a
// demography is given, and random_seed supplies a seed when none is. The option checks come before
// the tables are created. One table collection then passes through genealogy, mutations, time
// units, provenance and writing in that order, stopping at the first error. The seed actually used
// goes into the provenance, so a run with a random seed can be repeated.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    // getrandom returns the number of bytes it filled, so a failed or short read falls back to the
    // clock mixed with the process id, which helps to set apart processes started at the same
    // moment.
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<std::uint64_t>(
                   std::chrono::system_clock::now().time_since_epoch().count()) ^
               static_cast<std::uint64_t>(getpid());
    }
    // Seeds are shown to people and passed back on command lines; keep them short.
    return seed % 1000000000;
}

// Reads the model and the sample groups of --demography.
int read_demography(const Args &args, sim::Demography *model,
                    std::vector<sim::SampleGroup> *groups) {
    const char *path = args.value("--demography");
    std::string error;
    int err = sim::read_demes(path, model, &error);
    if (err < 0) {
        std::fprintf(stderr, "ramix simulate: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    std::vector<std::string> specs = args.values("--samples");
    if (specs.empty()) {
        return args.usage_error("--demography needs --samples DEME:N (one per deme sampled)");
    }
    // The model has to be read first, because parse_sample_group interprets each text against it.
    // groups keeps the command-line order and may be partly filled when an error is returned.
    for (const std::string &spec : specs) {
        sim::SampleGroup g;
        if (sim::parse_sample_group(spec, *model, &g, &error) < 0) {
            return args.usage_error("--samples: %s", error.c_str());
        }
        groups->push_back(g);
    }
    return EXIT_OK;
}

int run_simulate(const Args &args) {
    sim::CoalescentParams p;
    std::uint64_t num_samples = 0;
    std::uint64_t ploidy = 1;
    const bool structured = args.has("--demography");
    sim::Demography model;
    std::vector<sim::SampleGroup> groups;
    if (structured) {
        int status = read_demography(args, &model, &groups);
        if (status != EXIT_OK) {
            return status;
        }
        if (args.has("--ne")) {
            return args.usage_error("--ne does not apply with --demography (the model sets sizes)");
        }
        num_samples = 0;
        // The sum is kept in 64 bits so that the range check further down sees the true total
        // before it is narrowed to 32 bits.
        for (const sim::SampleGroup &g : groups) {
            num_samples += g.count;
        }
    } else if (args.values("--samples").size() > 1) {
        return args.usage_error("--samples is given once without --demography");
    }
    sim::RecombinationMap map;
    // With a map, 0 stands for "no length given" and lets the map's own end decide; without one
    // the default is a million.
    const double default_length = args.has("--recombination-map") ? 0 : 1e6;
    // With a model the --samples values have the form DEME:N and are not plain numbers, so the
    // first test is skipped and num_samples keeps the sum over the groups.
    if ((!structured && !args.get_uint64("--samples", 100, &num_samples)) ||
        !args.get_uint64("--ploidy", 1, &ploidy) ||
        !args.get_double("--length", default_length, &p.sequence_length) ||
        !args.get_double("--ne", 1e4, &p.population_size) ||
        !args.get_double("--recombination-rate", 1e-8, &p.recombination_rate) ||
        !args.get_double("--mutation-rate", 1e-8, &p.mutation_rate) ||
        !args.get_uint64("--seed", 0, &p.seed)) {
        return EXIT_USAGE;
    }
    if (args.has("--recombination-map")) {
        if (args.has("--recombination-rate")) {
            return args.usage_error("give --recombination-rate or --recombination-map, not both");
        }
        std::string error;
        int err = sim::read_recombination_map(args.value("--recombination-map"), p.sequence_length,
                                              &map, &error);
        if (err < 0) {
            std::fprintf(stderr, "ramix simulate: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        // The simulation uses the map's final position as its length from here on, not the number
        // read from the options. p only borrows the address of map, so map must outlive the
        // simulator call.
        p.sequence_length = map.position.back();
        p.recombination_map = &map;
    }
    if (num_samples < (structured ? 1 : 2) || num_samples > INT32_MAX / 4) {
        return args.usage_error("--samples must be between 2 and %d", INT32_MAX / 4);
    }
    // ploidy < 1 is tested first, which keeps the remainder from dividing by zero. With a model
    // the groups are checked one by one below instead of by their total: two groups of 3 make 6
    // genomes, which ploidy 2 divides, yet neither group consists of whole individuals.
    if (ploidy < 1 || ploidy > UINT32_MAX || (!structured && num_samples % ploidy != 0)) {
        return args.usage_error("--ploidy must be at least 1 and divide --samples");
    }
    p.ploidy = static_cast<std::uint32_t>(ploidy);
    for (const sim::SampleGroup &g : groups) {
        if (g.count % p.ploidy != 0) {
            return args.usage_error("--samples: %u genomes of deme '%s' are not whole individuals "
                                    "of --ploidy %u",
                                    g.count, model.demes[g.deme].name.c_str(), p.ploidy);
        }
    }
    p.num_samples = static_cast<std::uint32_t>(num_samples);
    p.finite_sites = args.has("--finite-sites");
    p.discrete_genome = args.has("--discrete-genome");
    // Written as a negated comparison so that NaN is refused too; the --ne test below works the
    // same way.
    if (!(p.sequence_length > 0)) {
        return args.usage_error("--length must be positive");
    }
    // The round trip through an integer drops any fraction: 1000.5 becomes 1000 and differs, while
    // 1000 stays equal. The length is already known to be positive here, as the conversion to an
    // unsigned type needs.
    if (p.discrete_genome &&
        p.sequence_length != static_cast<double>(static_cast<std::uint64_t>(p.sequence_length))) {
        return args.usage_error("--length must be a whole number with --discrete-genome");
    }
    if (!(p.population_size > 0)) {
        return args.usage_error("--ne must be positive");
    }
    if (p.recombination_rate < 0 || p.mutation_rate < 0) {
        return args.usage_error("rates must not be negative");
    }
    // The presence of the option decides, not its value, so --seed 0 is a seed like any other and
    // not a request for a random one.
    if (!args.has("--seed")) {
        p.seed = random_seed();
    }
    const char *out_path = args.positional()[0].c_str();

    TableCollection tables;
    int err = rmx_table_collection_init(tables.get(), 0);
    if (err < 0) {
        return args.library_error(std::string(out_path) + ": initialising tables", err);
    }
    rmx_table_collection_t *tc = tables.get();
    Progress progress("simulate", isatty(STDERR_FILENO) == 1 && !args.has("--quiet"));

    // The genealogy and its mutations are two stages so that progress can name them; the
    // result is the same as one call of the simulator with the mutation rate set.
    double mutation_rate = p.mutation_rate;
    // Cleared so that the genealogy stage adds no mutations of its own; the saved rate is used by
    // mutate below. Without this, mutations would be asked for twice.
    p.mutation_rate = 0;
    progress.stage("simulating the genealogy");
    if (structured) {
        std::string error;
        err = sim::coalescent(p, model, groups, tc, &error);
        // This error code comes with a text about the model, so that text is printed with the
        // model's path in place of the general library message.
        if (err == RMX_ERR_BAD_PARAM_VALUE) {
            std::fprintf(stderr, "ramix simulate: %s: %s\n", args.value("--demography"),
                         error.c_str());
            return EXIT_FAILED;
        }
    } else {
        err = sim::coalescent(p, tc);
    }
    if (err < 0) {
        return args.library_error(std::string(out_path) + ": simulating", err);
    }
    // A rate of 0 skips the stage and leaves the genealogy without mutations.
    if (mutation_rate > 0) {
        progress.stage("adding mutations");
        err = sim::mutate(tc, mutation_rate, p.seed, p.finite_sites, p.discrete_genome);
        if (err < 0) {
            return args.library_error(std::string(out_path) + ": adding mutations", err);
        }
    }
    static const char units[] = "generations";
    err = rmx_table_collection_set_time_units(tc, units, std::strlen(units));
    // err carries over from the call before, so provenance is recorded only if setting the units
    // succeeded, and one test covers both. The extra text is a JSON member such as "seed":42,
    // written for given and random seeds alike.
    if (err >= 0) {
        err = record_provenance(tc, args, "\"seed\":" + std::to_string(p.seed));
    }
    if (err < 0) {
        return args.library_error(std::string(out_path) + ": recording provenance", err);
    }
    progress.stage("writing the file");
    err = rmx_table_collection_dump(tc, out_path, 0);
    // finish is called before err is examined, so it also runs when writing failed and comes ahead
    // of the error message.
    progress.finish();
    if (err < 0) {
        return args.library_error(out_path, err);
    }
    return EXIT_OK;
}

} // namespace

// The defaults in these texts (100, 1e6, 1e4, 1e-8) are copies of those passed to the get_ calls
// in run_simulate, so the two must be changed together.
const Command simulate_command = {
    "simulate",
    "OUT",
    "Simulate a genealogy with the coalescent (recombination, mutations) into OUT.",
    "Time is in generations, rates are per unit of sequence per generation, and\n"
    "--ne is the diploid effective population size. Infinite-sites mutations\n"
    "make a new site each, with states 0 and 1; finite-sites mutations fall on\n"
    "whole positions and may hit a site again (states A, C, G, T). With --ploidy K\n"
    "every K consecutive sample genomes form an individual, which `ramix vcf`\n"
    "writes as one column of K-ploid genotypes. The same seed\n"
    "and parameters give the same tables. The seed used is kept in the file's\n"
    "provenance record.\n"
    "\n"
    "--demography reads a Demes model (YAML): demes with epochs of constant or\n"
    "exponentially changing size, ancestors, migrations and pulses, in\n"
    "generations or in years with a generation time. Samples are then given per\n"
    "deme, --samples DEME:N, repeated, with @TIME for genomes sampled TIME ago\n"
    "(in the model's time units). The population table gets one row per deme,\n"
    "named in its JSON metadata. Deme sizes count diploid individuals (two\n"
    "lineages in a deme of N meet at rate 1/(2N)); --ploidy only groups the\n"
    "sampled genomes into individuals. --recombination-map takes either a file with a\n"
    "header naming position and rate columns (HapMap: rate in cM/Mb from each\n"
    "position to the next) or lines 'start end rate' (rate per unit per\n"
    "generation); without --length the map's end is the sequence length.",
    {
        {"--samples", "N", "sampled genomes (default 100); DEME:N[@TIME] per deme with a model"},
        {"--demography", "FILE", "Demes model (YAML) to simulate"},
        {"--ploidy", "K", "genomes per individual: every K samples make one (default 1)"},
        {"--recombination-map", "FILE", "recombination rates along the sequence"},
        {"--length", "L", "sequence length (default 1e6)"},
        {"--ne", "NE", "effective population size (default 1e4)"},
        {"--recombination-rate", "R", "per unit per generation (default 1e-8)"},
        {"--mutation-rate", "MU", "per unit per generation (default 1e-8; 0: none)"},
        {"--seed", "SEED", "random seed (default: chosen at random)"},
        {"--finite-sites", nullptr, "finite-sites mutations (default infinite sites)"},
        {"--discrete-genome", nullptr, "breakpoints and positions on whole numbers"},
        {"--quiet", nullptr, "no progress line, even on a terminal"},
    },
    1,
    1,
    run_simulate,
};

} // namespace ramix_cli
