#' One tree as newick text or as an ape phylogeny
#'
#' `ts_tree_newick()` writes the tree of the given index as a newick string:
#' sample nodes are labelled `n<id>`, branch lengths are in the tree
#' sequence's time units. `ts_tree_phylo()` reads that string with the ape
#' package into a `phylo` object, so that `plot()` and ape's other functions
#' work on it. A tree with several roots is written with the roots joined
#' below a new root at the time of the oldest one.
#'
#' @param ts A tree sequence.
#' @param index Tree index, from 0 to `ts_num_trees(ts) - 1`.
#' @param precision Decimals of the branch lengths (0 to 17).
#' @return `ts_tree_newick()`: a single string ending in `;`.
#'   `ts_tree_phylo()`: an object of class `phylo` (needs the package ape).
#' @examples
#' ts <- ts_simulate(samples = 8, length = 1e4, seed = 3)
#' ts_tree_newick(ts, 0)
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   plot(ts_tree_phylo(ts, 0))
#' }
#' @export
ts_tree_newick <- function(ts, index = 0, precision = 14) {
  .check_treeseq(ts)
  if (!is.numeric(index) || length(index) != 1L || is.na(index)) {
    stop("`index` must be a single tree index", call. = FALSE)
  }
  if (!is.numeric(precision) || length(precision) != 1L || is.na(precision) ||
      precision != round(precision)) {
    stop("`precision` must be a whole number between 0 and 17", call. = FALSE)
  }
  .Call(`_RcppRamix_ts_ptr_tree_newick`, ts, as.double(index), as.integer(precision))
}

#' @rdname ts_tree_newick
#' @export
ts_tree_phylo <- function(ts, index = 0, precision = 14) {
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("ts_tree_phylo() needs the package ape", call. = FALSE)
  }
  ape::read.tree(text = ts_tree_newick(ts, index, precision))
}

#' Kendall-Colijn distance between trees
#'
#' The Kendall-Colijn distance compares two rooted trees over the same samples
#' by, for every pair of samples, the depth (in edges from the root) and the
#' age below the root of their most recent common ancestor, and, for every
#' sample, its own branch. `lambda` mixes the two: 0 compares topologies
#' only, 1 branch lengths only. With `index` the trees of the given indexes
#' are compared; without it, the distance is averaged along the genome over
#' the trees of the two tree sequences (weighted by the span they share).
#'
#' The value is the one that `treespace::treeDist()` gives for the same
#' `lambda` on the two trees as [ts_tree_phylo()] writes them: samples are
#' matched by their node ids, branch lengths are in the tree sequence's time
#' units. Both tree sequences must have the same samples (and, without
#' `index`, the same sequence length), and each tree compared must have one
#' root and no node with a single child. Where `treeDist()` would still give a
#' number, the two differ: a tree with several roots (which [ts_tree_phylo()]
#' joins below a new root) or with a unary node is refused here, and a sample
#' that is an internal node is a tip's ancestor in ape's tree but counts as a
#' sample here.
#'
#' @param ts,other Tree sequences (`other` may be `ts` itself).
#' @param lambda Weight between topology (0) and branch lengths (1).
#' @param index,other_index Tree indexes (0-based) in `ts` and `other`, or
#'   `NULL` for the mean along the genome.
#' @return A single number.
#' @examples
#' a <- ts_simulate(samples = 10, length = 1e5, recombination_rate = 1e-8, seed = 1)
#' b <- ts_simulate(samples = 10, length = 1e5, recombination_rate = 1e-8, seed = 2)
#' ts_kc_distance(a, b)
#' ts_kc_distance(a, b, lambda = 1)
#' ts_kc_distance(a, a, index = 0, other_index = ts_num_trees(a) - 1)
#' @export
ts_kc_distance <- function(ts, other, lambda = 0, index = NULL, other_index = index) {
  .check_treeseq(ts)
  .check_treeseq(other)
  if (!is.numeric(lambda) || length(lambda) != 1L || is.na(lambda) || lambda < 0 ||
      lambda > 1) {
    stop("`lambda` must be a number between 0 and 1", call. = FALSE)
  }
  if (is.null(index) != is.null(other_index)) {
    stop("give both `index` and `other_index`, or neither", call. = FALSE)
  }
  for (i in list(index, other_index)) {
    if (!is.null(i) && (!is.numeric(i) || length(i) != 1L || is.na(i))) {
      stop("`index` and `other_index` must be single tree indexes", call. = FALSE)
    }
  }
  .Call(`_RcppRamix_ts_ptr_kc_distance`, ts, other, as.double(lambda),
        if (is.null(index)) NULL else as.double(index),
        if (is.null(other_index)) NULL else as.double(other_index))
}
