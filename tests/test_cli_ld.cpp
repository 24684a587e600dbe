// `ramix ld` against r2, D and D' computed from a genotype matrix decoded the slow way, over
// simulated genealogies of several sizes, with every window, threshold and thread count; and
// against plink 1.9 on the same genotypes when RMX_PLINK names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/naive_two_locus.h"
#include "support/run_command.h"
#include "support/scratch_files.h"
#include "support/treeseq_fixtures.h"

namespace {

// One pair of the tool's table.
struct Pair {
    // Site ids and positions of the first and second site, then the three statistics. naive_pair
    // fills this struct by position, so the order of the fields must stay as it is.
    rmx_id_t a, b;
    double pos_a, pos_b, r2, d, dprime;
};

// Whether r2 of two sites is at least num/den, in whole numbers: r2 is
// (n c_ab - c_a c_b)^2 / (c_a c_b (n - c_a)(n - c_b)) in the carrier counts, so a pair exactly
// at the threshold is told apart from one just below it, whatever the rounding of r2 itself.
bool r2_at_least(const rmx_test::NaiveSiteAlleles &x, const rmx_test::NaiveSiteAlleles &y,
                 long long num, long long den) {
    // One pass counts the carriers of allele 1 at each site and at both together. The loop indexes
    // y by the length of x, so both sites must come from the same genotype matrix.
    long long n = static_cast<long long>(x.allele.size()), a = 0, b = 0, ab = 0;
    for (size_t k = 0; k < x.allele.size(); k++) {
        a += x.allele[k] == 1;
        b += y.allele[k] == 1;
        ab += x.allele[k] == 1 && y.allele[k] == 1;
    }
    // Take n = 4, a = 2, b = 1, ab = 1: top is 4 - 2 = 2 and bottom is 2 * 1 * 2 * 3 = 12, so r2
    // is 4/12. At a threshold of 1/4 the test below is 16 >= 12 and the pair is kept; at 1/2 it is
    // 8 >= 12 and the pair is dropped. The largest bottom is n^4 / 16, which is 160000 for 40
    // alleles, far inside a long long.
    const long long top = n * ab - a * b, bottom = a * b * (n - a) * (n - b);
    if (bottom == 0) {
        return num == 0; // r2 undefined: written only when every pair is asked for
    }
    // Both sides are multiplied out rather than divided, which keeps the comparison exact. It
    // needs den and bottom positive; bottom is, once zero has been dealt with above.
    return den * top * top >= num * bottom;
}

// r2, D and |D'| of the derived alleles of two single-mutation sites, from the genotypes.
Pair naive_pair(const rmx_test::NaiveSiteAlleles &x, const rmx_test::NaiveSiteAlleles &y) {
    // The counts are doubles so that the divisions below are not integer ones.
    const double n = static_cast<double>(x.allele.size());
    double a = 0, b = 0, ab = 0;
    for (size_t k = 0; k < x.allele.size(); k++) {
        a += x.allele[k] == 1;
        b += y.allele[k] == 1;
        ab += x.allele[k] == 1 && y.allele[k] == 1;
    }
    // With n = 4, a = 2, b = 1, ab = 1, pa is 0.5, pb is 0.25 and d is 0.25 - 0.125 = 0.125.
    const double pa = a / n, pb = b / n, d = ab / n - pa * pb;
    // The largest |D| these allele frequencies allow depends on the sign of d. For the numbers
    // above it is min(0.375, 0.125) = 0.125, so D' comes out as 1.
    const double dmax =
        d >= 0 ? std::min(pa * (1 - pb), (1 - pa) * pb) : std::min(pa * pb, (1 - pa) * (1 - pb));
    // A site where no sample or every sample carries the allele makes both divisions 0/0, so r2
    // and D' are NaN. The ids and positions stay zero here and are set by the caller that needs
    // them.
    return {0, 0, 0, 0, d * d / (pa * pb * (1 - pa) * (1 - pb)), d, std::fabs(d) / dmax};
}

// Takes the first line as the header and each later line as one pair. Columns the tool was not
// asked for leave their string empty, which strtod turns into 0, so output without D and D' can be
// parsed too.
std::vector<Pair> parse_pairs(const std::string &text, std::string *header) {
    std::istringstream in(text);
    std::getline(in, *header);
    std::vector<Pair> pairs;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        Pair p{};
        // Ids and positions are separated by any whitespace here, so the tabs themselves are
        // checked only through the header.
        f >> p.a >> p.pos_a >> p.b >> p.pos_b;
        // The statistics are read as words and converted by strtod because an undefined value may
        // be written as nan, which strtod accepts and stream extraction into a double need not.
        std::string r2, d, dprime;
        f >> r2 >> d >> dprime;
        p.r2 = std::strtod(r2.c_str(), nullptr);
        p.d = std::strtod(d.c_str(), nullptr);
        p.dprime = std::strtod(dprime.c_str(), nullptr);
        pairs.push_back(p);
    }
    return pairs;
}

bool same(double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= 1e-12 + 1e-10 * std::fabs(y);
}

// Gives each test its own scratch directory and the helpers that write a genealogy to a file and
// pick the sites the tool is expected to use.
class CliLd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path is relative, so the tests have to be started from the directory holding the
        // tool. A skip in SetUp also keeps the test body from running.
        if (access("./ramix", X_OK) != 0) {
            GTEST_SKIP() << "the tool is not built next to the tests";
        }
        ASSERT_TRUE(dir_.ok());
    }

    // Writes ts to a file of the scratch directory and returns its path.
    std::string dump(const rmx_test::TreeSeq &ts, const std::string &name) {
        const std::string path = dir_.file(name);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string. A failed dump therefore shows up again when the tool
        // opens the path.
        EXPECT_EQ(rmx_table_collection_dump(ts.tables(), path.c_str(), 0), 0);
        return path;
    }

    // The sites `ramix ld` uses: one mutation, not silent.
    static std::vector<rmx_id_t> usable(const rmx_table_collection_t *t) {
        // Both vectors are indexed by site id, so sites without any mutation stay at a count of
        // zero and are left out below.
        std::vector<int> count(t->sites.num_rows, 0);
        std::vector<bool> silent(t->sites.num_rows, false);
        for (rmx_size_t j = 0; j < t->mutations.num_rows; j++) {
            const rmx_id_t s = t->mutations.site[j];
            count[static_cast<size_t>(s)]++;
            // The states of all rows lie end to end in one buffer; row j owns the bytes from
            // offset j up to offset j + 1.
            const std::string derived(
                t->mutations.derived_state + t->mutations.derived_state_offset[j],
                t->mutations.derived_state + t->mutations.derived_state_offset[j + 1]);
            const std::string ancestral(
                t->sites.ancestral_state + t->sites.ancestral_state_offset[s],
                t->sites.ancestral_state + t->sites.ancestral_state_offset[s + 1]);
            // Each further mutation at a site overwrites this flag. That does no harm because the
            // flag decides only for sites whose count is exactly one.
            silent[static_cast<size_t>(s)] = derived == ancestral;
        }
        // Ids are collected in rising order, and the tests rely on it: pairs and matrix rows are
        // compared by their place in this list.
        std::vector<rmx_id_t> out;
        for (size_t s = 0; s < count.size(); s++) {
            if (count[s] == 1 && !silent[s]) {
                out.push_back(static_cast<rmx_id_t>(s));
            }
        }
        return out;
    }

    rmx_test::ScratchDir dir_;
};

// Every pair within the windows and above the threshold, nothing else, with the genotypes'
// numbers, whichever path the tool takes (a file of single-mutation sites, or finite sites
// where some are left out) and however many threads it uses.
TEST_F(CliLd, PairsWithinTheWindowsMatchTheGenotypes) {
    const struct {
        uint32_t n;
        double L;
        uint64_t seed;
        bool finite_sites;
    } shapes[] = {{12, 5e4, 1, false},
                  {30, 1e5, 2, false},
                  {7, 2e4, 3, false},
                  {25, 1e3, 4, true},
                  {40, 5e4, 5, false}};
    // Each row holds the arguments and the limits they should amount to, with the r2 threshold as
    // a fraction so that r2_at_least can be exact. The first row passes no arguments and so pins
    // the defaults: 10 sites, 1e6 bases and an r2 of 1/5.
    const struct {
        std::string args;
        rmx_size_t window;
        double bp;
        long long r2_num, r2_den;
    } windows[] = {
        {"", 10, 1e6, 1, 5},
        {"--ld-window 3 --ld-window-r2 0", 3, 1e6, 0, 1},
        {"--ld-window 50 --ld-window-bp 2k --ld-window-r2 0.5", 50, 2000, 1, 2},
        {"--ld-window 1e3 --ld-window-bp 0 --ld-window-r2 0", 1000, 0, 0, 1},
        {"--ld-window 2 --ld-window-r2 1", 2, 1e6, 1, 1},
        {"--ld-window 20 --ld-window-r2 0.25", 20, 1e6, 1, 4},
        // A window this wide makes the tool take fewer sites per block of work.
        {"--ld-window 1e5 --ld-window-bp 3k --ld-window-r2 0.1", 100000, 3000, 1, 10},
    };
    for (const auto &shape : shapes) {
        // A few dozen trees and about a hundred sites (with Ne = 1 a genealogy's branches add
        // up to about 4 a_n); finite sites on a short genome, where some sites are hit twice.
        auto ts = rmx_test::mutated_coalescent_treeseq(
            shape.n, shape.L, 10 / shape.L, shape.finite_sites ? 0.05 : 8 / shape.L, shape.seed,
            shape.seed + 10, shape.finite_sites);
        ASSERT_NE(ts, nullptr);
        const std::string path = dump(*ts, "g" + std::to_string(shape.seed) + ".trees");
        const rmx_table_collection_t *t = ts->tables();
        const auto genotypes = rmx_test::naive_genotypes(t, ts->samples());
        const auto sites = usable(t);
        // Were every site usable, this shape would never exercise the leaving out of sites, so the
        // test stops rather than pass for nothing.
        if (shape.finite_sites) {
            ASSERT_LT(sites.size(), t->sites.num_rows) << "the finite-sites shape tests nothing";
        }
        ASSERT_GT(sites.size(), 5u);
        for (const auto &w : windows) {
            std::vector<Pair> want;
            for (size_t i = 0; i < sites.size(); i++) {
                // The window counts the first site as well: a window of 3 pairs a site with the
                // next two, and a window of 2 only with its neighbour. Distance is counted in
                // usable sites, i and j being places in that list and not site ids.
                for (size_t j = i + 1; j < sites.size() && j - i <= w.window - 1; j++) {
                    const double pa = t->sites.position[sites[i]], pb = t->sites.position[sites[j]];
                    // Positions rise along the list, so once one site is too far away all later
                    // ones are as well. A distance of exactly w.bp is still inside.
                    if (pb - pa > w.bp) {
                        break;
                    }
                    const auto &x = genotypes[static_cast<size_t>(sites[i])];
                    const auto &y = genotypes[static_cast<size_t>(sites[j])];
                    // The choice is made on whole numbers and not on the rounded p.r2, which
                    // matters most for the row with a threshold of 1, where only pairs in complete
                    // agreement or complete opposition remain.
                    if (r2_at_least(x, y, w.r2_num, w.r2_den)) {
                        Pair p = naive_pair(x, y);
                        p.a = sites[i];
                        p.b = sites[j];
                        p.pos_a = pa;
                        p.pos_b = pb;
                        want.push_back(p);
                    }
                }
            }
            // The same list is expected for one thread and for three, in the same order, so blocks
            // worked on in parallel must still be written by first site and then by second.
            for (const char *threads : {"1", "3"}) {
                const std::string command = "./ramix ld " + path + " --d --dprime --threads " +
                                            threads + " " + w.args + " 2>/dev/null";
                SCOPED_TRACE(command);
                const auto out = rmx_test::run_command(command, rmx_test::Stderr::DISCARD);
                ASSERT_EQ(out.status, 0);
                std::string header;
                const auto got = parse_pairs(out.text, &header);
                EXPECT_EQ(header, "site_a\tpos_a\tsite_b\tpos_b\tr2\tD\tDprime");
                // Runs over the shorter list before the sizes are compared, so that a missing or
                // extra pair is reported where it occurs and not merely as a difference in length.
                for (size_t k = 0; k < std::min(got.size(), want.size()); k++) {
                    if (got[k].a != want[k].a || got[k].b != want[k].b) {
                        ADD_FAILURE() << "first difference at " << k << ": " << got[k].a << "-"
                                      << got[k].b << " " << got[k].r2 << " vs " << want[k].a << "-"
                                      << want[k].b << " " << want[k].r2;
                        break;
                    }
                }
                // Has to be fatal: the loop below indexes want by the length of got.
                ASSERT_EQ(got.size(), want.size());
                for (size_t k = 0; k < got.size(); k++) {
                    EXPECT_EQ(got[k].a, want[k].a);
                    EXPECT_EQ(got[k].b, want[k].b);
                    // Positions are compared for equality, so the tool must print enough digits to
                    // give back the same double.
                    EXPECT_EQ(got[k].pos_a, want[k].pos_a);
                    EXPECT_EQ(got[k].pos_b, want[k].pos_b);
                    EXPECT_TRUE(same(got[k].r2, want[k].r2)) << got[k].r2 << " " << want[k].r2;
                    EXPECT_TRUE(same(got[k].d, want[k].d)) << got[k].d << " " << want[k].d;
                    EXPECT_TRUE(same(got[k].dprime, want[k].dprime))
                        << got[k].dprime << " " << want[k].dprime;
                }
            }
        }
    }
}

// The square matrix: every usable site against every other, in site order, no header.
TEST_F(CliLd, MatrixHoldsEveryPair) {
    // Infinite sites make every mutation its own site; the finite-sites round uses a short genome,
    // where the matrix must skip the unusable sites without leaving gaps.
    for (bool finite_sites : {false, true}) {
        auto ts = rmx_test::mutated_coalescent_treeseq(
            15, finite_sites ? 500 : 1e4, 1e-3, finite_sites ? 0.03 : 4e-4, 7, 8, finite_sites);
        ASSERT_NE(ts, nullptr);
        const std::string path = dump(*ts, "m.trees");
        const auto genotypes = rmx_test::naive_genotypes(ts->tables(), ts->samples());
        const auto sites = usable(ts->tables());
        ASSERT_GT(sites.size(), 3u);
        for (const char *threads : {"1", "2"}) {
            const auto out = rmx_test::run_command("./ramix ld --matrix --threads " +
                                                       std::string(threads) + " " + path,
                                                   rmx_test::Stderr::DISCARD);
            ASSERT_EQ(out.status, 0);
            std::istringstream in(out.text);
            std::string line;
            for (size_t i = 0; i < sites.size(); i++) {
                ASSERT_TRUE(std::getline(in, line)) << "row " << i;
                std::istringstream cells(line);
                std::string cell;
                for (size_t j = 0; j < sites.size(); j++) {
                    ASSERT_TRUE(std::getline(cells, cell, '\t'));
                    // The full square is checked, both triangles and the diagonal, where a site
                    // against itself has ab = a = b and so an r2 of 1, or NaN if all samples share
                    // one allele.
                    const double want = naive_pair(genotypes[static_cast<size_t>(sites[i])],
                                                   genotypes[static_cast<size_t>(sites[j])])
                                            .r2;
                    EXPECT_TRUE(same(std::strtod(cell.c_str(), nullptr), want))
                        << i << "," << j << ": " << cell << " vs " << want;
                }
                // The row must hold no further value after the last usable site, and in the same
                // way the output no further row once the outer loop is done.
                EXPECT_FALSE(std::getline(cells, cell));
            }
            EXPECT_FALSE(std::getline(in, line));
        }
    }
}

TEST_F(CliLd, RefusesWhatItCannotDo) {
    auto ts = rmx_test::mutated_coalescent_treeseq(10, 1e4, 1e-3, 4e-4, 1, 2, false);
    ASSERT_NE(ts, nullptr);
    // The file is a good one, so a failing status in the cases below can come only from the
    // arguments.
    const std::string path = dump(*ts, "r.trees");
    // Bad arguments end with status 2, while a file that cannot be read ends with 1 further down.
    // The list covers values out of range, text that is no number, options that --matrix excludes
    // and an unknown option.
    const struct {
        const char *args;
        int status;
    } cases[] = {
        {"--ld-window 1", 2},     {"--ld-window x", 2},     {"--ld-window-r2 1.5", 2},
        {"--ld-window-r2 -1", 2}, {"--ld-window-bp -3", 2}, {"--matrix --ld-window 4", 2},
        {"--matrix --d", 2},      {"--threads 5000", 2},    {"--frobnicate", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            rmx_test::run_command("./ramix ld " + path + " " + c.args, rmx_test::Stderr::DISCARD)
                .status,
            c.status)
            << c.args;
    }
    const auto missing =
        rmx_test::run_command("./ramix ld " + dir_.file("none.trees"), rmx_test::Stderr::KEEP);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.text.find("ramix ld: " + dir_.file("none.trees")), std::string::npos);
}

// plink 1.9's windowed r2 table on the same genotypes: the same pairs, the same values to
// plink's six digits. Positions are made whole so both tools measure the same distances.
TEST(LdPlink, RamixLdMatchesPlinkWindows) {
    const char *plink = std::getenv("RMX_PLINK");
    if (plink == nullptr) {
        GTEST_SKIP() << "RMX_PLINK not set";
    }
    if (access("./ramix", X_OK) != 0) {
        GTEST_SKIP() << "the tool is not built next to the tests";
    }
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // The same limits in each tool's own spelling: 3000 bases here are 3 kilobases for plink. The
    // empty row compares the defaults of both.
    const struct {
        std::string ours, theirs;
    } windows[] = {
        {"", ""},
        {"--ld-window 25 --ld-window-bp 3000 --ld-window-r2 0.05",
         "--ld-window 25 --ld-window-kb 3 --ld-window-r2 0.05"},
        {"--ld-window 4 --ld-window-r2 0", "--ld-window 4 --ld-window-r2 0"},
    };
    // Counts the seeds that were really compared, since any of them may be skipped below.
    int compared = 0;
    for (uint64_t seed = 1; seed <= 3; seed++) {
        auto ts = rmx_test::mutated_coalescent_treeseq(40, 1e5, 1e-4, 1e-4, seed, seed, false);
        ASSERT_NE(ts, nullptr);
        rmx_test::Collection tc;
        // The tree sequence hands out its tables as const, so the positions are edited in a copy.
        ASSERT_EQ(tc.copy_from(*ts->tables()), 0);
        rmx_site_table_t &sites = tc.get()->sites;
        bool distinct = true;
        for (rmx_size_t s = 0; s < sites.num_rows; s++) {
            // Rounding down can put two sites on one position, as 12.2 and 12.9 both become 12,
            // and such a seed is skipped. It cannot change their order, so comparing each site
            // with the one before is enough.
            sites.position[s] = std::floor(sites.position[s]);
            distinct = distinct && (s == 0 || sites.position[s] > sites.position[s - 1]);
        }
        if (!distinct) {
            continue;
        }
        compared++;
        const std::string trees = dir.file("p.trees");
        ASSERT_EQ(rmx_table_collection_dump(tc.get(), trees.c_str(), 0), 0);
        const auto genotypes = rmx_test::naive_genotypes(tc.get(), ts->samples());
        std::ofstream vcf(dir.file("p.vcf"));
        vcf << "##fileformat=VCFv4.2\n##contig=<ID=1,length=100001>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
        for (rmx_size_t j = 0; j < ts->num_samples(); j++) {
            vcf << "\ts" << j;
        }
        vcf << "\n";
        for (rmx_size_t s = 0; s < genotypes.size(); s++) {
            // VCF positions start at 1, hence the + 1, which leaves all distances alone. The ID
            // carries the site id after a v, to be read back from plink's table. The stream prints
            // six significant digits, enough for whole positions up to 100000; a genome of a
            // million bases or more would need another format.
            vcf << "1\t" << sites.position[s] + 1 << "\tv" << s << "\tA\tT\t.\tPASS\t.\tGT";
            for (int a : genotypes[s].allele) {
                // Each sample becomes a homozygous diploid. Its allele count is then 0 or 2
                // instead of 0 or 1, and as a correlation does not change with scale, plink's
                // genotype r2 equals the r2 between haplotypes.
                vcf << (a == 1 ? "\t1/1" : "\t0/0");
            }
            vcf << "\n";
        }
        // Closing flushes the text; plink opens the file by name in the loop below and could
        // otherwise see only part of it.
        vcf.close();
        for (const auto &w : windows) {
            SCOPED_TRACE(w.ours);
            const std::string cmd = std::string(plink) + " --vcf '" + dir.file("p.vcf") +
                                    "' --r2 " + w.theirs + " --threads 1 --out '" + dir.file("p") +
                                    "' > '" + dir.file("log") + "' 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::map<std::pair<rmx_id_t, rmx_id_t>, double> theirs;
            std::ifstream ld(dir.file("p.ld"));
            std::string line;
            std::getline(ld, line);
            for (; std::getline(ld, line);) {
                std::istringstream f(line);
                std::string chr_a, bp_a, snp_a, chr_b, bp_b, snp_b, r2;
                f >> chr_a >> bp_a >> snp_a >> chr_b >> bp_b >> snp_b >> r2;
                // The leading v is cut off, so v12 gives site 12 and the key is the same pair of
                // ids that the tool prints.
                theirs[{std::stoi(snp_a.substr(1)), std::stoi(snp_b.substr(1))}] =
                    r2 == "nan" ? NAN : std::stod(r2);
            }
            const auto out =
                rmx_test::run_command("./ramix ld " + trees + " " + w.ours, rmx_test::Stderr::KEEP);
            ASSERT_EQ(out.status, 0) << out.text;
            std::string header;
            const auto ours = parse_pairs(out.text, &header);
            // Equal sizes, together with finding each of our pairs in the map below, show that the
            // two sets agree; either check alone would miss extra pairs on one side.
            ASSERT_EQ(ours.size(), theirs.size());
            EXPECT_GT(ours.size(), 10u);
            for (const Pair &p : ours) {
                const auto found = theirs.find({p.a, p.b});
                ASSERT_NE(found, theirs.end()) << p.a << " " << p.b;
                // The margin is wide because plink's table is rounded to a few digits; the exact
                // values are covered by the genotype comparison above.
                EXPECT_NEAR(p.r2, found->second, 1e-5) << p.a << " " << p.b;
                EXPECT_EQ(p.pos_a, sites.position[p.a]);
            }
        }
    }
    // Without this the test would pass silently if all three seeds had been skipped.
    EXPECT_GT(compared, 0) << "every seed put two sites on one whole position";
}

} // namespace
