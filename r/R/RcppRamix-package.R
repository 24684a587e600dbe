#' RcppRamix: tree sequences from R
#'
#' Loads tree-sequence files (`.trees`) with the 'ramix' library, whose sources
#' are compiled into this package, and reports their size, times, units and
#' metadata. A file can be opened as a tree sequence (validated and indexed,
#' read-only; see [ts_load()]) or as a table collection (the plain tables; see
#' [tc_load()]); [ts_to_tc()] and [tc_to_ts()] convert between the two, and
#' [ts_dump()] and [tc_dump()] write them back.
#'
#' Handles returned by these functions are R external pointers. The object
#' behind a handle is freed when R garbage-collects the last reference to it, or
#' when R exits. Handles cannot be saved: one restored from a saved workspace or
#' an `.rds` file is no longer valid, and every function raises
#' "external pointer is not valid" for it.
#'
#' @section Native interface:
#' The functions above call 33 registered `.Call` routines named
#' `_RcppRamix_<operation>` (for example `_RcppRamix_ts_ptr_load`, taking a
#' file name and an integer of option bits). Each checks its option bits
#' before touching any handle or file, and raises the library's own message
#' when the library fails. The handles they return carry no class; the
#' functions above add one. Dynamic symbol lookup is off, so only the
#' registered names can be called. The analysis functions ([ts_simulate()],
#' [ts_ld_matrix()] and the statistics) reach further routines registered
#' after these 33, which leave them unchanged.
#'
#' @keywords internal
#' @useDynLib RcppRamix, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
