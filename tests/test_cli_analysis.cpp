// `ramix stats` and `ramix newick` print what the library computes: the tool runs on a
// simulated file and its table is compared with the C functions called here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <ramix/newick.h>
#include <ramix/trees.h>

#include "support/owned_tables.h"
#include "support/run_command.h"
#include "support/scratch_files.h"
#include "sim/simulator.h"

namespace {

using Output = rmx_test::CommandOutput;

// Only the exit status and the normal output come back. Tests that check a refusal's message call
// run_command themselves with Stderr::KEEP.
Output run(const std::string &command) {
    return rmx_test::run_command(command, rmx_test::Stderr::DISCARD);
}

// The rows of a TSV table with a header line, as numbers (NaN allowed).
std::vector<std::vector<double>> table(const std::string &text, std::string *header) {
    // Empty output leaves the header empty and gives no rows, so callers assert the row count
    // before they index into the result.
    std::istringstream in(text);
    std::string line;
    std::getline(in, *header);
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            // strtod turns text that is no number into 0 and reads "NaN" as NaN. A column of names
            // would therefore come out as zeros, which is why the long divergence-matrix table is
            // not read through this function.
            row.push_back(std::strtod(field.c_str(), nullptr));
        }
        rows.push_back(row);
    }
    return rows;
}

// The table `ramix stats FILE ARGS [--sets SETS]` prints: its column names and rows.
struct Table {
    // The exit status is handed over unchecked, so each caller asserts it before it trusts names
    // and rows.
    int status;
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
};

Table stats_table(const std::string &path, const std::string &args, const char *sets) {
    // The path is relative, so the tests must run in the directory that holds the tool, the same
    // place SetUp looks for it.
    std::string command = "./ramix stats " + path + " " + args;
    if (sets != nullptr) {
        // The single quotes keep the shell from taking the ';' between two sets as the end of the
        // command.
        command += std::string(" --sets '") + sets + "'";
    }
    const Output out = run(command);
    Table t{out.status, {}, {}};
    std::string header;
    t.rows = table(out.text, &header);
    std::istringstream fields(header);
    // The first two names are the window's start and end, so the column of set k is names[2 + k],
    // just as its value is rows[r][2 + k].
    for (std::string f; std::getline(fields, f, '\t');) {
        t.names.push_back(f);
    }
    return t;
}

// Sample sets as --sets gives them (null: the tool's default) and as the library takes them,
// with the first column names the tool should print for them.
struct SetCase {
    const char *sets;
    // sizes cuts ids into consecutive sets, so the sizes must add up to ids.size(). With sizes {4,
    // 3} the first four ids are one set and the next three the other.
    std::vector<rmx_size_t> sizes;
    std::vector<rmx_id_t> ids;
    // Only a prefix of the column names needs to be listed here; the full number of columns is
    // checked separately.
    std::vector<std::string> first_columns;
};

// Each test gets its own simulated data twice over: as the file path_ that the tool reads and as
// ts_ for the direct library calls. Both come from the same tables, so any difference in the
// numbers comes from the computation or the printing.
class CliAnalysis : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping leaves SetUp early, yet gtest still runs TearDown. That is why TearDown looks
        // at loaded_ and path_ before it releases anything.
        if (access("./ramix", X_OK) != 0) {
            GTEST_SKIP() << "the tool is not built next to the tests";
        }
        sim::CoalescentParams p;
        p.num_samples = 20;
        // Other tests have this length written into them: the expected breakpoints end at 50000
        // and the error messages quote it. The 20 samples are likewise spelled out as ids 0 to 19,
        // so changing either value means changing those tests.
        p.sequence_length = 5e4;
        p.population_size = 1e4;
        p.recombination_rate = 1e-8;
        p.seed = 5;
        rmx_table_collection_t tables;
        ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
        ASSERT_EQ(sim::coalescent(p, &tables), 0);
        ASSERT_EQ(sim::mutate(&tables, 2e-8, 6, false), 0);
        char name[] = "/tmp/ramix_cli_analysis_XXXXXX";
        // mkstemp creates the file and writes the unique name back into the array. The descriptor
        // is not needed, as the dump below goes by path.
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        // The path is stored as soon as the file exists, so TearDown removes it even if a later
        // assertion ends SetUp.
        path_ = name;
        // The index is built before the dump and before ts_ is set up, so the file and the tree
        // sequence both start from indexed tables.
        ASSERT_EQ(rmx_table_collection_build_index(&tables, 0), 0);
        ASSERT_EQ(rmx_table_collection_dump(&tables, path_.c_str(), 0), 0);
        ASSERT_EQ(rmx_treeseq_init(&ts_, &tables, 0), 0);
        rmx_table_collection_free(&tables);
        // Set last, so that TearDown frees ts_ only after rmx_treeseq_init has succeeded.
        loaded_ = true;
    }
    void TearDown() override {
        if (loaded_) {
            rmx_treeseq_free(&ts_);
        }
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    // The breakpoints of --windows ARG: a number of equal windows, or "trees".
    std::vector<double> windows(const std::string &arg) const {
        if (arg == "trees") {
            // A sequence of num_trees trees has one breakpoint more than trees, hence the + 1: the
            // last one closes the last window.
            return std::vector<double>(ts_.breakpoints, ts_.breakpoints + ts_.num_trees + 1);
        }
        return windows(std::stoi(arg));
    }
    std::vector<double> windows(int n) const {
        const double L = ts_.tables->sequence_length;
        std::vector<double> w(static_cast<size_t>(n) + 1);
        for (int j = 0; j <= n; j++) {
            // The tests compare these breakpoints with the tool's by exact equality, so the order
            // of the arithmetic matters: L / n * j can differ from L * j / n in the last bit. For
            // L = 50000 and n = 4 the values are 0, 12500, 25000, 37500 and 50000.
            w[static_cast<size_t>(j)] = L * j / n;
        }
        // Pins the end to the sequence length itself, whatever rounding the division may have
        // left.
        w.back() = L;
        return w;
    }

    rmx_treeseq_t ts_{};
    bool loaded_ = false;
    std::string path_;
};

TEST_F(CliAnalysis, StatsPrintTheLibraryValuesWhateverTheThreads) {
    const auto w = windows(7);
    const std::vector<rmx_id_t> ids = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // ids holds both sets end to end, so these sizes make the sets 0-9 and 10-19, matching the
    // --sets argument given to the tool.
    const rmx_size_t sizes[] = {10, 10};
    const rmx_id_t pair[] = {0, 1};
    // Results are stored window by window: pi and seg hold 7 windows of 2 sets, with set k of
    // window r at r * 2 + k, while div holds one value per window for the single pair.
    std::vector<double> pi(14), div(7), seg(14);
    for (rmx_flags_t mode : {RMX_STAT_SITE, RMX_STAT_BRANCH}) {
        // Span normalisation is asked for here because the tool applies it unless it is given
        // --no-span-normalise.
        const rmx_flags_t o = mode | RMX_STAT_SPAN_NORMALISE;
        ASSERT_EQ(rmx_treeseq_diversity(&ts_, 2, sizes, ids.data(), 7, w.data(), o, pi.data()), 0);
        ASSERT_EQ(
            rmx_treeseq_divergence(&ts_, 2, sizes, ids.data(), 1, pair, 7, w.data(), o, div.data()),
            0);
        const std::string mode_arg = mode == RMX_STAT_SITE ? "site" : "branch";
        // Neither 2 nor 5 divides the 7 windows evenly, so the thread counts also cover uneven
        // shares. The expected numbers are computed once, outside this loop, and must hold for
        // each count.
        for (const char *threads : {"1", "2", "5"}) {
            const std::string base = "./ramix stats " + path_ + " --windows 7 --sets '0-9;10-19' " +
                                     "--mode " + mode_arg + " --threads " + threads + " ";
            // The statistic's name comes after the options here and before them in the other
            // tests, so both orders are exercised.
            Output d = run(base + "diversity");
            ASSERT_EQ(d.status, 0) << base;
            std::string header;
            auto rows = table(d.text, &header);
            EXPECT_EQ(header, "start\tend\tset0\tset1");
            ASSERT_EQ(rows.size(), 7u);
            Output v = run(base + "divergence");
            ASSERT_EQ(v.status, 0);
            auto vrows = table(v.text, &header);
            EXPECT_EQ(header, "start\tend\tset0:set1");
            for (size_t r = 0; r < 7; r++) {
                // Exact equality means the tool has to print enough digits for strtod to get the
                // same double back.
                EXPECT_EQ(rows[r][0], w[r]);
                EXPECT_EQ(rows[r][1], w[r + 1]);
                for (size_t k = 0; k < 2; k++) {
                    // The tolerance is relative, so an expected value of 0 must be matched
                    // exactly.
                    EXPECT_NEAR(rows[r][2 + k], pi[r * 2 + k], 1e-12 * std::fabs(pi[r * 2 + k]))
                        << mode_arg << " threads " << threads;
                }
                EXPECT_NEAR(vrows[r][2], div[r], 1e-12 * std::fabs(div[r]));
            }
        }
    }
    // Tajima's D and Fst from their parts, computed by the tool.
    ASSERT_EQ(rmx_treeseq_diversity(&ts_, 2, sizes, ids.data(), 7, w.data(), 0, pi.data()), 0);
    // These three calls leave span normalisation out. Tajima's D needs the plain count of
    // segregating sites, since S enters as S * (S - 1) and would not scale with the window's
    // length; in Fst the length cancels between numerator and denominator.
    ASSERT_EQ(rmx_treeseq_segregating_sites(&ts_, 2, sizes, ids.data(), 7, w.data(), 0, seg.data()),
              0);
    ASSERT_EQ(
        rmx_treeseq_divergence(&ts_, 2, sizes, ids.data(), 1, pair, 7, w.data(), 0, div.data()), 0);
    std::string header;
    auto fst =
        table(run("./ramix stats " + path_ + " fst --windows 7 --sets '0-9;10-19'").text, &header);
    auto td = table(
        run("./ramix stats " + path_ + " tajimas-d --windows 7 --sets '0-9;10-19'").text, &header);
    ASSERT_EQ(fst.size(), 7u);
    ASSERT_EQ(td.size(), 7u);
    // a1 and a2 are the sums of 1/i and 1/i² for i from 1 to n - 1, here 9 terms because each set
    // has n = 10 samples. They come to about 2.829 and 1.540.
    double a1 = 0, a2 = 0;
    for (int i = 1; i < 10; i++) {
        a1 += 1.0 / i;
        a2 += 1.0 / (i * i);
    }
    // The usual constants of Tajima's D for n = 10: b1 = 11/27, about 0.407, and b2 = 226/810,
    // about 0.279. From these c1 is about 0.054 and c2 about 0.047.
    const double n = 10, b1 = (n + 1) / (3 * (n - 1)), b2 = 2 * (n * n + n + 3) / (9 * n * (n - 1));
    const double c1 = b1 - 1 / a1, c2 = b2 - (n + 2) / (a1 * n) + a2 / (a1 * a1);
    for (size_t r = 0; r < 7; r++) {
        // Fst is one minus the mean diversity within the two sets over the divergence between
        // them. Diversities of 2 and 4 with a divergence of 6 would give 1 - 3/6 = 0.5.
        const double want_fst = 1 - (pi[2 * r] + pi[2 * r + 1]) / 2 / div[r];
        // The small absolute term covers values near 0, where the subtraction from 1 cancels
        // digits and a purely relative bound would be too tight.
        EXPECT_NEAR(fst[r][2], want_fst, 1e-12 * std::fabs(want_fst) + 1e-15);
        const double S = seg[2 * r], P = pi[2 * r];
        const double want_d =
            (P - S / a1) / std::sqrt(c1 / a1 * S + c2 / (a1 * a1 + a2) * S * (S - 1));
        // Without segregating sites both the numerator and the root are 0, so D is 0/0. The NaN
        // needs its own check because EXPECT_NEAR fails on it.
        if (S == 0) {
            EXPECT_TRUE(std::isnan(td[r][2]));
        } else {
            EXPECT_NEAR(td[r][2], want_d, 1e-12 * std::fabs(want_d) + 1e-15);
        }
    }
}

// The spectrum's table: one column per cell in the library's order, named by the copies in
// each set, and the library's numbers in every mode, folding, window choice and thread count.
TEST_F(CliAnalysis, AfsPrintsTheLibrarySpectrum) {
    // Without --sets the tool takes all samples as one set. The second case mixes a range with ids
    // out of order, and its fifth column "1,0" shows that the last set's count runs fastest.
    const SetCase set_cases[] = {
        {nullptr,
         {20},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {"0", "1", "2"}},
        {"0-3;9,4,12", {4, 3}, {0, 1, 2, 3, 9, 4, 12}, {"0,0", "0,1", "0,2", "0,3", "1,0"}},
    };
    for (const auto &c : set_cases) {
        // A set of n samples can carry 0 to n copies, so it adds a factor of n + 1. One set of 20
        // gives 21 cells, and sets of 4 and 3 give 5 * 4 = 20.
        rmx_size_t cells = 1;
        for (rmx_size_t n : c.sizes) {
            cells *= n + 1;
        }
        for (const char *mode : {"site", "branch"}) {
            for (const char *window_arg : {"5", "trees"}) {
                const auto w = windows(window_arg);
                const rmx_size_t nw = w.size() - 1;
                // Folding changes the values but not the shape: the same number of columns is
                // expected with and without --polarised.
                for (bool polarised : {false, true}) {
                    const rmx_flags_t options =
                        (std::string(mode) == "site" ? RMX_STAT_SITE : RMX_STAT_BRANCH) |
                        (polarised ? RMX_STAT_POLARISED : 0) | RMX_STAT_SPAN_NORMALISE;
                    std::vector<double> want(nw * cells);
                    ASSERT_EQ(rmx_treeseq_allele_frequency_spectrum(
                                  &ts_, c.sizes.size(), c.sizes.data(), c.ids.data(), nw, w.data(),
                                  1, nullptr, options, want.data()),
                              0);
                    for (const char *threads : {"1", "3"}) {
                        const std::string args = std::string("afs --windows ") + window_arg +
                                                 " --mode " + mode + " --threads " + threads +
                                                 (polarised ? " --polarised" : "");
                        SCOPED_TRACE(args);
                        const Table t = stats_table(path_, args, c.sets);
                        ASSERT_EQ(t.status, 0);
                        const auto &names = t.names;
                        const auto &rows = t.rows;
                        // This and the row checks below are assertions because the loops index by
                        // these sizes; a short table must stop the test instead of being read past
                        // its end.
                        ASSERT_EQ(names.size(), 2 + cells);
                        for (size_t k = 0; k < c.first_columns.size(); k++) {
                            EXPECT_EQ(names[2 + k], c.first_columns[k]);
                        }
                        ASSERT_EQ(rows.size(), nw);
                        for (size_t r = 0; r < nw; r++) {
                            ASSERT_EQ(rows[r].size(), 2 + cells);
                            EXPECT_EQ(rows[r][0], w[r]);
                            EXPECT_EQ(rows[r][1], w[r + 1]);
                            for (size_t k = 0; k < cells; k++) {
                                const double x = want[r * cells + k];
                                EXPECT_NEAR(rows[r][2 + k], x, 1e-12 * std::fabs(x))
                                    << "window " << r << " cell " << k;
                            }
                        }
                    }
                }
            }
        }
    }
    // Totals per window without span normalisation: a site-mode spectrum adds up to the
    // number of variable sites, each whole.
    std::string header;
    // With no window option the whole sequence is one window, hence the single row. The sum starts
    // at column 2 to leave out start and end, and a site that added two to the spectrum, or
    // nothing, would upset the total.
    const auto rows =
        table(run("./ramix stats " + path_ + " afs --polarised --no-span-normalise").text, &header);
    ASSERT_EQ(rows.size(), 1u);
    double total = 0;
    for (size_t k = 2; k < rows[0].size(); k++) {
        EXPECT_EQ(rows[0][k], std::floor(rows[0][k]));
        total += rows[0][k];
    }
    EXPECT_EQ(total, static_cast<double>(ts_.tables->sites.num_rows));
}

// Long format, one row per window and ordered pair of sets with the library's numbers; by
// default every sample is a set of its own.
TEST_F(CliAnalysis, DivergenceMatrixPrintsEveryPairInLongFormat) {
    std::vector<rmx_id_t> samples(ts_.samples, ts_.samples + ts_.num_samples);
    std::vector<std::string> sample_names;
    for (rmx_id_t u : samples) {
        sample_names.push_back("n" + std::to_string(u));
    }
    const struct {
        const char *sets;
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> ids;
        std::vector<std::string> names;
    } set_cases[] = {
        {nullptr, std::vector<rmx_size_t>(samples.size(), 1), samples, sample_names},
        {"0-3;9,4,12;19", {4, 3, 1}, {0, 1, 2, 3, 9, 4, 12, 19}, {"set0", "set1", "set2"}},
    };
    for (const auto &c : set_cases) {
        // K is the number of sets, so each window takes K * K rows, including a set paired with
        // itself and both orders of a pair.
        const rmx_size_t K = c.sizes.size();
        for (const char *mode : {"site", "branch"}) {
            for (const char *window_arg : {"4", "trees"}) {
                const auto w = windows(window_arg);
                const rmx_size_t nw = w.size() - 1;
                const rmx_flags_t options =
                    (std::string(mode) == "site" ? RMX_STAT_SITE : RMX_STAT_BRANCH) |
                    RMX_STAT_SPAN_NORMALISE;
                std::vector<double> want(nw * K * K);
                ASSERT_EQ(rmx_treeseq_divergence_matrix(&ts_, K, c.sizes.data(), c.ids.data(), nw,
                                                        w.data(), options, want.data()),
                          0);
                for (const char *threads : {"1", "3"}) {
                    // The command is built here and its output read line by line because set_a and
                    // set_b are names, which table() would turn into numbers.
                    std::string command = "./ramix stats " + path_ +
                                          " divergence-matrix --windows " + window_arg +
                                          " --mode " + mode + " --threads " + threads;
                    if (c.sets != nullptr) {
                        command += std::string(" --sets '") + c.sets + "'";
                    }
                    SCOPED_TRACE(command);
                    const Output out = run(command);
                    ASSERT_EQ(out.status, 0);
                    std::istringstream in(out.text);
                    std::string line;
                    std::getline(in, line);
                    EXPECT_EQ(line, "start\tend\tset_a\tset_b\tvalue");
                    for (size_t r = 0; r < nw; r++) {
                        for (size_t i = 0; i < K; i++) {
                            for (size_t j = 0; j < K; j++) {
                                // A missing row has to stop the test here, or the previous line
                                // would be compared again.
                                ASSERT_TRUE(std::getline(in, line));
                                std::istringstream fields(line);
                                double start = 0, end = 0, value = 0;
                                std::string a, b;
                                fields >> start >> end >> a >> b >> value;
                                EXPECT_EQ(start, w[r]);
                                EXPECT_EQ(end, w[r + 1]);
                                EXPECT_EQ(a, c.names[i]);
                                EXPECT_EQ(b, c.names[j]);
                                // The matrices lie one after another, row by row. With K = 3,
                                // window 1, i = 2 and j = 0 the index is (1 * 3 + 2) * 3 + 0 = 15.
                                const double x = want[(r * K + i) * K + j];
                                EXPECT_NEAR(value, x, 1e-12 * std::fabs(x))
                                    << "window " << r << " cell " << i << "," << j;
                            }
                        }
                    }
                    // Together with the loops above this fixes the number of rows at exactly nw *
                    // K * K.
                    EXPECT_FALSE(std::getline(in, line)) << "extra row " << line;
                }
            }
        }
    }
}

// Every way of asking for windows gives the breakpoints it names, and the values are the
// library's at those breakpoints.
TEST_F(CliAnalysis, WindowsBySizeByFileOrCountInAnyNumberForm) {
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    auto write = [&](const char *name, const char *text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool gets to read it. Writing to the same name again replaces the
        // contents.
        std::ofstream(dir.file(name)) << text;
        return dir.file(name);
    };
    // A size that does not divide the length leaves a shorter last window, as 45000 to 50000 does
    // for 15000, and a size beyond the length gives one window. A file of cut points may leave out
    // 0 and the end, while one with chromosome columns states both ends of each window.
    const struct {
        std::string args;
        std::vector<double> want;
    } cases[] = {
        {"--window-size 15000", {0, 15000, 30000, 45000, 50000}},
        {"--window-size 15k", {0, 15000, 30000, 45000, 50000}},
        {"--window-size 1.5e4", {0, 15000, 30000, 45000, 50000}},
        {"--window-size=25000", {0, 25000, 50000}},
        {"--window-size 1e6", {0, 50000}},
        {"--windows 1e1", windows(10)},
        {"--windows 2", {0, 25000, 50000}},
        {"--windows-file " + write("cuts", "10000\n25000\n"), {0, 10000, 25000, 50000}},
        {"--windows-file " + write("ends", "# cut points\n0\n12.5k\n\n50000\n"), {0, 12500, 50000}},
        {"--windows-file " + write("bed", "track name=w\nchr1\t0\t20000\tx\nchr1 20000 50000\n"),
         {0, 20000, 50000}},
    };
    const std::vector<rmx_id_t> samples(ts_.samples, ts_.samples + ts_.num_samples);
    const rmx_size_t n = samples.size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Table t = stats_table(path_, "diversity " + c.args, nullptr);
        ASSERT_EQ(t.status, 0);
        const rmx_size_t nw = c.want.size() - 1;
        std::vector<double> want(nw);
        // The tool is run without sets, so the library gets one set holding all samples.
        ASSERT_EQ(rmx_treeseq_diversity(&ts_, 1, &n, samples.data(), nw, c.want.data(),
                                        RMX_STAT_SPAN_NORMALISE, want.data()),
                  0);
        ASSERT_EQ(t.rows.size(), nw);
        for (size_t r = 0; r < nw; r++) {
            EXPECT_EQ(t.rows[r][0], c.want[r]);
            EXPECT_EQ(t.rows[r][1], c.want[r + 1]);
            EXPECT_NEAR(t.rows[r][2], want[r], 1e-12 * std::fabs(want[r]));
        }
    }
    // Files that do not tile the genome, or are not windows at all, are refused with the line.
    const struct {
        const char *text;
        // Looked for as a substring. The number between the colons is the line in the windows
        // file, counted from 1.
        const char *message;
    } bad[] = {
        {"20000\n10000\n", ":2: breakpoints must increase"},
        {"10000\n60000\n", ":2: position 60000 is beyond the sequence length 50000"},
        {"chr1 0 20000\nchr1 25000 50000\n", ":2: windows must tile the genome"},
        {"chr1 0 20000\nchr2 20000 50000\n", ":2: a second chromosome 'chr2'"},
        {"chr1 0 20000\n", "the windows end at 20000, short of the sequence length 50000"},
        {"chr1 5 20000\n", ":1: windows must tile the genome from 0"},
        {"ten\n", ":1: expected one breakpoint per line"},
        {"chr1 0 20000\n30000\n", ":2: expected 'chrom start end'"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        const std::string file = write("bad", b.text);
        // The message is what is being tested, so the error output is kept this time.
        const Output out = rmx_test::run_command(
            "./ramix stats " + path_ + " diversity --windows-file " + file, rmx_test::Stderr::KEEP);
        EXPECT_EQ(out.status, 1);
        EXPECT_NE(out.text.find("ramix stats: " + file), std::string::npos) << out.text;
        EXPECT_NE(out.text.find(b.message), std::string::npos) << out.text;
    }
}

// Sets named in a file or by the file's populations carry their names into the header, and
// the values are the library's for the same members.
TEST_F(CliAnalysis, SetsFromAFileOrThePopulationsAreNamed) {
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string sets = dir.file("sets.tsv");
    // Samples may be written as a bare id or with an "n" in front, and columns may be split by a
    // tab or a space. Sets are expected in the order in which they first appear: popA, popB, popC.
    std::ofstream(sets) << "# sample\tset\n0\tpopA\nn5 popB\n1\tpopA\n7\tpopB\n\n19 popC\n";
    // The same genealogy with its samples spread over five populations, named in JSON
    // metadata or not.
    rmx_test::Collection tc;
    // The changes below are made to a copy, so ts_ and the file at path_ stay as SetUp made them.
    ASSERT_EQ(tc.copy_from(*ts_.tables), 0);
    rmx_population_table_clear(&tc.get()->populations);
    for (const char *meta :
         {"{\"name\": \"west\", \"description\": \"a b\"}", "{\"id\":3,\"name\":\"east\"}",
          "{\"info\": {\"name\": \"inner\"}, \"note\": \"name\", \"name\" : \"north\"}",
          "{\"name\": \"two words\"}", ""}) {
        // The rows get ids 0 to 4 in this order, which is where the expected pop3 and pop4 come
        // from: row 3 has a name of two words and row 4 has empty metadata.
        ASSERT_GE(rmx_population_table_add_row(&tc.get()->populations, meta, std::strlen(meta)), 0);
    }
    std::vector<std::vector<rmx_id_t>> by_population(5);
    for (rmx_size_t u = 0; u < tc.get()->nodes.num_rows; u++) {
        // Sample u goes to population u % 5, so node 7 lands in population 2. Other nodes are set
        // to 0, because the rows their old values referred to were cleared above.
        const rmx_id_t p =
            (tc.get()->nodes.flags[u] & RMX_NODE_IS_SAMPLE) != 0 ? static_cast<rmx_id_t>(u % 5) : 0;
        tc.get()->nodes.population[u] = p;
        if ((tc.get()->nodes.flags[u] & RMX_NODE_IS_SAMPLE) != 0) {
            by_population[static_cast<size_t>(p)].push_back(static_cast<rmx_id_t>(u));
        }
    }
    // Two individuals of two sample nodes each, as the VCF columns ind0 and ind1.
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(rmx_individual_table_add_row(&tc.get()->individuals, 0, nullptr, 0, nullptr, 0,
                                               nullptr, 0),
                  k);
    }
    for (rmx_id_t u : {0, 1}) {
        tc.get()->nodes.individual[u] = 0;
    }
    for (rmx_id_t u : {2, 3}) {
        tc.get()->nodes.individual[u] = 1;
    }
    const std::string by_individual = dir.file("individuals.tsv");
    // An individual's name stands for all its nodes, and members keep the file's order: ind1
    // brings 2 and 3 before ind0 brings 0 and 1, so x is {2, 3, 0, 1}.
    std::ofstream(by_individual) << "ind1 x\nnode6 y\nind0 x\n8 y\n";
    const std::string pops = dir.file("pops.trees");
    ASSERT_EQ(rmx_table_collection_dump(tc.get(), pops.c_str(), 0), 0);
    rmx_test::TreeSeq pops_ts;
    ASSERT_EQ(rmx_treeseq_load(pops_ts.get(), pops.c_str(), 0), 0);

    const struct {
        std::string file, args;
        std::vector<std::string> names;
        std::vector<std::vector<rmx_id_t>> members;
    } cases[] = {
        {path_, "--sets-file " + sets, {"popA", "popB", "popC"}, {{0, 1}, {5, 7}, {19}}},
        // Only a top-level "name" that is one word names a set; otherwise pop<id>.
        {pops, "--sets-by population", {"west", "east", "north", "pop3", "pop4"}, by_population},
        {pops, "--sets-file " + by_individual, {"x", "y"}, {{2, 3, 0, 1}, {6, 8}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<rmx_size_t> sizes;
        std::vector<rmx_id_t> ids;
        for (const auto &m : c.members) {
            sizes.push_back(m.size());
            ids.insert(ids.end(), m.begin(), m.end());
        }
        const auto w = windows(3);
        std::vector<double> want(3 * sizes.size());
        // pops_ts serves for the cases that read path_ as well: the two files differ only in
        // populations and individuals, which leave the genealogy and the sites, and so the
        // diversity, unchanged.
        ASSERT_EQ(rmx_treeseq_diversity(pops_ts.get(), sizes.size(), sizes.data(), ids.data(), 3,
                                        w.data(), RMX_STAT_SPAN_NORMALISE, want.data()),
                  0);
        const Table t = stats_table(c.file, "diversity --windows 3 " + c.args, nullptr);
        ASSERT_EQ(t.status, 0);
        ASSERT_EQ(t.names.size(), 2 + c.names.size());
        for (size_t k = 0; k < c.names.size(); k++) {
            EXPECT_EQ(t.names[2 + k], c.names[k]);
        }
        ASSERT_EQ(t.rows.size(), 3u);
        for (size_t r = 0; r < 3; r++) {
            for (size_t k = 0; k < sizes.size(); k++) {
                // A set of one sample has no pairs: NaN, as the library says.
                const double x = want[r * sizes.size() + k];
                if (std::isnan(x)) {
                    EXPECT_TRUE(std::isnan(t.rows[r][2 + k]));
                } else {
                    EXPECT_NEAR(t.rows[r][2 + k], x, 1e-12 * std::fabs(x));
                }
            }
        }
        // NaN is spelled as R and pandas read it.
        if (c.members.size() > 2 && c.members[2].size() == 1) {
            // This applies to the first case, whose third set popC has the single sample 19. It is
            // the last column, so its NaN must stand between a tab and the end of the line. The
            // size test comes first because the last case has only two sets.
            const Output raw = run("./ramix stats " + c.file + " diversity " + c.args);
            EXPECT_NE(raw.text.find("\tNaN\n"), std::string::npos) << raw.text;
            EXPECT_EQ(raw.text.find("nan"), std::string::npos) << raw.text;
        }
        // Pairs are named by their sets too.
        const Table d = stats_table(c.file, "divergence " + c.args, nullptr);
        ASSERT_EQ(d.status, 0);
        // No pairs are passed to the tool, and the first column it prints must be the first set
        // against the second.
        EXPECT_EQ(d.names[2], c.names[0] + ":" + c.names[1]);
    }
    // Names that are no sample, and samples named twice, are refused with the line.
    const struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"0 a\nind7 a\n", ":2: ind7: "},
        {"0 a\nx12 a\n", ":2: expected 'sample set'"},
        {"0 a\n99999 a\n", ":2: node 99999 is not in"},
        {"0 a b\n", ":1: expected 'sample set' (two columns)"},
        {"# nothing\n", "no sample sets in the file"},
        {"ind0 a\n1 a\n", "node 1 is listed twice in sample set a"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        // Overwrites the file the first case above was read from, so this loop has to come after
        // those cases.
        std::ofstream(sets) << b.text;
        // This input has the individuals that the bad files refer to: ind0 covers nodes 0 and 1,
        // so listing node 1 again is a repeat, and ind7 does not exist.
        const Output out = rmx_test::run_command(
            "./ramix stats " + pops + " diversity --sets-file " + sets, rmx_test::Stderr::KEEP);
        EXPECT_EQ(out.status, 1);
        EXPECT_NE(out.text.find(b.message), std::string::npos) << out.text;
        EXPECT_NE(out.text.find("ramix stats: "), std::string::npos) << out.text;
    }
}

TEST_F(CliAnalysis, StatsRefuseWhatTheyCannotDo) {
    const std::string base = "./ramix stats " + path_ + " ";
    const struct {
        std::string args;
        // Status 2 goes with a command line that cannot be carried out as written, such as an
        // unknown mode, a malformed number or options that exclude each other. Status 1 goes with
        // samples that do not exist or are repeated, and with files that cannot be opened.
        int status;
    } cases[] = {
        {"heterozygosity", 2},
        {"divergence", 2},
        {"diversity --mode node", 2},
        {"tajimas-d --mode branch", 2},
        {"diversity --windows 0", 2},
        {"diversity --sets '0-3;'", 2},
        {"diversity --sets '5-2'", 2},
        {"diversity --sets '0,0'", 1},
        {"diversity --sets '0-99'", 1},
        {"diversity --threads x", 2},
        {"afs --mode node", 2},
        {"diversity --polarised", 2},
        {"afs --sets '0,0'", 1},
        {"divergence-matrix --sets '0-3;3-5'", 1},
        {"divergence-matrix --mode node", 2},
        {"divergence-matrix --polarised", 2},
        // 21^7 cells: refused before anything is allocated.
        {"afs --sets '0-19;0-19;0-19;0-19;0-19;0-19;0-19'", 2},
        // Nodes that do not exist and a sample repeated: refused before the spectrum's
        // columns are named.
        {"afs --sets 3-40000000", 1},
        {"afs --sets 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 1},
        {"diversity --sets 5-2000000000000", 1},
        {"diversity --window-size 0", 2},
        {"diversity --window-size -5", 2},
        {"diversity --window-size 1e-5", 2},
        {"diversity --windows 2 --window-size 10", 2},
        {"diversity --windows 1e9", 2},
        {"diversity --windows 2.5", 2},
        {"diversity --windows 0x10", 2},
        {"diversity --windows-file /nonexistent/w", 1},
        {"diversity --sets-file /nonexistent/s", 1},
        {"diversity --sets 0 --sets-by population", 2},
        {"diversity --sets-by colour", 2},
        {"diversity --threads 1e4", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(base + c.args).status, c.status) << c.args;
    }
    EXPECT_EQ(run("./ramix stats /nonexistent.trees diversity").status, 1);
}

TEST_F(CliAnalysis, NewickPrintsTheWritersText) {
    rmx_tree_t tree{};
    ASSERT_EQ(rmx_tree_init(&tree, &ts_, 0), 0);
    const rmx_id_t last = static_cast<rmx_id_t>(ts_.num_trees - 1);
    // Any return value that is not negative counts as success here, unlike the calls around it,
    // which must return 0.
    ASSERT_GE(rmx_tree_seek_index(&tree, last, 0), 0);
    std::vector<char> buffer(1 << 16);
    // The precision of 6 has to match the --precision given to the tool below, or the branch
    // lengths would be written differently.
    ASSERT_EQ(rmx_convert_newick(&tree, rmx_tree_get_left_root(&tree), 6, 0, buffer.size(),
                                 buffer.data()),
              0);
    rmx_tree_free(&tree);
    Output out = run("./ramix newick " + path_ + " --precision 6 --tree " + std::to_string(last));
    ASSERT_EQ(out.status, 0);
    // The tool ends its output with a newline, which is not part of the library's text.
    EXPECT_EQ(out.text, std::string(buffer.data()) + "\n");
    EXPECT_EQ(run("./ramix newick " + path_ + " --tree 100000").status, 2);
    // Tree 0 and position 5 would each be a valid choice, so the refusal comes from giving both.
    EXPECT_EQ(run("./ramix newick " + path_ + " --tree 0 --position 5").status, 2);
}

} // namespace
