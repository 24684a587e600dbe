// A null where a public function needs a pointer gives RMX_ERR_BAD_PARAM_VALUE, across the
// library, instead of a crash. Every other argument of each call is valid, so the null is the
// only thing wrong; many of these calls used to dereference it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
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

struct Case {
    const char *name;
    std::function<int()> call;
};

int copy_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result, void *) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = x[0];
    }
    return 0;
}

int two_locus_summary(rmx_size_t, const double *counts, rmx_size_t result_dim, double *result,
                      void *) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = counts[0];
    }
    return 0;
}

void expect_refused(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), RMX_ERR_BAD_PARAM_VALUE) << c.name;
    }
}

class NullArguments : public ::testing::Test {
  protected:
    void SetUp() override {
        owned_ = rmx_test::mutated_coalescent_treeseq(6, 10, 0.5, 1.0, 3, 4, false);
        ASSERT_NE(owned_, nullptr);
        ts_ = owned_->get();
        ASSERT_GT(owned_->num_sites(), 1u);
        samples_ = owned_->samples();
        n_ = samples_.size();
        sizes_ = {n_ / 2, n_ - n_ / 2};
        weights_.assign(n_ * 2, 1.0);
        for (rmx_size_t j = 0; j < n_; j++) {
            weights_[2 * j] = static_cast<double>(j);
        }
        bins_.assign(owned_->num_nodes(), 0);
        result_.assign(4096, 0);
        sites_ = {0, 1};
    }

    std::unique_ptr<rmx_test::TreeSeq> owned_;
    const rmx_treeseq_t *ts_ = nullptr;
    std::vector<rmx_id_t> samples_;
    rmx_size_t n_ = 0;
    std::vector<rmx_size_t> sizes_;
    std::vector<double> weights_;
    std::vector<rmx_id_t> bins_;
    std::vector<double> result_;
    std::vector<rmx_id_t> sites_;
    const rmx_id_t pair_[2] = {0, 1};
    const rmx_id_t quad_[4] = {0, 1, 0, 1};
};

TEST_F(NullArguments, Statistics) {
    const rmx_size_t *sizes = sizes_.data();
    const rmx_id_t *sets = samples_.data();
    double *result = result_.data();
    const double *w = weights_.data();
    const rmx_id_t *focal = samples_.data();
    const rmx_id_t *const reference_sets[] = {sets, sets + sizes[0]};
    const rmx_id_t *const missing_set[] = {sets, nullptr};
    const double quantiles[] = {0.5};
    const double time_windows[] = {0, INFINITY};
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
             return rmx_treeseq_genealogical_nearest_neighbours(ts_, focal, 2, missing_set, sizes,
                                                                2, 0, result);
         }},
        {"mean_descendants reference_set_sizes",
         [&] { return rmx_treeseq_mean_descendants(ts_, reference_sets, nullptr, 2, 0, result); }},
        {"mean_descendants result",
         [&] { return rmx_treeseq_mean_descendants(ts_, reference_sets, sizes, 2, 0, nullptr); }},
        {"pair_coalescence_counts node_bin_map",
         [&] {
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
             return rmx_treeseq_r2(ts_, 2, sizes, sets, 2, nullptr, nullptr, 2, sites_.data(),
                                   nullptr, 0, result);
         }},
        {"r2 col_positions in branch mode",
         [&] {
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
             return rmx_treeseq_check_sample_sets(ts_->sample_index_map, owned_->num_nodes(), 2,
                                                  nullptr, sets);
         }},
    });
}

TEST_F(NullArguments, TreesAndTreeSequences) {
    rmx_test::Tree tree;
    ASSERT_EQ(rmx_tree_init(tree.get(), ts_, RMX_SAMPLE_LISTS), 0);
    ASSERT_EQ(rmx_tree_first(tree.get()), 1);
    const rmx_tree_t *t = tree.get();
    std::vector<rmx_id_t> nodes(owned_->num_nodes() + 1);
    std::vector<int32_t> genotypes(n_, 0);
    rmx_size_t count = 0;
    int32_t ancestral = 0;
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
             rmx_test::Tree other;
             EXPECT_EQ(rmx_tree_init(other.get(), ts_, 0), 0);
             return rmx_tree_set_tracked_samples(other.get(), 2, nullptr);
         }},
        {"tree_get_sites sites_length",
         [&] {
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
             rmx_test::TreeSeq output;
             return rmx_treeseq_simplify(nullptr, nullptr, 0, 0, output.get(), nullptr);
         }},
        {"treeseq_simplify output",
         [&] { return rmx_treeseq_simplify(ts_, nullptr, 0, 0, nullptr, nullptr); }},
        {"treeseq_init tables",
         [&] {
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

TEST_F(NullArguments, GenotypesMatchingAndTables) {
    const rmx_size_t num_sites = owned_->num_sites();
    const std::vector<double> rates(num_sites, 0.1);
    const std::vector<int32_t> haplotype(num_sites, 0);
    rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> hmm;
    ASSERT_EQ(rmx_ls_hmm_init(hmm.get(), ts_, rates.data(), rates.data(), 0), 0);
    rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> forward;
    ASSERT_EQ(rmx_ls_hmm_forward(hmm.get(), haplotype.data(), forward.get(), 0), 0);
    rmx::Record<rmx_viterbi_matrix_t, rmx_viterbi_matrix_free> viterbi;
    ASSERT_EQ(rmx_ls_hmm_viterbi(hmm.get(), haplotype.data(), viterbi.get(), 0), 0);
    rmx::Record<rmx_variant_t, rmx_variant_free> variant;
    ASSERT_EQ(rmx_variant_init(variant.get(), ts_, nullptr, 0, nullptr, 0), 0);
    rmx::Record<rmx_ld_calc_t, rmx_ld_calc_free> ld;
    ASSERT_EQ(rmx_ld_calc_init(ld.get(), ts_), 0);
    rmx_test::Collection tables;
    ASSERT_EQ(rmx_treeseq_copy_tables(ts_, tables.get(), RMX_NO_INIT), 0);
    const rmx_table_collection_t *tc = tables.get();
    std::vector<rmx_id_t> nodes = samples_;
    std::vector<rmx_id_t> map(owned_->num_nodes(), RMX_NULL);
    rmx::Record<rmx_identity_segments_t, rmx_identity_segments_free> ibd;
    ASSERT_EQ(rmx_table_collection_ibd_within(tc, ibd.get(), nullptr, 0, 0, INFINITY,
                                              RMX_IBD_STORE_PAIRS),
              0);
    ASSERT_GT(rmx_identity_segments_get_num_pairs(ibd.get()), 0u);
    rmx_size_t count = 0;
    double r2 = 0;
    expect_refused({
        {"ls_hmm_init tree_sequence",
         [&] {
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
             rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> other;
             return rmx_ls_hmm_forward(hmm.get(), nullptr, other.get(), 0);
         }},
        {"ls_hmm_forward output",
         [&] { return rmx_ls_hmm_forward(hmm.get(), haplotype.data(), nullptr, 0); }},
        {"ls_hmm_backward forward_norm",
         [&] {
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
             return rmx_ld_calc_get_r2_array(ld.get(), 0, RMX_DIR_FORWARD, 2, 1e9, nullptr, &count);
         }},
        {"ld_calc_get_r2_array num_r2_values",
         [&] {
             return rmx_ld_calc_get_r2_array(ld.get(), 0, RMX_DIR_FORWARD, 1, 1e9, &r2, nullptr);
         }},
        {"link_ancestors result",
         [&] {
             const rmx_id_t ancestors[] = {static_cast<rmx_id_t>(owned_->num_nodes() - 1)};
             return rmx_table_collection_link_ancestors(tc, nodes.data(), nodes.size(), ancestors,
                                                        1, 0, nullptr);
         }},
        {"ibd_within result",
         [&] { return rmx_table_collection_ibd_within(tc, nullptr, nullptr, 0, 0, INFINITY, 0); }},
        {"ibd_between tables",
         [&] {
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
             rmx_test::Collection copy;
             EXPECT_EQ(copy.copy_from(*tc), 0);
             return rmx_table_collection_union(copy.get(), tc, nullptr, 0);
         }},
    });
}

} // namespace
