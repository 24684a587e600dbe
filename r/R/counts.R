#' Counts, length, times and time units of a tree sequence
#'
#' The number of rows of each table, of sample nodes and of trees; the sequence
#' length; the smallest and largest node or known mutation time; the units of
#' time.
#'
#' @param ts A tree sequence, from [ts_load()] or [tc_to_ts()].
#' @return The counts are integers. `ts_sequence_length()`, `ts_min_time()` and
#'   `ts_max_time()` are doubles: `ts_min_time()` is `Inf` and `ts_max_time()`
#'   is `-Inf` when there is no node and no known mutation time.
#'   `ts_time_units()` is a single (UTF-8) string, `""` when the file gives none.
#' @seealso [ts_summary()] for all of them at once.
#' @examples
#' ts <- ts_load(system.file("extdata", "example.trees", package = "RcppRamix"))
#' ts_num_samples(ts)
#' ts_num_trees(ts)
#' ts_sequence_length(ts)
#' c(ts_min_time(ts), ts_max_time(ts))
#' ts_time_units(ts)
#' @name ts_counts
NULL

#' @rdname ts_counts
#' @export
ts_num_provenances <- function(ts) .Call(`_RcppRamix_ts_ptr_num_provenances`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_populations <- function(ts) .Call(`_RcppRamix_ts_ptr_num_populations`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_migrations <- function(ts) .Call(`_RcppRamix_ts_ptr_num_migrations`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_individuals <- function(ts) .Call(`_RcppRamix_ts_ptr_num_individuals`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_samples <- function(ts) .Call(`_RcppRamix_ts_ptr_num_samples`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_nodes <- function(ts) .Call(`_RcppRamix_ts_ptr_num_nodes`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_edges <- function(ts) .Call(`_RcppRamix_ts_ptr_num_edges`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_trees <- function(ts) .Call(`_RcppRamix_ts_ptr_num_trees`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_sites <- function(ts) .Call(`_RcppRamix_ts_ptr_num_sites`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_num_mutations <- function(ts) .Call(`_RcppRamix_ts_ptr_num_mutations`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_sequence_length <- function(ts) .Call(`_RcppRamix_ts_ptr_sequence_length`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_min_time <- function(ts) .Call(`_RcppRamix_ts_ptr_min_time`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_max_time <- function(ts) .Call(`_RcppRamix_ts_ptr_max_time`, .check_treeseq(ts))

#' @rdname ts_counts
#' @export
ts_time_units <- function(ts) .Call(`_RcppRamix_ts_ptr_time_units`, .check_treeseq(ts))
