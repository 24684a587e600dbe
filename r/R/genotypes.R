#' Genotype matrix
#'
#' The allele carried by each sample (or each given node) at every site, as
#' indexes into the site's alleles: 0 is the ancestral state, 1, 2, ... the
#' derived states in the order they first appear among the site's mutations.
#'
#' @param ts A tree sequence.
#' @param nodes Node ids (0-based) to decode, distinct; `NULL` for every sample.
#' @param isolated_as_missing If `TRUE` (the default), a node with no parent
#'   and no child in a site's tree has missing data (`NA`) there, unless a
#'   mutation above it says otherwise; if `FALSE`, it carries the ancestral state.
#' @return An integer matrix with one row per site and one column per node;
#'   dimnames are site ids and `n<node id>`. Attribute `alleles` holds each
#'   site's alleles (a list of character vectors, one per row), `positions` the
#'   site positions.
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e4, mutation_rate = 1e-7, seed = 8)
#' g <- ts_genotype_matrix(ts)
#' g[1:3, ]
#' attr(g, "alleles")[1:3]
#' @export
ts_genotype_matrix <- function(ts, nodes = NULL, isolated_as_missing = TRUE) {
  .check_treeseq(ts)
  if (!is.null(nodes)) {
    if (!is.numeric(nodes) || length(nodes) == 0L || anyNA(nodes) || any(nodes != round(nodes)) ||
        any(abs(nodes) > .Machine$integer.max)) {
      stop("`nodes` must be NULL or a non-empty vector of whole node ids", call. = FALSE)
    }
    nodes <- as.integer(nodes)
  }
  out <- .Call(`_RcppRamix_ts_ptr_genotype_matrix`, ts, nodes,
               .flag(isolated_as_missing, "isolated_as_missing"))
  ids <- attr(out, "nodes")
  attr(out, "nodes") <- NULL
  dimnames(out) <- list(site = as.character(seq_len(nrow(out)) - 1L), node = paste0("n", ids))
  attr(out, "positions") <- ts_site_positions(ts)
  out
}

#' Write the genotypes as VCF
#'
#' Writes every site of the tree sequence as VCF 4.2 (through htslib), with
#' 1-based whole-number positions: position x of a discrete genome becomes
#' x + 1, and positions of a continuous genome are rounded first (the header
#' says so). Columns are the sample nodes' individuals (diploid when an
#' individual has two sample nodes) or, with `haploid = TRUE`, the sample nodes
#' themselves.
#'
#' @param ts A tree sequence.
#' @param file Output file; a name ending in `.gz` or `.bgz` is bgzipped.
#' @param haploid One column per sample node.
#' @param shift_collisions If `TRUE`, a site whose rounded position is taken
#'   moves to the next free position; by default that is an error naming both
#'   sites.
#' @param isolated_as_missing If `TRUE`, isolated samples are written as
#'   missing (`.`); if `FALSE`, with the ancestral allele.
#' @param contig Name of the single contig.
#' @return `file`, invisibly.
#' @examples
#' ts <- ts_simulate(samples = 4, length = 1e4, mutation_rate = 1e-7, seed = 9,
#'                   discrete_genome = TRUE)
#' file <- tempfile(fileext = ".vcf")
#' ts_write_vcf(ts, file)
#' head(readLines(file), 8)
#' @export
ts_write_vcf <- function(ts, file, haploid = FALSE, shift_collisions = FALSE,
                         isolated_as_missing = TRUE, contig = "1") {
  .check_treeseq(ts)
  if (!is.character(contig) || length(contig) != 1L || is.na(contig) || contig == "") {
    stop("`contig` must be a single non-empty name", call. = FALSE)
  }
  .Call(`_RcppRamix_ts_ptr_write_vcf`, ts, .file(file), .flag(haploid, "haploid"),
        .flag(shift_collisions, "shift_collisions"),
        .flag(isolated_as_missing, "isolated_as_missing"), contig)
  invisible(file)
}
