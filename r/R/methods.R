#' Print and summarise tree sequences and table collections
#'
#' `print()` shows the kind of object and its main counts; it does not fail on
#' a handle that is no longer valid (for example one restored from a saved
#' workspace) but says so. `summary()` returns the list of [ts_summary()] or
#' [tc_summary()], printed as a two-column table.
#'
#' @param x,object A tree sequence or table collection, or (for the print
#'   methods of summaries) the result of `summary()`.
#' @param ... Unused.
#' @return `print()` returns its argument invisibly; `summary()` returns a list
#'   of class `summary.ramix_treeseq` or `summary.ramix_table_collection`.
#' @examples
#' ts <- ts_load(system.file("extdata", "example.trees", package = "RcppRamix"))
#' print(ts)
#' summary(ts)
#' summary(ts_to_tc(ts))
#' @name ramix-methods
NULL

.print_handle <- function(x, kind, summarise) {
  info <- tryCatch(summarise(x), error = function(e) e)
  if (inherits(info, "error")) {
    cat(sprintf("<ramix %s: %s>\n", kind, conditionMessage(info)))
    return(invisible(x))
  }
  units <- if (nzchar(info$time_units)) info$time_units else "unspecified"
  cat(sprintf("<ramix %s>\n", kind))
  cat(sprintf("  sequence length %s, time units %s\n", format(info$sequence_length), units))
  counts <- unlist(info[grepl("^num_", names(info))])
  cat(paste0("  ", format(sub("^num_", "", names(counts))), " ", format(counts), collapse = "\n"))
  cat("\n")
  invisible(x)
}

#' @rdname ramix-methods
#' @export
print.ramix_treeseq <- function(x, ...) .print_handle(x, "tree sequence", ts_summary)

#' @rdname ramix-methods
#' @export
print.ramix_table_collection <- function(x, ...) {
  .print_handle(x, "table collection", tc_summary)
}

#' @rdname ramix-methods
#' @export
summary.ramix_treeseq <- function(object, ...) {
  structure(ts_summary(object), class = "summary.ramix_treeseq")
}

#' @rdname ramix-methods
#' @export
summary.ramix_table_collection <- function(object, ...) {
  structure(tc_summary(object), class = "summary.ramix_table_collection")
}

.print_summary <- function(x, kind) {
  values <- vapply(unclass(x), function(v) if (is.character(v)) encodeString(v, quote = '"') else format(v), "")
  cat(sprintf("ramix %s summary\n", kind))
  cat(paste0("  ", format(names(values)), "  ", values, collapse = "\n"))
  cat("\n")
  invisible(x)
}

#' @rdname ramix-methods
#' @export
print.summary.ramix_treeseq <- function(x, ...) .print_summary(x, "tree sequence")

#' @rdname ramix-methods
#' @export
print.summary.ramix_table_collection <- function(x, ...) .print_summary(x, "table collection")
