// Loads arbitrary bytes as a tree-sequence file and, when they load, runs what users run on a
// tree sequence: every tree forwards and backwards with the node queries and traversals, the
// newick text of every root, every variant, parsimony, the diversity, divergence and
// spectrum in each mode, linkage disequilibrium, a haplotype-matching pass, the KC distance
// against itself, edge splitting, haplotype extension and simplification. Refusals are
// fine; a crash, a sanitizer report or an abort is not. Inputs beyond a few hundred nodes,
// sites or trees are skipped so that every input runs in milliseconds.
#include "ramix/genotypes.h"
#include "ramix/haplotype_matching.h"
#include "ramix/internal/buffer.h"
#include "ramix/ld_calc.h"
#include "ramix/newick.h"
#include "ramix/tables.h"
#include "ramix/trees.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// These caps bound work and memory that grow faster than the input: 60 sites already make linkage
// allocate 60 * 60 + 1 = 3601 doubles, so raising a limit raises such squares too.
constexpr rmx_size_t kMaxNodes = 300;
constexpr rmx_size_t kMaxEdges = 1000;
constexpr rmx_size_t kMaxTrees = 60;
constexpr rmx_size_t kMaxSites = 60;
constexpr rmx_size_t kMaxMutations = 200;
constexpr rmx_size_t kMaxSamples = 40;
// Newick text gets a fixed 65536 bytes, allocated once in walk_trees. A text that does not fit
// ends in an ignored error code, not in a larger buffer.
constexpr size_t kNewickBufferSize = 1 << 16;

using TreeSeq = rmx::Record<rmx_treeseq_t, rmx_treeseq_free>;
using Tree = rmx::Record<rmx_tree_t, rmx_tree_free>;

bool small_enough(const rmx_treeseq_t *ts) {
    return rmx_treeseq_get_num_nodes(ts) <= kMaxNodes &&
           rmx_treeseq_get_num_edges(ts) <= kMaxEdges &&
           rmx_treeseq_get_num_trees(ts) <= kMaxTrees &&
           rmx_treeseq_get_num_sites(ts) <= kMaxSites &&
           rmx_treeseq_get_num_mutations(ts) <= kMaxMutations &&
           rmx_treeseq_get_num_samples(ts) <= kMaxSamples;
}

// The children of the virtual root are the roots of the tree, linked by right_sib. A tree without
// roots gives an empty vector.
std::vector<rmx_id_t> roots_of(const rmx_tree_t *tree) {
    std::vector<rmx_id_t> roots;
    for (rmx_id_t r = tree->left_child[tree->virtual_root]; r != RMX_NULL; r = tree->right_sib[r]) {
        roots.push_back(r);
    }
    return roots;
}

// The queries and traversals of one current tree, node by node and root by root.
void query_tree(const rmx_tree_t *tree, std::vector<rmx_id_t> &nodes, std::vector<char> &text) {
    const rmx_id_t N = static_cast<rmx_id_t>(tree->num_nodes);
    rmx_size_t n = 0;
    double x = 0;
    int depth = 0;
    rmx_id_t id = RMX_NULL;
    // The loop runs one id past the nodes at either end, so the queries also meet ids that are no
    // ordinary node. With N = 5, u goes from -1 to 5 while its partner N - 1 - u in the mrca call
    // goes from 5 down to -1.
    for (rmx_id_t u = -1; u <= N; u++) {
        rmx_tree_get_parent(tree, u, &id);
        rmx_tree_get_time(tree, u, &x);
        rmx_tree_get_branch_length(tree, u, &x);
        rmx_tree_get_depth(tree, u, &depth);
        rmx_tree_get_num_samples(tree, u, &n);
        rmx_tree_get_num_tracked_samples(tree, u, &n);
        rmx_tree_is_descendant(tree, u, 0);
        rmx_tree_is_sample(tree, u);
        rmx_tree_get_mrca(tree, u, N - 1 - u, &id);
        rmx_tree_get_total_branch_length(tree, u, &x);
        rmx_tree_preorder_from(tree, u, nodes.data(), &n);
        rmx_tree_postorder_from(tree, u, nodes.data(), &n);
        rmx_tree_preorder_samples_from(tree, u, nodes.data(), &n);
    }
    rmx_tree_preorder(tree, nodes.data(), &n);
    rmx_tree_postorder(tree, nodes.data(), &n);
    rmx_tree_num_lineages(tree, rmx_treeseq_get_max_time(tree->tree_sequence) / 2, &n);
    rmx_tree_sackin_index(tree, &n);
    rmx_tree_colless_index(tree, &n);
    rmx_tree_b1_index(tree, &x);
    rmx_tree_b2_index(tree, 2, &x);
    const rmx_site_t *sites = nullptr;
    rmx_tree_get_sites(tree, &sites, &n);
    for (rmx_id_t root : roots_of(tree)) {
        rmx_convert_newick(tree, root, 6, 0, text.size(), text.data());
    }
    rmx_convert_newick(tree, tree->virtual_root, 6, 0, text.size(), text.data());
}

void walk_trees(const rmx_treeseq_t *ts) {
    const rmx_size_t N = rmx_treeseq_get_num_nodes(ts);
    std::vector<rmx_id_t> nodes(N + 1);
    std::vector<char> text(kNewickBufferSize);
    Tree tree;
    if (rmx_tree_init(tree.get(), ts, RMX_SAMPLE_LISTS) != 0) {
        return;
    }
    const rmx_size_t num_samples = rmx_treeseq_get_num_samples(ts);
    const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
    // Half of the samples are tracked, rounded down (5 samples give 2), so that tracked counts can
    // differ from full sample counts. It is set before the first move so that both passes run with
    // it.
    rmx_tree_set_tracked_samples(tree.get(), num_samples / 2, samples);
    int ret;
    // A result of 1 means the tree stands on a real tree; 0 or a negative error ends the loop.
    for (ret = rmx_tree_first(tree.get()); ret == 1; ret = rmx_tree_next(tree.get())) {
        query_tree(tree.get(), nodes, text);
    }
    for (ret = rmx_tree_last(tree.get()); ret == 1; ret = rmx_tree_prev(tree.get())) {
        query_tree(tree.get(), nodes, text);
    }
    const double L = rmx_treeseq_get_sequence_length(ts);
    const rmx_id_t T = static_cast<rmx_id_t>(rmx_treeseq_get_num_trees(ts));
    // The seeks mix directions and both option values. With L = 21 the positions are 7 and then 3,
    // a move to the left; with 10 trees the indexes are 9 and then 5, again leftward.
    rmx_tree_seek(tree.get(), L / 3, 0);
    rmx_tree_seek(tree.get(), L / 7, RMX_SEEK_SKIP);
    rmx_tree_seek_index(tree.get(), T - 1, 0);
    rmx_tree_seek_index(tree.get(), T / 2, RMX_SEEK_SKIP);
    // A copy of a tree in the middle carries on by itself.
    Tree copy;
    // With 10 trees the copy starts at index 5 if the last seek succeeded, and the loop queries
    // trees 6 to 9 while the original is not moved.
    if (rmx_tree_copy(tree.get(), copy.get(), 0) == 0) {
        while (rmx_tree_next(copy.get()) == 1) {
            query_tree(copy.get(), nodes, text);
        }
    }
}

// Every variant, each mapped back onto its tree by parsimony; the genotypes of the first
// sample become the haplotype the matching pass copies.
void variants_and_parsimony(const rmx_treeseq_t *ts, std::vector<int32_t> &haplotype) {
    const rmx_size_t num_sites = rmx_treeseq_get_num_sites(ts);
    // Sized and zeroed before anything can fail, because the caller hands this vector to
    // haplotype_matching even after an early return. Its length must equal the number of sites.
    haplotype.assign(num_sites, 0);
    rmx::Record<rmx_vargen_t, rmx_vargen_free> vargen;
    if (rmx_vargen_init(vargen.get(), ts, nullptr, 0, nullptr, 0) != 0) {
        return;
    }
    Tree tree;
    if (rmx_tree_init(tree.get(), ts, 0) != 0) {
        return;
    }
    rmx_variant_t *variant = nullptr;
    while (rmx_vargen_next(vargen.get(), &variant) == 1) {
        const rmx_id_t site = variant->site.id;
        if (site >= 0 && static_cast<rmx_size_t>(site) < num_sites && variant->num_samples > 0) {
            // Higher alleles are folded into 1, so genotypes 0, 1 and 3 become 0, 1 and 1. A
            // negative genotype passes through unchanged.
            haplotype[site] = std::min<int32_t>(variant->genotypes[0], 1);
        }
        // Parsimony works on the tree's current position, so a failed seek skips the site;
        // otherwise its genotypes would be mapped onto some other tree.
        if (rmx_tree_seek(tree.get(), variant->site.position, 0) != 0) {
            continue;
        }
        int32_t ancestral = 0;
        rmx_size_t num_transitions = 0;
        rmx_state_transition_t *transitions = nullptr;
        if (rmx_tree_map_mutations(tree.get(), variant->genotypes, nullptr, 0, &ancestral,
                                   &num_transitions, &transitions) == 0) {
            // On success the transitions array belongs to the caller, who must free it.
            std::free(transitions);
        }
        // With RMX_MM_FIXED_ANCESTRAL_STATE the ancestral state is an input as well, so it is set
        // back to 0 here; otherwise the second call would start from the answer of the first.
        transitions = nullptr;
        ancestral = 0;
        if (rmx_tree_map_mutations(tree.get(), variant->genotypes, nullptr,
                                   RMX_MM_FIXED_ANCESTRAL_STATE, &ancestral, &num_transitions,
                                   &transitions) == 0) {
            std::free(transitions);
        }
    }
    rmx::Record<rmx_variant_t, rmx_variant_free> variant_of_half;
    const rmx_size_t num_samples = rmx_treeseq_get_num_samples(ts);
    // A second route to the genotypes: half of the samples, decoded by site id instead of through
    // the generator. With one sample the half is empty.
    if (rmx_variant_init(variant_of_half.get(), ts, rmx_treeseq_get_samples(ts), num_samples / 2,
                         nullptr, RMX_ISOLATED_NOT_MISSING) == 0) {
        for (rmx_size_t j = 0; j < num_sites; j++) {
            rmx_variant_decode(variant_of_half.get(), static_cast<rmx_id_t>(j), 0);
        }
    }
}

void statistics(const rmx_treeseq_t *ts) {
    const rmx_size_t n = rmx_treeseq_get_num_samples(ts);
    const rmx_id_t *samples = rmx_treeseq_get_samples(ts);
    if (n == 0) {
        return;
    }
    const double L = rmx_treeseq_get_sequence_length(ts);
    const double windows[] = {0, L / 2, L};
    // Sizes of two adjacent runs in the samples array, so 5 samples give 2 and 3. The pair {0, 1}
    // below names these two sets.
    const rmx_size_t halves[] = {n / 2, n - n / 2};
    const rmx_size_t whole[] = {n};
    const rmx_id_t pair[] = {0, 1};
    const rmx_size_t N = rmx_treeseq_get_num_nodes(ts);
    // One buffer serves the three statistics, each overwriting the last, so it is sized for the
    // larger of a per-node and a squared per-sample bound. At the caps of 300 nodes and 40 samples
    // that is max(602, 3362) * 2 = 6724 doubles.
    std::vector<double> result(std::max<rmx_size_t>(2 * (N + 1), 2 * (n + 1) * (n + 1)) * 2);
    const rmx_flags_t modes[] = {RMX_STAT_SITE, RMX_STAT_BRANCH, RMX_STAT_NODE};
    for (rmx_flags_t mode : modes) {
        for (rmx_flags_t extra : {0u, RMX_STAT_SPAN_NORMALISE | RMX_STAT_POLARISED}) {
            const rmx_flags_t options = mode | extra;
            rmx_treeseq_diversity(ts, 1, whole, samples, 2, windows, options, result.data());
            // One sample would split into sets of 0 and 1, so divergence waits for two, which puts
            // one sample in each set.
            if (n >= 2) {
                rmx_treeseq_divergence(ts, 2, halves, samples, 1, pair, 2, windows, options,
                                       result.data());
            }
            rmx_treeseq_allele_frequency_spectrum(ts, 1, whole, samples, 2, windows, 0, nullptr,
                                                  options, result.data());
        }
    }
}

void linkage(const rmx_treeseq_t *ts) {
    const rmx_size_t num_sites = rmx_treeseq_get_num_sites(ts);
    rmx::Record<rmx_ld_calc_t, rmx_ld_calc_free> ld;
    if (rmx_ld_calc_init(ld.get(), ts) == 0) {
        std::vector<double> r2(num_sites + 1);
        rmx_size_t written = 0;
        for (rmx_size_t a = 0; a < num_sites; a++) {
            const rmx_id_t site = static_cast<rmx_id_t>(a);
            rmx_ld_calc_get_r2_array(ld.get(), site, RMX_DIR_FORWARD, num_sites, 1e300, r2.data(),
                                     &written);
            rmx_ld_calc_get_r2_array(ld.get(), site, RMX_DIR_REVERSE, num_sites, 1e300, r2.data(),
                                     &written);
            double value;
            // Pairs the site with its mirror image: 5 sites give (0, 4), (1, 3), (2, 2), (3, 1)
            // and (4, 0), so pairs come up in both orders and the middle site meets itself.
            rmx_ld_calc_get_r2(ld.get(), site, static_cast<rmx_id_t>(num_sites - 1 - a), &value);
        }
    }
    const rmx_size_t n = rmx_treeseq_get_num_samples(ts);
    const rmx_size_t whole[] = {n};
    std::vector<rmx_id_t> sites(num_sites);
    for (rmx_size_t j = 0; j < num_sites; j++) {
        sites[j] = static_cast<rmx_id_t>(j);
    }
    std::vector<double> result(num_sites * num_sites + 1);
    // Site mode takes sites and null positions; the branch call below is the reverse. The result
    // here holds num_sites squared values, while 3 by 3 positions fill branch[9].
    rmx_treeseq_r2(ts, 1, whole, rmx_treeseq_get_samples(ts), num_sites, sites.data(), nullptr,
                   num_sites, sites.data(), nullptr, RMX_STAT_SITE, result.data());
    const double L = rmx_treeseq_get_sequence_length(ts);
    const double positions[] = {0, L / 3, L / 2};
    double branch[9];
    rmx_treeseq_r2(ts, 1, whole, rmx_treeseq_get_samples(ts), 3, nullptr, positions, 3, nullptr,
                   positions, RMX_STAT_BRANCH, branch);
}

void haplotype_matching(const rmx_treeseq_t *ts, const std::vector<int32_t> &haplotype) {
    const rmx_size_t num_sites = rmx_treeseq_get_num_sites(ts);
    const std::vector<double> recombination(num_sites + 1, 0.1);
    const std::vector<double> mutation(num_sites + 1, 0.01);
    rmx::Record<rmx_ls_hmm_t, rmx_ls_hmm_free> hmm;
    if (rmx_ls_hmm_init(hmm.get(), ts, recombination.data(), mutation.data(), 0) != 0) {
        return;
    }
    rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> forward;
    if (rmx_ls_hmm_forward(hmm.get(), haplotype.data(), forward.get(), 0) == 0) {
        rmx::Record<rmx_compressed_matrix_t, rmx_compressed_matrix_free> backward;
        // The backward pass takes the normalisation factors that the forward pass produced, so it
        // must run after a forward success and while forward is still alive.
        rmx_ls_hmm_backward(hmm.get(), haplotype.data(), forward->normalisation_factor,
                            backward.get(), 0);
        std::vector<double> values(num_sites * rmx_treeseq_get_num_samples(ts) + 1);
        rmx_compressed_matrix_decode(forward.get(), values.data());
    }
    rmx::Record<rmx_viterbi_matrix_t, rmx_viterbi_matrix_free> viterbi;
    if (rmx_ls_hmm_viterbi(hmm.get(), haplotype.data(), viterbi.get(), 0) == 0) {
        std::vector<rmx_id_t> path(num_sites + 1);
        rmx_viterbi_matrix_traceback(viterbi.get(), path.data());
    }
}

void derived_tree_sequences(const rmx_treeseq_t *ts) {
    double distance;
    rmx_treeseq_kc_distance(ts, ts, 0, &distance);
    rmx_treeseq_kc_distance(ts, ts, 0.5, &distance);
    {
        TreeSeq split;
        const double time = rmx_treeseq_get_max_time(ts) / 2;
        rmx_treeseq_split_edges(ts, time, 0, RMX_NULL, nullptr, 0, 0, split.get());
    }
    {
        TreeSeq extended;
        rmx_treeseq_extend_haplotypes(ts, 2, 0, extended.get());
    }
    const rmx_size_t n = rmx_treeseq_get_num_samples(ts);
    std::vector<rmx_id_t> node_map(rmx_treeseq_get_num_nodes(ts) + 1);
    {
        TreeSeq simplified;
        rmx_treeseq_simplify(ts, rmx_treeseq_get_samples(ts), n, 0, simplified.get(),
                             node_map.data());
    }
    if (n >= 2) {
        TreeSeq simplified;
        // Starting one past the first sample drops it, so 3 samples keep the last two. With n = 1
        // nothing would be left, hence the test for 2.
        rmx_treeseq_simplify(ts, rmx_treeseq_get_samples(ts) + 1, n - 1,
                             RMX_SIMPLIFY_KEEP_UNARY | RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES,
                             simplified.get(), node_map.data());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (in == nullptr) {
        return 0;
    }
    TreeSeq ts;
    const int ret = rmx_treeseq_loadf(ts.get(), in, 0);
    std::fclose(in);
    // The order of the two tests matters: counts are read from the record only once the load has
    // returned 0.
    if (ret != 0 || !small_enough(ts.get())) {
        return 0;
    }
    walk_trees(ts.get());
    std::vector<int32_t> haplotype;
    // Must run before haplotype_matching, which copies from the vector filled here.
    variants_and_parsimony(ts.get(), haplotype);
    statistics(ts.get());
    linkage(ts.get());
    haplotype_matching(ts.get(), haplotype);
    derived_tree_sequences(ts.get());
    return 0;
}
