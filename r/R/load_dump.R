#' Load a tree sequence or a table collection from a file
#'
#' `ts_load()` reads a `.trees` file into a tree sequence: the tables are checked
#' for integrity and indexed once, after which the tree sequence never changes.
#' `tc_load()` reads the same file into a table collection, without checks.
#'
#' @param file Name of a `.trees` file.
#' @param skip_tables If `TRUE`, read only the file's header (sequence length,
#'   time units, metadata) and its reference sequence: every table is left
#'   empty.
#' @param skip_reference_sequence If `TRUE`, do not read the reference sequence.
#' @return A tree sequence (class `ramix_treeseq`) or a table collection (class
#'   `ramix_table_collection`): an external pointer owning the loaded object.
#'   Errors of the library (a missing file, a damaged one, tables that fail
#'   their checks) are raised as R errors that name the function and the file
#'   and carry the library's message, for example
#'   `ts_load: cannot open 'x.trees': No such file or directory`.
#' @seealso [ts_dump()], [ts_summary()], [ts_to_tc()]
#' @examples
#' file <- system.file("extdata", "example.trees", package = "RcppRamix")
#' ts <- ts_load(file)
#' ts
#' tc <- tc_load(file)
#' tc
#' # The header alone.
#' ts_summary(ts_load(file, skip_tables = TRUE))
#' @export
ts_load <- function(file, skip_tables = FALSE, skip_reference_sequence = FALSE) {
  options <- .bits(
    list(skip_tables = skip_tables, skip_reference_sequence = skip_reference_sequence),
    c(.load_skip_tables, .load_skip_reference_sequence)
  )
  .as_treeseq(.file_call("ts_load", file, .Call(`_RcppRamix_ts_ptr_load`, .file(file), options)))
}

#' @rdname ts_load
#' @export
tc_load <- function(file, skip_tables = FALSE, skip_reference_sequence = FALSE) {
  options <- .bits(
    list(skip_tables = skip_tables, skip_reference_sequence = skip_reference_sequence),
    c(.load_skip_tables, .load_skip_reference_sequence)
  )
  .as_tables(.file_call("tc_load", file, .Call(`_RcppRamix_tc_ptr_load`, .file(file), options)))
}

#' Write a tree sequence or a table collection to a file
#'
#' Writes every table, the header and (when present) the reference sequence to
#' a `.trees` file with a freshly generated file UUID, replacing the file if it
#' exists. A failed write removes the partly written file and leaves the handle
#' unchanged.
#'
#' @param ts A tree sequence, from [ts_load()] or [tc_to_ts()].
#' @param tc A table collection, from [tc_load()] or [ts_to_tc()].
#' @param file Name of the file to write.
#' @return `NULL`, invisibly.
#' @examples
#' ts <- ts_load(system.file("extdata", "example.trees", package = "RcppRamix"))
#' file <- tempfile(fileext = ".trees")
#' ts_dump(ts, file)
#' identical(ts_summary(ts_load(file)), ts_summary(ts))
#' tc_dump(ts_to_tc(ts), file)
#' unlink(file)
#' @export
ts_dump <- function(ts, file) {
  .check_treeseq(ts)
  .valid_handle(ts)
  invisible(.file_call("ts_dump", file, .Call(`_RcppRamix_ts_ptr_dump`, ts, .file(file), 0L),
                       write = TRUE))
}

#' @rdname ts_dump
#' @export
tc_dump <- function(tc, file) {
  .check_tables(tc)
  .valid_handle(tc)
  invisible(.file_call("tc_dump", file, .Call(`_RcppRamix_tc_ptr_dump`, tc, .file(file), 0L),
                       write = TRUE))
}
