# Arguments shared by the statistics: sample sets, windows, mode and option bits.

.stat_site <- 1L
.stat_branch <- 2L
.stat_node <- 4L
.stat_polarised <- 1024L
.stat_span_normalise <- 2048L
.stat_pair_normalise <- 8192L
.stat_noncentred <- 16384L

.mode_bits <- function(mode, allowed = c("site", "branch", "node")) {
  if (!is.character(mode) || length(mode) < 1L || is.na(mode[[1L]])) {
    stop(sprintf("`mode` must be one of %s", paste0('"', allowed, '"', collapse = ", ")),
         call. = FALSE)
  }
  mode <- mode[[1L]]
  if (!mode %in% allowed) {
    stop(sprintf("`mode` must be one of %s", paste0('"', allowed, '"', collapse = ", ")),
         call. = FALSE)
  }
  c(site = .stat_site, branch = .stat_branch, node = .stat_node)[[mode]]
}

# A list of integer vectors of node ids; NULL means one set of every sample. Names of the
# list name the sets in results.
.sample_sets <- function(ts, sample_sets) {
  if (is.null(sample_sets)) {
    return(list(all = ts_samples(ts)))
  }
  if (is.numeric(sample_sets) && !is.list(sample_sets)) {
    sample_sets <- list(sample_sets)
  }
  if (!is.list(sample_sets) || length(sample_sets) == 0L) {
    stop("`sample_sets` must be a non-empty list of integer vectors of sample node ids",
         call. = FALSE)
  }
  out <- lapply(seq_along(sample_sets), function(i) {
    s <- sample_sets[[i]]
    if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(s != round(s)) ||
        any(abs(s) > .Machine$integer.max)) {
      stop(sprintf("sample set %d must be a non-empty vector of whole node ids", i),
           call. = FALSE)
    }
    .check_node_range(as.integer(s), ts, sprintf("sample set %d", i))
  })
  nm <- names(sample_sets)
  if (is.null(nm)) nm <- paste0("set", seq_along(out))
  nm[is.na(nm) | nm == ""] <- paste0("set", which(is.na(nm) | nm == ""))
  names(out) <- nm
  out
}

# Window breakpoints: NULL (one window over the whole sequence), "trees" (one per tree),
# "sites" (one per site, each starting at its site except the first, which starts at 0) or
# numeric breakpoints from 0 to the sequence length.
.windows <- function(ts, windows) {
  L <- ts_sequence_length(ts)
  if (is.null(windows)) {
    return(c(0, L))
  }
  if (is.character(windows) && length(windows) == 1L && !is.na(windows)) {
    if (windows == "trees") {
      return(ts_breakpoints(ts))
    }
    if (windows == "sites") {
      pos <- ts_site_positions(ts)
      if (length(pos) == 0L) {
        stop('windows = "sites" needs at least one site', call. = FALSE)
      }
      return(unique(c(0, pos[-1L], L)))
    }
  }
  if (!is.numeric(windows) || length(windows) < 2L || anyNA(windows)) {
    stop('`windows` must be NULL, "trees", "sites" or numeric breakpoints from 0 to the sequence length',
         call. = FALSE)
  }
  as.double(windows)
}

# Each breakpoint on its own, to 15 significant digits: formatting them together would give
# them all the digits (or the exponent) of the most awkward one.
.window_names <- function(breaks) {
  n <- length(breaks) - 1L
  b <- sprintf("%.15g", breaks)
  sprintf("[%s, %s)", b[-(n + 1L)], b[-1L])
}

.threads <- function(threads) {
  if (is.null(threads)) {
    return(0L)
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 0 ||
      threads != round(threads) || threads > 1024) {
    stop("`threads` must be a whole number between 0 (all cores) and 1024", call. = FALSE)
  }
  as.integer(threads)
}
