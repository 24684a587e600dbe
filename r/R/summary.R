#' Summaries and metadata sizes
#'
#' `ts_summary()` gathers the counts, sequence length, time units and time range
#' of a tree sequence in one list; `tc_summary()` does the same for a table
#' collection, which has no samples, trees or time range.
#' `ts_metadata_length()` and `tc_metadata_length()` give the size in bytes of
#' the collection's own metadata and of each table's metadata column.
#'
#' @param ts A tree sequence, from [ts_load()] or [tc_to_ts()].
#' @param tc A table collection, from [tc_load()] or [ts_to_tc()].
#' @return `ts_summary()`: a named list of `num_provenances`,
#'   `num_populations`, `num_migrations`, `num_individuals`, `num_samples`,
#'   `num_nodes`, `num_edges`, `num_trees`, `num_sites`, `num_mutations`,
#'   `sequence_length` (all doubles), `time_units` (a string), `min_time` and
#'   `max_time` (doubles). `tc_summary()`: the same without `num_samples`,
#'   `num_trees`, `min_time` and `max_time`. The metadata lengths: a named
#'   list of integers, `ts` (or `tc`), `populations`, `migrations`,
#'   `individuals`, `nodes`, `edges`, `sites` and `mutations`.
#' @examples
#' file <- system.file("extdata", "example.trees", package = "RcppRamix")
#' ts <- ts_load(file)
#' str(ts_summary(ts))
#' str(tc_summary(tc_load(file)))
#' unlist(ts_metadata_length(ts))
#' @export
ts_summary <- function(ts) .Call(`_RcppRamix_ts_ptr_summary`, .check_treeseq(ts))

#' @rdname ts_summary
#' @export
tc_summary <- function(tc) .Call(`_RcppRamix_tc_ptr_summary`, .check_tables(tc))

#' @rdname ts_summary
#' @export
ts_metadata_length <- function(ts) .Call(`_RcppRamix_ts_ptr_metadata_length`, .check_treeseq(ts))

#' @rdname ts_summary
#' @export
tc_metadata_length <- function(tc) .Call(`_RcppRamix_tc_ptr_metadata_length`, .check_tables(tc))
