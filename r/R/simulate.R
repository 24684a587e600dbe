#' Simulate a tree sequence
#'
#' Runs the project's coalescent simulator with recombination and mutations,
#' with the parameters (and defaults) of the command `ramix simulate`: equal
#' parameters and seed give the same genealogy from R and from the shell.
#'
#' @param samples Number of sampled genomes (at least 2). With `demography`, a
#'   named vector of genome counts per deme, e.g. `c(A = 10, B = 10)`.
#' @param ploidy Genomes per individual: above 1, every `ploidy` consecutive
#'   sample genomes form one individual (so that [ts_write_vcf()] writes
#'   diploid calls for 2); it must divide `samples` (with `demography`, every count).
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
#' @param demography Path of a Demes model (YAML) to simulate instead of one
#'   population of size `ne`: demes with epochs of constant or exponentially
#'   changing size, ancestors, migrations and pulses. The population table then
#'   has one row per deme, named in its metadata.
#' @param sample_times With `demography`, when each group of `samples` was
#'   sampled, in the model's time units (default: all today, 0).
#' @param recombination_map Path of a recombination map replacing
#'   `recombination_rate`: a file with a header naming position and rate
#'   columns (HapMap style, rates in cM/Mb), or lines `start end rate` (rate
#'   per unit per generation). When `length` is not given the map's end is the
#'   sequence length.
#' @return A tree sequence (class `ramix_treeseq`), time in generations.
#' @examples
#' ts <- ts_simulate(samples = 20, length = 1e5, seed = 1)
#' ts
#' ts_num_trees(ts)
#' model <- tempfile(fileext = ".yaml")
#' writeLines(c(
#'   "time_units: generations",
#'   "demes:",
#'   "  - {name: anc, epochs: [{start_size: 1000, end_time: 500}]}",
#'   "  - {name: A, ancestors: [anc], epochs: [{start_size: 1000}]}",
#'   "  - {name: B, ancestors: [anc], epochs: [{start_size: 1000}]}",
#'   "migrations:",
#'   "  - {demes: [A, B], rate: 1e-4}"
#' ), model)
#' ts <- ts_simulate(demography = model, samples = c(A = 10, B = 10), length = 1e5,
#'                   seed = 1)
#' @export
ts_simulate <- function(samples = 100, length = 1e6, ne = 1e4, recombination_rate = 1e-8,
                        mutation_rate = 1e-8, seed = NULL, finite_sites = FALSE,
                        discrete_genome = FALSE, ploidy = 1, demography = NULL,
                        sample_times = NULL, recombination_map = NULL) {
  .number <- function(value, name) {
    if (!is.numeric(value) || base::length(value) != 1L || !is.finite(value)) {
      stop(sprintf("`%s` must be a single finite number", name), call. = FALSE)
    }
    as.double(value)
  }
  .path <- function(value, name) {
    if (is.null(value)) {
      return(NULL)
    }
    if (!is.character(value) || base::length(value) != 1L || is.na(value)) {
      stop(sprintf("`%s` must be the path of a file", name), call. = FALSE)
    }
    path.expand(value)
  }
  demography <- .path(demography, "demography")
  recombination_map <- .path(recombination_map, "recombination_map")
  if (is.null(demography)) {
    samples <- .number(samples, "samples")
    if (samples != round(samples) || samples < 2 || samples > .Machine$integer.max / 4) {
      stop("`samples` must be a whole number between 2 and 536870911", call. = FALSE)
    }
    if (!is.null(sample_times)) {
      stop("`sample_times` needs `demography`", call. = FALSE)
    }
    sample_times <- 0
  } else {
    if (!is.numeric(samples) || is.null(names(samples)) || any(names(samples) == "") ||
        any(!is.finite(samples)) || any(samples < 1) || any(samples != round(samples))) {
      stop("with `demography`, `samples` must be whole counts named by deme, e.g. c(A = 10)",
           call. = FALSE)
    }
    if (is.null(sample_times)) {
      sample_times <- rep(0, base::length(samples))
    }
    if (!is.numeric(sample_times) || base::length(sample_times) != base::length(samples) ||
        any(!is.finite(sample_times)) || any(sample_times < 0)) {
      stop("`sample_times` must give a time (0 or more) per entry of `samples`", call. = FALSE)
    }
    samples <- structure(as.double(samples), names = names(samples))
  }
  if (!is.null(recombination_map) && missing(length)) {
    length <- 0
  } else {
    length <- .number(length, "length")
  }
  if (!(length > 0) && is.null(recombination_map)) {
    stop("`length` must be positive", call. = FALSE)
  }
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
  if (ploidy < 1 || ploidy != round(ploidy) || any(samples %% ploidy != 0)) {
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
    discrete_genome = discrete_genome, demography = demography,
    sample_times = as.double(sample_times), ploidy = ploidy,
    recombination_map = recombination_map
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
