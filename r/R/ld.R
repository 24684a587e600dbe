#' Linkage disequilibrium between sites
#'
#' A matrix of a two-locus statistic between every pair of the chosen sites
#' (site mode) or genome positions (branch mode), for one sample set.
#'
#' @param ts A tree sequence.
#' @param sites Site ids (0-based, strictly increasing); the default takes every
#'   site. Used in site mode.
#' @param stat One of `"r2"`, `"r"`, `"D"`, `"D2"`, `"D_prime"`, `"Dz"`,
#'   `"pi2"`.
#' @param sample_set An integer vector of sample node ids; the default takes
#'   every sample.
#' @param mode `"site"` (from the alleles at the sites) or `"branch"` (the
#'   expectation under the genealogy at `positions`).
#' @param positions In branch mode, strictly increasing positions in
#'   \[0, sequence length).
#' @param polarised If `TRUE`, only derived alleles are paired; by default the
#'   statistic is averaged over every pair of alleles.
#' @param threads Threads to split the rows of the matrix across; `NULL` or 0
#'   for every core.
#' @return A square numeric matrix with dimnames (site ids or positions).
#' @examples
#' ts <- ts_simulate(samples = 30, length = 1e5, recombination_rate = 1e-8,
#'                   mutation_rate = 2e-8, seed = 4)
#' r2 <- ts_ld_matrix(ts, sites = 0:9)
#' round(r2, 2)
#' @export
ts_ld_matrix <- function(ts, sites = NULL, stat = "r2", sample_set = NULL,
                         mode = c("site", "branch"), positions = NULL, polarised = FALSE,
                         threads = NULL) {
  .check_treeseq(ts)
  bits <- .mode_bits(mode, c("site", "branch"))
  if (.flag(polarised, "polarised")) bits <- bitwOr(bits, .stat_polarised)
  set <- .sample_sets(ts, if (is.null(sample_set)) NULL else list(sample_set))[[1L]]
  if (!is.character(stat) || length(stat) != 1L || is.na(stat)) {
    stop("`stat` must be a single statistic name", call. = FALSE)
  }
  if (bits == .stat_branch || bitwAnd(bits, .stat_branch) != 0L) {
    if (is.null(positions) || !is.numeric(positions) || anyNA(positions)) {
      stop("branch mode needs `positions`", call. = FALSE)
    }
    positions <- as.double(positions)
    out <- .Call(`_RcppRamix_ts_ptr_ld_matrix`, ts, stat, set, integer(0), positions, bits,
                 .threads(threads))
    dimnames(out) <- list(format(positions, trim = TRUE), format(positions, trim = TRUE))
    return(out)
  }
  if (is.null(sites)) sites <- seq_len(ts_num_sites(ts)) - 1L
  if (!is.numeric(sites) || anyNA(sites) || any(sites != round(sites))) {
    stop("`sites` must be whole site ids", call. = FALSE)
  }
  sites <- as.integer(sites)
  out <- .Call(`_RcppRamix_ts_ptr_ld_matrix`, ts, stat, set, sites, numeric(0), bits,
               .threads(threads))
  dimnames(out) <- list(as.character(sites), as.character(sites))
  out
}
