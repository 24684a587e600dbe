#' Simulate a tree sequence
#'
#' Runs the project's coalescent simulator with recombination and mutations,
#' with the parameters (and defaults) of the command `ramix simulate`: equal
#' parameters and seed give the same genealogy from R and from the shell.
#'
#' @param samples Number of sampled genomes (at least 2).
#' @param ploidy Genomes per individual: above 1, every `ploidy` consecutive
#'   sample genomes form one individual (so that [ts_write_vcf()] writes
#'   diploid calls for 2); it must divide `samples`.
#' @param length Sequence length.
#' @param ne Diploid effective population size.
#' @param recombination_rate Per unit of sequence per generation.
#' @param mutation_rate Per unit of sequence per generation; 0 for no
#'   mutations.
#' @param seed Random seed, a whole number between 0 and 2^53. The default
#'   draws one from R's random-number generator, so that [set.seed()] makes
#'   the simulation reproducible.
#' @param finite_sites If `TRUE`, mutations may hit a site again (back and
#'   multiple mutations); by default every mutation makes a new site.
#' @param discrete_genome If `TRUE`, breakpoints and site positions are whole
#'   numbers (then `length` must be one).
#' @return A tree sequence (class `ramix_treeseq`), time in generations.
#' @examples
#' ts <- ts_simulate(samples = 20, length = 1e5, seed = 1)
#' ts
#' ts_num_trees(ts)
#' @export
ts_simulate <- function(samples = 100, length = 1e6, ne = 1e4, recombination_rate = 1e-8,
                        mutation_rate = 1e-8, seed = NULL, finite_sites = FALSE,
                        discrete_genome = FALSE, ploidy = 1) {
  .number <- function(value, name) {
    if (!is.numeric(value) || base::length(value) != 1L || !is.finite(value)) {
      stop(sprintf("`%s` must be a single finite number", name), call. = FALSE)
    }
    as.double(value)
  }
  samples <- .number(samples, "samples")
  if (samples != round(samples) || samples < 2 || samples > .Machine$integer.max / 4) {
    stop("`samples` must be a whole number between 2 and 536870911", call. = FALSE)
  }
  length <- .number(length, "length")
  if (!(length > 0)) stop("`length` must be positive", call. = FALSE)
  ne <- .number(ne, "ne")
  if (!(ne > 0)) stop("`ne` must be positive", call. = FALSE)
  recombination_rate <- .number(recombination_rate, "recombination_rate")
  mutation_rate <- .number(mutation_rate, "mutation_rate")
  if (recombination_rate < 0 || mutation_rate < 0) {
    stop("rates must not be negative", call. = FALSE)
  }
  if (is.null(seed)) {
    seed <- sample.int(1e9, 1L) - 1
  }
  seed <- .number(seed, "seed")
  if (seed < 0 || seed != round(seed) || seed > 2^53) {
    stop("`seed` must be a whole number between 0 and 2^53", call. = FALSE)
  }
  ploidy <- .number(ploidy, "ploidy")
  if (ploidy < 1 || ploidy != round(ploidy) || samples %% ploidy != 0) {
    stop("`ploidy` must be a whole number from 1 that divides `samples`", call. = FALSE)
  }
  finite_sites <- .flag(finite_sites, "finite_sites")
  discrete_genome <- .flag(discrete_genome, "discrete_genome")
  if (discrete_genome && length != round(length)) {
    stop("`length` must be a whole number when `discrete_genome` is TRUE", call. = FALSE)
  }
  params <- list(
    samples = samples, length = length, ne = ne, recombination_rate = recombination_rate,
    mutation_rate = mutation_rate, seed = seed, finite_sites = finite_sites,
    discrete_genome = discrete_genome, ploidy = ploidy
  )
  .as_treeseq(.Call(`_RcppRamix_ts_ptr_simulate`, params))
}

#' Sample nodes, tree breakpoints and site positions
#'
#' @param ts A tree sequence.
#' @return `ts_samples()`: the sample node ids (0-based, as the library numbers
#'   nodes), in the order of the tree sequence's sample list.
#'   `ts_breakpoints()`: the `ts_num_trees(ts) + 1` boundaries of the trees,
#'   from 0 to the sequence length. `ts_site_positions()`: the position of every
#'   site, in site order.
#' @examples
#' ts <- ts_simulate(samples = 10, length = 1e4, recombination_rate = 1e-7,
#'                   mutation_rate = 1e-7, seed = 2)
#' ts_samples(ts)
#' ts_breakpoints(ts)
#' head(ts_site_positions(ts))
#' @name ts_positions
NULL

#' @rdname ts_positions
#' @export
ts_samples <- function(ts) .Call(`_RcppRamix_ts_ptr_samples`, .check_treeseq(ts))

#' @rdname ts_positions
#' @export
ts_breakpoints <- function(ts) .Call(`_RcppRamix_ts_ptr_breakpoints`, .check_treeseq(ts))

#' @rdname ts_positions
#' @export
ts_site_positions <- function(ts) .Call(`_RcppRamix_ts_ptr_site_positions`, .check_treeseq(ts))
