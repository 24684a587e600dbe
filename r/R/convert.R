#' Convert between tree sequences and table collections
#'
#' `ts_to_tc()` copies the tables of a tree sequence into a new table
#' collection. `tc_to_ts()` builds a new tree sequence from a copy of a table
#' collection's tables, checking them first. Neither changes its argument.
#'
#' @param ts A tree sequence, from [ts_load()] or [tc_to_ts()].
#' @param tc A table collection, from [tc_load()] or [ts_to_tc()].
#' @param copy_file_uuid If `TRUE`, the new collection keeps the UUID of the
#'   file the tree sequence was loaded from.
#' @param build_indexes If `TRUE`, (re)build the edge indexes before checking;
#'   needed for tables that were never indexed.
#' @param compute_mutation_parents If `TRUE`, recompute every mutation's parent
#'   instead of requiring the stored parents to be right.
#' @return A new table collection (`ts_to_tc()`) or tree sequence
#'   (`tc_to_ts()`).
#' @examples
#' ts <- ts_load(system.file("extdata", "example.trees", package = "RcppRamix"))
#' tc <- ts_to_tc(ts)
#' tc_summary(tc)
#' ts2 <- tc_to_ts(tc, build_indexes = TRUE)
#' ts_num_trees(ts2)
#' @export
ts_to_tc <- function(ts, copy_file_uuid = FALSE) {
  .check_treeseq(ts)
  options <- .bits(list(copy_file_uuid = copy_file_uuid), .copy_file_uuid)
  .as_tables(.Call(`_RcppRamix_ts_ptr_to_tc_ptr`, ts, options))
}

#' @rdname ts_to_tc
#' @export
tc_to_ts <- function(tc, build_indexes = FALSE, compute_mutation_parents = FALSE) {
  .check_tables(tc)
  options <- .bits(
    list(build_indexes = build_indexes, compute_mutation_parents = compute_mutation_parents),
    c(.init_build_indexes, .init_compute_mutation_parents)
  )
  .as_treeseq(.Call(`_RcppRamix_tc_ptr_to_ts_ptr`, tc, options))
}
