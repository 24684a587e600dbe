// Demographic models: what the model reader fills in and what it refuses (with the place of
// the problem), and the structured coalescent's times against expectations derived by hand
// (island model, split, pulse, exponential growth, ancient samples), recombination maps and
// the population and individual tables it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "ramix/tables.h"
#include "sim/demes.h"
#include "sim/simulator.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/scratch_files.h"

namespace {

using Tables = rmx_test::Collection;

// Uses EXPECT, because a function that returns a value cannot use ASSERT. A model that fails to
// read is therefore still returned, and callers have to check sizes with ASSERT before they index
// into it.
sim::Demography model_of(const std::string &yaml) {
    sim::Demography m;
    std::string error;
    int ret = sim::parse_demes(yaml.data(), yaml.size(), "model.yaml", &m, &error);
    EXPECT_EQ(ret, 0) << error;
    return m;
}

// The counterpart of model_of for text that must be refused. The return code is checked here and
// the text handed back, so callers compare just the message. On a mismatch the YAML itself is
// printed, since the code alone would not say which model it was.
std::string error_of(const std::string &yaml) {
    sim::Demography m;
    std::string error;
    int ret = sim::parse_demes(yaml.data(), yaml.size(), "model.yaml", &m, &error);
    EXPECT_EQ(ret, RMX_ERR_FILE_FORMAT) << yaml;
    return error;
}

TEST(DemesRead, BadModelsNameTheFileThePlaceAndTheProblem) {
    struct Case {
        const char *what;
        const char *yaml;
        const char *message; // the whole message must start with this
    };
    // Most cases break a single rule, so that the expected message cannot be hidden by another
    // one. Some need a sum to see why they fail: proportions 0.5 + 0.4 give 0.9, and two
    // migrations of 0.6 into C give 1.2, which is reported at the first of them. Adding a line to
    // a YAML text shifts the line number expected in its message.
    const Case cases[] = {
        {"deme with an empty epoch list",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: []\n",
         "model.yaml:4:13: demes[0].epochs: a deme needs at least one epoch"},
        {"deme without epochs or sizes", "time_units: generations\ndemes:\n  - name: A\n",
         "model.yaml:3:5: demes[0].epochs: the first epoch needs a start_size or an end_size"},
        {"migration into a deme that does not exist yet",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 100}]\n"
         "  - name: B\n    ancestors: [A]\n    start_time: 100\n    epochs: [{start_size: 100}]\n"
         "migrations:\n  - {source: A, dest: B, rate: 0.01, start_time: 500}\n",
         "model.yaml:10:50: migrations[0].start_time: migration start time 500 is outside the "
         "lifetime (100, 0] of dest 'B'"},
        {"epoch times out of order",
         "time_units: generations\ndemes:\n  - name: A\n    epochs:\n"
         "      - {start_size: 10, end_time: 100}\n      - {start_size: 10, end_time: 200}\n"
         "      - {start_size: 10}\n",
         "model.yaml:6:36: demes[0].epochs[1].end_time: end_time 200 must be more recent than "
         "the previous epoch's end_time 100"},
        {"unknown field",
         "time_units: generations\ndemes:\n  - name: A\n    epochs:\n      - start_sizes: 10\n",
         "model.yaml:5:9: demes[0].epochs[0]: unknown field 'start_sizes' in an epoch"},
        {"unknown top-level field", "time_unit: generations\ndemes: []\n",
         "model.yaml:1:1: unknown field 'time_unit' in the model"},
        {"not YAML", "time_units: generations\ndemes: [\n", "model.yaml:3:1: not valid YAML"},
        {"no time units", "demes:\n  - name: A\n    epochs: [{start_size: 1}]\n",
         "model.yaml:1:1: 'time_units' is required"},
        {"years without a generation time",
         "time_units: years\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n",
         "model.yaml:1:13: time_units: time units other than generations need a generation_time"},
        {"generation time with generations",
         "time_units: generations\ngeneration_time: 2\ndemes:\n  - name: A\n"
         "    epochs: [{start_size: 1}]\n",
         "model.yaml:2:18: generation_time: must be 1 when time_units is 'generations'"},
        {"ancestor defined later",
         "time_units: generations\ndemes:\n  - name: B\n    ancestors: [A]\n    start_time: 10\n"
         "    epochs: [{start_size: 1}]\n  - name: A\n    epochs: [{start_size: 1}]\n",
         "model.yaml:4:16: demes[0].ancestors: ancestor 'A' is not a deme defined before this "
         "point"},
        {"proportions not summing to one",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    epochs: [{start_size: 1}]\n  - name: C\n    ancestors: [A, B]\n"
         "    proportions: [0.5, 0.4]\n    start_time: 10\n    epochs: [{start_size: 1}]\n",
         "model.yaml:9:18: demes[2].proportions: proportions must sum to 1, not 0.9"},
        {"several ancestors without proportions",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    epochs: [{start_size: 1}]\n  - name: C\n    ancestors: [A, B]\n"
         "    start_time: 10\n    epochs: [{start_size: 1}]\n",
         "model.yaml:8:16: demes[2].ancestors: a deme with several ancestors needs 'proportions'"},
        {"pulse before the dest exists",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    ancestors: [A]\n    start_time: 10\n    epochs: [{start_size: 1}]\n"
         "pulses:\n  - {sources: [A], dest: B, time: 20, proportions: [0.1]}\n",
         "model.yaml:10:35: pulses[0].time: pulse time 20 is outside the lifetime (10, 0] of "
         "dest 'B'"},
        {"string for a number",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: big}]\n",
         "model.yaml:4:27: demes[0].epochs[0].start_size: must be a number, not 'big'"},
        {"negative size",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: -5}]\n",
         "model.yaml:4:27: demes[0].epochs[0].start_size: must be positive"},
        {"two migrations over one interval",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    epochs: [{start_size: 1}]\nmigrations:\n"
         "  - {source: A, dest: B, rate: 0.1}\n  - {source: A, dest: B, rate: 0.1, end_time: 5}\n",
         "model.yaml:9:5: migrations[1]: overlaps an earlier migration from 'A' to 'B'"},
        {"migration rates above one",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    epochs: [{start_size: 1}]\n  - name: C\n    epochs: [{start_size: 1}]\n"
         "migrations:\n  - {source: A, dest: C, rate: 0.6}\n  - {source: B, dest: C, rate: 0.6}\n",
         "model.yaml:10:5: migrations[0]: migration rates into 'C' sum to more than 1"},
        {"migration from a deme never defined",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "migrations:\n  - {source: Z, dest: A, rate: 0.1}\n",
         "model.yaml:6:14: migrations[0].source: source 'Z' is not a deme defined before this "
         "point"},
        {"unknown size function",
         "time_units: generations\ndemes:\n  - name: A\n    epochs:\n      - {start_size: 1, "
         "end_time: 10}\n      - {start_size: 1, end_size: 5, size_function: linear}\n",
         "model.yaml:6:53: demes[0].epochs[1].size_function: size_function 'linear' cannot be "
         "simulated"},
        {"growth reaching back to infinity",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1, end_size: "
         "2}]\n",
         "model.yaml:4:14: demes[0].epochs[0]: an epoch reaching back to infinity must be "
         "constant"},
        {"deme named twice",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: A\n    epochs: [{start_size: 1}]\n",
         "model.yaml:5:11: demes[1].name: deme 'A' is defined twice"},
        {"symmetric and asymmetric at once",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1}]\n"
         "  - name: B\n    epochs: [{start_size: 1}]\nmigrations:\n"
         "  - {demes: [A, B], source: A, rate: 0.1}\n",
         "model.yaml:8:5: migrations[0]: a migration has either 'source' and 'dest' or 'demes'"},
        {"selfing",
         "time_units: generations\ndemes:\n  - name: A\n    epochs: [{start_size: 1, "
         "selfing_rate: 0.5}]\n",
         "model.yaml:4:44: demes[0].epochs[0].selfing_rate: selfing is not supported"},
    };
    for (const Case &c : cases) {
        std::string error = error_of(c.yaml);
        // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
        // means the message has this prefix. Text after the prefix is allowed, which leaves room
        // for the YAML library's own wording in the "not YAML" case.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << "\n  got: " << error;
    }
}

// The model is laid out so that a value taken from the wrong level shows up: 5000 comes from the
// top-level defaults, 300 from those of A, and 2000, 400 and 10000 from the epochs of B. X has
// neither ancestors nor a start time, A and B have no start time, and the pulses are deliberately
// not in time order.
TEST(DemesRead, FillsInWhatTheFileLeavesOut) {
    sim::Demography m = model_of(R"(
description: defaults everywhere
time_units: years
generation_time: 25
defaults:
  epoch: {start_size: 5000}
  migration: {rate: 0.001}
demes:
  - name: X
    epochs:
      - end_time: 1000
  - name: A
    ancestors: [X]
    defaults:
      epoch: {start_size: 300}
    epochs:
      - end_time: 100
      - end_size: 900
  - name: B
    ancestors: [X]
    epochs:
      - {start_size: 2000, end_time: 500}
      - {start_size: 400, end_size: 10000}
migrations:
  - demes: [A, B]
    end_time: 50
pulses:
  - {sources: [A], dest: B, proportions: [0.1], time: 20}
  - {sources: [B], dest: A, proportions: [0.2], time: 200}
  - {sources: [A], dest: B, proportions: [0.3], time: 20}
)");
    ASSERT_EQ(m.demes.size(), 3u);
    EXPECT_EQ(m.generation_time, 25);
    // Times in the model stay in the file's units and are converted on request: 1000 years / 25
    // years per generation = 40 generations. That is why the start times below are compared with
    // 1000 and not with 40.
    EXPECT_EQ(m.generations(1000), 40);
    // The order of demes is that of the file, so the indices 0, 1 and 2 stand for X, A and B.
    // These are references into m.demes and stay valid as long as that vector is not changed.
    const sim::Deme &x = m.demes[0], &a = m.demes[1], &b = m.demes[2];
    EXPECT_TRUE(std::isinf(x.start_time));
    EXPECT_EQ(x.epochs[0].start_size, 5000);
    EXPECT_EQ(a.start_time, 1000); // the single ancestor's end
    ASSERT_EQ(a.epochs.size(), 2u);
    EXPECT_EQ(a.epochs[0].start_size, 300); // deme defaults beat the top level
    EXPECT_EQ(a.epochs[1].start_size, 300);
    EXPECT_EQ(a.epochs[1].end_size, 900);
    // No size_function is given; the epoch counts as exponential because its two sizes differ, 300
    // against 900. The same holds for B's last epoch, 400 against 10000, while B's first one has a
    // single size and stays constant.
    EXPECT_TRUE(a.epochs[1].exponential);
    // The last epoch of a deme runs to the present when it gives no end_time.
    EXPECT_EQ(a.epochs[1].end_time, 0);
    // A lone ancestor contributes everything, so the proportion may be left out; with several
    // ancestors it is an error, as the refusal cases above check.
    EXPECT_EQ(a.proportions, std::vector<double>{1.0});
    EXPECT_EQ(b.epochs[1].start_size, 400);
    EXPECT_TRUE(b.epochs[1].exponential);
    EXPECT_FALSE(b.epochs[0].exponential);
    // One migration per direction, over the time both demes live, down to the given end.
    ASSERT_EQ(m.migrations.size(), 2u);
    // The rate comes from the migration defaults. A and B both begin when X ends, at 1000, so that
    // is the earliest time the migration can start, and 50 is the end the file asks for.
    for (const sim::DemeMigration &g : m.migrations) {
        EXPECT_EQ(g.rate, 0.001);
        EXPECT_EQ(g.start_time, 1000);
        EXPECT_EQ(g.end_time, 50);
    }
    // The symmetric entry gives no direction, so it must have been expanded into A to B and B to
    // A, not into the same direction twice.
    EXPECT_NE(m.migrations[0].source, m.migrations[1].source);
    // Oldest first; equal times keep the file's order.
    ASSERT_EQ(m.pulses.size(), 3u);
    // The file lists times 20, 200, 20 with proportions 0.1, 0.2, 0.3. Sorted oldest first this
    // becomes 0.2, 0.1, 0.3. The proportions are what tells the two pulses at time 20 apart, so a
    // sort that is not stable could fail here.
    EXPECT_EQ(m.pulses[0].time, 200);
    EXPECT_EQ(m.pulses[1].proportions[0], 0.1);
    EXPECT_EQ(m.pulses[2].proportions[0], 0.3);
}

// Infinity can be written as the word or as YAML's own .inf. The alias *e has to bring in the
// whole epoch anchored in A, which the size of 100 in B proves.
TEST(DemesRead, InfinityAnchorsAndQuotedStrings) {
    sim::Demography m = model_of(R"(
time_units: generations
demes:
  - name: A
    start_time: Infinity
    epochs: [&e {start_size: 100, end_time: 0}]
  - name: "B"
    start_time: .inf
    epochs: [*e]
)");
    ASSERT_EQ(m.demes.size(), 2u);
    EXPECT_EQ(m.demes[1].name, "B");
    EXPECT_EQ(m.demes[1].epochs[0].start_size, 100);
    EXPECT_TRUE(std::isinf(m.demes[1].start_time));
    // Quotes decide the type: "B" is a string, but a bare 3 is a number and is refused as a name
    // instead of being converted. Column 11 is where the 3 stands in "  - name: 3".
    EXPECT_EQ(error_of("time_units: generations\ndemes:\n  - name: 3\n    epochs: [{start_size: "
                       "1}]\n")
                  .rfind("model.yaml:3:11: demes[0].name: must be a string", 0),
              0u);
}

// Reads the .yaml files of the data directory as they are found, so a model added there is covered
// without a change here.
TEST(DemesRead, EveryTutorialModelReads) {
    const std::string dir = std::string(RMX_TEST_DATA_DIR) + "/demes";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int count = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The length test has to come first: size() is unsigned, so for "." or ".." the
        // subtraction would wrap around and substr would throw.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".yaml") {
            continue;
        }
        sim::Demography m;
        std::string error;
        EXPECT_EQ(sim::read_demes((dir + "/" + name).c_str(), &m, &error), 0) << error;
        EXPECT_FALSE(m.demes.empty()) << name;
        count++;
    }
    closedir(d);
    // Without a lower bound the test would pass on a directory that holds no models at all.
    // Removing tutorial models below 20 fails here.
    EXPECT_GE(count, 20);
    sim::Demography m;
    std::string error;
    // A file that cannot be opened is told apart from one that is malformed: RMX_ERR_IO instead of
    // RMX_ERR_FILE_FORMAT, again with the file named in the message.
    EXPECT_EQ(sim::read_demes((dir + "/missing.yaml").c_str(), &m, &error), RMX_ERR_IO);
    EXPECT_NE(error.find("missing.yaml"), std::string::npos);
}

// ---------------------------------------------------------------- simulation

sim::CoalescentParams params(uint64_t seed, double L = 1, double r = 0) {
    // With the default rate of 0 there is no recombination, so a run yields one tree. pair_times
    // depends on that; tests that want many trees pass their own length and rate.
    sim::CoalescentParams p;
    p.sequence_length = L;
    p.recombination_rate = r;
    p.seed = seed;
    return p;
}

// The root time of the single tree of two samples, over many replicates.
struct Mean {
    // Running sums of the values and of their squares are enough for the mean and its error, so
    // replicates need not be stored.
    double sum = 0, sum2 = 0;
    int n = 0;
    void add(double x) {
        sum += x;
        sum2 += x * x;
        n++;
    }
    // With nothing added this is 0 / 0, a NaN, and the comparison in expect_mean then fails
    // instead of passing by accident.
    double mean() const { return sum / n; }
    // Standard error of the mean: the variance, as the mean square minus the squared mean, divided
    // by n, under a root. For the values 1 and 3 that is 10 / 2 - 4 = 1, then sqrt(1 / 2), about
    // 0.71.
    double se() const { return std::sqrt((sum2 / n - mean() * mean()) / n); }
};

// Simulates the same setup again and again with seeds 1, 2, 3 and so on, and collects the age of
// the root. The fixed seeds make the outcome repeatable. The groups must add up to two genomes for
// the formulas in the tests to apply.
Mean pair_times(const sim::Demography &m, const std::vector<sim::SampleGroup> &groups,
                int replicates) {
    Mean out;
    for (int j = 0; j < replicates; j++) {
        Tables t;
        std::string error;
        int ret = sim::coalescent(params(static_cast<uint64_t>(j) + 1), m, groups, t.get(), &error);
        EXPECT_EQ(ret, 0) << error;
        // A setup that fails once would most likely fail for thousands of seeds, so the loop stops
        // after one report.
        if (ret != 0) {
            break;
        }
        double root = 0;
        for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
            // In a single tree the root is the oldest node, so the largest time is the root time
            // and the edges need not be followed.
            root = std::max(root, t.tc.nodes.time[u]);
        }
        out.add(root); // measured from the present, whenever the samples lived
    }
    return out;
}

constexpr int kReplicates = 4000;

// The tolerance follows the spread of the data instead of being a fixed number. For exponential
// times with mean 2000 and 4000 replicates the standard error is about 2000 / sqrt(4000) = 32
// generations, so the mean may be off by roughly 126.
void expect_mean(const Mean &m, double expected, const char *what) {
    EXPECT_NEAR(m.mean(), expected, 4 * m.se()) << what;
}

TEST(DemesSimulate, IslandModelWithinAndBetween) {
    // Two demes of N with migration m each way: 4N within, 4N + 1/(2m) between.
    const double N = 500, mig = 0.0005;
    // The sizes and the rate are repeated in the YAML and have to be kept equal to N and mig
    // above. They give 4 * 500 = 2000 within a deme, and 1 / (2 * 0.0005) = 1000 more between
    // demes: the average wait until one of the two lineages, each moving at rate m, joins the
    // other.
    sim::Demography m = model_of(R"(
time_units: generations
demes:
  - {name: A, epochs: [{start_size: 500}]}
  - {name: B, epochs: [{start_size: 500}]}
migrations:
  - {demes: [A, B], rate: 0.0005}
)");
    // A sample group is {deme index, number of genomes, sampling time}, so this takes two genomes
    // from A today, and the next call takes one from each deme.
    expect_mean(pair_times(m, {{0, 2, 0}}, kReplicates), 4 * N, "within");
    expect_mean(pair_times(m, {{0, 1, 0}, {1, 1, 0}}, kReplicates), 4 * N + 1 / (2 * mig),
                "between");
}

TEST(DemesSimulate, SplitPulseAndAncientSamples) {
    // anc (N 1000) splits at 400 into A and B (N 200 each); 10% of A comes from B at 100.
    sim::Demography m = model_of(R"(
time_units: years
generation_time: 2
demes:
  - {name: anc, epochs: [{start_size: 1000, end_time: 800}]}
  - {name: A, ancestors: [anc], epochs: [{start_size: 200}]}
  - {name: B, ancestors: [anc], epochs: [{start_size: 200}]}
pulses:
  - {sources: [B], dest: A, proportions: [0.1], time: 200}
)");
    // The file counts in years with 2 years per generation, the formulas in generations: the split
    // at 800 becomes T1 = 400 and the pulse at 200 becomes Tp = 100. Two lineages meet at rate 1 /
    // (2N), so c is 1 / (2 * 200) in A and B, and the mean wait in anc is 2 * 1000 = 2000.
    const double T1 = 400, Tp = 100, p = 0.1, c = 1 / 400.0, anc = 2000;
    // The case where the lineage from A moves to B at the pulse. The pair then shares B for 300
    // generations and meets at rate c; what is left apart goes on to anc. With exp(-0.75) = 0.472
    // this is 100 + 211 + 945, about 1256.
    const double moved = Tp + (1 - std::exp(-c * (T1 - Tp))) / c + std::exp(-c * (T1 - Tp)) * anc;
    // With probability 0.9 the lineage stays in A, and the pair cannot meet before the split: 400
    // + 2000 = 2400. Weighted, the mean is 0.1 * 1256 + 0.9 * 2400, about 2286.
    expect_mean(pair_times(m, {{1, 1, 0}, {2, 1, 0}}, kReplicates),
                p * moved + (1 - p) * (T1 + anc), "between A and B");
    // Within B: coalescence at rate 1/400 until the split, then in anc (E[T] is the integral
    // of the probability that the pair is still apart).
    expect_mean(pair_times(m, {{2, 2, 0}}, kReplicates),
                (1 - std::exp(-c * T1)) / c + std::exp(-c * T1) * anc, "within B");
    // A genome sampled 300 years (150 generations) ago in B and one today in B.
    const double s = 150, left = T1 - s;
    // Until 150 generations ago there is just one lineage, so nothing can coalesce; the pair then
    // has 250 generations in B before the split. The sampling time is given as 300 because groups
    // use the model's units, like the YAML. The mean comes to about 150 + 186 + 1071 = 1406.
    expect_mean(pair_times(m, {{2, 1, 300}, {2, 1, 0}}, kReplicates),
                s + (1 - std::exp(-c * left)) / c + std::exp(-c * left) * anc,
                "ancient and modern");
    Tables t;
    std::string error;
    // Node times are written in generations, so 300 years come back as 150. The sample nodes keep
    // the order of the groups, which is why the older genome is node 0 although the other one is
    // younger.
    ASSERT_EQ(sim::coalescent(params(3), m, {{2, 1, 300}, {2, 1, 0}}, t.get(), &error), 0);
    EXPECT_EQ(t.tc.nodes.time[0], 150);
    EXPECT_EQ(t.tc.nodes.time[1], 0);
    EXPECT_EQ(t.tc.nodes.flags[0], RMX_NODE_IS_SAMPLE);
}

TEST(DemesSimulate, ExponentialGrowthMatchesTheIntegratedRate) {
    // Size 10000 today, shrinking back in time to 100 at 200 generations, constant before.
    sim::Demography m = model_of(R"(
time_units: generations
demes:
  - name: A
    epochs:
      - {start_size: 100, end_time: 200}
      - {start_size: 100, end_size: 10000}
)");
    // E[T] = integral of the probability of no coalescence by t.
    const double alpha = std::log(100.0) / 200;
    // hazard is the coalescence rate summed up so far; exp(-hazard) is the probability that the
    // pair is still apart, and expected adds up that probability over time.
    double expected = 0, hazard = 0;
    const double dt = 0.01;
    // Midpoint rule in slices of 0.01 generations. The size is taken at the middle of the slice,
    // and the hazard there is the sum so far plus half of this slice, so hazard may be advanced
    // only after expected has used it.
    for (double t = 0; t < 200; t += dt) {
        double mid = t + dt / 2;
        double rate = 1 / (2 * 10000 * std::exp(-alpha * mid));
        expected += std::exp(-(hazard + rate * dt / 2)) * dt;
        hazard += rate * dt;
    }
    expected += std::exp(-hazard) * 200; // then 2N = 200 more generations on average
    expect_mean(pair_times(m, {{0, 2, 0}}, kReplicates), expected, "growth");
}

// Unlike the tests above, this one checks the structure of the output and not averages. It
// switches on recombination, mutation and diploid individuals together, for ten seeds, so that
// several tables are filled. The description with quotes in it is there to test escaping in the
// metadata.
TEST(DemesSimulate, TablesNameTheDemesAndKeepTheInvariants) {
    sim::Demography m = model_of(R"(
time_units: generations
demes:
  - {name: anc, description: "the \"old\" one", epochs: [{start_size: 100, end_time: 50}]}
  - {name: A, ancestors: [anc], epochs: [{start_size: 50}]}
  - {name: B, ancestors: [anc], epochs: [{start_size: 80, end_size: 20}]}
migrations:
  - {source: A, dest: B, rate: 0.01}
)");
    for (uint64_t seed = 1; seed <= 10; seed++) {
        Tables t;
        std::string error;
        sim::CoalescentParams p = params(seed, 1e5, 1e-6);
        p.mutation_rate = 1e-6;
        p.ploidy = 2;
        // Counts are genomes, not individuals: 6 from A today and 4 from B ten generations ago
        // make sample nodes 0 to 9 and, with ploidy 2, five individuals.
        ASSERT_EQ(sim::coalescent(p, m, {{1, 6, 0}, {2, 4, 10}}, t.get(), &error), 0) << error;
        // Success may return a positive value, so the test is for not negative instead of for 0.
        ASSERT_GE(rmx_table_collection_check_integrity(t.get(), RMX_CHECK_TREES), 0);
        ASSERT_EQ(t.tc.populations.num_rows, 3u);
        // Metadata of all rows lies in one column without terminators, so the length has to come
        // from the offsets. Row 0 begins at the start of the column, which is why no offset is
        // added to the pointer.
        std::string first(t.tc.populations.metadata, t.tc.populations.metadata_offset[1] -
                                                         t.tc.populations.metadata_offset[0]);
        EXPECT_EQ(first, R"({"name":"anc","description":"the \"old\" one"})");
        EXPECT_NE(
            std::string(t.tc.populations.metadata_schema, t.tc.populations.metadata_schema_length)
                .find("\"name\""),
            std::string::npos);
        ASSERT_EQ(t.tc.individuals.num_rows, 5u);
        // Nodes 0 to 5 are the genomes from A and 6 to 9 those from B. Neighbours pair up into
        // individuals, u / 2, so nodes 0 and 1 belong to individual 0 and nodes 8 and 9 to
        // individual 4. Both group sizes are even, so no individual spans two demes.
        for (rmx_size_t u = 0; u < 10; u++) {
            EXPECT_EQ(t.tc.nodes.population[u], u < 6 ? 1 : 2);
            EXPECT_EQ(t.tc.nodes.individual[u], static_cast<rmx_id_t>(u / 2));
            EXPECT_EQ(t.tc.nodes.time[u], u < 6 ? 0 : 10);
        }
        // Lineages older than the split can only be in the ancestor.
        for (rmx_size_t u = 10; u < t.tc.nodes.num_rows; u++) {
            if (t.tc.nodes.time[u] > 50) {
                EXPECT_EQ(t.tc.nodes.population[u], 0);
            } else {
                // The converse holds too: anc ends at 50, so a node that is not older than that
                // has to lie in A or B.
                EXPECT_NE(t.tc.nodes.population[u], 0);
            }
        }
        // Same seed, same tables.
        Tables again;
        ASSERT_EQ(sim::coalescent(p, m, {{1, 6, 0}, {2, 4, 10}}, again.get(), &error), 0);
        // Provenance is a record about the run, not a result of it, and is left out of the
        // comparison.
        EXPECT_TRUE(rmx_table_collection_equals(t.get(), again.get(), RMX_CMP_IGNORE_PROVENANCE));
    }
}

TEST(DemesSimulate, RefusesWhatCannotBeSimulated) {
    // Neither a shared ancestor nor migration links A and B, so one lineage in each would wait
    // forever. This has to be found before the simulation starts, not by running it.
    sim::Demography apart = model_of(R"(
time_units: generations
demes:
  - {name: A, epochs: [{start_size: 100}]}
  - {name: B, epochs: [{start_size: 100}]}
)");
    Tables t;
    std::string error;
    EXPECT_EQ(sim::coalescent(params(1), apart, {{0, 1, 0}, {1, 1, 0}}, t.get(), &error),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_NE(error.find("'A', 'B' can never find a common ancestor"), std::string::npos) << error;
    sim::Demography split = model_of(R"(
time_units: generations
demes:
  - {name: anc, epochs: [{start_size: 100, end_time: 50}]}
  - {name: A, ancestors: [anc], epochs: [{start_size: 100}]}
)");
    // anc ends 50 generations ago, so sampling it today is refused, while the same group at time
    // 60 falls inside its lifetime and works. That call also shows that t can still be used after
    // failed ones.
    EXPECT_EQ(sim::coalescent(params(1), split, {{0, 2, 0}}, t.get(), &error),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_NE(error.find("deme 'anc' does not exist at time 0"), std::string::npos) << error;
    EXPECT_EQ(sim::coalescent(params(1), split, {{0, 2, 60}}, t.get(), &error), 0);
    sim::CoalescentParams p = params(1);
    p.ploidy = 2;
    // Three genomes cannot be divided into individuals of ploidy 2.
    EXPECT_EQ(sim::coalescent(p, split, {{1, 3, 0}}, t.get(), &error), RMX_ERR_BAD_PARAM_VALUE);
    // Models built by hand are checked before they are trusted.
    sim::Demography hand = split;
    // The model has demes 0 and 1, so index 7 points past the end. Copying split afresh before
    // each change keeps to one defect at a time. The null error pointer below checks that a caller
    // may do without the message.
    hand.demes[1].ancestors = {7};
    EXPECT_EQ(sim::coalescent(params(1), hand, {{1, 2, 0}}, t.get(), nullptr),
              RMX_ERR_BAD_PARAM_VALUE);
    hand = split;
    hand.demes[0].epochs.clear();
    EXPECT_EQ(sim::coalescent(params(1), hand, {{1, 2, 0}}, t.get(), &error),
              RMX_ERR_BAD_PARAM_VALUE);
    hand = split;
    // Here the migration names deme 5, again beyond the two that exist; its times and rate are
    // ordinary values.
    hand.migrations.push_back(sim::DemeMigration{0, 5, 10, 0, 0.1});
    EXPECT_EQ(sim::coalescent(params(1), hand, {{1, 2, 0}}, t.get(), &error),
              RMX_ERR_BAD_PARAM_VALUE);
    EXPECT_EQ(sim::coalescent(params(1), split, {{5, 2, 0}}, t.get(), &error),
              RMX_ERR_BAD_PARAM_VALUE);
    // Output tables that held something else come back as from fresh ones.
    Tables fresh;
    ASSERT_EQ(sim::coalescent(params(9, 1e4, 1e-5), split, {{1, 5, 0}}, fresh.get(), &error), 0);
    sim::CoalescentParams other = params(4, 1e4, 1e-5);
    other.mutation_rate = 1e-4;
    other.ploidy = 1;
    // Fills t with a different seed, mutations, single-genome individuals and an ancient sample
    // from anc, so that rows, if not cleared by the next call, would make the comparison with
    // fresh fail.
    ASSERT_EQ(sim::coalescent(other, split, {{1, 3, 0}, {0, 2, 70}}, t.get(), &error), 0);
    ASSERT_EQ(sim::coalescent(params(9, 1e4, 1e-5), split, {{1, 5, 0}}, t.get(), &error), 0);
    EXPECT_TRUE(rmx_table_collection_equals(t.get(), fresh.get(), RMX_CMP_IGNORE_PROVENANCE));
    sim::Demography none;
    // A null buffer of length 0 is treated as bad content, a null path as a bad argument, so the
    // two codes differ. Neither call may write through its null error pointer.
    EXPECT_EQ(sim::parse_demes(nullptr, 0, nullptr, &none, nullptr), RMX_ERR_FILE_FORMAT);
    EXPECT_EQ(sim::read_demes(nullptr, &none, nullptr), RMX_ERR_BAD_PARAM_VALUE);
    // One sample: a lone node.
    ASSERT_EQ(sim::coalescent(params(1), split, {{1, 1, 0}}, t.get(), &error), 0);
    EXPECT_EQ(t.tc.nodes.num_rows, 1u);
}

// The form is name:count@time, with the time optional. The name is looked up in the model and
// stored as an index, B being deme 1.
TEST(DemesSamples, ParsesGroups) {
    sim::Demography m = model_of("time_units: generations\ndemes:\n  - {name: A, epochs: "
                                 "[{start_size: 1}]}\n  - {name: B, epochs: [{start_size: 1}]}\n");
    sim::SampleGroup g;
    std::string error;
    ASSERT_EQ(sim::parse_sample_group("B:12@3.5", m, &g, &error), 0);
    EXPECT_EQ(g.deme, 1u);
    EXPECT_EQ(g.count, 12u);
    EXPECT_EQ(g.time, 3.5);
    ASSERT_EQ(sim::parse_sample_group("A:4", m, &g, &error), 0);
    // g still holds 3.5 from the call before, so this also proves that a missing time is set to 0
    // and not left as it was.
    EXPECT_EQ(g.time, 0);
    // In order: unknown deme, no count, count of zero, fractional count, negative time, time that
    // is not a number, parts swapped, and empty name.
    for (const char *bad : {"C:4", "A", "A:0", "A:2.5", "A:4@-1", "A:4@x", "A@3:4", ":4"}) {
        EXPECT_EQ(sim::parse_sample_group(bad, m, &g, &error), RMX_ERR_BAD_PARAM_VALUE) << bad;
    }
}

// ---------------------------------------------------------------- recombination maps

std::vector<double> all_breakpoints(const rmx_table_collection_t &tc) {
    std::vector<double> out;
    for (rmx_size_t e = 0; e < tc.edges.num_rows; e++) {
        out.push_back(tc.edges.left[e]);
        out.push_back(tc.edges.right[e]);
    }
    // unique removes equal neighbours, so the values must be sorted first. The result also holds
    // the outer ends of the edges, including those of the sequence, which callers have to skip
    // when they want just the cuts.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TEST(RecombinationMap, BreakpointsFollowTheRates) {
    // [0, 100) rate 0, [100, 200) rate r, [200, 300) rate 3r: no breakpoint in the first
    // stretch, three times as many in the last as in the middle.
    sim::RecombinationMap map{{0, 100, 200, 300}, {0, 1e-3, 3e-3}};
    // The same expectations are checked for real-valued and for whole-number positions, since the
    // map has to be applied in both modes.
    for (bool discrete : {false, true}) {
        double middle = 0, last = 0;
        for (uint64_t seed = 1; seed <= 200; seed++) {
            sim::CoalescentParams p;
            p.num_samples = 4;
            p.sequence_length = 300;
            p.population_size = 1;
            // The parameters hold a pointer to the map, so it must outlive the call to coalescent.
            p.recombination_map = &map;
            p.discrete_genome = discrete;
            p.seed = seed;
            Tables t;
            ASSERT_EQ(sim::coalescent(p, t.get()), 0);
            ASSERT_GE(rmx_table_collection_check_integrity(t.get(), RMX_CHECK_TREES), 0);
            for (double x : all_breakpoints(t.tc)) {
                // The two ends of the sequence appear as edge ends but are not recombination
                // events.
                if (x == 0 || x == 300) {
                    continue;
                }
                // A whole-number breakpoint k cuts between k - 1 and k.
                EXPECT_GT(x, discrete ? 100.0 : 100.0 - 1e-9) << x;
                // In the discrete case 100 itself would cut between 99 and 100, inside the stretch
                // with rate 0, so the first possible breakpoint is 101. By the same rule 200 cuts
                // between 199 and 200 and belongs to the middle stretch, hence the <= below.
                // Continuous positions get a small allowance for rounding.
                EXPECT_TRUE(!discrete || x == std::floor(x));
                (x <= 200 ? middle : last) += 1;
            }
        }
        // Requires enough events that the ratio below does not rest on a handful. Both stretches
        // are 100 long, so their counts should relate like the rates, 3e-3 / 1e-3 = 3, with 2.4 to
        // 3.6 accepted.
        EXPECT_GT(middle, 100);
        EXPECT_NEAR(last / middle, 3.0, 0.6) << "discrete " << discrete;
    }
    // A map that does not span the sequence is refused.
    sim::CoalescentParams p;
    p.num_samples = 4;
    // The map ends at 300, which would leave the last 100 positions without a rate.
    p.sequence_length = 400;
    p.recombination_map = &map;
    Tables t;
    EXPECT_EQ(sim::coalescent(p, t.get()), RMX_ERR_BAD_PARAM_VALUE);
}

TEST(RecombinationMap, ReadsBothFileShapes) {
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char *what;
        const char *text;
        double length; // 0: the map's end
        // There is one more position than there are rates: rate[j] holds from position[j] to
        // position[j + 1].
        std::vector<double> position, rate;
    };
    // 1 cM/Mb is 0.01 per 1e6 bases, or 1e-8 per base, so 2.0 becomes 2e-8; BED-like rates are per
    // base already. Stretches that the file does not cover, before the first position or between
    // intervals, get rate 0. A length beyond the last HapMap position extends its last rate, 3.0
    // from 200 to 400, and a shorter one cuts the map, so [100, 300) becomes [100, 150).
    const Case cases[] = {
        {"HapMap, rate in cM/Mb from each position to the next",
         "Chromosome\tPosition(bp)\tRate(cM/"
         "Mb)\tMap(cM)\nchr1\t100\t2.0\t0\nchr1\t300\t0.5\t0.0004\n"
         "chr1\t500\t0\t0.0005\n",
         0,
         {0, 100, 300, 500},
         {0, 2e-8, 0.5e-8}},
        {"HapMap extended to the sequence length with its last rate",
         "pos rate\n# comment\n0 1.0\n200 3.0\n",
         400,
         {0, 200, 400},
         {1e-8, 3e-8}},
        {"BED-like with gaps",
         "10 20 1e-6\n30 50 2e-6\n",
         0,
         {0, 10, 20, 30, 50},
         {0, 1e-6, 0, 2e-6}},
        {"BED-like with a chromosome, cut to the length",
         "chr2 0 100 1e-7\nchr2 100 300 0\n",
         150,
         {0, 100, 150},
         {1e-7, 0}},
    };
    for (const Case &c : cases) {
        std::string path = dir.file("map.txt");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read back. Each case overwrites the same file.
        std::ofstream(path) << c.text;
        sim::RecombinationMap m;
        std::string error;
        ASSERT_EQ(sim::read_recombination_map(path.c_str(), c.length, &m, &error), 0)
            << c.what << ": " << error;
        // Positions are compared exactly, but rates may differ by a few units in the last place,
        // because converting from cM/Mb involves rounding.
        EXPECT_EQ(m.position, c.position) << c.what;
        ASSERT_EQ(m.rate.size(), c.rate.size()) << c.what;
        for (size_t j = 0; j < m.rate.size(); j++) {
            EXPECT_DOUBLE_EQ(m.rate[j], c.rate[j]) << c.what << " " << j;
        }
    }
    // Messages give the file and the line, with headers and comment lines counted. A file without
    // a single rate has no line to blame, so its message names the file alone.
    const std::pair<const char *, const char *> bad[] = {
        {"10 5 1e-8\n", "map.txt:1: need 0 <= start < end"},
        {"0 10 1e-8\n5 20 1e-8\n", "map.txt:2: intervals must be sorted"},
        {"0 10\n", "map.txt:1: expected 'start end rate'"},
        {"name value\n1 2\n", "map.txt:1: a header must name a position and a rate column"},
        {"pos rate\n10 1\n5 1\n", "map.txt:3: positions must increase"},
        {"pos rate\n10 x\n", "map.txt:2: expected a position and a rate"},
        {"# nothing\n", "map.txt: no rates in the file"},
    };
    for (const auto &[text, message] : bad) {
        std::string path = dir.file("map.txt");
        std::ofstream(path) << text;
        sim::RecombinationMap m;
        std::string error;
        EXPECT_EQ(sim::read_recombination_map(path.c_str(), 0, &m, &error), RMX_ERR_FILE_FORMAT)
            << text;
        // Searches anywhere in the message instead of at its start, so a scratch directory in
        // front of the file name does no harm.
        EXPECT_NE(error.find(message), std::string::npos) << text << " -> " << error;
    }
    sim::RecombinationMap m;
    std::string error;
    EXPECT_EQ(sim::read_recombination_map(dir.file("none").c_str(), 0, &m, &error), RMX_ERR_IO);
}

} // namespace
