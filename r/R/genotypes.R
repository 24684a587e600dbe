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
    nodes <- .check_node_range(as.integer(nodes), ts, "ts_genotype_matrix: `nodes`")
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
#' Writes every site of the tree sequence as VCF 4.2 or BCF, with 1-based
#' whole-number positions: position x of a discrete genome becomes x + 1, and
#' positions of a continuous genome are rounded first (the header says so). A
#' site whose rounded position an earlier site took moves to the next free
#' position; the header counts them. Columns are the sample nodes' individuals
#' (`ind<id>`, diploid when an individual has two sample nodes, as with
#' `ts_simulate(ploidy = 2)`) or, with `haploid = TRUE` or for sample nodes
#' without an individual, the sample nodes themselves (`n<id>`, as in
#' [ts_genotype_matrix()] and newick output). The file is written beside its
#' name and takes it only once complete: a failure leaves the old file as it
#' was.
#'
#' @param ts A tree sequence.
#' @param file Output file.
#' @param haploid One column per sample node.
#' @param strict_positions If `TRUE`, two sites on one rounded position are an
#'   error naming both sites instead of the later one moving.
#' @param isolated_as_missing If `TRUE`, isolated samples are written as
#'   missing (`.`); if `FALSE`, with the ancestral allele.
#' @param contig Name of the single contig.
#' @param type `"v"` plain VCF, `"z"` bgzipped VCF, `"b"` BCF, `"u"`
#'   uncompressed BCF; by default from the name (`.bcf` is BCF, `.gz` and
#'   `.bgz` bgzipped VCF, anything else plain VCF).
#' @param threads Threads that compress beside the one that formats.
#' @return `file`, invisibly. Sites moved to the next free position are
#'   counted in a message.
#' @examples
#' ts <- ts_simulate(samples = 4, ploidy = 2, length = 1e4, mutation_rate = 1e-7,
#'                   seed = 9)
#' file <- tempfile(fileext = ".vcf")
#' ts_write_vcf(ts, file)
#' head(readLines(file), 8)
#' @export
ts_write_vcf <- function(ts, file, haploid = FALSE, strict_positions = FALSE,
                         isolated_as_missing = TRUE, contig = "1", type = NULL,
                         threads = 0L) {
  .check_treeseq(ts)
  if (!is.character(contig) || length(contig) != 1L || is.na(contig) || contig == "") {
    stop("`contig` must be a single non-empty name", call. = FALSE)
  }
  types <- c(v = 1L, z = 2L, b = 3L, u = 4L)
  if (is.null(type)) {
    code <- 0L
  } else if (is.character(type) && length(type) == 1L && !is.na(type) && type %in% names(types)) {
    code <- types[[type]]
  } else {
    stop("`type` must be NULL or one of \"v\", \"z\", \"b\", \"u\"", call. = FALSE)
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 0 ||
      threads > 1024 || threads != round(threads)) {
    stop("`threads` must be a whole number from 0 to 1024", call. = FALSE)
  }
  moved <- .Call(`_RcppRamix_ts_ptr_write_vcf`, ts, .file(file), .flag(haploid, "haploid"),
                 .flag(strict_positions, "strict_positions"),
                 .flag(isolated_as_missing, "isolated_as_missing"), contig, code,
                 as.integer(threads))
  if (moved > 0) {
    message(sprintf("%.0f sites moved to the next free position, their own being taken", moved))
  }
  invisible(file)
}
