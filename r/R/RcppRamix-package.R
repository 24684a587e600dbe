#' RcppRamix: tree sequences in R
#'
#' A tree sequence is the genealogy of sampled genomes along a chromosome: a
#' sequence of trees that change where recombination happened, stored as
#' tables of nodes (genomes at points in time), edges (which parent passed
#' which stretch of genome to which child), sites and mutations. RcppRamix
#' simulates, loads, edits, analyses and exports them with the 'ramix' library.
#'
#' @section Getting a tree sequence:
#' * [ts_simulate()] runs a coalescent simulation with recombination and
#'   mutation; [ts_load()] reads a `.trees` file and [ts_dump()] writes one.
#' * [ts_summary()], [print()][ramix-methods] and the counts of [ts_counts]
#'   describe it; [ts_samples()], [ts_breakpoints()] and [ts_site_positions()]
#'   list its samples, tree boundaries and sites.
#'
#' @section Tables:
#' * [ts_nodes()], [ts_edges()], [ts_sites()], [ts_mutations()] and the other
#'   table functions of [ts_tables] return data frames (ids are 0-based, as in
#'   the library); [tc_from_tables()] builds a table collection from data
#'   frames and reports the first broken row; [tc_sort()] sorts one and
#'   [tc_to_ts()] turns it into a tree sequence.
#' * [ts_simplify()], [ts_subset()] and [ts_union()] reduce and combine tree
#'   sequences.
#'
#' @section Trees:
#' [ts_tree()] and [ts_tree_at()] give a tree's parent, child and sibling
#' arrays; [ts_tree_phylo()] and [ts_trees_phylo()] give ape phylogenies (one
#' or every tree of a region), [ts_tree_newick()] newick text, and
#' [ts_kc_distance()] compares trees.
#'
#' @section Statistics and plots:
#' The statistics of [ts_stats] ([ts_diversity()], [ts_divergence()],
#' [ts_fst()], [ts_tajimas_d()], the f statistics, ...), [ts_afs()],
#' [ts_divergence_matrix()], [ts_ld_matrix()] and
#' [ts_pair_coalescence_counts()] work on sample sets in windows along the
#' genome. Windowed results carry their windows as numbers, and `plot()` draws
#' them, spectra and trees ([ramix-plots]).
#'
#' @section Genotypes:
#' [ts_genotype_matrix()] decodes the alleles of every sample at every site;
#' [ts_write_vcf()] writes them as VCF.
#'
#' @section Handles:
#' Tree sequences and table collections are held by the library and reached
#' through handles, freed when R no longer uses them. A handle cannot be
#' saved: one restored from a saved workspace or an `.rds` file is no longer
#' valid. Save the tree sequence with [ts_dump()] instead.
#'
#' The vignette, `vignette("getting-started", package = "RcppRamix")`, goes
#' through a whole analysis.
#'
#' @useDynLib RcppRamix, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
