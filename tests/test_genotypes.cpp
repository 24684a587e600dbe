// Variants, the variant generator and alignments: genotypes against a walk up every rebuilt
// tree over simulated and awkward genealogies, the small shapes that each rule is about, every
// error code, and allocation failures anywhere on the way.
#include "ramix/genotypes.h"

#include "colvault/fault.h"
#include "sim/simulator.h"
#include "support/naive_genotypes.h"
#include "support/naive_trees.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using rmx_test::NaiveVariant;

namespace {

using rmx_test::TreeSeq;

// ------------------------------------------------------------------ fixtures

// Builds a tree sequence from sorted tables (mutation parents and indexes computed here) and
// frees the tables.
std::unique_ptr<TreeSeq> from_tables(rmx_table_collection_t *tables, int ret) {
    // The tables pass to this function for good. A caller hands over the error of its own building
    // steps in ret, and the tables are released whether that error is zero or not, so no caller
    // frees them.
    auto holder = std::make_unique<TreeSeq>();
    if (ret == 0) {
        ret = rmx_treeseq_init(&holder->ts, tables,
                               RMX_TS_INIT_BUILD_INDEXES | RMX_TS_INIT_COMPUTE_MUTATION_PARENTS);
    }
    // Freed before the tree sequence is first used, so the holder must not depend on this
    // collection. Callers that need tables later read them through ts.tables().
    rmx_table_collection_free(tables);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns a value. The null result lets the caller's ASSERT_TRUE end the test.
    EXPECT_EQ(ret, 0) << rmx_strerror(ret);
    return ret == 0 ? std::move(holder) : nullptr;
}

// Finite-sites mutations on a discrete genome: several mutations per site, back mutations,
// states from A, C, G, T.
std::unique_ptr<TreeSeq> coalescent(uint32_t n, double L, double rho, double mu, uint64_t seed) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    sim::CoalescentParams p;
    p.num_samples = n;
    p.sequence_length = L;
    p.population_size = 1;
    p.recombination_rate = rho;
    p.seed = seed;
    p.discrete_genome = true;
    // Each step runs only while ret is 0, so the first error skips the rest and reaches
    // from_tables, which reports it and frees the tables.
    if (ret == 0) {
        ret = sim::coalescent(p, &tables);
    }
    if (ret == 0) {
        // The mutation seed is shifted so that it differs from the genealogy seed: seed 1 builds
        // the trees with 1 and places mutations with 8.
        ret = sim::mutate(&tables, mu, seed + 7, true, true);
    }
    return from_tables(&tables, ret);
}

// States of every site and mutation replaced by one letter each ("" and "AT" become "C" and
// "G"), so that alignments can be decoded; silent mutations become more frequent.
int single_letter_states(rmx_table_collection_t *tables) {
    auto letter = [](const char *s, rmx_size_t n) -> std::string {
        std::string state(s, n);
        if (state.empty()) {
            return "C";
        }
        return state.size() == 1 ? state : "G";
    };
    rmx_site_table_t &sites = tables->sites;
    rmx_mutation_table_t &muts = tables->mutations;
    // Everything that is kept must be copied out first: the clears below drop the rows, and the
    // new rows are written into the same tables.
    std::vector<double> position(sites.position, sites.position + sites.num_rows);
    std::vector<std::string> ancestral;
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        // Row s takes the characters from offset s up to offset s + 1, so the offset column has
        // one entry more than there are rows. States "A", "" and "AT" give offsets 0, 1, 1, 3 and
        // so lengths 1, 0 and 2.
        ancestral.push_back(
            letter(sites.ancestral_state + sites.ancestral_state_offset[s],
                   sites.ancestral_state_offset[s + 1] - sites.ancestral_state_offset[s]));
    }
    // One saved mutation row with its own copy of the state. Metadata is not saved; the rows are
    // added back with none.
    struct Mut {
        rmx_id_t site, node, parent;
        double time;
        std::string state;
    };
    std::vector<Mut> mutations;
    for (rmx_size_t m = 0; m < muts.num_rows; m++) {
        mutations.push_back(
            {muts.site[m], muts.node[m], muts.parent[m], muts.time[m],
             letter(muts.derived_state + muts.derived_state_offset[m],
                    muts.derived_state_offset[m + 1] - muts.derived_state_offset[m])});
    }
    // Both tables are emptied before any row returns. Rows go back in their old order and so get
    // their old ids, which keeps the saved site and parent ids correct without renumbering.
    int ret = rmx_site_table_clear(&sites);
    if (ret == 0) {
        ret = rmx_mutation_table_clear(&muts);
    }
    // Adding a row returns the new row's id, so success is zero or more and only a negative value
    // is an error. A test for ret == 0 would stop after the first row.
    for (size_t s = 0; ret >= 0 && s < position.size(); s++) {
        ret = rmx_site_table_add_row(&sites, position[s], ancestral[s].data(), ancestral[s].size(),
                                     nullptr, 0);
    }
    for (size_t m = 0; ret >= 0 && m < mutations.size(); m++) {
        const Mut &mu = mutations[m];
        ret = rmx_mutation_table_add_row(&muts, mu.site, mu.node, mu.parent, mu.time,
                                         mu.state.data(), mu.state.size(), nullptr, 0);
    }
    // The last row id is turned into 0, because the callers treat any nonzero value as an error.
    return ret < 0 ? ret : 0;
}

// Random genealogy from the given shape and seed. With single_letters, the states are rewritten in
// the tables before the tree sequence is built, which alignments need because they refuse alleles
// of any length but one.
std::unique_ptr<TreeSeq> awkward(const rmx_test::RandomTreesOptions &o, bool single_letters) {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    if (ret == 0) {
        ret = rmx_test::random_trees(o, &tables);
    }
    if (ret == 0 && single_letters) {
        ret = single_letter_states(&tables);
    }
    return from_tables(&tables, ret);
}

// Hand-made genealogy over [0, 10):
//
//          6*          (sample at time 3, a root with a child)
//          |
//          5
//         / \        3* isolated sample, 7 isolated non-sample
//        4   2*
//       / \.
//      0*  1*
//
// Sites: 1 "G", no mutation | 2 "A": C on 5, then G on 4 | 3 "A": C on 4, then A on 0 (silent
// back mutation) | 4 "A": T on 3 (the isolated sample) | 5 "G": N on 0 | 6 "A": C on 6, then
// G, T, AT and "" on 5, 4, 0 and 1 (six alleles) | 8 "A": T on 7 (isolated non-sample).
std::unique_ptr<TreeSeq> fixture() {
    rmx_table_collection_t tables;
    int ret = rmx_table_collection_init(&tables, 0);
    // The length must be set before the build and must lie beyond the last site, here at position
    // 8.
    tables.sequence_length = 10;
    struct Node {
        bool sample;
        double time;
    };
    // Node ids are the places in this array. Samples 0 to 3 are at time 0, 4 and 5 are internal
    // nodes at times 1 and 2, 6 is the sample root at time 3, and 7 gets no edge.
    const Node nodes[] = {{true, 0},  {true, 0},  {true, 0}, {true, 0},
                          {false, 1}, {false, 2}, {true, 3}, {false, 1}};
    for (const Node &n : nodes) {
        // From here on ret holds the last row id, so the test is for a negative value and not for
        // nonzero.
        if (ret >= 0) {
            ret = rmx_node_table_add_row(&tables.nodes, n.sample ? RMX_NODE_IS_SAMPLE : 0, n.time,
                                         RMX_NULL, RMX_NULL, nullptr, 0);
        }
    }
    // Pairs of parent and child, ordered by the parent's time: 4 at time 1, 5 at time 2, 6 at time
    // 3. Each edge spans the whole genome, so all sites share one tree, and nodes 3 and 7 stay
    // isolated because they are in no pair.
    const rmx_id_t edges[][2] = {{4, 0}, {4, 1}, {5, 2}, {5, 4}, {6, 5}};
    for (const auto &e : edges) {
        if (ret >= 0) {
            ret = rmx_edge_table_add_row(&tables.edges, 0, 10, e[0], e[1], nullptr, 0);
        }
    }
    // Mutations are listed from the root downwards, an ancestor's before its descendant's. At
    // position 6 the order is 6, 5, 4, then the leaves 0 and 1. This order also sets the order of
    // the alleles that the tests expect.
    struct Site {
        double position;
        const char *ancestral;
        std::vector<std::pair<rmx_id_t, const char *>> mutations;
    };
    const Site sites[] = {
        {1, "G", {}},
        {2, "A", {{5, "C"}, {4, "G"}}},
        {3, "A", {{4, "C"}, {0, "A"}}},
        {4, "A", {{3, "T"}}},
        {5, "G", {{0, "N"}}},
        {6, "A", {{6, "C"}, {5, "G"}, {4, "T"}, {0, "AT"}, {1, ""}}},
        {8, "A", {{7, "T"}}},
    };
    // Counts along with the site rows, so it equals the id of the site just added and can be
    // stored in that site's mutations.
    rmx_id_t s = 0;
    for (const Site &site : sites) {
        if (ret >= 0) {
            ret = rmx_site_table_add_row(&tables.sites, site.position, site.ancestral,
                                         std::strlen(site.ancestral), nullptr, 0);
        }
        for (const auto &m : site.mutations) {
            if (ret >= 0) {
                // The parent is left null here because from_tables asks for mutation parents to be
                // computed. The times are unknown, so the row order has to tell which mutation is
                // older.
                ret = rmx_mutation_table_add_row(&tables.mutations, s, m.first, RMX_NULL,
                                                 RMX_UNKNOWN_TIME, m.second, std::strlen(m.second),
                                                 nullptr, 0);
            }
        }
        s++;
    }
    return from_tables(&tables, ret < 0 ? ret : 0);
}

using Variant = rmx::Record<rmx_variant_t, rmx_variant_free>;

// Strings are built from pointer and length, so an empty allele comes out as "" and no terminator
// is relied on. The result is a copy, which tests can keep while the variant decodes another site.
std::vector<std::string> alleles_of(const rmx_variant_t *v) {
    std::vector<std::string> out;
    for (rmx_size_t a = 0; a < v->num_alleles; a++) {
        out.emplace_back(v->alleles[a], v->allele_lengths[a]);
    }
    return out;
}

// A copy as well, one entry per node in the order of the variant's node list.
std::vector<int32_t> genotypes_of(const rmx_variant_t *v) {
    return std::vector<int32_t>(v->genotypes, v->genotypes + v->num_samples);
}

// The first difference between a decoded variant and the naive one, or "".
std::string compare(const rmx_variant_t *v, const NaiveVariant &naive,
                    const std::vector<std::string> *user_alleles) {
    // The naive genotypes index the naive allele list. With user alleles the same state may have
    // another index, so the expected values are translated before they are compared.
    std::vector<int32_t> want = naive.genotypes;
    if (user_alleles != nullptr) {
        // A user list must stay exactly as given, including alleles that the site does not have.
        if (alleles_of(v) != *user_alleles) {
            return "user alleles changed";
        }
        for (int32_t &g : want) {
            // Missing entries are negative and name no allele, so they pass through untranslated.
            if (g >= 0) {
                const std::string &state = naive.alleles[static_cast<size_t>(g)];
                // The state's index in the naive list becomes its index in the user list: a site
                // whose only state is "G" has naive genotype 0, which turns into 2 for A, C, G, T.
                // A state not in the list would give the list's size, which is no valid genotype,
                // so the comparison would fail.
                g = static_cast<int32_t>(
                    std::find(user_alleles->begin(), user_alleles->end(), state) -
                    user_alleles->begin());
            }
        }
    } else if (alleles_of(v) != naive.alleles) {
        return "alleles differ";
    }
    if (genotypes_of(v) != want) {
        return "genotypes differ";
    }
    if (v->has_missing_data != naive.has_missing_data) {
        return "has_missing_data differs";
    }
    return "";
}

// A random selection of nodes of any kind, in random order.
std::vector<rmx_id_t> random_nodes(rmx_size_t num_nodes, std::mt19937_64 &rng) {
    std::vector<rmx_id_t> nodes(num_nodes);
    for (rmx_size_t u = 0; u < num_nodes; u++) {
        nodes[u] = static_cast<rmx_id_t>(u);
    }
    std::shuffle(nodes.begin(), nodes.end(), rng);
    // Cutting a shuffled list of all ids keeps the nodes distinct, which rmx_variant_init
    // requires. The size may be anything from 0 to num_nodes, so empty selections occur too.
    nodes.resize(std::uniform_int_distribution<size_t>(0, num_nodes)(rng));
    return nodes;
}

// Decodes every site of ts for nodes (nullptr: the samples) with the generator, then again with
// one variant in a shuffled site order, and checks both against the naive genotypes.
void check_against_naive(const TreeSeq &ts, const std::vector<rmx_id_t> *nodes, rmx_flags_t options,
                         bool acgt, std::mt19937_64 &rng, const std::string &what) {
    // The explicit list that both sides must agree on. The naive code always gets it, while the
    // decoder gets a null pointer when it should find the samples by itself.
    const std::vector<rmx_id_t> chosen = nodes != nullptr ? *nodes : ts.samples();
    // Worked out once for all sites and indexed by site id, so the same answers serve both the
    // ordered and the shuffled pass.
    const std::vector<NaiveVariant> naive =
        rmx_test::naive_variants(ts.tables(), chosen, options & RMX_ISOLATED_NOT_MISSING);
    // Must hold the same strings in the same order as _acgt_alleles, since compare checks the
    // variant's alleles against this list.
    const std::vector<std::string> acgt_list = {"A", "C", "G", "T"};
    const std::vector<std::string> *user = acgt ? &acgt_list : nullptr;
    const char *const *alleles = acgt ? _acgt_alleles : nullptr;
    const rmx_id_t *ids = nodes != nullptr ? nodes->data() : nullptr;

    rmx_vargen_t gen;
    // A failed ASSERT leaves only this helper, so the calling test goes on with its next case. The
    // text in what tells which case failed.
    ASSERT_EQ(rmx_vargen_init(&gen, &ts.ts, ids, chosen.size(), alleles, options), 0) << what;
    rmx_variant_t *v = nullptr;
    rmx_size_t s = 0;
    int ret;
    // The generator returns 1 with a decoded site, 0 at the end and a negative code on an error.
    // The loop stops for both of the last two, which the check after it tells apart.
    while ((ret = rmx_vargen_next(&gen, &v)) == 1) {
        // The pointer handed out is the generator's own variant, which the next call overwrites.
        // The comparison therefore has to happen inside the loop.
        ASSERT_EQ(v, &gen.variant);
        ASSERT_EQ(v->site.id, static_cast<rmx_id_t>(s));
        ASSERT_EQ(v->num_samples, chosen.size());
        ASSERT_EQ(compare(v, naive[s], user), "") << what << ", site " << s;
        s++;
    }
    EXPECT_EQ(ret, 0) << what;
    // Guards against a generator that ends early without an error.
    EXPECT_EQ(s, ts.num_sites()) << what;
    // Once finished, the generator must keep reporting the end instead of starting again or
    // failing.
    EXPECT_EQ(rmx_vargen_next(&gen, &v), 0) << what;
    rmx_vargen_free(&gen);

    Variant var;
    ASSERT_EQ(rmx_variant_init(var.get(), &ts.ts, ids, chosen.size(), alleles, options), 0);
    std::vector<rmx_id_t> order(ts.num_sites());
    for (rmx_size_t j = 0; j < order.size(); j++) {
        order[j] = static_cast<rmx_id_t>(j);
    }
    // In random order the variant has to move to sites on either side of the last one. Anything
    // left over from the previous site, such as alleles, genotypes or the missing flag, shows up
    // as a difference.
    std::shuffle(order.begin(), order.end(), rng);
    for (rmx_id_t site : order) {
        ASSERT_EQ(rmx_variant_decode(var.get(), site, 0), 0) << what;
        ASSERT_EQ(compare(var.get(), naive[static_cast<size_t>(site)], user), "")
            << what << ", site " << site << " out of order";
    }
}

// ------------------------------------------------------------------ against the naive walk

TEST(Variant, SimulatedFiniteSitesMatchNaive) {
    for (uint64_t seed = 1; seed <= 12; seed++) {
        // The sample count runs from 3 (seed 9) to 11 (seed 8), so small and somewhat larger trees
        // are both covered.
        auto ts = coalescent(3 + static_cast<uint32_t>(seed % 9), 60, 0.02, 0.1, seed);
        ASSERT_TRUE(ts);
        std::mt19937_64 rng(seed);
        // Drawn from all nodes, so internal nodes are decoded as well as samples.
        const std::vector<rmx_id_t> nodes = random_nodes(ts->num_nodes(), rng);
        // The fixed list can be used here because the simulated states are A, C, G and T. A state
        // outside the list would make decoding fail.
        for (bool acgt : {false, true}) {
            const std::string what = "seed " + std::to_string(seed) + (acgt ? " acgt" : "");
            check_against_naive(*ts, nullptr, 0, acgt, rng, what);
            check_against_naive(*ts, &nodes, 0, acgt, rng, what + " nodes");
        }
    }
}

TEST(Variant, AwkwardShapesMatchNaive) {
    for (const rmx_test::RandomTreesShape &shape : rmx_test::random_trees_shapes()) {
        for (uint64_t seed = 1; seed <= 6; seed++) {
            // A copy, because the seed is changed for each run while the shape's own options stay
            // as they are.
            rmx_test::RandomTreesOptions o = shape.options;
            o.seed = seed;
            auto ts = awkward(o, false);
            ASSERT_TRUE(ts) << shape.name;
            std::mt19937_64 rng(seed);
            const std::vector<rmx_id_t> nodes = random_nodes(ts->num_nodes(), rng);
            for (rmx_flags_t options : {0u, RMX_ISOLATED_NOT_MISSING}) {
                const std::string what = shape.name + ", seed " + std::to_string(seed) +
                                         ", options " + std::to_string(options);
                // No fixed allele list here: these genealogies can hold states such as "" and
                // "AT", which the A, C, G, T list would refuse.
                check_against_naive(*ts, nullptr, options, false, rng, what);
                check_against_naive(*ts, &nodes, options, false, rng, what + ", nodes");
            }
        }
    }
}

// ------------------------------------------------------------------ the rules one by one

TEST(Variant, FixtureSites) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    Variant v;
    ASSERT_EQ(rmx_variant_init(v.get(), &ts->ts, nullptr, 0, nullptr, 0), 0);
    // Before the first decode the variant has an invalid site id and room for four alleles.
    EXPECT_EQ(v->site.id, -1);
    EXPECT_EQ(v->max_alleles, 4u);
    ASSERT_EQ(v->num_samples, 5u); // 0, 1, 2, 3 and 6
    const int32_t M = RMX_MISSING_DATA;
    struct Case {
        rmx_id_t site;
        std::vector<std::string> alleles;
        std::vector<int32_t> genotypes; // samples 0, 1, 2, 3, 6
        bool missing;
    };
    // Genotypes index the alleles, with the ancestral state at 0 and the others in order of first
    // appearance. At site 1, samples 0 and 1 lie below node 4 and get G (2), sample 2 lies below 5
    // but not 4 and gets C (1), and the root 6 is above both mutations and keeps A (0).
    const Case cases[] = {
        // No mutation: the ancestral state, the isolated sample missing, the internal root not.
        {0, {"G"}, {0, 0, 0, M, 0}, true},
        // A mutation below another overrides it.
        {1, {"A", "C", "G"}, {2, 2, 1, M, 0}, true},
        // A silent back mutation reuses allele 0.
        {2, {"A", "C"}, {0, 1, 0, M, 0}, true},
        // A mutation on the isolated sample gives it an allele.
        {3, {"A", "T"}, {0, 0, 0, 1, 0}, false},
        {4, {"G", "N"}, {1, 0, 0, M, 0}, true},
        // Six alleles: the arrays grow from 4 to 8.
        {5, {"A", "C", "G", "T", "AT", ""}, {4, 5, 2, M, 1}, true},
        // A mutation on an isolated non-sample changes no sample.
        {6, {"A", "T"}, {0, 0, 0, M, 0}, true},
    };
    // One variant decodes all the cases in turn, so each also checks that nothing of the previous
    // site remains: site 3 has to clear the missing flag that site 2 set.
    for (const Case &c : cases) {
        ASSERT_EQ(rmx_variant_decode(v.get(), c.site, 0), 0) << c.site;
        EXPECT_EQ(v->site.id, c.site);
        EXPECT_EQ(alleles_of(v.get()), c.alleles) << c.site;
        EXPECT_EQ(genotypes_of(v.get()), c.genotypes) << c.site;
        EXPECT_EQ(v->has_missing_data, c.missing) << c.site;
    }
    // The room grew at site 5 for six alleles and stays at 8 although site 6 needs just two.
    EXPECT_EQ(v->max_alleles, 8u);
    // The fixture has seven sites, so 6 is the last valid id and 7 is the first one past the end.
    EXPECT_EQ(rmx_variant_decode(v.get(), 7, 0), RMX_ERR_SITE_OUT_OF_BOUNDS);
    EXPECT_EQ(rmx_variant_decode(v.get(), -1, 0), RMX_ERR_SITE_OUT_OF_BOUNDS);
    // A failure leaves a variant that decodes again.
    ASSERT_EQ(rmx_variant_decode(v.get(), 1, 0), 0);
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{2, 2, 1, M, 0}));

    // Isolated nodes not missing: the ancestral state instead; the options of decode are
    // not read.
    Variant w;
    ASSERT_EQ(rmx_variant_init(w.get(), &ts->ts, nullptr, 0, nullptr, RMX_ISOLATED_NOT_MISSING), 0);
    ASSERT_EQ(rmx_variant_decode(w.get(), 0, 0), 0);
    EXPECT_EQ(genotypes_of(w.get()), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    EXPECT_FALSE(w->has_missing_data);
    Variant x;
    ASSERT_EQ(rmx_variant_init(x.get(), &ts->ts, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_variant_decode(x.get(), 0, RMX_ISOLATED_NOT_MISSING), 0);
    EXPECT_TRUE(x->has_missing_data);
}

TEST(Variant, UserAlleles) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    Variant v;
    ASSERT_EQ(rmx_variant_init(v.get(), &ts->ts, nullptr, 0, _acgt_alleles, 0), 0);
    EXPECT_TRUE(v->user_alleles);
    EXPECT_EQ(v->max_alleles, 4u);
    ASSERT_EQ(rmx_variant_decode(v.get(), 0, 0), 0);
    // "G" is allele 0 when the variant collects its own alleles, but the user list fixes it at
    // index 2.
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{2, 2, 2, RMX_MISSING_DATA, 2}));
    ASSERT_EQ(rmx_variant_decode(v.get(), 1, 0), 0);
    // Samples 0 and 1 have G (2), sample 2 has C (1) and the root has A (0), which is the order of
    // the list and not that of the mutations.
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{2, 2, 1, RMX_MISSING_DATA, 0}));
    // Site 4 has the state "N", and site 5 has "AT" and "". None of them is in the list, and the
    // two failures must leave the list itself unchanged.
    EXPECT_EQ(rmx_variant_decode(v.get(), 4, 0), RMX_ERR_ALLELE_NOT_FOUND);
    EXPECT_EQ(rmx_variant_decode(v.get(), 5, 0), RMX_ERR_ALLELE_NOT_FOUND);
    EXPECT_EQ(alleles_of(v.get()), (std::vector<std::string>{"A", "C", "G", "T"}));

    // The caller's strings are copied: changing them afterwards changes nothing.
    char zero[] = "0", one[] = "1";
    const char *mine[] = {zero, one, nullptr};
    Variant z;
    ASSERT_EQ(rmx_variant_init(z.get(), &ts->ts, nullptr, 0, mine, 0), 0);
    zero[0] = 'X';
    EXPECT_EQ(alleles_of(z.get()), (std::vector<std::string>{"0", "1"}));
    // An ancestral state missing from the list.
    EXPECT_EQ(rmx_variant_decode(z.get(), 0, 0), RMX_ERR_ALLELE_NOT_FOUND);
    EXPECT_EQ(std::string(_zero_one_alleles[0]) + _zero_one_alleles[1], "01");
    // A null pointer ends an allele list. Init takes no count, so both built-in lists need this
    // last entry.
    EXPECT_EQ(_zero_one_alleles[2], nullptr);
    EXPECT_EQ(_acgt_alleles[4], nullptr);

    // The terminator comes first, so the list holds no allele at all and is refused.
    const char *none[] = {nullptr};
    Variant e;
    EXPECT_EQ(rmx_variant_init(e.get(), &ts->ts, nullptr, 0, none, 0), RMX_ERR_ZERO_ALLELES);
    // An empty string is an allele like any other.
    const char *empty_first[] = {"", "A", "C", "G", "T", "AT", nullptr};
    Variant f;
    ASSERT_EQ(rmx_variant_init(f.get(), &ts->ts, nullptr, 0, empty_first, 0), 0);
    ASSERT_EQ(rmx_variant_decode(f.get(), 5, 0), 0);
    // Indexes in the list above: sample 0 has "AT" (5), sample 1 has "" (0), sample 2 has G (3)
    // and the root has C (2). Six entries also exceed the default room for four.
    EXPECT_EQ(genotypes_of(f.get()), (std::vector<int32_t>{5, 0, 3, RMX_MISSING_DATA, 2}));
}

TEST(Variant, ExplicitNodes) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    // Internal nodes decode their own state; 7 is isolated, 3 isolated but mutated at site 3.
    const std::vector<rmx_id_t> nodes = {5, 7, 4, 3, 0};
    Variant v;
    ASSERT_EQ(rmx_variant_init(v.get(), &ts->ts, nodes.data(), nodes.size(), nullptr, 0), 0);
    // The node list is copied, so the caller's array need not outlive the variant.
    EXPECT_NE(v->samples, nodes.data());
    EXPECT_EQ(std::vector<rmx_id_t>(v->samples, v->samples + 5), nodes);
    // Maps a node id to its place in the list: node 4 is the third entry and maps to 2, while node
    // 1 is not listed and maps to null.
    EXPECT_EQ(v->sample_index_map[4], 2);
    EXPECT_EQ(v->sample_index_map[1], RMX_NULL);
    const int32_t M = RMX_MISSING_DATA;
    ASSERT_EQ(rmx_variant_decode(v.get(), 1, 0), 0);
    // In list order: 5 carries C (1), 7 is isolated, 4 carries G (2), 3 is isolated, and 0
    // inherits G (2) from 4. Results follow the order of the list, not that of the ids.
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{1, M, 2, M, 2}));
    ASSERT_EQ(rmx_variant_decode(v.get(), 3, 0), 0);
    // The mutation gives isolated node 3 an allele, but node 7 is still missing, so the flag stays
    // set.
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{0, M, 0, 1, 0}));
    EXPECT_TRUE(v->has_missing_data);
    ASSERT_EQ(rmx_variant_decode(v.get(), 6, 0), 0);
    // The opposite case: the mutation on 7 gives it T (1), and now 3 is the missing one.
    EXPECT_EQ(genotypes_of(v.get()), (std::vector<int32_t>{0, 1, 0, M, 0}));
    EXPECT_TRUE(v->has_missing_data);

    // An empty list decodes nothing, and is fine.
    Variant none;
    // The pointer is not null but the count is 0, which means an empty list. A null pointer would
    // select the samples instead.
    ASSERT_EQ(rmx_variant_init(none.get(), &ts->ts, nodes.data(), 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_variant_decode(none.get(), 5, 0), 0);
    EXPECT_EQ(none->num_samples, 0u);
    // The alleles come from the site and its mutations, so all six are collected although no node
    // is there to carry them.
    EXPECT_EQ(none->num_alleles, 6u);
    EXPECT_FALSE(none->has_missing_data);

    struct Bad {
        std::vector<rmx_id_t> nodes;
        int err;
    };
    // Node ids run from 0 to 7, so 8 is the first bad one. The largest possible id checks that a
    // far larger value is refused too, and the repeat in the first row is not adjacent.
    const Bad bad[] = {
        {{0, 4, 0}, RMX_ERR_DUPLICATE_SAMPLE},
        {{0, -1}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{8}, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {{RMX_MAX_ID}, RMX_ERR_NODE_OUT_OF_BOUNDS},
    };
    for (const Bad &b : bad) {
        Variant w;
        EXPECT_EQ(rmx_variant_init(w.get(), &ts->ts, b.nodes.data(), b.nodes.size(), nullptr, 0),
                  b.err);
    }
}

TEST(Variant, RestrictedCopy) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    for (bool user : {false, true}) {
        // The list includes "N", which site 4 needs, but neither "AT" nor "", so site 5 cannot be
        // decoded with it.
        const char *mixed[] = {"G", "A", "C", "T", "N", nullptr};
        Variant v;
        ASSERT_EQ(rmx_variant_init(v.get(), &ts->ts, nullptr, 0, user ? mixed : nullptr, 0), 0);
        ASSERT_EQ(rmx_variant_decode(v.get(), 4, 0), 0);
        // Taken before the source moves on, as the reference for both the copy and the copy of the
        // copy.
        const std::vector<std::string> alleles = alleles_of(v.get());
        const std::vector<int32_t> genotypes = genotypes_of(v.get());
        Variant copy;
        ASSERT_EQ(rmx_variant_restricted_copy(v.get(), copy.get()), 0);
        // The copy holds results but no link to the trees, which is why decoding it must fail
        // further down.
        EXPECT_EQ(copy->tree_sequence, nullptr);
        EXPECT_EQ(copy->site.id, 4);
        EXPECT_EQ(copy->user_alleles, user);
        EXPECT_TRUE(copy->has_missing_data);
        // Separate arrays, since shared ones would change or be released together with the source.
        EXPECT_NE(copy->genotypes, v->genotypes);
        EXPECT_NE(copy->alleles, v->alleles);
        // Decoding the source again changes nothing in the copy.
        ASSERT_EQ(rmx_variant_decode(v.get(), user ? 1 : 5, 0), 0);
        EXPECT_EQ(alleles_of(copy.get()), alleles);
        EXPECT_EQ(genotypes_of(copy.get()), genotypes);
        EXPECT_EQ(std::vector<rmx_id_t>(copy->samples, copy->samples + copy->num_samples),
                  ts->samples());
        EXPECT_EQ(rmx_variant_decode(copy.get(), 0, 0), RMX_ERR_VARIANT_CANT_DECODE_COPY);
        // A copy of a copy is a copy too.
        Variant again;
        ASSERT_EQ(rmx_variant_restricted_copy(copy.get(), again.get()), 0);
        EXPECT_EQ(alleles_of(again.get()), alleles);
        // Freeing twice is harmless.
        rmx_variant_free(copy.get());
    }
}

TEST(Variant, PrintState) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    Variant v;
    ASSERT_EQ(rmx_variant_init(v.get(), &ts->ts, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(rmx_variant_decode(v.get(), 2, 0), 0);
    const std::string text =
        rmx_test::printed([&](FILE *out) { rmx_variant_print_state(v.get(), out); });
    EXPECT_EQ(text, "rmx_variant state\nuser_alleles = 0\nnum_alleles = 2\n\tlen = 1, 'A'\n"
                    "\tlen = 1, 'C'\nnum_samples = 5\n");
    rmx_vargen_t gen;
    ASSERT_EQ(rmx_vargen_init(&gen, &ts->ts, nullptr, 0, nullptr, 0), 0);
    const std::string gen_text =
        rmx_test::printed([&](FILE *out) { rmx_vargen_print_state(&gen, out); });
    // Nothing has been decoded yet, so the variant inside the generator has no alleles. The text
    // is searched and not compared as a whole, because the generator may print more around it.
    EXPECT_NE(gen_text.find("rmx_variant state\nuser_alleles = 0\nnum_alleles = 0\n"),
              std::string::npos);
    rmx_vargen_free(&gen);
}

TEST(Vargen, StopsAndRetries) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    // A failing site is handed out again on the next call.
    rmx_vargen_t gen;
    ASSERT_EQ(rmx_vargen_init(&gen, &ts->ts, nullptr, 0, _acgt_alleles, 0), 0);
    rmx_variant_t *v = nullptr;
    // Sites 0 to 3 have only states from the list. Site 4 brings "N", which is where decoding
    // fails.
    for (int j = 0; j < 4; j++) {
        ASSERT_EQ(rmx_vargen_next(&gen, &v), 1);
    }
    EXPECT_EQ(rmx_vargen_next(&gen, &v), RMX_ERR_ALLELE_NOT_FOUND);
    EXPECT_EQ(rmx_vargen_next(&gen, &v), RMX_ERR_ALLELE_NOT_FOUND);
    // Two failures have not moved the index past site 4, so a caller cannot skip a site without
    // noticing.
    EXPECT_EQ(gen.site_index, 4u);
    rmx_vargen_free(&gen);
    // A second free must do no harm. The same struct is initialised again below.
    rmx_vargen_free(&gen);

    // No sites: done at once. No samples: empty genotypes.
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 1;
    // from_tables also frees these tables, so there is no cleanup here.
    auto empty = from_tables(&tables, 0);
    ASSERT_TRUE(empty);
    ASSERT_EQ(rmx_vargen_init(&gen, &empty->ts, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(gen.variant.num_samples, 0u);
    EXPECT_EQ(rmx_vargen_next(&gen, &v), 0);
    rmx_vargen_free(&gen);
}

TEST(Variant, RefusesWhatItCannotDecode) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    Variant v;
    EXPECT_EQ(rmx_variant_init(v.get(), nullptr, nullptr, 0, nullptr, 0), RMX_ERR_BAD_PARAM_VALUE);
    // Default samples are read from the tree's sample lists; a tree that lost them is refused.
    Variant w;
    ASSERT_EQ(rmx_variant_init(w.get(), &ts->ts, nullptr, 0, nullptr, 0), 0);
    // The flag is cleared by hand in the variant's own tree, after a correct init, to reach a
    // check that normal use does not meet.
    w->tree.options &= ~RMX_SAMPLE_LISTS;
    EXPECT_EQ(rmx_variant_decode(w.get(), 0, 0), RMX_ERR_NO_SAMPLE_LISTS);
}

TEST(Variant, AllocationFailures) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    const std::vector<rmx_id_t> nodes = {5, 7, 4, 3, 0};
    struct Setup {
        const rmx_id_t *nodes;
        rmx_size_t num_nodes;
        const char *const *alleles;
    };
    // Holds every state in the fixture, "N" included, so that without a failed allocation all
    // seven sites decode. A missing state would end the run with another error.
    const char *six[] = {"A", "C", "G", "T", "AT", "", "N", nullptr};
    // Three paths through init: default samples, an explicit node list, and a copied user allele
    // list.
    const Setup setups[] = {
        {nullptr, 0, nullptr}, {nodes.data(), nodes.size(), nullptr}, {nullptr, 0, six}};
    for (const Setup &setup : setups) {
        // Each round lets the n-th allocation fail, so every allocation on the way gets its turn.
        // The loop ends with the first round that finishes before reaching n, because then none
        // are left to test.
        for (int64_t n = 1;; n++) {
            cvl_fault_fail_nth_allocation(n);
            Variant v, copy;
            int ret =
                rmx_variant_init(v.get(), &ts->ts, setup.nodes, setup.num_nodes, setup.alleles, 0);
            // All sites are decoded so that growing the allele arrays is covered too. The copy is
            // made at site 5, which has the most alleles.
            for (rmx_id_t s = 0; ret == 0 && s < 7; s++) {
                ret = rmx_variant_decode(v.get(), s, 0);
                if (ret == 0 && s == 5) {
                    ret = rmx_variant_restricted_copy(v.get(), copy.get());
                }
            }
            // The result is read before the fault is switched off, and it is switched off before
            // the checks, so that allocations made by the test itself cannot fail.
            const bool fired = cvl_fault_fired();
            cvl_fault_fail_nth_allocation(0);
            if (!fired) {
                ASSERT_EQ(ret, 0);
                // The clean round must also give the right result: the copy has the seven alleles
                // of the user list or the six that site 5 has by itself.
                EXPECT_EQ(copy->num_alleles, setup.alleles != nullptr ? 7u : 6u);
                break;
            }
            // A return of 0 would mean that a failed allocation went unnoticed, and another code
            // that it was reported wrongly.
            ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
        }
    }
}

// ------------------------------------------------------------------ alignments

std::string random_reference(size_t length, std::mt19937_64 &rng) {
    std::string ref;
    for (size_t j = 0; j < length; j++) {
        ref.push_back("ACGT"[rng() % 4]);
    }
    return ref;
}

TEST(Alignments, MatchNaive) {
    for (const rmx_test::RandomTreesShape &shape : rmx_test::random_trees_shapes()) {
        // Alignments need whole coordinates. The refusal of other genomes is tested in Errors.
        if (!shape.options.integer_coordinates) {
            continue;
        }
        for (uint64_t seed = 1; seed <= 4; seed++) {
            rmx_test::RandomTreesOptions o = shape.options;
            o.seed = seed;
            // Single letters, because one allele of another length within the interval would make
            // the whole call fail.
            auto ts = awkward(o, true);
            ASSERT_TRUE(ts) << shape.name;
            std::mt19937_64 rng(seed);
            const auto L = static_cast<int64_t>(ts->tables()->sequence_length);
            const std::string ref = random_reference(static_cast<size_t>(L), rng);
            const std::vector<rmx_id_t> nodes = random_nodes(ts->num_nodes(), rng);
            for (int trial = 0; trial < 4; trial++) {
                // Draws left from 0 to L - 1 and right from left + 1 to L, so the interval is
                // never empty and stays within the genome. With L = 10 and left = 7, the second
                // draw gives 0 to 2 and right becomes 8 to 10.
                int64_t left = static_cast<int64_t>(rng() % static_cast<uint64_t>(L));
                int64_t right =
                    left + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(L - left));
                // The first trial covers the whole genome, so both ends are tested for every seed
                // and not left to chance.
                if (trial == 0) {
                    left = 0;
                    right = L;
                }
                for (rmx_flags_t options : {0u, RMX_ISOLATED_NOT_MISSING}) {
                    const size_t width = static_cast<size_t>(right - left);
                    // The filler is neither a base nor the missing character, so a position that
                    // was not written shows up in the comparison.
                    std::string out(nodes.size() * width, '?');
                    ASSERT_EQ(rmx_treeseq_decode_alignments(
                                  &ts->ts, ref.data(), ref.size(), nodes.data(), nodes.size(),
                                  static_cast<double>(left), static_cast<double>(right), '-',
                                  &out[0], options),
                              0)
                        << shape.name;
                    const std::vector<std::string> want =
                        rmx_test::naive_alignments(ts->tables(), ref, nodes, left, right, '-',
                                                   options & RMX_ISOLATED_NOT_MISSING);
                    for (size_t j = 0; j < nodes.size(); j++) {
                        // The output is one block without separators or terminators: the row of
                        // node j starts at j * width.
                        ASSERT_EQ(out.substr(j * width, width), want[j])
                            << shape.name << ", seed " << seed << ", node " << nodes[j] << ", ["
                            << left << ", " << right << "), options " << options;
                    }
                }
            }
        }
    }
}

TEST(Alignments, FixtureRows) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    // Digits equal to their position, so each output character shows whether it came from the
    // reference and from which place.
    const std::string ref = "0123456789";
    // Site 5 (position 6) has multi-letter alleles: stop before it.
    const std::vector<rmx_id_t> nodes = {3, 0, 7, 6, 2};
    std::string out(nodes.size() * 6, '?');
    ASSERT_EQ(rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nodes.data(), nodes.size(), 0,
                                            6, '-', &out[0], 0),
              0);
    EXPECT_EQ(out, "----T-"   // isolated sample 3: its own mutation at position 4 only
                   "0GGAAN"   // 0: G at 2, C then silent A at 3, N at 5
                   "------"   // 7: isolated non-sample
                   "0GAAAG"   // 6: the internal root with the ancestral states
                   "0GCAAG"); // 2
    out.assign(nodes.size() * 6, '?');
    ASSERT_EQ(rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nodes.data(), nodes.size(), 0,
                                            6, '-', &out[0], RMX_ISOLATED_NOT_MISSING),
              0);
    // Row 0 is node 3. It now has the reference at 0, the ancestral states G, A, A and G at the
    // sites without a mutation on it, and its own T at 4.
    EXPECT_EQ(out.substr(0, 6), "0GAATG");
    // Offset 12 is row 2, node 7. None of these sites has a mutation on it, so it shows the
    // ancestral states all along.
    EXPECT_EQ(out.substr(12, 6), "0GAAAG");
    // Position 8 (site 6: T on the isolated node 7) through the end.
    out.assign(2 * 3, '?');
    // Starts at the third list entry and takes two nodes, 7 and 6, over positions 7 to 9. Node 7
    // is missing except for its T at 8, while node 6 has the reference digits around the ancestral
    // A.
    ASSERT_EQ(rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, &nodes[2], 2, 7, 10, '-',
                                            &out[0], 0),
              0);
    EXPECT_EQ(out, "-T-7A9");
}

TEST(Alignments, Errors) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    const std::string ref = "AAAAAAAAAA";
    const std::vector<rmx_id_t> nodes = {0, 1};
    // Room for two nodes over all ten positions, which is more than any accepted case below
    // writes.
    std::string out(20, '?');
    struct Case {
        const char *name;
        const char *ref;
        rmx_size_t ref_length;
        std::vector<rmx_id_t> nodes;
        double left, right;
        char missing;
        bool null_output;
        int err;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row changes a valid call in one respect. The interval decides which sites count: [0, 7)
    // reaches the "AT" at position 6, [5, 6) holds only the site with "N", and [0, 2) holds the
    // ancestral "G" at position 1. [7, 10) leaves out the "N" at 5, so 'N' is allowed there as the
    // missing character.
    const Case cases[] = {
        {"no reference", nullptr, 10, nodes, 0, 5, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"short reference", ref.data(), 9, nodes, 0, 5, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"long reference", ref.data(), 11, nodes, 0, 5, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"fractional left", ref.data(), 10, nodes, 0.5, 5, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"fractional right", ref.data(), 10, nodes, 0, 4.5, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"empty interval", ref.data(), 10, nodes, 3, 3, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"reversed", ref.data(), 10, nodes, 4, 3, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"negative left", ref.data(), 10, nodes, -1, 3, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"right past L", ref.data(), 10, nodes, 0, 11, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"NaN left", ref.data(), 10, nodes, nan, 3, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"infinite right", ref.data(), 10, nodes, 0, inf, '-', false, RMX_ERR_BAD_PARAM_VALUE},
        {"no output", ref.data(), 10, nodes, 0, 5, '-', true, RMX_ERR_BAD_PARAM_VALUE},
        {"negative node", ref.data(), 10, {0, -1}, 0, 5, '-', false, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"node past N", ref.data(), 10, {8, 0}, 0, 5, '-', false, RMX_ERR_NODE_OUT_OF_BOUNDS},
        {"duplicate node", ref.data(), 10, {1, 1}, 0, 5, '-', false, RMX_ERR_DUPLICATE_SAMPLE},
        {"two-letter allele", ref.data(), 10, nodes, 0, 7, '-', false, RMX_ERR_BAD_ALLELE_LENGTH},
        {"allele is the missing character", ref.data(), 10, nodes, 5, 6, 'N', false,
         RMX_ERR_MISSING_CHAR_COLLISION},
        {"ancestral is the missing character", ref.data(), 10, nodes, 0, 2, 'G', false,
         RMX_ERR_MISSING_CHAR_COLLISION},
        // Sites outside the interval are not examined; the reference may hold the character.
        {"sites outside", ref.data(), 10, nodes, 7, 10, 'N', false, 0},
        {"whole genome but site 5", ref.data(), 10, nodes, 0, 6, 'A' + 1, false, 0},
    };
    for (const Case &c : cases) {
        const int ret = rmx_treeseq_decode_alignments(&ts->ts, c.ref, c.ref_length, c.nodes.data(),
                                                      c.nodes.size(), c.left, c.right, c.missing,
                                                      c.null_output ? nullptr : &out[0], 0);
        EXPECT_EQ(ret, c.err) << c.name;
    }
    // A null node list with a nonzero count is refused. It does not stand for the samples, as it
    // does in rmx_variant_init.
    EXPECT_EQ(
        rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nullptr, 2, 0, 5, '-', &out[0], 0),
        RMX_ERR_BAD_PARAM_VALUE);
    // No nodes: nothing is read or written once the interval is checked.
    out.assign(4, '?');
    EXPECT_EQ(
        rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nullptr, 0, 0, 10, '-', nullptr, 0),
        0);
    EXPECT_EQ(rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nodes.data(), 0, 0, 10, '-',
                                            &out[0], 0),
              0);
    EXPECT_EQ(out, "????");
    // The empty interval is an error even without nodes, so the interval is checked before the
    // early return for an empty list.
    EXPECT_EQ(
        rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nullptr, 0, 0, 0, '-', nullptr, 0),
        RMX_ERR_BAD_PARAM_VALUE);

    // Continuous genomes are refused.
    rmx_test::RandomTreesOptions o;
    // Everything except the coordinates is acceptable, with single-letter states and one valid
    // node, so the refusal is due to the genome.
    o.integer_coordinates = false;
    auto fractional = awkward(o, true);
    ASSERT_TRUE(fractional);
    const std::string ref100(100, 'A');
    std::string out100(100, '?');
    EXPECT_EQ(rmx_treeseq_decode_alignments(&fractional->ts, ref100.data(), 100, nodes.data(), 1, 0,
                                            100, '-', &out100[0], 0),
              RMX_ERR_BAD_PARAM_VALUE);
    // A non-whole sequence length with every other coordinate whole.
    rmx_table_collection_t tables;
    ASSERT_EQ(rmx_table_collection_init(&tables, 0), 0);
    tables.sequence_length = 10.5;
    // One sample, so that node 0 exists and the request below names a valid node. The call returns
    // a row id, hence the check for zero or more.
    ASSERT_GE(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL,
                                     nullptr, 0),
              0);
    auto odd = from_tables(&tables, 0);
    ASSERT_TRUE(odd);
    EXPECT_EQ(rmx_treeseq_decode_alignments(&odd->ts, ref.data(), 10, nodes.data(), 1, 0, 5, '-',
                                            &out[0], 0),
              RMX_ERR_BAD_PARAM_VALUE);
}

TEST(Alignments, AllocationFailures) {
    auto ts = fixture();
    ASSERT_TRUE(ts);
    const std::string ref = "AAAAAAAAAA";
    const std::vector<rmx_id_t> nodes = {3, 0, 7, 6};
    std::string out(nodes.size() * 6, '?');
    // The same scheme as for variants: a later allocation fails in each round until a round ends
    // without reaching it.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        // The interval stops before position 6, whose "AT" would be refused, so running out of
        // memory is the one error that can occur here.
        const int ret = rmx_treeseq_decode_alignments(&ts->ts, ref.data(), 10, nodes.data(),
                                                      nodes.size(), 0, 6, '-', &out[0], 0);
        const bool fired = cvl_fault_fired();
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            // With no failure left to inject, the call has to succeed, which shows that the
            // earlier errors came from the injected failures alone.
            ASSERT_EQ(ret, 0);
            break;
        }
        ASSERT_EQ(ret, RMX_ERR_NO_MEMORY) << "allocation " << n;
    }
}

} // namespace
