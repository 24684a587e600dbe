/* Tree sequences, the edge-difference iterator, the moving tree and tree queries. */
#ifndef RAMIX_TREES_H
#define RAMIX_TREES_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <ramix/core.h>
#include <ramix/tables.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tree sequence ---- */

/* rmx_treeseq_init options. */
#define RMX_TS_INIT_BUILD_INDEXES (1u << 0)
#define RMX_TS_INIT_COMPUTE_MUTATION_PARENTS (1u << 1)
#define RMX_TAKE_OWNERSHIP (1u << 28)

/* The validated, indexed, read-only form of a table collection. Everything is computed once
 * by rmx_treeseq_init and stays valid until rmx_treeseq_free. */
typedef struct {
    rmx_size_t num_trees;
    rmx_size_t num_samples;
    rmx_id_t *samples; /* sample node ids in increasing id order */
    bool time_uncalibrated;
    bool discrete_genome;
    bool discrete_time;
    double min_time;
    double max_time;
    double *breakpoints; /* num_trees + 1 tree boundaries */
    /* num_trees + 1 entries: how many edges have right (left) <= breakpoints[i]; the tree
     * position reads its ranges from them instead of comparing coordinates. */
    rmx_id_t *removal_stops;
    rmx_id_t *insertion_stops;
    rmx_id_t *sample_index_map; /* one entry per node: index in samples or RMX_NULL */
    rmx_id_t *individual_nodes_mem;
    rmx_id_t **individual_nodes;
    rmx_size_t *individual_nodes_length;
    rmx_site_t *tree_sites_mem; /* one record per site, completed with its mutations */
    rmx_site_t **tree_sites;    /* first site record of each tree */
    rmx_size_t *tree_sites_length;
    rmx_mutation_t *site_mutations_mem; /* one record per mutation, with edge and inherited state */
    rmx_mutation_t **site_mutations;    /* first mutation record of each site */
    rmx_size_t *site_mutations_length;
    rmx_table_collection_t *tables; /* owned */
} rmx_treeseq_t;

/* Checks the tables (with the tree sweep; stored mutation parents must be right unless
 * RMX_TS_INIT_COMPUTE_MUTATION_PARENTS recomputes them) and builds every index. Without
 * RMX_TAKE_OWNERSHIP the tables are copied and the caller's are never changed; with it they
 * are adopted, even when init fails, and must come from rmx_malloc. Tables without edge
 * indexes need RMX_TS_INIT_BUILD_INDEXES. Whatever happens, pass self to rmx_treeseq_free. */
RMX_API int rmx_treeseq_init(rmx_treeseq_t *self, rmx_table_collection_t *tables,
                             rmx_flags_t options);
RMX_API int rmx_treeseq_free(rmx_treeseq_t *self);
/* Loads a collection (the table-collection load options apply) and adopts it. */
RMX_API int rmx_treeseq_load(rmx_treeseq_t *self, const char *filename, rmx_flags_t options);
RMX_API int rmx_treeseq_loadf(rmx_treeseq_t *self, FILE *file, rmx_flags_t options);
RMX_API int rmx_treeseq_dump(const rmx_treeseq_t *self, const char *filename, rmx_flags_t options);
RMX_API int rmx_treeseq_dumpf(const rmx_treeseq_t *self, FILE *file, rmx_flags_t options);
RMX_API int rmx_treeseq_copy_tables(const rmx_treeseq_t *self, rmx_table_collection_t *tables,
                                    rmx_flags_t options);
RMX_API void rmx_treeseq_print_state(const rmx_treeseq_t *self, FILE *out);

RMX_API double rmx_treeseq_get_sequence_length(const rmx_treeseq_t *self);
RMX_API const char *rmx_treeseq_get_metadata(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_metadata_length(const rmx_treeseq_t *self);
RMX_API const char *rmx_treeseq_get_metadata_schema(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_metadata_schema_length(const rmx_treeseq_t *self);
RMX_API const char *rmx_treeseq_get_time_units(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_time_units_length(const rmx_treeseq_t *self);
RMX_API const char *rmx_treeseq_get_file_uuid(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_nodes(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_edges(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_migrations(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_sites(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_mutations(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_populations(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_individuals(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_provenances(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_samples(const rmx_treeseq_t *self);
RMX_API rmx_size_t rmx_treeseq_get_num_trees(const rmx_treeseq_t *self);
RMX_API const double *rmx_treeseq_get_breakpoints(const rmx_treeseq_t *self);
RMX_API const rmx_id_t *rmx_treeseq_get_samples(const rmx_treeseq_t *self);
RMX_API const rmx_id_t *rmx_treeseq_get_sample_index_map(const rmx_treeseq_t *self);
RMX_API bool rmx_treeseq_is_sample(const rmx_treeseq_t *self, rmx_id_t u);
RMX_API bool rmx_treeseq_get_discrete_genome(const rmx_treeseq_t *self);
RMX_API bool rmx_treeseq_get_discrete_time(const rmx_treeseq_t *self);
RMX_API double rmx_treeseq_get_min_time(const rmx_treeseq_t *self);
RMX_API double rmx_treeseq_get_max_time(const rmx_treeseq_t *self);
RMX_API bool rmx_treeseq_has_reference_sequence(const rmx_treeseq_t *self);

/* Row getters: the table's row, completed for sites (their mutations), mutations (edge and
 * inherited state) and individuals (their nodes). Out of range: the table's bounds error. */
RMX_API int rmx_treeseq_get_node(const rmx_treeseq_t *self, rmx_id_t index, rmx_node_t *node);
RMX_API int rmx_treeseq_get_edge(const rmx_treeseq_t *self, rmx_id_t index, rmx_edge_t *edge);
RMX_API int rmx_treeseq_get_migration(const rmx_treeseq_t *self, rmx_id_t index,
                                      rmx_migration_t *migration);
RMX_API int rmx_treeseq_get_site(const rmx_treeseq_t *self, rmx_id_t index, rmx_site_t *site);
RMX_API int rmx_treeseq_get_mutation(const rmx_treeseq_t *self, rmx_id_t index,
                                     rmx_mutation_t *mutation);
RMX_API int rmx_treeseq_get_individual(const rmx_treeseq_t *self, rmx_id_t index,
                                       rmx_individual_t *individual);
RMX_API int rmx_treeseq_get_population(const rmx_treeseq_t *self, rmx_id_t index,
                                       rmx_population_t *population);
RMX_API int rmx_treeseq_get_provenance(const rmx_treeseq_t *self, rmx_id_t index,
                                       rmx_provenance_t *provenance);

/* One entry per individual: the common population (RMX_NULL without nodes) or time
 * (RMX_UNKNOWN_TIME without nodes) of its nodes; nodes that disagree give
 * RMX_ERR_INDIVIDUAL_POPULATION_MISMATCH or RMX_ERR_INDIVIDUAL_TIME_MISMATCH. */
RMX_API int rmx_treeseq_get_individuals_population(const rmx_treeseq_t *self, rmx_id_t *output);
RMX_API int rmx_treeseq_get_individuals_time(const rmx_treeseq_t *self, double *output);

/* ---- tree position ---- */

typedef struct {
    rmx_id_t start;
    rmx_id_t stop;
    const rmx_id_t *order;
} rmx_edge_range_t;

/* Which tree is current and, for the last move, which edges leave and enter it, as ranges over
 * the two edge indexes. After a forward move edges are order[k] for start <= k < stop in
 * increasing k; after a backward move order[k] for stop < k <= start in decreasing k. */
typedef struct {
    rmx_id_t index;
    struct {
        double left;
        double right;
    } interval;
    rmx_edge_range_t in;
    rmx_edge_range_t out;
    int direction;
    const rmx_treeseq_t *tree_sequence;
} rmx_tree_position_t;

RMX_API int rmx_tree_position_init(rmx_tree_position_t *self, const rmx_treeseq_t *tree_sequence);
RMX_API int rmx_tree_position_free(rmx_tree_position_t *self);
/* One tree on; false once the move passed the last (first) tree, which makes the position
 * null. A step from the null state starts at the corresponding end of the genome. */
RMX_API bool rmx_tree_position_next(rmx_tree_position_t *self);
RMX_API bool rmx_tree_position_prev(rmx_tree_position_t *self);
/* Jumps to tree `index` (not before the current one, resp. not after it). The ranges then
 * hold candidates: after a forward jump keep removals with left < the old right and
 * insertions with left <= new left < right; after a backward jump keep removals with
 * right >= the old right and insertions with left < new right <= right. An index that is not
 * a tree gives RMX_ERR_SEEK_OUT_OF_BOUNDS, one on the wrong side of the current tree
 * RMX_ERR_BAD_PARAM_VALUE; the position is then unchanged. */
RMX_API int rmx_tree_position_seek_forward(rmx_tree_position_t *self, rmx_id_t index);
RMX_API int rmx_tree_position_seek_backward(rmx_tree_position_t *self, rmx_id_t index);
RMX_API int rmx_tree_position_print_state(const rmx_tree_position_t *self, FILE *out);

/* ---- tree ---- */

/* rmx_tree_init options. */
#define RMX_SAMPLE_LISTS (1u << 1)
#define RMX_NO_SAMPLE_COUNTS (1u << 2)
/* rmx_tree_seek options. */
#define RMX_SEEK_SKIP (1u << 0)

/* One tree of a tree sequence as per-node arrays of num_nodes + 1 entries; the last entry
 * belongs to the virtual root, whose children are the roots. */
typedef struct {
    const rmx_treeseq_t *tree_sequence;
    rmx_id_t virtual_root;
    rmx_id_t *parent;
    rmx_id_t *left_child;
    rmx_id_t *right_child;
    rmx_id_t *left_sib;
    rmx_id_t *right_sib;
    rmx_id_t *num_children;
    rmx_id_t *edge;
    rmx_size_t num_edges;
    struct {
        double left;
        double right;
    } interval;
    rmx_id_t index;
    rmx_size_t num_nodes;
    rmx_flags_t options;
    rmx_size_t root_threshold;
    const rmx_id_t *samples;
    rmx_size_t *num_samples;
    rmx_size_t *num_tracked_samples;
    rmx_id_t *left_sample; /* sample indexes (positions in samples) */
    rmx_id_t *right_sample;
    rmx_id_t *next_sample; /* one per sample */
    const rmx_site_t *sites;
    rmx_size_t sites_length;
    rmx_tree_position_t tree_pos;
} rmx_tree_t;

/* A null tree (index -1) on the tree sequence, which must outlive it. */
RMX_API int rmx_tree_init(rmx_tree_t *self, const rmx_treeseq_t *tree_sequence,
                          rmx_flags_t options);
RMX_API int rmx_tree_free(rmx_tree_t *self);
/* Back to the null state: every node isolated; with sample counts and threshold 1 the
 * samples are the roots, in sample order. Tracked samples stay tracked. */
RMX_API int rmx_tree_clear(rmx_tree_t *self);
/* 1 when a tree is current after the move; 0 when it passed the end (the tree is then null,
 * and the next move starts again from the other end). */
RMX_API int rmx_tree_first(rmx_tree_t *self);
RMX_API int rmx_tree_last(rmx_tree_t *self);
RMX_API int rmx_tree_next(rmx_tree_t *self);
RMX_API int rmx_tree_prev(rmx_tree_t *self);
/* Makes current the tree covering position, 0 <= position < sequence length. From a tree
 * that is not null, RMX_SEEK_SKIP jumps instead of stepping through the trees between. */
RMX_API int rmx_tree_seek(rmx_tree_t *self, double position, rmx_flags_t options);
RMX_API int rmx_tree_seek_index(rmx_tree_t *self, rmx_id_t tree_index, rmx_flags_t options);
/* Unless RMX_NO_INIT, dest is initialised with options first. dest keeps its own options and
 * needs the counts and lists it maintains from self. */
RMX_API int rmx_tree_copy(const rmx_tree_t *self, rmx_tree_t *dest, rmx_flags_t options);
/* The least number of samples below a root; changes only on a null tree. */
RMX_API int rmx_tree_set_root_threshold(rmx_tree_t *self, rmx_size_t root_threshold);
RMX_API rmx_size_t rmx_tree_get_root_threshold(const rmx_tree_t *self);
/* Distinct sample nodes whose counts num_tracked_samples follows as the tree moves. */
RMX_API int rmx_tree_set_tracked_samples(rmx_tree_t *self, rmx_size_t num_tracked_samples,
                                         const rmx_id_t *tracked_samples);
/* A diagnostic dump for people; its internal consistency checks fire the bug-assert hook. */
RMX_API void rmx_tree_print_state(const rmx_tree_t *self, FILE *out);

/* The first and last root (children of the virtual root, RMX_NULL when there is none) and
 * how many roots there are. Only trees with sample counts keep a root list. */
RMX_API rmx_id_t rmx_tree_get_left_root(const rmx_tree_t *self);
RMX_API rmx_id_t rmx_tree_get_right_root(const rmx_tree_t *self);
RMX_API rmx_size_t rmx_tree_get_num_roots(const rmx_tree_t *self);
/* The sites in the current tree's interval, as rows that point into the tree sequence. */
RMX_API int rmx_tree_get_sites(const rmx_tree_t *self, const rmx_site_t **sites,
                               rmx_size_t *sites_length);
/* Whether the tree was made with RMX_SAMPLE_LISTS, and without RMX_NO_SAMPLE_COUNTS. */
RMX_API bool rmx_tree_has_sample_lists(const rmx_tree_t *self);
RMX_API bool rmx_tree_has_sample_counts(const rmx_tree_t *self);
/* Whether u is a node (0 <= u < N) whose flags mark it as a sample. */
RMX_API bool rmx_tree_is_sample(const rmx_tree_t *self, rmx_id_t u);
/* Same tree sequence and same tree index. */
RMX_API bool rmx_tree_equals(const rmx_tree_t *self, const rmx_tree_t *other);

/* ---- tree queries ---- */

/* Entries a traversal output array must hold. */
RMX_API rmx_size_t rmx_tree_get_size_bound(const rmx_tree_t *self);

/* Node queries. A node argument may be 0 .. N, N being the virtual root; anything else
 * gives RMX_ERR_NODE_OUT_OF_BOUNDS. Each returns 0 or an error and writes its result through
 * the last pointer. */
/* The parent of u in the current tree (RMX_NULL for roots and the virtual root). */
RMX_API int rmx_tree_get_parent(const rmx_tree_t *self, rmx_id_t u, rmx_id_t *parent);
/* The node's time; +infinity for the virtual root. */
RMX_API int rmx_tree_get_time(const rmx_tree_t *self, rmx_id_t u, double *time);
/* time[parent] - time[u], or 0 when u has no parent. */
RMX_API int rmx_tree_get_branch_length(const rmx_tree_t *self, rmx_id_t u, double *branch_length);
/* Parent steps from u up to its root (a root has depth 0; the virtual root -1). */
RMX_API int rmx_tree_get_depth(const rmx_tree_t *self, rmx_id_t u, int *depth);
/* Samples below u, u included. Without sample counts they are counted by a walk of u's
 * subtree, which the virtual root does not support (RMX_ERR_UNSUPPORTED_OPERATION). */
RMX_API int rmx_tree_get_num_samples(const rmx_tree_t *self, rmx_id_t u, rmx_size_t *num_samples);
/* Tracked samples below u, u included; needs sample counts. */
RMX_API int rmx_tree_get_num_tracked_samples(const rmx_tree_t *self, rmx_id_t u,
                                             rmx_size_t *num_tracked_samples);
/* Whether v is u or an ancestor of u in the current tree; false for nodes out of bounds.
 * No node but the virtual root itself descends from the virtual root. */
RMX_API bool rmx_tree_is_descendant(const rmx_tree_t *self, rmx_id_t u, rmx_id_t v);
/* The most recent common ancestor of u and v: u itself when v == u, the virtual root when
 * either is the virtual root, RMX_NULL when they sit below different roots. */
RMX_API int rmx_tree_get_mrca(const rmx_tree_t *self, rmx_id_t u, rmx_id_t v, rmx_id_t *mrca);

/* Traversals write into nodes (rmx_tree_get_size_bound entries). A root of RMX_NULL means
 * every root in root-list order and, like the virtual root, needs sample counts. */
RMX_API int rmx_tree_preorder(const rmx_tree_t *self, rmx_id_t *nodes, rmx_size_t *num_nodes);
RMX_API int rmx_tree_preorder_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                                   rmx_size_t *num_nodes);
RMX_API int rmx_tree_preorder_samples_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                                           rmx_size_t *num_nodes);
RMX_API int rmx_tree_postorder(const rmx_tree_t *self, rmx_id_t *nodes, rmx_size_t *num_nodes);
RMX_API int rmx_tree_postorder_from(const rmx_tree_t *self, rmx_id_t root, rmx_id_t *nodes,
                                    rmx_size_t *num_nodes);

/* Sum of the branch lengths in root's subtree (root conventions as for traversals), the
 * branch above root itself excluded. */
RMX_API int rmx_tree_get_total_branch_length(const rmx_tree_t *self, rmx_id_t root, double *length);
/* The number of branches alive at time t, those with time[child] <= t < time[parent];
 * branches above roots never count. t must be finite (else RMX_ERR_TIME_NONFINITE). */
RMX_API int rmx_tree_num_lineages(const rmx_tree_t *self, double t, rmx_size_t *num_lineages);
/* Makes the tracked samples exactly the samples below node (RMX_NULL: below every root). */
RMX_API int rmx_tree_track_descendant_samples(rmx_tree_t *self, rmx_id_t node);

/* Balance indices of the current tree. */
/* Sackin: the sum of the depths of all leaves over all roots (roots at depth 0). */
RMX_API int rmx_tree_sackin_index(const rmx_tree_t *self, rmx_size_t *result);
/* Colless: the sum over internal nodes of |leaves below the right child - leaves below the
 * left child|. Needs one root (else RMX_ERR_UNDEFINED_MULTIROOT) and every internal node
 * with exactly two children (else RMX_ERR_UNDEFINED_NONBINARY). */
RMX_API int rmx_tree_colless_index(const rmx_tree_t *self, rmx_size_t *result);
/* B1: the sum over internal nodes other than roots of 1 / h(x), where h is the height of
 * x's subtree in edges (a leaf has height 0). */
RMX_API int rmx_tree_b1_index(const rmx_tree_t *self, double *result);
/* B2: the entropy, in the given log base, of the probabilities of reaching each leaf by a
 * walk from the root that picks a child uniformly at every node. Needs one root (else
 * RMX_ERR_UNDEFINED_MULTIROOT). */
RMX_API int rmx_tree_b2_index(const rmx_tree_t *self, double base, double *result);

/* ---- statistics ---- */

/* Option bits shared by the statistics. No mode bit means site mode. */
#define RMX_STAT_SITE (1u << 0)
#define RMX_STAT_BRANCH (1u << 1)
#define RMX_STAT_NODE (1u << 2)
#define RMX_STAT_POLARISED (1u << 10)
#define RMX_STAT_SPAN_NORMALISE (1u << 11)
#define RMX_STAT_ALLOW_TIME_UNCALIBRATED (1u << 12)
#define RMX_STAT_PAIR_NORMALISE (1u << 13)
#define RMX_STAT_NONCENTRED (1u << 14)
/* Windows may cover part of the genome (windows[0] >= 0, windows[num_windows] <= L): the
 * statistic walks only the trees they overlap, so that runs of windows can be computed
 * apart, for example one run per thread, and give the values of a whole-genome call. */
#define RMX_STAT_PARTIAL_WINDOWS (1u << 24)

/* Maps the state_dim values of a state to result_dim results; it must write every result.
 * A non-zero return stops the statistic, which then returns that value. */
typedef int rmx_general_stat_func_t(rmx_size_t state_dim, const double *state,
                                    rmx_size_t result_dim, double *result, void *params);

/* The params of every summary function that counts samples of sample sets. */
typedef struct {
    const rmx_id_t *sample_sets;
    rmx_size_t num_sample_sets;
    const rmx_size_t *sample_set_sizes;
    const rmx_id_t *set_indexes; /* null when the statistic takes no index tuples */
} rmx_sample_count_stat_params_t;

/* windows holds num_windows + 1 strictly increasing breakpoints; with require_full_span they
 * run from exactly 0 to exactly the sequence length, otherwise they lie within [0, L]. */
RMX_API int rmx_treeseq_check_windows(const rmx_treeseq_t *self, rmx_size_t num_windows,
                                      const double *windows, bool require_full_span);
/* Every set non-empty and made of sample nodes, checked set by set in order. Duplicates
 * within a set are not looked for here. */
RMX_API int rmx_treeseq_check_sample_sets(const rmx_id_t *sample_index_map, rmx_size_t num_nodes,
                                          rmx_size_t num_sample_sets,
                                          const rmx_size_t *sample_set_sizes,
                                          const rmx_id_t *sample_sets);
/* The general statistic: each sample carries state_dim weights (row i of sample_weights for
 * node samples[i]); a node's state is the sum of the weights of the samples below it (itself
 * included), and summary_function maps a state to result_dim values. Site mode (the default)
 * sums the summary of each allele's weight over the alleles of every site; branch mode
 * integrates, along the genome, the summary of every node times the length of the branch above
 * it; node mode integrates each node's summary on its own. Branch and node modes fold, f(x) +
 * f(T - x) with T the total weight, and site mode counts the ancestral allele, unless
 * RMX_STAT_POLARISED. windows: num_windows + 1 breakpoints from 0 to the sequence length, or
 * null for the whole genome. result, overwritten: num_windows x result_dim values (node mode:
 * num_windows x num_nodes x result_dim), window outermost. A non-zero return of the summary
 * function stops the statistic and is returned as it is. */
RMX_API int rmx_treeseq_general_stat(const rmx_treeseq_t *self, rmx_size_t state_dim,
                                     const double *sample_weights, rmx_size_t result_dim,
                                     rmx_general_stat_func_t *summary_function, void *params,
                                     rmx_size_t num_windows, const double *windows,
                                     rmx_flags_t options, double *result);
/* The general statistic on sample-set membership: state value i of a node counts the members
 * of set i below it. The summary function gets an rmx_sample_count_stat_params_t as params.
 * The sets are checked first; a node twice in one set gives RMX_ERR_DUPLICATE_SAMPLE. */
RMX_API int rmx_treeseq_sample_count_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                          const rmx_size_t *sample_set_sizes,
                                          const rmx_id_t *sample_sets, rmx_size_t result_dim,
                                          const rmx_id_t *set_indexes,
                                          rmx_general_stat_func_t *summary_function,
                                          rmx_size_t num_windows, const double *windows,
                                          rmx_flags_t options, double *result);

/* Summary statistics over sample sets, one value per set (result_dim = num_sample_sets):
 * nucleotide diversity, segregating sites and Y1. Options and result layout as for
 * rmx_treeseq_general_stat. */
RMX_API int rmx_treeseq_diversity(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                  const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                  rmx_size_t num_windows, const double *windows,
                                  rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_segregating_sites(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                          const rmx_size_t *sample_set_sizes,
                                          const rmx_id_t *sample_sets, rmx_size_t num_windows,
                                          const double *windows, rmx_flags_t options,
                                          double *result);
RMX_API int rmx_treeseq_Y1(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);

/* Summary statistics over index tuples of sample sets, one value per tuple (result_dim =
 * num_index_tuples): pairs for divergence, genetic relatedness (RMX_STAT_NONCENTRED: without
 * centring on the mean frequency of all sets), Y2 and f2; triples for Y3 and f3; quadruples
 * for f4. */
RMX_API int rmx_treeseq_divergence(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                                   rmx_size_t num_windows, const double *windows,
                                   rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_genetic_relatedness(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
    rmx_size_t num_windows, const double *windows, rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_Y2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);
RMX_API int rmx_treeseq_f2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);
RMX_API int rmx_treeseq_Y3(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);
RMX_API int rmx_treeseq_f3(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);
RMX_API int rmx_treeseq_f4(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result);

/* Trait statistics over num_weights columns of weights (num_samples rows, row i for node
 * samples[i]), one value per column. The linear model adjusts for num_covariates columns of
 * covariates laid out the same way. */
RMX_API int rmx_treeseq_trait_covariance(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                         const double *weights, rmx_size_t num_windows,
                                         const double *windows, rmx_flags_t options,
                                         double *result);
RMX_API int rmx_treeseq_trait_correlation(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                          const double *weights, rmx_size_t num_windows,
                                          const double *windows, rmx_flags_t options,
                                          double *result);
RMX_API int rmx_treeseq_trait_linear_model(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                           const double *weights, rmx_size_t num_covariates,
                                           const double *covariates, rmx_size_t num_windows,
                                           const double *windows, rmx_flags_t options,
                                           double *result);
/* Genetic relatedness between pairs of weight columns, one value per pair; note that result
 * comes before options here. */
RMX_API int rmx_treeseq_genetic_relatedness_weighted(const rmx_treeseq_t *self,
                                                     rmx_size_t num_weights, const double *weights,
                                                     rmx_size_t num_index_tuples,
                                                     const rmx_id_t *index_tuples,
                                                     rmx_size_t num_windows, const double *windows,
                                                     double *result, rmx_flags_t options);

/* The joint allele frequency spectrum of num_sample_sets sets: for each combination of
 * member counts (x_0, ..., x_{K-1}), the number of sites (RMX_STAT_SITE, the default) or the
 * branch length times span (RMX_STAT_BRANCH) carrying it. A spectrum has S = prod (n_j + 1)
 * cells, the cell of x at sum_j x_j prod_{m>j} (n_m + 1). Unless RMX_STAT_POLARISED, counts are
 * folded onto the minor side and each allele of a site adds 0.5. time_windows: num_time_windows
 * + 1 increasing times from 0 (null: [0, inf)); site mode takes only [0, inf). result,
 * overwritten: num_windows x num_time_windows x S values, genomic window outermost. With
 * RMX_STAT_PARTIAL_WINDOWS the windows may cover a run inside the genome. */
RMX_API int rmx_treeseq_allele_frequency_spectrum(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_windows, const double *windows,
    rmx_size_t num_time_windows, const double *time_windows, rmx_flags_t options, double *result);

/* Mean divergence between every pair of num_sample_sets sets (K), per window: the mean over
 * pairs of members, one from each set (on the diagonal, over ordered pairs of distinct
 * members), of the branch length between them (RMX_STAT_BRANCH; members under different roots
 * are apart by the sum of their distances to their roots) or of the number of sites at which
 * they carry different alleles (RMX_STAT_SITE, the default; isolated members carry the
 * ancestral state). sample_sets null: the tree sequence's samples, which the sizes must not
 * run past; sample_set_sizes null: each listed node a set of its own (K = num_samples when
 * both are null). A node may be in one set only. windows: null for [0, L], else increasing
 * within [0, L]. RMX_STAT_SPAN_NORMALISE divides by window lengths. result, overwritten:
 * num_windows x K x K values, entry (i, j) of window w at w K^2 + i K + j, symmetric. */
RMX_API int rmx_treeseq_divergence_matrix(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                          const rmx_size_t *sample_set_sizes,
                                          const rmx_id_t *sample_sets, rmx_size_t num_windows,
                                          const double *windows, rmx_flags_t options,
                                          double *result);
/* The branch genetic relatedness matrix of the samples times num_weights columns of weights
 * (num_samples rows, row i for samples[i]), without forming the matrix: per window and focal
 * node, the sum over the branches above the node of branch length x span x the weights of the
 * samples below the branch. Unless RMX_STAT_NONCENTRED, each weight column is centred on its
 * mean over the samples and each window's values on their mean over the focal nodes. Branch
 * mode only. windows (required): increasing within [0, L]. RMX_STAT_SPAN_NORMALISE divides by
 * window lengths; RMX_DEBUG prints the working state after the start and each window. result,
 * overwritten: num_windows x num_focal_nodes x num_weights values; note that result comes
 * before options here. */
RMX_API int rmx_treeseq_genetic_relatedness_vector(const rmx_treeseq_t *self,
                                                   rmx_size_t num_weights, const double *weights,
                                                   rmx_size_t num_windows, const double *windows,
                                                   rmx_size_t num_focal_nodes,
                                                   const rmx_id_t *focal_nodes, double *result,
                                                   rmx_flags_t options);
/* Reference sets for the two statistics below: num_reference_sets lists of node ids,
 * reference_sets[k] holding reference_set_sizes[k] nodes (any nodes, not only samples). options
 * are accepted and not read. */
/* For each focal node j, the share of each reference set among its nearest relatives, averaged
 * along the genome: in each tree, the reference nodes below the lowest ancestor of focal[j]
 * (itself included) that has a reference node other than focal[j] below it, each weighted by
 * the tree's span; stretches where no such ancestor exists are left out. result, overwritten:
 * num_focal x num_reference_sets values, row j for focal[j] (all 0 when never found). A node
 * may be in one reference set only (RMX_ERR_DUPLICATE_SAMPLE); 1 to 32766 sets
 * (RMX_ERR_BAD_PARAM_VALUE). */
RMX_API int rmx_treeseq_genealogical_nearest_neighbours(const rmx_treeseq_t *self,
                                                        const rmx_id_t *focal, rmx_size_t num_focal,
                                                        const rmx_id_t *const *reference_sets,
                                                        const rmx_size_t *reference_set_sizes,
                                                        rmx_size_t num_reference_sets,
                                                        rmx_flags_t options, double *result);
/* For every node u and reference set k, the mean number of members of set k below u (u
 * included), averaged over the stretches of genome where u has any reference node below it.
 * result, overwritten: num_nodes x num_reference_sets values, row u for node u (all 0 for a
 * node never above a reference node). A node may be in several sets, and counts once per set;
 * 1 to 2147483646 sets (RMX_ERR_BAD_PARAM_VALUE). */
RMX_API int rmx_treeseq_mean_descendants(const rmx_treeseq_t *self,
                                         const rmx_id_t *const *reference_sets,
                                         const rmx_size_t *reference_set_sizes,
                                         rmx_size_t num_reference_sets, rmx_flags_t options,
                                         double *result);

/* Pair coalescence. For each window and each index pair (i, j) of sample sets (a node may be in
 * one set only), the pairs with one member in set i and the other in set j (unordered pairs
 * within set i when i == j) are credited, over the genome where it holds, to the bin of the node
 * that is their most recent common ancestor; node_bin_map gives each node's bin in [0, num_bins)
 * or RMX_NULL to ignore it. A pair of which one member is the other's ancestor has no such
 * node and is not counted. The summary function maps the num_bins weights of one (window,
 * pair) and the weighted mean times of their nodes (NaN where the weight is 0) to output_dim
 * values, all of which it must write; a non-zero return stops the statistic, which returns it.
 * RMX_STAT_SPAN_NORMALISE divides the weights by the window's length less the stretches with no
 * edges, RMX_STAT_PAIR_NORMALISE by the number of pairs (n_i n_j, or n_i (n_i - 1) / 2); a zero
 * divisor gives weight 0. windows: num_windows + 1 breakpoints from 0 to the sequence length,
 * required. result: num_windows x num_index_tuples x output_dim values, window outermost. */
typedef int rmx_pair_coalescence_func_t(rmx_size_t num_bins, const double *weights,
                                        const double *times, rmx_size_t output_dim, double *output,
                                        void *params);
RMX_API int rmx_treeseq_pair_coalescence_stat(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
    rmx_size_t num_windows, const double *windows, rmx_size_t num_bins,
    const rmx_id_t *node_bin_map, rmx_pair_coalescence_func_t *summary_function,
    rmx_size_t output_dim, void *params, rmx_flags_t options, double *result);
/* The weights themselves (output_dim = num_bins), normalised as the options ask. */
RMX_API int rmx_treeseq_pair_coalescence_counts(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
    rmx_size_t num_windows, const double *windows, rmx_size_t num_bins,
    const rmx_id_t *node_bin_map, rmx_flags_t options, double *result);
/* Quantiles (strictly increasing, in [0, 1]) of the coalescence time distribution, from both
 * normalisations: quantile q gets the mean time of the first bin whose cumulative weight
 * reaches q (NaN when none does; quantile 1 gets the last bin with weight). The bins must be
 * in time order: no node of a bin older than a node of a later bin. output_dim =
 * num_quantiles. */
RMX_API int rmx_treeseq_pair_coalescence_quantiles(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
    rmx_size_t num_windows, const double *windows, rmx_size_t num_bins,
    const rmx_id_t *node_bin_map, rmx_size_t num_quantiles, const double *quantiles,
    rmx_flags_t options, double *result);
/* Piecewise-constant coalescence rates in num_time_windows time windows (num_time_windows + 1
 * increasing times from the time of every listed node, the last +infinity); each node's bin is
 * the time window holding it. output_dim = num_time_windows. */
RMX_API int rmx_treeseq_pair_coalescence_rates(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *set_indexes,
    rmx_size_t num_windows, const double *windows, rmx_size_t num_time_windows,
    const rmx_id_t *node_bin_map, const double *time_windows, rmx_flags_t options, double *result);

/* ---- simplification ---- */

/* Simplifies a copy of the tree sequence's tables (see rmx_table_collection_simplify) and
 * builds output from it; output must be freed whether or not this succeeds. */
RMX_API int rmx_treeseq_simplify(const rmx_treeseq_t *self, const rmx_id_t *samples,
                                 rmx_size_t num_samples, rmx_flags_t options, rmx_treeseq_t *output,
                                 rmx_id_t *node_map);

/* ---- two-locus statistics ---- */

/* Maps, for one pair of alleles (or of branches), the haplotype counts of every sample set to
 * result_dim values. counts holds num_sample_sets triples (w_AB, w_Ab, w_aB): the members of the
 * set carrying both A and B, A but not B, B but not A. params is the caller's
 * rmx_sample_count_stat_params_t. A non-zero return stops the statistic, which returns it. */
typedef int rmx_two_locus_func_t(rmx_size_t num_sample_sets, const double *counts,
                                 rmx_size_t result_dim, double *result, void *params);
/* The weight of each of the result_dim values of one allele pair at a pair of sites of
 * num_row_alleles and num_col_alleles alleles taking part. */
typedef int rmx_two_locus_norm_func_t(rmx_size_t result_dim, const double *counts,
                                      rmx_size_t num_row_alleles, rmx_size_t num_col_alleles,
                                      double *result, void *params);

/* A num_rows x num_cols x result_dim matrix, value k of cell (i, j) at (i * num_cols + j) *
 * result_dim + k, between sites (RMX_STAT_SITE, the default: row_sites and col_sites, strictly
 * increasing) or genome positions (RMX_STAT_BRANCH: row_positions and col_positions, strictly
 * increasing, in [0, L)). Site mode adds into cells whose pair of sites is not biallelic on both
 * sides, so result must come zero-filled; it weighs every allele pair with norm_function. */
RMX_API int rmx_treeseq_two_locus_count_stat(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t result_dim, const rmx_id_t *set_indexes,
    rmx_two_locus_func_t *summary_function, rmx_two_locus_norm_func_t *norm_function,
    rmx_size_t num_rows, const rmx_id_t *row_sites, const double *row_positions,
    rmx_size_t num_cols, const rmx_id_t *col_sites, const double *col_positions,
    rmx_flags_t options, double *result);

/* Linkage disequilibrium per sample set (result_dim = num_sample_sets); arguments as for
 * rmx_treeseq_two_locus_count_stat. */
RMX_API int rmx_treeseq_D(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                          const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                          rmx_size_t num_rows, const rmx_id_t *row_sites,
                          const double *row_positions, rmx_size_t num_cols,
                          const rmx_id_t *col_sites, const double *col_positions,
                          rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_D2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_rows, const rmx_id_t *row_sites,
                           const double *row_positions, rmx_size_t num_cols,
                           const rmx_id_t *col_sites, const double *col_positions,
                           rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_r2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_rows, const rmx_id_t *row_sites,
                           const double *row_positions, rmx_size_t num_cols,
                           const rmx_id_t *col_sites, const double *col_positions,
                           rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_D_prime(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                rmx_size_t num_rows, const rmx_id_t *row_sites,
                                const double *row_positions, rmx_size_t num_cols,
                                const rmx_id_t *col_sites, const double *col_positions,
                                rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_r(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                          const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                          rmx_size_t num_rows, const rmx_id_t *row_sites,
                          const double *row_positions, rmx_size_t num_cols,
                          const rmx_id_t *col_sites, const double *col_positions,
                          rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_Dz(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_rows, const rmx_id_t *row_sites,
                           const double *row_positions, rmx_size_t num_cols,
                           const rmx_id_t *col_sites, const double *col_positions,
                           rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_pi2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                            const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                            rmx_size_t num_rows, const rmx_id_t *row_sites,
                            const double *row_positions, rmx_size_t num_cols,
                            const rmx_id_t *col_sites, const double *col_positions,
                            rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_D2_unbiased(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                    const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                    rmx_size_t num_rows, const rmx_id_t *row_sites,
                                    const double *row_positions, rmx_size_t num_cols,
                                    const rmx_id_t *col_sites, const double *col_positions,
                                    rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_Dz_unbiased(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                    const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                    rmx_size_t num_rows, const rmx_id_t *row_sites,
                                    const double *row_positions, rmx_size_t num_cols,
                                    const rmx_id_t *col_sites, const double *col_positions,
                                    rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_pi2_unbiased(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                     const rmx_size_t *sample_set_sizes,
                                     const rmx_id_t *sample_sets, rmx_size_t num_rows,
                                     const rmx_id_t *row_sites, const double *row_positions,
                                     rmx_size_t num_cols, const rmx_id_t *col_sites,
                                     const double *col_positions, rmx_flags_t options,
                                     double *result);

/* Linkage disequilibrium between pairs (i, j) of sample sets (result_dim = num_index_tuples). */
RMX_API int rmx_treeseq_D2_ij(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                              const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                              rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                              rmx_size_t num_rows, const rmx_id_t *row_sites,
                              const double *row_positions, rmx_size_t num_cols,
                              const rmx_id_t *col_sites, const double *col_positions,
                              rmx_flags_t options, double *result);
RMX_API int rmx_treeseq_D2_ij_unbiased(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                       const rmx_size_t *sample_set_sizes,
                                       const rmx_id_t *sample_sets, rmx_size_t num_index_tuples,
                                       const rmx_id_t *index_tuples, rmx_size_t num_rows,
                                       const rmx_id_t *row_sites, const double *row_positions,
                                       rmx_size_t num_cols, const rmx_id_t *col_sites,
                                       const double *col_positions, rmx_flags_t options,
                                       double *result);
RMX_API int rmx_treeseq_r2_ij(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                              const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                              rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                              rmx_size_t num_rows, const rmx_id_t *row_sites,
                              const double *row_positions, rmx_size_t num_cols,
                              const rmx_id_t *col_sites, const double *col_positions,
                              rmx_flags_t options, double *result);

/* Allele-pair weights: 1 / (num_row_alleles num_col_alleles); w_AB / n_k of set k; and
 * (w_AB,i + w_AB,j) / (n_i + n_j) for the pair (i, j) of output k. */
RMX_API int rmx_norm_by_allele_pairs(rmx_size_t result_dim, const double *counts,
                                     rmx_size_t num_row_alleles, rmx_size_t num_col_alleles,
                                     double *result, void *params);
RMX_API int rmx_norm_by_haplotype_frequency(rmx_size_t result_dim, const double *counts,
                                            rmx_size_t num_row_alleles, rmx_size_t num_col_alleles,
                                            double *result, void *params);
RMX_API int rmx_norm_by_pooled_haplotype_frequency(rmx_size_t result_dim, const double *counts,
                                                   rmx_size_t num_row_alleles,
                                                   rmx_size_t num_col_alleles, double *result,
                                                   void *params);

/* ---- parsimony ---- */

/* rmx_tree_map_mutations options. */
#define RMX_MM_FIXED_ANCESTRAL_STATE (1u << 0)

/* One change of state on the branch above node; parent indexes the nearest change above it in
 * the same list, or is -1 when the ancestral state holds above. */
typedef struct {
    rmx_id_t node;
    int32_t parent;
    int32_t state;
} rmx_state_transition_t;

/* The fewest state changes on the current tree (which must keep sample counts) explaining
 * genotypes, one per sample in samples order: states 0 .. 63, -1 missing. ancestral_state
 * receives the state chosen above the roots, or gives it with RMX_MM_FIXED_ANCESTRAL_STATE.
 * On success *transitions is a new array of *num_transitions records that the caller frees
 * with free(); changes below a node's later children come before those of earlier ones.
 * cost_matrix is not read. */
RMX_API int rmx_tree_map_mutations(const rmx_tree_t *self, const int32_t *genotypes,
                                   const double *cost_matrix, rmx_flags_t options,
                                   int32_t *ancestral_state, rmx_size_t *num_transitions,
                                   rmx_state_transition_t **transitions);

/* ---- KC distance ---- */

/* The Kendall-Colijn distance between two trees over the same samples, each with one root,
 * sample lists and no unary node: lambda 0 compares topologies only, 1 branch lengths only. */
RMX_API int rmx_tree_kc_distance(const rmx_tree_t *self, const rmx_tree_t *other, double lambda,
                                 double *result);
/* The mean over the genome of the KC distance between the trees of two tree sequences of the
 * same sequence length and samples. */
RMX_API int rmx_treeseq_kc_distance(const rmx_treeseq_t *self, const rmx_treeseq_t *other,
                                    double lambda, double *result);

/* ---- split edges and extend haplotypes ---- */

/* A new tree sequence in which every edge spanning `time` (strictly between its child's and
 * parent's times) runs through a new node at that time with the given flags, population and
 * metadata; mutations on a split edge at or above `time` move to the new node. options is not
 * read. output is zeroed first and must be freed whether or not this succeeds. */
RMX_API int rmx_treeseq_split_edges(const rmx_treeseq_t *self, double time, rmx_flags_t flags,
                                    rmx_id_t population, const char *metadata,
                                    rmx_size_t metadata_length, rmx_flags_t options,
                                    rmx_treeseq_t *output);
/* A new tree sequence in which ancestral non-sample nodes that leave the trees at a breakpoint
 * carry on into the neighbouring tree where the two trees' paths can be merged through them,
 * in up to max_iter rounds of a left-to-right and a right-to-left pass; mutations move to the
 * oldest node of their lineage not older than them (their times must be known). RMX_DEBUG
 * prints each pass's state to the debug stream. output is zeroed first and must be freed
 * whether or not this succeeds. */
RMX_API int rmx_treeseq_extend_haplotypes(const rmx_treeseq_t *self, int max_iter,
                                          rmx_flags_t options, rmx_treeseq_t *output);

#ifdef __cplusplus
}
#endif

#endif
