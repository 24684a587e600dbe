/* The public headers as plain C99, linked against the shared library: a few calls through
 * each interface prove that the declarations, types and exports are usable from C. */
#include <colvault/colvault.h>
#include <ramix/core.h>
#include <ramix/genotypes.h>
#include <ramix/haplotype_matching.h>
#include <ramix/ld_calc.h>
#include <ramix/newick.h>
#include <ramix/tables.h>
#include <ramix/trees.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shared by CHECK, which adds to it, and main, which turns any nonzero total into a failing exit
   status. */
static int failures = 0;

/* A failed check is counted and the run goes on, so one run can report several failures. Many
   conditions make the very calls that later lines depend on, so the macro must not be compiled out
   the way assert is under NDEBUG. The do/while (0) wrapper makes a use with its semicolon one
   statement. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static void check_core(void) {
    rmx_version_t v = rmx_version();
    double unknown = RMX_UNKNOWN_TIME;
    uint64_t bits;
    char uuid[RMX_UUID_SIZE + 1];
    double sorted[] = {1, 2, 2, 2, 3};
    rmx_blkalloc_t alloc;
    rmx_avl_tree_int_t tree;
    rmx_avl_node_int_t nodes[3];
    rmx_avl_node_int_t *ordered[3];
    rmx_bitset_t set;
    rmx_id_t items[4];
    rmx_size_t num_items = 0;
    void *p;
    int j;

    CHECK(v.major == 1 && v.minor == 3 && v.patch == 0);
    /* The unknown time is a NaN, which compares unequal even to itself, so == on the double would
       fail. Copying the bytes into an integer compares the exact bit pattern. */
    memcpy(&bits, &unknown, sizeof(bits));
    CHECK(bits == RMX_UNKNOWN_TIME_BITS);
    CHECK(rmx_is_unknown_time(unknown));
    CHECK(rmx_is_unknown_time(rmx_unknown_time()));
    CHECK(rmx_isnan(unknown) && !rmx_isfinite(unknown));
    CHECK(strcmp(rmx_strerror(RMX_ERR_NO_MEMORY), "Out of memory. (RMX_ERR_NO_MEMORY)") == 0);
    /* The same number goes through three steps: a store error is mapped to a code of this library,
       the code is recognised as a store error, and its message is the one the store itself gives. */
    CHECK(rmx_set_cvl_error(CVL_ERR_KEY_NOT_FOUND) == -16395);
    CHECK(rmx_is_cvl_error(-16395) && !rmx_is_cvl_error(RMX_ERR_NO_MEMORY));
    CHECK(strcmp(rmx_strerror(-16395), cvl_strerror(CVL_ERR_KEY_NOT_FOUND)) == 0);
    CHECK(rmx_trace_errors_defined() == 0);

    /* C lets malloc(0) return NULL, which callers would take for a failure; this wrapper has to
       return a real pointer even for size zero. */
    p = rmx_malloc(0);
    CHECK(p != NULL);
    /* Passes p itself, yet p is NULL afterwards. A plain C function could not change its argument,
       so this has to stay a macro. */
    rmx_safe_free(p);
    CHECK(p == NULL);

    /* The value 2 stands at indexes 1 to 3; the expected result is the last of them, not the first
       (1) and not the index past them (4). */
    CHECK(rmx_search_sorted(sorted, 5, 2.0) == 3);
    /* A tie goes to the even neighbour: 2.5 gives 2, where rounding halves away from zero would
       give 3. */
    CHECK(rmx_round(2.5, 0) == 2.0);
    CHECK(rmx_generate_uuid(uuid, 0) == 0 && strlen(uuid) == 36 && uuid[8] == '-');

    /* With a size of 64, a request for 40 bytes succeeds, while 65 is more than a whole block can
       hold and gives NULL. */
    CHECK(rmx_blkalloc_init(&alloc, 64) == 0);
    CHECK(rmx_blkalloc_get(&alloc, 40) != NULL);
    CHECK(rmx_blkalloc_get(&alloc, 65) == NULL);
    rmx_blkalloc_print_state(&alloc, rmx_get_debug_stream());
    rmx_blkalloc_free(&alloc);

    /* Keys go in as 3, 2, 1. Without rebalancing, 3 would stay at the root with a chain below it;
       one rotation brings 2 to the root, which the check on the root relies on. */
    rmx_avl_tree_int_init(&tree);
    for (j = 0; j < 3; j++) {
        nodes[j].key = 3 - j;
        nodes[j].value = NULL;
        CHECK(rmx_avl_tree_int_insert(&tree, &nodes[j]) == 0);
    }
    rmx_avl_tree_int_ordered_nodes(&tree, ordered);
    CHECK(ordered[0]->key == 1 && ordered[2]->key == 3);
    CHECK(rmx_avl_tree_int_get_root(&tree)->key == 2);
    rmx_avl_tree_int_free(&tree);

    /* Item 32 is the last valid one in a set of 33 and the first that does not fit in a single
       32-bit word, so the index arithmetic has to cross a word boundary. */
    CHECK(rmx_bitset_init(&set, 33, 1) == 0);
    rmx_bitset_set_bit(&set, 0, 32);
    rmx_bitset_get_items(&set, 0, items, &num_items);
    CHECK(num_items == 1 && items[0] == 32);
    rmx_bitset_free(&set);

    CHECK(_rmx_debug_stream != NULL);
}

/* Round trip through a file in the current directory, which must be writable. The name is fixed,
   so two runs in one directory at the same time would disturb each other. */
static void check_store(void) {
    const char *path = "c_api_test.cvl";
    colvault_t store;
    int32_t values[] = {1, -2, 3};
    int32_t *read = NULL;
    size_t len = 0;
    cvl_version_t v = cvl_version();

    CHECK(v.major == 2 && v.minor == 1 && v.patch == 1);
    CHECK(colvault_open(&store, path, "w", 0) == 0);
    CHECK(colvault_puts_int32(&store, "values", values, 3, 0) == 0);
    /* The store is closed before the file is opened again for reading, and the result is checked
       because a write error may surface only here. */
    CHECK(colvault_close(&store) == 0);

    CHECK(colvault_open(&store, path, "r", CVL_READ_ALL) == 0);
    CHECK(colvault_containss(&store, "values") == 1);
    CHECK(colvault_gets_int32(&store, "values", &read, &len) == 0);
    CHECK(len == 3 && read != NULL && read[1] == -2);
    /* Comes after the checks on the values read because it passes the same two output variables. */
    CHECK(colvault_gets_int32(&store, "missing", &read, &len) == CVL_ERR_KEY_NOT_FOUND);
    colvault_close(&store);
    remove(path);
}

/* Uses the smallest useful genealogy: samples 0 and 1 at time 0 joined by node 2 at time 1, over
   the whole sequence [0, 10). The functions after this one build the same tree and add sites or
   mutations to it. */
static void check_trees(void) {
    rmx_table_collection_t tables;
    rmx_treeseq_t ts;
    rmx_tree_t tree;
    rmx_id_t nodes[8];
    rmx_size_t n = 0;
    double windows[2] = {0, 10};
    char newick[32];

    CHECK(rmx_table_collection_init(&tables, 0) == 0);
    tables.sequence_length = 10;
    /* The add_row calls return the id of the new row, so the expected values count up 0, 1, 2 and
       are not status codes. */
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 0);
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 1);
    CHECK(rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, NULL, 0) == 2);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 0, NULL, 0) == 0);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 1, NULL, 0) == 1);
    /* The edges were added by hand and have no indexes yet, hence the flag that builds them. */
    CHECK(rmx_treeseq_init(&ts, &tables, RMX_TS_INIT_BUILD_INDEXES) == 0);
    CHECK(rmx_treeseq_get_num_trees(&ts) == 1 && ts.breakpoints[1] == 10);
    /* The sample lists are requested because left_sample is read below. */
    CHECK(rmx_tree_init(&tree, &ts, RMX_SAMPLE_LISTS) == 0);
    CHECK(rmx_tree_first(&tree) == 1);
    CHECK(tree.parent[0] == 2 && tree.left_sample[2] == 0);
    CHECK(tree.num_samples[tree.virtual_root] == 2);
    /* Postorder puts children before their parent, so the root, node 2, comes last of the three. */
    CHECK(rmx_tree_postorder(&tree, nodes, &n) == 0 && n == 3 && nodes[2] == 2);
    CHECK(rmx_treeseq_check_windows(&ts, 1, windows, true) == 0);
    {
        const rmx_id_t set_a[1] = {0}, set_b[1] = {1};
        const rmx_id_t *sets[2] = {set_a, set_b};
        const rmx_size_t set_sizes[2] = {1, 1};
        double nearest[2], descendants[6];
        CHECK(rmx_treeseq_genealogical_nearest_neighbours(&ts, set_a, 1, sets, set_sizes, 2, 0,
                                                          nearest) == 0);
        /* The focal node 0 is not counted as its own neighbour. Under its parent, node 2, the only
           other sample is node 1, so the whole weight falls on the second set. */
        CHECK(nearest[0] == 0 && nearest[1] == 1);
        CHECK(rmx_treeseq_mean_descendants(&ts, sets, set_sizes, 2, 0, descendants) == 0);
        /* The result has one row per node and one column per set, 3 * 2 = 6 values. Node 2 starts
           at index 2 * 2 = 4 and has one sample of each set below it. */
        CHECK(descendants[4] == 1 && descendants[5] == 1);
    }
    /* Both branches have length 1 - 0 = 1, printed with one decimal. The text takes 16 characters
       plus the terminator, well within the buffer. */
    CHECK(rmx_convert_newick(&tree, 2, 1, 0, sizeof(newick), newick) == 0);
    CHECK(strcmp(newick, "(n0:1.0,n1:1.0);") == 0);
    /* Released in the reverse order of creation, as the tree works on the tree sequence. */
    rmx_tree_free(&tree);
    rmx_treeseq_free(&ts);
    rmx_table_collection_free(&tables);
}

static void check_two_locus(void) {
    rmx_table_collection_t tables;
    rmx_treeseq_t ts;
    rmx_ld_calc_t calc;
    rmx_size_t size = 2;
    rmx_id_t samples[2] = {0, 1};
    rmx_id_t site = 0;
    double position = 1;
    double value = 0;
    rmx_size_t num = 0;

    CHECK(rmx_table_collection_init(&tables, 0) == 0);
    tables.sequence_length = 10;
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 0);
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 1);
    CHECK(rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, NULL, 0) == 2);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 0, NULL, 0) == 0);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 1, NULL, 0) == 1);
    CHECK(rmx_site_table_add_row(&tables.sites, 5, "0", 1, NULL, 0) == 0);
    CHECK(rmx_mutation_table_add_row(&tables.mutations, 0, 0, RMX_NULL, RMX_UNKNOWN_TIME, "1", 1,
                                     NULL, 0) == 0);
    CHECK(rmx_treeseq_init(&ts, &tables, RMX_TS_INIT_BUILD_INDEXES) == 0);
    /* The site is paired with itself. Its derived state has frequency 1/2, so D = 1/2 - 1/4 = 1/4
       and r2 = (1/16) / (1/4 * 1/4) = 1. */
    CHECK(rmx_treeseq_r2(&ts, 1, &size, samples, 1, &site, NULL, 1, &site, NULL, RMX_STAT_SITE,
                         &value) == 0);
    CHECK(value == 1);
    /* Each branch of length 1 holds one sample: D2 = (1/2 - 1/4)^2 for the two same-side
     * pairs and (0 - 1/4)^2 for the two others. */
    value = 0;
    /* Branch mode takes positions where site mode takes site ids. The four terms of 1/16 add up to
       0.25, which is exact in binary, so comparing with == works. */
    CHECK(rmx_treeseq_D2(&ts, 1, &size, samples, 1, NULL, &position, 1, NULL, &position,
                         RMX_STAT_BRANCH, &value) == 0);
    CHECK(value == 0.25);
    CHECK(rmx_ld_calc_init(&calc, &ts) == 0);
    CHECK(rmx_ld_calc_get_r2(&calc, 0, 0, &value) == 0 && value == 1);
    /* Site 0 is the only site, so nothing lies ahead of it and the count comes back as zero. */
    CHECK(rmx_ld_calc_get_r2_array(&calc, 0, RMX_DIR_FORWARD, 4, 1, &value, &num) == 0);
    CHECK(num == 0);
    rmx_ld_calc_free(&calc);
    rmx_treeseq_free(&ts);
    rmx_table_collection_free(&tables);
}

static void check_haplotype_matching(void) {
    rmx_table_collection_t tables;
    rmx_treeseq_t ts;
    rmx_compressed_matrix_t cm;
    rmx_viterbi_matrix_t vm;
    rmx_value_transition_t transitions[2];
    double decoded[2];
    rmx_id_t path[1];
    rmx_ls_hmm_t hmm;
    double rates[1] = {0.1};
    int32_t haplotype[1] = {0};

    CHECK(rmx_table_collection_init(&tables, 0) == 0);
    tables.sequence_length = 10;
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 0);
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 1);
    CHECK(rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, NULL, 0) == 2);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 0, NULL, 0) == 0);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 1, NULL, 0) == 1);
    CHECK(rmx_site_table_add_row(&tables.sites, 5, "0", 1, NULL, 0) == 0);
    CHECK(rmx_treeseq_init(&ts, &tables, RMX_TS_INIT_BUILD_INDEXES) == 0);

    /* A sample takes the value at the nearest node on its way up to the root. Sample 0 has none of
       its own and inherits 0.25 from node 2; sample 1 has its own 0.75. */
    transitions[0].tree_node = 2;
    transitions[0].value_index = 0;
    transitions[0].value = 0.25;
    transitions[1].tree_node = 1;
    transitions[1].value_index = 1;
    transitions[1].value = 0.75;
    CHECK(rmx_compressed_matrix_init(&cm, &ts, 0, 0) == 0);
    CHECK(rmx_compressed_matrix_store_site(&cm, 0, 2.0, 2, transitions) == 0);
    CHECK(rmx_compressed_matrix_store_site(&cm, 1, 2.0, 2, transitions) ==
          RMX_ERR_SITE_OUT_OF_BOUNDS);
    CHECK(rmx_compressed_matrix_decode(&cm, decoded) == 0);
    CHECK(decoded[0] == 0.25 && decoded[1] == 0.75);
    rmx_compressed_matrix_free(&cm);

    CHECK(rmx_viterbi_matrix_init(&vm, &ts, 0, 0) == 0);
    CHECK(vm.max_recomb_records == 87381 && vm.num_recomb_records == 1);
    /* Traceback needs stored values for the site; straight after init there are none and it
       reports an error. */
    CHECK(rmx_viterbi_matrix_traceback(&vm, path) == RMX_ERR_NULL_VITERBI_MATRIX);
    CHECK(rmx_compressed_matrix_store_site(&vm.matrix, 0, 1.0, 2, transitions) == 0);
    CHECK(rmx_viterbi_matrix_add_recombination_required(&vm, 0, 2, false) == 0);
    /* Sample 1 holds the larger value, 0.75 against 0.25, so the path at the single site is 1. */
    CHECK(rmx_viterbi_matrix_traceback(&vm, path) == 0 && path[0] == 1);
    rmx_viterbi_matrix_free(&vm);

    CHECK(rmx_ls_hmm_init(&hmm, &ts, rates, rates, 0) == 0);
    CHECK(rmx_ls_hmm_set_precision(&hmm, 8) == 0);
    /* cm was freed above and is passed without a new init: with options 0 this call sets it up
       itself, so it has to be freed once more below. The same goes for vm in the Viterbi call. */
    CHECK(rmx_ls_hmm_forward(&hmm, haplotype, &cm, 0) == 0);
    /* The site has no mutation, so both samples match the haplotype equally well. Their scaled
       values sum to 1, giving 0.5 each, and one entry at the root covers both. */
    CHECK(cm.num_transitions[0] == 1 && cm.nodes[0][0] == 2 && cm.values[0][0] == 0.5);
    CHECK(rmx_ls_hmm_viterbi(&hmm, haplotype, &vm, 0) == 0);
    CHECK(rmx_viterbi_matrix_traceback(&vm, path) == 0 && path[0] == 0);
    rmx_viterbi_matrix_free(&vm);
    rmx_compressed_matrix_free(&cm);
    rmx_ls_hmm_free(&hmm);

    rmx_treeseq_free(&ts);
    rmx_table_collection_free(&tables);
}

static void check_genotypes(void) {
    rmx_table_collection_t tables;
    rmx_treeseq_t ts;
    rmx_vargen_t gen;
    rmx_variant_t *var = NULL;
    rmx_variant_t copy;
    const char reference[] = "AAAAAAAAAA";
    /* Deliberately not in id order: the alignment rows below follow this list. */
    rmx_id_t nodes[2] = {1, 0};
    char out[4];

    CHECK(rmx_table_collection_init(&tables, 0) == 0);
    tables.sequence_length = 10;
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 0);
    CHECK(rmx_node_table_add_row(&tables.nodes, RMX_NODE_IS_SAMPLE, 0, RMX_NULL, RMX_NULL, NULL,
                                 0) == 1);
    CHECK(rmx_node_table_add_row(&tables.nodes, 0, 1, RMX_NULL, RMX_NULL, NULL, 0) == 2);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 0, NULL, 0) == 0);
    CHECK(rmx_edge_table_add_row(&tables.edges, 0, 10, 2, 1, NULL, 0) == 1);
    CHECK(rmx_site_table_add_row(&tables.sites, 5, "A", 1, NULL, 0) == 0);
    CHECK(rmx_mutation_table_add_row(&tables.mutations, 0, 0, RMX_NULL, RMX_UNKNOWN_TIME, "T", 1,
                                     NULL, 0) == 0);
    CHECK(rmx_treeseq_init(&ts, &tables, RMX_TS_INIT_BUILD_INDEXES) == 0);
    /* The allele list is fixed to A, C, G, T, so a genotype is an index into it: sample 0 carries
       the T mutation and reads 3, sample 1 keeps A and reads 0. All four alleles count, though
       only two occur. */
    CHECK(rmx_vargen_init(&gen, &ts, NULL, 0, _acgt_alleles, 0) == 0);
    CHECK(rmx_vargen_next(&gen, &var) == 1);
    CHECK(var != NULL && var->num_alleles == 4 && var->genotypes[0] == 3 &&
          var->genotypes[1] == 0 && !var->has_missing_data);
    /* The copy keeps the decoded site but cannot move to another one, and it needs its own free. */
    CHECK(rmx_variant_restricted_copy(var, &copy) == 0);
    CHECK(rmx_variant_decode(&copy, 0, 0) == RMX_ERR_VARIANT_CANT_DECODE_COPY);
    rmx_variant_free(&copy);
    /* The generator returns 1 while it has a variant and 0 at the end, here after the only site. */
    CHECK(rmx_vargen_next(&gen, &var) == 0);
    rmx_vargen_free(&gen);
    CHECK(_zero_one_alleles[0][0] == '0' && _zero_one_alleles[2] == NULL);
    /* The interval [4, 6) covers positions 4 and 5, so two nodes need 2 * 2 = 4 bytes. Node 1
       gives "AA"; node 0 gives "AT", with the mutation at site position 5. The output has no
       terminator, hence memcmp. */
    CHECK(rmx_treeseq_decode_alignments(&ts, reference, 10, nodes, 2, 4, 6, 'N', out,
                                        RMX_ISOLATED_NOT_MISSING) == 0);
    CHECK(memcmp(out, "AAAT", 4) == 0);
    CHECK(RMX_MISSING_DATA == -1);
    rmx_treeseq_free(&ts);
    rmx_table_collection_free(&tables);
}

int main(void) {
    check_core();
    check_store();
    check_trees();
    check_two_locus();
    check_haplotype_matching();
    check_genotypes();
    /* The count itself is not used as the exit status: POSIX systems keep only its low 8 bits, so
       256 failures would look like success. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
