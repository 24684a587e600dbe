// A null where a public function needs a pointer gives RMX_ERR_BAD_PARAM_VALUE, across the
// library, instead of a crash. Every other argument of each call is valid, so the null is the
// only thing wrong; many of these calls used to dereference it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ramix/genotypes.h"
#include "ramix/haplotype_matching.h"
#include "ramix/ld_calc.h"
#include "ramix/newick.h"
#include "ramix/tables.h"
#include "ramix/trees.h"
#include "support/owned_tables.h"
#include "support/treeseq_fixtures.h"

namespace {

// Runs a long list of calls, each with a null where a pointer is needed, and expects the same
// error code from them all. A test prepares valid objects, wraps each call in a Case whose name
// identifies the function and usually the null argument, and hands the list to expect_refused().
// The lambdas mostly capture by reference, which works because the list runs before the test body
// ends. The fixture supplies one small mutated tree sequence with arrays sized to match it. The
// table functions, which share names and shapes across tables, get their cases from a template and
// a macro.
struct Case {
    std::string name;
    std::function<int()> call;
};

// A working summary function, which sets each result to the first input. It keeps the callback
// from being the reason for a refusal in cases that null another argument.
int copy_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result, void *) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = x[0];
    }
    return 0;
}

// The counterpart for two_locus_count_stat. It is passed where the norm function is null, so that
// the norm is the one thing missing.
int two_locus_summary(rmx_size_t, const double *counts, rmx_size_t result_dim, double *result,
                      void *) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = counts[0];
    }
    return 0;
}

// EXPECT and not ASSERT, so one wrong code does not hide the cases after it. The name is printed
// on failure, since the lambda itself cannot be identified in the output.
void expect_refused(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), RMX_ERR_BAD_PARAM_VALUE) << c.name;
    }
}

// Valid arguments shared by the tests. GoogleTest builds a new fixture object for each test, so
// what one test does to these members does not reach another. A fatal failure in SetUp() keeps the
// test body from running with half-prepared members.
class NullArguments : public ::testing::Test {
  protected:
    void SetUp() override {
        // Six samples over [0, 10) with fixed seeds, so each run uses the same genealogy. The
        // mutation rate is high enough to give the two sites asserted below.
        owned_ = rmx_test::mutated_coalescent_treeseq(6, 10, 0.5, 1.0, 3, 4, false);
        ASSERT_NE(owned_, nullptr);
        ts_ = owned_->get();
        // Sites 0 and 1 are named in sites_ and in the linkage cases. With fewer sites those calls
        // would have a second thing wrong with them.
        ASSERT_GT(owned_->num_sites(), 1u);
        samples_ = owned_->samples();
        n_ = samples_.size();
        // Two sets that split the samples in order: 6 gives {3, 3}, and an odd 7 would give {3,
        // 4}. The sizes add up to n_, so samples_ itself serves as the concatenated sets.
        sizes_ = {n_ / 2, n_ - n_ / 2};
        // Two weights per sample, row after row. Column 0 is then overwritten with the sample's
        // index and column 1 stays 1, so the array starts 0, 1, 1, 1, 2, 1.
        weights_.assign(n_ * 2, 1.0);
        for (rmx_size_t j = 0; j < n_; j++) {
            weights_[2 * j] = static_cast<double>(j);
        }
        // Puts every node in bin 0, which agrees with the bin count of 1 in the pair coalescence
        // cases.
        bins_.assign(owned_->num_nodes(), 0);
        // One roomy output buffer for all the statistics. Its contents are not read: the cases
        // check return codes only.
        result_.assign(4096, 0);
        sites_ = {0, 1};
    }

    // Owns the tree sequence. It must outlive ts_, which points into it.
    std::unique_ptr<rmx_test::TreeSeq> owned_;
    // Borrowed from owned_, so it is not freed separately.
    const rmx_treeseq_t *ts_ = nullptr;
    std::vector<rmx_id_t> samples_;
    rmx_size_t n_ = 0;
    // Sizes of the two sets that samples_ is divided into, in the same order.
    std::vector<rmx_size_t> sizes_;
    std::vector<double> weights_;
    std::vector<rmx_id_t> bins_;
    std::vector<double> result_;
    std::vector<rmx_id_t> sites_;
    // One index tuple for the two-set statistics, pairing set 0 with set 1.
    const rmx_id_t pair_[2] = {0, 1};
    const rmx_id_t quad_[4] = {0, 1, 0, 1};
};

// Statistics over sample sets, weights, node bins and site pairs. Where a count of 0 goes with
// null windows, that null is a valid way to leave the windows out and is not what the case is
// about.
TEST_F(NullArguments, Statistics) {
    const rmx_size_t *sizes = sizes_.data();
    // The same array plays several parts: read with sizes it is the two sample sets, and its first
    // entries are the focal nodes.
    const rmx_id_t *sets = samples_.data();
    double *result = result_.data();
    const double *w = weights_.data();
    const rmx_id_t *focal = samples_.data();
    // Some functions take an array of pointers, one per set, and not one flat array. These point
    // into samples_, at offset 0 and at offset sizes[0] = 3.
    const rmx_id_t *const reference_sets[] = {sets, sets + sizes[0]};
    // The outer array is valid and only its second entry is null, so a check of the outer pointer
    // alone would not catch it.
    const rmx_id_t *const missing_set[] = {sets, nullptr};
    const double quantiles[] = {0.5};
    // One window over all of time, used where the result is the null, so that the time windows are
    // in order.
    const double time_windows[] = {0, INFINITY};
    // Positions stand in for site ids in the branch mode case; both lie inside [0, 10).
    const double positions[] = {0, 5};
    const rmx_sample_count_stat_params_t params = {sets, 2, sizes, pair_};
    (void)params;
    expect_refused({
        {"general_stat self",
         [&] {
             return rmx_treeseq_general_stat(nullptr, 2, w, 1, copy_summary, nullptr, 0, nullptr, 0,
                                             result);
         }},
        {"general_stat sample_weights",
         [&] {
             return rmx_treeseq_general_stat(ts_, 2, nullptr, 1, copy_summary, nullptr, 0, nullptr,
                                             0, result);
         }},
        {"general_stat summary_function",
         [&] {
             return rmx_treeseq_general_stat(ts_, 2, w, 1, nullptr, nullptr, 0, nullptr, 0, result);
         }},
        {"general_stat result",
         [&] {
             return rmx_treeseq_general_stat(ts_, 2, w, 1, copy_summary, nullptr, 0, nullptr, 0,
                                             nullptr);
         }},
        {"sample_count_stat sample_set_sizes",
         [&] {
             return rmx_treeseq_sample_count_stat(ts_, 2, nullptr, sets, 1, nullptr, copy_summary,
                                                  0, nullptr, 0, result);
         }},
        {"sample_count_stat sample_sets",
         [&] {
             return rmx_treeseq_sample_count_stat(ts_, 2, sizes, nullptr, 1, nullptr, copy_summary,
                                                  0, nullptr, 0, result);
         }},
        {"sample_count_stat summary_function",
         [&] {
             return rmx_treeseq_sample_count_stat(ts_, 2, sizes, sets, 1, nullptr, nullptr, 0,
                                                  nullptr, 0, result);
         }},
        {"diversity sample_set_sizes",
         [&] { return rmx_treeseq_diversity(ts_, 2, nullptr, sets, 0, nullptr, 0, result); }},
        {"diversity sample_sets",
         [&] { return rmx_treeseq_diversity(ts_, 2, sizes, nullptr, 0, nullptr, 0, result); }},
        {"diversity result",
         [&] { return rmx_treeseq_diversity(ts_, 2, sizes, sets, 0, nullptr, 0, nullptr); }},
        {"diversity self",
         [&] { return rmx_treeseq_diversity(nullptr, 2, sizes, sets, 0, nullptr, 0, result); }},
        {"divergence index_tuples",
         [&] {
             return rmx_treeseq_divergence(ts_, 2, sizes, sets, 1, nullptr, 0, nullptr, 0, result);
         }},
        {"divergence result",
         [&] {
             return rmx_treeseq_divergence(ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 0, nullptr);
         }},
        {"f4 index_tuples",
         [&] { return rmx_treeseq_f4(ts_, 2, sizes, sets, 1, nullptr, 0, nullptr, 0, result); }},
        {"trait_covariance weights",
         [&] { return rmx_treeseq_trait_covariance(ts_, 2, nullptr, 0, nullptr, 0, result); }},
        {"trait_correlation result",
         [&] { return rmx_treeseq_trait_correlation(ts_, 2, w, 0, nullptr, 0, nullptr); }},
        {"trait_linear_model covariates",
         [&] {
             // One covariate column is announced but its array is null. The trait weights are
             // valid.
             return rmx_treeseq_trait_linear_model(ts_, 1, w, 1, nullptr, 0, nullptr, 0, result);
         }},
        {"genetic_relatedness_weighted index_tuples",
         [&] {
             return rmx_treeseq_genetic_relatedness_weighted(ts_, 2, w, 1, nullptr, 0, nullptr,
                                                             result, 0);
         }},
        {"allele_frequency_spectrum sample_set_sizes",
         [&] {
             return rmx_treeseq_allele_frequency_spectrum(ts_, 2, nullptr, sets, 0, nullptr, 0,
                                                          nullptr, 0, result);
         }},
        {"allele_frequency_spectrum result",
         [&] {
             return rmx_treeseq_allele_frequency_spectrum(ts_, 2, sizes, sets, 0, nullptr, 0,
                                                          nullptr, 0, nullptr);
         }},
        {"divergence_matrix result",
         [&] {
             return rmx_treeseq_divergence_matrix(ts_, 0, nullptr, nullptr, 0, nullptr, 0, nullptr);
         }},
        {"genetic_relatedness_vector weights",
         [&] {
             // This function gets an explicit window over the whole genome and does not rely on
             // null windows. The array is local to the lambda, which is long enough because the
             // call returns before it goes away.
             const double windows[] = {0, owned_->L()};
             return rmx_treeseq_genetic_relatedness_vector(ts_, 2, nullptr, 1, windows, 2, focal,
                                                           result, RMX_STAT_BRANCH);
         }},
        {"genetic_relatedness_vector focal_nodes",
         [&] {
             const double windows[] = {0, owned_->L()};
             return rmx_treeseq_genetic_relatedness_vector(ts_, 2, w, 1, windows, 2, nullptr,
                                                           result, RMX_STAT_BRANCH);
         }},
        {"genealogical_nearest_neighbours focal",
         [&] {
             return rmx_treeseq_genealogical_nearest_neighbours(ts_, nullptr, 2, reference_sets,
                                                                sizes, 2, 0, result);
         }},
        {"genealogical_nearest_neighbours reference_sets",
         [&] {
             return rmx_treeseq_genealogical_nearest_neighbours(ts_, focal, 2, nullptr, sizes, 2, 0,
                                                                result);
         }},
        {"genealogical_nearest_neighbours one reference set",
         [&] {
             // Passes the array whose second set is null, while the sizes still give that set
             // three members.
             return rmx_treeseq_genealogical_nearest_neighbours(ts_, focal, 2, missing_set, sizes,
                                                                2, 0, result);
         }},
        {"mean_descendants reference_set_sizes",
         [&] { return rmx_treeseq_mean_descendants(ts_, reference_sets, nullptr, 2, 0, result); }},
        {"mean_descendants result",
         [&] { return rmx_treeseq_mean_descendants(ts_, reference_sets, sizes, 2, 0, nullptr); }},
        {"pair_coalescence_counts node_bin_map",
         [&] {
             // One bin is asked for without a map from nodes to bins. The result buffer and the
             // index pair are valid.
             return rmx_treeseq_pair_coalescence_counts(ts_, 2, sizes, sets, 1, pair_, 0, nullptr,
                                                        1, nullptr, 0, result);
         }},
        {"pair_coalescence_counts set_indexes",
         [&] {
             return rmx_treeseq_pair_coalescence_counts(ts_, 2, sizes, sets, 1, nullptr, 0, nullptr,
                                                        1, bins_.data(), 0, result);
         }},
        {"pair_coalescence_stat summary_function",
         [&] {
             return rmx_treeseq_pair_coalescence_stat(ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 1,
                                                      bins_.data(), nullptr, 1, nullptr, 0, result);
         }},
        {"pair_coalescence_quantiles quantiles",
         [&] {
             // The number of quantiles is 1 but the array is null. The next case has the quantiles
             // and lacks the bin map.
             return rmx_treeseq_pair_coalescence_quantiles(
                 ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 1, bins_.data(), 1, nullptr, 0, result);
         }},
        {"pair_coalescence_quantiles node_bin_map",
         [&] {
             return rmx_treeseq_pair_coalescence_quantiles(
                 ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 1, nullptr, 1, quantiles, 0, result);
         }},
        {"pair_coalescence_rates time_windows",
         [&] {
             return rmx_treeseq_pair_coalescence_rates(ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 1,
                                                       bins_.data(), nullptr, 0, result);
         }},
        {"pair_coalescence_rates result",
         [&] {
             return rmx_treeseq_pair_coalescence_rates(ts_, 2, sizes, sets, 1, pair_, 0, nullptr, 1,
                                                       bins_.data(), time_windows, 0, nullptr);
         }},
        {"r2 row_sites",
         [&] {
             // Two rows are requested with neither sites nor positions for them, while the columns
             // have valid sites. In the default mode it is the sites that are needed.
             return rmx_treeseq_r2(ts_, 2, sizes, sets, 2, nullptr, nullptr, 2, sites_.data(),
                                   nullptr, 0, result);
         }},
        {"r2 col_positions in branch mode",
         [&] {
             // Branch mode works from positions, so here the site arrays are rightly null for both
             // axes and the missing column positions are the error.
             return rmx_treeseq_r2(ts_, 2, sizes, sets, 2, nullptr, positions, 2, nullptr, nullptr,
                                   RMX_STAT_BRANCH, result);
         }},
        {"r2 result",
         [&] {
             return rmx_treeseq_r2(ts_, 2, sizes, sets, 2, sites_.data(), nullptr, 2, sites_.data(),
                                   nullptr, 0, nullptr);
         }},
        {"r2 sample_sets",
         [&] {
             return rmx_treeseq_r2(ts_, 2, sizes, nullptr, 2, sites_.data(), nullptr, 2,
                                   sites_.data(), nullptr, 0, result);
         }},
        {"D2_ij index_tuples",
         [&] {
             return rmx_treeseq_D2_ij(ts_, 2, sizes, sets, 1, nullptr, 2, sites_.data(), nullptr, 2,
                                      sites_.data(), nullptr, 0, result);
         }},
        {"two_locus_count_stat summary_function",
         [&] {
             // Has the library's own norm function but no summary. The following case is the
             // reverse, so that each callback is checked by itself.
             return rmx_treeseq_two_locus_count_stat(ts_, 2, sizes, sets, 2, nullptr, nullptr,
                                                     rmx_norm_by_allele_pairs, 2, sites_.data(),
                                                     nullptr, 2, sites_.data(), nullptr, 0, result);
         }},
        {"two_locus_count_stat norm_function",
         [&] {
             return rmx_treeseq_two_locus_count_stat(ts_, 2, sizes, sets, 2, nullptr,
                                                     two_locus_summary, nullptr, 2, sites_.data(),
                                                     nullptr, 2, sites_.data(), nullptr, 0, result);
         }},
        {"check_windows self",
         [&] { return rmx_treeseq_check_windows(nullptr, 0, nullptr, true); }},
        {"check_sample_sets sample_set_sizes",
         [&] {
             // Takes the sample index map and the number of nodes and not the tree sequence, so
             // both are read out of the fixture's valid one.
             return rmx_treeseq_check_sample_sets(ts_->sample_index_map, owned_->num_nodes(), 2,
                                                  nullptr, sets);
         }},
    });
}

// Functions on a positioned tree and on whole tree sequences. Cases that only read share one tree;
// those that initialise or change a tree make their own.
TEST_F(NullArguments, TreesAndTreeSequences) {
    rmx_test::Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts_, RMX_SAMPLE_LISTS), 0);
    // Returns 1 when it lands on a tree. The getters below then run on a real tree, and only their
    // output pointer is null.
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    // Const, so the shared tree cannot be passed by mistake to a function that modifies it.
    const rmx_tree_t *t = tree.get();
    std::vector<rmx_id_t> nodes(owned_->num_nodes() + 1);
    std::vector<int32_t> genotypes(n_, 0);
    // Outputs for the cases in which some other pointer is null. Their values are not looked at.
    rmx_size_t count = 0;
    int32_t ancestral = 0;
    // Starting as null is fine: the function gets the address of this pointer, and that address is
    // what must not be null.
    rmx_state_transition_t *transitions = nullptr;
    double x = 0;
    char text[256];
    expect_refused({
        {"tree_init tree_sequence",
         [&] {
             rmx_test::Tree other;
             return rmx_tree_init(other.get(), nullptr, 0);
         }},
        {"tree_position_init tree_sequence",
         [&] {
             rmx_tree_position_t position;
             return rmx_tree_position_init(&position, nullptr);
         }},
        {"tree_copy dest", [&] { return rmx_tree_copy(t, nullptr, 0); }},
        {"tree_set_tracked_samples tracked_samples",
         [&] {
             // Tracking samples changes the tree, so it gets its own. Two samples are announced
             // with a null array.
             rmx_test::Tree other;
             // EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used
             // in a lambda that returns int.
             EXPECT_EQ(rmx_tree_init(other.get(), ts_, 0), 0);
             return rmx_tree_set_tracked_samples(other.get(), 2, nullptr);
         }},
        {"tree_get_sites sites_length",
         [&] {
             // The pointer to the sites has somewhere to go; only the place for their number is
             // missing.
             const rmx_site_t *sites;
             return rmx_tree_get_sites(t, &sites, nullptr);
         }},
        {"tree_get_parent", [&] { return rmx_tree_get_parent(t, 0, nullptr); }},
        {"tree_get_time", [&] { return rmx_tree_get_time(t, 0, nullptr); }},
        {"tree_get_branch_length", [&] { return rmx_tree_get_branch_length(t, 0, nullptr); }},
        {"tree_get_depth", [&] { return rmx_tree_get_depth(t, 0, nullptr); }},
        {"tree_get_num_samples", [&] { return rmx_tree_get_num_samples(t, 0, nullptr); }},
        {"tree_get_num_tracked_samples",
         [&] { return rmx_tree_get_num_tracked_samples(t, 0, nullptr); }},
        {"tree_get_mrca", [&] { return rmx_tree_get_mrca(t, 0, 1, nullptr); }},
        {"tree_preorder nodes", [&] { return rmx_tree_preorder(t, nullptr, &count); }},
        {"tree_preorder_from num_nodes",
         [&] { return rmx_tree_preorder_from(t, 0, nodes.data(), nullptr); }},
        {"tree_preorder_samples_from nodes",
         [&] { return rmx_tree_preorder_samples_from(t, RMX_NULL, nullptr, &count); }},
        {"tree_postorder nodes", [&] { return rmx_tree_postorder(t, nullptr, &count); }},
        {"tree_postorder_from nodes",
         [&] { return rmx_tree_postorder_from(t, 0, nullptr, &count); }},
        {"tree_get_total_branch_length",
         [&] { return rmx_tree_get_total_branch_length(t, RMX_NULL, nullptr); }},
        {"tree_num_lineages", [&] { return rmx_tree_num_lineages(t, 0.5, nullptr); }},
        {"tree_sackin_index", [&] { return rmx_tree_sackin_index(t, nullptr); }},
        {"tree_colless_index", [&] { return rmx_tree_colless_index(t, nullptr); }},
        {"tree_b1_index", [&] { return rmx_tree_b1_index(t, nullptr); }},
        {"tree_b2_index", [&] { return rmx_tree_b2_index(t, 2, nullptr); }},
        {"tree_map_mutations genotypes",
         [&] {
             // The genotypes are null and all the outputs are valid. The next case turns this
             // round and leaves out the transitions.
             return rmx_tree_map_mutations(t, nullptr, nullptr, 0, &ancestral, &count,
                                           &transitions);
         }},
        {"tree_map_mutations transitions",
         [&] {
             return rmx_tree_map_mutations(t, genotypes.data(), nullptr, 0, &ancestral, &count,
                                           nullptr);
         }},
        {"tree_kc_distance other", [&] { return rmx_tree_kc_distance(t, nullptr, 0, &x); }},
        {"tree_kc_distance result", [&] { return rmx_tree_kc_distance(t, t, 0, nullptr); }},
        {"convert_newick tree",
         [&] { return rmx_convert_newick(nullptr, 0, 3, 0, sizeof(text), text); }},
        {"convert_newick buffer",
         [&] { return rmx_convert_newick(t, samples_[0], 3, 0, sizeof(text), nullptr); }},
        {"treeseq_kc_distance other", [&] { return rmx_treeseq_kc_distance(ts_, nullptr, 0, &x); }},
        {"treeseq_kc_distance result",
         [&] { return rmx_treeseq_kc_distance(ts_, ts_, 0, nullptr); }},
        {"treeseq_split_edges self",
         [&] {
             rmx_test::TreeSeq output;
             return rmx_treeseq_split_edges(nullptr, 0.5, 0, RMX_NULL, nullptr, 0, 0, output.get());
         }},
        {"treeseq_split_edges metadata",
         [&] {
             // A null metadata pointer is wrong here because the length is 3. The neighbouring
             // cases pass null with length 0, which is valid.
             rmx_test::TreeSeq output;
             return rmx_treeseq_split_edges(ts_, 0.5, 0, RMX_NULL, nullptr, 3, 0, output.get());
         }},
        {"treeseq_split_edges output",
         [&] { return rmx_treeseq_split_edges(ts_, 0.5, 0, RMX_NULL, nullptr, 0, 0, nullptr); }},
        {"treeseq_extend_haplotypes self",
         [&] {
             rmx_test::TreeSeq output;
             return rmx_treeseq_extend_haplotypes(nullptr, 1, 0, output.get());
         }},
        {"treeseq_extend_haplotypes output",
         [&] { return rmx_treeseq_extend_haplotypes(ts_, 1, 0, nullptr); }},
        {"treeseq_simplify self",
         [&] {
             // The null samples with count 0 and the null node map are valid ways to leave those
             // arguments out; the null tree sequence is the error.
             rmx_test::TreeSeq output;
             return rmx_treeseq_simplify(nullptr, nullptr, 0, 0, output.get(), nullptr);
         }},
        {"treeseq_simplify output",
         [&] { return rmx_treeseq_simplify(ts_, nullptr, 0, 0, nullptr, nullptr); }},
        {"treeseq_init tables",
         [&] {
             // An output object of its own for each init or load case, so a refused call does not
             // touch the fixture's tree sequence.
             rmx_test::TreeSeq other;
             return rmx_treeseq_init(other.get(), nullptr, 0);
         }},
        {"treeseq_load filename",
         [&] {
             rmx_test::TreeSeq other;
             return rmx_treeseq_load(other.get(), nullptr, 0);
         }},
        {"treeseq_loadf file",
         [&] {
             rmx_test::TreeSeq other;
             return rmx_treeseq_loadf(other.get(), nullptr, 0);
         }},
        {"treeseq_dump filename", [&] { return rmx_treeseq_dump(ts_, nullptr, 0); }},
        {"treeseq_dumpf file", [&] { return rmx_treeseq_dumpf(ts_, nullptr, 0); }},
        {"treeseq_copy_tables tables", [&] { return rmx_treeseq_copy_tables(ts_, nullptr, 0); }},
        {"treeseq_get_node", [&] { return rmx_treeseq_get_node(ts_, 0, nullptr); }},
        {"treeseq_get_edge", [&] { return rmx_treeseq_get_edge(ts_, 0, nullptr); }},
        {"treeseq_get_site", [&] { return rmx_treeseq_get_site(ts_, 0, nullptr); }},
        {"treeseq_get_mutation", [&] { return rmx_treeseq_get_mutation(ts_, 0, nullptr); }},
    });
}

// Haplotype matching, variants, linkage and the table collection algorithms. The objects are built
// in order of need, the model before the matrices computed from it, and each step is asserted, so
// a case starts from a working object.
TEST_F(NullArguments, GenotypesMatchingAndTables) {
    const rmx_size_t num_sites = owned_->num_sites();
    // One rate per site, passed both as recombination and as mutation rate.
    const std::vector<double> rates(num_sites, 0.1);
    const std::vector<int32_t> haplotype(num_sites, 0);
    // Record is given the C struct and its free function together, here and for the other library
    // structs below.
    rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> hmm;
    ASSERT_EQ(rmx_ls_hmm_init(hmm.get(), ts_, rates.data(), rates.data(), 0), 0);
    rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> forward;
    // Running a real forward pass first gives the matrix contents, so that decoding it fails for
    // the null output and not for being empty.
    ASSERT_EQ(rmx_ls_hmm_forward(hmm.get(), haplotype.data(), forward.get(), 0), 0);
    rmx::Record<rmx_viterbi_matrix_t, rmx_viterbi_matrix_free> viterbi;
    // Likewise fills the Viterbi matrix before the traceback case, which lacks only the path to
    // write to.
    ASSERT_EQ(rmx_ls_hmm_viterbi(hmm.get(), haplotype.data(), viterbi.get(), 0), 0);
    rmx::Record<rmx_variant_t, rmx_variant_free> variant;
    ASSERT_EQ(rmx_variant_init(variant.get(), ts_, nullptr, 0, nullptr, 0), 0);
    rmx::Record<rmx_ld_calc_t, rmx_ld_calc_free> ld;
    ASSERT_EQ(rmx_ld_calc_init(ld.get(), ts_), 0);
    rmx_test::Collection tables;
    // RMX_NO_INIT goes with a Collection that is already initialised. The copy and load cases in
    // TableCollections do the opposite: they start from an uninitialised one and pass flags 0.
    ASSERT_EQ(rmx_treeseq_copy_tables(ts_, tables.get(), RMX_NO_INIT), 0);
    const rmx_table_collection_t *tc = tables.get();
    // A copy that can be handed over through a pointer to non-const, separate from the fixture's
    // own list.
    std::vector<rmx_id_t> nodes = samples_;
    // One entry per node, all RMX_NULL. It is the valid mapping for the union case whose other
    // collection is null.
    std::vector<rmx_id_t> map(owned_->num_nodes(), RMX_NULL);
    rmx::Record<rmx_identity_segments_t, rmx_identity_segments_free> ibd;
    // The pairs have to be stored for the two lookups by pair further down.
    ASSERT_EQ(rmx_table_collection_ibd_within(tc, ibd.get(), nullptr, 0, 0, INFINITY,
                                              RMX_IBD_STORE_PAIRS),
              0);
    // With no pairs there would be nothing to write, and a null key array would not clearly be an
    // error.
    ASSERT_GT(rmx_identity_segments_get_num_pairs(ibd.get()), 0u);
    rmx_size_t count = 0;
    double r2 = 0;
    expect_refused({
        {"ls_hmm_init tree_sequence",
         [&] {
             // The init cases each use a new Record, so the prepared hmm and matrices are left as
             // they are.
             rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> other;
             return rmx_ls_hmm_init(other.get(), nullptr, rates.data(), rates.data(), 0);
         }},
        {"ls_hmm_init recombination_rate",
         [&] {
             rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> other;
             return rmx_ls_hmm_init(other.get(), ts_, nullptr, rates.data(), 0);
         }},
        {"ls_hmm_init mutation_rate",
         [&] {
             rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> other;
             return rmx_ls_hmm_init(other.get(), ts_, rates.data(), nullptr, 0);
         }},
        {"compressed_matrix_init tree_sequence",
         [&] {
             rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> other;
             return rmx_compressed_matrix_init(other.get(), nullptr, 0, 0);
         }},
        {"viterbi_matrix_init tree_sequence",
         [&] {
             rmx::Record<rmx_viterbi_matrix_t, rmx_viterbi_matrix_free> other;
             return rmx_viterbi_matrix_init(other.get(), nullptr, 0, 0);
         }},
        {"ls_hmm_forward haplotype",
         [&] {
             // The output is a fresh matrix and only the haplotype is null. The case after it has
             // the haplotype and lacks the output.
             rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> other;
             return rmx_ls_hmm_forward(hmm.get(), nullptr, other.get(), 0);
         }},
        {"ls_hmm_forward output",
         [&] { return rmx_ls_hmm_forward(hmm.get(), haplotype.data(), nullptr, 0); }},
        {"ls_hmm_backward forward_norm",
         [&] {
             // The backward pass also needs the norms from a forward pass. They are the null here,
             // while haplotype and output are valid.
             rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> other;
             return rmx_ls_hmm_backward(hmm.get(), haplotype.data(), nullptr, other.get(), 0);
         }},
        {"ls_hmm_viterbi output",
         [&] { return rmx_ls_hmm_viterbi(hmm.get(), haplotype.data(), nullptr, 0); }},
        {"compressed_matrix_decode values",
         [&] { return rmx_compressed_matrix_decode(forward.get(), nullptr); }},
        {"compressed_matrix_store_site transitions",
         [&] { return rmx_compressed_matrix_store_site(forward.get(), 0, 1, 2, nullptr); }},
        {"viterbi_matrix_traceback path",
         [&] { return rmx_viterbi_matrix_traceback(viterbi.get(), nullptr); }},
        {"variant_init tree_sequence",
         [&] {
             rmx::Record<rmx_variant_t, rmx_variant_free> other;
             return rmx_variant_init(other.get(), nullptr, nullptr, 0, nullptr, 0);
         }},
        {"variant_restricted_copy other",
         [&] { return rmx_variant_restricted_copy(variant.get(), nullptr); }},
        {"vargen_init tree_sequence",
         [&] {
             rmx::Record<rmx_vargen_t, rmx_vargen_free> other;
             return rmx_vargen_init(other.get(), nullptr, nullptr, 0, nullptr, 0);
         }},
        {"vargen_next variant",
         [&] {
             rmx::Record<rmx_vargen_t, rmx_vargen_free> other;
             // The generator has to be initialised properly before the step is tried, or the
             // refusal could come from the generator itself.
             EXPECT_EQ(rmx_vargen_init(other.get(), ts_, nullptr, 0, nullptr, 0), 0);
             return rmx_vargen_next(other.get(), nullptr);
         }},
        {"ld_calc_init tree_sequence",
         [&] {
             rmx::Record<rmx_ld_calc_t, rmx_ld_calc_free> other;
             return rmx_ld_calc_init(other.get(), nullptr);
         }},
        {"ld_calc_get_r2 r2", [&] { return rmx_ld_calc_get_r2(ld.get(), 0, 1, nullptr); }},
        {"ld_calc_get_r2_array r2",
         [&] {
             // Up to two values are asked for with no array to hold them, while the place for
             // their number is valid.
             return rmx_ld_calc_get_r2_array(ld.get(), 0, RMX_DIR_FORWARD, 2, 1e9, nullptr, &count);
         }},
        {"ld_calc_get_r2_array num_r2_values",
         [&] {
             // The limit of 1 matches the single double passed as the array, so only the missing
             // count is wrong.
             return rmx_ld_calc_get_r2_array(ld.get(), 0, RMX_DIR_FORWARD, 1, 1e9, &r2, nullptr);
         }},
        {"link_ancestors result",
         [&] {
             // The last node id is always in range, which makes this a valid list of one ancestor.
             const rmx_id_t ancestors[] = {static_cast<rmx_id_t>(owned_->num_nodes() - 1)};
             return rmx_table_collection_link_ancestors(tc, nodes.data(), nodes.size(), ancestors,
                                                        1, 0, nullptr);
         }},
        {"ibd_within result",
         [&] { return rmx_table_collection_ibd_within(tc, nullptr, nullptr, 0, 0, INFINITY, 0); }},
        {"ibd_between tables",
         [&] {
             // Zero sets with null sizes and null members are in order, so the null tables are the
             // only error.
             rmx::Record<rmx_identity_segments_t, rmx_identity_segments_free> other;
             return rmx_table_collection_ibd_between(nullptr, other.get(), 0, nullptr, nullptr, 0,
                                                     INFINITY, 0);
         }},
        {"identity_segments_get_keys pairs",
         [&] { return rmx_identity_segments_get_keys(ibd.get(), nullptr); }},
        {"identity_segments_get list",
         [&] { return rmx_identity_segments_get(ibd.get(), 0, 1, nullptr); }},
        {"subset nodes",
         [&] {
             rmx_test::Collection copy;
             // Subset works on the collection it is given, so each case gets its own copy and tc
             // stays usable for the rest. Two nodes are announced with a null list.
             EXPECT_EQ(copy.copy_from(*tc), 0);
             return rmx_table_collection_subset(copy.get(), nullptr, 2, 0);
         }},
        {"union other",
         [&] {
             rmx_test::Collection copy;
             EXPECT_EQ(copy.copy_from(*tc), 0);
             return rmx_table_collection_union(copy.get(), nullptr, map.data(), 0);
         }},
        {"union other_node_mapping",
         [&] {
             // The other collection is valid this time and the node mapping is null, the reverse
             // of the case before.
             rmx_test::Collection copy;
             EXPECT_EQ(copy.copy_from(*tc), 0);
             return rmx_table_collection_union(copy.get(), tc, nullptr, 0);
         }},
    });
}

// Calls a table function on self with every other parameter value-initialised: null
// arrays, zero counts, values and lengths. Lets one generic list of cases reach the
// differently shaped functions of all eight tables.
template <class R, class T, class... Rest>
int call_with_defaults(R (*function)(T *, Rest...), T *self) {
    // Rest{}... makes one value per remaining parameter: a null for a pointer, 0 for a number. The
    // cast brings differing return types, such as the row id from add_row, to the int that a Case
    // returns.
    return static_cast<int>(function(self, Rest{}...));
}

// The generic cases of one table type: a null table, and a null for each other pointer the
// call needs while the table itself is valid (and has a row, so that bounds checks would pass).
template <class T, class Row, class SetColumns, class AddRow, class UpdateRow, class TakesetColumns>
void add_table_cases(std::vector<Case> &cases, const std::string &name, T *table,
                     int (*init)(T *, rmx_flags_t), int (*free)(T *), int (*clear)(T *),
                     int (*truncate)(T *, rmx_size_t), int (*set_increment)(T *, rmx_size_t),
                     int (*get_row)(const T *, rmx_id_t, Row *),
                     int (*extend)(T *, const T *, rmx_size_t, const rmx_id_t *, rmx_flags_t),
                     int (*copy)(const T *, T *, rmx_flags_t),
                     int (*keep_rows)(T *, const rmx_bool_t *, rmx_flags_t, rmx_id_t *),
                     int (*dump_text)(const T *, FILE *), SetColumns set_columns,
                     SetColumns append_columns, TakesetColumns takeset_columns, AddRow add_row,
                     UpdateRow update_row) {
    // A typed null. A bare nullptr would not let the compiler deduce T in call_with_defaults().
    T *none = nullptr;
    // Prefixes the table's name, so "init" for the node table is reported as node_table_init. It
    // captures by reference, which is fine because it is used only inside this function.
    auto add = [&](const char *what, std::function<int()> call) {
        cases.push_back({name + "_table_" + what, std::move(call)});
    };
    // The cases run after this function has returned, so they capture by value. With [&] the
    // function pointers and the table pointer would be dangling references.
    add("init", [=] { return init(none, 0); });
    add("free", [=] { return free(none); });
    add("clear", [=] { return clear(none); });
    add("truncate", [=] { return truncate(none, 0); });
    add("set_max_rows_increment", [=] { return set_increment(none, 1); });
    add("get_row self", [=] {
        // Left uninitialised, since only its address matters: the table is null and the call
        // should be refused.
        Row row;
        return get_row(none, 0, &row);
    });
    add("get_row row", [=] { return get_row(table, 0, nullptr); });
    add("extend self", [=] { return extend(none, table, 0, nullptr, 0); });
    // Zero rows are requested from a null source, so even an extend with nothing to copy has to
    // refuse it.
    add("extend other", [=] { return extend(table, nullptr, 0, nullptr, 0); });
    add("copy self", [=] {
        // The destination is initialised even so, and must be freed.
        T dest;
        // The code is kept aside because the destination has to be freed before the lambda
        // returns.
        const int ret = copy(none, &dest, 0);
        EXPECT_EQ(free(&dest), 0);
        return ret;
    });
    add("copy dest", [=] { return copy(table, nullptr, 0); });
    // The keep array is null as well, so this shows just that a null table is refused. A null
    // array with a valid table has its own case in Tables.
    add("keep_rows", [=] { return keep_rows(none, nullptr, 0, nullptr); });
    add("dump_text self", [=] { return dump_text(none, stdout); });
    add("dump_text out", [=] { return dump_text(table, nullptr); });
    // From here on all other arguments are zero or null. With no rows to store, null columns are
    // in order, which leaves the null table as the error.
    add("set_columns", [=] { return call_with_defaults(set_columns, none); });
    add("append_columns", [=] { return call_with_defaults(append_columns, none); });
    add("takeset_columns", [=] { return call_with_defaults(takeset_columns, none); });
    add("add_row", [=] { return call_with_defaults(add_row, none); });
    add("update_row", [=] { return call_with_defaults(update_row, none); });
}

// Pastes the table's name into each function name, so node gives rmx_node_table_init and so on,
// and turns it into a string for the messages. The order must follow the parameters of
// add_table_cases(): free and clear, or truncate and set_max_rows_increment, have the same type,
// and swapping them would still compile under the wrong name.
#define RMX_TEST_TABLE_CASES(cases, name, table)                                                   \
    add_table_cases(cases, #name, table, rmx_##name##_table_init, rmx_##name##_table_free,         \
                    rmx_##name##_table_clear, rmx_##name##_table_truncate,                         \
                    rmx_##name##_table_set_max_rows_increment, rmx_##name##_table_get_row,         \
                    rmx_##name##_table_extend, rmx_##name##_table_copy,                            \
                    rmx_##name##_table_keep_rows, rmx_##name##_table_dump_text,                    \
                    rmx_##name##_table_set_columns, rmx_##name##_table_append_columns,             \
                    rmx_##name##_table_takeset_columns, rmx_##name##_table_add_row,                \
                    rmx_##name##_table_update_row)

// T is deduced from the setter, so one helper serves all the tables. The increment of 1 keeps the
// value out of the question, and the lambda copies the function pointer because it outlives this
// call.
template <class T> Case null_setter(const char *name, int (*set)(T *, rmx_size_t)) {
    return {name, [set] { return set(nullptr, 1); }};
}

// The length 2 matches the text "{}", so the schema argument is consistent and the table is the
// one thing missing.
template <class T> Case null_schema(const char *name, int (*set)(T *, const char *, rmx_size_t)) {
    return {name, [set] { return set(nullptr, "{}", 2); }};
}

// The eight tables: generic cases from the macro, then the functions that only some tables have,
// then required columns left out. All are gathered into one list before any is run.
TEST_F(NullArguments, Tables) {
    rmx_test::Collection tables;
    ASSERT_EQ(rmx_treeseq_copy_tables(ts_, tables.get(), RMX_NO_INIT), 0);
    rmx_table_collection_t *tc = tables.get();
    // Every table has a row, so a null is the only thing wrong with the calls below.
    ASSERT_GE(rmx_individual_table_add_row(&tc->individuals, 0, nullptr, 0, nullptr, 0, nullptr, 0),
              0);
    // These rows stay in the collection and must be consistent with the rest of it, because the
    // test ends with an integrity check. The other tables have rows from the simulation.
    ASSERT_GE(rmx_migration_table_add_row(&tc->migrations, 0, 1, 0, 0, 0, 1, nullptr, 0), 0);
    ASSERT_GE(rmx_population_table_add_row(&tc->populations, nullptr, 0), 0);
    ASSERT_GE(rmx_provenance_table_add_row(&tc->provenances, "t", 1, "r", 1), 0);
    std::vector<Case> cases;
    // Each use adds 19 cases, so the eight tables give 152. The cases hold pointers to the tables
    // inside tc, which therefore has to live until they have been run.
    RMX_TEST_TABLE_CASES(cases, individual, &tc->individuals);
    RMX_TEST_TABLE_CASES(cases, node, &tc->nodes);
    RMX_TEST_TABLE_CASES(cases, edge, &tc->edges);
    RMX_TEST_TABLE_CASES(cases, migration, &tc->migrations);
    RMX_TEST_TABLE_CASES(cases, site, &tc->sites);
    RMX_TEST_TABLE_CASES(cases, mutation, &tc->mutations);
    RMX_TEST_TABLE_CASES(cases, population, &tc->populations);
    RMX_TEST_TABLE_CASES(cases, provenance, &tc->provenances);
    // Setters for the variable-length columns and the metadata schemas do not fit the template, as
    // their number and names differ between tables. The provenance table has no schema case.
    cases.insert(cases.end(),
                 {
                     null_setter("individual metadata increment",
                                 rmx_individual_table_set_max_metadata_length_increment),
                     null_setter("individual location increment",
                                 rmx_individual_table_set_max_location_length_increment),
                     null_setter("individual parents increment",
                                 rmx_individual_table_set_max_parents_length_increment),
                     null_setter("node metadata increment",
                                 rmx_node_table_set_max_metadata_length_increment),
                     null_setter("edge metadata increment",
                                 rmx_edge_table_set_max_metadata_length_increment),
                     null_setter("migration metadata increment",
                                 rmx_migration_table_set_max_metadata_length_increment),
                     null_setter("site metadata increment",
                                 rmx_site_table_set_max_metadata_length_increment),
                     null_setter("site ancestral_state increment",
                                 rmx_site_table_set_max_ancestral_state_length_increment),
                     null_setter("mutation metadata increment",
                                 rmx_mutation_table_set_max_metadata_length_increment),
                     null_setter("mutation derived_state increment",
                                 rmx_mutation_table_set_max_derived_state_length_increment),
                     null_setter("population metadata increment",
                                 rmx_population_table_set_max_metadata_length_increment),
                     null_setter("provenance timestamp increment",
                                 rmx_provenance_table_set_max_timestamp_length_increment),
                     null_setter("provenance record increment",
                                 rmx_provenance_table_set_max_record_length_increment),
                     null_schema("individual schema", rmx_individual_table_set_metadata_schema),
                     null_schema("node schema", rmx_node_table_set_metadata_schema),
                     null_schema("edge schema", rmx_edge_table_set_metadata_schema),
                     null_schema("migration schema", rmx_migration_table_set_metadata_schema),
                     null_schema("site schema", rmx_site_table_set_metadata_schema),
                     null_schema("mutation schema", rmx_mutation_table_set_metadata_schema),
                     null_schema("population schema", rmx_population_table_set_metadata_schema),
                     // A required column left out while rows are given.
                     {"node_table_append_columns time",
                      [&] {
                          // One row with flags but a null time. The remaining null columns may be
                          // left out, so the time is what the call must refuse.
                          const rmx_flags_t flags[] = {0};
                          return rmx_node_table_append_columns(&tc->nodes, 1, flags, nullptr,
                                                               nullptr, nullptr, nullptr, nullptr);
                      }},
                     {"edge_table_set_columns child",
                      [&] {
                          const double left[] = {0}, right[] = {1};
                          const rmx_id_t parent[] = {1};
                          // A table of its own, so that setting columns does not involve the edges
                          // of tc. Left, right and parent are given for one row and the child is
                          // null.
                          rmx::Record<rmx_edge_table_t, rmx_edge_table_free> edges;
                          EXPECT_EQ(rmx_edge_table_init(edges.get(), 0), 0);
                          return rmx_edge_table_set_columns(edges.get(), 1, left, right, parent,
                                                            nullptr, nullptr, nullptr);
                      }},
                     {"site_table_add_row ancestral_state",
                      [&] {
                          // The ancestral state is null although its length is 1. The cast turns
                          // the returned row id into the int a Case needs.
                          return static_cast<int>(
                              rmx_site_table_add_row(&tc->sites, 0.5, nullptr, 1, nullptr, 0));
                      }},
                     {"keep_rows keep",
                      [&] { return rmx_node_table_keep_rows(&tc->nodes, nullptr, 0, nullptr); }},
                     {"edge_table_squash", [] { return rmx_edge_table_squash(nullptr); }},
                     {"squash_edges edges",
                      [] {
                          // Two edges are announced with a null array, and the output count is
                          // valid.
                          rmx_size_t out = 0;
                          return rmx_squash_edges(nullptr, 2, &out);
                      }},
                     {"squash_edges num_output",
                      [] {
                          // Value-initialised and then given right = 1, so it is an edge over [0,
                          // 1) and one edge is a proper input. Only the output count is null.
                          rmx_edge_t edge{};
                          edge.right = 1;
                          return rmx_squash_edges(&edge, 1, nullptr);
                      }},
                 });
    expect_refused(cases);
    // The rows the refused calls were given are all still there.
    EXPECT_EQ(rmx_table_collection_check_integrity(tc, 0), 0);
}

// Functions on a whole collection, the sorter and the reference sequence. Most pass a null self;
// the others pass the valid tc with a null second argument.
TEST_F(NullArguments, TableCollections) {
    rmx_test::Collection tables;
    ASSERT_EQ(rmx_treeseq_copy_tables(ts_, tables.get(), RMX_NO_INIT), 0);
    rmx_table_collection_t *tc = tables.get();
    // Typed, so that the calls below read alike and pass a pointer of the right type.
    rmx_table_collection_t *none = nullptr;
    // A zeroed bookmark is enough as the second argument, because the collection it goes with is
    // null.
    rmx_bookmark_t start{};
    rmx_reference_sequence_t *no_reference = nullptr;
    // The paths need not exist: the expected code is the one for a bad parameter and not a file
    // error, so the null must be noticed before the file is opened.
    expect_refused({
        {"init", [&] { return rmx_table_collection_init(none, 0); }},
        {"free", [&] { return rmx_table_collection_free(none); }},
        {"copy self",
         [&] {
             // With flags 0 the copy initialises its destination itself, so the Collection is
             // created without being initialised first. Initialising it twice would lose whatever
             // the first time had allocated.
             rmx_test::Collection::Uninitialised raw;
             rmx_test::Collection dest(raw);
             return rmx_table_collection_copy(none, dest.get(), 0);
         }},
        {"copy dest", [&] { return rmx_table_collection_copy(tc, nullptr, 0); }},
        {"set_time_units", [&] { return rmx_table_collection_set_time_units(none, "x", 1); }},
        {"set_metadata", [&] { return rmx_table_collection_set_metadata(none, "x", 1); }},
        {"set_metadata_schema",
         [&] { return rmx_table_collection_set_metadata_schema(none, "x", 1); }},
        {"takeset_metadata",
         [&] { return rmx_table_collection_takeset_metadata(none, nullptr, 0); }},
        {"set_indexes", [&] { return rmx_table_collection_set_indexes(none, nullptr, nullptr); }},
        {"takeset_indexes",
         [&] { return rmx_table_collection_takeset_indexes(none, nullptr, nullptr); }},
        {"drop_index", [&] { return rmx_table_collection_drop_index(none); }},
        {"build_index", [&] { return rmx_table_collection_build_index(none, 0); }},
        {"record_num_rows self",
         [&] { return rmx_table_collection_record_num_rows(none, &start); }},
        {"record_num_rows position",
         [&] { return rmx_table_collection_record_num_rows(tc, nullptr); }},
        {"truncate self", [&] { return rmx_table_collection_truncate(none, &start); }},
        {"truncate position", [&] { return rmx_table_collection_truncate(tc, nullptr); }},
        {"clear", [&] { return rmx_table_collection_clear(none, 0); }},
        {"check_integrity", [&] { return rmx_table_collection_check_integrity(none, 0); }},
        {"check_integrity_at violation",
         [&] { return rmx_table_collection_check_integrity_at(tc, 0, nullptr); }},
        {"compute_mutation_parents",
         [&] { return rmx_table_collection_compute_mutation_parents(none, 0); }},
        {"load self", [&] { return rmx_table_collection_load(none, "/nonexistent", 0); }},
        {"load filename",
         [&] {
             // Loading without RMX_NO_INIT also initialises its target, hence the uninitialised
             // Collection here and in the loadf case.
             rmx_test::Collection::Uninitialised raw;
             rmx_test::Collection loaded(raw);
             return rmx_table_collection_load(loaded.get(), nullptr, 0);
         }},
        {"loadf self", [&] { return rmx_table_collection_loadf(none, stdin, 0); }},
        {"loadf file",
         [&] {
             rmx_test::Collection::Uninitialised raw;
             rmx_test::Collection loaded(raw);
             return rmx_table_collection_loadf(loaded.get(), nullptr, 0);
         }},
        {"dump self", [&] { return rmx_table_collection_dump(none, "/nonexistent/x", 0); }},
        {"dump filename", [&] { return rmx_table_collection_dump(tc, nullptr, 0); }},
        {"dumpf self", [&] { return rmx_table_collection_dumpf(none, stdout, 0); }},
        {"dumpf file", [&] { return rmx_table_collection_dumpf(tc, nullptr, 0); }},
        {"table_sorter_init self", [&] { return rmx_table_sorter_init(nullptr, tc, 0); }},
        {"table_sorter_init tables",
         [&] {
             rmx_table_sorter_t sorter;
             // Even a refused init has to leave the sorter in a state that can be freed, which the
             // next line checks. The code is saved first so that it can still be returned.
             const int ret = rmx_table_sorter_init(&sorter, nullptr, 0);
             EXPECT_EQ(rmx_table_sorter_free(&sorter), 0);
             return ret;
         }},
        {"table_sorter_run", [&] { return rmx_table_sorter_run(nullptr, nullptr); }},
        {"table_sorter_free", [&] { return rmx_table_sorter_free(nullptr); }},
        {"sort", [&] { return rmx_table_collection_sort(none, nullptr, 0); }},
        {"individual_topological_sort",
         [&] { return rmx_table_collection_individual_topological_sort(none, 0); }},
        {"simplify", [&] { return rmx_table_collection_simplify(none, nullptr, 0, 0, nullptr); }},
        {"compute_mutation_times",
         [&] { return rmx_table_collection_compute_mutation_times(none, nullptr, 0); }},
        {"deduplicate_sites", [&] { return rmx_table_collection_deduplicate_sites(none, 0); }},
        {"delete_older", [&] { return rmx_table_collection_delete_older(none, 1, 0); }},
        {"canonicalise", [&] { return rmx_table_collection_canonicalise(none, 0); }},
        {"reference_sequence_init", [&] { return rmx_reference_sequence_init(no_reference); }},
        {"reference_sequence_free", [&] { return rmx_reference_sequence_free(no_reference); }},
        {"reference_sequence_copy self",
         [&] {
             rmx_reference_sequence_t dest;
             // The same rule as for copying a table: the destination must be fit to free although
             // the source was null.
             const int ret = rmx_reference_sequence_copy(no_reference, &dest, 0);
             EXPECT_EQ(rmx_reference_sequence_free(&dest), 0);
             return ret;
         }},
        {"reference_sequence_copy dest",
         [&] { return rmx_reference_sequence_copy(&tc->reference_sequence, nullptr, 0); }},
        {"reference_sequence_set_data",
         [&] { return rmx_reference_sequence_set_data(no_reference, "A", 1); }},
        {"reference_sequence_set_url",
         [&] { return rmx_reference_sequence_set_url(no_reference, "A", 1); }},
        {"reference_sequence_set_metadata",
         [&] { return rmx_reference_sequence_set_metadata(no_reference, "A", 1); }},
        {"reference_sequence_set_metadata_schema",
         [&] { return rmx_reference_sequence_set_metadata_schema(no_reference, "A", 1); }},
        {"reference_sequence_takeset_data",
         [&] { return rmx_reference_sequence_takeset_data(no_reference, nullptr, 0); }},
        {"reference_sequence_takeset_metadata",
         [&] { return rmx_reference_sequence_takeset_metadata(no_reference, nullptr, 0); }},
    });
    // Nothing above touched the valid collection.
    EXPECT_EQ(rmx_table_collection_check_integrity(tc, RMX_CHECK_TREES),
              static_cast<int>(rmx_treeseq_get_num_trees(ts_)));
}

// The object itself is null in nearly all of these. The free functions are included: unlike C's
// free(), they are expected to report a null and not ignore it.
TEST_F(NullArguments, RecordMethods) {
    rmx_tree_t *no_tree = nullptr;
    rmx_tree_position_t *no_position = nullptr;
    // A real position, needed for the one case here that has a valid object and a null output
    // file.
    rmx::Record<rmx_tree_position_t, rmx_tree_position_free> position;
    ASSERT_EQ(rmx_tree_position_init(position.get(), ts_), 0);
    expect_refused({
        {"tree_init", [&] { return rmx_tree_init(no_tree, ts_, 0); }},
        {"tree_free", [&] { return rmx_tree_free(no_tree); }},
        {"tree_clear", [&] { return rmx_tree_clear(no_tree); }},
        {"tree_first", [&] { return rmx_tree_first(no_tree); }},
        {"tree_last", [&] { return rmx_tree_last(no_tree); }},
        {"tree_next", [&] { return rmx_tree_next(no_tree); }},
        {"tree_prev", [&] { return rmx_tree_prev(no_tree); }},
        {"tree_seek", [&] { return rmx_tree_seek(no_tree, 0, 0); }},
        {"tree_set_root_threshold", [&] { return rmx_tree_set_root_threshold(no_tree, 1); }},
        {"tree_track_descendant_samples",
         [&] { return rmx_tree_track_descendant_samples(no_tree, 0); }},
        {"tree_position_init", [&] { return rmx_tree_position_init(no_position, ts_); }},
        {"tree_position_free", [&] { return rmx_tree_position_free(no_position); }},
        {"tree_position_seek_forward",
         [&] { return rmx_tree_position_seek_forward(no_position, 0); }},
        {"tree_position_seek_backward",
         [&] { return rmx_tree_position_seek_backward(no_position, 0); }},
        {"tree_position_print_state self",
         [&] { return rmx_tree_position_print_state(no_position, stdout); }},
        {"tree_position_print_state out",
         [&] { return rmx_tree_position_print_state(position.get(), nullptr); }},
        {"treeseq_init",
         [&] {
             // Valid tables to go with the null tree sequence. The copy is local to the case, so
             // its owner cleans it up after the refusal.
             rmx_test::Collection tables;
             EXPECT_EQ(rmx_treeseq_copy_tables(ts_, tables.get(), RMX_NO_INIT), 0);
             return rmx_treeseq_init(nullptr, tables.get(), 0);
         }},
        {"treeseq_free", [&] { return rmx_treeseq_free(nullptr); }},
        {"variant_init", [&] { return rmx_variant_init(nullptr, ts_, nullptr, 0, nullptr, 0); }},
        {"variant_decode", [&] { return rmx_variant_decode(nullptr, 0, 0); }},
        {"variant_free", [&] { return rmx_variant_free(nullptr); }},
        {"vargen_init", [&] { return rmx_vargen_init(nullptr, ts_, nullptr, 0, nullptr, 0); }},
        {"vargen_free", [&] { return rmx_vargen_free(nullptr); }},
        {"ld_calc_init", [&] { return rmx_ld_calc_init(nullptr, ts_); }},
        {"ld_calc_free", [&] { return rmx_ld_calc_free(nullptr); }},
        {"ls_hmm_init",
         [&] {
             // One rate per site, as the model expects, so that the null model is the only thing
             // wrong.
             const std::vector<double> rates(owned_->num_sites(), 0.1);
             return rmx_ls_hmm_init(nullptr, ts_, rates.data(), rates.data(), 0);
         }},
        {"ls_hmm_free", [&] { return rmx_ls_hmm_free(nullptr); }},
        {"compressed_matrix_init", [&] { return rmx_compressed_matrix_init(nullptr, ts_, 0, 0); }},
        {"compressed_matrix_free", [&] { return rmx_compressed_matrix_free(nullptr); }},
        {"viterbi_matrix_init", [&] { return rmx_viterbi_matrix_init(nullptr, ts_, 0, 0); }},
        {"viterbi_matrix_free", [&] { return rmx_viterbi_matrix_free(nullptr); }},
        {"viterbi_matrix_clear", [&] { return rmx_viterbi_matrix_clear(nullptr); }},
        {"viterbi_matrix_add_recombination_required",
         [&] { return rmx_viterbi_matrix_add_recombination_required(nullptr, 0, 0, true); }},
        {"viterbi_matrix_traceback self",
         [&] {
             // Room for one entry per site, the length a path would have, so the null matrix is
             // the only reason to refuse.
             std::vector<rmx_id_t> path(owned_->num_sites());
             return rmx_viterbi_matrix_traceback(nullptr, path.data());
         }},
    });
}

} // namespace
