# Helpers shared by the user-level functions.

# Option bits understood by the native entry points.
.load_skip_tables <- 1L
.load_skip_reference_sequence <- 2L
.copy_file_uuid <- 1L
.init_build_indexes <- 1L
.init_compute_mutation_parents <- 2L

.flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
  value
}

# The option word for a list of named logical arguments and their bit values.
.bits <- function(flags, values) {
  options <- 0L
  for (i in seq_along(flags)) {
    if (.flag(flags[[i]], names(flags)[[i]])) {
      options <- bitwOr(options, values[[i]])
    }
  }
  options
}

.file <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    stop("`file` must be a single file name", call. = FALSE)
  }
  path.expand(file)
}

# Runs a native operation on a file, naming the R function and the file in its error: a file
# that cannot be opened (or written) says so; otherwise the library says what is wrong with it.
.file_call <- function(name, file, expr, write = FALSE) {
  tryCatch(expr, error = function(e) {
    if (!is.character(file) || length(file) != 1L || is.na(file)) stop(e)
    path <- path.expand(file)
    what <- if (write) {
      "cannot write"
    } else if (!file.exists(path) || file.access(path, 4L) != 0L) {
      "cannot open"
    } else {
      "cannot load"
    }
    stop(sprintf("%s: %s '%s': %s", name, what, file, conditionMessage(e)), call. = FALSE)
  })
}

# Raises the handle's own error (a handle that is no longer valid) before a file is touched,
# so that it is not taken for a failure of the file.
.valid_handle <- function(x) {
  if (inherits(x, "ramix_treeseq")) {
    .Call(`_RcppRamix_ts_ptr_sequence_length`, x)
  } else {
    .Call(`_RcppRamix_tc_ptr_metadata_length`, x)
  }
  invisible(x)
}

.as_treeseq <- function(ptr) structure(ptr, class = "ramix_treeseq")
.as_tables <- function(ptr) structure(ptr, class = "ramix_table_collection")

.check_treeseq <- function(ts) {
  if (!inherits(ts, "ramix_treeseq")) {
    stop("`ts` must be a tree sequence from ts_load() or tc_to_ts()", call. = FALSE)
  }
  ts
}

.check_tables <- function(tc) {
  if (!inherits(tc, "ramix_table_collection")) {
    stop("`tc` must be a table collection from tc_load() or ts_to_tc()", call. = FALSE)
  }
  tc
}
