#' Statistics of sample sets in windows along the genome
#'
#' One-way statistics (one value per sample set): `ts_diversity()` (mean
#' pairwise differences), `ts_segregating_sites()` and `ts_tajimas_d()`.
#' Statistics of tuples of sets: `ts_divergence()`, `ts_fst()` (Hudson's,
#' from divergence and diversity), `ts_genetic_relatedness()` and the f
#' statistics `ts_f2()`, `ts_f3()` and `ts_f4()`.
#'
#' In `"site"` mode a statistic sums over the sites' alleles; in `"branch"`
#' mode it is the same quantity computed from the branch lengths of the trees
#' (its expectation per unit of mutation rate); in `"node"` mode it is given per
#' node, as if only that node's branch carried mutations.
#'
#' @param ts A tree sequence.
#' @param sample_sets A list of integer vectors of sample node ids (0-based);
#'   list names name the results. The default is one set of every sample.
#' @param indexes For the tuple statistics, which sets to compare: a list of
#'   integer vectors (1-based positions in `sample_sets`, or names), each as long
#'   as the statistic's tuple. The default compares every pair of sets (`f3` and
#'   `f4`: the sets in order, which must then be exactly three or four).
#' @param windows `NULL` (the whole sequence), `"trees"` (one window per tree),
#'   `"sites"` (one per site) or increasing breakpoints from 0 to the sequence
#'   length.
#' @param mode `"site"`, `"branch"` or `"node"`.
#' @param span_normalise If `TRUE`, each window's values are divided by its
#'   length.
#' @param polarised If `TRUE`, only derived alleles (or branches) count;
#'   otherwise the statistic is folded over both sides of each split.
#' @param centre For genetic relatedness: `FALSE` for the non-centred form.
#' @param threads Threads to split the windows across; `NULL` or 0 for every
#'   core. The values do not depend on it (up to rounding, 1e-12 relative).
#' @return A matrix with one row per window and one column per set or tuple,
#'   with dimnames and the windows' numeric `start` and `end` as attributes
#'   (see [ramix-plots]: `plot()` draws it along the genome,
#'   `as.data.frame()` gives columns `start`, `end` and one per set); in
#'   `"node"` mode an array windows x nodes x sets.
#'   `ts_tajimas_d()` is `NaN` for a window without segregating sites.
#' @examples
#' ts <- ts_simulate(samples = 40, length = 1e5, recombination_rate = 1e-8,
#'                   mutation_rate = 1e-8, seed = 5)
#' ts_diversity(ts)
#' ts_diversity(ts, windows = seq(0, 1e5, length.out = 5))
#' sets <- list(a = 0:19, b = 20:39)
#' ts_divergence(ts, sets)
#' ts_fst(ts, sets)
#' ts_tajimas_d(ts)
#' ts_diversity(ts, mode = "branch") * 1e-8
#' @name ts_stats
NULL

.one_way_stat <- function(name, ts, sample_sets, windows, mode, span_normalise, polarised,
                          threads, extra_bits = 0L) {
  .check_treeseq(ts)
  sets <- .sample_sets(ts, sample_sets)
  breaks <- .windows(ts, windows)
  bits <- bitwOr(.mode_bits(mode), extra_bits)
  if (.flag(span_normalise, "span_normalise")) bits <- bitwOr(bits, .stat_span_normalise)
  if (.flag(polarised, "polarised")) bits <- bitwOr(bits, .stat_polarised)
  values <- .Call(`_RcppRamix_ts_ptr_sample_set_stat`, ts, name, unname(sets), NULL, breaks,
                  bits, .threads(threads))
  .shape_stat(values, ts, breaks, names(sets), bits)
}

# Index tuples as a matrix with one 0-based column per tuple.
.index_tuples <- function(indexes, sets, arity) {
  k <- length(sets)
  if (is.null(indexes)) {
    if (arity == 2L) {
      if (k < 2L) {
        stop("comparing sets needs at least two sample sets", call. = FALSE)
      }
      indexes <- utils::combn(k, 2L, simplify = FALSE)
    } else {
      if (k != arity) {
        stop(sprintf("give `indexes`, or exactly %d sample sets", arity), call. = FALSE)
      }
      indexes <- list(seq_len(arity))
    }
  }
  if (is.numeric(indexes) && !is.list(indexes)) indexes <- list(indexes)
  if (!is.list(indexes) || length(indexes) == 0L) {
    stop("`indexes` must be a non-empty list of index vectors", call. = FALSE)
  }
  cols <- lapply(indexes, function(t) {
    if (is.character(t)) t <- match(t, names(sets))
    if (!is.numeric(t) || length(t) != arity || anyNA(t) || any(t < 1 | t > k) ||
        any(t != round(t))) {
      stop(sprintf("each index tuple must hold %d positions (or names) of sample sets",
                   arity), call. = FALSE)
    }
    as.integer(t) - 1L
  })
  m <- matrix(unlist(cols), nrow = arity)
  colnames(m) <- vapply(cols, function(t) paste(names(sets)[t + 1L], collapse = ":"), "")
  m
}

.k_way_stat <- function(name, arity, ts, sample_sets, indexes, windows, mode, span_normalise,
                        polarised, threads, extra_bits = 0L) {
  .check_treeseq(ts)
  sets <- .sample_sets(ts, sample_sets)
  tuples <- .index_tuples(indexes, sets, arity)
  breaks <- .windows(ts, windows)
  bits <- bitwOr(.mode_bits(mode), extra_bits)
  if (.flag(span_normalise, "span_normalise")) bits <- bitwOr(bits, .stat_span_normalise)
  if (.flag(polarised, "polarised")) bits <- bitwOr(bits, .stat_polarised)
  values <- .Call(`_RcppRamix_ts_ptr_sample_set_stat`, ts, name, unname(sets),
                  unname(tuples), breaks, bits, .threads(threads))
  .shape_stat(values, ts, breaks, colnames(tuples), bits)
}

.shape_stat <- function(values, ts, breaks, names, bits) {
  nw <- length(breaks) - 1L
  k <- length(names)
  if (bitwAnd(bits, .stat_node) != 0L) {
    nn <- ts_num_nodes(ts)
    out <- aperm(array(values, c(k, nn, nw)), c(3L, 2L, 1L))
    dimnames(out) <- list(window = .window_names(breaks), node = as.character(seq_len(nn) - 1L),
                          set = names)
    return(out)
  }
  .windowed(matrix(values, nrow = nw, ncol = k, byrow = TRUE,
                   dimnames = list(window = .window_names(breaks), set = names)), breaks)
}

#' @rdname ts_stats
#' @export
ts_diversity <- function(ts, sample_sets = NULL, windows = NULL, mode = "site",
                         span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .one_way_stat("diversity", ts, sample_sets, windows, mode, span_normalise, polarised, threads)
}

#' @rdname ts_stats
#' @export
ts_segregating_sites <- function(ts, sample_sets = NULL, windows = NULL, mode = "site",
                                 span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .one_way_stat("segregating_sites", ts, sample_sets, windows, mode, span_normalise, polarised,
                threads)
}

#' @rdname ts_stats
#' @export
ts_tajimas_d <- function(ts, sample_sets = NULL, windows = NULL, mode = "site",
                         threads = NULL) {
  pi <- ts_diversity(ts, sample_sets, windows, mode, span_normalise = FALSE, threads = threads)
  s <- ts_segregating_sites(ts, sample_sets, windows, mode, span_normalise = FALSE,
                            threads = threads)
  sizes <- lengths(.sample_sets(ts, sample_sets))
  out <- pi
  for (j in seq_along(sizes)) {
    out[, j] <- .tajimas_d(pi[, j], s[, j], sizes[[j]])
  }
  out
}

# Tajima's D from the mean pairwise differences and the number of segregating sites of a
# sample of n genomes.
.tajimas_d <- function(pi, s, n) {
  i <- seq_len(n - 1L)
  a1 <- sum(1 / i)
  a2 <- sum(1 / i^2)
  b1 <- (n + 1) / (3 * (n - 1))
  b2 <- 2 * (n^2 + n + 3) / (9 * n * (n - 1))
  c1 <- b1 - 1 / a1
  c2 <- b2 - (n + 2) / (a1 * n) + a2 / a1^2
  e1 <- c1 / a1
  e2 <- c2 / (a1^2 + a2)
  d <- (pi - s / a1) / sqrt(e1 * s + e2 * s * (s - 1))
  d[s == 0] <- NaN
  d
}

#' @rdname ts_stats
#' @export
ts_divergence <- function(ts, sample_sets, indexes = NULL, windows = NULL, mode = "site",
                          span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .k_way_stat("divergence", 2L, ts, sample_sets, indexes, windows, mode, span_normalise,
              polarised, threads)
}

#' @rdname ts_stats
#' @export
ts_fst <- function(ts, sample_sets, indexes = NULL, windows = NULL, mode = "site",
                   threads = NULL) {
  sets <- .sample_sets(ts, sample_sets)
  tuples <- .index_tuples(indexes, sets, 2L)
  within <- ts_diversity(ts, sets, windows, mode, span_normalise = FALSE, threads = threads)
  between <- ts_divergence(ts, sets, lapply(seq_len(ncol(tuples)), function(j) tuples[, j] + 1L),
                           windows, mode, span_normalise = FALSE, threads = threads)
  out <- between
  for (j in seq_len(ncol(tuples))) {
    a <- tuples[1L, j] + 1L
    b <- tuples[2L, j] + 1L
    out[, j] <- 1 - (within[, a] + within[, b]) / 2 / between[, j]
  }
  out
}

#' @rdname ts_stats
#' @export
ts_genetic_relatedness <- function(ts, sample_sets, indexes = NULL, windows = NULL,
                                   mode = "site", span_normalise = TRUE, polarised = FALSE,
                                   centre = TRUE, threads = NULL) {
  extra <- if (.flag(centre, "centre")) 0L else .stat_noncentred
  .k_way_stat("genetic_relatedness", 2L, ts, sample_sets, indexes, windows, mode,
              span_normalise, polarised, threads, extra)
}

#' @rdname ts_stats
#' @export
ts_f2 <- function(ts, sample_sets, indexes = NULL, windows = NULL, mode = "site",
                  span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .k_way_stat("f2", 2L, ts, sample_sets, indexes, windows, mode, span_normalise, polarised,
              threads)
}

#' @rdname ts_stats
#' @export
ts_f3 <- function(ts, sample_sets, indexes = NULL, windows = NULL, mode = "site",
                  span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .k_way_stat("f3", 3L, ts, sample_sets, indexes, windows, mode, span_normalise, polarised,
              threads)
}

#' @rdname ts_stats
#' @export
ts_f4 <- function(ts, sample_sets, indexes = NULL, windows = NULL, mode = "site",
                  span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .k_way_stat("f4", 4L, ts, sample_sets, indexes, windows, mode, span_normalise, polarised,
              threads)
}

#' Allele frequency spectrum
#'
#' For each window, how many sites (`"site"` mode) or how much branch length
#' times span (`"branch"` mode) carry each number of copies of an allele in the
#' sample sets.
#'
#' @inheritParams ts_stats
#' @param span_normalise If `TRUE`, each window's spectrum is divided by its
#'   length.
#' @param polarised If `TRUE`, derived alleles are counted; otherwise the
#'   spectrum is folded onto the minor side, each allele of a site adding 0.5.
#' @return For one sample set of n samples, a matrix with one row per window and
#'   columns `0`, ..., `n` (copies in the set), with the windows' numeric
#'   `start` and `end` as attributes (see [ramix-plots]; `plot()` draws it as
#'   bars). For k sets, an array with the window first and then one dimension
#'   of n_j + 1 counts per set.
#' @examples
#' ts <- ts_simulate(samples = 10, length = 1e5, mutation_rate = 2e-8, seed = 6)
#' ts_afs(ts, polarised = TRUE, span_normalise = FALSE)
#' @export
ts_afs <- function(ts, sample_sets = NULL, windows = NULL, mode = "site",
                   span_normalise = TRUE, polarised = FALSE, threads = NULL) {
  .check_treeseq(ts)
  sets <- .sample_sets(ts, sample_sets)
  breaks <- .windows(ts, windows)
  bits <- .mode_bits(mode, c("site", "branch"))
  if (.flag(span_normalise, "span_normalise")) bits <- bitwOr(bits, .stat_span_normalise)
  if (.flag(polarised, "polarised")) bits <- bitwOr(bits, .stat_polarised)
  values <- .Call(`_RcppRamix_ts_ptr_afs`, ts, unname(sets), breaks, bits, .threads(threads))
  counts <- lengths(sets) + 1L
  nw <- length(breaks) - 1L
  # The library's layout is row-major with the window outermost.
  out <- aperm(array(values, c(rev(counts), nw)), rev(seq_len(length(counts) + 1L)))
  dn <- c(list(.window_names(breaks)), lapply(counts, function(k) as.character(seq_len(k) - 1L)))
  names(dn) <- c("window", names(sets))
  dim(out) <- c(nw, counts)
  dimnames(out) <- dn
  if (length(counts) == 1L) {
    out <- .windowed(matrix(out, nrow = nw, dimnames = dimnames(out)), breaks, "ramix_afs")
    attr(out, "folded") <- !polarised
    attr(out, "span_normalised") <- span_normalise
  }
  out
}

#' Divergence matrix
#'
#' For every window, the mean divergence between each pair of sample sets: in
#' `"site"` mode the mean number of sites at which a member of one set and a
#' member of the other carry different alleles, in `"branch"` mode the mean
#' branch-length distance between them. The diagonal holds the mean over pairs
#' of distinct members of one set (0 for a set of one sample).
#'
#' @inheritParams ts_stats
#' @param sample_sets A list of integer vectors of sample node ids (0-based),
#'   no node in two sets; list names name the rows and columns. The default
#'   makes every sample a set of its own, named `n<node id>`.
#' @param mode `"site"` or `"branch"`.
#' @return An array windows x sets x sets with dimnames, each window's
#'   matrix symmetric.
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e5, recombination_rate = 1e-8,
#'                   mutation_rate = 1e-8, seed = 4)
#' ts_divergence_matrix(ts)[1, , ]
#' ts_divergence_matrix(ts, list(a = 0:2, b = 3:5), windows = c(0, 5e4, 1e5),
#'                      mode = "branch")
#' @export
ts_divergence_matrix <- function(ts, sample_sets = NULL, windows = NULL, mode = "site",
                                 span_normalise = TRUE, threads = NULL) {
  .check_treeseq(ts)
  if (is.null(sample_sets)) {
    ids <- ts_samples(ts)
    sample_sets <- stats::setNames(as.list(ids), paste0("n", ids))
  }
  sets <- .sample_sets(ts, sample_sets)
  breaks <- .windows(ts, windows)
  bits <- .mode_bits(mode, c("site", "branch"))
  if (.flag(span_normalise, "span_normalise")) bits <- bitwOr(bits, .stat_span_normalise)
  values <- .Call(`_RcppRamix_ts_ptr_divergence_matrix`, ts, unname(sets), breaks, bits,
                  .threads(threads))
  k <- length(sets)
  nw <- length(breaks) - 1L
  out <- aperm(array(values, c(k, k, nw)), c(3L, 2L, 1L))
  dimnames(out) <- list(window = .window_names(breaks), set = names(sets), set = names(sets))
  out
}

#' Pair coalescence counts
#'
#' For every window and every pair of sample sets, how many pairs of samples
#' (one from each set; for a set with itself, pairs of distinct members) have
#' their most recent common ancestor at a node of each bin, weighted by the
#' span over which this holds. A pair of which one member is the other's
#' ancestor (a sample at an internal node above another sample) is not
#' counted. Nodes are binned by `time_breaks`, by `bins`, or each in a bin of
#' its own.
#'
#' @inheritParams ts_stats
#' @param sample_sets A list of integer vectors of sample node ids (0-based),
#'   no node in two sets; the default is one set of every sample.
#' @param indexes Which pairs of sets: a list of pairs of positions (1-based)
#'   or names in `sample_sets`. The default takes every set with itself and
#'   with every later set.
#' @param windows `NULL` (the whole sequence), `"trees"`, `"sites"` or
#'   breakpoints from 0 to the sequence length (the windows must cover the
#'   whole sequence).
#' @param bins One bin per node: an integer vector of `ts_num_nodes(ts)`
#'   0-based bin indexes, `NA` for nodes left out. Ignored with
#'   `time_breaks`.
#' @param time_breaks Increasing times: a node falls in the bin
#'   `[time_breaks[i], time_breaks[i + 1])` that holds its time (`Inf` may end
#'   the last); nodes outside every bin are left out.
#' @param span_normalise If `TRUE`, each window's counts are divided by its
#'   length.
#' @param pair_normalise If `TRUE`, counts are divided by the number of pairs,
#'   so that each window's bins add up to the share of pairs that coalesce.
#' @return An array windows x pairs x bins with dimnames.
#' @examples
#' ts <- ts_simulate(samples = 10, length = 1e5, recombination_rate = 1e-8, seed = 7)
#' ts_pair_coalescence_counts(ts, time_breaks = c(0, 1e4, 2e4, 4e4, Inf),
#'                            pair_normalise = TRUE)
#' ts_pair_coalescence_counts(ts, list(a = 0:4, b = 5:9),
#'                            time_breaks = c(0, 2e4, Inf), windows = "trees")[1:3, , ]
#' @export
ts_pair_coalescence_counts <- function(ts, sample_sets = NULL, indexes = NULL, windows = NULL,
                                       bins = NULL, time_breaks = NULL, span_normalise = TRUE,
                                       pair_normalise = FALSE) {
  .check_treeseq(ts)
  sets <- .sample_sets(ts, sample_sets)
  if (is.null(indexes)) {
    k <- length(sets)
    indexes <- unlist(lapply(seq_len(k), function(i) lapply(i:k, function(j) c(i, j))),
                      recursive = FALSE)
  }
  tuples <- .index_tuples(indexes, sets, 2L)
  breaks <- .windows(ts, windows)
  nn <- ts_num_nodes(ts)
  if (!is.null(time_breaks)) {
    if (!is.numeric(time_breaks) || length(time_breaks) < 2L || anyNA(time_breaks) ||
        any(diff(time_breaks) <= 0)) {
      stop("`time_breaks` must be at least two increasing times", call. = FALSE)
    }
    bin_names <- .window_names(as.double(time_breaks))
    time_breaks <- as.double(time_breaks)
    bins <- NULL
  } else if (!is.null(bins)) {
    if (!is.numeric(bins) || length(bins) != nn || any(bins < 0, na.rm = TRUE) ||
        any(bins != round(bins), na.rm = TRUE) || any(bins > .Machine$integer.max, na.rm = TRUE) ||
        all(is.na(bins))) {
      stop(sprintf("`bins` must hold one whole bin index (from 0) or NA per node (%d)", nn),
           call. = FALSE)
    }
    bins <- as.integer(bins)
    bins[is.na(bins)] <- -1L
    bin_names <- as.character(seq_len(max(bins) + 1L) - 1L)
  } else {
    bin_names <- as.character(seq_len(nn) - 1L)
  }
  bits <- 0L
  if (.flag(span_normalise, "span_normalise")) bits <- bitwOr(bits, .stat_span_normalise)
  if (.flag(pair_normalise, "pair_normalise")) bits <- bitwOr(bits, .stat_pair_normalise)
  values <- .Call(`_RcppRamix_ts_ptr_pair_coalescence_counts`, ts, unname(sets),
                  unname(tuples), breaks, bins, time_breaks, bits)
  nw <- length(breaks) - 1L
  np <- ncol(tuples)
  nb <- length(bin_names)
  out <- aperm(array(values, c(nb, np, nw)), c(3L, 2L, 1L))
  dimnames(out) <- list(window = .window_names(breaks), pair = colnames(tuples), bin = bin_names)
  out
}
