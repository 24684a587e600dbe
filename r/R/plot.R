#' Windowed results and plots
#'
#' Statistics computed in windows along the genome ([ts_diversity()] and the
#' other statistics of [ts_stats], and [ts_afs()]) are matrices with one row per
#' window that also carry the windows as numbers: attributes `start` and `end`
#' (numeric, one per row). `as.data.frame()` turns such a matrix into a data
#' frame with columns `start`, `end` and one per column of the matrix.
#'
#' `plot()` draws a windowed statistic as a step line along the genome, one line
#' per column; a spectrum as bars (the first window's, or the window given);
#' and a tree sequence as the tree at a genome position, through ape, with a
#' time axis. All use base graphics.
#'
#' @param x A windowed statistic, a spectrum from [ts_afs()] or a tree
#'   sequence.
#' @param row.names,optional Unused; for the generic.
#' @param window For a spectrum, which window (row) to draw.
#' @param position For a tree sequence, the genome position whose tree is drawn.
#' @param xlab,ylab,main,col Graphical parameters, as for [plot()].
#' @param legend Whether to draw a legend (several columns only).
#' @param ... Passed on to the underlying plotting function.
#' @return `as.data.frame()` a data frame; the plot methods return `x`
#'   invisibly.
#' @examples
#' ts <- ts_simulate(samples = 20, length = 1e5, recombination_rate = 1e-8,
#'                   mutation_rate = 2e-8, seed = 10)
#' pi <- ts_diversity(ts, list(a = 0:9, b = 10:19), windows = seq(0, 1e5, by = 1e4))
#' head(as.data.frame(pi))
#' plot(pi)
#' plot(ts_afs(ts, polarised = TRUE, span_normalise = FALSE))
#' if (requireNamespace("ape", quietly = TRUE)) plot(ts, position = 5e4)
#' @name ramix-plots
NULL

# Marks a matrix with one row per window as a windowed result: numeric window ends as
# attributes, and a class that plot() and as.data.frame() know.
.windowed <- function(out, breaks, class = "ramix_windowed") {
  n <- length(breaks)
  attr(out, "start") <- breaks[-n]
  attr(out, "end") <- breaks[-1L]
  class(out) <- c(class, "matrix", "array")
  out
}

.plain_matrix <- function(x) {
  attr(x, "start") <- NULL
  attr(x, "end") <- NULL
  attr(x, "folded") <- NULL
  attr(x, "span_normalised") <- NULL
  unclass(x)
}

#' @export
print.ramix_windowed <- function(x, ...) {
  print(.plain_matrix(x), ...)
  invisible(x)
}

#' @export
print.ramix_afs <- print.ramix_windowed

#' @rdname ramix-plots
#' @export
as.data.frame.ramix_windowed <- function(x, row.names = NULL, optional = FALSE, ...) {
  values <- as.data.frame(.plain_matrix(x), stringsAsFactors = FALSE)
  out <- cbind(data.frame(start = attr(x, "start"), end = attr(x, "end")), values)
  rownames(out) <- NULL
  out
}

#' @rdname ramix-plots
#' @export
as.data.frame.ramix_afs <- as.data.frame.ramix_windowed

#' @rdname ramix-plots
#' @export
plot.ramix_windowed <- function(x, xlab = "position", ylab = "value", main = NULL,
                                col = seq_len(ncol(x)), legend = ncol(x) > 1L, ...) {
  start <- attr(x, "start")
  end <- attr(x, "end")
  values <- .plain_matrix(x)
  # A step line: each window's value held from its start to its end.
  xs <- c(start, end[length(end)])
  ys <- rbind(values, values[nrow(values), , drop = FALSE])
  graphics::matplot(xs, ys, type = "s", lty = 1, col = col, xlab = xlab, ylab = ylab,
                    main = main, ...)
  if (isTRUE(legend)) {
    graphics::legend("topright", legend = colnames(values), col = col, lty = 1, bty = "n")
  }
  invisible(x)
}

#' @rdname ramix-plots
#' @export
plot.ramix_afs <- function(x, window = 1, xlab = "allele copies in the sample",
                           ylab = NULL, main = NULL, ...) {
  values <- .plain_matrix(x)
  if (!is.numeric(window) || length(window) != 1L || window < 1 || window > nrow(values)) {
    stop(sprintf("plot: `window` must be a row of the spectrum, from 1 to %d", nrow(values)),
         call. = FALSE)
  }
  counts <- values[window, ]
  if (is.null(ylab)) ylab <- if (isTRUE(attr(x, "span_normalised"))) "per unit of sequence" else "count"
  # The zero class holds what no sample carries: left out, as are the classes a folded
  # spectrum leaves empty above the middle.
  k <- seq_along(counts) - 1L
  keep <- k > 0L & k < length(counts) - 1L
  if (isTRUE(attr(x, "folded"))) keep <- keep & k <= (length(counts) - 1L) / 2
  graphics::barplot(counts[keep], names.arg = k[keep], xlab = xlab, ylab = ylab, main = main,
                    ...)
  invisible(x)
}

#' @rdname ramix-plots
#' @export
plot.ramix_treeseq <- function(x, position = 0, main = NULL, ...) {
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("plot: drawing a tree needs the package ape", call. = FALSE)
  }
  tree <- ts_tree_at(x, position)
  if (is.null(main)) {
    main <- sprintf("tree %d: [%s, %s)", tree$index, format(tree$interval[["left"]]),
                    format(tree$interval[["right"]]))
  }
  ape::plot.phylo(ts_tree_phylo(x, tree$index), main = main, ...)
  units <- ts_time_units(x)
  ape::axisPhylo(backward = TRUE)
  graphics::mtext(if (nzchar(units)) sprintf("time (%s)", units) else "time", side = 1,
                  line = 2.5)
  invisible(x)
}
