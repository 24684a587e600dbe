#' The arrays of one tree
#'
#' For users who walk trees themselves: the tree of the given index
#' (`ts_tree()`) or the tree covering a genome position (`ts_tree_at()`) as the
#' library keeps it, one entry per node. Ids are 0-based, as in the library, and
#' `-1` means none: entry `u + 1` of `parent` is the parent of node `u`, or `-1`
#' for a root or a node not in the tree.
#'
#' @param ts A tree sequence.
#' @param index Tree index, from 0 to `ts_num_trees(ts) - 1`.
#' @param position A position in \[0, sequence length).
#' @return A list: `index` (0-based), `interval` (`left` and `right`), `roots`
#'   (node ids, left to right), and the per-node vectors `parent`,
#'   `left_child`, `right_child`, `left_sib`, `right_sib` (integer node ids) and
#'   `time`.
#' @examples
#' ts <- ts_simulate(samples = 5, length = 1e4, recombination_rate = 1e-7, seed = 3)
#' tree <- ts_tree(ts, 0)
#' tree$interval
#' # The path from sample 0 to its root.
#' path <- 0L
#' while (tree$parent[path[length(path)] + 1L] != -1L) {
#'   path <- c(path, tree$parent[path[length(path)] + 1L])
#' }
#' path
#' ts_tree_at(ts, 5000)$index
#' @export
ts_tree <- function(ts, index) {
  .check_treeseq(ts)
  if (!is.numeric(index) || length(index) != 1L || is.na(index)) {
    stop("ts_tree: `index` must be a single tree index (0-based)", call. = FALSE)
  }
  .named_call("ts_tree", .Call(`_RcppRamix_ts_ptr_tree_arrays`, ts, as.double(index), FALSE))
}

#' @rdname ts_tree
#' @export
ts_tree_at <- function(ts, position) {
  .check_treeseq(ts)
  if (!is.numeric(position) || length(position) != 1L || is.na(position)) {
    stop("ts_tree_at: `position` must be a single genome position", call. = FALSE)
  }
  .named_call("ts_tree_at", .Call(`_RcppRamix_ts_ptr_tree_arrays`, ts, as.double(position), TRUE))
}

#' Every tree of a region as ape phylogenies
#'
#' The trees overlapping the genome interval \[`from`, `to`), each as
#' [ts_tree_phylo()] makes it, gathered in an ape `multiPhylo` object. Since a
#' long genome can hold millions of trees, more than `max_trees` of them are
#' refused with an error that says how many there are.
#'
#' @inheritParams ts_tree_newick
#' @param from,to The genome interval.
#' @param max_trees The most trees to convert.
#' @return An object of class `multiPhylo` (needs the package ape), named by
#'   tree index; attribute `intervals` holds each tree's `left` and `right`.
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e5, recombination_rate = 1e-8, seed = 3)
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   trees <- ts_trees_phylo(ts, 0, 3e4)
#'   length(trees)
#'   attr(trees, "intervals")
#' }
#' @export
ts_trees_phylo <- function(ts, from = 0, to = Inf, max_trees = 1000, precision = 14) {
  .check_treeseq(ts)
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("ts_trees_phylo: needs the package ape", call. = FALSE)
  }
  for (arg in list(list(from, "from"), list(to, "to"), list(max_trees, "max_trees"))) {
    if (!is.numeric(arg[[1L]]) || length(arg[[1L]]) != 1L || is.na(arg[[1L]])) {
      stop(sprintf("ts_trees_phylo: `%s` must be a single number", arg[[2L]]), call. = FALSE)
    }
  }
  if (!(from < to)) {
    stop("ts_trees_phylo: `from` must be less than `to`", call. = FALSE)
  }
  indexes <- .Call(`_RcppRamix_ts_ptr_tree_range`, ts, as.double(from), as.double(to))
  if (length(indexes) > max_trees) {
    stop(sprintf(paste0("ts_trees_phylo: %d trees overlap [%s, %s), more than max_trees = %s; ",
                        "narrow the region or raise max_trees"),
                 length(indexes), format(from), format(to), format(max_trees)), call. = FALSE)
  }
  trees <- lapply(indexes, function(i) ts_tree_phylo(ts, i, precision))
  names(trees) <- as.character(indexes)
  breaks <- ts_breakpoints(ts)
  structure(trees, class = "multiPhylo",
            intervals = data.frame(left = breaks[indexes + 1L], right = breaks[indexes + 2L],
                                   row.names = as.character(indexes)))
}
