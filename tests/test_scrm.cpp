// The structured coalescent against scrm, an independent simulator, on the same three
// models: two demes split with symmetric migration, a bottleneck followed by exponential
// growth, and an admixture pulse. Over 1000 replicates each, the pairwise coalescence times
// within and between demes (at the start of the sequence), the number of segregating sites
// and Hudson's Fst must agree: a two-sample Kolmogorov-Smirnov test passing at the 1% level
// and means within 3 standard errors. Skipped where scrm is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ramix/tables.h"
#include "sim/demes.h"
#include "sim/simulator.h"
#include "support/naive_genotypes.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"

namespace {

constexpr int kReplicates = 1000;
// Times in the scrm arguments and output are in units of 4 * kN0 = 4000 generations, sizes are
// multiples of kN0, and rates are multiplied by 4 * kN0. Changing this value means recomputing the
// hand-converted numbers in models().
constexpr double kN0 = 1000;      // scrm's reference size
constexpr double kLength = 10000; // bp
constexpr double kRate = 2.5e-7;  // mutation and recombination, per bp per generation

struct Model {
    const char *name;
    const char *yaml;
    std::vector<sim::SampleGroup> samples; // the first group's first two samples are the pair
    std::string scrm_args;                 // after "scrm n reps"
    // A 0-based sample index, which run_scrm raises by one for scrm's labels. It also serves as
    // the first haplotype of the second deme in hudson_fst, so it must equal the size of the first
    // group. 0 can stand for none because sample 0 is in the first deme.
    size_t between = 0;                    // a sample of the other deme, or 0 for none
};

std::vector<Model> models() {
    // Comes to 4 * 1000 * 2.5e-7 * 10000 = 10 for the whole sequence. The same number is passed to
    // -t and -r because mutation and recombination share kRate.
    const double theta = 4 * kN0 * kRate * kLength;
    const std::string common = " -t " + std::to_string(theta) + " -r " + std::to_string(theta) +
                               " " + std::to_string(static_cast<long>(kLength)) + " -T";
    return {
        {"split with migration",
         "time_units: generations\ndemes:\n"
         "  - {name: anc, epochs: [{start_size: 1000, end_time: 500}]}\n"
         "  - {name: A, ancestors: [anc], epochs: [{start_size: 1000}]}\n"
         "  - {name: B, ancestors: [anc], epochs: [{start_size: 1000}]}\n"
         "migrations:\n  - {demes: [A, B], rate: 0.00025}\n",
         {{1, 10, 0}, {2, 10, 0}},
         common + " -I 2 10 10 1 -eM 0.125 0 -ej 0.125 2 1",
         10},
        {"bottleneck then growth",
         "time_units: generations\ndemes:\n"
         "  - name: A\n    epochs:\n      - {start_size: 1000, end_time: 300}\n"
         "      - {start_size: 50, end_time: 250}\n"
         "      - {start_size: 200, end_size: 2000}\n",
         {{0, 20, 0}},
         // Size 2N0 today, growth rate log(10)/250 per generation, then 50 and N0.
         common + " -n 1 2 -g 1 " + std::to_string(std::log(10.0) / 250 * 4 * kN0) +
             " -eN 0.0625 0.05 -eN 0.075 1",
         0},
        {"admixture pulse",
         "time_units: generations\ndemes:\n"
         "  - {name: anc, epochs: [{start_size: 1000, end_time: 2000}]}\n"
         "  - {name: A, ancestors: [anc], epochs: [{start_size: 1000}]}\n"
         "  - {name: B, ancestors: [anc], epochs: [{start_size: 500}]}\n"
         "pulses:\n  - {sources: [B], dest: A, proportions: [0.3], time: 200}\n",
         {{1, 10, 0}, {2, 10, 0}},
         // Lineages of A go to B with probability 0.3 at 200 generations (0.05 N0).
         common + " -I 2 10 10 0 -n 2 0.5 -es 0.05 1 0.7 -ej 0.0500001 3 2 -ej 0.5 2 1 -eN 0.5 1",
         10},
    };
}

struct Replicate {
    double within = 0;  // generations
    double between = 0; // generations
    double segsites = 0;
    // Stays NAN for a model with one deme or a replicate without segregating sites; the test drops
    // such values before comparing.
    double fst = NAN;
};

// Hudson's Fst from 0/1 haplotypes: 1 - mean within-deme diversity / between-deme divergence.
double hudson_fst(const std::vector<std::vector<int>> &haps, size_t first_b) {
    if (first_b == 0) {
        return NAN;
    }
    // Mean number of differing sites over pairs from [a0, a1) and [b0, b1). With same set, j
    // starts after i, so a haplotype is not paired with itself and each pair counts once: ten
    // haplotypes give 45 pairs, while two demes of ten give 100. The sum is not divided by the
    // number of sites, since that factor cancels in the ratio below.
    auto mean_diff = [&](size_t a0, size_t a1, size_t b0, size_t b1, bool same) {
        double sum = 0, pairs = 0;
        for (size_t i = a0; i < a1; i++) {
            for (size_t j = same ? i + 1 : b0; j < b1; j++) {
                for (size_t s = 0; s < haps[i].size(); s++) {
                    sum += haps[i][s] != haps[j][s];
                }
                pairs++;
            }
        }
        return sum / pairs;
    };
    const size_t n = haps.size();
    double within =
        (mean_diff(0, first_b, 0, first_b, true) + mean_diff(first_b, n, first_b, n, true)) / 2;
    double between = mean_diff(0, first_b, first_b, n, false);
    // With mean differences of 2 within and 4 between, the result is 1 - 2 / 4 = 0.5. Without any
    // difference between the demes the ratio is undefined, hence NAN.
    return between > 0 ? 1 - within / between : NAN;
}

// ---------------------------------------------------------------- scrm output

// Node depths below the root of a newick tree with labels 1..n: the time of the most recent
// common ancestor of leaves a and b (1-based), in the tree's units.
double newick_pair_time(const std::string &s, int a, int b) {
    // Nodes are indices into parent and length, where length is the branch above the node and the
    // root has parent -1. The stack holds the open internal nodes. In "((1:0.1,2:0.1):0.3,3:0.4);"
    // the root is 0, the inner node 1, and leaves 1, 2 and 3 become nodes 2, 3 and 4; leaves 1 and
    // 2 then meet at node 1, at 0.1. Parentheses must balance.
    std::vector<int> parent;
    std::vector<double> length;
    std::map<int, int> leaf_node;
    std::vector<int> stack;
    size_t i = 0;
    auto new_node = [&](int p) {
        parent.push_back(p);
        length.push_back(0);
        return static_cast<int>(parent.size() - 1);
    };
    int current = new_node(-1);
    while (i < s.size() && s[i] != ';') {
        char c = s[i];
        if (c == '(') {
            stack.push_back(current);
            current = new_node(current);
            i++;
        } else if (c == ',') {
            current = new_node(stack.back());
            i++;
        } else if (c == ')') {
            // Closing a group makes its parent current again, so a following ":" sets the length
            // of that internal node rather than of its last child.
            current = stack.back();
            stack.pop_back();
            i++;
        } else if (c == ':') {
            size_t end;
            length[static_cast<size_t>(current)] = std::stod(s.substr(i + 1), &end);
            // end counts the characters read after the colon, so the colon itself needs the extra
            // 1.
            i += 1 + end;
        } else {
            size_t end;
            int label = std::stoi(s.substr(i), &end);
            leaf_node[label] = current;
            i += end;
        }
    }
    auto up_path = [&](int u) {
        std::vector<std::pair<int, double>> out; // node, distance from the leaf
        double d = 0;
        while (u >= 0) {
            out.emplace_back(u, d);
            d += length[static_cast<size_t>(u)];
            u = parent[static_cast<size_t>(u)];
        }
        return out;
    };
    auto pa = up_path(leaf_node.at(a));
    auto pb = up_path(leaf_node.at(b));
    // Both paths run from leaf to root, so the first node of a's path that is also on b's is the
    // most recent common ancestor. Its distance from a is its time because the samples are taken
    // at the present.
    for (auto [u, d] : pa) {
        for (auto [v, e] : pb) {
            if (u == v) {
                (void)e;
                return d;
            }
        }
    }
    return NAN;
}

std::vector<Replicate> run_scrm(const Model &m, size_t n) {
    // The fixed seed makes scrm's side repeatable. Its error output is discarded, so a failed run
    // shows up through the exit status checked after reading.
    std::string cmd = "scrm " + std::to_string(n) + " " + std::to_string(kReplicates) +
                      m.scrm_args + " -seed 12345 2>/dev/null";
    std::FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<Replicate> out;
    if (p == nullptr) {
        return out;
    }
    std::string line;
    char buf[1 << 16];
    std::vector<std::string> lines;
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        // A tree line can be longer than the buffer, in which case fgets returns it in pieces;
        // they are joined until the newline arrives.
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    for (size_t k = 0; k < lines.size(); k++) {
        // A line holding only "//" starts a replicate. It is followed by the trees, the
        // "segsites:" line, the positions and one haplotype row per sample.
        if (lines[k] != "//") {
            continue;
        }
        Replicate r;
        size_t j = k + 1;
        // The first tree covers the start of the sequence.
        std::string tree = lines[j];
        // Drops the "[length]" prefix, which gives the number of bases the tree spans, so that the
        // parser starts at the parenthesis.
        if (!tree.empty() && tree[0] == '[') {
            tree = tree.substr(tree.find(']') + 1);
        }
        // scrm labels leaves from 1, so these are samples 0 and 1 of run_ramix. A tree time of
        // 0.25 becomes 0.25 * 4000 = 1000 generations.
        r.within = newick_pair_time(tree, 1, 2) * 4 * kN0;
        if (m.between > 0) {
            r.between = newick_pair_time(tree, 1, static_cast<int>(m.between) + 1) * 4 * kN0;
        }
        // Steps over the remaining trees of the replicate; recombination makes their number vary.
        while (lines[j].rfind("segsites:", 0) != 0) {
            j++;
        }
        r.segsites = std::stod(lines[j].substr(9));
        std::vector<std::vector<int>> haps;
        // Without segregating sites there are no haplotype rows to read, and fst keeps its NAN.
        if (r.segsites > 0) {
            for (size_t h = 0; h < n; h++) {
                // j is the "segsites:" line and j + 1 the positions, so haplotypes begin at j + 2.
                const std::string &row = lines[j + 2 + h];
                std::vector<int> hap;
                for (char c : row) {
                    hap.push_back(c == '1');
                }
                haps.push_back(hap);
            }
            r.fst = hudson_fst(haps, m.between);
        }
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------- ramix

double pair_time(const rmx_table_collection_t &tc, rmx_id_t a, rmx_id_t b) {
    rmx_test::NaiveTree t = rmx_test::naive_tree_at(&tc, 0.0, 1, {});
    std::vector<rmx_id_t> up;
    for (rmx_id_t u = a; u != RMX_NULL; u = t.parent[static_cast<size_t>(u)]) {
        up.push_back(u);
    }
    for (rmx_id_t v = b; v != RMX_NULL; v = t.parent[static_cast<size_t>(v)]) {
        if (std::find(up.begin(), up.end(), v) != up.end()) {
            return tc.nodes.time[v];
        }
    }
    return NAN;
}

std::vector<Replicate> run_ramix(const Model &m, const sim::Demography &model, size_t n) {
    std::vector<Replicate> out;
    std::vector<rmx_id_t> samples(n);
    for (size_t j = 0; j < n; j++) {
        // Relies on the samples being nodes 0 to n - 1 in group order, which is also what makes
        // m.between a valid node id.
        samples[j] = static_cast<rmx_id_t>(j);
    }
    for (int k = 0; k < kReplicates; k++) {
        sim::CoalescentParams p;
        p.sequence_length = kLength;
        p.recombination_rate = kRate;
        p.mutation_rate = kRate;
        // Seeds run from 1 to 1000, giving each replicate its own repeatable stream.
        p.seed = static_cast<uint64_t>(k) + 1;
        rmx_test::Collection t;
        std::string error;
        int ret = sim::coalescent(p, model, m.samples, t.get(), &error);
        EXPECT_EQ(ret, 0) << error;
        if (ret != 0) {
            // Leaves the result short, which the test's size check then reports.
            break;
        }
        Replicate r;
        r.within = pair_time(t.tc, 0, 1);
        if (m.between > 0) {
            r.between = pair_time(t.tc, 0, static_cast<rmx_id_t>(m.between));
        }
        r.segsites = static_cast<double>(t.tc.sites.num_rows);
        if (r.segsites > 0) {
            std::vector<std::vector<int>> haps(n);
            for (const rmx_test::NaiveVariant &v :
                 rmx_test::naive_variants(t.get(), samples, true)) {
                for (size_t j = 0; j < n; j++) {
                    // Variants come site by site, while hudson_fst wants one row per sample, so
                    // each site is spread across the rows.
                    haps[j].push_back(v.genotypes[j]);
                }
            }
            r.fst = hudson_fst(haps, m.between);
        }
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------- two-sample checks

// The Kolmogorov-Smirnov two-sample p-value (asymptotic, with the usual small-sample
// correction of the statistic).
double ks_p_value(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    size_t i = 0, j = 0;
    double d = 0;
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    while (i < a.size() && j < b.size()) {
        double x = std::min(a[i], b[j]);
        // Both samples step past every copy of x before the gap is measured; otherwise ties,
        // common in counts of segregating sites, would look like differences. For {1, 2} and {1,
        // 3} the gap is 0 after x = 1 and 0.5 after x = 2. Once one sample is used up its fraction
        // is 1 and the gap can only shrink, so the loop may stop.
        while (i < a.size() && a[i] == x) {
            i++;
        }
        while (j < b.size() && b[j] == x) {
            j++;
        }
        d = std::max(d, std::fabs(static_cast<double>(i) / na - static_cast<double>(j) / nb));
    }
    const double en = std::sqrt(na * nb / (na + nb));
    // With 1000 values on each side en is about 22.36, so a gap of 0.05 gives lambda near 1.12 and
    // p near 0.16. The 1% limit is reached at a gap of about 0.072.
    const double lambda = (en + 0.12 + 0.11 / en) * d;
    double p = 0;
    for (int k = 1; k <= 100; k++) {
        p += 2 * ((k % 2) ? 1 : -1) * std::exp(-2 * lambda * lambda * k * k);
    }
    return std::min(1.0, std::max(0.0, p));
}

// Prints both means with their standard errors, then checks the means and the distributions
// separately. Standard errors of 3 and 4 combine to 5, allowing the means to differ by less than
// 15. An empty column gives NAN means, which fail the first check.
void compare(const char *what, const std::vector<double> &a, const std::vector<double> &b) {
    auto stats = [](const std::vector<double> &v) {
        double s = 0, s2 = 0;
        for (double x : v) {
            s += x;
            s2 += x * x;
        }
        double n = static_cast<double>(v.size());
        double mean = s / n;
        return std::make_pair(mean, std::sqrt((s2 / n - mean * mean) / n));
    };
    auto [ma, sa] = stats(a);
    auto [mb, sb] = stats(b);
    double p = ks_p_value(a, b);
    std::printf("  %-22s ramix %12.4f +- %9.4f   scrm %12.4f +- %9.4f   KS p %.3f\n", what, ma, sa,
                mb, sb, p);
    EXPECT_LT(std::fabs(ma - mb), 3 * std::sqrt(sa * sa + sb * sb)) << what;
    EXPECT_GT(p, 0.01) << what;
}

bool have_scrm() {
    // The shell's "command -v" exits with 0 only when it finds scrm.
    return std::system("command -v scrm >/dev/null 2>&1") == 0;
}

TEST(AgainstScrm, ThreeModels) {
    if (!have_scrm()) {
        GTEST_SKIP() << "scrm is not installed";
    }
    for (const Model &m : models()) {
        sim::Demography model;
        std::string error;
        ASSERT_EQ(sim::parse_demes(m.yaml, std::strlen(m.yaml), m.name, &model, &error), 0)
            << error;
        size_t n = 0;
        for (const auto &g : m.samples) {
            n += g.count;
        }
        std::vector<Replicate> ours = run_ramix(m, model, n);
        std::vector<Replicate> theirs = run_scrm(m, n);
        // The run functions record failures but still return what they have, so a short result
        // must stop the test here, before partial samples are compared. A failed check inside
        // compare, by contrast, lets the remaining models run.
        ASSERT_EQ(ours.size(), static_cast<size_t>(kReplicates));
        ASSERT_EQ(theirs.size(), static_cast<size_t>(kReplicates)) << m.scrm_args;
        std::printf("%s (%d replicates)\n", m.name, kReplicates);
        // Extracts one field across the replicates without its NAN values. The two columns may
        // therefore differ in length, which compare allows by using each one's own size.
        auto column = [](const std::vector<Replicate> &v, double Replicate::*field) {
            std::vector<double> out;
            for (const Replicate &r : v) {
                if (!std::isnan(r.*field)) {
                    out.push_back(r.*field);
                }
            }
            return out;
        };
        compare("within (generations)", column(ours, &Replicate::within),
                column(theirs, &Replicate::within));
        // With a single deme, between is still its default 0 and every fst is NAN, so there is
        // nothing to compare.
        if (m.between > 0) {
            compare("between (generations)", column(ours, &Replicate::between),
                    column(theirs, &Replicate::between));
            compare("Fst", column(ours, &Replicate::fst), column(theirs, &Replicate::fst));
        }
        compare("segregating sites", column(ours, &Replicate::segsites),
                column(theirs, &Replicate::segsites));
    }
}

} // namespace
