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
